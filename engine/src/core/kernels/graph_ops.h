// Small graph pieces the audio-LLM recognisers share: a no-alloc context
// over a compute-meta buffer, layer norm with bias, a linear layer with an
// optional bias, and a malloc'd copy of a string for the C interface.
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

// norm(x) * w + b.
inline ggml_tensor* layer_norm(ggml_context* g, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  return ggml_add(g, ggml_mul(g, ggml_norm(g, x, eps), w), b);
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

}  // namespace core_graph_ops

}  // namespace orvikasr
