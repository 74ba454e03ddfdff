// The speaker recognition run of one media file of a workspace: the
// segments the caller hands in (as the user may have edited them) are
// labelled by speaker identification against the workspace's registered
// voiceprints, so that they point at workspace speaker rows. Used by the
// speaker recognition task (with progress and a pause flag) and by the
// command `recognize_transcript_speakers` (with neither), which label the
// stored rows in place, and by a transcription's own stage, which stores the
// transcript again through the one write path, cut at the speaker turns.
//
// The audio is cut from the file the caller names, which must lie inside
// the workspace root (the derived WAV of the index, or the media file).
// Blocking; errors are texts, "Task paused" when the pause flag is seen.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/app_context.hpp"
#include "common/fs.hpp"
#include "common/result.hpp"
#include "core/transcription/services.hpp"
#include "core/workspace/workspace_file.hpp"
#include "models/transcripts/stored_transcript.hpp"
#include "models/db/pool.hpp"
#include "models/transcripts/transcript.hpp"

namespace brelvo::speakers {

using models::transcripts::StoredTranscriptRecord;
using models::transcripts::StoredTranscriptSegment;

inline constexpr std::string_view kTaskPaused = "Task paused";
inline constexpr std::string_view kTranscribeFirst = "请先完成本地转录，再执行说话人识别";

struct RecognitionRunOptions {
  std::function<void(std::uint8_t)> progress;
  std::shared_ptr<std::atomic<bool>> pause;
  // A transcript the user works on (the command and the task): each of the
  // segments keeps its row (id, text, words, marks) and gets the speaker
  // heard over most of its time, a speaker the user chose stays, and
  // nothing is cut or joined. Otherwise (a transcription's own stage) the
  // segments are cut and joined at the speaker turns and stored anew,
  // unless the user chose the speaker of one of them: then they are
  // labelled in place as well.
  bool label_in_place = false;
};

// The audio extract the index recorded for the file (completed or
// lightweight completed) when it exists, else the media file itself.
std::filesystem::path load_speaker_recognition_audio_path(const std::filesystem::path& workspace_root,
                                                          std::int64_t workspace_id,
                                                          const std::filesystem::path& media_path);
// The same for a file already checked against its workspace.
std::filesystem::path load_speaker_recognition_audio_path(const brelvo::workspace::WorkspaceFile& media,
                                                          std::int64_t workspace_id);

// A 16 kHz mono WAV of `audio` the recogniser can read: the file itself when
// it is a WAV; otherwise (MP3, M4A, AAC, FLAC, Opus, a video without a
// derived WAV) decoded by ffmpeg into a private folder that `temp` then owns
// and removes on every way out ("brelvo_speaker_audio_<pid>_...", swept at
// the next start when the process was killed).
Result<std::filesystem::path> recognition_wav(const std::filesystem::path& audio,
                                              std::optional<files::TempDir>& temp);

// The speaker model file of a stored setting (absent: the default model).
Result<std::filesystem::path> resolve_speaker_model_path(const AppContext& app,
                                                         const std::optional<std::string>& setting);

Result<StoredTranscriptRecord> recognize_transcript_speakers_internal(
    const AppContext& app, const std::filesystem::path& app_database, std::int32_t workspace_id,
    const std::filesystem::path& media_path, const std::filesystem::path& audio_path,
    std::span<const StoredTranscriptSegment> segments, const RecognitionRunOptions& options = {});

// The labels of `labelled` (a run's result) written onto the stored rows of
// `segments` in one transaction, each segment the speaker heard over most
// of its time; segments whose speaker the user chose are left as they are.
Status label_segments_in_place(const db::Pool& content, std::int32_t workspace_id, std::int64_t transcript_id,
                               std::span<const StoredTranscriptSegment> segments,
                               const transcript::Transcript& labelled);

// A new run numbers its speakers afresh ("speaker-{n}"); a name the user
// gave a speaker survives it where the same voice is found again. A
// numbered speaker of `labelled` takes the name its stretch of speech
// carried in `before` when the two coincide: over half of that speaker's
// time carried the name, and over half of the name's time falls to that
// speaker. Names a person chose for single segments are no evidence (they
// stay on their own segments), nor are the numbers of an earlier run; a
// name a registered voiceprint already gives another speaker is not taken
// twice. The speaker list is rebuilt when a name is kept.
transcript::Transcript keep_speaker_names(std::span<const StoredTranscriptSegment> before,
                                          transcript::Transcript labelled);

// The run above as the transcription runs reach it (their
// `TranscriptionServices::recognize_speakers`).
transcription::SpeakerRecognizer make_speaker_recognizer();

// The log lines of a run: turns of consecutive segments with one label.
std::string speaker_recognition_transcript_summary(std::string_view label, const transcript::Transcript& t);
std::string speaker_recognition_record_summary(std::string_view label, const StoredTranscriptRecord& r);

}  // namespace brelvo::speakers
