// Convolutions in full single precision for graphs whose weights are F32
// host copies (ggml's own conv helpers gather their input in F16), and a
// one-shot graph: built in a scratch context, allocated on a backend,
// computed with one input and one output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"

namespace orvikasr {

namespace core_graph_conv {

// Kernel [K, Cin, Cout], data [T, Cin] -> [T_out, Cout].
ggml_tensor* conv1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* data, int s0, int p0, int d0);
// Depthwise: kernel [K, 1, C], data [T, C] -> [T_out, C].
ggml_tensor* conv1d_dw(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* data, int s0, int p0, int d0);
// Kernel [kW, kH, Cin, Cout], data [W, H, Cin, N] -> [W_out, H_out, Cout, N].
ggml_tensor* conv2d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* data, int s0, int s1, int p0, int p1);
// Grouped: kernel [kW, kH, Cin/G, Cout], data [W, H, Cin, 1] -> [W_out,
// H_out, Cout, 1], the g-th Cout/G outputs reading only the g-th Cin/G
// inputs. A depthwise kernel (G = Cin = Cout) runs ggml's direct depthwise
// convolution; other groups run one product each.
ggml_tensor* conv2d_grouped(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* data, int s0, int s1, int p0, int p1,
                            int64_t groups);

class ScratchGraph {
 public:
  ScratchGraph(size_t max_nodes, size_t n_tensors);
  ~ScratchGraph();
  ScratchGraph(const ScratchGraph&) = delete;
  ScratchGraph& operator=(const ScratchGraph&) = delete;

  bool ok() const { return ctx_ != nullptr && graph_ != nullptr; }
  ggml_context* ctx() const { return ctx_.get(); }
  // Expands the graph to `output`, allocates it on the backend's default
  // buffer type, copies `n_in` floats into `input`, computes, and reads
  // `n_out` floats of `output` into `out`. False on any failure.
  bool run(ggml_backend_t backend, ggml_tensor* input, const float* in, size_t n_in, ggml_tensor* output, float* out,
           size_t n_out);

 private:
  ggml_context_ptr ctx_;
  ggml_cgraph* graph_ = nullptr;
};

}  // namespace core_graph_conv

}  // namespace orvikasr
