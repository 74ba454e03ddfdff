// Whole-file reads, crash-safe whole-file writes and private temporary
// folders.
//
// One writer replaces whole files: `replace_file` writes the new content to a
// temporary file with a name of its own beside the target
// ("<stem>.<uuid>.tmp", same folder, so the final rename stays on one file
// system), flushes it to disk and renames it over the target, so a reader
// sees the old content or the new one, whole, and two writers never share a
// temporary file. On any failure the temporary file is removed again, and the
// failure says at which stage it happened (callers report a failed write and
// a failed rename with different texts). The parent folder must exist. A
// symbolic link at `path` is replaced by the file, not followed.
// `write_file_atomic` is the same writer answering a Status: a target that
// exists keeps its permission bits; a new one gets 0666 minus the umask.
//
// A writer killed part-way leaves its temporary file behind;
// `remove_stale_temporaries` clears them. Only names of the writer's own
// pattern are touched, and never the file of a writer that is still at work
// (it holds its temporary file locked with flock until the rename; a file
// changed in the last two seconds is left for the next call, since its
// writer may not have taken the lock yet).
//
// `TempDir` owns a folder made with mkdtemp (mode 0700, random name) under
// $TMPDIR (or /tmp) or a given parent and removes it with all its content
// when destroyed. Names in shared temporary folders are never predictable.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace brelvo::files {

enum class ReplaceStage { kWrite, kRename };

struct ReplaceFailure {
  ReplaceStage stage = ReplaceStage::kWrite;
  std::string message;  // the operating system's text
};

// `mode` is passed to open(2), so the process's umask still applies:
// 0666 gives an ordinary file, 0600 a private one.
std::optional<ReplaceFailure> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                           mode_t mode = 0666);

// Failures read "cannot write <path>: <the operating system's text>".
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Removes the stale "<stem>.<uuid>.tmp" files of the target `path` (stem:
// its file name without the last extension) from its folder, or (`_in`)
// every file of that pattern in `dir`. Answers how many it removed.
size_t remove_stale_temporaries(const std::filesystem::path& path);
size_t remove_stale_temporaries_in(const std::filesystem::path& dir);

Result<std::string> read_file(const std::filesystem::path& path);
// The whole file, refused when it holds more than `max_bytes`: before
// reading when its size says so, and otherwise (a file that grows, a device
// or pipe without end) as soon as that many bytes have been read, so a file
// from outside never makes this process hold more than its format can
// justify. Failures read "cannot read <path>: ...".
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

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
