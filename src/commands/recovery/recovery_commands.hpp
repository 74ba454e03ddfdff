// The front end's recovery-file commands (bodies in core/stores/recovery).
// Argument keys: `filename`, `data` (any JSON value). Failures are answered
// as the `RecoveryError` object (`error().to_json()`), not as a text; this
// module describes that type for the front end's bindings and gives it its
// JSON writer.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/app_context.hpp"
#include "common/json.hpp"
#include "core/stores/recovery.hpp"
#include "types/named_types.hpp"

namespace brelvo::bindings {
class Registry;
}

namespace brelvo::types {

TypeDescription describe_recovery_error(NamedTypeCollection& c);
BRELVO_NAMED_TYPE(RecoveryError, describe_recovery_error,
                  "Error types for recovery operations (typed for frontend matching)");

}  // namespace brelvo::types

namespace brelvo::json {

// Written as its tagged object; the front end never sends one.
template <>
struct Codec<types::RecoveryError> {
  static void write(Writer& w, const types::RecoveryError& e) { w.value(e.to_json()); }
};

}  // namespace brelvo::json

namespace brelvo::commands::recovery {

// Answers null.
::brelvo::recovery::RecoveryStatus save_emergency_data(const AppContext& ctx, const std::string& filename,
                                                       const json::Value& data);
::brelvo::recovery::RecoveryResult<json::Value> load_emergency_data(const AppContext& ctx, const std::string& filename);
// The number of files removed.
::brelvo::recovery::RecoveryResult<uint32_t> cleanup_old_recovery_files(const AppContext& ctx);

// save_emergency_data, load_emergency_data, cleanup_old_recovery_files.
void register_recovery_commands(bindings::Registry& registry);

}  // namespace brelvo::commands::recovery
