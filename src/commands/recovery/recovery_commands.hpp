// The front end's recovery-file commands (bodies in core/stores/recovery).
// Argument keys: `filename`, `data` (any JSON value). Failures are answered
// as the `RecoveryError` object (`error().to_json()`), not as a text.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/app_context.hpp"
#include "common/json.hpp"
#include "core/stores/recovery.hpp"

namespace brelvo::commands::recovery {

// Answers null.
::brelvo::recovery::RecoveryStatus save_emergency_data(const AppContext& ctx, const std::string& filename,
                                                       const json::Value& data);
::brelvo::recovery::RecoveryResult<json::Value> load_emergency_data(const AppContext& ctx,
                                                                    const std::string& filename);
// The number of files removed.
::brelvo::recovery::RecoveryResult<uint32_t> cleanup_old_recovery_files(const AppContext& ctx);

}  // namespace brelvo::commands::recovery
