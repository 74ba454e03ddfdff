#include "core/indexing/derived_audio.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fs.hpp"
#include "common/hash.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "core/indexing/index_record.hpp"
#include "locales/locales.hpp"

namespace brelvo::indexing {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kPeakSampleRate = 8000;
constexpr std::size_t kMinPeaks = 2000;
constexpr std::size_t kMaxPeaks = 200000;

std::string msg(std::string_view key, locales::Args args) { return locales::message_with_args(key, args); }

fs::path indexes_dir(const fs::path& root) { return root / ".brelvo" / "indexes"; }

std::string media_stem(const fs::path& media_path) {
  return safe_file_stem(text::from_utf8_lossy(media_path.stem().native()), "media");
}

Status create_dirs(const fs::path& dir, std::string_view key) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err(msg(key, {{"path", display_path(dir)}, {"error", ec.message()}}));
  return ok_status();
}

// A peaks file that a reader of the waveform can use.
bool is_valid_peaks_text(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return false;
  auto data = v->find("data");
  if (data == v->end() || !data->is_array()) return false;
  for (const auto& p : *data) {
    if (!p.is_number()) return false;
  }
  auto duration = v->find("duration");
  return duration != v->end() && (duration->is_number() || duration->is_null());
}

}  // namespace

std::string safe_file_stem(std::string_view stem, std::string_view fallback) {
  std::string out;
  for (char32_t c : text::decode(text::from_utf8_lossy(stem))) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  return out.empty() ? std::string(fallback) : out;
}

fs::path derived_audio_output_path(const fs::path& root, std::int64_t media_id, const fs::path& media_path) {
  return indexes_dir(root) / "audio" / fmt::format("{}-{}.wav", media_id, media_stem(media_path));
}

fs::path lightweight_derived_audio_output_path(const fs::path& root, const fs::path& media_path) {
  return indexes_dir(root) / "audio" / "lightweight" /
         fmt::format("{:x}.wav", hash::siphash13_str(media_path.native()));
}

fs::path waveform_output_dir(const fs::path& root) { return indexes_dir(root) / "peaks"; }

fs::path video_scene_frames_output_dir(const fs::path& root, std::int64_t media_id, const fs::path& media_path) {
  return indexes_dir(root) / "video-shots" / fmt::format("{}-{}", media_id, media_stem(media_path));
}

std::string waveform_file_name(const fs::path& audio_path) {
  const std::string raw_stem = audio_path.stem().native();
  std::string stem = (raw_stem.empty() || !text::is_valid_utf8(raw_stem)) ? std::string("audio") : raw_stem;
  std::uint64_t h = hash::siphash13_str(text::from_utf8_lossy(audio_path.native()));
  return fmt::format("{}_waveform_{:016x}.peaks.json", safe_file_stem(stem, "audio"), h);
}

std::string ffmpeg_file_arg(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return "file:" + (ec ? path : abs).native();
}

Status extract_audio_track(const fs::path& ffmpeg, const fs::path& media_path, const fs::path& output_wav) {
  if (output_wav.has_parent_path()) {
    BRELVO_CHECK(create_dirs(output_wav.parent_path(), "index.error.create_derived_audio_directory_failed"));
  }
  auto out = process::run_capture({ffmpeg.native(), "-nostdin", "-hide_banner", "-loglevel", "error", "-i",
                                   ffmpeg_file_arg(media_path), "-vn", "-acodec",
                                   "pcm_s16le", "-ar", "16000", "-ac", "1", "-y", ffmpeg_file_arg(output_wav)});
  if (!out) {
    return err(msg("index.error.extract_audio_failed", {{"path", display_path(media_path)}, {"error", out.error()}}));
  }
  if (!out->status.success()) {
    return err(msg("index.error.ffmpeg_audio_extraction_failed",
                   {{"path", display_path(media_path)}, {"error", text::from_utf8_lossy(out->stderr_text)}}));
  }
  return ok_status();
}

std::vector<float> reduce_waveform_peaks(std::string_view samples, double duration_seconds) {
  const std::size_t count = samples.size() / 2;
  double d = std::isnan(duration_seconds) ? 1.0 : std::max(duration_seconds, 1.0);
  double target_d = std::ceil(d * 20.0);
  std::size_t target = target_d >= static_cast<double>(kMaxPeaks) ? kMaxPeaks : static_cast<std::size_t>(target_d);
  target = std::clamp(target, kMinPeaks, kMaxPeaks);
  const std::size_t window = std::max<std::size_t>((count + target - 1) / target, 1);

  std::vector<float> peaks;
  peaks.reserve(std::min(count, target));
  float m = 0.0f;
  std::size_t in_window = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(samples.data());
  for (std::size_t i = 0; i < count; ++i) {
    auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    m = std::max(m, std::abs(static_cast<float>(s)) / 32767.0f);
    if (++in_window == window) {
      peaks.push_back(m);
      m = 0.0f;
      in_window = 0;
    }
  }
  if (in_window > 0 || peaks.empty()) peaks.push_back(m);
  return peaks;
}

std::string waveform_peaks_json(std::span<const float> peaks, double duration_seconds) {
  std::string out = "{\"channels\":1,\"data\":[";
  out.reserve(out.size() + peaks.size() * 12 + 64);
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    if (i) out.push_back(',');
    out += json::format_f64(static_cast<double>(peaks[i]));
  }
  out += "],\"duration\":";
  out += std::isfinite(duration_seconds) ? json::format_f64(duration_seconds) : std::string("null");
  out += fmt::format(",\"sample_rate\":{},\"version\":1}}", kPeakSampleRate);
  return out;
}

Result<fs::path> generate_waveform_peaks_json(const fs::path& ffmpeg, const fs::path& audio_path,
                                              const fs::path& peaks_dir, std::optional<double> duration_seconds) {
  std::error_code ec;
  const fs::file_status audio_status = fs::status(audio_path, ec);
  if (ec || !fs::exists(audio_status)) {
    return err(msg("index.error.audio_file_missing", {{"path", display_path(audio_path)}}));
  }
  BRELVO_CHECK(create_dirs(peaks_dir, "index.error.create_waveform_output_directory_failed"));
  const fs::path target = peaks_dir / waveform_file_name(audio_path);
  // Reuse only a complete peaks file; anything else is computed again.
  if (fs::is_regular_file(target, ec)) {
    auto existing = files::read_file(target);
    if (existing && is_valid_peaks_text(*existing)) return target;
  }

  auto out = process::run_capture({ffmpeg.native(), "-nostdin", "-hide_banner", "-loglevel", "error", "-i",
                                   ffmpeg_file_arg(audio_path), "-vn", "-ac", "1", "-ar", "8000", "-f", "s16le", "-acodec", "pcm_s16le", "-"});
  if (!out) {
    return err(msg("index.error.execute_ffmpeg_waveform_failed",
                   {{"path", display_path(audio_path)}, {"error", out.error()}}));
  }
  if (!out->status.success()) {
    return err(msg("index.error.ffmpeg_waveform_failed",
                   {{"path", display_path(audio_path)}, {"error", text::from_utf8_lossy(out->stderr_text)}}));
  }
  if (out->stdout_text.size() < 2) {
    return err(msg("index.error.waveform_no_samples", {{"path", display_path(audio_path)}}));
  }
  const double d =
      duration_seconds ? *duration_seconds : static_cast<double>(out->stdout_text.size() / 2) / kPeakSampleRate;
  std::vector<float> peaks = reduce_waveform_peaks(out->stdout_text, d);
  std::string text = waveform_peaks_json(peaks, d);
  if (auto w = files::write_file_atomic(target, text); !w) {
    return err(msg("index.error.write_waveform_json_failed", {{"path", display_path(target)}, {"error", w.error()}}));
  }
  return target;
}

}  // namespace brelvo::indexing
