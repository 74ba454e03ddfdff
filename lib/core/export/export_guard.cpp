/*
 * Decides which media may be read and which files an export may create or replace, and carries out
 * the writing. An ExportGuard opens the source and then an OutputFolder, which yields OutputFiles;
 * they share one GuardState and a held folder descriptor, so later steps do not look the folder up
 * by path again. Output is built under a hidden temporary name and reaches its final name only
 * through commit, which judges the target anew. A ledger on disk remembers earlier outputs, and
 * partial records let sweep_abandoned_partials clean up after processes that died.
 */
#include "core/export/export_guard.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "core/stores/file_replace.hpp"
#include "core/workspace/workspace_paths.hpp"
#include "locales/locales.hpp"

namespace fs = std::filesystem;

namespace brelvo::export_guard {

// Shared by a guard and the folders and files opened through it. The first three fields are set
// when the guard is made and only read afterwards; `mu` protects `written` and `partials`, and is
// mutable so that checks on a const state can lock it.
struct GuardState {
  bool anywhere = false;
  Scope scope;
  bool replace_existing = false;
  mutable std::mutex mu;
  std::set<FileId> written;  // what this guard committed
  // The records of the partials under way, by the partial's name in its
  // folder (names are unique to their call).
  std::map<std::string, fs::path> partials;
};

}  // namespace brelvo::export_guard

namespace brelvo::export_guard {

BRELVO_JSON_RECORD(LedgerEntry, json::field<&Self::path>("path"), json::field<&Self::device>("device"),
                   json::field<&Self::inode>("inode"), json::field<&Self::size>("size"),
                   json::field<&Self::modified_ns>("modifiedNs"));

namespace {

// The most outputs the record keeps (the oldest go first).
constexpr std::size_t kLedgerCapacity = 4096;

std::string shown(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

std::string with_path(std::string_view key, const fs::path& p) {
  return locales::message_with_args(key, {{"path", shown(p)}});
}

struct Facts {
  FileId id;
  mode_t mode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
};

Facts facts_of(const struct stat& st) {
  // The time is folded into one number of nanoseconds: 2 s and 5 ns become 2000000005.
  return {{st.st_dev, st.st_ino},
          st.st_mode,
          static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// 0 and the facts, or the errno value.
int stat_at(int dir, const std::string& name, Facts& out) {
  struct stat st {};
  // The link itself is described, not its target, so a symbolic link at an output name shows up as
  // no regular file and is refused.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  out = facts_of(st);
  return 0;
}

// Device and inode alone are not enough, because a file system may give a deleted file's inode to
// a new one. Size and time also make an output that was edited since stop matching, which protects
// the edit from being overwritten.
bool same_file(const LedgerEntry& e, const Facts& f) {
  return e.device == static_cast<std::uint64_t>(f.id.device) && e.inode == static_cast<std::uint64_t>(f.id.inode) &&
         e.size == f.size && e.modified_ns == f.modified_ns;
}

bool still_there(const LedgerEntry& e) {
  struct stat st {};
  return ::lstat(e.path.c_str(), &st) == 0 && same_file(e, facts_of(st));
}

LedgerEntry entry_for(const fs::path& path, const Facts& f) {
  return {shown(path), static_cast<std::uint64_t>(f.id.device), static_cast<std::uint64_t>(f.id.inode), f.size,
          f.modified_ns};
}

bool ledger_holds(const std::optional<fs::path>& ledger, const fs::path& path, const Facts& f) {
  if (!ledger) return false;
  // entry_for stored the path in this converted form, so the comparison has to use it too.
  const std::string text = shown(path);
  for (const auto& e : read_ledger(*ledger)) {
    if (e.path == text && same_file(e, f)) return true;
  }
  return false;
}

void ledger_add(const fs::path& ledger, const LedgerEntry& added) {
  // The lock is held from the read to the replacement, so that two exports adding at once do not
  // lose each other's entry.
  const auto lock = stores::file_lock(ledger);
  std::vector<LedgerEntry> kept;
  for (auto& e : read_ledger(ledger)) {
    // An older entry for the same path gives way to the new one, and entries whose file is gone or
    // changed are dropped, since they could no longer permit a replacement.
    if (e.path != added.path && still_there(e)) kept.push_back(std::move(e));
  }
  kept.push_back(added);
  // New entries go to the end, so cutting at the front removes the oldest: 4097 entries lose the
  // first one.
  if (kept.size() > kLedgerCapacity) kept.erase(kept.begin(), kept.end() - kLedgerCapacity);
  std::error_code ec;
  fs::create_directories(ledger.parent_path(), ec);
  (void)files::replace_file(ledger, json::write_record(kept), 0600);
}

// Whether an existing `name` of the folder may be replaced: none when the
// name is free, its identity when it may go, or the refusal.
Result<std::optional<FileId>> replaceable(const GuardState& state, int dir, const std::string& name,
                                          const fs::path& path, FileId source) {
  Facts f;
  if (const int e = stat_at(dir, name, f); e != 0) {
    if (e == ENOENT) return std::optional<FileId>{};
    return err(with_path("export.error.output_not_replaceable", path));
  }
  // This stands before the `anywhere` case, so even an unrestricted guard never replaces its own
  // source. Comparing identities also catches a hard link to the source under another name.
  if (f.id == source) return err(with_path("export.error.output_is_source", path));
  if (!S_ISREG(f.mode)) return err(with_path("export.error.output_not_replaceable", path));
  if (state.anywhere) return std::optional<FileId>(f.id);
  {
    std::lock_guard lock(state.mu);
    // A file this guard committed itself may be replaced again without asking replace_existing,
    // for instance when one export writes the same output twice.
    if (state.written.count(f.id) != 0) return std::optional<FileId>(f.id);
  }
  // A file known from an earlier export goes only when replacing was asked for, and otherwise gets
  // the "exists" refusal. A file the ledger does not know is refused in either case.
  if (ledger_holds(state.scope.ledger, path, f)) {
    if (state.replace_existing) return std::optional<FileId>(f.id);
    return err(with_path("export.error.output_exists", path));
  }
  return err(with_path("export.error.output_not_replaceable", path));
}

// A typed path without the pieces that name no folder of their own: "."
// and the empty ones of a doubled or trailing slash ("/ws/out/", "/ws//out"
// and "/ws/./out" all name /ws/out). ".." stays: only the folders on disk
// say where it leads.
fs::path typed_pieces(const fs::path& p) {
  fs::path out = p.root_path();
  for (const auto& piece : p.relative_path()) {
    if (piece.empty() || piece == ".") continue;
    out /= piece;
  }
  // A path such as "./" has no piece left and becomes ".", so the result is never empty.
  return out.empty() ? fs::path(".") : out;
}

bool inside_any(const std::vector<fs::path>& roots, const fs::path& p) {
  return std::any_of(roots.begin(), roots.end(),
                     [&](const fs::path& r) { return brelvo::workspace::path_is_within(r, p); });
}

// Opens the canonical folder `dir` with no symbolic link on the way.
int open_resolved(const fs::path& dir, files::UniqueFd& out) {
  files::UniqueFd base;
  if (const int e = files::open_directory("/", base); e != 0) return e;
  const std::string relative = dir.relative_path().native();
  return files::open_directory_beneath(base.get(), relative, out);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // An interrupted write is repeated. A short write is not an error: the bytes taken are cut
      // off and the loop sends the rest.
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One partial output under way.
struct PartialRecord {
  std::string path;
  // Device and inode tie the record to the very file that was made, so that a later sweep does not
  // delete another one that took its path.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool folder = false;
};
BRELVO_JSON_RECORD(PartialRecord, json::field<&Self::path>("path"), json::field<&Self::device>("device"),
                   json::field<&Self::inode>("inode"), json::field<&Self::folder>("folder"));

// Where the partials' records go: beside the record of outputs; none for a
// guard without one.
std::optional<fs::path> partials_folder(const GuardState& state) {
  if (!state.scope.ledger) return std::nullopt;
  return state.scope.ledger->parent_path() / kPartialsFolderName;
}

// Together with the process id this keeps record names apart within a process and between running
// processes.
std::atomic<std::uint64_t> g_partial_counter{0};

// Records the partial `name` of the folder `dir` (shown as `path`); a record
// that cannot be written only leaves the partial unswept after a kill.
void record_partial(GuardState& state, int dir, const std::string& name, const fs::path& path, bool folder) {
  const auto where = partials_folder(state);
  if (!where) return;
  Facts f;
  // The record needs the identity of the partial, so the file or folder must exist before this is
  // called.
  if (stat_at(dir, name, f) != 0) return;
  std::error_code ec;
  fs::create_directories(*where, ec);
  // A record is named like "4321-0.json"; the sweep reads the process id from the part before the
  // first dash.
  const fs::path record = *where / fmt::format("{}-{}.json", static_cast<long>(::getpid()), g_partial_counter++);
  const PartialRecord r{shown(path), static_cast<std::uint64_t>(f.id.device), static_cast<std::uint64_t>(f.id.inode),
                        folder};
  if (files::replace_file(record, json::write_record(r), 0600)) return;
  std::lock_guard lock(state.mu);
  state.partials[name] = record;
}

// The partial `name` is gone or committed: its record goes.
void forget_partial(GuardState& state, const std::string& name) {
  fs::path record;
  {
    std::lock_guard lock(state.mu);
    auto it = state.partials.find(name);
    if (it == state.partials.end()) return;
    // The entry is taken out under the lock and the record file is deleted after it, so other
    // threads do not wait for the disk.
    record = std::move(it->second);
    state.partials.erase(it);
  }
  std::error_code ec;
  fs::remove(record, ec);
}

// The partials' own names: ".<stem>-<digits>.<ext>" files and
// ".brelvo-parts-<pid>-<digits>" folders.
bool partial_name(const std::string& name, bool folder) {
  if (folder) return name.starts_with(".brelvo-parts-");
  // In ".clip-123.mp4" the last dash is at 5 and the last dot at 9, and the digits between them
  // are checked. ".clip-.mp4" has none and is refused.
  const auto dash = name.rfind('-');
  const auto dot = name.rfind('.');
  if (name.size() < 4 || name.front() != '.' || dash == std::string::npos || dot == std::string::npos || dot < dash) {
    return false;
  }
  return dot > dash + 1 && std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dash) + 1,
                                       name.begin() + static_cast<std::ptrdiff_t>(dot),
                                       [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<LedgerEntry> read_ledger(const fs::path& ledger) {
  auto bytes = files::read_file(ledger, std::size_t{16} << 20);
  // A ledger that cannot be read or parsed counts as empty. Existing files are then unknown to
  // replaceable and stay protected, so the failure errs on the side of keeping them.
  if (!bytes) return {};
  auto entries = json::read_record<std::vector<LedgerEntry>>(*bytes);
  return entries ? std::move(*entries) : std::vector<LedgerEntry>{};
}

std::string fitted_file_name(std::string_view stem, std::string_view suffix) {
  // The suffix is kept whole and the stem gets what is left of NAME_MAX: with a limit of 255 and a
  // suffix of 10 bytes, at most 245. A suffix that fills the limit leaves no stem.
  const std::size_t room = suffix.size() < NAME_MAX ? NAME_MAX - suffix.size() : 0;
  std::size_t cut = std::min(stem.size(), room);
  // Never between the bytes of one character.
  while (cut > 0 && cut < stem.size() && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
  // With room for 4 bytes, "abcé" (5 bytes) would be cut inside the "é", so the cut moves back to
  // 3 and "abc" remains.
  return std::string(stem.substr(0, cut)) + std::string(suffix);
}

// Goes through the records of all processes and removes the partials of those that no longer run.
// The return value counts partials, a folder with its contents as one, and not records. A records
// folder that does not exist gives 0.
std::size_t sweep_abandoned_partials(const fs::path& data_dir) {
  const fs::path where = data_dir / kPartialsFolderName;
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(where, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string record_name = it->path().filename().string();
    const auto dash = record_name.find('-');
    char* endp = nullptr;
    // The id must be all of the text before the dash, so other files in the folder are left alone.
    // Only ESRCH from kill proves that the process is gone; a failure such as EPERM means that it
    // exists, and its record is kept for a later sweep.
    const long pid = dash == std::string::npos ? 0 : std::strtol(record_name.substr(0, dash).c_str(), &endp, 10);
    if (pid <= 0 || !endp || *endp != '\0') continue;
    // A live process's export is still under way.
    if (pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    // A record names one file; a larger one is not a record.
    auto bytes = files::read_file(it->path(), 64 * 1024);
    auto record = bytes ? json::read_record<PartialRecord>(*bytes) : Result<PartialRecord>(err(std::string()));
    if (record) {
      const fs::path partial(record->path);
      struct stat st {};
      // Identity, kind and name pattern must all agree before anything is deleted, since the path
      // or the inode may belong to something else by now.
      const bool same = ::lstat(partial.c_str(), &st) == 0 &&
                        static_cast<std::uint64_t>(st.st_dev) == record->device &&
                        static_cast<std::uint64_t>(st.st_ino) == record->inode &&
                        (record->folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) &&
                        partial_name(partial.filename().string(), record->folder);
      if (same) {
        std::error_code rm;
        if (record->folder) {
          fs::remove_all(partial, rm);
        } else {
          fs::remove(partial, rm);
        }
        if (!rm) ++removed;
      }
    }
    std::error_code rm;
    // The record goes whether or not its partial was found, so stale and unreadable records do not
    // pile up.
    fs::remove(it->path(), rm);
  }
  return removed;
}

std::optional<std::string> descriptor_path(int fd) {
  static const bool usable = ::access("/proc/self/fd", X_OK) == 0;
  if (!usable || fd < 0) return std::nullopt;
  // The process id is written out because a child process would read "/proc/self" as itself. The
  // address leads to the file or folder this process holds, even if its path is renamed or
  // replaced, but works only while the descriptor stays open here.
  return fmt::format("/proc/{}/fd/{}", static_cast<long>(::getpid()), fd);
}

std::string SourceFile::child_address() const {
  if (auto p = descriptor_path(fd_.get())) return "file:" + *p;
  return "file:" + shown(path_);
}

// Builds a hidden name of the shape partial_name recognises: "clip.mp4" with an empty `ext` gives
// ".clip-", the clock's nanoseconds and ".mp4". A change of this shape must be made in
// partial_name too, or the sweep will skip the files.
std::string OutputFile::temporary_name(std::string_view ext) const {
  const fs::path name(name_);
  std::string stem = name.stem().native();
  // The name is handed on as text, so a stem that is not valid UTF-8 is replaced by a plain word.
  if (stem.empty() || !text::is_valid_utf8(stem)) stem = "export";
  std::string extension(ext);
  if (extension.empty()) {
    extension = name.extension().native();
    if (!extension.empty()) extension.erase(0, 1);
    if (extension.empty() || !text::is_valid_utf8(extension)) extension = "tmp";
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The output's own name may be as long as the folder allows: the hidden
  // name beside it keeps the head of its stem.
  return fitted_file_name("." + stem, fmt::format("-{}.{}", ns < 0 ? 0 : ns, extension));
}

std::string OutputFile::child_path(const std::string& name) const {
  // Going through the descriptor keeps a child process in the folder that was checked; the plain
  // path is the fallback where /proc cannot be used.
  if (auto p = descriptor_path(dir_->get())) return *p + "/" + name;
  return shown(plain_path(name));
}

fs::path OutputFile::plain_path(const std::string& name) const { return path_.parent_path() / name; }

bool OutputFile::holds_bytes(const std::string& name) const {
  Facts f;
  // A name that is missing, a symbolic link or an empty file all give false.
  return stat_at(dir_->get(), name, f) == 0 && S_ISREG(f.mode) && f.size > 0;
}

// Reserves a name by creating an empty file and closing it, for a writer that opens it later by
// name. After a clash the name is built again from the clock, with at most nine tries.
Result<std::string> OutputFile::start_temporary(std::string_view ext) const {
  for (int attempt = 0;; ++attempt) {
    const std::string name = temporary_name(ext);
    // O_EXCL makes creation fail when the name is taken, so an existing file is never opened or
    // cut short.
    const int fd = ::openat(dir_->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 8) continue;  // a name of the user's, or another call's
      return err(files::os_error_text(errno));
    }
    ::close(fd);
    record_partial(*state_, dir_->get(), name, plain_path(name), false);
    return name;
  }
}

void OutputFile::empty(const std::string& name) const {
  // There is no O_CREAT, so a partial that has gone is not brought back.
  const int fd = ::openat(dir_->get(), name.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

void OutputFile::discard(const std::string& name) const {
  (void)::unlinkat(dir_->get(), name.c_str(), 0);
  forget_partial(*state_, name);
}

// Moves a finished partial to the output's name. The target is judged again here because time has
// passed since OutputFolder::file looked at it. Up to three rounds are made when the target
// changes between judgement and rename, and each failure removes the partial.
Status OutputFile::commit(const std::string& name) const {
  const int dir = dir_->get();
  const auto failed = [&](int e) {
    discard(name);
    return err(texts_.finalize_failed(shown(path_), files::os_error_text(e)));
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto allowed = replaceable(*state_, dir, name_, path_, source_);
    if (!allowed) {
      discard(name);
      return err(allowed.error());
    }
    if (!*allowed) {
      // RENAME_NOREPLACE lets the kernel refuse if a file has appeared since the check, which a
      // look followed by a plain rename could not rule out.
      if (::renameat2(dir, name.c_str(), dir, name_.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) continue;  // something arrived meanwhile: judge it
        if (errno != EINVAL) return failed(errno);
        // A file system without the flag: look once more, right before.
        Facts f;
        if (stat_at(dir, name_, f) == 0) continue;
        if (::renameat(dir, name.c_str(), dir, name_.c_str()) != 0) return failed(errno);
      }
    } else if (::renameat2(dir, name.c_str(), dir, name_.c_str(), RENAME_EXCHANGE) == 0) {
      // `name` now holds what was at the output: it must be the file that
      // was allowed to go, else everything goes back.
      Facts old;
      // discard deletes the old output here, since the exchange left it under the partial's name.
      // The identity check before it is what keeps a file that slipped in from being lost.
      if (stat_at(dir, name, old) == 0 && old.id == **allowed) {
        discard(name);
      } else {
        (void)::renameat2(dir, name.c_str(), dir, name_.c_str(), RENAME_EXCHANGE);
        continue;
      }
    } else if (errno == ENOENT) {
      continue;  // the old output went away meanwhile
    } else if (errno == EINVAL) {
      if (::renameat(dir, name.c_str(), dir, name_.c_str()) != 0) return failed(errno);
    } else {
      return failed(errno);
    }
    Facts now;
    // The facts are read after the rename, so the ledger describes the file as it now stands under
    // its final name. If they cannot be read, the commit still succeeds, but the output is not
    // remembered as replaceable.
    if (stat_at(dir, name_, now) == 0) {
      {
        std::lock_guard lock(state_->mu);
        state_->written.insert(now.id);
      }
      if (state_->scope.ledger) ledger_add(*state_->scope.ledger, entry_for(path_, now));
    }
    forget_partial(*state_, name);
    return ok_status();
  }
  // Reaching this point means that the target changed in all three rounds.
  discard(name);
  return err(with_path("export.error.output_not_replaceable", path_));
}

Status OutputFile::write(std::string_view bytes) const {
  const std::string name = temporary_name("tmp");
  const int fd = ::openat(dir_->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return err(texts_.finalize_failed(shown(path_), files::os_error_text(errno)));
  // The data is flushed before the rename in commit, so that after a crash the final name does not
  // stand for contents that never reached the disk.
  const bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
  // The error is saved first because close may overwrite errno.
  const int e = errno;
  ::close(fd);
  if (!written) {
    discard(name);
    return err(texts_.finalize_failed(shown(path_), files::os_error_text(e)));
  }
  return commit(name);
}

Result<std::string> OutputFile::make_folder() const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The prefix is the one partial_name expects of folders.
  const std::string name = fmt::format(".brelvo-parts-{}-{}", static_cast<long>(::getpid()), ns < 0 ? 0 : ns);
  if (::mkdirat(dir_->get(), name.c_str(), 0700) != 0) return err(files::os_error_text(errno));
  // Recorded as a folder, so that the sweep removes the whole tree and not just one file.
  record_partial(*state_, dir_->get(), name, plain_path(name), true);
  return name;
}

void OutputFile::remove_folder(const std::string& name) const {
  (void)files::remove_tree_at(dir_->get(), name.c_str());
  forget_partial(*state_, name);
}

Result<OutputFile> OutputFolder::file(const std::string& name) const {
  const fs::path path = path_ / name;
  // The name must be a single piece, or it could lead out of the held folder. Where only one file
  // was picked and not its folder, no other name is accepted.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      (picked_name && name != *picked_name)) {
    return err(with_path("export.error.output_outside_scope", path));
  }
  // Named as what it is, not as a file in the way.
  if (name.size() > NAME_MAX && texts_.finalize_failed) {
    return err(texts_.finalize_failed(shown(path), files::os_error_text(ENAMETOOLONG)));
  }
  // An output that cannot be replaced is refused now, before any export work. The answer itself is
  // dropped, because commit has to ask again.
  BRELVO_TRY(auto allowed, replaceable(*state_, dir_->get(), name, path, source_));
  (void)allowed;
  OutputFile f;
  // The descriptor and the state are shared, so the file stays usable after its OutputFolder is
  // gone.
  f.dir_ = dir_;
  f.path_ = path;
  f.name_ = name;
  f.source_ = source_;
  f.state_ = state_;
  f.texts_ = texts_;
  return f;
}

ExportGuard ExportGuard::anywhere() {
  ExportGuard g;
  g.state_ = std::make_shared<GuardState>();
  // With no scope there is also no ledger, so neither outputs nor partials are recorded for this
  // guard.
  g.state_->anywhere = true;
  return g;
}

ExportGuard ExportGuard::scoped(Scope scope, bool replace_existing) {
  ExportGuard g;
  g.state_ = std::make_shared<GuardState>();
  g.state_->scope = std::move(scope);
  g.state_->replace_existing = replace_existing;
  return g;
}

Result<brelvo::workspace::WorkspaceFile> ExportGuard::source_file(std::string_view given,
                                                                    const SourceTexts& texts) const {
  // The system calls take C strings, which would end at a NUL and name a different file.
  BRELVO_CHECK(brelvo::workspace::refuse_nul_in_path(given));
  const fs::path path{std::string(given)};
  const auto unresolved = [&](const std::string& shown_path, const std::string& e) {
    return err(locales::message_with_args(texts.unresolved, {{"path", shown_path}, {"error", e}}));
  };
  std::error_code ec;
  // Links are resolved before the roots are compared, so a link inside a workspace that points out
  // of it is judged by where it leads.
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return unresolved(std::string(given), ec.message());
  const auto st = fs::status(canonical, ec);
  if (ec) return unresolved(shown(canonical), ec.message());
  if (!fs::is_regular_file(st)) return err(with_path(texts.not_file, canonical));
  // Without a scope the file's own folder serves as the root, which lets the same WorkspaceFile
  // check run for both kinds of guard.
  fs::path root = canonical.parent_path();
  if (!state_->anywhere) {
    const auto& roots = state_->scope.source_roots;
    const auto in = std::find_if(roots.begin(), roots.end(),
                                 [&](const fs::path& r) { return brelvo::workspace::path_is_within(r, canonical); });
    if (in == roots.end()) return err(with_path("export.error.media_outside_workspace", canonical));
    root = *in;
  }
  // These callbacks give WorkspaceFile the guard's wording for its refusals. They hold references
  // to this call's arguments and must not be kept beyond it.
  brelvo::workspace::WorkspaceFile::Refusals refusals;
  refusals.file_unresolved = [&](const fs::path&, const std::string& e) {
    return locales::message_with_args(texts.unresolved, {{"path", std::string(given)}, {"error", e}});
  };
  refusals.outside = [](const fs::path& file, const fs::path&) {
    return with_path("export.error.media_outside_workspace", file);
  };
  return brelvo::workspace::WorkspaceFile::inside(root, path, refusals);
}

Result<SourceFile> ExportGuard::open_source(const brelvo::workspace::WorkspaceFile& checked) const {
  const fs::path& canonical = checked.path();
  // The checked file may have been approved under other roots, so this guard compares it with its
  // own.
  if (!state_->anywhere && !inside_any(state_->scope.source_roots, canonical)) {
    return err(with_path("export.error.media_outside_workspace", canonical));
  }
  const auto refused = [&](int e) {
    return err(locales::message_with_args(
        "export.error.invalid_media_path", {{"path", shown(canonical)}, {"error", files::os_error_text(e)}}));
  };
  files::UniqueFd dir;
  if (const int e = open_resolved(canonical.parent_path(), dir); e != 0) return refused(e);
  const std::string name = canonical.filename().native();
  // O_NOFOLLOW refuses a link put at the name since the check. O_NONBLOCK keeps the open from
  // hanging on a pipe with no writer; the S_ISREG test below then refuses it.
  files::UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return refused(errno);
  struct stat st {};
  // The open descriptor is examined and not the path, so the file checked is the file that will be
  // read.
  if (::fstat(fd.get(), &st) != 0) return refused(errno);
  if (!S_ISREG(st.st_mode)) return err(with_path("export.error.media_not_file", canonical));
  SourceFile s;
  s.path_ = canonical;
  s.fd_ = std::move(fd);
  s.id_ = {st.st_dev, st.st_ino};
  return s;
}

Result<OutputFolder> ExportGuard::open_folder(const fs::path& folder, const SourceFile& source,
                                              const FolderTexts& texts) const {
  return open_folder_for(folder, std::nullopt, source, texts);
}

Result<OutputFile> ExportGuard::open_output(const fs::path& path, const SourceFile& source,
                                            const FolderTexts& texts) const {
  // A trailing slash is dropped, so "/ws/out/" means the file "out" in /ws.
  const fs::path target = typed_pieces(path);
  if (!target.has_filename()) return err(with_path("export.error.output_outside_scope", path));
  const std::string name = target.filename().native();
  if (name == "." || name == "..") return err(with_path("export.error.output_outside_scope", path));
  fs::path folder = target.parent_path();
  // A bare "clip.mp4" has no parent part and is meant for the current folder.
  if (folder.empty()) folder = ".";
  BRELVO_TRY(OutputFolder held, open_folder_for(folder, name, source, texts));
  return held.file(name);
}

// Works in three stages: resolve the folder without touching the disk, decide whether the scope
// allows it, then open it and create what is missing. This order means that a refused request
// leaves no new folders behind. `name` is set when one file is wanted and empty when the folder as
// a whole is.
Result<OutputFolder> ExportGuard::open_folder_for(const fs::path& folder, const std::optional<std::string>& name,
                                                  const SourceFile& source, const FolderTexts& texts) const {
  const auto outside = [&](const fs::path& p) { return err(with_path("export.error.output_outside_scope", p)); };
  std::error_code ec;
  fs::path at = typed_pieces(folder.is_absolute() ? folder : fs::absolute(folder, ec));
  if (ec) return outside(folder);
  // The deepest folder that exists, resolved; the names below it stay as
  // given (".." refused among them: it would climb out of a folder that is
  // not there yet).
  std::vector<std::string> missing;
  // For "/ws/a/b" where only /ws exists, this collects "b" and then "a", so the later loops run
  // backwards. A dangling link counts as existing here and fails in the canonical call below.
  while (fs::symlink_status(at, ec).type() == fs::file_type::not_found) {
    const std::string part = at.filename().native();
    if (part.empty() || part == ".." || at == at.parent_path()) return outside(folder);
    missing.push_back(part);
    at = at.parent_path();
  }
  const fs::path existing = fs::canonical(at, ec);
  if (ec) return err(texts.create_failed(shown(folder), ec.message()));
  fs::path resolved = existing;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;

  OutputFolder out;
  if (!state_->anywhere) {
    const auto& scope = state_->scope;
    const bool folder_allowed =
        inside_any(scope.output_roots, resolved) || (scope.picked && scope.picked(resolved));
    // A picked file allows itself but not its neighbours, so the folder is then opened for that
    // one name.
    const bool file_allowed = name && scope.picked && scope.picked(resolved / *name);
    if (!folder_allowed && !file_allowed) return outside(name ? resolved / *name : resolved);
    // No workspace's own folder, nor the name of it at a workspace root.
    std::vector<fs::path> data_folders;
    // The data folders of source roots are covered as well, and the rule holds even for a path
    // that was picked.
    for (const auto* roots : {&scope.output_roots, &scope.source_roots}) {
      for (const auto& r : *roots) data_folders.push_back(r / ".brelvo");
    }
    const fs::path shown_target = name ? resolved / *name : resolved;
    if (inside_any(data_folders, shown_target)) {
      return err(with_path("export.error.output_in_workspace_data", shown_target));
    }
    if (!folder_allowed) out.picked_name = name;
  }

  files::UniqueFd dir;
  if (const int e = open_resolved(existing, dir); e != 0) {
    return err(texts.create_failed(shown(resolved), files::os_error_text(e)));
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Each level is made relative to the descriptor of the one above, so a path changed meanwhile
    // cannot redirect it. EEXIST is accepted because another process may have created the folder
    // first; the open below still has to succeed.
    if (::mkdirat(dir.get(), it->c_str(), 0777) != 0 && errno != EEXIST) {
      return err(texts.create_failed(shown(resolved), files::os_error_text(errno)));
    }
    files::UniqueFd next;
    if (const int e = files::open_directory_beneath(dir.get(), *it, next); e != 0) {
      return err(texts.create_failed(shown(resolved), files::os_error_text(e)));
    }
    dir = std::move(next);
  }
  // Shared ownership keeps the folder open as long as any OutputFile made from it lives.
  out.dir_ = std::make_shared<const files::UniqueFd>(std::move(dir));
  out.path_ = resolved;
  out.source_ = source.id();
  out.state_ = state_;
  out.texts_ = texts;
  return out;
}

}  // namespace brelvo::export_guard
