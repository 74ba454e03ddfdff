// The GPT-2-style transformer layer of the speech generators: a layer norm
// with its bias before a fused query/key/value projection and the output
// projection, a second layer norm before a two-matrix feed-forward block,
// every projection with a bias. Bound through a tensor table under each
// family's prefix and stored names.
#pragma once

#include <string>
#include <vector>

#include "core/files/loader_frame.h"

struct ggml_tensor;

namespace orvikasr::core_gpt2 {

struct Layer {
  ggml_tensor* attn_norm_w = nullptr;
  ggml_tensor* attn_norm_b = nullptr;
  ggml_tensor* qkv_w = nullptr;
  ggml_tensor* qkv_b = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
  ggml_tensor* ffn_norm_w = nullptr;
  ggml_tensor* ffn_norm_b = nullptr;
  ggml_tensor* up_w = nullptr;
  ggml_tensor* up_b = nullptr;
  ggml_tensor* down_w = nullptr;
  ggml_tensor* down_b = nullptr;
};

// The stored name of each weight and bias pair after the layer's prefix,
// without the ".weight" / ".bias" ending, in member order.
struct LayerNames {
  const char* attn_norm;
  const char* qkv;
  const char* out;
  const char* ffn_norm;
  const char* up;
  const char* down;
};

// How the rows bind: the kind of every weight and of every bias; `host`
// reads every tensor as host floats (otherwise norms and biases are
// elementwise and the projections matrices).
struct LayerKinds {
  core_frame::TensorKind weights = core_frame::TensorKind::kFatal;
  core_frame::TensorKind biases = core_frame::TensorKind::kFatal;
  bool host = false;
};

// Twelve rows in member order, `prefix` (a pattern with one %u or %d for
// the layer) before each name.
template <typename B = Layer>
std::vector<core_frame::TensorRow<B>> layer_rows(const std::string& prefix, const LayerNames& n,
                                                 const LayerKinds& kinds) {
  using core_gguf::TensorUse;
  const TensorUse vec = kinds.host ? TensorUse::kHostFloats : TensorUse::kElementwise;
  const TensorUse mat = kinds.host ? TensorUse::kHostFloats : TensorUse::kMatrix;
  struct Pair {
    const char* name;
    ggml_tensor* B::*w;
    ggml_tensor* B::*b;
    TensorUse w_use;
  };
  const Pair pairs[] = {
      {n.attn_norm, &B::attn_norm_w, &B::attn_norm_b, vec},
      {n.qkv, &B::qkv_w, &B::qkv_b, mat},
      {n.out, &B::out_w, &B::out_b, mat},
      {n.ffn_norm, &B::ffn_norm_w, &B::ffn_norm_b, vec},
      {n.up, &B::up_w, &B::up_b, mat},
      {n.down, &B::down_w, &B::down_b, mat},
  };
  std::vector<core_frame::TensorRow<B>> rows;
  for (const Pair& p : pairs) {
    const std::string stem = prefix + p.name;
    rows.push_back({core_frame::kept_name(stem + ".weight"), p.w, kinds.weights, 0, p.w_use});
    rows.push_back({core_frame::kept_name(stem + ".bias"), p.b, kinds.biases, 0, vec});
  }
  return rows;
}

}  // namespace orvikasr::core_gpt2
