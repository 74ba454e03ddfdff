/*
 * Gets corrections to a media file's stored transcript from a language model or an outside AI
 * agent, and applies the ones the caller selects. Both routes check the proposals with build_rows
 * and end in write_pending, which saves the review rows with a snapshot of the transcript; the
 * transcript itself does not change before apply_ai_correction. That call compares the snapshot
 * with what is stored now, then updates text, words, marks, vectors and search documents. Agent
 * sessions live in a mutex-guarded map keyed by the session file's path, so prepare must come
 * before read or import, and a successful import ends the session.
 */
#include "commands/ai_correction/ai_correction_commands.hpp"

#include <algorithm>
#include <optional>
#include <charconv>
#include <map>
#include <mutex>
#include <chrono>
#include <set>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "bindings/registry.hpp"
#include "commands/task_queue/task_commands.hpp"
#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "core/ai_settings/llm_endpoint.hpp"
#include "core/stores/config_store.hpp"
#include "core/task_queue/events.hpp"
#include "core/task_queue/progress.hpp"
#include "core/task_queue/task_execution.hpp"
#include "core/transcription/services.hpp"
#include "core/transcription/subtitle_vectors.hpp"
#include "core/transcripts/search_documents.hpp"
#include "core/transcripts/stored_transcripts.hpp"
#include "core/transcripts/transcript_helpers.hpp"
#include "core/workspace/workspace_file.hpp"
#include "core/workspace/workspace_paths.hpp"
#include "locales/locales.hpp"
#include "models/db/database.hpp"
#include "models/db/sqlite.hpp"
#include "models/db/vec_db.hpp"
#include "models/subtitle_embeddings/subtitle_embeddings.hpp"
#include "models/transcripts/transcripts.hpp"
#include "models/workspace/workspace.hpp"
#include "servers/ai_task.hpp"

namespace brelvo::commands::ai_correction {

namespace engine = ::brelvo::ai_correction;
namespace tq = ::brelvo::task_queue;

namespace {

// A correction file holds one transcript and its review: far below this.
constexpr std::size_t kMaxCorrectionFileBytes = std::size_t{64} << 20;

const log::Target kLog{"brelvo::ai_correction"};

// Exact model names accepted for the maker's supplier; enqueue_ai_correction_task checks them
// before anything is queued. Models of other suppliers are checked against their own settings
// entry in resolve_provider instead.
constexpr std::string_view kAllowedMakerModels[] = {"claude-haiku-5.5", "qwen3.8-omni-flash"};

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// `media` must begin with `root`, since the root is cut off by length alone and substr throws when
// `media` is shorter. With root "/w/show", "/w/show/day1\a.mp4" loses its first seven characters,
// then the leading slash, and becomes "day1/a.mp4".
std::string relative_to_root(std::string_view root, std::string_view media) {
  std::string_view rest = media.substr(root.size());
  while (rest.starts_with('/') || rest.starts_with('\\')) rest.remove_prefix(1);
  std::string rel(rest);
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return rel;
}

// Compares path strings only and resolves nothing on disk, so the media path must be spelled with
// the same prefix as the stored workspace path.
Result<std::string> relative_path_for(const std::filesystem::path& app_database, std::int32_t workspace_id,
                                      const std::string& media) {
  BRELVO_TRY(models::workspace::WorkspaceRecord ws, models::workspace::load_workspace(app_database, workspace_id));
  const std::string_view m = media;
  // A plain prefix is not enough: for root "/w/show" the path "/w/show2/a.mp4" also starts with
  // it, but its character at index 7 is "2" and not a separator, so it is refused. The size test
  // comes first so that the index stays within the string.
  const bool inside = m.starts_with(ws.local_path) && (m.size() == ws.local_path.size() || ws.local_path.ends_with('/') ||
                                                       m[ws.local_path.size()] == '/' || m[ws.local_path.size()] == '\\');
  if (!inside) return err(failure("prefix not found"));
  return relative_to_root(ws.local_path, media);
}

std::vector<std::string> read_hot_words(const std::optional<json::Value>& settings) {
  std::vector<std::string> out;
  if (!settings || !settings->is_object()) return out;
  auto it = settings->find("hotwords");
  if (it == settings->end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    // One entry that is not a string discards the whole list, including the words already
    // gathered; the correction then runs without hot words.
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Where a correction request goes and with which key. `custom` marks an endpoint from the user's
// own settings, for which run_ai_correction_task leaves the account token out of the request.
struct Provider {
  std::string base_url;
  std::string api_key;
  bool custom = false;
};

// Finds the endpoint for the chosen supplier. The maker's entry counts as enabled unless the
// settings say otherwise, while any other supplier needs an entry with "enabled" set to true that
// also lists the model.
Result<Provider> resolve_provider(const AppContext& app, const CorrectionParameters& p) {
  BRELVO_TRY(std::optional<json::Value> stored, config_store::get_config_value(app, "model_supplier"));
  const json::Value list = stored && stored->is_array() ? *stored : json::Value::array();
  if (p.supplier_id == kMakerSupplierId) {
    for (const auto& e : list) {
      if (!e.is_object()) continue;
      auto id = e.find("supplier_id");
      auto en = e.find("enabled");
      // Only an explicit false blocks the maker's service; a missing entry, a missing flag or a
      // flag that is not a boolean lets it through.
      if (id != e.end() && *id == kMakerSupplierId && en != e.end() && en->is_boolean() && !en->get<bool>()) {
        return err(error("supplier"));
      }
    }
    BRELVO_TRY(std::string base, ai_task::get_public_api_base_url());
    if (text::trim(base).empty()) return err(error("invalid"));
    while (base.ends_with('/')) base.pop_back();
    // Trailing slashes were stripped above, so the join gives exactly one slash. The account token
    // serves as the key here.
    return Provider{base + "/api/zebone-llm/v1", p.auth_token, false};
  }
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    auto id = e.find("supplier_id");
    auto en = e.find("enabled");
    // A disabled entry is passed over, so a later entry with the same id can still be chosen.
    if (id == e.end() || *id != p.supplier_id || en == e.end() || !en->is_boolean() || !en->get<bool>()) continue;
    auto models = e.find("models");
    bool has_model = false;
    if (models != e.end() && models->is_array()) {
      for (const auto& m : *models) has_model = has_model || (m.is_string() && m.get<std::string>() == p.model);
    }
    auto url = e.find("api_url");
    // The first enabled entry with this id decides: if it lacks the model or a non-blank URL, the
    // search ends with an error and does not go on to the next entry.
    if (!has_model || url == e.end() || !url->is_string() || text::trim(url->get<std::string>()).empty()) {
      return err(error("supplier"));
    }
    // The key: the entry's own, or the secret store's record it names. An
    // endpoint without one (a model server on this computer) is called with
    // no credentials at all.
    BRELVO_TRY(std::string key, brelvo::ai_settings::supplier_api_key(app, e));
    return Provider{url->get<std::string>(), key, true};
  }
  return err(error("supplier"));
}

// Loads one review file. A read failure, the size limit included, and a malformed record both come
// back as the localised failure text.
Result<PendingCorrection> read_pending(const std::filesystem::path& path) {
  auto bytes = files::read_file(path, kMaxCorrectionFileBytes);
  if (!bytes) return err(failure(bytes.error()));
  auto pending = json::read_record<PendingCorrection>(*bytes);
  if (!pending) return err(failure(pending.error()));
  return std::move(*pending);
}

// Sort key for list_pending_ai_corrections. The whole id must be a number, with one leading plus
// removed because from_chars does not accept it: "+12" gives 12, while "12a" or an overflowing
// number gives 0 and sorts ahead of the positive ids.
std::int64_t task_id_order(std::string_view id) {
  std::int64_t v = 0;
  std::string_view s = id;
  if (s.starts_with('+')) s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// Serialised form used as an equality test between a review's snapshot and the stored transcript,
// so a difference in any field the record writes counts as a change.
std::string segments_json(const StoredTranscriptRecord& t) { return json::write_record(t.segments); }

// A UTF-16 offset of the old text through the segment's edits.
std::size_t map_mark_offset(std::size_t offset, const std::vector<SegmentCorrectionUpdate::Edit>& edits, bool to_end) {
  std::vector<models::transcripts::TextCorrection> cs;
  cs.reserve(edits.size());
  // Start and end are UTF-16 positions in the old text and the length is that of the new text, as
  // build_updates fills them; mark offsets use the same units, so nothing is converted here.
  for (const auto& e : edits) cs.push_back({e.start, e.end, e.replacement_len});
  return models::transcripts::corrected_offset(offset, cs, to_end);
}

// Moves one table's marks for a segment onto its corrected text: read them all, park them out of
// the way, then write each at its new place or delete it. It must run inside the caller's
// transaction, because a failure midway leaves marks parked at negative offsets until the
// rollback.
Status remap_marks(db::Connection& conn, std::string_view table, const SegmentCorrectionUpdate& u, std::int64_t now) {
  struct Mark {
    std::int64_t id, start, end;
  };
  std::vector<Mark> marks;
  {
    BRELVO_TRY(auto st, conn.prepare("SELECT id, start_offset, end_offset FROM " + std::string(table) +
                                     " WHERE segment_id = ?1 ORDER BY id"));
    BRELVO_CHECK(st.bind(1, static_cast<std::int64_t>(u.segment_id)));
    BRELVO_CHECK(st.for_each([&](const db::Row& r) { marks.push_back({r.i64(0), r.i64(1), r.i64(2)}); }));
  }
  if (marks.empty()) return ok_status();
  // Each mark first goes to a negative place of its own. Suppose marks at 3 to 5 and 5 to 7 both
  // move right by two: the first would land on the second's old place, and if the table forbids
  // two marks at one place, OR IGNORE would skip it and the code below would delete it.
  BRELVO_CHECK(conn.execute("UPDATE " + std::string(table) +
                                " SET start_offset = -id, end_offset = -id WHERE segment_id = ?1",
                            static_cast<std::int64_t>(u.segment_id)));
  const std::size_t len16 = text::utf16_len(u.new_text);
  for (const Mark& m : marks) {
    // A stored negative offset is raised to 0 first, because casting it straight to size_t would
    // wrap to a huge position. The last argument tells a mark's start (false) from its end (true).
    const std::size_t ns = map_mark_offset(static_cast<std::size_t>(std::max<std::int64_t>(0, m.start)), u.edits, false);
    const std::size_t ne = map_mark_offset(static_cast<std::size_t>(std::max<std::int64_t>(0, m.end)), u.edits, true);
    // A reversed range or one past the end of the new text yields no slice, and the whole apply is
    // refused so that no mark is stored with a text that does not match its offsets.
    auto piece = ne >= ns && ne <= len16 ? text::utf16_slice(u.new_text, ns, ne) : std::nullopt;
    if (!piece) return err(error("invalid"));
    bool updated = false;
    if (ne > ns) {
      auto changed = conn.execute("UPDATE OR IGNORE " + std::string(table) +
                                      " SET start_offset = ?1, end_offset = ?2, text = ?3, updated_at = ?4 WHERE id = ?5",
                                  static_cast<std::int64_t>(ns), static_cast<std::int64_t>(ne), std::string(*piece),
                                  now, m.id);
      if (!changed) return err(models::transcripts::correction_database_error(changed.error()));
      updated = *changed == 1;
    }
    // Reached when the edits left the mark no characters (ne equals ns), or when the update was
    // ignored. In both cases the row still sits at its parked offsets, so it has to go; an ignored
    // update means its new place is already taken.
    if (!updated) {
      auto gone = conn.execute("DELETE FROM " + std::string(table) + " WHERE id = ?1", m.id);
      if (!gone) return err(models::transcripts::correction_database_error(gone.error()));
    }
  }
  return ok_status();
}

}  // namespace

// Runs the same provider lookup the task will use, but discards the endpoint. Whatever the cause,
// the caller gets the one message about a missing endpoint, and the detailed reason goes to the
// log.
Status check_ai_correction_ready(const AppContext& app, const std::string& supplier_id, const std::string& model,
                                 const std::string& auth_token) {
  CorrectionParameters params;
  params.supplier_id = supplier_id;
  params.model = model;
  params.auth_token = auth_token;
  // The maker's service needs the account; the user's own endpoint does not.
  if (supplier_id == kMakerSupplierId && text::trim(auth_token).empty()) {
    return err(brelvo::ai_settings::endpoint_missing_message());
  }
  auto provider = resolve_provider(app, params);
  if (!provider) {
    kLog.info("AI correction has no usable model supplier: {}", provider.error());
    return err(brelvo::ai_settings::endpoint_missing_message());
  }
  return ok_status();
}

// Looks up a fixed message under the "ai_correction." prefix, so error("stale") reads
// "ai_correction.stale".
std::string error(std::string_view name) { return locales::message("ai_correction." + std::string(name)); }

std::string failure(std::string_view detail) {
  return locales::message_with_args("ai_correction.failed", {{"error", std::string(detail)}});
}

std::filesystem::path pending_directory(const AppContext& app) { return app.app_data_dir / "ai-corrections"; }

// Turns a task id into its review file. The name is built from the parsed number and not from the
// given string, so "7", "+7" and "007" all lead to "7.json" and no separator or dot from the id
// reaches the path.
Result<std::filesystem::path> pending_path(const AppContext& app, std::string_view task_id) {
  std::string_view s = task_id;
  const bool plus = s.starts_with('+');
  if (plus) s.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // "+-5" needs its own test, because once the plus is removed from_chars would accept "-5". A
  // plain "-5" parses and is refused by the check for positive numbers below.
  if (s.empty() || (plus && s.starts_with('-')) || ec != std::errc() || p != s.data() + s.size()) {
    return err(failure(ec == std::errc::result_out_of_range ? "number too large to fit in target type"
                                                             : "invalid digit found in string"));
  }
  if (v <= 0) return err(error("invalid"));
  return pending_directory(app) / (std::to_string(v) + ".json");
}

// Converts a stored segment to the engine's form, with milliseconds becoming seconds: 1500 gives
// 1.5. A negative id becomes 0, as the engine's id is unsigned, and a segment without stored words
// gets an empty word list.
engine::SubtitleSegment to_subtitle_segment(const StoredTranscriptSegment& s) {
  engine::SubtitleSegment out;
  out.id = static_cast<std::uint64_t>(std::max(0, s.id));
  out.text = s.text;
  out.start = s.start_ms / 1000.0;
  out.end = s.end_ms / 1000.0;
  if (s.words) {
    for (const auto& w : *s.words) {
      engine::WordLevel wl;
      wl.text = w.word;
      wl.word = w.word;
      wl.start = w.start_ms / 1000.0;
      wl.end = w.end_ms / 1000.0;
      wl.confidence = w.confidence;
      wl.probability = w.confidence;
      out.words.push_back(std::move(wl));
    }
  }
  return out;
}

// Turns the engine's edits into review rows. corrections[k] must belong to segment k, hence the
// size check. Offsets count characters of the decoded text, not bytes, and one bad edit refuses
// the whole result.
Result<std::vector<CorrectionReviewRow>> build_rows(const StoredTranscriptRecord& transcript,
                                                    const std::vector<std::vector<engine::WordCorrection>>& corrections) {
  if (corrections.size() != transcript.segments.size()) return err(error("invalid"));
  std::vector<CorrectionReviewRow> rows;
  for (std::size_t k = 0; k < transcript.segments.size(); ++k) {
    const auto& seg = transcript.segments[k];
    const std::u32string chars = text::decode(seg.text);
    auto edits = corrections[k];
    // Sorted on a copy, so the overlap test below needs to look only at the end of the previous
    // edit.
    std::stable_sort(edits.begin(), edits.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    std::size_t p = 0;
    for (std::size_t index = 0; index < edits.size(); ++index) {
      const auto& e = edits[index];
      // An edit must start at or after the previous one's end, cover at least one character, stay
      // inside the text and quote exactly what stands there. In "a cat sat" an edit of 2 to 5 must
      // name "cat", and the next may start at 5 at the earliest. The range tests come first so
      // that substr is given a valid start.
      if (e.start < p || e.start >= e.end || e.end > chars.size() ||
          text::encode(std::u32string_view(chars).substr(e.start, e.end - e.start)) != e.wrong) {
        return err(error("invalid"));
      }
      p = e.end;
      // An edit that changes nothing gets no row but still uses up its index and its range. If the
      // second of three edits in segment 12 is such a one, the keys are "12:0" and "12:2".
      if (e.wrong == e.correct) continue;
      rows.push_back({std::to_string(seg.id) + ":" + std::to_string(index), seg.id, seg.text, e.wrong, e.correct,
                      e.start, e.end});
    }
  }
  return rows;
}

// Saves a review under its task id, replacing an earlier file for the same id. The folder is made
// on first use.
Status write_pending(const AppContext& app, const PendingCorrection& pending) {
  BRELVO_TRY(std::filesystem::path path, pending_path(app, pending.review.task_id));
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return err(failure(ec.message()));
  if (auto fail = files::replace_file(path, json::write_record(pending))) return err(failure(fail->message));
  return ok_status();
}

// Returns the saved reviews without their transcript snapshots. A missing folder means an empty
// list, but one file that cannot be read or parsed fails the whole call.
Result<std::vector<CorrectionReview>> list_pending_ai_corrections(const AppContext& app) {
  const std::filesystem::path dir = pending_directory(app);
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) return std::vector<CorrectionReview>{};
  std::vector<CorrectionReview> out;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return err(failure(ec.message()));
  for (const auto& entry : it) {
    // The folder is not searched recursively, and the "agent_bridge" subfolder with its session
    // files fails this test, so sessions that are still open do not show up as reviews.
    if (entry.path().extension() != ".json" || !entry.is_regular_file(ec)) continue;
    BRELVO_TRY(PendingCorrection pending, read_pending(entry.path()));
    out.push_back(std::move(pending.review));
  }
  // Compared as numbers, because as text "10" would come before "9".
  std::stable_sort(out.begin(), out.end(), [](const CorrectionReview& a, const CorrectionReview& b) {
    return task_id_order(a.task_id) < task_id_order(b.task_id);
  });
  return out;
}

namespace {

// One accepted edit of a segment's characters: [start, end) becomes `with`.
struct CharEdit {
  std::size_t start;
  std::size_t end;
  std::u32string with;
};

// The word texts after the edits when each edit, cut down to the characters
// it really changes, lies inside one word: that word takes the change and
// every other word keeps its text. A character alignment of the whole text
// cannot tell which word a changed character belongs to when stored words
// leave out the blanks between them ("check" typed as "test" gave "tes" and
// "t the"). None when a word is not found in the text in order, or an edit
// changes more than one word (the alignment shares that out).
std::optional<std::vector<std::string>> words_after_edits(const std::vector<StoredTranscriptWord>& words,
                                                          const std::u32string& chars,
                                                          const std::vector<CharEdit>& edits) {
  // A word's place in the original text together with its current text. Edits change `token`
  // alone; start and end keep their original values, so later steps can go on comparing them with
  // edit offsets.
  struct Placed {
    std::size_t start, end;
    std::u32string token;
  };
  std::vector<Placed> placed;
  // The search goes on from the end of the previous word, so repeated words find successive
  // places: in "the cat the" the second "the" is found at 8 and not at 0.
  std::size_t cursor = 0;
  for (const auto& w : words) {
    std::u32string token = text::decode(text::trim(w.word));
    if (token.empty()) {
      // A blank word gets an empty place, which keeps placed[k] in step with words[k]. The
      // searches below pass over empty tokens, so it does not take an edit.
      placed.push_back({cursor, cursor, {}});
      continue;
    }
    const std::size_t at = chars.find(token, cursor);
    if (at == std::u32string::npos) return std::nullopt;
    // The braced list is evaluated from left to right, so token.size() is read before the token is
    // moved away. The next line has to take the length from the stored copy.
    placed.push_back({at, at + token.size(), std::move(token)});
    cursor = at + placed.back().token.size();
  }
  // Edits are taken from last to first. A change inside a word shifts only the characters after
  // it, so positions of earlier edits, counted from the word's original start, still fit the
  // changed token.
  for (std::size_t k = edits.size(); k-- > 0;) {
    const CharEdit& e = edits[k];
    std::size_t s = e.start;
    std::size_t end = e.end;
    // The shared beginning is cut first, then the shared end. For "test" made "text" the cuts take
    // "te" and "t", leaving "s" made "x". For "aa" made "a" the beginning uses up the whole
    // replacement, so what is left is the removal of the second "a".
    std::size_t from = 0;
    std::size_t to = e.with.size();
    while (s < end && from < to && chars[s] == e.with[from]) ++s, ++from;
    while (s < end && from < to && chars[end - 1] == e.with[to - 1]) --end, --to;
    if (s == end && from == to) continue;
    // A replacement or removal must lie wholly inside one word. A pure insertion (s equals end)
    // must fall strictly inside, because at a word's edge two neighbours could claim it; that case
    // is settled below.
    auto in = std::find_if(placed.begin(), placed.end(), [&](const Placed& p) {
      return !p.token.empty() && p.start <= s && end <= p.end && (s < end || (p.start < s && s < p.end));
    });
    if (in == placed.end() && s == end) {
      // Characters inserted where one word ends and the next begins go to
      // the later word when the edit's source text names only that one
      // ("去" made "早上去") or the earlier one ends a clause ("，去" made
      // "，早上去": not the filler before the comma); otherwise to the
      // earlier one ("修复" made "修复了").
      const auto covered = [&](const Placed& p) { return p.start < e.end && e.start < p.end; };
      // Both searches skip empty tokens, which is also what makes token.back() valid below.
      const auto before =
          std::find_if(placed.begin(), placed.end(), [&](const Placed& p) { return !p.token.empty() && p.end == s; });
      const auto after =
          std::find_if(placed.begin(), placed.end(), [&](const Placed& p) { return !p.token.empty() && p.start == s; });
      const bool clause_end = before != placed.end() && text::is_punctuation(before->token.back());
      // `covered` looks at the edit before it was cut down, since the cut range is empty here.
      // With "修复" at 0 to 2 and the next word at 2 to 4, the edit of 0 to 2 into "修复了" leaves an
      // insertion at 2. The earlier word is covered and ends in no punctuation, so it takes "了".
      const bool later = after != placed.end() && (before == placed.end() || !covered(*before) || clause_end);
      in = later ? after : before;
    }
    // No single word can take the change, for instance when a removal spans two words or lies in
    // the blank between them. The caller then falls back to aligning the whole text.
    if (in == placed.end()) return std::nullopt;
    in->token.replace(s - in->start, end - s, e.with.substr(from, to - from));
  }
  std::vector<std::string> out;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const std::string& old = words[k].word;
    const std::string_view core = text::trim(old);
    if (core.empty()) {
      out.push_back(old);
      continue;
    }
    // `core` is a view into `old`, so the pointer difference is the number of blank bytes before
    // the word. The blanks are put back around the new text: " cat" edited to "hat" is stored as "
    // hat".
    const std::size_t lead = static_cast<std::size_t>(core.data() - old.data());
    out.push_back(old.substr(0, lead) + text::encode(placed[k].token) + old.substr(lead + core.size()));
  }
  return out;
}

}  // namespace

// Builds one update for each segment that has a selected row and leaves the other segments out.
// Row offsets count characters, while the edits handed on to remap_marks count UTF-16 units.
// Nothing is written here, so an error leaves the stored transcript as it was.
Result<std::vector<SegmentCorrectionUpdate>> build_updates(const StoredTranscriptRecord& current,
                                                           const std::vector<CorrectionReviewRow>& rows,
                                                           const std::vector<std::string>& selected_keys) {
  const std::set<std::string> selected(selected_keys.begin(), selected_keys.end());
  std::vector<SegmentCorrectionUpdate> updates;
  for (const auto& seg : current.segments) {
    std::vector<const CorrectionReviewRow*> mine;
    for (const auto& r : rows) {
      if (r.segment_id == seg.id && selected.count(r.key)) mine.push_back(&r);
    }
    if (mine.empty()) continue;
    std::stable_sort(mine.begin(), mine.end(), [](auto* a, auto* b) { return a->start < b->start; });
    const std::u32string chars = text::decode(seg.text);
    SegmentCorrectionUpdate u;
    u.segment_id = seg.id;
    u.old_text = seg.text;
    // The replacement is the model's (or an agent's) text: it reaches the
    // transcript only without control characters, whatever review file it
    // came from.
    std::vector<std::string> corrects;
    std::size_t p = 0;
    for (const auto* r : mine) {
      // The same test as in build_rows, repeated because the rows now come from a file and are
      // applied to the transcript as loaded. `r` must still quote the text at its place, and
      // selected rows must not overlap.
      if (r->start < p || r->start >= r->end || r->end > chars.size() ||
          text::encode(std::u32string_view(chars).substr(r->start, r->end - r->start)) != r->wrong) {
        return err(error("invalid"));
      }
      p = r->end;
      corrects.push_back(text::outside_text(r->correct));
      // Characters outside the basic plane take two UTF-16 units: in "😀 cat" the word stands at
      // characters 2 to 5 but at units 3 to 6. The replacement's length is taken after cleaning,
      // because the cleaned text is what goes into new_text.
      u.edits.push_back({text::utf16_len(text::encode(std::u32string_view(chars).substr(0, r->start))),
                         text::utf16_len(text::encode(std::u32string_view(chars).substr(0, r->end))),
                         text::utf16_len(corrects.back())});
    }
    std::u32string next = chars;
    // Replaced from last to first, so the offsets of the rows still to come keep pointing at
    // unchanged text.
    for (std::size_t k = mine.size(); k-- > 0;) {
      next.replace(mine[k]->start, mine[k]->end - mine[k]->start, text::decode(corrects[k]));
    }
    u.new_text = text::encode(next);
    std::vector<CharEdit> char_edits;
    for (std::size_t k = 0; k < mine.size(); ++k) char_edits.push_back({mine[k]->start, mine[k]->end, text::decode(corrects[k])});
    // A segment without stored words leaves words_json unset, and apply_ai_correction then writes
    // NULL.
    if (seg.words) {
      // Tried first because it leaves the words outside the edits exactly as they were; the
      // alignment below runs when some change has no single owner.
      if (auto texts = words_after_edits(*seg.words, chars, char_edits)) {
        std::vector<StoredTranscriptWord> words = *seg.words;
        for (std::size_t k = 0; k < words.size(); ++k) words[k].word = std::move((*texts)[k]);
        u.words_json = json::write_record(words);
        updates.push_back(std::move(u));
        continue;
      }
      // The store's own alignment: bounded in memory, and one that never
      // cuts a Latin word or a number that replaced several words in two.
      std::vector<StoredTranscriptWord> words = *seg.words;
      std::vector<std::string> texts;
      texts.reserve(words.size());
      for (const StoredTranscriptWord& w : words) texts.push_back(w.word);
      std::vector<std::string> aligned = transcripts::align_word_texts(texts, u.new_text);
      // Relies on the alignment giving one text for each word, in the same order; only the texts
      // change, and the other word fields stay as stored.
      for (std::size_t k = 0; k < words.size(); ++k) words[k].word = std::move(aligned[k]);
      u.words_json = json::write_record(words);
    }
    updates.push_back(std::move(u));
  }
  return updates;
}

// Applies the selected rows in a fixed order: check keys and snapshot, build updates and vectors,
// write text and marks in one transaction, write vectors, commit. Search documents, file removal
// and the event come after the commit. An error before the commit returns with the review file
// still in place, so the call can be repeated.
Status apply_ai_correction(const AppContext& app, const std::filesystem::path& app_database,
                           const std::shared_ptr<brelvo::transcription::SubtitleTextEncoder>& encoder,
                           std::string_view task_id, const std::vector<std::string>& selected_keys) {
  BRELVO_TRY(std::filesystem::path path, pending_path(app, task_id));
  BRELVO_TRY(PendingCorrection pending, read_pending(path));
  // An unknown key refuses the whole call, because build_updates would pass over it silently and
  // the caller would believe that row was applied.
  for (const auto& key : selected_keys) {
    if (std::none_of(pending.review.rows.begin(), pending.review.rows.end(),
                     [&](const CorrectionReviewRow& r) { return r.key == key; })) {
      return err(error("invalid"));
    }
  }
  // An empty selection dismisses the review: its file is removed, the transcript is left alone and
  // no applied event is sent.
  if (selected_keys.empty()) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return err(failure(ec.message()));
    return ok_status();
  }
  const CorrectionReview& review = pending.review;
  BRELVO_TRY(std::optional<StoredTranscriptRecord> current,
             transcripts::load_workspace_media_transcript(app_database, review.workspace_id,
                                                                      review.media_file_path));
  // The row offsets hold only for the exact text they were made from. The whole segment list is
  // compared, so a change made since then to a segment without selected rows also makes the review
  // stale.
  if (!current || current->transcript_id != pending.transcript.transcript_id ||
      segments_json(*current) != segments_json(pending.transcript)) {
    return err(error("stale"));
  }
  BRELVO_TRY(std::vector<SegmentCorrectionUpdate> updates, build_updates(*current, review.rows, selected_keys));
  BRELVO_TRY(models::workspace::WorkspaceRecord ws, models::workspace::load_workspace(app_database, review.workspace_id));
  BRELVO_TRY(std::filesystem::path content_path, workspace::workspace_content_database_path(ws.local_path));
  BRELVO_TRY(std::filesystem::path vector_path, workspace::workspace_vector_database_path(ws.local_path));

  // The new vectors are made before anything is written; without an encoder
  // (or when it fails) the changed segments lose their old vectors, which
  // no longer match their text.
  std::vector<models::subtitle_embeddings::SubtitleEmbeddingRow> vectors;
  if (encoder) {
    std::vector<std::string> texts;
    for (const auto& u : updates) texts.push_back(u.new_text);
    auto made = brelvo::transcription::vectorize_subtitle_texts_with_progress(encoder.get(), texts, nullptr);
    // Embeddings are matched to updates by position, so they are used only when the counts agree.
    if (made && made->embeddings.size() == updates.size()) {
      for (std::size_t k = 0; k < updates.size(); ++k) {
        vectors.push_back({updates[k].segment_id, std::move(made->embeddings[k].embedding),
                           current->media_file_id, made->model});
      }
    } else if (!made) {
      kLog.error("Correction semantic index refresh failed: {}", made.error());
    }
  }

  auto content = db::open_content_database(content_path);
  if (!content) return err(failure(content.error()));
  BRELVO_TRY(auto conn, content->acquire());
  auto tx = db::Transaction::begin(*conn);
  if (!tx) return err(failure(tx.error()));
  const std::int64_t now = now_seconds();
  for (const auto& u : updates) {
    // The WHERE clause repeats the old text, which catches a segment edited between the load above
    // and this write. It then matches no row, the count is 0 and the apply ends as stale.
    auto changed =
        u.words_json
            ? conn->execute("UPDATE transcript_segments SET text = ?1, words_json = ?2, updated_at = ?3 "
                            "WHERE id = ?4 AND transcript_id = ?5 AND text = ?6",
                            u.new_text, *u.words_json, now, static_cast<std::int64_t>(u.segment_id),
                            static_cast<std::int64_t>(current->transcript_id), u.old_text)
            : conn->execute("UPDATE transcript_segments SET text = ?1, words_json = NULL, updated_at = ?2 "
                            "WHERE id = ?3 AND transcript_id = ?4 AND text = ?5",
                            u.new_text, now, static_cast<std::int64_t>(u.segment_id),
                            static_cast<std::int64_t>(current->transcript_id), u.old_text);
    if (!changed) return err(models::transcripts::correction_database_error(changed.error()));
    if (*changed != 1) return err(error("stale"));
    // Marks move in the same transaction as the text, since their offsets and copied texts would
    // not fit the corrected segment.
    BRELVO_CHECK(remap_marks(*conn, "transcript_deleted_text_ranges", u, now));
    BRELVO_CHECK(remap_marks(*conn, "transcript_highlighted_text_ranges", u, now));
  }
  {
    // Rebuilds the transcript's full text from its segments, read after the updates so that the
    // corrections are in it. The `first` flag decides on the newline, not whether `plain` is
    // empty: an empty first segment followed by "b" must give a newline and then "b".
    std::string plain;
    bool first = true;
    BRELVO_TRY(auto st, conn->prepare("SELECT text FROM transcript_segments WHERE transcript_id = ?1 "
                                      "ORDER BY segment_index"));
    BRELVO_CHECK(st.bind(1, static_cast<std::int64_t>(current->transcript_id)));
    auto each = st.for_each([&](const db::Row& r) {
      if (!first) plain += '\n';
      first = false;
      plain += r.text(0);
    });
    if (!each) return err(models::transcripts::correction_database_error(each.error()));
    auto set = conn->execute("UPDATE transcripts SET plain_text = ?1, updated_at = ?2 WHERE id = ?3", plain, now,
                             static_cast<std::int64_t>(current->transcript_id));
    if (!set) return err(models::transcripts::correction_database_error(set.error()));
  }

  // The vectors are written while the text transaction is still open: a
  // failed vector write rolls the text back, so text and vectors never part.
  {
    BRELVO_CHECK(vec_db::ensure_sqlite_vec_extension_registered());
    auto vec = vec_db::open_vector_database(vector_path);
    if (!vec) return err(failure(vec.error()));
    std::vector<std::int64_t> ids;
    // Old vectors are deleted for every updated segment, even when no new ones were made; a vector
    // of the former text would keep matching words that are gone.
    for (const auto& u : updates) ids.push_back(u.segment_id);
    auto removed = models::subtitle_embeddings::delete_subtitle_embeddings(*vec, ids);
    if (!removed) return err(failure(removed.error()));
    if (!vectors.empty()) {
      auto stored = models::subtitle_embeddings::upsert_subtitle_embeddings(*vec, vectors);
      if (!stored) return err(failure(stored.error()));
    }
    vec->close();
  }
  auto committed = tx->commit();
  if (!committed) return err(models::transcripts::correction_database_error(committed.error()));
  // The word search finds the corrected texts from now on (the pool's one
  // connection handed back for it first).
  { auto released = std::move(conn); }
  {
    // The title stays unset when the path has no file name or the name is not valid UTF-8.
    std::optional<std::string> title;
    const std::filesystem::path media(review.media_file_path);
    if (media.has_filename() && text::is_valid_utf8(media.filename().string())) title = media.filename().string();
    auto vec = vec_db::open_vector_database(vector_path);
    Status refreshed = vec ? transcripts::refresh_transcript_search_documents(
                                 *content, *vec, current->transcript_id, title)
                           : Status(err(vec.error()));
    if (vec) vec->close();
    // Logged only, because the corrected text is already committed and an error here would wrongly
    // tell the caller that nothing was applied.
    if (!refreshed) kLog.error("Correction search documents refresh failed: {}", refreshed.error());
  }

  std::error_code ec;
  std::filesystem::remove(path, ec);
  // A leftover file does not undo the result. If it is tried again after a real change, its
  // snapshot no longer matches the stored transcript and the stale check stops it.
  if (ec) kLog.error("Failed to clean applied correction record: {}", ec.message());
  // The event carries the whole review, including rows that were not selected.
  app.emit_record(kAppliedEvent, review);
  return ok_status();
}

// Checks everything that can be known up front, so that a wrong model, a missing transcript or an
// unusable supplier is reported at once and not by a failed task later. Answers the new task's id
// as text.
Result<std::string> enqueue_ai_correction_task(const AppContext& app, tq::TaskQueueManager* manager,
                                               const std::filesystem::path& app_database,
                                               std::int32_t workspace_id, const std::string& media_file_path,
                                               std::string auth_token, const std::string& model,
                                               const std::string& language, const std::string& supplier_id,
                                               const std::string& manuscript) {
  if (supplier_id == kMakerSupplierId &&
      std::find(std::begin(kAllowedMakerModels), std::end(kAllowedMakerModels), model) ==
          std::end(kAllowedMakerModels)) {
    return err(error("invalid"));
  }
  if (!manager) return err(std::string("Task queue is not available"));
  BRELVO_TRY(std::optional<StoredTranscriptRecord> transcript,
             transcripts::load_workspace_media_transcript(app_database, workspace_id, media_file_path));
  if (!transcript || transcript->segments.empty()) return err(error("transcript"));
  BRELVO_CHECK(check_ai_correction_ready(app, supplier_id, model, auth_token));
  CorrectionParameters params;
  params.workspace_id = workspace_id;
  params.media_file_path = media_file_path;
  params.model = model;
  params.manuscript = std::string(text::trim(manuscript));
  params.language = language;
  params.supplier_id = supplier_id;
  tq::NewTaskExecution task;
  task.project_space_id = workspace_id;
  task.task_type = std::string(kTaskType);
  task.engine_name = "llm";
  // auth_token is still empty in `params` at this point. The token goes to the queue as a separate
  // argument, so it is not written into the stored parameters.
  task.parameters_json = json::write_record(params);
  std::optional<std::string> token;
  if (!auth_token.empty()) token = std::move(auth_token);
  BRELVO_TRY(std::int64_t id, manager->enqueue(task, std::move(token)));
  return std::to_string(id);
}

// The queued work: loads the transcript, asks the engine for corrections and saves them as a
// review, without touching the transcript. The supplier is looked up again because the settings
// may have changed while the task was waiting.
Result<tq::TaskExecutionOutcome> run_ai_correction_task(const tq::TaskExecutionContext& task, const AppContext& app,
                                                        const std::filesystem::path& app_database) {
  const auto& text = task.record.parameters_json;
  if (!text) return err(error("invalid"));
  auto parsed = json::read_record<CorrectionParameters>(*text);
  if (!parsed) return err(failure(parsed.error()));
  const CorrectionParameters& params = *parsed;
  BRELVO_TRY(std::optional<StoredTranscriptRecord> transcript,
             transcripts::load_workspace_media_transcript(app_database, params.workspace_id,
                                                                      params.media_file_path));
  if (!transcript) return err(error("transcript"));
  BRELVO_TRY(Provider provider, resolve_provider(app, params));
  BRELVO_TRY(std::optional<json::Value> local, config_store::get_config_value(app, "settings.local_transcription"));

  engine::CorrectionRequest request;
  // Segments are sent in stored order, without skipping any, because build_rows pairs the engine's
  // answers with them by position.
  for (const auto& s : transcript->segments) request.segments.push_back(to_subtitle_segment(s));
  request.manuscript = params.manuscript;
  request.language = params.language;
  request.hot_words = read_hot_words(local);
  request.base_url = provider.base_url;
  request.api_key = provider.api_key;
  request.model = params.model;
  // A user's own endpoint is not given the account token.
  request.auth_token = provider.custom ? std::string() : params.auth_token;
  request.custom_supplier = provider.custom;
  request.cancel = task.flags.abort;  // the queue's abort flag, only read
  const std::int64_t id = task.task_id();
  // Captures `task` and `app` by reference, so the callback is valid only while this function
  // runs. The engine reports percent and the queue takes a fraction: 50 becomes 0.5.
  request.progress = [&task, &app, id](std::uint64_t, std::uint64_t, float percent) {
    const double fraction = static_cast<double>(percent) / 100.0;
    tq::spawn_progress_update(task, fraction);
    tq::emit_task_execution_updated(app, id, fraction, "running");
  };
  auto outcome = engine::correct_subtitles(request);
  if (!outcome) return err(failure(outcome.error()));
  // Checked before anything is saved, so a task aborted during the engine call leaves no review
  // behind. The sentinel is returned bare, without the failure wording, so that it can still be
  // recognised.
  if (task.abort_requested()) return err(std::string(tq::kTaskAbortedSentinel));

  BRELVO_TRY(std::string relative, relative_path_for(app_database, params.workspace_id, params.media_file_path));
  BRELVO_TRY(std::vector<CorrectionReviewRow> rows, build_rows(*transcript, outcome->corrections));
  // The transcript is moved in as the snapshot that apply_ai_correction later compares. That has
  // to come after build_rows, which still reads it.
  PendingCorrection pending{{std::to_string(id), params.workspace_id, params.media_file_path, relative, std::move(rows),
                             outcome->input_tokens, outcome->output_tokens},
                            std::move(*transcript)};
  // Saved before the events go out, so that a listener reacting to them finds the review on disk.
  BRELVO_CHECK(write_pending(app, pending));
  tq::emit_task_execution_completed(app, {std::to_string(id), std::string(kTaskType), params.workspace_id,
                                          params.media_file_path, relative, std::nullopt});
  app.emit_record(kReadyEvent, pending.review);
  return tq::TaskExecutionOutcome{json::write_record(pending.review), 1.0};
}

// The handler keeps the raw `app` pointer, so the context must outlive the manager's use of it;
// the database path is copied. With a null `app` no handler is registered.
void register_ai_correction_handler(tq::TaskQueueManager& manager, const AppContext* app,
                                    std::filesystem::path app_database) {
  if (app == nullptr) return;
  manager.register_handler(std::string(kTaskType), [app, app_database](tq::TaskExecutionContext ctx) {
    return run_ai_correction_task(ctx, *app, app_database);
  });
}

// ---- agent sessions ----------------------------------------------------------

namespace {

// One open agent session. `pending` holds the transcript as it was at prepare time and a review
// whose rows stay empty until import; `segments` is kept to check that the agent returned them
// unchanged.
struct AgentSession {
  PendingCorrection pending;
  json::Value segments;  // as written into the session file
};

// Allocated once and not freed, like the map below, so neither is destroyed at exit while another
// thread may still use it.
std::mutex& sessions_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
// Callers must hold sessions_mutex() for as long as they use the map or an iterator into it.
// Sessions exist in memory only, so a restart ends them even though their files remain.
std::map<std::string, AgentSession>& sessions() {
  static auto* map = new std::map<std::string, AgentSession>;
  return *map;
}

json::Value session_segments(const StoredTranscriptRecord& t) {
  json::Value out = json::Value::array();
  for (const auto& s : t.segments) {
    engine::SubtitleSegment seg = to_subtitle_segment(s);
    // Word timings are left out of the session file; the agent works on segment texts and times
    // alone.
    seg.words.clear();
    out.push_back(engine::to_json(seg));
  }
  return out;
}

}  // namespace

// Opens a session: writes the segments, hints and an empty result slot to a file, then records the
// session under that file's path, which is the handle for read, import and cancel.
Result<std::string> prepare_agent_correction(const AppContext& app, const std::filesystem::path& app_database,
                                             std::int32_t workspace_id, const std::string& media_file_path,
                                             const std::string& manuscript) {
  BRELVO_TRY(models::workspace::WorkspaceRecord ws, models::workspace::load_workspace(app_database, workspace_id));
  brelvo::workspace::WorkspaceFile::Refusals refusals;
  refusals.root_unresolved = [](const std::filesystem::path&, const std::string& e) { return failure(e); };
  refusals.file_unresolved = refusals.root_unresolved;
  refusals.outside = [](const std::filesystem::path&, const std::filesystem::path&) {
    return failure("prefix not found");
  };
  BRELVO_TRY(const brelvo::workspace::WorkspaceFile media,
             brelvo::workspace::WorkspaceFile::inside(ws.local_path, media_file_path, refusals));
  // Both paths come from the resolved workspace file, so the media path starts with the root as
  // relative_to_root needs, however the caller spelled it.
  const std::string relative = relative_to_root(media.root().string(), media.path().string());
  std::error_code ec;
  BRELVO_TRY(std::optional<StoredTranscriptRecord> transcript,
             transcripts::load_workspace_media_transcript(app_database, workspace_id, media_file_path));
  if (!transcript || transcript->segments.empty()) return err(error("transcript"));

  // The clock reading is a positive whole number, so it passes pending_path. After import the
  // session id serves as the review's task id, and apply_ai_correction takes it like that of a
  // queued task.
  const std::string session_id = std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const std::filesystem::path dir = pending_directory(app) / "agent_bridge";
  std::filesystem::create_directories(dir, ec);
  if (ec) return err(failure(ec.message()));
  // Resolved after the folder is made, since canonical() needs an existing path. The result
  // becomes the session's key, and read_agent_correction compares it with the resolved path again.
  const std::filesystem::path canonical_dir = std::filesystem::canonical(dir, ec);
  if (ec) return err(failure(ec.message()));
  const std::filesystem::path file = canonical_dir / (session_id + ".json");

  BRELVO_TRY(std::optional<json::Value> local, config_store::get_config_value(app, "settings.local_transcription"));
  json::Value hot_words = json::Value::array();
  if (local && local->is_object()) {
    if (auto it = local->find("hotwords"); it != local->end()) hot_words = *it;
  }
  AgentSession session;
  session.segments = session_segments(*transcript);
  json::Value doc = json::Value::object();
  // The slot the agent fills; import_agent_correction refuses it while it is still null.
  doc["ai_result"] = nullptr;
  doc["hot_words"] = hot_words;
  doc["manuscript"] = std::string(text::trim(manuscript));
  doc["schema_version"] = 1;
  doc["segments"] = session.segments;
  doc["session_id"] = session_id;
  // The session file is indented for people to read.
  if (auto fail = files::replace_file(file, doc.dump(2))) return err(failure(fail->message));

  session.pending.review = {session_id, workspace_id, media_file_path, relative, {}, 0, 0};
  session.pending.transcript = std::move(*transcript);
  // The session is recorded only after its file was written, so a failed write leaves no session
  // behind.
  std::lock_guard lock(sessions_mutex());
  sessions()[file.string()] = std::move(session);
  return file.string();
}

// Reads the file only for a path that names an open session, so it cannot be used to read other
// files by name. The lock is released before the disk is touched.
Result<std::string> read_agent_correction(const std::string& file_path) {
  {
    std::lock_guard lock(sessions_mutex());
    if (!sessions().count(file_path)) return err(error("invalid"));
  }
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(file_path, ec);
  if (ec) return err(failure(ec.message()));
  // The path was canonical at prepare time. If the file or a folder above it has since become a
  // link, it resolves to another path and the read is refused.
  if (canonical.string() != file_path) return err(error("invalid"));
  auto text = files::read_file(canonical, kMaxCorrectionFileBytes);
  if (!text) return err(failure(text.error()));
  return std::move(*text);
}

// Takes the agent's answer from `content`, not from the session file. It must carry the session's
// id, the unchanged segments and a filled result; the edits then pass the same build_rows check as
// those of a queued task.
Result<CorrectionReview> import_agent_correction(const AppContext& app, const std::string& file_path,
                                                 const std::string& content) {
  AgentSession session;
  {
    std::lock_guard lock(sessions_mutex());
    auto it = sessions().find(file_path);
    if (it == sessions().end()) return err(error("invalid"));
    // Copied out so that parsing and disk work run without the lock, and so that a refused answer
    // leaves the stored session unchanged.
    session = it->second;
  }
  auto parsed = json::parse(content);
  if (!parsed) return err(failure(parsed.error()));
  const json::Value& answer = *parsed;
  if (!answer.is_object()) return err(error("invalid"));
  auto sid = answer.find("session_id");
  if (sid == answer.end() || !sid->is_string() || sid->get<std::string>() != session.pending.review.task_id) {
    return err(error("invalid"));
  }
  auto segs = answer.find("segments");
  // The agent's edits are positions in these texts, so an answer whose segments differ in any way
  // is refused.
  if (segs == answer.end() || *segs != session.segments) return err(error("invalid"));
  auto result = answer.find("ai_result");
  if (result == answer.end() || result->is_null()) return err(error("invalid"));

  std::vector<engine::SubtitleSegment> batch;
  for (const auto& s : session.pending.transcript.segments) batch.push_back(to_subtitle_segment(s));
  BRELVO_TRY(auto corrections, engine::parse_correction_batch(json::to_string(*result), batch));
  BRELVO_TRY(session.pending.review.rows, build_rows(session.pending.transcript, corrections));
  BRELVO_CHECK(write_pending(app, session.pending));
  // The session ends only once the review is saved; after any earlier error it stays open and the
  // agent's answer can be imported again.
  BRELVO_CHECK(cancel_agent_correction(file_path));
  return session.pending.review;
}

// Forgets the session but leaves its file on disk. An unknown path also succeeds, so cancelling
// twice does no harm.
Status cancel_agent_correction(const std::string& file_path) {
  std::lock_guard lock(sessions_mutex());
  sessions().erase(file_path);
  return ok_status();
}

// Binds the command names to the functions above. The lambdas only supply the app context, the
// database path, the queue and the encoder; the checks are in the functions they call.
void register_ai_correction_commands(bindings::Registry& registry) {
  using Queue = bindings::State<task_queue::AppTaskQueueState>;
  using Cx = const bindings::CommandContext&;
  using Text = std::string;
  // Writes a correction session file for an outside AI agent and answers its path.
  registry.add(
      "prepare_agent_correction",
      [](Cx cx, std::int32_t workspace_id, Text media, Text manuscript) {
        return prepare_agent_correction(cx.app(), db::workspace_database_path(), workspace_id, media, manuscript);
      });
  // Reads back the text of a prepared agent correction session file.
  registry.add(
      "read_agent_correction", [](Text path) { return read_agent_correction(path); });
  // Ends an agent correction session without a review.
  registry.add(
      "cancel_agent_correction", [](Text path) { return cancel_agent_correction(path); });
  // Checks an outside agent's corrections against its session and keeps them as a pending review.
  registry.add(
      "import_agent_correction",
      [](Cx cx, Text path, Text content) { return import_agent_correction(cx.app(), path, content); });
  // Queues an AI correction of the media file's stored transcript; answers the task id.
  registry.add(
      "enqueue_ai_correction_task",
      [](Cx cx, Queue q, std::int32_t workspace_id, Text media, Text token, Text model, Text language, Text supplier,
         Text manuscript) -> Result<std::string> {
        // The manager pointer may be null, which enqueue_ai_correction_task answers with an error.
        return enqueue_ai_correction_task(cx.app(), q->manager.get(), db::workspace_database_path(), workspace_id, media,
                                          std::move(token), model, language, supplier, manuscript);
      });
  // Lists the AI correction reviews waiting to be applied or dismissed, oldest task first.
  registry.add(
      "list_pending_ai_corrections", [](Cx cx) { return list_pending_ai_corrections(cx.app()); });
  // Applies the selected rows of a correction review to the stored transcript (no rows dismisses it).
  registry.add(
      "apply_ai_correction",
      [](Cx cx, Text task_id, std::vector<Text> keys) {
        // Without the transcription services the encoder is null: the correction is still applied,
        // and the changed segments are left without vectors.
        const auto* services = cx.state<brelvo::transcription::TranscriptionServices>();
        return apply_ai_correction(cx.app(), db::workspace_database_path(),
                                   services ? services->subtitle_encoder : nullptr, task_id, keys);
      });
}

}  // namespace brelvo::commands::ai_correction
