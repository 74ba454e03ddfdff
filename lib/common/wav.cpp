/*
 * Parses RIFF/WAVE headers and turns PCM or float samples into mono 16 kHz floats. Opening walks
 * the chunks, checks the format and sets the frame counts that reading depends on. The streaming
 * reader then averages the channels, buffers the source frames still needed and interpolates
 * between neighbours, and the whole-file read drives it until the output is full.
 * `resample_linear` applies the same formula to samples already in memory.
 */
#include "common/wav.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace brelvo::wav {

namespace {

// Assembled byte by byte, so the result does not depend on the host's byte order. Widening before
// the shift keeps a top byte of 0x80 or more out of the sign bit of an int.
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
  // Stereo with 16 bits needs 2 * (16 / 8) = 4. As channels and bits are known to be nonzero here,
  // this also rules out a block_align of 0, by which later code divides.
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
  // pos is 64 bits wide, so adding a chunk's 32-bit size does not wrap it; a size that points past
  // the end just ends the loop.
  while (pos + 8 <= file_size) {
    unsigned char head[8];
    in.seekg(static_cast<std::streamoff>(pos));
    if (!in.read(reinterpret_cast<char*>(head), 8)) break;
    const std::uint64_t size = le32(head + 4);
    pos += 8;
    if (std::memcmp(head, "fmt ", 4) == 0) {
      if (size < 16) return err("wav fmt chunk too short");
      unsigned char fmt[40] = {};
      // Takes at most 40 bytes of a longer chunk; the seek at the top of the loop goes by the
      // declared size and skips the rest.
      const std::uint64_t take = size < sizeof fmt ? size : sizeof fmt;
      if (!in.read(reinterpret_cast<char*>(fmt), static_cast<std::streamsize>(take))) {
        return err("wav fmt chunk truncated");
      }
      f.format = le16(fmt);
      f.channels = le16(fmt + 2);
      f.sample_rate = le32(fmt + 4);
      f.block_align = le16(fmt + 12);
      f.bits_per_sample = le16(fmt + 14);
      // An extensible header keeps the real format code at offset 24, so at least 26 bytes must
      // have been read.
      if (f.format == kExtensible && take >= 26) f.format = le16(fmt + 24);
      have_fmt = true;
    } else if (std::memcmp(head, "data", 4) == 0) {
      if (!have_fmt) return err("wav data chunk before its fmt chunk");
      BRELVO_CHECK(check_format(f));
      f.data_offset = pos;
      const std::uint64_t available = file_size - pos;
      // A declared size beyond the end of the file is cut to what is there, then a partial last
      // frame is dropped: 1003 bytes with block_align 4 become 1000.
      const std::uint64_t bytes = size < available ? size : available;
      f.data_bytes = bytes - bytes % f.block_align;
      return f;
    }
    // Chunks are padded to an even length that the size leaves out: a size of 5 moves on by 6.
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

// Integer samples map to -1 up to just below 1; 8-bit ones are unsigned around 128, wider ones
// signed. The format must have passed check_format, because any other width is read as a 64-bit
// float.
float sample_at(const unsigned char* p, const WavFormat& f) {
  switch (f.bits_per_sample) {
    case 8:
      return (static_cast<float>(p[0]) - 128.0f) / 128.0f;
    case 16:
      return static_cast<float>(static_cast<std::int16_t>(le16(p))) / 32768.0f;
    case 24: {
      // Puts the three bytes in the upper 24 bits so that the sign lands in bit 31, and the shift
      // back by 8 extends it: 00 00 80 becomes 0x80000000, then -8388608, then -1.0.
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
      // Divides in double, which holds every 32-bit integer exactly, so rounding happens only
      // once, in the cast to float.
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
  // Rounds down, which keeps each position below n: 6 samples from 48000 to 16000 give 2, read at
  // positions 0 and 3. from_rate must not be 0.
  const std::uint64_t m = n * to_rate / from_rate;
  std::vector<float> out(m);
  for (std::uint64_t i = 0; i < m; ++i) {
    const double pos = static_cast<double>(i) * from_rate / to_rate;
    const auto k = static_cast<std::uint64_t>(pos);
    const double frac = pos - static_cast<double>(k);
    const float a = samples[k];
    // The last sample has no right neighbour and is repeated: 3 samples from 8000 to 16000 give 6,
    // and the last, at position 2.5, equals sample 2.
    const float b = k + 1 < n ? samples[k + 1] : a;
    out[i] = static_cast<float>(a + (b - a) * frac);
  }
  return out;
}

Result<Mono16kReader> Mono16kReader::open(const std::filesystem::path& path) {
  Mono16kReader r;
  r.path_ = path;
  BRELVO_TRY(r.f_, open_wav(path, r.in_));
  r.src_frames_ = r.f_.data_bytes / r.f_.block_align;
  r.out_total_ = r.f_.sample_rate == 16000 ? r.src_frames_ : r.src_frames_ * 16000 / r.f_.sample_rate;
  // Later loads read on from here without seeking, so nothing else may move the stream.
  r.in_.seekg(static_cast<std::streamoff>(r.f_.data_offset));
  return r;
}

// Appends averaged frames until src_read_ reaches `upto` or the end of the data, often going
// beyond `upto` because it reads in blocks. mono_[0] is source frame mono_first_ and the buffer
// ends just before src_read_; read() relies on both.
Result<bool> Mono16kReader::load_source(std::uint64_t upto) {
  upto = std::min(upto, src_frames_);
  // Some 64 KiB of file at a time, whatever the frame size.
  constexpr std::uint64_t kBytes = 1 << 16;
  const std::uint64_t per_read = std::max<std::uint64_t>(1, kBytes / f_.block_align);
  const std::size_t width = f_.bits_per_sample / 8;
  while (src_read_ < upto) {
    const std::uint64_t frames = std::min(per_read, src_frames_ - src_read_);
    bytes_.resize(static_cast<std::size_t>(frames * f_.block_align));
    if (!in_.read(reinterpret_cast<char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()))) {
      return err("cannot read the samples of " + path_.string());
    }
    for (std::size_t i = 0; i < frames; ++i) {
      double sum = 0.0;
      for (std::size_t c = 0; c < f_.channels; ++c) sum += sample_at(bytes_.data() + i * f_.block_align + c * width, f_);
      mono_.push_back(static_cast<float>(sum / f_.channels));
    }
    src_read_ += frames;
  }
  return true;
}

Result<std::size_t> Mono16kReader::read(std::span<float> out) {
  const std::uint64_t n = std::min<std::uint64_t>(out.size(), out_total_ - out_next_);
  // Means the end of the output, or an empty `out`.
  if (n == 0) return std::size_t{0};
  const std::uint32_t from = f_.sample_rate, to = 16000;
  // Output i interpolates source frames k and k + 1 of pos = i * from / to,
  // as resample_linear does over the whole.
  auto pos_of = [&](std::uint64_t i) { return from == to ? static_cast<double>(i) : static_cast<double>(i) * from / to; };
  // The last output needs frame last_k and its right neighbour, hence a bound of last_k + 2, which
  // load_source limits to the frames there are. From 48000 Hz, the first 100 outputs end at frame
  // 297 and ask for 299.
  const std::uint64_t last_k = static_cast<std::uint64_t>(pos_of(out_next_ + n - 1));
  BRELVO_CHECK(load_source(last_k + 2));
  for (std::uint64_t j = 0; j < n; ++j) {
    const std::uint64_t i = out_next_ + j;
    if (from == to) {
      out[j] = mono_[static_cast<std::size_t>(i - mono_first_)];
      continue;
    }
    const double pos = pos_of(i);
    const auto k = static_cast<std::uint64_t>(pos);
    const double frac = pos - static_cast<double>(k);
    const float a = mono_[static_cast<std::size_t>(k - mono_first_)];
    const float b = k + 1 < src_frames_ ? mono_[static_cast<std::size_t>(k + 1 - mono_first_)] : a;
    out[j] = static_cast<float>(a + (b - a) * frac);
  }
  out_next_ += n;
  // Keep the frames the next output may still read.
  const std::uint64_t keep = out_next_ < out_total_ ? static_cast<std::uint64_t>(pos_of(out_next_)) : src_read_;
  // When the source rate is higher, the next position can lie beyond the frames read so far. The
  // min then just empties the buffer, and the next load goes on from src_read_.
  const std::uint64_t drop = std::min<std::uint64_t>(keep, src_read_) - mono_first_;
  mono_.erase(mono_.begin(), mono_.begin() + static_cast<std::ptrdiff_t>(drop));
  mono_first_ += drop;
  return static_cast<std::size_t>(n);
}

Result<std::vector<float>> read_wav_mono_16k_f32(const std::filesystem::path& path) {
  BRELVO_TRY(auto reader, Mono16kReader::open(path));
  std::vector<float> out(static_cast<std::size_t>(reader.size()));
  std::size_t at = 0;
  while (at < out.size()) {
    BRELVO_TRY(const std::size_t n, reader.read(std::span<float>(out).subspan(at)));
    // Without progress the loop would not end.
    if (n == 0) break;
    at += n;
  }
  return out;
}

}  // namespace brelvo::wav
