/*
 * Runs highlight detection for one media file as a queued task and settles which model it talks
 * to. The registered handler calls run_highlight_task, which checks the model configuration,
 * gathers transcript, emotions and sound events, asks identify_highlights, stores the rows and
 * returns a JSON result. The model choice goes through resolve_with_entry, shared by the public
 * resolver and by load_ai_highlight_model_config, which adds the API key. Two databases take part:
 * the application's for the workspace and transcript, the workspace's content database for media,
 * vads, sounds and highlights. Rows are stored before completion is announced, so a failed write
 * does not show up as a finished task.
 */
#include "core/ai_review/highlight_task.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "core/ai_review/identify_highlights.hpp"
#include "core/ai_settings/llm_endpoint.hpp"
#include "core/stores/config_store.hpp"
#include "core/task_queue/events.hpp"
#include "core/task_queue/params.hpp"
#include "core/task_queue/progress.hpp"
#include "core/task_queue/task_queue_manager.hpp"
#include "core/transcripts/stored_transcripts.hpp"
#include "core/workspace/workspace_paths.hpp"
#include "locales/locales.hpp"
#include "models/db/pool.hpp"
#include "models/db/sqlite.hpp"
#include "models/highlights/highlights.hpp"
#include "models/sound_events/sound_event_labels.hpp"
#include "models/sound_events/sound_events.hpp"
#include "models/vads/vads.hpp"
#include "models/workspace/workspace.hpp"
#include "servers/ai_task.hpp"

namespace brelvo::ai_review {

namespace {

namespace tq = task_queue;
namespace hs = identify_highlight_segments;
namespace ih = ai_identify_highlights;
constexpr log::Target kHighlightTaskLog{"brelvo::ai_review::highlight_task"};

// A missing key and a value that is not a string both read as empty, so callers need to test for
// an empty string alone.
std::string entry_text(const json::Value& e, const char* key) {
  auto it = e.find(key);
  return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}
std::string trimmed_text(std::string_view s) { return std::string(text::trim(s)); }
// Enabled takes a real boolean true: a missing key, the string "true" or the number 1 all count as
// disabled.
bool entry_enabled(const json::Value& e) {
  auto it = e.find("enabled");
  return it != e.end() && it->is_boolean() && it->get<bool>();
}

// The task's result: the members in alphabetical order.
struct HighlightTaskResult {
  // run_highlight_task fills this struct by position, so the order of the members is part of its
  // use. output_tokens and tokens share a type; swapping them would still compile and would
  // exchange the two counts.
  std::vector<hs::NormalizedHighlight> highlights;
  std::uint32_t input_tokens = 0;
  std::string media_file_path;
  std::uint32_t output_tokens = 0;
  std::uint32_t tokens = 0;
  std::int32_t workspace_id = 0;
};
BRELVO_JSON_RECORD(HighlightTaskResult, json::field<&Self::highlights>("highlights"),
                   json::field<&Self::input_tokens>("inputTokens"),
                   json::field<&Self::media_file_path>("mediaFilePath"),
                   json::field<&Self::output_tokens>("outputTokens"), json::field<&Self::tokens>("tokens"),
                   json::field<&Self::workspace_id>("workspaceId"));

}  // namespace

namespace {

// Picks the supplier, then the model. On success with a supplier, *chosen_entry points into
// `suppliers`, so that vector must outlive the pointer and stay unchanged. When no supplier is
// usable, the public service is returned and *chosen_entry keeps the caller's value, which is how
// the caller knows there is no entry to read a key from.
Result<ActionModelConfig> resolve_with_entry(const std::vector<json::Value>& suppliers,
                                             const std::optional<json::Value>& selection, const json::Value** chosen_entry) {
  const json::Value* entry = nullptr;
  const std::string wanted = selection ? trimmed_text(entry_text(*selection, "supplier_id")) : std::string();
  if (!wanted.empty()) {
    for (const auto& e : suppliers)
      if (entry_enabled(e) && entry_text(e, "supplier_id") == wanted) {
        entry = &e;
        break;
      }
  }
  // A selected supplier that is disabled or gone does not fail the lookup: the first enabled entry
  // with a non-blank id takes its place.
  if (entry == nullptr) {
    for (const auto& e : suppliers)
      if (entry_enabled(e) && !trimmed_text(entry_text(e, "supplier_id")).empty()) {
        entry = &e;
        break;
      }
  }
  ActionModelConfig out;
  if (entry == nullptr) {
    BRELVO_TRY(std::string base, ai_task::get_public_api_base_url());
    std::string_view b = text::trim(base);
    while (b.ends_with('/')) b.remove_suffix(1);
    if (b.empty()) return err(std::string("PUBLIC_API_BASE_URL is not configured"));
    out.endpoint = std::string(b) + "/api/zebone-llm/v1";
    out.model = std::string(kRunModel);
    return out;
  }
  out.endpoint = trimmed_text(entry_text(*entry, "api_url"));
  if (out.endpoint.empty()) return err(std::string("AI duplicate detection model endpoint is not configured"));
  // An empty list means the supplier sets no limit, so a missing "models" array, or one with blank
  // entries alone, lets any non-empty name through `permitted`.
  std::vector<std::string> allowed;
  if (auto it = entry->find("models"); it != entry->end() && it->is_array())
    for (const auto& m : *it)
      if (m.is_string() && !trimmed_text(m.get<std::string>()).empty()) allowed.push_back(trimmed_text(m.get<std::string>()));
  auto permitted = [&](const std::string& m) {
    return !m.empty() && (allowed.empty() || std::find(allowed.begin(), allowed.end(), m) != allowed.end());
  };
  const std::string chosen = selection ? trimmed_text(entry_text(*selection, "model")) : std::string();
  const std::string own = trimmed_text(entry_text(*entry, "model"));
  // The order is the selection's model, then kRunModel if listed, then the entry's own model, then
  // the first listed one. With models ["a", "b"], a selection of "c" and an own model of "b", "c"
  // is refused, kRunModel is not listed, and "b" wins; without an own model the result is "a".
  // Without a list, a selection or an own model there is nothing left to use.
  if (permitted(chosen))
    out.model = chosen;
  else if (std::find(allowed.begin(), allowed.end(), kRunModel) != allowed.end())
    out.model = std::string(kRunModel);
  else if (permitted(own))
    out.model = own;
  else if (!allowed.empty())
    out.model = allowed.front();
  else
    return err(std::string("AI duplicate detection model is not configured"));
  // True for the custom supplier alone. Any other supplier still counts as the service side, and
  // check_ai_highlight_detection_ready then asks for an account token.
  out.user_endpoint = entry_text(*entry, "supplier_id") == kCustomSupplier;
  *chosen_entry = entry;
  return out;
}

}  // namespace

Result<ActionModelConfig> resolve_action_model_config(const std::vector<json::Value>& suppliers,
                                                      const std::optional<json::Value>& selection) {
  const json::Value* entry = nullptr;
  return resolve_with_entry(suppliers, selection, &entry);
}

Result<ActionModelConfig> load_ai_highlight_model_config(const AppContext& app) {
  BRELVO_TRY(std::optional<json::Value> stored, config_store::get_config_value(app, "model_supplier"));
  BRELVO_TRY(std::optional<json::Value> actions, config_store::get_config_value(app, "action_model_settings"));
  std::vector<json::Value> list;
  // A stored value that is not an array, and elements that are not objects, are passed over
  // without an error; the list may reach normalize_model_suppliers empty.
  if (stored && stored->is_array())
    for (const auto& e : *stored)
      if (e.is_object()) list.push_back(e);
  // A missing service base is tolerated here, because a supplier with a full address of its own
  // does not need it. The cases that do need it fail further down.
  auto base = ai_task::get_public_api_base_url();
  const std::string base_url = base ? *base : std::string();
  list = normalize_model_suppliers(list, base_url);
  std::optional<json::Value> selection;
  if (actions && actions->is_object())
    if (auto it = actions->find("ai_highlight_detection"); it != actions->end() && it->is_object()) selection = *it;
  const json::Value* entry = nullptr;
  BRELVO_TRY(ActionModelConfig out, resolve_with_entry(list, selection, &entry));
  // The built-in entry over an unset service base has no usable address.
  if (!out.user_endpoint && base_url.empty() && out.endpoint.starts_with('/'))
    return err(std::string("PUBLIC_API_BASE_URL is not configured"));
  // `entry` points into `list`, which is not touched after the lookup. It is null when the public
  // service was taken without an entry, and api_key then stays empty.
  if (entry != nullptr) {
    BRELVO_TRY(std::string key, ai_settings::supplier_api_key(app, *entry));
    out.api_key = trimmed_text(key);
  }
  return out;
}

// Every cause is folded into one message for the user. A configuration error is written to the log
// first, since its text is lost otherwise.
Status check_ai_highlight_detection_ready(const AppContext& app, std::string_view auth_token) {
  auto model = load_ai_highlight_model_config(app);
  if (!model) kHighlightTaskLog.info("AI highlight detection has no usable model supplier: {}", model.error());
  // The maker's service needs the account; the user's own endpoint does not.
  if (!model || (!model->user_endpoint && text::trim(auth_token).empty())) {
    return err(ai_settings::endpoint_missing_message());
  }
  return ok_status();
}

namespace {

// The name wins over the number: a segment with id 2 and no name becomes "SPEAKER_2", and one with
// neither becomes "UNKNOWN".
std::string speaker_label(const models::transcripts::StoredTranscriptSegment& s) {
  if (s.speaker_name) return *s.speaker_name;
  if (s.speaker_id) return "SPEAKER_" + std::to_string(*s.speaker_id);
  return "UNKNOWN";
}

// Failures leave through the returned error, and everything up to the model call only reads or
// prepares data, so an early return leaves the stored highlights as they were. The highlight rows
// are replaced after a successful reply.
Result<tq::TaskExecutionOutcome> run_highlight_task(const tq::TaskExecutionContext& ctx, const AppContext& app,
                                                    const std::filesystem::path& app_database) {
  auto params = tq::parse_task_parameters_plain<tq::AiHighlightDetectionTaskParameters>(ctx.record);
  if (!params) return err(params.error());
  // Pause and abort travel as sentinel error texts. Pause is tested first, so a task with both
  // requests pending ends as paused.
  if (ctx.pause_requested()) return err(std::string(tq::kTaskPausedSentinel));
  if (ctx.abort_requested()) return err(std::string(tq::kTaskAbortedSentinel));
  const std::string token = trimmed_text(params->auth_token);
  // The check returns a status without the configuration, so the configuration is loaded again on
  // the next line for its endpoint, model and key.
  BRELVO_CHECK(check_ai_highlight_detection_ready(app, token));
  BRELVO_TRY(ActionModelConfig model, load_ai_highlight_model_config(app));

  BRELVO_TRY(models::workspace::WorkspaceRecord ws, models::workspace::load_workspace(app_database, params->workspace_id));
  BRELVO_TRY(std::filesystem::path content, brelvo::workspace::workspace_content_database_path(ws.local_path));
  BRELVO_TRY(db::Pool pool, models::highlights::open_highlight_database(content));
  std::int64_t video_id = 0;
  {
    // The inner scope destroys the pooled connection before the later queries are handed the same
    // pool. `id` has two layers: a failed result is a database error, while an empty optional
    // means the file has no row in media_files.
    BRELVO_TRY(db::PooledConnection c, pool.acquire());
    auto id = c->query_optional<std::int64_t>("SELECT id FROM media_files WHERE file_path = ?1 LIMIT 1",
                                              params->media_file_path);
    if (!id) return err(models::highlights::persistence_error(content, id.error()));
    if (!*id) return err(locales::message("video_shots.error.media_not_indexed"));
    video_id = **id;
  }
  BRELVO_TRY(auto transcript, transcripts::load_workspace_media_transcript(
                                  app_database, params->workspace_id, params->media_file_path));
  if (!transcript) return err(locales::message("ai_highlights.error.transcript_required"));

  auto vads = models::vads::list_video_vads(pool, video_id);
  if (!vads) return err(locales::message_with_args("vad.error.query_failed", {{"error", vads.error()}}));
  std::vector<hs::LabelledSpan> emotions;
  // Spans without an emotion are left out. The confidence is the emotion's own, else the span's,
  // else 0.0: with no emotion confidence and a span confidence of 0.8, the label carries 0.8.
  for (const auto& v : *vads) {
    if (!v.emotion || text::trim(*v.emotion).empty()) continue;
    emotions.push_back({trimmed_text(*v.emotion), v.start_time, v.end_time,
                        v.emotion_confidence.value_or(v.confidence.value_or(0.0))});
  }
  BRELVO_CHECK(models::sound_event_labels::ensure_sound_event_label_catalog(pool));
  if (video_id < 1) return err(locales::message("soundevents.error.invalid_video_id"));
  BRELVO_TRY(auto events, models::soundevents::list_video_sound_events(pool, video_id));
  std::vector<hs::LabelledSpan> sounds;
  for (const auto& e : events)
    if (models::soundevents::is_meaningful_sound_event(e.event_id, e.event_index))
      sounds.push_back({e.label, e.start_time, e.end_time, e.confidence});

  ih::IdentifyHighlightsRequest request;
  for (const auto& s : transcript->segments) {
    // Stored times are milliseconds, the row wants seconds: 1500 becomes 1.5. Dividing by 1000.0
    // keeps the fraction that an integer division would drop.
    hs::TranscriptRowView row{s.id, speaker_label(s), s.text, s.start_ms / 1000.0, s.end_ms / 1000.0, {}};
    for (const auto& r : s.deleted_ranges)
      if (r.start_offset >= 0 && r.end_offset >= 0) row.deleted.emplace_back(r.start_offset, r.end_offset);
    // The two calls are independent: a row may give a segment, an excluded range, both or neither.
    // Ranges are collected even for rows that give no segment.
    if (auto seg = hs::build_highlight_segment(row, emotions, sounds)) request.segments.push_back(std::move(*seg));
    if (auto range = hs::excluded_time_range(row)) request.excluded_ranges.push_back(*range);
  }
  // A transcript may exist and still yield no segment to send; the user sees the same message as
  // for a missing transcript, and no call is made.
  if (request.segments.empty()) return err(locales::message("ai_highlights.error.transcript_required"));
  // No key of its own: the account token goes along only as the service's
  // credential, and the LLM client sends it to the service alone; any other
  // supplier is called without credentials.
  request.custom_highlight_rules = params->custom_highlight_rules;
  request.endpoint = model.endpoint;
  request.api_key = model.api_key;
  request.model = model.model;
  // The token is added for the service side alone; for the user's own endpoint the field stays
  // unset.
  if (!model.user_endpoint && !token.empty()) request.auth_token = token;
  request.task_type = "identify_highlights";
  request.locale = std::string(locales::current_locale());
  request.thinking = model.model == kRunModel;
  request.use_custom_llm_endpoint = model.user_endpoint;
  kHighlightTaskLog.info("AI highlight detection task entry: workspace_id={} media_file_path={} "
                         "published_segment_count={} model={} endpoint={}",
                         params->workspace_id, params->media_file_path, request.segments.size(), model.model,
                         model.endpoint);

  // Progress is reported as a fraction, 3 of 12 giving 0.25, with 0.0 standing in when the total
  // is zero. After an abort request the callback falls silent, so the task is not shown as running
  // again.
  auto result = ih::identify_highlights(request, [&ctx, &app](std::uint32_t done, std::uint32_t total) {
    if (ctx.abort_requested()) return;
    const double fraction = total == 0 ? 0.0 : static_cast<double>(done) / total;
    tq::emit_task_execution_updated(app, ctx.task_id(), fraction, "running");
    tq::spawn_progress_update(ctx, fraction);
  });
  if (!result) {
    tq::emit_task_execution_failed(app, ctx.task_id(), result.error());
    return err(result.error());
  }
  // The rows are built while result->highlights is still whole; the vector is moved into the
  // task's result further down and must not be read after that.
  std::vector<models::highlights::HighlightRow> rows;
  for (const auto& h : result->highlights) rows.push_back(hs::to_highlight_row(h));
  BRELVO_CHECK(models::highlights::replace_video_highlights(pool, video_id, rows));
  tq::emit_task_execution_completed(app, {std::to_string(ctx.task_id()), std::string(kHighlightTaskType),
                                          params->workspace_id, params->media_file_path, std::nullopt, std::nullopt});
  HighlightTaskResult out{std::move(result->highlights), result->input_tokens, params->media_file_path,
                          result->output_tokens,         result->tokens,       params->workspace_id};
  return tq::TaskExecutionOutcome{json::write_record(out), 1.0};
}

}  // namespace

// The handler keeps the bare `app` pointer, so the context must outlive the manager's use of the
// handler. The database path is copied into the closure. With a null context nothing is
// registered.
void register_ai_highlight_detection_task(task_queue::TaskQueueManager& manager, const AppContext* app,
                                          std::filesystem::path app_database) {
  if (app == nullptr) return;
  manager.register_handler(std::string(kHighlightTaskType), [app, app_database](tq::TaskExecutionContext ctx) {
    return run_highlight_task(ctx, *app, app_database);
  });
}

}  // namespace brelvo::ai_review
