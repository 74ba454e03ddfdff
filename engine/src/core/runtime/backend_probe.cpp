#include "core/runtime/backend_probe.h"

#include <cstdio>

#include "ggml-cpp.h"

extern "C" bool orvikasr_backend_supports_mul_mat(ggml_backend_t backend, const ggml_type* types, size_t n_types) {
  if (backend == nullptr) return false;
  // Three headers per probed type and one spare, so that any number of
  // types fits the scratch pool.
  ggml_init_params ip{(3 * n_types + 1) * ggml_tensor_overhead(), nullptr, true};
  ggml_context_ptr scratch(ggml_init(ip));
  if (!scratch) return false;
  ggml_context* ctx = scratch.get();
  bool ok = true;
  for (size_t i = 0; i < n_types && ok; ++i) {
    const ggml_type t = types[i];
    const int64_t block = ggml_blck_size(t);
    if (block < 1 || 256 % block != 0) continue;
    ggml_tensor* w = ggml_new_tensor_2d(ctx, t, 256, 256);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, 64);
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    if (!ggml_backend_supports_op(backend, y)) {
      std::fprintf(stderr, "%s: %s cannot MUL_MAT a %s weight — falling back to the CPU backend\n",
                   "orvikasr_backend_supports_mul_mat", ggml_backend_name(backend), ggml_type_name(t));
      ok = false;
    }
  }
  return ok;
}
