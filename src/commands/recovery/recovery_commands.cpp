#include "commands/recovery/recovery_commands.hpp"

namespace brelvo::commands::recovery {

namespace store = ::brelvo::recovery;

store::RecoveryStatus save_emergency_data(const AppContext& ctx, const std::string& filename,
                                          const json::Value& data) {
  return store::save_emergency_data(ctx, filename, data);
}

store::RecoveryResult<json::Value> load_emergency_data(const AppContext& ctx, const std::string& filename) {
  return store::load_emergency_data(ctx, filename);
}

store::RecoveryResult<uint32_t> cleanup_old_recovery_files(const AppContext& ctx) {
  return store::cleanup_old_recovery_files(ctx);
}

}  // namespace brelvo::commands::recovery
