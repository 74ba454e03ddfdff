// The OmniVoice context, its audio tokenizer and their tables, for the
// loader and its tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/blocks/dac_residual_unit.h"
#include "core/blocks/llm_layer.h"
#include "core/files/f32_shadows.h"
#include "core/files/frame_store.h"
#include "core/files/loader_frame.h"
#include "families/omnivoice/omnivoice.h"

namespace orvikasr::omnivoice {

struct Hparams {
  uint32_t n_layers = 28;
  uint32_t d_model = 1024;
  uint32_t n_heads = 16;
  uint32_t n_kv_heads = 8;
  uint32_t head_dim = 128;
  uint32_t ff_dim = 3072;
  uint32_t vocab_size = 151676;
  uint32_t max_pos = 40960;
  float rope_theta = 1000000.0f;
  float rms_norm_eps = 1e-6f;
  bool tie_word_embeddings = true;
  uint32_t audio_vocab_size = 1025;
  uint32_t mask_id = 1024;
  uint32_t n_codebooks = 8;
  uint32_t eos_token = 151645;
  uint32_t pad_token = 151643;
  std::vector<std::string> tokens;
  std::vector<std::string> merges;
  std::vector<std::string> special_names;
};

struct Globals {
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* audio_embd = nullptr;
  ggml_tensor* audio_output = nullptr;
};

using Layer = core_llm::Layer;

// ---------------------------------------------------------------- tokenizer

// The tokenizer's fixed shape (its file carries no keys).
struct TokenizerShape {
  int32_t n_quantizers = 8;
  int32_t codebook_size = 1024, codebook_dim = 64, quant_in = 1024, quant_mid = 256, quant_out = 1024;
  int32_t n_dec_blocks = 5;
  int32_t dec_factors[5] = {8, 5, 4, 2, 3};
  int32_t dec_widths[6] = {1024, 512, 256, 128, 64, 32};
  int32_t hop = 960, sample_rate = 24000;
  int32_t enc_factors[5] = {8, 5, 4, 2, 3};
  int32_t enc_widths[6] = {64, 128, 256, 512, 1024, 2048};
  int32_t sem_blocks = 12, sem_width = 768, sem_heads = 12, sem_ff = 3072;
  int32_t sem_conv_layers = 7;
  int32_t sem_kernels[7] = {10, 3, 3, 3, 3, 2, 2};
  int32_t sem_strides[7] = {5, 2, 2, 2, 2, 2, 2};
  int32_t sem_rate = 16000, sem_extra = 2;
  float sem_eps = 1e-5f;
  int32_t sem_conv_blocks = 2;
};

struct Quantizer {
  ggml_tensor* embed = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
  ggml_tensor* in_w = nullptr;
  ggml_tensor* in_b = nullptr;
};

using ResUnit = core_dac::ResidualUnit;

struct CodecBlock {
  ggml_tensor* snake = nullptr;
  ggml_tensor* conv_w = nullptr;  // conv_t1 in the decoder, conv1 in the encoder
  ggml_tensor* conv_b = nullptr;
  ResUnit units[3];
};

struct SemConv {
  ggml_tensor* conv = nullptr;
  ggml_tensor* ln_w = nullptr;
  ggml_tensor* ln_b = nullptr;
};

struct SemBlock {
  ggml_tensor* q_w = nullptr;
  ggml_tensor* q_b = nullptr;
  ggml_tensor* k_w = nullptr;
  ggml_tensor* k_b = nullptr;
  ggml_tensor* v_w = nullptr;
  ggml_tensor* v_b = nullptr;
  ggml_tensor* o_w = nullptr;
  ggml_tensor* o_b = nullptr;
  ggml_tensor* ln_w = nullptr;
  ggml_tensor* ln_b = nullptr;
  ggml_tensor* fc1_w = nullptr;
  ggml_tensor* fc1_b = nullptr;
  ggml_tensor* fc2_w = nullptr;
  ggml_tensor* fc2_b = nullptr;
  ggml_tensor* ffn_ln_w = nullptr;
  ggml_tensor* ffn_ln_b = nullptr;
};

// Two residual units of which only the convolutions are bound, then the
// block's own convolution.
struct SemConvBlock {
  ggml_tensor* unit0_conv1 = nullptr;
  ggml_tensor* unit0_conv2 = nullptr;
  ggml_tensor* unit1_conv1 = nullptr;
  ggml_tensor* unit1_conv2 = nullptr;
  ggml_tensor* conv_w = nullptr;
  ggml_tensor* conv_b = nullptr;
};

struct TokenizerGlobals {
  ggml_tensor* fc2_w = nullptr;
  ggml_tensor* fc2_b = nullptr;
  ggml_tensor* fc_w = nullptr;
  ggml_tensor* fc_b = nullptr;
  ggml_tensor* dec_conv1_w = nullptr;
  ggml_tensor* dec_conv1_b = nullptr;
  ggml_tensor* dec_snake1 = nullptr;
  ggml_tensor* dec_conv2_w = nullptr;
  ggml_tensor* dec_conv2_b = nullptr;
  ggml_tensor* enc_conv1_w = nullptr;
  ggml_tensor* enc_conv1_b = nullptr;
  ggml_tensor* enc_snake1 = nullptr;
  ggml_tensor* enc_conv2_w = nullptr;
  ggml_tensor* enc_conv2_b = nullptr;
  ggml_tensor* sem_feat_ln_w = nullptr;
  ggml_tensor* sem_feat_ln_b = nullptr;
  ggml_tensor* sem_feat_proj_w = nullptr;
  ggml_tensor* sem_feat_proj_b = nullptr;
  ggml_tensor* sem_pos_conv_g = nullptr;
  ggml_tensor* sem_pos_conv_v = nullptr;
  ggml_tensor* sem_pos_conv_b = nullptr;
  ggml_tensor* sem_enc_ln_w = nullptr;
  ggml_tensor* sem_enc_ln_b = nullptr;
  ggml_tensor* enc_sem_conv = nullptr;
};

// One loaded tokenizer: its backend, its weights and their F32 copies
// (declared in the reverse of their release order).
struct Tokenizer {
  ggml_backend_ptr backend;
  core_frame::OwnFile file;
  core_weights::F32ShadowCache shadow;
  TokenizerGlobals g;
  std::vector<Quantizer> quantizers;
  std::vector<CodecBlock> dec_blocks;
  std::vector<CodecBlock> enc_blocks;
  std::vector<SemConv> sem_convs;
  std::vector<SemBlock> sem_blocks;
  std::vector<SemConvBlock> sem_conv_blocks;
};

const std::vector<core_frame::KeyRow<Hparams>>& key_table();
const std::vector<core_frame::TensorRow<Globals>>& global_table();
const std::vector<core_frame::TensorRow<Layer>>& layer_table();

// Every tokenizer tensor name, indices filled in (for the sweep).
std::vector<core_frame::RowInfo> tokenizer_rows();
// The 37 decoder convolutions that get F32 copies.
std::vector<ggml_tensor*> shadow_list(const Tokenizer& t);

// Whether the tokenizer asks for a GPU backend: only with use_gpu; the
// switch's value beginning with '0' keeps the CPU; unset or empty asks only
// when the main backend is a CUDA one; any other value asks.
bool codec_wants_gpu(bool use_gpu, const char* codec_gpu_switch, const char* main_backend_name);

}  // namespace orvikasr::omnivoice

struct omnivoice_context {
  int32_t n_threads = 4;
  int32_t verbosity = 1;
  bool use_gpu = false;
  bool flash_attn = false;
  int32_t num_steps = 32;
  float guidance = 2.0f;
  float class_temp = 0.0f;
  float pos_temp = 5.0f;
  float synth_f1 = 5.0f;
  float synth_f2 = 0.1f;
  int64_t seed = 42;
  orvikasr::omnivoice::Hparams hp;
  std::vector<float> codebook_weights = {8, 8, 6, 6, 4, 4, 2, 2};
  std::vector<std::string> tokens;
  std::unordered_map<std::string, int32_t> token_ids;
  std::unordered_map<std::string, int32_t> merge_ranks;
  std::unordered_map<std::string, int32_t> special_ids;
  orvikasr::omnivoice::TokenizerShape shape;
  std::string tokenizer_path;
  bool tokenizer_loaded = false;
  // Released after the model's weights (declared before them).
  std::unique_ptr<orvikasr::omnivoice::Tokenizer> tokenizer;
  ggml_backend_ptr backend;
  orvikasr::core_frame::OwnFile weights;
  orvikasr::omnivoice::Globals g;
  std::vector<orvikasr::omnivoice::Layer> layers;
};
