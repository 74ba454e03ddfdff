// The front end's timeline export: `export_timeline` with the argument key
// `request` (an ExportTimelineRequest), answering an ExportTimelineResult.
// The export runs on the blocking pool under the export rule of
// media_commands.hpp. DaVinci Resolve's script runner is
// taken from the config key "settings.resolve_fuscript_path" when it names
// an executable file, else from Resolve's fixed install paths.
#pragma once

#include "core/export/timeline_export.hpp"
#include "types/named_types.hpp"

namespace brelvo::bindings {
class Registry;
}

namespace brelvo::export_timeline {
types::TypeDescription describe_timeline_format(types::NamedTypeCollection& c);
BRELVO_NAMED_TYPE(TimelineFormat, describe_timeline_format);
BRELVO_NAMED_TYPE(ExportTimelineRequest, types::describe_record<ExportTimelineRequest>);
BRELVO_NAMED_TYPE(ExportTimelineResult, types::describe_record<ExportTimelineResult>);
}  // namespace brelvo::export_timeline

namespace brelvo::commands::export_timeline {

void register_export_timeline_commands(bindings::Registry& registry);

}  // namespace brelvo::commands::export_timeline
