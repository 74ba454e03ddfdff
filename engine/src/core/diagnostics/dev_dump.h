// Developer dump files named by environment switches: opened only as
// regular files and never through a symbolic link, so that a switch cannot
// make the engine write through a link or into a device.
#pragma once

#include <cstdio>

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

}  // namespace orvikasr::core_dev_dump
