// Whole-file replacement for the settings files kept in the application data
// folder (preferences, recovery copies, the secret vault and its salt).
//
// `replace_file` writes the new content to a temporary file with a name of
// its own beside the target ("<stem>.<random>.tmp"), flushes it to disk and
// renames it over the target, so a reader sees the old content or the new
// one, never a mixture, and two writers never share a temporary file. On any
// failure the temporary file is removed again. The failure says at which
// stage it happened, because callers report a failed write and a failed
// rename with different texts. The parent folder must exist.
//
// A writer killed part-way leaves its temporary file behind; each store
// calls `remove_stale_temporaries` when it opens. Only names of the writer's
// own pattern are touched, and never the file of a writer that is still at
// work (it holds its temporary file locked with flock until the rename; a
// file changed in the last two seconds is left for the next open, since its
// writer may not have taken the lock yet).
//
// `file_lock` is one mutex per file path in this process: writers that must
// not interleave (and read-modify-write cycles) hold it around their work.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brelvo::stores {

enum class ReplaceStage { kWrite, kRename };

struct ReplaceFailure {
  ReplaceStage stage = ReplaceStage::kWrite;
  std::string message;  // the operating system's text
};

// `mode` is passed to open(2), so the process's umask still applies:
// 0666 gives an ordinary file, 0600 a private one.
std::optional<ReplaceFailure> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                           mode_t mode = 0666);

// Removes the stale "<stem>.<uuid>.tmp" files of the target `path` (stem:
// its file name without the last extension) from its folder, or (`_in`)
// every file of that pattern in `dir`. Answers how many it removed.
size_t remove_stale_temporaries(const std::filesystem::path& path);
size_t remove_stale_temporaries_in(const std::filesystem::path& dir);

// Locks the process-wide mutex of `path` (compared as given, so callers pass
// the same spelling of a path every time) until the lock is dropped.
std::unique_lock<std::mutex> file_lock(const std::filesystem::path& path);

// The operating system's text for an errno value.
std::string os_error_text(int error_number);

}  // namespace brelvo::stores
