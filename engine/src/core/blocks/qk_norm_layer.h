// The decoder layer of the Llama- and Qwen3-style speech language models and
// codec transformers: a pre-norm attention, optionally with per-head query
// and key norms, and a gated feed-forward block, bound through a tensor
// table whose names each family gives (the llama-style GGUF names,
// `kGgufNames`, are the common ones; `kLlamaNames` the same without the
// query and key norms).
#pragma once

#include <string>
#include <vector>

#include "core/files/loader_frame.h"

struct ggml_tensor;

namespace orvikasr::core_qk {

struct Layer {
  ggml_tensor* attn_norm = nullptr;
  ggml_tensor* wq = nullptr;
  ggml_tensor* wk = nullptr;
  ggml_tensor* wv = nullptr;
  ggml_tensor* wo = nullptr;
  ggml_tensor* q_norm = nullptr;
  ggml_tensor* k_norm = nullptr;
  ggml_tensor* ffn_norm = nullptr;
  ggml_tensor* gate = nullptr;
  ggml_tensor* up = nullptr;
  ggml_tensor* down = nullptr;
};

// The stored names of a layer's tensors, in member order, after the
// layer's prefix. A null name: the layer has no such tensor and its member
// stays null.
struct LayerNames {
  const char* attn_norm;
  const char* wq;
  const char* wk;
  const char* wv;
  const char* wo;
  const char* q_norm;
  const char* k_norm;
  const char* ffn_norm;
  const char* gate;
  const char* up;
  const char* down;
};

inline constexpr LayerNames kGgufNames = {
    "attn_norm.weight",   "attn_q.weight",      "attn_k.weight",      "attn_v.weight",
    "attn_output.weight", "attn_q_norm.weight", "attn_k_norm.weight", "ffn_norm.weight",
    "ffn_gate.weight",    "ffn_up.weight",      "ffn_down.weight",
};

inline constexpr LayerNames kLlamaNames = {
    "attn_norm.weight", "attn_q.weight",   "attn_k.weight", "attn_v.weight",   "attn_output.weight", nullptr, nullptr,
    "ffn_norm.weight",  "ffn_gate.weight", "ffn_up.weight", "ffn_down.weight",
};

// One row per named member in member order: `prefix` (a pattern with one
// %u for the layer) before each name, every row of `kind`, the norms
// elementwise and the rest matrices. `B` is a Layer or a record built on
// one (its own rows go after these).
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
      {n.wq, &B::wq, kMat},
      {n.wk, &B::wk, kMat},
      {n.wv, &B::wv, kMat},
      {n.wo, &B::wo, kMat},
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

}  // namespace orvikasr::core_qk
