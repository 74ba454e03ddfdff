#include "commands/local_model/local_model_commands.hpp"

#include "core/stores/cuda_engine.hpp"

namespace brelvo::commands::local_model {

namespace models = ::brelvo::local_model;

Status allow_local_model_directory(const AppContext& ctx, models::FileScope& scope, const std::string& path) {
  return models::allow_local_model_directory_path(ctx, scope, path);
}

Status open_local_model_directory(const AppContext& ctx, models::FileScope& scope, models::PathOpener& opener,
                                  const std::string& path) {
  return models::open_local_model_directory_path(ctx, scope, opener, path);
}

Status delete_local_model_file(const AppContext& ctx, const std::string& path) {
  return models::delete_local_model_file_at_path(ctx, path);
}

Status install_zebasr_cuda_engine_zip(const AppContext& ctx, const std::string& zip_path) {
  return models::install_zebasr_cuda_engine_zip(ctx, zip_path);
}

Result<bool> is_zebasr_cuda_engine_installed(const AppContext& ctx) {
  return models::is_zebasr_cuda_engine_installed(ctx);
}

Status delete_zebasr_cuda_engine(const AppContext& ctx) { return models::delete_zebasr_cuda_engine(ctx); }

}  // namespace brelvo::commands::local_model
