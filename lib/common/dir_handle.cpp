/*
 * Opens, lists and deletes directory entries by descriptor and reports failures as errno values.
 * open_directory_beneath checks the form of the path, then asks the kernel to resolve it in one
 * step or walks it segment by segment; a process-wide flag remembers that the kernel refused.
 * remove_tree_at and empty_directory call each other down a tree, with list_directory_at giving
 * the names at each level. An output handle is assigned only on success, so a failed open leaves
 * the caller's handle as it was.
 */
#include "common/dir_handle.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace brelvo::files {
namespace {

// Set once the kernel (or a sandbox in front of it) turns openat2 down, so
// later calls go straight to the walk.
std::atomic<bool> g_no_openat2{false};

int open_with_openat2(int base_fd, const std::string& relative, UniqueFd& out) {
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, base_fd, relative.c_str(), &how, sizeof how);
    if (fd >= 0) {
      out = UniqueFd(static_cast<int>(fd));
      return 0;
    }
    // EAGAIN: a concurrent rename somewhere on the system; the kernel asks
    // for a retry of a resolution it could not prove safe.
    if (errno == EINTR || errno == EAGAIN) continue;
    return errno;
  }
}

int open_by_walking(int base_fd, std::string_view relative, UniqueFd& out) {
  // The walk starts from a duplicate because current closes what it holds, and base_fd stays the
  // caller's.
  UniqueFd current(::fcntl(base_fd, F_DUPFD_CLOEXEC, 0));
  if (!current) return errno;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string segment(relative.substr(start, end - start));
    start = end + 1;
    // "a//./b/" opens a and then b. An empty path opens nothing and hands back the duplicate.
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return EXDEV;
    const int fd = ::openat(current.get(), segment.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    current = UniqueFd(fd);
  }
  out = std::move(current);
  return 0;
}

// Empties the open directory `fd`.
int empty_directory(int fd) {
  // All names are collected before the first removal, since it is unspecified what readdir returns
  // for entries that change while it runs.
  std::vector<std::string> names;
  if (const int e = list_directory_at(fd, names); e != 0) return e;
  for (const std::string& name : names) {
    // ENOENT means the entry went away by itself, which is the wanted outcome.
    if (const int e = remove_tree_at(fd, name.c_str()); e != 0 && e != ENOENT) return e;
  }
  return 0;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string os_error_text(int error_number) { return std::system_category().message(error_number); }

int open_directory(const std::filesystem::path& path, UniqueFd& out) {
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  out = UniqueFd(fd);
  return 0;
}

int open_directory_beneath(int base_fd, std::string_view relative, UniqueFd& out, BeneathResolve how) {
  // c_str() would end at an embedded NUL and open another folder than the one named.
  if (relative.find('\0') != std::string_view::npos) return EINVAL;
  if (!relative.empty() && relative.front() == '/') return EXDEV;
  if (how == BeneathResolve::kBest && !g_no_openat2.load(std::memory_order_relaxed)) {
    const std::string text = relative.empty() ? std::string(".") : std::string(relative);
    const int e = open_with_openat2(base_fd, text, out);
    // Only these two mean that the call itself is unavailable. Other errors are answers about the
    // path, and walking it again would not be a fallback but a second opinion.
    if (e != ENOSYS && e != EPERM) return e;
    g_no_openat2.store(true, std::memory_order_relaxed);
  }
  return open_by_walking(base_fd, relative, out);
}

int remove_tree_at(int dir_fd, const char* name) {
  // Two rounds at most: an entry that turns from a folder into a file (or
  // back) between the calls is met again with its new kind.
  for (int round = 0; round < 2; ++round) {
    if (::unlinkat(dir_fd, name, 0) == 0) return 0;
    if (errno != EISDIR && errno != EPERM) return errno;
    const UniqueFd fd(::openat(dir_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOTDIR || errno == ELOOP) continue;  // no longer a folder
      return errno;
    }
    if (const int e = empty_directory(fd.get()); e != 0) return e;
    // An entry added since the listing makes this fail with ENOTEMPTY, which goes back to the
    // caller.
    if (::unlinkat(dir_fd, name, AT_REMOVEDIR) == 0) return 0;
    if (errno != ENOTDIR) return errno;
  }
  return ::unlinkat(dir_fd, name, 0) == 0 ? 0 : errno;
}

int list_directory_at(int dir_fd, std::vector<std::string>& names) {
  // readdir needs a readable descriptor, which an O_PATH handle is not. After fdopendir succeeds,
  // closedir closes this one, so it is closed by hand only on failure.
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int e = errno;
    ::close(fd);
    return e;
  }
  int result = 0;
  for (;;) {
    // readdir returns null both at the end and on an error; only a cleared errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) result = errno;
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return result;
}

}  // namespace brelvo::files
