// The user's own OpenAI-compatible LLM endpoint (a local model server on
// this computer, or a supplier's service): its address and model are an
// entry of the config value "model_supplier" with the supplier id
// "custom"; its API key lives in the application's secret store, and the
// entry holds only the record's key ("api_key_ref"), its "api_key" empty.
//
// A key is accepted only for an endpoint reached over https or on this
// computer (loopback over http); the account token is never sent to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/app_context.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "servers/llm.hpp"

namespace brelvo::ai_settings {

inline constexpr std::string_view kModelSupplierKey = "model_supplier";
inline constexpr std::string_view kCustomSupplierId = "custom";
inline constexpr std::string_view kApiKeyRefMember = "api_key_ref";
inline constexpr std::string_view kCustomApiKeySecret = "model_supplier.custom.api_key";

struct LlmEndpointSettings {
  std::string api_url;
  std::string model;
  bool enabled = false;
  bool has_api_key = false;
};
BRELVO_JSON_RECORD(LlmEndpointSettings, json::field<&Self::api_url>("apiUrl"), json::field<&Self::model>("model"),
                   json::field<&Self::enabled>("enabled"), json::field<&Self::has_api_key>("hasApiKey"));

struct LlmEndpointSettingsInput {
  std::string api_url;
  std::string model;
  bool enabled = true;
};
BRELVO_JSON_RECORD(LlmEndpointSettingsInput, json::field<&Self::api_url>("apiUrl"),
                   json::field<&Self::model>("model"), json::field<&Self::enabled>("enabled").or_default());

struct LlmEndpointCheck {
  std::string reply;
  std::uint32_t total_tokens = 0;
};
BRELVO_JSON_RECORD(LlmEndpointCheck, json::field<&Self::reply>("reply"),
                   json::field<&Self::total_tokens>("totalTokens"));

// The saved settings (empty ones when none were saved).
Result<LlmEndpointSettings> load_llm_endpoint_settings(const AppContext& ctx);

// Checks and saves the endpoint; `api_key`: none keeps the stored key, a
// blank one removes it, any other replaces it. Nothing is stored when a
// check fails.
Result<LlmEndpointSettings> save_llm_endpoint_settings(const AppContext& ctx, const LlmEndpointSettingsInput& input,
                                                      const std::optional<std::string>& api_key);

// The API key of one "model_supplier" entry: its own "api_key" when that is
// not blank (trimmed), else the secret its "api_key_ref" names, else "".
Result<std::string> supplier_api_key(const AppContext& ctx, const json::Value& entry);

// The saved user endpoint as the AI features call it: its address, its key
// (from the secret store) and its model. Not saved, or disabled, answers the
// "not configured" text.
struct CustomEndpointAccess {
  std::string api_url;
  std::string api_key;
  std::string model;
};
Result<CustomEndpointAccess> custom_endpoint_access(const AppContext& ctx);

// The limits of the settings check: it answers while the user waits, so
// one attempt on each endpoint form, 30 s per request and 35 s in all (a
// stalled endpoint answers "did not answer within 35 s").
llm::LlmCallLimits endpoint_check_limits();

// Sends one short chat request to the saved endpoint with its key.
Result<LlmEndpointCheck> check_llm_endpoint(const AppContext& ctx, const llm::LlmCallLimits& limits = endpoint_check_limits());

// The one text every AI action answers when no LLM endpoint can run it
// ("ai_actions.error.endpoint_missing"; the pages pair it with a way to the
// settings). Each action checks its own suppliers before it queues.
std::string endpoint_missing_message();

}  // namespace brelvo::ai_settings
