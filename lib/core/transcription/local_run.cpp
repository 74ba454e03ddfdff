/*
 * Turns a workspace id and a media path into a stored transcript, working inwards from checks to
 * recognition and back out to storage. `run_local_transcription` gathers what the run needs from
 * the workspace's content database and the app settings into a `LocalAudioRequest`, and
 * `transcribe_local_audio` turns that into one worker request. Each step returns its error at
 * once, and the vector database is opened and the transcript written after the worker has
 * answered. The order therefore matters: moving a write ahead of the recognition would let a
 * failed run change stored data.
 */
#include "core/transcription/local_run.hpp"

#include <cstdio>

#include "common/text.hpp"
#include "core/transcripts/persistence.hpp"
#include "core/transcripts/stored_transcripts.hpp"
#include "core/transcripts/transcript_helpers.hpp"
#include "core/transcripts/transcription_settings.hpp"
#include "core/worker/local_transcribe.hpp"
#include "core/worker/protocol.hpp"
#include "locales/locales.hpp"
#include "models/db/schemas.hpp"
#include "models/db/vec_db.hpp"
#include "models/media_files/media_files.hpp"
#include "models/vads/vads.hpp"
#include "models/workspace/workspace.hpp"

namespace brelvo::transcription {
namespace fs = std::filesystem;

namespace {

std::string lossy(const fs::path& p) { return text::from_utf8_lossy(p.native()); }

// A text setting that counts only when it has more than white space.
std::optional<std::string> non_blank(const std::optional<std::string>& v) {
  // Blank text counts as unset, so a model setting of "  " falls back to the default model. Text
  // with content is returned untrimmed.
  if (!v || text::trim(*v).empty()) return std::nullopt;
  return v;
}

}  // namespace

// The caller vouches for `media` by passing a `WorkspaceFile`, so the path is not checked again
// here. Nothing in this function touches a database.
Result<transcript::Transcript> transcribe_local_audio(const AppContext& app,
                                                      const brelvo::workspace::WorkspaceFile& media,
                                                      const LocalAudioRequest& request,
                                                      const LocalRunOptions& options) {
  if (options.progress) options.progress(0);
  worker::emit_log(&app, "info", "步骤 1/5: 标准化音频");
  // `audio` has to stay in scope until the worker has answered, because the worker is given the
  // path of its wav and not the samples.
  BRELVO_TRY(worker::local_transcribe::NormalizedAudio audio,
             worker::local_transcribe::normalize_audio_cli(media.path()));
  std::fprintf(stderr, "[zebASR][audio-debug] normalized input '%s' to '%s'\n", lossy(media.path()).c_str(),
               lossy(audio.wav).c_str());
  BRELVO_TRY(fs::path model, worker::local_transcribe::find_model_path(&app, request.model_name));
  std::fprintf(stderr, "[zebASR][model-debug] local_transcribe resolved model '%s' to '%s'\n",
               request.model_name.c_str(), lossy(model).c_str());
  // Comes after the audio and model steps, so a run that lacks its model reports that first and a
  // CUDA request second.
  if (request.cuda_requested) return err(locales::message("cuda.error.UnsupportedPlatform"));

  WorkerClientRequest worker_request;
  worker_request.app = &app;
  worker_request.audio_path = audio.wav;
  worker_request.model = lossy(model);
  // An absent language becomes the word "auto" here, the reverse of the folding in
  // `run_local_transcription`.
  worker_request.language = request.language.value_or("auto");
  worker_request.use_gpu = true;
  worker_request.hotwords = request.hotwords;
  worker_request.vad_segments = request.vad_segments;
  // The worker request gets a flag in either case, so the code behind it has one to read even when
  // the caller passed none.
  worker_request.cancel = options.cancel ? options.cancel : std::make_shared<std::atomic<bool>>(false);
  return transcribe_via_worker(worker_request, options.launch);
}

Result<StoredTranscriptRecord> run_local_transcription(const AppContext& app, const fs::path& app_database,
                                                       std::int32_t workspace_id, const fs::path& media_path,
                                                       const LocalRunOptions& options) {
  BRELVO_TRY(auto workspace, models::workspace::load_workspace(app_database, workspace_id));
  const fs::path root = workspace.local_path;
  const fs::path content_path = transcripts::workspace_hidden_database_path(root);
  BRELVO_TRY(const brelvo::workspace::WorkspaceFile media,
             brelvo::workspace::WorkspaceFile::inside(root, media_path));
  BRELVO_TRY(db::Pool content, transcripts::open_workspace_pool(content_path, db::content_schema_sql()));

  // Two failures are kept apart: the outer result says the lookup itself failed, the inner
  // optional says it worked but the file has no index row.
  auto media_id = models::media_files::find_media_file_id_by_path(content, media.key());
  if (!media_id) return err("Failed to look up media file record: " + media_id.error());
  if (!*media_id) return err(locales::message("transcript.error.media_not_indexed"));

  BRELVO_TRY(auto vads, models::vads::list_video_vads(content, **media_id));
  LocalAudioRequest audio;
  // With no stored spans `vad_segments` stays unset instead of becoming an empty list, so "nothing
  // stored" is not passed on as "no speech".
  if (!vads.empty()) {
    std::vector<transcript::VadSegment> spans;
    spans.reserve(vads.size());
    for (const auto& v : vads) spans.push_back(transcript::VadSegment{v.start_time, v.end_time});
    audio.vad_segments = std::move(spans);
  }

  BRELVO_TRY(auto settings, transcripts::load_local_transcription_settings(app));
  audio.hotwords = transcripts::enabled_hotwords(settings);
  audio.model_name = non_blank(settings.model).value_or(std::string(transcripts::kDefaultTranscriptionModel));
  // "auto" and blank are both stored as no language. `persist_transcript` then receives no
  // language for a detected run, while "zh" would reach both the worker and the store.
  if (auto language = non_blank(settings.language); language && *language != "auto") audio.language = language;
  audio.cuda_requested = settings.enable_cuda.value_or(false);

  BRELVO_TRY(transcript::Transcript transcript, transcribe_local_audio(app, media, audio, options));

  if (options.progress) options.progress(100);
  // Must precede opening the vector pool, so that the extension is already in place when the
  // vector schema is applied.
  BRELVO_CHECK(vec_db::ensure_sqlite_vec_extension_registered());
  BRELVO_TRY(db::Pool vectors, transcripts::open_workspace_pool(vec_db::workspace_vector_database_path_for_root(root),
                                                       vec_db::vector_schema_sql()));
  // The language handed over is the one the settings asked for, not one read from the worker's
  // transcript.
  BRELVO_CHECK(transcripts::persist_transcript(content, vectors, workspace_id, media, transcript, audio.language));
  // The caller gets the row as the database now holds it, not the worker's answer, so an empty
  // read straight after a successful write is treated as an error.
  BRELVO_TRY(auto record, transcripts::query_stored_transcript(content, media));
  if (!record) return err("Transcript row was not found after persistence");
  content.close();
  vectors.close();
  return std::move(*record);
}

}  // namespace brelvo::transcription
