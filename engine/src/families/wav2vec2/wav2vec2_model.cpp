// Loading a wav2vec2-style CTC model: hyper-parameters with their ranges,
// the vocabulary, and every tensor bound by name with its type and shape
// checked against the hyper-parameters.
#include <cstdio>
#include <string>

#include "core/files/gguf_loader.h"
#include "core/files/key_checks.h"
#include "core/runtime/gpu_backend.h"
#include "families/wav2vec2/wav2vec2.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"

namespace orvikasr {
namespace {

// Turns a GGUF file into a ready model in stages that each depend on the one before. wav2vec2_load
// reads the hyper-parameters and range-checks them, picks a backend, loads the weights onto it,
// and only then binds tensors, because the expected shapes are computed from the checked numbers.
// Key checks and binding collect failures in a flag, so one run can report several problems. The
// model record is the shared state, and a failed load leaves it partly filled. The functions after
// the loader answer questions about a loaded model: samples per frame, frames for a given input
// length, and tensor values as host floats.
constexpr const char* kW2vTag = "wav2vec2";

// Ties a key to the member it fills through a pointer to member, so one loop can serve all the
// plain integer settings. Both bounds are inclusive.
struct Range {
  const char* key;
  int32_t wav2vec2_model::*field;
  int64_t lo, hi;
};

// Lower bounds of 1 keep later divisors and sizes non-zero; zero is accepted only for the encoder
// layer count, which gives an empty layer list. The limit on feature-extractor layers also keeps
// indexes inside the fixed conv arrays.
constexpr Range kScalars[] = {
    {"wav2vec2.vocab_size", &wav2vec2_model::vocab_size, 1, 1 << 20},
    {"wav2vec2.hidden_size", &wav2vec2_model::hidden_size, 1, 16384},
    {"wav2vec2.num_hidden_layers", &wav2vec2_model::num_hidden_layers, 0, 256},
    {"wav2vec2.num_attention_heads", &wav2vec2_model::num_attention_heads, 1, 1024},
    {"wav2vec2.intermediate_size", &wav2vec2_model::intermediate_size, 1, 65536},
    // The record holds seven feature-extractor layers.
    {"wav2vec2.num_feat_extract_layers", &wav2vec2_model::num_feat_extract_layers, 1, kWav2vec2MaxConvLayers},
    {"wav2vec2.num_conv_pos_embeddings", &wav2vec2_model::num_conv_pos_embeddings, 1, 4096},
    {"wav2vec2.num_conv_pos_embedding_groups", &wav2vec2_model::num_conv_pos_embedding_groups, 1, 16384},
};

bool read_wav2vec2_keys(gguf_context* g, wav2vec2_model& m) {
  core_gguf::RangedKeys keys{g, kW2vTag};
  // This loop must run before the pad token is read, since that key's upper limit comes from
  // vocab_size: with 32 entries the pad id may be 0 to 31.
  for (const Range& r : kScalars) keys.read(r.key, r.lo, r.hi, m.*r.field);
  m.layer_norm_eps = core_gguf::kv_f32(g, "wav2vec2.layer_norm_eps", m.layer_norm_eps);
  // The blank's column is read from every logit row.
  keys.read("wav2vec2.pad_token_id", 0, static_cast<int64_t>(m.vocab_size) - 1, m.pad_token_id);
  keys.read("wav2vec2.feat_extract_norm_type", 0, 1, m.feat_extract_norm_type);
  keys.read("wav2vec2.do_stable_layer_norm", 0, 1, m.do_stable_layer_norm);
  keys.read("wav2vec2.global_ln_before_encoder", 0, 1, m.global_ln_before_encoder);
  bool ok = keys.ok;
  // Written as a negated conjunction so that NaN is rejected too: comparisons with NaN are false.
  if (!(m.layer_norm_eps > 0.0f && m.layer_norm_eps < 1.0f)) {
    std::fprintf(stderr, "[wav2vec2] wav2vec2.layer_norm_eps = %g is outside (0, 1)\n",
                 static_cast<double>(m.layer_norm_eps));
    ok = false;
  }
  // Testing ok first means the divisor is known to be at least 1. For example, 768 with 12 heads
  // passes at 64 per head, while 768 with 10 fails.
  if (ok && m.hidden_size % m.num_attention_heads != 0) {
    std::fprintf(stderr, "[wav2vec2] hidden_size %d is not a multiple of %d heads\n", m.hidden_size,
                 m.num_attention_heads);
    ok = false;
  }
  // The positional kernel is bound with hidden_size / groups input channels, so the division must
  // be exact: 768 over 16 groups gives 48.
  if (ok && m.hidden_size % m.num_conv_pos_embedding_groups != 0) {
    std::fprintf(stderr, "[wav2vec2] hidden_size %d is not a multiple of %d positional groups\n", m.hidden_size,
                 m.num_conv_pos_embedding_groups);
    ok = false;
  }
  // Entered only when earlier checks passed, because an unchecked layer count could run past the
  // ends of the conv arrays.
  for (int32_t i = 0; ok && i < m.num_feat_extract_layers; ++i) {
    const std::string d = "wav2vec2.conv_dim_" + std::to_string(i);
    const std::string k = "wav2vec2.conv_kernel_" + std::to_string(i);
    const std::string s = "wav2vec2.conv_stride_" + std::to_string(i);
    keys.read(d.c_str(), 1, 8192, m.conv_dim[i]);
    keys.read(k.c_str(), 1, 1024, m.conv_kernel[i]);
    keys.read(s.c_str(), 1, 1024, m.conv_stride[i]);
  }
  // keys.ok is consulted again because ok was copied from it before the per-layer reads.
  return ok && keys.ok;
}

// What a tensor's type may be: read on the host as floats, a convolution
// kernel (F16 or F32), or a matrix of the backend's product.
enum class Kind { kF32, kConv, kMatrix };

bool type_allowed(ggml_type t, Kind kind) {
  switch (kind) {
    case Kind::kF32:
      return t == GGML_TYPE_F32;
    case Kind::kConv:
      return t == GGML_TYPE_F32 || t == GGML_TYPE_F16;
    case Kind::kMatrix:
      return t == GGML_TYPE_F32 || t == GGML_TYPE_F16 || t == GGML_TYPE_BF16 || ggml_is_quantized(t);
  }
  return false;
}

// Binds tensors and checks them; every problem is reported, then the load fails.
class Binder {
 public:
  explicit Binder(wav2vec2_model& m) : m_(m) {}
  // Starts true and is only ever cleared, so a later good tensor cannot hide an earlier failure.
  bool ok() const { return ok_; }

  // A required tensor: present, of the shape given, F32 or (for matrices) any product type.
  ggml_tensor* need(const std::string& name, std::initializer_list<int64_t> ne, Kind kind) {
    ggml_tensor* t = core_gguf::try_get(m_.weights.tensors, name.c_str());
    if (t == nullptr) {
      std::fprintf(stderr, "[wav2vec2] required tensor '%s' not found\n", name.c_str());
      ok_ = false;
      return nullptr;
    }
    return check(t, name, ne, kind) ? t : nullptr;
  }
  // Absence is not an error here and gives null, but a tensor that is present with the wrong type
  // or shape still fails the load.
  ggml_tensor* maybe(const std::string& name, std::initializer_list<int64_t> ne, Kind kind) {
    ggml_tensor* t = core_gguf::try_get(m_.weights.tensors, name.c_str());
    if (t == nullptr) return nullptr;
    return check(t, name, ne, kind) ? t : nullptr;
  }
  // Lets a check made outside this class, such as the kernel width limit, fail the load as well.
  void fail() { ok_ = false; }

 private:
  // Dimensions follow ggml order, with ne[0] varying fastest. Those not listed must be 1, so {768}
  // matches [768, 1, 1, 1] but not [768, 2, 1, 1]. The list may hold at most GGML_MAX_DIMS
  // entries.
  bool check(ggml_tensor* t, const std::string& name, std::initializer_list<int64_t> ne, Kind kind) {
    if (!type_allowed(t->type, kind)) {
      std::fprintf(stderr, "[wav2vec2] tensor '%s' has unsupported type %s\n", name.c_str(), ggml_type_name(t->type));
      ok_ = false;
      return false;
    }
    int d = 0;
    bool shape_ok = true;
    for (int64_t n : ne) shape_ok &= t->ne[d++] == n;
    for (; d < GGML_MAX_DIMS; ++d) shape_ok &= t->ne[d] == 1;
    if (!shape_ok) {
      std::fprintf(stderr, "[wav2vec2] tensor '%s' has shape [%lld, %lld, %lld], not the model's\n", name.c_str(),
                   static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                   static_cast<long long>(t->ne[2]));
      ok_ = false;
      return false;
    }
    return true;
  }
  wav2vec2_model& m_;
  bool ok_ = true;
};

bool bind_wav2vec2(wav2vec2_model& m) {
  Binder b(m);
  const int64_t H = m.hidden_size, F = m.intermediate_size, G = m.num_conv_pos_embedding_groups;
  // The first convolution takes one channel, the waveform; each later one takes the width of its
  // predecessor. With widths 512 and 512, the kernels must be {k, 1, 512} and then {k, 512, 512}.
  int64_t c_in = 1;
  for (int32_t i = 0; i < m.num_feat_extract_layers; ++i) {
    const std::string p = "cnn." + std::to_string(i) + ".";
    wav2vec2_conv_layer& L = m.conv_layers[i];
    const int64_t c = m.conv_dim[i];
    L.weight = b.need(p + "conv.weight", {m.conv_kernel[i], c_in, c}, Kind::kConv);
    L.bias = b.maybe(p + "conv.bias", {c}, Kind::kF32);
    L.norm_weight = b.maybe(p + "norm.weight", {c}, Kind::kF32);
    // Normalisation is optional per layer, but its two tensors go together: once the weight is
    // bound, the bias becomes required.
    if (L.norm_weight != nullptr) {
      L.norm_bias = b.need(p + "norm.bias", {c}, Kind::kF32);
      L.has_norm = true;
    }
    c_in = c;
  }
  // c_in now holds the last convolution's width, which is what the projection to hidden_size takes
  // in.
  m.fp_ln_w = b.need("feat_proj.ln.weight", {c_in}, Kind::kF32);
  m.fp_ln_b = b.need("feat_proj.ln.bias", {c_in}, Kind::kF32);
  m.fp_w = b.need("feat_proj.weight", {c_in, H}, Kind::kMatrix);
  m.fp_b = b.need("feat_proj.bias", {H}, Kind::kF32);

  // The single positional convolution, or (data2vec) a stack of them.
  ggml_tensor* single = core_gguf::try_get(m.weights.tensors, "pos_conv.weight");
  int32_t highest = -1;
  for (int32_t d = 0; d < kWav2vec2MaxPosConvLayers; ++d) {
    const std::string p = "pos_conv." + std::to_string(d) + ".";
    ggml_tensor* w = core_gguf::try_get(m.weights.tensors, (p + "weight").c_str());
    if (w != nullptr) {
      // The tensor's own width is passed as the expected one, so only the other dimensions are
      // really compared here; the width is limited further down.
      m.pos_conv_ws[d] = b.maybe(p + "weight", {w->ne[0], H / G, H}, Kind::kF32);
      m.pos_conv_bs[d] = b.maybe(p + "bias", {H}, Kind::kF32);
      highest = d;
    }
  }
  // Also taken when neither form exists, so that need() reports the missing tensors and fails the
  // load. The width of 1 is then never compared, because need() returns first. The other branch
  // only prints and leaves the binder's flag alone, so a stack can bind without the single
  // convolution.
  if (single != nullptr || highest < 0) {
    m.pos_conv_w = b.need("pos_conv.weight", {single != nullptr ? single->ne[0] : 1, H / G, H}, Kind::kF32);
    m.pos_conv_b = b.need("pos_conv.bias", {H}, Kind::kF32);
  } else {
    // Present only as a stack: the lookups of the single one fail, as reported.
    std::fprintf(stderr, "[wav2vec2] required tensor '%s' not found\n", "pos_conv.weight");
    std::fprintf(stderr, "[wav2vec2] required tensor '%s' not found\n", "pos_conv.bias");
  }
  // highest is an index, so a stack ending at pos_conv.4 counts as 5 layers; without a stack the
  // count is 1.
  m.n_pos_conv_layers = highest >= 0 ? highest + 1 : 1;
  for (int32_t d = 0; d < kWav2vec2MaxPosConvLayers; ++d) {
    // Slot 0 stands for the single convolution when that is bound, otherwise for the first of the
    // stack.
    const ggml_tensor* w = d == 0 && m.pos_conv_w != nullptr ? m.pos_conv_w : m.pos_conv_ws[d];
    if (w != nullptr && w->ne[0] > 4096) {
      std::fprintf(stderr, "[wav2vec2] positional kernel of layer %d is %lld wide\n", d,
                   static_cast<long long>(w->ne[0]));
      b.fail();
    }
  }

  m.enc_ln_w = b.need("enc.ln.weight", {H}, Kind::kF32);
  m.enc_ln_b = b.need("enc.ln.bias", {H}, Kind::kF32);
  // Sized before the loop takes references into it; the range check has already ruled out a
  // negative count.
  m.layers.resize(static_cast<size_t>(m.num_hidden_layers));
  for (int32_t i = 0; i < m.num_hidden_layers; ++i) {
    const std::string p = "enc." + std::to_string(i) + ".";
    wav2vec2_layer& L = m.layers[static_cast<size_t>(i)];
    L.ln1_w = b.need(p + "ln1.weight", {H}, Kind::kF32);
    L.ln1_b = b.need(p + "ln1.bias", {H}, Kind::kF32);
    L.q_w = b.need(p + "attn.q.weight", {H, H}, Kind::kMatrix);
    L.q_b = b.need(p + "attn.q.bias", {H}, Kind::kF32);
    L.k_w = b.need(p + "attn.k.weight", {H, H}, Kind::kMatrix);
    L.k_b = b.need(p + "attn.k.bias", {H}, Kind::kF32);
    L.v_w = b.need(p + "attn.v.weight", {H, H}, Kind::kMatrix);
    L.v_b = b.need(p + "attn.v.bias", {H}, Kind::kF32);
    L.out_w = b.need(p + "attn.out.weight", {H, H}, Kind::kMatrix);
    L.out_b = b.need(p + "attn.out.bias", {H}, Kind::kF32);
    L.ln2_w = b.need(p + "ln2.weight", {H}, Kind::kF32);
    L.ln2_b = b.need(p + "ln2.bias", {H}, Kind::kF32);
    // The feed-forward pair widens H to F and then narrows back, so the two shapes mirror each
    // other: input width first, output width second.
    L.fc1_w = b.need(p + "ffn.fc1.weight", {H, F}, Kind::kMatrix);
    L.fc1_b = b.need(p + "ffn.fc1.bias", {F}, Kind::kF32);
    L.fc2_w = b.need(p + "ffn.fc2.weight", {F, H}, Kind::kMatrix);
    L.fc2_b = b.need(p + "ffn.fc2.bias", {H}, Kind::kF32);
  }
  m.lm_head_w = b.need("lm_head.weight", {H, m.vocab_size}, Kind::kMatrix);
  m.lm_head_b = b.maybe("lm_head.bias", {m.vocab_size}, Kind::kF32);
  return b.ok();
}

}  // namespace

wav2vec2_model::wav2vec2_model() = default;

wav2vec2_model::~wav2vec2_model() = default;

// Input samples per output frame, as the product of the strides: 5, 2, 2, 2, 2, 2, 2 gives 320.
int64_t wav2vec2_model::hop() const {
  int64_t h = 1;
  for (int32_t i = 0; i < num_feat_extract_layers; ++i) h *= conv_stride[i];
  return h;
}

bool wav2vec2_load(const char* path, wav2vec2_model& m) {
  const gguf_context_ptr meta(path != nullptr ? core_gguf::init_gguf(path, true, nullptr, "[wav2vec2]") : nullptr);
  gguf_context* g = meta.get();
  if (g == nullptr) {
    std::fprintf(stderr, "[wav2vec2] cannot open: %s\n", path != nullptr ? path : "(null)");
    return false;
  }
  // The result is held until the vocabulary has been read, so tokens may be filled even when the
  // load then fails.
  const bool keys_ok = read_wav2vec2_keys(g, m);
  const int64_t tok = gguf_find_key(g, "tokenizer.ggml.tokens");
  // The order matters: a missing key has a negative index, and the element type may be asked only
  // of an array. A missing or differently typed list leaves tokens as they were and does not fail
  // the load.
  if (tok >= 0 && gguf_get_kv_type(g, tok) == GGUF_TYPE_ARRAY && gguf_get_arr_type(g, tok) == GGUF_TYPE_STRING) {
    m.tokens = core_gguf::kv_str_array(g, "tokenizer.ggml.tokens");
  }
  if (!keys_ok) return false;

  m.backend.reset(orvikasr_init_gpu_backend());
  // The CPU is the fallback when no GPU backend comes up. A backend must exist before the weights
  // are loaded onto it.
  if (m.backend == nullptr) m.backend.reset(ggml_backend_cpu_init());
  if (m.backend == nullptr) {
    std::fprintf(stderr, "[wav2vec2] failed to init any backend\n");
    return false;
  }
  if (!core_gguf::load_weights(path, m.backend.get(), kW2vTag, m.weights)) {
    std::fprintf(stderr, "[wav2vec2] failed to load weights from: %s\n", path);
    return false;
  }
  if (!bind_wav2vec2(m)) {
    std::fprintf(stderr, "[wav2vec2] %s does not describe a model this engine can run\n", path);
    return false;
  }
  std::fprintf(stderr, "[wav2vec2] vocab=%u  hidden=%u  layers=%u  heads=%u  ffn=%u\n",
               static_cast<unsigned>(m.vocab_size), static_cast<unsigned>(m.hidden_size),
               static_cast<unsigned>(m.num_hidden_layers), static_cast<unsigned>(m.num_attention_heads),
               static_cast<unsigned>(m.intermediate_size));
  return true;
}

// Returns null for a missing or non-F32 tensor. Host memory is returned directly; device memory is
// copied once into m.f32_cache, which changes even though the model is const. The pointer is
// borrowed from the model and must not outlive it.
const float* wav2vec2_tensor_f32(const wav2vec2_model& m, const ggml_tensor* t) {
  if (t == nullptr || t->type != GGML_TYPE_F32) return nullptr;
  if (t->buffer == nullptr || ggml_backend_buffer_is_host(t->buffer)) return static_cast<const float*>(t->data);
  auto it = m.f32_cache.find(t);
  if (it == m.f32_cache.end()) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    it = m.f32_cache.emplace(t, std::move(v)).first;
  }
  return it->second.data();
}

// Applies the unpadded convolution length formula layer by layer. With kernels 10, 3, 3, 3, 3, 2,
// 2 and strides 5, 2, 2, 2, 2, 2, 2, 16000 samples shrink through 3199, 1599, 799, 399, 199 and 99
// to 49 frames.
int64_t wav2vec2_frame_count(const wav2vec2_model& m, int64_t n) {
  int64_t t = n;
  for (int32_t i = 0; i < m.num_feat_extract_layers; ++i) {
    // Needed because integer division rounds toward zero: 9 samples under kernel 10 and stride 5
    // would otherwise count as one frame.
    if (t < m.conv_kernel[i]) return 0;
    t = (t - m.conv_kernel[i]) / m.conv_stride[i] + 1;
  }
  return t;
}

}  // namespace orvikasr
