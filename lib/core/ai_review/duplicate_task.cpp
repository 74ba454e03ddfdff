/*
 * Runs AI duplicate detection as a queued task and turns the ranges it finds into deletion marks
 * on the stored transcript. The handler resolves a supplier through
 * load_ai_duplicate_model_config, cuts each segment into its undeleted fragments, and sends those
 * as the sentences of one detection request. Replies come back as a fragment index plus offsets
 * inside that fragment, so the handler keeps a parallel list that maps them back to segment ids
 * and segment offsets. Marks are stored first, then the events go out, then the detection result
 * becomes the task outcome. Registration must happen with an AppContext that outlives the
 * manager's handlers, because only its pointer is kept.
 */
#include "core/ai_review/duplicate_task.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "core/ai_review/identify_duplicates.hpp"
#include "core/ai_settings/llm_endpoint.hpp"
#include "core/stores/config_store.hpp"
#include "core/task_queue/events.hpp"
#include "core/task_queue/params.hpp"
#include "core/task_queue/progress.hpp"
#include "core/task_queue/task_queue_manager.hpp"
#include "core/transcripts/stored_transcripts.hpp"
#include "core/transcripts/transcript_edits.hpp"
#include "locales/locales.hpp"
#include "servers/ai_task.hpp"

namespace brelvo::ai_review {

using models::transcript_marks::TranscriptTextRangeInput;

struct AiDuplicateDetectionCompletedEvent {
  std::int32_t workspace_id = 0;
  std::string media_file_path;
  std::vector<TranscriptTextRangeInput> ranges;
};
BRELVO_JSON_RECORD(AiDuplicateDetectionCompletedEvent, json::field<&Self::workspace_id>("workspaceId"),
                   json::field<&Self::media_file_path>("mediaFilePath"), json::field<&Self::ranges>("ranges"));

namespace {

namespace tq = task_queue;
namespace dup = ai_identify_duplicates;
constexpr log::Target kTaskLog{"brelvo::ai_review::duplicate_task"};
// Serves both as the model list shown for the built-in supplier and as the set a stored model
// choice must belong to before it is taken over.
constexpr const char* kBuiltInModels[] = {"qwen3.8-omni-flash", "claude-haiku-5.5", "qwen3.8-flash", "deepseek-flash"};

// A missing key, a null and a value of another type all read as an empty string, so callers need
// only one emptiness test.
std::string member_text(const json::Value& e, const char* key) {
  auto it = e.find(key);
  return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}
std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }
// Only a JSON true counts. An entry without the flag, or with a string such as "true", is treated
// as switched off.
bool enabled(const json::Value& e) {
  auto it = e.find("enabled");
  return it != e.end() && it->is_boolean() && it->get<bool>();
}

json::Value built_in_supplier(const std::string& base_url) {
  json::Value e = json::Value::object();
  e["supplier_id"] = kBuiltInSupplier;
  e["enabled"] = true;
  e["api_url"] = base_url + "/api/zebone-llm/v1";
  e["api_key"] = "";
  e["model"] = kRunModel;
  e["models"] = json::Value::array();
  for (const char* m : kBuiltInModels) e["models"].push_back(m);
  return e;
}

}  // namespace

std::vector<json::Value> normalize_model_suppliers(const std::vector<json::Value>& stored, const std::string& base_url) {
  std::vector<json::Value> out;
  const json::Value* quornit = nullptr;
  // The first stored entry for the built-in supplier wins. Repeats are not merged, and the next
  // loop leaves them out too, so the result holds at most one built-in entry.
  for (const auto& e : stored)
    if (e.is_object() && member_text(e, "supplier_id") == kBuiltInSupplier && !quornit) quornit = &e;
  for (const auto& e : stored)
    if (e.is_object() && member_text(e, "supplier_id") != kBuiltInSupplier) out.push_back(e);
  // No stored entry means the built-in supplier is present with its defaults. A stored entry that
  // is not enabled removes it from the list entirely.
  if (!quornit || enabled(*quornit)) {
    json::Value merged = built_in_supplier(base_url);
    if (quornit) {
      const std::string url = trimmed(member_text(*quornit, "api_url"));
      if (!url.empty()) merged["api_url"] = url;
      merged["api_key"] = member_text(*quornit, "api_key");
      const std::string model = trimmed(member_text(*quornit, "model"));
      // A model name outside the built-in list is ignored and the default from built_in_supplier
      // stays.
      if (std::find(std::begin(kBuiltInModels), std::end(kBuiltInModels), model) != std::end(kBuiltInModels))
        merged["model"] = member_text(*quornit, "model");
    }
    out.push_back(std::move(merged));
  }
  // Stability matters when several entries share an id: they keep their stored order, and the
  // loader takes the first enabled one.
  std::stable_sort(out.begin(), out.end(), [](const json::Value& a, const json::Value& b) {
    return member_text(a, "supplier_id") < member_text(b, "supplier_id");
  });
  return out;
}

// Walks the text character by character while counting UTF-16 units, since the ranges use those
// units but the text is UTF-8. For "abcdef" with (2, 4) deleted, the result is ("ab", 0) and
// ("ef", 4).
std::vector<std::pair<std::string, std::uint32_t>> retained_duplicate_fragments(
    std::string_view t, const std::vector<std::pair<std::int64_t, std::int64_t>>& deleted) {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  std::string piece;
  std::uint32_t piece_at = 0, pos = 0;
  auto close = [&] {
    if (!text::trim(piece).empty()) out.emplace_back(piece, piece_at);
    piece.clear();
  };
  for (char32_t c : text::decode(t)) {
    // Characters above U+FFFF take two UTF-16 units. Counting them as one would shift the offset
    // of every later piece.
    const std::uint32_t len = c > 0xFFFF ? 2 : 1;
    // Half-open overlap test: a range ending at pos does not touch this character. A range
    // covering just one half of a two-unit character removes the whole character, so no piece
    // holds a broken one.
    const bool gone = std::any_of(deleted.begin(), deleted.end(), [&](const auto& r) {
      return r.first < static_cast<std::int64_t>(pos + len) && static_cast<std::int64_t>(pos) < r.second;
    });
    if (gone) {
      // Runs for each deleted character, but after the first one the piece is already empty and
      // nothing more is added.
      close();
    } else {
      if (piece.empty()) piece_at = pos;
      text::append_utf8(piece, c);
    }
    pos += len;
  }
  // Text that runs to the end without a deletion after it is still open here and would otherwise
  // be lost.
  close();
  return out;
}

// Picks the supplier chosen for this action, falling back to the built-in one when no usable
// choice is stored, and checks that it is enabled and has an address and, where needed, a key.
Result<ActionModelConfig> load_ai_duplicate_model_config(const AppContext& app) {
  BRELVO_TRY(std::optional<json::Value> stored, config_store::get_config_value(app, "model_supplier"));
  BRELVO_TRY(std::optional<json::Value> actions, config_store::get_config_value(app, "action_model_settings"));
  std::vector<json::Value> list;
  if (stored && stored->is_array())
    for (const auto& e : *stored)
      if (e.is_object()) list.push_back(e);
  // A failed lookup becomes an empty base instead of an error, so suppliers that do not depend on
  // the service base can still be used.
  auto base = ai_task::get_public_api_base_url();
  const std::string base_url = base ? *base : std::string();
  list = normalize_model_suppliers(list, base_url);
  std::optional<json::Value> selection;
  if (actions && actions->is_object() && actions->contains("ai_detect_duplicate") &&
      (*actions)["ai_detect_duplicate"].is_object())
    selection = (*actions)["ai_detect_duplicate"];
  const std::string id = selection && selection->contains("supplier_id") && (*selection)["supplier_id"].is_string()
                             ? (*selection)["supplier_id"].get<std::string>()
                             : std::string(kBuiltInSupplier);
  const std::string required = locales::message("ai_duplicate.supplier_required");
  // The built-in supplier, the Bailian one, and the user's own endpoint.
  if (id != kBuiltInSupplier && id != "aliyun-bailian" && id != kCustomSupplier) return err(required);
  // Points into list, which must not be changed or reallocated from here until the endpoint and
  // model have been read.
  const json::Value* entry = nullptr;
  for (const auto& e : list)
    if (member_text(e, "supplier_id") == id && enabled(e)) {
      entry = &e;
      break;
    }
  if (!entry || trimmed(member_text(*entry, "api_url")).empty()) return err(required);
  BRELVO_TRY(std::string key, ai_settings::supplier_api_key(app, *entry));
  // An empty key is accepted for the built-in supplier, which can run on the account token, and
  // for the user's own endpoint, which may need none.
  if (id != kBuiltInSupplier && trimmed(key).empty() && id != kCustomSupplier) return err(required);
  // Needs its own test: with an empty base the built-in address is still the non-empty path
  // "/api/zebone-llm/v1", which passes the address check above.
  if (base_url.empty() && id == kBuiltInSupplier) return err(std::string("PUBLIC_API_BASE_URL is not configured"));
  ActionModelConfig out;
  out.endpoint = trimmed(member_text(*entry, "api_url"));
  out.api_key = trimmed(key);
  // The model stored in a supplier entry takes effect only for the user's own endpoint. The other
  // suppliers run on kRunModel whatever their entry says.
  out.model = std::string(kRunModel);
  out.user_endpoint = id == kCustomSupplier;
  if (out.user_endpoint) {
    const std::string model = trimmed(member_text(*entry, "model"));
    if (!model.empty()) out.model = model;
  }
  return out;
}

namespace {

// The returned handler holds a copy of the database path but only a raw pointer to the context.
tq::TaskHandler duplicate_task_handler(const AppContext* app, std::filesystem::path app_database) {
  return [app, app_database](tq::TaskExecutionContext ctx) -> Result<tq::TaskExecutionOutcome> {
    auto params = tq::parse_task_parameters_plain<tq::AiDuplicateDetectionTaskParameters>(ctx.record);
    if (!params) return err(params.error());
    // Both requests are reported as sentinel errors. Pause is tested first, so it wins when both
    // are set.
    if (ctx.pause_requested()) return err(std::string(tq::kTaskPausedSentinel));
    if (ctx.abort_requested()) return err(std::string(tq::kTaskAbortedSentinel));
    if (app == nullptr) return err(std::string("AI duplicate detection needs the application context"));
    const std::string token = trimmed(params->auth_token);
    auto loaded = load_ai_duplicate_model_config(*app);
    // The maker's service needs the account; the user's own endpoint does not.
    if (!loaded || (token.empty() && !loaded->user_endpoint)) return err(ai_settings::endpoint_missing_message());
    ActionModelConfig model = std::move(*loaded);
    BRELVO_TRY(auto transcript, transcripts::load_workspace_media_transcript(
                                    app_database, params->workspace_id, params->media_file_path));
    if (!transcript) return err(std::string("Please run local transcription before AI duplicate detection"));
    // No key of its own: the account token goes along only as the service's
    // credential, and the LLM client sends it to the service alone.
    kTaskLog.warn("AI duplicate detection task entry: workspace_id={} media_file_path={} segment_count={} model={} "
                  "endpoint={} api_key_present={}",
                  params->workspace_id, params->media_file_path, transcript->segments.size(), model.model,
                  model.endpoint, !model.api_key.empty());

    // Where a request sentence came from: its segment and the UTF-16 offset at which the piece
    // starts in that segment's text.
    struct Fragment {
      std::int32_t segment_id;
      std::uint32_t offset;
    };
    std::vector<Fragment> fragments;
    dup::IdentifyDuplicateSegmentsRequest request;
    for (const auto& s : transcript->segments) {
      std::vector<std::pair<std::int64_t, std::int64_t>> deleted;
      for (const auto& r : s.deleted_ranges) deleted.emplace_back(r.start_offset, r.end_offset);
      // The two lists must grow together, because position i in fragments describes position i in
      // request.segments. Pieces of one segment all carry the segment's full time span, as there
      // are no finer times to give them.
      for (auto& [piece, at] : retained_duplicate_fragments(s.text, deleted)) {
        fragments.push_back({s.id, at});
        request.segments.push_back({piece, s.start_ms, s.end_ms});
      }
    }
    request.manuscript = params->manuscript;
    request.refine_retained_text = true;
    request.endpoint = model.endpoint;
    request.api_key = model.api_key;
    request.model = model.model;
    // The account token must not reach the user's own endpoint, so the field is filled only for
    // the other suppliers.
    if (!model.user_endpoint) request.auth_token = token;
    request.task_type = "identify_duplicates";
    request.use_custom_llm_endpoint = model.user_endpoint;
    request.thinking = true;
    request.locale = std::string(locales::current_locale());

    // Reports progress as a fraction, 0 when the total is still zero; 1 of 4 gives 0.25. After an
    // abort request it reports nothing further.
    auto result = dup::run_duplicate_detection(request, [&ctx, app](std::uint32_t done, std::uint32_t total) {
      if (ctx.abort_requested()) return;
      const double fraction = total == 0 ? 0.0 : static_cast<double>(done) / total;
      tq::emit_task_execution_updated(*app, ctx.task_id(), fraction, "running");
      tq::spawn_progress_update(ctx, fraction);
    });
    if (!result) {
      tq::emit_task_execution_failed(*app, ctx.task_id(), result.error());
      return err(result.error());
    }
    std::vector<TranscriptTextRangeInput> marks;
    for (const auto& r : result->duplicate_text_ranges) {
      // The index comes from the detection result, so it is checked before it is used on either
      // list.
      if (r.sentence_index >= fragments.size()) continue;
      const auto& f = fragments[r.sentence_index];
      // Only where the reply's text is the text at the range it names.
      if (!dup::range_holds_text(request.segments[r.sentence_index].text, r.start_offset, r.end_offset, r.text)) {
        kTaskLog.warn("AI duplicate detection range left out: its text \"{}\" is not the text at {}..{} of segment {}",
                      r.text, r.start_offset, r.end_offset, f.segment_id);
        continue;
      }
      // Moves fragment offsets to segment offsets: a fragment starting at 4 with range 0..2 gives
      // 4..6. The sum is done in 64 bits so that it cannot wrap before the limit check, which
      // keeps both ends inside the int32 fields of a mark. Empty and reversed ranges are dropped.
      const std::uint64_t a = std::uint64_t{f.offset} + r.start_offset, b = std::uint64_t{f.offset} + r.end_offset;
      if (a > 2147483647u || b > 2147483647u || a >= b) continue;
      marks.push_back({f.segment_id, static_cast<std::int32_t>(a), static_cast<std::int32_t>(b), r.text});
    }
    // With no marks, both the transcript update and the detection event are skipped, while the
    // task still completes normally.
    if (!marks.empty()) {
      BRELVO_TRY(auto stored, transcripts::update_transcript_text_range_marks(
                                  app_database, params->workspace_id, params->media_file_path, marks,
                                  "transcript_deleted_text_ranges", transcripts::MarkAction::kMark));
      (void)stored;
    }
    nlohmann::json marks_json = json::parse(json::write_record(marks)).value_or(json::Value::array());
    kTaskLog.info("AI duplicate detection applied: task_id={} workspace_id={} media_file_path={} result={}",
                  ctx.task_id(), params->workspace_id, params->media_file_path,
                  json::to_string(json::Value{{"duplicateCount", marks.size()}, {"duplicates", marks_json}}));
    if (!marks.empty()) {
      app->emit_record("ai-duplicate-detection-completed",
                       AiDuplicateDetectionCompletedEvent{params->workspace_id, params->media_file_path, marks});
    }
    tq::emit_task_execution_completed(*app, {std::to_string(ctx.task_id()), std::string(kDuplicateTaskType),
                                             params->workspace_id, params->media_file_path, std::nullopt,
                                             std::nullopt});
    // The outcome holds the detection result as it was returned, with fragment indices and
    // fragment offsets, not the segment marks built above. Ranges left out of the marks can
    // therefore still appear in it.
    json::Value out = json::parse(json::write_record(*result)).value_or(json::Value::object());
    out["mediaFilePath"] = params->media_file_path;
    out["workspaceId"] = params->workspace_id;
    return tq::TaskExecutionOutcome{json::to_string(out), 1.0};
  };
}

}  // namespace

// A null app is accepted at registration; each run that gets as far as needing it then ends with
// an error.
void register_ai_duplicate_detection_task(task_queue::TaskQueueManager& manager, const AppContext* app,
                                          std::filesystem::path app_database) {
  manager.register_handler(std::string(kDuplicateTaskType), duplicate_task_handler(app, std::move(app_database)));
}

}  // namespace brelvo::ai_review
