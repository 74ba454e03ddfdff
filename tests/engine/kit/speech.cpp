/*
 * Has espeak-ng write a WAV file and sox convert it to raw 32-bit floats, which are read back
 * whole. Both public functions build an option string and share speak() for the rest. The
 * intermediate files have fixed names inside `dir`, so a later call in the same folder overwrites
 * them and simultaneous calls need separate folders.
 */
#include "engine/kit/speech.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace orvikasr_testkit {

namespace {

std::vector<float> speak(const std::string& options, const std::string& text, const std::filesystem::path& dir,
                         double silence_before_s, double silence_after_s) {
  const std::filesystem::path wav = dir / "speech.wav";
  const std::filesystem::path raw = dir / "speech.f32";
  // The text is the test's own constant; paths come from a private temp dir.
  const std::string say = "espeak-ng " + options + "-w '" + wav.string() + "' '" + text + "' >/dev/null 2>&1";
  // Stays empty without silence, so sox gets no pad effect; 0.5 and 1 give " pad 0.500 1.000".
  char pad[96] = "";
  if (silence_before_s > 0.0 || silence_after_s > 0.0) {
    std::snprintf(pad, sizeof(pad), " pad %.3f %.3f", silence_before_s, silence_after_s);
  }
  const std::string convert = "sox '" + wav.string() + "' -t raw -e floating-point -b 32 -c 1 -r 16000 '" +
                              raw.string() + "'" + pad + " >/dev/null 2>&1";
  // The || keeps sox from running on a WAV that espeak-ng failed to write.
  if (std::system(say.c_str()) != 0 || std::system(convert.c_str()) != 0) return {};
  // Opened at the end so that tellg() gives the size: 64000 bytes are 16000 samples, one second.
  std::ifstream f(raw, std::ios::binary | std::ios::ate);
  if (!f) return {};
  const auto bytes = static_cast<size_t>(f.tellg());
  std::vector<float> pcm(bytes / sizeof(float));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * sizeof(float)));
  return pcm;
}

}  // namespace

std::vector<float> espeak_pcm(const std::string& text, const std::filesystem::path& dir, double silence_before_s,
                              double silence_after_s) {
  return speak("", text, dir, silence_before_s, silence_after_s);
}

std::vector<float> espeak_voice_pcm(const std::string& text, const std::string& voice, int pitch,
                                    const std::filesystem::path& dir) {
  // Voice and text are the test's own constants.
  return speak("-v '" + voice + "' -p " + std::to_string(pitch) + " ", text, dir, 0.0, 0.0);
}

}  // namespace orvikasr_testkit
