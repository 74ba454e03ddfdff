/*
 * Locates bundled data files by probing two places relative to the executable's folder and
 * returning the first that exists.
 */
#include "common/resources.hpp"

#include "common/log.hpp"

namespace brelvo {
namespace {
constexpr log::Target kLog{"brelvo::resources"};
}

std::optional<std::filesystem::path> bundled_resource_dir() {
  std::error_code ec;
  // The kernel keeps this link pointing at the running executable, so the result does not depend
  // on the working directory.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

std::optional<std::filesystem::path> resolve_bundled_resource(std::string_view name,
                                                              std::optional<std::filesystem::path> dir) {
  if (!dir) dir = bundled_resource_dir();
  if (!dir) return std::nullopt;
  const std::filesystem::path rel(name);
  for (const auto& candidate : {*dir / rel, *dir / "resources" / rel}) {
    std::error_code ec;
    // With `ec` passed, a failed lookup does not throw; it counts as absent and the next candidate
    // is tried.
    if (std::filesystem::exists(candidate, ec)) {
      kLog.debug("Resolved bundled resource: {}", candidate.string());
      return candidate;
    }
  }
  kLog.warn("Bundled resource was not found under {}: {}", dir->string(), name);
  return std::nullopt;
}

}  // namespace brelvo
