// The speech-span detector the index run calls on its 16 kHz mono WAV
// extract. The speech engine's voice-activity model plugs in behind it; the
// run only needs the spans, start and end in seconds, in file order.
//
// Implementations block and may be called from any worker thread, one call
// at a time per object. Errors are texts; the run wraps them in its own
// "voice activity" message.
#pragma once

#include <filesystem>
#include <vector>

#include "common/result.hpp"
#include "models/transcripts/transcript.hpp"

namespace brelvo::indexing::analysis {

class VoiceActivityDetector {
 public:
  virtual ~VoiceActivityDetector() = default;
  virtual Result<std::vector<transcript::VadSegment>> detect_vad_segments_from_wav(
      const std::filesystem::path& wav_path) = 0;
};

}  // namespace brelvo::indexing::analysis
