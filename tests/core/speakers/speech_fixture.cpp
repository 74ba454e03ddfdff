/*
 * Joins synthesised sentences end to end in one sample buffer and takes each segment's times from
 * the buffer's length before and after its sentence. The segments therefore touch without gaps and
 * together span the whole WAV file.
 */
#include "speech_fixture.hpp"

#include "core/speakers/voiceprint.hpp"
#include "engine/kit/speech.hpp"
#include "speaker_models.hpp"

namespace brelvo::speakers_test {

Conversation make_conversation(const std::filesystem::path& dir, std::size_t sentences) {
  static const char* kLines[] = {
      "The morning train leaves the station at seven", "I would rather take the bus across the river",
      "Our garden needs a lot more water this summer", "Please send me the report before the meeting",
      "Yesterday the museum was closed for repairs",   "Nobody remembered to buy bread for dinner",
      "The children painted the fence bright yellow",  "My neighbour plays the piano every evening",
      "We should check the weather before we leave",   "That old bridge was built a century ago"};
  Conversation c;
  std::vector<float> all;
  // Lines repeat after ten sentences; ten is even, so a repeated line keeps its voice (0 and 10
  // are both voice A).
  for (std::size_t i = 0; i < sentences; ++i) {
    const bool a = i % 2 == 0;
    auto pcm = orvikasr_testkit::espeak_voice_pcm(kLines[i % 10], a ? "en" : "en+f4", a ? 20 : 85, dir);
    if (pcm.empty()) return {};
    transcript::Segment s;
    // With 24000 samples already joined, the next segment starts at 1.5 seconds.
    s.start = static_cast<double>(all.size()) / 16000.0;
    all.insert(all.end(), pcm.begin(), pcm.end());
    s.end = static_cast<double>(all.size()) / 16000.0;
    s.text = std::string(kLines[i % 10]) + ".";
    c.segments.push_back(std::move(s));
  }
  c.wav = dir / "conversation.wav";
  c.samples = all.size();
  // c.wav is already set here, so failure must return a fresh Conversation to leave the path
  // empty.
  if (!speakers::write_float_wav(c.wav, all).ok()) return {};
  return c;
}

std::filesystem::path write_wespeaker_model(const std::filesystem::path& dir) {
  const auto path = dir / "wespeaker-resnet34-voxceleb.gguf";
  speaker_test::wespeaker_model(speaker_test::WespeakerShape{}).write(path);
  return path;
}

}  // namespace brelvo::speakers_test
