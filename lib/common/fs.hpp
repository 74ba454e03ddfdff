// Whole-file reads, crash-safe whole-file writes and private temporary
// folders.
//
// `write_file_atomic` never leaves a half-written file under `path`: readers
// see the old content or the new, whole. It writes a temporary file with an
// unpredictable name beside the target (same folder, so the final rename
// stays on one file system), flushes it to disk, renames it over the target
// and removes it again on any failure. The parent folder must exist. A target
// that exists keeps its permission bits; a new one gets 0666 minus the umask.
// A symbolic link at `path` is replaced by the file, not followed.
//
// `TempDir` owns a folder made with mkdtemp (mode 0700, random name) under
// $TMPDIR (or /tmp) or a given parent and removes it with all its content
// when destroyed. Names in shared temporary folders are never predictable.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace brelvo::files {

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

Result<std::string> read_file(const std::filesystem::path& path);

class TempDir {
 public:
  // A new folder named `prefix` plus six random characters.
  static Result<TempDir> create(std::string_view prefix = "brelvo-");
  static Result<TempDir> create_in(const std::filesystem::path& parent, std::string_view prefix = "brelvo-");

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  void remove_now() noexcept;

  std::filesystem::path path_;  // empty once moved from
};

}  // namespace brelvo::files
