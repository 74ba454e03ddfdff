/*
 * Writes convolutions as ggml graph nodes: im2col lays every input window out as a row, and a
 * matrix product of those rows with the flattened kernels gives the outputs. The builders only add
 * nodes to the caller's context; nothing is computed until a graph runs. ScratchGraph supplies
 * such a context and graph, then allocates, fills, computes and reads back in one call.
 */
#include "core/kernels/graph_conv.h"

#include "ggml-alloc.h"

namespace orvikasr {

namespace core_graph_conv {

ggml_tensor* conv1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* data, int s0, int p0, int d0) {
  ggml_tensor* cols = ggml_im2col(ctx, kernel, data, s0, 0, p0, 0, d0, 0, false, GGML_TYPE_F32);  // [K*Cin, T_out, N]
  // The windows go first in the product, so time stays the fastest axis of the result. With K = 3,
  // Cin = 80, 100 steps, stride 2 and padding 1, 50 windows of 240 values meet Cout kernels of 240
  // and give [50, Cout].
  ggml_tensor* out = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[2] * cols->ne[1]),
                                  ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], kernel->ne[2]));
  return ggml_reshape_3d(ctx, out, cols->ne[1], kernel->ne[2], cols->ne[2]);
}

ggml_tensor* conv1d_dw(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* data, int s0, int p0, int d0) {
  // Moving the channels to the third axis leaves one channel per window, so the product below
  // pairs each channel's windows with its own kernel.
  ggml_tensor* per_channel = ggml_reshape_4d(ctx, data, data->ne[0], 1, data->ne[1], data->ne[2]);
  ggml_tensor* cols = ggml_im2col(ctx, kernel, per_channel, s0, 0, p0, 0, d0, 0, false, GGML_TYPE_F32);
  ggml_tensor* out = ggml_mul_mat(ctx, cols, kernel);
  return ggml_reshape_3d(ctx, out, out->ne[0], out->ne[2], 1);
}

ggml_tensor* conv2d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* data, int s0, int s1, int p0, int p1) {
  ggml_tensor* cols = ggml_im2col(ctx, kernel, data, s0, s1, p0, p1, 1, 1, true, GGML_TYPE_F32);
  ggml_tensor* out =
      ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[3] * cols->ne[2] * cols->ne[1]),
                   ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1] * kernel->ne[2], kernel->ne[3]));
  out = ggml_reshape_4d(ctx, out, cols->ne[1], cols->ne[2], cols->ne[3], kernel->ne[3]);
  // The product leaves the kernels' axis last, [W, H, N, Cout]; the swap restores [W, H, Cout, N],
  // and the copy makes it contiguous again.
  return ggml_cont(ctx, ggml_permute(ctx, out, 0, 1, 3, 2));
}

ggml_tensor* conv2d_grouped(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* data, int s0, int s1, int p0, int p1,
                            int64_t groups) {
  if (groups <= 1) return conv2d(ctx, kernel, data, s0, s1, p0, p1);
  const int64_t cin_g = kernel->ne[2], cout_g = kernel->ne[3] / groups;
  if (cin_g == 1 && cout_g == 1 && data->ne[2] == groups) {
    return ggml_conv_2d_dw_direct(ctx, kernel, data, s0, s1, p0, p1, 1, 1);
  }
  ggml_tensor* out = nullptr;
  for (int64_t g = 0; g < groups; ++g) {
    // With more than one image a group's channels are not contiguous, hence the copy. The kernel's
    // slice is along its last axis and needs none.
    ggml_tensor* x = ggml_cont(ctx, ggml_view_4d(ctx, data, data->ne[0], data->ne[1], cin_g, data->ne[3], data->nb[1],
                                                  data->nb[2], data->nb[3], static_cast<size_t>(g * cin_g) * data->nb[2]));
    ggml_tensor* k = ggml_view_4d(ctx, kernel, kernel->ne[0], kernel->ne[1], cin_g, cout_g, kernel->nb[1],
                                  kernel->nb[2], kernel->nb[3], static_cast<size_t>(g * cout_g) * kernel->nb[3]);
    ggml_tensor* y = conv2d(ctx, k, x, s0, s1, p0, p1);
    out = out == nullptr ? y : ggml_concat(ctx, out, y, 2);
  }
  return out;
}

ScratchGraph::ScratchGraph(size_t max_nodes, size_t n_tensors) {
  ggml_init_params p{};
  // Room for tensor headers and the graph only, as no_alloc keeps data out; n_tensors must also
  // count views and reshapes.
  p.mem_size = ggml_tensor_overhead() * n_tensors + ggml_graph_overhead_custom(max_nodes, false);
  p.no_alloc = true;
  ctx_.reset(ggml_init(p));
  if (ctx_ != nullptr) graph_ = ggml_new_graph_custom(ctx_.get(), max_nodes, false);
}

ScratchGraph::~ScratchGraph() = default;

bool ScratchGraph::run(ggml_backend_t backend, ggml_tensor* input, const float* in, size_t n_in, ggml_tensor* output,
                       float* out, size_t n_out) {
  if (!ok() || backend == nullptr || input == nullptr || output == nullptr) return false;
  if (static_cast<size_t>(ggml_nelements(input)) != n_in || static_cast<size_t>(ggml_nelements(output)) < n_out) {
    return false;
  }
  ggml_build_forward_expand(graph_, output);
  const ggml_gallocr_ptr alloc(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)));
  if (alloc == nullptr) return false;
  bool done = false;
  if (ggml_gallocr_alloc_graph(alloc.get(), graph_)) {
    // Tensors have memory only after the allocation. Only the input is filled here, so kernels
    // must already hold their data.
    ggml_backend_tensor_set(input, in, 0, n_in * sizeof(float));
    if (ggml_backend_graph_compute(backend, graph_) == GGML_STATUS_SUCCESS) {
      // The buffer is freed with alloc on return, so the result is copied out first; n_out may
      // take just a prefix.
      ggml_backend_tensor_get(output, out, 0, n_out * sizeof(float));
      done = true;
    }
  }
  return done;
}

}  // namespace core_graph_conv

}  // namespace orvikasr
