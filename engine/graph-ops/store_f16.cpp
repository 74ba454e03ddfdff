#include <algorithm>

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

}  // namespace

ggml_tensor* op_store_f16(ggml_context* ctx, ggml_tensor* src, ggml_tensor* store) {
  // The node runs on the CPU and writes the store where it is: host memory only.
  const ggml_tensor* owner = store;
  while (owner->view_src != nullptr) owner = owner->view_src;
  const bool host = owner->buffer != nullptr && ggml_backend_buffer_is_host(owner->buffer);
  if (!host || src->type != GGML_TYPE_F32 || store->type != GGML_TYPE_F16 || !ggml_is_contiguous(src) ||
      !ggml_is_contiguous(store) || ggml_nelements(src) != ggml_nelements(store)) {
    return ggml_cpy(ctx, src, store);
  }
  return ggml_map_custom2_inplace(ctx, store, src, forward, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace orvikasr
