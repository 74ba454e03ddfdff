// Moonshine streaming: the model file and context, the causal front end on
// the host, the windowed encoder graph, and the decoder on the shared
// cross-attention step with greedy or beam decoding.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/blocks/audio_llm.h"
#include "core/blocks/audio_transformer_encoder.h"
#include "core/blocks/cross_decoder.h"
#include "core/blocks/seq2seq_layer_names.h"
#include "core/decoding/beam_decode.h"
#include "core/decoding/kv_cache.h"
#include "core/diagnostics/stage_timer.h"
#include "core/files/gguf_loader.h"
#include "core/files/host_weights.h"
#include "core/files/loader_frame.h"
#include "core/kernels/attention.h"
#include "core/kernels/graph_ops.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/context_params.h"
#include "core/runtime/env.h"
#include "core/runtime/gpu_backend.h"
#include "core/text/byte_token_list.h"
#include "core/transcript/token_result.h"
#include "families/moonshine_streaming/moonshine_streaming_impl.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"

namespace moonshine_streaming_model {

namespace core_gguf = orvikasr::core_gguf;
namespace core_xdec = orvikasr::core_xdec;
namespace core_audio_llm = orvikasr::core_audio_llm;
namespace core_frame = orvikasr::core_frame;
namespace core_seq2seq_names = orvikasr::core_seq2seq_names;

// Opens a GGUF speech model and turns 16-bit-rate-independent float samples into token ids,
// probabilities and text. Opening reads and checks the keys, loads and binds the tensors, then
// creates the scheduler and the token list. A transcription runs the front end in plain host
// loops, the encoder as one ggml graph with an attention window per layer, and the decoder token
// by token over a self-attention and a cross-attention cache. The context holds the weights, the
// scheduler, the last encoder graph and the decoder's scratch buffer, so calls on one context must
// not overlap.
constexpr const char* kTag = "moonshine_streaming";
// Node capacity of the encoder graph. The memory estimate and the graph creation in run_encoder
// have to use the same value; the scheduler is created with an equal 16384.
constexpr int kEncNodes = 16384;
// Layer counts come from the file. read_keys caps its window list just above this bound, so a huge
// count allocates little before check_keys refuses it.
constexpr uint32_t kMaxLayers = 256;

// Values of the model file, filled by read_keys. d_enc, d_dec and vocab default to 0, which the
// open function treats as a missing key and refuses; frame_len and n_rot are derived from other
// keys.
struct Hparams {
  uint32_t d_enc = 0, d_dec = 0, enc_layers = 0, dec_layers = 0, enc_heads = 0, dec_heads = 0, enc_kv = 0, dec_kv = 0,
           enc_ff = 0, dec_ff = 0, vocab = 0, bos = 1, eos = 2, max_pos = 4096, sample_rate = 16000, enc_hd = 0,
           dec_hd = 0;
  float rope_base = 10000.0f, rotary = 0.8f, frame_ms = 5.0f;
  uint32_t frame_len = 80;
  // Rotary dimensions per decoder head, truncated from rotary times dec_hd: 0.8 x 40 gives 32.
  int32_t n_rot = 0;
};

// The pre-norm encoder layer of the shared audio encoder's record (its
// biases of attention and norms stay null).
using EncLayer = orvikasr::core_audio_encoder::Layer;

}  // namespace moonshine_streaming_model

// Everything one opened model needs. The tensor pointers in enc, enc_norm, dec_layers and dec are
// borrowed from wl and die with it.
struct moonshine_streaming_context {
  moonshine_streaming_model::Hparams hp;
  // Frames to the left and to the right that a frame may attend to, one pair per encoder layer.
  std::vector<std::pair<uint32_t, uint32_t>> windows;
  orvikasr::core_gguf::WeightLoad wl;
  // Front end, converted to floats once.
  float gain = 1.0f;
  // Linear weights lie as frame_len values per output; convolution weights have the kernel index
  // running fastest, then the input channel, then the output channel.
  std::vector<float> lin_w, conv1_w, conv1_b, conv2_w, conv2_b;
  std::vector<moonshine_streaming_model::EncLayer> enc;
  ggml_tensor* enc_norm = nullptr;
  std::vector<orvikasr::core_xdec::Layer> dec_layers;
  // Its layers pointer refers to the storage of dec_layers, so that vector must not grow or shrink
  // once bind has run.
  orvikasr::core_xdec::Model dec;
  orvikasr::ByteTokenList tokenizer;
  ggml_backend_t cpu = nullptr;
  // Equal to cpu when no GPU backend is in use; gpu_owner holds a backend just in the other case.
  ggml_backend_t main = nullptr;
  bool gpu = false;
  ggml_backend_sched_t sched = nullptr;
  // Owners, released in this order: scheduler, weights, backends.
  ggml_backend_ptr cpu_owner;
  ggml_backend_ptr gpu_owner;
  ggml_backend_sched_ptr sched_owner;
  int32_t n_threads = 4;
  // From 1 on, progress lines go to stderr; from 2 on, sample values of the stages as well.
  int32_t verbosity = 1;
  int32_t beam = 1;
  ggml_context_ptr enc_ctx;  // the last encoder graph
  // Scratch memory lent to each decoder run through runner().
  std::vector<uint8_t> dec_meta;
};

namespace moonshine_streaming_model {

// A missing key keeps `def`; a key of another type than the member's
// refuses the file.
bool read_u32(const gguf_context* g, const std::string& key, uint32_t def, uint32_t& out) {
  out = def;
  return orvikasr::core_frame::read_u32(g, key.c_str(), orvikasr::core_frame::KeyTyping::kExact, out,
                                        "moonshine_streaming");
}

bool read_f32(const gguf_context* g, const std::string& key, float def, float& out) {
  out = def;
  return orvikasr::core_frame::read_f32(g, key.c_str(), orvikasr::core_frame::KeyTyping::kExact, out,
                                        "moonshine_streaming");
}

// Order matters here: the defaults of the key/value head counts and of the head sizes are computed
// from keys read further up. `ok &=` does not stop at a failure, so the remaining keys are still
// read.
bool read_keys(const gguf_context* g, moonshine_streaming_context* c) {
  Hparams& h = c->hp;
  const std::string p = "moonshine_streaming.";
  bool ok = true;
  ok &= read_u32(g, p + "encoder.embedding_length", 0, h.d_enc);
  ok &= read_u32(g, p + "decoder.embedding_length", 0, h.d_dec);
  ok &= read_u32(g, p + "encoder.block_count", 0, h.enc_layers);
  ok &= read_u32(g, p + "decoder.block_count", 0, h.dec_layers);
  ok &= read_u32(g, p + "encoder.attention.head_count", 0, h.enc_heads);
  ok &= read_u32(g, p + "decoder.attention.head_count", 0, h.dec_heads);
  ok &= read_u32(g, p + "encoder.attention.head_count_kv", h.enc_heads, h.enc_kv);
  ok &= read_u32(g, p + "decoder.attention.head_count_kv", h.dec_heads, h.dec_kv);
  ok &= read_u32(g, p + "encoder.feed_forward_length", 0, h.enc_ff);
  ok &= read_u32(g, p + "decoder.feed_forward_length", 0, h.dec_ff);
  ok &= read_u32(g, p + "vocab_size", 0, h.vocab);
  ok &= read_u32(g, p + "bos_token_id", 1, h.bos);
  ok &= read_u32(g, p + "eos_token_id", 2, h.eos);
  ok &= read_u32(g, p + "max_position_embeddings", 4096, h.max_pos);
  ok &= read_f32(g, p + "rope.freq_base", 10000.0f, h.rope_base);
  ok &= read_f32(g, p + "decoder.partial_rotary_factor", 0.8f, h.rotary);
  ok &= read_u32(g, p + "audio.sample_rate", 16000, h.sample_rate);
  ok &= read_f32(g, p + "audio.frame_ms", 5.0f, h.frame_ms);
  // Without a head_dim key the width is shared out among the heads, 320 / 8 = 40. The test keeps a
  // missing head count from dividing by zero; the result 0 is refused in check_keys.
  ok &= read_u32(g, p + "encoder.attention.head_dim", h.enc_heads > 0 ? h.d_enc / h.enc_heads : 0, h.enc_hd);
  ok &= read_u32(g, p + "decoder.attention.head_dim", h.dec_heads > 0 ? h.d_dec / h.dec_heads : 0, h.dec_hd);
  if (!ok) return false;
  // Milliseconds to samples: 5.0 x 16000 / 1000 = 80.
  const float fl = h.frame_ms * static_cast<float>(h.sample_rate) / 1000.0f;
  // Converting a float outside the range of uint32_t is undefined, so the range is tested first; a
  // bad value becomes 0, which check_keys refuses.
  h.frame_len = std::isfinite(fl) && fl >= 0.0f && fl < 1e9f ? static_cast<uint32_t>(fl) : 0;
  h.n_rot = static_cast<int32_t>(h.rotary * static_cast<float>(h.dec_hd));
  // At most 257 entries, whatever count the file claims. Layers without window keys keep 16 frames
  // left and 4 right.
  c->windows.assign(std::min(h.enc_layers, kMaxLayers + 1), {16u, 4u});
  for (uint32_t i = 0; i < c->windows.size(); ++i) {
    const std::string l = p + "encoder.layers." + std::to_string(i) + ".";
    ok &= read_u32(g, l + "window_left", 16, c->windows[i].first);
    ok &= read_u32(g, l + "window_right", 4, c->windows[i].second);
  }
  return ok;
}

// Runs before any weights are loaded and protects the code behind it: divisions by head counts,
// vectors sized by layer counts and the frame loop of the front end. An encoder with no layers
// passes; run_encoder then applies just the final norm.
bool check_keys(const Hparams& h) {
  auto refuse = [](const char* what) {
    std::fprintf(stderr, "moonshine_streaming: %s\n", what);
    return false;
  };
  if (h.enc_layers > kMaxLayers || h.dec_layers > kMaxLayers) return refuse("layer count above 256");
  if (h.dec_layers == 0) return refuse("a decoder without layers");
  if (h.enc_heads == 0 || h.dec_heads == 0 || h.enc_hd == 0 || h.dec_hd == 0) return refuse("attention without heads");
  // The zero test has to stand before the modulo. 8 heads with 2 key/value heads pass, 8 with 3 do
  // not.
  if (h.enc_kv == 0 || h.enc_heads % h.enc_kv != 0) return refuse("encoder key/value heads do not divide the heads");
  if (h.frame_len < 1 || h.frame_len > 16000) return refuse("audio frame length outside 1 .. 16000 samples");
  if (!std::isfinite(h.rotary) || h.rotary < 0.0f) return refuse("rotary share is not a finite value of 0 or more");
  return true;
}

// Tells the split loader which weights belong to the encoder. The embedder's tensors match too,
// though bind copies them to host floats for the front end.
bool is_encoder_tensor(const char* name, void*) { return std::strncmp(name, "encoder.", 8) == 0; }

// Looks up all tensors first, then checks types and shapes against the keys, then converts the
// front end's weights and fills the decoder record. Nothing may reach the graphs before it returns
// true, since they are built without further shape checks here.
bool bind(moonshine_streaming_context* c) {
  const auto& m = c->wl.tensors;
  const Hparams& h = c->hp;
  bool ok = true;
  // Records a miss and carries on, so that the other names are still looked up before the file is
  // refused.
  auto req = [&](const std::string& name) {
    ggml_tensor* t = core_gguf::require(m, name.c_str(), kTag);
    if (t == nullptr) ok = false;
    return t;
  };
  auto opt = [&](const std::string& name) { return core_gguf::try_get(m, name.c_str()); };
  ggml_tensor* log_k = req("encoder.embedder.log_k");
  ggml_tensor* lin = req("encoder.embedder.linear.weight");
  ggml_tensor* c1w = req("encoder.embedder.conv1.weight");
  ggml_tensor* c1b = req("encoder.embedder.conv1.bias");
  ggml_tensor* c2w = req("encoder.embedder.conv2.weight");
  ggml_tensor* c2b = req("encoder.embedder.conv2.bias");
  // The feed-forward biases may be absent.
  core_frame::Binder enc{m, kTag};
  core_audio_llm::bind_encoder(enc, c->enc, h.enc_layers, core_seq2seq_names::kEncoderPrefix,
                               core_seq2seq_names::kEncoderSuffixes, core_seq2seq_names::kEncoderBiases);
  // The binder keeps its own flag for missing encoder tensors, which has to be merged before the
  // pointers are used.
  ok = ok && !enc.missing;
  c->enc_norm = req("encoder.output_norm.weight");
  core_xdec::Model& d = c->dec;
  d.embed = req("decoder.embed_tokens.weight");
  d.cross_pos = opt("decoder.pos_emb.weight");
  d.cross_proj = opt("decoder.enc_proj.weight");
  d.final_norm_w = req("decoder.output_norm.weight");
  d.head_w = req("decoder.output.weight");
  core_xdec::bind_layers(c->dec_layers, h.dec_layers, core_seq2seq_names::kDecoderPrefix,
                         core_seq2seq_names::kDecoderRoles,
                         [&](const std::string& name, bool optional) { return optional ? opt(name) : req(name); });
  // The shape checks below read through the required pointers, so a missing tensor has to end the
  // function here.
  if (!ok) return false;
  using U = core_gguf::TensorUse;
  const int64_t de = h.d_enc, fl = h.frame_len;
  // Attention widths come from the head size, which has a key of its own, so they may differ from
  // d_enc. With 8 heads, 2 key/value heads and size 40, eq is 320 and ekv 80.
  const int64_t eq = static_cast<int64_t>(h.enc_heads) * h.enc_hd, ekv = static_cast<int64_t>(h.enc_kv) * h.enc_hd;
  auto f32 = [&](const ggml_tensor* t, std::initializer_list<int64_t> ne) {
    return core_gguf::check_tensor_type(t, U::kElementwise, kTag) && core_gguf::check_tensor_shape(t, ne, kTag);
  };
  auto host = [&](const ggml_tensor* t, std::initializer_list<int64_t> ne) {
    return core_gguf::check_tensor_type(t, U::kHostFloats, kTag) && core_gguf::check_tensor_shape(t, ne, kTag);
  };
  auto mat = [&](const ggml_tensor* t, int64_t in, int64_t out) {
    return core_gguf::check_tensor_type(t, U::kMatrix, kTag) && core_gguf::check_tensor_shape(t, {in, out}, kTag);
  };
  // An absent optional bias counts as correct.
  auto vec = [&](const ggml_tensor* t, int64_t n) { return t == nullptr || f32(t, {n}); };
  // ggml lists the fastest dimension first: {5, de, 2 * de} is kernel, input channels, output
  // channels, the layout causal_conv indexes by hand.
  if (!f32(log_k, {1}) || !host(lin, {fl, de}) || !host(c1w, {5, de, 2 * de}) || !f32(c1b, {2 * de}) ||
      !host(c2w, {5, 2 * de, de}) || !f32(c2b, {de}) || !f32(c->enc_norm, {de})) {
    return false;
  }
  for (const EncLayer& L : c->enc) {
    // The inner feed-forward width is taken from up_w itself; up_b and down_w have to agree with
    // it.
    if (!f32(L.attn_norm_w, {de}) || !mat(L.q_w, de, eq) || !mat(L.k_w, de, ekv) || !mat(L.v_w, de, ekv) ||
        !mat(L.out_w, eq, de) || !f32(L.ffn_norm_w, {de}) || !mat(L.up_w, de, L.up_w->ne[1]) ||
        !vec(L.up_b, L.up_w->ne[1]) || !mat(L.down_w, L.up_w->ne[1], de) || !vec(L.down_b, de)) {
      return false;
    }
  }
  std::vector<float> lk = orvikasr::core_host_weights::tensor_floats(log_k);
  // The file stores the logarithm of the gain: 0 means a gain of 1, and the gain is above zero for
  // ordinary values.
  c->gain = std::exp(lk.empty() ? 0.0f : lk[0]);
  // The front end runs in host loops, so its weights are copied out of the backend's memory once,
  // whichever backend holds them.
  c->lin_w = orvikasr::core_host_weights::tensor_floats(lin);
  c->conv1_w = orvikasr::core_host_weights::tensor_floats(c1w);
  c->conv1_b = orvikasr::core_host_weights::tensor_floats(c1b);
  c->conv2_w = orvikasr::core_host_weights::tensor_floats(c2w);
  c->conv2_b = orvikasr::core_host_weights::tensor_floats(c2b);
  // Taken after bind_layers has filled the vector; a later resize would leave this pointer
  // dangling.
  d.layers = c->dec_layers.data();
  d.n_layers = c->dec_layers.size();
  d.d_model = static_cast<int32_t>(h.d_dec);
  d.n_heads = static_cast<int32_t>(h.dec_heads);
  d.head_dim = static_cast<int32_t>(h.dec_hd);
  d.n_kv_heads = static_cast<int32_t>(h.dec_kv);
  d.rope_dims = h.n_rot;
  d.rope_base = h.rope_base;
  d.eps = 1e-5f;
  d.act = core_xdec::Activation::kSiluGated;
  d.cross_type = GGML_TYPE_F32;
  // Width of the frames the cross-attention sees: the projection's output rows if there is a
  // projection, otherwise the encoder's own width.
  d.enc_dim = d.cross_proj != nullptr ? static_cast<int32_t>(d.cross_proj->ne[1]) : static_cast<int32_t>(de);
  if (d.cross_proj != nullptr && d.cross_proj->ne[0] != de) {
    // The mismatch is already known; the call is there for its message, and its result is not
    // needed.
    core_gguf::check_tensor_shape(d.cross_proj, {de, d.cross_proj->ne[1]}, kTag);
    return false;
  }
  if (d.cross_proj == nullptr && d.cross_pos != nullptr && d.cross_pos->ne[0] != de) {
    core_gguf::check_tensor_shape(d.cross_pos, {de, d.cross_pos->ne[1]}, kTag);
    return false;
  }
  if (!core_xdec::check_model(d, kTag, 0)) return false;
  for (const core_xdec::Layer& L : c->dec_layers) {
    // The gated activation needs two halves, gate and value, from one matrix, hence twice the key:
    // a dec_ff of 1280 asks for 2560 rows.
    if (L.ff_in_w->ne[1] != 2 * static_cast<int64_t>(h.dec_ff)) {
      std::fprintf(stderr, "moonshine_streaming: tensor '%s' has %lld rows, the key says 2 x %u\n",
                   ggml_get_name(L.ff_in_w), static_cast<long long>(L.ff_in_w->ne[1]), h.dec_ff);
      return false;
    }
  }
  // Fewer tokens than output rows are fine, because step cuts the logits to vocab. More would make
  // that resize append zero logits for ids the head has no row for.
  if (static_cast<int64_t>(h.vocab) > core_xdec::n_vocab(d)) {
    std::fprintf(stderr, "moonshine_streaming: vocab_size %u exceeds the %d rows of '%s'\n", h.vocab,
                 core_xdec::n_vocab(d), ggml_get_name(d.head_w));
    return false;
  }
  // Decoding starts by feeding bos, so it has to name an existing embedding row.
  if (static_cast<int64_t>(h.bos) >= d.embed->ne[1]) {
    std::fprintf(stderr, "moonshine_streaming: bos_token_id %u lies past the %lld embedding rows\n", h.bos,
                 static_cast<long long>(d.embed->ne[1]));
    return false;
  }
  return true;
}

// Accepts null and half-built contexts, so init uses it on its failure paths. Default destruction
// would release wl after the backend owners, because it is declared above them; here the graph and
// the scheduler go first, then the weights, then the backends their buffers came from.
void free_context(moonshine_streaming_context* c) {
  if (c == nullptr) return;
  c->enc_ctx.reset();
  c->sched_owner.reset();
  c->wl = core_gguf::WeightLoad{};
  c->gpu_owner.reset();
  c->cpu_owner.reset();
  delete c;
}

bool bench_on() {
  // Evaluated once per process, at the first call; changing the variable later has no effect.
  static const bool on = orvikasr::orvikasr_env::truth(
      orvikasr::orvikasr_env::get("ORVIKASR_MOONSHINE_STREAM_BENCH", "MOONSHINE_STREAM_BENCH"),
      orvikasr::orvikasr_env::Rule::kFirstCharNotZero);
  return on;
}

// Times one stage under the scope that holds it, which is why transcribe_impl opens separate
// blocks for the front end and the encoder.
struct Stage : orvikasr::core_stage_timer::Timer {
  explicit Stage(const char* stage) : Timer(bench_on, "moonshine_stream_bench", stage) {}
};

// Strongly negative input stays finite: at u = -100 the exponential overflows to infinity and the
// quotient becomes -0.
float silu(float u) { return u / (1.0f + std::exp(-u)); }

// Causal kernel-5, stride-2 convolution over rows of `cin` values with four
// zero rows in front; rows of `cout` values.
std::vector<float> causal_conv(const std::vector<float>& in, int32_t n_in, int32_t cin, int32_t cout, int32_t n_out,
                               const std::vector<float>& w, const std::vector<float>& b, bool act) {
  std::vector<float> out(static_cast<size_t>(n_out) * cout);
  for (int32_t t = 0; t < n_out; ++t) {
    for (int32_t c = 0; c < cout; ++c) {
      float acc = b[static_cast<size_t>(c)];
      for (int32_t j = 0; j < 5; ++j) {
        // Output t reads input rows 2t - 4 to 2t, never a later one: t = 0 covers rows -4 to 0, t
        // = 1 rows -2 to 2.
        const int32_t row = 2 * t + j - 4;
        // Skipping a row has the same effect as adding zeros, so the four leading zero rows are
        // never stored.
        if (row < 0 || row >= n_in) continue;
        const float* x = in.data() + static_cast<size_t>(row) * cin;
        // The weight for output c, input i and tap j lies at (c * cin + i) * 5 + j, so the inner
        // loop walks the inputs in strides of 5.
        const float* wk = w.data() + (static_cast<size_t>(c) * cin) * 5 + j;
        for (int32_t i = 0; i < cin; ++i) acc += wk[static_cast<size_t>(i) * 5] * x[i];
      }
      out[static_cast<size_t>(t) * cout + c] = act ? silu(acc) : acc;
    }
  }
  return out;
}

// For the two variables, being set is enough; their content is not looked at here. They are read
// again at each encoder run, unlike the switch in bench_on.
bool debug_flag(const moonshine_streaming_context* c) {
  if (c->verbosity >= 2) return true;
  if (orvikasr::orvikasr_env::value("ORVIKASR_MOONSHINE_STREAMING_BENCH") != nullptr) return true;
  if (orvikasr::orvikasr_env::value("MOONSHINE_STREAMING_BENCH") != nullptr) {
    orvikasr::orvikasr_env::warn_deprecated("MOONSHINE_STREAMING_BENCH", "ORVIKASR_MOONSHINE_STREAMING_BENCH");
    return true;
  }
  return false;
}

// `fmt` must hold exactly eight floating-point conversions; places past the end of `v` print as 0.
void print8(const char* fmt, const std::vector<float>& v) {
  float a[8] = {};
  for (size_t i = 0; i < 8 && i < v.size(); ++i) a[i] = v[i];
  std::fprintf(stderr, fmt, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
}

// A light record that borrows the scheduler and dec_meta from the context, built anew for each
// use. Since those are shared, one decoder run has to finish before the next begins.
core_xdec::Runner runner(moonshine_streaming_context* c) {
  core_xdec::Runner r;
  r.sched = c->sched;
  r.meta = &c->dec_meta;
  r.tag = kTag;
  r.n_threads = c->n_threads;
  return r;
}

}  // namespace moonshine_streaming_model

namespace orvikasr::moonshine_streaming_detail {

using namespace ::moonshine_streaming_model;

// Allows 6.5 tokens per second of audio, rounded up, and at most 194: 16000 samples give 7, ten
// seconds give 65, thirty seconds would give 195 and are cut to 194. Any n of 1 or more yields at
// least 1, which the greedy loop relies on.
int32_t token_budget(int32_t n_samples) {
  const double want = std::ceil(static_cast<double>(n_samples) / 16000.0 * 6.5);
  return static_cast<int32_t>(std::min(want, 194.0));
}

// Row j says which frames k frame j may see, 0 for visible and minus infinity for hidden, to be
// added to the attention scores. For T = 4, left 1 and right 0, row 2 is hidden, 0, 0, hidden. An
// empty result means that both sides reach across all frames and no mask is needed.
std::vector<float> window_mask(int32_t T, uint32_t left, uint32_t right) {
  if (T < 1 || (left >= static_cast<uint32_t>(T) && right >= static_cast<uint32_t>(T))) return {};
  std::vector<float> m(static_cast<size_t>(T) * T);
  for (int32_t j = 0; j < T; ++j) {
    for (int32_t k = 0; k < T; ++k) {
      // Computed in 64 bits so that j - left can go below zero instead of wrapping around as an
      // unsigned value.
      const bool in = static_cast<int64_t>(j) - left <= k && k <= static_cast<int64_t>(j) + right;
      m[static_cast<size_t>(j) * T + k] = in ? 0.0f : -INFINITY;
    }
  }
  return m;
}

std::vector<std::pair<uint32_t, uint32_t>> windows(const moonshine_streaming_context* ctx) {
  return ctx != nullptr ? ctx->windows : std::vector<std::pair<uint32_t, uint32_t>>{};
}

// 0 marks a null context; a real one holds 1 or more.
int32_t beam_size(const moonshine_streaming_context* ctx) { return ctx != nullptr ? ctx->beam : 0; }

// Normalises each frame by itself, maps it to d_enc values and reduces the frame count by about
// four through two convolutions. T stays 0 and `out` empty when the audio is shorter than one
// frame; otherwise T is at least 1 and `out` holds T rows of d_enc values.
void frontend(moonshine_streaming_context* c, const float* samples, int32_t n, std::vector<float>& out, int32_t& T) {
  out.clear();
  T = 0;
  const int32_t L = static_cast<int32_t>(c->hp.frame_len), d = static_cast<int32_t>(c->hp.d_enc);
  // Whole frames only: 200 samples at 80 per frame make 2 frames, and the last 40 samples are
  // dropped.
  const int32_t n_frames = L > 0 ? n / L : 0;
  if (n_frames <= 0) return;
  std::vector<float> h(static_cast<size_t>(n_frames) * d);
  std::vector<float> z(static_cast<size_t>(L));
  for (int32_t f = 0; f < n_frames; ++f) {
    const float* x = samples + static_cast<size_t>(f) * L;
    float sum = 0.0f;
    for (int32_t i = 0; i < L; ++i) sum += x[i];
    const float mean = sum / static_cast<float>(L);
    float var = 0.0f;
    for (int32_t i = 0; i < L; ++i) var += (x[i] - mean) * (x[i] - mean);
    var /= static_cast<float>(L);
    // The small constant keeps the divisor above zero: a constant frame has variance 0, gets s =
    // 0.0001 and comes out as all zeros.
    const float s = std::sqrt(var + 1e-8f);
    for (int32_t i = 0; i < L; ++i) {
      const float y = c->gain * (x[i] - mean) / s;
      // The inverse hyperbolic sine written out: close to y near zero, logarithmic for large
      // values, so peaks are compressed.
      z[static_cast<size_t>(i)] = std::log(y + std::sqrt(y * y + 1.0f));
    }
    for (int32_t o = 0; o < d; ++o) {
      const float* w = c->lin_w.data() + static_cast<size_t>(o) * L;
      float acc = 0.0f;
      for (int32_t i = 0; i < L; ++i) acc += w[i] * z[static_cast<size_t>(i)];
      h[static_cast<size_t>(f) * d + o] = silu(acc);
    }
  }
  // Rounds up half the frames, the largest count for which causal_conv stays inside its input: 10
  // frames give 5 rows here and 3 after the second convolution.
  const int32_t n1 = (n_frames - 1) / 2 + 1;
  const std::vector<float> y1 = causal_conv(h, n_frames, d, 2 * d, n1, c->conv1_w, c->conv1_b, true);
  // Equals halving n1 once more in the same way, so both convolutions agree on their row counts.
  // With 80-sample frames one encoder row advances by 320 samples.
  T = (n_frames - 1) / 4 + 1;
  out = causal_conv(y1, n1, 2 * d, d, T, c->conv2_w, c->conv2_b, false);
}

// Builds a new graph for this T, allocates it, uploads the input and the masks, computes and
// copies the result out. `rows` must hold T x d_enc values. A failed allocation or computation
// drops the graph and returns false.
bool run_encoder(moonshine_streaming_context* c, const std::vector<float>& rows, int32_t T, std::vector<float>& out) {
  const Hparams& h = c->hp;
  const bool debug = debug_flag(c);
  c->enc_ctx.reset();
  // Room for descriptors alone, as the context is created without tensor data. Thirty tensors per
  // layer have to cover the mask and the operations below; the arena does not grow, so a longer
  // layer needs a higher count.
  const size_t mem = ggml_graph_overhead_custom(kEncNodes, false) + ggml_tensor_overhead() * (30 * h.enc_layers + 50);
  ggml_init_params ip{mem, nullptr, true};
  c->enc_ctx.reset(ggml_init(ip));
  if (!c->enc_ctx) return false;
  ggml_context* g = c->enc_ctx.get();
  ggml_cgraph* gf = ggml_new_graph_custom(g, kEncNodes, false);
  const int64_t de = h.d_enc, H = h.enc_heads, Hkv = h.enc_kv, hd = h.enc_hd;
  ggml_tensor* x = ggml_new_tensor_2d(g, GGML_TYPE_F32, de, T);
  ggml_set_name(x, "enc_input");
  ggml_set_input(x);
  // x moves on to each layer's output, so the input tensor is kept under its own name for the
  // upload.
  ggml_tensor* input = x;
  std::vector<ggml_tensor*> masks(h.enc_layers, nullptr);
  for (uint32_t l = 0; l < h.enc_layers; ++l) {
    // The exact opposite of window_mask's test for an empty result: where a mask tensor exists,
    // window_mask later supplies all T x T values.
    if (c->windows[l].first < static_cast<uint32_t>(T) || c->windows[l].second < static_cast<uint32_t>(T)) {
      masks[l] = ggml_new_tensor_2d(g, GGML_TYPE_F16, T, T);
      ggml_set_name(masks[l], ("mask_" + std::to_string(l)).c_str());
      ggml_set_input(masks[l]);
    }
  }
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  for (uint32_t l = 0; l < h.enc_layers; ++l) {
    const EncLayer& L = c->enc[l];
    ggml_tensor* a = ggml_mul(g, ggml_norm(g, x, 1e-5f), L.attn_norm_w);
    // Splits the projection into heads and swaps axes, from head size x heads x frames to head
    // size x frames x heads, so that attention runs over the frames within each head. The copy
    // makes the permuted data contiguous.
    ggml_tensor* q = ggml_cont(g, ggml_permute(g, ggml_reshape_3d(g, ggml_mul_mat(g, L.q_w, a), hd, H, T), 0, 2, 1, 3));
    // Keys and values may have fewer heads than the queries; each then serves H / Hkv query heads,
    // which is why check_keys demands an even division.
    ggml_tensor* k =
        ggml_cont(g, ggml_permute(g, ggml_reshape_3d(g, ggml_mul_mat(g, L.k_w, a), hd, Hkv, T), 0, 2, 1, 3));
    ggml_tensor* v =
        ggml_cont(g, ggml_permute(g, ggml_reshape_3d(g, ggml_mul_mat(g, L.v_w, a), hd, Hkv, T), 0, 2, 1, 3));
    ggml_tensor* att = orvikasr::core_attention::flash_attn(g, q, k, v, masks[l], scale, GGML_PREC_F32);
    // The residual takes x from before the norm; H * hd is restored to d_enc by out_w.
    ggml_tensor* x1 = ggml_add(g, x, ggml_mul_mat(g, L.out_w, ggml_reshape_2d(g, att, H * hd, T)));
    ggml_tensor* f = ggml_mul_mat(g, L.up_w, ggml_mul(g, ggml_norm(g, x1, 1e-5f), L.ffn_norm_w));
    if (L.up_b != nullptr) f = ggml_add(g, f, L.up_b);
    f = ggml_mul_mat(g, L.down_w, ggml_gelu_erf(g, f));
    if (L.down_b != nullptr) f = ggml_add(g, f, L.down_b);
    x = ggml_add(g, f, x1);
  }
  x = ggml_mul(g, ggml_norm(g, x, 1e-5f), c->enc_norm);
  ggml_set_name(x, "encoder_output");
  // Marks the result so that the graph allocator does not reuse its memory before it is read back.
  ggml_set_output(x);
  ggml_build_forward_expand(gf, x);
  if (debug && !c->enc.empty()) {
    float q4[4] = {};
    ggml_backend_tensor_get(c->enc[0].q_w, q4, 0, std::min<size_t>(sizeof q4, ggml_nbytes(c->enc[0].q_w)));
    std::fprintf(stderr, "  pre-gallocr: enc.0.attn.q[0..3] = [%.6f,%.6f,%.6f,%.6f]\n", q4[0], q4[1], q4[2], q4[3]);
  }
  // The scheduler is shared with the decoder, so assignments left by an earlier graph have to be
  // cleared before this one is allocated.
  ggml_backend_sched_reset(c->sched);
  if (!orvikasr::core_sched::alloc_graph(c->sched, gf)) {
    std::fprintf(stderr, "moonshine_streaming: encoder alloc failed\n");
    c->enc_ctx.reset();
    return false;
  }
  // Input data can be written only now, since the tensors have no memory before the allocation.
  ggml_backend_tensor_set(input, rows.data(), 0, rows.size() * sizeof(float));
  for (uint32_t l = 0; l < h.enc_layers; ++l) {
    // Layers with full view have no mask, and a mask tensor without a buffer cannot be written to.
    if (masks[l] == nullptr || masks[l]->buffer == nullptr) continue;
    const std::vector<float> m = window_mask(T, c->windows[l].first, c->windows[l].second);
    std::vector<ggml_fp16_t> m16(m.size());
    // The mask tensors are half precision; minus infinity survives the conversion.
    for (size_t i = 0; i < m.size(); ++i) m16[i] = ggml_fp32_to_fp16(m[i]);
    ggml_backend_tensor_set(masks[l], m16.data(), 0, m16.size() * sizeof(ggml_fp16_t));
  }
  if (ggml_backend_sched_graph_compute(c->sched, gf) != GGML_STATUS_SUCCESS) {
    std::fprintf(stderr, "moonshine_streaming: encoder compute failed\n");
    c->enc_ctx.reset();
    return false;
  }
  out.resize(static_cast<size_t>(T) * de);
  ggml_backend_tensor_get(x, out.data(), 0, out.size() * sizeof(float));
  if (debug) {
    std::fprintf(stderr, "moonshine_streaming: encoder %u layers done\n", h.enc_layers);
    print8("  enc_out[0,:8] = [%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f]\n", out);
  }
  return true;
}

namespace {

// Decoder state of one transcription: `self` grows by a row per token, `cross` is computed once
// from the encoder frames. Both end with the call that created them.
struct Caches {
  orvikasr::core_kv_cache::Cache self;
  core_xdec::CrossCache cross;
};

// `rows` is the number of tokens the self-attention cache can take, bos included, and must cover
// all later steps. Both caches are placed on the CPU backend, even when the encoder runs on a GPU.
bool make_caches(moonshine_streaming_context* c, Caches& k, const std::vector<float>& frames, int32_t T, int32_t rows) {
  orvikasr::core_kv_cache::Types f32;
  f32.k = GGML_TYPE_F32;
  f32.v = GGML_TYPE_F32;
  if (!orvikasr::core_kv_cache::init(k.self, kTag, c->cpu, c->cpu, static_cast<int>(c->hp.dec_hd), rows,
                                     static_cast<int>(c->hp.dec_kv), static_cast<int>(c->hp.dec_layers), f32)) {
    return false;
  }
  return core_xdec::build_cross_cache(c->dec, runner(c), c->cpu, frames.data(), T, k.cross);
}

// Feeds one token at position n_past and returns the logits for the one after it. An empty vector
// means failure, and the position then stays where it was.
std::vector<float> step(moonshine_streaming_context* c, Caches& k, int32_t token) {
  std::vector<float> out = core_xdec::step(c->dec, runner(c), k.self, k.cross, &token, 1, k.self.n_past, nullptr);
  if (out.empty()) return out;
  // The head may have more rows than vocab_size; cutting the tail keeps ids outside the vocabulary
  // from being picked.
  out.resize(c->hp.vocab);
  ++k.self.n_past;
  return out;
}

}  // namespace

bool decode_tokens(moonshine_streaming_context* c, const std::vector<float>& frames, int32_t T,
                   const std::vector<int32_t>& tokens, std::vector<float>& logits) {
  if (c == nullptr || T < 1 || tokens.empty() || frames.size() != static_cast<size_t>(T) * c->hp.d_enc) return false;
  Caches k;
  // Each token fed takes one cache row, so the token count is the exact capacity.
  if (!make_caches(c, k, frames, T, static_cast<int32_t>(tokens.size()))) return false;
  for (int32_t t : tokens) {
    logits = step(c, k, t);
    if (logits.empty()) return false;
  }
  return true;
}

// Returns a malloc'd string, or null for missing input, audio shorter than a frame, too many
// frames, or a failed encoder, cache or first step. A decoder step that fails later in the greedy
// loop ends the text early and keeps the tokens found so far.
char* transcribe_impl(moonshine_streaming_context* c, const float* samples, int32_t n, std::vector<int32_t>* ids,
                      std::vector<float>* probs) {
  if (c == nullptr || samples == nullptr || n < 1) return nullptr;
  // Ids and probabilities are delivered together or not at all. Clearing them up front leaves both
  // empty on the null returns that follow.
  const bool collect = ids != nullptr && probs != nullptr;
  if (collect) {
    ids->clear();
    probs->clear();
  }
  std::vector<float> rows;
  int32_t T = 0;
  {
    Stage st("audio_frontend");
    frontend(c, samples, n, rows, T);
  }
  if (T < 1) return nullptr;
  // The window masks are T x T and the decoder's positions stop at the file's
  // bound: longer audio is refused.
  if (static_cast<uint32_t>(T) > c->hp.max_pos) {
    std::fprintf(stderr, "moonshine_streaming: %d encoder frames exceed max_position_embeddings %u\n", T,
                 c->hp.max_pos);
    return nullptr;
  }
  if (c->verbosity >= 1) std::fprintf(stderr, "moonshine_streaming: %d samples \xE2\x86\x92 %d encoder frames\n", n, T);
  if (c->verbosity >= 2) print8("  frontend[0,:8] = [%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f]\n", rows);
  std::vector<float> enc;
  {
    Stage st("encoder");
    if (!run_encoder(c, rows, T, enc)) return nullptr;
  }
  if (c->verbosity >= 2) print8("  enc_out[0..7]: [%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f]\n", enc);
  Stage st("decoder");
  const int32_t max_tokens = token_budget(n);
  Caches k;
  // Greedy decoding feeds bos and then up to max_tokens tokens, so it needs max_tokens + 1 rows;
  // the second extra row is spare.
  if (!make_caches(c, k, enc, T, max_tokens + 2)) return nullptr;
  if (c->verbosity >= 1) {
    std::fprintf(stderr, "moonshine_streaming: cross-KV precomputed (%d layers)\n", static_cast<int>(c->hp.dec_layers));
  }
  // The logits after bos are the starting point for both search methods.
  std::vector<float> logits = step(c, k, static_cast<int32_t>(c->hp.bos));
  if (logits.empty()) return nullptr;
  const int32_t eos = static_cast<int32_t>(c->hp.eos);
  std::vector<int32_t> tokens;
  std::vector<float> token_probs;
  if (c->beam > 1) {
    core_beam_decode::Config cfg;
    cfg.max_new_tokens = max_tokens;
    cfg.eos_id = eos;
    cfg.n_vocab = static_cast<int32_t>(c->hp.vocab);
    cfg.beam_size = c->beam;
    const core_beam_decode::Result r = core_xdec::beam_search(c->dec, runner(c), k.self, k.cross, logits, cfg);
    // Stops in front of eos, so neither branch hands the end token to the text or the lists. A
    // token without a probability gets 0.
    for (size_t i = 0; i < r.tokens.size() && r.tokens[i] != eos; ++i) {
      tokens.push_back(r.tokens[i]);
      token_probs.push_back(i < r.probs.size() ? r.probs[i] : 0.0f);
    }
  } else {
    for (int32_t s = 0;;) {
      int32_t best = 0;
      for (int32_t i = 1; i < static_cast<int32_t>(logits.size()); ++i) {
        // The strict comparison keeps the lowest id when logits tie.
        if (logits[static_cast<size_t>(i)] > logits[static_cast<size_t>(best)]) best = i;
      }
      if (best == eos) break;
      const float lmax = logits[static_cast<size_t>(best)];
      float sum = 0.0f;
      // Softmax probability of the best token, as 1 over the sum of exp(l - lmax). Logits 2, 1, 0
      // give 1 / (1 + 0.368 + 0.135), about 0.67. No exponent is above 0, so large logits do not
      // overflow.
      for (float l : logits) sum += std::exp(l - lmax);
      tokens.push_back(best);
      token_probs.push_back(sum > 0.0f ? 1.0f / sum : 0.0f);
      if (s <= 2 && c->verbosity >= 2) std::fprintf(stderr, "  dec step %d: token=%d\n", s, best);
      // Runs before the budget test, so the last allowed token is fed as well and takes its cache
      // row.
      logits = step(c, k, best);
      if (logits.empty()) break;
      // A test for equality is enough because s rises by one and the budget is at least 1.
      if (++s == max_tokens) break;
    }
  }
  if (collect) {
    *ids = tokens;
    *probs = token_probs;
  }
  if (c->verbosity >= 1) {
    std::fprintf(stderr, "moonshine_streaming: decoder produced %d tokens\n", static_cast<int>(tokens.size()));
  }
  const std::string text = c->tokenizer.tokens_to_text(tokens);
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

}  // namespace orvikasr::moonshine_streaming_detail

extern "C" {

moonshine_streaming_context_params moonshine_streaming_context_default_params(void) {
  return orvikasr::core_params::context_defaults<moonshine_streaming_context_params>(false);
}

// Goes from cheap to costly: keys and their checks come before backends and weights, so an
// unusable file is refused early. Each failure frees what exists so far and returns null. The
// tokenizer is required and is loaded last.
moonshine_streaming_context* moonshine_streaming_init_from_file(const char* path,
                                                                moonshine_streaming_context_params params) {
  namespace model = moonshine_streaming_model;
  if (path == nullptr) return nullptr;
  auto* c = new moonshine_streaming_context();
  c->n_threads = params.n_threads < 1 ? 4 : params.n_threads;
  c->verbosity = params.verbosity;
  {
    gguf_context_ptr meta = orvikasr::core_gguf::open_metadata(path);
    if (!meta) {
      std::fprintf(stderr, "moonshine_streaming: failed to open '%s'\n", path);
      model::free_context(c);
      return nullptr;
    }
    if (!model::read_keys(meta.get(), c)) {
      model::free_context(c);
      return nullptr;
    }
  }
  const model::Hparams& h = c->hp;
  if (h.d_enc == 0 || h.d_dec == 0 || h.vocab == 0) {
    std::fprintf(stderr, "moonshine_streaming: invalid model metadata\n");
    model::free_context(c);
    return nullptr;
  }
  if (!model::check_keys(h)) {
    model::free_context(c);
    return nullptr;
  }
  // Created even when a GPU is used, because the decoder caches live on it and the scheduler takes
  // it as its second backend.
  c->cpu = ggml_backend_cpu_init();
  c->cpu_owner.reset(c->cpu);
  if (c->cpu == nullptr) {
    std::fprintf(stderr, "moonshine_streaming: failed to init CPU backend\n");
    model::free_context(c);
    return nullptr;
  }
  ggml_backend_cpu_set_n_threads(c->cpu, c->n_threads);
  if (params.use_gpu) c->main = orvikasr_init_gpu_backend();
  // Has to come before the fallback on the next line; otherwise gpu_owner would take the CPU
  // backend that cpu_owner already holds, and it would be released twice.
  c->gpu_owner.reset(c->main);
  if (c->main == nullptr) c->main = c->cpu;
  c->gpu = c->main != c->cpu;
  bool all_gpu = false;
  if (const char* v = orvikasr::orvikasr_env::value("ORVIKASR_MOONSHINE_ALL_GPU")) {
    // A value starting with 1 keeps the decoder's weights on the GPU too; without a GPU the switch
    // changes nothing.
    all_gpu = v[0] == '1';
  } else if (const char* legacy = orvikasr::orvikasr_env::value("MOONSHINE_ALL_GPU")) {
    orvikasr::orvikasr_env::warn_deprecated("MOONSHINE_ALL_GPU", "ORVIKASR_MOONSHINE_ALL_GPU");
    all_gpu = legacy[0] == '1';
  }
  // By default a GPU gets the encoder's weights, while the rest stays on the CPU beside the
  // decoder caches.
  const bool loaded = c->gpu && !all_gpu
                          ? orvikasr::core_gguf::load_weights_split(path, c->main, c->cpu, model::is_encoder_tensor,
                                                                    nullptr, model::kTag, c->wl)
                          : orvikasr::core_gguf::load_weights(path, c->main, model::kTag, c->wl);
  if (!loaded) {
    std::fprintf(stderr, "moonshine_streaming: failed to load weights from '%s'\n", path);
    model::free_context(c);
    return nullptr;
  }
  if (!model::bind(c)) {
    std::fprintf(stderr, "moonshine_streaming: failed to load weights from '%s'\n", path);
    model::free_context(c);
    return nullptr;
  }
  // Listed by priority, with the CPU last as ggml's scheduler expects. Without a GPU both entries
  // are the same backend, so just one is passed.
  ggml_backend_t list[2] = {c->main, c->cpu};
  c->sched = orvikasr::core_sched::new_sched(list, nullptr, c->gpu ? 2 : 1, 16384, "moonshine_streaming");
  c->sched_owner.reset(c->sched);
  if (c->sched == nullptr) {
    std::fprintf(stderr, "moonshine_streaming: failed to create backend scheduler\n");
    model::free_context(c);
    return nullptr;
  }
  const std::string p = path;
  const size_t cut = p.find_last_of("/\\");
  // Looks beside the model: "models/a.gguf" leads to "models/tokenizer.bin", a bare "a.gguf" to
  // "./tokenizer.bin". Both kinds of slash count as separators.
  const std::string tok = (cut == std::string::npos ? std::string(".") : p.substr(0, cut)) + "/tokenizer.bin";
  if (!c->tokenizer.load(tok.c_str())) {
    std::fprintf(stderr, "moonshine_streaming: failed to load tokenizer from '%s'\n", tok.c_str());
    model::free_context(c);
    return nullptr;
  }
  if (c->verbosity >= 1) {
    std::fprintf(stderr, "moonshine_streaming: loaded %zu tensors%s  enc=%uL\xC3\x97%u dec=%uL\xC3\x97%u vocab=%u\n",
                 c->wl.tensors.size(), c->gpu ? " (GPU)" : "", h.enc_layers, h.d_enc, h.dec_layers, h.d_dec, h.vocab);
  }
  return c;
}

void moonshine_streaming_free(moonshine_streaming_context* ctx) { moonshine_streaming_model::free_context(ctx); }

void moonshine_streaming_set_beam_size(moonshine_streaming_context* ctx, int32_t beam_size) {
  // Widths below 2 are stored as 1, which transcribe_impl decodes greedily. The new value applies
  // from the next transcription.
  if (ctx != nullptr) ctx->beam = beam_size < 2 ? 1 : beam_size;
}

moonshine_streaming_result* moonshine_streaming_transcribe_with_probs(moonshine_streaming_context* ctx,
                                                                      const float* samples, int32_t n_samples) {
  std::vector<int32_t> ids;
  std::vector<float> probs;
  // On failure text is null and both lists are still empty, as transcribe_impl fills them only
  // after decoding.
  char* text = orvikasr::moonshine_streaming_detail::transcribe_impl(ctx, samples, n_samples, &ids, &probs);
  return orvikasr::core_token_result::make(text, ids, probs, moonshine_streaming_result_free);
}

void moonshine_streaming_result_free(moonshine_streaming_result* result) {
  orvikasr::core_token_result::release(result);
}

const char* moonshine_streaming_token_text(moonshine_streaming_context* ctx, int32_t id) {
  if (ctx == nullptr) return "";
  // One string per thread, shared by all contexts: the returned pointer holds until the next call
  // on the same thread, whichever context that call names, so callers who need the text longer
  // must copy it.
  thread_local std::string piece;
  piece = ctx->tokenizer.token_to_piece(id);
  return piece.c_str();
}

}  // extern "C"
