// The Granite conformer layer in its two forms and its load-time
// preparation.
#include "core/blocks/macaron_conformer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/audio/mel.h"
#include "core/files/gguf_loader.h"
#include "core/kernels/fft.h"
#include "core/kernels/graph_conv.h"
#include "core/kernels/graph_ops.h"
#include "core/runtime/compute_alloc.h"
#include "ggml-cpp.h"
#include "ggml.h"

namespace orvikasr::core_macaron_conformer {

// Turns audio samples into log-mel rows of kFeatureWidth values by handing a prepared window and
// parameter set to `core_mel::compute`. `bank` is borrowed and must hold the filterbank in the
// frequency-by-mel layout named in the parameters. Audio too short to give a frame yields an empty
// vector, so callers must be ready for zero rows.
std::vector<float> features(const float* bank, const float* samples, int32_t n_samples) {
  std::vector<float> window(400);
  for (int i = 0; i < 400; ++i) {
    // The divisor is 400, not 399, which makes this the periodic Hann window: 0 at i = 0, 1 at i =
    // 200, and not quite 0 at i = 399.
    window[static_cast<size_t>(i)] = 0.5f * (1.0f - std::cos(2.0f * static_cast<float>(M_PI) * i / 400.0f));
  }
  core_mel::Params p;
  p.n_fft = 512;
  p.hop_length = 160;
  p.win_length = 400;
  p.n_mels = kBankMels;
  p.log_base = 1;
  p.floor_mode = 1;
  p.log_floor = 1e-10f;
  p.magnitude = 0;
  p.norm_mode = 1;
  p.mel_major = 0;
  p.fb_layout = core_mel::FbLayout::FreqsMels;
  p.fb_double = 1;
  p.center = true;
  p.reflect_pad = false;
  p.drop_last_frame = false;
  p.stack_frames = 2;
  int n_frames = 0;
  std::vector<float> mel =
      core_mel::compute(samples, n_samples, window.data(), 400, bank, kBankFreqs, core_fft::real_dft, p, n_frames);
  if (n_frames < 1) return {};
  // The integer division rounds down to whole feature rows, so a trailing partial row is dropped.
  // With a width of 160, 1700 values would become 10 rows, or 1600 values.
  mel.resize(mel.size() / kFeatureWidth * kFeatureWidth);
  return mel;
}

// Looks up the tensors of layer `index` in the loaded map and stores borrowed pointers in `l`.
// `missing` is set to true on a failed required lookup and is not cleared here, so the caller
// starts it at false and can pass the same flag through all layers before testing it. Run this
// before `check_layer`, which relies on `l.inner`.
void bind_layer(const std::map<std::string, ggml_tensor*>& t, int index, int64_t d_model, EncLayer& l,
                const char* tag, bool& missing) {
  const std::string p = core_gguf::format_layer_name("enc.blk.%d.", index);
  // A required tensor that is absent is reported by its full name and the binding goes on, so one
  // load attempt lists all the absent names instead of stopping at the first.
  auto req = [&](const char* n) {
    const std::string name = p + n;
    ggml_tensor* x = core_gguf::try_get(t, name.c_str());
    if (x == nullptr) {
      std::fprintf(stderr, "%s: missing '%s'\n", tag, name.c_str());
      missing = true;
    }
    return x;
  };
  // An optional tensor stays null without a message. The graph and host code read null as "skip
  // this step", for instance no bias, no scale in a norm, or no depthwise convolution.
  auto opt = [&](const char* n) { return core_gguf::try_get(t, (p + n).c_str()); };
  l.attn_norm_w = opt("attn_norm.weight");
  l.attn_norm_b = opt("attn_norm.bias");
  l.q = req("attn_q.weight");
  l.kv = req("attn_kv.weight");
  l.out_w = req("attn_out.weight");
  l.out_b = opt("attn_out.bias");
  l.rel_pos = opt("attn_rel_pos.weight");
  l.conv_up_w = opt("conv_up.weight");
  l.conv_up_b = opt("conv_up.bias");
  l.conv_dw = opt("conv_dw.weight");
  l.bn_w = opt("conv_bn.weight");
  l.bn_b = opt("conv_bn.bias");
  l.bn_mean = opt("conv_bn.running_mean");
  l.bn_var = opt("conv_bn.running_var");
  l.conv_down_w = opt("conv_down.weight");
  l.conv_down_b = opt("conv_down.bias");
  l.conv_norm_w = opt("conv_norm.weight");
  l.conv_norm_b = opt("conv_norm.bias");
  l.ff1_norm_w = opt("ff1_norm.weight");
  l.ff1_norm_b = opt("ff1_norm.bias");
  l.ff1_up_w = req("ff1_up.weight");
  l.ff1_up_b = opt("ff1_up.bias");
  l.ff1_down_w = req("ff1_down.weight");
  l.ff1_down_b = opt("ff1_down.bias");
  l.ff2_norm_w = opt("ff2_norm.weight");
  l.ff2_norm_b = opt("ff2_norm.bias");
  l.ff2_up_w = req("ff2_up.weight");
  l.ff2_up_b = opt("ff2_up.bias");
  l.ff2_down_w = req("ff2_down.weight");
  l.ff2_down_b = opt("ff2_down.bias");
  l.post_norm_w = opt("post_norm.weight");
  l.post_norm_b = opt("post_norm.bias");
  // `inner` is the channel count after the gated unit, which halves its input. A pointwise kernel
  // [1, 1024, 4096] gives 4096 / 2 = 2048; without such a kernel the unit splits the model width
  // itself, so 1024 gives 512.
  l.inner = l.conv_up_w != nullptr && ggml_n_dims(l.conv_up_w) == 3 ? l.conv_up_w->ne[2] / 2 : d_model / 2;
}

namespace {

// A tensor of exactly n F32 values (when present).
bool f32_vector(const ggml_tensor* t, int64_t n, const std::string& what, const char* tag) {
  // An absent tensor passes because the caller treats it as optional; being required is settled in
  // `bind_layer`.
  if (t == nullptr) return true;
  if (t->type != GGML_TYPE_F32 || ggml_nelements(t) != n) {
    std::fprintf(stderr, "%s: tensor '%s' is not %lld F32 values\n", tag, what.c_str(), static_cast<long long>(n));
    return false;
  }
  return true;
}

}  // namespace

// Tests a bound layer against the model's shape before any graph is built on it, so that the later
// reshapes, views and raw float reads can rely on sizes and types. Absent optional tensors are
// skipped, and the result is true when no test failed.
bool check_layer(const EncLayer& l, int index, const Shape& s, const char* tag) {
  using core_gguf::TensorUse;
  bool ok = true;
  // The check stands to the left of `&&` so that it still runs once `ok` is false. Swapping the
  // operands would stop the checks after the first failure.
  auto want = [&](const ggml_tensor* t, std::initializer_list<int64_t> ne) {
    if (t != nullptr) ok = core_gguf::check_tensor_shape(t, ne, tag) && ok;
  };
  auto type = [&](const ggml_tensor* t, TensorUse u) {
    if (t != nullptr) ok = core_gguf::check_tensor_type(t, u, tag) && ok;
  };
  const int64_t D = s.d_model;
  const std::string p = "enc.blk." + std::to_string(index) + ".";
  for (const ggml_tensor* t : {l.attn_norm_w, l.attn_norm_b, l.out_b, l.conv_norm_w, l.conv_norm_b, l.ff1_norm_w,
                               l.ff1_norm_b, l.ff1_down_b, l.ff2_norm_w, l.ff2_norm_b, l.ff2_down_b, l.post_norm_w,
                               l.post_norm_b, l.conv_down_b}) {
    want(t, {D});
    type(t, TensorUse::kElementwise);
  }
  want(l.q, {D, D});
  want(l.kv, {D, 2 * D});
  want(l.out_w, {D, D});
  // The feed-forward width is not part of `Shape`; it is taken from the up projection, and its
  // bias and the down projection must then agree with it. The two feed-forward blocks may differ
  // in width.
  const int64_t F1 = l.ff1_up_w != nullptr ? l.ff1_up_w->ne[1] : 0;
  const int64_t F2 = l.ff2_up_w != nullptr ? l.ff2_up_w->ne[1] : 0;
  want(l.ff1_up_w, {D, F1});
  want(l.ff1_up_b, {F1});
  want(l.ff1_down_w, {F1, D});
  want(l.ff2_up_w, {D, F2});
  want(l.ff2_up_b, {F2});
  want(l.ff2_down_w, {F2, D});
  type(l.ff1_up_b, TensorUse::kElementwise);
  type(l.ff2_up_b, TensorUse::kElementwise);
  // The convolution module: pointwise kernels of one tap, a gated unit over
  // 2E channels, a depthwise kernel over E channels.
  const int64_t E = l.inner;
  // The kernel's last dimension is 2E because the gated unit uses one half as signal and the other
  // as gate. `lin` later drops the leading dimension of 1 and treats the kernel as a plain matrix.
  want(l.conv_up_w, {1, D, 2 * E});
  want(l.conv_up_b, {2 * E});
  type(l.conv_up_b, TensorUse::kElementwise);
  want(l.conv_down_w, {1, E, D});
  // Without an up projection the gated unit splits the D channels directly, so an odd D would
  // leave one channel without a partner.
  if (l.conv_up_w == nullptr && D % 2 != 0) {
    std::fprintf(stderr, "%s: layer %d's gated unit needs an even width, not %lld\n", tag, index,
                 static_cast<long long>(D));
    ok = false;
  }
  // Without a down projection the E channels are added straight to the D-wide residual, so the two
  // widths must be equal.
  if (l.conv_down_w == nullptr && E != D) {
    std::fprintf(stderr, "%s: layer %d's convolution module ends with %lld channels, not %lld\n", tag, index,
                 static_cast<long long>(E), static_cast<long long>(D));
    ok = false;
  }
  // An odd length K lets a padding of K / 2 on both sides keep the frame count: with K = 15 and
  // padding 7, T + 14 - 15 + 1 = T. An even K would give one frame more and break the residual
  // addition.
  if (l.conv_dw != nullptr) {
    if (l.conv_dw->type != GGML_TYPE_F32 || l.conv_dw->ne[0] % 2 == 0 ||
        ggml_nelements(l.conv_dw) != l.conv_dw->ne[0] * E) {
      std::fprintf(stderr, "%s: tensor '%sconv_dw.weight' is not an odd-length F32 kernel per channel\n", tag,
                   p.c_str());
      ok = false;
    }
  }
  // The batch norm is read whole at load: one F32 value per channel of the
  // gated unit's output.
  for (const auto& [t, n] : {std::pair{l.bn_w, "conv_bn.weight"}, std::pair{l.bn_b, "conv_bn.bias"},
                             std::pair{l.bn_mean, "conv_bn.running_mean"}, std::pair{l.bn_var, "conv_bn.running_var"}}) {
    ok = f32_vector(t, E, p + n, tag) && ok;
  }
  // The table has one row for each relative distance from -max_pos to max_pos, so max_pos = 512
  // needs 1025 rows. More rows are accepted, and `build_rpe` reads just the first 1025. A type
  // other than F32 needs a converter, since `read_floats` calls it without a null test.
  const int64_t rpe_rows = 2 * s.max_pos + 1;
  if (l.rel_pos != nullptr &&
      (l.rel_pos->ne[0] != s.head_dim || l.rel_pos->ne[1] < rpe_rows ||
       (l.rel_pos->type != GGML_TYPE_F32 && ggml_get_type_traits(l.rel_pos->type)->to_float == nullptr))) {
    std::fprintf(stderr, "%s: tensor '%sattn_rel_pos.weight' does not hold %lld rows of %lld values\n", tag, p.c_str(),
                 static_cast<long long>(rpe_rows), static_cast<long long>(s.head_dim));
    ok = false;
  }
  for (const ggml_tensor* t :
       {l.q, l.kv, l.out_w, l.ff1_up_w, l.ff1_down_w, l.ff2_up_w, l.ff2_down_w, l.conv_up_w, l.conv_down_w}) {
    type(t, TensorUse::kMatrix);
  }
  return ok;
}

// Copies the first n values of a tensor to the host as floats, going through the backend so that
// the tensor may live in device memory. n must not exceed the tensor's element count, and for a
// type other than F32 it must be a multiple of the row length.
std::vector<float> read_floats(const ggml_tensor* t, int64_t n) {
  std::vector<float> v(static_cast<size_t>(n));
  if (t->type == GGML_TYPE_F32) {
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
  }
  // Quantized data can be sized and decoded by whole rows only, hence the byte count comes from
  // `ggml_row_size` and not from a size per value.
  const size_t row_bytes = ggml_row_size(t->type, t->ne[0]);
  const int64_t rows = n / t->ne[0];
  std::vector<uint8_t> raw(row_bytes * static_cast<size_t>(rows));
  ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
  ggml_get_type_traits(t->type)->to_float(raw.data(), v.data(), n);
  return v;
}

// Rewrites each batch norm with fixed statistics as one scale and one offset per channel, which
// `layer_graph` and `host_layer` then apply as x * w + b. It must run once after loading and
// before the first inference: the tensors are overwritten in place, and a second pass would apply
// the statistics again. A layer lacking one of the four tensors is left alone. Returns the number
// of layers folded.
int fold_batch_norm(std::vector<EncLayer>& layers) {
  int folded = 0;
  for (EncLayer& l : layers) {
    if (l.bn_w == nullptr || l.bn_b == nullptr || l.bn_mean == nullptr || l.bn_var == nullptr) continue;
    const int64_t D = ggml_nelements(l.bn_w);
    std::vector<float> w = read_floats(l.bn_w, D), b = read_floats(l.bn_b, D), mean = read_floats(l.bn_mean, D),
                       var = read_floats(l.bn_var, D);
    for (int64_t i = 0; i < D; ++i) {
      // (x - mean) / sqrt(var + eps) * w + b equals x * scale + (b - mean * scale). With w = 2, b
      // = 1, mean = 3, var = 4 and eps ignored, scale is 1 and the new offset is -2; x = 5 gives 3
      // in both forms.
      const float scale = w[i] / std::sqrt(var[i] + 1e-5f);
      b[i] = b[i] - mean[i] * scale;
      w[i] = scale;
    }
    ggml_backend_tensor_set(l.bn_w, w.data(), 0, w.size() * sizeof(float));
    ggml_backend_tensor_set(l.bn_b, b.data(), 0, b.size() * sizeof(float));
    l.folded = true;
    ++folded;
  }
  return folded;
}

// Expands each layer's table of relative distances into a full [query][key][head_dim] array, so
// that attention needs no index lookup. Query i and key j take row i - j + P, with the middle row
// P for equal positions. For C = 4 and P = 2, i = 0 and j = 3 give -1, clamped to row 0, while i =
// 3 and j = 0 give 5, clamped to row 4. A layer without a table keeps an empty vector, which
// `host_layer` takes as no position term.
std::vector<std::vector<float>> build_rpe(const std::vector<EncLayer>& layers, const Shape& s) {
  const int64_t C = s.context, P = s.max_pos, Dh = s.head_dim;
  std::vector<std::vector<float>> rpe(layers.size());
  if (C < 1 || Dh < 1) return rpe;
  for (size_t il = 0; il < layers.size(); ++il) {
    const ggml_tensor* t = layers[il].rel_pos;
    if (t == nullptr) continue;
    const std::vector<float> table = read_floats(t, (2 * P + 1) * Dh);
    std::vector<float>& out = rpe[il];
    out.resize(static_cast<size_t>(C * C * Dh));
    for (int64_t i = 0; i < C; ++i) {
      for (int64_t j = 0; j < C; ++j) {
        // A distance past the table's reach reads its last row.
        const int64_t r = std::clamp<int64_t>(i - j + P, 0, 2 * P);
        std::memcpy(out.data() + (i * C + j) * Dh, table.data() + r * Dh, static_cast<size_t>(Dh) * sizeof(float));
      }
    }
  }
  return rpe;
}

// Layer norm over the channels of each frame, followed by the optional scale and offset. `host_ln`
// is the host counterpart, so a change here has to be made there too.
ggml_tensor* ln(ggml_context* g, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  x = ggml_norm(g, x, eps);
  if (w != nullptr) x = ggml_mul(g, x, w);
  if (b != nullptr) x = ggml_add(g, x, b);
  return x;
}

// Linear projection of [in, T] to [out, T]. A one-tap convolution kernel [1, in, out] does the
// same work as a matrix but has the wrong first dimension for `ggml_mul_mat`, so it is reshaped to
// [in, out] first.
ggml_tensor* lin(ggml_context* g, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  if (w->ne[0] == 1 && ggml_n_dims(w) == 3) w = ggml_reshape_2d(g, w, w->ne[1], w->ne[2]);
  ggml_tensor* y = ggml_mul_mat(g, w, x);
  return b != nullptr ? ggml_add(g, y, b) : y;
}

namespace {

// Pre-norm feed-forward step whose output is halved before it joins the residual. The layer runs
// two of these, one at each end, so together they carry the weight of one full step.
ggml_tensor* half_ffn(ggml_context* g, ggml_tensor* x, ggml_tensor* nw, ggml_tensor* nb, ggml_tensor* uw,
                      ggml_tensor* ub, ggml_tensor* dw, ggml_tensor* db) {
  ggml_tensor* h = ln(g, x, nw, nb, 1e-5f);
  h = lin(g, dw, db, ggml_silu(g, lin(g, uw, ub, h)));
  return ggml_add(g, x, ggml_scale(g, h, 0.5f));
}

// Block-local attention: the frames in blocks of C, each query attending to
// the keys of its block with content and relative-position scores.
ggml_tensor* block_attention(ggml_context* g, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* rpe,
                             ggml_tensor* key_mask, int64_t Dh, int64_t H, int64_t C, int64_t T) {
  // Rounds the frame count up to whole blocks: T = 450 with C = 200 gives 3 blocks and Tp = 600,
  // so 150 zero frames are appended.
  const int64_t nb = (T + C - 1) / C, Tp = nb * C;
  auto blocks = [&](ggml_tensor* t) {  // [D, T] -> [Dh, C, H, nb]
    if (Tp != T) t = ggml_pad(g, t, 0, static_cast<int>(Tp - T), 0, 0);
    t = ggml_reshape_4d(g, t, Dh, H, C, nb);
    // The permuted view is not contiguous, and the reshapes that follow need contiguous data,
    // hence the copy.
    return ggml_cont(g, ggml_permute(g, t, 0, 2, 1, 3));
  };
  ggml_tensor* qb = blocks(q);
  ggml_tensor* kb = blocks(k);
  ggml_tensor* vb = blocks(v);
  // Heads and blocks are merged into one batch dimension, so a query meets just the keys of its
  // own head and block. `ggml_mul_mat` puts the keys in the first dimension, which is the one the
  // softmax normalizes.
  ggml_tensor* s = ggml_mul_mat(g, ggml_reshape_3d(g, kb, Dh, C, H * nb), ggml_reshape_3d(g, qb, Dh, C, H * nb));
  s = ggml_reshape_4d(g, s, C, C, H, nb);  // [key, query, head, block]
  if (rpe != nullptr) {
    // [Dh, C(query), H, nb] -> [Dh, H * nb, C(query)]: one batch per query position.
    ggml_tensor* qp = ggml_cont(g, ggml_permute(g, qb, 0, 2, 1, 3));  // [Dh, H, C, nb]
    qp = ggml_cont(g, ggml_permute(g, qp, 0, 1, 3, 2));               // [Dh, H, nb, C]
    qp = ggml_reshape_3d(g, qp, Dh, H * nb, C);
    ggml_tensor* pos = ggml_mul_mat(g, rpe, qp);           // [key, H * nb, query]
    pos = ggml_cont(g, ggml_permute(g, pos, 0, 2, 1, 3));  // [key, query, H * nb]
    s = ggml_add(g, s, ggml_reshape_4d(g, pos, C, C, H, nb));
  }
  // Added before the softmax, so that masked keys get weight 0. A padded key is a zero vector, not
  // an impossible one, and would otherwise still draw weight. The mask [C, 1, 1, nb] broadcasts
  // over queries and heads.
  if (key_mask != nullptr) s = ggml_add(g, s, key_mask);
  // The scale applies to the sum of content and position scores, as in `host_layer`; the -infinity
  // entries stay -infinity under it. The mask argument is null because the mask is already in the
  // scores.
  ggml_tensor* p = ggml_soft_max_ext(g, ggml_reshape_3d(g, s, C, C, H * nb), nullptr,
                                     1.0f / std::sqrt(static_cast<float>(Dh)), 0.0f);
  ggml_tensor* vt = ggml_cont(g, ggml_transpose(g, ggml_reshape_3d(g, vb, Dh, C, H * nb)));  // [C, Dh, H*nb]
  ggml_tensor* o = ggml_mul_mat(g, vt, p);                                                     // [Dh, C, H*nb]
  o = ggml_reshape_4d(g, o, Dh, C, H, nb);
  o = ggml_cont(g, ggml_permute(g, o, 0, 2, 1, 3));  // [Dh, H, C, nb]
  o = ggml_reshape_2d(g, o, Dh * H, Tp);
  // Drops the outputs of the padded frames. They sit at the end, so a view of the first T rows is
  // enough.
  if (Tp != T) o = ggml_view_2d(g, o, Dh * H, T, o->nb[1], 0);
  return o;
}

}  // namespace

// Builds one layer in the order half feed-forward, attention, convolution module, half
// feed-forward, final norm, each of the first four added to the residual. `rpe` is [head_dim, key,
// query] or null, and `key_mask` comes from `new_key_mask`, null when T fills its blocks.
// `host_layer` computes the same steps, so the two must be changed together.
ggml_tensor* layer_graph(ggml_context* g, const EncLayer& l, ggml_tensor* x, ggml_tensor* rpe, ggml_tensor* key_mask,
                         const Shape& s, int64_t T) {
  const int64_t D = s.d_model;
  x = half_ffn(g, x, l.ff1_norm_w, l.ff1_norm_b, l.ff1_up_w, l.ff1_up_b, l.ff1_down_w, l.ff1_down_b);
  ggml_tensor* a = ln(g, x, l.attn_norm_w, l.attn_norm_b, 1e-5f);
  ggml_tensor* q = ggml_mul_mat(g, l.q, a);
  ggml_tensor* kv = ggml_mul_mat(g, l.kv, a);
  // The fused projection gives 2D values per frame, keys in the first D and values in the last D.
  // Both views keep the row stride of `kv` and are copied to become contiguous for the reshape
  // into blocks.
  ggml_tensor* k = ggml_cont(g, ggml_view_2d(g, kv, D, T, kv->nb[1], 0));
  ggml_tensor* v = ggml_cont(g, ggml_view_2d(g, kv, D, T, kv->nb[1], static_cast<size_t>(D) * sizeof(float)));
  ggml_tensor* att = block_attention(g, q, k, v, rpe, key_mask, s.head_dim, s.heads, s.context, T);
  x = ggml_add(g, x, lin(g, l.out_w, l.out_b, att));
  ggml_tensor* cv = ln(g, x, l.conv_norm_w, l.conv_norm_b, 1e-5f);
  if (l.conv_up_w != nullptr) cv = lin(g, l.conv_up_w, l.conv_up_b, cv);
  // The width is taken from the tensor at hand, so the split works with or without the up
  // projection. The first half is the signal and the second half, through a sigmoid, its gate.
  const int64_t E = cv->ne[0] / 2;
  ggml_tensor* first = ggml_cont(g, ggml_view_2d(g, cv, E, T, cv->nb[1], 0));
  ggml_tensor* second = ggml_cont(g, ggml_view_2d(g, cv, E, T, cv->nb[1], static_cast<size_t>(E) * sizeof(float)));
  cv = ggml_mul(g, first, ggml_sigmoid(g, second));
  if (l.conv_dw != nullptr) {
    const int64_t K = l.conv_dw->ne[0];
    ggml_tensor* kern = ggml_reshape_3d(g, l.conv_dw, K, 1, E);
    // The convolution runs along the first dimension, which holds channels at this point, so time
    // and channels are swapped before it and swapped back after it.
    ggml_tensor* tc = ggml_cont(g, ggml_transpose(g, cv));  // [T, E]
    tc = core_graph_conv::conv1d_dw(g, kern, tc, 1, static_cast<int>(K / 2), 1);
    cv = ggml_cont(g, ggml_transpose(g, tc));
  }
  // A plain scale and offset stand in for the batch norm, which is correct for stored statistics
  // only after `fold_batch_norm` has worked them into these two tensors.
  if (l.bn_w != nullptr && l.bn_b != nullptr) cv = ggml_add(g, ggml_mul(g, cv, l.bn_w), l.bn_b);
  cv = ggml_silu(g, cv);
  if (l.conv_down_w != nullptr) cv = lin(g, l.conv_down_w, l.conv_down_b, cv);
  x = ggml_add(g, x, cv);
  x = half_ffn(g, x, l.ff2_norm_w, l.ff2_norm_b, l.ff2_up_w, l.ff2_up_b, l.ff2_down_w, l.ff2_down_b);
  return ln(g, x, l.post_norm_w, l.post_norm_b, 1e-5f);
}

// Creates the mask input for a padded last block, or returns null when T is a multiple of C and
// nothing is padded. A non-null result has to be filled from `key_mask_values` once the graph is
// allocated and before it is computed.
ggml_tensor* new_key_mask(ggml_context* g, const Shape& s, int64_t T) {
  const int64_t C = s.context, nb = (T + C - 1) / C;
  if (nb * C == T) return nullptr;
  ggml_tensor* m = ggml_new_tensor_4d(g, GGML_TYPE_F32, C, 1, 1, nb);
  ggml_set_name(m, "key_mask");
  ggml_set_input(m);
  return m;
}

std::vector<float> key_mask_values(const Shape& s, int64_t T) {
  const int64_t C = s.context, nb = (T + C - 1) / C;
  std::vector<float> m(static_cast<size_t>(C * nb), 0.0f);
  // Marks the padded keys of the last block. For T = 450 and C = 200 that block starts at frame
  // 400, so keys 50 to 199 get -infinity. When T is a multiple of C the loop starts at C and marks
  // nothing.
  for (int64_t j = T - (nb - 1) * C; j < C; ++j) m[static_cast<size_t>((nb - 1) * C + j)] = -INFINITY;
  return m;
}

// Feeds an intermediate prediction back into the stream: the output head's softmax is projected to
// the model width and added to x. `probs`, if given, receives the graph node of the probabilities,
// whose values exist after the graph is computed.
ggml_tensor* self_condition(ggml_context* g, ggml_tensor* out_w, ggml_tensor* out_b, ggml_tensor* mid_w,
                            ggml_tensor* mid_b, ggml_tensor* x, ggml_tensor** probs) {
  ggml_tensor* pr = ggml_soft_max(g, lin(g, out_w, out_b, x));
  if (probs != nullptr) *probs = pr;
  return ggml_add(g, x, lin(g, mid_w, mid_b, pr));
}

// Runs a single linear projection as a small graph of its own, so that host code can use weights
// of any type the backend multiplies. x holds T rows, T must be above 0, and the row width follows
// from the size. `y` is written only on success.
bool host_linear(ggml_backend_sched_t sched, ggml_tensor* w, ggml_tensor* b, const Rows& x, int64_t T, Rows& y) {
  const int64_t in = static_cast<int64_t>(x.size()) / T;
  // Its own small metadata buffer: a failed graph path may still hold the
  // family's.
  std::vector<uint8_t> meta(ggml_tensor_overhead() * 64 + ggml_graph_overhead_custom(64, false));
  const ggml_context_ptr gctx(core_graph_ops::meta_ctx(meta));
  ggml_context* g = gctx.get();
  if (g == nullptr) return false;
  ggml_cgraph* gf = ggml_new_graph_custom(g, 64, false);
  ggml_tensor* t = ggml_new_tensor_2d(g, GGML_TYPE_F32, in, T);
  ggml_set_name(t, "mm_in");
  ggml_set_input(t);
  ggml_tensor* o = lin(g, w, b, t);
  ggml_set_name(o, "mm_out");
  ggml_set_output(o);
  ggml_build_forward_expand(gf, o);
  // The reset discards the scheduler's earlier allocation, so results of a previous graph on it
  // must have been read out by now. The input is written after `alloc_graph` because the tensor
  // has no memory before that.
  ggml_backend_sched_reset(sched);
  if (!orvikasr::core_sched::alloc_graph(sched, gf)) return false;
  ggml_backend_tensor_set(t, x.data(), 0, x.size() * sizeof(float));
  if (ggml_backend_sched_graph_compute(sched, gf) != GGML_STATUS_SUCCESS) return false;
  y.resize(static_cast<size_t>(ggml_nelements(o)));
  ggml_backend_tensor_get(o, y.data(), 0, y.size() * sizeof(float));
  return true;
}

namespace {

// An empty vector stands for an absent tensor, which lets callers test presence with `empty()`.
// Each call copies from the backend, so call it outside the frame loops.
std::vector<float> host_vec(const ggml_tensor* t) {
  return t != nullptr ? read_floats(t, ggml_nelements(t)) : std::vector<float>{};
}

float host_silu(float v) { return v / (1.0f + std::exp(-v)); }

// Host form of `half_ffn`. The norm works on the copy `h`, since x is still needed unnormalized
// for the residual; x is changed only after both projections succeed.
bool host_half_ffn(ggml_backend_sched_t sched, Rows& x, int64_t T, ggml_tensor* nw, ggml_tensor* nb, ggml_tensor* uw,
                   ggml_tensor* ub, ggml_tensor* dw, ggml_tensor* db) {
  Rows h = x, u, d;
  host_ln(h, T, nw, nb);
  if (!host_linear(sched, uw, ub, h, T, u)) return false;
  for (float& v : u) v = host_silu(v);
  if (!host_linear(sched, dw, db, u, T, d)) return false;
  for (size_t i = 0; i < x.size(); ++i) x[i] += 0.5f * d[i];
  return true;
}

}  // namespace

// Normalizes each of the T rows in place, with the variance divided by D and the same epsilon the
// graph uses. The sums run in double to limit rounding error over wide rows. T must not be 0.
void host_ln(Rows& x, int64_t T, const ggml_tensor* w, const ggml_tensor* b) {
  const int64_t D = static_cast<int64_t>(x.size()) / T;
  const std::vector<float> wv = host_vec(w), bv = host_vec(b);
  for (int64_t t = 0; t < T; ++t) {
    float* r = x.data() + t * D;
    double mean = 0.0, var = 0.0;
    for (int64_t i = 0; i < D; ++i) mean += r[i];
    mean /= static_cast<double>(D);
    for (int64_t i = 0; i < D; ++i) var += (r[i] - mean) * (r[i] - mean);
    var /= static_cast<double>(D);
    const double inv = 1.0 / std::sqrt(var + 1e-5);
    for (int64_t i = 0; i < D; ++i) {
      float v = static_cast<float>((r[i] - mean) * inv);
      if (!wv.empty()) v *= wv[static_cast<size_t>(i)];
      if (!bv.empty()) v += bv[static_cast<size_t>(i)];
      r[i] = v;
    }
  }
}

// Computes the layer of `layer_graph` with host loops, leaving just the projections to the
// scheduler. It updates x in place step by step, so after a false return x may hold a partly
// processed layer and must not be reused as the input. `rpe` is this layer's array from
// `build_rpe`, possibly empty.
bool host_layer(ggml_backend_sched_t sched, const EncLayer& l, Rows& x, int64_t T, const Shape& s,
                const std::vector<float>& rpe) {
  const int64_t D = s.d_model, H = s.heads, Dh = s.head_dim, C = s.context;
  if (!host_half_ffn(sched, x, T, l.ff1_norm_w, l.ff1_norm_b, l.ff1_up_w, l.ff1_up_b, l.ff1_down_w, l.ff1_down_b)) {
    return false;
  }
  Rows a = x, q, kv;
  host_ln(a, T, l.attn_norm_w, l.attn_norm_b);
  if (!host_linear(sched, l.q, nullptr, a, T, q) || !host_linear(sched, l.kv, nullptr, a, T, kv)) return false;
  const float scale = 1.0f / std::sqrt(static_cast<float>(Dh));
  // Starts at zero because the heads add their weighted values into it.
  Rows att(static_cast<size_t>(T * D), 0.0f);
  std::vector<float> sc(static_cast<size_t>(C));
  for (int64_t s0 = 0; s0 < T; s0 += C) {
    // The last block is simply shorter, so no padding or mask is needed here: with T = 450 and C =
    // 200 the blocks hold 200, 200 and 50 frames. This matches the graph, where padded keys get
    // weight 0.
    const int64_t n = std::min(C, T - s0);
    for (int64_t h = 0; h < H; ++h) {
      for (int64_t i = 0; i < n; ++i) {
        const float* qi = q.data() + (s0 + i) * D + h * Dh;
        float mx = -INFINITY;
        for (int64_t j = 0; j < n; ++j) {
          const float* kj = kv.data() + (s0 + j) * 2 * D + h * Dh;
          float v = 0.0f;
          for (int64_t e = 0; e < Dh; ++e) v += kj[e] * qi[e];
          if (!rpe.empty()) {
            // The stride is the full C even in a short block, since the array was built for whole
            // blocks.
            const float* r = rpe.data() + (i * C + j) * Dh;
            for (int64_t e = 0; e < Dh; ++e) v += r[e] * qi[e];
          }
          sc[static_cast<size_t>(j)] = v * scale;
          mx = std::max(mx, sc[static_cast<size_t>(j)]);
        }
        double sum = 0.0;
        for (int64_t j = 0; j < n; ++j) {
          // Subtracting the largest score leaves the softmax unchanged but makes the largest
          // exponential 1, so large scores cannot overflow.
          sc[static_cast<size_t>(j)] = std::exp(sc[static_cast<size_t>(j)] - mx);
          sum += sc[static_cast<size_t>(j)];
        }
        float* o = att.data() + (s0 + i) * D + h * Dh;
        for (int64_t j = 0; j < n; ++j) {
          const float p = static_cast<float>(sc[static_cast<size_t>(j)] / (sum + 1e-10));
          // Each row of `kv` is 2D wide with the values after the keys. For D = 8, Dh = 4, head 1
          // and frame 2 the offset is 2 * 16 + 8 + 4 = 44.
          const float* vj = kv.data() + (s0 + j) * 2 * D + D + h * Dh;
          for (int64_t e = 0; e < Dh; ++e) o[e] += p * vj[e];
        }
      }
    }
  }
  Rows proj;
  if (!host_linear(sched, l.out_w, l.out_b, att, T, proj)) return false;
  for (size_t i = 0; i < x.size(); ++i) x[i] += proj[i];
  // The convolution module.
  Rows cv = x, up;
  host_ln(cv, T, l.conv_norm_w, l.conv_norm_b);
  if (l.conv_up_w != nullptr) {
    if (!host_linear(sched, l.conv_up_w, l.conv_up_b, cv, T, up)) return false;
  } else {
    up = cv;
  }
  const int64_t E = static_cast<int64_t>(up.size()) / T / 2;
  Rows glu(static_cast<size_t>(T * E));
  for (int64_t t = 0; t < T; ++t) {
    for (int64_t e = 0; e < E; ++e) {
      // The gate lies E values after its signal in the same row; dividing by 1 + exp(-gate) is
      // multiplying by its sigmoid.
      const float gate = up[static_cast<size_t>(t * 2 * E + E + e)];
      glu[static_cast<size_t>(t * E + e)] = up[static_cast<size_t>(t * 2 * E + e)] / (1.0f + std::exp(-gate));
    }
  }
  if (l.conv_dw != nullptr) {
    const std::vector<float> k = host_vec(l.conv_dw);  // [channel][tap]
    const int64_t K = l.conv_dw->ne[0], pad = K / 2;
    Rows dw(glu.size(), 0.0f);
    for (int64_t t = 0; t < T; ++t) {
      for (int64_t e = 0; e < E; ++e) {
        float v = 0.0f;
        for (int64_t tap = 0; tap < K; ++tap) {
          const int64_t src = t + tap - pad;
          // Frames beyond either end count as zero, like the padding in the graph. With K = 15 the
          // first frame skips taps 0 to 6 and starts at tap 7, which reads frame 0.
          if (src >= 0 && src < T) v += k[static_cast<size_t>(e * K + tap)] * glu[static_cast<size_t>(src * E + e)];
        }
        dw[static_cast<size_t>(t * E + e)] = v;
      }
    }
    glu.swap(dw);
  }
  const std::vector<float> bw = host_vec(l.bn_w), bb = host_vec(l.bn_b);
  for (int64_t t = 0; t < T; ++t) {
    for (int64_t e = 0; e < E; ++e) {
      float& v = glu[static_cast<size_t>(t * E + e)];
      // Same condition and same folded scale and offset as in the graph.
      if (!bw.empty() && !bb.empty()) v = v * bw[static_cast<size_t>(e)] + bb[static_cast<size_t>(e)];
      v = host_silu(v);
    }
  }
  Rows down;
  if (l.conv_down_w != nullptr) {
    if (!host_linear(sched, l.conv_down_w, l.conv_down_b, glu, T, down)) return false;
  } else {
    down = glu;
  }
  for (size_t i = 0; i < x.size(); ++i) x[i] += down[i];
  if (!host_half_ffn(sched, x, T, l.ff2_norm_w, l.ff2_norm_b, l.ff2_up_w, l.ff2_up_b, l.ff2_down_w, l.ff2_down_b)) {
    return false;
  }
  host_ln(x, T, l.post_norm_w, l.post_norm_b);
  return true;
}

// Host form of `self_condition`, changing x in place. A false return leaves both x and `probs`
// untouched.
bool host_self_condition(ggml_backend_sched_t sched, ggml_tensor* out_w, ggml_tensor* out_b, ggml_tensor* mid_w,
                         ggml_tensor* mid_b, Rows& x, int64_t T, Rows* probs) {
  Rows logits, back;
  if (!host_linear(sched, out_w, out_b, x, T, logits)) return false;
  const int64_t V = static_cast<int64_t>(logits.size()) / T;
  for (int64_t t = 0; t < T; ++t) {
    float* r = logits.data() + t * V;
    const float mx = *std::max_element(r, r + V);
    double sum = 0.0;
    // The exponentials are written back while being summed. The row's maximum is subtracted first,
    // so the sum is at least 1 and the division below is well defined.
    for (int64_t i = 0; i < V; ++i) sum += (r[i] = std::exp(r[i] - mx));
    for (int64_t i = 0; i < V; ++i) r[i] = static_cast<float>(r[i] / sum);
  }
  if (!host_linear(sched, mid_w, mid_b, logits, T, back)) return false;
  for (size_t i = 0; i < x.size(); ++i) x[i] += back[i];
  // The move comes last because the logits buffer, by now holding probabilities, is the input of
  // the projection back.
  if (probs != nullptr) *probs = std::move(logits);
  return true;
}

// Prints the range and mean of n values to stderr. `rows` and `cols` are just printed as the shape
// and are not checked against n; `digits` sets the decimals of the minimum and maximum, while the
// mean has six. The early return keeps `v[0]` from being read when n is 0.
void print_stats(const char* what, const float* v, size_t n, int32_t rows, int32_t cols, int digits) {
  if (n == 0) return;
  float lo = v[0], hi = v[0];
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    lo = std::min(lo, v[i]);
    hi = std::max(hi, v[i]);
    sum += v[i];
  }
  std::fprintf(stderr, "  %s: (%d, %d) min=%.*f max=%.*f mean=%.6f\n", what, rows, cols, digits, lo, digits, hi,
               sum / static_cast<double>(n));
}

}  // namespace orvikasr::core_macaron_conformer
