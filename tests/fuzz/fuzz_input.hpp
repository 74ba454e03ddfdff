// Helpers of the fuzz targets: the entry point every target defines, and an
// in-memory file for the readers that take a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace brelvo::fuzz {

// One anonymous in-memory file per process (memfd), refilled with each
// input; `path()` names it through /proc/self/fd so that path-based readers
// open it like any file. Aborts when the kernel offers no memfd: a fuzz run
// without its input file would test nothing.
class MemoryFile {
 public:
  MemoryFile();
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  // Replaces the content with `size` bytes of `data`.
  void fill(const std::uint8_t* data, std::size_t size);
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace brelvo::fuzz
