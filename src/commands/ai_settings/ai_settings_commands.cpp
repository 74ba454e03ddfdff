/*
 * Registers three commands that hand the application context and their arguments to the endpoint
 * functions in core and answer what those return; no state is kept here.
 */
#include "commands/ai_settings/ai_settings_commands.hpp"

#include <optional>
#include <string>

#include "bindings/registry.hpp"
#include "common/runtime.hpp"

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
        // The optional goes on unchanged: folding null into an empty string here would turn
        // keeping the stored key into removing it.
        return core::save_llm_endpoint_settings(cx.app(), settings, api_key);
      },
      "Saves the user's own LLM endpoint; the API key goes to the secret store (null keeps it, empty removes it).");
  registry.add(
      "check_llm_endpoint",
      [](const bindings::CommandContext& cx) {
        const AppContext& app = cx.app();
        // The closure borrows `app` by reference, which holds only because `get()` keeps this call
        // waiting until the worker has finished.
        return runtime().spawn_blocking_future([&app] { return core::check_llm_endpoint(app); }).get();
      },
      "Sends one short chat request to the saved LLM endpoint and answers its reply.");
}

}  // namespace brelvo::commands::ai_settings
