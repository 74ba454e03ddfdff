// The front end's commands on the user's own LLM endpoint (bodies in
// core/ai_settings/llm_endpoint): its settings with whether a key is stored
// (the key itself never goes back to the page), saving them with the key
// kept in the application's secret store, and a check that the endpoint
// answers a chat request.
#pragma once

#include "core/ai_settings/llm_endpoint.hpp"
#include "types/named_types.hpp"

namespace brelvo::bindings {
class Registry;
}

namespace brelvo::ai_settings {
BRELVO_NAMED_TYPE(LlmEndpointSettings, types::describe_record<LlmEndpointSettings>);
BRELVO_NAMED_TYPE(LlmEndpointSettingsInput, types::describe_record<LlmEndpointSettingsInput>);
BRELVO_NAMED_TYPE(LlmEndpointCheck, types::describe_record<LlmEndpointCheck>);
}  // namespace brelvo::ai_settings

namespace brelvo::commands::ai_settings {

// get_llm_endpoint_settings, save_llm_endpoint_settings, check_llm_endpoint.
void register_ai_settings_commands(bindings::Registry& registry);

}  // namespace brelvo::commands::ai_settings
