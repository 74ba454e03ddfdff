/*
 * Finds speech in WAV audio in two ways: a model-based detector fed block by block through a retry
 * helper, and an energy detector that works on samples already in memory. The loader and the model
 * path turn WAV failures into one shared set of texts, while the duration probe words its own. The
 * context pointer serves model lookup and event reporting; with a null one, progress and log lines
 * still reach stderr.
 */
#include "core/worker/voice_activity.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "common/wav.hpp"
#include "core/worker/protocol.hpp"
#include "core/worker/session.hpp"
#include "core/worker/vad_blocks.hpp"

namespace brelvo::worker::get_vads {
namespace fs = std::filesystem;

namespace {

// The zero-channel case is recognised by comparing the text with the reader's constant; any other
// reason is passed on inside the open-failure text.
std::string wav_read_error(const std::string& e) {
  if (e == wav::kZeroChannels) return "WAV 通道数为零";
  return fmt::format("WAV 打开失败: {}", e);
}

}  // namespace

Result<std::vector<float>> load_audio_as_mono_16k_f32(const fs::path& path) {
  auto samples = wav::read_wav_mono_16k_f32(path);
  if (samples) return samples;
  return err(wav_read_error(samples.error()));
}

Result<std::vector<transcript::VadSegment>> detect_vad_segments_from_wav(const fs::path& path, const AppContext* app) {
  BRELVO_CHECK(worker::find_firered_vad_model_file(app));  // before the audio is read
  auto opened = wav::Mono16kReader::open(path);
  if (!opened) return err(wav_read_error(opened.error()));
  // The first attempt uses the reader opened above, so an unreadable file returns its error before
  // the retry helper is called.
  bool first = true;
  return worker::detect_with_one_retry(app, [&]() -> Result<std::vector<transcript::VadSegment>> {
    // A second attempt reads the file again from its start.
    if (!first) {
      opened = wav::Mono16kReader::open(path);
      if (!opened) return err(wav_read_error(opened.error()));
    }
    first = false;
    // Bound only after the possible reopen, since that assignment replaces what `opened` holds.
    wav::Mono16kReader& reader = *opened;
    return worker::run_firered_vad_blocks(
        reader.size(),
        [&](std::span<float> out) -> Result<std::size_t> {
          auto n = reader.read(out);
          // A read that fails midway carries the same text as a failed open.
          if (!n) return err(wav_read_error(n.error()));
          return n;
        },
        app);
  });
}

// Averages each frame, derives one threshold from all the averages, then walks the frames with a
// two-state machine that collects [start, end) frame ranges. The samples must be 16 kHz mono,
// because the returned seconds are computed from that rate.
std::vector<std::pair<double, double>> detect_energy_segments(std::span<const float> samples) {
  std::vector<std::pair<double, double>> out;
  if (samples.empty()) return out;
  constexpr size_t kFrame = 320;
  std::vector<double> values;
  for (size_t i = 0; i < samples.size(); i += kFrame) {
    // The last frame may be short; dividing by its own length keeps its average comparable with
    // the full ones.
    const size_t n = std::min(kFrame, samples.size() - i);
    double sum = 0;
    for (size_t k = 0; k < n; ++k) sum += std::fabs(static_cast<double>(samples[i + k]));
    values.push_back(sum / static_cast<double>(n));
  }
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const size_t count = sorted.size();
  // The value one fifth of the way up the sorted averages stands for the background: with 10
  // frames it is index 2, the third smallest.
  const double low = sorted[std::min(count - 1, static_cast<size_t>(std::floor(static_cast<double>(count) * 0.2)))];
  const double high = sorted.back() * 0.18;
  // With low 0.004 and a loudest frame of 0.2, the candidates are 0.012 and 0.036; the larger lies
  // within 0.005 to 0.08, so the threshold is 0.0324.
  const double threshold = std::min(std::max(std::max(3 * low, high), 0.005), 0.08) * 0.9;
  std::vector<std::pair<size_t, size_t>> frames;
  bool in_speech = false;
  size_t start = 0, silent = 0;
  for (size_t j = 0; j < count; ++j) {
    const bool voiced = values[j] >= threshold;
    if (!in_speech) {
      if (voiced) {
        in_speech = true;
        start = j;
        silent = 0;
      }
    } else if (voiced) {
      // Voice after a pause of up to nine frames continues the same segment.
      silent = 0;
    } else if (silent > 8) {
      // `silent` counts the silent frames before j, so this runs on the tenth in a row. With voice
      // in frames 0 to 11, it runs at j = 21 with silent = 9, giving the exclusive end 12 and the
      // range 0.00 s to 0.24 s.
      if (j - silent - start > 9) frames.emplace_back(start, j - silent);
      silent = 0;
      in_speech = false;
    } else {
      ++silent;
    }
  }
  // Audio that ends during speech leaves a segment open; its trailing silent frames are cut off
  // before the same length test.
  if (in_speech) {
    const size_t end = count > silent ? count - silent : 0;
    if (end > start && end - start > 9) frames.emplace_back(start, end);
  }
  std::string lines = fmt::format("[VAD] 检测到 {} 个语音段落\n", frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    const double a = static_cast<double>(frames[i].first * kFrame) / 16000.0;
    const double b = static_cast<double>(frames[i].second * kFrame) / 16000.0;
    out.emplace_back(a, b);
    lines += fmt::format("[VAD]   段落 {}: {:.2f}s - {:.2f}s (时长: {:.2f}s)\n", i + 1, a, b, b - a);
  }
  std::fputs(lines.c_str(), stderr);
  return out;
}

Result<fs::path> find_firered_vad_model(const AppContext* app) { return worker::find_firered_vad_model_file(app); }

Result<double> get_audio_duration(const fs::path& path) {
  const std::string ext = path.extension().string();
  // The guard matters because substr(1) throws on an empty string, which is what a name without an
  // extension gives.
  const std::string lowered = text::to_lower(ext.empty() ? ext : ext.substr(1));
  if (lowered != "wav") {
    const bool shown = !ext.empty() && text::is_valid_utf8(ext);
    return err(fmt::format("VAD 目前仅支持 WAV 格式，当前文件扩展名：{}", shown ? ext.substr(1) : "(无)"));
  }
  auto seconds = wav::wav_duration_seconds(path);
  if (seconds) return seconds;
  if (seconds.error() == wav::kZeroChannels) return err(std::string("WAV 读取失败: 通道数为零"));
  return err(fmt::format("WAV 读取失败: {}", seconds.error()));
}

void emit_progress(const AppContext* app, uint32_t percent) {
  std::fprintf(stderr, "====VAD %u%%====\n", percent);
  if (app) app->emit("get-vads-progress", nlohmann::json(percent));
}

void emit_log(const AppContext* app, std::string_view level, std::string_view message) {
  std::fputs(fmt::format("[{}] {}\n", level, message).c_str(), stderr);
  // Without an event sink the stderr line above is the whole report.
  if (!app || !app->events) return;
  app->events->emit_json("get-vads-log", log_payload_json(level, message));
}

}  // namespace brelvo::worker::get_vads
