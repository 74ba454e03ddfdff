// A voiceprint of a workspace speaker taken from one transcript segment:
// the segment's audio (with context, at least 1 s where the file allows) is
// embedded with the configured speaker model, the WeSpeaker voiceprint is
// written to "<code>.spkr" in the workspace store (TitaNet voiceprints go to
// the engine's speaker database, whose enrolment is a removed entry point,
// so they always fail), and up to 3 s of the segment become "<code>.wav".
// Blocking; nothing is cleaned up after a failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

#include "common/result.hpp"

namespace brelvo::speakers {

// "speaker-<ms hex>-<hash hex>": SipHash-1-3 (zero keys) of the name's
// bytes, 0xFF and the milliseconds as a 128-bit little-endian number.
std::string speaker_code_for(std::string_view display_name, std::uint64_t unix_ms);

struct SampleWindow {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const SampleWindow&) const = default;
};
// Windows over n samples for a segment [a, b): the embedded one and the
// sample file's one.
SampleWindow voiceprint_embedding_window(std::size_t a, std::size_t b, std::size_t n);
SampleWindow voiceprint_sample_window(std::size_t a, std::size_t b, std::size_t n);

// (speaker code, compact metadata JSON) or the translated failure text.
Result<std::pair<std::string, std::string>> create_speaker_profile(const std::filesystem::path& workspace_root,
                                                                   const std::string& display_name,
                                                                   const std::filesystem::path& model_path,
                                                                   const std::filesystem::path& source_audio,
                                                                   std::int32_t segment_id, std::int32_t start_ms,
                                                                   std::int32_t end_ms);

// RIFF WAVE, one channel, 16 kHz, 32-bit IEEE float.
Status write_float_wav(const std::filesystem::path& path, std::span<const float> samples);

}  // namespace brelvo::speakers
