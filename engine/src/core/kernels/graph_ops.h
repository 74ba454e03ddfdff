// Small graph pieces the audio-LLM recognisers share: a no-alloc context
// over a compute-meta buffer, layer norm with an optional bias, GELU in
// float precision, a tensor as F32, a linear layer with an optional bias,
// and a malloc'd copy of a string for the C interface.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ggml.h"

namespace orvikasr {

namespace core_graph_ops {

// A context that only records tensors and graphs in `meta` (no data).
inline ggml_context* meta_ctx(std::vector<uint8_t>& meta) {
  ggml_init_params ip{};
  ip.mem_size = meta.size();
  ip.mem_buffer = meta.data();
  ip.no_alloc = true;
  return ggml_init(ip);
}

// norm(x) * w, plus b when b is not null.
inline ggml_tensor* layer_norm(ggml_context* g, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  ggml_tensor* y = ggml_mul(g, ggml_norm(g, x, eps), w);
  return b != nullptr ? ggml_add(g, y, b) : y;
}

// GELU in its tanh form, 0.5 x (1 + tanh(sqrt(2/pi) (x + 0.044715 x^3))),
// in float precision: the same function as x sigmoid(2 sqrt(2/pi) x
// (1 + 0.044715 x^2)), as six element-wise nodes every backend has.
// ggml_gelu reads a half-precision table on the CPU, which rounds its input
// and output to 11 significant bits: an input within the last bits of a
// rounding boundary goes to either neighbour as the CPU's kernels happen to
// sum it (AVX2 and AVX-512 sum in different orders), a step of 2^-11 that
// the next layer norm magnifies where its rows vary little.
inline ggml_tensor* gelu_tanh_f32(ggml_context* g, ggml_tensor* x) {
  constexpr float kTwoSqrtTwoOverPi = 1.5957691216057308f;
  ggml_tensor* inner = ggml_mul(g, x, ggml_scale_bias(g, ggml_sqr(g, x), 0.044715f, 1.0f));
  return ggml_mul(g, x, ggml_sigmoid(g, ggml_scale(g, inner, kTwoSqrtTwoOverPi)));
}

// A tensor as F32: itself when it is, else a cast.
inline ggml_tensor* as_f32(ggml_context* g, ggml_tensor* t) {
  return t->type == GGML_TYPE_F32 ? t : ggml_cast(g, t, GGML_TYPE_F32);
}

// w x, plus b when b is not null.
inline ggml_tensor* linear(ggml_context* g, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  ggml_tensor* y = ggml_mul_mat(g, w, x);
  return b != nullptr ? ggml_add(g, y, b) : y;
}

// A malloc'd, NUL-terminated copy of `s` (the caller frees it); null when
// the allocation fails.
inline char* copy_text(const std::string& s) {
  auto* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out != nullptr) std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

// Malloc'd copies of a result's token ids and their probabilities, ids.size()
// values each (a probability missing from `probs` is 0); both null for no
// tokens. False when an allocation fails; what was allocated stays in the
// outputs for the result's free.
inline bool copy_tokens(const std::vector<int32_t>& ids, const std::vector<float>& probs, int32_t*& out_ids,
                        float*& out_probs) {
  out_ids = nullptr;
  out_probs = nullptr;
  if (ids.empty()) return true;
  out_ids = static_cast<int32_t*>(std::malloc(ids.size() * sizeof(int32_t)));
  out_probs = static_cast<float*>(std::malloc(ids.size() * sizeof(float)));
  if (out_ids == nullptr || out_probs == nullptr) return false;
  std::memcpy(out_ids, ids.data(), ids.size() * sizeof(int32_t));
  for (size_t i = 0; i < ids.size(); ++i) out_probs[i] = i < probs.size() ? probs[i] : 0.0f;
  return true;
}

}  // namespace core_graph_ops

}  // namespace orvikasr
