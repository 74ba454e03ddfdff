// The acoustic front end and the encoder block of the SANM recognisers
// (Paraformer, SenseVoice, FunASR): Kaldi filterbank frames stacked into
// low-frame-rate rows, the per-feature CMVN, the sinusoidal input table and
// the SANM block (pre-norm self-attention whose output is summed with an
// FSMN memory over the values, then a ReLU feed-forward).
//
// The host steps are plain functions; the block only adds graph nodes.
// Activations are ggml matrices with the features as the first dimension
// (d x T).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/files/key_table.h"

struct ggml_context;
struct ggml_tensor;

namespace orvikasr {

namespace core_sanm {

// Low-frame-rate rows: row i holds padded frames i*lfr_n .. i*lfr_n+lfr_m-1
// (the first frame repeated (lfr_m-1)/2 times in front, the last one as often
// as the final row needs behind). T_lfr = ceil(n_frames / lfr_n). Null frames
// or a non-positive size give no rows; `t_lfr` is set to 0 first.
std::vector<float> apply_lfr(const float* frames, int32_t n_frames, int32_t n_mels, int32_t lfr_m, int32_t lfr_n,
                             int32_t& t_lfr);

// In place, per feature j: x[j] = (x[j] + shift[j]) * scale[j].
void apply_cmvn(float* x, int32_t t_lfr, int32_t d_lfr, const float* shift, const float* scale);

// The rows of a family's key table for the front end and the encoder
// blocks, each key below the family's `prefix` ("funasr."), with the ranges
// the front end and the blocks support. `H` holds the members under these
// names.
template <typename H>
std::vector<core_keys::Key<H>> encoder_keys(const std::string& prefix) {
  using core_keys::ints;
  return {
      {prefix + "sample_rate", &H::sample_rate, ints<H>(1000, 192000)},
      {prefix + "n_mels", &H::n_mels, ints<H>(1, 512)},
      {prefix + "frame_length_ms", &H::frame_length_ms, ints<H>(1, 200)},
      {prefix + "frame_shift_ms", &H::frame_shift_ms, ints<H>(1, 200)},
      {prefix + "lfr_m", &H::lfr_m, ints<H>(1, 64)},
      {prefix + "lfr_n", &H::lfr_n, ints<H>(1, 64)},
      {prefix + "d_model", &H::d_model, ints<H>(1, 16384)},
      {prefix + "n_heads", &H::n_heads, ints<H>(1, 1024)},
      {prefix + "n_blocks_base", &H::n_blocks_base, ints<H>(0, 512)},
      {prefix + "n_blocks_tp", &H::n_blocks_tp, ints<H>(0, 512)},
      {prefix + "sanm_kernel", &H::sanm_kernel, ints<H>(1, 255)},
  };
}

struct FrontEnd {
  int32_t sample_rate = 16000;
  int32_t n_mels = 80;
  int32_t frame_length_ms = 25;
  int32_t frame_shift_ms = 10;
  int32_t lfr_m = 7;
  int32_t lfr_n = 6;
  const std::vector<float>* cmvn_shift = nullptr;  // both of n_mels * lfr_m values, or null / empty: no CMVN
  const std::vector<float>* cmvn_scale = nullptr;
};

// Filterbank (Hamming, 0.97 pre-emphasis, 20 Hz to Nyquist, int16 scale,
// snipped edges), stacking, then CMVN when both vectors are given. Empty with
// t_lfr 0 when no filterbank frame fits.
std::vector<float> features(const float* pcm, int32_t n, const FrontEnd& fe, int32_t& t_lfr);

// Sinusoidal table of `rows` positions counted from 1: row t holds
// sin((t+1) w_i) in column i and cos((t+1) w_i) in column d/2 + i, with
// w_i = exp(-ln(10000) i / (d/2 - 1)). An odd d leaves the last column 0; a
// d below 2 gives zeros.
std::vector<float> pos_table(int32_t d, int32_t rows);

// One block's tensors; the biases may be null.
struct Layer {
  ggml_tensor* norm1_w = nullptr;
  ggml_tensor* norm1_b = nullptr;
  ggml_tensor* norm2_w = nullptr;
  ggml_tensor* norm2_b = nullptr;
  ggml_tensor* qkv_w = nullptr;  // [in_dim, 3 d_model]: queries, keys, values
  ggml_tensor* qkv_b = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
  ggml_tensor* fsmn_w = nullptr;  // [kernel, 1, d_model], taps contiguous per channel
  ggml_tensor* ffn1_w = nullptr;
  ggml_tensor* ffn1_b = nullptr;
  ggml_tensor* ffn2_w = nullptr;
  ggml_tensor* ffn2_b = nullptr;
};

struct LayerParams {
  int32_t in_dim = 0;
  int32_t d_model = 0;
  int32_t n_heads = 0;
  int32_t head_dim = 0;
  int32_t kernel = 0;
  float eps = 1e-5f;
  bool flash_attn = true;
};

// Binds the thirteen tensors of block `index` named by `pattern` (one
// integer and one string conversion, e.g. "x.enc.blk.%d.%s"). Missing
// required tensors are named on standard error; false when any is missing.
bool bind_layer(const std::map<std::string, ggml_tensor*>& tensors, const char* pattern, int32_t index,
                const char* tag, Layer& l);

// Every shape and type the block relies on, before a graph is built: widths
// against `p`, heads dividing d_model, an odd FSMN width, norms and biases in
// F32, matrices of a type a product accepts. The refusal names the tensor.
bool check_layer(const Layer& l, const LayerParams& p, const char* tag, int32_t index);

// x (in_dim x T) * sqrt(d_model) + pe (in_dim x T).
ggml_tensor* encoder_input(ggml_context* g, ggml_tensor* x, ggml_tensor* pe, int32_t d_model);

// One SANM block: d_model x T out of in_dim x T. `residual` adds x around
// the attention (the feed-forward residual is always there).
ggml_tensor* sanm_encoder_layer(ggml_context* g, ggml_tensor* x, int32_t T, const Layer& l, const LayerParams& p,
                                bool residual);

// Depthwise cross-correlation over time with zero padding (K-1)/2 on both
// sides: x (d x T), w ([K, 1, d] or [K, d], any float type). d x T out.
ggml_tensor* fsmn(ggml_context* g, ggml_tensor* x, ggml_tensor* w);

// Multi-head attention without a mask: q (d x Tq), k and v (d x Tk), n_heads
// heads of d / n_heads features, scale 1/sqrt(head). d x Tq out. `flash`
// takes the fused operation for heads of a multiple of 16 features.
ggml_tensor* attention(ggml_context* g, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int32_t n_heads,
                       bool flash);

// Layer norm through the fused normalise-and-affine node.
ggml_tensor* norm(ggml_context* g, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps);

}  // namespace core_sanm

}  // namespace orvikasr
