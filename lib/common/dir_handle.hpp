// File-system changes made relative to an open directory handle, so that a
// path checked once cannot be redirected (a folder swapped for a symbolic
// link) between the check and the change.
//
// A caller resolves and checks a path as text, opens the checked parent
// folder with `open_directory_beneath` (every segment a real folder below the
// base: no symbolic link, no "..", never outside the base) and then acts on
// the entry's own name inside that handle with the *at system calls
// (`unlinkat`, `renameat2`, `fstatat`). Whatever happens to the path after
// the open, the change lands in the folder that was checked.
//
// Functions return 0 or the errno value of the failure, so that callers can
// tell "not found" or "name too long" from other faults; `os_error_text`
// gives the operating system's text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brelvo::files {

// An open file descriptor, closed when the object goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

std::string os_error_text(int error_number);

// How `open_directory_beneath` resolves: the kernel's openat2 where it has
// one (falling back to the walk when it does not), or always the walk.
enum class BeneathResolve { kBest, kWalk };

// Opens the directory `path` itself (links in it followed: the caller has
// resolved and trusts it) as a base for the functions below.
int open_directory(const std::filesystem::path& path, UniqueFd& out);

// Opens the directory `relative` (segments separated by "/"; empty or "."
// is the base itself) below the open directory `base_fd`. A symbolic link on
// the way fails with ELOOP (or ENOTDIR), a ".." segment or an absolute path
// with EXDEV. Uses openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where
// the kernel has it, else opens segment by segment with O_NOFOLLOW. The
// handle is an O_PATH one: good as the folder of the *at calls.
int open_directory_beneath(int base_fd, std::string_view relative, UniqueFd& out,
                           BeneathResolve how = BeneathResolve::kBest);

// Removes the entry `name` of `dir_fd`: a file or link with unlinkat, a
// folder with everything in it. Never follows a symbolic link: every folder
// below is opened by name relative to its parent's handle with O_NOFOLLOW, so
// a link planted or swapped in while the removal runs is removed as a link
// and what it points to is left alone.
int remove_tree_at(int dir_fd, const char* name);

// The application's atomic writer (`files::replace_file`: a
// "<stem>.<uuid>.tmp" temporary file, flock held, fsync, rename) inside the
// open directory `dir_fd` (an O_PATH handle will do): the temporary file is
// made and renamed onto `name` by names of that folder, so a folder swapped
// for a symbolic link after it was opened cannot redirect the write; a link
// at `name` is replaced, never followed. `name` is one plain name.
int replace_file_at(int dir_fd, const std::string& name, std::string_view bytes, unsigned mode = 0666);

// Appends the names in the open directory `dir_fd`, without "." and "..",
// in the order the system lists them; on a failure part-way, the names read
// before it stay in `names`.
int list_directory_at(int dir_fd, std::vector<std::string>& names);

}  // namespace brelvo::files
