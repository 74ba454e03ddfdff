// Writers of the blocks the engine's families are made of, shared by the
// suites that write small models of them. A block names its tensors and
// gives their shapes in a fixed order; how each tensor's values are drawn
// stays with the suite (its sink), so that a suite keeps its own generator
// and every file it wrote before keeps its values.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/kit/gguf_model.hpp"

namespace orvikasr_testkit {

// Where a block's tensors go: a matrix of `in` inputs and `out` outputs
// ({in, out} in ggml order), a bias of `n` values, and the gain of a norm.
struct BlockSink {
  std::function<void(const std::string& name, int64_t in, int64_t out)> mat;
  std::function<void(const std::string& name, int64_t n)> bias;
  std::function<void(const std::string& name, int64_t n)> gain;
};

// The names of a gated (SwiGLU) decoder layer's tensors below its prefix,
// each written with ".weight" (and ".bias") after it.
struct GatedLayerNames {
  std::string attn_norm = "attn_norm";
  std::string q = "attn_q", k = "attn_k", v = "attn_v", o = "attn_output";
  // Per-head norms of the query and key after the output matrix (empty: none).
  std::string q_norm, k_norm;
  std::string ffn_norm = "ffn_norm";
  std::string gate = "ffn_gate", up = "ffn_up", down = "ffn_down";
  // A bias after each of the query, key and value matrices.
  bool qkv_bias = false;
  // The feed-forward norm right after the attention norm, not after the
  // attention's matrices.
  bool norms_first = false;
};

// llama.cpp's names ("attn_q", "attn_output", "ffn_gate", ...), query and
// key norms ("attn_q_norm", "attn_k_norm") included when `qk_norms`.
GatedLayerNames llama_layer_names(bool qk_norms = false);
// The dotted names ("attn.q", "attn.o", "ffn.gate", ...), query and key
// norms included when `qk_norms`.
GatedLayerNames dotted_layer_names(bool qk_norms = false);

struct GatedLayerDims {
  int64_t d = 0;
  int64_t heads = 0;
  int64_t kv_heads = 0;
  int64_t head_dim = 0;
  int64_t ffn = 0;
};

// `layers` gated decoder layers, layer l below prefix + l + "." (so
// "blk." gives "blk.0.attn_q.weight"); `after`, when given, adds a layer's
// own tensors after its feed-forward ones.
void gated_decoder_layers(const BlockSink& sink, const std::string& prefix, int layers, const GatedLayerNames& names,
                          const GatedLayerDims& dims,
                          const std::function<void(const std::string& layer_prefix)>& after = {});

// `layers` gated decoder layers in F32 (gated_decoder_layers' order):
// gains of ones, matrices of random 0.3, biases of 0.1, and the attention's
// output and the feed-forward's down projection of `out_scale` (near zero,
// 1e-4, in a model that decodes along a successor chain:
// successor_chain.hpp); `after` as for gated_decoder_layers.
void f32_decoder_layers(GgufModel& m, const std::string& prefix, int layers, const GatedLayerNames& names,
                        const GatedLayerDims& dims, float out_scale = 1e-4f,
                        const std::function<void(const std::string& layer_prefix)>& after = {});

// The names of a pre-norm encoder layer's tensors below its prefix (the
// Whisper form: layer norms with biases, biased projections but the key's,
// a two-matrix feed-forward with biases).
struct EncoderLayerNames {
  std::string attn_norm = "attn_norm";
  std::string q = "attn_q", k = "attn_k", v = "attn_v", o = "attn_out";
  std::string ffn_norm = "ffn_norm";
  std::string up = "ffn_up", down = "ffn_down";
  // The key's projection with a bias too.
  bool k_bias = false;
};

// `layers` encoder layers of width `d` and feed-forward width `ffn`, layer l
// below prefix + l + ".".
void encoder_layers(const BlockSink& sink, const std::string& prefix, int layers, const EncoderLayerNames& names,
                    int64_t d, int64_t ffn);

// Granite's conformer layers at width `d` with random values from the
// model's seed: unit layer-norm gains, a query and a fused key-value
// matrix with relative-position rows of `head_dim` for distances up to
// `max_pos`, a depthwise convolution of `kernel` over `inner` channels with
// its batch norm, and two feed-forwards of width `ffn`; layer l below
// prefix + l + ".".
void granite_conformer_layers(GgufModel& m, const std::string& prefix, int layers, int64_t d, int64_t head_dim,
                              int64_t inner, int64_t kernel, int64_t ffn, int64_t max_pos);

// The FastConformer's 8x subsampling stem below "encoder.pre.": the 3x3
// convolution from one channel and the two depthwise-separable stages of
// `channels` (F32 values of 0.5, biases of 0.1), then the projection of
// `channels` x `freq_bins` to `d` in `out_type` (values of 0.3, a bias).
void fastconformer_stem(GgufModel& m, int64_t channels, int64_t freq_bins, int64_t d, ggml_type out_type);

}  // namespace orvikasr_testkit
