// Developer dump files (see core_dev_dump.h).
#include "core/diagnostics/dev_dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvikasr::core_dev_dump {

// The file type is checked on the open descriptor, not on the path, so the file checked is the
// file written.
std::FILE* open(const char* path, Mode mode) {
  if (path == nullptr || *path == '\0') return nullptr;
  // O_NONBLOCK keeps the open from waiting on a FIFO, which the type check then refuses.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  if (mode == Mode::kAppend) flags |= O_APPEND;
  if (mode == Mode::kExclusive) flags |= O_EXCL;
  const int fd = ::open(path, flags, 0600);
  if (fd < 0) return nullptr;
  struct stat st {};
  // Emptying waits until the file is known to be regular, which is why O_TRUNC is not among the
  // flags.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (mode == Mode::kTruncate && ::ftruncate(fd, 0) != 0)) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* f = ::fdopen(fd, mode == Mode::kAppend ? "a" : "w");
  // A successful fdopen hands the descriptor to the stream; after a failure it must be closed
  // here.
  if (f == nullptr) ::close(fd);
  return f;
}

std::FILE* open_read(const char* path) {
  if (path == nullptr || *path == '\0') return nullptr;
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) ::close(fd);
  return f;
}

bool write_raw(const std::string& dir, const std::string& name, const void* data, size_t bytes) {
  if (dir.empty()) return false;
  const std::string path = dir + "/" + name + ".bin";
  std::FILE* f = open(path.c_str(), Mode::kTruncate);
  if (f == nullptr) return false;
  const bool written = bytes == 0 || std::fwrite(data, 1, bytes, f) == bytes;
  // fclose comes first so that the file is closed even after a short write; its result also covers
  // buffered data that failed to reach the file.
  return std::fclose(f) == 0 && written;
}

}  // namespace orvikasr::core_dev_dump
