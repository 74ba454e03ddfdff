// A conversation of two espeak-ng voices (ten alternating sentences in one
// 16 kHz float WAV file) and a small WeSpeaker model file written by the
// engine's test kit, for the identification and voiceprint tests. The
// model's weights are random: it embeds every voice alike (cosines near 1),
// so tests check the pipeline's labelling, never who is who.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "models/transcripts/transcript.hpp"

namespace brelvo::speakers_test {

struct Conversation {
  std::filesystem::path wav;
  std::vector<transcript::Segment> segments;  // voice A for even indices, B for odd ones
  std::size_t samples = 0;
};

// Empty `wav` when espeak-ng or sox fail.
Conversation make_conversation(const std::filesystem::path& dir, std::size_t sentences = 10);
// "<dir>/wespeaker-resnet34-voxceleb.gguf".
std::filesystem::path write_wespeaker_model(const std::filesystem::path& dir);

}  // namespace brelvo::speakers_test
