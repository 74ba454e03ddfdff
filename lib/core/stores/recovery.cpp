/*
 * Saves, reads back and prunes JSON copies in one folder under the application data directory, and
 * keeps a process-wide record of what it wrote there. Save, load and cleanup reach the folder
 * through `get_recovery_dir`, which creates it on demand; save and load also check the name first,
 * since it becomes part of a path. Successful saves are noted in the shared `RunCopies`, and
 * `end_run_cleanly` uses that record to delete this run's copies and turn later saves into no-ops.
 * Both take the record's mutex first and the file's lock second, an order that new code must keep
 * to avoid a deadlock.
 */
#include "core/stores/recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "common/dir_handle.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "core/stores/file_replace.hpp"
#include "core/stores/pretty_json.hpp"

namespace brelvo::recovery {
namespace {

using types::RecoveryError;

constexpr log::Target kLog{"brelvo::commands::recovery"};

// Appends the extension instead of replacing one, so "draft.v2" becomes "draft.v2.json" and cannot
// collide with "draft". The name must have passed `validate_filename`; nothing is checked here.
std::filesystem::path recovery_file(const std::filesystem::path& dir, std::string_view filename) {
  return dir / fmt::format("{}.json", filename);
}

// The copies this process saved, and the folders whose run has ended
// cleanly: a copy exists to outlive a crash, so a clean end takes away the
// copies of its own run (an earlier run's copy, not yet offered, stays).
struct RunCopies {
  std::mutex mu;
  // Full paths as built by `recovery_file`. Being a set, it holds a copy saved ten times once, so
  // it is removed and counted once.
  std::set<std::filesystem::path> saved;
  // Entries are not taken out again: once ended, a folder stays closed to saves for the rest of
  // the process.
  std::set<std::filesystem::path> ended;
};

// Allocated and not deleted, so the mutex and sets stay usable by a save that runs while static
// objects are being destroyed.
RunCopies& run_copies() {
  static RunCopies* r = new RunCopies;  // lives until the process ends
  return *r;
}

}  // namespace

Result<std::filesystem::path> get_recovery_dir(const AppContext& ctx) {
  if (ctx.app_data_dir.empty()) return err("Failed to get app data directory: the application data folder is unknown");
  const std::filesystem::path dir = ctx.app_data_dir / std::string(kRecoveryDirName);
  std::error_code ec;
  // An existing folder is not an error here, so each call may repeat this.
  std::filesystem::create_directories(dir, ec);
  if (ec) return err(fmt::format("Failed to create recovery directory: {}", ec.message()));
  stores::remove_stale_temporaries_in(dir);  // left by saves that were killed
  return dir;
}

RecoveryStatus save_emergency_data(const AppContext& ctx, std::string_view filename, const json::Value& data) {
  kLog.info("Saving emergency data to file: {}", filename);
  // The cheap checks on name and size come before the folder is touched, so a refused save creates
  // nothing on disk.
  if (Status valid = types::validate_filename(filename); !valid) return RecoveryError::validation(valid.error());
  const std::string text = stores::to_pretty_string(data);
  // Measured on the indented text that goes to disk, not on the compact form; a text of exactly
  // the limit still passes.
  if (text.size() > types::kMaxRecoveryBytes) return RecoveryError::data_too_large();

  auto dir = get_recovery_dir(ctx);
  if (!dir) return RecoveryError::io(dir.error());
  const std::filesystem::path path = recovery_file(*dir, filename);

  RunCopies& run = run_copies();
  // Held until the copy is written and recorded. If it were released after the `ended` check, a
  // clean end could run in between and miss the file that is then written. The price is that saves
  // under different names also wait for each other.
  std::lock_guard run_lock(run.mu);
  // A save that arrives after the clean end (a page's last one) would
  // leave a copy to offer after no crash.
  if (run.ended.contains(*dir)) return std::monostate{};
  auto lock = stores::file_lock(path);
  if (auto failure = stores::replace_file(path, text)) {
    // The stage only picks the log line; the caller gets the same `IoError` either way.
    if (failure->stage == stores::ReplaceStage::kRename) {
      kLog.error("Failed to finalize emergency data file: {}", failure->message);
    } else {
      kLog.error("Failed to write emergency data file: {}", failure->message);
    }
    return RecoveryError::io(failure->message);
  }
  // Recorded only after the replacement succeeded, so a clean end does not delete an earlier run's
  // copy that a failed save left in place.
  run.saved.insert(path);
  kLog.info("Successfully saved emergency data to {:?}", path.string());
  return std::monostate{};
}

std::uint32_t end_run_cleanly(const AppContext& ctx) {
  if (ctx.app_data_dir.empty()) return 0;
  // Built the same way as in `get_recovery_dir`, because the lookups in `ended` and `saved`
  // compare paths. That function is not called, as it would create the folder just to end the run.
  const std::filesystem::path dir = ctx.app_data_dir / std::string(kRecoveryDirName);
  RunCopies& run = run_copies();
  std::lock_guard run_lock(run.mu);
  run.ended.insert(dir);
  std::uint32_t removed = 0;
  for (auto it = run.saved.begin(); it != run.saved.end();) {
    // Copies saved under another application data folder belong to a run that has not ended, so
    // they stay recorded.
    if (it->parent_path() != dir) {
      ++it;
      continue;
    }
    auto lock = stores::file_lock(*it);
    std::error_code ec;
    // A file that is already gone yields false without an error: it is neither counted nor logged.
    if (std::filesystem::remove(*it, ec)) ++removed;
    if (ec) kLog.warn("Failed to remove the emergency copy {:?} at a clean end: {}", it->string(), ec.message());
    // Forgotten even when the removal failed, so there is no second try here; such a file is left
    // to the age-based cleanup.
    it = run.saved.erase(it);
  }
  if (removed) kLog.info("Removed {} emergency copies of this run at its clean end", removed);
  return removed;
}

RecoveryResult<json::Value> load_emergency_data(const AppContext& ctx, std::string_view filename) {
  kLog.info("Loading emergency data from file: {}", filename);
  if (Status valid = types::validate_filename(filename); !valid) return RecoveryError::validation(valid.error());
  auto dir = get_recovery_dir(ctx);
  if (!dir) return RecoveryError::io(dir.error());
  const std::filesystem::path path = recovery_file(*dir, filename);

  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec) {
    kLog.info("Recovery file not found: {:?}", path.string());
    return RecoveryError::file_not_found();
  }
  auto text = files::read_file(path);
  // Invalid UTF-8 is turned into a read failure, so it is reported as `IoError`; `ParseError` is
  // left for well-encoded text that is not JSON.
  if (text && !text::is_valid_utf8(*text)) text = err("stream did not contain valid UTF-8");
  if (!text) {
    kLog.error("Failed to read recovery file: {}", text.error());
    return RecoveryError::io(text.error());
  }
  auto value = json::parse(*text);
  if (!value) {
    kLog.error("Failed to parse recovery JSON: {}", value.error());
    return RecoveryError::parse(value.error());
  }
  kLog.info("Successfully loaded emergency data");
  return std::move(value).value();
}

RecoveryResult<uint32_t> cleanup_old_recovery_files(const AppContext& ctx) {
  kLog.info("Cleaning up old recovery files");
  auto dir = get_recovery_dir(ctx);
  if (!dir) return RecoveryError::io(dir.error());

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return RecoveryError::io("second time provided was later than self");
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // With now = 1,000,000 the cutoff is 1,000,000 - 604,800 = 395,200: a file modified at 395,199
  // goes, one at 395,200 stays.
  const int64_t cutoff = now - kMaxRecoveryAgeSeconds;

  // Listed, inspected and removed inside one handle on the folder, so every
  // removal lands in the recovery folder itself.
  files::UniqueFd folder;
  std::vector<std::string> names;
  if (const int e = files::open_directory(*dir, folder); e != 0) {
    kLog.error("Failed to read recovery directory: {}", files::os_error_text(e));
    return RecoveryError::io(files::os_error_text(e));
  }
  // A listing that breaks off part-way still handles what it read.
  if (const int e = files::list_directory_at(folder.get(), names); e != 0) {
    if (names.empty()) {
      kLog.error("Failed to read recovery directory: {}", files::os_error_text(e));
      return RecoveryError::io(files::os_error_text(e));
    }
    kLog.warn("Failed to read directory entry: {}", files::os_error_text(e));
  }
  uint32_t removed = 0;
  for (const std::string& name : names) {
    const std::filesystem::path path = *dir / name;
    // A file named just ".json" has no extension by the path rules and is skipped too.
    if (path.extension() != ".json") continue;

    struct stat st {};
    if (::fstatat(folder.get(), name.c_str(), &st, 0) != 0) {
      kLog.warn("Failed to get file metadata: {}", stores::os_error_text(errno));
      continue;
    }
    // A time before 1970 is not taken as proof of age; the file is kept.
    if (st.st_mtim.tv_sec < 0) {
      kLog.warn("Failed to convert modification time: {}", "second time provided was later than self");
      continue;
    }
    if (st.st_mtim.tv_sec >= cutoff) continue;
    // With flag 0 this removes no directories, so a folder called "x.json" only causes a warning.
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0) {
      kLog.warn("Failed to remove old recovery file: {}", stores::os_error_text(errno));
      continue;
    }
    kLog.info("Removed old recovery file: {:?}", path.string());
    ++removed;
  }
  kLog.info("Cleanup complete. Removed {} old recovery files", removed);
  return removed;
}

}  // namespace brelvo::recovery
