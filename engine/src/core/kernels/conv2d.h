// 2-D convolution graph builders for the audio encoders' convolution stems.
//
// `conv2d_f32` computes what ggml_conv_2d computes, with the same argument
// and result layouts, in single precision throughout: the patches are
// gathered as F32 (ggml_conv_2d gathers F16 and multiplies F16 x F16) and the
// kernel is read as F32 whatever its stored type. Each layer is one CPU node
// whose tiles (an image's block of output rows, fixed by the shapes; a row
// longer than a tile, such as a 1-D convolution's one row of outputs, cut
// into blocks of its columns, so that it is spread over every thread)
// gather their own patches into a per-thread buffer and run one single-threaded
// sgemm on ggml's thread that took them, writing the result in place: no
// patch matrix of the whole input, the same result on any number of
// threads. On AVX-512 a tile gathers its patches 32 positions at a time as
// a panel of core_gemm's F32 kernel and runs every output channel against
// it instead. Kernels with very few taps take an outer-product sum instead,
// which the CPU runs far faster than short dot products. With a GPU main
// backend the scheduler runs the node on the CPU backend.
//
// `conv2d_reference` is ggml_conv_2d itself, kept for the equivalence tests.
#pragma once

#include <cstdint>

struct ggml_context;
struct ggml_tensor;

namespace orvikasr {

namespace core_conv2d {

// kernel [KW, KH, IC, OC] (F32, F16 or BF16), input [W, H, IC, N] F32.
// Returns [OW, OH, OC, N] F32.
ggml_tensor* conv2d_f32(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s0, int s1, int p0, int p1,
                        int d0 = 1, int d1 = 1);

// gelu_erf(conv2d_f32(kernel, input) + bias), bias [OC] of any float type:
// on the direct node (every tap count) each tile adds the bias and applies
// the activation (erf within 1.5e-7) to its rows while they are in cache.
ggml_tensor* conv2d_f32_bias_gelu(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* input, int s0,
                                  int s1, int p0, int p1, int d0 = 1, int d1 = 1);

// relu(conv2d_f32(kernel, input) + bias), bias [OC] of any float type, with
// the bits of those three nodes: where conv2d_f32 takes its direct node,
// each tile adds the bias and applies ggml's ReLU (a NaN gives 0) to its
// rows while they are in cache.
ggml_tensor* conv2d_f32_bias_relu(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* input, int s0,
                                  int s1, int p0, int p1);

// conv2d_f32_bias_gelu with the result's channels fastest: [OC, OW, OH, N]
// (the layout core_gemm_q8::conv2d reads). Null where the input is not
// contiguous F32 or the bias does not have OC values.
ggml_tensor* conv2d_f32_bias_gelu_channels(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias,
                                           ggml_tensor* input, int s0, int s1, int p0, int p1);

ggml_tensor* conv2d_reference(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* input, int s0, int s1, int p0,
                              int p1, int d0 = 1, int d1 = 1);

}  // namespace core_conv2d

}  // namespace orvikasr
