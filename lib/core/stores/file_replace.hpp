// Whole-file replacement for the settings files kept in the application data
// folder (preferences, recovery copies, the secret vault and its salt).
//
// The writer itself is the application's one atomic writer
// (`files::replace_file` in common/fs.hpp, "<stem>.<uuid>.tmp" temporaries
// locked until the rename, the failing stage reported); each store calls
// `remove_stale_temporaries` when it opens.
//
// `file_lock` is one mutex per file path in this process: writers that must
// not interleave (and read-modify-write cycles) hold it around their work.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "common/fs.hpp"

namespace brelvo::stores {

using files::remove_stale_temporaries;
using files::remove_stale_temporaries_in;
using files::replace_file;
using files::ReplaceFailure;
using files::ReplaceStage;

// Locks the process-wide mutex of `path` (compared as given, so callers pass
// the same spelling of a path every time) until the lock is dropped.
std::unique_lock<std::mutex> file_lock(const std::filesystem::path& path);

// The operating system's text for an errno value.
std::string os_error_text(int error_number);

}  // namespace brelvo::stores
