// The BERT text encoder: a BERT-base-style encoder (word, position and
// token-type embeddings, post-norm self-attention layers) with its
// WordPiece vocabulary, resident on a CPU backend of its own. Text-to-speech
// families that condition on BERT states own one (MeloTTS).
//
// C entry points: `bert_encoder_init` (path, thread count) gives a context
// or null after a message; `bert_encoder_free` accepts null.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
#include <map>
#include <string>
#include <vector>

#include "core/blocks/text_encoder.h"
#include "core/files/loader_frame.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct bert_encoder_context;

struct bert_encoder_context* bert_encoder_init(const char* path, int n_threads);
void bert_encoder_free(struct bert_encoder_context* ctx);

#ifdef __cplusplus
}

namespace orvikasr::bert_encoder {

struct Hparams {
  uint32_t n_layers = 10;
  uint32_t hidden = 768;
  uint32_t n_heads = 12;
  uint32_t intermediate = 3072;
  uint32_t vocab_size = 30522;
  uint32_t max_positions = 512;
  float eps = 1e-12f;
  std::string vocab_json = "{}";
};

struct Globals {
  ggml_tensor* word = nullptr;
  ggml_tensor* position = nullptr;
  ggml_tensor* token_type = nullptr;
  ggml_tensor* norm_w = nullptr;
  ggml_tensor* norm_b = nullptr;
};

const std::vector<core_frame::KeyRow<Hparams>>& key_table();
const std::vector<core_frame::TensorRow<Globals>>& global_table();
const std::vector<core_frame::TensorRow<core_text_encoder::PostNormLayer>>& layer_table();

// The vocabulary text: a JSON object of token text to integer id, read as
// far as it is well formed; ids beyond the int32 range saturate.
std::map<std::string, int32_t> read_vocab(const std::string& json);

// The last layer's states of one id sequence (ids.size() x hidden floats,
// token-major), positions from 0 and token types 0. False after a message
// when the model cannot encode it (a missing or misshapen tensor, an id
// outside the table, more ids than positions).
bool encode(bert_encoder_context* ctx, const std::vector<int32_t>& ids, std::vector<float>& out);

}  // namespace orvikasr::bert_encoder

struct bert_encoder_context {
  orvikasr::bert_encoder::Hparams hp;
  uint32_t head_dim = 0;
  orvikasr::bert_encoder::Globals g;
  std::vector<orvikasr::core_text_encoder::PostNormLayer> layers;
  std::map<std::string, int32_t> vocab;
  int32_t cls_id = 101;
  int32_t sep_id = 102;
  int32_t unk_id = 100;
  int32_t n_threads = 4;
  orvikasr::core_frame::FrameCore frame;
};
#endif
