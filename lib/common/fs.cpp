/*
 * Replaces files through a temporary sibling and a rename, reads them under a size limit, sweeps
 * up abandoned temporaries and owns scratch folders. The writers take their names from
 * temporary_name and the sweep recognises them with is_temporary_name, so the two must change
 * together. Writers and sweep also share a lock protocol: a writer locks its temporary with flock
 * until the rename, and remove_matching passes over a file whose lock is taken. replace_file_at
 * goes through the same steps as replace_with_mode, but by names relative to a directory handle.
 */
#include "common/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "common/dir_handle.hpp"
#include "common/log.hpp"
#include "common/uuid.hpp"

namespace brelvo::files {
namespace {

std::string os_text(int e) { return std::system_category().message(e); }

Error fail(std::string_view what, const std::filesystem::path& path, int e) {
  return err(fmt::format("{} {}: {}", what, path.string(), os_text(e)));
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped. On false,
// errno still holds the cause, and the callers pass it on.
bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

constexpr log::Target kLog{"brelvo::files"};
constexpr time_t kFreshSeconds = 2;

// "data/model.json" becomes "data/model.<uuid>.tmp", and "a.tar.gz" becomes "a.tar.<uuid>.tmp".
// Targets that differ only in their last extension share a stem, so a sweep for one also clears
// stale files of the other.
std::filesystem::path temporary_name(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp.replace_extension();
  tmp += "." + uuid::new_v4() + ".tmp";
  return tmp;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "<stem>.<uuid>.tmp" with the 36-character lower-case UUID form, for the
// given stem, or any non-empty stem when `stem` is empty.
bool is_temporary_name(std::string_view name, std::string_view stem) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr size_t kUuid = 36;
  // The 2 covers the dot before the UUID and at least one character of stem, so a name needs 42
  // characters. This also keeps head from being empty when back() is called on it.
  if (name.size() < kUuid + kSuffix.size() + 2 || name.substr(name.size() - kSuffix.size()) != kSuffix) return false;
  const std::string_view uuid = name.substr(name.size() - kSuffix.size() - kUuid, kUuid);
  for (size_t i = 0; i < kUuid; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? uuid[i] != '-' : !is_hex(uuid[i])) return false;
  }
  const std::string_view head = name.substr(0, name.size() - kSuffix.size() - kUuid);
  if (head.back() != '.') return false;
  // The whole stem is compared: for stem "a", the name "a.b.<uuid>.tmp" gives "a.b" and is left
  // alone.
  const std::string_view own_stem = head.substr(0, head.size() - 1);
  return stem.empty() ? !own_stem.empty() : own_stem == stem;
}

size_t remove_matching(const std::filesystem::path& dir, std::string_view stem) {
  files::UniqueFd folder;
  // A listing that fails part-way still leaves its first names here, so its result is ignored and
  // those are swept.
  std::vector<std::string> names;
  if (files::open_directory(dir, folder) != 0) return 0;
  (void)files::list_directory_at(folder.get(), names);
  size_t removed = 0;
  for (const std::string& name : names) {
    if (!is_temporary_name(name, stem)) continue;
    // A writer holds its temporary file locked until it is renamed; one that
    // can be locked now belongs to a writer that is gone.
    files::UniqueFd fd(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (fd) {
      // The lock belongs to the inode, not to the name. Since the openat the name may have been
      // renamed away or given to another file, so both must still be the same inode on the same
      // device before the name is unlinked.
      struct stat held {};
      struct stat named {};
      if (::fstat(fd.get(), &held) != 0 || ::fstatat(folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
          held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
        continue;
      }
      // A writer takes its lock just after creating the file; one created
      // this very moment may still be in that gap, so it is left for the
      // next open.
      if (held.st_mtime >= ::time(nullptr) - kFreshSeconds) continue;
    }
    if (::unlinkat(folder.get(), name.c_str(), 0) == 0) {
      kLog.info("Removed stale temporary file {}", (dir / name).string());
      ++removed;
    }
  }
  return removed;
}

// The writer of `replace_file`; `exact_mode` sets the file's bits to `mode`
// whatever the umask.
std::optional<ReplaceFailure> replace_with_mode(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                                bool exact_mode) {
  const std::filesystem::path tmp = temporary_name(path);
  // O_EXCL fails if the name exists in any form, a symbolic link included, so the writer starts
  // with a new file of its own.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return ReplaceFailure{ReplaceStage::kWrite, os_text(errno)};
  // Held until the rename, so that the clean-up of a later open never takes
  // a live writer's file for a stale one.
  (void)::flock(fd, LOCK_EX);

  // The error number comes in as an argument, read before close and unlink can change errno.
  auto abandon = [&](ReplaceStage stage, int e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return ReplaceFailure{stage, os_text(e)};
  };
  // open applies the umask, so 0666 under umask 022 gives 0644. Keeping the exact bits of an
  // existing file therefore takes an fchmod, done before any content is written.
  if (exact_mode && ::fchmod(fd, mode) != 0) return abandon(ReplaceStage::kWrite, errno);
  if (!write_all(fd, bytes)) return abandon(ReplaceStage::kWrite, errno);
  // The content must reach the disk before the rename; otherwise a power loss could leave the
  // target name on a file with missing data.
  if (::fsync(fd) != 0) return abandon(ReplaceStage::kWrite, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(ReplaceStage::kRename, errno);
  // The content is on disk (fsync above) and in place: a failing close can
  // no longer lose it.
  ::close(fd);

  // Make the rename itself durable; the new content is in place either way.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // A bare file name has an empty parent path, which open would reject, hence the "." above. A
  // failure to open the folder is not reported, since the replacement has already happened.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return std::nullopt;
}

}  // namespace

std::optional<ReplaceFailure> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  return replace_with_mode(path, bytes, mode, false);
}

int replace_file_at(int dir_fd, const std::string& name, std::string_view bytes, unsigned mode) {
  // A slash or ".." in the name would let the write leave the folder behind dir_fd.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return EINVAL;
  const std::string tmp = temporary_name(name).native();
  int fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return errno;
  (void)::flock(fd, LOCK_EX);
  auto abandon = [&](int e) {
    ::close(fd);
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return e;
  };
  if (!write_all(fd, bytes)) return abandon(errno);
  if (::fsync(fd) != 0) return abandon(errno);
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) return abandon(errno);
  ::close(fd);
  // fsync does not accept an O_PATH descriptor, so the folder is opened again for reading.
  int dfd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  struct stat existing {};
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  // 07777 carries the setuid, setgid and sticky bits along with the permissions. stat follows a
  // symbolic link, so the bits come from the file it points to, although the rename replaces the
  // link itself.
  auto failure = replace_with_mode(path, bytes, exists ? (existing.st_mode & 07777) : 0666, exists);
  if (failure) return err(fmt::format("cannot write {}: {}", path.string(), failure->message));
  return ok_status();
}

size_t remove_stale_temporaries(const std::filesystem::path& path) {
  std::filesystem::path stem = path.filename();
  stem.replace_extension();
  // An empty stem means "any stem" to is_temporary_name, so going on would sweep the leftovers of
  // every target in the folder.
  if (stem.empty()) return 0;
  return remove_matching(path.has_parent_path() ? path.parent_path() : ".", stem.native());
}

size_t remove_stale_temporaries_in(const std::filesystem::path& dir) { return remove_matching(dir, {}); }

Result<std::string> read_file(const std::filesystem::path& path) {
  return read_file(path, std::numeric_limits<std::size_t>::max());
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const auto too_large = [&] {
    return err(fmt::format("cannot read {}: the file is larger than {} bytes", path.string(), max_bytes));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot read", path, errno);
  std::string out;
  struct stat st {};
  // The size serves only for an early refusal and for reserve. Files under /proc report 0 and a
  // pipe is not a regular file, so the read loop keeps its own count.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
      ::close(fd);
      return too_large();
    }
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return fail("cannot read", path, e);
    }
    if (n == 0) break;
    // out never grows past max_bytes, so the subtraction cannot wrap, while adding n to the size
    // could when the limit is the largest size_t. With a limit of 100 and 90 bytes held, 10 more
    // pass and 11 are refused.
    if (static_cast<size_t>(n) > max_bytes - out.size()) {
      ::close(fd);
      return too_large();
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<TempDir> TempDir::create(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path parent = std::filesystem::temp_directory_path(ec);
  // temp_directory_path reports an error when, for example, $TMPDIR does not name a directory.
  if (ec || parent.empty()) parent = "/tmp";
  return create_in(parent, prefix);
}

Result<TempDir> TempDir::create_in(const std::filesystem::path& parent, std::string_view prefix) {
  // With a slash in it, the prefix could place the folder somewhere other than directly in parent.
  if (prefix.find('/') != std::string_view::npos) return err("temporary folder prefix must not contain '/'");
  std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp writes the chosen characters over the six X's, so it needs a writable buffer ending in
  // NUL, and the real name is read back from there.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) {
    return err(fmt::format("cannot create a temporary folder in {}: {}", parent.string(), os_text(errno)));
  }
  return TempDir(std::filesystem::path(name.data()));
}

// A moved-from path has an unspecified value. Clearing it makes sure that only one object removes
// the folder.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // The folder held until now goes first, since nothing would own it once path_ is overwritten.
    remove_now();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() { remove_now(); }

// Runs in the destructor, so errors go into ec and are dropped rather than thrown. A symbolic link
// inside the folder is removed as a link, and the cleared path makes a second call do nothing.
void TempDir::remove_now() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

}  // namespace brelvo::files
