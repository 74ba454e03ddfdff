/*
 * Builds small WAV files byte by byte, writes them to a temporary folder and reads them back as a
 * duration, as whole 16 kHz mono samples and in pieces. A header description with plain defaults
 * lets a test change just the field it is about, including to values that contradict each other.
 * Samples and header fields are written little-endian by the same two helpers, whatever the byte
 * order of the machine.
 */
#include "common/wav.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "testkit/testkit.hpp"

namespace brelvo::wav {
namespace {

struct Header {
  std::uint16_t format = 1, channels = 1;
  std::uint32_t rate = 16000;
  std::uint16_t bits = 16;
  int block_align = -1;                  // -1: channels * bits / 8
  std::string extra_chunk;               // placed before "data"
  std::uint32_t data_size = 0xFFFFFFFE;  // 0xFFFFFFFE: the real size
};

void put16(std::string& s, std::uint16_t v) { s.append({static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}); }
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Lays out RIFF, its size, then "WAVE" with a 16-byte fmt chunk, the optional extra chunk and the
// data. With the defaults the block size is 1 * 16 / 8 = 2 and the byte rate 32000. The body is
// built first because the RIFF size counts all that follows it.
std::string wav_bytes(const Header& header, const std::string& data) {
  std::string body = "WAVEfmt ";
  put32(body, 16);
  put16(body, header.format);
  put16(body, header.channels);
  put32(body, header.rate);
  const auto align =
      static_cast<std::uint16_t>(header.block_align >= 0 ? header.block_align : header.channels * header.bits / 8);
  put32(body, header.rate * align);
  put16(body, align);
  put16(body, header.bits);
  body += header.extra_chunk;
  body += "data";
  put32(body, header.data_size == 0xFFFFFFFE ? static_cast<std::uint32_t>(data.size()) : header.data_size);
  body += data;
  std::string out = "RIFF";
  put32(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

std::string pcm16(const std::vector<std::int16_t>& v) {
  std::string s;
  // The cast to unsigned keeps the sample's bit pattern, so a negative value has no sign bits
  // shifted in when it is split into bytes.
  for (auto x : v) put16(s, static_cast<std::uint16_t>(x));
  return s;
}

class Wav : public testing::Test {
 protected:
  // The counter gives each call a file of its own within a test. The stream is a temporary, closed
  // at the end of its statement, so the bytes are in the file before the path is returned.
  std::filesystem::path write(const Header& header, const std::string& data) {
    const auto p = dir_.path() / ("f" + std::to_string(n_++) + ".wav");
    std::ofstream(p, std::ios::binary) << wav_bytes(header, data);
    return p;
  }
  testkit::TempDir dir_;
  int n_ = 0;
};

TEST_F(Wav, RefusesHeadersThatWouldDivideByZero) {
  const struct {
    const char* name;
    Header header;
    const char* error;
  } cases[] = {
      {"sample rate 0", Header{.rate = 0}, "wav has zero sample rate"},
      {"no channels", Header{.channels = 0}, "wav has zero channels"},
      {"block size 0", Header{.block_align = 0}, "wav block size does not match its format"},
      {"12-bit samples", Header{.bits = 12}, "unsupported wav sample format 1 with 12 bits"},
  };
  for (const auto& c : cases) {
    const auto p = write(c.header, pcm16({1, 2, 3, 4}));
    auto duration = wav_duration_seconds(p);
    ASSERT_FALSE(duration.ok()) << c.name;
    EXPECT_EQ(duration.error(), c.error) << c.name;
    // The same header must be refused with the same words by the duration and by the sample
    // reader.
    auto samples = read_wav_mono_16k_f32(p);
    ASSERT_FALSE(samples.ok()) << c.name;
    EXPECT_EQ(samples.error(), c.error) << c.name;
  }
}

TEST_F(Wav, StereoEightKilohertzBecomesMonoSixteen) {
  // Frames (L, R): (0, 16384), (16384, 16384).
  const auto p = write(Header{.channels = 2, .rate = 8000}, pcm16({0, 16384, 16384, 16384}));
  auto d = wav_duration_seconds(p);
  ASSERT_TRUE(d.ok());
  // Two frames at 8000 per second; the duration counts frames, not the four stored samples.
  EXPECT_DOUBLE_EQ(*d, 2.0 / 8000.0);
  auto s = read_wav_mono_16k_f32(p);
  ASSERT_TRUE(s.ok()) << s.error();
  // Mixing gives 0.25 and 0.5, and doubling the rate turns two frames into four samples. The last
  // one lies past the final frame and repeats it.
  ASSERT_EQ(s->size(), 4u);
  EXPECT_FLOAT_EQ((*s)[0], 0.25f);
  EXPECT_FLOAT_EQ((*s)[1], 0.375f);  // halfway between the two frames
  EXPECT_FLOAT_EQ((*s)[2], 0.5f);
  EXPECT_FLOAT_EQ((*s)[3], 0.5f);
}

TEST_F(Wav, FloatSamplesPaddedChunksAndStreamedSizes) {
  std::string floats;
  for (float v : {0.5f, -0.25f}) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    put32(floats, bits);
  }
  std::string odd_list = "LIST";
  put32(odd_list, 3);
  odd_list += std::string("abc\0", 4);  // odd size, one pad byte
  // The declared data size is far larger than the eight bytes present, so the reader has to stop
  // at the end of the file. Finding "data" at all depends on skipping the pad byte after the
  // odd-sized chunk.
  const auto p = write(Header{.format = 3, .bits = 32, .extra_chunk = odd_list, .data_size = 0xFFFFFFFF}, floats);
  auto s = read_wav_mono_16k_f32(p);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(*s, (std::vector<float>{0.5f, -0.25f}));
}

// Pieces of any length give resample_linear over the whole file's mono
// samples to the bit, at 16 kHz and at rates above and below it.
TEST_F(Wav, ReaderInPiecesGivesTheWholeResampledToTheBit) {
  const struct {
    std::uint16_t channels;
    std::uint32_t rate;
  } cases[] = {{1, 16000}, {2, 44100}, {1, 8000}, {3, 22050}};
  for (const auto& c : cases) {
    std::vector<std::int16_t> data;
    std::uint32_t x = 7;
    // A fixed seed and wrapping 32-bit arithmetic give the same samples on each run.
    for (int i = 0; i < 5003 * c.channels; ++i) {
      x = x * 1103515245u + 12345u;
      data.push_back(static_cast<std::int16_t>(x >> 16));
    }
    std::vector<float> mono;
    for (size_t f = 0; f < data.size() / c.channels; ++f) {
      // Each sample is divided as a float, summed as a double and narrowed last. The comparison
      // below is exact, so another order or width here could differ in the last bit.
      double sum = 0.0;
      for (size_t k = 0; k < c.channels; ++k) sum += static_cast<float>(data[f * c.channels + k]) / 32768.0f;
      mono.push_back(static_cast<float>(sum / c.channels));
    }
    const std::vector<float> expected = resample_linear(mono, c.rate, 16000);
    const auto p = write(Header{.channels = c.channels, .rate = c.rate}, pcm16(data));
    // Pieces of 1 and 7 put many read boundaries inside the resampling; the last size takes the
    // whole file in one read.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{1000}, expected.size()}) {
      auto reader = Mono16kReader::open(p);
      ASSERT_TRUE(reader.ok()) << reader.error();
      ASSERT_EQ(reader->size(), expected.size()) << c.rate;
      std::vector<float> got, buf(piece);
      while (true) {
        auto n = reader->read(buf);
        ASSERT_TRUE(n.ok()) << n.error();
        // A read of zero samples marks the end; a shorter last piece is normal, so just the first
        // n values of the buffer are taken.
        if (*n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      ASSERT_EQ(got.size(), expected.size()) << c.rate << " piece " << piece;
      for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << c.rate << " piece " << piece << " " << i;
    }
    EXPECT_EQ(*read_wav_mono_16k_f32(p), expected) << c.rate;
  }
}

TEST_F(Wav, NotAWaveFile) {
  const auto p = dir_.path() / "x.wav";
  std::ofstream(p, std::ios::binary) << "RIFF\0\0\0\0AVI ";
  EXPECT_EQ(read_wav_header(p).error(), "not a RIFF/WAVE file");
  EXPECT_FALSE(read_wav_header(dir_.path() / "missing.wav").ok());
}

}  // namespace
}  // namespace brelvo::wav
