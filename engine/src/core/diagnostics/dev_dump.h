// Developer dump files named by environment switches: opened only as
// regular files and never through a symbolic link, so that a switch cannot
// make the engine write through a link or into a device.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace orvikasr::core_dev_dump {

enum class Mode {
  kAppend,     // created when missing, written at its end
  kTruncate,   // created when missing, emptied first
  kExclusive,  // created; an existing file (or link) is left alone
};

// The opened file, or null when the path is null, empty or cannot be
// opened so (the caller then writes nothing).
std::FILE* open(const char* path, Mode mode);

// A developer input file, opened for reading on the same terms (a regular
// file, never through a symbolic link); null otherwise.
std::FILE* open_read(const char* path);

// Writes `bytes` bytes as "<dir>/<name>.bin", emptied first, through `open`;
// false when `dir` is empty or the file cannot be opened or written whole.
bool write_raw(const std::string& dir, const std::string& name, const void* data, size_t bytes);

}  // namespace orvikasr::core_dev_dump
