// MiMo audio tokenizer: loading and its checks, the 24 kHz log-mel front end,
// the encoder graph (two-convolution stem, rotary Transformer with the skip
// from the third layer, pooling convolution) and the residual quantiser.
#include "families/mimo_asr/mimo_tokenizer.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/audio/mel.h"
#include "core/audio/resample.h"
#include "core/blocks/audio_transformer_encoder.h"
#include "core/files/gguf_loader.h"
#include "core/files/key_checks.h"
#include "core/files/key_table.h"
#include "core/files/loader_frame.h"
#include "core/kernels/fft.h"
#include "core/kernels/graph_conv.h"
#include "core/kernels/graph_ops.h"
#include "core/kernels/rvq.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/context_params.h"
#include "core/runtime/env.h"
#include "core/runtime/gpu_backend.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"

namespace orvikasr::mimo_tok_impl {

// Turns 16 kHz mono samples into rows of discrete codes. Loading reads and range-checks the
// settings, opens backends, loads weights, binds each tensor into the context and then builds the
// scheduler, in that order, since each step relies on the one before. Encoding resamples and
// computes a log-mel matrix, runs it through a graph built afresh for its length, copies the
// pooled vectors to the host and quantises them there against codebooks that are unpacked on first
// use and kept in the context. A failed step yields null or an empty vector, and the caller stops
// there.
constexpr const char* kTag = "mimo_tokenizer";
// Sizes both the encoder graph and the scheduler's node budget, so the two stay in step; a graph
// with more nodes than this cannot be built.
constexpr size_t kNodes = 16384;
// Fixed here rather than read from the file: the first convolution's weight must have this many
// input channels, or bind refuses the file.
constexpr int kNMels = 128;
constexpr int kNFft = 960;
// A real transform of 960 samples has 960 / 2 + 1 = 481 distinct bins, which is the width of one
// filterbank row.
constexpr int kNFreq = kNFft / 2 + 1;
// Counts from 1, so the output kept for the skip is that of layer index 2.
constexpr int kSkipLayer = 3;
// Codes produced per frame. A file may carry more quantiser stages (the default is 20), but only
// the first 8 are used, and encoding refuses a file with fewer.
constexpr int kStages = 8;
constexpr int kInputRate = 16000;

// One quantiser stage. The codebook pointer is borrowed from the loaded weights and stays null
// when the file lacks that table; embed and norm are host copies made from it by fill_stage.
struct Stage {
  ggml_tensor* codebook = nullptr;
  int32_t n_codes = 0;
  std::vector<float> embed;  // n_codes x d_model, filled on first use
  // Squared length of each code vector, not its root, n_codes values in all. It lets a
  // nearest-code search use |x - e|^2 = |x|^2 - 2 x.e + |e|^2 without summing |e|^2 again for each
  // frame.
  std::vector<float> norm;
};

}  // namespace orvikasr::mimo_tok_impl

// Everything one tokenizer needs between calls. The tensor pointers here and in the layers and
// stages are borrowed from the weights held by the frame and are valid only as long as it is.
// Encoding rewrites the shared scheduler and graph metadata and may fill stages, so one context
// must not be used by two calls at once.
struct mimo_tokenizer_context {
  mimo_tokenizer_context_params params{};
  int32_t n_threads = 4;
  uint32_t d_model = 1280, n_layers = 32, n_heads = 20, n_quantizers = 20, sampling_rate = 24000, hop = 240,
           avg_pooler = 2, ffn_dim = 5120, stride = 2, kernel = 3;
  std::vector<uint32_t> codebook_sizes;
  std::vector<orvikasr::mimo_tok_impl::Stage> stages;

  ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
  ggml_tensor *norm_w = nullptr, *norm_b = nullptr, *pool_w = nullptr, *pool_norm_w = nullptr, *pool_norm_b = nullptr;
  std::vector<orvikasr::core_audio_encoder::Layer> layers;

  // The CPU backend and the engine's GPU choice beside it (null when the
  // CPU backend is the main one), the weights, the scheduler and the graph
  // metadata.
  orvikasr::core_frame::FrameCore frame;

  ggml_backend_t main() const { return frame.main; }
};

namespace orvikasr::mimo_tok_impl {
namespace {

using Ctx = mimo_tokenizer_context;

// The hyper-parameters the file may set, each into its member; a missing key
// keeps the member's default.
const std::vector<core_keys::Key<Ctx>>& key_rows() {
  // Built once on first use and shared by all contexts; the rows hold member pointers, not values,
  // so nothing in them depends on a particular context.
  static const std::vector<core_keys::Key<Ctx>> keys = {
      {"mimo_tok.d_model", &Ctx::d_model},
      {"mimo_tok.encoder_layers", &Ctx::n_layers},
      {"mimo_tok.encoder_heads", &Ctx::n_heads},
      {"mimo_tok.num_quantizers", &Ctx::n_quantizers},
      {"mimo_tok.sampling_rate", &Ctx::sampling_rate},
      {"mimo_tok.hop_length", &Ctx::hop},
      {"mimo_tok.avg_pooler", &Ctx::avg_pooler},
      {"mimo_tok.encoder_ffn_dim", &Ctx::ffn_dim},
      {"mimo_tok.stride_size", &Ctx::stride},
      {"mimo_tok.kernel_size", &Ctx::kernel},
  };
  return keys;
}

// The values graphs are built from; out-of-range ones would make ggml abort.
bool check_keys(const Ctx& c) {
  // The order of the chain matters: d_model is known to be at least 1 before it serves as the
  // upper bound for the heads, and the divisions below run only once the head count is known to be
  // nonzero. The pooler is pinned to 2 because bind demands a pooling kernel of width 2.
  bool ok = core_gguf::check_range(kTag, "mimo_tok.d_model", c.d_model, 1, 65536) &&
            core_gguf::check_range(kTag, "mimo_tok.encoder_layers", c.n_layers, 1, 1024) &&
            core_gguf::check_range(kTag, "mimo_tok.encoder_heads", c.n_heads, 1, c.d_model) &&
            core_gguf::check_range(kTag, "mimo_tok.num_quantizers", c.n_quantizers, 0, 1024) &&
            core_gguf::check_range(kTag, "mimo_tok.sampling_rate", c.sampling_rate, 1000, 384000) &&
            core_gguf::check_range(kTag, "mimo_tok.hop_length", c.hop, 1, 96000) &&
            core_gguf::check_range(kTag, "mimo_tok.avg_pooler", c.avg_pooler, 2, 2);
  if (ok && c.d_model % c.n_heads != 0) {
    std::fprintf(stderr, "%s: mimo_tok.d_model = %u is not a multiple of mimo_tok.encoder_heads = %u\n", kTag,
                 c.d_model, c.n_heads);
    ok = false;
  }
  // Rotary positions turn the values of a head in pairs. With the defaults, 1280 / 20 = 64 values
  // per head gives 32 pairs.
  if (ok && (c.d_model / c.n_heads) % 2 != 0) {
    std::fprintf(stderr, "%s: the head size %u must be even for the rotary positions\n", kTag, c.d_model / c.n_heads);
    ok = false;
  }
  return ok;
}

// Looks up each tensor the graph uses and checks its shape and type before any graph is built. A
// failure is recorded in ok and the walk goes on, so one attempt to open a bad file reports its
// problems together. Needs the weights loaded and the settings already range-checked.
bool bind(Ctx& c) {
  const auto& t = c.frame.weights.tensors;
  const int64_t D = c.d_model;
  using core_gguf::TensorUse;
  bool ok = true;
  // Shapes are in ggml order, fastest-varying dimension first, so a convolution kernel reads
  // {width, input channels, output channels}. The use tells the type check how the graph will
  // consume the tensor.
  const auto shaped = [&](const char* name, std::initializer_list<int64_t> ne, TensorUse use) -> ggml_tensor* {
    ggml_tensor* x = core_gguf::require_shape(t, name, ne, kTag);
    if (x == nullptr || !core_gguf::check_tensor_type(x, use, kTag)) {
      ok = false;
      return nullptr;
    }
    return x;
  };
  c.conv1_w = shaped("encoder.conv1.weight", {3, kNMels, D}, TensorUse::kConvKernel);
  c.conv1_b = shaped("encoder.conv1.bias", {D}, TensorUse::kElementwise);
  c.conv2_w = shaped("encoder.conv2.weight", {3, D, D}, TensorUse::kConvKernel);
  c.conv2_b = shaped("encoder.conv2.bias", {D}, TensorUse::kElementwise);
  c.norm_w = shaped("enc.norm.weight", {D}, TensorUse::kElementwise);
  c.norm_b = shaped("enc.norm.bias", {D}, TensorUse::kElementwise);
  c.pool_w = shaped("encoder.down_sample_layer.0.weight", {2, D, D}, TensorUse::kConvKernel);
  c.pool_norm_w = shaped("encoder.down_sample_norm.weight", {D}, TensorUse::kElementwise);
  c.pool_norm_b = shaped("encoder.down_sample_norm.bias", {D}, TensorUse::kElementwise);
  // Starts from empty entries, so a tensor that is not bound below, such as a bias for the key
  // projection, stays at the layer type's default.
  c.layers.assign(c.n_layers, {});
  for (uint32_t i = 0; i < c.n_layers; ++i) {
    auto& l = c.layers[i];
    const auto name = [&](const char* pattern) {
      return core_gguf::format_layer_name(pattern, static_cast<int32_t>(i));
    };
    const auto vec = [&](const char* pattern) { return shaped(name(pattern).c_str(), {D}, TensorUse::kElementwise); };
    l.attn_norm_w = vec("enc.blk.%u.attn_norm.weight");
    l.attn_norm_b = vec("enc.blk.%u.attn_norm.bias");
    l.q_w = shaped(name("enc.blk.%u.attn.q.weight").c_str(), {D, D}, TensorUse::kMatrix);
    l.q_b = vec("enc.blk.%u.attn.q.bias");
    l.k_w = shaped(name("enc.blk.%u.attn.k.weight").c_str(), {D, D}, TensorUse::kMatrix);
    l.v_w = shaped(name("enc.blk.%u.attn.v.weight").c_str(), {D, D}, TensorUse::kMatrix);
    l.v_b = vec("enc.blk.%u.attn.v.bias");
    l.out_w = shaped(name("enc.blk.%u.attn.o.weight").c_str(), {D, D}, TensorUse::kMatrix);
    l.out_b = vec("enc.blk.%u.attn.o.bias");
    l.ffn_norm_w = vec("enc.blk.%u.ffn_norm.weight");
    l.ffn_norm_b = vec("enc.blk.%u.ffn_norm.bias");
    // The feed-forward width comes from the tensor.
    l.up_w = core_gguf::require(t, name("enc.blk.%u.fc1.weight").c_str(), kTag);
    // Zero stands for a missing tensor, so that F can be formed before the null test on the next
    // line.
    const int64_t F = l.up_w != nullptr ? l.up_w->ne[1] : 0;
    if (l.up_w == nullptr || !core_gguf::check_tensor_shape(l.up_w, {D, F}, kTag) ||
        !core_gguf::check_tensor_type(l.up_w, TensorUse::kMatrix, kTag)) {
      ok = false;
      // Without a usable width F, the other feed-forward tensors of this layer have no shape to be
      // checked against, so they are skipped; ok is already false.
      continue;
    }
    l.up_b = shaped(name("enc.blk.%u.fc1.bias").c_str(), {F}, TensorUse::kElementwise);
    l.down_w = shaped(name("enc.blk.%u.fc2.weight").c_str(), {F, D}, TensorUse::kMatrix);
    l.down_b = vec("enc.blk.%u.fc2.bias");
  }
  c.stages.assign(c.n_quantizers, {});
  for (uint32_t s = 0; s < c.n_quantizers; ++s) {
    const std::string name =
        core_gguf::format_layer_name("encoder.quant.vq.layers.%u._codebook.embed", static_cast<int32_t>(s));
    ggml_tensor* cb = core_gguf::try_get(t, name.c_str());
    // A missing codebook does not fail the load. The encoder can still produce pooled features,
    // and the gap is reported only when codes are asked for and the stage is among the first 8.
    if (cb == nullptr) continue;
    if (cb->ne[0] != D || cb->ne[1] < 1 || ggml_n_dims(cb) > 2) {
      std::fprintf(stderr, "%s: tensor '%s' has an unexpected shape [%lld, %lld] (codes of width %lld)\n", kTag,
                   name.c_str(), static_cast<long long>(cb->ne[0]), static_cast<long long>(cb->ne[1]),
                   static_cast<long long>(D));
      ok = false;
      continue;
    }
    if (!core_gguf::check_tensor_type(cb, TensorUse::kHostFloats, kTag)) {
      ok = false;
      continue;
    }
    c.stages[s].codebook = cb;
    c.stages[s].n_codes = static_cast<int32_t>(cb->ne[1]);
  }
  return ok;
}

// Unpacks a stage's codebook to floats on the host and computes the squared lengths. A filled
// embed marks the stage as done, so later calls return at once. The codebook must be bound, and
// dim must be the d_model it was checked against.
bool fill_stage(Stage& s, int64_t dim) {
  if (!s.embed.empty()) return true;
  const ggml_tensor* cb = s.codebook;
  const size_t n = static_cast<size_t>(dim) * static_cast<size_t>(s.n_codes);
  std::vector<uint8_t> raw(ggml_nbytes(cb));
  // Goes through the backend call rather than the tensor's data pointer, because the weights may
  // sit in device memory that the host cannot read directly.
  ggml_backend_tensor_get(cb, raw.data(), 0, raw.size());
  s.embed.assign(n, 0.0f);
  if (cb->type == GGML_TYPE_F32) {
    std::memcpy(s.embed.data(), raw.data(), n * sizeof(float));
  } else if (cb->type == GGML_TYPE_F16) {
    ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(raw.data()), s.embed.data(), static_cast<int64_t>(n));
  } else {
    const ggml_type_traits* tr = ggml_get_type_traits(cb->type);
    if (tr != nullptr && tr->to_float != nullptr) tr->to_float(raw.data(), s.embed.data(), static_cast<int64_t>(n));
  }
  s.norm.assign(static_cast<size_t>(s.n_codes), 0.0f);
  for (int32_t k = 0; k < s.n_codes; ++k) {
    float acc = 0.0f;
    // Code vectors lie one after another, so code k starts at k x dim; with a width of 1280, code
    // 2 starts at float 2560.
    const float* e = s.embed.data() + static_cast<size_t>(k) * static_cast<size_t>(dim);
    for (int64_t j = 0; j < dim; ++j) acc += e[j] * e[j];
    s.norm[static_cast<size_t>(k)] = acc;
  }
  return true;
}

// Lets a unique_ptr own a half-built context, so each early return during loading releases
// whatever was opened so far.
struct CtxFree {
  void operator()(Ctx* c) const { mimo_tokenizer_free(c); }
};

// Divides by n rather than n - 1, so the window repeats with period n and its last value is not
// zero. For n = 4 it gives 0, 0.5, 1, 0.5.
std::vector<float> periodic_hann(int n) {
  std::vector<float> w(static_cast<size_t>(n));
  for (int j = 0; j < n; ++j) {
    w[static_cast<size_t>(j)] = 0.5f * (1.0f - std::cos(2.0f * 3.14159265358979323846f * j / static_cast<float>(n)));
  }
  return w;
}

// Pooled features [d_model, P] of T mel frames (mel-major), or empty.
std::vector<float> encode_features(Ctx& c, const std::vector<float>& mel, int T, int64_t& P) {
  // Lengths are fixed up front. T = 101 mel frames become T2 = 51 after the stride-2 convolution,
  // and P = (51 + 2 - 1) / 2 = 26 after pooling, rounded up so that a last odd frame still yields
  // an output.
  const int64_t D = c.d_model;
  const int64_t T2 = core_audio_encoder::stride2_len(T);
  P = (T2 + c.avg_pooler - 1) / c.avg_pooler;
  // Holds only tensor and graph descriptions, not their data. It is freed on return, so the result
  // has to be copied out before then.
  const ggml_context_ptr gctx(core_graph_ops::meta_ctx(c.frame.compute_meta));
  ggml_context* g = gctx.get();
  if (g == nullptr) return {};
  ggml_cgraph* gf = ggml_new_graph_custom(g, kNodes, false);
  // Time is the fastest dimension, which matches the mel-major input: the T values of one mel bin,
  // then those of the next. The vector must therefore hold exactly T x 128 floats.
  ggml_tensor* in = ggml_new_tensor_2d(g, GGML_TYPE_F32, T, kNMels);
  ggml_set_name(in, "mel");
  ggml_set_input(in);
  ggml_tensor* pos = ggml_new_tensor_1d(g, GGML_TYPE_I32, T2);
  ggml_set_name(pos, "positions");
  ggml_set_input(pos);

  ggml_tensor* x = core_graph_conv::conv1d(g, c.conv1_w, in, 1, 1, 1);
  // The convolution output is [time, D], so the bias is viewed as [1, D] to be repeated over time.
  x = ggml_gelu_erf(g, ggml_add(g, x, ggml_reshape_2d(g, c.conv1_b, 1, D)));
  ggml_set_name(x, "tok_conv1_out");
  // Width 3, stride 2 and one padded sample at each end halve the length, rounding up; this has to
  // agree with T2, which sizes the positions.
  x = core_graph_conv::conv1d(g, c.conv2_w, x, 2, 1, 1);
  x = ggml_gelu_erf(g, ggml_add(g, x, ggml_reshape_2d(g, c.conv2_b, 1, D)));
  ggml_set_name(x, "tok_conv2_out");
  // The convolutions want time first and the Transformer wants channels first. The transpose is
  // only a view, so the copy makes the data contiguous again.
  x = ggml_cont(g, ggml_transpose(g, x));

  core_audio_encoder::Options eo;
  eo.head_dim = D / c.n_heads;
  eo.n_heads = c.n_heads;
  eo.eps = 1e-5f;
  eo.attention = core_audio_encoder::Attention::kFlash;
  eo.rot_dim = static_cast<int32_t>(eo.head_dim);
  eo.rope_mode = GGML_ROPE_TYPE_NEOX;
  eo.rope_theta = 10000.0f;
  eo.positions = pos;
  ggml_tensor* skip = nullptr;
  // Called with each layer's output while the graph is being built; it keeps a handle to a graph
  // node and computes nothing. With fewer than three layers, skip stays null and the addition is
  // left out.
  eo.after_layer = [&](uint32_t i, ggml_tensor* out) {
    if (i + 1 == static_cast<uint32_t>(kSkipLayer)) skip = out;
  };
  x = core_audio_encoder::layers(g, x, c.layers.data(), c.layers.size(), eo);
  // Added before the closing normalisation, so the norm acts on the sum of the two.
  if (skip != nullptr) x = ggml_add(g, x, skip);
  x = core_audio_encoder::head(g, x, c.norm_w, c.norm_b, nullptr, nullptr, nullptr, nullptr, 1e-5f);
  ggml_set_name(x, "tok_xfmr_out");

  // Zero frames up to avg_pooler x P, then the stride-2 pooling convolution.
  if (P * c.avg_pooler > T2) x = ggml_pad(g, x, 0, static_cast<int>(P * c.avg_pooler - T2), 0, 0);
  x = ggml_cont(g, ggml_transpose(g, x));
  x = core_graph_conv::conv1d(g, c.pool_w, x, static_cast<int>(c.avg_pooler), 0, 1);
  x = ggml_cont(g, ggml_transpose(g, x));
  x = ggml_gelu_erf(g, x);
  x = core_audio_encoder::head(g, x, c.pool_norm_w, c.pool_norm_b, nullptr, nullptr, nullptr, nullptr, 1e-5f);
  ggml_set_name(x, "tok_pool_out");
  // Marks the tensor as a result, so the allocator does not reuse its memory for other nodes
  // before it is read.
  ggml_set_output(x);
  ggml_build_forward_expand(gf, x);

  // Drops the allocation of the previous call; the new graph may have a different length and
  // cannot reuse it.
  ggml_backend_sched_reset(c.frame.sched.get());
  if (!orvikasr::core_sched::alloc_graph(c.frame.sched.get(), gf)) {
    std::fprintf(stderr, "mimo_tokenizer: failed to alloc encoder graph\n");
    return {};
  }
  // Inputs can be written only after the allocation above, as the tensors have no memory until
  // then.
  ggml_backend_tensor_set(in, mel.data(), 0, mel.size() * sizeof(float));
  std::vector<int32_t> positions(static_cast<size_t>(T2));
  for (int64_t i = 0; i < T2; ++i) positions[static_cast<size_t>(i)] = static_cast<int32_t>(i);
  ggml_backend_tensor_set(pos, positions.data(), 0, positions.size() * sizeof(int32_t));
  if (ggml_backend_sched_graph_compute(c.frame.sched.get(), gf) != GGML_STATUS_SUCCESS) {
    std::fprintf(stderr, "mimo_tokenizer: encoder graph compute failed\n");
    return {};
  }
  ggml_tensor* out = ggml_graph_get_tensor(gf, "tok_pool_out");
  // The copy below reads D x P floats, so a different frame count would read the wrong amount.
  if (out == nullptr || out->ne[1] != P) {
    std::fprintf(stderr, "mimo_tokenizer: missing graph output '%s'\n", "tok_pool_out");
    return {};
  }
  std::vector<float> feats(static_cast<size_t>(D * P));
  ggml_backend_tensor_get(out, feats.data(), 0, feats.size() * sizeof(float));
  return feats;
}

}  // namespace
}  // namespace orvikasr::mimo_tok_impl

namespace orvikasr::mimo_tokenizer_detail {

// Returns the mel matrix, 128 rows of n_frames values, at the tokenizer's own sampling rate. Null
// pointers or an empty input give an empty vector with n_frames at 0, which callers test before
// going on. At the default 24000 Hz and hop of 240 there are 100 mel frames per second, and so
// about 25 code frames after the two halvings.
std::vector<float> log_mel(const mimo_tokenizer_context* ctx, const float* pcm, int n, int& n_frames) {
  n_frames = 0;
  if (ctx == nullptr || pcm == nullptr || n < 1) return {};
  const std::vector<float> x =
      core_resample::resample(pcm, n, mimo_tok_impl::kInputRate, static_cast<int32_t>(ctx->sampling_rate));
  // The window depends only on a constant and can be shared by all contexts, while the filterbank
  // below depends on the file's sampling rate and is built for each call.
  static const std::vector<float> window = mimo_tok_impl::periodic_hann(mimo_tok_impl::kNFft);
  const std::vector<float> fb =
      core_mel::build_htk_fb(static_cast<int>(ctx->sampling_rate), mimo_tok_impl::kNFft, mimo_tok_impl::kNMels, 0.0f,
                             -1.0f, core_mel::FbLayout::MelsFreqs);
  core_mel::Params p;
  p.n_fft = mimo_tok_impl::kNFft;
  p.hop_length = static_cast<int32_t>(ctx->hop);
  p.win_length = mimo_tok_impl::kNFft;
  p.n_mels = mimo_tok_impl::kNMels;
  p.log_base = 0;  // natural log
  p.floor_mode = 1;
  // Keeps the logarithm finite: a band with no energy comes out near ln(1e-7) = -16.1 instead of
  // minus infinity.
  p.log_floor = 1e-7f;
  p.magnitude = 1;
  p.norm_mode = 3;
  p.mel_major = 1;
  // Must name the same layout the filterbank was built with above, or the weights would be read
  // transposed.
  p.fb_layout = core_mel::FbLayout::MelsFreqs;
  p.center = true;
  p.reflect_pad = false;
  p.n_threads = ctx->n_threads;
  return core_mel::compute(x.data(), static_cast<int>(x.size()), window.data(), mimo_tok_impl::kNFft, fb.data(),
                           mimo_tok_impl::kNFreq, core_fft::real_dft, p, n_frames);
}

// Stops before the quantiser and so works without codebooks. The T test also covers a null
// context, since log_mel then leaves T at 0 and the context is never dereferenced; n_frames stays
// 0 unless the encoder succeeds.
std::vector<float> pooled_features(mimo_tokenizer_context* ctx, const float* pcm, int n, int& n_frames) {
  n_frames = 0;
  int T = 0;
  const std::vector<float> mel = log_mel(ctx, pcm, n, T);
  if (T < 1) return {};
  int64_t P = 0;
  std::vector<float> feats = mimo_tok_impl::encode_features(*ctx, mel, T, P);
  if (!feats.empty()) n_frames = static_cast<int>(P);
  return feats;
}

}  // namespace orvikasr::mimo_tokenizer_detail

extern "C" mimo_tokenizer_context_params mimo_tokenizer_context_default_params(void) {
  return orvikasr::core_params::context_defaults<mimo_tokenizer_context_params>(true, false);
}

// Opens a file in stages and returns null at the first one that fails, with the owner releasing
// the partial context. The settings are checked from the metadata alone, so an unusable file is
// refused before any backend is opened or weight is read. On success the caller owns the context
// and releases it with mimo_tokenizer_free.
extern "C" mimo_tokenizer_context* mimo_tokenizer_init_from_file(const char* path,
                                                                 mimo_tokenizer_context_params params) {
  using namespace orvikasr::mimo_tok_impl;
  if (path == nullptr) return nullptr;
  std::unique_ptr<Ctx, CtxFree> owner(new Ctx());
  Ctx* c = owner.get();
  c->params = params;
  c->n_threads = params.n_threads >= 1 ? params.n_threads : 4;
  {
    const gguf_context_ptr g(orvikasr::core_gguf::open_metadata(path));
    if (g == nullptr) return nullptr;
    orvikasr::core_keys::read(g.get(), key_rows(), *c);
    if (!check_keys(*c)) return nullptr;
    c->codebook_sizes.assign(c->n_quantizers, 0);
    bool sizes_ok = true;
    for (uint32_t s = 0; s < c->n_quantizers; ++s) {
      const std::string key =
          orvikasr::core_gguf::format_layer_name("mimo_tok.codebook_size.%u", static_cast<int32_t>(s));
      // The read stands before sizes_ok, so it runs for each stage even after an earlier failure,
      // and all bad sizes are reported in one attempt.
      sizes_ok =
          orvikasr::core_gguf::kv_ranged(g.get(), key.c_str(), 0, 1 << 20, c->codebook_sizes[s], kTag) && sizes_ok;
    }
    if (!sizes_ok) return nullptr;
  }
  orvikasr::core_frame::FrameSetup setup;
  setup.tag = kTag;
  setup.node_budget = static_cast<int32_t>(kNodes);
  setup.sched_failed = "failed to allocate scheduler";
  if (!c->frame.open_backends(setup, c->n_threads, params.use_gpu)) return nullptr;
  // The slot for the GPU choice can itself hold a CPU backend, which then needs the thread count
  // set.
  if (c->frame.gpu != nullptr && ggml_backend_is_cpu(c->frame.gpu.get())) {
    ggml_backend_cpu_set_n_threads(c->frame.gpu.get(), c->n_threads);
  }
  // With this setting the weights are placed on the CPU backend even when the main backend is a
  // GPU.
  const bool weights_on_cpu =
      orvikasr::orvikasr_env::flag("ORVIKASR_MIMO_TOK_CPU", orvikasr::orvikasr_env::Rule::kFirstCharNotZero);
  if (!orvikasr::core_gguf::load_weights(path, weights_on_cpu ? c->frame.cpu.get() : c->main(), kTag, c->frame.weights))
    return nullptr;
  if (!bind(*c)) return nullptr;
  if (!c->frame.make_scheduler(setup)) return nullptr;
  if (params.verbosity > 0) {
    std::fprintf(stderr, "mimo_tokenizer: loaded %zu tensors  encoder=%uL/%u  rvq=%u stages\n",
                 c->frame.weights.tensors.size(), c->n_layers, c->d_model, c->n_quantizers);
    // The residual quantiser always runs on the host.
    std::fprintf(stderr, "mimo_tokenizer: RVQ backend=%s\n", "CPU");
  }
  return owner.release();
}

// Returns P x 8 codes in a malloc'd block that the caller owns, or null on failure. The frame
// count may be passed as null; otherwise it is zeroed first and set only on success, so a failed
// call never leaves an old count behind.
extern "C" int32_t* mimo_tokenizer_encode_pcm16k(mimo_tokenizer_context* ctx, const float* pcm, int n, int* n_frames) {
  using namespace orvikasr::mimo_tok_impl;
  if (n_frames != nullptr) *n_frames = 0;
  if (ctx == nullptr || pcm == nullptr || n < 1) return nullptr;
  int T = 0;
  const std::vector<float> mel = orvikasr::mimo_tokenizer_detail::log_mel(ctx, pcm, n, T);
  if (T < 1) {
    std::fprintf(stderr, "mimo_tokenizer: input audio too short for STFT\n");
    return nullptr;
  }
  // The quantiser is checked before the encoder runs: nothing else can fail it.
  if (ctx->stages.size() < static_cast<size_t>(kStages)) {
    std::fprintf(stderr, "mimo_tokenizer: only %zu codebooks bound, need %d\n", ctx->stages.size(), kStages);
    return nullptr;
  }
  for (int s = 0; s < kStages; ++s) {
    if (ctx->stages[static_cast<size_t>(s)].codebook == nullptr) {
      std::fprintf(stderr, "mimo_tokenizer: missing codebook for stage %d\n", s);
      return nullptr;
    }
  }
  int64_t P = 0;
  const std::vector<float> feats = encode_features(*ctx, mel, T, P);
  if (feats.empty()) return nullptr;
  orvikasr::core_rvq::Codebook books[kStages];
  // The books hold raw pointers into each stage's vectors. These stay valid through the quantiser
  // call because a filled stage is not resized again. The first call pays for unpacking the 8
  // codebooks, later ones reuse them.
  for (int s = 0; s < kStages; ++s) {
    Stage& st = ctx->stages[static_cast<size_t>(s)];
    fill_stage(st, ctx->d_model);
    books[s] = {st.embed.data(), st.norm.data(), st.n_codes, static_cast<int32_t>(ctx->d_model)};
  }
  // For the 26 frames traced in the encoder this holds 26 x 8 = 208 codes.
  std::vector<int> codes(static_cast<size_t>(P) * kStages);
  if (!orvikasr::core_rvq::encode_euclidean(feats.data(), static_cast<int>(P), static_cast<int>(ctx->d_model), books,
                                            kStages, codes.data())) {
    return nullptr;
  }
  auto* out = static_cast<int32_t*>(std::malloc(codes.size() * sizeof(int32_t)));
  if (out == nullptr) return nullptr;
  for (size_t i = 0; i < codes.size(); ++i) out[i] = codes[i];
  if (n_frames != nullptr) *n_frames = static_cast<int>(P);
  return out;
}

// Accepts null. The members release what they own; tensor pointers in the layers and stages are
// only borrowed and need no release of their own.
extern "C" void mimo_tokenizer_free(mimo_tokenizer_context* ctx) {
  if (ctx == nullptr) return;
  delete ctx;
}
