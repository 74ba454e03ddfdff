// The index run of one media file of a workspace, from end to end: resolve
// and inspect the file, make sure the workspace row and the media row exist,
// store the metadata, extract the 16 kHz mono WAV and its waveform peaks,
// detect and store the speech spans, then as the media type and the flags
// ask the scene vectors (every video), faces, sound events, speaker emotions
// and the video understanding, and last the final metadata and the search
// document. Each step is timed (`step_timing.hpp`) and progress goes to the
// caller's reporter in units (`index_plan.hpp`).
//
// A failed step ends the run with one message text; nothing already written
// is rolled back, and the row never loses what it had: a row indexed before
// keeps its metadata until the run has stored its own base (audio, peaks,
// speech spans), after which a stopped run leaves "partially_completed" with
// the reason in "index_error". A step whose model is not installed is
// skipped, the other steps still run, and the run completes with the
// skipped steps in its outcome (`IndexedMediaFile::skipped_steps`, each
// naming its model); "index_step_notes" lists what was skipped and what did
// not apply (the audio steps of a file without sound, whose picture steps
// run all the same), and a row with a skipped step reads
// "partially_completed". Shots and key frames have no switch: without the
// image model they are found and stored all the same, without the key
// frames' vectors. A failed progress report ends it at once with the
// report's own text, also inside the long passes: an abort (or pause)
// sentinel of the task queue comes back unchanged, never wrapped in a step's
// failure text, so the caller sees the user's abort as an abort.
//
// The lightweight index stops after the audio extract and the peaks: for a
// video it extracts audio to the lightweight folder and takes the peaks from
// that, for an audio file it takes them from the file itself. It stores
// "index_status" "lightweight_completed" and "index_mode" "lightweight" and
// writes no search document. A video without sound completes with its audio
// steps noted as not applying; a sound file without an audio stream fails.
//
// Both runs take the file checked where its path entered (the command, the
// task or the folder walk: `WorkspaceFile::inside`), whose root is the
// workspace's; they read its canonical path and never resolve it again.
// They block on the calling thread from start to end (which is what binds
// the step timers to the caller's `IndexStepDurationScope`). The pools and
// analysers are borrowed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/app_context.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "core/indexing/analysis/analyzers.hpp"
#include "core/indexing/analysis/scene_vectors.hpp"
#include "core/indexing/index_plan.hpp"
#include "core/workspace/workspace_file.hpp"
#include "models/shots/video_shots.hpp"

namespace brelvo::db {
class Pool;
}

namespace brelvo::transcription {
class SubtitleTextEncoder;
}

namespace brelvo::indexing {

inline constexpr std::uint32_t kLightweightIndexUnits = 4;

inline constexpr std::string_view kIndexStepNotesKey = "index_step_notes";
inline constexpr std::string_view kIndexStopReasonKey = "index_error";
// Written by a full run that went through all its steps (the Unix time it
// began), never by one that stopped: it tells a run that completed with
// skipped steps from one that stopped midway, with or without a reason.
inline constexpr std::string_view kIndexCompletedAtKey = "index_completed_at";
inline constexpr std::string_view kStepSkipped = "skipped";
inline constexpr std::string_view kStepNotApplicable = "not_applicable";
inline constexpr std::string_view kAudioSteps = "audio";
inline constexpr std::string_view kSceneVectorsStep = "scene_vectors";
inline constexpr std::string_view kFacesStep = "faces";
inline constexpr std::string_view kSoundEventsStep = "sound_events";
inline constexpr std::string_view kEmotionsStep = "emotions";
inline constexpr std::string_view kVideoUnderstandingStep = "video_understanding";

// One entry of "index_step_notes" (a JSON array): a step that was skipped
// for want of its model, or steps that do not apply to the file. `message`
// is in the language of the run.
struct IndexStepNote {
  std::string step;
  std::string state;  // kStepSkipped or kStepNotApplicable
  std::optional<std::string> model_file;
  std::string message;
};
BRELVO_JSON_RECORD(IndexStepNote, json::field<&Self::step>("step"), json::field<&Self::state>("state"),
                   json::field<&Self::model_file>("modelFile"), json::field<&Self::message>("message"));

struct IndexedMediaFile {
  std::int32_t media_file_id = 0;
  std::string relative_path;
  std::string media_type;
  std::string status;  // "created" or "updated"
  std::optional<std::string> derived_audio_path;
  // The steps a full run skipped for want of their model, each naming it;
  // left out of the record when none was.
  std::vector<IndexStepNote> skipped_steps;
};
BRELVO_JSON_RECORD(IndexedMediaFile, json::field<&Self::media_file_id>("mediaFileId"),
                   json::field<&Self::relative_path>("relativePath"), json::field<&Self::media_type>("mediaType"),
                   json::field<&Self::status>("status"), json::field<&Self::derived_audio_path>("derivedAudioPath"),
                   json::field<&Self::skipped_steps>("skippedSteps").skip_if_empty());

struct IndexRunOutcome {
  IndexedMediaFile file;
  bool existed = false;  // the media row was there before the run
};

struct IndexMediaFileRequest {
  const db::Pool* content_db = nullptr;
  const db::Pool* vector_db = nullptr;
  std::int64_t workspace_id = 0;
  std::string workspace_name;
  std::filesystem::path ffmpeg;
  std::string scene_vector_model = std::string(kSceneVectorModel);
  const AppContext* app = nullptr;  // none: the analysis helper cannot be started
  std::optional<std::uint32_t> scene_sample_fps = kDefaultSceneSampleFps;
  bool recognize_faces = false;
  bool video_understanding = false;
  bool analyze_sound_events = false;
  bool recognize_speaker_emotions = false;
  analysis::Analyzers analyzers;
  // Embeds again the file's subtitles whose vectors another model made
  // (none: they stay as they are).
  transcription::SubtitleTextEncoder* subtitle_encoder = nullptr;
};

// The checked file of an index run, refused in the index's own words:
// "index.error.resolve_workspace_directory_failed" (the root as given),
// "index.error.resolve_media_file_failed" (the file as given),
// "index.error.media_file_outside_workspace" (the resolved file), or the
// checked file's own NUL and hidden-folder texts.
Result<brelvo::workspace::WorkspaceFile> checked_index_file(const std::filesystem::path& workspace_root,
                                                              const std::filesystem::path& media);

// What a file's failed index run reports: the run's own error, unless the
// file has gone from its path meanwhile (renamed, moved or deleted while it
// was indexed). Then any step may have failed on its absence, as an
// unreadable file or in ffmpeg's words, and the absence is the reason:
// "index.error.media_file_missing".
std::string index_failure_message(const std::filesystem::path& file, std::string error);

Result<IndexRunOutcome> index_media_file_inner(const brelvo::workspace::WorkspaceFile& media,
                                               const IndexMediaFileRequest& request,
                                               const IndexProgressContext& progress);

struct LightweightIndexRequest {
  const db::Pool* content_db = nullptr;
  std::int64_t workspace_id = 0;
  std::string workspace_name;
  std::filesystem::path ffmpeg;
};

// Reports 1 to 4 units ("kLightweightIndexUnits").
Result<IndexRunOutcome> index_media_file_lightweight(const brelvo::workspace::WorkspaceFile& media,
                                                     const LightweightIndexRequest& request,
                                                     const IndexProgressContext& progress);

// The stored rows of a scene result: shots in order (ms = pts / 1000 rounded
// toward minus infinity), key frames with "segment-<n>-frame-<m>" as their
// sample position and their embeddings moved.
std::pair<std::vector<models::video_shots::VideoShotInput>, std::vector<models::video_shots::KeyframeInput>>
video_vector_rows(analysis::SceneVectorResult result);

}  // namespace brelvo::indexing
