// The workspace side of registered voiceprints: the recognition audio of a
// media file, a voiceprint taken from one segment of its transcript and
// noted on the workspace speaker row, and the listing of the workspace's
// speakers that carry a voice profile of one model. Blocking; errors are
// texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/app_context.hpp"
#include "common/result.hpp"
#include "core/speakers/profiles.hpp"
#include "models/transcripts/stored_transcript.hpp"

namespace brelvo::speakers {

// The audio file of recognition as text (see
// `load_speaker_recognition_audio_path`), after the workspace and path
// checks.
Result<models::transcripts::SpeakerRecognitionContext> get_transcript_speaker_recognition_context(
    const std::filesystem::path& app_database, std::int32_t workspace_id, const std::filesystem::path& media_path);

// When the recognition audio is not a WAV file (a video that was never
// indexed), a 16 kHz mono WAV is made from it with ffmpeg in a private
// temporary folder for the one call.
Result<models::transcripts::StoredTranscriptRecord> create_workspace_speaker_from_segment(
    const AppContext& app, const std::filesystem::path& app_database, std::int32_t workspace_id,
    const std::filesystem::path& media_path, std::int32_t segment_id, const std::string& display_name);

Result<std::vector<RegisteredSpeakerProfile>> list_workspace_registered_speaker_profiles(
    const std::filesystem::path& app_database, std::int32_t workspace_id, const std::optional<std::string>& model);

// A stored model value (name or path) as a model key: its last path
// component through `speaker_model_key_from_option`.
std::string speaker_model_key_from_path_or_name(std::string_view value);

}  // namespace brelvo::speakers
