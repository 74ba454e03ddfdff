/*
 * Turns the running program's location into a folder and probes a fixed list of paths around it.
 * The search proper takes its folder and fallback as arguments, so it can run without depending on
 * the real executable. Files are only inspected, never started.
 */
#include "core/ffmpeg/ffmpeg_binary.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <system_error>

#include "common/text.hpp"
#include "locales/locales.hpp"

namespace fs = std::filesystem;

namespace brelvo::ffmpeg {
namespace {

constexpr const char* kTargetTriple = "x86_64-unknown-linux-gnu";
constexpr const char* kSystemFfmpeg = "/usr/bin/ffmpeg";

Error report(std::string text) {
  std::fprintf(stderr, "[FFMPEG] ERROR: %s\n", text.c_str());
  return err(std::move(text));
}

// stat follows symbolic links, so a link to a binary counts. Any one of the three execute bits is
// enough, whoever it belongs to.
bool is_executable_file(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

Result<fs::path> find_ffmpeg_binary_near(const fs::path& dir, const std::optional<fs::path>& system_ffmpeg) {
  const std::string names[] = {"ffmpeg", std::string("ffmpeg-") + kTargetTriple};
  const fs::path dirs[] = {dir, dir / ".." / "Resources" / "binaries", dir / ".." / "Resources", dir / "binaries"};
  for (const fs::path& d : dirs) {
    // Both names are tried in one folder before the next, so folder order outranks name order.
    for (const std::string& name : names) {
      if (is_executable_file(d / name)) return d / name;
    }
  }
  if (system_ffmpeg && is_executable_file(*system_ffmpeg)) return *system_ffmpeg;
  return report(locales::message_with_args("ffmpeg.error.bundled_binary_missing",
                                           {{"path", text::from_utf8_lossy(dir.native())}}));
}

Result<fs::path> find_ffmpeg_binary() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return report(locales::message_with_args("ffmpeg.error.executable_path", {{"error", ec.message()}}));
  // On failure `exe` keeps the link's own target.
  fs::path canonical = fs::canonical(exe, ec);
  if (!ec) exe = canonical;
  if (!exe.has_parent_path()) return report(locales::message("ffmpeg.error.executable_directory"));
  return find_ffmpeg_binary_near(exe.parent_path(), fs::path(kSystemFfmpeg));
}

}  // namespace brelvo::ffmpeg
