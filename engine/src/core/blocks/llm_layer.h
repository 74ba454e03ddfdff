// The Llama-style decoder layer of the language models and codec
// transformers: a pre-norm grouped-query attention (optional per-head query
// and key norms, optional Q/K/V biases) and a pre-norm gated feed-forward
// block. One record for every such layer, bound either through a family's
// lookup (`bind_layer`) or through a tensor table under a family's prefix
// (`layer_rows`), both from the same stored names (`LayerNames`; the
// llama-style GGUF names `kGgufNames` are the common ones, `kLlamaNames` the
// same without the query and key norms).
#pragma once

#include <string>
#include <vector>

#include "core/files/loader_frame.h"

struct ggml_tensor;

namespace orvikasr::core_llm {

struct Layer {
  ggml_tensor* attn_norm = nullptr;
  ggml_tensor* q = nullptr;
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
  ggml_tensor* qkv = nullptr;  // fused at load by `fuse_qkv`, may stay null
  ggml_tensor* out = nullptr;
  ggml_tensor* q_norm = nullptr;  // optional [head_dim]
  ggml_tensor* k_norm = nullptr;
  ggml_tensor* q_bias = nullptr;  // optional; a layer has norms or biases, not both
  ggml_tensor* k_bias = nullptr;
  ggml_tensor* v_bias = nullptr;
  ggml_tensor* ffn_norm = nullptr;
  ggml_tensor* gate = nullptr;
  ggml_tensor* up = nullptr;
  ggml_tensor* down = nullptr;
};

// Binds the tensors of a layer named in the common way below `prefix`
// ("blk.3." say): attn_norm, attn_q, attn_k, attn_v, `out_name`, ffn_norm,
// ffn_gate, ffn_up and ffn_down, each "<name>.weight", through `get`
// (the family's lookup, which notes what is missing).
template <class Get>
void bind_layer(Layer& l, const std::string& prefix, Get&& get, const char* out_name = "attn_output") {
  auto w = [&](const char* name) { return get(prefix + name + ".weight"); };
  l.attn_norm = w("attn_norm");
  l.q = w("attn_q");
  l.k = w("attn_k");
  l.v = w("attn_v");
  l.out = w(out_name);
  l.ffn_norm = w("ffn_norm");
  l.gate = w("ffn_gate");
  l.up = w("ffn_up");
  l.down = w("ffn_down");
}

// The stored names of a layer's tensors, each the part after the layer's
// prefix; a null name: the layer has no such tensor and its member stays
// null (a layer without biases or without query and key norms, say).
struct LayerNames {
  const char* attn_norm = nullptr;
  const char* q = nullptr;
  const char* q_bias = nullptr;
  const char* k = nullptr;
  const char* k_bias = nullptr;
  const char* v = nullptr;
  const char* v_bias = nullptr;
  const char* out = nullptr;
  const char* q_norm = nullptr;
  const char* k_norm = nullptr;
  const char* ffn_norm = nullptr;
  const char* gate = nullptr;
  const char* up = nullptr;
  const char* down = nullptr;
};

// The llama-style GGUF names without query and key norms, and with them.
inline constexpr LayerNames kLlamaNames = {
    .attn_norm = "attn_norm.weight",
    .q = "attn_q.weight",
    .k = "attn_k.weight",
    .v = "attn_v.weight",
    .out = "attn_output.weight",
    .ffn_norm = "ffn_norm.weight",
    .gate = "ffn_gate.weight",
    .up = "ffn_up.weight",
    .down = "ffn_down.weight",
};

inline constexpr LayerNames kGgufNames = [] {
  LayerNames n = kLlamaNames;
  n.q_norm = "attn_q_norm.weight";
  n.k_norm = "attn_k_norm.weight";
  return n;
}();

// Binds every named member through `get` (the family's lookup, given the
// name part; it puts the layer's prefix in front).
template <class Get>
void bind_layer(Layer& l, const LayerNames& n, Get&& get) {
  auto w = [&](const char* name) -> ggml_tensor* { return name != nullptr ? get(name) : nullptr; };
  l.attn_norm = w(n.attn_norm);
  l.q = w(n.q);
  l.q_bias = w(n.q_bias);
  l.k = w(n.k);
  l.k_bias = w(n.k_bias);
  l.v = w(n.v);
  l.v_bias = w(n.v_bias);
  l.out = w(n.out);
  l.q_norm = w(n.q_norm);
  l.k_norm = w(n.k_norm);
  l.ffn_norm = w(n.ffn_norm);
  l.gate = w(n.gate);
  l.up = w(n.up);
  l.down = w(n.down);
}

// One row per named member: `prefix` (a pattern with one %u for the layer)
// before each name, every row of `kind`, the norms and biases elementwise
// and the rest matrices; in the order attention norm, Q (its bias), K, V,
// output, Q/K norms, feed-forward norm, gate, up, down. `B` is a Layer or a
// record built on one (its own rows go after these).
template <typename B = Layer>
std::vector<core_frame::TensorRow<B>> layer_rows(const std::string& prefix, const LayerNames& n,
                                                 core_frame::TensorKind kind) {
  constexpr auto kVec = core_gguf::TensorUse::kElementwise;
  constexpr auto kMat = core_gguf::TensorUse::kMatrix;
  struct Slot {
    const char* name;
    ggml_tensor* B::*member;
    core_gguf::TensorUse use;
  };
  const Slot slots[] = {
      {n.attn_norm, &B::attn_norm, kVec},
      {n.q, &B::q, kMat},
      {n.q_bias, &B::q_bias, kVec},
      {n.k, &B::k, kMat},
      {n.k_bias, &B::k_bias, kVec},
      {n.v, &B::v, kMat},
      {n.v_bias, &B::v_bias, kVec},
      {n.out, &B::out, kMat},
      {n.q_norm, &B::q_norm, kVec},
      {n.k_norm, &B::k_norm, kVec},
      {n.ffn_norm, &B::ffn_norm, kVec},
      {n.gate, &B::gate, kMat},
      {n.up, &B::up, kMat},
      {n.down, &B::down, kMat},
  };
  std::vector<core_frame::TensorRow<B>> out;
  for (const Slot& s : slots) {
    if (s.name != nullptr) out.push_back({core_frame::kept_name(prefix + s.name), s.member, kind, 0, s.use});
  }
  return out;
}

}  // namespace orvikasr::core_llm
