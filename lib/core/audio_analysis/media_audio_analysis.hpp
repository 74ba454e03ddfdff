// The emotion and sound-event analysis of one indexed media file, shared by
// the "speaker_emotion_recognition" task and the local transcription's
// post-transcription step: sound events over the whole audio (10 s windows,
// top 5, threshold 0.55) replace the file's stored events, then an emotion is
// recognised for every voice segment and stored on it.
//
// The analysed audio is the file's derived WAV when the index made one (it
// must lie inside the workspace root), else the media file itself, resolved
// from the workspace root and the stored relative path: no path from outside
// ever reaches the helper. Progress is reported per kind as whole percents.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/app_context.hpp"
#include "common/result.hpp"
#include "core/indexing/analysis/emotions.hpp"
#include "core/indexing/analysis/sound_events.hpp"

namespace brelvo::audio_analysis {

inline constexpr std::string_view kSoundEventsKind = "sound_events";
inline constexpr std::string_view kEmotionsKind = "emotions";

struct MediaAudioAnalysisRequest {
  const AppContext* app = nullptr;
  std::filesystem::path app_database;
  std::int32_t workspace_id = 0;
  std::string relative_path;
  bool emotions = true;
  bool sound_events = true;
  std::function<void(std::string_view kind, std::uint32_t percent)> progress;  // may be empty
};

struct MediaAudioAnalysisCounts {
  std::size_t sound_event_count = 0;
  std::int64_t updated_count = 0;
};

Result<MediaAudioAnalysisCounts> analyze_media_audio(const MediaAudioAnalysisRequest& request);

// The index run's analysis parts over the process-wide helper clients.
std::shared_ptr<indexing::analysis::SoundEventAnalyzer> make_sidecar_sound_event_analyzer(const AppContext* app);
std::shared_ptr<indexing::analysis::EmotionAnalyzer> make_sidecar_emotion_analyzer(const AppContext* app);

}  // namespace brelvo::audio_analysis
