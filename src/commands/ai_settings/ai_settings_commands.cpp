#include "commands/ai_settings/ai_settings_commands.hpp"

#include <optional>
#include <string>

#include "bindings/registry.hpp"
#include "common/runtime.hpp"

namespace brelvo::ai_settings {

types::TypeDescription describe_llm_endpoint_settings(types::NamedTypeCollection& c) {
  using T = LlmEndpointSettings;
  return types::RecordDescriber<T>(c)
      .field<&T::api_url>("apiUrl")
      .field<&T::model>("model")
      .field<&T::enabled>("enabled")
      .field<&T::has_api_key>("hasApiKey")
      .done();
}

types::TypeDescription describe_llm_endpoint_settings_input(types::NamedTypeCollection& c) {
  using T = LlmEndpointSettingsInput;
  return types::RecordDescriber<T>(c)
      .field<&T::api_url>("apiUrl")
      .field<&T::model>("model")
      .field<&T::enabled>("enabled")
      .done();
}

types::TypeDescription describe_llm_endpoint_check(types::NamedTypeCollection& c) {
  using T = LlmEndpointCheck;
  return types::RecordDescriber<T>(c).field<&T::reply>("reply").field<&T::total_tokens>("totalTokens").done();
}

}  // namespace brelvo::ai_settings

namespace brelvo::commands::ai_settings {

namespace core = ::brelvo::ai_settings;

void register_ai_settings_commands(bindings::Registry& registry) {
  registry.add(
      "get_llm_endpoint_settings",
      [](const bindings::CommandContext& cx) { return core::load_llm_endpoint_settings(cx.app()); },
      "Loads the user's own LLM endpoint settings and whether an API key is stored for it.");
  registry.add(
      "save_llm_endpoint_settings",
      [](const bindings::CommandContext& cx, core::LlmEndpointSettingsInput settings,
         std::optional<std::string> api_key) {
        return core::save_llm_endpoint_settings(cx.app(), settings, api_key);
      },
      "Saves the user's own LLM endpoint; the API key goes to the secret store (null keeps it, empty removes it).");
  registry.add(
      "check_llm_endpoint",
      [](const bindings::CommandContext& cx) {
        const AppContext& app = cx.app();
        return runtime().spawn_blocking_future([&app] { return core::check_llm_endpoint(app); }).get();
      },
      "Sends one short chat request to the saved LLM endpoint and answers its reply.");
}

}  // namespace brelvo::commands::ai_settings
