// RIFF/WAVE files: the header, the duration, and the samples as 16 kHz mono
// 32-bit float (channels averaged, other rates resampled linearly), which is
// what the speech models take.
//
// Integer PCM of 8, 16, 24 and 32 bits and IEEE float of 32 and 64 bits are
// read, also inside WAVE_FORMAT_EXTENSIBLE. A header with no channels, a
// sample rate of 0 or a block size that does not match its channels and
// sample width is refused, so no caller ever divides by it. A data chunk
// whose size runs past the end of the file (as streaming writers leave it)
// is read up to the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace brelvo::wav {

struct WavFormat {
  std::uint16_t format = 0;  // 1 integer PCM, 3 IEEE float
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint16_t block_align = 0;
  std::uint64_t data_offset = 0;
  std::uint64_t data_bytes = 0;  // whole frames only
};

// The error of a header with no channels, which some callers word their own way.
inline constexpr std::string_view kZeroChannels = "wav has zero channels";
// The error of a header whose sample rate is 0.
inline constexpr std::string_view kZeroSampleRate = "wav has zero sample rate";

Result<WavFormat> read_wav_header(const std::filesystem::path& path);

// Seconds of audio the file holds, from its header.
Result<double> wav_duration_seconds(const std::filesystem::path& path);

Result<std::vector<float>> read_wav_mono_16k_f32(const std::filesystem::path& path);

// The samples of read_wav_mono_16k_f32, to the bit, in pieces of any
// length: a long file is read without holding all its samples.
class Mono16kReader {
 public:
  static Result<Mono16kReader> open(const std::filesystem::path& path);
  // Samples the whole file gives.
  std::uint64_t size() const { return out_total_; }
  // Fills `out` from the front with the next samples: their count, 0 at the end.
  Result<std::size_t> read(std::span<float> out);

 private:
  Result<bool> load_source(std::uint64_t upto);  // source frames [.., upto) held
  std::filesystem::path path_;
  std::ifstream in_;
  WavFormat f_;
  std::uint64_t src_frames_ = 0, src_read_ = 0;  // source frames in all, read so far
  std::vector<float> mono_;                       // source frames from mono_first_ on, channels averaged
  std::uint64_t mono_first_ = 0;
  std::uint64_t out_total_ = 0, out_next_ = 0;
  std::vector<unsigned char> bytes_;
};

// Linear interpolation from `from_rate` to `to_rate` (both above 0):
// floor(n * to / from) samples.
std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t from_rate, std::uint32_t to_rate);

}  // namespace brelvo::wav
