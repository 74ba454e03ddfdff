// Mini-Omni2: loading with every tensor the graphs use checked, the direct
// DFT log-mel, the encoder and adapter graphs, the decoder on the shared
// step, and the averaged eight-stream transcription.
#include "families/mini_omni2/mini_omni2.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/audio/mel.h"
#include "core/decoding/llm_decode_loops.h"
#include "core/files/host_weights.h"
#include "core/files/key_checks.h"
#include "core/kernels/graph_ops.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/env.h"
#include "core/text/bpe.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"

namespace orvikasr::mini_omni2 {
namespace {

using core_gguf::check_tensor_shape;
using core_gguf::check_tensor_type;
using core_gguf::TensorUse;

// Turns up to 30 s of 16 kHz speech into text. Loading reads and range-checks the header, loads
// the weights, binds them and builds the scheduler, and the stages rely on all of that being done.
// Transcription then passes malloc'ed float buffers from the log-mel through the encoder and
// adapter graphs. The adapter rows replace the pads of seven of eight token streams, whose
// averaged embeddings prefill the decoder. The key-value cache lives in the context, is created by
// the first transcription and is cleared before each prefill.
constexpr const char* kMoTag = "mini_omni2";
// Shared by the core's own graphs, the scheduler and the encoder graph, so a graph that fits one
// fits the others.
constexpr int32_t kMoGraphNodes = 16384;
constexpr int32_t kWindow = 480000;  // 30 s at 16 kHz
constexpr int32_t kNfft = 400;
constexpr int32_t kHop = 160;
// A real signal of 400 samples has 400 / 2 + 1 = 201 distinct bins; the filterbank tensor must
// have rows of this length.
constexpr int32_t kBins = kNfft / 2 + 1;

// Gives null for an absent name and prints nothing, so the caller decides whether absence is an
// error.
ggml_tensor* find(const mini_omni2_context& c, const std::string& name) {
  return core_gguf::try_get(c.core.wl.tensors, name.c_str());
}

// A required tensor: missing, misshapen or mistyped ones are reported and
// clear `ok`.
ggml_tensor* need(const mini_omni2_context& c, const std::string& name, std::initializer_list<int64_t> ne,
                  TensorUse use, bool& ok) {
  ggml_tensor* t = find(c, name);
  if (t == nullptr) {
    std::fprintf(stderr, "mini_omni2: tensor '%s' not found\n", name.c_str());
    ok = false;
    return nullptr;
  }
  // The flag is only cleared here, never set, so one flag can gather the faults of a whole run of
  // calls and several bad tensors are reported in one load. A misshapen tensor is still returned:
  // test ok before using it.
  if (!check_tensor_shape(t, ne, kMoTag) || !check_tensor_type(t, use, kMoTag)) ok = false;
  return t;
}

// An optional tensor: absence gives null and leaves ok alone, but one that is present must have
// the right shape and type.
ggml_tensor* may(const mini_omni2_context& c, const std::string& name, std::initializer_list<int64_t> ne, TensorUse use,
                 bool& ok) {
  ggml_tensor* t = find(c, name);
  if (t == nullptr) return nullptr;
  if (!check_tensor_shape(t, ne, kMoTag) || !check_tensor_type(t, use, kMoTag)) ok = false;
  return t;
}

bool read_hparams(const gguf_context* g, mini_omni2_hparams& hp) {
  // One row per integer key: the header name, the member it fills and the inclusive range it must
  // lie in. A new key needs only a new row.
  struct Key {
    const char* name;
    int32_t mini_omni2_hparams::*field;
    int64_t lo, hi;
  };
  const Key keys[] = {
      {"mini_omni2.audio.hidden_size", &mini_omni2_hparams::audio_hidden, 1, 16384},
      {"mini_omni2.audio.num_layers", &mini_omni2_hparams::audio_layers, 1, 256},
      {"mini_omni2.audio.num_heads", &mini_omni2_hparams::audio_heads, 1, 1024},
      {"mini_omni2.audio.intermediate_size", &mini_omni2_hparams::audio_ffn, 1, 1u << 20},
      {"mini_omni2.audio.num_mel_bins", &mini_omni2_hparams::n_mels, 1, 1024},
      {"mini_omni2.audio.max_position_embeddings", &mini_omni2_hparams::audio_max_pos, 1, 1u << 20},
      {"mini_omni2.adapter.input_dim", &mini_omni2_hparams::adapter_in, 1, 1u << 20},
      {"mini_omni2.adapter.intermediate_size", &mini_omni2_hparams::adapter_inter, 1, 1u << 20},
      {"mini_omni2.adapter.output_dim", &mini_omni2_hparams::adapter_out, 1, 1u << 20},
      {"mini_omni2.llm.hidden_size", &mini_omni2_hparams::llm_hidden, 1, 65536},
      {"mini_omni2.llm.num_layers", &mini_omni2_hparams::llm_layers, 1, 256},
      {"mini_omni2.llm.num_heads", &mini_omni2_hparams::llm_heads, 1, 1024},
      {"mini_omni2.llm.num_kv_heads", &mini_omni2_hparams::llm_kv_heads, 1, 1024},
      {"mini_omni2.llm.intermediate_size", &mini_omni2_hparams::llm_ffn, 1, 1u << 20},
      {"mini_omni2.llm.vocab_size", &mini_omni2_hparams::llm_vocab, 1, 1u << 24},
      {"mini_omni2.llm.max_position_embeddings", &mini_omni2_hparams::llm_max_pos, 1, 1u << 24},
      {"mini_omni2.llm.rope_base", &mini_omni2_hparams::rope_base, 0, 1u << 30},
      {"mini_omni2.text_vocab_size", &mini_omni2_hparams::text_vocab, 1, 1u << 24},
      {"mini_omni2.audio_vocab_size", &mini_omni2_hparams::audio_vocab, 1, 1u << 24},
  };
  bool ok = true;
  // The read stands left of the && so that it runs even after an earlier key has failed; swapping
  // the operands would stop at the first bad key and hide the others.
  for (const Key& k : keys) ok = core_gguf::kv_ranged(g, k.name, k.lo, k.hi, hp.*k.field, kMoTag) && ok;
  hp.rms_eps = core_gguf::kv_f32(g, "mini_omni2.llm.rms_norm_eps", hp.rms_eps);
  if (!core_gguf::check_float_range(kMoTag, "mini_omni2.llm.rms_norm_eps", hp.rms_eps, 0.0f, false, 1.0f)) ok = false;
  hp.tie_word_embeddings = core_gguf::kv_bool(g, "mini_omni2.tie_word_embeddings", hp.tie_word_embeddings);
  if (!ok) return false;
  // The division truncates, so multiplying back exposes a remainder: width 10 with 4 heads gives
  // 2, and 2 * 4 = 8 is not 10. The return above keeps head counts that failed their range check
  // away from the divisor.
  hp.audio_head_dim = hp.audio_hidden / hp.audio_heads;
  hp.llm_head_dim = hp.llm_hidden / hp.llm_heads;
  if (hp.audio_head_dim * hp.audio_heads != hp.audio_hidden) {
    std::fprintf(stderr, "mini_omni2: %d audio heads do not divide the width %d\n", hp.audio_heads, hp.audio_hidden);
    return false;
  }
  if (hp.llm_head_dim * hp.llm_heads != hp.llm_hidden) {
    std::fprintf(stderr, "mini_omni2: %d llm heads do not divide the width %d\n", hp.llm_heads, hp.llm_hidden);
    return false;
  }
  return true;
}

// Builds a layer's tensor name: prefix "audio.blk.", index 3 and suffix "attn_q.weight" give
// "audio.blk.3.attn_q.weight". The prefix carries its own trailing dot.
std::string blk(const char* prefix, int32_t i, const char* suffix) {
  return std::string(prefix) + std::to_string(i) + "." + suffix;
}

// The language model's layer tensors, below "llm.blk.<i>.".
constexpr orvikasr::core_llm::LayerNames kLlmLayer = {
    .attn_norm = "attn_norm.weight",
    .q = "attn_q.weight",
    .q_bias = "attn_q.bias",
    .k = "attn_k.weight",
    .k_bias = "attn_k.bias",
    .v = "attn_v.weight",
    .v_bias = "attn_v.bias",
    .out = "attn_out.weight",
    .ffn_norm = "ffn_norm.weight",
    .gate = "ffn.gate.weight",
    .up = "ffn.up.weight",
    .down = "ffn.down.weight",
};

// Binds and checks every tensor the graphs read.
bool bind(mini_omni2_context& c) {
  const mini_omni2_hparams& hp = c.hp;
  bool ok = true;
  const int64_t A = hp.audio_hidden, M = hp.n_mels, D = hp.llm_hidden;
  // Shapes are in ggml order, fastest dimension first: {3, M, A} is a kernel 3 wide that takes M
  // mel channels to A encoder channels.
  c.conv1_w = need(c, "audio.conv1.weight", {3, M, A}, TensorUse::kConvKernel, ok);
  c.conv1_b = need(c, "audio.conv1.bias", {A}, TensorUse::kElementwise, ok);
  c.conv2_w = need(c, "audio.conv2.weight", {3, A, A}, TensorUse::kConvKernel, ok);
  c.conv2_b = need(c, "audio.conv2.bias", {A}, TensorUse::kElementwise, ok);
  // The row count fixes the longest sequence the encoder can position; mini_omni2_run_encoder cuts
  // its frames to the same limit.
  c.pos_emb = need(c, "audio.positional_embedding", {A, hp.audio_max_pos}, TensorUse::kConvKernel, ok);
  c.norm_w = need(c, "audio.norm.weight", {A}, TensorUse::kElementwise, ok);
  c.norm_b = may(c, "audio.norm.bias", {A}, TensorUse::kElementwise, ok);
  c.mel_filters = need(c, "audio.mel_filters", {kBins, M}, TensorUse::kElementwise, ok);
  ggml_tensor* win = find(c, "audio.mel_window");
  // The window length is taken from the tensor itself, so the shape check cannot bound it; the
  // explicit range 1 to 400 does. When the tensor is missing, need reports it and the range
  // message is skipped.
  const int64_t wl = win != nullptr ? win->ne[0] : 0;
  c.mel_window = need(c, "audio.mel_window", {wl}, TensorUse::kElementwise, ok);
  if (win != nullptr && (wl < 1 || wl > kNfft)) {
    std::fprintf(stderr, "mini_omni2: tensor 'audio.mel_window' holds %lld values, not 1 .. %d\n",
                 static_cast<long long>(wl), kNfft);
    ok = false;
  }
  if (!ok) return false;
  c.audio_layers.resize(static_cast<size_t>(hp.audio_layers));
  for (int32_t i = 0; i < hp.audio_layers; ++i) {
    orvikasr::core_audio_encoder::Layer& l = c.audio_layers[static_cast<size_t>(i)];
    auto n = [&](const char* s) { return blk("audio.blk.", i, s); };
    l.attn_norm_w = need(c, n("attn_norm.weight"), {A}, TensorUse::kElementwise, ok);
    l.attn_norm_b = may(c, n("attn_norm.bias"), {A}, TensorUse::kElementwise, ok);
    l.q_w = need(c, n("attn_q.weight"), {A, A}, TensorUse::kMatrix, ok);
    l.q_b = may(c, n("attn_q.bias"), {A}, TensorUse::kElementwise, ok);
    l.k_w = need(c, n("attn_k.weight"), {A, A}, TensorUse::kMatrix, ok);
    l.v_w = need(c, n("attn_v.weight"), {A, A}, TensorUse::kMatrix, ok);
    l.v_b = may(c, n("attn_v.bias"), {A}, TensorUse::kElementwise, ok);
    l.out_w = need(c, n("attn_out.weight"), {A, A}, TensorUse::kMatrix, ok);
    l.out_b = may(c, n("attn_out.bias"), {A}, TensorUse::kElementwise, ok);
    l.ffn_norm_w = need(c, n("ffn_norm.weight"), {A}, TensorUse::kElementwise, ok);
    l.ffn_norm_b = may(c, n("ffn_norm.bias"), {A}, TensorUse::kElementwise, ok);
    ggml_tensor* up = find(c, n("ffn.up.weight"));
    // The feed-forward width comes from the up matrix, and the up bias and the down matrix must
    // then agree with it. If the up matrix is missing, F is 0 and need reports the absence.
    const int64_t F = up != nullptr ? up->ne[1] : 0;
    l.up_w = need(c, n("ffn.up.weight"), {A, F}, TensorUse::kMatrix, ok);
    l.up_b = may(c, n("ffn.up.bias"), {F}, TensorUse::kElementwise, ok);
    l.down_w = need(c, n("ffn.down.weight"), {F, A}, TensorUse::kMatrix, ok);
    l.down_b = may(c, n("ffn.down.bias"), {A}, TensorUse::kElementwise, ok);
    // Stopping at the first faulty layer keeps a wrong file from printing the same complaints for
    // every layer.
    if (!ok) return false;
  }
  ggml_tensor* fc1 = find(c, "adapter.fc_1.weight");
  // The adapter's inner width is read from fc_1. fc_2 must share it because the two outputs are
  // multiplied element by element, and proj must end at the decoder width D because its rows
  // replace token embeddings.
  const int64_t I = fc1 != nullptr ? fc1->ne[1] : 0;
  c.fc1 = need(c, "adapter.fc_1.weight", {A, I}, TensorUse::kMatrix, ok);
  c.fc2 = need(c, "adapter.fc_2.weight", {A, I}, TensorUse::kMatrix, ok);
  c.proj = need(c, "adapter.proj.weight", {I, D}, TensorUse::kMatrix, ok);
  if (!ok) return false;

  orvikasr::core_audio_llm::Core& k = c.core;
  k.layers.resize(static_cast<size_t>(hp.llm_layers));
  for (int32_t i = 0; i < hp.llm_layers; ++i) {
    orvikasr::core_llm::Layer& l = k.layers[static_cast<size_t>(i)];
    // The lookup gives null for a missing name without a message, so binding by itself does not
    // prove a layer complete; check_model runs on the assembled model further down.
    orvikasr::core_llm::bind_layer(l, kLlmLayer, [&](const char* s) { return find(c, blk("llm.blk.", i, s)); });
  }
  // The head is the embedding only when the file says the two are tied.
  k.embd = find(c, "llm.token_embd.weight");
  k.final_norm = find(c, "llm.output_norm.weight");
  k.output = find(c, "lm_head.weight");
  if (k.output == nullptr && hp.tie_word_embeddings) k.output = k.embd;
  // The embedding's row count is dereferenced below, so its absence has to end the load here.
  for (const char* name : {"llm.token_embd.weight", "llm.output_norm.weight"}) {
    if (find(c, name) == nullptr) {
      std::fprintf(stderr, "mini_omni2: tensor '%s' not found\n", name);
      return false;
    }
  }
  if (k.output == nullptr) {
    std::fprintf(stderr, "mini_omni2: tensor 'lm_head.weight' not found and the embeddings are not tied\n");
    return false;
  }
  k.shape = orvikasr::core_llm::shape_of(hp.llm_hidden, hp.llm_heads, hp.llm_kv_heads, hp.llm_head_dim, hp.llm_max_pos,
                                         static_cast<float>(hp.rope_base), hp.rms_eps);
  k.shape.rope_mode = GGML_ROPE_TYPE_NEOX;
  // Taken only after the layers, embedding, norm, head and shape have been filled in, since the
  // model is put together from them.
  c.llm = k.model();
  const orvikasr::core_llm::Model& m = c.llm;
  if (!orvikasr::core_llm::check_model(m, kMoTag)) return false;
  // Every id the prompt and the decoding feed is an embedding row; the text
  // head lies within the logits.
  if (m.token_embd->ne[1] <= kMaxFixedId) {
    std::fprintf(stderr, "mini_omni2: the prompt's ids reach %d but llm.token_embd.weight has %lld rows\n", kMaxFixedId,
                 static_cast<long long>(m.token_embd->ne[1]));
    return false;
  }
  // Transcription scans the first text_vocab scores of a row, so a larger value would read past
  // the end of the logits.
  const int32_t width = orvikasr::core_llm::n_vocab(m);
  if (hp.text_vocab > width) {
    std::fprintf(stderr, "mini_omni2: mini_omni2.text_vocab_size %d exceeds the %d logits\n", hp.text_vocab, width);
    return false;
  }
  return true;
}

// The copy is malloc'ed because it travels out through the C functions, whose callers release it
// with free. The size is counted in floats, so the tensor must be F32. Null means the allocation
// failed.
float* copy_out(ggml_tensor* t) {
  const size_t n = static_cast<size_t>(ggml_nelements(t));
  auto* out = static_cast<float*>(std::malloc(n * sizeof(float)));
  if (out != nullptr) ggml_backend_tensor_get(t, out, 0, n * sizeof(float));
  return out;
}

// One graph over the scheduler: the input set, the output copied out.
float* run_graph(mini_omni2_context& c, ggml_cgraph* gf, ggml_tensor* in, const float* data, ggml_tensor* out) {
  ggml_backend_sched_t sched = c.core.sched.get();
  // Drops the placement left by the previous graph, so the encoder, adapter and decoder can take
  // turns on one scheduler.
  ggml_backend_sched_reset(sched);
  if (!orvikasr::core_sched::alloc_graph(sched, gf)) return nullptr;
  // The input has no memory until the graph is allocated, so the data can only be written now. The
  // caller's array must hold the full ggml_nbytes(in).
  ggml_backend_tensor_set(in, data, 0, ggml_nbytes(in));
  float* res = nullptr;
  // The output is copied before the reset below, which gives up the graph's allocation. A failed
  // computation leaves res null and still reaches that reset.
  if (c.core.compute_allocated(gf)) res = copy_out(out);
  ggml_backend_sched_reset(sched);
  return res;
}

using core_graph_ops::as_f32;

bool bench_enabled() {
  // The static is initialised once, on the first call; changing the variable later in the process
  // has no effect.
  static const bool on = orvikasr_env::get_flag("ORVIKASR_MINI_OMNI2_BENCH", "MINI_OMNI2_BENCH");
  return on;
}

// Times its own lifetime: the clock starts at construction and the line is printed at destruction,
// so the braces around a stage set what is measured. Early returns are timed too.
struct BenchScope {
  const char* name;
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  explicit BenchScope(const char* n) : name(n) {}
  ~BenchScope() {
    if (!bench_enabled()) return;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "  mini_omni2_bench: %-22s %.2f ms\n", name, ms);
  }
};

}  // namespace

// Direct transform of n real samples into n interleaved real and imaginary pairs, so out must hold
// 2n floats. Sums run in double and are narrowed at the end. It has the form the mel code takes as
// its transform callback.
void dft(const float* in, int n, float* out) {
  // cos and sin of 2 pi m / n for every residue m: the terms of bin k at
  // sample j use the residue k j mod n.
  thread_local std::vector<double> cs, sn;
  // The tables are kept per thread and rebuilt only when the length changes, so the many frames of
  // one mel, all 400 long, share a single set of sines and cosines without locking.
  if (static_cast<int>(cs.size()) != n) {
    cs.resize(static_cast<size_t>(n));
    sn.resize(static_cast<size_t>(n));
    for (int m = 0; m < n; ++m) {
      const double a = 2.0 * M_PI * m / n;
      cs[static_cast<size_t>(m)] = std::cos(a);
      sn[static_cast<size_t>(m)] = std::sin(a);
    }
  }
  for (int k = 0; k <= n / 2; ++k) {
    double re = 0.0, im = 0.0;
    int idx = 0;
    for (int j = 0; j < n; ++j) {
      re += in[j] * cs[static_cast<size_t>(idx)];
      im -= in[j] * sn[static_cast<size_t>(idx)];
      // Keeps idx equal to k * j mod n without multiplying. As k is at most n / 2, one subtraction
      // is enough: for n = 400 and k = 150 the residues run 0, 150, 300, then 450 - 400 = 50.
      idx += k;
      if (idx >= n) idx -= n;
    }
    out[2 * k] = static_cast<float>(re);
    out[2 * k + 1] = static_cast<float>(im);
  }
  // For real input these bins only mirror the lower ones, so they are not computed; zeroing them
  // leaves no part of the buffer undefined.
  for (int k = n / 2 + 1; k < n; ++k) {
    out[2 * k] = 0.0f;
    out[2 * k + 1] = 0.0f;
  }
}

// Counts the encoder frames that cover real audio, at 20 ms each plus one. 16000 samples are 1000
// ms, so 50 + 1 = 51 frames. A full 480000 samples would give 1501, and the minimum then holds the
// count to what the encoder produced.
int32_t audio_frames(int64_t n_samples, int32_t encoder_frames) {
  const double by_time = std::trunc(static_cast<double>(n_samples) / 16000.0 * 1000.0 / 20.0) + 1.0;
  return static_cast<int32_t>(std::min<double>(encoder_frames, by_time));
}

// Returns eight id lists of equal length T + 3, so position i means the same step in each. The T
// pads sit at positions 1 to T, where the adapter rows later go. With T = 2 an audio stream reads
// base + 2, base + 1, base + 1, base, base + 1.
std::vector<std::vector<int32_t>> prompt_streams(int32_t T) {
  std::vector<std::vector<int32_t>> s(8);
  for (int32_t j = 0; j < 7; ++j) {
    // Each audio stream has its own id range, kAudioStride apart; the small offsets added below
    // pick the special ids within it.
    const int32_t base = kAudioBase + kAudioStride * j;
    std::vector<int32_t>& ids = s[static_cast<size_t>(j)];
    ids.push_back(base + 2);
    ids.insert(ids.end(), static_cast<size_t>(T), base + 1);
    ids.push_back(base);
    ids.push_back(base + 1);
  }
  std::vector<int32_t>& text = s[7];
  text.push_back(kTextOpen);
  text.insert(text.end(), static_cast<size_t>(T), kTextPad);
  text.push_back(kStop);
  text.push_back(kTextClose);
  return s;
}

// With 100 rows and a prompt of 98 the limit is 3: tokens one and two are fed at rows 98 and 99,
// and the third is read but never fed. A prompt that exactly fills the cache still gets one token,
// and a negative result is raised to 0.
int32_t token_budget(int32_t budget, int32_t P, int32_t rows) {
  // The k-th token after the prefill is fed at P + k - 1: the last one the
  // cache can take is rows - 1, so at most rows - P + 1 tokens.
  return std::max(0, std::min(budget, rows - P + 1));
}

// Picks an index below count, or -1 when there is nothing to pick from; the decoding step treats a
// negative id as failure.
int32_t sample_token(const float* logits, int32_t count, float temperature) {
  if (count <= 0) return -1;
  // Written as a negation so that a NaN temperature also takes the greedy branch. Among equal
  // scores the lowest index wins, because the comparison is strict.
  if (!(temperature > 0.0f)) {
    int32_t best = 0;
    for (int32_t i = 1; i < count; ++i) {
      if (logits[i] > logits[best]) best = i;
    }
    return best;
  }
  // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow on large scores:
  // 1000 and 998 at temperature 1 become 1 and about 0.135. The ratios, and so the probabilities,
  // do not change.
  const float mx = *std::max_element(logits, logits + count);
  std::vector<double> p(static_cast<size_t>(count));
  double sum = 0.0;
  for (int32_t i = 0; i < count; ++i) {
    p[static_cast<size_t>(i)] = std::exp((logits[i] - mx) / temperature);
    sum += p[static_cast<size_t>(i)];
  }
  // The draw uses std::rand, whose state is shared by the whole process, so the results depend on
  // its seed and on other callers.
  const double r = static_cast<double>(std::rand()) / 2147483648.0;
  double run = 0.0;
  for (int32_t i = 0; i < count; ++i) {
    run += p[static_cast<size_t>(i)] / sum;
    if (run >= r) return i;
  }
  // Rounding can leave the running sum slightly below 1 and below r; the last index takes that
  // remainder.
  return count - 1;
}

// Only the ids before the first kStop are turned into text, so the result is the same whether or
// not the decoding loop leaves the stop id in its list.
std::string tokens_to_text(const mini_omni2_context& ctx, const std::vector<int32_t>& ids) {
  size_t n = 0;
  while (n < ids.size() && ids[n] != kStop) ++n;
  return core_bpe::detokenize(ctx.tokens, ids.data(), n);
}

}  // namespace orvikasr::mini_omni2

namespace mo = orvikasr::mini_omni2;

mini_omni2_context_params mini_omni2_context_default_params() { return mini_omni2_context_params{}; }

mini_omni2_context* mini_omni2_init_from_file(const char* path, mini_omni2_context_params params) {
  if (path == nullptr) return nullptr;
  // Held by a unique_ptr until the end, so each early return below releases whatever has been
  // opened so far.
  auto c = std::make_unique<mini_omni2_context>();
  c->params = params;
  c->n_threads = params.n_threads < 1 ? 4 : params.n_threads;
  c->core.graph_nodes = mo::kMoGraphNodes;
  // A step or a lookup that cannot run gives null without a line.
  c->core.quiet_passes = true;
  if (!c->core.open(mo::kMoTag, c->n_threads, params.use_gpu, nullptr)) return nullptr;
  {
    gguf_context_ptr g = orvikasr::core_gguf::open_metadata(path);
    if (!g) {
      std::fprintf(stderr, "mini_omni2: failed to open '%s'\n", path);
      return nullptr;
    }
    if (!mo::read_hparams(g.get(), c->hp)) return nullptr;
    // Sized by the model's vocabulary, not by the list in the file, so each id below llm_vocab has
    // an entry. With a vocabulary of 5 and 3 pieces, ids 3 and 4 keep an empty string; surplus
    // pieces are dropped.
    c->tokens.assign(static_cast<size_t>(c->hp.llm_vocab), std::string());
    const int64_t ti = gguf_find_key(g.get(), "tokenizer.ggml.tokens");
    // The types are checked before the array is read as strings. A file without the key passes
    // this test and leaves the pieces empty.
    if (ti >= 0 &&
        (gguf_get_kv_type(g.get(), ti) != GGUF_TYPE_ARRAY || gguf_get_arr_type(g.get(), ti) != GGUF_TYPE_STRING)) {
      std::fprintf(stderr, "mini_omni2: tokenizer.ggml.tokens is not an array of strings\n");
      return nullptr;
    }
    const std::vector<std::string> pieces = orvikasr::core_gguf::kv_str_array(g.get(), "tokenizer.ggml.tokens");
    const size_t n = std::min(pieces.size(), c->tokens.size());
    for (size_t i = 0; i < n; ++i) c->tokens[i] = pieces[i];
  }
  // Has to precede bind, which looks its tensors up by name among the loaded weights.
  if (!c->core.load_weights(path)) {
    std::fprintf(stderr, "mini_omni2: failed to load weights from '%s'\n", path);
    return nullptr;
  }
  if (!mo::bind(*c)) return nullptr;
  if (!c->core.make_sched(mo::kMoGraphNodes)) return nullptr;
  if (params.verbosity > 0) {
    std::fprintf(stderr, "mini_omni2: loaded %d enc + %d llm layers, vocab %d\n", c->hp.audio_layers, c->hp.llm_layers,
                 c->hp.llm_vocab);
  }
  return c.release();
}

void mini_omni2_free(mini_omni2_context* ctx) { delete ctx; }

// A null text clears the stored one; a null context is ignored.
void mini_omni2_set_ask(mini_omni2_context* ctx, const char* text) {
  if (ctx != nullptr) ctx->ask = text != nullptr ? text : "";
}

void mini_omni2_set_max_new_tokens(mini_omni2_context* ctx, int32_t n) {
  // Zero and negative values are ignored and the earlier limit stays. The limit is read at each
  // transcription, so it can change between calls.
  if (ctx != nullptr && n > 0) ctx->max_new_tokens = n;
}

// Returns a malloc'ed block of n_mels rows, each holding one value per frame, for the caller to
// free. Both counts are optional outputs and are written only on success.
float* mini_omni2_compute_mel(mini_omni2_context* ctx, const float* samples, int32_t n, int32_t* out_n_mels,
                              int32_t* out_n_frames) {
  if (ctx == nullptr || samples == nullptr || n < 1) return nullptr;
  if (ctx->mel_filters == nullptr || ctx->mel_window == nullptr) {
    std::fprintf(stderr, "mini_omni2: mel_filters or mel_window not found\n");
    return nullptr;
  }
  const std::vector<float> fb = orvikasr::core_host_weights::tensor_floats(ctx->mel_filters);
  const std::vector<float> win = orvikasr::core_host_weights::tensor_floats(ctx->mel_window);
  if (fb.empty() || win.empty()) return nullptr;
  orvikasr::core_mel::Params p;
  p.n_fft = mo::kNfft;
  p.hop_length = mo::kHop;
  p.win_length = mo::kNfft;
  p.n_mels = ctx->hp.n_mels;
  p.log_base = 1;
  p.floor_mode = 1;
  p.magnitude = 0;
  p.norm_mode = 1;
  // The copy loop below depends on this layout: one bin's values over all frames lie next to each
  // other.
  p.mel_major = 1;
  p.fb_layout = orvikasr::core_mel::FbLayout::MelsFreqs;
  p.fb_double = 1;
  p.log_floor = 1e-10f;
  p.fixed_max = 1.5f;
  p.center = true;
  p.reflect_pad = true;
  p.preemph = 0.0f;
  p.drop_last_frame = false;
  p.even_frames = false;
  p.min_frames = 0;
  p.stack_frames = 1;
  p.n_threads = 0;
  int frames = 0;
  std::vector<float> mel = orvikasr::core_mel::compute(samples, n, win.data(), static_cast<int>(win.size()), fb.data(),
                                                       mo::kBins, mo::dft, p, frames);
  if (frames < 1 || mel.empty()) return nullptr;
  // Only whole hops count: the centred framing gives one frame more.
  const int keep = std::min(frames, n / mo::kHop);
  if (keep < 1) return nullptr;
  const int M = ctx->hp.n_mels;
  auto* out = static_cast<float*>(std::malloc(sizeof(float) * static_cast<size_t>(M) * static_cast<size_t>(keep)));
  if (out == nullptr) return nullptr;
  // Rows are copied one at a time because their strides differ: the source row is frames long and
  // the kept row only keep long. One large copy would shift each bin after the first.
  for (int m = 0; m < M; ++m) {
    std::memcpy(out + static_cast<size_t>(m) * keep, mel.data() + static_cast<size_t>(m) * frames,
                sizeof(float) * static_cast<size_t>(keep));
  }
  if (out_n_mels != nullptr) *out_n_mels = M;
  if (out_n_frames != nullptr) *out_n_frames = keep;
  return out;
}

// Returns T rows of audio_hidden values, malloc'ed, where T is the length after the convolutions
// and any cut, not the number of mel frames passed in.
float* mini_omni2_run_encoder(mini_omni2_context* ctx, const float* features, int32_t n_mels, int32_t n_frames,
                              int32_t* out_n, int32_t* out_width) {
  if (ctx == nullptr || features == nullptr || n_mels < 1 || n_frames < 1) return nullptr;
  if (n_mels != ctx->hp.n_mels) return nullptr;
  const mini_omni2_hparams& hp = ctx->hp;
  ggml_context_ptr gc = ctx->core.graph_context();
  ggml_context* g = gc.get();
  if (g == nullptr) return nullptr;
  ggml_cgraph* gf = ggml_new_graph_custom(g, mo::kMoGraphNodes, false);
  // Frames are the fast dimension, which matches the row order of mini_omni2_compute_mel, so the
  // features can be written in one piece.
  ggml_tensor* mel = ggml_new_tensor_2d(g, GGML_TYPE_F32, n_frames, n_mels);
  ggml_set_name(mel, "mel");
  ggml_set_input(mel);
  ggml_tensor* x = orvikasr::core_audio_encoder::conv1d_stem(
      g, mel, mo::as_f32(g, ctx->conv1_w), ctx->conv1_b, mo::as_f32(g, ctx->conv2_w), ctx->conv2_b, hp.audio_hidden);
  int64_t T = x->ne[1];
  // There is no position row past audio_max_pos, so later frames are dropped; out_n reports the
  // shortened length.
  if (T > hp.audio_max_pos) {
    T = hp.audio_max_pos;
    x = ggml_cont(g, ggml_view_2d(g, x, x->ne[0], T, x->nb[1], 0));
  }
  // A view of the first T position rows, so that a shorter input adds up with the table row for
  // row.
  ggml_tensor* pos = ggml_view_2d(g, ctx->pos_emb, hp.audio_hidden, T, ctx->pos_emb->nb[1], 0);
  x = ggml_add(g, x, mo::as_f32(g, pos));
  orvikasr::core_audio_encoder::Options o;
  o.head_dim = hp.audio_head_dim;
  o.n_heads = hp.audio_heads;
  o.eps = 1e-5f;
  o.attention = orvikasr::core_audio_encoder::Attention::kFlash;
  x = orvikasr::core_audio_encoder::layers(g, x, ctx->audio_layers.data(), ctx->audio_layers.size(), o);
  // Only the closing norm is passed and the remaining weights are null, so the width stays
  // audio_hidden, as reported to the caller below.
  x = orvikasr::core_audio_encoder::head(g, x, ctx->norm_w, ctx->norm_b, nullptr, nullptr, nullptr, nullptr, 1e-5f);
  ggml_set_name(x, "encoder_output");
  ggml_set_output(x);
  ggml_build_forward_expand(gf, x);
  float* out = mo::run_graph(*ctx, gf, mel, features, x);
  if (out == nullptr) return nullptr;
  if (out_n != nullptr) *out_n = static_cast<int32_t>(T);
  if (out_width != nullptr) *out_width = hp.audio_hidden;
  return out;
}

// Maps each encoder frame to one decoder-width row, so n rows go in and n come out. Frames do not
// influence each other, which lets the caller pass just the leading frames it needs.
float* mini_omni2_run_adapter(mini_omni2_context* ctx, const float* frames, int32_t n, int32_t width, int32_t* out_n,
                              int32_t* out_width) {
  if (ctx == nullptr || frames == nullptr || n < 1 || width < 1) return nullptr;
  if (width != ctx->fc1->ne[0]) return nullptr;
  ggml_context_ptr gc = ctx->core.graph_context();
  ggml_context* g = gc.get();
  if (g == nullptr) return nullptr;
  ggml_cgraph* gf = ggml_new_graph_custom(g, 256, false);
  ggml_tensor* in = ggml_new_tensor_2d(g, GGML_TYPE_F32, width, n);
  ggml_set_name(in, "enc_input");
  ggml_set_input(in);
  // A gated unit: the SiLU of one projection scales the other, element by element, before proj
  // brings the result to the output width.
  ggml_tensor* h = ggml_mul(g, ggml_silu(g, ggml_mul_mat(g, ctx->fc1, in)), ggml_mul_mat(g, ctx->fc2, in));
  ggml_tensor* y = ggml_mul_mat(g, ctx->proj, h);
  ggml_set_name(y, "adapter_output");
  ggml_set_output(y);
  ggml_build_forward_expand(gf, y);
  float* out = mo::run_graph(*ctx, gf, in, frames, y);
  if (out == nullptr) return nullptr;
  if (out_n != nullptr) *out_n = n;
  if (out_width != nullptr) *out_width = static_cast<int32_t>(y->ne[0]);
  return out;
}

// Returns 1 when a cache exists and 0 on failure. Only the call that creates the cache uses
// capacity; later calls keep the existing size, so callers must check kv.max_ctx themselves.
int32_t mini_omni2_kv_init(mini_omni2_context* ctx, int32_t capacity) {
  if (ctx == nullptr || capacity < 1) return 0;
  if (ctx->kv.buf != nullptr) return 1;
  if (!orvikasr::core_kv_cache::init(ctx->kv, "mini_omni2", ctx->core.main.get(), ctx->core.cpu_or_main(),
                                     ctx->hp.llm_head_dim, capacity, ctx->hp.llm_kv_heads, ctx->hp.llm_layers)) {
    // Nothing of a failed cache stays: the next call starts over.
    orvikasr::core_kv_cache::free(ctx->kv);
    std::fprintf(stderr, "mini_omni2: kv cache of %d rows cannot be allocated\n", capacity);
    return 0;
  }
  if (ctx->params.verbosity > 0) {
    std::fprintf(stderr, "mini_omni2: kv cache %zu MiB\n", (ggml_nbytes(ctx->kv.k) + ggml_nbytes(ctx->kv.v)) >> 20);
  }
  return 1;
}

// Runs n_tokens embedding rows through the decoder, placing them after the n_past rows already in
// the cache. The caller keeps that count: the prompt goes in at 0 and the next row at P. The
// logits returned are owned by the caller.
float* mini_omni2_run_llm_kv(mini_omni2_context* ctx, const float* embeddings, int32_t n_tokens, int32_t n_past,
                             int32_t* out_rows, int32_t* out_vocab) {
  if (ctx == nullptr || embeddings == nullptr || n_tokens < 1 || n_past < 0) return nullptr;
  // The cache is not created on demand here; mini_omni2_kv_init has to have succeeded first.
  if (ctx->kv.buf == nullptr) return nullptr;
  orvikasr::core_audio_llm::Core& k = ctx->core;
  return k.step_rows(embeddings, n_tokens, n_past, static_cast<uint32_t>(orvikasr::core_llm::n_vocab(k.model())),
                     out_rows, out_vocab);
}

namespace orvikasr::mini_omni2 {
namespace {

// The stage functions return malloc'ed buffers, so the smart pointer must call free; the default
// deleter would use delete.
struct Freer {
  void operator()(float* p) const { std::free(p); }
};
using Floats = std::unique_ptr<float, Freer>;

// The average of the eight decoding ids' rows; empty on failure.
std::vector<float> step_row(mini_omni2_context& c, int32_t last) {
  int32_t ids[8];
  // The seven audio streams always feed their pad id, the same base + 1 used in the prompt, so
  // only the text id changes from step to step.
  for (int32_t j = 0; j < 7; ++j) ids[j] = mo::kAudioBase + mo::kAudioStride * j + 1;
  ids[7] = last;
  Floats rows(c.core.embed_ids(ids, 8));
  if (!rows) return {};
  const int32_t D = c.hp.llm_hidden;
  std::vector<float> avg(static_cast<size_t>(D), 0.0f);
  for (int32_t j = 0; j < 8; ++j) {
    for (int32_t i = 0; i < D; ++i) avg[static_cast<size_t>(i)] += rows.get()[j * D + i];
  }
  // One eighth, the same scale as in the prompt; a different factor would put the decoded rows at
  // another magnitude than the prefilled ones.
  for (float& v : avg) v *= 0.125f;
  return avg;
}

}  // namespace
}  // namespace orvikasr::mini_omni2

char* mini_omni2_transcribe(mini_omni2_context* ctx, const float* samples, int32_t n) {
  if (ctx == nullptr || samples == nullptr || n < 1) return nullptr;
  mo::BenchScope total("total");
  // The encoder always sees a full 30 s: shorter audio is followed by zeros and samples past
  // 480000 are ignored.
  std::vector<float> window(mo::kWindow, 0.0f);
  std::copy(samples, samples + std::min(n, mo::kWindow), window.begin());
  int32_t M = 0, F = 0;
  mo::Floats mel;
  {
    mo::BenchScope b("mel");
    mel.reset(mini_omni2_compute_mel(ctx, window.data(), mo::kWindow, &M, &F));
  }
  if (!mel) return nullptr;
  int32_t E = 0, W = 0;
  mo::Floats enc;
  {
    mo::BenchScope b("encoder");
    enc.reset(mini_omni2_run_encoder(ctx, mel.get(), M, F, &E, &W));
  }
  if (!enc) return nullptr;
  // Counted from the real sample count, not from the padded window, so the padding's frames never
  // reach the decoder. A 2 s clip of 32000 samples keeps 100 + 1 = 101 frames.
  const int32_t T = mo::audio_frames(n, E);
  if (T < 1) return nullptr;
  int32_t An = 0, Aw = 0;
  mo::Floats ad;
  {
    mo::BenchScope b("adapter");
    ad.reset(mini_omni2_run_adapter(ctx, enc.get(), T, W, &An, &Aw));
  }
  if (!ad) return nullptr;
  const int32_t D = ctx->hp.llm_hidden;
  // The adapter rows are about to overwrite embedding rows of width D, so the widths must be
  // equal.
  if (Aw != D) return nullptr;
  // One id stands before the T pads and two after them, as prompt_streams lays them out.
  const int32_t P = T + 3;
  mo::BenchScope decode("prefill+decode");
  // Each stream embedded, the adapter rows over the audio streams' pads,
  // and the eight averaged.
  std::vector<float> prompt(static_cast<size_t>(P) * D, 0.0f);
  const std::vector<std::vector<int32_t>> streams = mo::prompt_streams(T);
  std::vector<size_t> audio_slots(static_cast<size_t>(T));
  // Slot t + 1 skips the opening id, so frame 0 lands on the first pad and frame T - 1 on the
  // last.
  for (int32_t t = 0; t < T; ++t) audio_slots[static_cast<size_t>(t)] = static_cast<size_t>(t) + 1;
  for (size_t s = 0; s < streams.size(); ++s) {
    mo::Floats rows(ctx->core.embed_ids(streams[s].data(), P));
    if (!rows) return nullptr;
    // The eighth stream carries text and keeps its own pad embeddings; the other seven all receive
    // the same audio rows.
    if (s < 7) orvikasr::core_audio_llm::splice_rows(rows.get(), audio_slots, ad.get(), static_cast<size_t>(D));
    for (size_t i = 0; i < prompt.size(); ++i) prompt[i] += rows.get()[i];
  }
  for (float& v : prompt) v *= 0.125f;
  // The cache outlives the call: the first transcription allocates it and later ones reuse it. The
  // check that follows therefore compares the prompt with the size really held, not with
  // cache_rows.
  if (mini_omni2_kv_init(ctx, ctx->cache_rows) == 0) return nullptr;
  if (ctx->kv.max_ctx < P) {
    std::fprintf(stderr, "mini_omni2: a prompt of %d rows does not fit the %d-row cache\n", P, ctx->kv.max_ctx);
    return nullptr;
  }
  // Wipes the previous transcription's keys and values before a new prompt is written from row 0.
  ggml_backend_buffer_clear(ctx->kv.buf.get(), 0);
  int32_t nv = 0;
  mo::Floats logits(mini_omni2_run_llm_kv(ctx, prompt.data(), P, 0, nullptr, &nv));
  if (!logits) return nullptr;
  const float temp = ctx->params.temperature;
  // Only the first text_vocab scores belong to text; the bound keeps ids from the rest of the row
  // from being chosen.
  const int32_t text_n = std::min(ctx->hp.text_vocab, nv);
  std::vector<int32_t> out;
  // Scores that are not finite choose no token: the text ends where it is.
  if (orvikasr::llm_logits_usable(logits.get(), text_n)) {
    // Each later step feeds the average of the audio pads and the last text
    // id, and reads the text head only.
    const int32_t budget = mo::token_budget(ctx->max_new_tokens, P, ctx->kv.max_ctx);
    // The first token comes from the prefill logits. After that the loop turns the last id into an
    // averaged row, runs it at the next cache position and chooses again, until kStop or the
    // budget. The paired score is a constant 0.0f, as no confidence is computed here.
    out = orvikasr::core_audio_llm::scored_greedy(
              ctx, {mo::sample_token(logits.get(), text_n, temp), 0.0f}, P, budget, text_n, "mini_omni2",
              [](mini_omni2_context* c, const int32_t* last, int32_t) -> float* {
                if (*last < 0) return nullptr;
                const std::vector<float> row = mo::step_row(*c, *last);
                // The vector dies when the lambda returns, so the row is handed over as a
                // malloc'ed copy; an empty row, meaning the embedding lookup failed, becomes null.
                return row.empty() ? nullptr : orvikasr::core_audio_llm::malloc_copy(row.data(), row.size());
              },
              [](mini_omni2_context* c, const float* row, int32_t n, int32_t at) {
                return mini_omni2_run_llm_kv(c, row, n, at, nullptr, nullptr);
              },
              [&](const float* l) { return std::pair<int32_t, float>(mo::sample_token(l, text_n, temp), 0.0f); },
              [](int32_t id) { return id == mo::kStop; })
              .ids;
  } else {
    // The id list stays empty on this path, so the text is built from no ids and the call does not
    // return early.
    orvikasr::llm_report_not_finite("mini_omni2", 0);
  }
  return orvikasr::core_audio_llm::c_copy(mo::tokens_to_text(*ctx, out));
}
