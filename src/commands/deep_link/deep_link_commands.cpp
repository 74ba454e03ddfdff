#include "commands/deep_link/deep_link_commands.hpp"

#include "bindings/registry.hpp"
#include "lib/deep_link.hpp"

namespace brelvo::commands::deep_link {

void register_deep_link_commands(bindings::Registry& r) {
  // Returns and clears the authentication callback URL that arrived before the front end listened.
  r.add(
      "take_pending_auth_callback_url",
      [](bindings::State<shell::PendingAuthCallbackState> pending) -> Result<std::optional<std::string>> {
        return shell::take_pending_auth_callback_url(*pending);
      });
}

}  // namespace brelvo::commands::deep_link
