// VibeVoice transcription: the offline chat prompt with its speech rows,
// the greedy decode with probabilities on a cache that only grows, and the
// streaming windows on a cache of their own that doubles as it fills.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/decoding/llm_decode_loops.h"
#include "core/diagnostics/dev_dump.h"
#include "core/diagnostics/stage_timer.h"
#include "core/runtime/env.h"
#include "core/transcript/token_result.h"
#include "families/vibevoice/vibevoice.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace orvikasr::vibevoice {
namespace {

// Either of kImEnd and kEot ends the offline decode, while a streaming window ends on kEot or the
// context's text_chunk_end_id. The three speech marks here serve the offline prompt only, since
// the streaming path takes its marks from the context.
constexpr int32_t kImEnd = 151645;
constexpr int32_t kEot = 151643;
constexpr int32_t kSpeechStart = 151646;
constexpr int32_t kSpeechEnd = 151647;
constexpr int32_t kSpeechPad = 151648;

// The offline prompt is assembled from these id tables, so only the caller's context text passes
// through a tokenizer. build_prompt inserts one more id at index 20 for the legacy form, so a
// change to the first twenty entries must move that index as well.
const std::vector<int32_t> kSystem = {151644, 8948, 198,  2610, 525,  264,  10950, 17847, 429,
                                      1356,   55136, 7699, 1946, 1119, 1467, 2550,  304,   4718,
                                      3561,   13,    151645, 198, 151644, 872, 198};
// Ends right where the duration digits follow, so the id order in build_prompt has to stay head,
// duration, request.
const std::vector<int32_t> kUserHead = {198, 1986, 374, 264, 220};
const std::vector<int32_t> kTextPlain = {6486, 7699, 11, 4486, 1356, 3114, 432, 13};
const std::vector<int32_t> kJsonPlain = {6486, 7699, 11,  4486, 1356, 3114, 432,   448,  1493, 6894, 25,
                                         5145, 882,  11,  3972, 882,  11,   29073, 3034, 11,   8883};
const std::vector<int32_t> kLegacyPlain = {6546, 7699, 11,  4587, 38840, 432, 449,   1493, 6894, 25,
                                           5145, 882,  11,  3972, 882,   11,  29073, 3034, 11,   8883};
// With a context string the request is this lead, the context's own ids, then kTextAfter or
// kJsonAfter. Without one, a single Plain table takes the place of all three.
const std::vector<int32_t> kContextLead = {6486, 7699, 11, 448, 4960, 3546, 25};
const std::vector<int32_t> kTextAfter = {271, 5501, 1356, 3114, 432, 13};
const std::vector<int32_t> kJsonAfter = {271,  5501, 1356, 3114, 432,   448,  1493, 6894, 25,  5145,
                                         882,  11,   3972, 882,  11,    29073, 3034, 11,  8883};
const std::vector<int32_t> kTurnTail = {151645, 198};
const std::vector<int32_t> kAssistant = {151644, 77091, 198};

// The trailing newline matters: streaming_prompt removes the last character to splice the extra
// info in before it.
const char* kStreamPrompt =
    "You are a helpful assistant that transcribes audio input into text output. Please transcribe the following "
    "audios streamingly with these keys: speaker, content\n";

void append(std::vector<int32_t>& to, const std::vector<int32_t>& ids) { to.insert(to.end(), ids.begin(), ids.end()); }

// A dump name with one number in it ("step_%03d_logits").
std::string numbered(const char* pattern, int32_t i) {
  // The pattern must hold exactly one integer conversion. snprintf cuts a longer name to 63
  // characters instead of overrunning the buffer.
  char name[64];
  std::snprintf(name, sizeof name, pattern, i);
  return name;
}

// Null and all-blank input both give an empty string, so callers need just one test for having no
// context.
std::string trim(const char* text, const char* blanks) {
  if (text == nullptr) return "";
  const std::string s(text);
  const size_t a = s.find_first_not_of(blanks);
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(blanks);
  return s.substr(a, b - a + 1);
}

// ORVIKASR_VIBEVOICE_REF_FEATURES (legacy VIBEVOICE_REF_FEATURES): a file of
// little-endian float32 rows of d_lm values that replaces the speech
// features, opened only as a regular file and never through a link. False
// on a short read (the transcription then fails); a file that cannot be
// opened, or whose size is not a whole number of rows, leaves the features.
bool inject_reference_features(const vibevoice_context& ctx, std::vector<float>& features, int32_t& T, int32_t& W) {
  const char* path = orvikasr_env::get("ORVIKASR_VIBEVOICE_REF_FEATURES", "VIBEVOICE_REF_FEATURES");
  std::FILE* f = core_dev_dump::open_read(path);
  if (f == nullptr) return true;
  long bytes = -1;
  // A failed seek leaves bytes at -1, which becomes zero floats below and so takes the path that
  // ignores the file.
  if (std::fseek(f, 0, SEEK_END) == 0) bytes = std::ftell(f);
  std::rewind(f);
  const size_t m = bytes > 0 ? static_cast<size_t>(bytes) / 4 : 0;
  // The floor of 1 keeps the remainder test below from dividing by zero when d_lm is not set.
  const size_t width = static_cast<size_t>(std::max(ctx.d_lm, 1));
  if (m == 0 || m % width != 0 || m / width > static_cast<size_t>(INT32_MAX)) {
    std::fprintf(stderr, "vibevoice: VIBEVOICE_REF_FEATURES '%s' has %d floats, not a positive multiple of d_lm=%d -- ignoring\n",
                 path, static_cast<int>(std::min<size_t>(m, INT32_MAX)), ctx.d_lm);
    std::fclose(f);
    return true;
  }
  std::vector<float> rows(m);
  const size_t got = std::fread(rows.data(), sizeof(float), m, f);
  std::fclose(f);
  if (got != m) {
    std::fprintf(stderr, "vibevoice: VIBEVOICE_REF_FEATURES '%s' short read (%zu of %zu floats)\n", path, got, m);
    return false;
  }
  // T changes together with the rows. The caller builds the prompt after this call, so the number
  // of speech placeholders follows the injected file and not the encoder's output.
  T = static_cast<int32_t>(m / width);
  W = ctx.d_lm;
  std::fprintf(stderr, "vibevoice: INJECTING reference features [%d, %d] from %s\n", T, ctx.d_lm, path);
  features = std::move(rows);
  return true;
}

// A stage's time on standard error when ORVIKASR_VIBEVOICE_BENCH is on
// (read once per process).
bool bench_on() {
  static const bool on = [] {
    const char* v = orvikasr_env::get("ORVIKASR_VIBEVOICE_BENCH", "VIBEVOICE_BENCH");
    // Unset, empty and any value starting with 0 mean off; everything else means on.
    return v != nullptr && *v != 0 && *v != '0';
  }();
  return on;
}

struct BenchTimer : orvikasr::core_stage_timer::Timer {
  explicit BenchTimer(const char* stage) : Timer(bench_on, "vibevoice_bench", stage) {}
};

bool debug_enabled() { return orvikasr_env::get_flag("ORVIKASR_VIBEVOICE_DEBUG", "VIBEVOICE_DEBUG"); }

// The greedy token of a row of scores, or -1 (saying why) when the row is not
// finite: such a row has no best token, and the decode ends after n_so_far.
int32_t next_token(const std::vector<float>& logits, float* prob, size_t n_so_far) {
  // The check comes before argmax so that a row with NaN or infinite scores yields -1 instead of
  // an arbitrary token. Both decode loops treat a negative token as the end and keep what they
  // have gathered.
  if (!llm_logits_usable(logits.data(), static_cast<int32_t>(logits.size()))) {
    llm_report_not_finite("vibevoice", n_so_far);
    if (prob != nullptr) *prob = 0.0f;
    return -1;
  }
  return argmax(logits, prob);
}

// Copies into malloc memory, terminator included, so the text can outlive the std::string and be
// released with free. Gives null when the allocation fails.
char* malloc_text(const std::string& s) {
  char* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out != nullptr) std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

}  // namespace

// Spells the length in seconds at 24 kHz with two decimals, one id per character: a digit d
// becomes 15 + d and the point becomes 13. For example 36000 samples print as "1.50" and give 16,
// 13, 20, 15.
std::vector<int32_t> duration_ids(int64_t n_samples) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(n_samples) / 24000.0);
  std::vector<int32_t> ids;
  for (const char* p = buf; *p != 0; ++p) {
    if (*p >= '0' && *p <= '9') ids.push_back(15 + (*p - '0'));
    if (*p == '.') ids.push_back(13);
  }
  return ids;
}

// The environment value picks the form by name. Anything else, "no-assistant-header" included,
// falls through to the model width: up to 2048 gives the text form, wider gives JSON.
// assistant_header is written on every call and so must not be null.
PromptForm prompt_form(const vibevoice_context& ctx, bool* assistant_header) {
  const char* v = orvikasr_env::get("ORVIKASR_VIBEVOICE_ASR_PROMPT", "VIBEVOICE_ASR_PROMPT");
  const std::string s = v != nullptr ? v : "";
  *assistant_header = s != "no-assistant-header";
  if (s == "text") return PromptForm::kText;
  if (s == "json") return PromptForm::kJson;
  if (s == "legacy") return PromptForm::kLegacy;
  return ctx.d_lm <= 2048 ? PromptForm::kText : PromptForm::kJson;
}

// Lays out the ids in a fixed order: system turn, start mark, T placeholders, end mark, user head,
// duration, request, turn tail and, if asked for, the assistant header. There must be one
// placeholder per speech row, because transcribe_offline overwrites their embeddings in place,
// starting at speech_at.
Prompt build_prompt(const vibevoice_context& ctx, int32_t T, int64_t n_samples, const char* context, PromptForm form,
                    bool assistant_header) {
  Prompt p;
  p.assistant_header = assistant_header;
  std::vector<int32_t> sys = kSystem;
  // The extra id lands just before the 151645 that closes the system turn, so speech_at is 27 in
  // the legacy form and 26 in the others.
  if (form == PromptForm::kLegacy) sys.insert(sys.begin() + 20, 198);
  append(p.ids, sys);
  p.ids.push_back(kSpeechStart);
  // The speech rows replace the placeholders, which follow the start mark.
  p.speech_at = static_cast<int32_t>(p.ids.size());
  // A negative T counts as zero; without the clamp the cast to size_t would ask for a huge insert.
  p.ids.insert(p.ids.end(), static_cast<size_t>(std::max(T, 0)), kSpeechPad);
  p.ids.push_back(kSpeechEnd);
  append(p.ids, kUserHead);
  append(p.ids, duration_ids(n_samples));
  const std::string c = trim(context, " \t\n\r");
  if (!c.empty()) {
    const size_t before = p.ids.size();
    append(p.ids, kContextLead);
    // Without merge ranks there is no BPE to run, so the context is matched against the vocabulary
    // directly.
    append(p.ids, ctx.merge_ranks.empty() ? tokenize_by_vocab(ctx, c)
                                          : core_bpe::encode_words(ctx.token_to_id, ctx.merge_ranks, c));
    // Once a context is given, the legacy form shares the JSON wording; its own table is used only
    // without one.
    append(p.ids, form == PromptForm::kText ? kTextAfter : kJsonAfter);
    if (ctx.params.verbosity >= 1) {
      std::fprintf(stderr, "vibevoice: context injected: %zu tokens for %zu-char context string\n",
                   p.ids.size() - before, c.size());
    }
  } else {
    append(p.ids, form == PromptForm::kText ? kTextPlain : form == PromptForm::kJson ? kJsonPlain : kLegacyPlain);
  }
  append(p.ids, kTurnTail);
  if (assistant_header) append(p.ids, kAssistant);
  return p;
}

// Builds plain text, which the caller then tokenizes, unlike the offline prompt. A null or blank
// context leaves the base prompt unchanged; "Foo" makes it end in "speaker, content and extra
// info: Foo" and a newline.
std::string streaming_prompt(const char* context) {
  std::string prompt = kStreamPrompt;
  std::string c;
  if (context != nullptr) {
    const std::string s(context);
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    c = s.substr(a, b - a);
  }
  if (!c.empty()) {
    // Drops the final newline so that the extra info continues the same line; it is put back after
    // the context.
    prompt.pop_back();
    prompt += " and extra info: " + c + "\n";
  }
  return prompt;
}

// Makes room for m positions in total, not m more. Callers pass n_past plus what they are about to
// write, and must do so before run_lm. False means the model's position limit would be passed or
// the growth failed.
bool ensure_stream_kv(vibevoice_context& ctx, core_kv_cache::Cache& kv, int32_t m) {
  if (m > ctx.max_position_embeddings) {
    std::fprintf(stderr, "vibevoice: streaming context limit exceeded (%d > %d tokens)\n", m,
                 ctx.max_position_embeddings);
    return false;
  }
  if (kv.k != nullptr && m <= kv.max_ctx) return true;
  // Starts from the present capacity or 1024 and doubles, so a long stream grows the cache rarely:
  // 2500 positions on a new cache give 1024, 2048, 4096. The 64-bit type keeps the doubling from
  // overflowing.
  int64_t cap = std::max<int64_t>(kv.k != nullptr ? kv.max_ctx : 0, 1024);
  while (cap < m) cap *= 2;
  // The clamp cannot bring the capacity below m, because m was checked against the same limit
  // above.
  cap = std::min<int64_t>(cap, ctx.max_position_embeddings);
  return core_llm::grow(kv, ctx.llm, "vibevoice", ctx.backend, nullptr, static_cast<int32_t>(cap));
}

namespace {

// The offline path; the ids and probabilities of the recorded tokens.
char* transcribe_offline(vibevoice_context& ctx, const float* x, int32_t n, const char* context,
                         std::vector<int32_t>& ids, std::vector<float>& probs) {
  if (x == nullptr || n < 1) return nullptr;
  if (!ctx.has_encoders) {
    bool at = false, st = false;
    // Finds out which of the two encoders is absent, for the error text only. rfind with position
    // 0 is a prefix test.
    for (const auto& [name, t] : ctx.weights.tensors) {
      (void)t;
      at = at || name.rfind("at_enc.", 0) == 0;
      st = st || name.rfind("st_enc.", 0) == 0;
    }
    std::fprintf(stderr,
                 "vibevoice: error: this model does not support ASR (missing %s%s%s encoder tensors).\n"
                 "  vibevoice-realtime and similar TTS-only models lack the tokenizer encoders.\n"
                 "  Use a full VibeVoice ASR GGUF (contains at_enc.* and st_enc.* tensors).\n",
                 at ? "" : "at_enc", !at && !st ? " and " : "", st ? "" : "st_enc");
    return nullptr;
  }
  const BenchTimer total("transcribe_total");
  const std::string dumps = dump_dir();
  const int32_t v = ctx.params.verbosity;
  if (v >= 1) std::fprintf(stderr, "vibevoice: %d samples (%.2fs at 24kHz)\n", n, n / 24000.0);
  int32_t T = 0, W = 0;
  float* feats = vibevoice_encode_speech(&ctx, x, n, &T, &W);
  if (feats == nullptr) {
    std::fprintf(stderr, "vibevoice: encoder/connector failed\n");
    return nullptr;
  }
  std::vector<float> features(feats, feats + static_cast<size_t>(T) * W);
  std::free(feats);
  // Has to run before the prompt is built and the embeddings are sized, as it may change T.
  if (!inject_reference_features(ctx, features, T, W)) return nullptr;
  if (v >= 1) std::fprintf(stderr, "vibevoice: speech features combined: [%d, %d]\n", T, W);
  bool header = true;
  const PromptForm form = prompt_form(ctx, &header);
  const Prompt p = build_prompt(ctx, T, n, context, form, header);
  const int32_t P = static_cast<int32_t>(p.ids.size());
  if (v >= 1) {
    std::fprintf(stderr, "vibevoice: prompt: %d tokens (speech at %d-%d)\n", P, p.speech_at, p.speech_at + T - 1);
  }
  dump(dumps, "prompt_ids", p.ids);
  dump(dumps, "speech_features", features);
  std::vector<float> rows = embed_tokens(ctx, p.ids);
  // A short result would make the copy of the speech rows below write past the end, so the size is
  // checked first.
  if (rows.size() != static_cast<size_t>(P) * ctx.d_lm) {
    std::fprintf(stderr, "vibevoice: token embedding lookup failed\n");
    return nullptr;
  }
  // Replaces the placeholder embeddings with the speech rows. Row speech_at begins at float
  // speech_at * d_lm, and the marks on both sides keep their own embeddings.
  std::copy(features.begin(), features.end(), rows.begin() + static_cast<std::ptrdiff_t>(p.speech_at) * ctx.d_lm);
  if (v >= 1) std::fprintf(stderr, "vibevoice: prefix embedded (%d tokens)\n", P);
  dump(dumps, "prefix_embeds", rows);
  // Rounds up to whole seconds. Unless the caller sets a limit, the budget is 8 tokens per second
  // with a floor of 512: 60 s gives 480 and so 512, while 90.5 s counts as 91 and gives 728.
  const int64_t secs = (static_cast<int64_t>(n) + 23999) / 24000;
  const int32_t G =
      ctx.params.max_new_tokens >= 1 ? ctx.params.max_new_tokens : static_cast<int32_t>(std::max<int64_t>(512, 8 * secs));
  // Prompt and full budget are reserved up front, since this path never grows the cache while
  // decoding. The sum is 64-bit so that a large max_new_tokens cannot overflow it.
  const int64_t needed = static_cast<int64_t>(P) + G;
  if (needed > ctx.max_position_embeddings) {
    std::fprintf(stderr, "vibevoice: %lld positions exceed the model's %d\n", static_cast<long long>(needed),
                 ctx.max_position_embeddings);
    return nullptr;
  }
  // The cache stays on the context between calls and is replaced only when too small, so a shorter
  // recording reuses the larger one.
  if (ctx.kv.k == nullptr || ctx.kv.max_ctx < needed) {
    core_kv_cache::free(ctx.kv);
    if (!core_kv_cache::init(ctx.kv, "vibevoice", ctx.backend, nullptr, ctx.head_dim, static_cast<int>(needed),
                             ctx.n_kv_heads, ctx.n_lm_layers)) {
      core_kv_cache::free(ctx.kv);
      std::fprintf(stderr, "vibevoice: KV cache of %lld positions cannot be allocated\n",
                   static_cast<long long>(needed));
      return nullptr;
    }
    if (v >= 1) {
      std::fprintf(stderr, "vibevoice: KV cache: %lld ctx, %zu MB (reallocated)\n", static_cast<long long>(needed),
                   (ggml_nbytes(ctx.kv.k) + ggml_nbytes(ctx.kv.v)) >> 20);
    }
  }
  // A reused cache still holds the previous run's keys and values, so it is wiped and its position
  // reset before the prefill.
  ggml_backend_buffer_clear(ctx.kv.buf.get(), 0);
  ctx.kv.n_past = 0;
  if (v >= 1) std::fprintf(stderr, "vibevoice: prefilling %d tokens...\n", P);
  std::vector<float> logits = run_lm(ctx, ctx.kv, rows.data(), P, 0);
  if (logits.empty()) {
    std::fprintf(stderr, "vibevoice: prefill failed\n");
    return nullptr;
  }
  ctx.kv.n_past = P;
  if (v >= 1) std::fprintf(stderr, "vibevoice: prefill done\n");
  dump(dumps, "prefill_logits", logits);
  auto stop = [](int32_t t) { return t == kEot || t == kImEnd; };
  float prob = 0.0f;
  // The prefill's last scores already choose the first token, which is why it is recorded before
  // the loop. A stop token is never recorded, so ids and probs keep equal length.
  int32_t t = next_token(logits, &prob, ids.size());
  if (v >= 2) std::fprintf(stderr, "  prefill → token=%d\n", t);
  if (t >= 0 && !stop(t)) {
    ids.push_back(t);
    probs.push_back(prob);
  }
  // Each turn feeds the previous token at position P + i and picks the next one. With i below G
  // the last position written is P + G - 1, the end of the reserved cache. A failed embedding or
  // model step leaves the loop but keeps the tokens decoded so far.
  for (int32_t i = 0; t >= 0 && !stop(t) && i < G; ++i) {
    const std::vector<float> row = embed_tokens(ctx, {t});
    if (row.size() != static_cast<size_t>(ctx.d_lm)) break;
    logits = run_lm(ctx, ctx.kv, row.data(), 1, P + i);
    if (logits.empty()) break;
    ++ctx.kv.n_past;
    if (i < 4) dump(dumps, numbered("step_%03d_logits", i), logits);
    t = next_token(logits, &prob, ids.size());
    if (t >= 0 && !stop(t)) {
      ids.push_back(t);
      probs.push_back(prob);
      if (i <= 4 && v >= 2) std::fprintf(stderr, "  gen %d: token=%d\n", i, t);
    }
  }
  if (v >= 1) std::fprintf(stderr, "vibevoice: generated %zu tokens\n", ids.size());
  dump(dumps, "generated_ids", ids);
  if (debug_enabled()) {
    for (size_t i = 0; i < ids.size() && i < 20; ++i) {
      std::fprintf(stderr, "  [%zu] %d '%s'\n", i, ids[i], vibevoice_token_text(&ctx, ids[i]));
    }
  }
  const std::string text = detokenize_ids(ctx, ids);
  // An empty text counts as a failure and returns null, even though ids may have been filled.
  if (text.empty()) {
    if (debug_enabled()) {
      std::fprintf(stderr, "vibevoice: result is EMPTY after detokenization (all tokens were special)\n");
    }
    return nullptr;
  }
  return malloc_text(text);
}

}  // namespace

}  // namespace orvikasr::vibevoice

namespace vv = orvikasr::vibevoice;

// State of one streaming session. The context is borrowed and must outlive the stream, while the
// cache belongs to the stream, so an offline run on the same context does not disturb it.
struct vibevoice_stream {
  vibevoice_context* ctx = nullptr;
  std::string context;
  // Samples not yet consumed. A window reads from the front but removes only its hop, so the
  // lookahead part stays here for the next window.
  std::vector<float> pending;
  orvikasr::core_kv_cache::Cache kv;  // n_past lives in the cache
  // The base seed; each window adds its chunk_index, so the same audio in the same order uses the
  // same seeds again.
  int32_t seed = 42;
  int32_t chunk_index = 0;
  bool open = false;
  bool finished = false;
};

// Prefills the prompt once, so that every later window continues from the same cache. Returns null
// when the model is not a streaming one, has no merge ranks, or any step fails; the unique_ptr
// deletes the half-built stream on those paths.
vibevoice_stream* vibevoice_stream_open(vibevoice_context* ctx, const char* context) {
  if (ctx == nullptr || !ctx->asr_streaming || ctx->merge_ranks.empty()) return nullptr;
  auto s = std::make_unique<vibevoice_stream>();
  s->ctx = ctx;
  s->context = context != nullptr ? context : "";
  s->seed = ctx->params.seed != 0 ? ctx->params.seed : 42;
  std::lock_guard<std::mutex> hold(ctx->lock);
  const std::string dumps = vv::dump_dir();
  const std::vector<int32_t> ids = vv::tokenize_qwen(*ctx, vv::streaming_prompt(context));
  if (ids.empty()) {
    std::fprintf(stderr, "vibevoice: streaming prompt tokenization failed\n");
    return nullptr;
  }
  const std::vector<float> rows = vv::embed_tokens(*ctx, ids);
  const int32_t n = static_cast<int32_t>(ids.size());
  if (rows.size() < static_cast<size_t>(n) * ctx->d_lm) return nullptr;
  // Asks for 512 positions beyond the prompt, so the first window may fit without growing the
  // cache.
  if (!vv::ensure_stream_kv(*ctx, s->kv, n + 512)) return nullptr;
  ggml_backend_buffer_clear(s->kv.buf.get(), 0);
  s->kv.n_past = 0;
  const std::vector<float> logits = vv::run_lm(*ctx, s->kv, rows.data(), n, 0);
  if (logits.empty()) return nullptr;
  s->kv.n_past = n;
  vv::dump(dumps, "prompt_ids", ids);
  vv::dump(dumps, "prefill_logits", logits);
  s->open = true;
  return s.release();
}

// Accepts null. Only the stream and its cache are released; the context stays with its owner.
void vibevoice_stream_close(vibevoice_stream* stream) {
  if (stream == nullptr) return;
  orvikasr::core_kv_cache::free(stream->kv);
  delete stream;
}

namespace orvikasr::vibevoice {
namespace {

// The layer-0 keys of the cache's last written position, every key/value
// head's row in turn, as float32.
std::vector<float> key0_tail(const core_kv_cache::Cache& kv) {
  std::vector<float> out;
  const ggml_tensor* k = kv.k;
  if (k == nullptr || kv.n_past < 1) return out;
  const auto* traits = ggml_get_type_traits(k->type);
  const int64_t hd = k->ne[0];
  std::vector<uint8_t> raw(ggml_row_size(k->type, hd));
  std::vector<float> row(static_cast<size_t>(hd));
  for (int64_t h = 0; h < k->ne[2]; ++h) {
    // Byte offset of one head's row: nb[1] steps over positions and nb[2] over heads. No layer
    // offset is added, which keeps the read in layer 0.
    const size_t at = static_cast<size_t>(kv.n_past - 1) * k->nb[1] + static_cast<size_t>(h) * k->nb[2];
    ggml_backend_tensor_get(k, raw.data(), at, raw.size());
    if (k->type == GGML_TYPE_F32) {
      std::memcpy(row.data(), raw.data(), raw.size());
    } else if (traits->to_float != nullptr) {
      traits->to_float(raw.data(), row.data(), hd);
    } else {
      // A type without a converter gives zeros, so the dump keeps its expected size.
      std::fill(row.begin(), row.end(), 0.0f);
    }
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

// One window at the start of pending: its text, or false on failure.
bool process_window(vibevoice_stream& s, std::string& text) {
  vibevoice_context& ctx = *s.ctx;
  const int32_t hop = ctx.chunk_frames * ctx.frame_samples;
  const int32_t window = hop + ctx.lookahead_frames * ctx.frame_samples;
  const int32_t saved = ctx.params.seed;
  // The encoder reads its seed from the shared parameters, so the window's seed is lent for this
  // one call and put back before the null check; a failed encode cannot leave it behind.
  ctx.params.seed = s.seed + s.chunk_index;
  int32_t T = 0, W = 0;
  float* feats = vibevoice_encode_speech(&ctx, s.pending.data(), window, &T, &W);
  ctx.params.seed = saved;
  if (feats == nullptr) return false;
  const std::string dumps = dump_dir();
  auto chunk_name = [&](const std::string& what) { return numbered("chunk_%03d_", s.chunk_index) + what; };
  dump(dumps, chunk_name("speech_features"), feats, static_cast<size_t>(T) * W * sizeof(float));
  // T speech rows plus one row for each mark: row 0 is the start mark, rows 1 to T the speech, row
  // T + 1 the end mark.
  std::vector<float> rows(static_cast<size_t>(T + 2) * ctx.d_lm);
  const bool width_ok = W == ctx.d_lm;
  if (width_ok) std::copy(feats, feats + static_cast<size_t>(T) * W, rows.begin() + ctx.d_lm);
  std::free(feats);
  if (!width_ok) return false;
  const std::vector<float> marks = embed_tokens(ctx, {ctx.speech_start_id, ctx.speech_end_id});
  if (marks.size() != static_cast<size_t>(2) * ctx.d_lm) return false;
  std::copy(marks.begin(), marks.begin() + ctx.d_lm, rows.begin());
  std::copy(marks.begin() + ctx.d_lm, marks.end(), rows.end() - ctx.d_lm);
  // 259 covers the two marks, up to 256 decoded tokens and the closing token. Raising the loop
  // limit below means raising this number too.
  if (!ensure_stream_kv(ctx, s.kv, s.kv.n_past + T + 259)) return false;
  std::vector<float> logits = run_lm(ctx, s.kv, rows.data(), T + 2, s.kv.n_past);
  if (logits.empty()) return false;
  s.kv.n_past += T + 2;
  dump(dumps, chunk_name("audio_logits"), logits);
  std::vector<int32_t> ids;
  int32_t t = next_token(logits, nullptr, 0);
  // A token is fed back only after the stop tests, so neither stop token enters the cache here.
  // The token picked after the 256th step is dropped.
  for (int32_t i = 0; i < 256; ++i) {
    if (t == kEot || t == ctx.text_chunk_end_id) break;
    if (t < 0) break;  // scores that are not finite: the chunk ends with what it has
    ids.push_back(t);
    const std::vector<float> row = embed_tokens(ctx, {t});
    if (row.size() != static_cast<size_t>(ctx.d_lm)) return false;
    logits = run_lm(ctx, s.kv, row.data(), 1, s.kv.n_past);
    if (logits.empty()) return false;
    s.kv.n_past += 1;
    if (i < 4) dump(dumps, chunk_name(numbered("step_%03d_logits", i)), logits);
    t = next_token(logits, nullptr, ids.size());
  }
  // Written however the loop ended, be it a stop token, the limit or unusable scores, so the cache
  // always shows the next window a closed chunk. The scores are not needed, only whether the step
  // succeeded.
  const std::vector<float> end = embed_tokens(ctx, {ctx.text_chunk_end_id});
  if (end.size() != static_cast<size_t>(ctx.d_lm)) return false;
  if (run_lm(ctx, s.kv, end.data(), 1, s.kv.n_past).empty()) return false;
  s.kv.n_past += 1;
  if (!dumps.empty()) {
    dump(dumps, chunk_name("kv_key0_tail"), key0_tail(s.kv));
    dump(dumps, chunk_name("generated_ids"), ids);
  }
  text = detokenize_ids(ctx, ids);
  // Advances only on success, since the number drives both the seed and the first-window test in
  // vibevoice_stream_feed.
  ++s.chunk_index;
  return true;
}

void append_text(const char* text, void* user) { *static_cast<std::string*>(user) += text; }

}  // namespace

// Runs a whole recording as a stream with a single final feed, joining the window texts through
// append_text. It must be called without the context lock, because open and feed each take it. A
// failed window discards the text of the earlier ones and gives null.
char* transcribe_streaming(vibevoice_context& ctx, const float* samples, int32_t n, const char* context) {
  vibevoice_stream* s = vibevoice_stream_open(&ctx, context);
  if (s == nullptr) return nullptr;
  std::string all;
  const int32_t got = vibevoice_stream_feed(s, samples, n, 1, append_text, &all);
  vibevoice_stream_close(s);
  if (got < 0 || all.empty()) return nullptr;
  return malloc_text(all);
}

}  // namespace orvikasr::vibevoice

// Returns the number of windows decoded, -1 for bad arguments or a stream already finished, and -2
// when a window fails; texts of earlier windows have then already reached the callback. Null
// samples with n of 0 are accepted, which lets a caller flush with is_final alone.
int32_t vibevoice_stream_feed(vibevoice_stream* stream, const float* samples, int32_t n, int32_t is_final,
                              vibevoice_text_callback callback, void* user) {
  if (stream == nullptr || !stream->open || n < 0 || stream->finished || (samples == nullptr && n > 0)) return -1;
  if (n > 0) stream->pending.insert(stream->pending.end(), samples, samples + n);
  vibevoice_context& ctx = *stream->ctx;
  // Held while the callback runs too, so a callback must not open or feed a stream on the same
  // context: the mutex is not recursive.
  std::lock_guard<std::mutex> hold(ctx.lock);
  const size_t hop = static_cast<size_t>(ctx.chunk_frames) * static_cast<size_t>(ctx.frame_samples);
  const size_t look = static_cast<size_t>(ctx.lookahead_frames) * static_cast<size_t>(ctx.frame_samples);
  const size_t window = hop + look;
  int32_t count = 0;
  std::string text;
  while (stream->pending.size() >= window) {
    if (!vv::process_window(*stream, text)) return -2;
    // Only the hop is removed. With a hop of 1000 samples and a lookahead of 200, a window reads
    // 1200 and the next one starts at sample 1000.
    stream->pending.erase(stream->pending.begin(), stream->pending.begin() + static_cast<std::ptrdiff_t>(hop));
    ++count;
    if (callback != nullptr) callback(text.c_str(), user);
  }
  if (is_final != 0) {
    const bool first = stream->chunk_index == 0 && !stream->pending.empty();
    // A remainder no longer than the lookahead was already heard by the previous window, so it
    // adds nothing and is skipped. The first window has no predecessor, so any audio at all is
    // decoded, however short.
    if (first || stream->pending.size() > look) {
      // The loop above left less than a window, so this only lengthens the buffer, padding it with
      // silence.
      stream->pending.resize(window, 0.0f);
      if (!vv::process_window(*stream, text)) return -2;
      ++count;
      if (callback != nullptr) callback(text.c_str(), user);
    }
    stream->pending.clear();
    stream->finished = true;
  }
  return count;
}

vibevoice_result* vibevoice_transcribe_with_probs_and_context(vibevoice_context* ctx, const float* samples, int32_t n,
                                                              const char* context) {
  if (ctx == nullptr) return nullptr;
  std::vector<int32_t> ids;
  std::vector<float> probs;
  char* text = nullptr;
  // The streaming branch must not lock here, as the stream functions lock for themselves. It also
  // leaves ids and probs empty, so token probabilities come from the offline path alone.
  if (ctx->asr_streaming) {
    if (samples == nullptr || n < 1) return nullptr;
    text = vv::transcribe_streaming(*ctx, samples, n, context);
  } else {
    // Held for the whole run because the offline path works on the cache stored in the context.
    std::lock_guard<std::mutex> hold(ctx->lock);
    text = vv::transcribe_offline(*ctx, samples, n, context, ids, probs);
  }
  return orvikasr::core_token_result::make(text, ids, probs, vibevoice_result_free);
}

void vibevoice_result_free(vibevoice_result* result) { orvikasr::core_token_result::release(result); }
