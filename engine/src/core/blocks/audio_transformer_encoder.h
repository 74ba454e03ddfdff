// The Whisper-style audio encoder the recognisers share: a convolution stem
// (two 1-D convolutions, or three stride-2 2-D convolutions with a linear
// projection), sinusoidal positions, pre-norm transformer layers (LayerNorm,
// biased projections, optional rotary positions, erf-GELU feed-forward) and
// an output head (LayerNorm, then optionally two projections with a GELU
// between them).
//
// A family binds its own tensor names into the records below and builds the
// pieces into its graphs; the records are views (the family owns the
// weights). Any bias may be null.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

struct ggml_context;
struct ggml_tensor;

namespace orvikasr {

namespace core_gemm_q8 {
class Packs;
}

namespace core_audio_encoder {

struct Layer {
  ggml_tensor* attn_norm_w = nullptr;
  ggml_tensor* attn_norm_b = nullptr;
  ggml_tensor* q_w = nullptr;
  ggml_tensor* q_b = nullptr;
  ggml_tensor* k_w = nullptr;
  ggml_tensor* k_b = nullptr;
  ggml_tensor* v_w = nullptr;
  ggml_tensor* v_b = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
  ggml_tensor* ffn_norm_w = nullptr;
  ggml_tensor* ffn_norm_b = nullptr;
  ggml_tensor* up_w = nullptr;
  ggml_tensor* up_b = nullptr;
  ggml_tensor* down_w = nullptr;
  ggml_tensor* down_b = nullptr;
};

// The 16 slots of a layer in the order above (weight, bias pairs), for
// binding through a family's own name table.
ggml_tensor** layer_slot(Layer& l, int i);
constexpr int kLayerSlots = 16;

// Attention of one layer over q, k, v [d_model, T] (F32, contiguous rows);
// returns [d_model, T].
using AttentionFn = std::function<ggml_tensor*(ggml_context*, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v)>;

enum class Attention {
  kFlash,     // ggml's fused kernel
  kExplicit,  // score product, softmax, value product
  kFusedCpu,  // the CPU node of core_attention (falls back to kFlash where it does not apply)
};

struct Options {
  int64_t head_dim = 64;
  int64_t n_heads = 1;
  float eps = 1e-5f;
  Attention attention = Attention::kFlash;
  ggml_tensor* mask = nullptr;  // [T, T] or null
  // Rotary positions over the first rot_dim values of each head, when
  // rot_dim > 0 and positions (I32 [T]) is given: adjacent pairs, or with
  // rope_mode GGML_ROPE_TYPE_NEOX value i with i + rot_dim / 2; the values
  // past rot_dim pass unchanged.
  int32_t rot_dim = 0;
  int32_t rope_mode = 0;
  int32_t rope_ctx = 0;  // reference context of the rotary frequencies
  float rope_theta = 10000.0f;
  ggml_tensor* positions = nullptr;
  // Replaces the attention above when set (e.g. windowed attention).
  AttentionFn attend;
  // Called after each layer with its index and output.
  std::function<void(uint32_t, ggml_tensor*)> after_layer;
};

// One layer: x + attn(LN(x)), then + FFN(LN(x)).
ggml_tensor* layer(ggml_context* g, ggml_tensor* x, const Layer& l, const Options& o);

// Every layer in order.
ggml_tensor* layers(ggml_context* g, ggml_tensor* x, const Layer* ls, size_t n, const Options& o);

// LayerNorm(x) x ln_w + ln_b; then, when proj1_w is not null,
// proj2(gelu_erf(proj1(y))).
ggml_tensor* head(ggml_context* g, ggml_tensor* x, ggml_tensor* ln_w, ggml_tensor* ln_b, ggml_tensor* proj1_w,
                  ggml_tensor* proj1_b, ggml_tensor* proj2_w, ggml_tensor* proj2_b, float eps);

// Whisper's two-convolution stem over mel [n_frames, n_mels]: kernel-3
// convolutions of stride 1 and 2, each with its bias and GELU; [d_model, T]
// with T = (n_frames - 1) / 2 + 1. With `first` not null it receives the
// first convolution's output before its bias (`raw`, a view) and after its
// GELU, for a caller that reads them back.
struct Conv1dStemFirst {
  ggml_tensor* raw = nullptr;
  ggml_tensor* activated = nullptr;
};
ggml_tensor* conv1d_stem(ggml_context* g, ggml_tensor* mel, ggml_tensor* conv1_w, ggml_tensor* conv1_b,
                         ggml_tensor* conv2_w, ggml_tensor* conv2_b, int64_t d_model,
                         Conv1dStemFirst* first = nullptr);

// The causal form of the stem, for encoders that run chunk by chunk: mel
// [2 + T, n_mels] starts with two frames of left context (the previous
// chunk's last frames, zeros at the start); the kernel-3 convolution of
// stride 1 without padding gives T frames, then `lctx` [1, d_model] (the
// previous chunk's last frame of it, zeros at the start) goes before the
// stride-2 convolution without padding: [d_model, T / 2] for an even T.
// `*last` receives the last stride-1 frame [1, d_model], the next chunk's
// `lctx`. Each convolution has its bias and GELU.
ggml_tensor* causal_conv1d_stem(ggml_context* g, ggml_tensor* mel, ggml_tensor* lctx, ggml_tensor* conv1_w,
                                ggml_tensor* conv1_b, ggml_tensor* conv2_w, ggml_tensor* conv2_b, int64_t d_model,
                                ggml_tensor** last);

// The three stride-2 3x3 convolutions (padding 1, bias, GELU; kernels
// [K_time, K_band, in, out]) over mel images [time, bands, 1, N], then the
// band positions and channels of each output frame side by side (band
// fastest) and the projection conv_out (bias optional): [d_model, T', N].
// With `fold_chunks` and more than one image the projection runs as one 2-D
// product over all T' x N frames instead of a product batched over the
// images (in which the weight, possibly quantized, is broadcast over them);
// the frames' values are the same dot products either way.
// The second and third convolutions run on 8-bit products
// (core_gemm_q8::conv2d, channel-fastest images from the first one on)
// while their kernels have packs; the projection's input is the same
// layout either way.
ggml_tensor* conv2d_stem(ggml_context* g, ggml_tensor* mel, ggml_tensor* const conv_w[3], ggml_tensor* const conv_b[3],
                         ggml_tensor* conv_out_w, ggml_tensor* conv_out_b, bool fold_chunks = false);

// For a model that keeps its matrices in Q8_0 (`matrix_type`): packs the
// stem's second and third kernels into `packs`, so that conv2d_stem runs
// them on 8-bit products, as the layers' products are; nothing for other
// types. The stem's convolutions are most of the encoder's operations, and
// the stored kernels stay as they are. True when both were packed.
bool pack_conv2d_stem(core_gemm_q8::Packs& packs, ggml_tensor* const conv_w[3], int matrix_type);

// Output length of one stride-2 convolution of kernel 3 with one cell of
// zero border.
inline int64_t stride2_len(int64_t in) { return (in - 1) / 2 + 1; }

// Whisper's sinusoids: rows x d floats, row p holding sin(p * inv[i]) in
// column i and cos(p * inv[i]) in column d/2 + i, inv[i] = 10000^(-i / (d/2 - 1)).
std::vector<float> sinusoids(uint32_t rows, uint32_t d);

}  // namespace core_audio_encoder

}  // namespace orvikasr
