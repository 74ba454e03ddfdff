/*
 * Turns error kinds into catalogue messages and carries the engine commands down to the package
 * code on disk. Each command first resolves the models folder, the configured one before the
 * default, and ends there with the Internal text if neither is known. Deleting then stops the
 * server child and removes the engine folder under that models folder, where a missing folder
 * counts as success. Failures travel as optional error values and become plain text at the command
 * level.
 */
#include "core/stores/cuda_engine.hpp"

#include <array>
#include <system_error>

#include "core/stores/cuda_package.hpp"
#include "core/stores/local_model.hpp"
#include "locales/locales.hpp"

namespace brelvo::zebasr_server_use_cuda {
namespace {

// Indexed by the numeric value of ZebAsrCudaErrorKind, so the order must match the enum:
// PortUnavailable is 12 and finds entry 12. The names are also the tails of the catalogue keys.
constexpr std::array<std::string_view, 24> kKindNames = {
    "UnsupportedPlatform",     "EngineMissing",         "EngineIncomplete",    "InvalidModel",
    "UnsupportedBackend",      "ModelMissing",          "InvalidAudio",        "InvalidLanguage",
    "NvidiaDriverUnavailable", "NvidiaDriverTooOld",    "UnsupportedGpu",      "InsufficientVram",
    "PortUnavailable",         "ProcessSpawnFailed",    "ProcessExited",       "StartupTimeout",
    "ServerUnavailable",       "RequestTimeout",        "TranscriptionFailed", "CudaOutOfMemory",
    "CudaDriverMismatch",      "CudaKernelUnsupported", "InvalidResponse",     "Internal"};

}  // namespace

std::string_view kind_name(ZebAsrCudaErrorKind kind) { return kKindNames.at(static_cast<size_t>(kind)); }

ZebAsrCudaError ZebAsrCudaError::of(ZebAsrCudaErrorKind kind) {
  return ZebAsrCudaError{kind, locales::message("cuda.error." + std::string(kind_name(kind))), std::nullopt};
}

std::string ZebAsrCudaError::to_string() const { return detail ? message + ": " + *detail : message; }

bool is_zebasr_cuda_engine_installed(const std::filesystem::path&) { return false; }

std::optional<ZebAsrCudaError> remove_engine_folder(const std::filesystem::path& engine_dir) {
  std::error_code ec;
  // status follows links, so a link to a folder passes as a folder, yet remove_all then removes
  // the link and leaves its target.
  const auto st = std::filesystem::status(engine_dir, ec);
  if (ec || !std::filesystem::exists(st)) return std::nullopt;
  if (std::filesystem::is_directory(st)) {
    std::filesystem::remove_all(engine_dir, ec);
    if (ec) return ZebAsrCudaError::of(ZebAsrCudaErrorKind::Internal).with_detail(ec.message());
    return std::nullopt;
  }
  return ZebAsrCudaError::of(ZebAsrCudaErrorKind::EngineIncomplete).with_detail(engine_dir.string());
}

}  // namespace brelvo::zebasr_server_use_cuda

namespace brelvo::local_model {

namespace cuda = zebasr_server_use_cuda;

Result<std::filesystem::path> cuda_models_directory(const AppContext& ctx) {
  if (auto configured = configured_model_directory(ctx)) return *configured;
  if (auto fallback = default_model_directory(ctx)) return *fallback;
  return err(cuda::ZebAsrCudaError::of(cuda::ZebAsrCudaErrorKind::Internal).to_string());
}

Status install_zebasr_cuda_engine_zip(const AppContext& ctx, std::string_view) {
  BRELVO_TRY(auto models, cuda_models_directory(ctx));
  (void)models;
  return err(cuda::ZebAsrCudaError::of(cuda::ZebAsrCudaErrorKind::UnsupportedPlatform).to_string());
}

Result<bool> is_zebasr_cuda_engine_installed(const AppContext& ctx) {
  BRELVO_TRY(auto models, cuda_models_directory(ctx));
  return cuda::is_zebasr_cuda_engine_installed(models);
}

Status delete_zebasr_cuda_engine(const AppContext& ctx) {
  BRELVO_TRY(auto models, cuda_models_directory(ctx));
  // The server goes first, as it would otherwise be running from the folder being removed.
  cuda::stop_global_server();
  if (auto failure = cuda::delete_cuda_engine_directory(models)) {
    return err(failure->to_string());
  }
  return ok_status();
}

}  // namespace brelvo::local_model
