/*
 * Turns audio samples into stacked, normalised filterbank rows on the host, and builds the graph
 * of the encoder block that consumes such rows. On the host side, features runs the filterbank,
 * hands its frames to apply_lfr and finishes with apply_cmvn; pos_table supplies the matrix that
 * encoder_input adds to the scaled rows. On the graph side, bind_layer fills a Layer from the
 * tensor table, check_layer verifies it, and sanm_encoder_layer then combines norm, attention and
 * fsmn without testing shapes itself. Binding and checking therefore come before graph building.
 */
#include "core/blocks/sanm.h"
#include "core/kernels/attention.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/audio/kaldi.h"
#include "core/files/gguf_loader.h"
#include "ggml.h"
#include "graph-ops/extra_ops.h"

namespace orvikasr::core_sanm {

std::vector<float> apply_lfr(const float* frames, int32_t n_frames, int32_t n_mels, int32_t lfr_m, int32_t lfr_n,
                             int32_t& t_lfr) {
  t_lfr = 0;
  if (frames == nullptr || n_frames <= 0 || n_mels <= 0 || lfr_m <= 0 || lfr_n <= 0) return {};
  // Sizes are worked out in 64 bits before anything is allocated. With lfr_m 7, lfr_n 6 and 7
  // frames: left is 3, rows is 2, needed is 7 + 6 = 13, available is 10, so the last frame is
  // repeated 3 times. With 12 frames needed stays 13 but available is 15, so right is clamped to 0
  // and the last two padded frames enter no row.
  const int64_t left = (lfr_m - 1) / 2;
  const int64_t rows = (static_cast<int64_t>(n_frames) + lfr_n - 1) / lfr_n;
  const int64_t needed = lfr_m + static_cast<int64_t>(lfr_n) * (rows - 1);
  const int64_t available = n_frames + left;
  const int64_t right = needed > available ? needed - available : 0;
  const size_t row = static_cast<size_t>(n_mels) * sizeof(float);
  // One padded copy of the frames, then one block copy per output row.
  std::vector<float> padded(static_cast<size_t>(available + right) * static_cast<size_t>(n_mels));
  for (int64_t i = 0; i < left; ++i) std::memcpy(&padded[static_cast<size_t>(i) * n_mels], frames, row);
  std::memcpy(&padded[static_cast<size_t>(left) * n_mels], frames, row * static_cast<size_t>(n_frames));
  const float* last = frames + static_cast<size_t>(n_frames - 1) * n_mels;
  for (int64_t i = 0; i < right; ++i) std::memcpy(&padded[static_cast<size_t>(available + i) * n_mels], last, row);
  const size_t width = static_cast<size_t>(n_mels) * static_cast<size_t>(lfr_m);
  std::vector<float> out(static_cast<size_t>(rows) * width);
  // Row starts advance by lfr_n while a row spans lfr_m frames, so neighbouring rows overlap when
  // lfr_m is the larger. The padding above guarantees that the last copy ends inside the buffer.
  for (int64_t i = 0; i < rows; ++i) {
    std::memcpy(&out[static_cast<size_t>(i) * width], &padded[static_cast<size_t>(i * lfr_n) * n_mels],
                width * sizeof(float));
  }
  t_lfr = static_cast<int32_t>(rows);
  return out;
}

// Both vectors must hold d_lfr values, which cannot be checked from bare pointers; features
// compares their sizes before calling. A null pointer or a non-positive size leaves x untouched.
void apply_cmvn(float* x, int32_t t_lfr, int32_t d_lfr, const float* shift, const float* scale) {
  if (x == nullptr || shift == nullptr || scale == nullptr || t_lfr <= 0 || d_lfr <= 0) return;
  for (int32_t t = 0; t < t_lfr; ++t) {
    float* r = x + static_cast<size_t>(t) * d_lfr;
    for (int32_t j = 0; j < d_lfr; ++j) r[j] = (r[j] + shift[j]) * scale[j];
  }
}

std::vector<float> features(const float* pcm, int32_t n, const FrontEnd& fe, int32_t& t_lfr) {
  t_lfr = 0;
  core_kaldi::FbankParams p;
  p.sample_rate = fe.sample_rate;
  p.num_mel_bins = fe.n_mels;
  p.frame_length_ms = fe.frame_length_ms;
  p.frame_shift_ms = fe.frame_shift_ms;
  p.low_freq = 20.0f;
  p.high_freq = 0.0f;
  p.preemph_coeff = 0.97f;
  p.energy_floor = 1.1920929e-07f;
  p.remove_dc_offset = true;
  p.scale_to_int16 = true;
  p.window_type = 1;
  p.snip_edges = true;
  p.mel_domain_banks = true;
  int n_frames = 0;
  const std::vector<float> fb = core_kaldi::compute_fbank(pcm, n, p, n_frames);
  // t_lfr is still 0 here, so the empty result and the row count agree.
  if (n_frames <= 0) return {};
  std::vector<float> x = apply_lfr(fb.data(), n_frames, fe.n_mels, fe.lfr_m, fe.lfr_n, t_lfr);
  const size_t d = static_cast<size_t>(fe.n_mels) * static_cast<size_t>(fe.lfr_m);
  // Vectors of any other length than one stacked row (80 x 7 = 560 by default) are skipped without
  // a message, and the rows are returned unnormalised.
  if (t_lfr > 0 && fe.cmvn_shift != nullptr && fe.cmvn_scale != nullptr && fe.cmvn_shift->size() == d &&
      fe.cmvn_scale->size() == d) {
    apply_cmvn(x.data(), t_lfr, static_cast<int32_t>(d), fe.cmvn_shift->data(), fe.cmvn_scale->data());
  }
  return x;
}

std::vector<float> pos_table(int32_t d, int32_t rows) {
  std::vector<float> pe(static_cast<size_t>(d > 0 ? d : 0) * static_cast<size_t>(rows > 0 ? rows : 0), 0.0f);
  if (d < 2 || rows <= 0) return pe;
  const int32_t half = d / 2;
  // The divisor half - 1 would be zero for d of 2 or 3, so that case uses the single frequency 1.
  // For d = 4 the frequencies are 1 and about 0.0001, and row 0 is sin(1), sin(0.0001), cos(1),
  // cos(0.0001).
  const float c = half > 1 ? -9.2103405f / static_cast<float>(half - 1) : 0.0f;
  std::vector<float> inv(static_cast<size_t>(half));
  for (int32_t i = 0; i < half; ++i) inv[static_cast<size_t>(i)] = std::exp(c * static_cast<float>(i));
  for (int32_t t = 0; t < rows; ++t) {
    float* r = &pe[static_cast<size_t>(t) * static_cast<size_t>(d)];
    const float pos = static_cast<float>(t + 1);
    for (int32_t i = 0; i < half; ++i) {
      r[i] = std::sin(pos * inv[static_cast<size_t>(i)]);
      r[half + i] = std::cos(pos * inv[static_cast<size_t>(i)]);
    }
  }
  return pe;
}

bool bind_layer(const std::map<std::string, ggml_tensor*>& tensors, const char* pattern, int32_t index,
                const char* tag, Layer& l) {
  struct Slot {
    const char* suffix;
    ggml_tensor* Layer::* member;
    bool required;
  };
  static const Slot kSlots[] = {
      {"norm1.w", &Layer::norm1_w, true},    {"norm1.b", &Layer::norm1_b, true},
      {"norm2.w", &Layer::norm2_w, true},    {"norm2.b", &Layer::norm2_b, true},
      {"attn.qkv.w", &Layer::qkv_w, true},   {"attn.qkv.b", &Layer::qkv_b, false},
      {"attn.out.w", &Layer::out_w, true},   {"attn.out.b", &Layer::out_b, false},
      {"attn.fsmn.w", &Layer::fsmn_w, true}, {"ffn.l1.w", &Layer::ffn1_w, true},
      {"ffn.l1.b", &Layer::ffn1_b, false},   {"ffn.l2.w", &Layer::ffn2_w, true},
      {"ffn.l2.b", &Layer::ffn2_b, false},
  };
  bool ok = true;
  char name[128];
  // The loop goes on after a missing tensor, so one call reports every absent required name. The
  // pattern must take the index first and the suffix second, and a name longer than 127 characters
  // is cut off.
  for (const Slot& s : kSlots) {
    std::snprintf(name, sizeof(name), pattern, index, s.suffix);
    l.*s.member = s.required ? core_gguf::require(tensors, name, tag) : core_gguf::try_get(tensors, name);
    if (s.required && l.*s.member == nullptr) ok = false;
  }
  return ok;
}

namespace {

// Null passes because biases are optional; check_layer has already refused null norm weights by
// the time this runs.
bool vec_ok(const ggml_tensor* t, int64_t n, const char* tag) {
  if (t == nullptr) return true;
  return core_gguf::check_tensor_type(t, core_gguf::TensorUse::kElementwise, tag) &&
         core_gguf::check_tensor_shape(t, {n}, tag);
}

// Unlike vec_ok this has no null case, so the caller must rule out null first.
bool mat_ok(const ggml_tensor* t, int64_t in, int64_t out, const char* tag) {
  return core_gguf::check_tensor_type(t, core_gguf::TensorUse::kMatrix, tag) &&
         core_gguf::check_tensor_shape(t, {in, out}, tag);
}

}  // namespace

bool check_layer(const Layer& l, const LayerParams& p, const char* tag, int32_t index) {
  if (p.n_heads <= 0 || p.d_model <= 0 || p.d_model % p.n_heads != 0 || p.in_dim <= 0) {
    std::fprintf(stderr, "%s: block %d: %d heads do not divide the width %d\n", tag, index, p.n_heads, p.d_model);
    return false;
  }
  // An odd width lets fsmn pad equally on both sides, which centres the kernel on its frame.
  if (p.kernel <= 0 || p.kernel % 2 == 0) {
    std::fprintf(stderr, "%s: block %d: the FSMN width %d is not a positive odd number\n", tag, index, p.kernel);
    return false;
  }
  if (l.norm1_w == nullptr || l.norm1_b == nullptr || l.norm2_w == nullptr || l.norm2_b == nullptr ||
      l.qkv_w == nullptr || l.out_w == nullptr || l.fsmn_w == nullptr || l.ffn1_w == nullptr || l.ffn2_w == nullptr) {
    std::fprintf(stderr, "%s: block %d lacks a required tensor\n", tag, index);
    return false;
  }
  const int64_t D = p.d_model;
  // LayerParams has no feed-forward width, so it is taken from the first matrix, and the second
  // matrix and the first bias must agree with it. Reading it is valid only after the null test
  // above.
  const int64_t F = l.ffn1_w->ne[1];
  if (!vec_ok(l.norm1_w, p.in_dim, tag) || !vec_ok(l.norm1_b, p.in_dim, tag) || !vec_ok(l.norm2_w, D, tag) ||
      !vec_ok(l.norm2_b, D, tag) || !mat_ok(l.qkv_w, p.in_dim, 3 * D, tag) || !vec_ok(l.qkv_b, 3 * D, tag) ||
      !mat_ok(l.out_w, D, D, tag) || !vec_ok(l.out_b, D, tag) || !mat_ok(l.ffn1_w, D, F, tag) ||
      !vec_ok(l.ffn1_b, F, tag) || !mat_ok(l.ffn2_w, F, D, tag) || !vec_ok(l.ffn2_b, D, tag)) {
    return false;
  }
  if (!core_gguf::check_tensor_type(l.fsmn_w, core_gguf::TensorUse::kConvKernel, tag)) return false;
  // Comparing the element count and the first dimension accepts both [K, 1, D] and [K, D], which
  // fsmn reshapes to the same layout.
  if (ggml_nelements(l.fsmn_w) != p.kernel * D || l.fsmn_w->ne[0] != p.kernel) {
    std::fprintf(stderr, "%s: tensor '%s' does not hold %d taps for each of %lld channels\n", tag, l.fsmn_w->name,
                 p.kernel, static_cast<long long>(D));
    return false;
  }
  return true;
}

ggml_tensor* norm(ggml_context* g, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  return op_norm_affine(g, x, w, b, eps);
}

ggml_tensor* encoder_input(ggml_context* g, ggml_tensor* x, ggml_tensor* pe, int32_t d_model) {
  return ggml_add(g, ggml_scale(g, x, std::sqrt(static_cast<float>(d_model))), pe);
}

ggml_tensor* fsmn(ggml_context* g, ggml_tensor* x, ggml_tensor* w) {
  const int64_t K = w->ne[0];
  const int64_t d = x->ne[0];
  // The kernel may be stored in another float type, so it is converted to F32 before the depthwise
  // operation.
  ggml_tensor* taps = w->type == GGML_TYPE_F32 ? w : ggml_cast(g, w, GGML_TYPE_F32);
  taps = ggml_reshape_2d(g, ggml_cont(g, taps), K, d);
  const int pad = static_cast<int>((K - 1) / 2);
  // One depthwise pass over the frames where they are, zero borders on both
  // sides.
  ggml_tensor* frames = ggml_is_contiguous(x) ? x : ggml_cont(g, x);
  // The two pads sum to K - 1, so the output keeps the frame count: K = 11 pads 5 and 5.
  return op_depthwise_time(g, ggml_reshape_2d(g, frames, d, ggml_nelements(frames) / d), taps, nullptr, pad,
                           static_cast<int>(K - 1 - pad));
}

ggml_tensor* attention(ggml_context* g, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int32_t n_heads,
                       bool flash) {
  const int64_t d = q->ne[0];
  const int64_t hd = d / n_heads;
  const int64_t tq = q->ne[1];
  const int64_t tk = k->ne[1];
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* qh = ggml_permute(g, ggml_reshape_3d(g, q, hd, n_heads, tq), 0, 2, 1, 3);  // [hd, Tq, H]
  ggml_tensor* kh = ggml_permute(g, ggml_reshape_3d(g, k, hd, n_heads, tk), 0, 2, 1, 3);  // [hd, Tk, H]
  // ggml's CPU kernel of the fused operation is sized for heads of whole
  // SIMD rows; narrower heads take the explicit product.
  if (flash && hd % 16 == 0) {
    ggml_tensor* vh = ggml_permute(g, ggml_reshape_3d(g, v, hd, n_heads, tk), 0, 2, 1, 3);
    ggml_tensor* o = core_attention::flash_attn(g, qh, kh, vh, nullptr, scale, GGML_PREC_F32);  // [hd, H, Tq]
    return ggml_reshape_2d(g, o, d, tq);
  }
  ggml_tensor* kq = ggml_mul_mat(g, kh, qh);  // [Tk, Tq, H]
  // The scale is applied before the softmax, which normalises over the first dimension, the keys.
  kq = ggml_soft_max_ext(g, kq, nullptr, scale, 0.0f);
  // The values are transposed so that their key axis meets that of the weights in the product; the
  // copy is needed because ggml_mul_mat refuses a transposed first operand.
  ggml_tensor* vt = ggml_cont(g, ggml_permute(g, ggml_reshape_3d(g, v, hd, n_heads, tk), 1, 2, 0, 3));  // [Tk, hd, H]
  ggml_tensor* o = ggml_mul_mat(g, vt, kq);                                                              // [hd, Tq, H]
  o = ggml_cont(g, ggml_permute(g, o, 0, 2, 1, 3));                                                      // [hd, H, Tq]
  return ggml_reshape_2d(g, o, d, tq);
}

namespace {

ggml_tensor* linear(ggml_context* g, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  ggml_tensor* y = ggml_mul_mat(g, w, x);
  return b != nullptr ? ggml_add(g, y, b) : y;
}

}  // namespace

ggml_tensor* sanm_encoder_layer(ggml_context* g, ggml_tensor* x, int32_t T, const Layer& l, const LayerParams& p,
                                bool residual) {
  const int64_t D = p.d_model;
  ggml_tensor* a = norm(g, x, l.norm1_w, l.norm1_b, p.eps);
  ggml_tensor* qkv = linear(g, l.qkv_w, l.qkv_b, a);  // [3D, T]
  const size_t es = ggml_element_size(qkv);
  // The three views step by the full 3D row and start at columns 0, D and 2D. They are copied
  // because attention reshapes its inputs, which needs contiguous data. T must equal the frame
  // count of x.
  ggml_tensor* q = ggml_cont(g, ggml_view_2d(g, qkv, D, T, qkv->nb[1], 0));
  ggml_tensor* k = ggml_cont(g, ggml_view_2d(g, qkv, D, T, qkv->nb[1], static_cast<size_t>(D) * es));
  ggml_tensor* v = ggml_cont(g, ggml_view_2d(g, qkv, D, T, qkv->nb[1], static_cast<size_t>(2 * D) * es));
  // The memory branch works on the values before they are split into heads and joins after the
  // output projection, so out_w does not act on it.
  ggml_tensor* mem = ggml_add(g, v, fsmn(g, v, l.fsmn_w));
  ggml_tensor* o = attention(g, q, k, v, p.n_heads, p.flash_attn);
  ggml_tensor* y = ggml_add(g, linear(g, l.out_w, l.out_b, o), mem);
  // The sum needs x as wide as y, so a block whose in_dim differs from d_model must be built with
  // residual false.
  if (residual) y = ggml_add(g, x, y);
  ggml_tensor* z = norm(g, y, l.norm2_w, l.norm2_b, p.eps);
  ggml_tensor* h = ggml_relu(g, linear(g, l.ffn1_w, l.ffn1_b, z));
  return ggml_add(g, y, linear(g, l.ffn2_w, l.ffn2_b, h));
}

}  // namespace orvikasr::core_sanm
