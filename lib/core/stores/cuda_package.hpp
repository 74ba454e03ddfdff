// Installing and removing the CUDA engine package on disk, and the
// process-wide slot of its server child.
//
// An archive is trusted only with a valid detached signature: the file
// "<archive>.sig" holds, as hexadecimal text, an Ed25519ph signature
// (Ed25519 over the SHA-512 of the whole archive, so the archive is read in
// pieces) that verifies with the public key given by the caller (the
// setting "settings.cuda_engine_public_key", hexadecimal, no default: with
// no key nothing is installed). The archive is opened once; the same open
// file is verified and then extracted, into a private staging folder inside
// the engine root. Entries that are absolute, climb out with "..", or name a
// drive or a stream with a colon, links, devices and entries whose data
// exceed their declared size are refused, and extraction stops as soon as
// the bytes actually written pass `max_ratio` times the archive's own size
// or a size cap, whichever comes first (an archive that inflates without
// bound never fills the disk).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/process.hpp"
#include "core/stores/cuda_engine.hpp"

namespace brelvo::zebasr_server_use_cuda {

inline constexpr std::string_view kPublicKeySetting = "settings.cuda_engine_public_key";
inline constexpr std::string_view kExecutableName = "zebasr.exe";

struct ArchiveLimits {
  std::uint64_t max_entry_bytes = 4ull << 30;
  std::uint64_t max_total_bytes = 8ull << 30;
  std::size_t max_entries = 10000;
  // Written bytes per byte of archive; deflate reaches about 1000 on
  // repeated data, packaged programs a few.
  std::uint64_t max_ratio = 100;
};

struct InstallOptions {
  std::string public_key_hex;  // 32-byte Ed25519 public key
  ArchiveLimits limits;
  std::chrono::milliseconds rename_retry_delay{150};
  int rename_attempts = 12;
};

// Verifies, stages, checks and moves the package into
// <engine root>/zebasr-windows-x64-cuda12, then removes the archive and its
// signature. Platform-independent; the command refuses this platform first.
std::optional<ZebAsrCudaError> install_cuda_engine_archive(const std::filesystem::path& engine_root,
                                                           const std::filesystem::path& archive_path,
                                                           const InstallOptions& options);

// Removes <engine root>/zebasr-windows-x64-cuda12 (the only folder it ever
// touches); nothing there is a success, a file there `EngineIncomplete`.
std::optional<ZebAsrCudaError> delete_cuda_engine_directory(const std::filesystem::path& engine_root);

// Puts a started server child into the process-wide slot (a Windows
// edition's start; tests). A child already there is stopped first.
void set_global_server(process::Child child);
bool has_global_server();

// How long `stop_global_server` waits for the child after the kill.
void set_stop_wait_for_testing(std::chrono::milliseconds wait);

}  // namespace brelvo::zebasr_server_use_cuda
