#include "common/wav.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace brelvo::wav {

namespace {

std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

constexpr std::uint16_t kPcm = 1, kFloat = 3, kExtensible = 0xFFFE;

Status check_format(const WavFormat& f) {
  if (f.channels == 0) return err(std::string(kZeroChannels));
  if (f.sample_rate == 0) return err(std::string(kZeroSampleRate));
  const bool pcm = f.format == kPcm && (f.bits_per_sample == 8 || f.bits_per_sample == 16 || f.bits_per_sample == 24 ||
                                        f.bits_per_sample == 32);
  const bool flt = f.format == kFloat && (f.bits_per_sample == 32 || f.bits_per_sample == 64);
  if (!pcm && !flt) {
    return err("unsupported wav sample format " + std::to_string(f.format) + " with " +
               std::to_string(f.bits_per_sample) + " bits");
  }
  if (f.block_align != f.channels * (f.bits_per_sample / 8)) return err("wav block size does not match its format");
  return ok_status();
}

Result<WavFormat> parse_header(std::ifstream& in, std::uint64_t file_size) {
  unsigned char riff[12];
  if (!in.read(reinterpret_cast<char*>(riff), 12) || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return err("not a RIFF/WAVE file");
  }
  WavFormat f;
  bool have_fmt = false;
  std::uint64_t pos = 12;
  while (pos + 8 <= file_size) {
    unsigned char head[8];
    in.seekg(static_cast<std::streamoff>(pos));
    if (!in.read(reinterpret_cast<char*>(head), 8)) break;
    const std::uint64_t size = le32(head + 4);
    pos += 8;
    if (std::memcmp(head, "fmt ", 4) == 0) {
      if (size < 16) return err("wav fmt chunk too short");
      unsigned char fmt[40] = {};
      const std::uint64_t take = size < sizeof fmt ? size : sizeof fmt;
      if (!in.read(reinterpret_cast<char*>(fmt), static_cast<std::streamsize>(take))) {
        return err("wav fmt chunk truncated");
      }
      f.format = le16(fmt);
      f.channels = le16(fmt + 2);
      f.sample_rate = le32(fmt + 4);
      f.block_align = le16(fmt + 12);
      f.bits_per_sample = le16(fmt + 14);
      if (f.format == kExtensible && take >= 26) f.format = le16(fmt + 24);
      have_fmt = true;
    } else if (std::memcmp(head, "data", 4) == 0) {
      if (!have_fmt) return err("wav data chunk before its fmt chunk");
      BRELVO_CHECK(check_format(f));
      f.data_offset = pos;
      const std::uint64_t available = file_size - pos;
      const std::uint64_t bytes = size < available ? size : available;
      f.data_bytes = bytes - bytes % f.block_align;
      return f;
    }
    pos += size + (size & 1);
  }
  return err(have_fmt ? "wav has no data chunk" : "wav has no fmt chunk");
}

Result<WavFormat> open_wav(const std::filesystem::path& path, std::ifstream& in) {
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return err("cannot read " + path.string() + ": " + ec.message());
  in.open(path, std::ios::binary);
  if (!in) return err("cannot read " + path.string() + ": " + std::strerror(errno));
  return parse_header(in, size);
}

float sample_at(const unsigned char* p, const WavFormat& f) {
  switch (f.bits_per_sample) {
    case 8:
      return (static_cast<float>(p[0]) - 128.0f) / 128.0f;
    case 16:
      return static_cast<float>(static_cast<std::int16_t>(le16(p))) / 32768.0f;
    case 24: {
      const std::int32_t v = static_cast<std::int32_t>(le32(std::array<unsigned char, 4>{0, p[0], p[1], p[2]}.data()));
      return static_cast<float>(v >> 8) / 8388608.0f;
    }
    case 32: {
      const std::uint32_t bits = le32(p);
      if (f.format == kFloat) {
        float v;
        std::memcpy(&v, &bits, 4);
        return v;
      }
      return static_cast<float>(static_cast<double>(static_cast<std::int32_t>(bits)) / 2147483648.0);
    }
    default: {  // 64-bit float
      std::uint64_t bits = static_cast<std::uint64_t>(le32(p)) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
      double v;
      std::memcpy(&v, &bits, 8);
      return static_cast<float>(v);
    }
  }
}

}  // namespace

Result<WavFormat> read_wav_header(const std::filesystem::path& path) {
  std::ifstream in;
  return open_wav(path, in);
}

Result<double> wav_duration_seconds(const std::filesystem::path& path) {
  BRELVO_TRY(const WavFormat f, read_wav_header(path));
  return static_cast<double>(f.data_bytes / f.block_align) / static_cast<double>(f.sample_rate);
}

std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t from_rate, std::uint32_t to_rate) {
  if (from_rate == to_rate || samples.empty()) return std::vector<float>(samples.begin(), samples.end());
  const auto n = static_cast<std::uint64_t>(samples.size());
  const std::uint64_t m = n * to_rate / from_rate;
  std::vector<float> out(m);
  for (std::uint64_t i = 0; i < m; ++i) {
    const double pos = static_cast<double>(i) * from_rate / to_rate;
    const auto k = static_cast<std::uint64_t>(pos);
    const double frac = pos - static_cast<double>(k);
    const float a = samples[k];
    const float b = k + 1 < n ? samples[k + 1] : a;
    out[i] = static_cast<float>(a + (b - a) * frac);
  }
  return out;
}

Result<std::vector<float>> read_wav_mono_16k_f32(const std::filesystem::path& path) {
  std::ifstream in;
  BRELVO_TRY(const WavFormat f, open_wav(path, in));
  std::vector<unsigned char> bytes(f.data_bytes);
  in.seekg(static_cast<std::streamoff>(f.data_offset));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
    return err("cannot read the samples of " + path.string());
  }
  const std::size_t frames = bytes.size() / f.block_align;
  const std::size_t width = f.bits_per_sample / 8;
  std::vector<float> mono(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    double sum = 0.0;
    for (std::size_t c = 0; c < f.channels; ++c) sum += sample_at(bytes.data() + i * f.block_align + c * width, f);
    mono[i] = static_cast<float>(sum / f.channels);
  }
  return resample_linear(mono, f.sample_rate, 16000);
}

}  // namespace brelvo::wav
