/*
 * Opens engine sessions, keeps one per key in a process-wide map, and turns raw engine results
 * into trimmed text or timed segments. A caller gets a session from the provider, sets hotwords,
 * transcribes through it and then clears the key. The map has one mutex and each session another,
 * so lookups and loads are serialised apart from recognition. The remaining functions choose how
 * many lanes the pipeline runs and read the audio's samples and duration.
 */
#include "core/worker/session.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/wav.hpp"
#include "core/media_probe/media_probe.hpp"
#include "core/worker/model_resolution.hpp"
#include "locales/locales.hpp"
#include "orvikasr.h"

namespace brelvo::worker {
namespace fs = std::filesystem;
using transcript::Segment;
using transcript::WordTimestamp;

namespace {

// Orders by path first, then backend, then GPU flag. A field left out of this order would make two
// different sessions count as one entry.
struct Key {
  fs::path model;
  std::string backend;
  bool use_gpu;
  bool operator<(const Key& o) const {
    const int c = model.compare(o.model);
    if (c != 0) return c < 0;
    return std::tie(backend, use_gpu) < std::tie(o.backend, o.use_gpu);
  }
};

// Held through lookup and model load alike, so two callers asking for the same key at once load it
// once: the second waits, then finds the entry. Callers with other keys wait as well.
std::mutex g_cache_mutex;
std::map<Key, std::shared_ptr<SharedOrvikAsrSession>>& cache() {
  // Allocated and not deleted, so no static destructor closes sessions still cached at process
  // exit.
  static auto* m = new std::map<Key, std::shared_ptr<SharedOrvikAsrSession>>();
  return *m;
}

// True for empty, white space, or "auto" in any letter case, so " Auto " counts as blank and the
// engine is then called without a language.
bool is_blank_language(std::string_view lang) {
  std::string_view t = text::trim(lang);
  if (t.empty()) return true;
  if (t.size() != 4) return false;
  std::string l(t);
  for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return l == "auto";
}

// Has two kinds of failure: a NUL in the language sets `error` and returns null before the engine
// is called, while null with `error` empty means the engine itself failed. Callers therefore test
// `error` first. The caller must hold the session's lock and free a non-null result.
orvikasr_session_result* run_engine(orvikasr_session* h, std::span<const float> samples, std::string_view language,
                                    std::string* error) {
  const std::string_view lang = text::trim(language);
  const auto n = static_cast<int32_t>(std::min<size_t>(samples.size(), INT32_MAX));
  if (is_blank_language(lang)) return orvikasr_session_transcribe(h, samples.data(), n);
  if (lang.find('\0') != std::string_view::npos) {
    *error = fmt::format("语言参数包含非法字符：{}", lang);
    return nullptr;
  }
  // The view need not end in a NUL, so it is copied; the temporary lives until the call returns.
  return orvikasr_session_transcribe_lang(h, samples.data(), n, std::string(lang).c_str());
}

std::string file_info(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return fmt::format("exists=false, metadata_error={}", std::strerror(errno));
  // Looks at the mode bits alone: read-only here means no write bit for owner, group or others,
  // not that this process lacks access.
  const bool readonly = (st.st_mode & 0222) == 0;
  return fmt::format("exists=true, readonly={}, size={} bytes", readonly, static_cast<long long>(st.st_size));
}

std::string engine_backends() {
  char buf[256] = {};
  const int32_t n = orvikasr_session_available_backends(buf, sizeof buf);
  if (n <= 0) return "未知";
  std::string out;
  std::string_view all(buf);
  size_t pos = 0;
  // The last name has no comma after it, so `comma` becomes the size and `pos` ends one past it,
  // which stops the loop. "a,,b" gives "a, b".
  while (pos <= all.size()) {
    size_t comma = all.find(',', pos);
    if (comma == std::string_view::npos) comma = all.size();
    std::string_view name = text::trim(all.substr(pos, comma - pos));
    if (!name.empty()) {
      if (!out.empty()) out += ", ";
      out += name;
    }
    pos = comma + 1;
  }
  return out.empty() ? "未知" : out;
}

// Searches the model's own folder first, then the search roots, trying the names in array order
// within each folder. The first regular file decides the outcome: if its path is unusable or the
// engine refuses it, the error is returned and no later candidate is tried.
Status register_mimo_tokenizer(orvikasr_session* h, const fs::path& model) {
  static const char* const kNames[] = {"mimo-tokenizer-q4_k.gguf", "mimo-tokenizer.gguf", "mimo-audio-tokenizer.gguf"};
  std::vector<fs::path> dirs;
  std::error_code ec;
  dirs.push_back(fs::is_directory(model, ec) ? model : model.parent_path());
  for (const auto& root : get_model_search_roots()) {
    if (std::find(dirs.begin(), dirs.end(), root) == dirs.end()) dirs.push_back(root);
  }
  for (const auto& d : dirs) {
    for (const char* name : kNames) {
      fs::path p = d / name;
      if (!fs::is_regular_file(p, ec)) continue;
      const std::string s = p.string();
      if (!text::is_valid_utf8(s)) return err(fmt::format("tokenizer 路径无法转换为 UTF-8：{}", s));
      if (s.find('\0') != std::string::npos) return err(fmt::format("tokenizer 路径包含非法字符：{}", s));
      if (orvikasr_session_set_codec_path(h, s.c_str()) != 0)
        return err(fmt::format("mimo-asr tokenizer 注册失败：{}", s));
      return ok_status();
    }
  }
  return err(fmt::format("mimo-asr 缺少 tokenizer 模型，请将 {} 放到模型目录或模型搜索目录下", kNames[0]));
}

}  // namespace

// Runs when the last shared owner lets go, so a session dropped from the cache stays open while a
// caller still holds it.
SharedOrvikAsrSession::~SharedOrvikAsrSession() { orvikasr_session_close(handle_); }

Result<std::string> SharedOrvikAsrSession::transcribe_text(std::span<const float> samples, std::string_view language) {
  if (samples.empty()) return std::string();
  // Covers the result's reading and freeing too, so lanes sharing this session take turns here.
  std::lock_guard lock(mutex_);
  std::string error;
  orvikasr_session_result* r = run_engine(handle_, samples, language, &error);
  if (!error.empty()) return err(error);
  if (!r) return err(fmt::format("session 转录失败，后端：{}", backend_));
  std::string out;
  const int32_t n = orvikasr_session_result_n_segments(r);
  for (int32_t i = 0; i < n; ++i) {
    const std::string t = string_from_engine_text(orvikasr_session_result_segment_text(r, i));
    std::string_view trimmed = text::trim(t);
    if (trimmed.empty()) continue;
    if (!out.empty()) out += '\n';
    out += trimmed;
  }
  orvikasr_session_result_free(r);
  return out;
}

Result<std::vector<Segment>> SharedOrvikAsrSession::transcribe_segments(std::span<const float> samples,
                                                                        std::string_view language) {
  std::vector<Segment> out;
  if (samples.empty()) return out;
  std::lock_guard lock(mutex_);
  std::string error;
  orvikasr_session_result* r = run_engine(handle_, samples, language, &error);
  if (!error.empty()) return err(error);
  if (!r) return err(fmt::format("zebASR session 转录失败，后端：{}", backend_));
  const int32_t n = orvikasr_session_result_n_segments(r);
  for (int32_t i = 0; i < n; ++i) {
    std::vector<WordTimestamp> words;
    const int32_t nw = orvikasr_session_result_n_words(r, i);
    for (int32_t j = 0; j < nw; ++j) {
      WordTimestamp w;
      w.word = string_from_engine_text(orvikasr_session_result_word_text(r, i, j));
      if (text::trim(w.word).empty()) continue;
      // The engine's times are divided by 100 to give seconds, so 250 becomes 2.5. An end before
      // its start is raised to the start, and a negative probability leaves the confidence unset.
      w.start = static_cast<double>(orvikasr_session_result_word_t0(r, i, j)) / 100.0;
      w.end = std::max(static_cast<double>(orvikasr_session_result_word_t1(r, i, j)) / 100.0, w.start);
      const float p = orvikasr_session_result_word_p(r, i, j);
      if (p >= 0) w.confidence = p;
      words.push_back(std::move(w));
    }
    Segment s;
    const std::string engine_text = string_from_engine_text(orvikasr_session_result_segment_text(r, i));
    s.text = std::string(text::trim(engine_text));
    // A segment without text is rebuilt from its words, joined with no separator because each word
    // keeps its own spacing. With no words either, it is dropped.
    if (s.text.empty()) {
      if (words.empty()) continue;
      for (const auto& w : words) s.text += w.word;
    }
    // Word times win over the segment's own, so a segment with words spans from its first word's
    // start to its last word's end.
    s.start =
        words.empty() ? static_cast<double>(orvikasr_session_result_segment_t0(r, i)) / 100.0 : words.front().start;
    s.end = words.empty() ? static_cast<double>(orvikasr_session_result_segment_t1(r, i)) / 100.0 : words.back().end;
    s.end = std::max(s.end, s.start);
    if (!words.empty()) s.words = std::move(words);
    out.push_back(std::move(s));
  }
  orvikasr_session_result_free(r);
  return out;
}

// An empty list still reaches the engine, as an empty string.
Status SharedOrvikAsrSession::set_hotwords(const std::vector<std::string>& hotwords) {
  std::string joined;
  for (const auto& h : hotwords) {
    if (!joined.empty()) joined += ',';
    joined += h;
  }
  if (joined.find('\0') != std::string::npos) return err(fmt::format("热词参数包含非法字符：{}", joined));
  std::lock_guard lock(mutex_);
  const int32_t rc = orvikasr_session_set_hotwords(handle_, joined.c_str(), 2.0f);
  if (rc != 0) return err(fmt::format("zebASR 热词配置失败，后端：{}，错误码：{}", backend_, rc));
  return ok_status();
}

Result<std::shared_ptr<SharedOrvikAsrSession>> get_or_create_shared_orvikasr_session(const fs::path& model,
                                                                                     const std::string& backend,
                                                                                     bool use_gpu) {
  std::lock_guard lock(g_cache_mutex);
  Key key{model, backend, use_gpu};
  // The key holds the requested backend, not the one the engine reports. Failures below return
  // before the insert, so a later call tries the load again.
  if (auto it = cache().find(key); it != cache().end()) return it->second;
  const std::string path = model.string();
  if (!text::is_valid_utf8(path)) return err(fmt::format("模型路径无法转换为 UTF-8：{}", text::from_utf8_lossy(path)));
  if (path.find('\0') != std::string::npos) return err(fmt::format("模型路径包含非法字符：{}", path));
  if (backend.find('\0') != std::string::npos) return err(fmt::format("zebASR 后端名包含非法字符：{}", backend));
  const int32_t gpu_layers = use_gpu ? -1 : 0;
  // The six-integer record: version 2, two threads, the GPU flag, device 0,
  // flash attention on, and the GPU-layer choice in the last field.
  orvikasr_session_params params{2, 2, use_gpu ? 1 : 0, 0, 1, gpu_layers};
  orvikasr_session* h = orvikasr_session_open_with_params(path.c_str(), backend.c_str(), &params);
  if (!h) {
    return err(fmt::format(
        "模型执行错误: 返回空指针; model={}, backend={}, use_gpu={}, n_threads={}, n_gpu_layers={}, file_info=[{}], "
        "dylib_backends=[{}]",
        path, backend, use_gpu, 2, gpu_layers, file_info(model), engine_backends()));
  }
  std::string actual = orvikasr_session_backend(h);
  if (actual.empty()) actual = backend;
  if (is_mimo_backend(actual)) {
    // No `SharedOrvikAsrSession` owns the handle yet, so a failed registration has to close it by
    // hand.
    if (auto st = register_mimo_tokenizer(h, model); !st) {
      orvikasr_session_close(h);
      return std::move(st).take_error();
    }
  }
  auto session = std::make_shared<SharedOrvikAsrSession>(h, actual);
  cache().emplace(std::move(key), session);
  return session;
}

void clear_shared_orvikasr_session(const fs::path& model, const std::string& backend, bool use_gpu) {
  std::lock_guard lock(g_cache_mutex);
  // Drops only the cache's reference. If that was the last one, the engine session closes here,
  // under the cache lock; otherwise it lives on with its holders, and a new request for the key
  // opens a second session.
  cache().erase(Key{model, backend, use_gpu});
}

size_t shared_orvikasr_session_count() {
  std::lock_guard lock(g_cache_mutex);
  return cache().size();
}

SessionProvider engine_sessions() {
  SessionProvider p;
  p.get = [](const fs::path& model, const std::string& backend,
             bool use_gpu) -> Result<std::shared_ptr<RecognitionSession>> {
    BRELVO_TRY(auto s, get_or_create_shared_orvikasr_session(model, backend, use_gpu));
    return std::shared_ptr<RecognitionSession>(std::move(s));
  };
  p.clear = clear_shared_orvikasr_session;
  return p;
}

std::string string_from_engine_text(const char* t) { return t ? text::from_utf8_lossy(t) : std::string(); }

// Entries with a comma are dropped because `set_hotwords` joins on commas and one entry would read
// as two; a NUL would make it reject the whole list. Repeats are compared after trimming, so " a"
// and "a" count as one.
std::vector<std::string> normalize_orvikasr_hotwords(const std::optional<std::vector<std::string>>& hotwords) {
  std::vector<std::string> out;
  if (!hotwords) return out;
  for (const auto& h : *hotwords) {
    std::string t(text::trim(h));
    if (t.empty() || t.find(',') != std::string::npos || t.find('\0') != std::string::npos) continue;
    if (std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

Status configure_orvikasr_hotwords(RecognitionSession& session, const std::vector<std::string>& hotwords) {
  return session.set_hotwords(hotwords);
}

int get_orvikasr_parallel_capacity(std::string_view backend) {
  const int capacity = is_mimo_backend(backend) ? 1 : 2;
  std::fprintf(stderr, "[并行] 未启用 Metal 显存查询，使用保守并发估算\n获取可用加速内存失败，回退到 %d 路并发\n",
               capacity);
  return capacity;
}

int calculate_orvikasr_parallel_count(size_t blocks, std::string_view backend, double total_duration) {
  const int base = is_mimo_backend(backend) ? 1 : 2;
  const int configured = std::max(get_orvikasr_parallel_capacity(backend), base);
  // The lane count depends on the number of blocks alone: 0 or 1 gives 1, more gives 2.
  const int count = blocks < 2 ? 1 : 2;
  std::fprintf(stderr, "[并行] 后端: %s, 配置并发: %d, 段数: %zu, 音频时长: %.2fs, 实际并发数: %d\n",
               std::string(backend).c_str(), configured, blocks, total_duration, count);
  return count;
}

int calculate_wav2vec2_parallel_count(size_t blocks, double total_duration) {
  // 0 blocks give 1, 2 give 2 and 10 give 3. The result is at least 1 because callers step through
  // the blocks by it, and a step of 0 would not advance.
  const int count = static_cast<int>(std::clamp<size_t>(blocks, 1, 3));
  std::fprintf(stderr, "[并行] macOS 上 CTC 对齐固定三路。段数: %zu, 音频时长: %.2fs, 实际并发数: %d\n", blocks,
               total_duration, count);
  return count;
}

Result<std::vector<float>> load_audio_as_mono_16k_f32(const fs::path& path) { return wav::read_wav_mono_16k_f32(path); }

Result<double> get_audio_duration(const fs::path& path) {
  BRELVO_TRY(auto probe, media_probe::MediaProbe::from_path(path));
  // A duration of zero is accepted; a missing, negative or non-finite one ends in the error below.
  if (probe.duration_ms) {
    const double s = static_cast<double>(*probe.duration_ms) / 1000.0;
    if (std::isfinite(s) && s >= 0) return s;
  }
  return err(locales::message("transcript.error.audio_duration_unavailable"));
}

}  // namespace brelvo::worker
