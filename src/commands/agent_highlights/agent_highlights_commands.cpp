/*
 * Exchanges work with an outside agent through a JSON file in a hidden workspace folder. Preparing
 * gathers a video's database rows and its eligible transcript segments, writes them out and keeps
 * a session in memory under the file's path. Applying takes the agent's answer as text, checks
 * that it names the session and that the transcript has not changed since, then stores the
 * outcome, ends the session and emits an event. Reading and cancelling use the same session map,
 * which one mutex guards. Sessions live only in the process, so a bridge file left from an earlier
 * run cannot be read or applied.
 */
#include "commands/agent_highlights/agent_highlights_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "bindings/registry.hpp"
#include "common/dir_handle.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "core/transcripts/stored_transcripts.hpp"
#include "core/transcripts/transcript_edits.hpp"
#include "core/workspace/workspace_file.hpp"
#include "core/workspace/workspace_paths.hpp"
#include "locales/locales.hpp"
#include "models/db/database.hpp"
#include "models/db/pool.hpp"
#include "models/db/vec_db.hpp"
#include "models/highlights/highlights.hpp"
#include "models/table_rows/table_rows.hpp"
#include "models/workspace/workspace.hpp"

namespace brelvo::commands::agent_highlights {

namespace {

namespace hs = identify_highlight_segments;
namespace rows_dump = models::agent_highlights;
using rows_dump::RowKey;
constexpr log::Target kBridgeLog{"brelvo::commands::agent_highlights"};
constexpr std::string_view kHiddenFolder = ".brelvo";
constexpr std::string_view kBridgeFolder = "agent_bridge";

// Allocated once and not freed, as is the map below, so no destructor runs at exit while another
// thread may still be using them.
std::mutex& sessions_lock() {
  static auto* mu = new std::mutex;
  return *mu;
}
// Bridge file path (as prepare answered it) -> open session.
std::map<std::string, AgentBridgeSession>& sessions() {
  // Callers hold sessions_lock() for as long as they use the map or an iterator into it.
  static auto* map = new std::map<std::string, AgentBridgeSession>;
  return *map;
}

// Hands out a copy, so the caller can do slow file and database work without the lock. The copy
// may outlive the map entry, which is why the apply calls ask still_open again before they write.
std::optional<AgentBridgeSession> find_session(const std::string& path) {
  std::lock_guard lock(sessions_lock());
  auto it = sessions().find(path);
  if (it == sessions().end()) return std::nullopt;
  return it->second;
}

// The bridge folder of a canonical root, opened below it with no link
// followed anywhere on the way.
Result<files::UniqueFd> open_bridge_folder(const std::filesystem::path& root) {
  files::UniqueFd base;
  if (int e = files::open_directory(root, base); e != 0) return err(failure(files::os_error_text(e)));
  files::UniqueFd folder;
  const std::string relative = std::string(kHiddenFolder) + "/" + std::string(kBridgeFolder);
  // Resolved from the root's descriptor rather than from a full path, so the lookup stays below
  // the directory just opened. The caller owns the returned descriptor; the root's own closes on
  // return.
  if (int e = files::open_directory_beneath(base.get(), relative, folder); e != 0)
    return err(failure(files::os_error_text(e)));
  return folder;
}

Result<std::string> read_bridge_file(const AgentBridgeSession& s) {
  BRELVO_TRY(files::UniqueFd folder, open_bridge_folder(s.root));
  // O_NOFOLLOW makes the open fail if the name is a symbolic link, and O_NONBLOCK keeps it from
  // hanging on a FIFO that has no writer.
  files::UniqueFd fd(::openat(folder.get(), s.file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return err(failure(files::os_error_text(errno)));
  struct stat st {};
  // The type is read from the open descriptor, so it describes the very file that is read below
  // even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return err(failure(files::os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return err(failure("not a regular file"));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    // A read may return fewer bytes than asked for, so only 0 means the end of the file; an
    // interrupted call is simply repeated.
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(failure(files::os_error_text(errno)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // Tested on the whole text, because a multi-byte character can be split between two chunks.
  if (!text::is_valid_utf8(out)) return err(failure("stream did not contain valid UTF-8"));
  return out;
}

// Two-space indentation; scalars in the JSON layer's own forms.
void write_pretty(const json::Value& v, int depth, std::string& out) {
  // At depth 0 members are indented by two spaces and the closing bracket by none; each level adds
  // two to both. Empty objects and arrays take the last branch and stay on one line.
  const std::string pad(static_cast<std::size_t>(depth + 1) * 2, ' ');
  const std::string close_pad(static_cast<std::size_t>(depth) * 2, ' ');
  if (v.is_object() && !v.empty()) {
    out += "{\n";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ",\n";
      first = false;
      out += pad;
      // The key goes through the JSON layer as a string value, which quotes it and escapes what
      // needs escaping.
      out += json::to_string(json::Value(it.key()));
      out += ": ";
      write_pretty(it.value(), depth + 1, out);
    }
    out += "\n" + close_pad + "}";
  } else if (v.is_array() && !v.empty()) {
    out += "[\n";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ",\n";
      out += pad;
      write_pretty(v[i], depth + 1, out);
    }
    out += "\n" + close_pad + "]";
  } else {
    out += json::to_string(v);
  }
}

// Distinct integer ids of one column, in the order they first appear; the set detects repeats and
// the vector keeps the order. Rows where the column is missing, null or not an integer are
// skipped, so 4, null, 7, 4 gives 4, 7.
std::vector<std::int64_t> ids_in(const json::Value& rows, const char* column) {
  std::vector<std::int64_t> out;
  std::set<std::int64_t> seen;
  for (const auto& r : rows) {
    auto it = r.find(column);
    if (it == r.end() || !it->is_number_integer()) continue;
    const auto id = it->get<std::int64_t>();
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// Runs one query per value and joins the rows in the order of the values. No values means no query
// and an empty array; the first failing query ends the call.
Result<json::Value> rows_for(const db::Pool& pool, std::string_view table, RowKey key,
                             const std::vector<std::int64_t>& values) {
  json::Value all = json::Value::array();
  for (std::int64_t v : values) {
    BRELVO_TRY(json::Value rows, rows_dump::load_table_rows_as_json(pool, table, key, v));
    for (auto& r : rows) all.push_back(std::move(r));
  }
  return all;
}

// Builds one object with a member per table. Several steps take their ids from rows that an
// earlier step put into the object, so the order of the calls matters: link tables before the
// tables they point to, transcripts before their child tables, segments before speakers, shots
// before their understandings.
Result<json::Value> video_data(const db::Pool& content, const db::Pool& vectors, std::int64_t media_id) {
  json::Value d = json::Value::object();
  auto one = [&](const db::Pool& pool, std::string_view table, RowKey key, std::int64_t v) -> Status {
    BRELVO_TRY(json::Value rows, rows_dump::load_table_rows_as_json(pool, table, key, v));
    d[std::string(table)] = std::move(rows);
    return ok_status();
  };
  // Reads from the content database only; tables of the vector database go through the other
  // helper or the loop at the end.
  auto many = [&](std::string_view table, RowKey key, const std::vector<std::int64_t>& values) -> Status {
    BRELVO_TRY(json::Value rows, rows_for(content, table, key, values));
    d[std::string(table)] = std::move(rows);
    return ok_status();
  };
  BRELVO_CHECK(one(content, "media_files", RowKey::Id, media_id));
  for (const char* t : {"media_file_metadata", "media_file_categories", "media_file_scenes"})
    BRELVO_CHECK(one(content, t, RowKey::MediaFileId, media_id));
  // Needs the link rows stored just above. If they were not there yet, the lookup would create a
  // null member and yield no ids, so a wrong order would show as empty tables and not as an error.
  BRELVO_CHECK(many("categories", RowKey::Id, ids_in(d["media_file_categories"], "category_id")));
  BRELVO_CHECK(many("scenes", RowKey::Id, ids_in(d["media_file_scenes"], "scene_id")));
  BRELVO_CHECK(many("content_types", RowKey::Id, ids_in(d["media_files"], "content_type_id")));
  BRELVO_CHECK(one(content, "transcripts", RowKey::MediaFileId, media_id));
  const auto transcripts = ids_in(d["transcripts"], "id");
  for (const char* t : {"transcript_segments", "transcript_deleted_text_ranges", "transcript_deleted_gaps",
                        "transcript_highlighted_text_ranges", "transcript_timeline_region_times"})
    BRELVO_CHECK(many(t, RowKey::TranscriptId, transcripts));
  BRELVO_CHECK(many("speakers", RowKey::Id, ids_in(d["transcript_segments"], "speaker_id")));
  BRELVO_CHECK(many("tags", RowKey::Id, ids_in(d["transcript_highlighted_text_ranges"], "tag_id")));
  BRELVO_CHECK(one(content, "vads", RowKey::VideoId, media_id));
  BRELVO_CHECK(one(content, "audio_events", RowKey::MediaFileId, media_id));
  BRELVO_CHECK(one(content, "soundevents", RowKey::VideoId, media_id));
  BRELVO_CHECK(one(content, "highlights", RowKey::VideoId, media_id));
  for (const char* t : {"shots", "keyframes", "face_occurrences", "face_clusters"})
    BRELVO_CHECK(one(vectors, t, RowKey::VideoId, media_id));
  BRELVO_CHECK(one(vectors, "media_search_documents", RowKey::MediaFileId, media_id));
  // Keyed by shot rather than by video, so the rows are collected shot by shot from the vector
  // database and joined into one array.
  BRELVO_TRY(json::Value understandings, [&]() -> Result<json::Value> {
    json::Value all = json::Value::array();
    for (std::int64_t shot : ids_in(d["shots"], "id")) {
      BRELVO_TRY(json::Value rows, rows_dump::load_table_rows_as_json(vectors, "shot_understandings", RowKey::ShotId, shot));
      for (auto& r : rows) all.push_back(std::move(r));
    }
    return all;
  }());
  d["shot_understandings"] = std::move(understandings);
  return d;
}

bool within(const std::filesystem::path& root, const std::filesystem::path& p) {
  return brelvo::workspace::path_is_within(root, p);
}

// Rebuilds the eligible segments from the database and refuses the call if they differ from the
// session's snapshot, since the agent's segment ids and offsets refer to that snapshot. The
// optional rows_out receives the raw rows, and only on success.
Result<std::vector<HighlightSegment>> current_segments(const std::filesystem::path& app_database,
                                                       const AgentBridgeSession& s,
                                                       std::vector<TranscriptRowView>* rows_out) {
  BRELVO_TRY(std::vector<TranscriptRowView> rows, load_transcript_rows(app_database, s.media_file_path, s.workspace_id));
  std::vector<HighlightSegment> now = eligible_segments(rows);
  // The vector comparison covers number and order too, so an added, removed or moved segment also
  // counts as stale.
  if (now != s.eligible_segments) return err(locales::message("agent_bridge.stale"));
  if (rows_out != nullptr) *rows_out = std::move(rows);
  return now;
}

// The session must still be open just before the write (a cancel or a newer
// prepare in the meantime stops an apply).
Status still_open(const std::string& path, const AgentBridgeSession& s) {
  std::lock_guard lock(sessions_lock());
  auto it = sessions().find(path);
  if (it == sessions().end() || it->second.session_id != s.session_id) return err(failure("session"));
  return ok_status();
}

// Erases the entry only if it still belongs to the given session. An entry that a cancel has
// already removed is not an error.
void end_session(const std::string& path, const AgentBridgeSession& s) {
  std::lock_guard lock(sessions_lock());
  auto it = sessions().find(path);
  if (it != sessions().end() && it->second.session_id == s.session_id) sessions().erase(it);
}

// The answer has to repeat the session id as a string, which ties it to the file it was made from.
// A non-object, a missing id, an id of another type and a different id all give the same error.
Status check_session_id(const json::Value& result, const std::string& session_id) {
  if (!result.is_object()) return err(failure("session_id"));
  auto it = result.find("session_id");
  if (it == result.end() || !it->is_string() || it->get<std::string>() != session_id) return err(failure("session_id"));
  return ok_status();
}

}  // namespace

// Puts a technical detail, such as a system error or the name of the offending field, into the
// bridge's one localized error message. The result is plain text that callers wrap with err.
std::string failure(std::string_view detail) {
  return locales::message_with_args("agent_bridge.error", {{"error", std::string(detail)}});
}

Result<std::filesystem::path> agent_bridge_directory(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::path dir = root;
  // Goes one level at a time: create, resolve links, then test that the result is still inside the
  // root. If the hidden folder is a link to somewhere outside, the call stops there, before the
  // second folder would be created at the link's target. The root should already be canonical,
  // because resolved paths are compared with it.
  for (std::string_view part : {kHiddenFolder, kBridgeFolder}) {
    dir /= part;
    std::filesystem::create_directories(dir, ec);
    if (ec) return err(failure(ec.message()));
    dir = std::filesystem::canonical(dir, ec);
    if (ec) return err(failure(ec.message()));
    if (!within(root, dir)) return err(failure("workspace"));
  }
  return dir;
}

Result<std::vector<TranscriptRowView>> load_transcript_rows(const std::filesystem::path& app_database,
                                                            const std::string& media_file_path,
                                                            std::int32_t workspace_id) {
  BRELVO_TRY(auto transcript,
             transcripts::load_workspace_media_transcript(app_database, workspace_id, media_file_path));
  if (!transcript) return err(locales::message("ai_highlights.error.transcript_required"));
  std::vector<TranscriptRowView> rows;
  for (const auto& s : transcript->segments) {
    // Times change from milliseconds to seconds here, so 1500 becomes 1.5; dividing by 1000.0
    // keeps the fraction. A segment without a speaker gets an empty name.
    TranscriptRowView row{s.id, s.speaker_name.value_or(""), s.text, s.start_ms / 1000.0, s.end_ms / 1000.0, {}};
    for (const auto& r : s.deleted_ranges) row.deleted.emplace_back(r.start_offset, r.end_offset);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Keeps the order of the rows and drops those for which no segment can be built. Both the snapshot
// taken at prepare time and the later staleness test come from this function, so the two are
// comparable as long as equal rows give equal segments.
std::vector<HighlightSegment> eligible_segments(const std::vector<TranscriptRowView>& rows) {
  std::vector<HighlightSegment> out;
  for (const auto& r : rows)
    if (auto s = hs::build_highlight_segment(r, {}, {})) out.push_back(std::move(*s));
  return out;
}

// Works on the raw rows and not on the eligible segments, so a row that yields no segment is
// considered as well.
std::vector<TimeRange> excluded_ranges(const std::vector<TranscriptRowView>& rows) {
  std::vector<TimeRange> out;
  for (const auto& r : rows)
    if (auto t = hs::excluded_time_range(r)) out.push_back(*t);
  return out;
}

Result<std::vector<LlmHighlight>> parse_result(const json::Value& result, const std::string& session_id) {
  BRELVO_CHECK(check_session_id(result, session_id));
  auto it = result.find("highlight_result");
  // Prepare writes this member as null, so a document returned without an answer is refused here.
  // An empty array passes this step.
  if (it == result.end() || it->is_null() || !it->is_array()) return err(failure("highlight_result"));
  auto list = json::from_value<std::vector<LlmHighlight>>(*it);
  if (!list) return err(failure(list.error()));
  return std::move(*list);
}

Result<std::vector<NormalizedHighlight>> validate_and_normalize(const std::vector<LlmHighlight>& highlights,
                                                                const std::vector<HighlightSegment>& segments,
                                                                const std::vector<TimeRange>& excluded) {
  // Finds a segment's index in the eligible list. Order is judged by this index because ids need
  // not rise along the transcript: with ids 12, 5, 9 a highlight from 12 to 9 spans indexes 0 to 2
  // and passes, while 9 to 5 runs from 2 back to 1 and is refused.
  auto position = [&](std::int64_t id) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < segments.size(); ++i)
      if (segments[i].id == id) return i;
    return std::nullopt;
  };
  for (const auto& h : highlights) {
    auto a = position(h.start_segment_id);
    auto b = position(h.end_segment_id);
    // Equal indexes are allowed, so a highlight may cover a single segment. One bad entry refuses
    // the whole list.
    if (!a || !b || *b < *a) return err(locales::message("agent_highlights.invalid_result"));
  }
  return hs::normalize_highlights(highlights, segments, excluded);
}

Result<TranscriptTextRangeInput> validate_duplicate_range(const AgentDuplicateRange& range,
                                                          const std::vector<HighlightSegment>& segments) {
  const HighlightSegment* seg = nullptr;
  for (const auto& s : segments)
    if (s.id == range.segment_id) {
      seg = &s;
      break;
    }
  if (seg == nullptr) return err(failure("segment_id"));
  // Offsets count code points, not bytes, so the text is decoded before anything is measured.
  const std::u32string chars = text::decode(seg->text);
  // The range is half-open and may not be empty. This test has to come before the substr below,
  // which throws when the start lies past the end of the text.
  if (!(range.start_offset < range.end_offset && range.end_offset <= chars.size())) return err(failure("offset/text"));
  const std::string piece =
      text::encode(std::u32string_view(chars).substr(range.start_offset, range.end_offset - range.start_offset));
  // The quoted text must match the offsets exactly: in "so so good" the range 3 to 5 has to come
  // with "so". This catches an agent that counted differently.
  if (piece != range.text) return err(failure("offset/text"));
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  // Tested before the narrowing casts, which would otherwise turn a large value into a different,
  // valid-looking one.
  if (range.segment_id < std::numeric_limits<std::int32_t>::min() || range.segment_id > std::numeric_limits<std::int32_t>::max() ||
      range.start_offset > kMax || range.end_offset > kMax)
    return err(failure("out of range integral type conversion attempted"));
  return TranscriptTextRangeInput{static_cast<std::int32_t>(range.segment_id), static_cast<std::int32_t>(range.start_offset),
                                  static_cast<std::int32_t>(range.end_offset), range.text};
}

Result<std::vector<TranscriptTextRangeInput>> duplicate_ranges(const json::Value& result,
                                                               const std::string& session_id,
                                                               const std::vector<HighlightSegment>& segments) {
  BRELVO_CHECK(check_session_id(result, session_id));
  auto it = result.find("duplicate_result");
  // A missing member is passed on as JSON null, so it meets the same conversion as a null that was
  // written out.
  auto list = json::from_value<std::vector<AgentDuplicateRange>>(it == result.end() ? json::Value() : *it);
  if (!list) return err(failure(list.error()));
  std::vector<TranscriptTextRangeInput> out;
  for (const auto& r : *list) {
    BRELVO_TRY(TranscriptTextRangeInput checked, validate_duplicate_range(r, segments));
    out.push_back(std::move(checked));
  }
  return out;
}

// Turns offsets in the trimmed segment text, counted in code points, into UTF-16 offsets in the
// stored text. Example: the stored text is two spaces, one emoji and "ok", and the range is 1 to
// 3. The lead is 2, so a is 3 and b is 5; the emoji counts as two units, which gives 4 to 6.
// Returns nothing when the range does not fit the stored text.
std::optional<TranscriptTextRangeInput> to_stored_utf16(const TranscriptTextRangeInput& range,
                                                        std::string_view stored_text) {
  const std::u32string chars = text::decode(stored_text);
  std::size_t lead = 0;
  while (lead < chars.size() && text::is_whitespace(chars[lead])) ++lead;
  const std::size_t a = lead + static_cast<std::size_t>(range.start_offset);
  const std::size_t b = lead + static_cast<std::size_t>(range.end_offset);
  // A negative start would have wrapped in the cast above, so it is ruled out here before a is
  // used as an index.
  if (range.start_offset < 0 || b > chars.size() || a >= b) return std::nullopt;
  // Compares the text again after the shift, which confirms that the skipped whitespace accounts
  // for the whole difference between the two texts.
  if (text::encode(std::u32string_view(chars).substr(a, b - a)) != range.text) return std::nullopt;
  std::size_t ua = 0, ub = 0;
  for (std::size_t i = 0; i < b; ++i) {
    // Code points above U+FFFF take a surrogate pair in UTF-16, all others a single unit.
    const std::size_t w = chars[i] > 0xFFFF ? 2 : 1;
    if (i < a) ua += w;
    ub += w;
  }
  if (ub > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
  return TranscriptTextRangeInput{range.segment_id, static_cast<std::int32_t>(ua), static_cast<std::int32_t>(ub),
                                  range.text};
}

// Collects the data, writes the file and only then opens the session, so a failure on the way
// leaves no session behind. The returned path is the key that the read, apply and cancel calls
// expect back unchanged.
Result<std::string> prepare_agent_bridge(const std::filesystem::path& app_database, std::int32_t workspace_id,
                                         const std::string& media_file_path, const std::string& rules,
                                         bool is_duplicates) {
  BRELVO_TRY(models::workspace::WorkspaceRecord ws, models::workspace::load_workspace(app_database, workspace_id));
  brelvo::workspace::WorkspaceFile::Refusals refusals;
  refusals.root_unresolved = [](const std::filesystem::path&, const std::string& e) { return failure(e); };
  refusals.file_unresolved = refusals.root_unresolved;
  refusals.outside = [](const std::filesystem::path&, const std::filesystem::path&) { return failure("workspace"); };
  BRELVO_TRY(const brelvo::workspace::WorkspaceFile media,
             brelvo::workspace::WorkspaceFile::inside(ws.local_path, media_file_path, refusals));
  const std::filesystem::path& root = media.root();
  BRELVO_TRY(std::filesystem::path content_path, brelvo::workspace::workspace_content_database_path(root));
  BRELVO_TRY(std::filesystem::path vector_path, brelvo::workspace::workspace_vector_database_path(root));
  BRELVO_TRY(db::Pool content, db::open_content_database(content_path));
  std::int64_t media_id = 0;
  {
    // The inner scope lets go of the connection before video_data reads through the same pool.
    BRELVO_TRY(db::PooledConnection c, content.acquire());
    BRELVO_TRY(std::optional<std::int64_t> id, c->query_optional<std::int64_t>(
                                                   "SELECT id FROM media_files WHERE file_path = ?1 LIMIT 1", media_file_path));
    // The row is found by the exact path string the caller passed, so another spelling of the same
    // file counts as not indexed.
    if (!id) return err(locales::message("video_shots.error.media_not_indexed"));
    media_id = *id;
  }
  BRELVO_TRY(std::vector<TranscriptRowView> rows, load_transcript_rows(app_database, media_file_path, workspace_id));
  std::vector<HighlightSegment> segments = eligible_segments(rows);
  if (segments.empty()) return err(locales::message("ai_highlights.error.transcript_required"));

  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return err(failure("second time provided was later than self"));
  // The media id and the clock in nanoseconds form the session id, so media 42 gets an id starting
  // with "42-". The file name is the session id plus ".json", which gives each prepare a file of
  // its own.
  const std::string session_id =
      std::to_string(media_id) + "-" + std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  // Creates the folder if needed. It has to run before open_bridge_folder, which only opens.
  BRELVO_TRY(std::filesystem::path dir, agent_bridge_directory(root));
  const std::string file_name = session_id + ".json";
  const std::string file_path = (dir / file_name).string();

  BRELVO_TRY(db::Pool vectors, vec_db::open_vector_database(vector_path));
  BRELVO_TRY(json::Value data, video_data(content, vectors, media_id));
  json::Value doc = json::Value::object();
  doc["schema_version"] = 1;
  doc["session_id"] = session_id;
  doc["workspace_id"] = workspace_id;
  doc["media_file_path"] = media_file_path;
  doc["time_units"] = json::Value{{"end", "seconds"}, {"end_ms", "milliseconds"}, {"start", "seconds"}, {"start_ms", "milliseconds"}};
  doc["video_data"] = std::move(data);
  // Written as text and parsed back, so the segments appear in the document exactly as the JSON
  // layer writes the type.
  doc["eligible_segments"] = json::parse(json::write_record(segments)).value_or(json::Value::array());
  if (is_duplicates) {
    doc["manuscript"] = std::string(text::trim(rules));
    // The null member shows the agent where its answer goes; the matching apply call looks for the
    // same key.
    doc["duplicate_result"] = nullptr;
  } else {
    doc["custom_highlight_rules"] = std::string(text::trim(rules));
    doc["highlight_result"] = nullptr;
  }
  std::string body;
  write_pretty(doc, 0, body);
  body += "\n";
  {
    // The folder is opened afresh from the root without following links, and the file is replaced
    // relative to that descriptor instead of by the path computed earlier.
    BRELVO_TRY(files::UniqueFd folder, open_bridge_folder(root));
    if (int e = files::replace_file_at(folder.get(), file_name, body); e != 0)
      return err(failure(files::os_error_text(e)));
  }

  // Moves the segments away, so this must stay after the document has been filled from them.
  AgentBridgeSession session{media_file_path, session_id, content_path, std::move(segments), media_id,
                             workspace_id,    is_duplicates, root,      file_name};
  std::lock_guard lock(sessions_lock());
  // Drops older sessions for the same workspace, media file and kind, so at most one of each stays
  // open; an apply still running on an older one then fails in still_open. Highlight and duplicate
  // sessions for one video can exist side by side. The older bridge files are not deleted here.
  for (auto it = sessions().begin(); it != sessions().end();) {
    const auto& s = it->second;
    if (s.workspace_id == workspace_id && s.media_file_path == media_file_path && s.is_duplicates == is_duplicates)
      it = sessions().erase(it);
    else
      ++it;
  }
  sessions()[file_path] = std::move(session);
  kBridgeLog.info("Agent bridge prepared: workspace_id={} media_file_id={} duplicates={} path={}", workspace_id,
                  media_id, is_duplicates, file_path);
  return file_path;
}

Result<std::string> read_agent_highlights(const std::string& file_path) {
  // The given path serves only as a key. What gets opened comes from the session's own root and
  // file name, so a path without a session does not reach the file system.
  auto s = find_session(file_path);
  if (!s) return err(failure("session"));
  return read_bridge_file(*s);
}

Status cancel_agent_highlights(const std::string& file_path) {
  std::lock_guard lock(sessions_lock());
  // Erasing an unknown path does nothing, so cancelling twice succeeds both times.
  sessions().erase(file_path);
  return ok_status();
}

Result<std::uint32_t> apply_agent_highlights(const AppContext& app, const std::filesystem::path& app_database,
                                             const std::string& file_path, const std::string& result_content) {
  auto s = find_session(file_path);
  // The session's kind has to match the call; the duplicates version tests the opposite.
  if (!s || s->is_duplicates) return err(failure("session"));
  auto parsed = json::parse(result_content);
  if (!parsed) return err(failure(parsed.error()));
  BRELVO_TRY(std::vector<LlmHighlight> candidates, parse_result(*parsed, s->session_id));
  std::vector<TranscriptRowView> rows;
  // Also fills rows, which the excluded ranges on the next statement are computed from.
  BRELVO_TRY(std::vector<HighlightSegment> segments, current_segments(app_database, *s, &rows));
  BRELVO_TRY(std::vector<NormalizedHighlight> highlights, validate_and_normalize(candidates, segments, excluded_ranges(rows)));
  std::vector<models::highlights::HighlightRow> stored;
  for (const auto& h : highlights) stored.push_back(hs::to_highlight_row(h));
  // Kept as the last check before the store is touched, because the steps above run without the
  // lock.
  BRELVO_CHECK(still_open(file_path, *s));
  BRELVO_TRY(db::Pool pool, models::highlights::open_highlight_database(s->content_database_path));
  BRELVO_CHECK(models::highlights::replace_video_highlights(pool, s->media_file_id, stored));
  // Reached only once the rows are stored. A failed check or write leaves the session as it was,
  // so the agent can correct its answer and apply it again under the same path.
  end_session(file_path, *s);
  const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(stored.size(), 0xFFFFFFFFu));
  app.emit(kHighlightsEvent, json::Value{{"count", count},
                                         {"error", nullptr},
                                         {"mediaFilePath", s->media_file_path},
                                         {"workspaceId", s->workspace_id}});
  return count;
}

Result<std::uint32_t> apply_agent_duplicates(const AppContext& app, const std::filesystem::path& app_database,
                                             const std::string& file_path, const std::string& result_content) {
  auto s = find_session(file_path);
  if (!s || !s->is_duplicates) return err(failure("session"));
  auto parsed = json::parse(result_content);
  if (!parsed) return err(failure(parsed.error()));
  // Checked against the snapshot first; current_segments then shows that the snapshot still equals
  // the database, so the checked ranges hold for the current rows too.
  BRELVO_TRY(std::vector<TranscriptTextRangeInput> ranges, duplicate_ranges(*parsed, s->session_id, s->eligible_segments));
  std::vector<TranscriptRowView> rows;
  BRELVO_TRY(std::vector<HighlightSegment> segments, current_segments(app_database, *s, &rows));
  (void)segments;
  // The agent counts characters of the trimmed text; the mark store counts
  // UTF-16 units of the stored text.
  std::vector<TranscriptTextRangeInput> marks;
  for (const auto& r : ranges) {
    const TranscriptRowView* row = nullptr;
    for (const auto& candidate : rows)
      if (candidate.id == r.segment_id) row = &candidate;
    std::optional<TranscriptTextRangeInput> unit = row ? to_stored_utf16(r, row->text) : std::nullopt;
    // All ranges are converted before the first one is stored, so a range that does not fit
    // refuses the whole answer and leaves no partial marks.
    if (!unit) return err(failure("offset/text"));
    marks.push_back(std::move(*unit));
  }
  BRELVO_CHECK(still_open(file_path, *s));
  // An answer without ranges skips the store but still ends the session, emits the event with an
  // empty list and returns 0.
  if (!marks.empty()) {
    BRELVO_TRY(auto stored, transcripts::update_transcript_text_range_marks(
                                app_database, s->workspace_id, s->media_file_path, marks,
                                "transcript_deleted_text_ranges", transcripts::MarkAction::kMark));
    (void)stored;
  }
  end_session(file_path, *s);
  // The event carries the converted ranges, in UTF-16 units of the stored text, not the offsets
  // the agent sent.
  json::Value list = json::parse(json::write_record(marks)).value_or(json::Value::array());
  app.emit(kDuplicatesEvent,
           json::Value{{"mediaFilePath", s->media_file_path}, {"ranges", std::move(list)}, {"workspaceId", s->workspace_id}});
  return static_cast<std::uint32_t>(std::min<std::size_t>(marks.size(), 0xFFFFFFFFu));
}

// The registry reads each lambda's parameter list, so types and order here are part of the
// command's interface. The context must come first and is not counted as an argument: the apply
// commands take two, path and content.
void register_agent_highlights_commands(bindings::Registry& registry) {
  using Cx = const bindings::CommandContext&;
  using Text = std::string;
  // Writes a highlight bridge file for an outside AI agent into the workspace and answers its path.
  registry.add(
      "prepare_agent_highlights",
      [](std::int32_t workspace_id, Text media, Text rules) {
        return prepare_agent_bridge(db::workspace_database_path(), workspace_id, media, rules, false);
      });
  // Writes a duplicate-take bridge file for an outside AI agent into the workspace and answers its path.
  registry.add(
      "prepare_agent_duplicates",
      [](std::int32_t workspace_id, Text media, Text rules) {
        return prepare_agent_bridge(db::workspace_database_path(), workspace_id, media, rules, true);
      });
  // Reads back the current text of an open agent bridge file.
  registry.add(
      "read_agent_highlights", [](Text path) { return read_agent_highlights(path); });
  // Checks an agent's highlights against the transcript and stores them as the file's generated highlights.
  registry.add(
      "apply_agent_highlights",
      [](Cx cx, Text path, Text content) {
        // The context is passed on because applying emits an event; preparing, reading and
        // cancelling emit none and do without it.
        return apply_agent_highlights(cx.app(), db::workspace_database_path(), path, content);
      });
  // Checks an agent's duplicate ranges against the transcript and marks them as deleted text.
  registry.add(
      "apply_agent_duplicates",
      [](Cx cx, Text path, Text content) {
        return apply_agent_duplicates(cx.app(), db::workspace_database_path(), path, content);
      });
  // Ends an open agent bridge session; its file stays.
  registry.add(
      "cancel_agent_highlights", [](Text path) { return cancel_agent_highlights(path); });
}

}  // namespace brelvo::commands::agent_highlights
