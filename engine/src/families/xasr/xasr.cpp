// XASR: the model file and context, the chunked multi-rate encoder and its
// layers, the incremental front end, the host decoder and joiner with greedy
// search, and the text.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/audio/kaldi.h"
#include "core/blocks/transducer.h"
#include "core/files/gguf_loader.h"
#include "core/files/host_weights.h"
#include "core/files/key_checks.h"
#include "core/kernels/graph_conv.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/context_params.h"
#include "core/runtime/gpu_backend.h"
#include "core/text/utf8.h"
#include "families/xasr/xasr_impl.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"
#include "graph-ops/extra_ops.h"

// Names of this file live in their own namespace: the engine is built in
// unity batches.
namespace xasr_model {

using orvikasr::xasr_detail::CacheEntry;
using orvikasr::xasr_detail::Settings;
using orvikasr::xasr_detail::Stream;
namespace core_gguf = orvikasr::core_gguf;

constexpr const char* kTag = "xasr";
// Upper bound on graph nodes. The same number sizes the metadata buffer, the graph object and the
// scheduler, so the three have to change together; raising it also grows the buffer that a stream
// allocates in stream_init.
constexpr int kNodes = 32768;
// Applied to each stack and again to the sum over stacks, so two stacks of 100 layers are refused
// although each passes alone.
constexpr int32_t kMaxLayers = 128;
constexpr int32_t kMaxTailMs = 60000;

// The lists run parallel with one entry per stack, except chunk_ms and left_ctx, which pair with
// each other: left_ctx[i] is the left context for a chunk of chunk_ms[i]. The feed-forward width
// that the graph uses comes from the weight shapes in bind, not from ffn_dim.
struct Hparams {
  std::vector<int32_t> n_layers, downsample, ffn_dim, n_heads, dims, qd, vd, pd, kernel, chunk_ms, left_ctx;
  int32_t pos_dim = 48, decoder_dim = 512, joiner_dim = 512, context_size = 2, vocab_size = 0, blank_id = 0,
          feature_dim = 80, unk_id = -1;
};

// One convolution module: a gated input projection, two depthwise kernels that run side by side,
// and an output projection. causal_w is K / 2 + 1 wide and sees past frames through a cache;
// chunk_w is K wide and sees the current chunk alone. chunk_scale corrects the second one near the
// chunk borders.
struct Conv {
  ggml_tensor* in_w = nullptr;
  ggml_tensor* in_b = nullptr;
  ggml_tensor* causal_w = nullptr;
  ggml_tensor* causal_b = nullptr;
  ggml_tensor* chunk_w = nullptr;
  ggml_tensor* chunk_b = nullptr;
  ggml_tensor* chunk_scale = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
};

// b may be null, which lin reads as no bias.
struct Linear {
  ggml_tensor* w = nullptr;
  ggml_tensor* b = nullptr;
};

// Weights of one encoder layer. The attention weights are computed once from aw_in and aw_pos and
// then reused by the na block and both sa blocks, so those blocks hold value and output
// projections only. norm_scale is already the exponential of the stored log scale.
struct Layer {
  Linear aw_in;
  ggml_tensor* aw_pos = nullptr;
  Linear sa_in[2], sa_out[2];
  Linear ff_in[3], ff_out[3];
  Linear na_in, na_out;
  Conv cv[2];
  ggml_tensor* norm_b = nullptr;
  float norm_scale = 1.0f;
  ggml_tensor* bypass = nullptr;
  ggml_tensor* bypass_mid = nullptr;
};

// A run of layers that share one width and one frame rate. With d > 1 the stack works on every d
// input frames merged by the softmax weights in ds, and combiner mixes its upsampled result with
// its input; with d = 1 ds stays empty and combiner null.
struct Stack {
  std::vector<Layer> layers;
  std::vector<float> ds;
  ggml_tensor* combiner = nullptr;
  int32_t D = 0, d = 1, H = 0, qd = 0, vd = 0, pd = 0, K = 0;
};

}  // namespace xasr_model

// Everything loaded from the model plus the one scheduler. Weights and settings stay fixed after
// loading, and the state of an utterance lives in the stream. The scheduler is shared, though, and
// is reset for every new graph, so two streams of one context must take turns when encoding.
struct xasr_context {
  using Hparams = xasr_model::Hparams;
  using Linear = xasr_model::Linear;
  using Stack = xasr_model::Stack;
  using Settings = orvikasr::xasr_detail::Settings;
  xasr_context_params params{};
  Hparams hp;
  orvikasr::core_gguf::WeightLoad wl;
  ggml_tensor* conv_w[3] = {};
  ggml_tensor* conv_b[3] = {};
  ggml_tensor* dw_w = nullptr;
  ggml_tensor* dw_b = nullptr;
  Linear pw1, pw2, emb_out;
  ggml_tensor* emb_norm_b = nullptr;
  float emb_scale = 1.0f;
  int32_t fbins = 0;  // feature bins after the convolutions
  int32_t cf = 0;     // channels of the last convolution
  std::vector<Stack> stacks;
  // Softmax weights of the last downsampling step; the length of the list is the factor by which
  // encoder frames are reduced before the joiner.
  std::vector<float> out_ds;
  Linear enc_proj;
  // The decoder and joiner run as plain host loops, so bind copies their weights out of the
  // backend as floats once, and decoding reads nothing back from it.
  std::vector<float> dec_emb, dec_conv, dec_proj_w, dec_proj_b, out_w, out_b;
  std::vector<std::string> tokens;
  Settings set;
  // Points to the same object as cpu when there is no GPU backend. In that case backend_owner
  // stays empty, so that the CPU backend has a single owner.
  ggml_backend_t backend = nullptr;
  ggml_backend_t cpu = nullptr;
  ggml_backend_sched_t sched = nullptr;
  // Owners, released in this order: scheduler, weights, backends.
  ggml_backend_ptr cpu_owner;
  ggml_backend_ptr backend_owner;
  ggml_backend_sched_ptr sched_owner;
  std::vector<uint8_t> meta;
};

namespace xasr_model {
namespace {

// Room for tensor and graph descriptors only. Tensor data lives in buffers that the scheduler
// allocates.
size_t meta_bytes() { return ggml_tensor_overhead() * kNodes + ggml_graph_overhead_custom(kNodes, false); }

// An integer list key: uint32, int32 or int64 elements (int64 narrowed to
// its low 32 bits); anything else reads as an empty list.
std::vector<int32_t> read_int_list(const gguf_context* g, const char* key) {
  std::vector<int32_t> out;
  const int64_t id = gguf_find_key(g, key);
  if (id < 0 || gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY) return out;
  const gguf_type t = gguf_get_arr_type(g, id);
  const size_t n = gguf_get_arr_n(g, id);
  const void* data = gguf_get_arr_data(g, id);
  if (data == nullptr) return out;
  // Both types are read through an int32 pointer, so a uint32 of 2^31 or more turns negative. For
  // the per-stack keys that the graphs use, in_range then refuses it.
  if (t == GGUF_TYPE_UINT32 || t == GGUF_TYPE_INT32) {
    const auto* v = static_cast<const int32_t*>(data);
    out.assign(v, v + n);
  } else if (t == GGUF_TYPE_INT64) {
    const auto* v = static_cast<const int64_t*>(data);
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<int32_t>(static_cast<uint32_t>(v[i] & 0xffffffffu)));
  }
  return out;
}

// Taking the maximum off first keeps exp from overflowing: the largest term becomes exp(0) = 1, so
// for finite input the sum is at least 1 and the division is well defined. Two equal values such
// as {3, 3} give {0.5, 0.5}.
std::vector<float> softmax(const std::vector<float>& v) {
  if (v.empty()) return {};
  float m = v[0];
  for (float x : v) m = std::max(m, x);
  std::vector<float> out(v.size());
  double sum = 0.0;
  for (size_t i = 0; i < v.size(); ++i) {
    out[i] = std::exp(v[i] - m);
    sum += out[i];
  }
  for (float& x : out) x = static_cast<float>(x / sum);
  return out;
}

// Both ends are allowed. The arguments are 64-bit so that sums and limits are compared before
// anything is narrowed.
bool in_range(const char* key, int64_t v, int64_t lo, int64_t hi) {
  if (v < lo || v > hi) {
    std::fprintf(stderr, "xasr: key '%s' holds %lld, outside %lld..%lld\n", key, static_cast<long long>(v),
                 static_cast<long long>(lo), static_cast<long long>(hi));
    return false;
  }
  return true;
}

// Reads the metadata alone, before any weights are loaded, and fails on the first group of bad
// values. bind, the graph builders and the host loops divide by these numbers or allocate from
// them, and rely on the ranges enforced here.
bool load_hparams(const char* path, Hparams& hp, std::vector<std::string>& tokens) {
  gguf_context_ptr meta = core_gguf::open_metadata(path);
  if (!meta) return false;
  const gguf_context* g = meta.get();
  hp.n_layers = read_int_list(g, "xasr.n_layers");
  hp.downsample = read_int_list(g, "xasr.downsample");
  hp.ffn_dim = read_int_list(g, "xasr.ffn_dim");
  hp.n_heads = read_int_list(g, "xasr.n_heads");
  hp.dims = read_int_list(g, "xasr.dims");
  hp.qd = read_int_list(g, "xasr.query_head_dim");
  hp.vd = read_int_list(g, "xasr.value_head_dim");
  hp.pd = read_int_list(g, "xasr.pos_head_dim");
  hp.kernel = read_int_list(g, "xasr.conv_kernel");
  hp.chunk_ms = read_int_list(g, "xasr.chunk_ms");
  hp.left_ctx = read_int_list(g, "xasr.left_context_frames");
  // Each compared whole here, then with what the graphs need below.
  const struct {
    const char* key;
    int32_t Hparams::*field;
    int32_t def, lo;
  } sizes[] = {
      {"xasr.pos_dim", &Hparams::pos_dim, 48, 0},         {"xasr.decoder_dim", &Hparams::decoder_dim, 512, 0},
      {"xasr.joiner_dim", &Hparams::joiner_dim, 512, 0},  {"xasr.context_size", &Hparams::context_size, 2, 0},
      {"xasr.vocab_size", &Hparams::vocab_size, 0, 0},    {"xasr.blank_id", &Hparams::blank_id, 0, 0},
      {"xasr.feature_dim", &Hparams::feature_dim, 80, 0}, {"xasr.unk_id", &Hparams::unk_id, -1, -1},  // -1: none
  };
  core_gguf::RangedKeys keys{g, kTag};
  // The default is stored before the read, so a key that is absent from the file leaves a usable
  // value in place.
  for (const auto& s : sizes) {
    hp.*s.field = s.def;
    keys.read(s.key, s.lo, INT32_MAX, hp.*s.field);
  }
  if (!keys.ok) return false;
  tokens = core_gguf::kv_str_array(g, "tokenizer.ggml.tokens");
  const size_t n = hp.dims.size();
  // The later loops index all of these lists with one stack index, so the lengths must agree. The
  // vocabulary size must equal the token count because decoded ids index the token list.
  if (n == 0 || hp.n_layers.size() != n || hp.downsample.size() != n || hp.n_heads.size() != n ||
      hp.qd.size() != n || hp.vd.size() != n || hp.pd.size() != n || hp.kernel.size() != n ||
      hp.vocab_size != static_cast<int32_t>(tokens.size())) {
    std::fprintf(stderr, "xasr: inconsistent hyper-parameters in '%s'\n", path);
    return false;
  }
  // Values that size the graphs and the host loops.
  int64_t total = 0;
  for (size_t s = 0; s < n; ++s) {
    if (!in_range("xasr.n_layers", hp.n_layers[s], 1, kMaxLayers) ||
        !in_range("xasr.downsample", hp.downsample[s], 1, 64) || !in_range("xasr.dims", hp.dims[s], 1, 16384) ||
        !in_range("xasr.n_heads", hp.n_heads[s], 1, 256) || !in_range("xasr.query_head_dim", hp.qd[s], 1, 1024) ||
        !in_range("xasr.value_head_dim", hp.vd[s], 1, 1024) || !in_range("xasr.pos_head_dim", hp.pd[s], 1, 1024) ||
        !in_range("xasr.conv_kernel", hp.kernel[s], 3, 1023)) {
      return false;
    }
    // Padding by K / 2 on both sides preserves the frame count only for odd K. With K = 31 and 15
    // zeros on each side, C frames give C + 30 - 31 + 1 = C; with K = 30 the same rule would give
    // C + 1, and the sum with the causal branch would no longer fit.
    if (hp.kernel[s] % 2 == 0) {
      std::fprintf(stderr, "xasr: key 'xasr.conv_kernel' holds the even width %d\n", hp.kernel[s]);
      return false;
    }
    total += hp.n_layers[s];
  }
  if (!in_range("xasr.n_layers", total, 1, kMaxLayers) || !in_range("xasr.pos_dim", hp.pos_dim, 1, 4096) ||
      !in_range("xasr.decoder_dim", hp.decoder_dim, 1, 16384) || !in_range("xasr.joiner_dim", hp.joiner_dim, 1, 16384) ||
      !in_range("xasr.context_size", hp.context_size, 1, 64) || !in_range("xasr.vocab_size", hp.vocab_size, 1, 1 << 24) ||
      !in_range("xasr.blank_id", hp.blank_id, 0, hp.vocab_size - 1) ||
      !in_range("xasr.feature_dim", hp.feature_dim, 1, 1024) || !in_range("xasr.unk_id", hp.unk_id, -1, hp.vocab_size - 1)) {
    return false;
  }
  return true;
}

// Shape and type checks of the bound tensors; each refusal names the tensor.
bool f32_vec(const ggml_tensor* t, int64_t n) {
  // Null passes here, so a caller that needs the bias must test for null itself, as bind does for
  // causal_b and chunk_b.
  if (t == nullptr) return true;  // optional biases
  if (!core_gguf::check_tensor_type(t, core_gguf::TensorUse::kElementwise, kTag)) return false;
  return core_gguf::check_tensor_shape(t, {n}, kTag);
}
bool matrix(const ggml_tensor* t, int64_t cols, int64_t rows) {
  return t != nullptr && core_gguf::check_tensor_type(t, core_gguf::TensorUse::kMatrix, kTag) &&
         core_gguf::check_tensor_shape(t, {cols, rows}, kTag);
}
bool f32_shape(const ggml_tensor* t, std::initializer_list<int64_t> ne) {
  return t != nullptr && core_gguf::check_tensor_type(t, core_gguf::TensorUse::kElementwise, kTag) &&
         core_gguf::check_tensor_shape(t, ne, kTag);
}
bool linear_ok(const Linear& l, int64_t in, int64_t out) { return matrix(l.w, in, out) && f32_vec(l.b, out); }

// Output width of a pointwise weight, [in, out] or [1, 1, in, out].
int64_t pw_width(const ggml_tensor* w) { return w->ne[0] == 1 && w->ne[1] == 1 ? w->ne[3] : w->ne[1]; }

// Copies a tensor into host floats whatever its stored type, as long as a conversion exists. An
// empty result counts as failure, which is why callers may read v[0] without a size check.
bool host_floats(const ggml_tensor* t, std::vector<float>& out) {
  if (t == nullptr) return false;
  if (!orvikasr::core_host_weights::converts_to_float(t->type)) {
    std::fprintf(stderr, "xasr: tensor '%s' has no float conversion\n", ggml_get_name(t));
    return false;
  }
  out = orvikasr::core_host_weights::tensor_floats(t);
  return !out.empty();
}

// Works in two passes. The first looks up every tensor by name and stores the pointers; the second
// checks shapes against the hyper-parameters and computes the derived values: fbins, cf, the
// softmax weights, the exponentiated scales and the host copies. It needs both load_hparams and
// load_weights to have succeeded.
bool bind(xasr_context* c) {
  const auto& m = c->wl.tensors;
  bool ok = true;
  // A missing tensor only clears ok, so the lookup goes on and the remaining names are still
  // tried.
  auto req = [&](const std::string& name) {
    ggml_tensor* t = core_gguf::require(m, name.c_str(), kTag);
    if (t == nullptr) ok = false;
    return t;
  };
  auto opt = [&](const std::string& name) { return core_gguf::try_get(m, name.c_str()); };
  for (int i = 0; i < 3; ++i) {
    c->conv_w[i] = req("emb.conv" + std::to_string(i) + ".weight");
    c->conv_b[i] = req("emb.conv" + std::to_string(i) + ".bias");
  }
  c->dw_w = req("emb.cnx.dw.weight");
  c->dw_b = req("emb.cnx.dw.bias");
  c->pw1 = {req("emb.cnx.pw1.weight"), opt("emb.cnx.pw1.bias")};
  c->pw2 = {req("emb.cnx.pw2.weight"), opt("emb.cnx.pw2.bias")};
  c->emb_out = {req("emb.out.weight"), opt("emb.out.bias")};
  c->emb_norm_b = req("emb.norm.bias");
  ggml_tensor* emb_ls = req("emb.norm.log_scale");
  const Hparams& hp = c->hp;
  c->stacks.resize(hp.dims.size());
  std::vector<ggml_tensor*> log_scales;
  std::vector<ggml_tensor*> ds_bias(hp.dims.size(), nullptr);
  int32_t j = 0;
  for (size_t s = 0; s < hp.dims.size(); ++s) {
    Stack& st = c->stacks[s];
    st.D = hp.dims[s];
    st.d = hp.downsample[s];
    st.H = hp.n_heads[s];
    st.qd = hp.qd[s];
    st.vd = hp.vd[s];
    st.pd = hp.pd[s];
    st.K = hp.kernel[s];
    const std::string zs = "z." + std::to_string(s) + ".";
    // A stack at the full rate has neither of these tensors, so they are required only when it
    // really downsamples.
    if (st.d > 1) {
      ds_bias[s] = req(zs + "ds_bias");
      st.combiner = req(zs + "combiner");
    }
    st.layers.resize(static_cast<size_t>(hp.n_layers[s]));
    for (size_t l = 0; l < st.layers.size(); ++l, ++j) {
      Layer& L = st.layers[l];
      const std::string p = zs + std::to_string(l) + ".";
      auto lin = [&](const std::string& n) { return Linear{req(p + n + ".weight"), opt(p + n + ".bias")}; };
      L.aw_in = lin("aw.in");
      L.aw_pos = req(p + "aw.pos.weight");
      for (int b = 0; b < 2; ++b) {
        const std::string sa = b == 0 ? "sa1" : "sa2";
        L.sa_in[b] = lin(sa + ".in");
        L.sa_out[b] = lin(sa + ".out");
      }
      for (int f = 0; f < 3; ++f) {
        const std::string ff = "ff" + std::to_string(f + 1);
        L.ff_in[f] = lin(ff + ".in");
        L.ff_out[f] = lin(ff + ".out");
      }
      L.na_in = lin("na.in");
      L.na_out = lin("na.out");
      for (int b = 0; b < 2; ++b) {
        const std::string cv = p + (b == 0 ? "cv1." : "cv2.");
        Conv& k = L.cv[b];
        k.in_w = req(cv + "in.weight");
        k.in_b = opt(cv + "in.bias");
        k.causal_w = req(cv + "causal.weight");
        k.causal_b = req(cv + "causal.bias");
        k.chunk_w = req(cv + "chunk.weight");
        k.chunk_b = req(cv + "chunk.bias");
        k.chunk_scale = req(cv + "chunk_scale");
        k.out_w = req(cv + "out.weight");
        k.out_b = opt(cv + "out.bias");
      }
      L.norm_b = req(p + "norm.bias");
      log_scales.push_back(req(p + "norm.log_scale"));
      L.bypass = req(p + "bypass");
      L.bypass_mid = req(p + "bypass_mid");
    }
  }
  ggml_tensor* out_ds = req("z.out_ds_bias");
  c->enc_proj = {req("join.encoder_proj.weight"), opt("join.encoder_proj.bias")};
  ggml_tensor* dec_emb = req("dec.emb.weight");
  ggml_tensor* dec_conv = req("dec.conv.weight");
  ggml_tensor* dec_pw = req("join.decoder_proj.weight");
  ggml_tensor* dec_pb = req("join.decoder_proj.bias");
  ggml_tensor* out_w = req("join.output_linear.weight");
  ggml_tensor* out_b = req("join.output_linear.bias");
  // Everything below dereferences the required tensors, so this test has to stay ahead of the
  // first shape check.
  if (!ok) return false;

  // Front end: the three convolutions, the depthwise block, the projection.
  for (int i = 0; i < 3; ++i) {
    const ggml_tensor* w = c->conv_w[i];
    // Each convolution must accept as many channels as the one before produces; the first takes
    // the features as a single channel. Kernel sizes are taken from the tensor itself, and the
    // frame and bin counts are derived from them.
    const int64_t cin = i == 0 ? 1 : c->conv_w[i - 1]->ne[3];
    if (!core_gguf::check_tensor_type(w, core_gguf::TensorUse::kElementwise, kTag) ||
        !core_gguf::check_tensor_shape(w, {w->ne[0], w->ne[1], cin, w->ne[3]}, kTag) || !f32_vec(c->conv_b[i], w->ne[3])) {
      return false;
    }
  }
  const int32_t cf = static_cast<int32_t>(c->conv_w[2]->ne[3]);
  // Feature bins and time frames after the convolutions.
  int64_t f = hp.feature_dim + 2 - c->conv_w[0]->ne[0] + 1;
  // The comparison is needed because integer division rounds towards zero: 2 bins under a kernel
  // of 3 would give (2 - 3) / 2 + 1 = 1, a bin that does not exist.
  f = f < c->conv_w[1]->ne[0] ? 0 : (f - c->conv_w[1]->ne[0]) / 2 + 1;
  f = f < c->conv_w[2]->ne[0] ? 0 : (f - c->conv_w[2]->ne[0]) / 2 + 1;
  if (f < 1) {
    std::fprintf(stderr, "xasr: tensor 'emb.conv2.weight' leaves no feature bins of %d\n", hp.feature_dim);
    return false;
  }
  c->fbins = static_cast<int32_t>(f);
  c->cf = cf;
  const int64_t d0 = c->emb_out.w->ne[1];
  // The pointwise layers are 1x1 convolutions, stored [in, out] or [1, 1, in, out] (F32 or F16).
  auto pointwise = [&](const Linear& l, int64_t in, int64_t out) {
    const ggml_tensor* w = l.w;
    if (w->ne[0] == 1 && w->ne[1] == 1 && w->ne[2] == in) {
      return core_gguf::check_tensor_type(w, core_gguf::TensorUse::kConvKernel, kTag) &&
             core_gguf::check_tensor_shape(w, {1, 1, in, out}, kTag) && f32_vec(l.b, out);
    }
    return linear_ok(l, in, out);
  };
  const int64_t hidden = pw_width(c->pw1.w);
  // The 7 x 7 size is tied to build_chunk_graph, which pads 3 bins on each side and supplies 3
  // frames before and 3 after the chunk.
  if (!f32_shape(c->dw_w, {7, 7, 1, cf}) || !f32_vec(c->dw_b, cf) || !pointwise(c->pw1, cf, hidden) ||
      !pointwise(c->pw2, hidden, cf) ||
      !linear_ok(c->emb_out, f * cf, d0) || !f32_vec(c->emb_norm_b, d0) ||
      !core_gguf::check_tensor_type(emb_ls, core_gguf::TensorUse::kElementwise, kTag)) {
    return false;
  }
  {
    std::vector<float> v;
    if (!host_floats(emb_ls, v)) return false;
    c->emb_scale = std::exp(v[0]);
  }
  int64_t dmax = 0;
  size_t li = 0;
  for (size_t s = 0; s < c->stacks.size(); ++s) {
    Stack& st = c->stacks[s];
    // Dn is the inner width of the na block, three quarters of the layer width rounded down;
    // build_layer computes it by the same formula, and the two must agree.
    const int64_t D = st.D, H = st.H, Dn = 3 * D / 4;
    dmax = std::max(dmax, D);
    if (st.d > 1) {
      std::vector<float> v;
      if (!core_gguf::check_tensor_shape(ds_bias[s], {st.d}, kTag) || !host_floats(ds_bias[s], v) ||
          !f32_vec(st.combiner, D)) {
        return false;
      }
      st.ds = softmax(v);
    }
    for (Layer& L : st.layers) {
      // The output of aw_in is three parts side by side: H * qd values for queries, H * qd for
      // keys and H * pd for the positional query. The output of na_in is likewise three parts of
      // Dn each.
      if (!linear_ok(L.aw_in, D, 2 * H * st.qd + H * st.pd) || !matrix(L.aw_pos, c->hp.pos_dim, H * st.pd) ||
          !linear_ok(L.na_in, D, 3 * Dn) || !linear_ok(L.na_out, Dn, D) || !f32_vec(L.norm_b, D) ||
          !f32_shape(L.bypass, {D}) || !f32_shape(L.bypass_mid, {D})) {
        return false;
      }
      for (int b = 0; b < 2; ++b) {
        if (!linear_ok(L.sa_in[b], D, H * st.vd) || !linear_ok(L.sa_out[b], H * st.vd, D)) return false;
        const Conv& k = L.cv[b];
        if (!linear_ok({k.in_w, k.in_b}, D, 2 * D) || !f32_shape(k.causal_w, {st.K / 2 + 1, D}) ||
            !f32_vec(k.causal_b, D) || !f32_shape(k.chunk_w, {st.K, D}) || !f32_vec(k.chunk_b, D) ||
            !f32_shape(k.chunk_scale, {st.K, D, 2}) || !linear_ok({k.out_w, k.out_b}, D, D) || k.causal_b == nullptr ||
            k.chunk_b == nullptr) {
          return false;
        }
      }
      for (int ff = 0; ff < 3; ++ff) {
        // The inner width is read from the input projection, and the output projection must match
        // it, so the three feed-forward blocks may differ in width.
        if (L.ff_in[ff].w == nullptr || !linear_ok(L.ff_in[ff], D, L.ff_in[ff].w->ne[1]) ||
            !linear_ok(L.ff_out[ff], L.ff_in[ff].w->ne[1], D)) {
          return false;
        }
      }
      std::vector<float> v;
      // log_scales was filled in the same stack and layer order, so the running index li finds the
      // entry that belongs to this layer.
      if (!host_floats(log_scales[li++], v)) return false;
      L.norm_scale = std::exp(v[0]);
    }
  }
  const int64_t J = hp.joiner_dim, Dd = hp.decoder_dim, V = hp.vocab_size;
  std::vector<float> ods;
  // The encoder projection takes the width of the widest stack, because build_chunk_graph fills
  // the last stack's output up to that width.
  if (!host_floats(out_ds, ods) || !linear_ok(c->enc_proj, dmax, J)) return false;
  c->out_ds = softmax(ods);
  if (!core_gguf::check_tensor_shape(dec_emb, {Dd, V}, kTag) || !core_gguf::check_tensor_shape(dec_pw, {Dd, J}, kTag) ||
      !core_gguf::check_tensor_shape(dec_pb, {J}, kTag) || !core_gguf::check_tensor_shape(out_w, {J, V}, kTag) ||
      !core_gguf::check_tensor_shape(out_b, {V}, kTag)) {
    return false;
  }
  const int64_t nconv = ggml_nelements(dec_conv);
  // Input channels per group of the decoder convolution. With decoder_dim 512 and a context of 2,
  // 1024 values give g = 1, one channel per output, and 4096 values give g = 4. The count must
  // divide exactly, and g must divide decoder_dim, or the last group would read past the
  // embedding.
  const int64_t g = nconv / (Dd * hp.context_size);
  if (g < 1 || g * Dd * hp.context_size != nconv || Dd % g != 0) {
    std::fprintf(stderr, "xasr: tensor 'dec.conv.weight' holds %lld values, not a grouped kernel of %lld x %d\n",
                 static_cast<long long>(nconv), static_cast<long long>(Dd), hp.context_size);
    return false;
  }
  return host_floats(dec_emb, c->dec_emb) && host_floats(dec_conv, c->dec_conv) && host_floats(dec_pw, c->dec_proj_w) &&
         host_floats(dec_pb, c->dec_proj_b) && host_floats(out_w, c->out_w) && host_floats(out_b, c->out_b);
}

// Releases in an explicit order. Members are destroyed in reverse order of declaration, which
// would drop the backends before wl, whose buffers belong to them. Accepts null and a partly
// loaded context, so the failure paths of xasr_init_from_file can use it.
void free_context(xasr_context* c) {
  if (c == nullptr) return;
  c->sched_owner.reset();
  c->wl = core_gguf::WeightLoad{};
  c->backend_owner.reset();
  c->cpu_owner.reset();
  delete c;
}

// ---------------------------------------------------------------------------
// Graph pieces.

struct Names {
  std::vector<std::pair<std::string, ggml_tensor*>> inputs;  // caches, in the order the graph reads them
  std::map<std::string, ggml_tensor*> by_name;
  std::map<std::string, ggml_tensor*> outputs;
  ggml_cgraph* gf = nullptr;
};

ggml_tensor* lin(ggml_context* g, const Linear& l, ggml_tensor* x) {
  ggml_tensor* y = ggml_mul_mat(g, l.w, x);
  return l.b != nullptr ? ggml_add(g, y, l.b) : y;
}

// softplus(x - shift) - (slope x + offset)
ggml_tensor* ssp(ggml_context* g, ggml_tensor* x, float shift, float offset) {
  return ggml_sub(g, ggml_softplus(g, ggml_scale_bias(g, x, 1.0f, -shift)), ggml_scale_bias(g, x, 0.08f, offset));
}
// The two variants differ in shift and offset. At x = 0 this one gives ln(1 + e^-1) - 0.3132617,
// which is 0; ssp4 gives ln(1 + e^-4) - 0.035, about -0.017.
ggml_tensor* ssp1(ggml_context* g, ggml_tensor* x) { return ssp(g, x, 1.0f, 0.3132617f); }
ggml_tensor* ssp4(ggml_context* g, ggml_tensor* x) { return ssp(g, x, 4.0f, 0.035f); }

// x * s / sqrt(mean over channels of (x - b)^2), no epsilon.
ggml_tensor* bias_rms_norm(ggml_context* g, ggml_tensor* x, ggml_tensor* b, float s) {
  ggml_tensor* ms = ggml_mean(g, ggml_sqr(g, ggml_sub(g, x, b)));
  return ggml_scale(g, ggml_div(g, x, ggml_sqrt(g, ms)), s);
}

// Interpolates per channel: a weight of 0 returns x0, 1 returns x, and 0.25 moves a quarter of the
// way from x0 to x.
ggml_tensor* bypass(ggml_context* g, ggml_tensor* x0, ggml_tensor* x, ggml_tensor* w) {
  return ggml_add(g, x0, ggml_mul(g, ggml_sub(g, x, x0), w));
}

// Selects channels first to first + n - 1 of every frame, that is, along dimension 0. The view
// skips the other channels and is therefore not contiguous, so it is copied.
ggml_tensor* rows(ggml_context* g, ggml_tensor* t, int64_t first, int64_t n) {
  return ggml_cont(g, ggml_view_2d(g, t, n, t->ne[1], t->nb[1], static_cast<size_t>(first) * ggml_element_size(t)));
}

ggml_tensor* last_frames(ggml_context* g, ggml_tensor* t, int64_t n) {
  return ggml_cont(g, ggml_view_2d(g, t, t->ne[0], n, t->nb[1], static_cast<size_t>(t->ne[1] - n) * t->nb[1]));
}

std::string cache_name(const char* prefix, int32_t j) { return std::string(prefix) + "_" + std::to_string(j); }

// Creates an input that the caller must fill before every compute, and registers it under its
// name. Names must be unique within a graph, which is why cache_name appends the layer number.
ggml_tensor* cache_in(ggml_context* g, Names& n, const std::string& name, int64_t ne0, int64_t ne1) {
  ggml_tensor* t = ggml_new_tensor_2d(g, GGML_TYPE_F32, ne0, ne1);
  ggml_set_name(t, name.c_str());
  ggml_set_input(t);
  n.inputs.emplace_back(name, t);
  n.by_name[name] = t;
  return t;
}

// The output flag stops the allocator from reusing the memory before it is read back. The expand
// call matters as much: nothing else in the graph consumes an updated cache, so without it those
// nodes would not be computed.
void out(ggml_context*, Names& n, const std::string& name, ggml_tensor* t) {
  ggml_set_name(t, name.c_str());
  ggml_set_output(t);
  ggml_build_forward_expand(n.gf, t);
  n.outputs[name] = t;
}

// Cache in front of x along time; the last `keep` frames become "o_" + name.
ggml_tensor* with_cache(ggml_context* g, Names& n, const std::string& name, ggml_tensor* x, int64_t keep) {
  ggml_tensor* c = cache_in(g, n, name, x->ne[0], keep);
  ggml_tensor* cat = ggml_concat(g, c, x, 1);
  out(g, n, "o_" + name, last_frames(g, cat, keep));
  return cat;
}

// Frame t = sum_i w_i frame (t d + i).
ggml_tensor* downsample(ggml_context* g, ggml_tensor* x, const std::vector<float>& w) {
  const int64_t d = static_cast<int64_t>(w.size());
  const int64_t D = x->ne[0], C = x->ne[1] / d;
  ggml_tensor* x3 = ggml_reshape_3d(g, ggml_cont(g, x), D, d, C);
  ggml_tensor* acc = nullptr;
  for (int64_t i = 0; i < d; ++i) {
    ggml_tensor* v = ggml_scale(g, ggml_cont(g, ggml_view_2d(g, x3, D, C, x3->nb[2], static_cast<size_t>(i) * x3->nb[1])),
                                w[static_cast<size_t>(i)]);
    acc = acc == nullptr ? v : ggml_add(g, acc, v);
  }
  return acc;
}

// Sizes for building one layer. C is the number of frames in the chunk and L the number of cached
// frames to its left, both counted at the stack's own reduced rate.
struct LayerShape {
  int64_t D, H, qd, vd, pd, K, C, L;
};

// Softmax weights A [L + C keys, C queries, H heads].
ggml_tensor* attention_weights(ggml_context* g, Names& n, const Layer& l, const LayerShape& s, ggml_tensor* x,
                               ggml_tensor* pe, ggml_tensor* mask, int32_t j) {
  const size_t es = sizeof(float);
  const int64_t Hq = s.H * s.qd, T = s.L + s.C;
  ggml_tensor* a = lin(g, l.aw_in, x);
  ggml_tensor* q = ggml_view_3d(g, a, s.qd, s.H, s.C, s.qd * es, a->nb[1], 0);
  ggml_tensor* k = ggml_cont(g, ggml_view_2d(g, a, Hq, s.C, a->nb[1], static_cast<size_t>(Hq) * es));
  ggml_tensor* p = ggml_view_3d(g, a, s.pd, s.H, s.C, s.pd * es, a->nb[1], static_cast<size_t>(2 * Hq) * es);
  ggml_tensor* keys = with_cache(g, n, cache_name("ck", j), k, s.L);
  ggml_tensor* qh = ggml_cont(g, ggml_permute(g, q, 0, 2, 1, 3));                                       // [qd, C, H]
  ggml_tensor* kh = ggml_cont(g, ggml_permute(g, ggml_reshape_3d(g, keys, s.qd, s.H, T), 0, 2, 1, 3));  // [qd, T, H]
  ggml_tensor* content = ggml_mul_mat(g, kh, qh);                                                       // [T, C, H]
  const int64_t R = s.L + 2 * s.C - 1;
  ggml_tensor* rpos = ggml_mul_mat(g, l.aw_pos, pe);  // [H pd, R]
  ggml_tensor* rh = ggml_cont(g, ggml_permute(g, ggml_reshape_3d(g, rpos, s.pd, s.H, R), 0, 2, 1, 3));
  ggml_tensor* ph = ggml_cont(g, ggml_permute(g, p, 0, 2, 1, 3));
  // One score for each relative offset, R = L + 2C - 1 in all. The view below picks the T that
  // belong to each query by using a row stride one element shorter than the real one: each further
  // query starts one offset earlier, without any copying of indices.
  ggml_tensor* ps = ggml_mul_mat(g, rh, ph);  // [R, C, H]
  // Key i of query t reads row (C - 1) - t + i.
  ggml_tensor* shifted =
      ggml_cont(g, ggml_view_3d(g, ps, T, s.C, s.H, ps->nb[1] - es, ps->nb[2], static_cast<size_t>(s.C - 1) * es));
  // The mask has one value per key and is broadcast over queries and heads; -inf removes a cached
  // key that holds no real frame yet.
  return ggml_soft_max(g, ggml_add(g, ggml_add(g, content, shifted), mask));
}

// Applies the given weights A to values built from x. Keys and values must cover the same T frames
// in the same order, so the value cache has the same length L as the key cache in
// attention_weights.
ggml_tensor* self_attention(ggml_context* g, Names& n, const Linear& in, const Linear& o, const char* prefix,
                            const LayerShape& s, ggml_tensor* A, ggml_tensor* x, int32_t j) {
  const int64_t T = s.L + s.C;
  ggml_tensor* v = with_cache(g, n, cache_name(prefix, j), lin(g, in, x), s.L);             // [H vd, T]
  // The frames go to dimension 0 because ggml_mul_mat sums along it, and that is where A has its
  // keys.
  ggml_tensor* vh = ggml_cont(g, ggml_permute(g, ggml_reshape_3d(g, v, s.vd, s.H, T), 1, 2, 0, 3));  // [T, vd, H]
  ggml_tensor* att = ggml_mul_mat(g, vh, A);                                                  // [vd, C, H]
  att = ggml_reshape_2d(g, ggml_cont(g, ggml_permute(g, att, 0, 2, 1, 3)), s.vd * s.H, s.C);
  return lin(g, o, att);
}

ggml_tensor* conv_module(ggml_context* g, Names& n, const Conv& k, const char* prefix, const LayerShape& s,
                         ggml_tensor* x, int32_t j) {
  const size_t es = sizeof(float);
  const int64_t D = s.D, K = s.K, C = s.C, half = K / 2;
  ggml_tensor* a = lin(g, Linear{k.in_w, k.in_b}, x);
  // The second half of the channels, passed through a sigmoid, gates the first half.
  ggml_tensor* gated = ggml_mul(g, rows(g, a, 0, D), ggml_sigmoid(g, rows(g, a, D, D)));  // [D, C]
  // The causal kernel is half + 1 wide, so half cached frames in front of C new ones give exactly
  // C outputs. With K = 31 it caches 15 frames and uses a kernel of 16.
  ggml_tensor* cat = with_cache(g, n, cache_name(prefix, j), gated, half);
  // Both depthwise passes read the frames where they are: the causal one
  // after the cached frames, the chunk's between zero borders.
  ggml_tensor* causal = ggml_add(
      g, orvikasr::op_depthwise_time(g, ggml_is_contiguous(cat) ? cat : ggml_cont(g, cat), k.causal_w, nullptr, 0, 0),
      k.causal_b);
  ggml_tensor* chunk = ggml_add(
      g, orvikasr::op_depthwise_time(g, gated, k.chunk_w, nullptr, static_cast<int>(half), static_cast<int>(half)),
      k.chunk_b);
  ggml_tensor* cs = k.chunk_scale;
  ggml_tensor* left;
  ggml_tensor* right;
  // A chunk shorter than the kernel feels both borders at every frame, so both scale tables are
  // cropped: the left one to its first C columns, the right one to its last C. For C = 12 and K =
  // 31 these are columns 0 to 11 and 19 to 30.
  if (C < K) {
    left = ggml_view_2d(g, cs, C, D, cs->nb[1], 0);
    right = ggml_view_2d(g, cs, C, D, cs->nb[1], cs->nb[2] + static_cast<size_t>(K - C) * es);
  } else {
    left = ggml_cont(g, ggml_view_2d(g, cs, K, D, cs->nb[1], 0));
    right = ggml_cont(g, ggml_view_2d(g, cs, K, D, cs->nb[1], cs->nb[2]));
    // In a chunk longer than the kernel each table covers K frames at its own border, and zeros
    // fill the rest, so the frames reached by neither table keep the plain chunk result.
    if (C > K) {
      left = ggml_pad_ext(g, left, 0, static_cast<int>(C - K), 0, 0, 0, 0, 0, 0);
      right = ggml_pad_ext(g, right, static_cast<int>(C - K), 0, 0, 0, 0, 0, 0, 0);
    }
  }
  ggml_tensor* edge = ggml_cont(g, ggml_transpose(g, ggml_add(g, ggml_cont(g, left), ggml_cont(g, right))));  // [D, C]
  // The scale is a correction on top of 1: the chunk branch contributes chunk * (1 + edge), so a
  // scale of 0 leaves it unchanged.
  ggml_tensor* y = ggml_add(g, ggml_add(g, chunk, ggml_mul(g, chunk, edge)), causal);
  return lin(g, Linear{k.out_w, k.out_b}, ssp1(g, y));
}

ggml_tensor* feed_forward(ggml_context* g, const Layer& l, int f, ggml_tensor* x) {
  return lin(g, l.ff_out[f], ssp4(g, lin(g, l.ff_in[f], x)));
}

// Attention weights come from the layer input x and are reused by all three attention blocks,
// although x has changed by then. Both bypass steps, halfway and at the end, also mix with that
// same input. The six caches made on the way are ck, cn, cv1, cc1, cv2 and cc2, each with the
// suffix j.
ggml_tensor* build_layer(ggml_context* g, Names& n, const Layer& l, const LayerShape& s, ggml_tensor* x,
                         ggml_tensor* pe, ggml_tensor* mask, int32_t j) {
  const int64_t Dn = 3 * s.D / 4;
  ggml_tensor* A = attention_weights(g, n, l, s, x, pe, mask, j);
  ggml_tensor* x1 = ggml_add(g, x, feed_forward(g, l, 0, x));
  ggml_tensor* u = lin(g, l.na_in, x1);
  // Of the three parts of u, the first is a tanh gate for the second; the third multiplies the
  // result after the frames have been mixed.
  ggml_tensor* v = ggml_mul(g, rows(g, u, Dn, Dn), ggml_tanh(g, rows(g, u, 0, Dn)));
  ggml_tensor* vv = with_cache(g, n, cache_name("cn", j), v, s.L);  // [Dn, T]
  // This block has a single head and borrows the weights of head 0.
  ggml_tensor* A0 = ggml_view_2d(g, A, A->ne[0], A->ne[1], A->nb[1], 0);
  ggml_tensor* z = ggml_mul_mat(g, ggml_cont(g, ggml_transpose(g, vv)), A0);  // [Dn, C]
  ggml_tensor* x2 = ggml_add(g, x1, lin(g, l.na_out, ggml_mul(g, z, rows(g, u, 2 * Dn, Dn))));
  ggml_tensor* x3 = ggml_add(g, x2, self_attention(g, n, l.sa_in[0], l.sa_out[0], "cv1", s, A, x2, j));
  ggml_tensor* x4 = ggml_add(g, x3, conv_module(g, n, l.cv[0], "cc1", s, x3, j));
  ggml_tensor* x5 = ggml_add(g, x4, feed_forward(g, l, 1, x4));
  ggml_tensor* x6 = bypass(g, x, x5, l.bypass_mid);
  ggml_tensor* x7 = ggml_add(g, x6, self_attention(g, n, l.sa_in[1], l.sa_out[1], "cv2", s, A, x6, j));
  ggml_tensor* x8 = ggml_add(g, x7, conv_module(g, n, l.cv[1], "cc2", s, x7, j));
  ggml_tensor* x9 = ggml_add(g, x8, feed_forward(g, l, 2, x8));
  ggml_tensor* x10 = bias_rms_norm(g, x9, l.norm_b, l.norm_scale);
  return bypass(g, x, x10, l.bypass);
}

LayerShape shape_of(const Stack& st, int64_t C, int64_t L) { return {st.D, st.H, st.qd, st.vd, st.pd, st.K, C, L}; }

struct ChunkGraph {
  ggml_context_ptr ctx;
  Names names;
  ggml_tensor* feats = nullptr;
  ggml_tensor* enc_out = nullptr;
  std::vector<ggml_tensor*> pe, mask;
};

// Moves between stacks of different width by dropping the upper channels or adding zeros. Dropped
// channels are not lost to the output, because build_chunk_graph takes them again from the earlier
// stack.
ggml_tensor* width_to(ggml_context* g, ggml_tensor* x, int64_t D) {
  if (x->ne[0] == D) return x;
  if (x->ne[0] > D) return rows(g, x, 0, D);
  return ggml_pad(g, x, static_cast<int>(D - x->ne[0]), 0, 0, 0);
}

// Builds the graph for one chunk: convolutions, a depthwise block with its own cache, the stacks,
// and the projection to the joiner width. Shapes depend on the settings alone, so one graph serves
// every chunk of a stream.
bool build_chunk_graph(xasr_context* c, std::vector<uint8_t>& meta, ChunkGraph& cg) {
  // The last field asks for descriptors without data. They are placed inside meta, so that buffer
  // must neither move nor shrink while cg is in use.
  ggml_init_params ip{meta.size(), meta.data(), true};
  cg.ctx.reset(ggml_init(ip));
  if (!cg.ctx) return false;
  ggml_context* g = cg.ctx.get();
  Names& n = cg.names;
  n.gf = ggml_new_graph_custom(g, kNodes, false);
  const Settings& st = c->set;
  const int64_t F = c->hp.feature_dim, W = st.window_frames, N = st.enc_chunk;
  cg.feats = ggml_new_tensor_2d(g, GGML_TYPE_F32, F, W);
  ggml_set_name(cg.feats, "feats");
  ggml_set_input(cg.feats);
  ggml_tensor* x = ggml_reshape_4d(g, cg.feats, F, W, 1, 1);
  // Each pair is the stride over feature bins, then over time. Time is halved once, in the second
  // convolution, while bins are halved twice.
  const int strides[3][2] = {{1, 1}, {2, 2}, {2, 1}};
  for (int i = 0; i < 3; ++i) {
    x = orvikasr::core_graph_conv::conv2d(g, c->conv_w[i], x, strides[i][0], strides[i][1], i == 0 ? 1 : 0, 0);
    x = ssp1(g, ggml_add(g, x, ggml_reshape_3d(g, c->conv_b[i], 1, 1, c->conv_w[i]->ne[3])));
  }
  // X: [F', N + 3, Cf]
  const int64_t Fp = c->fbins, Cf = c->cf;
  ggml_tensor* ec = ggml_new_tensor_3d(g, GGML_TYPE_F32, Fp, 3, Cf);
  ggml_set_name(ec, "emb_cache");
  ggml_set_input(ec);
  n.inputs.emplace_back("emb_cache", ec);
  n.by_name["emb_cache"] = ec;
  ggml_tensor* X = ggml_reshape_3d(g, x, Fp, N + 3, Cf);
  ggml_tensor* cat = ggml_concat(g, ec, X, 1);  // [F', N + 6, Cf]
  // Keeps frames N to N + 2 of the joined tensor, which are frames N - 3 to N - 1 of X. The next
  // chunk's X starts at this chunk's frame N, so these are exactly the three frames before it.
  out(g, n, "o_emb_cache", ggml_cont(g, ggml_view_3d(g, cat, Fp, 3, Cf, cat->nb[1], cat->nb[2], static_cast<size_t>(N) * cat->nb[1])));
  ggml_tensor* dw = ggml_conv_2d_dw_direct(g, c->dw_w, ggml_reshape_4d(g, cat, Fp, N + 6, Cf, 1), 1, 1, 3, 0, 1, 1);
  dw = ggml_add(g, ggml_reshape_3d(g, dw, Fp, N, Cf), ggml_reshape_3d(g, c->dw_b, 1, 1, Cf));
  ggml_tensor* h = ggml_reshape_2d(g, ggml_cont(g, ggml_permute(g, dw, 1, 2, 0, 3)), Cf, Fp * N);  // [Cf, F' N]
  auto pointwise = [&](const Linear& l, ggml_tensor* v) {
    ggml_tensor* w = l.w->ne[0] == 1 && l.w->ne[1] == 1 ? ggml_reshape_2d(g, l.w, l.w->ne[2], l.w->ne[3]) : l.w;
    return lin(g, Linear{w, l.b}, v);
  };
  h = pointwise(c->pw2, ssp4(g, pointwise(c->pw1, h)));
  // The residual takes the first N frames of X. The 7-frame kernel over 3 cached frames plus X
  // puts output t at the centre of frame t of X, so the last 3 frames of X serve only as
  // look-ahead.
  ggml_tensor* res = ggml_view_3d(g, X, Fp, N, Cf, X->nb[1], X->nb[2], 0);
  h = ggml_add(g, h, ggml_reshape_2d(g, ggml_cont(g, ggml_permute(g, res, 1, 2, 0, 3)), Cf, Fp * N));
  // [Cf, F', N] -> [F', Cf, N] -> [F' Cf, N]
  h = ggml_reshape_2d(g, ggml_cont(g, ggml_permute(g, ggml_reshape_3d(g, h, Cf, Fp, N), 1, 0, 2, 3)), Fp * Cf, N);
  x = bias_rms_norm(g, lin(g, c->emb_out, h), c->emb_norm_b, c->emb_scale);

  std::vector<ggml_tensor*> outs;
  int32_t j = 0;
  for (size_t s = 0; s < c->stacks.size(); ++s) {
    const Stack& sk = c->stacks[s];
    const int64_t C = N / sk.d, L = st.left_frames / sk.d;
    // One row for each offset between a query and a key: L + C - 1 steps back, C - 1 steps
    // forward, and zero.
    ggml_tensor* pe = ggml_new_tensor_2d(g, GGML_TYPE_F32, c->hp.pos_dim, L + 2 * C - 1);
    ggml_set_name(pe, ("pe_" + std::to_string(s)).c_str());
    ggml_set_input(pe);
    ggml_tensor* mask = ggml_new_tensor_1d(g, GGML_TYPE_F32, L + C);
    ggml_set_name(mask, ("mask_" + std::to_string(s)).c_str());
    ggml_set_input(mask);
    cg.pe.push_back(pe);
    cg.mask.push_back(mask);
    x = width_to(g, x, sk.D);
    ggml_tensor* x0 = x;
    ggml_tensor* y = sk.d > 1 ? downsample(g, x0, sk.ds) : x0;
    // j keeps counting across stacks, so every layer gets its own cache names; encode_chunks
    // rebuilds the same names from 0 up to the layer count.
    for (const Layer& l : sk.layers) y = build_layer(g, n, l, shape_of(sk, C, L), y, pe, mask, j++);
    if (sk.d > 1) {
      // Each reduced frame is repeated d times to return to N frames, the length that x0 has.
      ggml_tensor* up = ggml_repeat_4d(g, ggml_reshape_3d(g, y, sk.D, 1, C), sk.D, sk.d, C, 1);
      x = bypass(g, x0, ggml_reshape_2d(g, up, sk.D, N), sk.combiner);
    } else {
      x = y;
    }
    outs.push_back(x);
  }
  // Wider earlier stacks lend their extra channels.
  ggml_tensor* m = outs.back();
  // Walks back from the second-last stack and appends only the channels that are still missing, so
  // each channel comes from the latest stack wide enough to have it. With widths 192, 384 and 256,
  // the last gives channels 0 to 255 and the middle one 256 to 383; the first adds nothing.
  for (size_t s = outs.size() - 1; s-- > 0;) {
    const int64_t w = outs[s]->ne[0];
    if (w > m->ne[0]) m = ggml_concat(g, m, rows(g, outs[s], m->ne[0], w - m->ne[0]), 0);
  }
  if (c->out_ds.size() > 1) m = downsample(g, m, c->out_ds);
  cg.enc_out = lin(g, c->enc_proj, m);
  out(g, n, "enc_out", cg.enc_out);
  return true;
}

bool ensure_sched(xasr_context* c) {
  if (c->sched != nullptr) return true;
  // ggml expects the CPU as the last backend in the list, where it serves as the fallback for
  // operations the others do not support.
  ggml_backend_t list[2] = {c->backend, c->cpu};
  const int nb = c->backend == c->cpu ? 1 : 2;
  c->sched = orvikasr::core_sched::new_sched(list, nullptr, nb, kNodes, kTag);
  c->sched_owner.reset(c->sched);
  return c->sched != nullptr;
}

void set_input(ggml_tensor* t, const float* v, size_t n) {
  // A tensor that the graph does not reach gets no buffer from the allocator, and writing to it
  // would abort, so it is skipped.
  if (t != nullptr && t->buffer != nullptr) ggml_backend_tensor_set(t, v, 0, n * sizeof(float));
}

// Runs every chunk that the stream's features allow and appends joiner_dim floats per encoder
// frame to enc. Caches travel through host memory: they are written into the graph before each
// compute and read back after it, so the stream and not the graph carries the state from one call
// to the next.
bool encode_chunks(xasr_context* c, Stream& s, std::vector<float>& enc) {
  const Settings& st = c->set;
  const int32_t W = st.window_frames, F = c->hp.feature_dim;
  // A chunk runs only when at least one frame lies beyond its window. With a window of 61 and
  // nothing consumed, 61 frames are not enough and 62 are. Returning true with an empty enc means
  // there is nothing to do yet.
  if (s.consumed + W >= s.n_frames) return true;
  if (s.meta.size() < meta_bytes()) s.meta.assign(meta_bytes(), 0);
  ChunkGraph cg;
  if (!build_chunk_graph(c, s.meta, cg)) return false;
  if (!ensure_sched(c)) return false;
  // The scheduler still holds the allocation of the previous graph, which must be dropped before a
  // new one is placed.
  ggml_backend_sched_reset(c->sched);
  if (!orvikasr::core_sched::alloc_graph(c->sched, cg.names.gf)) {
    std::fprintf(stderr, "xasr: chunk graph alloc failed\n");
    return false;
  }
  // First chunk after a reset: all caches start as zeros, sized from the graph's inputs. For the
  // convolutions this acts as silence in front; for attention, key_mask hides the empty frames.
  // Each layer has six caches, and emb_cache is the one input outside that count.
  if (s.caches.empty()) {
    std::vector<std::string> order{"emb_cache"};
    const int32_t n_layers = static_cast<int32_t>(cg.names.inputs.size() - 1) / 6;
    for (int32_t j = 0; j < n_layers; ++j) {
      for (const char* p : {"ck", "cn", "cv1", "cv2", "cc1", "cc2"}) order.push_back(cache_name(p, j));
    }
    for (const std::string& name : order) {
      ggml_tensor* t = cg.names.by_name[name];
      if (t == nullptr) return false;
      s.caches.push_back(CacheEntry{name, std::vector<float>(static_cast<size_t>(ggml_nelements(t)), 0.0f)});
    }
  }
  std::vector<std::vector<float>> pes;
  for (const Stack& sk : c->stacks) {
    pes.push_back(orvikasr::xasr_detail::positional_rows(c->hp.pos_dim, st.left_frames / sk.d, st.enc_chunk / sk.d));
  }
  while (s.consumed + W < s.n_frames) {
    set_input(cg.feats, s.features.data() + static_cast<size_t>(s.consumed) * F, static_cast<size_t>(W) * F);
    for (const CacheEntry& e : s.caches) {
      ggml_tensor* t = cg.names.by_name[e.name];
      if (t == nullptr || static_cast<size_t>(ggml_nelements(t)) != e.values.size()) return false;
      set_input(t, e.values.data(), e.values.size());
    }
    for (size_t k = 0; k < c->stacks.size(); ++k) {
      const Stack& sk = c->stacks[k];
      // The positional rows are the same for every chunk but are written each time, since ggml
      // protects only outputs and may reuse an input's memory once it has been read.
      set_input(cg.pe[k], pes[k].data(), pes[k].size());
      // Uses processed as it stood before this chunk, that is, the number of real frames in the
      // caches; it is therefore raised only after the compute.
      const std::vector<float> mask = orvikasr::xasr_detail::key_mask(st.left_frames / sk.d, st.enc_chunk / sk.d, sk.d,
                                                                      st.left_frames, s.processed);
      set_input(cg.mask[k], mask.data(), mask.size());
    }
    if (ggml_backend_sched_graph_compute(c->sched, cg.names.gf) != GGML_STATUS_SUCCESS) {
      std::fprintf(stderr, "xasr: chunk compute failed\n");
      return false;
    }
    // The new values replace the old ones in place, ready for the next turn of the loop. Sizes
    // match because each output keeps as many frames as its input had.
    for (CacheEntry& e : s.caches) {
      ggml_tensor* o = cg.names.outputs["o_" + e.name];
      if (o != nullptr) ggml_backend_tensor_get(o, e.values.data(), 0, e.values.size() * sizeof(float));
    }
    s.processed += st.enc_chunk;
    const size_t before = enc.size();
    enc.resize(before + static_cast<size_t>(ggml_nelements(cg.enc_out)));
    ggml_backend_tensor_get(cg.enc_out, enc.data() + before, 0, (enc.size() - before) * sizeof(float));
    // The window advances by less than its own length: for 480 ms it is 61 frames long and moves
    // by 48, so the next window reads 13 frames again.
    s.consumed += st.chunk_frames;
    ++s.chunks_run;
  }
  return true;
}

// The settings must be the same for partial and final calls, or frames computed at different times
// would not fit together; only snip varies.
orvikasr::core_kaldi::FbankParams fbank_params(const xasr_context* c, bool snip) {
  orvikasr::core_kaldi::FbankParams p;
  p.sample_rate = 16000;
  p.num_mel_bins = c->hp.feature_dim;
  p.frame_length_ms = 25;
  p.frame_shift_ms = 10;
  p.low_freq = 20.0f;
  // In the Kaldi convention a negative limit counts down from half the sample rate: 8000 - 400 =
  // 7600 Hz.
  p.high_freq = -400.0f;
  p.preemph_coeff = 0.97f;
  p.energy_floor = 1.1920929e-07f;
  p.remove_dc_offset = true;
  p.scale_to_int16 = false;
  p.window_type = 0;
  p.snip_edges = snip;
  p.mel_domain_banks = true;
  return p;
}

void append_frames(Stream& s, const std::vector<float>& f, int32_t from, int32_t count, int32_t F) {
  s.features.insert(s.features.end(), f.begin() + static_cast<std::ptrdiff_t>(from) * F,
                    f.begin() + static_cast<std::ptrdiff_t>(from + count) * F);
  s.n_frames += count;
}

// Adds the frames that have become computable to the stream. Frame t covers samples 160t - 120 to
// 160t + 279, a 400-sample window centred on its 160-sample step. Only the first frame reaches
// past the start of the audio, and only the last ones can reach past its end.
void update_features(Stream& s, bool final_call) {
  const xasr_context* c = s.ctx;
  const int32_t F = c->hp.feature_dim;
  const int32_t n = static_cast<int32_t>(s.samples.size());
  int frames = 0;
  if (final_call) {
    // On the last call the whole signal is computed again with edge handling switched on, and only
    // the frames not yet stored are taken. Stored frames lie wholly before the end, so they do not
    // change.
    std::vector<float> f = orvikasr::core_kaldi::compute_fbank(s.samples.data(), n, fbank_params(c, false), frames);
    if (frames > s.n_frames) append_frames(s, f, s.n_frames, frames - s.n_frames, F);
    return;
  }
  // Frame t needs 160t + 280 samples. With 1000 samples, (1000 - 280) / 160 + 1 = 5 frames are
  // ready; frame 4 ends at 920, and frame 5 would need 1080.
  const int32_t ready = n < 280 ? 0 : (n - 280) / 160 + 1;
  if (s.n_frames >= ready) return;
  if (s.n_frames == 0) {
    // The first frame starts 120 samples before the audio and needs the edge handling at the left.
    // Its window uses exactly 280 real samples, so computing it from those alone gives its final
    // value; later frames of this call would touch the cut at the right and are left out.
    std::vector<float> f = orvikasr::core_kaldi::compute_fbank(s.samples.data(), 280, fbank_params(c, false), frames);
    if (frames < 1) return;
    append_frames(s, f, 0, 1, F);
  }
  if (s.n_frames < ready) {
    // From frame 1 on the windows lie inside the audio, so a cut of exact length without edge
    // handling will do. With 1 frame stored and 5 ready, the start is 40 and the length 3 * 160 +
    // 400 = 880, which ends at sample 920, where frame 4 ends.
    const int32_t start = 160 * s.n_frames - 120;
    const int32_t len = (ready - s.n_frames - 1) * 160 + 400;
    std::vector<float> f = orvikasr::core_kaldi::compute_fbank(s.samples.data() + start, len, fbank_params(c, true), frames);
    const int32_t want = ready - s.n_frames;
    append_frames(s, f, 0, std::min(want, frames), F);
  }
}

// Allocated with malloc because the text crosses the C interface; it has to be released with free,
// not delete. Null if the allocation fails.
char* copy_text(const std::string& t) {
  char* out = static_cast<char*>(std::malloc(t.size() + 1));
  if (out != nullptr) std::memcpy(out, t.c_str(), t.size() + 1);
  return out;
}

// Text assembly.
std::vector<uint32_t> decode_utf8(const std::string& s) {
  std::vector<uint32_t> cps;
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = b[i];
    int len = 0;
    uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // ASCII lands here, and so does a byte that cannot start a sequence; both are taken by
      // value.
      cps.push_back(c);
      ++i;
      continue;
    }
    ++i;
    // The bound on i stops at the end of the string, so a sequence cut short yields a code point
    // from the bytes that are there.
    for (int k = 1; k < len && i < n; ++k, ++i) cp = (cp << 6) | (b[i] & 0x3F);
    cps.push_back(cp);
  }
  return cps;
}

bool wide(uint32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xA840 && c <= 0xD7AF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF65 && c <= 0xFFDC) ||
         (c >= 0x20000 && c <= 0x2FFFF);
}

bool punct(uint32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E) ||
         (c >= 0xFF01 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) || (c >= 0xFF3B && c <= 0xFF40) ||
         (c >= 0xFF5B && c <= 0xFF65) || (c >= 0x3000 && c <= 0x303F);
}

}  // namespace
}  // namespace xasr_model

namespace orvikasr::xasr_detail {

using namespace ::xasr_model;

Settings settings(const xasr_context* ctx) { return ctx != nullptr ? ctx->set : Settings{}; }
const std::vector<std::string>& vocabulary(const xasr_context* ctx) { return ctx->tokens; }

// Row k stands for the offset x = k - (L + C - 1), key position minus query position. With L = 4
// and C = 2 there are 7 rows for offsets -5 to 1, and row 5 is offset 0. Impossible sizes give an
// empty or zero table.
std::vector<float> positional_rows(int32_t P, int32_t L, int32_t C) {
  const int32_t R = L + 2 * C - 1;
  std::vector<float> pe(static_cast<size_t>(std::max(R, 0)) * static_cast<size_t>(std::max(P, 0)), 0.0f);
  if (P < 1 || R < 1) return pe;
  const float c = std::sqrt(static_cast<float>(P));
  const float sc = static_cast<float>(P) / 6.2831855f;
  for (int32_t k = 0; k < R; ++k) {
    float* row = pe.data() + static_cast<size_t>(k) * P;
    if (P < 2) {
      row[0] = 1.0f;
      continue;
    }
    const float x = static_cast<float>(k - (L + C - 1));
    const float sign = x > 0 ? 1.0f : (x < 0 ? -1.0f : 0.0f);
    // Compresses the offset with a logarithm and then an arctangent, so near offsets are finely
    // separated, far ones crowd together, and the angle stays within plus or minus half pi. Offset
    // 0 gives angle 0, hence cosines of 1 and sines of 0.
    const float a = std::atan(c * sign * (std::log(c + std::fabs(x)) - std::log(c)) / sc);
    for (int32_t i = 0; i < P / 2; ++i) {
      row[2 * i] = std::cos(static_cast<float>(i + 1) * a);
      row[2 * i + 1] = std::sin(static_cast<float>(i + 1) * a);
    }
    // The last column is a constant. For even P it overwrites the final sine, so this line must
    // stay after the loop.
    row[P - 1] = 1.0f;
  }
  return pe;
}

// Hides the cached keys for which no audio has been processed yet; the C keys of the chunk itself
// stay open. With left_frames 128, d = 2 and 24 frames processed, i * 2 < 104 masks keys 0 to 51
// and leaves 12 open, which is 24 / 2. Once processed reaches left_frames nothing is masked.
std::vector<float> key_mask(int32_t L, int32_t C, int32_t d, int32_t left_frames, int32_t processed) {
  std::vector<float> m(static_cast<size_t>(std::max(L + C, 0)), 0.0f);
  for (int32_t i = 0; i < L; ++i) {
    if (static_cast<int64_t>(i) * d < static_cast<int64_t>(left_frames) - processed) m[static_cast<size_t>(i)] = -INFINITY;
  }
  return m;
}

// Turns the last context_size tokens into one joiner input: embeddings, a grouped convolution over
// the whole context, ReLU, and a projection. It keeps no state, so the caller must call it again
// whenever the history grows.
std::vector<float> decoder_output(const xasr_context* c, const std::vector<int32_t>& history) {
  const int32_t Dd = c->hp.decoder_dim, cs = c->hp.context_size, J = c->hp.joiner_dim;
  std::vector<float> E(static_cast<size_t>(cs) * Dd, 0.0f);
  for (int32_t k = 0; k < cs; ++k) {
    const int64_t idx = static_cast<int64_t>(history.size()) - cs + k;
    const int32_t tok = idx >= 0 ? history[static_cast<size_t>(idx)] : -1;
    // A short history or an id of -1 leaves this slot at zero, so the start of an utterance needs
    // no special case.
    if (tok < 0 || tok >= c->hp.vocab_size) continue;
    std::copy(c->dec_emb.begin() + static_cast<std::ptrdiff_t>(tok) * Dd,
              c->dec_emb.begin() + static_cast<std::ptrdiff_t>(tok + 1) * Dd, E.begin() + static_cast<std::ptrdiff_t>(k) * Dd);
  }
  std::vector<float> hidden(static_cast<size_t>(Dd), 0.0f);
  const int64_t g = static_cast<int64_t>(c->dec_conv.size()) / (static_cast<int64_t>(Dd) * cs);
  if (g > 0) {
    for (int32_t o = 0; o < Dd; ++o) {
      float acc = 0.0f;
      // First channel of the group that output o belongs to. With g = 4, output 5 has base 4 and
      // reads channels 4 to 7.
      const int64_t base = (o / g) * g;
      for (int64_t ch = 0; ch < g; ++ch) {
        for (int32_t k = 0; k < cs; ++k) {
          acc += c->dec_conv[static_cast<size_t>((o * g + ch) * cs + k)] * E[static_cast<size_t>(k * Dd + base + ch)];
        }
      }
      hidden[static_cast<size_t>(o)] = std::max(0.0f, acc);
    }
  }
  // The output starts as the bias, and matvec_add then adds the matrix product to it.
  std::vector<float> out(c->dec_proj_b.begin(), c->dec_proj_b.end());
  out.resize(static_cast<size_t>(J), 0.0f);
  core_transducer::matvec_add(c->dec_proj_w.data(), hidden.data(), out.data(), J, Dd);
  return out;
}

// Decodes the new encoder frames and carries on from the stream's dec_out and history, so chunk
// borders do not show in the result. dec_out must already hold joiner_dim values, which
// stream_reset sees to. With n = 0 there are no frames to decode.
void greedy_decode(const xasr_context* c, const float* frames, int32_t n, Stream& s) {
  const int32_t J = c->hp.joiner_dim, V = c->hp.vocab_size;
  std::vector<float> h(static_cast<size_t>(J)), logits(static_cast<size_t>(V));
  auto joint = [&](int32_t t) -> const float* {
    const float* e = frames + static_cast<size_t>(t) * J;
    for (int32_t i = 0; i < J; ++i) h[static_cast<size_t>(i)] = std::tanh(e[i] + s.dec_out[static_cast<size_t>(i)]);
    std::copy(c->out_b.begin(), c->out_b.end(), logits.begin());
    core_transducer::matvec_add(c->out_w.data(), h.data(), logits.data(), V, J);
    return logits.data();
  };
  // The unknown id moves on like the blank: nothing is emitted.
  auto emit = [&](int32_t tok, int32_t, const float*) {
    if (tok == c->hp.unk_id) return;
    s.tokens.push_back(tok);
    s.history.push_back(tok);
  };
  // Recomputes the decoder from s.history, so it counts on emit having pushed the token first. For
  // the unknown id the history is unchanged and the old output remains valid.
  auto step = [&](int32_t tok) {
    if (tok != c->hp.unk_id) s.dec_out = decoder_output(c, s.history);
  };
  core_transducer::greedy_rnnt_over(n, c->hp.blank_id, V, 1, joint, emit, step);
}

// Joins the pieces first and repairs the spacing afterwards, since whether a space stays depends
// on characters that may come from different pieces. Ids outside the piece list are skipped.
std::string tokens_to_text(const std::vector<std::string>& pieces, const std::vector<int32_t>& ids) {
  std::string joined;
  for (int32_t id : ids) {
    if (id < 0 || static_cast<size_t>(id) >= pieces.size()) continue;
    const std::string& p = pieces[static_cast<size_t>(id)];
    if (p == "<unk>") continue;
    // This three-byte prefix marks the start of a word and becomes a space; the rest of the piece
    // follows from byte 3.
    if (p.compare(0, 3, "\xE2\x96\x81") == 0) {
      joined += ' ';
      joined.append(p, 3, std::string::npos);
    } else {
      joined += p;
    }
  }
  const std::vector<uint32_t> cps = decode_utf8(joined);
  std::string out;
  for (size_t i = 0; i < cps.size(); ++i) {
    const uint32_t cp = cps[i];
    if (i > 0 && cp == 0x20 && i + 1 < cps.size()) {
      const uint32_t prev = cps[i - 1], next = cps[i + 1];
      // Drops a space between two characters from the wide ranges, or one in front of punctuation:
      // "hello ," becomes "hello,". A space between a wide and a Latin character stays.
      if ((wide(prev) && wide(next)) || punct(next)) continue;
    }
    orvikasr::core_utf8::append_utf8(out, cp);
  }
  const size_t first = out.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : out.substr(first);
}

// Binds the stream to its context and allocates the graph buffer, but leaves the history and the
// decoder output empty, so stream_reset must follow before any audio is accepted.
void stream_init(Stream& s, xasr_context* ctx) {
  s = Stream{};
  s.ctx = ctx;
  s.meta.assign(meta_bytes(), 0);
}

void stream_reset(Stream& s) {
  s.samples.clear();
  s.features.clear();
  s.n_frames = 0;
  s.consumed = 0;
  s.processed = 0;
  s.caches.clear();
  s.tokens.clear();
  // The history begins with context_size entries, all -1 except a final blank. For a context of 2
  // this is {-1, blank}: a zero embedding followed by the blank's. dec_out is then computed from
  // it and has to come after.
  s.history.assign(static_cast<size_t>(s.ctx->hp.context_size), -1);
  s.history.back() = s.ctx->hp.blank_id;
  s.dec_out = decoder_output(s.ctx, s.history);
  s.finished = false;
}

// Feeds audio through features, encoder and search, then returns the whole text so far, not just
// the new part. samples may be null, for instance to finish without more audio. After a final call
// further audio is ignored and the same text comes back until the stream is reset.
char* stream_accept(Stream& s, const float* samples, int32_t n, bool final_call) {
  xasr_context* c = s.ctx;
  if (!s.finished) {
    if (samples != nullptr && n > 0) s.samples.insert(s.samples.end(), samples, samples + n);
    // 16 samples per millisecond at 16 kHz. The silence pushes the last speech through the
    // encoder, which can leave up to a full window of frames unread. For 480 ms chunks the default
    // tail is 1610 ms, 161 frames against a window of 61.
    if (final_call) s.samples.resize(s.samples.size() + static_cast<size_t>(c->set.tail_ms) * 16, 0.0f);
    update_features(s, final_call);
    std::vector<float> enc;
    if (!encode_chunks(c, s, enc)) return nullptr;
    greedy_decode(c, enc.data(), static_cast<int32_t>(enc.size() / static_cast<size_t>(c->hp.joiner_dim)), s);
    s.last_enc = std::move(enc);
    s.finished = final_call;
  }
  return copy_text(tokens_to_text(c->tokens, s.tokens));
}

// Runs a single layer outside the chunk graph, with shapes given by the caller rather than by the
// settings. The layer is built with number 0 whatever its real position, so its caches are always
// called ck_0, cn_0 and so on. It takes over the shared scheduler.
bool run_layer(xasr_context* c, int32_t stack, int32_t layer, int32_t C, int32_t L, LayerIo& io) {
  if (c == nullptr || stack < 0 || static_cast<size_t>(stack) >= c->stacks.size()) return false;
  const Stack& sk = c->stacks[static_cast<size_t>(stack)];
  if (layer < 0 || static_cast<size_t>(layer) >= sk.layers.size() || C < 1 || L < 1) return false;
  std::vector<uint8_t> meta(meta_bytes(), 0);
  ggml_init_params ip{meta.size(), meta.data(), true};
  ggml_context_ptr gctx(ggml_init(ip));
  ggml_context* g = gctx.get();
  Names n;
  n.gf = ggml_new_graph_custom(g, ::xasr_model::kNodes, false);
  ggml_tensor* x = ggml_new_tensor_2d(g, GGML_TYPE_F32, sk.D, C);
  ggml_set_input(x);
  ggml_tensor* pe = ggml_new_tensor_2d(g, GGML_TYPE_F32, c->hp.pos_dim, L + 2 * C - 1);
  ggml_set_input(pe);
  ggml_tensor* mask = ggml_new_tensor_1d(g, GGML_TYPE_F32, L + C);
  ggml_set_input(mask);
  ggml_tensor* y = build_layer(g, n, sk.layers[static_cast<size_t>(layer)], shape_of(sk, C, L), x, pe, mask, 0);
  out(g, n, "layer_out", y);
  if (!ensure_sched(c)) return false;
  ggml_backend_sched_reset(c->sched);
  if (!orvikasr::core_sched::alloc_graph(c->sched, n.gf)) return false;
  if (io.x.size() != static_cast<size_t>(ggml_nelements(x)) || io.pe.size() != static_cast<size_t>(ggml_nelements(pe)) ||
      io.mask.size() != static_cast<size_t>(ggml_nelements(mask))) {
    return false;
  }
  set_input(x, io.x.data(), io.x.size());
  set_input(pe, io.pe.data(), io.pe.size());
  set_input(mask, io.mask.data(), io.mask.size());
  const char* kOrder[] = {"ck", "cn", "cv1", "cv2", "cc1", "cc2"};
  for (size_t i = 0; i < 6; ++i) {
    ggml_tensor* t = n.by_name[cache_name(kOrder[i], 0)];
    std::vector<float> zeros(static_cast<size_t>(ggml_nelements(t)), 0.0f);
    // Caches are matched by position in kOrder. One that is missing or has the wrong size is
    // replaced with zeros rather than refused, unlike x, pe and mask, whose sizes must match.
    const std::vector<float>& v = i < io.caches.size() && io.caches[i].size() == zeros.size() ? io.caches[i] : zeros;
    set_input(t, v.data(), v.size());
  }
  if (ggml_backend_sched_graph_compute(c->sched, n.gf) != GGML_STATUS_SUCCESS) return false;
  io.out.resize(static_cast<size_t>(ggml_nelements(y)));
  ggml_backend_tensor_get(y, io.out.data(), 0, io.out.size() * sizeof(float));
  io.new_caches.clear();
  for (const char* p : kOrder) {
    ggml_tensor* o = n.outputs["o_" + cache_name(p, 0)];
    std::vector<float> v(static_cast<size_t>(ggml_nelements(o)));
    ggml_backend_tensor_get(o, v.data(), 0, v.size() * sizeof(float));
    io.new_caches.push_back(std::move(v));
  }
  return true;
}

}  // namespace orvikasr::xasr_detail

extern "C" {


xasr_context_params xasr_context_default_params(void) {
  auto p = orvikasr::core_params::context_defaults<xasr_context_params>(true);
  p.chunk_ms = 480;
  // A negative value asks xasr_init_from_file to derive the tail from the chunk length; 0 is a
  // real setting and means no tail.
  p.tail_pad_ms = -1;
  return p;
}

// Creates the backends, loads and checks the model, then derives the chunk settings. Each failure
// after the context exists releases it through free_context and returns null. A null params means
// the defaults.
xasr_context* xasr_init_from_file(const char* path, const xasr_context_params* params) {
  if (path == nullptr) return nullptr;
  auto* c = new xasr_context();
  c->params = params != nullptr ? *params : xasr_context_default_params();
  c->cpu = ggml_backend_cpu_init();
  c->cpu_owner.reset(c->cpu);
  if (c->cpu == nullptr) {
    xasr_model::free_context(c);
    return nullptr;
  }
  ggml_backend_cpu_set_n_threads(c->cpu, c->params.n_threads < 1 ? 4 : c->params.n_threads);
  if (c->params.use_gpu) c->backend = orvikasr_init_gpu_backend();
  // Ownership is taken before the fallback below. The other way round, the CPU backend would have
  // two owners and be freed twice.
  c->backend_owner.reset(c->backend);
  if (c->backend == nullptr) c->backend = c->cpu;
  c->meta.assign(xasr_model::meta_bytes(), 0);
  // The order matters: bind needs both the hyper-parameters and the loaded tensors, and the short
  // circuit keeps it from running without them.
  if (!xasr_model::load_hparams(path, c->hp, c->tokens) || !orvikasr::core_gguf::load_weights(path, c->backend, xasr_model::kTag, c->wl) || !xasr_model::bind(c)) {
    std::fprintf(stderr, "xasr: failed to load '%s'\n", path);
    xasr_model::free_context(c);
    return nullptr;
  }
  const int32_t chunk = c->params.chunk_ms > 0 ? c->params.chunk_ms : 480;
  int32_t left = -1;
  for (size_t i = 0; i < std::min(c->hp.chunk_ms.size(), c->hp.left_ctx.size()); ++i) {
    // Only chunk sizes listed in the model are usable, since each comes with its own left context.
    // If a size is listed twice, the last entry wins; if it is not listed, left stays at -1 and
    // the size is refused below.
    if (c->hp.chunk_ms[i] == chunk) left = c->hp.left_ctx[i];
  }
  int32_t dmax = 1;
  bool divides = true;
  // Encoder frames per chunk, 20 ms each after the front end halves the 10 ms feature frames: 480
  // ms gives 24.
  const int32_t N = chunk / 20;
  for (const xasr_model::Stack& s : c->stacks) {
    dmax = std::max(dmax, s.d);
    // Each stack must get a whole number of frames and at least one frame of left context at its
    // own rate. With N = 24, a factor of 8 gives 3 frames, while 16 would not divide.
    if (N % s.d != 0 || left / s.d < 1) divides = false;
  }
  const int32_t f = static_cast<int32_t>(std::max<size_t>(c->out_ds.size(), 1));
  if (left < 0 || N < 2 || N % 2 != 0 || N % dmax != 0 || !divides || N % f != 0) {
    std::fprintf(stderr, "xasr: unsupported chunk size %d ms\n", chunk);
    xasr_model::free_context(c);
    return nullptr;
  }
  orvikasr::xasr_detail::Settings& s = c->set;
  s.chunk_ms = chunk;
  s.chunk_frames = chunk / 10;
  // The 13 extra frames are look-ahead and what the unpadded convolutions consume in time. For 480
  // ms the window is 61 frames.
  s.window_frames = chunk / 10 + 13;
  s.enc_chunk = N;
  s.left_frames = left;
  // The derived tail grows with the chunk: 480 + 1130 = 1610 ms.
  s.tail_ms = c->params.tail_pad_ms >= 0 ? c->params.tail_pad_ms : (chunk / 10) * 10 + 1130;
  // A tail is silence appended to every final call; minutes of it are no tail.
  if (s.tail_ms > xasr_model::kMaxTailMs) {
    std::fprintf(stderr, "xasr: tail padding of %d ms is above %d ms\n", s.tail_ms, xasr_model::kMaxTailMs);
    xasr_model::free_context(c);
    return nullptr;
  }
  s.out_ds = f;
  // The front end must give N + 3 frames for the window.
  int64_t t = s.window_frames - c->conv_w[0]->ne[1] + 1;
  t = t < c->conv_w[1]->ne[1] ? 0 : (t - c->conv_w[1]->ne[1]) / 2 + 1;
  t = t - c->conv_w[2]->ne[1] + 1;
  if (t != N + 3) {
    std::fprintf(stderr, "xasr: unsupported chunk size %d ms\n", chunk);
    xasr_model::free_context(c);
    return nullptr;
  }
  if (c->params.verbosity >= 1) {
    std::fprintf(stderr, "xasr: %zu stacks, vocab %d, chunk %d ms (left %d), backend %s\n", c->stacks.size(),
                 c->hp.vocab_size, chunk, left, ggml_backend_name(c->backend));
  }
  return c;
}

void xasr_free(xasr_context* ctx) { xasr_model::free_context(ctx); }

char* xasr_stream_accept(xasr_stream* stream, const float* samples, int32_t n_samples, int32_t final) {
  if (stream == nullptr) return nullptr;
  return orvikasr::xasr_detail::stream_accept(*stream, samples, n_samples, final != 0);
}

// One-shot use of the streaming path: a new stream gets all the audio in a single final call, so
// the result includes the tail. The stream is local, and nothing of it carries over to the next
// call.
char* xasr_transcribe(xasr_context* ctx, const float* samples, int32_t n_samples) {
  if (ctx == nullptr) return nullptr;
  xasr_stream s;
  orvikasr::xasr_detail::stream_init(s, ctx);
  orvikasr::xasr_detail::stream_reset(s);
  return xasr_stream_accept(&s, samples, n_samples, 1);
}

}  // extern "C"
