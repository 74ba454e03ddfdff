// Media and model files of the scene suite: videos made by ffmpeg from lavfi
// sources, frames of solid colours, and the independent Python references.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace scenes_test {

// 6.4 s at 25 frames/s, 320x180: four blocks of 1.6 s in very different
// colours (hard cuts at 1.6, 3.2 and 4.8 s) with the moving testsrc2 pattern
// laid over each, and a 440 Hz tone.
bool make_cut_video(const std::filesystem::path& out);
inline constexpr std::int64_t kCutTimesUs[] = {1600000, 3200000, 4800000};
// A `seconds` long testsrc2 clip of `width` x `height` at `rate` frames/s
// (no audio).
bool make_pattern_video(const std::filesystem::path& out, int width, int height, int rate, double seconds);

// A packed BGR frame of one colour.
std::vector<std::uint8_t> solid_frame(std::uint32_t width, std::uint32_t height, std::uint8_t b, std::uint8_t g,
                                      std::uint8_t r);
// A frame of pseudo-random bytes.
std::vector<std::uint8_t> noise_frame(std::uint32_t width, std::uint32_t height, std::uint32_t seed);

// Runs /usr/bin/python3 on a script of this folder; its standard output.
std::string run_reference(const std::string& script, const std::vector<std::string>& args);

// A stored key-frame vector (its JSON list): `width` values whose first
// `head` are at unit length and the rest zero; false with the reason.
bool unit_head_zero_tail(const std::string& vector_json, std::size_t head, std::size_t width, std::string& why);

}  // namespace scenes_test
