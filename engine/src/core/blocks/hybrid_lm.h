// The hybrid language model of the LFM2 kind: a stack where each layer is
// either a short gated convolution or a grouped-query attention layer, each
// followed by a gated SiLU feed-forward, with RMS norms before both halves
// and after the last layer.
//
// The layer-type table comes from the per-layer key/value head counts of the
// file: 0 marks a convolution layer, any other count an attention layer (all
// attention layers share one count). A convolution layer projects its input
// to three rows B, C and x, convolves B·x causally over time with its
// depthwise kernel of L taps and multiplies the result by C. Its state is the
// last L − 1 values of B·x per channel, carried between steps on the host;
// attention layers keep their keys and values in the engine's cache (one
// slice per attention layer).
//
// A family (or the embedding library) loads the tensors into a `Model` (a
// view: the caller owns the weights), checks it with `check_model`, makes a
// `State` with `init_state` and runs `step` on its own scheduler.
#pragma once

#include <cstdint>
#include <vector>

#include "core/blocks/llm_decoder.h"
#include "core/decoding/kv_cache.h"

struct ggml_tensor;

namespace orvikasr::core_hybrid_lm {

enum class LayerKind { kConv, kAttention };

struct Layer {
  LayerKind kind = LayerKind::kConv;
  ggml_tensor* op_norm = nullptr;  // [D], before the convolution or attention
  // Convolution layer.
  ggml_tensor* conv_in = nullptr;   // [D, 3D]: B, C, x
  ggml_tensor* conv = nullptr;      // [L, D], F32
  ggml_tensor* conv_out = nullptr;  // [D, D]
  // Attention layer.
  ggml_tensor* q = nullptr;  // [D, heads * head_dim]
  ggml_tensor* k = nullptr;  // [D, kv_heads * head_dim]
  ggml_tensor* v = nullptr;
  ggml_tensor* out = nullptr;     // [heads * head_dim, D]
  ggml_tensor* q_norm = nullptr;  // [head_dim]
  ggml_tensor* k_norm = nullptr;
  // Feed-forward.
  ggml_tensor* ffn_norm = nullptr;
  ggml_tensor* gate = nullptr;  // [D, F]
  ggml_tensor* up = nullptr;
  ggml_tensor* down = nullptr;  // [F, D]
};

struct Shape {
  int32_t d_model = 0;
  int32_t n_heads = 0;
  int32_t n_kv_heads = 0;
  int32_t head_dim = 0;
  int32_t conv_len = 3;  // L, 2..16
  int32_t max_pos = 0;
  float rope_theta = 1000000.0f;
  float rms_eps = 1e-5f;
};

struct Model {
  ggml_tensor* token_embd = nullptr;   // [D, vocab]
  ggml_tensor* output_norm = nullptr;  // [D]
  ggml_tensor* output = nullptr;       // [D, vocab]; the embedding table when tied
  std::vector<Layer> layers;
  Shape shape;
  // The step's failure lines after "<tag>: ".
  const char* alloc_failed = "failed to allocate the language model graph";
  const char* compute_failed = "language model graph compute failed";
};

// The layer kinds from the per-layer key/value head counts; the one non-zero
// count goes to `n_kv_heads`. False (with a message naming `tag`) when a
// count is negative, two attention layers differ, or no layer is given.
bool layer_kinds(const std::vector<int32_t>& kv_heads, std::vector<LayerKind>& kinds, int32_t& n_kv_heads,
                 const char* tag);

// Every shape and type the step relies on; the refusal names the tensor.
bool check_model(const Model& m, const char* tag);

int32_t attention_layers(const Model& m);

struct State {
  core_kv_cache::Cache kv;                // attention layers, in layer order
  std::vector<std::vector<float>> conv;  // per convolution layer: [L - 1, D], time fastest
  int32_t n_past = 0;
};

// A state for up to `max_ctx` positions; n_past 0, the convolution states
// zero. False when the cache cannot be made.
bool init_state(State& st, const Model& m, ggml_backend_t backend, int32_t max_ctx, const char* tag);
// Back to position 0 with zero convolution states (the cache keeps its size).
void reset(State& st);

// Runs n_tokens embedding rows at positions st.n_past.. through the layers,
// advancing the state, and returns the logits of the last row (malloc'ed,
// `*out_n_vocab` floats), or null after a message. With `out_hidden` the
// last row after the final norm (d_model floats) is read back too. A failed
// step leaves the state as it was.
float* step(const Model& m, const core_llm::Runner& r, State& st, const float* embeddings, int32_t n_tokens,
            int32_t* out_n_vocab, std::vector<float>* out_hidden = nullptr);

}  // namespace orvikasr::core_hybrid_lm
