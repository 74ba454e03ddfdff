// `take_pending_auth_callback_url`: the authentication callback waiting for
// the front end, once.
#pragma once

namespace brelvo::bindings {
class Registry;
}

namespace brelvo::commands::deep_link {
void register_deep_link_commands(bindings::Registry& registry);
}
