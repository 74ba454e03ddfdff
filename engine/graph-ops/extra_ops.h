// Tensor operations the engine's model families need beyond ggml's own set,
// expressed through ggml's custom-operation mechanism so that ggml itself
// stays unmodified. Each builder returns a new graph node; its CPU kernel runs
// on ggml's CPU backend once per worker thread with a disjoint share of the
// rows or channels, and the scheduler places these nodes on the CPU whatever
// the family's main backend is.
//
//   op_norm_affine    layer normalisation with scale and shift in one node
//   op_siglu_swapped  gated linear unit: first half times sigmoid(second half)
//   op_aa_snake_beta  anti-aliased Snake-beta of neural vocoders
//   op_depthwise_time depthwise convolution over time of channel-fastest frames
//   op_gelu_tanh      ggml's tanh-form GELU, eight values at a time
//   op_store_f16      an F32 tensor into a half-precision store
//   op_store_rows     F32 rows into a store's rows, through both strides
//
// The overlap-add of a transposed 1-D convolution (COL2IM_1D) is ggml's own
// `ggml_col2im_1d` and needs nothing here.
//
// Operand contracts are ggml assertions: a violated one prints
// "GGML_ASSERT(...) failed" and aborts. They guard builder/kernel agreement,
// not user data.
#pragma once

#include <cstdint>

struct ggml_context;
struct ggml_tensor;

namespace orvikasr {

// Normalises every row of `a` (F32 on the CPU) to zero mean and unit variance
// (eps added to the variance), then scales by `w` and shifts by `b`, which
// either have a's shape or hold exactly ne0(a) values; the first ne0(a)
// values of each are used for every row. Result: a's type and shape.
ggml_tensor* op_norm_affine(ggml_context* ctx, ggml_tensor* a, ggml_tensor* w, ggml_tensor* b, float eps);

// out[i] = a[i] * sigmoid(a[i + ne0/2]) per row of a row-contiguous F32 or
// F16 `a`; ne0 of the result is ne0(a)/2, the other dimensions a's.
ggml_tensor* op_siglu_swapped(ggml_context* ctx, ggml_tensor* a);

// x [T, C] (T samples per channel), log_alpha [C], log_beta [C] and the two
// 12-tap filters, all F32 with x contiguous. Per channel: x2 upsampling by
// transposed convolution of the replicate-padded signal, v + sin^2(alpha v) /
// beta, x2 decimation of the replicate-padded result. Result: F32, x's shape.
ggml_tensor* op_aa_snake_beta(ggml_context* ctx, ggml_tensor* x, ggml_tensor* log_alpha, ggml_tensor* log_beta,
                              ggml_tensor* up_filter, ggml_tensor* down_filter);

// The depthwise convolution over time of x [C, T] (F32, contiguous, each
// frame's channels side by side): taps [K, C] F32 (tap k of channel c at
// c * K + k), `left` zero frames before x and `right` after,
// and an optional bias [C]. Result [C, T + left + right - K + 1]:
//   y[c, t] = bias[c] + sum over k of taps[k, c] * x[c, t + k - left],
// the taps summed in order from k = 0 (fused multiply-adds), the bias last;
// the same bits on any number of threads. It reads the frames where they
// are, with no transposed or padded copy of them.
ggml_tensor* op_depthwise_time(ggml_context* ctx, ggml_tensor* x, ggml_tensor* taps, ggml_tensor* bias, int left,
                               int right);

// ggml_gelu's values, bit for bit (its table of every half-precision input,
// 0 at or below -10 and x at or above 10), eight at a time where the CPU has
// AVX2 and F16C. A non-contiguous or non-F32 `a` gets ggml_gelu itself.
ggml_tensor* op_gelu_tanh(ggml_context* ctx, ggml_tensor* a);
// The table op_gelu_tanh reads: ggml's value for every half-precision
// input, widened to F32, made once per process.
const float* op_gelu_tanh_table();

// ggml_cpy(ctx, src, store) for a contiguous F32 `src` and a contiguous F16
// `store` (a view of a cache, say) of as many values, whatever their shapes:
// ggml's row conversion over every thread's run of values in place of its
// copy's value-by-value path, with the same bits. Other operands, and a
// store outside host memory, get ggml_cpy itself. The node is a view of
// `store`.
ggml_tensor* op_store_f16(ggml_context* ctx, ggml_tensor* src, ggml_tensor* store);

// ggml_cpy(ctx, src, store) for an F32 `src` and an F16 or F32 `store` (a
// view of a cache in host memory) of the same shape whose rows (ne0 values)
// are each contiguous, the rest of their strides anything: a row at a time
// through ggml's row conversion (or a plain copy), in place of the copy's
// value-by-value path for strided operands, with the same bits. Other
// operands get ggml_cpy itself. The node is a view of `store`.
ggml_tensor* op_store_rows(ggml_context* ctx, ggml_tensor* src, ggml_tensor* store);

// One row of op_norm_affine (n values of x into y, which may be x itself)
// and one row of op_siglu_swapped (2 * half values of x into half of y),
// with the nodes' bits, for nodes that fuse them with more work per row.
void op_norm_affine_row(const float* x, float* y, int64_t n, const float* w, const float* b, float eps);
void op_siglu_row(const float* x, float* y, int64_t half);

// True for a node of op_norm_affine or op_gelu_tanh: its kernel writes its
// own tensor alone, from the values of its sources alone (no index among
// them, no state of its own), so that computing it again from copies of
// them gives its bits.
bool op_values_only(const ggml_tensor* t);

// The CPU kernels behind the builders, in ggml's custom-operation form.
void op_compute_forward_norm_affine(ggml_tensor* dst, const ggml_tensor* a, const ggml_tensor* w, const ggml_tensor* b,
                                    int ith, int nth, void* userdata);
void op_compute_forward_siglu_swapped(ggml_tensor* dst, int ith, int nth, void* userdata);
void op_compute_forward_aa_snake_beta(ggml_tensor* dst, int ith, int nth, void* userdata);

}  // namespace orvikasr
