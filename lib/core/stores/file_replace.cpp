#include "core/stores/file_replace.hpp"

#include <map>
#include <memory>
#include <system_error>

namespace brelvo::stores {

std::string os_error_text(int error_number) { return std::system_category().message(error_number); }

std::unique_lock<std::mutex> file_lock(const std::filesystem::path& path) {
  static std::mutex registry_mu;
  // Entries are never removed: a process touches a handful of such files.
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  std::mutex* mu = nullptr;
  {
    std::lock_guard guard(registry_mu);
    auto& slot = registry[path.lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    mu = slot.get();
  }
  return std::unique_lock<std::mutex>(*mu);
}

}  // namespace brelvo::stores
