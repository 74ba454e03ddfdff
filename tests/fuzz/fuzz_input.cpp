/*
 * Creates the file and its path once and rewrites the content in place, so the path holds for
 * every input.
 */
#include "fuzz/fuzz_input.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace brelvo::fuzz {

MemoryFile::MemoryFile() {
  fd_ = ::memfd_create("brelvo-fuzz-input", MFD_CLOEXEC);
  if (fd_ < 0) {
    std::perror("memfd_create");
    std::abort();
  }
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemoryFile::~MemoryFile() {
  if (fd_ >= 0) ::close(fd_);
}

void MemoryFile::fill(const std::uint8_t* data, std::size_t size) {
  // Emptying first keeps the tail of a longer earlier input from surviving behind a shorter one.
  if (::ftruncate(fd_, 0) != 0) std::abort();
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace brelvo::fuzz
