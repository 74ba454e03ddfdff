// The Bark context and its tables, for the loader and its tests.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/blocks/gpt2_layer.h"
#include "core/files/loader_frame.h"
#include "families/bark/bark.h"

namespace orvikasr::bark {

// One shape serves the text, coarse and fine models, and the defaults stand for any of them whose
// keys are not read. The width is shared among the heads, so 768 over 12 heads gives 64 each. The
// two code counts matter to the fine model alone.
struct Gpt {
  uint32_t n_layer = 12, n_head = 12, n_embd = 768, block_size = 1024;
  uint32_t input_vocab = 10048, output_vocab = 10048, n_codes_total = 8, n_codes_given = 1;
};

// These defaults are also what a context runs with when the metadata cannot be opened, since
// read_metadata treats that as success. The tokens are then empty and no vocabulary is built.
struct Hparams {
  Gpt text, coarse, fine;
  uint32_t sample_rate = 24000;
  uint32_t semantic_vocab = 10000;
  uint32_t codebook_size = 1024;
  uint32_t n_coarse_codebooks = 2;
  uint32_t n_fine_codebooks = 8;
  uint32_t text_encoding_offset = 10048;
  uint32_t semantic_pad = 10000;
  uint32_t text_pad = 129595;
  uint32_t semantic_infer = 129599;
  uint32_t coarse_semantic_pad = 12048;
  uint32_t coarse_infer = 12050;
  std::vector<std::string> tokens;
};

// The pointers do not own their tensors. After bind_gpt, output is either the model's own head or
// the same tensor as token_embd; output_norm_b may be null. In the fine model both token_embd and
// output stay null.
struct GptGlobals {
  ggml_tensor *token_embd = nullptr, *pos_embd = nullptr, *output_norm_w = nullptr, *output_norm_b = nullptr,
              *output = nullptr;
};

using Layer = core_gpt2::Layer;

// Wraps a single pointer so that numbered tensors, such as the fine embeddings or the quantizers,
// can be bound like layers, with one element per index.
struct Indexed {
  ggml_tensor* t = nullptr;
};

struct DecoderEnds {
  ggml_tensor *in_g = nullptr, *in_v = nullptr, *in_b = nullptr;
  ggml_tensor *out_g = nullptr, *out_v = nullptr, *out_b = nullptr;
};

struct Lstm {
  ggml_tensor *w_ih = nullptr, *w_hh = nullptr, *b_ih = nullptr, *b_hh = nullptr;
};

// One upsampling step of the decoder: a transposed convolution and a residual block made of two
// convolutions and a shortcut. The suffixes g, v and b stand for magnitude, direction and bias;
// the biases are optional, so check them for null before use.
struct Stage {
  ggml_tensor *convtr_g = nullptr, *convtr_v = nullptr, *convtr_b = nullptr;
  ggml_tensor *block1_g = nullptr, *block1_v = nullptr, *block1_b = nullptr;
  ggml_tensor *block3_g = nullptr, *block3_v = nullptr, *block3_b = nullptr;
  ggml_tensor *shortcut_g = nullptr, *shortcut_v = nullptr, *shortcut_b = nullptr;
};

// These counts are part of the code, not of the file: changing one changes which tensor names
// bind_encodec looks for.
inline constexpr int32_t kQuantizers = 8;
inline constexpr int32_t kLstmLayers = 2;
inline constexpr int32_t kStages = 4;

const std::vector<core_frame::KeyRow<Hparams>>& key_table();
// The keys of one GPT model under "bark.text.", "bark.coarse." or "bark.fine.".
const std::vector<core_frame::KeyRow<Gpt>>& gpt_key_table(const char* model);
// P is "text" or "coarse".
const std::vector<core_frame::TensorRow<GptGlobals>>& gpt_global_table(const char* p);
// Takes "fine" as well as the two names accepted by gpt_global_table.
const std::vector<core_frame::TensorRow<Layer>>& layer_table(const char* p);
const std::vector<core_frame::TensorRow<GptGlobals>>& fine_global_table();
const std::vector<core_frame::TensorRow<Indexed>>& fine_embd_table();
const std::vector<core_frame::TensorRow<Indexed>>& fine_head_table();
const std::vector<core_frame::TensorRow<Indexed>>& quantizer_table();
const std::vector<core_frame::TensorRow<DecoderEnds>>& decoder_ends_table();
const std::vector<core_frame::TensorRow<Lstm>>& lstm_table();
// The argument runs from 0 to 3 and is not checked.
const std::vector<core_frame::TensorRow<Stage>>& stage_table(int32_t stage);

}  // namespace orvikasr::bark

// The frame holds the weights that the pointers in the GPT, LSTM, stage and quantizer structures
// refer to, so those are valid only as long as the frame keeps its weight set. Their vectors are
// sized from hp, or from the fixed counts for the codec, and must not be indexed past that.
struct bark_context {
  bark_context_params params{};
  int32_t n_threads = 4;
  orvikasr::bark::Hparams hp;
  std::unordered_map<std::string, int32_t> vocab;
  int32_t unk_id = 100, cls_id = 101, sep_id = 102;
  // Meaningful only when has_vocab is true; without a vocabulary it stays false without saying
  // anything about the model.
  bool uncased = false;
  bool has_vocab = false;
  std::mt19937_64 rng;
  int32_t lstm_layers = orvikasr::bark::kLstmLayers;
  bool encodec_bound = false;
  orvikasr::core_frame::FrameCore frame;
  orvikasr::bark::GptGlobals text, coarse, fine;
  std::vector<orvikasr::bark::Layer> text_layers, coarse_layers, fine_layers;
  std::vector<orvikasr::bark::Indexed> fine_embd, fine_heads, quantizers;
  orvikasr::bark::DecoderEnds dec;
  std::vector<orvikasr::bark::Lstm> lstm;
  std::vector<orvikasr::bark::Stage> stages;
};
