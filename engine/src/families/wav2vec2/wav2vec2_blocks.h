// Compute building blocks of the wav2vec2-style CTC encoders: a linear layer
// over T rows as a small ggml graph (CPU or the model's backend), the grouped
// positional convolution on a backend and on the host, and the feature
// extractor's valid convolution on the host. All arrays are row-major floats.
//
// The scratch arena is the caller's, grown here and reused from call to call.
// No function keeps state between calls; CPU work uses n_threads threads.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"

namespace orvikasr {

// out row t = W . in row t (+ bias). W is [in, out] of any type the matrix
// product accepts. The backend route (backend neither null nor the CPU) that
// fails is reported and computed again on the CPU, so no row is left as it
// was prepared; false only when the CPU route fails too (the caller must then
// fail its computation: `out` is not a result).
bool wav2vec2_linear(std::vector<uint8_t>& arena, ggml_tensor* W, const float* bias, const float* in, float* out,
                     int32_t in_dim, int32_t out_dim, int32_t T, int32_t n_threads, ggml_backend_t backend);

// Grouped convolution of H channels of T values (input and output H x T),
// G groups, kernel width K, weight [H][H/G][K], bias H values or null; each
// channel padded with (K-1)/2 zeros in front and K-1-(K-1)/2 behind. The
// backend version builds one graph; false (output untouched) on any failure.
bool wav2vec2_grouped_conv_backend(const float* in, float* out, int32_t H, int32_t K, int32_t G, int32_t T,
                                   const float* weight, const float* bias, ggml_backend_t backend);
void wav2vec2_grouped_conv_cpu(const float* in, const float* weight, const float* bias, float* out, int32_t H,
                               int32_t K, int32_t G, int32_t T);

// Valid convolution, C_in x T_in to C_out x T_out with T_out = (T_in - K) / S + 1;
// weight [C_out][C_in][K], bias C_out values or null. Input and output may overlap.
void wav2vec2_conv1d_cpu(const float* in, const float* weight, const float* bias, float* out, int32_t C_in,
                         int32_t C_out, int32_t K, int32_t S, int32_t T_in);

namespace ctc_blocks_detail {
// Test hooks: the backend route of wav2vec2_linear / the grouped backend
// convolution fail as if their computation had failed.
void set_linear_backend_failure_for_tests(bool fail);
void set_grouped_conv_failure_for_tests(bool fail);
}  // namespace ctc_blocks_detail

}  // namespace orvikasr
