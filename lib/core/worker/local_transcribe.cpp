/*
 * Turns a model id into a model file on disk, and an input file into a wav for recognition. The
 * model side builds a list of file names and a list of root folders and probes the pairs until a
 * regular file turns up. The audio side runs ffmpeg into a temporary folder that is handed over
 * with the result. The two sides share no state and can run in either order.
 */
#include "core/worker/local_transcribe.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/hash.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "core/ffmpeg/ffmpeg_binary.hpp"
#include "core/media_probe/media_probe.hpp"
#include "core/worker/ffmpeg.hpp"
#include "core/worker/model_resolution.hpp"
#include "core/worker/run_folder.hpp"
#include "locales/locales.hpp"

namespace brelvo::worker::local_transcribe {

constexpr log::Target kNormaliseLog{"brelvo::worker::normalise"};
namespace fs = std::filesystem;
namespace {

void diag(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::optional<std::string> config_string(const AppContext* app, std::string_view key) {
  if (!app) return std::nullopt;
  auto v = app->config_value(key);
  if (!v || !v->is_string()) return std::nullopt;
  // t is a view into the text held by v, which is why the return makes a string of its own. A
  // value of blanks alone counts as not set.
  std::string_view t = text::trim(v->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<fs::path> configured_model_directory(const AppContext* app) {
  constexpr std::string_view key = "settings.local_model_directory";
  auto v = config_string(app, key);
  diag(fmt::format("[zebASR][model-debug] local_transcribe store {} = {}", key,
                   v ? fmt::format("Some(\"{}\")", *v) : std::string("None")));
  if (!v) return std::nullopt;
  return fs::path(*v);
}

std::optional<fs::path> default_model_directory(const AppContext* app) { return app_local_model_directory(app); }

// Sorting makes the order of the pushes meaningless: with BRELVO_MODEL_DIR=/z and a configured
// folder /a, /a is searched first.
std::vector<fs::path> model_search_roots(const AppContext* app) {
  std::vector<fs::path> roots;
  for (const char* name : {"BRELVO_MODEL_DIR", "ZEBONE_MODEL_DIR"}) {
    const char* v = std::getenv(name);
    if (v && text::is_valid_utf8(v)) roots.emplace_back(v);
  }
  if (auto d = configured_model_directory(app)) roots.push_back(*d);
  if (auto d = default_model_directory(app)) roots.push_back(*d);
  if (roots.size() >= 2) sort_and_dedup_paths(roots);
  return roots;
}

// Maps short ids to the longer one first, so that the alias lists below are reached:
// "qwen3-asr-1.7b" becomes "qwen3-asr-1.7b-q8_0", which gives that name with ".gguf" plus four
// aliases. An id not listed here yields just its own ".gguf" name.
std::vector<std::string> build_model_filename_candidates(std::string_view model_id) {
  std::string id(text::trim(model_id));
  if (id.empty() || id == "Qwen3-ASR-0.6B" || id == "QWEN3-ASR-0.6B" || id == "qwen3-asr-0.6b") {
    id = std::string(kDefaultModelId);
  } else if (id == "qwen3-asr-1.7b") {
    id = "qwen3-asr-1.7b-q8_0";
  }
  std::vector<std::string> names = {id + ".gguf"};
  if (id == "qwen3-asr-0.6b-q8_0") {
    names.insert(names.end(),
                 {"Qwen3-ASR-0.6B", "Qwen3-ASR-0.6B.gguf", "qwen3-asr-0.6b.gguf", "ggml-qwen3-asr-0.6b-q8_0.bin"});
  } else if (id == "qwen3-asr-1.7b-q8_0") {
    names.insert(names.end(),
                 {"Qwen3-ASR-1.7B", "Qwen3-ASR-1.7B.gguf", "qwen3-asr-1.7b.gguf", "ggml-qwen3-asr-1.7b-q8_0.bin"});
  } else if (id == "cohere-transcribe-q8_0") {
    names.push_back("cohere-transcribe.gguf");
  }
  // unique drops neighbours alone, so the sort must come first. It also fixes the probing order by
  // byte value, capitals first: "Qwen3-ASR-1.7B.gguf" is tried before "qwen3-asr-1.7b-q8_0.gguf".
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

Result<fs::path> find_model_path(const AppContext* app, std::string_view model_id) {
  const auto candidates = build_model_filename_candidates(model_id);
  const auto roots = model_search_roots(app);
  std::string listed, joined;
  for (const auto& c : candidates) listed += (listed.empty() ? "\"" : ", \"") + c + "\"";
  for (const auto& r : roots) joined += (joined.empty() ? "" : ", ") + r.string();
  diag(fmt::format("[zebASR][model-debug] local_transcribe model_id={}, candidates=[{}], roots={}", model_id, listed,
                   joined));
  // Roots are the outer loop, so any candidate in an earlier root beats every candidate in a later
  // one.
  for (const auto& root : roots) {
    for (const auto& c : candidates) {
      const fs::path direct = root / c;
      diag(fmt::format("[zebASR][model-debug] local_transcribe check direct: {}", direct.string()));
      if (is_regular(direct)) {
        diag(fmt::format("[zebASR][model-debug] local_transcribe found direct: {}", direct.string()));
        return direct;
      }
      // The folder carries the id as the caller passed it, not the mapped one: for
      // "qwen3-asr-0.6b" a match can be /m/qwen3-asr-0.6b/qwen3-asr-0.6b-q8_0.gguf.
      const fs::path nested = root / std::string(model_id) / c;
      diag(fmt::format("[zebASR][model-debug] local_transcribe check nested: {}", nested.string()));
      if (is_regular(nested)) {
        diag(fmt::format("[zebASR][model-debug] local_transcribe found nested: {}", nested.string()));
        return nested;
      }
    }
  }
  return err(locales::message_with_args("transcript.error.model_missing_named", {{"model", std::string(model_id)}}));
}

Result<NormalizedAudio> normalize_audio_cli(const fs::path& input) {
  // This local owns the directory until the final return moves it out; an early return below
  // destroys it along with whatever ffmpeg had written.
  BRELVO_TRY(files::TempDir folder, create_owned_temp_folder(kNormalizedAudioPrefix));
  const fs::path wav = folder / fmt::format("brelvo_normalize_cli_{:x}.wav", hash::siphash13_str(input.string()));
  if (!text::is_valid_utf8(wav.string())) return err(std::string("输出路径转换失败"));
  BRELVO_TRY(const fs::path ffmpeg, find_ffmpeg_binary());
  process::Options options;
  options.stdout_mode = process::Stdio::Null;
  // The filters run left to right, so dynaudnorm levels audio already limited to about 200 to 4000
  // Hz. -nostdin keeps ffmpeg from reading the parent's input, and -y from asking about an
  // existing file. One second of output is 16000 samples of 2 bytes, 32000 bytes.
  auto out = process::run_capture(
      {ffmpeg.string(), "-nostdin", "-i", ffmpeg_file_argument(input), "-af",
       fmt::format("{},highpass=f=200,lowpass=f=4000,dynaudnorm=f=10:g=5", brelvo::ffmpeg::kAudioOnMediaClock), "-ar",
       "16000", "-ac", "1", "-c:a", "pcm_s16le", "-y", ffmpeg_file_argument(wav)},
      options);
  if (!out) return err(fmt::format("执行 FFmpeg 失败: {}", out.error()));
  if (!out->status.success()) {
    // ffmpeg's whole text (its banner first) goes to the log; the user gets
    // what it means: a video without an audio track, or ffmpeg's last line.
    const std::string shown = text::from_utf8_lossy(input.native());
    kNormaliseLog.warn("ffmpeg could not normalise {}:\n{}", shown, text::from_utf8_lossy(out->stderr_text));
    // The probe runs only after a failure, so a good input costs nothing extra. If the probe fails
    // too, or the file has neither video nor audio, the general message below is used.
    auto probe = media_probe::MediaProbe::from_path(input);
    if (probe && !probe->video_streams.empty() && probe->audio_streams.empty()) {
      return err(locales::message_with_args("transcript.error.no_audio_stream", {{"path", shown}}));
    }
    return err(locales::message_with_args("transcript.error.audio_normalize_failed",
                                          {{"path", shown}, {"error", text::last_line(out->stderr_text)}}));
  }
  return NormalizedAudio{std::move(folder), wav};
}

}  // namespace brelvo::worker::local_transcribe
