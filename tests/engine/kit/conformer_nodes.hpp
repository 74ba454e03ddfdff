// The nodes of a FastConformer encoder's call that show how its norms and
// convolution modules run: a scheduler's evaluation callback (watch) that
// counts, per layer, the nodes reading its first norm's weight, its output
// norm's, and both the layer before's output norm and its own first norm
// (the joined pass of fc_layer_params::joined_norms); the convolution
// modules run as one node (fc_conv_module_rows, "conv_module_rows"); and the
// unary nodes other than ReLU at the model's width (ggml's SiLU of a
// convolution module left in the graph).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "core/blocks/fastconformer.h"
#include "ggml.h"

namespace engine_kit {

struct ConformerNodes {
  ConformerNodes(const std::vector<orvikasr::fc_layer>& layers, int64_t width)
      : layers(&layers), width(width), first(layers.size()), out(layers.size()), joined(layers.size()) {}

  const std::vector<orvikasr::fc_layer>* layers;
  int64_t width;
  std::vector<int> first, out, joined;
  int conv_rows = 0, unary = 0;

  void see(const ggml_tensor* t) {
    conv_rows += std::string(t->name) == "conv_module_rows";
    unary += t->op == GGML_OP_UNARY && ggml_get_unary_op(t) != GGML_UNARY_OP_RELU && t->ne[0] == width;
    const auto reads = [t](const ggml_tensor* w) {
      return w != nullptr &&
             std::any_of(std::begin(t->src), std::end(t->src), [w](const ggml_tensor* x) { return x == w; });
    };
    for (size_t i = 0; i < layers->size(); ++i) {
      const bool reads_first = reads((*layers)[i].norm_ff1_w);
      first[i] += reads_first;
      out[i] += reads((*layers)[i].norm_out_w);
      joined[i] += reads_first && i > 0 && reads((*layers)[i - 1].norm_out_w);
    }
  }

  // For ggml_backend_sched_set_eval_callback, `user` this.
  static bool watch(ggml_tensor* t, bool ask, void* user) {
    if (!ask) static_cast<ConformerNodes*>(user)->see(t);
    return true;
  }

  // What a call of joined layers with one-node convolution modules shows:
  // each layer's first norm read by one node, the joined one from the
  // second layer on; each output norm by one node; a convolution module
  // node per layer and no unary node at the model's width.
  void expect_joined_layers_and_one_node_modules() const {
    for (size_t i = 0; i < first.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "layer " << i);
      EXPECT_EQ(first[i], 1);
      EXPECT_EQ(out[i], 1);
      EXPECT_EQ(joined[i], i > 0 ? 1 : 0);
    }
    EXPECT_EQ(conv_rows, static_cast<int>(first.size()));
    EXPECT_EQ(unary, 0);
  }
};

}  // namespace engine_kit
