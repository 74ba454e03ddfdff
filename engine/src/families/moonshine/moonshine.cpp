// Moonshine: the model file and context, the stem and encoder graph, the
// decoder on the shared cross-attention step, greedy decoding with the
// tail-repeat stop and the beam search over saved cache states.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "core/blocks/audio_llm.h"
#include "core/blocks/audio_transformer_encoder.h"
#include "core/blocks/cross_decoder.h"
#include "core/blocks/seq2seq_layer_names.h"
#include "core/decoding/beam_decode.h"
#include "core/decoding/kv_cache.h"
#include "core/decoding/loopfix.h"
#include "core/diagnostics/stage_timer.h"
#include "core/files/gguf_loader.h"
#include "core/files/loader_frame.h"
#include "core/kernels/attention.h"
#include "core/kernels/busy_pass.h"
#include "core/kernels/graph_ops.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/env.h"
#include "core/runtime/gpu_backend.h"
#include "core/text/byte_token_list.h"
#include "core/transcript/token_result.h"
#include "families/moonshine/moonshine_impl.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"

namespace moonshine_model {

namespace core_gguf = orvikasr::core_gguf;
namespace core_xdec = orvikasr::core_xdec;
namespace core_audio_llm = orvikasr::core_audio_llm;
namespace core_frame = orvikasr::core_frame;
namespace core_seq2seq_names = orvikasr::core_seq2seq_names;

// Turns audio samples into token ids, probabilities and text with an encoder-decoder model read
// from a GGUF file. Opening reads and checks the keys, loads the weights, binds the tensors and
// then adds tokenizer and scheduler. A transcription runs the encoder graph, computes the
// cross-attention cache from its frames and feeds the decoder token by token, greedily or by beam
// search. Encoder output, caches and position all live in the context, so one context can serve
// one call at a time. The caches are made and freed within each transcription, while a CPU encoder
// graph stays for the next input of equal length.
constexpr const char* kInit = "moonshine_init_with_params";
// The metadata size in run_encoder and the graph made in build_encoder both use this capacity;
// they must stay equal.
constexpr int kEncNodes = 16384;
// The layer counts come from the file and drive vector sizes and graph size, so graphs_can_run
// refuses larger ones before anything is sized by them.
constexpr uint32_t kMaxLayers = 256;

struct Hparams {
  uint32_t d = 0, enc_layers = 0, heads = 0, kv_heads = 0, enc_ff = 0, dec_layers = 0, dec_ff = 0, vocab = 0, bos = 0,
           eos = 0;
  float eps = 0.0f, rope_base = 0.0f, rotary = 0.0f;
  uint32_t k1 = 0, s1 = 0, k2 = 0, s2 = 0, k3 = 0, s3 = 0;
  // Derived by the open, not read from the file. With d = 288, 8 heads and a rotary share of 0.9,
  // hd is 36 and n_rot is 32, since 32.4 is truncated.
  int32_t hd = 0, n_rot = 0;
};

// The pre-norm encoder layer of the shared audio encoder's record (its
// biases of attention and norms stay null).
using EncLayer = orvikasr::core_audio_encoder::Layer;

}  // namespace moonshine_model

struct moonshine_context {
  moonshine_model::Hparams hp;
  // Owns the buffers behind every tensor pointer in this struct; once it is cleared, those
  // pointers dangle.
  orvikasr::core_gguf::WeightLoad wl;
  ggml_tensor* conv1 = nullptr;
  ggml_tensor* gn_w = nullptr;
  ggml_tensor* gn_b = nullptr;
  ggml_tensor* conv2_w = nullptr;
  ggml_tensor* conv2_b = nullptr;
  ggml_tensor* conv3_w = nullptr;
  ggml_tensor* conv3_b = nullptr;
  std::vector<moonshine_model::EncLayer> enc;
  ggml_tensor* enc_norm = nullptr;
  std::vector<orvikasr::core_xdec::Layer> dec_layers;
  // Its layers pointer refers to the storage of dec_layers, so that vector must not grow or move
  // after bind.
  orvikasr::core_xdec::Model dec;
  ggml_backend_t cpu = nullptr;
  // A borrowed pointer, like cpu and sched; the owners below hold the objects. Without a GPU it
  // equals cpu.
  ggml_backend_t primary = nullptr;
  bool gpu = false;
  ggml_backend_sched_t sched = nullptr;
  // Owners, released in this order: scheduler, weights, backends.
  ggml_backend_ptr cpu_owner;
  ggml_backend_ptr gpu_owner;
  ggml_backend_sched_ptr sched_owner;
  int32_t n_threads = 4;
  orvikasr::ByteTokenList tokenizer;
  int32_t beam = 1;
  int32_t max_new_tokens = 194;
  std::string last_text;
  // Backs the pointer that moonshine_token_text returns, which is why the text lives in the
  // context and not in a local.
  std::string last_piece;
  orvikasr::core_kv_cache::Cache self;
  orvikasr::core_xdec::CrossCache cross;
  std::vector<uint8_t> dec_meta;
  std::vector<float> enc_out;
  // Number of encoder frames in the last run; enc_out then holds d * T floats.
  int32_t T = 0;
  // The encoder graph kept for a CPU primary backend.
  ggml_context_ptr enc_ctx;
  ggml_cgraph* enc_graph = nullptr;
  // The sample count the kept graph was built for, or -1 when there is none.
  int32_t enc_samples = -1;
  int32_t enc_builds = 0;
  // The decoding steps' threads where the machine's load caps them
  // (core_busy), released before everything its passes read.
  std::unique_ptr<orvikasr::core_busy::Pool> busy;
};

namespace moonshine_model {

// A missing key reads as 0 after a warning; a key of another type than the
// member's refuses the file.
template <typename T>
bool read_key(const gguf_context* g, const char* key, T& out) {
  out = T{};
  // Whether 0 is acceptable is decided later: width, heads, layer counts, strides, rotary base and
  // vocabulary size are refused at 0, while a token id or the epsilon may keep it.
  if (gguf_find_key(g, key) < 0) {
    std::fprintf(stderr, "warning: GGUF key '%s' not found, using 0\n", key);
    return true;
  }
  if constexpr (std::is_same_v<T, float>) {
    return orvikasr::core_frame::read_f32(g, key, orvikasr::core_frame::KeyTyping::kExact, out, kInit);
  } else {
    return orvikasr::core_frame::read_u32(g, key, orvikasr::core_frame::KeyTyping::kExact, out, kInit);
  }
}
bool read_u32(const gguf_context* g, const char* key, uint32_t& out) { return read_key(g, key, out); }
bool read_f32(const gguf_context* g, const char* key, float& out) { return read_key(g, key, out); }

// The results are joined with &= and not &&, so reading goes on after a refused key and one open
// reports all of them.
bool read_hparams(const gguf_context* g, Hparams& h) {
  bool ok = true;
  ok &= read_u32(g, "moonshine.encoder.embedding_length", h.d);
  ok &= read_u32(g, "moonshine.encoder.block_count", h.enc_layers);
  ok &= read_u32(g, "moonshine.encoder.attention.head_count", h.heads);
  ok &= read_u32(g, "moonshine.encoder.attention.head_count_kv", h.kv_heads);
  ok &= read_u32(g, "moonshine.encoder.feed_forward_length", h.enc_ff);
  ok &= read_u32(g, "moonshine.decoder.block_count", h.dec_layers);
  ok &= read_u32(g, "moonshine.decoder.feed_forward_length", h.dec_ff);
  ok &= read_u32(g, "moonshine.vocab_size", h.vocab);
  ok &= read_u32(g, "moonshine.bos_token_id", h.bos);
  ok &= read_u32(g, "moonshine.eos_token_id", h.eos);
  ok &= read_f32(g, "moonshine.attention.layer_norm_epsilon", h.eps);
  ok &= read_f32(g, "moonshine.rope.freq_base", h.rope_base);
  ok &= read_f32(g, "moonshine.encoder.partial_rotary_factor", h.rotary);
  ok &= read_u32(g, "moonshine.encoder.conv1.kernel_size", h.k1);
  ok &= read_u32(g, "moonshine.encoder.conv1.stride", h.s1);
  ok &= read_u32(g, "moonshine.encoder.conv2.kernel_size", h.k2);
  ok &= read_u32(g, "moonshine.encoder.conv2.stride", h.s2);
  ok &= read_u32(g, "moonshine.encoder.conv3.kernel_size", h.k3);
  ok &= read_u32(g, "moonshine.encoder.conv3.stride", h.s3);
  return ok;
}

// Values the open does not check but the graphs cannot run with.
bool graphs_can_run(const Hparams& h) {
  auto refuse = [](const char* what) {
    std::fprintf(stderr, "%s: %s\n", kInit, what);
    return false;
  };
  if (h.enc_layers > kMaxLayers || h.dec_layers > kMaxLayers) return refuse("layer count above 256");
  // Relies on the caller having refused heads == 0 already; the remainder would otherwise divide
  // by zero.
  if (h.d % h.heads != 0) return refuse("width is not a whole number of heads");
  // Queries share key/value heads in equal groups: 8 heads work with 2 key/value heads but not
  // with 3. Zero is tested first to protect the remainder.
  if (h.kv_heads == 0 || h.heads % h.kv_heads != 0) return refuse("key/value heads do not divide the heads");
  // conv_out divides by each stride.
  if (h.s1 == 0 || h.s2 == 0 || h.s3 == 0) return refuse("a convolution stride of 0");
  if (!std::isfinite(h.eps) || h.eps < 0.0f) return refuse("layer-norm epsilon is not a finite value of 0 or more");
  if (!std::isfinite(h.rope_base) || h.rope_base <= 0.0f) return refuse("rotary base is not a positive finite value");
  // Rotation works on pairs, so an odd n_rot is rounded up before the comparison: n_rot 35 needs
  // 36 dimensions, which fits a head of 36 but not one of 35.
  if (!std::isfinite(h.rotary) || h.rotary < 0.0f || h.n_rot + (h.n_rot % 2) > h.hd) {
    return refuse("rotary share does not fit the head");
  }
  if (h.vocab == 0) return refuse("vocabulary size of 0");
  return true;
}

// Reports an absent tensor and clears ok without stopping, so bind can list all the absent names
// in a single open. It never sets ok back to true.
ggml_tensor* get(moonshine_context* c, const std::string& name, bool& ok) {
  ggml_tensor* t = core_gguf::try_get(c->wl.tensors, name.c_str());
  if (t == nullptr) {
    core_frame::say_tensor_not_found("checked_get_tensor", name);
    ok = false;
  }
  return t;
}

// Null passes here, and likewise in shape_ok; presence is the business of get and of the ok test
// in bind.
bool type_ok(const ggml_tensor* t, core_gguf::TensorUse use) {
  return t == nullptr || core_gguf::check_tensor_type(t, use, "moonshine");
}
bool shape_ok(const ggml_tensor* t, std::initializer_list<int64_t> ne) {
  return t == nullptr || core_gguf::check_tensor_shape(t, ne, "moonshine");
}
bool vec_ok(const ggml_tensor* t, int64_t n) {
  return type_ok(t, core_gguf::TensorUse::kElementwise) && shape_ok(t, {n});
}
// ggml lists the input width first, so a matrix that maps 288 values to 72 has the shape {288,
// 72}.
bool mat_ok(const ggml_tensor* t, int64_t in, int64_t out) {
  return type_ok(t, core_gguf::TensorUse::kMatrix) && shape_ok(t, {in, out});
}

// Works in two passes: first it collects all pointers, then it compares shapes and types with the
// keys and fills the decoder model. The early return between them matters, because the second pass
// dereferences the tensors.
bool bind(moonshine_context* c) {
  bool ok = true;
  const Hparams& h = c->hp;
  c->conv1 = get(c, "encoder.conv1.weight", ok);
  c->gn_w = get(c, "encoder.groupnorm.weight", ok);
  c->gn_b = get(c, "encoder.groupnorm.bias", ok);
  c->conv2_w = get(c, "encoder.conv2.weight", ok);
  c->conv2_b = get(c, "encoder.conv2.bias", ok);
  c->conv3_w = get(c, "encoder.conv3.weight", ok);
  c->conv3_b = get(c, "encoder.conv3.bias", ok);
  core_frame::Binder enc{c->wl.tensors, "checked_get_tensor", core_frame::say_tensor_not_found};
  core_audio_llm::bind_encoder(enc, c->enc, h.enc_layers, core_seq2seq_names::kEncoderPrefix,
                               core_seq2seq_names::kEncoderSuffixes);
  // The binder notes absent encoder tensors in its own flag, which has to be folded into ok by
  // hand.
  ok = ok && !enc.missing;
  c->enc_norm = get(c, "encoder.output_norm.weight", ok);
  core_xdec::Model& m = c->dec;
  m.embed = get(c, "decoder.embed_tokens.weight", ok);
  m.final_norm_w = get(c, "decoder.output_norm.weight", ok);
  // Looked up without get because its absence is allowed: the token embedding then doubles as the
  // output projection, and no message is printed.
  m.head_w = core_gguf::try_get(c->wl.tensors, "decoder.output.weight");
  if (m.head_w == nullptr) m.head_w = m.embed;
  // The callback ignores its second argument, so any decoder tensor asked for and not found makes
  // the open fail.
  core_xdec::bind_layers(c->dec_layers, h.dec_layers, core_seq2seq_names::kDecoderPrefix,
                         core_seq2seq_names::kDecoderRoles,
                         [&](const std::string& name, bool) { return get(c, name, ok); });
  if (!ok) {
    std::fprintf(stderr, "%s: one or more tensors missing from model\n", kInit);
    return false;
  }
  // Shapes and types against the keys; each refusal names the tensor.
  const int64_t d = h.d, kvd = static_cast<int64_t>(h.kv_heads) * h.hd;
  using U = core_gguf::TensorUse;
  // Passing a tensor's own ne value as the expected one leaves that dimension free. Kernel widths
  // are free this way, and so is the channel count out of conv2, but conv3 must take exactly that
  // count: with d = 288, {k, 288, 576} has to be followed by {k, 576, 288}.
  if (!type_ok(c->conv1, U::kConvKernel) || !shape_ok(c->conv1, {c->conv1->ne[0], 1, d}) || !vec_ok(c->gn_w, d) ||
      !vec_ok(c->gn_b, d) || !type_ok(c->conv2_w, U::kConvKernel) ||
      !shape_ok(c->conv2_w, {c->conv2_w->ne[0], d, c->conv2_w->ne[2]}) || !vec_ok(c->conv2_b, c->conv2_w->ne[2]) ||
      !type_ok(c->conv3_w, U::kConvKernel) || !shape_ok(c->conv3_w, {c->conv3_w->ne[0], c->conv2_w->ne[2], d}) ||
      !vec_ok(c->conv3_b, d) || !vec_ok(c->enc_norm, d)) {
    return false;
  }
  for (const EncLayer& L : c->enc) {
    // The feed-forward width is taken from up_w itself; its bias and the input of down_w must
    // match it.
    if (!vec_ok(L.attn_norm_w, d) || !mat_ok(L.q_w, d, d) || !mat_ok(L.k_w, d, kvd) || !mat_ok(L.v_w, d, kvd) ||
        !mat_ok(L.out_w, d, d) || !vec_ok(L.ffn_norm_w, d) || !mat_ok(L.up_w, d, L.up_w->ne[1]) ||
        !vec_ok(L.up_b, L.up_w->ne[1]) || !mat_ok(L.down_w, L.up_w->ne[1], d) || !vec_ok(L.down_b, d)) {
      return false;
    }
  }
  // Set only after bind_layers has filled the vector, since resizing it would move the storage
  // this points to.
  m.layers = c->dec_layers.data();
  m.n_layers = c->dec_layers.size();
  m.d_model = static_cast<int32_t>(d);
  m.n_heads = static_cast<int32_t>(h.heads);
  m.head_dim = h.hd;
  m.n_kv_heads = static_cast<int32_t>(h.kv_heads);
  m.rope_dims = h.n_rot;
  m.rope_base = h.rope_base;
  m.eps = h.eps;
  m.act = core_xdec::Activation::kSiluGated;
  m.cross_type = GGML_TYPE_F32;
  if (!core_xdec::check_model(m, "moonshine", 0)) return false;
  for (const core_xdec::Layer& L : c->dec_layers) {
    // The gated activation splits the first projection into a value half and a gate half, hence
    // twice the key: dec_ff = 1152 calls for 2304 rows.
    if (L.ff_in_w->ne[1] != 2 * static_cast<int64_t>(h.dec_ff)) {
      std::fprintf(stderr, "moonshine: tensor '%s' has %lld rows, the key says 2 x %u\n", ggml_get_name(L.ff_in_w),
                   static_cast<long long>(L.ff_in_w->ne[1]), h.dec_ff);
      return false;
    }
  }
  // The step reads vocab_size logits; the output projection must hold them.
  if (static_cast<int64_t>(h.vocab) > core_xdec::n_vocab(m)) {
    std::fprintf(stderr, "moonshine: vocab_size %u exceeds the %d rows of '%s'\n", h.vocab, core_xdec::n_vocab(m),
                 ggml_get_name(m.head_w));
    return false;
  }
  // The first decoder step looks up bos in the embedding, so it has to be a valid row.
  if (static_cast<int64_t>(h.bos) >= m.embed->ne[1]) {
    std::fprintf(stderr, "moonshine: bos_token_id %u lies past the %lld embedding rows\n", h.bos,
                 static_cast<long long>(m.embed->ne[1]));
    return false;
  }
  return true;
}

// Chooses the weights that go to the GPU in a split load. The compared length of 8 includes the
// dot.
bool is_encoder_tensor(const char* name, void*) { return std::strncmp(name, "encoder.", 8) == 0; }

// A given path wins. Otherwise "models/m.gguf" yields "models/tokenizer.bin" and a bare "m.gguf"
// yields "./tokenizer.bin". Both slash kinds count as separators.
std::string tokenizer_path(const char* model, const char* given) {
  if (given != nullptr) return given;
  const std::string p = model;
  const size_t cut = p.find_last_of("/\\");
  if (cut == std::string::npos) return "./tokenizer.bin";
  return p.substr(0, cut) + "/tokenizer.bin";
}

// Also serves a context whose open stopped half way, when many members are still empty. The order
// is the point: first the pool whose passes read the rest, then graph and scheduler, then the
// caches and weights with their buffers, and last the backends those buffers were allocated from.
void free_context(moonshine_context* c) {
  if (c == nullptr) return;
  c->busy.reset();
  c->enc_ctx.reset();
  c->sched_owner.reset();
  orvikasr::core_kv_cache::free(c->self);
  c->cross = core_xdec::CrossCache{};
  c->wl = core_gguf::WeightLoad{};
  c->gpu_owner.reset();
  c->cpu_owner.reset();
  delete c;
}

// The environment is read at the first call and the answer kept, so changing the variable later in
// the process has no effect.
bool bench_on() {
  static const bool on =
      orvikasr::orvikasr_env::truth(orvikasr::orvikasr_env::get("ORVIKASR_MOONSHINE_BENCH", "MOONSHINE_BENCH"),
                                    orvikasr::orvikasr_env::Rule::kFirstCharNotZero);
  return on;
}

struct Stage : orvikasr::core_stage_timer::Timer {
  explicit Stage(const char* stage) : Timer(bench_on, "moonshine_bench", stage) {}
};

// Output length of a convolution without padding: 16000 samples with kernel 127 and stride 64 give
// 15873 / 64 + 1 = 249. The n < k test is needed because integer division truncates toward zero: n
// = 5, k = 7, s = 3 would otherwise give one frame instead of none.
int32_t conv_out(int32_t n, int64_t k, uint32_t s) { return n < k ? 0 : static_cast<int32_t>((n - k) / s + 1); }

// Has to agree with the time length the graph produces, because build_encoder reshapes to this
// count. Kernels of 127, 7 and 3 with strides 64, 3 and 2 turn 16000 samples into 249, then 81,
// then 40 frames. An input too short for one layer carries 0 through the rest.
int32_t frames_for(const moonshine_context* c, int32_t n) {
  const Hparams& h = c->hp;
  return conv_out(conv_out(conv_out(n, c->conv1->ne[0], h.s1), c->conv2_w->ne[0], h.s2), c->conv3_w->ne[0], h.s3);
}

// Kernel [K, Cin, Cout] over data [T, Cin] (time fastest) -> [Cout, T_out].
ggml_tensor* conv_cf(ggml_context* g, ggml_tensor* kernel, ggml_tensor* data, int stride) {
  // Each output step becomes one column of K * Cin input values, so the convolution reduces to one
  // matrix product with the flattened kernel. The result has channels first, ready for the norms
  // and matrix products that follow.
  ggml_tensor* cols = ggml_im2col(g, kernel, data, stride, 0, 0, 0, 1, 0, false, GGML_TYPE_F32);  // [K Cin, T_out]
  ggml_tensor* cols2 = ggml_reshape_2d(g, cols, cols->ne[0], cols->ne[1] * cols->ne[2]);
  return ggml_mul_mat(g, ggml_reshape_2d(g, kernel, kernel->ne[0] * kernel->ne[1], kernel->ne[2]), cols2);
}

// Read at every graph build.
bool manual_attention() {
  const char* v = orvikasr::orvikasr_env::get("ORVIKASR_MOONSHINE_ENC_ATTN", "MOONSHINE_ENC_ATTN");
  return v != nullptr && std::strcmp(v, "manual") == 0;
}

// Only describes the computation; no sample is read here. run_encoder finds the inputs and the
// output again by name, so the names set here and looked up there must match.
ggml_cgraph* build_encoder(moonshine_context* c, ggml_context* g, int32_t n, int32_t T) {
  const Hparams& h = c->hp;
  const int64_t H = h.heads, Hkv = h.kv_heads, hd = h.hd;
  ggml_cgraph* gf = ggml_new_graph_custom(g, kEncNodes, false);
  ggml_tensor* audio = ggml_new_tensor_3d(g, GGML_TYPE_F32, n, 1, 1);
  ggml_set_name(audio, "audio_input");
  ggml_set_input(audio);
  ggml_tensor* pos = ggml_new_tensor_1d(g, GGML_TYPE_I32, T);
  ggml_set_name(pos, "enc_pos");
  ggml_set_input(pos);
  ggml_tensor* factors = core_xdec::rope_factors(g, h.hd, h.n_rot);
  ggml_tensor* x = ggml_tanh(g, conv_cf(g, c->conv1, ggml_reshape_2d(g, audio, n, 1), static_cast<int>(h.s1)));
  // A single group means one mean and variance over all channels and time steps. Each frame
  // therefore depends on the whole clip, and encoding it in pieces gives other values.
  x = ggml_add(g, ggml_mul(g, ggml_group_norm(g, x, 1, h.eps), c->gn_w), c->gn_b);  // [d, T1]
  // conv_cf wants time as the fastest dimension, but its own result has channels first. The
  // transpose is only a view, so ggml_cont writes it out in that order.
  x = conv_cf(g, c->conv2_w, ggml_cont(g, ggml_transpose(g, x)), static_cast<int>(h.s2));
  x = ggml_gelu_erf(g, ggml_add(g, x, c->conv2_b));
  x = conv_cf(g, c->conv3_w, ggml_cont(g, ggml_transpose(g, x)), static_cast<int>(h.s3));
  x = ggml_gelu_erf(g, ggml_add(g, x, c->conv3_b));  // [d, T]
  // The usual attention scale; a head of 36 gives 1 / 6.
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  for (const EncLayer& L : c->enc) {
    // The norm applies to the branch only. The sum further down adds the untouched x, so the
    // residual path bypasses it.
    ggml_tensor* a = ggml_mul(g, ggml_norm(g, x, h.eps), L.attn_norm_w);
    ggml_tensor* q = ggml_reshape_3d(g, ggml_mul_mat(g, L.q_w, a), hd, H, T);
    ggml_tensor* k = ggml_reshape_3d(g, ggml_mul_mat(g, L.k_w, a), hd, Hkv, T);
    ggml_tensor* v = ggml_reshape_3d(g, ggml_mul_mat(g, L.v_w, a), hd, Hkv, T);
    // Positions enter through the queries and keys alone, by turning n_rot of the hd dimensions;
    // the values stay unrotated.
    q = core_xdec::rope(g, q, pos, factors, h.n_rot, h.rope_base);
    k = core_xdec::rope(g, k, pos, factors, h.n_rot, h.rope_base);
    ggml_tensor* qp = ggml_cont(g, ggml_permute(g, q, 0, 2, 1, 3));  // [hd, T, H]
    ggml_tensor* kp = ggml_cont(g, ggml_permute(g, k, 0, 2, 1, 3));
    ggml_tensor* att;
    // Both branches end in the shape [hd, H, T] and pass no mask, so each frame attends to every
    // other. With fewer key/value heads the products repeat them across the query heads, which is
    // why Hkv has to divide H.
    if (manual_attention()) {
      ggml_tensor* kq = ggml_soft_max_ext(g, ggml_mul_mat(g, kp, qp), nullptr, scale, 0.0f);  // [T, T, H]
      ggml_tensor* vt = ggml_cont(g, ggml_permute(g, v, 1, 2, 0, 3));                         // [T, hd, Hkv]
      att = ggml_cont(g, ggml_permute(g, ggml_mul_mat(g, vt, kq), 0, 2, 1, 3));               // [hd, H, T]
    } else {
      ggml_tensor* vp = ggml_cont(g, ggml_permute(g, v, 0, 2, 1, 3));
      att = orvikasr::core_attention::flash_attn(g, qp, kp, vp, nullptr, scale, GGML_PREC_F32);
    }
    // Reshaping to H * hd rows joins the heads again; that equals d because the open refuses a
    // width that heads does not divide.
    ggml_tensor* x1 = ggml_add(g, ggml_mul_mat(g, L.out_w, ggml_reshape_2d(g, att, H * hd, T)), x);
    ggml_tensor* b = ggml_mul(g, ggml_norm(g, x1, h.eps), L.ffn_norm_w);
    ggml_tensor* f = ggml_gelu_erf(g, ggml_add(g, ggml_mul_mat(g, L.up_w, b), L.up_b));
    x = ggml_add(g, ggml_add(g, ggml_mul_mat(g, L.down_w, f), L.down_b), x1);
  }
  x = ggml_mul(g, ggml_norm(g, x, h.eps), c->enc_norm);
  ggml_set_name(x, "encoder_output");
  ggml_set_output(x);
  ggml_build_forward_expand(gf, x);
  return gf;
}

// Leaves its result in enc_out and T and returns 0, or -1 on failure. A graph is tied to its
// sample count, so a CPU run of the same length reuses the last one and others rebuild it.
int32_t run_encoder(moonshine_context* c, const float* samples, int32_t n) {
  const int32_t T = frames_for(c, n);
  // Too few samples for one frame; tested before the kept graph is touched.
  if (T < 1) return -1;
  const bool cpu_primary = ggml_backend_is_cpu(c->primary);
  if (!(cpu_primary && c->enc_ctx && c->enc_samples == n)) {
    c->enc_ctx.reset();
    c->enc_graph = nullptr;
    c->enc_samples = -1;
    const size_t mem =
        ggml_graph_overhead_custom(kEncNodes, false) + (25 * c->hp.enc_layers + 100) * ggml_tensor_overhead();
    // The last field turns off data allocation: this context holds only tensor descriptions, and
    // the scheduler supplies the memory for their data.
    ggml_init_params ip{mem, nullptr, true};
    c->enc_ctx.reset(ggml_init(ip));
    if (!c->enc_ctx) {
      std::fprintf(stderr, "%s: failed to init ggml context\n", "moonshine_run_encoder");
      return -1;
    }
    c->enc_graph = build_encoder(c, c->enc_ctx.get(), n, T);
    c->enc_samples = n;
    ++c->enc_builds;
  }
  // With a GPU the graph is discarded after each run, whether it succeeded or not, and the next
  // call builds a new one. On the CPU this does nothing.
  auto drop = [&] {
    if (!cpu_primary) {
      c->enc_ctx.reset();
      c->enc_graph = nullptr;
      c->enc_samples = -1;
    }
  };
  // The decoder steps use the same scheduler, so its previous allocation is cleared before this
  // graph gets its own.
  ggml_backend_sched_reset(c->sched);
  if (!orvikasr::core_sched::alloc_graph(c->sched, c->enc_graph)) {
    std::fprintf(stderr, "%s: failed to alloc graph\n", "moonshine_run_encoder");
    drop();
    return -1;
  }
  ggml_tensor* audio = ggml_graph_get_tensor(c->enc_graph, "audio_input");
  ggml_tensor* pos = ggml_graph_get_tensor(c->enc_graph, "enc_pos");
  ggml_tensor* factors = ggml_graph_get_tensor(c->enc_graph, "rope_factors");
  // Inputs can be written only after allocation has given them buffers, and they are written on
  // every run, also when the graph is reused.
  ggml_backend_tensor_set(audio, samples, 0, static_cast<size_t>(n) * sizeof(float));
  std::vector<int32_t> p(static_cast<size_t>(T));
  for (int32_t i = 0; i < T; ++i) p[static_cast<size_t>(i)] = i;
  // The lookup yields null for a name the graph does not hold, and a tensor without a buffer
  // cannot be written, so positions and factors are both tested first.
  if (pos != nullptr && pos->buffer != nullptr) ggml_backend_tensor_set(pos, p.data(), 0, p.size() * sizeof(int32_t));
  if (factors != nullptr && factors->buffer != nullptr) {
    const std::vector<float> fv = core_xdec::rope_factor_values(c->hp.hd, c->hp.n_rot, c->hp.rope_base);
    ggml_backend_tensor_set(factors, fv.data(), 0, fv.size() * sizeof(float));
  }
  if (ggml_backend_sched_graph_compute(c->sched, c->enc_graph) != GGML_STATUS_SUCCESS) {
    std::fprintf(stderr, "%s: graph compute failed\n", "moonshine_run_encoder");
    drop();
    return -1;
  }
  ggml_tensor* out = ggml_graph_get_tensor(c->enc_graph, "encoder_output");
  c->enc_out.resize(static_cast<size_t>(c->hp.d) * T);
  // The copy must come before drop(), which may free the context that out belongs to.
  ggml_backend_tensor_get(out, c->enc_out.data(), 0, c->enc_out.size() * sizeof(float));
  c->T = T;
  drop();
  return 0;
}

// Bundles borrowed pointers into the context for a decoder call. It is made anew for each call and
// must not outlive the context.
core_xdec::Runner runner(moonshine_context* c) {
  core_xdec::Runner r;
  r.sched = c->sched;
  r.meta = &c->dec_meta;
  r.tag = "moonshine";
  r.n_threads = c->n_threads;
  r.busy = c->busy.get();
  return r;
}

// The rows argument is the number of positions, one per decode_step, so the caller must size it
// for the longest run. The cache is placed on the CPU backend even when the encoder runs on a GPU.
bool make_caches(moonshine_context* c, int32_t rows) {
  orvikasr::core_kv_cache::Types f32;
  f32.k = GGML_TYPE_F32;
  f32.v = GGML_TYPE_F32;
  return orvikasr::core_kv_cache::init(c->self, "moonshine", c->cpu, c->cpu, c->hp.hd, rows,
                                       static_cast<int>(c->hp.kv_heads), static_cast<int>(c->hp.dec_layers), f32);
}

// The pool is settled first because its passes read the caches released next. Callers also use
// this after a failed make_caches, so it has to cope with partly made caches.
void reset_caches(moonshine_context* c) {
  orvikasr::core_busy::settle(c->busy.get());
  orvikasr::core_kv_cache::free(c->self);
  c->cross = core_xdec::CrossCache{};
}

// One token at the self cache's position; V logits.
bool decode_step(moonshine_context* c, int32_t token, std::vector<float>& logits) {
  std::vector<float> out = core_xdec::step(c->dec, runner(c), c->self, c->cross, &token, 1, c->self.n_past, nullptr);
  if (out.empty()) return false;
  // The projection may have more rows than the vocabulary; the surplus logits are cut so that they
  // can never be picked.
  out.resize(c->hp.vocab);
  logits = std::move(out);
  // Advances only after a successful step, so a failed one leaves the position unchanged.
  ++c->self.n_past;
  return true;
}

bool no_repeat_break() {
  return orvikasr::orvikasr_env::flag("ORVIKASR_MOONSHINE_NO_REPEAT_BREAK",
                                      orvikasr::orvikasr_env::Rule::kFirstCharNotZero);
}

// Feeds each chosen token back as the next input, starting from bos. It ends at eos, on a failed
// step, on a repeating tail or after t + 1 steps, which matches the t + 1 cache rows made by
// transcribe_impl. Tokens gathered before the end are kept.
void greedy(moonshine_context* c, int32_t t, std::vector<int32_t>& ids, std::vector<float>* probs) {
  const bool stop_on_repeat = !no_repeat_break();
  int32_t token = static_cast<int32_t>(c->hp.bos);
  std::vector<float> logits;
  for (int32_t s = 0; s < t + 1; ++s) {
    if (!decode_step(c, token, logits)) break;
    int32_t best = -1;
    float lmax = -INFINITY;
    for (size_t i = 0; i < logits.size(); ++i) {
      // Skips NaN and infinite logits. Testing best < 0 accepts the first finite value, and the
      // strict comparison gives a tie to the lower id.
      if (std::isfinite(logits[i]) && (best < 0 || logits[i] > lmax)) {
        best = static_cast<int32_t>(i);
        lmax = logits[i];
      }
    }
    float p = 0.0f;
    if (best < 0) {
      std::fprintf(stderr, "moonshine: non-finite logits \xE2\x80\x94 stopping decode\n");
      // With no finite logit there is nothing to choose, so eos stands in and the test below ends
      // the loop.
      best = static_cast<int32_t>(c->hp.eos);
    } else {
      // Softmax probability of the winner. Subtracting lmax keeps every exponent at 0 or below, so
      // exp cannot overflow: logits 2, 1, 0 give 1 / (1 + 0.368 + 0.135), about 0.665.
      float sum = 0.0f;
      for (float l : logits) {
        if (std::isfinite(l)) sum += std::exp(l - lmax);
      }
      p = 1.0f / sum;
    }
    // Leaves before the push, so eos never appears in ids and the two lists stay equally long.
    if (best == static_cast<int32_t>(c->hp.eos)) break;
    ids.push_back(best);
    if (probs != nullptr) probs->push_back(p);
    token = best;
    // Tested after the push, and nothing is taken back: the repeated tokens that triggered the
    // stop remain in ids.
    if (stop_on_repeat && orvikasr::core_loopfix::tail_repeats(ids, 4, 8)) break;
  }
}

}  // namespace moonshine_model

namespace orvikasr::moonshine_detail {

using namespace ::moonshine_model;

// Allows 6.5 tokens per second at 16 kHz, up to the limit: 16000 samples give ceil(6.5) = 7, while
// 480000 give 195 and are capped at the default 194. The minimum is taken in double, before the
// conversion to int32_t.
int32_t token_budget(int32_t max_new_tokens, int32_t n_samples) {
  const int32_t B = max_new_tokens >= 1 ? max_new_tokens : 194;
  const double want = std::ceil(static_cast<double>(n_samples) / 16000.0 * 6.5);
  return static_cast<int32_t>(std::min<double>(B, want));
}

bool gpu_in_use(const moonshine_context* ctx) { return ctx != nullptr && ctx->gpu; }
// True only when the load filled both buffers, as a split between GPU and CPU does.
bool weights_split(const moonshine_context* ctx) { return ctx != nullptr && ctx->wl.buf && ctx->wl.buf_cpu; }
int32_t encoder_builds(const moonshine_context* ctx) { return ctx != nullptr ? ctx->enc_builds : 0; }
int32_t max_new_tokens(const moonshine_context* ctx) { return ctx != nullptr ? ctx->max_new_tokens : 0; }
int32_t beam_size(const moonshine_context* ctx) { return ctx != nullptr ? ctx->beam : 0; }

bool encode(moonshine_context* ctx, const float* samples, int32_t n, std::vector<float>& out, int32_t& T) {
  if (ctx == nullptr || samples == nullptr || n < 1 || run_encoder(ctx, samples, n) != 0) return false;
  out = ctx->enc_out;
  T = ctx->T;
  return true;
}

// Feeds the given tokens instead of its own choices and leaves the logits of the last one. The
// frames must hold exactly T * d floats. The caches get one row per token and are released on
// success and failure alike.
bool decode_tokens(moonshine_context* c, const std::vector<float>& frames, int32_t T,
                   const std::vector<int32_t>& tokens, std::vector<float>& logits) {
  if (c == nullptr || T < 1 || frames.size() != static_cast<size_t>(T) * c->hp.d || tokens.empty()) return false;
  bool ok = make_caches(c, static_cast<int32_t>(tokens.size())) &&
            core_xdec::build_cross_cache(c->dec, runner(c), c->cpu, frames.data(), T, c->cross);
  for (size_t i = 0; ok && i < tokens.size(); ++i) ok = decode_step(c, tokens[i], logits);
  reset_caches(c);
  return ok;
}

// Returns 0, -2 when the self cache cannot be made, or -1 for other failures. The outputs are
// cleared first, so a failure does not leave an earlier call's tokens. From the cache stage on,
// every exit goes through reset_caches.
int32_t transcribe_impl(moonshine_context* c, const float* samples, int32_t n, std::vector<int32_t>& ids,
                        std::vector<float>* probs) {
  ids.clear();
  if (probs != nullptr) probs->clear();
  if (c == nullptr || samples == nullptr || n < 1) return -1;
  {
    Stage st("encoder");
    if (run_encoder(c, samples, n) != 0) return -1;
  }
  const int32_t t = token_budget(c->max_new_tokens, n);
  {
    Stage st("kv_init");
    // One row for bos and one for each of the t tokens that may be fed back: a budget of 7 needs 8
    // rows.
    if (!make_caches(c, t + 1)) {
      reset_caches(c);
      return -2;
    }
  }
  {
    Stage st("cross_kv_precompute");
    if (!core_xdec::build_cross_cache(c->dec, runner(c), c->cpu, c->enc_out.data(), c->T, c->cross)) {
      reset_caches(c);
      return -1;
    }
  }
  // The cross cache now carries what the decoder needs from the frames. clear() alone would keep
  // the capacity, so the memory is given back before decoding.
  c->enc_out.clear();
  c->enc_out.shrink_to_fit();
  Stage st("decode");
  if (c->beam < 2) {
    greedy(c, t, ids, probs);
  } else {
    std::vector<float> first;
    // The search starts from existing logits, so bos is run here and takes the first cache
    // position.
    if (!decode_step(c, static_cast<int32_t>(c->hp.bos), first)) {
      reset_caches(c);
      return -1;
    }
    core_beam_decode::Config cfg;
    cfg.max_new_tokens = t;
    cfg.eos_id = static_cast<int32_t>(c->hp.eos);
    cfg.n_vocab = static_cast<int32_t>(c->hp.vocab);
    cfg.beam_size = c->beam;
    const core_beam_decode::Result r = core_xdec::beam_search(c->dec, runner(c), c->self, c->cross, first, cfg);
    for (size_t i = 0; i < r.tokens.size(); ++i) {
      // The search result may contain eos; cutting there gives the same form as greedy, with eos
      // left out.
      if (r.tokens[i] == cfg.eos_id) break;
      ids.push_back(r.tokens[i]);
      // A token without a recorded probability gets 0, which keeps probs as long as ids.
      if (probs != nullptr) probs->push_back(i < r.probs.size() ? r.probs[i] : 0.0f);
    }
  }
  reset_caches(c);
  return 0;
}

}  // namespace orvikasr::moonshine_detail

extern "C" {

// Each failure after the allocation goes through free_context and returns null, so the caller has
// nothing to release. The steps build on one another: the keys are checked before the weights
// load, and bind needs both.
moonshine_context* moonshine_init_with_params(const moonshine_context_params* params) {
  if (params == nullptr || params->model_path == nullptr) return nullptr;
  const char* path = params->model_path;
  auto* c = new moonshine_context();
  c->n_threads = params->n_threads < 1 ? 4 : params->n_threads;
  {
    gguf_context_ptr meta = orvikasr::core_gguf::open_metadata(path);
    if (!meta) {
      std::fprintf(stderr, "%s: failed to open GGUF file '%s'\n", moonshine_model::kInit, path);
      moonshine_model::free_context(c);
      return nullptr;
    }
    moonshine_model::Hparams& h = c->hp;
    if (!moonshine_model::read_hparams(meta.get(), h)) {
      moonshine_model::free_context(c);
      return nullptr;
    }
    // Must precede the division by heads just below and the remainder in graphs_can_run.
    if (h.d == 0 || h.heads == 0 || h.enc_layers == 0 || h.dec_layers == 0) {
      std::fprintf(stderr, "%s: invalid model hparams (hidden=%u heads=%u enc_layers=%u dec_layers=%u)\n",
                   moonshine_model::kInit, h.d, h.heads, h.enc_layers, h.dec_layers);
      moonshine_model::free_context(c);
      return nullptr;
    }
    h.hd = static_cast<int32_t>(h.d / h.heads);
    h.n_rot = static_cast<int32_t>(h.rotary * static_cast<float>(h.hd));
    if (!moonshine_model::graphs_can_run(h)) {
      moonshine_model::free_context(c);
      return nullptr;
    }
  }
  // Needed with a GPU too: the decoder caches live on it, and it is the fallback when no GPU
  // backend can be made.
  c->cpu = ggml_backend_cpu_init();
  c->cpu_owner.reset(c->cpu);
  if (c->cpu == nullptr) {
    std::fprintf(stderr, "%s: failed to init CPU backend\n", moonshine_model::kInit);
    moonshine_model::free_context(c);
    return nullptr;
  }
  ggml_backend_cpu_set_n_threads(c->cpu, c->n_threads);
  if (params->use_gpu) c->primary = orvikasr_init_gpu_backend();
  // Takes ownership before primary falls back to the CPU backend. In the other order both owners
  // would hold that backend and release it twice.
  c->gpu_owner.reset(c->primary);
  if (c->primary == nullptr) c->primary = c->cpu;
  c->gpu = c->primary != c->cpu;
  bool loaded = false;
  // Only a value that starts with '1' counts; it places the decoder weights on the GPU as well.
  const bool all_gpu = orvikasr::orvikasr_env::get("ORVIKASR_MOONSHINE_ALL_GPU", "MOONSHINE_ALL_GPU") != nullptr &&
                       orvikasr::orvikasr_env::get("ORVIKASR_MOONSHINE_ALL_GPU", "MOONSHINE_ALL_GPU")[0] == '1';
  if (!c->gpu) {
    loaded = orvikasr::core_gguf::load_weights(path, c->cpu, "moonshine", c->wl);
  } else if (all_gpu) {
    loaded = orvikasr::core_gguf::load_weights(path, c->primary, "moonshine", c->wl);
  } else {
    // The default with a GPU: encoder weights go there, while the decoder's stay on the CPU beside
    // its caches.
    loaded = orvikasr::core_gguf::load_weights_split(path, c->primary, c->cpu, moonshine_model::is_encoder_tensor,
                                                     nullptr, "moonshine", c->wl);
  }
  if (!loaded) {
    std::fprintf(stderr, "%s: failed to load weights from '%s'\n", moonshine_model::kInit, path);
    moonshine_model::free_context(c);
    return nullptr;
  }
  if (!moonshine_model::bind(c)) {
    moonshine_model::free_context(c);
    return nullptr;
  }
  const std::string tok = moonshine_model::tokenizer_path(path, params->tokenizer_path);
  if (!c->tokenizer.load(tok.c_str())) {
    std::fprintf(stderr, "%s: failed to load tokenizer from '%s'\n", moonshine_model::kInit, tok.c_str());
    moonshine_model::free_context(c);
    return nullptr;
  }
  // The scheduler prefers earlier entries and expects the CPU last. Without a GPU both entries are
  // the same backend, so only one is passed.
  ggml_backend_t list[2] = {c->primary, c->cpu};
  c->sched = orvikasr::core_sched::new_sched(list, nullptr, c->gpu ? 2 : 1, 16384, "moonshine");
  c->sched_owner.reset(c->sched);
  if (c->sched == nullptr) {
    std::fprintf(stderr, "%s: failed to create backend scheduler\n", moonshine_model::kInit);
    moonshine_model::free_context(c);
    return nullptr;
  }
  c->busy = orvikasr::core_busy::pool_for(c->primary, c->n_threads);
  std::fprintf(stderr, "moonshine: loaded %zu tensors%s\n", c->wl.tensors.size(), c->gpu ? " (GPU)" : "");
  return c;
}

void moonshine_free(moonshine_context* ctx) { moonshine_model::free_context(ctx); }

// A value below 1 is ignored and the earlier limit stays.
void moonshine_set_max_new_tokens(moonshine_context* ctx, int32_t n) {
  if (ctx != nullptr && n >= 1) ctx->max_new_tokens = n;
}

// Unlike the token limit, a value below 2 is not ignored: it becomes 1, which selects greedy
// decoding.
void moonshine_set_beam_size(moonshine_context* ctx, int32_t n) {
  if (ctx != nullptr) ctx->beam = n < 2 ? 1 : n;
}

// Null for a null context or any failed transcription. The text is copied out of the context, so
// the result does not depend on last_text; the caller releases it with moonshine_result_free.
moonshine_result* moonshine_transcribe_with_probs(moonshine_context* ctx, const float* samples, int32_t n_samples) {
  if (ctx == nullptr) return nullptr;
  std::vector<int32_t> ids;
  std::vector<float> probs;
  if (orvikasr::moonshine_detail::transcribe_impl(ctx, samples, n_samples, ids, &probs) != 0) return nullptr;
  ctx->last_text = ctx->tokenizer.tokens_to_text(ids);
  return orvikasr::core_token_result::make(orvikasr::core_graph_ops::copy_text(ctx->last_text), ids, probs,
                                           moonshine_result_free);
}

void moonshine_result_free(moonshine_result* result) { orvikasr::core_token_result::release(result); }

// The pointer stays valid until the next call on the same context or until the context is freed,
// because each call overwrites last_piece.
const char* moonshine_token_text(moonshine_context* ctx, int32_t id) {
  if (ctx == nullptr) return "";
  ctx->last_piece = ctx->tokenizer.token_to_piece(id);
  return ctx->last_piece.c_str();
}

}  // extern "C"
