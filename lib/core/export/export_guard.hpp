// Where an export may read and write, held through to the last change.
//
// One rule for every export (media, frame, shot and timeline, as commands and
// as tasks):
//   - the source lies inside a workspace folder;
//   - the output lies inside a workspace folder, or at a path the user picked
//     in a dialog (the shell's file-system scope);
//   - no output is the export's source, lies in a workspace's ".brelvo"
//     folder, or replaces an existing file, unless that file is one an export
//     wrote before (and still holds what it wrote) and the request allows the
//     replacement ("replaceExisting"), or this same export wrote it a moment
//     ago (two shots of one export with the same name).
//
// The source is checked once, where the request enters (the command or the
// task): `source_file` resolves it into a checked workspace file of one of the
// source roots, which the export then takes in place of the request's path. The
// checks are made on resolved paths (the deepest existing folder made
// canonical, the missing names below it appended as given, "." and ".." refused
// among them) and then held by handles: the source is opened, and the output's
// folder too (created folder by folder beneath its deepest existing ancestor,
// never through a symbolic link), and every later change is made by names
// inside that folder handle. Children (ffmpeg) reach both through
// "/proc/<pid>/fd/<n>", so a folder swapped for a link after the check cannot
// send a read or a write elsewhere; DaVinci Resolve, which may run where this
// process's descriptors are out of reach, writes by plain path to a fresh
// hidden name that is then moved within the held folder. The final move never
// replaces a file it was not allowed to: a new name is moved with
// RENAME_NOREPLACE, an allowed replacement is exchanged atomically
// (RENAME_EXCHANGE) and the file taken out is checked to be the one that was
// allowed, else exchanged back; a file system without those flags gets one more
// look right before a plain rename.
//
// What exports wrote is kept in a small record in the application data folder
// ("export-outputs.json": path, device, inode, size and modification time of
// each output; pruned of files that changed or went, at most 4096, the oldest
// dropped first), so "an earlier export" means a file this application wrote
// and that nobody changed since. The hidden partial outputs under way are
// recorded beside it ("export-partials": one small file per partial, named
// after the process, with the partial's path, device and inode), so that the
// next start removes what a killed export left in the user's folder, and
// nothing else: only a file or folder of the partials' own naming that is still
// the very one the export made.
//
// `ExportGuard::anywhere()` is the library's own permissive guard (tests,
// benchmarks): any source and output, existing regular files replaced; only
// the source itself stays protected.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/dir_handle.hpp"
#include "common/result.hpp"
#include "core/workspace/workspace_file.hpp"

namespace brelvo::export_guard {

// The places of the rule.
struct Scope {
  std::vector<std::filesystem::path> source_roots;  // canonical folders a source may lie in
  std::vector<std::filesystem::path> output_roots;  // canonical folders an output may lie in
  // Whether the user picked this resolved path (a file or a folder) in a dialog.
  std::function<bool(const std::filesystem::path&)> picked;
  // The record of what exports wrote; none: no earlier export is known.
  std::optional<std::filesystem::path> ledger;
};

// The catalogue texts of the failures that differ between exports.
struct FolderTexts {
  // {{path}} the folder, {{error}} the system's text.
  std::function<std::string(const std::string& path, const std::string& error)> create_failed;
  // {{path}} the output, {{error}} the system's text.
  std::function<std::string(const std::string& path, const std::string& error)> finalize_failed;
};

// The catalogue keys of a source that cannot be exported, by export.
struct SourceTexts {
  // It does not resolve or cannot be read: {{path}} the path (as given, or
  // resolved once it resolved), {{error}} the system's text.
  std::string_view unresolved;
  // It is no regular file: {{path}} the resolved path.
  std::string_view not_file;
};

// The identity of a file.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const FileId&) const = default;
};

// An open source file.
class SourceFile {
 public:
  const std::filesystem::path& path() const { return path_; }
  FileId id() const { return id_; }
  // How a child process reads it: "file:" and a path through this process's
  // descriptor when /proc allows it, else the path itself.
  std::string child_address() const;

 private:
  friend class ExportGuard;
  std::filesystem::path path_;
  files::UniqueFd fd_;
  FileId id_;
};

struct GuardState;

// One output file inside a held folder.
class OutputFile {
 public:
  // The resolved path: shown in messages and answered as the result.
  const std::filesystem::path& path() const { return path_; }
  // A hidden name beside the output, unique to this call:
  // ".<stem>-<nanoseconds>.<ext>" (ext without its dot; empty: the output's
  // own extension, or "tmp").
  std::string temporary_name(std::string_view ext = {}) const;
  // A new empty file of such a name, made here (never one that was there)
  // and recorded as a partial until it is committed or discarded: what a
  // child then writes into it (truncating, not replacing it) is swept at the
  // next start should this process be killed. Its name, or the system's text.
  Result<std::string> start_temporary(std::string_view ext = {}) const;
  // The path of `name` in the held folder for a child process.
  std::string child_path(const std::string& name) const;
  // The path of `name` in the folder as text (for a program that runs
  // outside this process's reach, such as DaVinci Resolve).
  std::filesystem::path plain_path(const std::string& name) const;
  // Whether `name` in the folder is a regular file holding bytes.
  bool holds_bytes(const std::string& name) const;
  // Removes `name` from the folder; a missing one is fine.
  void discard(const std::string& name) const;
  // Empties `name` in place, keeping it (and its record) for another try.
  void empty(const std::string& name) const;
  // Moves the finished `name` onto the output under the rule, and records
  // the output as an export. On failure `name` is removed.
  Status commit(const std::string& name) const;
  // Writes `bytes` to a temporary name (fsync) and commits it.
  Status write(std::string_view bytes) const;
  // A private folder (0700) beside the output for the pieces of a render in
  // parts: its name, or the system's text. `child_path` reaches inside it
  // ("<name>/<file>"); `remove_folder` removes it with everything in it.
  Result<std::string> make_folder() const;
  void remove_folder(const std::string& name) const;

 private:
  friend class OutputFolder;
  std::shared_ptr<const files::UniqueFd> dir_;
  std::filesystem::path path_;
  std::string name_;
  FileId source_;
  std::shared_ptr<GuardState> state_;
  FolderTexts texts_;
};

// A held output folder.
class OutputFolder {
 public:
  const std::filesystem::path& path() const { return path_; }
  // The file `name` (one plain name) of the folder; refused when something
  // is there that may not be replaced.
  Result<OutputFile> file(const std::string& name) const;

 private:
  friend class ExportGuard;
  std::shared_ptr<const files::UniqueFd> dir_;
  std::filesystem::path path_;
  FileId source_;
  std::shared_ptr<GuardState> state_;
  FolderTexts texts_;
  // Set when only the one file the user picked may be written here.
  std::optional<std::string> picked_name;
};

class ExportGuard {
 public:
  static ExportGuard anywhere();
  static ExportGuard scoped(Scope scope, bool replace_existing);

  // The source a request names, checked where the request enters: no NUL,
  // resolved, a regular file, inside a source root
  // ("export.error.media_outside_workspace") and no hidden folder of it, as
  // a file of that root (of its own folder for `anywhere()`).
  Result<brelvo::workspace::WorkspaceFile> source_file(std::string_view given, const SourceTexts& texts) const;
  // The checked source opened, refused outside the source roots.
  Result<SourceFile> open_source(const brelvo::workspace::WorkspaceFile& source) const;
  // The folder (created when missing) for outputs of `source`.
  Result<OutputFolder> open_folder(const std::filesystem::path& folder, const SourceFile& source,
                                   const FolderTexts& texts) const;
  // The output file `path` (its folder created when missing).
  Result<OutputFile> open_output(const std::filesystem::path& path, const SourceFile& source,
                                 const FolderTexts& texts) const;

 private:
  Result<OutputFolder> open_folder_for(const std::filesystem::path& folder, const std::optional<std::string>& name,
                                       const SourceFile& source, const FolderTexts& texts) const;
  std::shared_ptr<GuardState> state_;
};

// The record of outputs, for tests and the guard.
struct LedgerEntry {
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
};
std::vector<LedgerEntry> read_ledger(const std::filesystem::path& ledger);
// The file name of the record in the application data folder.
inline constexpr std::string_view kLedgerFileName = "export-outputs.json";
// The folder of the partials' records in the application data folder.
inline constexpr std::string_view kPartialsFolderName = "export-partials";

// `stem` followed by `suffix` as one file name of at most NAME_MAX bytes: a
// stem too long for it keeps its head, in whole UTF-8 characters. Every name
// an export makes up itself (beside the media, per shot or frame, the hidden
// partials) is made so, and a media file's long name never fails its export.
std::string fitted_file_name(std::string_view stem, std::string_view suffix);

// At start: removes the partial outputs that exports of processes that are
// gone recorded in `data_dir` and left behind (each only while it is still
// the file or folder the export made), and their records. Answers how many
// partials it removed.
std::size_t sweep_abandoned_partials(const std::filesystem::path& data_dir);

// The path of a descriptor for a child process ("/proc/<pid>/fd/<n>"), when
// /proc is there.
std::optional<std::string> descriptor_path(int fd);

}  // namespace brelvo::export_guard
