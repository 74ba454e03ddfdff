/*
 * Fills the dispatcher's registry by calling the registration function of each command group in
 * turn. All groups write into the same registry, which the caller owns and passes in by reference.
 * Nothing is returned and no status is checked here, so a group has no way to report a failure
 * through this function. A new group needs its header included above and a call added below.
 */
#include "commands/register.hpp"

#include "bindings/registry_lookup.hpp"
#include "commands/agent_highlights/agent_highlights_commands.hpp"
#include "commands/ai_correction/ai_correction_commands.hpp"
#include "commands/ai_settings/ai_settings_commands.hpp"
#include "commands/ai_review/ai_review_commands.hpp"
#include "commands/config_store/config_store_commands.hpp"
#include "commands/davinci/davinci_commands.hpp"
#include "commands/deep_link/deep_link_commands.hpp"
#include "commands/env/env_commands.hpp"
#include "commands/export/media_commands.hpp"
#include "commands/export/timeline_commands.hpp"
#include "commands/local_model/local_model_commands.hpp"
#include "commands/preferences/preferences_commands.hpp"
#include "commands/quick_pane/quick_pane_commands.hpp"
#include "commands/recovery/recovery_commands.hpp"
#include "commands/search/search_commands.hpp"
#include "commands/av_player/av_player_commands.hpp"
#include "commands/notifications/notification_commands.hpp"
#include "commands/sensitive_store/sensitive_store_commands.hpp"
#include "commands/speaker_profiles/speaker_profile_commands.hpp"
#include "commands/task_queue/enqueue_commands.hpp"
#include "commands/task_queue/task_commands.hpp"
#include "commands/transcription/transcription_commands.hpp"
#include "commands/workspace/workspace_commands.hpp"
#include "commands/workspace_speakers/workspace_speakers_commands.hpp"
#include "commands/zebone/zebone_commands.hpp"

namespace brelvo::commands {

void register_all_commands(bindings::Registry& registry) {
  preferences::register_preferences_commands(registry);
  config_store::register_config_store_commands(registry);
  env::register_env_commands(registry);
  local_model::register_local_model_commands(registry);
  sensitive_store::register_sensitive_store_commands(registry);
  // The workspace namespace registers in two parts, the workspace commands and the view commands,
  // and both calls are needed for the full set.
  workspace::register_workspace_commands(registry);
  workspace::register_workspace_view_commands(registry);
  // The task queue is split in the same way: one call for the task commands and one for the
  // commands that enqueue work, each with its own header.
  task_queue::register_task_commands(registry);
  task_queue::register_enqueue_commands(registry);
  recovery::register_recovery_commands(registry);
  transcription::register_transcription_commands(registry);
  workspace_speakers::register_workspace_speaker_commands(registry);
  deep_link::register_deep_link_commands(registry);
  quick_pane::register_quick_pane_commands(registry);
  speaker_profiles::register_speaker_profile_commands(registry);
  // Timeline export and media export (further down) share the folder `commands/export` but live in
  // separate namespaces, `export_timeline` and `media_export`, so each has its own call.
  export_timeline::register_export_timeline_commands(registry);
  search::register_search_commands(registry);
  zebone::register_zebone_commands(registry);
  ai_settings::register_ai_settings_commands(registry);
  media_export::register_media_export_commands(registry);
  davinci::register_davinci_commands(registry);
  av_player::register_av_player_commands(registry);
  notifications::register_notification_commands(registry);
  ai_review::register_ai_review_commands(registry);
  ai_correction::register_ai_correction_commands(registry);
  agent_highlights::register_agent_highlights_commands(registry);
}

}  // namespace brelvo::commands
