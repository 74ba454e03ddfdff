// The DaVinci Resolve commands: the plug-in's connection status (or why the
// plug-in link is not running, and a new start of it), a new timeline and
// clips sent over the socket server, the plug-in's
// installation (report, install, delete, open its folder) and closing its
// processes.
//
// Settings: "settings.davinci_plugin_directory" names Resolve's plug-in
// folder when it is not the default; "settings.davinci_plugin_public_key"
// holds the key the plug-in archive must be signed with (no built-in value:
// without it nothing is installed).
#pragma once

#include <filesystem>

#include "core/davinci/plugin_install.hpp"
#include "core/davinci/plugin_release.hpp"
#include "core/server/davinci_records.hpp"
#include "types/named_types.hpp"

namespace brelvo::bindings {
class Registry;
}

namespace brelvo::server {
types::TypeDescription describe_davinci_subtitle(types::NamedTypeCollection& c);
types::TypeDescription describe_davinci_clip(types::NamedTypeCollection& c);
types::TypeDescription describe_davinci_timeline_highlight(types::NamedTypeCollection& c);
types::TypeDescription describe_davinci_create_timeline_request(types::NamedTypeCollection& c);
types::TypeDescription describe_davinci_insert_clips_request(types::NamedTypeCollection& c);
types::TypeDescription describe_socket_send_result(types::NamedTypeCollection& c);
types::TypeDescription describe_davinci_connection_status(types::NamedTypeCollection& c);
BRELVO_NAMED_TYPE(DavinciSubtitle, describe_davinci_subtitle);
BRELVO_NAMED_TYPE(DavinciClip, describe_davinci_clip);
BRELVO_NAMED_TYPE(DavinciTimelineHighlight, describe_davinci_timeline_highlight);
BRELVO_NAMED_TYPE(DavinciCreateTimelineRequest, describe_davinci_create_timeline_request);
BRELVO_NAMED_TYPE(DavinciInsertClipsRequest, describe_davinci_insert_clips_request);
BRELVO_NAMED_TYPE(SocketSendResult, describe_socket_send_result);
BRELVO_NAMED_TYPE(DavinciConnectionStatus, describe_davinci_connection_status);
}  // namespace brelvo::server

namespace brelvo::davinci_plugin {
types::TypeDescription describe_davinci_plugin_installation(types::NamedTypeCollection& c);
BRELVO_NAMED_TYPE(DavinciPluginInstallation, describe_davinci_plugin_installation);
}  // namespace brelvo::davinci_plugin

namespace brelvo::commands::davinci {

// How the plug-in downloads reach the network. The desktop lends none (the
// system's trust store and resolver); the command harness may lend a test
// certificate authority and address.
struct DavinciDownloadAccess {
  davinci_plugin::HttpOptions http;
};

// The user's home folder ($HOME, else the account's), or the
// `davinci_plugin.error.home_directory_failed` text.
Result<std::filesystem::path> home_directory();

void register_davinci_commands(bindings::Registry& registry);

}  // namespace brelvo::commands::davinci
