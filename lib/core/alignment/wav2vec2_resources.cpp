/*
 * Serves character vocabularies and CTC logits for model files from two process-wide caches. A
 * logits request finds or opens the session for its key, scales loud input, runs the engine under
 * that session's lock and copies the result into its own storage. Sessions are reference counted,
 * so emptying the cache does not pull one away from a running call.
 */
#include "core/alignment/wav2vec2_resources.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "core/alignment/gguf_tokens.hpp"
#include "core/alignment/wav2vec2_engine.hpp"

namespace brelvo::alignment {

namespace fs = std::filesystem;

namespace {

// ---- vocabulary cache -------------------------------------------------------

std::mutex g_vocab_mutex;
// Callers must hold g_vocab_mutex. The map is allocated once and never destroyed, so it stays
// usable by threads still running during static destruction at exit.
std::map<fs::path, std::optional<CharVocabulary>>& vocab_cache() {
  static auto* cache = new std::map<fs::path, std::optional<CharVocabulary>>();
  return *cache;
}

// ---- engine calls and session cache -----------------------------------------

const Wav2vec2EngineCalls kEngineCalls{&orvikasr_session_open_with_params, &orvikasr_session_backend,
                                       &orvikasr_session_wav2vec2_logits_copy, &orvikasr_session_close};
// Read once per open; a session then keeps the table it was opened with.
std::atomic<const Wav2vec2EngineCalls*> g_calls{&kEngineCalls};

// One open session shared by the cache and every block using it; closed when
// the last holder lets go.
struct SessionEntry {
  SessionEntry(const Wav2vec2EngineCalls* c, orvikasr_session* s, std::string b)
      : calls(c), session(s), backend(std::move(b)) {}
  // Closes through the table that opened the session, even if the global one has been replaced
  // since.
  ~SessionEntry() { calls->close(session); }
  SessionEntry(const SessionEntry&) = delete;
  SessionEntry& operator=(const SessionEntry&) = delete;

  const Wav2vec2EngineCalls* calls;
  std::mutex mutex;  // serialises engine calls on `session`
  orvikasr_session* session;
  std::string backend;
};

using SessionKey = std::pair<fs::path, bool>;

// The cache's place for one key. Its own lock is held while the session is
// opened, so threads asking for the same key wait for one open instead of
// loading the model each; other keys are not held up.
struct SessionSlot {
  std::mutex open_mutex;
  std::shared_ptr<SessionEntry> entry;  // guarded by open_mutex
};

std::mutex g_session_mutex;
// Callers must hold g_session_mutex. Since the map is never destroyed, sessions still cached at
// process exit are not closed by it.
std::map<SessionKey, std::shared_ptr<SessionSlot>>& session_cache() {
  static auto* cache = new std::map<SessionKey, std::shared_ptr<SessionSlot>>();
  return *cache;
}

Result<std::shared_ptr<SessionEntry>> open_session(const fs::path& model_path, bool use_gpu) {
  const std::string path_text = model_path.string();
  // The engine takes a C string, which would end at an embedded NUL and name a different file.
  if (path_text.find('\0') != std::string::npos) {
    return err(fmt::format("模型路径包含非法 NUL 字符：{}", text::from_utf8_lossy(path_text)));
  }
  const Wav2vec2EngineCalls* calls = g_calls.load();
  const orvikasr_session_params params{2, 4, use_gpu ? 1 : 0, 0, 1, use_gpu ? -1 : 0};
  orvikasr_session* session = calls->open(path_text.c_str(), "wav2vec2", &params);
  if (session == nullptr) {
    return err(fmt::format("无法打开可复用 wav2vec2 session，模型路径：{}", text::from_utf8_lossy(path_text)));
  }
  const char* name = calls->backend(session);
  // A null backend name is stored as an empty string.
  auto entry = std::make_shared<SessionEntry>(calls, session, name ? text::from_utf8_lossy(name) : std::string());
  std::fputs(fmt::format("[CTC] wav2vec2 session opened: requested_acceleration={}, actual_backend={}\n",
                         use_gpu ? "GPU" : "CPU", entry->backend)
                 .c_str(),
             stderr);
  return entry;
}

// Takes two locks in turn: the global one just long enough to find or create the slot, then the
// slot's own for the slow open. The local shared_ptr keeps the slot alive if the cache is cleared
// in between.
Result<std::shared_ptr<SessionEntry>> session_for(const fs::path& model_path, bool use_gpu) {
  std::shared_ptr<SessionSlot> slot;
  {
    std::lock_guard lock(g_session_mutex);
    auto& cached = session_cache()[SessionKey{model_path, use_gpu}];
    if (!cached) cached = std::make_shared<SessionSlot>();
    slot = cached;
  }
  std::lock_guard open_lock(slot->open_mutex);
  if (slot->entry) return slot->entry;
  // A failed open caches nothing: the next call tries again.
  BRELVO_TRY(slot->entry, open_session(model_path, use_gpu));
  return slot->entry;
}

}  // namespace

const Wav2vec2EngineCalls& default_wav2vec2_engine_calls() { return kEngineCalls; }

void set_wav2vec2_engine_calls(const Wav2vec2EngineCalls* calls) { g_calls.store(calls ? calls : &kEngineCalls); }

std::optional<CharVocabulary> load_char_vocabulary(const fs::path& model_path) {
  {
    // The lock is released before the file is read, so a slow read does not block lookups of other
    // models. Two threads may then read the same file; try_emplace below keeps the first result.
    std::lock_guard lock(g_vocab_mutex);
    if (auto it = vocab_cache().find(model_path); it != vocab_cache().end()) return it->second;
  }
  std::optional<CharVocabulary> vocab;
  // A read error leaves `vocab` empty, and that empty result is cached like any other.
  if (auto tokens = read_gguf_tokens_from_file(model_path)) vocab = build_char_vocabulary(*tokens);
  std::lock_guard lock(g_vocab_mutex);
  vocab_cache().try_emplace(model_path, vocab);
  return vocab;
}

Result<Wav2vec2Logits> wav2vec2_logits(const fs::path& model_path, bool use_gpu, std::span<const float> samples) {
  BRELVO_TRY(std::shared_ptr<SessionEntry> entry, session_for(model_path, use_gpu));
  // The engine takes the sample count as int32_t, so a longer block would not survive the cast
  // below.
  if (samples.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    return err("音频样本过长");
  }

  float peak = 0.0f;
  for (float s : samples) peak = std::max(peak, std::fabs(s));
  std::vector<float> scaled;
  std::span<const float> pcm = samples;
  // Only loud input is copied and scaled: with a peak of 2.0, a sample of 1.0 becomes 0.5. Quieter
  // input is passed on as it is, without amplification.
  if (peak > 1.0f) {
    scaled.resize(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) scaled[i] = samples[i] / peak;
    pcm = scaled;
  }

  int32_t frames = 0, classes = 0, pad = 0;
  float frame_duration = 0.0f;
  float* raw = nullptr;
  // The clock starts before the lock is taken, so the logged time includes waiting for another
  // block on the same session.
  const auto t0 = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(entry->mutex);
    raw = entry->calls->logits_copy(entry->session, pcm.data(), static_cast<int32_t>(pcm.size()), &frames, &classes,
                                    &pad, &frame_duration);
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (raw == nullptr) {
    return err(fmt::format("未返回 logits，模型路径：{}，backend：{}", text::from_utf8_lossy(model_path.string()),
                           entry->backend));
  }
  // The buffer is released with std::free on every return from here on, including the error
  // returns below.
  std::unique_ptr<float, decltype(&std::free)> owned(raw, &std::free);
  // At 16000 samples per second, 48000 samples are 3 s; handled in 0.5 s, they are logged as
  // 6.00x.
  const double audio = static_cast<double>(samples.size()) / 16000.0;
  std::fputs(fmt::format("[CTC] 对齐耗时：{:.3f}s, 音频：{:.2f}s, 推理速度：{:.2f}x\n", elapsed, audio,
                         elapsed > 0.0 ? audio / elapsed : 0.0)
                 .c_str(),
             stderr);
  if (frames <= 0 || classes <= 0) return err("返回了空的 logits shape");
  const auto T = static_cast<std::size_t>(frames), V = static_cast<std::size_t>(classes);
  // Dividing first checks that T * V fits in size_t before the product is used as a length; V is
  // above zero here.
  if (T > std::numeric_limits<std::size_t>::max() / V) return err("logits shape 溢出");
  Wav2vec2Logits out;
  out.values.assign(raw, raw + T * V);
  out.frames = T;
  out.classes = V;
  // A negative pad id falls back to class 0 as the blank.
  out.blank = pad < 0 ? 0u : static_cast<std::uint32_t>(pad);
  out.frame_duration = frame_duration;
  // Written as a negated comparison so that a NaN duration is refused along with zero and negative
  // ones.
  if (!(static_cast<double>(T) * frame_duration > 0.0)) return err("返回了无效时长");
  return out;
}

void clear_cached_wav2vec2_sessions() {
  std::map<SessionKey, std::shared_ptr<SessionSlot>> dropped;
  {
    std::lock_guard lock(g_session_mutex);
    // Swapping empties the cache in one short step. Destroying the entries may close sessions,
    // which would otherwise hold up every thread looking for a slot.
    dropped.swap(session_cache());
  }
  // Entries nobody else holds close here, outside the cache lock.
}

}  // namespace brelvo::alignment
