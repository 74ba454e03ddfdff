#include "testkit/shared_media.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/hash.hpp"
#include "common/process.hpp"

namespace fs = std::filesystem;

namespace brelvo::testkit {
namespace {

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";

// The arguments, the extension and the binary's size and time: a new ffmpeg
// or other arguments name another file.
std::uint64_t media_key(const std::vector<std::string>& args, const std::string& extension) {
  hash::SipHasher13 h;
  h.write_str(extension);
  h.write_usize(args.size());
  for (const auto& a : args) h.write_str(a);
  struct stat st {};
  if (::stat(kFfmpeg, &st) == 0) {
    h.write_u64(static_cast<std::uint64_t>(st.st_size));
    h.write_u64(static_cast<std::uint64_t>(st.st_mtim.tv_sec));
    h.write_u64(static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
  }
  return h.finish();
}

}  // namespace

fs::path shared_media(const std::vector<std::string>& ffmpeg_args, const std::string& extension) {
  const fs::path dir = BRELVO_TEST_MEDIA_DIR;
  const std::uint64_t key = media_key(ffmpeg_args, extension);
  const fs::path file = dir / fmt::format("{:016x}{}", key, extension);
  std::error_code ec;
  if (fs::is_regular_file(file, ec)) return file;
  fs::create_directories(dir, ec);
  EXPECT_FALSE(ec) << dir << ": " << ec.message();
  static std::atomic<unsigned> serial{0};
  const fs::path part = dir / fmt::format(".{:016x}-{}-{}{}", key, ::getpid(), serial++, extension);
  std::vector<std::string> argv = {kFfmpeg, "-hide_banner", "-y", "-loglevel", "error"};
  argv.insert(argv.end(), ffmpeg_args.begin(), ffmpeg_args.end());
  argv.push_back("file:" + part.string());
  const auto r = process::run_capture(argv);
  const bool made = r && r->status.success() && fs::is_regular_file(part, ec);
  EXPECT_TRUE(made) << file << ": " << (r ? r->stderr_text : r.error());
  if (!made) {
    fs::remove(part, ec);
    return {};
  }
  // Whole or not there: another process's equal file may already have won.
  fs::rename(part, file, ec);
  EXPECT_FALSE(ec) << file << ": " << ec.message();
  if (ec) {
    fs::remove(part, ec);
    return {};
  }
  return file;
}

bool copy_shared_media(const std::vector<std::string>& ffmpeg_args, const fs::path& out) {
  const fs::path made = shared_media(ffmpeg_args, out.extension().string());
  if (made.empty()) return false;
  std::error_code ec;
  if (out.has_parent_path()) fs::create_directories(out.parent_path(), ec);
  fs::copy_file(made, out, fs::copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec) << out << ": " << ec.message();
  return !ec;
}

}  // namespace brelvo::testkit
