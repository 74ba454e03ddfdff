// Key/value cache of an autoregressive decoder: element types and placement
// chosen from the engine's switches, and the cache tensors themselves.
//
// A cache is two 4-D tensors "kv_k" and "kv_v" shaped
// [head_dim, max_ctx, n_kv_heads, n_layers] (first dimension fastest); row t
// of a layer's [head_dim, max_ctx, n_kv_heads] slice holds position t.
// Switches (canonical names only):
//   ORVIKASR_KV_QUANT, ORVIKASR_KV_QUANT_K, ORVIKASR_KV_QUANT_V  element type names
//   ORVIKASR_KV_ON_CPU   place the cache on the CPU backend (standard flag)
//   ORVIKASR_KV_READ_F32 read the cache as F32 in attention (standard flag)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml-cpp.h"
#include "ggml.h"

namespace orvikasr {

namespace core_kv_cache {

// The cache type named by `value`: "f16"/"F16", "f32"/"F32", "q8_0"/"Q8_0",
// "q4_0"/"Q4_0", "q4_1"/"Q4_1", "q5_0"/"Q5_0", "q5_1"/"Q5_1". Null or empty
// gives `def`; any other text prints a warning naming `tag` and `var` and
// gives F16 whatever `def` is.
ggml_type type_from_string(const char* value, const char* tag, const char* var, ggml_type def);

// ORVIKASR_KV_READ_F32 under the standard flag rule (read on every call).
bool read_f32_enabled();

// Where a cache goes: `cpu_backend` when ORVIKASR_KV_ON_CPU asks for it and
// there is one, else `main_backend` (after "<tag>: ORVIKASR_KV_ON_CPU=<value>
// requested but no CPU backend available, falling back to GPU" when it was
// asked for).
ggml_backend* placement(const char* tag, ggml_backend* main_backend, ggml_backend* cpu_backend);

struct Types {
  ggml_type k = GGML_TYPE_F16;
  ggml_type v = GGML_TYPE_F16;
};

// K and V types from ORVIKASR_KV_QUANT (default F16), refined by
// ORVIKASR_KV_QUANT_K and ORVIKASR_KV_QUANT_V. `tag` prefixes the warnings.
Types types_from_env(const char* tag);

// One decoder's cache. Owns its tensor context and backend buffer (the buffer
// is released first); `free` releases both early and accepts an empty or
// already freed cache.
struct Cache {
  ggml_context_ptr ctx;
  ggml_backend_buffer_ptr buf;
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
  int32_t max_ctx = 0;
  int32_t n_past = 0;  // fill position, reset to 0 on creation
};

// Creates a zeroed cache of the switch-chosen types on `main_backend`, or on
// `cpu_backend` when ORVIKASR_KV_ON_CPU asks for it and one is given (else a
// warning and the main backend). False when a size is not positive, the
// context is above core_frame::kMaxKvContext, the two tensors would take
// more than core_frame::kMaxKvBytes, or the allocation fails; the caller
// reports its own message. Any earlier content
// of `cache` is freed first.
bool init(Cache& cache, const char* tag, ggml_backend* main_backend, ggml_backend* cpu_backend, int head_dim,
          int max_ctx, int n_kv_heads, int n_layers);
// The same with element types the caller chooses instead of the switches'.
bool init(Cache& cache, const char* tag, ggml_backend* main_backend, ggml_backend* cpu_backend, int head_dim,
          int max_ctx, int n_kv_heads, int n_layers, Types types);
// The same on `backend` itself, for a decoder whose cache placement no
// switch moves (ORVIKASR_KV_ON_CPU is not read).
bool init_on(Cache& cache, ggml_backend* backend, int head_dim, int max_ctx, int n_kv_heads, int n_layers, Types types);

void free(Cache& cache);

// What a file's weights justify of a cache sized from its keys: the key
// projection of each layer the cache holds takes `in_width` inputs (0: any)
// to head_dim x n_kv_heads outputs (its first and second dimensions), so
// that a key never asks for a cache wider than the attention that fills it.
// A layer without its projection (a family whose tensors may each be
// absent) leaves the cache's `cache_bytes` to be justified by the file's
// tensor data instead (core_frame::justified). Whatever the projections,
// the cache's length is a key too, and a key may ask for any length: the
// cache stays within core_frame::kv_budget of the file's tensor data.
// False after a line naming `what` ("the talker's cache") and the tensor or
// the keys (`sized_by`, as "csm.backbone.max_pos = 131072", when the
// length comes from one), before anything is allocated.
bool projections_justify(const char* tag, const char* what, int64_t head_dim, int64_t n_kv_heads, int64_t in_width,
                         const std::vector<const ggml_tensor*>& k_proj, uint64_t cache_bytes, uint64_t data_bytes,
                         const std::string& sized_by = {});

// The member `k` of every layer, for projections_justify.
template <class L>
std::vector<const ggml_tensor*> key_projections(const std::vector<L>& layers, ggml_tensor* L::*k) {
  std::vector<const ggml_tensor*> out;
  out.reserve(layers.size());
  for (const L& l : layers) out.push_back(l.*k);
  return out;
}

}  // namespace core_kv_cache

}  // namespace orvikasr
