/*
 * Runs speaker recognition for a media file that already has a stored transcript and stores the
 * result. The stored segments become a working transcript, the identification labels it, and names
 * from before the run are carried over to the speakers it has merely numbered. The result then
 * takes one of two ways: speakers are written onto the existing rows, or the transcript is stored
 * anew with segments cut at the speaker turns. Either way the record is read back from the
 * database and returned. A pause is noticed between the steps, the last time just before storing.
 */
#include "core/speakers/recognition_run.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/wav.hpp"
#include "core/ffmpeg/ffmpeg_binary.hpp"
#include "core/speakers/clauses.hpp"
#include "core/speakers/embedder.hpp"
#include "core/speakers/identify.hpp"
#include "core/speakers/profiles.hpp"
#include "core/transcripts/persistence.hpp"
#include "core/transcripts/stored_transcripts.hpp"
#include "core/transcripts/transcript_helpers.hpp"
#include "core/transcripts/transcription_settings.hpp"
#include "core/worker/ffmpeg.hpp"
#include "core/worker/run_folder.hpp"
#include "models/db/database.hpp"
#include "models/db/schemas.hpp"
#include "models/db/sqlite.hpp"
#include "models/db/vec_db.hpp"
#include "models/media_files/media_files.hpp"
#include "models/speakers/speakers.hpp"
#include "models/transcripts/transcription_values.hpp"
#include "models/vads/vads.hpp"
#include "models/workspace/workspace.hpp"

namespace brelvo::speakers {
namespace fs = std::filesystem;
namespace {

const log::Target kRecognitionLog{"brelvo::speakers"};

// Without a flag the run cannot be paused. The flag is read at the few places that call this, so a
// pause takes effect at the next of them.
bool paused(const RecognitionRunOptions& o) { return o.pause && o.pause->load(); }

void report(const RecognitionRunOptions& o, std::uint8_t p) {
  if (o.progress) o.progress(p);
}

// A stretch of consecutive segments with one label. The summaries use it for both seconds and
// milliseconds, so the unit is the caller's.
struct Turn {
  std::string label;
  double start = 0, end = 0;
  std::size_t count = 0;
};

// Joins neighbours with equal labels and nothing else: A, A, B, A gives three turns with counts 2,
// 1 and 1. The three accessors let transcript segments and stored rows share the code.
template <class Seg, class Label, class Start, class End>
std::vector<Turn> turns_of(const std::vector<Seg>& segments, Label label, Start start, End end) {
  std::vector<Turn> out;
  for (const auto& s : segments) {
    const std::string l = label(s);
    if (!out.empty() && out.back().label == l) {
      // The larger end is kept, because a segment lying inside the one before it would otherwise
      // shorten the turn.
      out.back().end = std::max(out.back().end, end(s));
      ++out.back().count;
    } else {
      out.push_back({l, start(s), std::max(end(s), start(s)), 1});
    }
  }
  return out;
}

// The speaker heard over most of `s` among the labelled segments (the
// earlier one on a tie); none when no labelled segment overlaps it.
std::optional<std::string> label_over(const StoredTranscriptSegment& s, const transcript::Transcript& labelled) {
  // Stored times are milliseconds and the labelled ones seconds. An end before the start is
  // treated as a segment of no length.
  const double start = s.start_ms / 1000.0, end = std::max(s.end_ms, s.start_ms) / 1000.0;
  std::map<std::string, double> heard;
  // The map sorts by name, so the order of first appearance is kept apart; it decides ties.
  std::vector<std::string> order;
  for (const auto& l : labelled.segments) {
    if (!l.speaker_id) continue;
    // For a row from 2 to 5 s and a labelled segment from 4 to 9 s this is 5 - 4 = 1 s. Segments
    // that lie apart give a negative number.
    const double overlap = std::min(end, l.end) - std::max(start, l.start);
    // A segment of no length is heard where it stands.
    const bool at = end <= start && l.start <= start && start <= l.end;
    if (overlap <= 0 && !at) continue;
    if (!heard.count(*l.speaker_id)) order.push_back(*l.speaker_id);
    // Time adds up over all segments of a speaker, so two pieces of 1 s beat one of 1.5 s. The
    // tiny minimum gives a row of no length a positive share where it stands.
    heard[*l.speaker_id] += std::max(overlap, 1e-9);
  }
  std::optional<std::string> best;
  for (const auto& name : order) {
    // Strictly greater, so with equal times the speaker met first stays.
    if (!best || heard[name] > heard[*best]) best = name;
  }
  return best;
}

// The form of the names a run gives the speakers it numbers.
bool numbered_speaker(std::string_view name) {
  constexpr std::string_view prefix = "speaker-";
  // At least one digit must follow the prefix. "speaker-3" is numbered; a code such as
  // "speaker-12-34" is not, because of its second dash.
  if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return false;
  return std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Writes speakers onto the rows as they stand, without touching text or times. A row gets the
// speaker heard longest over its time span; one that no labelled segment covers keeps the speaker
// it had.
Status label_segments_in_place(const db::Pool& content, std::int32_t workspace_id, std::int64_t transcript_id,
                               std::span<const StoredTranscriptSegment> segments,
                               const transcript::Transcript& labelled) {
  auto conn = content.acquire();
  if (!conn) return err("Failed to store transcript speakers: " + conn.error());
  // The rows set by hand are read from the database now and not taken from `segments`, so a choice
  // made while the recognition was running is respected too.
  std::set<std::int64_t> chosen;
  {
    auto stmt = (*conn)->prepare(
        "SELECT id FROM transcript_segments WHERE transcript_id = ? AND speaker_set_by_hand = 1");
    if (!stmt) return err("Failed to store transcript speakers: " + stmt.error());
    BRELVO_CHECK(stmt->bind_all(transcript_id));
    Status read = stmt->for_each([&](const db::Row& row) { chosen.insert(row.i64(0)); });
    if (!read) return err("Failed to store transcript speakers: " + read.error());
  }
  auto tx = db::Transaction::begin(**conn);
  if (!tx) return err("Failed to store transcript speakers: " + tx.error());
  // One timestamp for the whole run, so the changed rows and their transcript carry the same time.
  const std::int64_t now = models::transcripts::unix_timestamp_now();
  for (const auto& s : segments) {
    if (chosen.count(s.id)) continue;
    const auto label = label_over(s, labelled);
    if (!label) continue;
    // Goes through the transaction's connection, so a speaker created here belongs to the same
    // transaction as the rows that refer to it.
    auto speaker = models::speakers::find_or_create_speaker(tx->connection(), workspace_id, *label);
    if (!speaker) return err("Failed to store transcript speakers: " + speaker.error());
    // A segment the user removed since the run began is no longer there.
    auto set = tx->connection().execute(
        "UPDATE transcript_segments SET speaker_id = ?, updated_at = ? WHERE id = ? AND transcript_id = ?", *speaker,
        now, std::int64_t{s.id}, transcript_id);
    if (!set) return err("Failed to store transcript speakers: " + set.error());
  }
  // The transcript's time moves as well. The recognition run picks the transcript with the latest
  // `updated_at` for a file, so this keeps the one just labelled in front.
  if (auto r = tx->connection().execute("UPDATE transcripts SET updated_at = ? WHERE id = ?", now, transcript_id); !r) {
    return err("Failed to store transcript speakers: " + r.error());
  }
  // Any error above returns before this line, so a run is committed with all its labels or not at
  // all.
  if (Status st = tx->commit(); !st) return err("Failed to store transcript speakers: " + st.error());
  return ok_status();
}

// Numbers are handed out afresh in each run, so a name given earlier has to be found again by
// time. A numbered speaker takes an old name when the time they share is more than half of the
// speaker's time and more than half of the name's. With 100 s of speaker-1, 90 s of "Ann" and 60 s
// in common, 120 exceeds both and speaker-1 becomes "Ann"; with 45 s in common, 90 exceeds
// neither.
transcript::Transcript keep_speaker_names(std::span<const StoredTranscriptSegment> before,
                                          transcript::Transcript labelled) {
  struct Span {
    double start = 0, end = 0;
    std::string name;
  };
  std::vector<Span> named;
  std::map<std::string, double> name_time;
  for (const auto& s : before) {
    // Rows set by hand are not counted as evidence; their speakers stay in place through
    // label_segments_in_place.
    if (s.speaker_set_by_hand || !s.speaker_name) continue;
    const std::string name(text::trim(*s.speaker_name));
    // An old number says nothing about who has that number in this run, so it is not worth
    // carrying over.
    if (name.empty() || numbered_speaker(name)) continue;
    const double start = s.start_ms / 1000.0, end = std::max(s.end_ms, s.start_ms) / 1000.0;
    // A row of no length has no time to share with anyone.
    if (end <= start) continue;
    named.push_back({start, end, name});
    // Counts the name's whole time, including stretches the run left unlabelled, so a name that is
    // mostly uncovered does not reach its half.
    name_time[name] += end - start;
  }
  if (named.empty()) return labelled;
  std::map<std::string, double> speaker_time;
  std::map<std::string, std::map<std::string, double>> shared;  // speaker -> name -> time
  for (const auto& l : labelled.segments) {
    if (!l.speaker_id || l.end <= l.start) continue;
    // The speaker's whole time, including parts where no old name stood: a short named stretch
    // does not name someone who talks throughout.
    speaker_time[*l.speaker_id] += l.end - l.start;
    for (const auto& n : named) {
      const double overlap = std::min(l.end, n.end) - std::max(l.start, n.start);
      if (overlap > 0) shared[*l.speaker_id][n.name] += overlap;
    }
  }
  // If the run itself recognised "Ann", a numbered speaker must not become "Ann" too, or two
  // speakers it kept apart would become one.
  std::set<std::string> held;  // names the run gave itself
  for (const auto& [speaker, time] : speaker_time) {
    if (!numbered_speaker(speaker)) held.insert(speaker);
  }
  std::map<std::string, std::string> kept;
  for (const auto& [speaker, names] : shared) {
    if (!numbered_speaker(speaker)) continue;
    const auto best = std::max_element(names.begin(), names.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    if (best == names.end() || held.count(best->first)) continue;
    // Doubling the shared time avoids a division, and exactly half is not enough. Asking for both
    // halves keeps one name from going to two speakers as long as the labelled segments do not
    // overlap in time.
    if (best->second * 2 > speaker_time[speaker] && best->second * 2 > name_time[best->first]) {
      kept[speaker] = best->first;
    }
  }
  if (kept.empty()) return labelled;
  for (auto& l : labelled.segments) {
    if (!l.speaker_id) continue;
    if (auto it = kept.find(*l.speaker_id); it != kept.end()) l.speaker_id = it->second;
  }
  // The speaker list still holds the numbers, so it is derived again from the renamed segments.
  labelled.speakers = speaker_profiles_from_segments(labelled.segments);
  return labelled;
}

fs::path load_speaker_recognition_audio_path(const fs::path& workspace_root, std::int64_t workspace_id,
                                             const fs::path& media_path) {
  // A file outside the workspace has no index entry to look up, so it is used as it is.
  auto media = brelvo::workspace::WorkspaceFile::inside(workspace_root, media_path);
  if (!media) return media_path;
  return load_speaker_recognition_audio_path(*media, workspace_id);
}

// Prefers the audio derived when the file was indexed. Every doubt, from a failed lookup to a
// missing file, leads back to the media file itself, so the caller gets a path in all cases and
// never an error.
fs::path load_speaker_recognition_audio_path(const brelvo::workspace::WorkspaceFile& media,
                                             std::int64_t workspace_id) {
  const fs::path& media_path = media.given();
  auto relative = media.relative_path();
  if (!relative) return media_path;
  auto asset = models::media_files::load_indexed_media_asset(transcripts::workspace_hidden_database_path(media.root()),
                                                             workspace_id, *relative);
  if (!asset || !*asset || !(*asset)->derived_audio_path) return media_path;
  // A missing status is accepted. A status other than these three means that the derived audio may
  // be absent or incomplete.
  auto it = (*asset)->metadata.find("index_status");
  if (it != (*asset)->metadata.end() && it->second != "completed" && it->second != "lightweight_completed" &&
      it->second != "partially_completed") {
    return media_path;
  }
  const fs::path derived = *(*asset)->derived_audio_path;
  std::error_code ec;
  return fs::is_regular_file(derived, ec) ? derived : media_path;
}

// The returned path may lie inside `temp`, so the caller has to keep that object until the audio
// has been read.
Result<fs::path> recognition_wav(const fs::path& audio, std::optional<files::TempDir>& temp) {
  auto wav = worker::decoded_wav(audio, worker::kSpeakerAudioPrefix, temp);
  if (!wav) return err(fmt::format("No audio could be read from {}; index the file first: {}", audio.string(), wav.error()));
  return wav;
}

Result<fs::path> resolve_speaker_model_path(const AppContext& app, const std::optional<std::string>& setting) {
  return resolve_speaker_embedder_model_path(&app, setting);
}

// Two log lines for one transcript: its turns, such as "#1 0.00-4.20s speaker-1 segments=3", and
// then the text of its first segments.
std::string speaker_recognition_transcript_summary(std::string_view label, const transcript::Transcript& t) {
  auto name = [](const transcript::Segment& s) { return s.speaker_id.value_or("unassigned"); };
  const auto turns = turns_of(
      t.segments, name, [](const auto& s) { return s.start; }, [](const auto& s) { return s.end; });
  std::string result;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    result += fmt::format("{}#{} {:.2f}-{:.2f}s {} segments={}", i ? " | " : "", i + 1, turns[i].start, turns[i].end,
                          turns[i].label, turns[i].count);
  }
  // Limited to 12 segments, so a long transcript does not flood the log.
  std::string detail;
  for (std::size_t i = 0; i < std::min<std::size_t>(t.segments.size(), 12); ++i) {
    const auto& s = t.segments[i];
    // Reading word by word turns line breaks and runs of spaces into single spaces, which keeps
    // the detail on one line.
    std::istringstream words(s.text);
    std::string w, joined;
    while (words >> w) joined += (joined.empty() ? "" : " ") + w;
    // The cut is made at 64 code points and not bytes, so no character is split in the middle.
    const auto cps = text::decode(joined);
    const std::string cut = text::encode(std::u32string_view(cps).substr(0, 64));
    detail += fmt::format("{}#{} {:.2f}-{:.2f}s {} {}", i ? " | " : "", i + 1, s.start, s.end, name(s), cut);
  }
  return fmt::format(
      "Speaker recognition {}: segments={} speakers={} groups={} result={}\nSpeaker recognition {} "
      "detail: {}",
      label, t.segments.size(), t.speakers.size(), turns.size(), result, label, detail);
}

// The same turns for the stored record, which has milliseconds and speaker names in place of
// seconds and ids. Logged beside the other summary, it shows what storing changed.
std::string speaker_recognition_record_summary(std::string_view label, const StoredTranscriptRecord& r) {
  const auto turns = turns_of(
      r.segments, [](const StoredTranscriptSegment& s) { return s.speaker_name.value_or("unassigned"); },
      [](const auto& s) { return static_cast<double>(s.start_ms); },
      [](const auto& s) { return static_cast<double>(s.end_ms); });
  std::string result;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    result +=
        fmt::format("{}#{} {}-{}ms {} segments={}", i ? " | " : "", i + 1, static_cast<std::int64_t>(turns[i].start),
                    static_cast<std::int64_t>(turns[i].end), turns[i].label, turns[i].count);
  }
  return fmt::format(
      "Speaker recognition {}: transcript_id={} media_file_id={} segments={} speakers={} groups={} result={}", label,
      r.transcript_id, r.media_file_id, r.segments.size(), r.speakers.size(), turns.size(), result);
}

Result<StoredTranscriptRecord> recognize_transcript_speakers_internal(
    const AppContext& app, const fs::path& app_database, std::int32_t workspace_id, const fs::path& media_path,
    const fs::path& audio_path, std::span<const StoredTranscriptSegment> segments,
    const RecognitionRunOptions& options) {
  // Checked before anything is opened, so a run paused while it was waiting costs nothing.
  if (paused(options)) return err(std::string(kTaskPaused));
  BRELVO_TRY(auto workspace, models::workspace::load_workspace(app_database, workspace_id));
  const fs::path root = workspace.local_path;
  // A path outside the workspace ends the run here; the media key taken from this object is what
  // the transcript is looked up by.
  BRELVO_TRY(const brelvo::workspace::WorkspaceFile media,
             brelvo::workspace::WorkspaceFile::inside(root, media_path));
  report(options, 0);
  BRELVO_TRY(db::Pool content,
             transcripts::open_workspace_pool(transcripts::workspace_hidden_database_path(root), db::content_schema_sql()));
  auto close_content = [&] { content.close(); };
  const std::string& key = media.key();
  std::int64_t media_file_id = 0;
  std::int64_t transcript_id = 0;
  std::vector<transcript::VadSegment> stored_vads;
  {
    bool found = false;
    std::string raw;
    {
      // Connection and statement live in this inner scope, so they are released before the pool is
      // closed further down.
      auto conn = content.acquire();
      if (!conn) return err(fmt::format("Failed to query transcript source: {}", conn.error()));
      // Takes the latest transcription of the file, with the higher id deciding between equal
      // times. It supplies the ids and the stored speech ranges; the text to label comes from
      // `segments`.
      auto stmt = (*conn)->prepare(
          "\n        SELECT\n            t.id AS transcript_id,\n            t.media_file_id AS media_file_id,\n"
          "            t.raw_result_json AS raw_result_json\n        FROM transcripts t\n"
          "        INNER JOIN media_files mf\n            ON mf.id = t.media_file_id\n"
          "        WHERE mf.file_path = ?\n          AND t.task_type = 'transcription'\n"
          "        ORDER BY t.updated_at DESC, t.id DESC\n        LIMIT 1\n        ");
      if (!stmt) return err(fmt::format("Failed to query transcript source: {}", stmt.error()));
      if (auto st = stmt->bind_all(key); !st)
        return err(fmt::format("Failed to query transcript source: {}", st.error()));
      auto has = stmt->step();
      if (!has) return err(fmt::format("Failed to query transcript source: {}", has.error()));
      if (*has) {
        found = true;
        transcript_id = stmt->row().i64(0);
        media_file_id = stmt->row().i64(1);
        raw = stmt->row().opt_text(2).value_or("");
      }
    }
    if (!found) {
      close_content();
      return err(std::string(kTranscribeFirst));
    }
    auto doc = json::read_record<transcript::Transcript>(raw);
    if (!doc) return err(fmt::format("Failed to deserialize transcript JSON: {}", doc.error()));
    stored_vads = doc->vad_segments;
  }
  if (segments.empty()) {
    close_content();
    return err(std::string(kTranscribeFirst));
  }
  report(options, 3);
  std::error_code ec;
  if (!fs::is_regular_file(audio_path, ec)) {
    close_content();
    return err(fmt::format("说话人识别音频不存在: {}", audio_path.string()));
  }
  // Checked again before the long part, which begins with decoding the audio and loading the
  // model.
  if (paused(options)) {
    close_content();
    return err(std::string(kTaskPaused));
  }
  BRELVO_TRY(auto vad_rows, models::vads::list_video_vads(content, media_file_id));
  transcript::Transcript working = transcripts::build_transcript_from_stored(segments);
  // Speech ranges from the database go before those kept in the transcript's JSON, which serve
  // only when the table has none for this file. The two are never mixed.
  if (!vad_rows.empty()) {
    working.vad_segments.clear();
    for (const auto& v : vad_rows) working.vad_segments.push_back({v.start_time, v.end_time});
  } else {
    working.vad_segments = stored_vads;
  }
  report(options, 12);

  BRELVO_TRY(auto settings, transcripts::load_speaker_recognition_settings(app));
  BRELVO_TRY(auto model, resolve_speaker_model_path(app, settings.speaker_model));
  SpeakerRecognitionOptions id_options;
  // The path is already resolved, so the call below is the variant that takes it directly; that
  // one does not read this field.
  id_options.speaker_model = model.string();
  // Voiceprints come from the workspace's own store, not from the application-wide one that
  // listing and renaming work on.
  id_options.speaker_db_dir = workspace_speaker_db_dir(root);
  id_options.auto_speaker_count = settings.auto_speaker_count.value_or(true);
  // A negative number counts as not set. The check also keeps the cast from turning -1 into a huge
  // unsigned count.
  if (settings.speaker_count && *settings.speaker_count >= 0) {
    id_options.speaker_count = static_cast<std::uint32_t>(*settings.speaker_count);
  }
  id_options.voiceprint_matching = settings.enable_voiceprint.value_or(true);
  kRecognitionLog.info(
      "Speaker recognition settings: model={} auto_speaker_count={} speaker_count={} enable_voiceprint={}",
      model.string(), id_options.auto_speaker_count,
      id_options.speaker_count ? std::to_string(*id_options.speaker_count) : std::string("none"),
      id_options.voiceprint_matching);

  // Declared outside the call so that decoded audio lasts until the identification has read it.
  std::optional<files::TempDir> decoded;  // removed on every way out of this run
  auto wav_path = recognition_wav(audio_path, decoded);
  if (!wav_path) {
    close_content();
    return std::move(wav_path).take_error();
  }
  BRELVO_TRY(auto labelled, identify_speakers_for_transcript_at_model_path_with_options_and_progress(
                                *wav_path, working, model, id_options, [&](const SpeakerProgressUpdate& u) {
                                  kRecognitionLog.debug("Speaker recognition progress: {}% {}", u.percent, u.message);
                                  report(options, u.percent);
                                }));
  // Done before either way of storing, so both see the carried-over names. `segments` still holds
  // the speakers from before the run.
  labelled = keep_speaker_names(segments, std::move(labelled));
  kRecognitionLog.info("{}", speaker_recognition_transcript_summary("recognized transcript", labelled));
  // The last point at which a pause stops the run. Beyond it the result is stored to the end.
  if (paused(options)) {
    close_content();
    return err(std::string(kTaskPaused));
  }
  // Cutting and joining at the turns would carry a speaker the user chose
  // onto the text around it, or let a neighbour's take it over: with any
  // such choice the segments keep their rows and only the others are
  // labelled.
  const bool chosen_by_hand = std::any_of(segments.begin(), segments.end(),
                                          [](const StoredTranscriptSegment& s) { return s.speaker_set_by_hand; });
  if (options.label_in_place || chosen_by_hand) {
    // Rows and text stay as they are on this way, so the vector database is not opened.
    BRELVO_CHECK(label_segments_in_place(content, workspace_id, transcript_id, segments, labelled));
    // Reads the record back, so the caller gets what the database now holds, including rows whose
    // speaker was set by hand.
    BRELVO_TRY(auto record, transcripts::query_stored_transcript(content, media));
    if (!record) return err("Transcript row was not found after speaker recognition");
    kRecognitionLog.info("{}", speaker_recognition_record_summary("persisted record", *record));
    content.close();
    report(options, 100);
    return std::move(*record);
  }
  // Comes before the vector pool is opened, so that its connections and its schema can use the
  // extension.
  BRELVO_CHECK(vec_db::ensure_sqlite_vec_extension_registered());
  BRELVO_TRY(db::Pool vectors, transcripts::open_workspace_pool(vec_db::workspace_vector_database_path_for_root(root),
                                                       vec_db::vector_schema_sql()));
  // The run cuts and joins segments at speaker turns: the user's marks and
  // pauses follow their text into the new segments.
  transcripts::PersistOptions persist;
  persist.marks_follow_text = true;
  BRELVO_CHECK(transcripts::persist_transcript(content, vectors, workspace_id, media, labelled, std::nullopt, persist));
  BRELVO_TRY(auto record, transcripts::query_stored_transcript(content, media));
  if (!record) return err("Transcript row was not found after speaker recognition");
  kRecognitionLog.info("{}", speaker_recognition_record_summary("persisted record", *record));
  content.close();
  vectors.close();
  report(options, 100);
  return std::move(*record);
}

// Wraps the run as a callable for the transcription code, which needs to know just the request
// type and not this module's options.
transcription::SpeakerRecognizer make_speaker_recognizer() {
  return [](const transcription::SpeakerRecognitionRequest& request) -> Result<StoredTranscriptRecord> {
    // The settings and the model search need the application context, so without one the
    // recognition counts as unavailable.
    if (request.app == nullptr) return Error{std::string(transcription::kSpeakerRecognitionUnavailable)};
    RecognitionRunOptions options;
    if (request.progress) {
      // The callback is copied into the lambda, so it does not refer back to the request.
      options.progress = [progress = request.progress](std::uint8_t percent) { progress(percent); };
    }
    // The request's cancel flag serves as the pause flag, so a cancelled recognition ends with the
    // `kTaskPaused` error.
    options.pause = request.cancel;
    return recognize_transcript_speakers_internal(*request.app, request.app_database, request.workspace_id,
                                                  request.media_path, request.audio_path, request.segments, options);
  };
}

}  // namespace brelvo::speakers
