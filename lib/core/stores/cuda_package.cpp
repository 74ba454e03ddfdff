#include "core/stores/cuda_package.hpp"

#include <fmt/format.h>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

namespace brelvo::zebasr_server_use_cuda {
namespace fs = std::filesystem;
namespace {

using Kind = ZebAsrCudaErrorKind;

ZebAsrCudaError error(Kind kind, std::string detail) {
  return ZebAsrCudaError::of(kind).with_detail(std::move(detail));
}

constexpr std::array<std::string_view, 5> kLibraries = {"orvikasr.dll", "ggml.dll", "ggml-base.dll", "ggml-cpu.dll",
                                                        "ggml-cuda.dll"};
constexpr std::array<std::string_view, 3> kRuntimePrefixes = {"cudart64_", "cublas64_", "cublaslt64_"};

struct UniqueFd {
  int fd = -1;
  explicit UniqueFd(int f) : fd(f) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<std::vector<unsigned char>> from_hex(std::string_view hex, std::size_t want) {
  const std::string trimmed(text::trim(hex));
  std::vector<unsigned char> out(want);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_hex2bin(out.data(), out.size(), trimmed.data(), trimmed.size(), nullptr, &len, &end) != 0 || len != want ||
      end != trimmed.data() + trimmed.size()) {
    return std::nullopt;
  }
  return out;
}

// The signature check over the open file, from its start.
std::optional<std::string> verify_signature(int fd, const fs::path& archive, const std::string& key_hex) {
  if (sodium_init() < 0) return "libsodium is unavailable";
  const auto key = from_hex(key_hex, crypto_sign_PUBLICKEYBYTES);
  if (!key) return "no valid package signing key is configured";
  fs::path sig_path = archive;
  sig_path += ".sig";
  auto sig_text = files::read_file(sig_path);
  if (!sig_text) return "archive signature is missing";
  const auto sig = from_hex(*sig_text, crypto_sign_BYTES);
  if (!sig) return "archive signature is malformed";
  crypto_sign_state state;
  crypto_sign_init(&state);
  std::vector<unsigned char> buf(1 << 20);
  if (::lseek(fd, 0, SEEK_SET) != 0) return "cannot read archive";
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return "cannot read archive";
    }
    if (n == 0) break;
    crypto_sign_update(&state, buf.data(), static_cast<unsigned long long>(n));
  }
  if (crypto_sign_final_verify(&state, sig->data(), key->data()) != 0) return "invalid archive signature";
  if (::lseek(fd, 0, SEEK_SET) != 0) return "cannot read archive";
  return std::nullopt;
}

// A relative path with no "..", "." only, or empty component, and no NUL;
// no backslash and no colon either, so neither "C:evil.dll", "C:/evil.dll"
// nor "name:stream" reaches a system that reads them as a drive or stream.
std::optional<fs::path> safe_entry_path(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  fs::path out;
  std::size_t pos = 0;
  while (pos <= name.size()) {
    const auto slash = name.find('/', pos);
    const std::string_view part =
        name.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> extract(int fd, const fs::path& staging, const ArchiveLimits& limits) {
  archive* a = archive_read_new();
  // The central directory, not the local headers, is what holds modes.
  archive_read_support_format_zip_seekable(a);
  archive_read_support_filter_none(a);
  struct Closer {
    archive* a;
    ~Closer() { archive_read_free(a); }
  } closer{a};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::string("cannot read archive");
  const auto archive_bytes = static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 1));
  const std::uint64_t ratio_cap = archive_bytes > UINT64_MAX / std::max<std::uint64_t>(limits.max_ratio, 1)
                                      ? UINT64_MAX
                                      : archive_bytes * limits.max_ratio;
  if (archive_read_open_fd(a, fd, 1 << 16) != ARCHIVE_OK) return std::string(archive_error_string(a) ?: "invalid zip");
  std::uint64_t total = 0;
  std::size_t entries = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return std::string(archive_error_string(a) ?: "invalid zip");
    if (++entries > limits.max_entries) return std::string("too many archive entries");
    const char* raw = archive_entry_pathname(entry);
    auto rel = safe_entry_path(raw ? raw : "");
    if (!rel) return std::string("invalid archive path");
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK || archive_entry_symlink(entry) != nullptr) return std::string("archive symlink");
    if (archive_entry_hardlink(entry) != nullptr) return std::string("archive link");
    const fs::path target = staging / *rel;
    std::error_code ec;
    if (type == AE_IFDIR) {
      fs::create_directories(target, ec);
      if (ec) return ec.message();
      continue;
    }
    if (type != AE_IFREG && type != 0) return std::string("unsupported archive entry");
    fs::create_directories(target.parent_path(), ec);
    if (ec) return ec.message();
    // Regular files only, never through a link, never twice.
    UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out.fd < 0) return std::error_code(errno, std::generic_category()).message();
    const bool sized = archive_entry_size_is_set(entry) != 0;
    const auto declared = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
    std::uint64_t written = 0;
    for (;;) {
      const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
      if (n < 0) return std::string(archive_error_string(a) ?: "archive read failed");
      if (n == 0) break;
      written += static_cast<std::uint64_t>(n);
      total += static_cast<std::uint64_t>(n);
      if (sized && written > declared) return std::string("archive entry larger than declared");
      if (written > limits.max_entry_bytes || total > limits.max_total_bytes) {
        return std::string("archive entry exceeds the size limit");
      }
      if (total > ratio_cap) return std::string("archive expands beyond its allowed ratio");
      const char* p = buf.data();
      std::size_t left = static_cast<std::size_t>(n);
      while (left > 0) {
        const ssize_t w = ::write(out.fd, p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          return std::error_code(errno, std::generic_category()).message();
        }
        p += w;
        left -= static_cast<std::size_t>(w);
      }
    }
    if (sized && written != declared) return std::string("archive entry smaller than declared");
  }
  return std::nullopt;
}

std::optional<ZebAsrCudaError> check_staged(const fs::path& staged_engine) {
  const fs::path exe = staged_engine / std::string(kExecutableName);
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(exe, ec))) return error(Kind::EngineMissing, exe.string());
  std::vector<std::string> names;
  for (fs::directory_iterator it(staged_engine, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return error(Kind::EngineIncomplete, ec.message());
  std::vector<std::string> missing;
  for (auto lib : kLibraries) {
    if (!fs::is_regular_file(fs::symlink_status(staged_engine / std::string(lib), ec))) missing.emplace_back(lib);
  }
  for (auto prefix : kRuntimePrefixes) {
    const bool found = std::any_of(names.begin(), names.end(),
                                   [&](const std::string& n) { return n.starts_with(prefix) && n.ends_with(".dll"); });
    if (!found) missing.push_back(std::string(prefix) + "*.dll");
  }
  if (!missing.empty()) {
    std::string detail = "missing=";
    for (std::size_t i = 0; i < missing.size(); ++i) detail += (i ? ", " : "") + missing[i];
    return error(Kind::EngineIncomplete, detail);
  }
  return std::nullopt;
}

std::optional<std::string> copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return ec.message();
  for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    if (ec) return ec.message();
    const fs::path dest = to / fs::relative(it->path(), from);
    if (fs::is_directory(st)) {
      fs::create_directories(dest, ec);
    } else if (fs::is_regular_file(st)) {
      fs::copy_file(it->path(), dest, fs::copy_options::overwrite_existing, ec);
    }
    if (ec) return ec.message();
  }
  if (ec) return ec.message();
  return std::nullopt;
}

struct ServerSlot {
  std::mutex mutex;
  std::optional<process::Child> child;
  std::chrono::milliseconds wait{3000};
};

ServerSlot& slot() {
  static ServerSlot s;
  return s;
}

}  // namespace

std::optional<ZebAsrCudaError> install_cuda_engine_archive(const fs::path& engine_root, const fs::path& archive_path,
                                                           const InstallOptions& options) {
  std::error_code ec;
  if (!fs::is_regular_file(archive_path, ec)) return error(Kind::EngineMissing, archive_path.string());
  UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return error(Kind::EngineMissing, archive_path.string());
  if (auto bad = verify_signature(fd.fd, archive_path, options.public_key_hex)) {
    return error(Kind::EngineIncomplete, *bad);
  }
  const fs::path staging = engine_root / (".zebasr-cuda-install-" + uuid::new_v4());
  fs::create_directories(staging, ec);
  if (ec) return error(Kind::Internal, ec.message());
  auto drop_staging = [&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  };
  if (auto bad = extract(fd.fd, staging, options.limits)) {
    drop_staging();
    return error(Kind::EngineIncomplete, *bad);
  }
  const fs::path staged_engine = staging / std::string(kEngineFolderName);
  if (auto bad = check_staged(staged_engine)) {
    drop_staging();
    return bad;
  }
  const fs::path installed = engine_root / std::string(kEngineFolderName);
  const auto st = fs::symlink_status(installed, ec);
  if (fs::exists(st)) {
    if (!fs::is_directory(st)) {
      drop_staging();
      return error(Kind::EngineIncomplete, installed.string());
    }
    fs::remove_all(installed, ec);
    if (ec) return error(Kind::Internal, ec.message());
  }
  std::optional<std::string> last_rename;
  bool moved = false;
  for (int attempt = 0; attempt < options.rename_attempts; ++attempt) {
    fs::rename(staged_engine, installed, ec);
    if (!ec) {
      moved = true;
      break;
    }
    last_rename = ec.message();
    std::this_thread::sleep_for(options.rename_retry_delay);
  }
  if (!moved) {
    if (auto copy_err = copy_tree(staged_engine, installed)) {
      return error(Kind::Internal, fmt::format("rename failed after retries ({}); copy fallback failed: {}",
                                               last_rename.value_or("unknown rename error"), *copy_err));
    }
    fs::remove_all(staged_engine, ec);
    if (ec) return error(Kind::Internal, ec.message());
  }
  drop_staging();
  fs::remove(archive_path, ec);
  if (ec) return error(Kind::Internal, ec.message());
  fs::path sig = archive_path;
  sig += ".sig";
  fs::remove(sig, ec);
  return std::nullopt;
}

std::optional<ZebAsrCudaError> delete_cuda_engine_directory(const fs::path& engine_root) {
  return remove_engine_folder(engine_root / std::string(kEngineFolderName));
}

void set_global_server(process::Child child) {
  stop_global_server();
  std::lock_guard lock(slot().mutex);
  slot().child = std::move(child);
}

bool has_global_server() {
  std::lock_guard lock(slot().mutex);
  return slot().child.has_value();
}

void set_stop_wait_for_testing(std::chrono::milliseconds wait) {
  std::lock_guard lock(slot().mutex);
  slot().wait = wait;
}

void stop_global_server() {
  std::lock_guard lock(slot().mutex);
  if (!slot().child) return;
  process::Child child = std::move(*slot().child);
  slot().child.reset();
  // A child already reaped has no pid of its own any more: never signal it.
  const bool running = !child.try_wait().has_value();
  const int pid = running ? child.pid() : 0;
  std::fprintf(stderr, "[zebasr-cuda] stopping pid=%d\n", pid);
  if (running && pid > 0) {
    child.kill();
    const auto deadline = std::chrono::steady_clock::now() + slot().wait;
    while (!child.try_wait() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace brelvo::zebasr_server_use_cuda
