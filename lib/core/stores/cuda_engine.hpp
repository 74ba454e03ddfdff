// The CUDA engine package of the local transcription pipeline and the
// operations behind its front-end commands. The package exists for Windows
// on x64 only: here installing is refused, it is never reported installed,
// and deleting removes a leftover engine folder from the models folder.
//
// Errors are `ZebAsrCudaError` values whose message is the catalogue text of
// "cuda.error.<Kind>" in the current message locale, shown with ": <detail>"
// when a detail is given.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/app_context.hpp"
#include "common/result.hpp"

namespace brelvo::zebasr_server_use_cuda {

enum class ZebAsrCudaErrorKind {
  UnsupportedPlatform,
  EngineMissing,
  EngineIncomplete,
  InvalidModel,
  UnsupportedBackend,
  ModelMissing,
  InvalidAudio,
  InvalidLanguage,
  NvidiaDriverUnavailable,
  NvidiaDriverTooOld,
  UnsupportedGpu,
  InsufficientVram,
  PortUnavailable,
  ProcessSpawnFailed,
  ProcessExited,
  StartupTimeout,
  ServerUnavailable,
  RequestTimeout,
  TranscriptionFailed,
  CudaOutOfMemory,
  CudaDriverMismatch,
  CudaKernelUnsupported,
  InvalidResponse,
  Internal,
};

std::string_view kind_name(ZebAsrCudaErrorKind kind);

struct ZebAsrCudaError {
  ZebAsrCudaErrorKind kind = ZebAsrCudaErrorKind::Internal;
  std::string message;
  std::optional<std::string> detail;

  // The error of `kind` with its catalogue message and no detail.
  static ZebAsrCudaError of(ZebAsrCudaErrorKind kind);
  ZebAsrCudaError with_detail(std::string d) && {
    detail = std::move(d);
    return std::move(*this);
  }
  // "message" or "message: detail".
  std::string to_string() const;
};

inline constexpr std::string_view kEngineFolderName = "zebasr-windows-x64-cuda12";

// Always false on this platform.
bool is_zebasr_cuda_engine_installed(const std::filesystem::path& models_dir);

// Succeeds when nothing is there; removes a folder with its content; a file
// in its place is `EngineIncomplete` with the path as detail.
std::optional<ZebAsrCudaError> remove_engine_folder(const std::filesystem::path& engine_dir);

// Stops the process-wide engine server: takes the child out of its slot,
// kills it (unless it has already ended) and waits up to 3 s for it. On this
// platform no server is ever started, so the slot stays empty.
void stop_global_server();

}  // namespace brelvo::zebasr_server_use_cuda

namespace brelvo::local_model {

// The configured model folder, else the default one, else the `Internal`
// error text. Neither created nor inspected.
Result<std::filesystem::path> cuda_models_directory(const AppContext& ctx);

// Always the `UnsupportedPlatform` text once a models folder is known; the
// archive is not opened.
Status install_zebasr_cuda_engine_zip(const AppContext& ctx, std::string_view zip_path);
Result<bool> is_zebasr_cuda_engine_installed(const AppContext& ctx);
// Blocking (it removes a folder tree): run it on a blocking worker.
Status delete_zebasr_cuda_engine(const AppContext& ctx);

}  // namespace brelvo::local_model
