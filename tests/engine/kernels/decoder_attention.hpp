// A decoder layer's attention parameters for the kernels' tests and
// benchmarks.
#pragma once

#include <cmath>

#include "core/kernels/attention.h"
#include "ggml.h"

namespace kernels_test {

// `heads` query heads over `kv_heads` key/value heads of head_dim, NeoX
// rotation at base `theta`, scale 1/sqrt(head_dim), the other fields at
// their defaults.
inline orvikasr::core_attention::KvAttnParams decoder_attention(int heads, int kv_heads, int head_dim, float theta) {
  orvikasr::core_attention::KvAttnParams p;
  p.n_heads = heads;
  p.n_kv_heads = kv_heads;
  p.head_dim = head_dim;
  p.n_kv_groups = heads / kv_heads;
  p.rope_theta = theta;
  p.attn_scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
  p.rope_mode = GGML_ROPE_TYPE_NEOX;
  return p;
}

}  // namespace kernels_test
