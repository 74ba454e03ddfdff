#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/kernels/simd_math.h"
#include "ggml-cpu.h"
#include "graph-ops/extra_ops.h"

// ggml's CPU backend fills this table of the tanh-form GELU of every
// half-precision input when it starts (before any graph runs); its own GELU
// reads it one value at a time.
extern "C" ggml_fp16_t ggml_table_gelu_f16[1 << 16];

namespace orvikasr {

// The table in single precision, so that eight lanes read it with one
// gather and need no conversion back.
const float* op_gelu_tanh_table() {
  static std::vector<float> table;
  static std::once_flag once;
  std::call_once(once, [] {
    ggml_cpu_init();
    table.resize(size_t{1} << 16);
    for (size_t i = 0; i < table.size(); ++i) table[i] = ggml_fp16_to_fp32(ggml_table_gelu_f16[i]);
  });
  return table.data();
}

namespace {

// ggml's rule: 0 at or below -10, x itself at or above 10, else the table
// value of x rounded to half precision (a NaN reads the table's NaN).
inline float gelu_plain(const float* table, float x) {
  if (x <= -10.0f) return 0.0f;
  if (x >= 10.0f) return x;
  return table[ggml_fp32_to_fp16(x)];
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma,f16c"))) void gelu_avx2(const float* table, const float* x, float* y, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, core_simd_math::gelu_table8(table, _mm256_loadu_ps(x + i)));
  for (; i < n; ++i) y[i] = gelu_plain(table, x[i]);
}
#endif

void forward(ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void* /*userdata*/) {
  const float* table = op_gelu_tanh_table();
  const int64_t n = ggml_nelements(dst);
  // Runs of whole cache lines, one to each thread.
  const int64_t per = ((n + nth - 1) / nth + 15) & ~int64_t{15};
  const int64_t i0 = std::min(n, per * ith);
  const int64_t i1 = std::min(n, i0 + per);
  const auto* x = static_cast<const float*>(a->data) + i0;
  auto* y = static_cast<float*>(dst->data) + i0;
#if defined(__x86_64__)
  if (core_simd_math::cpu_has_avx2_fma_f16c()) {
    gelu_avx2(table, x, y, i1 - i0);
    return;
  }
#endif
  for (int64_t i = 0; i < i1 - i0; ++i) y[i] = gelu_plain(table, x[i]);
}

}  // namespace

ggml_tensor* op_gelu_tanh(ggml_context* ctx, ggml_tensor* a) {
  if (a->type != GGML_TYPE_F32 || !ggml_is_contiguous(a)) return ggml_gelu(ctx, a);
  return ggml_map_custom1(ctx, a, forward, GGML_N_TASKS_MAX, nullptr);
}

bool op_values_only(const ggml_tensor* t) {
  if (t == nullptr || (t->op != GGML_OP_MAP_CUSTOM1 && t->op != GGML_OP_MAP_CUSTOM3)) return false;
  // A custom node's parameters begin with its kernel.
  if (t->op == GGML_OP_MAP_CUSTOM1) {
    ggml_custom1_op_t fun = nullptr;
    std::memcpy(&fun, t->op_params, sizeof fun);
    const ggml_custom1_op_t gelu = forward;
    return fun == gelu;
  }
  ggml_custom3_op_t fun = nullptr;
  std::memcpy(&fun, t->op_params, sizeof fun);
  return fun == &op_compute_forward_norm_affine;
}

}  // namespace orvikasr
