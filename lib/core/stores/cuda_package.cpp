/*
 * Installs a signed engine archive in stages and keeps the one server child of the process. The
 * install checks the signature, unpacks into a staging folder, checks the file set there, and only
 * then replaces the installed folder and deletes the archive. A failure up to that check leaves
 * the installed engine as it was. Helpers report failure as a filled optional and success as an
 * empty one. The child sits in a slot shared by the whole process, and the functions that use it
 * take the slot's mutex.
 */
#include "core/stores/cuda_package.hpp"

#include <fmt/format.h>

#include <fcntl.h>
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
#include "core/stores/signed_archive.hpp"

namespace brelvo::zebasr_server_use_cuda {
namespace fs = std::filesystem;
namespace {

using Kind = ZebAsrCudaErrorKind;

ZebAsrCudaError error(Kind kind, std::string detail) {
  return ZebAsrCudaError::of(kind).with_detail(std::move(detail));
}

constexpr std::array<std::string_view, 5> kLibraries = {"orvikasr.dll", "ggml.dll", "ggml-base.dll", "ggml-cpu.dll",
                                                        "ggml-cuda.dll"};
// Only the start and the .dll ending are compared. A name starting with cublaslt64_ does not start
// with cublas64_, so one file cannot satisfy both entries.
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

std::optional<std::string> verify_signature(int fd, const fs::path& archive, const std::string& key_hex) {
  if (!signed_archive::is_public_key(key_hex)) return "no valid package signing key is configured";
  fs::path sig_path = archive;
  sig_path += ".sig";
  // A signature is a line of text; what lies beside a download is not
  // trusted, and one far longer is not a signature.
  constexpr std::size_t kSignatureBytes = 64 * 1024;
  std::error_code ec;
  // When the size cannot be read, as with an absent file, this test is passed over and the read
  // below reports the signature as missing.
  if (const auto size = fs::file_size(sig_path, ec); !ec && size > kSignatureBytes) return "invalid archive signature";
  auto sig_text = files::read_file(sig_path, kSignatureBytes);
  if (!sig_text) return "archive signature is missing";
  return signed_archive::verify_file(fd, *sig_text, key_hex);
}

std::optional<ZebAsrCudaError> check_staged(const fs::path& staged_engine) {
  const fs::path exe = staged_engine / std::string(kExecutableName);
  std::error_code ec;
  // symlink_status does not follow links, so a link named like the executable or a library does
  // not count as present.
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
  // Without ggml.dll and any cublas64_ file the detail reads missing=ggml.dll, cublas64_*.dll, so
  // one error names all the gaps.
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
  // A folder comes before its contents, so the target folder exists when a file is copied into it.
  // Links and other special entries are skipped.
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
  // A failed increment ends the loop just as the last entry does; only the error code tells a
  // broken listing from a complete copy.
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
  // Lying inside the engine root, the staging folder is normally on the same file system as the
  // target, which rename needs. The random name keeps two installs apart.
  const fs::path staging = engine_root / (".zebasr-cuda-install-" + uuid::new_v4());
  fs::create_directories(staging, ec);
  if (ec) return error(Kind::Internal, ec.message());
  auto drop_staging = [&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  };
  signed_archive::Limits limits;
  limits.max_entry_bytes = options.limits.max_entry_bytes;
  limits.max_total_bytes = options.limits.max_total_bytes;
  limits.max_entries = options.limits.max_entries;
  limits.max_ratio = options.limits.max_ratio;
  if (auto bad = signed_archive::extract_zip_file(fd.fd, staging, limits)) {
    drop_staging();
    return error(Kind::EngineIncomplete, bad->message);
  }
  const fs::path staged_engine = staging / std::string(kEngineFolderName);
  if (auto bad = check_staged(staged_engine)) {
    drop_staging();
    return bad;
  }
  const fs::path installed = engine_root / std::string(kEngineFolderName);
  // Unlike the delete path, this does not follow links: a link here, even to a folder, is refused
  // as EngineIncomplete.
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
  // With the defaults, 12 failed attempts sleep 12 x 150 ms = 1.8 s before the copy is tried. With
  // no attempts allowed the copy runs at once, and last_rename stays empty.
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
  // The engine is already in place, so a signature that cannot be deleted does not fail the
  // install.
  fs::remove(sig, ec);
  return std::nullopt;
}

std::optional<ZebAsrCudaError> delete_cuda_engine_directory(const fs::path& engine_root) {
  return remove_engine_folder(engine_root / std::string(kEngineFolderName));
}

void set_global_server(process::Child child) {
  // Has to come before the lock: it takes the same non-recursive mutex, and calling it with the
  // mutex held would deadlock.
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
  // Held through the wait below, so other users of the slot may block for as long as the child
  // takes to end, up to the wait time.
  std::lock_guard lock(slot().mutex);
  if (!slot().child) return;
  process::Child child = std::move(*slot().child);
  // Moving from the child leaves the optional filled; without the reset has_global_server would
  // still return true.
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
