/*
 * Splits a transcript into runs of segments, asks an LLM for highlights in each run and merges the
 * answers into one list ordered by start. identify_highlights is the entry point: it opens a
 * server task unless a custom endpoint is used, runs the chunks and reports the outcome to that
 * task. run_highlight_chunks keeps a bounded number of calls going on the runtime's blocking
 * threads, and each call builds its input, queries the model, parses the reply and normalizes it.
 * One shared atomic flag links the run to its calls, and setting it asks those still under way to
 * stop.
 */
#include "core/ai_review/identify_highlights.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "locales/locales.hpp"
#include "servers/ai_task.hpp"
#include "servers/llm.hpp"

namespace brelvo::ai_identify_highlights {
namespace {

namespace seg = identify_highlight_segments;
constexpr log::Target kHighlightLog{"brelvo::ai_identify_highlights"};

std::string highlight_key(std::string_view short_key) {
  return std::string(locales::kKeyPrefix) + std::string(short_key);
}
std::string highlight_text(std::string_view short_key, std::optional<std::string_view> locale) {
  return locales::translate(highlight_key(short_key), locale);
}
std::string highlight_error(std::string_view short_key, std::optional<std::string_view> locale, std::string error) {
  return locales::translate_with_args(highlight_key(short_key), locale, {{"error", std::move(error)}});
}

// Adds in 64 bits and clamps, so a token total sticks at the maximum instead of wrapping to a
// small number: 4294967290 + 10 gives 4294967295, not 4.
std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t s = std::uint64_t{a} + b;
  return s > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(s);
}

// Becomes the user prompt as JSON. The request's excluded ranges are not part of it, so the model
// is not told about them here; they are applied to its answer afterwards. Nothing in this code
// changes selection_mode from its default.
struct HighlightInput {
  std::string custom_highlight_rules;
  std::vector<HighlightSegment> segments;
  std::string selection_mode = "high_recall_candidates";
};
BRELVO_JSON_RECORD(HighlightInput, json::field<&Self::custom_highlight_rules>("custom_highlight_rules"),
                   json::field<&Self::segments>("segments"), json::field<&Self::selection_mode>("selection_mode"));

// The view points into the request's own string, so the request must outlive every use of the
// result.
std::optional<std::string_view> locale_of(const IdentifyHighlightsRequest& r) {
  if (r.locale) return std::string_view(*r.locale);
  return std::nullopt;
}

std::string compact_list(const std::vector<NormalizedHighlight>& list) { return json::write_record(list); }

}  // namespace

std::optional<std::string> non_empty(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return seg::non_empty_trimmed(*value);
}

Result<std::string> build_highlight_input(const IdentifyHighlightsRequest& request) {
  HighlightInput input;
  input.custom_highlight_rules = request.custom_highlight_rules;
  input.segments = request.segments;
  // The JSON layer writes every record (bytes that are not UTF-8 become
  // U+FFFD), so there is no serialisation failure to report here.
  return json::write_record(input);
}

// Reads the model's reply, bare or wrapped in a Markdown code fence. For example
// "```json\n{...}\n```" loses seven characters at the front, then the newline, then the closing
// fence and the space before it, leaving "{...}". A missing closing fence is tolerated, and a
// closing fence without an opening one is left in place. A reply the record reader rejects becomes
// a localized error carrying the reader's message.
Result<std::vector<LlmHighlight>> parse_highlight_response(std::string_view content,
                                                           std::optional<std::string_view> locale) {
  std::string_view s = text::trim(content);
  if (s.size() > 2 && s.starts_with("```")) {
    // The size test comes first so that the four characters after the fence exist before they are
    // compared.
    if (s.size() >= 7 && (s.substr(3, 4) == "json" || s.substr(3, 4) == "JSON"))
      s.remove_prefix(7);
    else
      s.remove_prefix(3);
    s = text::trim_start(s);
    if (s.size() > 2 && s.ends_with("```")) {
      s.remove_suffix(3);
      s = text::trim_end(s);
    }
  }
  auto reply = json::read_record<seg::LlmHighlightResponse>(s);
  if (!reply) return err(highlight_error("ai_highlights.error.parse_response_failed", locale, reply.error()));
  return std::move(reply->highlights);
}

// Handles one chunk from prompt to normalized highlights, blocking its thread until the model
// answers or fails. The request must already be cut down to the chunk's segments. The flag behind
// cancel is read through a raw pointer, so it must stay alive until this returns.
Result<ChunkHighlights> detect_chunk_highlights(const IdentifyHighlightsRequest& request,
                                                const std::atomic<bool>* cancel) {
  const std::string system = highlight_text("ai_highlights.prompt.system", locale_of(request));
  BRELVO_TRY(std::string input, build_highlight_input(request));
  kHighlightLog.info("AI highlight LLM request: segment_count={} input_chars={}", request.segments.size(),
                     text::char_count(input));
  kHighlightLog.info("AI_HIGHLIGHT_LLM_REQUEST_BEGIN\nmodel={}\nsystem_prompt={}\ninput={}\nAI_HIGHLIGHT_LLM_REQUEST_END",
                     request.model, system, input);
  llm::LlmRequest call;
  call.api_url = request.endpoint;
  call.api_key = request.api_key;
  call.model = request.model;
  call.system_prompt = system;
  call.user_prompt = input;
  call.format = "json";
  call.thinking = request.thinking;
  // With a custom endpoint the user's auth token is left out of the call, and only the API key
  // goes with it.
  if (!request.use_custom_llm_endpoint) call.auth_token = non_empty(request.auth_token);
  const auto began = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  };
  llm::LlmCallLimits limits;
  limits.cancel = cancel;
  auto reply = llm::run_llm_with_audio(call, limits);
  if (!reply) {
    kHighlightLog.error("AI highlight LLM request failed: elapsed_ms={} error={}", elapsed_ms(), reply.error());
    return err(reply.error());
  }
  kHighlightLog.info("AI highlight LLM response received: elapsed_ms={} tokens={} input_tokens={} output_tokens={} "
                     "output_chars={}",
                     elapsed_ms(), reply->total_tokens, reply->prompt_tokens, reply->completion_tokens,
                     text::char_count(reply->content));
  kHighlightLog.info("AI_HIGHLIGHT_LLM_RESPONSE_BEGIN\ncontent={}\nAI_HIGHLIGHT_LLM_RESPONSE_END", reply->content);
  BRELVO_TRY(std::vector<LlmHighlight> candidates, parse_highlight_response(reply->content, locale_of(request)));
  ChunkHighlights out;
  // The model's candidates are checked against this chunk's segments, not the whole transcript,
  // while the excluded ranges are those of the full request.
  out.highlights = seg::normalize_highlights(candidates, request.segments, request.excluded_ranges);
  out.tokens = reply->total_tokens;
  out.input_tokens = reply->prompt_tokens;
  out.output_tokens = reply->completion_tokens;
  kHighlightLog.info("AI highlight normalization completed: llm_highlight_count={} selected_highlight_count={} "
                     "selected={}",
                     candidates.size(), out.highlights.size(), compact_list(out.highlights));
  return out;
}

namespace {

Result<IdentifyHighlightsResult> run_highlight_chunks(const IdentifyHighlightsRequest& request,
                                                      const ProgressCallback& progress) {
  const std::size_t n = request.segments.size();
  // Rounds up so that a partial last chunk counts: if kChunkSegments were 100, 250 segments would
  // give 349 / 100 = 3 chunks.
  const std::size_t count = (n + kChunkSegments - 1) / kChunkSegments;
  const auto total = static_cast<std::uint32_t>(std::min<std::size_t>(count, 0xFFFFFFFFu));
  const std::optional<std::string_view> locale = locale_of(request);

  // Keeps the chunk's number beside its future, because positions in the vector shift as finished
  // calls are erased.
  struct Running {
    std::size_t index;
    std::future<Result<ChunkHighlights>> future;
  };
  std::vector<Running> running;
  // However the run ends, the calls still under way are stopped and ended
  // before it answers, so none goes on calling the endpoint afterwards.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // Must be declared after the vector it refers to, so that it is destroyed first and the futures
  // still exist when it waits. The flag is set before waiting; otherwise an early error would sit
  // through the full length of the remaining calls.
  struct StopCalls {
    std::atomic<bool>& answered;
    std::vector<Running>& running;
    ~StopCalls() {
      answered.store(true);
      for (Running& r : running) r.future.wait();
    }
  } stop_calls{*answered, running};
  std::vector<std::pair<std::size_t, ChunkHighlights>> done;
  std::size_t next = 0;
  // Callers check next < count first, since the segment range is computed without a check of its
  // own. With chunks of 100 and 250 segments, index 2 covers 200 up to but not including 250.
  auto start_next = [&] {
    const std::size_t i = next++;
    // Each chunk gets its own copy of its segments and of the settings.
    auto chunk = std::make_shared<IdentifyHighlightsRequest>(request);
    const std::size_t b = i * kChunkSegments, e = std::min(n, b + kChunkSegments);
    chunk->segments.assign(request.segments.begin() + static_cast<std::ptrdiff_t>(b),
                           request.segments.begin() + static_cast<std::ptrdiff_t>(e));
    // The task shares ownership of both the chunk request and the flag, so the raw pointer it
    // passes on stays valid for the whole call.
    running.push_back({i, runtime().spawn_blocking_future(
                              [chunk, answered] { return detect_chunk_highlights(*chunk, answered.get()); })});
  };
  while (next < count && running.size() < kMaxRunningChunks) start_next();
  while (!running.empty()) {
    std::optional<std::size_t> ready;
    // Polls every future without blocking and takes the first that is ready. When none is, it
    // sleeps on the front one for at most 20 ms, so a later chunk that finishes earlier is still
    // noticed soon.
    while (!ready) {
      for (std::size_t k = 0; k < running.size() && !ready; ++k)
        if (running[k].future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) ready = k;
      if (!ready) running.front().future.wait_for(std::chrono::milliseconds(20));
    }
    // Taken out of the vector before get(), which leaves a future invalid; the destructor above
    // may only wait on valid ones.
    Running finished = std::move(running[*ready]);
    running.erase(running.begin() + static_cast<std::ptrdiff_t>(*ready));
    // A placeholder that is never read: get() replaces it, or one of the handlers returns. An
    // exception thrown inside the task resurfaces at get() and is turned into an ordinary error
    // result.
    Result<ChunkHighlights> out = err(std::string());
    try {
      out = finished.future.get();
    } catch (const std::exception& e) {
      return err(highlight_error("ai_highlights.error.chunk_task_failed", locale, e.what()));
    } catch (...) {
      return err(highlight_error("ai_highlights.error.chunk_task_failed", locale, "unknown failure"));
    }
    // An error ends the run; the calls still in flight are stopped and
    // their results dropped.
    if (!out) return err(out.error());
    done.emplace_back(finished.index, std::move(*out));
    // Runs on the caller's thread and counts finished chunks in completion order, so the number
    // says how many are done, not which.
    if (progress) progress(static_cast<std::uint32_t>(done.size()), total);
    if (next < count) start_next();
  }
  // Chunks finish in any order, so they are put back in transcript order before merging. If chunk
  // 1 ends before chunk 0, its highlights still follow those of chunk 0.
  std::stable_sort(done.begin(), done.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  IdentifyHighlightsResult result;
  result.chunk_count = total;
  for (auto& [index, chunk] : done) {
    for (auto& h : chunk.highlights) result.highlights.push_back(std::move(h));
    result.tokens = add_saturating(result.tokens, chunk.tokens);
    result.input_tokens = add_saturating(result.input_tokens, chunk.input_tokens);
    result.output_tokens = add_saturating(result.output_tokens, chunk.output_tokens);
  }
  // Stable, so highlights with the same start keep their chunk order and their order within the
  // chunk.
  std::stable_sort(result.highlights.begin(), result.highlights.end(),
                   [](const NormalizedHighlight& a, const NormalizedHighlight& b) { return a.start < b.start; });
  return result;
}

}  // namespace

Result<IdentifyHighlightsResult> identify_highlights(const IdentifyHighlightsRequest& request,
                                                     const ProgressCallback& progress) {
  const std::optional<std::string_view> locale = locale_of(request);
  // Checked before a task is started, so an empty transcript leaves no task open on the server.
  if (request.segments.empty()) return err(highlight_text("ai_highlights.error.transcript_required", locale));
  const std::string task_type = request.task_type.value_or("identify_highlights");
  const std::optional<std::string> token = non_empty(request.auth_token);
  std::optional<std::string> task_id;
  if (!request.use_custom_llm_endpoint) {
    // A failure to start the task returns at once, before any model call is made.
    BRELVO_TRY(std::string id, ai_task::start_task(token.value_or(""), task_type, request.model));
    task_id = std::move(id);
  }
  const auto began = std::chrono::steady_clock::now();
  kHighlightLog.info("AI transcript highlight detection started: segment_count={} model={}", request.segments.size(),
                     request.model);
  auto result = run_highlight_chunks(request, progress);
  // Taken before the task is reported, so the time spent on that report is not counted.
  const auto elapsed = std::chrono::steady_clock::now() - began;
  if (task_id && token) {
    if (result) {
      nlohmann::json doc;
      // The list is written as JSON text and parsed back to get a document value; if parsing
      // fails, an empty array is sent instead.
      doc["highlights"] = json::parse(compact_list(result->highlights)).value_or(json::Value::array());
      // Whole seconds only, so a run of 59.9 s is reported as 59. The outcome of either report is
      // discarded and never alters the result handed to the caller.
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
      (void)ai_task::complete_task(*token, *task_id, task_type, {doc}, request.model, result->chunk_count,
                                   result->input_tokens, result->output_tokens,
                                   static_cast<std::uint32_t>(std::min<long long>(secs, 0xFFFFFFFFLL)));
    } else {
      (void)ai_task::fail_task(*token, *task_id, result.error());
    }
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (result)
    kHighlightLog.info("AI transcript highlight detection completed: highlight_count={} elapsed_ms={}",
                       result->highlights.size(), ms);
  else
    kHighlightLog.error("AI transcript highlight detection failed: elapsed_ms={} error={}", ms, result.error());
  return result;
}

}  // namespace brelvo::ai_identify_highlights
