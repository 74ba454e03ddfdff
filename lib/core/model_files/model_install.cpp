/*
 * Copies a model file into the models folder under a temporary name, has the caller's prober open
 * that copy, and renames it into place only if it passes. The steps depend on their order: copy,
 * flush to disk, check, rename without replacing. Until the rename succeeds, each failure removes
 * the temporary file. If the name is taken, the copy is compared with the file already there to
 * decide between "installed already" and a refusal.
 */
#include "core/model_files/model_install.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/dir_handle.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "core/worker/model_resolution.hpp"
#include "locales/locales.hpp"

namespace brelvo::model_files {
namespace fs = std::filesystem;

namespace {

constexpr log::Target kInstallLog{"brelvo::model_files::install"};

std::string install_message(std::string_view name, locales::Args args) {
  return locales::message_with_args("model_files.error." + std::string(name), args);
}

std::string shown_path(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

// The name is used directly under the folder's descriptor, so a slash must not lead out of the
// folder and a NUL must not cut it short in c_str(). "Model.GGUF" passes, because the ending is
// compared in lower case; ".gguf" alone fails on its leading dot.
bool plain_gguf_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || name.starts_with('.')) {
    return false;
  }
  return name.size() > 5 && text::to_lower(name.substr(name.size() - 5)) == ".gguf" && text::is_valid_utf8(name);
}

// Reads up to `n` bytes at the file's current position, retrying
// interrupted reads; the count read (0 at the end), -1 on failure.
ssize_t read_some(int fd, char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// write() may take only part of the data, so this goes on from where it stopped.
bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, data, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// Copies all of `from` (read from its start) into `to`; 0 or an errno value.
int copy_contents(int from, int to) {
  if (::lseek(from, 0, SEEK_SET) < 0) return errno;
  std::array<char, 1 << 16> buf{};
  for (;;) {
    const ssize_t got = read_some(from, buf.data(), buf.size());
    if (got < 0) return errno;
    if (got == 0) return 0;
    // A write that takes 0 bytes fails without setting errno, and returning 0 from here would mean
    // success.
    if (!write_all(to, buf.data(), static_cast<std::size_t>(got))) return errno ? errno : EIO;
  }
}

// Whether two open files hold the same bytes.
bool same_contents(int a, int b) {
  struct stat sa {}, sb {};
  // Files of different sizes are told apart without reading them.
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0 || sa.st_size != sb.st_size) return false;
  if (::lseek(a, 0, SEEK_SET) < 0 || ::lseek(b, 0, SEEK_SET) < 0) return false;
  std::array<char, 1 << 16> ba{}, bb{};
  for (;;) {
    const ssize_t na = read_some(a, ba.data(), ba.size());
    if (na < 0) return false;
    if (na == 0) return true;
    std::size_t filled = 0;
    // A read may return less than asked for, so b is read until it matches a's block: for 65536
    // bytes of a, b may give 40000 and then 25536. If b ends early, the files differ.
    while (filled < static_cast<std::size_t>(na)) {
      const ssize_t nb = read_some(b, bb.data() + filled, static_cast<std::size_t>(na) - filled);
      if (nb <= 0) return false;
      filled += static_cast<std::size_t>(nb);
    }
    if (std::memcmp(ba.data(), bb.data(), filled) != 0) return false;
  }
}

// The file `name` of the folder when it is a regular file (not followed
// through a link): its descriptor, else none.
files::UniqueFd open_existing(int dir_fd, const std::string& name) {
  return files::UniqueFd(::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
}

int rename_no_replace(int dir_fd, const std::string& from, const std::string& to) {
  if (::syscall(SYS_renameat2, dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these two errors mean that the flag or the call is not supported. Others, EEXIST above
  // all, go back to the caller, which handles a taken name itself.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without RENAME_NOREPLACE: a hard link fails on an existing
  // name in the same way.
  if (::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) != 0) return errno;
  ::unlinkat(dir_fd, from.c_str(), 0);
  return 0;
}

// The answer for a file of that name that is there already: the same bytes
// count as installed, other bytes are refused.
Result<AddedModelFile> existing_answer(int existing, int copy, const std::string& name, const fs::path& folder,
                                       const ModelProbe& probe) {
  // same_contents also answers false when a read fails, so a file that cannot be read counts as a
  // different one.
  if (!same_contents(existing, copy)) {
    return err(install_message("exists_different", {{"name", name}, {"folder", shown_path(folder)}}));
  }
  return AddedModelFile{name, shown_path(folder / name), probe.kind, probe.family, true};
}

}  // namespace

Result<fs::path> model_install_folder(const AppContext& app) {
  auto folder = worker::configured_model_directory(&app);
  if (!folder) folder = worker::app_local_model_directory(&app);
  if (!folder) return err(install_message("folder_unavailable", {{"error", "no application data folder"}}));
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return err(install_message("folder_unavailable", {{"error", ec.message()}}));
  return *folder;
}

Result<AddedModelFile> install_model_file(const AppContext& app, const ModelInstall& install, const ModelProber& probe) {
  const std::string name = install.file_name ? *install.file_name : text::from_utf8_lossy(install.source.filename().native());
  if (!plain_gguf_name(name)) return err(install_message("invalid_name", {{"name", name}}));
  files::UniqueFd source(::open(install.source.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // Checks the opened descriptor, not the path, so the file found to be regular is the one that is
  // copied.
  if (!source || ::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return err(install_message("not_a_file", {{"name", text::from_utf8_lossy(install.source.filename().native())}}));
  }
  // Comes after the checks of the name and the source, so a refused request does not create the
  // folder.
  BRELVO_TRY(fs::path folder, model_install_folder(app));
  files::UniqueFd dir;
  if (int e = files::open_directory(folder, dir); e != 0) {
    return err(install_message("folder_unavailable", {{"error", files::os_error_text(e)}}));
  }
  (void)files::remove_stale_temporaries_in(folder);

  // The copy, locked for the stale-temporary clean-up of other writers.
  const std::string stem = name.substr(0, name.size() - 5);
  // "model.gguf" becomes "model.<uuid>.tmp". It lies in the target folder itself, because a rename
  // cannot cross file systems.
  const std::string temp = stem + "." + uuid::new_v4() + ".tmp";
  // Opened for reading too, because existing_answer reads the copy back through this descriptor.
  // O_EXCL makes a name that exists already fail instead of being written over.
  files::UniqueFd copy(::openat(dir.get(), temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!copy) {
    return err(install_message("copy_failed",
                               {{"name", name}, {"folder", shown_path(folder)}, {"error", files::os_error_text(errno)}}));
  }
  (void)::flock(copy.get(), LOCK_EX);
  // For the paths on which the rename has not happened; the descriptor closes by itself.
  auto drop_copy = [&] { ::unlinkat(dir.get(), temp.c_str(), 0); };
  int failure = copy_contents(source.get(), copy.get());
  // The data must be on disk before the file gets its final name, or a crash could leave that name
  // on an incomplete file.
  if (failure == 0 && ::fsync(copy.get()) != 0) failure = errno;
  if (failure != 0) {
    drop_copy();
    return err(install_message("copy_failed",
                               {{"name", name}, {"folder", shown_path(folder)}, {"error", files::os_error_text(failure)}}));
  }

  const std::string source_name = text::from_utf8_lossy(install.source.filename().native());
  // The prober gets the source's name for its messages, since the user has never seen the
  // temporary one.
  auto checked = probe(folder / temp, source_name);
  if (!checked) {
    drop_copy();
    return err(checked.error());
  }
  // The kind is known only once the probe has opened the file.
  if (install.kind && checked->kind != *install.kind) {
    drop_copy();
    return err(install_message("wrong_kind", {{"name", source_name},
                                              {"kind", kind_text(checked->kind)},
                                              {"wanted", kind_text(*install.kind)}}));
  }

  if (int e = rename_no_replace(dir.get(), temp, name); e != 0) {
    Result<AddedModelFile> answer = err(install_message(
        "copy_failed", {{"name", name}, {"folder", shown_path(folder)}, {"error", files::os_error_text(e)}}));
    // The name is taken: equal bytes turn the prepared error into a success with already_installed
    // set. A file that cannot be opened, such as a symbolic link, which O_NOFOLLOW refuses, is
    // reported as different.
    if (e == EEXIST) {
      files::UniqueFd existing = open_existing(dir.get(), name);
      answer = existing ? existing_answer(existing.get(), copy.get(), name, folder, *checked)
                        : Result<AddedModelFile>(err(install_message(
                              "exists_different", {{"name", name}, {"folder", shown_path(folder)}})));
    }
    // Also runs when the same file was there, as the copy is then not needed.
    drop_copy();
    return answer;
  }
  // Flushes the folder's entry so that the new name survives a crash. A failure is ignored,
  // because the file is already in place.
  if (files::UniqueFd sync(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); sync) (void)::fsync(sync.get());
  kInstallLog.info("Added model file {} ({} {}) to {}", name, checked->kind, checked->family, shown_path(folder));
  return AddedModelFile{name, shown_path(folder / name), checked->kind, checked->family, false};
}

}  // namespace brelvo::model_files
