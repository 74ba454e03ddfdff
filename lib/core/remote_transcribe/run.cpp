/*
 * Runs one remote transcription from the checked options to the stored transcript, and registers
 * the queue task that drives it. The handler reads the task's parameters, settles the token, calls
 * the run, and then, when it was given services, sends the stored lines through speaker
 * recognition and the subtitle-vector stage. The run itself goes in a fixed order: local checks,
 * the service exchange, parsing and post-processing, a check of the finished transcript, and only
 * then the writes. One cancel flag is shared by the exchange and the later stages, and one
 * progress channel carries the percentages of them all.
 */
#include "core/remote_transcribe/run.hpp"

#include <algorithm>
#include <cmath>
#include <future>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "core/ffmpeg/ffmpeg_binary.hpp"
#include "core/remote_transcribe/client.hpp"
#include "core/remote_transcribe/result.hpp"
#include "core/task_queue/events.hpp"
#include "core/task_queue/params.hpp"
#include "core/task_queue/progress.hpp"
#include "core/transcripts/persistence.hpp"
#include "core/transcripts/stored_transcripts.hpp"
#include "core/transcripts/transcript_helpers.hpp"
#include "core/transcripts/transcription_settings.hpp"
#include "core/workspace/workspace_paths.hpp"
#include "locales/locales.hpp"
#include "models/db/schemas.hpp"
#include "models/subtitle_embeddings/subtitle_embeddings.hpp"
#include "models/transcripts/transcripts.hpp"
#include "core/stores/config_store.hpp"
#include "core/stores/key_store.hpp"
#include "core/transcription/optional_stages.hpp"
#include "core/transcription/services.hpp"
#include "core/transcription/transcribe_media.hpp"
#include "core/ai_settings/llm_endpoint.hpp"
#include "models/db/vec_db.hpp"
#include "models/workspace/workspace.hpp"
#include "servers/web_services.hpp"

namespace brelvo::remote_transcribe {
namespace fs = std::filesystem;
namespace tq = brelvo::task_queue;

namespace {

// The file has its row in the workspace's content database (an index made
// it), which the stored transcript refers to.
Status require_indexed_media(const fs::path& root, const brelvo::workspace::WorkspaceFile& media) {
  // The text is fetched once because two cases end in it: no content database at all, and a
  // database without a row for this file. An error from the existence test reads as "does not
  // exist" and so gives the same answer.
  const std::string not_indexed = locales::message("remote_transcription.not_indexed");
  std::error_code ec;
  const fs::path database = transcripts::workspace_hidden_database_path(root);
  if (!fs::exists(database, ec)) return err(not_indexed);
  BRELVO_TRY(db::Pool content, transcripts::open_workspace_pool(database, db::content_schema_sql()));
  BRELVO_TRY(auto conn, content.acquire());
  // The join drops a media row whose project space is gone, so such a file counts as not indexed
  // too. The lookup goes by the media's key, which must be the form the index stored in
  // `file_path`.
  BRELVO_TRY(std::optional<std::int64_t> id,
             conn->query_optional<std::int64_t>(
                 "SELECT m.id FROM media_files m JOIN project_spaces p ON p.id = m.project_space_id "
                 "WHERE m.file_path = ?1 LIMIT 1",
                 media.key()));
  if (!id) return err(not_indexed);
  return ok_status();
}

// Every time of the transcript on the media's time line (a range's lines
// moved there already) inside the media and in the store's milliseconds,
// and at least one line.
Status check_transcript_for_store(const transcript::Transcript& t, double media_duration) {
  const std::string invalid = locales::message("remote_transcription.invalid_result");
  if (t.segments.empty()) return err(locales::message("remote_transcription.empty_result"));
  // A medium of 60 s gives a limit of 61 s. For one longer than the store's milliseconds can hold,
  // the fixed bound takes over, so a time that passes here still fits the store.
  const double limit = std::min(media_duration + remote_transcribe::kResultTimeSlackSeconds,
                                remote_transcribe::kMaxResultSeconds);
  // A span of no length (start equal to end) passes; a negative start, an end before its start, or
  // a value that is not finite does not. One bad span refuses the whole transcript, not just its
  // line.
  auto inside = [&](double s, double e) { return std::isfinite(s) && std::isfinite(e) && s >= 0 && e >= s && e <= limit; };
  for (const transcript::Segment& seg : t.segments) {
    if (!inside(seg.start, seg.end)) return err(invalid);
    if (seg.words)
      for (const transcript::WordTimestamp& w : *seg.words)
        if (!inside(w.start, w.end)) return err(invalid);
  }
  // The voice spans are held to the same limit as the lines and words, since they are part of the
  // same transcript.
  for (const transcript::VadSegment& v : t.vad_segments)
    if (!inside(v.start, v.end)) return err(invalid);
  return ok_status();
}

}  // namespace

// The caller gets the record as read back from the store, not the parsed answer. The steps up to
// the transcript check only read the workspace, so a failure in any of them leaves its stored
// lines alone. `cancel` is handed on as a plain pointer and must outlive the call.
Result<models::transcripts::StoredTranscriptRecord> run_remote_transcription(const AppContext& app, const fs::path& app_database,
                                                        std::int32_t workspace_id, const fs::path& media_path,
                                                        const remote_transcribe::RemoteTranscriptionOptions& options,
                                                        const std::string& auth_token,
                                                        const std::function<void(std::uint32_t)>& progress,
                                                        const std::atomic<bool>* cancel) {
  BRELVO_TRY(auto workspace, models::workspace::load_workspace(app_database, workspace_id));
  const fs::path root = workspace.local_path;
  // The path is turned into a workspace file first, and the probe, the index lookup, the upload
  // and the store all work on that one value, so they agree on which file is meant.
  BRELVO_TRY(const brelvo::workspace::WorkspaceFile media,
             brelvo::workspace::WorkspaceFile::inside(root, media_path));
  BRELVO_TRY(double media_duration, brelvo::workspace::probe_workspace_media_duration_seconds(media));
  // The options are checked against the real duration before the clip's length is worked out from
  // them; the subtraction below relies on that check.
  BRELVO_CHECK(remote_transcribe::validate_options(options, media_duration));
  // Only both bounds together make a range. A range from 10 s to 30 s gives a clip of 20 s;
  // without a range the clip is the whole medium.
  const bool range = options.start_time && options.end_time;
  const double clip = range ? *options.end_time - *options.start_time : media_duration;

  // Nothing leaves the machine for a file the store could not take the
  // result of, or without an account to send it with.
  if (text::trim(auth_token).empty()) return err(locales::message("remote_transcription.sign_in_required"));
  BRELVO_CHECK(require_indexed_media(root, media));

  BRELVO_TRY(auto settings, transcripts::load_local_transcription_settings(app));
  std::vector<std::string> hot_words;
  // Hot words need both the option of this run and a stored list; otherwise the request goes out
  // with an empty list.
  if (options.hotwords_enabled && settings.hotwords) hot_words = *settings.hotwords;

  // The service's base address and the ffmpeg binary are both settled before the request is built,
  // so if either cannot be had the run ends before the exchange starts.
  BRELVO_TRY(std::string base, servers::public_api_base_url());
  BRELVO_TRY(fs::path ffmpeg, ffmpeg::find_ffmpeg_binary());
  remote_transcription::TranscribeRequest request;
  request.ffmpeg_path = ffmpeg;
  request.base_url = base;
  request.token = auth_token;
  request.hot_words = std::move(hot_words);
  request.duration = clip;
  request.options = options;
  request.progress = progress;
  request.cancel = cancel;
  BRELVO_TRY(json::Value answer, remote_transcription::transcribe(media, request));
  // The answer's times count from the start of the clip, so they are bounded by the clip's length
  // here. Post-processing moves them onto the media's time line, which is why the later check uses
  // the media's duration instead.
  BRELVO_TRY(auto segments, remote_transcribe::parse_result(answer, clip));
  // This is the raw stored value, which the formatting pass takes as it is; the typed settings
  // loaded above serve only for the hot words. No stored value is a valid input.
  BRELVO_TRY(std::optional<json::Value> stored_settings,
             config_store::get_config_value(app, "settings.local_transcription"));
  BRELVO_TRY(transcript::Transcript transcript,
             remote_transcribe::post_process(std::move(segments), options, stored_settings));
  // What is about to replace the stored lines is checked whole first: a
  // reply that fails here leaves the stored transcript exactly as it was.
  BRELVO_CHECK(check_transcript_for_store(transcript, media_duration));

  BRELVO_TRY(db::Pool content, transcripts::open_workspace_pool(transcripts::workspace_hidden_database_path(root), db::content_schema_sql()));
  // A copy is kept because `transcript.segments` may be overwritten by the merged list below,
  // while the range replacement still needs the new lines by themselves.
  const std::vector<transcript::Segment> new_segments = transcript.segments;

  // A range over an existing transcript replaces only the stored lines that
  // overlap it. Bounds are compared as the same rounded milliseconds the
  // store keeps, here and in the replacement.
  std::optional<std::int32_t> replaced_transcript;
  // When the file has no transcript yet, `replaced_transcript` stays empty and a range run is
  // stored like a full one.
  if (range) {
    BRELVO_TRY(auto existing, transcripts::query_stored_transcript(content, media));
    if (existing) {
      replaced_transcript = existing->transcript_id;
      const std::int64_t start_ms = transcript::seconds_to_millis(*options.start_time);
      const std::int64_t end_ms = transcript::seconds_to_millis(*options.end_time);
      std::vector<transcript::Segment> merged;
      for (const models::transcripts::StoredTranscriptSegment& stored : existing->segments) {
        // Lines that only touch the range are kept. With a range of 10000 to 20000 ms, a line of
        // 8000 to 10000 stays and so does one starting at 20000, but a line of 9000 to 10001 is
        // dropped whole, not trimmed.
        if (stored.end_ms > start_ms && stored.start_ms < end_ms) continue;
        transcript::Segment seg;
        seg.start = stored.start_ms / 1000.0;
        seg.end = stored.end_ms / 1000.0;
        seg.text = stored.text;
        seg.speaker_id = stored.speaker_name;
        if (stored.words) {
          // The list is created before it is filled, so a stored line with an empty word list
          // stays distinct from one without words.
          seg.words.emplace();
          for (const models::transcripts::StoredTranscriptWord& w : *stored.words)
            seg.words->push_back(transcript::WordTimestamp{
                w.word, w.start_ms / 1000.0, w.end_ms / 1000.0,
                w.confidence ? std::optional<float>(static_cast<float>(*w.confidence)) : std::nullopt});
        }
        merged.push_back(std::move(seg));
      }
      for (const transcript::Segment& seg : new_segments) merged.push_back(seg);
      // Kept lines were added before the new ones, and the stable sort keeps that order where two
      // lines start at the same time. The sort is needed because the new lines sit at the end of
      // the list, while kept lines may lie after the range.
      std::stable_sort(merged.begin(), merged.end(),
                       [](const transcript::Segment& a, const transcript::Segment& b) { return a.start < b.start; });
      transcript.segments = std::move(merged);
    }
  }

  if (progress) progress(85);
  BRELVO_CHECK(vec_db::ensure_sqlite_vec_extension_registered());
  BRELVO_TRY(db::Pool vectors, transcripts::open_workspace_pool(vec_db::workspace_vector_database_path_for_root(root),
                                                   vec_db::vector_schema_sql()));
  if (replaced_transcript) {
    // The two arguments differ on purpose: the JSON holds the whole transcript after the merge,
    // while `new_segments` holds only the lines that go into the range.
    const std::string merged_json = json::write_record(transcript);
    BRELVO_TRY(std::vector<std::int64_t> removed,
               models::transcripts::replace_transcript_time_range(content, *replaced_transcript, *options.start_time,
                                                                  *options.end_time, new_segments, options.language,
                                                                  merged_json));
    // The replacement returns the ids of the lines it removed from the content database. Their
    // embeddings live in the separate vector database and have to be deleted by those ids, or they
    // would point at lines that are gone.
    BRELVO_CHECK(models::subtitle_embeddings::delete_subtitle_embeddings(vectors, removed));
  } else {
    BRELVO_CHECK(transcripts::persist_transcript(content, vectors, workspace_id, media, transcript, options.language));
  }
  // Reading the transcript back gives the caller the ids and rounded times as stored, which the
  // speaker and vector stages then work from.
  BRELVO_TRY(auto record, transcripts::query_stored_transcript(content, media));
  if (!record) return err(locales::message("remote_transcription.empty_result"));
  {
    // The connection lives only in this block, so it is released before the pool is closed below.
    BRELVO_TRY(auto conn, content.acquire());
    auto marked = conn->execute("UPDATE transcripts SET engine_name = ? WHERE id = ?",
                                std::string(kRemoteTranscriptionEngineName), record->transcript_id);
    if (!marked) return err(brelvo::remote_transcription::failure(marked.error()));
  }
  // Both pools are closed before returning, because the handler goes on to run further stages on
  // the same workspace.
  content.close();
  vectors.close();
  return std::move(*record);
}

// Looks in three places and takes the first token that is not empty: the one queued with the task,
// the key of a matching supplier entry, then the app's secret store. An empty result is not an
// error here; the run refuses it with its sign-in text.
Result<std::string> resolve_remote_transcription_token(const AppContext& app, const std::string& queued_token) {
  if (!text::trim(queued_token).empty()) return queued_token;
  BRELVO_TRY(std::optional<json::Value> suppliers, config_store::get_config_value(app, "model_supplier"));
  if (suppliers && suppliers->is_array())
    for (const json::Value& entry : *suppliers) {
      // Entries of an unexpected shape are passed over, so one malformed entry does not hide a
      // usable one after it.
      if (!entry.is_object()) continue;
      auto id = entry.find("supplier_id");
      if (id == entry.end() || !id->is_string() || id->get<std::string>() != "quornit") continue;
      // A matching entry with an empty key lets the search go on, whereas a failed key lookup ends
      // it with that error.
      BRELVO_TRY(std::string key, ai_settings::supplier_api_key(app, entry));
      if (!key.empty()) return key;
    }
  BRELVO_TRY(std::optional<std::string> stored, key_store::get_app_secret(app, kRemoteTranscriptionTokenSecret));
  return stored ? std::string(text::trim(*stored)) : std::string();
}

// Null services mean the task ends once the transcript is stored, without the speaker and vector
// stages.
void register_remote_transcription_task(tq::TaskQueueManager& manager, const AppContext* app, fs::path app_database) {
  register_remote_transcription_task(manager, app, std::move(app_database), nullptr);
}

// The handler keeps `app` as a plain pointer, so the context must outlive the manager's use of the
// handler. The database path is copied and the services are held by shared ownership.
void register_remote_transcription_task(tq::TaskQueueManager& manager, const AppContext* app, fs::path app_database,
                                        std::shared_ptr<const brelvo::transcription::TranscriptionServices> services) {
  manager.register_handler("remote_transcription", [app, app_database, services](tq::TaskExecutionContext ctx)
                                                       -> Result<tq::TaskExecutionOutcome> {
    // A row without parameters reads as the empty text, which does not read.
    auto read = json::read_record<tq::RemoteTranscriptionTaskParameters>(ctx.record.parameters_json.value_or(""));
    if (!read) return err(brelvo::remote_transcription::failure(read.error()));
    const tq::RemoteTranscriptionTaskParameters& params = *read;
    auto options = json::from_value<remote_transcribe::RemoteTranscriptionOptions>(params.options);
    if (!options) return err(brelvo::remote_transcription::failure(options.error()));
    // Requests made before the start are honoured before the token is looked up. Abort is tested
    // first, so it wins when both are set.
    if (ctx.abort_requested()) return err(std::string(tq::kTaskAbortedSentinel));
    if (ctx.pause_requested()) return err(std::string(tq::kTaskPausedSentinel));
    BRELVO_TRY(std::string token, resolve_remote_transcription_token(*app, params.auth_token));
    const std::string task_id = std::to_string(ctx.task_id());
    Result<models::transcripts::StoredTranscriptRecord> record = err(std::string());
    // The watch sets this flag when the task is cancelled, and the exchange and both later stages
    // read it. Shared ownership keeps it alive for whichever of them holds it longest.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    {
      auto [sender, receiver] = tq::progress_channel<std::uint32_t>();
      auto forwarder = tq::forward_task_progress(ctx, *app, std::move(receiver), tq::PercentProgress::PercentMaximum);
      tq::CancellationWatch watch = tq::watch_task_cancellation(ctx, cancel);
      // Progress is held at 95 while the work runs, so the last steps are left for the completion
      // of the task.
      const auto report = [&sender](std::uint32_t p) { sender.send(std::min(p, 95u)); };
      // A stage's own percentage within its band of the task's.
      const auto band = [&report](std::uint32_t from) {
        // The integer division squeezes a stage's 0 to 100 into 5 points: from 85, a stage at 60
        // reports 88 and one at 100 reports 90. The vector stage's band then runs from 90 to 95.
        return [&report, from](std::uint32_t p) { report(from + std::min(p, 100u) / 20); };
      };
      record = run_remote_transcription(*app, app_database, params.workspace_id, params.media_file_path, *options,
                                        token, report, cancel.get());
      brelvo::transcription::StageRun stage{app, task_id, app_database, params.workspace_id, params.media_file_path,
                                            cancel};
      // Without its model, speaker recognition is skipped (and told), as a
      // local transcription skips it: the stored transcript stands.
      if (record && services && options->recognize_speakers && !cancel->load() &&
          brelvo::transcription::speaker_stage_ready(stage, services->open_model)) {
        auto audio = brelvo::transcription::load_speaker_recognition_audio_path(app_database, params.workspace_id,
                                                                               params.media_file_path);
        if (!audio) {
          // From here on a failed stage turns the task's result into an error, although the
          // transcript has already been stored by the run above.
          record = err(audio.error());
        } else if (!services->recognize_speakers) {
          record = err(std::string(brelvo::transcription::kSpeakerRecognitionUnavailable));
        } else {
          brelvo::transcription::SpeakerRecognitionRequest request;
          request.app = app;
          request.app_database = app_database;
          request.workspace_id = params.workspace_id;
          request.media_path = params.media_file_path;
          request.audio_path = *audio;
          request.segments = record->segments;
          request.progress = band(85);
          request.cancel = cancel;
          // The record is replaced by the one recognition returns, so the vector stage below works
          // on the updated lines. If recognition failed, the vector stage is skipped.
          record = services->recognize_speakers(request);
        }
      }
      if (record && services && !cancel->load()) {
        Status vectors = brelvo::transcription::run_subtitle_vector_stage(stage, services->subtitle_encoder.get(),
                                                                          record->segments, band(90));
        if (!vectors) record = err(vectors.error());
      }
      watch.stop();
      { auto dropped = std::move(sender); }
      // The sender has just been moved into a temporary that ends at once, which closes the
      // channel and lets the forwarder finish. Waiting here delivers the last progress before the
      // completed or failed event goes out.
      forwarder.wait();
    }
    // A pause or an abort wins over what the stopped exchange reported.
    if (ctx.abort_requested()) return err(std::string(tq::kTaskAbortedSentinel));
    if (ctx.pause_requested()) return err(std::string(tq::kTaskPausedSentinel));
    if (!record) {
      // The failure event is sent only for real failures: an abort or a pause has already returned
      // its sentinel above.
      tq::emit_task_execution_failed(*app, tq::TaskExecutionFailedEvent{task_id,
                                                                       record.error()});
      return err(record.error());
    }
    tq::emit_task_execution_completed(*app, tq::TaskExecutionCompletedEvent{task_id, "remote_transcription",
                                                                           params.workspace_id, params.media_file_path,
                                                                           std::nullopt, std::nullopt});
    json::Value result = {{"mediaFilePath", params.media_file_path}, {"workspaceId", params.workspace_id}};
    return tq::TaskExecutionOutcome{json::to_string(result), 1.0};
  });
}

}  // namespace brelvo::remote_transcribe
