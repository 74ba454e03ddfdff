/*
 * Registers the timeline export and describes its format names to the type system. The handler
 * first settles what depends on the command context, namely the script runner and the export
 * guard. One job on the blocking pool then checks the source and writes the timeline, while the
 * handler waits for its result.
 */
#include "commands/export/timeline_commands.hpp"

#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bindings/registry.hpp"
#include "commands/export/media_commands.hpp"
#include "commands/task_queue/enqueue_commands.hpp"
#include "common/runtime.hpp"
#include "models/db/database.hpp"

namespace brelvo::export_timeline {

types::TypeDescription describe_timeline_format(types::NamedTypeCollection& c) {
  types::EnumDescriber<TimelineFormat> d(c, types::Representation{});
  // The names come from the format table, so a format added there appears in the described type
  // with no change here.
  for (const auto& f : kTimelineFormats) d.variant(f.name);
  return d.done();
}

}  // namespace brelvo::export_timeline

namespace brelvo::commands::export_timeline {

namespace et = ::brelvo::export_timeline;

void register_export_timeline_commands(bindings::Registry& registry) {
  // Writes a timeline of a media file's kept ranges for another editor: OpenTimelineIO, FCPXML, xmeml, a DaVinci
  // Resolve DRT or a JianYing draft.
  registry.add(
      "export_timeline",
      [](const bindings::CommandContext& cx, et::ExportTimelineRequest request) -> Result<et::ExportTimelineResult> {
        std::optional<std::string> configured;
        // A missing key or a value that is not a string leaves `configured` empty, so
        // find_fuscript gets no configured path.
        if (const auto value = cx.app().config_value(et::kFuscriptPathKey); value && value->is_string()) {
          configured = value->get<std::string>();
        }
        const et::TimelineTools tools{et::find_fuscript(configured)};
        // Reads `request.replace_existing`, so it has to stay ahead of the move of `request` into
        // the job below.
        auto guard = media_export::export_guard_for(cx.app(), db::workspace_database_path(),
                                                    cx.state<media_export::ExportScope>(), std::nullopt,
                                                    request.replace_existing);
        try {
          // get() rethrows what the job threw, and the handler below turns that into an error
          // result.
          return runtime()
              .spawn_blocking_future([request = std::move(request), tools,
                                      guard = std::move(guard)]() -> Result<et::ExportTimelineResult> {
                BRELVO_TRY(const auto source, guard.source_file(request.media_file_path, et::kTimelineSourceTexts));
                return et::export_timeline(source, request, tools, guard);
              })
              .get();
        } catch (const std::exception& e) {
          return err(fmt::format("Timeline export task failed to join: {}", e.what()));
        }
      });
}

}  // namespace brelvo::commands::export_timeline
