// The WeSpeaker voiceprint file "<code>.spkr" and the voice-profile metadata
// stored on a workspace speaker row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace brelvo::speakers {

// Both keys required, others ignored, a repeated key refused.
struct GenericSpeakerVoiceprintProfile {
  std::string name;
  std::vector<float> embedding;
};
BRELVO_JSON_RECORD(GenericSpeakerVoiceprintProfile, json::field<&Self::name>("name"),
                   json::field<&Self::embedding>("embedding"));

Result<GenericSpeakerVoiceprintProfile> read_voiceprint_file(std::string_view text);
// Two-space indentation, keys in declared order.
std::string write_voiceprint_file(const GenericSpeakerVoiceprintProfile& profile);

// Compact JSON on `speakers.voice_profile_json`.
struct VoiceProfileMetadata {
  std::string speaker_code;
  std::string speaker_model;
  std::string profile_path;
  std::string source_audio_path;
  std::string sample_audio_path;
  std::int32_t source_segment_id = 0;
  std::int32_t start_ms = 0;
  std::int32_t end_ms = 0;
};
BRELVO_JSON_RECORD(VoiceProfileMetadata, json::field<&Self::speaker_code>("speakerCode"),
                   json::field<&Self::speaker_model>("speakerModel"), json::field<&Self::profile_path>("profilePath"),
                   json::field<&Self::source_audio_path>("sourceAudioPath"),
                   json::field<&Self::sample_audio_path>("sampleAudioPath"),
                   json::field<&Self::source_segment_id>("sourceSegmentId"), json::field<&Self::start_ms>("startMs"),
                   json::field<&Self::end_ms>("endMs"));

// The reading side of the workspace listing: both keys required.
struct WorkspaceSpeakerVoiceProfileMetadata {
  std::string speaker_model;
  std::string sample_audio_path;
};
BRELVO_JSON_RECORD(WorkspaceSpeakerVoiceProfileMetadata, json::field<&Self::speaker_model>("speakerModel"),
                   json::field<&Self::sample_audio_path>("sampleAudioPath"));

}  // namespace brelvo::speakers
