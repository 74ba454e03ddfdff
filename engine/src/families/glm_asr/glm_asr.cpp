// GLM-ASR: loading and its checks, the log-mel front end, the encoder and
// adapter, the tokenizer, the prompt, greedy or beam decoding and the
// clean-up of the text. The backends, weights, scheduler, cache, vocabulary
// and decoder are the audio-LLM core's (core_audio_llm::Core).
#include "families/glm_asr/glm_asr.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/audio/mel.h"
#include "core/blocks/audio_llm.h"
#include "core/blocks/audio_transformer_encoder.h"
#include "core/blocks/llm_decoder.h"
#include "core/decoding/beam_decode.h"
#include "core/decoding/kv_cache.h"
#include "core/decoding/llm_decode_loops.h"
#include "core/diagnostics/stage_timer.h"
#include "core/files/gguf_loader.h"
#include "core/files/key_table.h"
#include "core/kernels/fft.h"
#include "core/kernels/graph_ops.h"
#include "core/runtime/context_params.h"
#include "core/runtime/env.h"
#include "core/text/bpe.h"
#include "core/transcript/token_result.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"
#include "gguf.h"

namespace orvikasr::glm_asr_impl {

// Transcribes audio with an encoder feeding an LLM decoder. glm_asr_transcribe_with_probs cuts the
// samples into windows, runs each through the mel and the encoder, splices the resulting rows over
// placeholder tokens in the embedded prompt, then prefills the decoder, generates and cleans the
// text. Loading goes from keys to weights to tensor checks, and each step relies on the one
// before. The context owns the model, the cache and the settings, which persist between calls, so
// calls on one context must not overlap.
constexpr const char* kTag = "glm_asr";
// Bounds the encoder graph and the scheduler alike, so a larger graph needs this raised for both.
constexpr size_t kNodes = 16384;
// At the 16 kHz the front end assumes this is 30 seconds, and at a hop of 160 it is 480000 / 160 =
// 3000 frames. These constants have to change together.
constexpr int kWindowSamples = 480000;
constexpr int kWindowFrames = 3000;
// 21 * 480000 = 10080000 samples, or 630 seconds. window_count and glm_asr_transcribe_with_probs
// test for 10080001 literally, so a new limit must be carried there too.
constexpr int kMaxWindows = 21;
constexpr int kNFft = 400;
constexpr int kHop = 160;
// The distinct frequencies of a real 400-point transform, 201; the model's filter bank must have
// this many.
constexpr int kNFreq = kNFft / 2 + 1;

// Fixed prompt ids of the chat template.
constexpr int32_t kUser = 59253, kLineBreak = 10, kAudioBegin = 59261, kAudio = 59260, kAudioEnd = 59262,
                  kAssistant = 59254;
// Used by prompt_ids when there is no instruction text or it gives no tokens. The ids belong to
// this model's vocabulary and start with the line break, 10.
constexpr int32_t kDefaultInstruction[] = {10, 14215, 1700, 8091, 643, 14812, 1636, 2815};

}  // namespace orvikasr::glm_asr_impl

// The decoder's keys (core_audio_llm::LlmKeys) with this family's defaults,
// the encoder's and the ids'; the decoder itself, the backends, weights,
// scheduler, cache and vocabulary in `core`.
struct glm_asr_context : orvikasr::core_audio_llm::LlmKeys {
  // The values go in by position, in the field order of LlmKeys; they stand where the model file
  // lacks a key.
  glm_asr_context() : LlmKeys{28, 2048, 16, 4, 128, 6144, 59264, 8192, 10000.0f, 1e-5f} {}

  glm_asr_context_params params{};
  uint32_t a_hidden = 1280, a_layers = 32, a_heads = 20, a_kv_heads = 20, a_inter = 5120, n_mels = 128,
           a_max_pos = 1500;
  float a_rot_factor = 0.5f;
  uint32_t audio_token_id = 59260, bos_id = 1, n_eos = 3;
  // Filled by read_keys. It may hold -1 for an absent entry, which matches no real token.
  std::vector<int32_t> end_ids;
  // Derived in read_keys rather than read: the defaults give 1280 / 20 = 64 per head, of which 0.5
  // * 64 = 32 are rotated.
  int32_t a_head_dim = 64, rot_dim = 32;

  // Set by bind to tensors of the weights loaded into `core`; biases the model lacks stay null.
  ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
  ggml_tensor *norm_w = nullptr, *norm_b = nullptr;
  ggml_tensor *proj1_w = nullptr, *proj1_b = nullptr, *proj2_w = nullptr, *proj2_b = nullptr;
  std::vector<orvikasr::core_audio_encoder::Layer> enc;

  orvikasr::core_audio_llm::Core core;

  int32_t max_new_tokens = 512;
  // The instruction for later calls, kept until glm_asr_set_ask replaces or clears it.
  std::string ask;
};

namespace orvikasr::glm_asr_impl {

namespace {

using core_graph_ops::copy_text;
using core_graph_ops::meta_ctx;
using Floats = std::unique_ptr<float, decltype(&std::free)>;
using Ctx = glm_asr_context;
using core_keys::floats;
using core_keys::ints;

// On when the variable is unset; init passes the answer to the core once per model.
bool embed_fast() {
  static const bool on = orvikasr_env::flag("ORVIKASR_GLM_ASR_EMBED_FAST", orvikasr_env::Rule::kOnUnlessFirstCharZero);
  return on;
}

bool bench_on() {
  static const bool on = core_audio_llm::bench_switch("ORVIKASR_GLM_ASR_BENCH", "GLM_ASR_BENCH");
  return on;
}

// Read anew at each call, unlike the cached switches above. The value goes through atoi, so "0"
// and non-numeric text are off, and any other number is on.
bool int_switch(const char* name) {
  const char* v = orvikasr_env::value(name);
  return v != nullptr && std::atoi(v) != 0;
}

struct StageTimer : orvikasr::core_stage_timer::Timer {
  explicit StageTimer(const char* stage) : Timer(bench_on, "glm_asr_bench", stage) {}
};

// Lets init hold a half-built context in a unique_ptr that frees it the way callers do.
struct CtxFree {
  void operator()(glm_asr_context* c) const { glm_asr_free(c); }
};

// The keys with the ranges the graphs support: the encoder's, then the
// decoder's shared rows (no head size or rotary base: the head size is
// derived, the base fixed), the prompt's fixed ids bounding the vocabulary
// from below.
const std::vector<core_keys::Key<Ctx>>& audio_table() {
  static const std::vector<core_keys::Key<Ctx>> keys = {
      {"glmasr.audio.hidden_size", &Ctx::a_hidden, ints<Ctx>(1, 1u << 16)},
      {"glmasr.audio.num_layers", &Ctx::a_layers, ints<Ctx>(1, 1024)},
      {"glmasr.audio.num_heads", &Ctx::a_heads, ints<Ctx>(1, 1024)},
      {"glmasr.audio.num_kv_heads", &Ctx::a_kv_heads},
      {"glmasr.audio.intermediate_size", &Ctx::a_inter},
      {"glmasr.audio.num_mel_bins", &Ctx::n_mels, ints<Ctx>(1, 1024)},
      {"glmasr.audio.max_position_embeddings", &Ctx::a_max_pos, ints<Ctx>(1, 1u << 24)},
      {"glmasr.audio.partial_rotary_factor", &Ctx::a_rot_factor, floats<Ctx>(0.0f, true, 1.0001f)},
      {"glmasr.audio_token_id", &Ctx::audio_token_id},
      {"glmasr.bos_token_id", &Ctx::bos_id},
      {"glmasr.num_eos_tokens", &Ctx::n_eos},
  };
  return keys;
}

const std::vector<core_keys::Key<core_audio_llm::LlmKeys>>& llm_table() {
  using K = core_audio_llm::LlmKeys;
  static const std::vector<core_keys::Key<K>> keys = [] {
    // The position in this list selects the LlmKeys field; a null name means that no key is read
    // for it.
    const char* const names[10] = {"num_layers",        "hidden_size", "num_heads",  "num_kv_heads",
                                   nullptr,             "intermediate_size", "vocab_size", "max_position_embeddings",
                                   nullptr,             "rms_norm_eps"};
    std::vector<core_keys::Key<K>> rows = core_audio_llm::llm_keys("glmasr.llm.", names);
    // The largest fixed prompt id is kAudioEnd, 59262, so the vocabulary needs at least 59263
    // entries for the prompt to be embedded.
    core_keys::narrow(rows, "glmasr.llm.vocab_size", ints<K>(kAudioEnd + 1, 1u << 24));
    core_keys::narrow(rows, "glmasr.llm.max_position_embeddings", ints<K>(1, 1u << 24));
    return rows;
  }();
  return keys;
}

void read_keys(glm_asr_context& c, const gguf_context* g) {
  core_keys::read(g, audio_table(), c);
  core_keys::read(g, llm_table(), static_cast<core_audio_llm::LlmKeys&>(c));
  // Fallbacks for the first three end ids; a fourth missing from the file becomes -1.
  const int32_t defaults[4] = {59246, 59253, 59255, -1};
  // However many end tokens the file announces, at most four are read, which keeps the index
  // inside `defaults`.
  const uint32_t n = std::min<uint32_t>(c.n_eos, 4);
  for (uint32_t i = 0; i < n; ++i) {
    char key[64];
    std::snprintf(key, sizeof key, "glmasr.eos_token_id_%u", i);
    c.end_ids.push_back(core_gguf::kv_i32(g, key, defaults[i]));
  }
  // The ranges are checked only after this, so a head count of zero has to be caught before
  // dividing.
  c.a_head_dim = c.a_heads > 0 ? static_cast<int32_t>(c.a_hidden / c.a_heads) : 0;
  c.llm_head_dim = c.llm_heads > 0 ? c.llm_hidden / c.llm_heads : 0;
  c.rot_dim = static_cast<int32_t>(c.a_rot_factor * static_cast<float>(c.a_head_dim));
}

// Reports as many problems as it can before failing, so one attempt at loading names them all.
// Only the table ranges stop it early, as the tests below calculate with those values.
bool check_ranges(const glm_asr_context& c) {
  bool ok = core_keys::check(audio_table(), c, kTag);
  ok = core_keys::check(llm_table(), static_cast<const core_audio_llm::LlmKeys&>(c), kTag) && ok;
  if (!ok) return false;
  // The integer division in read_keys drops a remainder, and multiplying back exposes it: 1280
  // with 24 heads gives 53, and 53 * 24 = 1272 is refused.
  if (static_cast<uint64_t>(c.a_head_dim) * c.a_heads != c.a_hidden) {
    std::fprintf(stderr, "glm_asr: glmasr.audio.hidden_size %u is not a multiple of glmasr.audio.num_heads %u\n",
                 c.a_hidden, c.a_heads);
    ok = false;
  }
  if (static_cast<uint64_t>(c.llm_head_dim) * c.llm_heads != c.llm_hidden) {
    std::fprintf(stderr, "glm_asr: glmasr.llm.hidden_size %u is not a multiple of glmasr.llm.num_heads %u\n",
                 c.llm_hidden, c.llm_heads);
    ok = false;
  }
  // The conversion to int truncates: a factor of 0.4 on 64-value heads gives 25, which is odd and
  // refused.
  if (c.rot_dim % 2 != 0 || c.rot_dim > c.a_head_dim) {
    std::fprintf(stderr,
                 "glm_asr: glmasr.audio.partial_rotary_factor gives %d rotated values of a %d-value head; "
                 "rotary positions pair them\n",
                 c.rot_dim, c.a_head_dim);
    ok = false;
  }
  for (size_t i = 0; i < c.end_ids.size(); ++i) {
    // Only the upper end is tested, so the -1 of an absent entry passes.
    if (c.end_ids[i] >= static_cast<int64_t>(c.vocab_size)) {
      std::fprintf(stderr, "glm_asr: glmasr.eos_token_id_%zu = %d lies outside the vocabulary of %u\n", i, c.end_ids[i],
                   c.vocab_size);
      ok = false;
    }
  }
  return ok;
}

// The layers' names, slot by slot: every bias of the encoder may be absent
// (its key projection has none); the decoder has no Q or K norms.
const char* const kEncSuffixes[core_audio_encoder::kLayerSlots] = {
    "attn_norm.weight", "attn_norm.bias", "attn_q.weight",   "attn_q.bias",   "attn_k.weight",   nullptr,
    "attn_v.weight",    "attn_v.bias",    "attn_out.weight", "attn_out.bias", "ffn_norm.weight", "ffn_norm.bias",
    "ffn.up.weight",    "ffn.up.bias",    "ffn.down.weight", "ffn.down.bias"};
// Slot for slot with kEncSuffixes: even slots are weights, odd ones biases. A suffix that moves
// must move its flag with it.
constexpr bool kEncBiasesOptional[core_audio_encoder::kLayerSlots] = {
    false, true, false, true, false, true, false, true, false, true, false, true, false, true, false, true};
const char* const kLlmSuffixes[11] = {"attn_norm.weight", "attn_q.weight", "attn_k.weight",  "attn_v.weight",
                                      "attn_out.weight",  nullptr,         nullptr,          "ffn_norm.weight",
                                      "ffn.gate.weight",  "ffn.up.weight", "ffn.down.weight"};

// Looks up each tensor by name. The binder records a missing required one and goes on, so the
// result is examined once, after the last lookup, and all the missing names come out in one run.
bool bind(glm_asr_context& c) {
  core_frame::Binder b = c.core.binder(core_frame::say_tensor_not_found);
  c.conv1_w = b.req("audio.conv1.weight");
  c.conv1_b = b.req("audio.conv1.bias");
  c.conv2_w = b.req("audio.conv2.weight");
  c.conv2_b = b.req("audio.conv2.bias");
  c.norm_w = b.req("audio.norm.weight");
  c.norm_b = b.opt("audio.norm.bias");
  core_audio_llm::bind_encoder(b, c.enc, c.a_layers, "audio.blk.", kEncSuffixes, kEncBiasesOptional);
  c.proj1_w = b.req("proj.linear_1.weight");
  c.proj1_b = b.opt("proj.linear_1.bias");
  c.proj2_w = b.req("proj.linear_2.weight");
  c.proj2_b = b.opt("proj.linear_2.bias");
  c.core.bind_llm(b, "llm.token_embd.weight", "llm.norm.weight", "lm_head.weight", c.llm_layers, "llm.blk.",
                  kLlmSuffixes, nullptr, true);
  // A model with a missing tensor never reaches a graph.
  if (b.missing) std::fprintf(stderr, "glm_asr: missing required tensors\n");
  return !b.missing;
}
// Compares tensor shapes with the keys. It reads proj1_w and others without a null test, so it may
// run only after bind has succeeded.
bool check_model(const glm_asr_context& c) {
  core_audio_llm::Checker ck{kTag};
  const int64_t D = c.a_hidden, M = c.n_mels;
  ck.conv1d_stem(c.conv1_w, c.conv1_b, c.conv2_w, c.conv2_b, M, D);
  ck.vec(c.norm_w, D);
  ck.vec(c.norm_b, D);
  ck.encoder(c.enc, D);
  // The adapter's inner width comes from its own tensor, as no key gives it. Its input is 4 * D
  // because four encoder frames are stacked into one column: 4 * 1280 = 5120 with the defaults.
  const int64_t A = c.proj1_w->ne[1];
  ck.mat(c.proj1_w, 4 * D, A);
  ck.vec(c.proj1_b, A);
  ck.mat(c.proj2_w, A, c.llm_hidden);
  ck.vec(c.proj2_b, c.llm_hidden);
  bool ok = ck.ok;
  // The front end's tables are looked up per call, but checked here when present.
  const ggml_tensor* fb = core_gguf::try_get(c.core.wl.tensors, "audio.mel_filters");
  const ggml_tensor* win = core_gguf::try_get(c.core.wl.tensors, "audio.mel_window");
  // Either orientation of the bank is accepted, since glm_asr_compute_mel picks the layout from
  // the first dimension. A model without the tables still loads, and it is the mel computation
  // that then fails.
  if (fb != nullptr && (fb->type != GGML_TYPE_F32 || ggml_nelements(fb) != kNFreq * M ||
                        !((fb->ne[0] == kNFreq && fb->ne[1] == M) || (fb->ne[0] == M && fb->ne[1] == kNFreq)))) {
    std::fprintf(stderr, "glm_asr: tensor 'audio.mel_filters' is not an F32 bank of %lld mel bins x %d frequencies\n",
                 static_cast<long long>(M), kNFreq);
    ok = false;
  }
  if (win != nullptr &&
      (win->type != GGML_TYPE_F32 || ggml_nelements(win) < 1 || ggml_nelements(win) > kNFft || ggml_n_dims(win) != 1)) {
    std::fprintf(stderr, "glm_asr: tensor 'audio.mel_window' is not an F32 window of at most %d values\n", kNFft);
    ok = false;
  }
  if (!ok) return false;
  const core_llm::Model m = c.core.model();
  if (!core_llm::check_model(m, kTag)) return false;
  // pick and the beam search read vocab_size scores per step, so the output matrix must have
  // exactly that many rows.
  if (core_llm::n_vocab(m) != static_cast<int32_t>(c.vocab_size)) {
    std::fprintf(stderr, "glm_asr: glmasr.llm.vocab_size = %u but lm_head.weight has %d rows\n", c.vocab_size,
                 core_llm::n_vocab(m));
    return false;
  }
  return ok;
}

glm_asr_context* init(const char* path, const glm_asr_context_params& params) {
  // Owns the context until the release at the end, so each early return frees whatever was opened
  // so far.
  std::unique_ptr<glm_asr_context, CtxFree> owner(new glm_asr_context());
  glm_asr_context* c = owner.get();
  c->params = params;
  core_audio_llm::Core& core = c->core;
  if (!core.open(kTag, params.n_threads >= 1 ? params.n_threads : 4, params.use_gpu, nullptr)) return nullptr;
  core.audit = "glm-asr";
  core.host_embed_row = embed_fast();
  {
    // The metadata lives only in this block and is freed before the weights load. The keys are
    // checked first because vocab_size decides how many pieces are read.
    const gguf_context_ptr g(core_gguf::open_metadata(path));
    if (g == nullptr) {
      std::fprintf(stderr, "glm_asr: failed to open '%s'\n", path);
      return nullptr;
    }
    read_keys(*c, g.get());
    if (!check_ranges(*c)) return nullptr;
    // Exactly vocab_size pieces; of equal pieces the first keeps its id, of
    // equal merges the last its rank.
    core_audio_llm::read_bpe(g.get(), core.vocab, core.map, core.merges, true, false, c->vocab_size);
  }
  if (!core_audio_llm::load_weights_split(path, core.main.get(), core.cpu.get(), "llm.blk.", c->llm_layers, kTag,
                                          core.wl)) {
    return nullptr;
  }
  // The rotary base is passed as a constant, as no key is read for it.
  core.shape = core_llm::shape_of(c->llm_hidden, c->llm_heads, c->llm_kv_heads, c->llm_head_dim, c->max_pos, 10000.0f,
                                  c->rms_eps);
  // The order of the two calls matters: a failed bind stops here, before check_model would
  // dereference null tensors.
  if (!bind(*c) || !check_model(*c)) return nullptr;
  if (!core_audio_llm::open_sched(core.sched, &core.meta, core.main.get(), core.cpu.get(), kNodes, kTag)) {
    return nullptr;
  }
  if (params.verbosity > 0) {
    // Counts the layers whose query tensor is bound, so the line reports what was loaded rather
    // than what the keys claim.
    const auto count = [](auto& layers, auto query) {
      int n = 0;
      for (auto& l : layers) n += query(l) != nullptr ? 1 : 0;
      return n;
    };
    std::fprintf(stderr, "glm_asr: loaded %d audio + %d LLM layers, vocab %u\n",
                 count(c->enc, [](const core_audio_encoder::Layer& l) { return l.q_w; }),
                 count(core.layers, [](const core_llm::Layer& l) { return l.q; }), c->vocab_size);
  }
  return owner.release();
}

bool is_end(const glm_asr_context& c, int32_t id) {
  return std::find(c.end_ids.begin(), c.end_ids.end(), id) != c.end_ids.end();
}

// Encodes one window of at most 30 seconds. The caller frees the returned rows of llm_hidden
// floats, of which only the first *rows_kept are to be used; on failure it gets null and a count
// of 0.
float* encode_window(glm_asr_context& c, const float* pcm, int n, int* rows_kept) {
  *rows_kept = 0;
  int n_mels = 0, h = 0;
  Floats mel(nullptr, &std::free);
  {
    StageTimer t("mel");
    mel.reset(glm_asr_compute_mel(&c, pcm, n, &n_mels, &h));
  }
  if (mel == nullptr) return nullptr;
  // Zeroed, so a short window is padded with zeros to 3000 frames and the encoder sees the same
  // length each time.
  Floats full(static_cast<float*>(std::calloc(static_cast<size_t>(n_mels) * kWindowFrames, sizeof(float))), &std::free);
  if (full == nullptr) return nullptr;
  // The mel may run past the window's 3000 frames; the excess is cut.
  const int copy = std::min(h, kWindowFrames);
  // Copied band by band because the strides differ: band m starts at m * h in the source and at m
  // * 3000 in the target.
  for (int m = 0; m < n_mels; ++m) {
    std::memcpy(full.get() + static_cast<size_t>(m) * kWindowFrames, mel.get() + static_cast<size_t>(m) * h,
                sizeof(float) * static_cast<size_t>(copy));
  }
  // The rows that cover real audio; those that come from padding are dropped below. The
  // single-window switch keeps them all.
  const int v = glm_asr_detail::valid_rows(h);
  int n_tokens = 0, dim = 0;
  Floats out(nullptr, &std::free);
  {
    StageTimer t("encoder");
    out.reset(glm_asr_run_encoder(&c, full.get(), n_mels, kWindowFrames, &n_tokens, &dim));
  }
  if (out == nullptr) return nullptr;
  *rows_kept = int_switch("ORVIKASR_GLM_ASR_SINGLE_WINDOW") ? n_tokens : std::min(n_tokens, v);
  return out.release();
}

// The token choice of greedy decoding: (id, probability).
std::pair<int32_t, float> pick(const glm_asr_context& c, const float* logits) {
  const int32_t nv = static_cast<int32_t>(c.vocab_size);
  int32_t best = 0;
  // The strict comparison keeps the lowest id among equal scores.
  for (int32_t i = 1; i < nv; ++i) {
    if (logits[i] > logits[best]) best = i;
  }
  // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow.
  const float lmax = logits[best];
  // Without a temperature the best token wins, and as its own term is exp(0) = 1, its softmax
  // probability is 1 / sum. Scores 2, 1, 0 give 1 / (1 + 0.368 + 0.135) = 0.665.
  if (c.params.temperature <= 0.0f) {
    double sum = 0.0;
    for (int32_t i = 0; i < nv; ++i) sum += std::exp(static_cast<double>(logits[i] - lmax));
    return {best, sum > 0.0 ? static_cast<float>(1.0 / sum) : 0.0f};
  }
  std::vector<double> p(static_cast<size_t>(nv));
  double sum = 0.0;
  for (int32_t i = 0; i < nv; ++i) {
    // The probability reported for a sampled token is the one after scaling by the temperature,
    // not the plain softmax of the branch above.
    p[static_cast<size_t>(i)] = std::exp(static_cast<double>(logits[i] - lmax) / c.params.temperature);
    sum += p[static_cast<size_t>(i)];
  }
  const double u = static_cast<double>(std::rand()) / 2147483648.0;
  double run = 0.0;
  // Walks the cumulative distribution and takes the first id whose running total reaches u.
  for (int32_t i = 0; i < nv; ++i) {
    run += p[static_cast<size_t>(i)] / sum;
    if (run >= u) return {i, static_cast<float>(p[static_cast<size_t>(i)] / sum)};
  }
  // Rounding can leave the total just under u; the last id is then the answer.
  return {nv - 1, static_cast<float>(p.back() / sum)};
}

// The C steps the decoding loops run.
float* embed_step(glm_asr_context* c, const int32_t* ids, int32_t n) { return glm_asr_embed_tokens(c, ids, n); }
// Fits the C function to the signature the decoding loops call, leaving out the two optional size
// outputs.
float* llm_step(glm_asr_context* c, const float* rows, int32_t n, int32_t n_past) {
  return glm_asr_run_llm_kv(c, rows, n, n_past, nullptr, nullptr);
}

// `first` holds the scores after the prompt, so the first token is chosen before any further step.
// The same pick serves the later ones, which makes a positive temperature sample throughout.
core_audio_llm::Scored decode_greedy(glm_asr_context& c, const float* first, int32_t P, int32_t L) {
  return core_audio_llm::scored_greedy(
      &c, pick(c, first), P, L, static_cast<int32_t>(c.vocab_size), kTag, embed_step, llm_step,
      [&](const float* logits) { return pick(c, logits); }, [&](int32_t id) { return is_end(c, id); });
}

core_audio_llm::Scored decode_beam(glm_asr_context& c, const float* first, int32_t P, int32_t L) {
  core_beam_decode::Config cfg;
  cfg.max_new_tokens = L;
  cfg.eos_ids = c.end_ids;
  // Drops the -1 of absent end ids, which the beam search should not be given as tokens.
  cfg.eos_ids.erase(std::remove_if(cfg.eos_ids.begin(), cfg.eos_ids.end(), [](int32_t id) { return id < 0; }),
                    cfg.eos_ids.end());
  // The search still gets an end id when none is left: 2 stands in.
  if (cfg.eos_ids.empty()) cfg.eos_ids.push_back(2);
  cfg.n_vocab = static_cast<int32_t>(c.vocab_size);
  cfg.beam_size = c.params.beam_size;
  return core_audio_llm::beam_after_prompt(&c, first, cfg, P, embed_step, llm_step);
}

// A question set by the caller wins over the translate flag; with neither, the empty text makes
// prompt_ids fall back on the default instruction.
std::string instruction_text(const glm_asr_context& c) {
  if (!c.ask.empty()) return "\n" + c.ask;
  if (c.params.translate) {
    char buf[256];
    // snprintf cuts a very long language name to fit the buffer, so the text stays terminated.
    std::snprintf(buf, sizeof buf, "\nPlease translate the speech to %s.",
                  c.params.target_language != nullptr ? c.params.target_language : "English");
    return buf;
  }
  return std::string();
}

}  // namespace

}  // namespace orvikasr::glm_asr_impl

namespace orvikasr::glm_asr_detail {

using namespace orvikasr::glm_asr_impl;

// Rows that h mel frames fill: 100 frames give 99 / 2 = 49, (49 - 3) / 4 = 11, plus 1 = 12, and a
// full window of 3000 gives 375. Integer division truncates toward zero, so even one frame gives
// (0 - 3) / 4 + 1 = 1.
int valid_rows(int h) {
  const int m = std::min(h, kWindowFrames);
  return ((m - 1) / 2 - 3) / 4 + 1;
}

int window_count(int64_t n_samples) {
  // Rounds up: 480000 samples make one window and 480001 make two. Anything over 630 seconds stays
  // at 21 windows.
  if (n_samples < 10080001) return static_cast<int>((n_samples + kWindowSamples - 1) / kWindowSamples);
  return kMaxWindows;
}

int kv_positions(int P, int L) {
  // The reference sizing, and never less than the prompt plus every token
  // the decoding may write (a beam re-feeds its whole list after the prompt).
  const int64_t reference = std::max<int64_t>(P, 3568) + 528;
  // With P = 400 and L = 512 the need is 912 and the reference size 3568 + 528 = 4096 wins; with L
  // = 8192 the need of 8592 does. Widening to 64 bits keeps the sum from overflowing.
  const int64_t needed = static_cast<int64_t>(P) + std::max(L, 1);
  return static_cast<int>(std::max(reference, needed));
}

// Strips the wrapping the model may put round a transcript. The order counts: `The spoken content
// of the audio is "hello".` loses its lead-in, then the full stop, and only then are the quotes at
// both ends. For `"hello."` the stop is inside the quotes and stays.
std::string clean_text(std::string s) {
  // Run again after each cut, since a cut can expose new whitespace; a text of whitespace alone
  // becomes empty.
  auto trim = [&s] {
    const char* ws = " \t\n\r";
    const size_t a = s.find_first_not_of(ws);
    if (a == std::string::npos) {
      s.clear();
      return;
    }
    const size_t b = s.find_last_not_of(ws);
    s = s.substr(a, b - a + 1);
  };
  trim();
  static const char* const k34 = "The spoken content of the audio is";
  static const char* const k33a = "The transcription of the audio is";
  static const char* const k33b = "The content of the input audio is";
  // 34 and 33 are the byte lengths of the lead-ins, so a changed phrase needs its number changed
  // in both the compare and the erase.
  if (s.compare(0, 34, k34) == 0) {
    s.erase(0, 34);
  } else if (s.compare(0, 33, k33a) == 0 || s.compare(0, 33, k33b) == 0) {
    s.erase(0, 33);
  }
  trim();
  // Removes one full stop only: "Yes..." becomes "Yes..".
  if (!s.empty() && s.back() == '.') s.pop_back();
  trim();
  // Asks for two characters, as a lone quote would otherwise count as both the opening and the
  // closing one.
  if (s.size() >= 2 && s.front() == s.back() && (s.front() == '"' || s.front() == '\'')) s = s.substr(1, s.size() - 2);
  trim();
  return s;
}

// Lays out the prompt: the user mark, one audio block per window, the user mark again, the
// instruction and the assistant mark. The legacy switch leaves out the line breaks and the default
// instruction.
std::vector<int32_t> prompt_ids(glm_asr_context& c, const std::vector<int>& rows) {
  const bool legacy = int_switch("ORVIKASR_GLM_ASR_LEGACY_PROMPT");
  std::vector<int32_t> ids = {kUser};
  if (!legacy) ids.push_back(kLineBreak);
  for (int r : rows) {
    if (r < 1) continue;
    ids.push_back(kAudioBegin);
    // One placeholder per encoder row, which splice_rows later overwrites. Windows of 375 and 12
    // rows give 387 placeholders in two blocks, the same number as the rows collected.
    ids.insert(ids.end(), static_cast<size_t>(r), kAudio);
    ids.push_back(kAudioEnd);
  }
  ids.push_back(kUser);
  bool have = false;
  const std::string text = instruction_text(c);
  if (!text.empty()) {
    int n = 0;
    std::unique_ptr<int, decltype(&std::free)> t(glm_asr_tokenize(&c, text.c_str(), &n), &std::free);
    // The tokenizer gives null for text without any ids, for instance plain text when the model
    // has no merges; the default instruction then takes over.
    if (t != nullptr && n > 0) {
      ids.insert(ids.end(), t.get(), t.get() + n);
      have = true;
    } else if (c.params.verbosity > 0) {
      std::fprintf(stderr,
                   "glm_asr: instruction %.60s… not encodable (specials-only tokenizer) — using the default "
                   "transcription prompt\n",
                   text.c_str());
    }
  }
  if (!have && !legacy) ids.insert(ids.end(), std::begin(kDefaultInstruction), std::end(kDefaultInstruction));
  ids.push_back(kAssistant);
  if (!legacy) ids.push_back(kLineBreak);
  return ids;
}

// Reports the positions of the allocated cache, or 0 when there is no context or no cache yet.
int kv_capacity(const glm_asr_context* ctx) {
  return ctx != nullptr && ctx->core.kv.k != nullptr ? ctx->core.kv.max_ctx : 0;
}

int beam_size(const glm_asr_context* ctx) { return ctx != nullptr ? ctx->params.beam_size : 0; }

}  // namespace orvikasr::glm_asr_detail

namespace orvikasr::glm_asr_impl {

extern "C" glm_asr_context_params glm_asr_context_default_params(void) {
  auto p = orvikasr::core_params::context_defaults<glm_asr_context_params>(true);
  // A beam size of 1 means greedy decoding, since only 2 and up select the beam search.
  p.beam_size = 1;
  return p;
}

extern "C" glm_asr_context* glm_asr_init_from_file(const char* path, const glm_asr_context_params* params) {
  if (path == nullptr) return nullptr;
  // Null parameters mean the defaults; otherwise they are copied, so the caller's struct need not
  // outlive the call.
  const glm_asr_context_params p = params != nullptr ? *params : glm_asr_context_default_params();
  return orvikasr::core_audio_llm::open_or_null(path, kTag, [&] { return init(path, p); });
}

// Null is accepted, as deleting it does nothing.
extern "C" void glm_asr_free(glm_asr_context* ctx) { delete ctx; }

extern "C" const char* glm_asr_token_text(const glm_asr_context* ctx, int id) {
  return orvikasr::core_audio_llm::token_text(ctx, id);
}

extern "C" float* glm_asr_compute_mel(glm_asr_context* ctx, const float* pcm, int n_samples, int* out_n_mels,
                                      int* out_n_frames) {
  if (ctx == nullptr || pcm == nullptr || n_samples < 1) return nullptr;
  glm_asr_context& c = *ctx;
  const ggml_tensor* fb = core_gguf::try_get(c.core.wl.tensors, "audio.mel_filters");
  const ggml_tensor* win = core_gguf::try_get(c.core.wl.tensors, "audio.mel_window");
  if (fb == nullptr || win == nullptr) {
    std::fprintf(stderr, "glm_asr: mel_filters or mel_window not found in model\n");
    return nullptr;
  }
  // The tables are copied out through the backend interface, because their tensors may lie in
  // device memory that cannot be read directly.
  std::vector<float> bank(static_cast<size_t>(ggml_nelements(fb)));
  std::vector<float> window(static_cast<size_t>(ggml_nelements(win)));
  ggml_backend_tensor_get(fb, bank.data(), 0, bank.size() * sizeof(float));
  ggml_backend_tensor_get(win, window.data(), 0, window.size() * sizeof(float));
  core_mel::Params p;
  p.n_fft = kNFft;
  p.hop_length = kHop;
  // The window may be shorter than the transform; check_model has limited it to 400 values.
  p.win_length = static_cast<int32_t>(window.size());
  p.n_mels = static_cast<int32_t>(c.n_mels);
  p.log_base = 1;
  p.floor_mode = 1;
  p.log_floor = 1e-10f;
  p.magnitude = 0;
  p.norm_mode = 1;
  p.mel_major = 1;
  // Rows of 201 frequencies per band, or 201 rows of the bands.
  p.fb_layout = fb->ne[0] == kNFreq ? core_mel::FbLayout::MelsFreqs : core_mel::FbLayout::FreqsMels;
  p.fb_double = 1;
  p.center = true;
  p.reflect_pad = true;
  p.drop_last_frame = false;
  int n_frames = 0;
  const std::vector<float> mel = core_mel::compute(pcm, n_samples, window.data(), static_cast<int>(window.size()),
                                                   bank.data(), kNFreq, core_fft::real_dft, p, n_frames);
  return core_audio_llm::mel_copy(mel, static_cast<int32_t>(c.n_mels), n_frames, n_samples, kTag, out_n_mels,
                                  out_n_frames);
}

// Runs the encoder and adapter over n_frames of mel and returns n_tokens rows of llm_hidden floats
// for the caller to free. The two size outputs may be null and are written only on success.
extern "C" float* glm_asr_run_encoder(glm_asr_context* ctx, const float* mel, int n_mels, int n_frames,
                                      int* out_n_tokens, int* out_dim) {
  if (ctx == nullptr || mel == nullptr || n_frames < 1) return nullptr;
  glm_asr_context& c = *ctx;
  if (n_mels != static_cast<int>(c.n_mels)) {
    std::fprintf(stderr, "glm_asr: %d mel bins given, the encoder takes %u\n", n_mels, c.n_mels);
    return nullptr;
  }
  const int64_t D = c.a_hidden;
  // The length after the stem's stride-2 convolution; the position input is made with it, so it
  // has to agree with the stem's output.
  const int64_t T = core_audio_encoder::stride2_len(n_frames);
  // Each row covers 8 mel frames, 2 from the stride and 4 from the stacking: 3000 frames give 3001
  // / 8 = 375. Seven frames are the least that give a row; 6 give 7 / 8 = 0 and are refused below.
  const int64_t n_tokens = (n_frames + 1) / 8;
  if (n_tokens < 1) {
    std::fprintf(stderr, "glm_asr: %d mel frames are too few for one audio row\n", n_frames);
    return nullptr;
  }
  const ggml_context_ptr gctx(c.core.graph_context());
  ggml_context* g = gctx.get();
  if (g == nullptr) return nullptr;
  ggml_cgraph* gf = ggml_new_graph_custom(g, kNodes, false);
  ggml_tensor* in = core_audio_llm::mel_input(g, n_frames, c.n_mels);
  // With no rotated values nothing would read the positions, so the input is not made.
  ggml_tensor* pos = c.rot_dim > 0 ? core_audio_llm::position_input(g, T) : nullptr;
  ggml_tensor* x = core_audio_encoder::conv1d_stem(g, in, c.conv1_w, c.conv1_b, c.conv2_w, c.conv2_b, D);
  core_audio_encoder::Options eo;
  eo.head_dim = c.a_head_dim;
  eo.n_heads = c.a_heads;
  eo.eps = 1e-5f;
  eo.attention = core_audio_encoder::Attention::kFlash;
  eo.rot_dim = c.rot_dim;
  eo.rope_mode = GGML_ROPE_TYPE_NEOX;
  eo.rope_ctx = static_cast<int32_t>(c.a_max_pos);
  eo.rope_theta = 10000.0f;
  eo.positions = pos;
  x = core_audio_encoder::layers(g, x, c.enc.data(), c.enc.size(), eo);
  // Only the final norm of the shared head is used; the projection follows separately, after the
  // stacking.
  x = core_audio_encoder::head(g, x, c.norm_w, c.norm_b, nullptr, nullptr, nullptr, nullptr, 1e-5f);
  // Four consecutive frames side by side in one column.
  x = core_audio_llm::stack_frames(g, x, 4, n_tokens);
  // The adapter takes 4 * D values per column through its inner width to llm_hidden, so that its
  // rows can replace token embeddings.
  ggml_tensor* y = core_graph_ops::linear(g, c.proj1_w, c.proj1_b, x);
  y = core_graph_ops::linear(g, c.proj2_w, c.proj2_b, ggml_gelu_erf(g, y));
  ggml_set_name(y, "encoder_out");
  auto* out = core_audio_llm::run_encoder(c.core.sched.get(), gf, in, mel, pos, y, kTag, c.core.n_threads);
  if (out == nullptr) return nullptr;
  if (out_n_tokens != nullptr) *out_n_tokens = static_cast<int>(n_tokens);
  if (out_dim != nullptr) *out_dim = static_cast<int>(c.llm_hidden);
  return out;
}

extern "C" float* glm_asr_embed_tokens(glm_asr_context* ctx, const int* ids, int n) {
  return core_audio_llm::embed_tokens(ctx, ids, n);
}

extern "C" bool glm_asr_kv_init(glm_asr_context* ctx, int n_ctx) {
  if (ctx == nullptr || n_ctx < 1) return false;
  glm_asr_context& c = *ctx;
  core_kv_cache::Cache& kv = c.core.kv;
  // A cache that is large enough is kept with its contents, so a caller starting a new text must
  // clear it, as glm_asr_transcribe_with_probs does.
  if (kv.k != nullptr && kv.max_ctx >= n_ctx) return true;
  // The old cache goes before the new one is made, so the two never need memory together; what it
  // held is lost.
  core_kv_cache::free(kv);
  if (!core_llm::grow(kv, c.core.model(), kTag, c.core.main.get(), c.core.cpu.get(), n_ctx)) return false;
  if (c.params.verbosity > 0) {
    std::fprintf(stderr, "glm_asr: kv cache %zu MiB\n", (ggml_nbytes(kv.k) + ggml_nbytes(kv.v)) >> 20);
  }
  return true;
}

extern "C" float* glm_asr_run_llm_kv(glm_asr_context* ctx, const float* embeddings, int n, int n_past, int* out_rows,
                                     int* out_vocab) {
  return core_audio_llm::run_llm_kv(ctx, embeddings, n, n_past, out_rows, out_vocab);
}

// Splits the text into special tokens and the plain stretches between them, and encodes the
// stretches word by word. The caller frees the returned ids.
extern "C" int* glm_asr_tokenize(glm_asr_context* ctx, const char* text, int* out_count) {
  if (ctx == nullptr || text == nullptr || out_count == nullptr) return nullptr;
  const glm_asr_context& c = *ctx;
  const std::string s(text);
  std::vector<int32_t> ids;
  // A special token at i: "<|" up to the nearest later "|>" that closes a
  // vocabulary entry; its length, or 0.
  auto special_at = [&](size_t i, int32_t& id) -> size_t {
    if (s.compare(i, 2, "<|") != 0) return 0;
    // Moves on to later closing marks when the text up to the nearest one is no vocabulary entry.
    for (size_t j = s.find("|>", i + 2); j != std::string::npos; j = s.find("|>", j + 1)) {
      auto it = c.core.map.find(s.substr(i, j + 2 - i));
      if (it != c.core.map.end()) {
        id = it->second;
        return j + 2 - i;
      }
    }
    return 0;
  };
  const std::vector<int32_t>& enc = core_bpe::byte_encoder();
  auto plain = [&](const std::string& piece) {
    // Without merges plain text gives no ids, and only special tokens come through.
    if (c.core.merges.empty()) return;
    size_t i = 0;
    auto ws = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n'; };
    while (i < piece.size()) {
      size_t j = i;
      // A whitespace goes with the word after it: "a b" splits into "a" and " b", while "a  b"
      // with two spaces splits into "a", " " and " b".
      if (ws(piece[j])) {
        ++j;
        if (j < piece.size() && ws(piece[j])) {
          // A whitespace followed by another forms a word by itself.
        } else {
          while (j < piece.size() && !ws(piece[j])) ++j;
        }
      } else {
        while (j < piece.size() && !ws(piece[j])) ++j;
      }
      std::string word;
      for (size_t b = i; b < j; ++b) {
        // Each byte becomes the character that stands for it in the byte-level alphabet, since the
        // vocabulary and merges are written in those characters. The cast to unsigned char keeps
        // bytes above 127 from giving a negative index.
        core_bpe::append_utf8(word, static_cast<uint32_t>(enc[static_cast<unsigned char>(piece[b])]));
      }
      core_bpe::encode_word(c.core.map, c.core.merges, word, ids);
      i = j;
    }
  };
  size_t i = 0;
  while (i < s.size()) {
    int32_t id = -1;
    const size_t len = special_at(i, id);
    if (len > 0) {
      ids.push_back(id);
      i += len;
      continue;
    }
    size_t j = i + 1;
    // A plain stretch runs on until a '<' that opens a real special token, so "a<b" stays in one
    // piece. Starting at i + 1 makes the outer loop advance each time.
    while (j < s.size()) {
      int32_t dummy = -1;
      if (s[j] == '<' && special_at(j, dummy) > 0) break;
      ++j;
    }
    plain(s.substr(i, j - i));
    i = j;
  }
  *out_count = static_cast<int>(ids.size());
  // No ids means null with a count of 0. A failed allocation also gives null but with a nonzero
  // count, so callers must test the pointer.
  if (ids.empty()) return nullptr;
  auto* out = static_cast<int*>(std::malloc(ids.size() * sizeof(int)));
  if (out != nullptr) std::memcpy(out, ids.data(), ids.size() * sizeof(int));
  return out;
}

extern "C" glm_asr_result* glm_asr_transcribe_with_probs(glm_asr_context* ctx, const float* pcm, int n_samples) {
  if (ctx == nullptr || pcm == nullptr || n_samples < 1) return nullptr;
  glm_asr_context& c = *ctx;
  // The buffers below can run out of memory; catching that here keeps the exception from crossing
  // the C interface.
  try {
    const bool single = int_switch("ORVIKASR_GLM_ASR_SINGLE_WINDOW");
    int windows = glm_asr_detail::window_count(n_samples);
    if (n_samples >= 10080001) {
      std::fprintf(stderr,
                   "glm_asr: audio %.1fs exceeds the model's %d s single-pass window — truncating (use "
                   "--chunk-seconds for longer audio)\n",
                   static_cast<double>(n_samples) / 16000.0, 630);
    }
    // The switch limits the call to the first 30 seconds, whatever the length.
    if (single) windows = 1;
    std::vector<float> audio;
    std::vector<int> rows;
    for (int w = 0; w < windows; ++w) {
      const int64_t start = static_cast<int64_t>(w) * kWindowSamples;
      if (start >= n_samples) break;
      // The last window takes the remainder: 1000000 samples make windows of 480000, 480000 and
      // 40000.
      const int len = static_cast<int>(std::min<int64_t>(kWindowSamples, n_samples - start));
      int kept = 0;
      Floats out(encode_window(c, pcm + start, len, &kept), &std::free);
      // One failed window fails the whole call, so no transcript with a silent gap is returned.
      if (out == nullptr) return nullptr;
      if (kept < 1) continue;
      // Only the kept rows are appended, so `audio` holds exactly as many rows as `rows` adds up
      // to and prompt_ids makes placeholders for.
      audio.insert(audio.end(), out.get(), out.get() + static_cast<size_t>(kept) * c.llm_hidden);
      rows.push_back(kept);
    }
    if (rows.empty()) return nullptr;
    const std::vector<int32_t> ids = glm_asr_detail::prompt_ids(c, rows);
    const int32_t P = static_cast<int32_t>(ids.size());
    Floats emb(glm_asr_embed_tokens(&c, ids.data(), P), &std::free);
    if (emb == nullptr) return nullptr;
    const size_t n_audio = audio.size() / c.llm_hidden;
    // Replaces the embeddings of the placeholders with the encoder's rows, in order. This must
    // come before the prefill, which reads `emb`.
    core_audio_llm::splice_rows(emb.get(), core_audio_llm::placeholder_slots(ids, kAudio, 0, n_audio), audio.data(),
                                c.llm_hidden);
    // The swap really frees the memory, where clear would keep the capacity; the rows now live in
    // `emb`, and the cache comes next.
    std::vector<float>().swap(audio);
    const int32_t L = c.max_new_tokens >= 1 ? c.max_new_tokens : 512;
    {
      StageTimer t("kv_init");
      if (!glm_asr_kv_init(&c, glm_asr_detail::kv_positions(P, L))) return nullptr;
      // glm_asr_kv_init may have kept the cache of an earlier call, so its contents and its
      // position are reset before the new prompt.
      ggml_backend_buffer_clear(c.core.kv.buf.get(), 0);
      c.core.kv.n_past = 0;
    }
    Floats first(nullptr, &std::free);
    {
      StageTimer t("prefill");
      // The whole prompt goes in at position 0, and the result supplies the scores for the first
      // generated token.
      first.reset(glm_asr_run_llm_kv(&c, emb.get(), P, 0, nullptr, nullptr));
    }
    if (first == nullptr) return nullptr;
    emb.reset();
    core_audio_llm::Scored d;
    {
      StageTimer t("ar_decode");
      // Prefill scores that are not finite choose no first token: no text.
      if (!llm_logits_usable(first.get(), static_cast<int32_t>(c.vocab_size))) {
        llm_report_not_finite("glm_asr", 0);
      } else {
        d = c.params.beam_size >= 2 ? decode_beam(c, first.get(), P, L) : decode_greedy(c, first.get(), P, L);
      }
    }
    std::string raw;
    core_audio_llm::Scored kept;
    // Keeps text tokens only: an end id stops the loop, while ids outside the vocabulary and
    // pieces starting with "<|" are passed over. Ids and probabilities are added in pairs, so the
    // two lists stay parallel.
    for (size_t i = 0; i < d.ids.size(); ++i) {
      const int32_t id = d.ids[i];
      if (is_end(c, id)) break;
      if (id < 0 || static_cast<size_t>(id) >= c.core.vocab.size()) continue;
      const std::string& piece = c.core.vocab[static_cast<size_t>(id)];
      if (piece.compare(0, 2, "<|") == 0) continue;
      // The pieces are joined as raw bytes because one UTF-8 character may be spread over several
      // tokens.
      raw += core_bpe::token_to_bytes(piece);
      kept.ids.push_back(id);
      kept.probs.push_back(i < d.probs.size() ? d.probs[i] : 0.0f);
    }
    if (int_switch("ORVIKASR_GLM_ASR_DEBUG")) {
      std::fprintf(stderr, "glm_asr[debug]: prompt tail ids:");
      // Shows at most the last 20 prompt ids; the max keeps the index from going negative for a
      // shorter prompt.
      for (int32_t i = std::max(0, P - 20); i < P; ++i) std::fprintf(stderr, " %d", ids[static_cast<size_t>(i)]);
      std::fprintf(stderr, "\nglm_asr[debug]: prompt=%d tokens (N_enc=%zu), generated=%zu ids:", P, n_audio,
                   d.ids.size());
      for (size_t i = 0; i < d.ids.size() && i < 24; ++i) std::fprintf(stderr, " %d", d.ids[i]);
      if (d.ids.size() > 24) std::fprintf(stderr, " ...");
      std::fprintf(stderr, "\nglm_asr[debug]: raw text (%zu chars): %.400s\n", raw.size(), raw.c_str());
    }
    // Cleaning touches the text alone, so the tokens returned can still include a lead-in, quote
    // or full stop that the text has lost.
    const std::string text = glm_asr_detail::clean_text(raw);
    return core_audio_llm::scored_result(copy_text(text), kept, glm_asr_result_free);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "glm_asr: out of memory during transcription\n");
    return nullptr;
  }
}

extern "C" void glm_asr_result_free(glm_asr_result* r) { orvikasr::core_token_result::release(r); }

extern "C" void glm_asr_set_beam_size(glm_asr_context* ctx, int n) {
  // Anything below 2 is stored as 1, greedy decoding.
  if (ctx != nullptr) ctx->params.beam_size = n < 2 ? 1 : n;
}

extern "C" void glm_asr_set_max_new_tokens(glm_asr_context* ctx, int n) {
  // Zero and negative values are ignored, and the previous limit stays.
  if (ctx != nullptr && n > 0) ctx->max_new_tokens = n;
}

extern "C" void glm_asr_set_ask(glm_asr_context* ctx, const char* text) {
  // The text is copied into the context, so the caller may free its own; null clears the
  // instruction.
  if (ctx != nullptr) ctx->ask = text != nullptr ? text : "";
}

}  // namespace orvikasr::glm_asr_impl
