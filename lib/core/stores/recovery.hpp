// Emergency copies of unsaved work: any JSON value stored under a short name
// as "<name>.json" in the folder "recovery" of the application's local data
// folder, read back after a crash or restart, and pruned after seven days.
//
// Files are pretty-printed with object keys in ascending order and at most
// `types::kMaxRecoveryBytes` bytes long. A save replaces the file whole (a
// unique temporary "*.tmp" file, then a rename) and saves of one name run one
// at a time, so a reader sees one complete value, never a torn file, and a
// failed save leaves the earlier file untouched. Every failure is a
// `types::RecoveryError`; a missing file is `FileNotFound`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/app_context.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "core/stores/types.hpp"

namespace brelvo::recovery {

// A value or the typed recovery error.
template <class T>
class RecoveryResult {
 public:
  RecoveryResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}             // NOLINT
  RecoveryResult(types::RecoveryError e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const { return std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  const types::RecoveryError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, types::RecoveryError> v_;
};

using RecoveryStatus = RecoveryResult<std::monostate>;

inline constexpr std::string_view kRecoveryDirName = "recovery";
inline constexpr int64_t kMaxRecoveryAgeSeconds = 7 * 24 * 60 * 60;

// The recovery folder, created when missing.
Result<std::filesystem::path> get_recovery_dir(const AppContext& ctx);

RecoveryStatus save_emergency_data(const AppContext& ctx, std::string_view filename, const json::Value& data);

RecoveryResult<json::Value> load_emergency_data(const AppContext& ctx, std::string_view filename);

// At a clean end of the application: removes the copies this process saved
// in its recovery folder (they were kept against a crash that did not
// come), and makes every later save of that folder in this process a no-op.
// Answers how many were removed.
std::uint32_t end_run_cleanly(const AppContext& ctx);

// Removes the "*.json" files last modified more than seven days ago; answers
// how many were removed. Other files (temporary ones included) stay.
RecoveryResult<uint32_t> cleanup_old_recovery_files(const AppContext& ctx);

}  // namespace brelvo::recovery
