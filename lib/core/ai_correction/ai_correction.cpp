/*
 * Runs one transcript through the LLM and merges what comes back. correct_subtitles cuts the
 * segments into batches, worker threads turn each batch into prompts, a call and a checked edit
 * list, and the calling thread collects those lists through a mutex-guarded queue. Only after
 * every worker is joined are the edits applied to a copy of the segments and the word texts
 * re-aligned, so a failed run gives no partial outcome. Edit positions refer to the segment text
 * as it was sent, which is why edits of a segment may not overlap and are applied from the back.
 */
#include "core/ai_correction/ai_correction.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/thread_start.hpp"
#include "locales/locales.hpp"
#include "servers/ai_task.hpp"
#include "servers/llm.hpp"

namespace brelvo::ai_correction {
namespace {

const log::Target kCorrectionLog{"brelvo::ai_correction"};

// JSON has no form for NaN or infinity, so such a time becomes null.
json::Value time_value(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(nullptr); }

// An absent value keeps its key with null instead of dropping the key.
template <class T>
json::Value optional_value(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

// Adds in 64 bits, where two 32-bit values cannot overflow, then caps: 4294967290 + 10 gives
// 4294967295 instead of wrapping to 4.
std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = static_cast<std::uint64_t>(a) + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

std::string cancelled_text() { return locales::message("ai_correction.detail_40"); }

// A request without a flag (null pointer) can't be cancelled.
bool cancelled(const CorrectionRequest& r) { return r.cancel && r.cancel->load(); }

// Every character position of `needle` in `hay`, overlapping ones included.
std::vector<std::size_t> occurrences(const std::u32string& hay, const std::u32string& needle) {
  std::vector<std::size_t> out;
  // An empty needle would match at every position, so it counts as not found.
  if (needle.empty() || needle.size() > hay.size()) return out;
  // Searching on from pos + 1 rather than past the match is what finds overlaps: "aa" in "aaa"
  // gives 0 and 1, so the caller sees that the place is ambiguous.
  for (std::size_t pos = hay.find(needle); pos != std::u32string::npos; pos = hay.find(needle, pos + 1)) {
    out.push_back(pos);
  }
  return out;
}

// Strips the reply's white space and its json code fences.
std::string_view clean_reply(std::string_view reply) {
  std::string_view s = text::trim(reply);
  while (s.starts_with("```json")) s.remove_prefix(7);
  while (s.ends_with("```")) s.remove_suffix(3);
  // The second trim takes the line breaks that stood between the fences and the JSON. The result
  // is a view into `reply`, which must outlive it.
  return text::trim(s);
}

// One proposed edit whose fields have the right types; whether the segment exists and the text
// matches is checked later, in parse_correction_batch.
struct ParsedChange {
  std::uint64_t segment_id = 0;
  std::string wrong;
  std::string correct;
};

// Takes whole numbers from 0 up. A float such as 3.0, a string such as "3" and a negative number
// all give nullopt, so a negative id can't wrap round to a huge unsigned one.
std::optional<std::uint64_t> read_segment_id(const json::Value& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  const auto i = v.get<std::int64_t>();
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

// Accepts an edit as an object with the three named keys or as an array of exactly three values in
// the order id, wrong, correct. Extra object keys are ignored; a missing key or a wrong type gives
// nullopt, which costs the caller this one entry and not the batch.
std::optional<ParsedChange> read_change(const json::Value& v) {
  const json::Value* id = nullptr;
  const json::Value* wrong = nullptr;
  const json::Value* correct = nullptr;
  if (v.is_object()) {
    auto a = v.find("segment_id");
    auto b = v.find("wrong");
    auto c = v.find("correct");
    if (a == v.end() || b == v.end() || c == v.end()) return std::nullopt;
    id = &*a;
    wrong = &*b;
    correct = &*c;
  } else if (v.is_array() && v.size() == 3) {
    id = &v[0];
    wrong = &v[1];
    correct = &v[2];
  } else {
    return std::nullopt;
  }
  auto sid = read_segment_id(*id);
  if (!sid || !wrong->is_string() || !correct->is_string()) return std::nullopt;
  return ParsedChange{*sid, wrong->get<std::string>(), correct->get<std::string>()};
}

// What a worker hands to the collecting thread. Batches finish in any order, so `batch` (from 0)
// says where `lists`, one per segment of the batch, belongs in the transcript.
struct BatchResult {
  std::size_t batch = 0;
  std::vector<std::vector<WordCorrection>> lists;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
};

// `stop` (not owned), once set, cancels the batch's LLM call: the run has
// failed and drops what the call would give.
Result<BatchResult> correct_batch(const CorrectionRequest& r, std::size_t batch_no,
                                  const std::vector<SubtitleSegment>& batch, const std::string& system_prompt,
                                  const std::atomic<bool>* stop) {
  // The request's own flag is polled here and again after the call, while the call itself watches
  // `stop`, which is shared by all batches of the run.
  if (cancelled(r)) return err(cancelled_text());
  llm::LlmRequest call;
  call.api_url = r.base_url;
  call.api_key = r.api_key;
  call.model = r.model;
  call.system_prompt = system_prompt;
  call.user_prompt = build_user_prompt(batch);
  call.format = "json";
  call.thinking = true;
  if (!r.custom_supplier) call.auth_token = r.auth_token;
  llm::LlmCallLimits limits;
  limits.cancel = stop;
  BRELVO_TRY(llm::LlmCallResult reply, llm::run_llm_with_audio(call, limits));
  // A cancel that came during the call drops the reply before it is parsed, so the run ends with
  // the cancel text and not with a parse error.
  if (cancelled(r)) return err(cancelled_text());
  BRELVO_TRY(auto lists, parse_correction_batch(reply.content, batch));
  std::size_t accepted = 0;
  for (const auto& l : lists) accepted += l.size();
  kCorrectionLog.info("AI correction batch complete: batch={} segments={} accepted_edits={}", batch_no + 1,
                      batch.size(), accepted);
  return BatchResult{batch_no, std::move(lists), reply.prompt_tokens, reply.completion_tokens};
}

}  // namespace

std::string WordLevel::get_text() const {
  if (text) return *text;
  if (word) return *word;
  return {};
}

json::Value to_json(const WordLevel& w) {
  json::Value v = json::Value::object();
  v["confidence"] = optional_value(w.confidence);
  v["end"] = time_value(w.end);
  v["probability"] = optional_value(w.probability);
  v["start"] = time_value(w.start);
  v["text"] = optional_value(w.text);
  v["word"] = optional_value(w.word);
  return v;
}

json::Value to_json(const SubtitleSegment& s) {
  json::Value v = json::Value::object();
  v["end"] = time_value(s.end);
  v["id"] = s.id;
  v["start"] = time_value(s.start);
  v["text"] = s.text;
  json::Value words = json::Value::array();
  for (const auto& w : s.words) words.push_back(to_json(w));
  v["words"] = std::move(words);
  return v;
}

std::string invalid_result(std::string_view detail) {
  return locales::message_with_args("ai_correction.result_json", {{"detail", std::string(detail)}});
}

std::string build_system_prompt(const std::vector<std::string>& hot_words, std::string_view language,
                                std::string_view manuscript) {
  // Dumping the references as JSON escapes quotes and line breaks in the manuscript, so they stay
  // inside their string values. Empty references are still sent, as "" or [].
  json::Value ref = json::Value::object();
  ref["hot_words"] = hot_words;
  ref["language"] = std::string(language);
  ref["manuscript"] = std::string(manuscript);
  return locales::message("ai_correction.manuscript_prompt") + "\n\n" + locales::message("ai_correction.reference_data") +
         "\n" + json::to_string(ref);
}

// Only id and text are sent; times and words stay here. The reply has to repeat the id, since that
// is how parse_correction_batch finds the segment again.
std::string build_user_prompt(const std::vector<SubtitleSegment>& batch) {
  json::Value list = json::Value::array();
  for (const auto& s : batch) {
    json::Value item = json::Value::object();
    item["id"] = s.id;
    item["text"] = s.text;
    list.push_back(std::move(item));
  }
  json::Value doc = json::Value::object();
  doc["segments"] = std::move(list);
  return json::to_string(doc);
}

Result<std::vector<std::vector<WordCorrection>>> parse_correction_batch(std::string_view reply,
                                                                        const std::vector<SubtitleSegment>& segments) {
  const std::string_view cleaned = clean_reply(reply);
  // With exceptions turned off, malformed JSON comes back as a discarded value and is handled like
  // the other shape errors below.
  json::Value doc = json::Value::parse(cleaned, nullptr, false);
  std::string problem;
  if (doc.is_discarded()) {
    problem = "expected a JSON value";
  } else if (!doc.is_object()) {
    problem = "expected an object";
  } else if (auto it = doc.find("corrections"); it == doc.end()) {
    problem = "missing field `corrections`";
  } else if (!it->is_array()) {
    problem = "`corrections` is not a list";
  }
  // A reply of the wrong overall shape fails the whole batch, whereas a bad single entry further
  // down is only logged and skipped.
  if (!problem.empty()) {
    kCorrectionLog.warn("AI correction response validation failed: kind={} detail={}", "json", problem);
    return err(invalid_result(problem));
  }
  const json::Value& entries = doc["corrections"];
  kCorrectionLog.info("AI correction response: proposed_edits={}", entries.size());

  // Decoded once, so positions count characters and not UTF-8 bytes. These texts are not changed
  // while edits are accepted: each edit is matched against the original, never against the result
  // of an earlier one.
  std::vector<std::u32string> texts;
  texts.reserve(segments.size());
  for (const auto& s : segments) texts.push_back(text::decode(s.text));
  std::vector<std::vector<WordCorrection>> lists(segments.size());

  for (std::size_t entry = 0; entry < entries.size(); ++entry) {
    auto change = read_change(entries[entry]);
    if (!change) {
      kCorrectionLog.warn("AI correction item skipped: entry={} reason=invalid-fields", entry);
      continue;
    }
    const std::uint64_t sid = change->segment_id;
    // If two segments of the batch share an id, the first one takes the edit.
    auto seg = std::find_if(segments.begin(), segments.end(), [sid](const SubtitleSegment& s) { return s.id == sid; });
    if (seg == segments.end()) {
      kCorrectionLog.warn("AI correction item skipped: entry={} segment_id={} reason=unknown-segment", entry, sid);
      continue;
    }
    const std::size_t k = static_cast<std::size_t>(seg - segments.begin());
    // Rewritten before the checks, so that both the comparison with `wrong` and the stored edit
    // use the final replacement.
    change->correct = text::outside_text(change->correct);
    // An edit can't insert at a bare position or delete text: `wrong` must not be empty and the
    // replacement must hold more than white space.
    if (change->wrong.empty() || text::trim(change->correct).empty() || change->wrong == change->correct) {
      kCorrectionLog.warn("AI correction item skipped: entry={} segment_id={} reason=empty-or-unchanged", entry, sid);
      continue;
    }
    const std::u32string wrong = text::decode(change->wrong);
    if (wrong.size() > texts[k].size()) {
      kCorrectionLog.warn("AI correction item skipped: entry={} segment_id={} reason=missing-source", entry, sid);
      continue;
    }
    const auto found = occurrences(texts[k], wrong);
    // No match means the quoted text isn't there; several mean that the place is unclear. Either
    // way nothing is guessed and the edit is dropped.
    if (found.size() != 1) {
      kCorrectionLog.warn("AI correction item skipped: entry={} segment_id={} source_matches={}", entry, sid,
                          found.size());
      continue;
    }
    const auto start = static_cast<std::uint32_t>(found[0]);
    const auto end = static_cast<std::uint32_t>(found[0] + wrong.size());
    // Ranges are half-open, so neighbours may touch: after 2..4 is accepted, 4..6 passes and 3..5
    // is refused. Of two overlapping edits, the one listed first in the reply wins.
    const bool overlaps = std::any_of(lists[k].begin(), lists[k].end(),
                                      [&](const WordCorrection& o) { return start < o.end && end > o.start; });
    if (overlaps) {
      kCorrectionLog.warn("AI correction item skipped: entry={} segment_id={} reason=overlap", entry, sid);
      continue;
    }
    lists[k].push_back(WordCorrection{change->wrong, change->correct, start, end});
  }
  bool any = false;
  for (auto& l : lists) {
    // The reply may list edits in any order, but apply_word_corrections_to_text needs them by
    // start.
    std::stable_sort(l.begin(), l.end(), [](const WordCorrection& a, const WordCorrection& b) { return a.start < b.start; });
    any = any || !l.empty();
  }
  // An empty `corrections` list is a valid answer meaning nothing to fix. Proposals that were all
  // refused are an error instead, and this fails the batch.
  if (!entries.empty() && !any) return err(locales::message("ai_correction.result_rejected"));
  return lists;
}

std::string apply_word_corrections_to_text(std::string_view text_in, const std::vector<WordCorrection>& corrections) {
  std::u32string chars = text::decode(text_in);
  // Goes from the last edit to the first, so a replacement of another length never shifts a range
  // still to come. In "cat dog", replacing 0..3 by "horse" first would move "dog" from 4..7 to
  // 6..9.
  for (auto it = corrections.rbegin(); it != corrections.rend(); ++it) {
    // Clamping keeps the range inside the text even for offsets beyond its end, so replace() can't
    // throw out_of_range.
    const std::size_t start = std::min<std::size_t>(it->start, chars.size());
    const std::size_t end = std::clamp<std::size_t>(it->end, start, chars.size());
    chars.replace(start, end - start, text::decode(it->correct));
  }
  return text::encode(chars);
}

// Maps every boundary between old characters to a boundary in the new text, and the results never
// decrease. Characters common to both texts are paired first and the gaps between pairs are shared
// out in proportion. Time and memory grow with the product of the lengths: 500 by 500 characters
// take about 1 MB for the table.
std::vector<std::size_t> align_char_boundaries(std::u32string_view old_chars, std::u32string_view new_chars) {
  const std::size_t n = old_chars.size();
  const std::size_t m = new_chars.size();
  const std::size_t w = m + 1;
  // L[i * w + j] is the length of the longest common subsequence of the old text from i and the
  // new text from j. The extra row and column of zeros stand for the empty tails, so the loops
  // fill the table from the back.
  std::vector<std::uint32_t> L((n + 1) * w, 0);
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      L[i * w + j] = old_chars[i] == new_chars[j] ? L[(i + 1) * w + j + 1] + 1
                                                  : std::max(L[(i + 1) * w + j], L[i * w + j + 1]);
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  std::size_t i = 0;
  std::size_t j = 0;
  // Walks the table forwards and collects the matched pairs. On a tie the old character is skipped
  // first, which keeps the result deterministic.
  while (i < n && j < m) {
    if (old_chars[i] == new_chars[j]) {
      pairs.emplace_back(i, j);
      ++i;
      ++j;
    } else if (L[(i + 1) * w + j] < L[i * w + j + 1]) {
      ++j;
    } else {
      ++i;
    }
  }
  // The pair of both ends closes the last gap, so the loop below also covers what follows the last
  // match.
  pairs.emplace_back(n, m);

  std::vector<std::size_t> map(n + 1, 0);
  std::size_t g = 0;
  std::size_t d = 0;
  // g and d are the old and new positions just after the previous pair. For "abcd" to "aXd" the
  // pairs are (0,0), (3,2) and (4,3); the gap "bc" against "X" gives map[1] = 1, map[2] = 1 + 1 *
  // 1 / 2 = 1 and map[3] = 2, so the map is 0, 1, 1, 2, 3.
  for (const auto& [e, p] : pairs) {
    if (e > g) {
      // A pair's new position never lies before d: the walk only moves on.
      const std::size_t span = p >= d ? p - d : 0;
      for (std::size_t k = 0; k <= e - g; ++k) map[g + k] = d + k * span / (e - g);
    } else if (e == g) {
      // Nothing old was removed here, so new characters between two pairs go to the old character
      // before them: "ab" to "aXb" gives 0, 2, 3, and "a" becomes "aX".
      map[g] = p;
    }
    if (e != n) {
      g = e + 1;
      d = p + 1;
      map[g] = d;
    }
  }
  // Pins both ends so that the whole new text is covered; characters inserted at the very front go
  // to the first old character.
  map[0] = 0;
  map[n] = m;
  return map;
}

// Shares the segment's text out among its words and leaves their times alone. Words are joined
// without separators, so for the words "hi" and "you" and the text "hi you" the space goes to the
// first word, "hi ".
SubtitleSegment sync_word_texts(SubtitleSegment segment) {
  if (segment.words.empty()) return segment;
  std::u32string old_chars;
  std::vector<std::size_t> lengths;
  lengths.reserve(segment.words.size());
  for (const auto& w : segment.words) {
    const std::u32string t = text::decode(w.get_text());
    lengths.push_back(t.size());
    old_chars += t;
  }
  const std::u32string new_chars = text::decode(segment.text);
  // Without any old characters there is nothing to align to, and with equal texts the words
  // already fit; both leave the segment untouched.
  if (old_chars.empty() || old_chars == new_chars) return segment;
  const auto map = align_char_boundaries(old_chars, new_chars);
  std::size_t i = 0;
  for (std::size_t k = 0; k < segment.words.size(); ++k) {
    // Each word takes the new text between its two mapped boundaries. With the map 0, 1, 1, 2, 3,
    // the words "ab" and "cd" become "a" and "Xd". A word can end up empty, but it stays in the
    // list with its times.
    const std::size_t from = map[i];
    const std::size_t to = std::max(from, map[i + lengths[k]]);
    std::string t = text::encode(std::u32string_view(new_chars).substr(from, to - from));
    // Both fields are set, so get_text and readers of `word` see the same text.
    segment.words[k].text = t;
    segment.words[k].word = std::move(t);
    i += lengths[k];
  }
  return segment;
}

Result<CorrectionOutcome> correct_subtitles(const CorrectionRequest& r) {
  if (r.segments.empty()) return err(locales::message("ai_correction.transcript"));
  const auto began = std::chrono::steady_clock::now();
  std::optional<std::string> ai_task_id;
  // From here on the server holds an open task, so the later exits for a failed batch, an
  // exception or a missing worker report it as failed.
  if (!r.custom_supplier) {
    BRELVO_TRY(std::string id, ai_task::start_task(r.auth_token, "correction", r.model));
    ai_task_id = std::move(id);
  }
  const std::string system_prompt = build_system_prompt(r.hot_words, r.language, r.manuscript);

  std::vector<std::vector<SubtitleSegment>> batches;
  // 65 segments give batches of 30, 30 and 5. Each batch but the last is full, which the index
  // arithmetic on collecting relies on.
  for (std::size_t at = 0; at < r.segments.size(); at += kBatchSize) {
    const std::size_t to = std::min(r.segments.size(), at + kBatchSize);
    batches.emplace_back(r.segments.begin() + static_cast<std::ptrdiff_t>(at),
                         r.segments.begin() + static_cast<std::ptrdiff_t>(to));
  }
  const std::size_t total = batches.size();

  // Up to three workers take the batches in order; their results are
  // handled here one at a time in the order they finish. After the first
  // failure no further batch starts, and the calls of the batches in flight
  // are cancelled; their results are dropped.
  struct Shared {
    // Guards the plain fields here while workers run. `calls_stop` is atomic because the LLM calls
    // read it without the lock.
    std::mutex mu;
    std::condition_variable cv;
    std::size_t next = 0;
    bool stop = false;
    std::atomic<bool> calls_stop{false};
    std::deque<Result<BatchResult>> done;
    // What a batch or the progress callback threw (out of memory): it
    // stops the run like a failure and reaches the caller once every
    // worker is joined.
    std::exception_ptr thrown;
  } shared;
  // Must be called with `mu` held, since `stop` is a plain bool that the workers read under that
  // lock.
  auto halt = [&] {
    shared.stop = true;
    shared.calls_stop.store(true);
  };
  auto work = [&] {
    // An exception that left a thread's function would end the process through std::terminate, so
    // everything is caught here and handed over in `thrown`. The first one is kept.
    try {
      for (;;) {
        std::size_t b = 0;
        {
          // The lock covers only the claim of a batch number; the LLM call runs outside it, or the
          // batches would go one after another.
          std::lock_guard lock(shared.mu);
          if (shared.stop || shared.next >= total) return;
          b = shared.next++;
        }
        Result<BatchResult> res = correct_batch(r, b, batches[b], system_prompt, &shared.calls_stop);
        std::lock_guard lock(shared.mu);
        shared.done.push_back(std::move(res));
        shared.cv.notify_all();
      }
    } catch (...) {
      std::lock_guard lock(shared.mu);
      if (!shared.thrown) shared.thrown = std::current_exception();
      halt();
      shared.cv.notify_all();
    }
  };
  // What ended the run by an exception, for the server's task record.
  auto thrown_text = [](const std::exception_ptr& thrown) {
    // std::bad_alloc is caught before its base std::exception, so it falls through to the fixed
    // text below instead of giving its what().
    try {
      std::rethrow_exception(thrown);
    } catch (const std::bad_alloc&) {
    } catch (const std::exception& e) {
      return std::string(e.what());
    } catch (...) {
    }
    return std::string("out of memory");
  };
  // Room for every worker before the first starts; a start that fails
  // after the first leaves the batches to the workers that did start.
  std::vector<std::thread> workers;
  workers.reserve(std::min(total, kMaxBatchesInFlight));
  for (std::size_t k = 0; k < std::min(total, kMaxBatchesInFlight); ++k) {
    try {
      thread_start::before_start();
      workers.emplace_back(work);
    } catch (const std::exception&) {
      // No thread (or no memory for one). Without any worker the run ends
      // here, and the server's task with it: left open, it would count as
      // running for ever.
      if (workers.empty()) {
        if (ai_task_id) (void)ai_task::fail_task(r.auth_token, *ai_task_id, thrown_text(std::current_exception()));
        throw;
      }
      break;
    }
  }

  CorrectionOutcome outcome;
  outcome.corrections.assign(r.segments.size(), {});
  std::optional<std::string> failure;
  std::size_t finished = 0;
  while (finished < total && !failure) {
    std::unique_lock lock(shared.mu);
    // Waking on `thrown` too matters: a worker that threw pushes no result, and waiting for the
    // queue alone could last for ever.
    shared.cv.wait(lock, [&] { return !shared.done.empty() || shared.thrown; });
    if (shared.thrown) break;
    Result<BatchResult> res = std::move(shared.done.front());
    shared.done.pop_front();
    if (!res) {
      halt();
      failure = res.error();
      break;
    }
    // Released before the callback runs, so a slow one doesn't keep workers from queueing results
    // or taking batches. Its exception handler below takes the lock again for the same reason.
    lock.unlock();
    for (std::size_t k = 0; k < res->lists.size(); ++k) {
      // The fifth segment (k = 4) of batch 2 lands at 2 * 30 + 4 = 64, whatever order the batches
      // finish in.
      outcome.corrections[res->batch * kBatchSize + k] = std::move(res->lists[k]);
    }
    ++finished;
    ++outcome.calls;
    outcome.input_tokens = add_saturating(outcome.input_tokens, res->input_tokens);
    outcome.output_tokens = add_saturating(outcome.output_tokens, res->output_tokens);
    if (r.progress) {
      // Called on the thread of correct_subtitles. `finished` counts completed batches, not the
      // number of the batch just done. An exception must not leave this loop directly, as
      // destroying joinable threads would end the process.
      try {
        r.progress(finished, total,
                   static_cast<float>(static_cast<double>(finished) / static_cast<double>(total) * 100.0));
      } catch (...) {
        std::lock_guard hold(shared.mu);
        if (!shared.thrown) shared.thrown = std::current_exception();
        halt();
        break;
      }
    }
  }
  // The workers use `shared`, `batches` and the prompt by reference, so no path may leave the
  // function before this point once a worker runs. After the joins `shared` can be read without
  // the lock.
  for (auto& t : workers) t.join();
  if (shared.thrown) {
    if (ai_task_id) (void)ai_task::fail_task(r.auth_token, *ai_task_id, thrown_text(shared.thrown));
    std::rethrow_exception(shared.thrown);
  }
  if (failure) {
    if (ai_task_id) (void)ai_task::fail_task(r.auth_token, *ai_task_id, *failure);
    return err(*failure);
  }

  // The request stays as it was; edits go into this copy.
  outcome.segments = r.segments;
  for (std::size_t k = 0; k < outcome.segments.size(); ++k) {
    if (outcome.corrections[k].empty()) continue;
    outcome.segments[k].text = apply_word_corrections_to_text(outcome.segments[k].text, outcome.corrections[k]);
    // Counts segments with at least one edit, not single edits.
    ++outcome.changed;
  }
  // Runs for every segment, also those without edits, so words that didn't add up to their
  // segment's text before are aligned as well.
  for (auto& s : outcome.segments) s = sync_word_texts(std::move(s));

  if (ai_task_id) {
    std::vector<json::Value> segs;
    segs.reserve(outcome.segments.size());
    for (const auto& s : outcome.segments) segs.push_back(to_json(s));
    BRELVO_TRY(bool accepted, ai_task::complete_task(r.auth_token, *ai_task_id, "correction", segs, r.model,
                                                     outcome.calls, outcome.input_tokens, outcome.output_tokens, 0));
    (void)accepted;
  }
  // Covers the start and completion calls to the task service as well as the batches.
  outcome.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return outcome;
}

}  // namespace brelvo::ai_correction
