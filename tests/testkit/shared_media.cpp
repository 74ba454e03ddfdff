/*
 * Makes test media and folders once per build tree and hands later callers the finished copy. Both
 * kinds follow the same path: hash what the result depends on into a name, return it if it exists,
 * otherwise build under a private name in the same folder and rename it into place. Files may be
 * built twice at once, as the last rename simply replaces an equal file; folders are built under a
 * `FileLock`. Failures are reported as test failures and give an empty path, so callers must check
 * for it.
 */
#include "testkit/shared_media.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/hash.hpp"
#include "common/process.hpp"

namespace fs = std::filesystem;

namespace brelvo::testkit {
namespace {

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";

// A file that cannot be examined adds nothing to the hash; the key is still valid, just without
// that part.
void write_stat(hash::SipHasher13& h, const char* path) {
  struct stat st {};
  if (::stat(path, &st) == 0) {
    h.write_u64(static_cast<std::uint64_t>(st.st_size));
    h.write_u64(static_cast<std::uint64_t>(st.st_mtim.tv_sec));
    h.write_u64(static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
  }
}

// An exclusive lock on `path` for the life of the object (none when the
// file cannot be opened: the callers then only risk making a folder twice).
class FileLock {
 public:
  // Close-on-exec matters: a child process that inherited the descriptor would keep the lock after
  // this object closed its own. The lock file is left in place, so that later processes lock the
  // same file.
  explicit FileLock(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666)) {
    // Only a wait broken off by a signal is tried again; any other error leaves the loop without
    // the lock.
    while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

// The arguments, the extension and the binary's size and time: a new ffmpeg
// or other arguments name another file.
std::uint64_t media_key(const std::vector<std::string>& args, const std::string& extension) {
  hash::SipHasher13 h;
  h.write_str(extension);
  h.write_usize(args.size());
  for (const auto& a : args) h.write_str(a);
  write_stat(h, kFfmpeg);
  return h.finish();
}

}  // namespace

fs::path shared_media(const std::vector<std::string>& ffmpeg_args, const std::string& extension) {
  const fs::path dir = BRELVO_TEST_MEDIA_DIR;
  const std::uint64_t key = media_key(ffmpeg_args, extension);
  // The key is padded to 16 hex digits: 0x2a with ".mp4" gives "000000000000002a.mp4".
  const fs::path file = dir / fmt::format("{:016x}{}", key, extension);
  std::error_code ec;
  if (fs::is_regular_file(file, ec)) return file;
  fs::create_directories(dir, ec);
  EXPECT_FALSE(ec) << dir << ": " << ec.message();
  static std::atomic<unsigned> serial{0};
  // The process id separates processes and the serial separates calls within one. The extension
  // stays last because ffmpeg chooses the container by it.
  const fs::path part = dir / fmt::format(".{:016x}-{}-{}{}", key, ::getpid(), serial++, extension);
  std::vector<std::string> argv = {kFfmpeg, "-hide_banner", "-y", "-loglevel", "error"};
  argv.insert(argv.end(), ffmpeg_args.begin(), ffmpeg_args.end());
  // With the "file:" prefix, ffmpeg does not take a colon in the path for the end of a protocol
  // name.
  argv.push_back("file:" + part.string());
  const auto r = process::run_capture(argv);
  // A successful exit is not enough; the file must be there as well.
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
  // The extension is part of the key, so the same arguments copied to ".mp4" and ".mkv" make two
  // shared files.
  const fs::path made = shared_media(ffmpeg_args, out.extension().string());
  if (made.empty()) return false;
  std::error_code ec;
  if (out.has_parent_path()) fs::create_directories(out.parent_path(), ec);
  fs::copy_file(made, out, fs::copy_options::overwrite_existing, ec);
  EXPECT_FALSE(ec) << out << ": " << ec.message();
  return !ec;
}

// `-itsoffset` applies to the input after it, so it stands between the two and delays just the
// tone. The tone is shortened by `lead` so both streams end together: 3 and 0.5 give 2.5 seconds
// of sound from 0.5 to 3. `lead` must be less than `seconds`.
std::vector<std::string> late_sound_video_args(double seconds, double lead) {
  return {"-f",         "lavfi",
          "-i",         fmt::format("testsrc=size=64x48:rate=25:duration={}", seconds),
          "-itsoffset", fmt::format("{}", lead),
          "-f",         "lavfi",
          "-i",         fmt::format("sine=frequency=440:duration={}:sample_rate=44100", seconds - lead),
          "-map",       "0:v",
          "-map",       "1:a",
          "-c:v",       "libx264",
          "-pix_fmt",   "yuv420p",
          "-c:a",       "aac"};
}

// Counts samples up to the first loud one: 8000 quiet samples give 0.5. If none is loud the result
// is the whole length, and 0 for no samples.
double leading_silence_seconds(const std::vector<float>& samples) {
  std::size_t i = 0;
  while (i < samples.size() && std::fabs(samples[i]) <= 0.01f) ++i;
  return static_cast<double>(i) / 16000.0;
}

std::string python_script_bytes(const std::vector<fs::path>& folders) {
  std::string out;
  for (const fs::path& dir : folders) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".py") files.push_back(it->path());
    EXPECT_FALSE(ec) << dir << ": " << ec.message();
    // Directory order is not fixed; without the sort the same scripts could give different keys.
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      std::ifstream in(f, std::ios::binary);
      EXPECT_TRUE(in) << f << " cannot be read";
      out +=
          f.string() + '\n' + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) + '\n';
    }
  }
  hash::SipHasher13 h;
  write_stat(h, "/usr/bin/python3");
  return out + std::to_string(h.finish());
}

fs::path shared_folder(const std::string& key, const std::function<bool(const fs::path&)>& make) {
  const fs::path dir = BRELVO_TEST_MEDIA_DIR;
  hash::SipHasher13 h;
  // Keeps these hashes apart from those of the media files in the same directory.
  h.write_str("folder");
  h.write_str(key);
  const std::string name = fmt::format("{:016x}.d", h.finish());
  const fs::path folder = dir / name;
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return folder;
  fs::create_directories(dir, ec);
  EXPECT_FALSE(ec) << dir << ": " << ec.message();
  // One maker at a time: a process that waited here finds the folder made.
  FileLock lock(dir / ("." + name + ".lock"));
  // Looks again under the lock, since another process may have finished the folder between the
  // first look and the lock.
  if (fs::is_directory(folder, ec)) return folder;
  static std::atomic<unsigned> serial{0};
  const fs::path part = dir / fmt::format(".{}-{}-{}", name, ::getpid(), serial++);
  // Clears what an earlier process with the same id may have left, as `make` is promised an empty
  // folder.
  fs::remove_all(part, ec);
  fs::create_directories(part, ec);
  EXPECT_FALSE(ec) << part << ": " << ec.message();
  // `make` is not called when its folder could not be created.
  const bool made = !ec && make(part);
  EXPECT_TRUE(made) << "the shared folder " << folder << " could not be made";
  // Still under the lock. Unlike a file, a folder cannot be renamed over one that has content, so
  // two makers finishing together would make one of them fail.
  if (made) fs::rename(part, folder, ec);
  EXPECT_FALSE(ec) << folder << ": " << ec.message();
  if (!made || ec) {
    fs::remove_all(part, ec);
    return {};
  }
  return folder;
}

}  // namespace brelvo::testkit
