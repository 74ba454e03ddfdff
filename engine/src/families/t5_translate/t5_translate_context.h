// The T5 translation context as the loader fills it.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

#include "core/files/loader_frame.h"
#include "families/t5_translate/t5_translate.h"
#include "ggml-cpp.h"

namespace orvikasr::t5_translate {

// Values used when the file has no matching key. The integer fields are uint32_t because
// read_metadata hands their addresses to the 32-bit key reader.
struct Hparams {
  uint32_t vocab_size = 256000;
  uint32_t d_model = 1024;
  uint32_t d_kv = 128;
  uint32_t d_ff = 8192;
  uint32_t n_heads = 16;
  uint32_t enc_layers = 32;
  uint32_t dec_layers = 32;
  uint32_t rel_buckets = 32;
  uint32_t rel_max_distance = 128;
  uint32_t tie_word_embeddings = 0;
  uint32_t eos = 2;
  uint32_t pad = 1;
  uint32_t decoder_start = 0;
  std::string feed_forward_proj = "gated-gelu";
  float layer_norm_epsilon = 1e-6f;
};

}  // namespace orvikasr::t5_translate

struct t5_translate_context {
  t5_translate_context_params params{};
  orvikasr::t5_translate::Hparams hp;
  std::vector<std::string> tokens;
  // Text to id, the reverse of `tokens`; for a repeated text it holds the last id.
  std::map<std::string, int32_t> token_index;
  std::vector<float> scores;
  int32_t eos_id = 2;
  int32_t unk_id = 2;
  orvikasr::core_frame::FrameCore frame;  // backends, weights, scheduler, compute meta
  ggml_tensor* embed = nullptr;
  ggml_tensor* output = nullptr;  // null when tied
  ggml_tensor* enc_final = nullptr;
  ggml_tensor* dec_final = nullptr;
  // Taken from the stack-wide name, else from block 0 of the same stack; null when the file has
  // neither.
  ggml_tensor* enc_rel_bias = nullptr;
  ggml_tensor* dec_rel_bias = nullptr;
  // One row per layer, with slots in the order of kEnc in the loader.
  std::vector<std::array<ggml_tensor*, 9>> enc;
  // The same for the decoder, in the order of kDec.
  std::vector<std::array<ggml_tensor*, 14>> dec;
};
