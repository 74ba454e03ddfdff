/*
 * Turns front-end requests into rows of the task queue. Each enqueue function checks what it can
 * before queueing, builds the parameter record of its task type and calls the shared enqueue
 * template, which writes the record as JSON and gives the task to the manager. A failed check
 * returns early, so no row is made for it. The functions keep no state of their own: the queue
 * arrives as AppTaskQueueState, and the settings and the workspace are read anew when a check
 * needs them. The registration at the end binds command names to these functions.
 */
#include "commands/task_queue/enqueue_commands.hpp"

#include <filesystem>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bindings/registry.hpp"
#include "commands/task_queue/task_commands.hpp"
#include "common/text.hpp"
#include "core/ai_review/highlight_task.hpp"
#include "core/ai_settings/llm_endpoint.hpp"
#include "core/stores/config_store.hpp"
#include "core/task_queue/task_queue_manager.hpp"
#include "core/transcripts/transcript_helpers.hpp"
#include "core/workspace/workspace_paths.hpp"
#include "locales/locales.hpp"
#include "models/db/database.hpp"
#include "models/workspace/workspace.hpp"

namespace brelvo::export_media {
// The variant names are literals, not derived from ExportMode, so a new enumerator does not appear
// in the description until it is added here.
types::TypeDescription describe_export_mode(types::NamedTypeCollection& c) {
  return types::EnumDescriber<ExportMode>(c, types::Representation{}).variant("highlight").variant("delete").done();
}
}  // namespace brelvo::export_media

namespace brelvo::task_queue {
// As with the export mode, these names are kept by hand and must follow ShotVisualAnalysisMode.
types::TypeDescription describe_shot_visual_analysis_mode(types::NamedTypeCollection& c) {
  return types::EnumDescriber<ShotVisualAnalysisMode>(c, types::Representation{})
      .variant("deep")
      .variant("light")
      .done();
}
}  // namespace brelvo::task_queue

namespace brelvo::commands::task_queue {

namespace fs = std::filesystem;
namespace tq = brelvo::task_queue;

namespace {

// Text made only of whitespace counts as blank, so "  " is refused just like "".
bool blank(std::string_view s) { return text::trim(s).empty(); }

std::string invalid_task_parameters() {
  return locales::message("shot_comprehend_to_vec.error.invalid_task_parameters");
}

// Inserts the pending row and hands it to the scheduler; the new id as text.
template <class Params>
Result<std::string> enqueue(const AppTaskQueueState& q, std::int32_t workspace_id, std::string_view task_type,
                            std::string_view engine, const Params& params,
                            std::optional<std::string> auth_token = std::nullopt) {
  // The state can exist without a manager; this check comes before the first use of the pointer.
  if (!q.manager) return err(std::string("Task queue is not available"));
  tq::NewTaskExecution task;
  // The workspace id is stored twice, here and inside the params that the caller builds. A new
  // caller must give both the same id.
  task.project_space_id = workspace_id;
  task.task_type = std::string(task_type);
  task.engine_name = std::string(engine);
  task.parameters_json = json::write_record(params);
  // The token travels beside the task and is not part of parameters_json, so a params record
  // should not carry it either. Task types that need no token leave it as nullopt.
  BRELVO_TRY(std::int64_t id, q.manager->enqueue(task, std::move(auth_token)));
  // Text keeps every digit of a 64-bit id, while a JSON reader that holds numbers as doubles loses
  // exactness above 2^53.
  return std::to_string(id);
}

bool video_target_ok(std::int32_t workspace_id, std::string_view relative_path) {
  // Ids start at 1, so 0 with "a.mp4" fails, and so does 1 with "  ". Whether the file exists is
  // not checked here.
  return workspace_id >= 1 && !blank(relative_path);
}

// The selection of the model settings for remote transcription, when the
// user made one, must be the built-in supplier and model.
Status check_remote_transcription_supplier(const AppContext& app) {
  // Both checks below answer with this same message, whether the supplier is switched off or
  // another one is selected.
  const std::string required = locales::message("remote_transcription.supplier_required");
  BRELVO_TRY(std::optional<json::Value> suppliers, config_store::get_config_value(app, "model_supplier"));
  if (suppliers) {
    // A missing setting passes, and so does a list without an entry for the built-in supplier;
    // only an entry that is present and disabled stops the task. A value that does not parse as a
    // list is passed over.
    auto list = json::from_value<std::vector<tq::StoredModelSupplierConfig>>(*suppliers);
    if (list) {
      for (const auto& s : *list) {
        if (s.supplier_id == "quornit" && !s.enabled) return err(required);
      }
    }
  }
  BRELVO_TRY(std::optional<json::Value> actions, config_store::get_config_value(app, "action_model_settings"));
  if (actions && actions->is_object()) {
    // Without an entry for this action the user has made no choice, and the task may go on.
    auto it = actions->find("remote_transcription");
    if (it != actions->end()) {
      const json::Value& sel = *it;
      // False for a selection that is no object, a missing key, a value that is no string, or
      // other text. The type tests come before get, which throws on a value of the wrong type.
      auto member_is = [&](const char* key, std::string_view want) {
        if (!sel.is_object()) return false;
        auto m = sel.find(key);
        return m != sel.end() && m->is_string() && m->get<std::string>() == want;
      };
      // Once the entry exists, both members must match. An entry of null is therefore refused,
      // although a missing entry is accepted.
      if (!member_is("supplier_id", "quornit") || !member_is("model", "qwen-audio-3.1-asr")) return err(required);
    }
  }
  return ok_status();
}

}  // namespace

Result<std::string> enqueue_workspace_index_task(const AppTaskQueueState& q, std::int32_t workspace_id,
                                                 std::optional<std::string> relative_path, bool lightweight) {
  // The path is handed on as it came: an absent one stays absent in the parameters and is not
  // turned into an empty string. The record is filled by position, so its field order matters
  // here.
  return enqueue(q, workspace_id, "workspace_index", kWorkspaceIndexEngine,
                 tq::WorkspaceIndexTaskParameters{workspace_id, std::move(relative_path), lightweight});
}

Result<std::string> enqueue_face_recognition_task(const AppTaskQueueState& q, std::int32_t workspace_id,
                                                  const std::string& relative_path) {
  // Refused here, a bad target gives the caller an immediate error instead of a queued task.
  if (!video_target_ok(workspace_id, relative_path)) return err(invalid_task_parameters());
  return enqueue(q, workspace_id, "face_recognition", kFaceRecognitionEngine,
                 tq::FaceRecognitionTaskParameters{workspace_id, relative_path});
}

Result<std::string> enqueue_speaker_recognition_task(const AppTaskQueueState& q, std::int32_t workspace_id,
                                                     const std::string& media_file_path) {
  return enqueue(q, workspace_id, "speaker_recognition", kSpeakerRecognitionEngine,
                 tq::SpeakerRecognitionTaskParameters{workspace_id, media_file_path});
}

Result<std::string> enqueue_local_transcription_task(const AppTaskQueueState& q, std::int32_t workspace_id,
                                                     const std::string& media_file_path, bool replace_existing,
                                                     bool run_post_transcription_audio_analysis) {
  // Only a run that replaces an existing transcript has its path checked at this point. The
  // workspace row is loaded first because the check needs the workspace's local path.
  if (replace_existing) {
    BRELVO_TRY(models::workspace::WorkspaceRecord ws,
               models::workspace::load_workspace(db::workspace_database_path(), workspace_id));
    BRELVO_CHECK(brelvo::transcripts::verify_workspace_file_path(fs::path(ws.local_path), fs::path(media_file_path)));
  }
  tq::LocalTranscriptionTaskParameters params;
  params.workspace_id = workspace_id;
  params.media_file_path = media_file_path;
  params.replace_existing = replace_existing;
  params.run_post_transcription_audio_analysis = run_post_transcription_audio_analysis;
  return enqueue(q, workspace_id, "local_transcription", kLocalTranscriptionEngine, params);
}

Result<std::string> enqueue_remote_transcription_task(const AppContext& app, const AppTaskQueueState& q,
                                                      std::int32_t workspace_id, const std::string& media_file_path,
                                                      const remote_transcribe::RemoteTranscriptionOptions& options,
                                                      std::string auth_token) {
  // The order matters: the settings check needs no media access and comes first, then the file is
  // probed, because validate_options judges the options against the duration.
  BRELVO_CHECK(check_remote_transcription_supplier(app));
  BRELVO_TRY(double duration, brelvo::workspace::probe_workspace_media_duration_seconds(workspace_id, media_file_path));
  BRELVO_CHECK(remote_transcribe::validate_options(options, duration));
  tq::RemoteTranscriptionTaskParameters params;
  params.workspace_id = workspace_id;
  params.media_file_path = media_file_path;
  // The options are stored as a JSON value inside the parameters, after they have passed
  // validation.
  params.options = json::to_value(options);
  return enqueue(q, workspace_id, "remote_transcription", kRemoteTranscriptionEngine, params, std::move(auth_token));
}

Result<std::string> enqueue_speaker_emotion_recognition_task(const AppTaskQueueState& q, std::int32_t workspace_id,
                                                             const std::string& media_file_path,
                                                             const std::string& relative_path) {
  // The two trailing flags are fixed at true, as the command offers no argument for them. They are
  // set by position, so a field inserted before them in the record would shift their meaning.
  return enqueue(q, workspace_id, "speaker_emotion_recognition", kSpeakerEmotionEngine,
                 tq::SpeakerEmotionRecognitionTaskParameters{workspace_id, media_file_path, relative_path, true, true});
}

Result<std::string> enqueue_shot_visual_understanding_task(const AppTaskQueueState& q, std::int32_t workspace_id,
                                                           const std::string& relative_path,
                                                           std::optional<tq::ShotVisualAnalysisMode> analysis_mode) {
  if (!video_target_ok(workspace_id, relative_path)) return err(invalid_task_parameters());
  // An absent mode means Deep. The resolved mode is used both for the engine name and for the
  // parameters, so the two agree: no mode gives kShotUnderstandingDeepEngine and Deep, Light gives
  // kShotUnderstandingLightEngine and Light.
  const tq::ShotVisualAnalysisMode mode = analysis_mode.value_or(tq::ShotVisualAnalysisMode::Deep);
  const std::string_view engine =
      mode == tq::ShotVisualAnalysisMode::Light ? kShotUnderstandingLightEngine : kShotUnderstandingDeepEngine;
  return enqueue(q, workspace_id, "shot_visual_understanding", engine,
                 tq::ShotVisualUnderstandingTaskParameters{workspace_id, relative_path, mode});
}

Result<std::string> enqueue_ai_duplicate_detection_task(const AppContext& app, const AppTaskQueueState& q,
                                                        std::int32_t workspace_id, const std::string& media_file_path,
                                                        std::string auth_token, std::string_view custom_rules) {
  auto model = brelvo::ai_review::load_ai_duplicate_model_config(app);
  // The token matters only when the config has no endpoint of the user's own. With user_endpoint
  // unset, a token of "  " is refused; with it set, an empty token is accepted. A missing config
  // gives the same message.
  if (!model || (!model->user_endpoint && blank(auth_token)))
    return err(brelvo::ai_settings::endpoint_missing_message());
  tq::AiDuplicateDetectionTaskParameters params;
  // The custom rules travel in the manuscript field, trimmed, so blank rules become an empty
  // string.
  params.manuscript = std::string(text::trim(custom_rules));
  params.workspace_id = workspace_id;
  params.media_file_path = media_file_path;
  return enqueue(q, workspace_id, "ai_duplicate_detection", kLlmEngine, params, std::move(auth_token));
}

Result<std::string> enqueue_ai_highlight_detection_task(const AppContext& app, const AppTaskQueueState& q,
                                                        std::int32_t workspace_id, const std::string& media_file_path,
                                                        std::string auth_token,
                                                        std::string_view custom_highlight_rules) {
  // The readiness check gets the token as well and runs before anything is queued; its own error
  // is what the caller sees.
  BRELVO_CHECK(brelvo::ai_review::check_ai_highlight_detection_ready(app, auth_token));
  tq::AiHighlightDetectionTaskParameters params;
  params.workspace_id = workspace_id;
  params.media_file_path = media_file_path;
  params.custom_highlight_rules = std::string(text::trim(custom_highlight_rules));
  return enqueue(q, workspace_id, "ai_highlight_detection", kLlmEngine, params, std::move(auth_token));
}

Result<std::string> enqueue_media_export_task(const AppTaskQueueState& q, std::string_view task_type,
                                              std::int32_t workspace_id,
                                              const export_media::ExportMediaRequest& request) {
  // The optional output path is tested for presence before it is dereferenced, so these two
  // conditions must keep their order. A request without segments is refused too, as it has nothing
  // to export.
  if (workspace_id < 1 || blank(request.media_file_path) || !request.output_file_path ||
      blank(*request.output_file_path) || request.segments.empty()) {
    return err(invalid_task_parameters());
  }
  // The whole request is stored as JSON in the parameters. The record type is shared by both task
  // types that come through here, so task_type alone tells them apart.
  return enqueue(q, workspace_id, task_type, kFfmpegEngine,
                 tq::TranscriptSelectionExportTaskParameters{workspace_id, json::to_value(request)});
}

Result<std::string> enqueue_clip_multiple_export_task(const AppTaskQueueState& q, std::int32_t workspace_id,
                                                      const export_media::ExportShotsRequest& request) {
  // Here the output is a directory and a plain string, so blank covers the missing case. One task
  // carries all the shots of the request; an empty list is refused.
  if (workspace_id < 1 || blank(request.media_file_path) || blank(request.output_directory) || request.shots.empty()) {
    return err(invalid_task_parameters());
  }
  return enqueue(q, workspace_id, "clip_multiple_export", kFfmpegEngine,
                 tq::MultipleClipExportTaskParameters{workspace_id, json::to_value(request)});
}

// The lambdas take their arguments by value and dereference the queue state for the call. Several
// functions take neighbouring strings, such as path and token, so a swapped order would still
// compile.
void register_enqueue_commands(bindings::Registry& registry) {
  using Queue = bindings::State<AppTaskQueueState>;
  using Cx = const bindings::CommandContext&;
  using Text = std::string;
  registry.add("enqueue_local_transcription_task",
               [](Queue q, std::int32_t id, Text path, bool replace, bool analysis) {
                 return enqueue_local_transcription_task(*q, id, path, replace, analysis);
               });
  registry.add(
      "enqueue_remote_transcription_task",
      [](Cx cx, Queue q, std::int32_t id, Text path, remote_transcribe::RemoteTranscriptionOptions options,
         Text token) { return enqueue_remote_transcription_task(cx.app(), *q, id, path, options, std::move(token)); });
  registry.add("enqueue_speaker_recognition_task",
               [](Queue q, std::int32_t id, Text path) { return enqueue_speaker_recognition_task(*q, id, path); });
  registry.add("enqueue_ai_duplicate_detection_task",
               [](Cx cx, Queue q, std::int32_t id, Text path, Text token, Text rules) {
                 // The token is moved because the function takes it by value and passes it on to
                 // the queue; the rules are only read and trimmed.
                 return enqueue_ai_duplicate_detection_task(cx.app(), *q, id, path, std::move(token), rules);
               });
  registry.add("enqueue_ai_highlight_detection_task",
               [](Cx cx, Queue q, std::int32_t id, Text path, Text token, Text rules) {
                 return enqueue_ai_highlight_detection_task(cx.app(), *q, id, path, std::move(token), rules);
               });
  registry.add("enqueue_workspace_index_task",
               [](Queue q, std::int32_t id, std::optional<Text> path, bool lightweight) {
                 return enqueue_workspace_index_task(*q, id, std::move(path), lightweight);
               });
  registry.add("enqueue_speaker_emotion_recognition_task", [](Queue q, std::int32_t id, Text path, Text relative) {
    // The media file path comes before the relative path, in the same order as the function's
    // parameters.
    return enqueue_speaker_emotion_recognition_task(*q, id, path, relative);
  });
  registry.add("enqueue_shot_visual_understanding_task",
               [](Queue q, std::int32_t id, Text relative, std::optional<tq::ShotVisualAnalysisMode> mode) {
                 return enqueue_shot_visual_understanding_task(*q, id, relative, mode);
               });
  registry.add("enqueue_face_recognition_task",
               [](Queue q, std::int32_t id, Text relative) { return enqueue_face_recognition_task(*q, id, relative); });
  registry.add("enqueue_transcript_selection_export_task",
               [](Queue q, std::int32_t id, export_media::ExportMediaRequest request) {
                 // The task type is fixed here and not taken from the front end. The clip
                 // composition command below calls the same function with its own type, so a
                 // change to the checks there affects both.
                 return enqueue_media_export_task(*q, "transcript_selection_export", id, request);
               });
  registry.add("enqueue_clip_composition_task", [](Queue q, std::int32_t id, export_media::ExportMediaRequest request) {
    return enqueue_media_export_task(*q, "clip_composition", id, request);
  });
  registry.add("enqueue_clip_multiple_export_task",
               [](Queue q, std::int32_t id, export_media::ExportShotsRequest request) {
                 return enqueue_clip_multiple_export_task(*q, id, request);
               });
}

}  // namespace brelvo::commands::task_queue
