// Pieces the MOSS speech language models share: the language model's layer
// and audio-stream tensor tables (every tensor named when missing, none
// failing the load) and the codecs' weight-normalised projections, rebuilt
// once at load into plain F16 matrices.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/core_loader_frame.h"

namespace orvikasr::core_moss {

struct LlmLayer {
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

// One code stream: its audio embedding table and its audio output head.
struct AudioStream {
  ggml_tensor* embed = nullptr;
  ggml_tensor* head = nullptr;
};

// "llm.blk.%u." + the eleven layer tensors, in layer order.
const std::vector<core_frame::TensorRow<LlmLayer>>& llm_layer_table();
// "moss.audio_embed.%u.weight", then "moss.audio_head.%u.weight".
const std::vector<core_frame::TensorRow<AudioStream>>& audio_stream_table();

// A rebuilt weight-norm projection: weight [in, out] and bias [out], F16,
// both allocated by the caller.
struct Projection {
  ggml_tensor* w = nullptr;
  ggml_tensor* b = nullptr;
};

// prefix + "wp0" (one magnitude per output), prefix + "wp1" (outputs rows of
// `n_in` directions) and the optional prefix + "bias" into `dst`:
// w[o] = g[o] * v[o] / |v[o]| (a zero row stays zero), the bias zero-filled
// past the values the file holds. Every stored type goes through its own
// to-float routine. False when wp0 or wp1 is absent, holds the wrong count,
// or has a type without a float conversion.
bool rebuild_projection(const std::map<std::string, ggml_tensor*>& map, const std::string& prefix, int64_t n_in,
                        int64_t n_out, const Projection& dst, const char* tag);

}  // namespace orvikasr::core_moss
