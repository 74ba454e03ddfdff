#include <algorithm>
#include <cstring>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "graph-ops/extra_ops.h"

namespace orvikasr {

namespace {

// dst (a view of the F16 store) takes src's values, each thread a run of
// whole cache lines of the store, converted by ggml's own row conversion.
void forward(ggml_tensor* dst, const ggml_tensor* /*store*/, const ggml_tensor* src, int ith, int nth,
             void* /*userdata*/) {
  const int64_t n = ggml_nelements(src);
  const int64_t per = ((n + nth - 1) / nth + 31) & ~int64_t{31};
  const int64_t i0 = std::min(n, per * ith);
  const int64_t i1 = std::min(n, i0 + per);
  if (i0 >= i1) return;
  ggml_cpu_fp32_to_fp16(static_cast<const float*>(src->data) + i0, static_cast<ggml_fp16_t*>(dst->data) + i0, i1 - i0);
}

// dst (a view of the store, F16 or F32) takes src's rows, each thread a
// share of the rows, each row converted (or copied) in one run.
void forward_rows(ggml_tensor* dst, const ggml_tensor* /*store*/, const ggml_tensor* src, int ith, int nth,
                  void* /*userdata*/) {
  const int64_t n = src->ne[0];
  const int64_t rows = src->ne[1] * src->ne[2] * src->ne[3];
  const int64_t per = (rows + nth - 1) / nth;
  const int64_t r1 = std::min(rows, per * (ith + 1));
  for (int64_t r = per * ith; r < r1; ++r) {
    const int64_t i1 = r % src->ne[1], i2 = (r / src->ne[1]) % src->ne[2], i3 = r / (src->ne[1] * src->ne[2]);
    const auto* x = reinterpret_cast<const float*>(static_cast<const char*>(src->data) + i1 * src->nb[1] +
                                                   i2 * src->nb[2] + i3 * src->nb[3]);
    char* y = static_cast<char*>(dst->data) + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3];
    if (dst->type == GGML_TYPE_F16) {
      ggml_cpu_fp32_to_fp16(x, reinterpret_cast<ggml_fp16_t*>(y), n);
    } else {
      std::memcpy(y, x, static_cast<size_t>(n) * sizeof(float));
    }
  }
}

bool in_host_memory(const ggml_tensor* t) {
  while (t->view_src != nullptr) t = t->view_src;
  return t->buffer != nullptr && ggml_backend_buffer_is_host(t->buffer);
}

}  // namespace

ggml_tensor* op_store_rows(ggml_context* ctx, ggml_tensor* src, ggml_tensor* store) {
  bool rows = in_host_memory(store) && src->type == GGML_TYPE_F32 &&
              (store->type == GGML_TYPE_F16 || store->type == GGML_TYPE_F32) && src->nb[0] == sizeof(float) &&
              store->nb[0] == ggml_type_size(store->type);
  for (int d = 0; d < GGML_MAX_DIMS; ++d) rows = rows && src->ne[d] == store->ne[d];
  if (!rows) return ggml_cpy(ctx, src, store);
  return ggml_map_custom2_inplace(ctx, store, src, forward_rows, GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* op_store_f16(ggml_context* ctx, ggml_tensor* src, ggml_tensor* store) {
  // The node runs on the CPU and writes the store where it is: host memory only.
  if (!in_host_memory(store) || src->type != GGML_TYPE_F32 || store->type != GGML_TYPE_F16 || !ggml_is_contiguous(src) ||
      !ggml_is_contiguous(store) || ggml_nelements(src) != ggml_nelements(store)) {
    return ggml_cpy(ctx, src, store);
  }
  return ggml_map_custom2_inplace(ctx, store, src, forward, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace orvikasr
