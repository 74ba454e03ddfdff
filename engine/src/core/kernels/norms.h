// RMS norms of the decoder layers as CPU nodes, in one pass over the rows
// where ggml's kernels make several: the layer's norm times its weight, and
// the per-head norm of the query and key heads together with their rotary
// positions.
//
// A row's sum of squares is taken in four 8-lane accumulators and reduced
// in a fixed order, so a row's result depends on that row alone: the same
// bits on any number of threads, for a pass of one token as for a prefill
// of many. It differs from ggml's norm (a float64 sum) by F32 rounding only.
// The rotation is ggml's: the angle of pair i at position p is p times
// base^(-2/n_rot) multiplied in i times (divided by the pair's frequency
// factor when there is one), its cosine and sine taken once per position
// for every layer of a graph.
//
// Where a node does not apply (no AVX2 and FMA, a weight outside plain host
// memory or not F32, a rotation form other than the plain and the NeoX
// pairing) the builders return ggml's nodes for the same function.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace orvikasr::core_norms {

// x / sqrt(mean(x^2) + eps) times w (w may be null) over rows of x (any
// strides, contiguous values); the result is contiguous, x's shape.
ggml_tensor* rms_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps);

// The rotation's cosines and sines at `positions` (I32 [T]): [n_rot, T],
// each row the cosines of its n_rot / 2 pairs' angles, then their sines.
// `freq_factors` (F32 [n_rot / 2]) may be null. Null where the table cannot
// be a CPU node (no AVX2 and FMA, odd n_rot, factors not in host memory).
ggml_tensor* rope_table(ggml_context* ctx, ggml_tensor* positions, int32_t n_rot, float base,
                        ggml_tensor* freq_factors);

// True when `table` (from rope_table; false for null) serves a rotation of
// n_rot dimensions at these positions, base and factors.
bool rope_table_serves(const ggml_tensor* table, const ggml_tensor* positions, int32_t n_rot, float base,
                       const ggml_tensor* freq_factors);

// The heads of x ([head_dim, heads, T], any strides, contiguous values)
// each RMS-normalised times w ([head_dim] F32, or null for no norm), then
// rotated in ggml's rope `mode` (0: the pairs (2i, 2i+1);
// GGML_ROPE_TYPE_NEOX: (i, i + n_rot/2)) over their first n_rot values, the
// rest kept, by the angles of `table` where it serves this rotation (else
// of a table built here). Contiguous [head_dim, heads, T]. Where the node
// does not apply, ggml's norm and rope at `positions` with these parameters
// (ext_factor 0, freq_scale 1, attn_factor 1).
struct HeadRope {
  ggml_tensor* table = nullptr;
  ggml_tensor* positions = nullptr;
  ggml_tensor* freq_factors = nullptr;
  int32_t mode = 0;
  int32_t n_rot = 0;
  int32_t n_ctx_orig = 0;
  float base = 0.0f;
  float beta_fast = 32.0f;
  float beta_slow = 1.0f;
};
ggml_tensor* head_norm_rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps, const HeadRope& rope);

// The NeoX pairs (i, i + half) of y rotated in place by the angles whose
// cosines are c[0 .. half) and sines s[0 .. half) (a row of rope_table's),
// as head_norm_rope rotates them. Only where AVX2 and FMA are.
void rotate_neox(float* y, const float* c, const float* s, int64_t half);

}  // namespace orvikasr::core_norms
