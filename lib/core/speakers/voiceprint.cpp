/*
 * Turns one stretch of a recording into a registered voiceprint: a profile that holds the voice
 * embedding, a short listening sample, and a JSON record describing both. Segment times become
 * sample indices, from which two separate windows are derived, one widened for the embedding and
 * one shortened for the sample. The generated speaker code names both files and ties them to the
 * returned record. Each step returns its own localised error, and the sample is written only after
 * the profile has been stored.
 */
#include "core/speakers/voiceprint.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>

#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/text.hpp"
#include "core/speakers/embedder.hpp"
#include "core/speakers/profiles.hpp"
#include "core/speakers/voiceprint_file.hpp"
#include "core/worker/voice_activity.hpp"
#include "locales/locales.hpp"

namespace brelvo::speakers {
namespace fs = std::filesystem;
namespace {

std::string fail(std::string_view key, std::string_view error) {
  return locales::message_with_args(key, {{"error", std::string(error)}});
}

// Least significant byte first, as RIFF requires: 16000 (0x3E80) is stored as 80 3E 00 00.
void put_u32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}

}  // namespace

// The code carries the time in hex, so 1000 ms gives "speaker-3e8-" followed by the hash. The hash
// covers name and time, which separates different names registered in the same millisecond.
std::string speaker_code_for(std::string_view display_name, std::uint64_t unix_ms) {
  hash::SipHasher13 h;
  h.write_str(display_name);
  h.write_u128(static_cast<unsigned __int128>(unix_ms));
  return fmt::format("speaker-{:x}-{:x}", unix_ms, h.finish());
}

// Widens [a, b) by 3200 samples (0.2 s at 16 kHz) on both sides, then to at least 16000 samples
// where the audio is that long. With a=16000, b=20000, n=160000 the padded range is 12800 to
// 23200; the missing 5600 are split evenly, giving 10000 to 26000.
SampleWindow voiceprint_embedding_window(std::size_t a, std::size_t b, std::size_t n) {
  std::size_t lo = a > 3200 ? a - 3200 : 0;
  std::size_t hi = std::min(b + 3200, n);
  if (hi - lo >= 16000) return {lo, hi};
  // Audio of one second or less is used whole, since it cannot fill the minimum.
  if (n <= 16000) return {0, n};
  const std::size_t d = 16000 - (hi - lo);
  const std::size_t half = d / 2;
  const std::size_t lo2 = lo > half ? lo - half : 0;
  const std::size_t hi2 = std::min(hi + (d - half), n);
  // One side hit an edge of the audio, so the window is pinned there at full length. A segment at
  // 0 to 4000 gets {0, 16000}; one at 158000 to 160000 of 160000 gets {144000, 160000}.
  if (hi2 - lo2 < 16000) return lo <= half ? SampleWindow{0, 16000} : SampleWindow{n - 16000, n};
  return {lo2, hi2};
}

// Keeps at most 48000 samples (3 s), taken from the middle: 16000 to 96000 has its midpoint at
// 56000 and becomes 32000 to 80000. Shorter ranges stay as they are, without padding.
SampleWindow voiceprint_sample_window(std::size_t a, std::size_t b, std::size_t n) {
  const std::size_t a2 = std::min(a, n);
  if (b - a2 <= 48000) return {a2, b};
  const std::size_t mid = a2 + (b - a2) / 2;
  return {mid - 24000, mid + 24000};
}

Status write_float_wav(const fs::path& path, std::span<const float> samples) {
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * sizeof(float));
  std::string out;
  out.reserve(44 + data_bytes);
  out += "RIFF";
  // The RIFF size leaves out its own first 8 bytes, hence 36 of the 44 header bytes plus the data.
  put_u32(out, 36 + data_bytes);
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 3);  // IEEE float
  put_u16(out, 1);
  put_u32(out, kSampleRate);
  // Bytes per second: one channel of 4-byte floats, which also gives the block size of 4 and the
  // 32 bits below.
  put_u32(out, kSampleRate * 4);
  put_u16(out, 4);
  put_u16(out, 32);
  out += "data";
  put_u32(out, data_bytes);
  const std::size_t at = out.size();
  out.resize(at + data_bytes);
  if (data_bytes) std::memcpy(out.data() + at, samples.data(), data_bytes);
  return files::write_file_atomic(path, out);
}

Result<std::pair<std::string, std::string>> create_speaker_profile(
    const fs::path& workspace_root, const std::string& display_name, const fs::path& model_path,
    const fs::path& source_audio, std::int32_t segment_id, std::int32_t start_ms, std::int32_t end_ms) {
  BRELVO_TRY(auto samples, worker::get_vads::load_audio_as_mono_16k_f32(source_audio));
  const std::size_t n = samples.size();
  // One millisecond is 16 samples, so 1500 ms maps to 24000. Negative times count as 0; floor and
  // ceil let floating-point rounding widen the range but not shrink it.
  const double a_f = std::floor(std::max<double>(start_ms, 0.0) / 1000.0 * kSampleRate);
  const double b_f = std::ceil(std::max<double>(end_ms, 0.0) / 1000.0 * kSampleRate);
  const auto a = static_cast<std::size_t>(a_f);
  const auto b = std::min(static_cast<std::size_t>(b_f), n);
  // Catches empty audio, an empty or reversed segment, and one that starts at or past the end of
  // the audio. The window functions below rely on a < b <= n.
  if (n == 0 || a >= b) {
    return err(locales::message_with_args("speaker.error.invalid_segment_audio_range",
                                          {{"segment_id", std::to_string(segment_id)}}));
  }
  const SampleWindow embed_window = voiceprint_embedding_window(a, b, n);
  const SampleWindow sample_window = voiceprint_sample_window(a, b, n);

  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would be negative and wrap to a huge value in the unsigned cast, so it
  // is held at 0.
  const auto ms = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count(), 0);
  const std::string code = speaker_code_for(display_name, static_cast<std::uint64_t>(ms));

  const fs::path folder = workspace_speaker_db_dir(workspace_root);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return err(fail("speaker.error.create_profile_dir_failed", ec.message()));

  const fs::path profile_path = folder / (code + ".spkr");
  const fs::path sample_path = folder / (code + ".wav");
  auto embedder = SpeakerEmbedder::create(model_path, available_parallelism_threads());
  if (!embedder) {
    // The wrapper's own text, without the embedder's prefix.
    std::string e = embedder.error();
    if (auto p = e.find(": "); p != std::string::npos) e = e.substr(p + 2);
    return err(fail("speaker.error.speaker_embedder_init_failed", e));
  }
  const std::span<const float> window(samples.data() + embed_window.begin, embed_window.end - embed_window.begin);
  auto embedding = embedder->embed_raw(window);
  if (!embedding) return err(fail("speaker.error.embedding_failed", embedding.error()));
  // TitaNet profiles are stored by `enroll_speaker` under the code alone; for other embedders the
  // file written here also carries the display name.
  if (embedder->kind() == EmbedderKind::TitaNet) {
    if (auto st = enroll_speaker(folder, code, *embedding); !st) {
      return err(fail("speaker.error.enroll_failed", st.error()));
    }
  } else {
    const std::string text = write_voiceprint_file({display_name, *embedding});
    if (auto st = files::write_file_atomic(profile_path, text); !st) {
      return err(fail("speaker.error.enroll_failed", st.error()));
    }
  }
  if (auto st = write_float_wav(sample_path, std::span<const float>(samples.data() + sample_window.begin,
                                                                    sample_window.end - sample_window.begin));
      !st) {
    return err(fail("speaker.error.write_sample_failed", st.error()));
  }
  // Paths go through the lossy conversion because JSON text must be valid UTF-8, which a file name
  // need not be.
  VoiceProfileMetadata meta{code,
                            text::from_utf8_lossy(model_path.string()),
                            text::from_utf8_lossy(profile_path.string()),
                            text::from_utf8_lossy(source_audio.string()),
                            text::from_utf8_lossy(sample_path.string()),
                            segment_id,
                            start_ms,
                            end_ms};
  return std::pair{code, json::write_record(meta)};
}

}  // namespace brelvo::speakers
