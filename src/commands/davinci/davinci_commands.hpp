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
types::TypeDescription describe_davinci_connection_status(types::NamedTypeCollection& c);
BRELVO_NAMED_TYPE(DavinciSubtitle, types::describe_record<DavinciSubtitle>);
BRELVO_NAMED_TYPE(DavinciClip, types::describe_record<DavinciClip>);
BRELVO_NAMED_TYPE(DavinciTimelineHighlight, types::describe_record<DavinciTimelineHighlight>);
BRELVO_NAMED_TYPE(DavinciCreateTimelineRequest, types::describe_record<DavinciCreateTimelineRequest>);
BRELVO_NAMED_TYPE(DavinciInsertClipsRequest, types::describe_record<DavinciInsertClipsRequest>);
BRELVO_NAMED_TYPE(SocketSendResult, types::describe_record<SocketSendResult>);
BRELVO_NAMED_TYPE(DavinciConnectionStatus, describe_davinci_connection_status);
}  // namespace brelvo::server

namespace brelvo::davinci_plugin {
BRELVO_NAMED_TYPE(DavinciPluginInstallation, types::describe_record<DavinciPluginInstallation>);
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
