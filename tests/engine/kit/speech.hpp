// Speech for the engine's tests: espeak-ng says a text, sox turns it into
// 16 kHz mono float PCM, optionally with exact digital silence before and
// after it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orvikasr_testkit {

// Empty when the tools fail. `dir` is a private temporary folder; `text` is
// the test's own constant.
std::vector<float> espeak_pcm(const std::string& text, const std::filesystem::path& dir, double silence_before_s = 0.0,
                              double silence_after_s = 0.0);

// The same in an espeak-ng voice ("en", "en+f3", ...) at a pitch of 0..99.
std::vector<float> espeak_voice_pcm(const std::string& text, const std::string& voice, int pitch,
                                    const std::filesystem::path& dir);

}  // namespace orvikasr_testkit
