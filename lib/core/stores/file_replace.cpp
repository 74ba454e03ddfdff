#include "core/stores/file_replace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <system_error>

#include "common/uuid.hpp"

namespace brelvo::stores {
namespace {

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

std::filesystem::path temporary_name(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp.replace_extension();
  tmp += "." + uuid::new_v4() + ".tmp";
  return tmp;
}

}  // namespace

std::string os_error_text(int error_number) { return std::system_category().message(error_number); }

std::optional<ReplaceFailure> replace_file(const std::filesystem::path& path, std::string_view bytes,
                                           mode_t mode) {
  const std::filesystem::path tmp = temporary_name(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return ReplaceFailure{ReplaceStage::kWrite, os_error_text(errno)};

  auto abandon = [&](ReplaceStage stage, int e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return ReplaceFailure{stage, os_error_text(e)};
  };
  if (!write_all(fd, bytes)) return abandon(ReplaceStage::kWrite, errno);
  if (::fsync(fd) != 0) return abandon(ReplaceStage::kWrite, errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon(ReplaceStage::kWrite, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(ReplaceStage::kRename, errno);

  // Make the rename itself durable; the new content is in place either way.
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return std::nullopt;
}

std::unique_lock<std::mutex> file_lock(const std::filesystem::path& path) {
  static std::mutex registry_mu;
  // Entries are never removed: a process touches a handful of such files.
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  std::mutex* mu = nullptr;
  {
    std::lock_guard guard(registry_mu);
    auto& slot = registry[path.lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    mu = slot.get();
  }
  return std::unique_lock<std::mutex>(*mu);
}

}  // namespace brelvo::stores
