// The private temporary folder of one worker run (the block WAV files live
// there): made with mkdtemp (mode 0700, unpredictable name) in $TMPDIR or
// /tmp, named "brelvo_asr_run_<pid>_XXXXXX", and removed on every way out:
// by its owner's destructor on success and failure, by the termination
// watcher on SIGTERM, SIGINT and SIGHUP, and, after a SIGKILL (which nothing
// can catch), by the next worker's start, which removes the folders of this
// user whose process no longer exists.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/fs.hpp"
#include "common/result.hpp"

namespace brelvo::worker {

class RunFolder {
 public:
  static Result<RunFolder> create();
  RunFolder(RunFolder&&) noexcept = default;
  RunFolder& operator=(RunFolder&&) noexcept = default;
  ~RunFolder();

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  explicit RunFolder(files::TempDir dir) : dir_(std::move(dir)) {}
  files::TempDir dir_;
};

inline constexpr std::string_view kRunFolderPrefix = "brelvo_asr_run_";
// The parent's private folders of one transcription or speaker run (the
// normalised audio, the decoded recognition audio), named like run folders.
inline constexpr std::string_view kNormalizedAudioPrefix = "brelvo_normalize_cli_";
inline constexpr std::string_view kSpeakerAudioPrefix = "brelvo_speaker_audio_";
// The sound-event and emotion analysis of a file the helper cannot read as
// it is (its audio decoded to WAV).
inline constexpr std::string_view kAnalysisAudioPrefix = "brelvo_analysis_audio_";
// The remote transcription's folder of the audio it uploads.
inline constexpr std::string_view kRemoteAudioPrefix = "brelvo_remote_audio_";
// The index's folders: the face pass's frames, the scene pass's CLIP inputs.
inline constexpr std::string_view kFaceFramesPrefix = "brelvo_face_frames_";
inline constexpr std::string_view kClipInputPrefix = "brelvo_clip_input_";
// The DaVinci Resolve timeline export's script folder.
inline constexpr std::string_view kResolveExportPrefix = "brelvo_drt_export_";

// The temporary root the run folders go to ($TMPDIR, else /tmp).
std::filesystem::path temp_root();
// A private folder "<prefix><pid>_XXXXXX" under `temp_root()`, which
// `remove_stale_run_folders` sweeps once this process has ended.
Result<files::TempDir> create_owned_temp_folder(std::string_view prefix);
// Removes the folders "<prefix><pid>_..." under `root` that belong to this
// user and whose process has ended; returns how many.
size_t remove_stale_run_folders(const std::filesystem::path& root, std::string_view prefix = kRunFolderPrefix);
// At the application's start: the folders of every prefix above left by
// processes that were killed.
size_t remove_stale_temporary_folders();
// At the application's end, when it ends without unwinding the work still
// running: this process's own folders of every prefix above.
size_t remove_own_temporary_folders();
// Catches SIGTERM, SIGINT and SIGHUP: a watcher thread then removes the
// live run folders and ends the process with 128 + signal. Idempotent.
void install_termination_cleanup();

}  // namespace brelvo::worker
