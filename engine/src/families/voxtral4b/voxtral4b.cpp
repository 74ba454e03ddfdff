// Voxtral streaming: loading with its preparation (the delay scales, the
// fused Q/K/V weights), the log-mel front end in its whole-buffer and
// incremental forms, the causal encoder over a whole buffer and chunk by
// chunk over a ring cache, the adapter, the decoder on the shared step, and
// the streams with their optional decoder thread.
#include "families/voxtral4b/voxtral4b.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/audio/mel.h"
#include "core/blocks/audio_llm.h"
#include "core/blocks/audio_transformer_encoder.h"
#include "core/blocks/llm_decoder.h"
#include "core/blocks/stacked_llm_keys.h"
#include "core/decoding/kv_cache.h"
#include "core/decoding/llm_decode_loops.h"
#include "core/diagnostics/stage_timer.h"
#include "core/files/gguf_loader.h"
#include "core/files/loader_frame.h"
#include "core/kernels/attention.h"
#include "core/kernels/fft.h"
#include "core/kernels/graph_ops.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/env.h"
#include "core/text/spm.h"
#include "core/text/tekken.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"

namespace orvikasr::voxtral4b_impl {

constexpr const char* kTag = "voxtral4b";
constexpr size_t kNodes = 16384;
constexpr int kMels = 128;
constexpr int kNFft = 400;
// A real transform of 400 points has 400 / 2 + 1 = 201 distinct frequency bins, which is the width
// the mel filter bank must have.
constexpr int kNFreq = kNFft / 2 + 1;
constexpr int kHop = 160;
// One audio row covers 8 mel frames, because the stem halves the frame rate and the adapter then
// joins four frames. That is 8 x 160 = 1280 samples, or 80 ms at 16 kHz, and the padding and chunk
// sizes below are built on this unit.
constexpr int kStack = 4;             // encoder frames per audio row
constexpr int kPromptLen = 39;        // id 1, then 38 times id 32
constexpr int32_t kEnd = 2;           // end of the text
constexpr int32_t kFirstText = 1000;  // ids below never write text
// The cache must hold the 39 prompt positions and one position for each of up to 512 steps, 551
// together, which leaves 16 spare. Raising `kPromptLen` or `kMaxSteps` means raising this too.
constexpr int32_t kLmCache = 567;
constexpr int32_t kMaxSteps = 512;
// These are 32 whole audio rows of 1280 samples. The prompt needs 39 rows, so the lead-in alone
// doesn't start the decoder.
constexpr int32_t kLeadIn = 40960;  // 2.56 s of silence before the caller's audio
constexpr int32_t kCentre = 200;    // the first frame's centring
constexpr int32_t kTailPad = 12800;
constexpr int32_t kDelayTokens = 6;

// The pointers are borrowed from the loaded weights. A bias that the file lacks stays null, and
// `lin` then leaves out the addition.
struct EncLayer {
  ggml_tensor *attn_norm = nullptr, *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *v_w = nullptr, *v_b = nullptr,
              *out_w = nullptr, *out_b = nullptr, *ffn_norm = nullptr, *gate = nullptr, *up = nullptr, *down = nullptr,
              *down_b = nullptr;
};

}  // namespace orvikasr::voxtral4b_impl

// Holds the model and what its streams share: weights, scheduler, graph metadata and the decoder's
// key/value cache. Members are destroyed in reverse order of declaration, so the buffers declared
// after `fc` are released while its backends still exist, and each buffer goes before the ggml
// context that describes its tensors. Keep that order when adding members.
struct voxtral4b_context {
  voxtral4b_context_params params{};
  int32_t n_threads = 4;
  uint32_t a_layers = 32, a_d = 1280, a_heads = 32, a_head_dim = 64, a_ff = 5120, a_max_pos = 1500;
  float a_theta = 1e6f;
  uint32_t a_window = 750, proj_in = 5120, proj_out = 3072, frame_stack = 4;
  uint32_t n_layers = 26, d_model = 3072, n_heads = 32, n_kv_heads = 8, head_dim = 128, ff = 9216;
  float rope_theta = 1e6f, rms_eps = 1e-5f;
  uint32_t vocab_size = 131072, max_pos = 131072, llm_window = 8192, ada_dim = 32, audio_token = 24;
  uint32_t n_specials = 1000, n_vocab = 150000;
  std::string pattern;

  ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr, *ln_post = nullptr;
  ggml_tensor *mel_filters = nullptr, *mel_window = nullptr;
  ggml_tensor *proj1 = nullptr, *proj2 = nullptr, *token_embd = nullptr, *out_norm = nullptr;
  std::vector<orvikasr::voxtral4b_impl::EncLayer> enc;
  std::vector<orvikasr::core_llm::Layer> dec;
  std::vector<ggml_tensor*> ada_down, ada_up;
  bool encoder_ready = false;

  orvikasr::core_tekken::Tokenizer tok;

  // Backends, weights, scheduler and graph metadata.
  orvikasr::core_frame::FrameCore fc;
  orvikasr::core_kv_cache::Cache kv;
  ggml_context_ptr fused_ctx;
  ggml_backend_buffer_ptr fused_buf;
  int32_t n_fused = 0;

  std::vector<float> ada_scales;  // n_layers x d_model
  ggml_context_ptr ada_ctx;
  ggml_backend_buffer_ptr ada_buf;
  // `llm_opts.layers` points into this vector once the delay scales are built, so resizing it
  // afterwards would leave the decoder with a dangling pointer.
  std::vector<orvikasr::core_llm::LayerOptions> layer_opts;
  orvikasr::core_llm::Options llm_opts;

  ggml_backend_t main() const { return fc.main; }
  // Builds a light view of the decoder for one use. `token_embd` is passed twice because no
  // separate output matrix is bound: the same table embeds the ids and scores the vocabulary. The
  // view points at this context's options and must not outlive it.
  orvikasr::core_llm::Model llm() const {
    orvikasr::core_llm::Model m = orvikasr::core_llm::model_of(
        token_embd, out_norm, token_embd, dec,
        orvikasr::core_llm::shape_of(d_model, n_heads, n_kv_heads, head_dim, 0, rope_theta, rms_eps));
    m.options = &llm_opts;
    return m;
  }
  orvikasr::core_llm::Runner runner() {
    orvikasr::core_llm::Runner r =
        orvikasr::core_llm::runner_of(fc.sched.get(), &fc.compute_meta, orvikasr::voxtral4b_impl::kNodes,
                                      orvikasr::voxtral4b_impl::kTag, "voxtral4b");
    r.n_threads = n_threads;
    return r;
  }
};

// Carries audio through four buffers: samples, mel frames, encoder frames and audio rows, from
// which the decoder then takes one row per step. `encode_lock` guards the buffers up to the rows
// and `text_lock` guards the decoding state. Code that needs both takes `encode_lock` first; the
// opposite order could deadlock against `locked_decode`.
struct voxtral4b_stream {
  voxtral4b_context* ctx = nullptr;
  int32_t chunk_frames = 24;
  // Audio and features (the encode lock).
  std::vector<float> audio;
  // Index in `audio` where the next mel frame starts. Samples before it are kept, since the batch
  // encoder and the comparison dump read the whole buffer again.
  int64_t consumed = 0;
  int64_t mel_frames = 0;
  bool audio_started = false;
  std::vector<std::vector<float>> mel;  // per band, frames not yet encoded
  std::vector<float> mel_lctx;          // 2 frames per band
  std::vector<float> conv_lctx;         // one stem frame
  ggml_context_ptr enc_ctx;
  ggml_backend_buffer_ptr enc_buf;
  ggml_tensor* enc_k = nullptr;
  ggml_tensor* enc_v = nullptr;
  int32_t enc_pos = 0;  // encoder frames made
  int32_t ring = 0;     // slots of the encoder cache
  // Gives the encoder position held by each ring slot, or -1 for a slot not yet written. The
  // attention mask is made from it.
  std::vector<int32_t> slot_pos;
  std::vector<float> pending;  // encoder frames not yet grouped by four
  int32_t n_pending = 0;
  std::vector<float> embeddings;  // audio rows
  int32_t n_embeddings = 0;
  bool cache_ensured = false;
  bool prefilled = false;
  // Decoding (the text lock).
  bool live = false;
  bool active = false;
  bool finished = false;
  bool failed = false;
  // True once the token for the current logits has been chosen and written. It lets a decode run
  // stop for lack of audio and a later run resume without writing that token twice.
  bool emitted = false;
  bool fail_decoding = false;
  int32_t lm_pos = 0;
  int32_t next_audio = 0;
  // A copy of `n_embeddings` published under `text_lock`, so the decoder thread can test for work
  // without holding `encode_lock`.
  int32_t available = 0;  // audio rows the decoder may read
  int32_t vocab = 0;
  int32_t last_token = 0;
  std::vector<float> logits;
  int32_t steps = 0;
  std::string text;
  double t0 = 0.0, t1 = 0.0;
  int32_t flushes = 0;
  int64_t user_samples = 0;
  bool thread_on = false;
  std::thread decoder;
  std::mutex encode_lock, text_lock;
  std::condition_variable cond;
  std::atomic<bool> stop{false};
  // True while the decoder thread isn't in a run. `flush` needs it, because the step counters
  // alone don't show that the thread has finished its last run.
  std::atomic<bool> idle{true};
};

namespace orvikasr::voxtral4b_impl {

namespace {

using core_graph_ops::meta_ctx;
using Floats = std::unique_ptr<float, decltype(&std::free)>;

bool bench_on() {
  // The switch is read once for the process, on first use, so changing the variable later has no
  // effect.
  static const bool on = core_audio_llm::bench_switch("ORVIKASR_VOXTRAL4B_BENCH", "VOXTRAL4B_BENCH");
  return on;
}

struct StageTimer : orvikasr::core_stage_timer::Timer {
  explicit StageTimer(const char* stage) : Timer(bench_on, "voxtral4b_bench", stage) {}
};

struct CtxFree {
  void operator()(voxtral4b_context* c) const { voxtral4b_free(c); }
};

using core_audio_llm::malloc_copy;

// Tests that the variable has a value and ignores what that value is, so these switches aren't
// turned off by writing 0.
bool present(const char* name) { return orvikasr_env::value(name) != nullptr; }

using Ctx = voxtral4b_context;

// The shared keys under "voxtral4b", the sliding windows, the rotary encoder
// and the adaptive norm.
const std::vector<core_keys::Key<Ctx>>& key_table() {
  // The table is built on first use and then shared by reading and checking, so a key added here
  // is both loaded and range-checked. `narrow` tightens the range of a key the shared table
  // already has, while `push_back` adds one of this family's own.
  static const std::vector<core_keys::Key<Ctx>> keys = [] {
    using core_keys::floats;
    using core_keys::ints;
    std::vector<core_keys::Key<Ctx>> k = core_audio_llm::stacked_keys<Ctx>("voxtral4b");
    core_keys::narrow(k, "voxtral4b.audio.head_dim", ints<Ctx>(2, 1024));
    core_keys::narrow(k, "voxtral4b.llm.rope_theta", floats<Ctx>(0.0f, false, 1e12f));
    k.push_back({"voxtral4b.audio.rope_theta", &Ctx::a_theta, floats<Ctx>(0.0f, false, 1e12f)});
    k.push_back({"voxtral4b.audio.sliding_window", &Ctx::a_window, ints<Ctx>(1, 1u << 20)});
    // The decoder's cache never holds more than kLmCache positions; a
    // shorter window would cut into them.
    k.push_back({"voxtral4b.llm.sliding_window", &Ctx::llm_window, ints<Ctx>(kLmCache, UINT32_MAX)});
    k.push_back({"voxtral4b.llm.ada_norm_dim", &Ctx::ada_dim, ints<Ctx>(0, 1u << 16)});
    k.push_back({"voxtral4b.audio_token_id", &Ctx::audio_token});
    return k;
  }();
  return keys;
}

bool check_ranges(const voxtral4b_context& c) {
  return core_keys::check(key_table(), c, kTag) &&
         core_audio_llm::check_stacked_dims(c, "voxtral4b", kStack, true, kTag);
}

// The encoder layers' tensors in binding order; the biases may be absent.
struct EncSlot {
  // A pointer to member lets one table fill every layer: `bind` applies it to each `EncLayer` in
  // turn. A new encoder tensor needs a field and a row here.
  ggml_tensor* EncLayer::*member;
  const char* suffix;
  bool required;
};
constexpr EncSlot kEncSlots[] = {
    {&EncLayer::attn_norm, "attn_norm.weight", true}, {&EncLayer::q_w, "attn_q.weight", true},
    {&EncLayer::q_b, "attn_q.bias", false},           {&EncLayer::k_w, "attn_k.weight", true},
    {&EncLayer::v_w, "attn_v.weight", true},          {&EncLayer::v_b, "attn_v.bias", false},
    {&EncLayer::out_w, "attn_out.weight", true},      {&EncLayer::out_b, "attn_out.bias", false},
    {&EncLayer::ffn_norm, "ffn_norm.weight", true},   {&EncLayer::gate, "ffn_gate.weight", true},
    {&EncLayer::up, "ffn_up.weight", true},           {&EncLayer::down, "ffn_down.weight", true},
    {&EncLayer::down_b, "ffn_down.bias", false}};

bool bind(voxtral4b_context& c) {
  const auto& t = c.fc.weights.tensors;
  // A missing encoder tensor leaves the encoder unready; a missing decoder
  // or adapter tensor refuses the file.
  core_frame::Binder enc{t, kTag, core_frame::say_missing_tensor};
  core_frame::Binder dec{t, kTag, core_frame::say_missing_tensor};
  auto reported = [&enc](const std::string& n) { return enc.req(n); };
  auto required = [&dec](const std::string& n) { return dec.req(n); };
  auto opt = [&enc](const std::string& n) { return enc.opt(n); };
  c.conv1_w = reported("audio.conv.1.weight");
  c.conv1_b = reported("audio.conv.1.bias");
  c.conv2_w = reported("audio.conv.2.weight");
  c.conv2_b = reported("audio.conv.2.bias");
  c.ln_post = reported("audio.ln_post.weight");
  c.mel_filters = opt("audio.mel_filters");
  c.mel_window = opt("audio.mel_window");
  c.enc.resize(c.a_layers);
  for (uint32_t i = 0; i < c.a_layers; ++i) {
    const std::string p = core_gguf::format_layer_name("audio.blk.%d.", static_cast<int32_t>(i));
    for (const EncSlot& slot : kEncSlots) {
      c.enc[i].*slot.member = slot.required ? reported(p + slot.suffix) : opt(p + slot.suffix);
    }
  }
  c.proj1 = required("proj1.weight");
  c.proj2 = required("proj2.weight");
  c.token_embd = required("token_embd.weight");
  c.out_norm = required("output_norm.weight");
  core_audio_llm::bind_decoder(dec, c.dec, c.n_layers, "blk.", core_audio_llm::kPlainDecoderSuffixes);
  c.ada_down.assign(c.n_layers, nullptr);
  c.ada_up.assign(c.n_layers, nullptr);
  for (uint32_t i = 0; i < c.n_layers; ++i) {
    const std::string p = core_gguf::format_layer_name("blk.%d.", static_cast<int32_t>(i));
    c.ada_down[i] = opt(p + "ada_norm_down.weight");
    c.ada_up[i] = opt(p + "ada_norm_up.weight");
  }
  // These counts are worked out from the layer numbers and not from the tensors found. With 32
  // encoder and 26 decoder layers the line prints 13 x 32 + 5 = 421 and 11 x 26 + 2 = 288.
  std::fprintf(stderr, "voxtral4b: loaded %u audio tensors + %u LLM tensors\n", 13 * c.a_layers + 5,
               11 * c.n_layers + 2);
  if (dec.missing) {
    std::fprintf(stderr,
                 "voxtral4b: ERROR: %d required tensors missing \xE2\x80\x94 GGUF file is corrupt or truncated.\n"
                 "           If the file is > 2 GB, this may be a Windows fseek overflow bug.\n"
                 "           Re-download the model or update OrvikASR to the latest version.\n",
                 dec.n_missing);
    return false;
  }
  // Loading goes on without a complete encoder. `open_stream` and `run_encoder` test this flag and
  // refuse to work when it is false.
  c.encoder_ready = !enc.missing;
  return true;
}

// Checks shapes before anything reads the tensors or builds graphs with them. Problems are
// collected in `ck.ok`, so one load can report several bad tensors before it is refused.
bool check_model(const voxtral4b_context& c) {
  using core_gguf::TensorUse;
  core_audio_llm::Checker ck{kTag};
  const int64_t D = c.a_d;
  ck.conv1d_stem(c.conv1_w, c.conv1_b, c.conv2_w, c.conv2_b, kMels, D);
  ck.vec(c.ln_post, D);
  for (const EncLayer& l : c.enc) {
    ck.vec(l.attn_norm, D);
    ck.vec(l.ffn_norm, D);
    for (const ggml_tensor* b : {l.q_b, l.v_b, l.out_b, l.down_b}) ck.vec(b, D);
    for (const ggml_tensor* w : {l.q_w, l.k_w, l.v_w, l.out_w}) ck.mat(w, D, D);
    // The feed-forward width is taken from the gate matrix, and the other two matrices must agree
    // with it. The null test is needed because an incomplete encoder still reaches this loop.
    const int64_t F = l.gate != nullptr ? l.gate->ne[1] : 0;
    ck.mat(l.gate, D, F);
    ck.mat(l.up, D, F);
    ck.mat(l.down, F, D);
  }
  // The adapter's inner width comes from the first matrix. The second must take that width in and
  // give `proj_out` values.
  const int64_t A = c.proj1 != nullptr ? c.proj1->ne[1] : 0;
  ck.mat(c.proj1, c.proj_in, A);
  ck.mat(c.proj2, A, c.proj_out);
  // The front end reads both tables whole.
  if (c.mel_filters != nullptr &&
      (c.mel_filters->type != GGML_TYPE_F32 || c.mel_filters->ne[0] != kMels || c.mel_filters->ne[1] != kNFreq ||
       ggml_nelements(c.mel_filters) != int64_t{kNFreq} * kMels)) {
    std::fprintf(stderr, "voxtral4b: tensor 'audio.mel_filters' is not an F32 bank of %d frequencies x %d mel bins\n",
                 kNFreq, kMels);
    ck.ok = false;
  }
  // `log_mel` copies exactly 400 floats from this tensor, so another type or length would make
  // that read wrong. The filter bank is held to its exact size for the same reason.
  if (c.mel_window != nullptr && (c.mel_window->type != GGML_TYPE_F32 || ggml_nelements(c.mel_window) != kNFft)) {
    std::fprintf(stderr, "voxtral4b: tensor 'audio.mel_window' is not an F32 window of %d values\n", kNFft);
    ck.ok = false;
  }
  // The delay conditioning is read whole at load.
  const int64_t Dm = c.d_model, a = c.ada_dim;
  for (size_t i = 0; i < c.dec.size(); ++i) {
    // The two tensors are transposed in shape: down maps `d_model` to `ada_dim` and up maps it
    // back. Either may be absent, and then the layer keeps its scales of 1.
    for (const auto& [t, ne0, ne1] : {std::tuple{c.ada_down[i], Dm, a}, std::tuple{c.ada_up[i], a, Dm}}) {
      if (t != nullptr && (t->type != GGML_TYPE_F32 || t->ne[0] != ne0 || t->ne[1] != ne1 || ggml_n_dims(t) > 2)) {
        std::fprintf(stderr, "voxtral4b: tensor '%s' is not F32 [%lld, %lld]\n", ggml_get_name(t),
                     static_cast<long long>(ne0), static_cast<long long>(ne1));
        ck.ok = false;
      }
    }
  }
  return ck.ok;
}

// The decoder with its per-layer delay scales.
bool check_llm(const voxtral4b_context& c) {
  const core_llm::Model m = c.llm();
  if (!core_llm::check_model(m, kTag)) return false;
  // The logits have one entry per row of the embedding table, so the declared vocabulary must
  // equal that count.
  if (core_llm::n_vocab(m) != static_cast<int32_t>(c.vocab_size)) {
    std::fprintf(stderr, "voxtral4b: voxtral4b.llm.vocab_size = %u but token_embd.weight has %d rows\n", c.vocab_size,
                 core_llm::n_vocab(m));
    return false;
  }
  // The prompt's ids and the end id.
  return core_llm::check_id(m, kTag, "the prompt's padding id", 32) && core_llm::check_id(m, kTag, "the end id", kEnd);
}

// Without a vocabulary every text token is empty; the pieces stop where the
// logits past the specials do.
bool load_vocab(voxtral4b_context& c) {
  // Piece ids start after the specials, so the cap is the room left in the vocabulary, limited by
  // the file's piece count. With 131072 ids, 1000 specials and 150000 pieces it is min(130072,
  // 150000) = 130072.
  const uint32_t cap = c.vocab_size > c.n_specials ? std::min(c.vocab_size - c.n_specials, c.n_vocab) : c.n_vocab;
  return core_audio_llm::load_tekken_blob(c.fc, c.tok, cap, true, kTag);
}

// Per decoder layer 1 + up · GELU(down · e(t)) for the delay t, e the
// sinusoidal time embedding; a layer without the two tensors keeps scales
// of 1 (its feed-forward input unchanged).
bool build_ada_scales(voxtral4b_context& c) {
  const int64_t d = c.d_model, a = c.ada_dim, h = d / 2, L = c.n_layers;
  c.ada_scales.assign(static_cast<size_t>(L * d), 1.0f);
  std::vector<float> e(static_cast<size_t>(d), 0.0f);
  const float t = static_cast<float>(kDelayTokens);
  for (int64_t j = 0; j < h; ++j) {
    // The frequencies fall geometrically from 1 towards 1/10000, since 9.2103405 is the natural
    // logarithm of 10000. Cosines fill the first half of `e` and sines the second. At j = 0 the
    // delay of 6 gives cos 6, about 0.960, and sin 6, about -0.279.
    const float f = std::exp(static_cast<float>(j) * (-9.2103405f) / static_cast<float>(h));
    e[static_cast<size_t>(j)] = std::cos(t * f);
    e[static_cast<size_t>(h + j)] = std::sin(t * f);
  }
  for (int64_t l = 0; l < L; ++l) {
    const ggml_tensor* down = c.ada_down[static_cast<size_t>(l)];
    const ggml_tensor* up = c.ada_up[static_cast<size_t>(l)];
    // The row was filled with 1 at the start, so skipping leaves a neutral scale. An `ada_dim` of
    // 0 passes the key check and ends up here too.
    if (down == nullptr || up == nullptr || a < 1) continue;
    std::vector<float> dv(static_cast<size_t>(a * d)), uv(static_cast<size_t>(d * a));
    ggml_backend_tensor_get(down, dv.data(), 0, dv.size() * sizeof(float));
    ggml_backend_tensor_get(up, uv.data(), 0, uv.size() * sizeof(float));
    std::vector<float> gv(static_cast<size_t>(a));
    for (int64_t k = 0; k < a; ++k) {
      double s = 0.0;
      // Row k of the down matrix holds `d` adjacent floats, because ggml stores the first
      // dimension contiguously. The sum is kept in double to limit rounding over thousands of
      // terms.
      for (int64_t j = 0; j < d; ++j) s += static_cast<double>(dv[static_cast<size_t>(k * d + j)]) * e[static_cast<size_t>(j)];
      const float g = static_cast<float>(s);
      // This is the exact GELU, g times the normal distribution function, written with `erf`. An
      // input of 1 gives about 0.841 and an input of 0 gives 0.
      gv[static_cast<size_t>(k)] = g * 0.5f * (1.0f + std::erf(g / std::sqrt(2.0f)));
    }
    for (int64_t m = 0; m < d; ++m) {
      double s = 0.0;
      for (int64_t k = 0; k < a; ++k) s += static_cast<double>(uv[static_cast<size_t>(m * a + k)]) * gv[static_cast<size_t>(k)];
      c.ada_scales[static_cast<size_t>(l * d + m)] = 1.0f + static_cast<float>(s);
    }
  }
  if (c.params.verbosity >= 1) {
    std::fprintf(stderr, "voxtral4b: ada_scales computed for delay=%d (%d ms)\n", kDelayTokens, kDelayTokens * 80);
  }
  // One F32 row per layer on the main backend, for the decoder's graphs.
  ggml_init_params ip{};
  ip.mem_size = ggml_tensor_overhead() * static_cast<size_t>(L) + 256;
  // With `no_alloc` the context holds just the tensor headers, so its size is counted in headers.
  // The values get their storage from the backend buffer below.
  ip.no_alloc = true;
  c.ada_ctx.reset(ggml_init(ip));
  if (c.ada_ctx == nullptr) return false;
  c.layer_opts.assign(static_cast<size_t>(L), core_llm::LayerOptions{});
  for (int64_t l = 0; l < L; ++l) {
    ggml_tensor* row = ggml_new_tensor_1d(c.ada_ctx.get(), GGML_TYPE_F32, d);
    ggml_set_name(row, core_gguf::format_layer_name("ada_scales.%d", static_cast<int32_t>(l)).c_str());
    c.layer_opts[static_cast<size_t>(l)].ffn_in_scale = row;
  }
  c.ada_buf.reset(ggml_backend_alloc_ctx_tensors(c.ada_ctx.get(), c.main()));
  if (c.ada_buf == nullptr) {
    std::fprintf(stderr, "voxtral4b: cannot allocate the delay scales\n");
    return false;
  }
  for (int64_t l = 0; l < L; ++l) {
    // The rows can be written only after the allocation above, because until then the tensors have
    // no storage. `ada_scales` stays on the host as well, for reading back.
    ggml_backend_tensor_set(c.layer_opts[static_cast<size_t>(l)].ffn_in_scale, c.ada_scales.data() + l * d, 0,
                            static_cast<size_t>(d) * sizeof(float));
  }
  c.llm_opts.layers = c.layer_opts.data();
  return true;
}

void fuse(voxtral4b_context& c) {
  const char* v = orvikasr_env::value("ORVIKASR_VOXTRAL4B_FUSED_QKV");
  // Fusion is on by default. `atoi` returns 0 for text without a leading number, so a word such as
  // "on" switches it off just as 0 does.
  if (v != nullptr && std::atoi(v) == 0) return;
  // When fusion isn't carried out, the separate Q, K and V weights stay in use: `n_fused` remains
  // 0 and the option isn't set.
  if (!core_llm::fuse_qkv_told(c.dec, c.main(), c.fused_ctx, c.fused_buf, kTag, c.params.verbosity)) return;
  c.n_fused = static_cast<int32_t>(c.dec.size());
  c.llm_opts.fused_qkv = true;
}

// Loads in an order that later steps depend on: bind the tensors, check their shapes, and only
// then read the delay tensors whole and check the decoder with its scales attached. The owning
// pointer frees the partly built context on each early return.
voxtral4b_context* init(const char* path, const voxtral4b_context_params& params) {
  std::unique_ptr<voxtral4b_context, CtxFree> owner(new voxtral4b_context());
  voxtral4b_context* c = owner.get();
  c->params = params;
  // A thread count below 1 falls back to 4.
  c->n_threads = params.n_threads >= 1 ? params.n_threads : 4;
  core_frame::FrameSetup setup = core_audio_llm::decoder_split_setup(kTag, kNodes);
  core_audio_llm::TekkenFrame steps;
  // These callbacks capture the raw context pointer, which stays valid because `owner` holds the
  // object throughout the load.
  steps.read = [c](const gguf_context* g) { core_keys::read(g, key_table(), *c); };
  steps.check = [c] { return check_ranges(*c); };
  steps.n_specials = &c->n_specials;
  steps.n_layers = &c->n_layers;
  if (!core_audio_llm::load_tekken_frame(c->fc, setup, path, c->n_threads, params.use_gpu, c->tok, steps)) {
    return nullptr;
  }
  if (!bind(*c) || !load_vocab(*c)) return nullptr;
  if (!check_model(*c) || !build_ada_scales(*c) || !check_llm(*c)) return nullptr;
  if (!core_audio_llm::frame_scheduler(c->fc, setup)) return nullptr;
  // Fusing comes after the checks, which examine the separate weights. Its result isn't tested
  // because decoding works either way.
  fuse(*c);
  if (params.verbosity >= 1) {
    core_audio_llm::say_tekken_loaded(kTag, path, c->a_layers, c->n_layers, c->vocab_size, c->n_specials,
                                      c->n_vocab);
  }
  return owner.release();
}

// The log-mel of samples[0..n): frames every 160 samples, fixed maximum.
std::vector<float> log_mel(const voxtral4b_context& c, const float* samples, int64_t n, bool whole, int& n_frames) {
  // Both tables are copied from the backend on each call. The callers must have made sure that
  // they are present, as `open_stream` and `compute_mel` do.
  std::vector<float> bank(static_cast<size_t>(kNFreq) * kMels), window(kNFft);
  ggml_backend_tensor_get(c.mel_filters, bank.data(), 0, bank.size() * sizeof(float));
  ggml_backend_tensor_get(c.mel_window, window.data(), 0, window.size() * sizeof(float));
  core_mel::Params p;
  p.n_fft = kNFft;
  p.hop_length = kHop;
  p.win_length = kNFft;
  p.n_mels = kMels;
  p.log_base = 1;
  p.floor_mode = 1;
  p.log_floor = 1e-10f;
  p.magnitude = 0;
  p.norm_mode = 2;
  // A fixed maximum makes a frame's values independent of the rest of the audio. Normalising by
  // the loudest value in the buffer would give a streamed chunk other features than the same audio
  // computed whole.
  p.fixed_max = 1.5f;
  p.mel_major = 1;
  p.fb_layout = core_mel::FbLayout::FreqsMels;
  p.fb_double = 1;
  // `whole` selects centred frames with zero padding at the ends. The stream passes false and puts
  // the 200 centring zeros into its buffer itself, since padding each piece would insert silence
  // between chunks.
  p.center = whole;
  p.reflect_pad = false;
  p.drop_last_frame = whole;
  p.even_frames = whole;
  n_frames = 0;
  return core_mel::compute(samples, static_cast<int>(n), window.data(), kNFft, bank.data(), kNFreq, core_fft::real_dft,
                           p, n_frames);
}

ggml_tensor* rms(ggml_context* g, ggml_tensor* x, ggml_tensor* w) { return ggml_mul(g, ggml_rms_norm(g, x, 1e-5f), w); }

ggml_tensor* lin(ggml_context* g, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  ggml_tensor* y = ggml_mul_mat(g, w, x);
  return b != nullptr ? ggml_add(g, y, b) : y;
}

ggml_tensor* rope(ggml_context* g, const voxtral4b_context& c, ggml_tensor* x, ggml_tensor* pos) {
  const int64_t hd = c.a_head_dim, H = c.a_heads, N = x->ne[1];
  // Splits the projected width into heads, leaving frames as the third dimension, which is where
  // ggml's rotary embedding expects one position per entry of `pos`.
  x = ggml_reshape_3d(g, x, hd, H, N);
  return ggml_rope_ext(g, x, pos, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, 0, c.a_theta, 1.0f, 0.0f, 1.0f,
                       0.0f, 0.0f);
}

ggml_tensor* enc_ffn(ggml_context* g, const EncLayer& l, ggml_tensor* x) {
  ggml_tensor* h = rms(g, x, l.ffn_norm);
  // This is a gated unit: the SiLU of one projection scales the other, value by value, before the
  // product is projected down and added to the input.
  h = ggml_mul(g, ggml_silu(g, ggml_mul_mat(g, l.gate, h)), ggml_mul_mat(g, l.up, h));
  return ggml_add(g, x, lin(g, l.down, l.down_b, h));
}

// The encoder blocks over x [D, N] attending to the whole pass under `mask`.
ggml_tensor* enc_layers_whole(ggml_context* g, const voxtral4b_context& c, ggml_tensor* x, ggml_tensor* pos,
                              ggml_tensor* mask) {
  const int64_t D = c.a_d, N = x->ne[1];
  const float scale = 1.0f / std::sqrt(static_cast<float>(c.a_head_dim));
  for (const EncLayer& l : c.enc) {
    ggml_tensor* h = rms(g, x, l.attn_norm);
    ggml_tensor* q = ggml_reshape_2d(g, rope(g, c, lin(g, l.q_w, l.q_b, h), pos), D, N);
    ggml_tensor* k = ggml_reshape_2d(g, rope(g, c, ggml_mul_mat(g, l.k_w, h), pos), D, N);
    ggml_tensor* v = lin(g, l.v_w, l.v_b, h);
    ggml_tensor* a = core_attention::encoder_self_attention(g, q, k, v, mask, c.a_head_dim, c.a_heads, scale, false);
    x = ggml_add(g, x, lin(g, l.out_w, l.out_b, a));
    x = enc_ffn(g, l, x);
  }
  return rms(g, x, c.ln_post);
}

// The sliding-window mask of a whole pass: query i sees keys i - W < k <= i.
std::vector<float> whole_mask(int64_t N, int64_t W) {
  std::vector<float> m(static_cast<size_t>(N * N), -INFINITY);
  for (int64_t i = 0; i < N; ++i) {
    // The window includes the query itself. With W = 750, query 800 sees keys 51 to 800, and query
    // 10 sees 0 to 10. `encode_chunk` applies the same rule to absolute positions, so both paths
    // attend to the same frames.
    for (int64_t k = std::max<int64_t>(0, i - W + 1); k <= i; ++k) m[static_cast<size_t>(i * N + k)] = 0.0f;
  }
  return m;
}

// Four frames side by side, the two adapter products.
ggml_tensor* adapter(ggml_context* g, const voxtral4b_context& c, ggml_tensor* frames) {
  // The number of frames must be a multiple of four for the reshape to hold. `run_encoder` gets
  // this from mel lengths divisible by 8, and `project` passes whole groups. With the default
  // sizes, [1280, 12] becomes [5120, 3] and then [3072, 3].
  const int64_t G = frames->ne[1] / kStack;
  ggml_tensor* x = ggml_reshape_2d(g, ggml_cont(g, frames), c.a_d * kStack, G);
  return ggml_mul_mat(g, c.proj2, ggml_gelu_erf(g, ggml_mul_mat(g, c.proj1, x)));
}

// Despite its name this computes nothing: it resets the scheduler and allocates the graph. Callers
// must write the input tensors after it, when they have storage, and then start the computation
// themselves.
bool run_graph(voxtral4b_context& c, ggml_cgraph* gf) {
  ggml_backend_sched_reset(c.fc.sched.get());
  return orvikasr::core_sched::alloc_graph(c.fc.sched.get(), gf);
}

// ---- The stream's stages (under its encode lock) ----

// Appends the complete mel frames the buffer holds; frames made or -1.
int stream_mel(voxtral4b_stream& s) {
  const voxtral4b_context& c = *s.ctx;
  const int64_t L = static_cast<int64_t>(s.audio.size());
  // Nothing is made until a full window of 400 samples lies beyond `consumed`. The first test also
  // covers a buffer shorter than one window.
  if (L < kNFft || L - kNFft < s.consumed) return 0;
  // Counts the hops that fit after the first window. With 1000 samples and `consumed` at 0, n =
  // 600 / 160 = 3, so 4 frames come from 880 samples and `consumed` moves to 640. The next frame
  // overlaps samples already used, so it starts there and not at 880.
  const int64_t n = (L - s.consumed - kNFft) / kHop;
  int frames = 0;
  const std::vector<float> m = log_mel(c, s.audio.data() + s.consumed, kHop * n + kNFft, false, frames);
  // A different count would put the features out of step with `consumed`, so the stream stops here
  // before it changes either.
  if (frames != n + 1) {
    std::fprintf(stderr, "voxtral4b_stream: mel mismatch: expected %d frames, got %d\n", static_cast<int>(n + 1), frames);
    return -1;
  }
  for (int b = 0; b < kMels; ++b) {
    const float* row = m.data() + static_cast<size_t>(b) * frames;
    s.mel[static_cast<size_t>(b)].insert(s.mel[static_cast<size_t>(b)].end(), row, row + frames);
  }
  s.consumed += kHop * (n + 1);
  s.mel_frames += n + 1;
  return frames;
}

// One chunk of C mel frames through the stem and the blocks over the ring
// cache: 1, 0 (too few frames), -2 (allocation), -3 (computation).
int encode_chunk(voxtral4b_stream& s, int32_t C) {
  voxtral4b_context& c = *s.ctx;
  // A chunk must be a multiple of 8 so that halving and grouping by four both come out even. Too
  // few frames is an ordinary result of 0, which ends the callers' loops.
  if (static_cast<int32_t>(s.mel[0].size()) < C || C < 8 || C % 8 != 0) return 0;
  const int64_t D = c.a_d, H = c.a_heads, hd = c.a_head_dim, N = C / 2, R = s.ring, W = c.a_window;
  const int32_t p = s.enc_pos;
  const ggml_context_ptr gctx(meta_ctx(c.fc.compute_meta));
  ggml_context* g = gctx.get();
  if (g == nullptr) return -2;
  ggml_cgraph* gf = ggml_new_graph_custom(g, kNodes, false);
  // The extra two columns are the last frames of the previous chunk. They give the causal
  // convolution the left context that it would have in an unbroken signal.
  ggml_tensor* mel = ggml_new_tensor_2d(g, GGML_TYPE_F32, C + 2, kMels);
  ggml_set_name(mel, "stream_mel");
  ggml_set_input(mel);
  ggml_tensor* lctx = ggml_new_tensor_2d(g, GGML_TYPE_F32, 1, D);
  ggml_set_name(lctx, "stream_conv1_lctx");
  ggml_set_input(lctx);
  ggml_tensor* pos = ggml_new_tensor_1d(g, GGML_TYPE_I32, N);
  ggml_set_name(pos, "stream_positions");
  ggml_set_input(pos);
  ggml_tensor* slots = ggml_new_tensor_1d(g, GGML_TYPE_I32, N);
  ggml_set_name(slots, "stream_slots");
  ggml_set_input(slots);
  ggml_tensor* mask = ggml_new_tensor_2d(g, GGML_TYPE_F32, R, N);
  ggml_set_name(mask, "stream_mask");
  ggml_set_input(mask);
  ggml_tensor* last = nullptr;
  // `last` receives the final output frame of the first convolution. It is saved in `conv_lctx`
  // and fed to the second convolution as `lctx` in the next chunk, which joins the chunks without
  // a seam.
  ggml_tensor* x =
      core_audio_encoder::causal_conv1d_stem(g, mel, lctx, c.conv1_w, c.conv1_b, c.conv2_w, c.conv2_b, D, &last);
  ggml_set_name(last, "stream_conv0_last_d");
  ggml_set_output(last);
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  for (size_t il = 0; il < c.enc.size(); ++il) {
    const EncLayer& l = c.enc[il];
    ggml_tensor* h = rms(g, x, l.attn_norm);
    ggml_tensor* q = rope(g, c, lin(g, l.q_w, l.q_b, h), pos);                   // [hd, H, N]
    ggml_tensor* k = rope(g, c, ggml_mul_mat(g, l.k_w, h), pos);                 // [hd, H, N]
    ggml_tensor* v = ggml_reshape_3d(g, lin(g, l.v_w, l.v_b, h), hd, H, N);      // [hd, H, N]
    auto slice = [&](ggml_tensor* cache) {
      // The cache is laid out as head dimension, slots, heads, layers. This view selects layer
      // `il` without copying, so writes through it land in the stream's own tensor and last beyond
      // the graph.
      return ggml_view_3d(g, cache, hd, R, H, cache->nb[1], cache->nb[2], il * cache->nb[3]);
    };
    // The new keys and values go to their ring slots; the attention reads
    // the slots through the writes, so it runs after them.
    ggml_tensor* kc = ggml_set_rows(g, slice(s.enc_k), ggml_permute(g, k, 0, 2, 1, 3), slots);
    ggml_tensor* vc = ggml_set_rows(g, slice(s.enc_v), ggml_permute(g, v, 0, 2, 1, 3), slots);
    ggml_tensor* a = core_attention::attend(g, ggml_permute(g, q, 0, 2, 1, 3), kc, vc, mask, D, N, false, scale);
    x = ggml_add(g, x, lin(g, l.out_w, l.out_b, a));
    x = enc_ffn(g, l, x);
  }
  x = rms(g, x, c.ln_post);
  ggml_set_name(x, "stream_enc_out");
  ggml_set_output(x);
  ggml_build_forward_expand(gf, x);
  // The saved convolution frame must be added as a result of its own, so that its value can be
  // read back after the run.
  ggml_build_forward_expand(gf, last);
  if (!run_graph(c, gf)) return -2;
  std::vector<float> in(static_cast<size_t>((C + 2) * kMels));
  for (int b = 0; b < kMels; ++b) {
    float* row = in.data() + static_cast<size_t>(b) * (C + 2);
    row[0] = s.mel_lctx[static_cast<size_t>(b) * 2];
    row[1] = s.mel_lctx[static_cast<size_t>(b) * 2 + 1];
    std::memcpy(row + 2, s.mel[static_cast<size_t>(b)].data(), static_cast<size_t>(C) * sizeof(float));
  }
  ggml_backend_tensor_set(mel, in.data(), 0, in.size() * sizeof(float));
  ggml_backend_tensor_set(lctx, s.conv_lctx.data(), 0, s.conv_lctx.size() * sizeof(float));
  std::vector<int32_t> pv(static_cast<size_t>(N)), sv(static_cast<size_t>(N));
  // Works on a copy so that a failed computation leaves the stream's slot map as it was. The copy
  // is swapped in at the end, with the other counters.
  std::vector<int32_t> slot_pos = s.slot_pos;
  for (int64_t i = 0; i < N; ++i) {
    pv[static_cast<size_t>(i)] = p + static_cast<int32_t>(i);
    // Positions wrap round the ring. With a window of 750 and chunks of 24 mel frames the ring has
    // 762 slots. A chunk at position 756 writes slots 756 to 761 and then 0 to 5, replacing
    // positions 0 to 5. Its first query looks back no further than position 7, so nothing still
    // needed is lost.
    sv[static_cast<size_t>(i)] = static_cast<int32_t>((p + i) % R);
    slot_pos[static_cast<size_t>((p + i) % R)] = p + static_cast<int32_t>(i);
  }
  std::vector<float> mv(static_cast<size_t>(R * N), -INFINITY);
  for (int64_t i = 0; i < N; ++i) {
    const int64_t q_pos = p + i;
    for (int64_t r = 0; r < R; ++r) {
      const int64_t kp = slot_pos[static_cast<size_t>(r)];
      // A slot is visible if it has been written, isn't later than the query and lies within the
      // window. The middle test matters because the whole chunk is in the ring before attention
      // runs, including frames that follow the query.
      if (kp >= 0 && kp <= q_pos && kp > q_pos - W) mv[static_cast<size_t>(i * R + r)] = 0.0f;
    }
  }
  ggml_backend_tensor_set(pos, pv.data(), 0, pv.size() * sizeof(int32_t));
  ggml_backend_tensor_set(slots, sv.data(), 0, sv.size() * sizeof(int32_t));
  ggml_backend_tensor_set(mask, mv.data(), 0, mv.size() * sizeof(float));
  if (ggml_backend_sched_graph_compute(c.fc.sched.get(), gf) != GGML_STATUS_SUCCESS) return -3;
  const size_t add = static_cast<size_t>(N * D);
  // The new frames are appended behind frames still waiting to be grouped, and `project` takes
  // them from the front.
  s.pending.resize(static_cast<size_t>(s.n_pending) * D + add);
  ggml_backend_tensor_get(x, s.pending.data() + static_cast<size_t>(s.n_pending) * D, 0, add * sizeof(float));
  s.n_pending += static_cast<int32_t>(N);
  ggml_backend_tensor_get(last, s.conv_lctx.data(), 0, s.conv_lctx.size() * sizeof(float));
  for (int b = 0; b < kMels; ++b) {
    std::vector<float>& row = s.mel[static_cast<size_t>(b)];
    // The last two frames must be copied before the erase below removes them.
    s.mel_lctx[static_cast<size_t>(b) * 2] = row[static_cast<size_t>(C - 2)];
    s.mel_lctx[static_cast<size_t>(b) * 2 + 1] = row[static_cast<size_t>(C - 1)];
    row.erase(row.begin(), row.begin() + C);
  }
  s.slot_pos.swap(slot_pos);
  s.enc_pos += static_cast<int32_t>(N);
  return 1;
}

// Groups the pending frames by four into audio rows: rows added, or -1
// (allocation), -2 (computation).
int project(voxtral4b_stream& s) {
  voxtral4b_context& c = *s.ctx;
  const int32_t P = s.n_pending;
  // Fewer than four frames isn't an error; they stay pending. With 14 pending, 3 rows are made and
  // 2 frames remain.
  if (P < kStack) return 0;
  const int32_t G = P / kStack;
  const int64_t D = c.a_d, Dm = c.proj_out;
  const ggml_context_ptr gctx(meta_ctx(c.fc.compute_meta));
  ggml_context* g = gctx.get();
  if (g == nullptr) return -1;
  ggml_cgraph* gf = ggml_new_graph_custom(g, 4096, false);
  ggml_tensor* in = ggml_new_tensor_2d(g, GGML_TYPE_F32, D, int64_t{G} * kStack);
  ggml_set_name(in, "proj_in");
  ggml_set_input(in);
  ggml_tensor* y = adapter(g, c, in);
  ggml_set_name(y, "proj_out");
  ggml_set_output(y);
  ggml_build_forward_expand(gf, y);
  if (!run_graph(c, gf)) return -1;
  ggml_backend_tensor_set(in, s.pending.data(), 0, static_cast<size_t>(G) * kStack * D * sizeof(float));
  if (ggml_backend_sched_graph_compute(c.fc.sched.get(), gf) != GGML_STATUS_SUCCESS) return -2;
  const size_t add = static_cast<size_t>(G) * Dm;
  // Rows are appended and kept for the stream's life, since the decoder indexes them by absolute
  // number through `next_audio`. They are `proj_out` wide here and read as `d_model` wide by the
  // decoder, so the two sizes must be equal.
  s.embeddings.resize(static_cast<size_t>(s.n_embeddings) * Dm + add);
  ggml_backend_tensor_get(y, s.embeddings.data() + static_cast<size_t>(s.n_embeddings) * Dm, 0, add * sizeof(float));
  s.n_embeddings += G;
  s.pending.erase(s.pending.begin(), s.pending.begin() + static_cast<ptrdiff_t>(G) * kStack * D);
  s.n_pending -= G * kStack;
  {
    // The caller already holds `encode_lock`, so taking `text_lock` here follows the lock order.
    // Publishing after the rows are stored means that a row counted here can be read.
    std::lock_guard<std::mutex> text(s.text_lock);
    s.available = s.n_embeddings;
  }
  return G;
}

// The 39-position prompt with the first audio rows: 0, or -6 (embedding),
// -7 (cache), -8 (decoder).
int prefill(voxtral4b_stream& s) {
  voxtral4b_context* c = s.ctx;
  std::vector<int32_t> ids(kPromptLen, 32);
  ids[0] = 1;
  Floats emb(voxtral4b_embed_tokens(c, ids.data(), kPromptLen), &std::free);
  if (emb == nullptr) return -6;
  const size_t Dm = c->d_model;
  // The audio rows are added to the token embeddings and don't replace them. The caller must have
  // at least 39 rows, which `feed` and `flush` both check.
  for (size_t i = 0; i < kPromptLen * Dm; ++i) emb.get()[i] += s.embeddings[i];
  if (!s.cache_ensured) {
    if (voxtral4b_kv_init(c, kLmCache) != 1) return -7;
    s.cache_ensured = true;
  }
  // The cache belongs to the context and may hold positions from earlier use, so it is cleared
  // before writing starts again at position 0.
  ggml_backend_buffer_clear(c->kv.buf.get(), 0);
  int32_t rows = 0, vocab = 0;
  Floats logits(voxtral4b_run_llm_kv(c, emb.get(), kPromptLen, 0, &rows, &vocab), &std::free);
  if (logits == nullptr || vocab < 1) return -8;
  std::lock_guard<std::mutex> text(s.text_lock);
  s.logits.assign(logits.get(), logits.get() + vocab);
  s.vocab = vocab;
  s.lm_pos = kPromptLen;
  // Rows 0 to 38 went into the prompt, so the first generated token is paired with row 39.
  s.next_audio = kPromptLen;
  s.prefilled = true;
  s.active = true;
  s.emitted = false;
  return 0;
}

void append_token_text(voxtral4b_stream& s, int32_t id) {
  int32_t len = 0;
  const char* bytes = s.ctx->tok.token_bytes(id, &len);
  // A length of 0 adds nothing, which also covers a model loaded without a vocabulary.
  if (len > 0) s.text += core_spm::marks_to_spaces(bytes, static_cast<size_t>(len));
}

// One decode run, with both locks held: every audio row available makes a
// step. 0, or -1 (no logits), -2 (embedding), -3 (decoder).
int decode_run(voxtral4b_stream& s) {
  // A stream that isn't ready or has already ended is no error, so callers may start a run without
  // checking first.
  if (!s.active || s.finished || s.failed) return 0;
  if (s.logits.empty() || s.vocab <= 0) return -1;
  voxtral4b_context* c = s.ctx;
  const size_t Dm = c->d_model;
  // `steps` counts over the stream's whole life and not per run. The limit keeps the highest
  // position at 39 + 512, within the cache made by `prefill`.
  while (s.steps < kMaxSteps) {
    if (!s.emitted) {
      // A row with no best token ends the text like the end token, saying so.
      if (!llm_logits_usable(s.logits.data(), s.vocab)) {
        llm_report_not_finite(kTag, static_cast<size_t>(s.steps));
        s.finished = true;
        s.emitted = true;
        return 0;
      }
      s.last_token = llm_argmax(s.logits.data(), s.vocab);
      if (s.last_token == kEnd) {
        s.finished = true;
        s.emitted = true;
        return 0;
      }
      // Ids below 1000 other than the end id write nothing but still take a step: the token is
      // embedded and the audio moves on by one row.
      if (s.last_token >= kFirstText) append_token_text(s, s.last_token);
      s.emitted = true;
    }
    // The token has been written by now, even if there is no audio to go on with. With `emitted`
    // set, the next run starts directly at the embedding below.
    if (s.next_audio >= s.n_embeddings) return 0;
    // The `fail_decoding` flag imitates a failed embedding, so that the error path can be
    // exercised on demand.
    Floats emb(s.fail_decoding ? nullptr : voxtral4b_embed_tokens(c, &s.last_token, 1), &std::free);
    if (emb == nullptr) return -2;
    const float* row = s.embeddings.data() + static_cast<size_t>(s.next_audio) * Dm;
    // Each step feeds the sum of the last token's embedding and the next audio row, in the same
    // way as the prompt. One row therefore allows one further token.
    for (size_t i = 0; i < Dm; ++i) emb.get()[i] += row[i];
    s.next_audio += 1;
    int32_t rows = 0, vocab = 0;
    Floats logits(voxtral4b_run_llm_kv(c, emb.get(), 1, s.lm_pos, &rows, &vocab), &std::free);
    if (logits == nullptr || vocab < 1) return -3;
    s.logits.assign(logits.get(), logits.get() + vocab);
    s.vocab = vocab;
    s.lm_pos += 1;
    s.steps += 1;
    s.emitted = false;
  }
  return 0;
}

// A decode run under both locks; a failure ends the stream's decoding.
int locked_decode(voxtral4b_stream& s) {
  // This fixes the lock order for the whole stream. `encode_lock` is needed as well because the
  // run reads `embeddings`, which `project` may move when it grows, and uses the scheduler shared
  // with the encoder.
  std::lock_guard<std::mutex> enc(s.encode_lock);
  std::lock_guard<std::mutex> text(s.text_lock);
  const int r = decode_run(s);
  // The failure is kept, so later runs do nothing and `flush` reports -9, even when the failing
  // run was on the decoder thread.
  if (r < 0) s.failed = true;
  return r;
}

bool can_advance(const voxtral4b_stream& s) {
  // Must be called with `text_lock` held. It tests `available` instead of `n_embeddings`, which
  // belongs to the other lock. Its conditions match those under which `decode_run` can take a
  // step, so the thread doesn't wake for nothing and spin.
  return s.active && !s.finished && !s.failed && s.steps < kMaxSteps && s.next_audio < s.available;
}

void decoder_main(voxtral4b_stream* s) {
  for (;;) {
    // Runs until told to stop: wait for a row to decode, make one run, wait again. `idle` changes
    // under `text_lock` around the wait, so `flush`, which reads it under the same lock, can't
    // catch the thread between waking and starting a run.
    std::unique_lock<std::mutex> text(s->text_lock);
    s->idle.store(true);
    s->cond.wait(text, [&] { return s->stop.load() || can_advance(*s); });
    if (s->stop.load()) break;
    s->idle.store(false);
    // The lock must be released first, because `locked_decode` takes `encode_lock` and then
    // `text_lock` again. Holding it here would block the thread on itself.
    text.unlock();
    locked_decode(*s);
  }
  s->idle.store(true);
}

void stop_thread(voxtral4b_stream& s) {
  if (!s.decoder.joinable()) return;
  {
    std::lock_guard<std::mutex> text(s.text_lock);
    // The flag is atomic but is still set under the lock. Otherwise the thread could test it, miss
    // the change and go to sleep after the notification had passed.
    s.stop.store(true);
  }
  s.cond.notify_all();
  s.decoder.join();
}

int32_t chunk_frames_from_env() {
  const char* v = orvikasr_env::value("ORVIKASR_VOXTRAL4B_STREAM_CHUNK_MS");
  if (v == nullptr) return 24;
  const int64_t ms = orvikasr_env::leading_int(v);
  if (ms < 80) return 8;
  // Rounds down to whole 80 ms units of 8 frames, which keeps the multiple of 8 that
  // `encode_chunk` demands. A setting of 200 gives 8 x 2 = 16 frames, one below 80 gives 8, and
  // the cap is 8192 frames. Unset means 24 frames, or 240 ms.
  return static_cast<int32_t>(std::min<int64_t>(8 * (ms / 80), 8 * 1024));
}

bool batch_encoder_on() { return present("ORVIKASR_VOXTRAL4B_STREAM_BATCH_ENCODER"); }

// The stream's feed body, with the caller's samples already checked.
int32_t feed(voxtral4b_stream& s, const float* samples, int32_t n, bool batch) {
  {
    std::lock_guard<std::mutex> enc(s.encode_lock);
    if (!s.audio_started) {
      // The 200 zeros centre the first frame on the first sample, as the whole-buffer features do.
      // They go in once per stream.
      s.audio.assign(kCentre, 0.0f);
      s.consumed = 0;
      s.audio_started = true;
    }
    s.audio.insert(s.audio.end(), samples, samples + n);
    s.user_samples += n;
    // With the batch encoder, feeding just collects samples; `flush` then does all the encoding at
    // once.
    if (batch) return 0;
    if (stream_mel(s) < 0) return -2;
    // A successful call removes its frames from the mel buffer, so the loop ends when less than a
    // chunk is left. Those frames wait for the next feed or for `flush`.
    while (static_cast<int32_t>(s.mel[0].size()) >= s.chunk_frames && encode_chunk(s, s.chunk_frames) == 1) {
    }
    if (project(s) < 0) return -3;
    // Runs once, as soon as 39 rows exist. With chunks of 24 frames a call yields 3 rows, so 13
    // chunks are needed: 312 mel frames, reached after the lead-in and 9000 samples from the
    // caller.
    if (!s.prefilled && s.n_embeddings >= kPromptLen && prefill(s) != 0) return -4;
  }
  // Both branches come after `encode_lock` has been released, since the decoder has to take it.
  // Without live decoding nothing happens here, and the text appears at the flush.
  if (s.thread_on) {
    s.cond.notify_one();
  } else if (s.live) {
    bool go = false;
    {
      std::lock_guard<std::mutex> text(s.text_lock);
      // The state is read under a short lock that ends before `locked_decode`, which must take the
      // other lock first.
      go = s.active && !s.finished;
    }
    if (go && locked_decode(s) < 0) return -5;
  }
  return 0;
}

voxtral4b_stream* open_stream(voxtral4b_context* ctx) {
  if (ctx == nullptr || !ctx->encoder_ready || ctx->mel_filters == nullptr || ctx->mel_window == nullptr) {
    if (ctx != nullptr) std::fprintf(stderr, "voxtral4b_stream: the model's encoder or mel tables are incomplete\n");
    return nullptr;
  }
  auto s = std::make_unique<voxtral4b_stream>();
  s->ctx = ctx;
  s->chunk_frames = chunk_frames_from_env();
  s->live = present("ORVIKASR_VOXTRAL4B_STREAM_LIVE");
  s->thread_on = present("ORVIKASR_VOXTRAL4B_STREAM_DECODER_THREAD");
  s->mel.assign(kMels, {});
  s->mel_lctx.assign(static_cast<size_t>(kMels) * 2, 0.0f);
  s->conv_lctx.assign(ctx->a_d, 0.0f);
  // The ring covers the window and one chunk's new frames.
  s->ring = static_cast<int32_t>(ctx->a_window) + s->chunk_frames / 2;
  // -1 marks a slot as empty. Position 0 is a real frame, so zero-filling would let the mask admit
  // slots never written.
  s->slot_pos.assign(static_cast<size_t>(s->ring), -1);
  ggml_init_params ip{};
  ip.mem_size = ggml_tensor_overhead() * 2 + 256;
  ip.no_alloc = true;
  s->enc_ctx.reset(ggml_init(ip));
  if (s->enc_ctx == nullptr) return nullptr;
  // The cache costs 256 KiB per slot for the keys, and the same for the values, with the default
  // 64 x 32 x 32 floats. A ring of 762 slots therefore takes about 381 MiB in total.
  s->enc_k = ggml_new_tensor_4d(s->enc_ctx.get(), GGML_TYPE_F32, ctx->a_head_dim, s->ring, ctx->a_heads, ctx->a_layers);
  s->enc_v = ggml_new_tensor_4d(s->enc_ctx.get(), GGML_TYPE_F32, ctx->a_head_dim, s->ring, ctx->a_heads, ctx->a_layers);
  s->enc_buf.reset(ggml_backend_alloc_ctx_tensors(s->enc_ctx.get(), ctx->main()));
  if (s->enc_buf == nullptr) {
    std::fprintf(stderr, "voxtral4b_stream: cannot allocate the encoder cache\n");
    return nullptr;
  }
  ggml_backend_buffer_clear(s->enc_buf.get(), 0);
  if (ctx->params.verbosity > 0) {
    std::fprintf(stderr, "voxtral4b_stream: enc kv cache %.1f MiB (max_T=%d)\n",
                 static_cast<double>(ggml_backend_buffer_get_size(s->enc_buf.get())) / (1024.0 * 1024.0), s->ring);
  }
  if (s->thread_on) {
    // A decoder thread implies live decoding. It starts after the buffers are set up, and the raw
    // pointer it gets remains valid because releasing the owner doesn't move the stream.
    s->live = true;
    s->decoder = std::thread(decoder_main, s.get());
  }
  const std::vector<float> lead(kLeadIn, 0.0f);
  if (feed(*s, lead.data(), kLeadIn, batch_encoder_on()) != 0) {
    // The thread must be joined before the owner destroys the stream: it uses the stream's locks,
    // and destroying a running `std::thread` ends the program.
    stop_thread(*s);
    return nullptr;
  }
  // The lead-in went through `feed` and was counted there. Resetting the count keeps the silence
  // out of the end time that `flush` reports.
  s->user_samples = 0;
  return s.release();
}

// The comparison dump of ORVIKASR_VOXTRAL4B_STREAM_DIFF: the stream's audio
// embeddings against those of the whole buffer encoded at once (as the batch
// encoder would), on standard error. A failure of the whole-buffer encode is
// reported and changes nothing in the stream.
void stream_diff(voxtral4b_stream& s) {
  voxtral4b_context* c = s.ctx;
  int32_t n_mels = 0, frames = 0, rows = 0, dim = 0;
  Floats mel(voxtral4b_compute_mel(c, s.audio.data() + kCentre, static_cast<int32_t>(s.audio.size() - kCentre),
                                   &n_mels, &frames),
             &std::free);
  Floats whole(mel != nullptr ? voxtral4b_run_encoder(c, mel.get(), n_mels, frames, &rows, &dim) : nullptr, &std::free);
  if (whole == nullptr) {
    std::fprintf(stderr, "voxtral4b_stream diff: the whole-buffer encode failed (%d mel frames)\n", frames);
    return;
  }
  const int32_t D = static_cast<int32_t>(c->proj_out);
  std::fprintf(stderr, "voxtral4b_stream diff: stream N=%d enc_T=%d, whole N=%d mel_T=%d\n", s.n_embeddings,
               s.enc_pos, rows, frames);
  // With differing row widths nothing is compared, since the indexing below would mix up rows.
  const int32_t n = dim == D ? std::min(s.n_embeddings, rows) : 0;
  auto compare = [&](int32_t i, double& cos, double& max_abs) {
    const float* a = s.embeddings.data() + static_cast<size_t>(i) * D;
    const float* b = whole.get() + static_cast<size_t>(i) * D;
    double ab = 0.0, aa = 0.0, bb = 0.0;
    max_abs = 0.0;
    for (int32_t k = 0; k < D; ++k) {
      ab += static_cast<double>(a[k]) * b[k];
      aa += static_cast<double>(a[k]) * a[k];
      bb += static_cast<double>(b[k]) * b[k];
      max_abs = std::max(max_abs, std::fabs(static_cast<double>(a[k]) - b[k]));
    }
    // Two all-zero rows count as equal with a cosine of 1. If just one of them is zero the result
    // is 0, which avoids a division by zero.
    cos = aa > 0.0 && bb > 0.0 ? ab / std::sqrt(aa * bb) : (aa == bb ? 1.0 : 0.0);
  };
  auto line = [&](int32_t i) {
    double cos = 0.0, max_abs = 0.0;
    compare(i, cos, max_abs);
    std::fprintf(stderr, "voxtral4b_stream diff: [%d] cos=%.6f max_abs=%.6g\n", i, cos, max_abs);
  };
  for (int32_t i = 0; i < std::min(n, 8); ++i) line(i);
  int32_t first = -1;
  // Looks for the first row whose cosine drops below 0.999, then prints up to four rows from
  // there. -1 in the last line means that none was found.
  for (int32_t i = 0; i < n && first < 0; ++i) {
    double cos = 0.0, max_abs = 0.0;
    compare(i, cos, max_abs);
    if (cos < 0.999) first = i;
  }
  if (first >= 0) {
    for (int32_t i = first; i < std::min(n, first + 4); ++i) line(i);
  }
  std::fprintf(stderr, "voxtral4b_stream diff: first below 0.999: %d\n", first);
}

// Ends a stretch of audio: pad it, encode what is left, start the decoder if `feed` hasn't done
// so, and decode until the rows run out. Returns 1 on success, even when there is too little audio
// for text, and a negative code for the stage that failed.
int32_t flush(voxtral4b_stream& s) {
  const auto start = std::chrono::steady_clock::now();
  const bool timing = present("ORVIKASR_VOXTRAL4B_STREAM_TIMING");
  auto ms_since = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  const int64_t u = s.user_samples;
  // Fills up to a whole audio row and adds ten more. With 1000 samples the padding is 280 + 12800
  // = 13080, for a total of 14080, or 11 rows. Since the lead-in is whole rows too, the first
  // flush ends on a row boundary.
  const int64_t pad = (1280 - u % 1280) % 1280 + kTailPad;
  const bool batch = batch_encoder_on();
  voxtral4b_context* c = s.ctx;
  // The lock is deferred because the batch branch calls `feed`, which takes it itself, and locking
  // a `std::mutex` twice in one thread isn't allowed.
  std::unique_lock<std::mutex> enc(s.encode_lock, std::defer_lock);
  if (batch) {
    const std::vector<float> zeros(static_cast<size_t>(pad), 0.0f);
    if (feed(s, zeros.data(), static_cast<int32_t>(pad), true) != 0) return -2;
    // `feed` counted the padding as the caller's audio, so the true count is put back.
    s.user_samples = u;
    enc.lock();
    if (s.audio.size() < static_cast<size_t>(kCentre) + 1) return 1;
    int32_t n_mels = 0, frames = 0;
    // The 200 centring zeros are skipped, because the whole-buffer features do their own centring.
    // Leaving them in would shift the frames.
    Floats mel(voxtral4b_compute_mel(c, s.audio.data() + kCentre, static_cast<int32_t>(s.audio.size() - kCentre),
                                     &n_mels, &frames),
               &std::free);
    if (mel == nullptr) return -3;
    int32_t rows = 0, dim = 0;
    Floats out(voxtral4b_run_encoder(c, mel.get(), n_mels, frames, &rows, &dim), &std::free);
    if (out == nullptr) return -4;
    s.embeddings.assign(out.get(), out.get() + static_cast<size_t>(rows) * dim);
    s.n_embeddings = rows;
    std::lock_guard<std::mutex> text(s.text_lock);
    s.available = rows;
    // The rows have just been replaced, so a prompt made from earlier ones no longer fits.
    // Clearing this makes the code below prefill again.
    s.prefilled = false;
    s.active = false;
    s.logits.clear();
  } else {
    enc.lock();
    if (!s.audio_started) {
      s.audio.assign(kCentre, 0.0f);
      s.consumed = 0;
      s.audio_started = true;
    }
    // The padding, and the rest of the last frame's centring, so that the
    // stream makes the same frames as the whole-buffer features.
    s.audio.insert(s.audio.end(), static_cast<size_t>(pad + kCentre - kHop), 0.0f);
    if (stream_mel(s) < 0) return -3;
    const int32_t R = static_cast<int32_t>(s.mel[0].size());
    while (static_cast<int32_t>(s.mel[0].size()) >= s.chunk_frames && encode_chunk(s, s.chunk_frames) == 1) {
    }
    const int32_t rest = static_cast<int32_t>(s.mel[0].size());
    if (rest > 0) {
      // Rounds up to the multiple of 8 that `encode_chunk` needs, so 17 frames become 24, with
      // zeros added to each band. The result doesn't exceed the chunk size, itself a multiple of
      // 8, so the ring has room for it.
      const int32_t V = (rest + 7) / 8 * 8;
      for (auto& band : s.mel) band.resize(static_cast<size_t>(V), 0.0f);
      if (encode_chunk(s, V) < 0) return -4;
    }
    (void)R;
    if (project(s) < 0) return -5;
  }
  if (timing) std::fprintf(stderr, "voxtral4b_stream timing: final encode %.2f ms\n", ms_since());
  const int32_t N = s.n_embeddings;
  if (present("ORVIKASR_VOXTRAL4B_STREAM_DEBUG")) {
    std::fprintf(stderr, "voxtral4b_stream: flush enc_T=%d N_audio=%d user_samples=%lld\n", s.enc_pos, N,
                 static_cast<long long>(u));
  }
  if (!batch && present("ORVIKASR_VOXTRAL4B_STREAM_DIFF")) stream_diff(s);
  // Too few rows for the prompt means no text and no error. The lead-in and the tail padding alone
  // make 32 + 10 = 42 rows.
  if (N < kPromptLen) return 1;
  if (!s.prefilled) {
    const int r = prefill(s);
    if (r != 0) return r;
    if (timing) std::fprintf(stderr, "voxtral4b_stream timing: prefill done at %.2f ms\n", ms_since());
  } else if (timing) {
    std::fprintf(stderr, "voxtral4b_stream timing: prefill reused from feed\n");
  }
  // Must be released before decoding, since both `locked_decode` and the decoder thread need it.
  // Holding it would make the wait below endless.
  enc.unlock();
  const int32_t steps_before = [&] {
    std::lock_guard<std::mutex> text(s.text_lock);
    return s.steps;
  }();
  if (s.thread_on) {
    s.cond.notify_one();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::unique_lock<std::mutex> text(s.text_lock);
      // The thread has nothing more to do when one of these holds, but it may still be inside its
      // last run, so `idle` is required as well. The repeated notification wakes a thread that was
      // busy when the first one came.
      const bool done = s.finished || s.failed || s.next_audio >= N || s.steps >= kMaxSteps;
      if (done && s.idle.load()) break;
      text.unlock();
      s.cond.notify_one();
    }
  } else if (locked_decode(s) < 0) {
    return -9;
  }
  std::lock_guard<std::mutex> text(s.text_lock);
  if (s.failed) return -9;
  if (timing && s.steps > steps_before) {
    const double total = ms_since();
    std::fprintf(stderr, "voxtral4b_stream timing: drain %d steps, total %.2f ms\n", s.steps - steps_before, total);
  }
  s.t0 = 0.0;
  // The time comes from the caller's samples at 16 kHz, without lead-in or padding.
  s.t1 = static_cast<double>(u) / 16000.0;
  s.flushes += 1;
  return 1;
}

}  // namespace

// ---- The stages behind the C entry points ----

float* compute_mel(voxtral4b_context* ctx, const float* samples, int32_t n, int32_t* out_n_mels, int32_t* out_n_frames) {
  if (ctx == nullptr || samples == nullptr || n <= 0 || ctx->mel_filters == nullptr || ctx->mel_window == nullptr) {
    return nullptr;
  }
  StageTimer timer("mel");
  int frames = 0;
  const std::vector<float> m = log_mel(*ctx, samples, n, true, frames);
  if (frames < 1 || m.empty()) return nullptr;
  // The result is a malloc'd copy that the caller frees, as callers in other families' style and
  // the `Floats` pointers here do.
  float* out = malloc_copy(m.data(), m.size());
  if (out == nullptr) return nullptr;
  if (out_n_mels != nullptr) *out_n_mels = kMels;
  if (out_n_frames != nullptr) *out_n_frames = frames;
  return out;
}

float* run_encoder(voxtral4b_context* ctx, const float* mel, int32_t n_mels, int32_t n_frames, int32_t* out_n_rows,
                   int32_t* out_dim) {
  // The adapter groups four frames of stride two: whole groups of 8.
  if (ctx == nullptr || mel == nullptr || n_mels != kMels || n_frames < 8 || n_frames % 8 != 0 || !ctx->encoder_ready) {
    return nullptr;
  }
  StageTimer timer("encoder");
  voxtral4b_context& c = *ctx;
  const int64_t T = n_frames, N = T / 2, D = c.a_d;
  const ggml_context_ptr gctx(meta_ctx(c.fc.compute_meta));
  ggml_context* g = gctx.get();
  if (g == nullptr) return nullptr;
  ggml_cgraph* gf = ggml_new_graph_custom(g, kNodes, false);
  ggml_tensor* in = core_audio_llm::mel_input(g, T, kMels);
  // Zeros stand in for the audio before the beginning. A new stream starts with the same zero
  // contexts, which lets the two encoders agree from the first frame.
  ggml_tensor* lpad = ggml_new_tensor_2d(g, GGML_TYPE_F32, 2, kMels);
  ggml_set_name(lpad, "conv0_lpad");
  ggml_set_input(lpad);
  ggml_tensor* lctx = ggml_new_tensor_2d(g, GGML_TYPE_F32, 1, D);
  ggml_set_name(lctx, "conv1_lpad");
  ggml_set_input(lctx);
  ggml_tensor* pos = core_audio_llm::position_input(g, N);
  ggml_tensor* mask = ggml_new_tensor_2d(g, GGML_TYPE_F32, N, N);
  ggml_set_name(mask, "swa_mask");
  ggml_set_input(mask);
  ggml_tensor* x = core_audio_encoder::causal_conv1d_stem(g, ggml_concat(g, lpad, in, 0), lctx, c.conv1_w, c.conv1_b,
                                                          c.conv2_w, c.conv2_b, D, nullptr);
  ggml_set_name(x, "conv_stem_out");
  x = enc_layers_whole(g, c, x, pos, mask);
  ggml_tensor* y = adapter(g, c, x);
  ggml_set_name(y, "encoder_out");
  ggml_set_output(y);
  ggml_build_forward_expand(gf, y);
  if (!run_graph(c, gf)) return nullptr;
  ggml_backend_tensor_set(in, mel, 0, static_cast<size_t>(T) * kMels * sizeof(float));
  // One block of zeros serves both pads, so it has the larger of the two sizes.
  const std::vector<float> zeros(static_cast<size_t>(std::max<int64_t>(2 * kMels, D)), 0.0f);
  ggml_backend_tensor_set(lpad, zeros.data(), 0, static_cast<size_t>(2 * kMels) * sizeof(float));
  ggml_backend_tensor_set(lctx, zeros.data(), 0, static_cast<size_t>(D) * sizeof(float));
  core_audio_llm::fill_positions(pos);
  // The mask has N x N entries, so its memory grows with the square of the audio length. The
  // streaming path avoids this with its ring.
  const std::vector<float> mv = whole_mask(N, c.a_window);
  ggml_backend_tensor_set(mask, mv.data(), 0, mv.size() * sizeof(float));
  if (ggml_backend_sched_graph_compute(c.fc.sched.get(), gf) != GGML_STATUS_SUCCESS) return nullptr;
  float* out = core_audio_llm::copy_floats_out(y, static_cast<size_t>(ggml_nelements(y)));
  if (out == nullptr) return nullptr;
  if (out_n_rows != nullptr) *out_n_rows = static_cast<int32_t>(y->ne[1]);
  if (out_dim != nullptr) *out_dim = static_cast<int32_t>(y->ne[0]);
  return out;
}

int32_t kv_init(voxtral4b_context* ctx, int32_t max_ctx) {
  if (ctx == nullptr || max_ctx <= 0) return 0;
  voxtral4b_context& c = *ctx;
  // Ready only with its buffer; a failed allocation leaves no half cache.
  if (c.kv.buf != nullptr) return 1;
  // A cache that already exists is accepted above whatever its size, so the first caller's
  // `max_ctx` stands for the context's life.
  if (!core_llm::grow(c.kv, c.llm(), kTag, c.main(), c.fc.cpu.get(), max_ctx) || c.kv.buf == nullptr) {
    core_kv_cache::free(c.kv);
    std::fprintf(stderr, "voxtral4b: kv cache allocation failed (max_ctx=%d)\n", max_ctx);
    return 0;
  }
  if (c.params.verbosity > 0) {
    std::fprintf(stderr, "voxtral4b: kv cache %.0f MiB k=%s v=%s (on %s, head_dim=%u max_ctx=%d n_kv=%u n_layers=%u)\n",
                 static_cast<double>(ggml_nbytes(c.kv.k) + ggml_nbytes(c.kv.v)) / (1024.0 * 1024.0),
                 ggml_type_name(c.kv.k->type), ggml_type_name(c.kv.v->type),
                 ggml_backend_buffer_is_host(c.kv.buf.get()) ? "cpu" : "gpu", c.head_dim,
                 max_ctx, c.n_kv_heads, c.n_layers);
  }
  return 1;
}

float* run_llm_kv(voxtral4b_context* ctx, const float* embeds, int32_t n, int32_t n_past, int32_t* out_n_rows,
                  int32_t* out_vocab) {
  if (ctx == nullptr || embeds == nullptr || n <= 0 || ctx->kv.buf == nullptr) return nullptr;
  StageTimer timer("llm_kv");
  int32_t nv = 0;
  // `n_past` is the position where the new rows start. It must follow the positions already in the
  // cache, as `decode_run` ensures by raising `lm_pos` by one per step.
  float* logits = core_llm::step(ctx->llm(), ctx->runner(), ctx->kv, embeds, n, n_past, &nv);
  return core_audio_llm::one_row(logits, nv, out_n_rows, out_vocab);
}

int32_t stream_feed(voxtral4b_stream* s, const float* samples, int32_t n) {
  // Null samples are refused whatever the count; only then does an empty
  // feed return at once.
  if (s == nullptr || samples == nullptr || n < 0) return -1;
  if (n == 0) return 0;
  // Read once for the process at the first non-empty feed, so the variable has to be set before
  // then.
  static const bool batch = batch_encoder_on();
  return feed(*s, samples, n, batch);
}

int32_t stream_flush(voxtral4b_stream* s) { return s != nullptr ? flush(*s) : -1; }

voxtral4b_stream* stream_open(voxtral4b_context* ctx) { return open_stream(ctx); }

void stream_close(voxtral4b_stream* s) {
  if (s == nullptr) return;
  // The decoder thread holds a raw pointer to the stream, so it has to end before the delete.
  stop_thread(*s);
  delete s;
}

int32_t stream_get_text(voxtral4b_stream* s, char* buf, int32_t buf_len, double* t0, double* t1, int64_t* count) {
  if (s == nullptr || buf == nullptr || buf_len <= 0) return -1;
  std::lock_guard<std::mutex> text(s->text_lock);
  // One byte is kept for the terminator. What is returned is also removed, so a caller can repeat
  // the call until it gets 0: with a buffer of 4, "hello" comes out as "hel" and then "lo". The
  // cut is made by bytes, so pieces should be joined before they are read as UTF-8.
  const size_t n = std::min(static_cast<size_t>(buf_len - 1), s->text.size());
  std::memcpy(buf, s->text.data(), n);
  buf[n] = '\0';
  s->text.erase(0, n);
  // The times and the flush count are written by `flush`, so before the first one they are 0 even
  // if live decoding has already produced text.
  if (t0 != nullptr) *t0 = s->t0;
  if (t1 != nullptr) *t1 = s->t1;
  if (count != nullptr) *count = s->flushes;
  return static_cast<int32_t>(n);
}

}  // namespace orvikasr::voxtral4b_impl

namespace orvikasr::voxtral4b_detail {

std::vector<float> ada_scales(const voxtral4b_context* ctx, int layer) {
  const size_t d = ctx->d_model;
  // The layer isn't checked, so it must lie between 0 and `n_layers` - 1.
  return std::vector<float>(ctx->ada_scales.begin() + static_cast<ptrdiff_t>(layer * d),
                            ctx->ada_scales.begin() + static_cast<ptrdiff_t>((layer + 1) * d));
}
int fused_layers(const voxtral4b_context* ctx) { return ctx->n_fused; }
int kv_capacity(const voxtral4b_context* ctx) { return ctx->kv.buf != nullptr ? ctx->kv.max_ctx : 0; }
std::vector<float> stream_embeddings(voxtral4b_stream* s) {
  std::lock_guard<std::mutex> enc(s->encode_lock);
  // Returns a copy made under the lock, so the caller can use it while the stream goes on growing
  // its own.
  return s->embeddings;
}
std::vector<float> stream_audio(voxtral4b_stream* s) {
  std::lock_guard<std::mutex> enc(s->encode_lock);
  return s->audio;
}
int stream_encoder_frames(voxtral4b_stream* s) {
  std::lock_guard<std::mutex> enc(s->encode_lock);
  return s->enc_pos;
}
int stream_steps(voxtral4b_stream* s) {
  std::lock_guard<std::mutex> text(s->text_lock);
  return s->steps;
}
void stream_fail_decoding(voxtral4b_stream* s) {
  std::lock_guard<std::mutex> text(s->text_lock);
  // Takes effect at the next step that needs an embedding. Nothing resets it, and the resulting
  // failure ends the stream's decoding.
  s->fail_decoding = true;
}

}  // namespace orvikasr::voxtral4b_detail

extern "C" voxtral4b_context_params voxtral4b_context_default_params(void) {
  voxtral4b_context_params p{};
  p.n_threads = 4;
  p.verbosity = 1;
  p.use_gpu = true;
  p.flash_attn = true;
  return p;
}

extern "C" voxtral4b_context* voxtral4b_init_from_file(const char* path, voxtral4b_context_params params) {
  if (path == nullptr) return nullptr;
  return orvikasr::core_audio_llm::open_or_null(path, orvikasr::voxtral4b_impl::kTag,
                                                [&] { return orvikasr::voxtral4b_impl::init(path, params); });
}

extern "C" void voxtral4b_free(voxtral4b_context* ctx) { delete ctx; }

extern "C" float* voxtral4b_compute_mel(voxtral4b_context* ctx, const float* samples, int32_t n, int32_t* out_n_mels,
                                        int32_t* out_n_frames) {
  return orvikasr::voxtral4b_impl::compute_mel(ctx, samples, n, out_n_mels, out_n_frames);
}

extern "C" float* voxtral4b_run_encoder(voxtral4b_context* ctx, const float* mel, int32_t n_mels, int32_t n_frames,
                                        int32_t* out_n_rows, int32_t* out_dim) {
  return orvikasr::voxtral4b_impl::run_encoder(ctx, mel, n_mels, n_frames, out_n_rows, out_dim);
}

extern "C" float* voxtral4b_embed_tokens(voxtral4b_context* ctx, const int32_t* ids, int32_t n) {
  if (ctx == nullptr) return nullptr;
  return orvikasr::core_audio_llm::embed_rows(ctx->llm(), ctx->runner(), ids, n);
}

extern "C" int32_t voxtral4b_kv_init(voxtral4b_context* ctx, int32_t max_ctx) {
  return orvikasr::voxtral4b_impl::kv_init(ctx, max_ctx);
}

extern "C" float* voxtral4b_run_llm_kv(voxtral4b_context* ctx, const float* embeds, int32_t n, int32_t n_past,
                                       int32_t* out_n_rows, int32_t* out_vocab) {
  return orvikasr::voxtral4b_impl::run_llm_kv(ctx, embeds, n, n_past, out_n_rows, out_vocab);
}

extern "C" voxtral4b_stream* voxtral4b_stream_open(voxtral4b_context* ctx) {
  try {
    // Opening allocates memory and may start a thread, both of which can throw. The handler turns
    // a standard exception into null so that it doesn't leave through the C interface.
    return orvikasr::voxtral4b_impl::stream_open(ctx);
  } catch (const std::exception&) {
    std::fprintf(stderr, "voxtral4b_stream: cannot open a stream\n");
    return nullptr;
  }
}

extern "C" int32_t voxtral4b_stream_feed(voxtral4b_stream* stream, const float* samples, int32_t n) {
  return orvikasr::voxtral4b_impl::stream_feed(stream, samples, n);
}

extern "C" int32_t voxtral4b_stream_flush(voxtral4b_stream* stream) {
  return orvikasr::voxtral4b_impl::stream_flush(stream);
}

extern "C" int32_t voxtral4b_stream_get_text(voxtral4b_stream* stream, char* buf, int32_t buf_len, double* t0,
                                             double* t1, int64_t* count) {
  return orvikasr::voxtral4b_impl::stream_get_text(stream, buf, buf_len, t0, t1, count);
}

extern "C" void voxtral4b_stream_close(voxtral4b_stream* stream) { orvikasr::voxtral4b_impl::stream_close(stream); }
