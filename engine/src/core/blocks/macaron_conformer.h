// The conformer encoder of the Granite recognisers: macaron layers (half
// feed-forward, block-local attention with relative positions, a gated
// depthwise-convolution module with a batch norm folded at load, half
// feed-forward, post norm) and the CTC self-conditioning step between them.
//
// A family binds each layer's tensors with `bind_layer`, checks them once
// with `check_layer`, folds the batch norms and expands the position tables
// at load, and then builds its encoder from `layer_graph` (one graph) or
// `host_layer` (small product graphs and host loops, the fallback). Both
// compute the same function. Messages carry the family's tag.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ggml-backend.h"

struct ggml_context;
struct ggml_tensor;

namespace orvikasr {

namespace core_macaron_conformer {

struct EncLayer {
  ggml_tensor *attn_norm_w = nullptr, *attn_norm_b = nullptr, *q = nullptr, *kv = nullptr, *out_w = nullptr,
              *out_b = nullptr, *rel_pos = nullptr;
  ggml_tensor *conv_up_w = nullptr, *conv_up_b = nullptr, *conv_dw = nullptr, *bn_w = nullptr, *bn_b = nullptr,
              *bn_mean = nullptr, *bn_var = nullptr, *conv_down_w = nullptr, *conv_down_b = nullptr,
              *conv_norm_w = nullptr, *conv_norm_b = nullptr;
  ggml_tensor *ff1_norm_w = nullptr, *ff1_norm_b = nullptr, *ff1_up_w = nullptr, *ff1_up_b = nullptr,
              *ff1_down_w = nullptr, *ff1_down_b = nullptr;
  ggml_tensor *ff2_norm_w = nullptr, *ff2_norm_b = nullptr, *ff2_up_w = nullptr, *ff2_up_b = nullptr,
              *ff2_down_w = nullptr, *ff2_down_b = nullptr;
  ggml_tensor *post_norm_w = nullptr, *post_norm_b = nullptr;
  bool folded = false;
  int64_t inner = 0;  // channels of the gated unit's output
};

// The stacked log-mel rows of both recognisers: 80 log10 power bands every
// 10 ms (512-point FFT, a 400-sample periodic Hann in its middle, 256 zeros
// of centring at each end, the bank laid out [257][80]), clamped to the
// utterance's maximum - 8 and scaled (v + 4) / 4, frames 2k and 2k + 1
// side by side in row k (an odd last frame dropped). Empty below 160
// samples.
inline constexpr int kFeatureWidth = 160;
inline constexpr int kBankFreqs = 257;
inline constexpr int kBankMels = 80;
std::vector<float> features(const float* bank, const float* samples, int32_t n_samples);

struct Shape {
  int64_t d_model = 0;
  int64_t heads = 0;
  int64_t head_dim = 0;
  int64_t context = 0;  // frames per attention block
  int64_t max_pos = 0;  // relative distances -max_pos..max_pos have a row
};

using Rows = std::vector<float>;  // row-major [T][width]

// The tensors of layer `index` under "enc.blk.<index>."; a missing required
// one (Q, KV, output, the four feed-forward matrices) is named on standard
// error and sets `missing`.
void bind_layer(const std::map<std::string, ggml_tensor*>& tensors, int index, int64_t d_model, EncLayer& l,
                const char* tag, bool& missing);

// Every shape and type the two encoder forms and the load-time preparation
// rely on: widths against d_model, the batch-norm vectors and the depthwise
// kernel per channel of the gated unit, the position table's rows, F32
// vectors. False after a message naming the tensor.
bool check_layer(const EncLayer& l, int index, const Shape& s, const char* tag);

// n values of `t` as F32 (converted when the type has a conversion).
std::vector<float> read_floats(const ggml_tensor* t, int64_t n);

// Folds each layer's batch norm (all four vectors present) into a scale and
// shift, eps 1e-5; returns the number of layers folded.
int fold_batch_norm(std::vector<EncLayer>& layers);

// Per layer with a position table, C x C x head_dim floats: at query i and
// key j the row (i - j) + max_pos. Layers without a table get an empty one.
std::vector<std::vector<float>> build_rpe(const std::vector<EncLayer>& layers, const Shape& s);

// LN over the rows with the optional affine part; a linear map with an
// optional bias (one-tap kernels used as matrices).
ggml_tensor* ln(ggml_context* g, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps);
ggml_tensor* lin(ggml_context* g, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x);

// One layer over x [d_model, T]: `rpe` is the layer's table as
// [head_dim, C, C] or null (no position term); `key_mask` [C, 1, 1, blocks]
// hides the padding of the last block or is null when T fills the blocks.
ggml_tensor* layer_graph(ggml_context* g, const EncLayer& l, ggml_tensor* x, ggml_tensor* rpe, ggml_tensor* key_mask,
                         const Shape& s, int64_t T);

// The key mask a T-frame pass needs (null when T is a multiple of C), and
// its values.
ggml_tensor* new_key_mask(ggml_context* g, const Shape& s, int64_t T);
std::vector<float> key_mask_values(const Shape& s, int64_t T);

// Self-conditioning: p = softmax(out_w x + out_b), x + mid_w p + mid_b; the
// probabilities through `probs` when it is not null.
ggml_tensor* self_condition(ggml_context* g, ggml_tensor* out_w, ggml_tensor* out_b, ggml_tensor* mid_w,
                            ggml_tensor* mid_b, ggml_tensor* x, ggml_tensor** probs);

// w x + b over T host rows as a one-product graph on `sched`; false when it
// cannot run.
bool host_linear(ggml_backend_sched_t sched, ggml_tensor* w, ggml_tensor* b, const Rows& x, int64_t T, Rows& y);

// The layer on host rows; `rpe` empty for no position term.
bool host_layer(ggml_backend_sched_t sched, const EncLayer& l, Rows& x, int64_t T, const Shape& s,
                const std::vector<float>& rpe);

// Self-conditioning on host rows; the probabilities (T x classes) through
// `probs` when it is not null.
bool host_self_condition(ggml_backend_sched_t sched, ggml_tensor* out_w, ggml_tensor* out_b, ggml_tensor* mid_w,
                         ggml_tensor* mid_b, Rows& x, int64_t T, Rows* probs);

// LN of host rows (population variance, eps 1e-5) with the optional affine.
void host_ln(Rows& x, int64_t T, const ggml_tensor* w, const ggml_tensor* b);

// The trace line of an array of rows: "  <what>: (<rows>, <cols>) min=..
// max=.. mean=..", the minimum and maximum with `digits` decimals and the
// mean with six. Nothing for an empty array.
void print_stats(const char* what, const float* v, size_t n, int32_t rows, int32_t cols, int digits);

}  // namespace core_macaron_conformer

}  // namespace orvikasr
