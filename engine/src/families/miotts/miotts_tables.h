// The MioTTS context and its tables, for the loader and its tests.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/blocks/llm_layer.h"
#include "core/files/frame_store.h"
#include "core/files/loader_frame.h"
#include "families/miotts/miotts.h"

namespace orvikasr::miotts {

// Declares the record that a loaded speech model lives in and the tables that fill it. Each table
// is typed by the struct it serves, so a row leads from a name in the model file to one member:
// key rows fill Hparams, tensor rows fill the global, layer and block structs. One layer table
// covers every layer of its kind, and the context's vectors hold one struct per layer. The tensor
// members are plain pointers that start null and own nothing.
inline constexpr int32_t kKvPositions = 4096;

// The defaults agree with one another, so change them together. They describe the 24 kHz codec.
struct Hparams {
  uint32_t n_layers = 28;
  uint32_t n_heads = 16;
  uint32_t n_kv_heads = 8;
  uint32_t d_model = 1024;
  uint32_t ff_dim = 3072;
  uint32_t vocab_size = 164480;
  // With the default width and heads the derived value is 1024 / 16 = 64.
  uint32_t head_dim = 0;  // d_model / n_heads unless the file gives it
  uint32_t context_length = 32768;
  float rope_theta = 1000000.0f;
  float rms_norm_eps = 1e-6f;
  // The default range spans 164469 - 151669 = 12800 ids, one for each entry of the default
  // codebook, when the end is read as exclusive.
  uint32_t speech_token_start = 151669;
  uint32_t speech_token_end = 164469;
  uint32_t eos_token = 151645;
  uint32_t sample_rate = 24000;
  uint32_t frame_rate = 25;
  uint32_t n_fft = 1920;
  // At 24000 samples per second a hop of 480 gives 50 spectrum frames per second, two for each of
  // the 25 frames of frame_rate; the window of 1920 covers four hops.
  uint32_t hop_length = 480;
  uint32_t codebook_size = 12800;
  uint32_t global_dim = 128;
  uint32_t wave_dim = 512;
  uint32_t prenet_layers = 6;
  uint32_t decoder_layers = 8;
  std::vector<std::string> tokens;
  std::vector<std::string> merges;
};
// The product 8 * 8 * 8 * 5 * 5 = 12800 equals the default codebook_size. The levels are fixed
// here while that size is an Hparams member, so the two have to be kept in agreement.
inline constexpr int32_t kFsqLevels[5] = {8, 8, 8, 5, 5};

using LlmLayer = core_llm::Layer;

// Prenet layers fill the plain norms, decoder layers the conditioning ones.
struct WaveLayer {
  ggml_tensor* attn_norm_w = nullptr;
  ggml_tensor* attn_norm_b = nullptr;
  ggml_tensor* wq = nullptr;
  ggml_tensor* wk = nullptr;
  ggml_tensor* wv = nullptr;
  ggml_tensor* wo = nullptr;
  ggml_tensor* ffn_norm_w = nullptr;
  ggml_tensor* ffn_norm_b = nullptr;
  ggml_tensor* w1 = nullptr;
  ggml_tensor* w2 = nullptr;
  ggml_tensor* w3 = nullptr;
  ggml_tensor* attn_cond_w = nullptr;
  ggml_tensor* attn_cond_b = nullptr;
  ggml_tensor* ffn_cond_w = nullptr;
  ggml_tensor* ffn_cond_b = nullptr;
};

// One record serves the prior net, the post net and the upsampler's residual blocks, which differ
// only in their tensor names; conv_block_table takes that difference as its prefix.
struct ConvBlock {
  ggml_tensor* norm1_w = nullptr;
  ggml_tensor* norm1_b = nullptr;
  ggml_tensor* conv1_w = nullptr;
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* norm2_w = nullptr;
  ggml_tensor* norm2_b = nullptr;
  ggml_tensor* conv2_w = nullptr;
  ggml_tensor* conv2_b = nullptr;
};

struct UpsampleLayer {
  ggml_tensor* w = nullptr;
  ggml_tensor* b = nullptr;
  ggml_tensor* alpha = nullptr;
  ggml_tensor* beta = nullptr;
};

// Tensors that occur once per model. Because output may be the same pointer as token_embd, the two
// must not be counted or released as separate tensors.
struct Globals {
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* output = nullptr;  // the token embedding when the file has none
  ggml_tensor* fsq_w = nullptr;
  ggml_tensor* fsq_b = nullptr;
  ggml_tensor* prenet_norm_w = nullptr;
  ggml_tensor* prenet_norm_b = nullptr;
  ggml_tensor* prenet_out_w = nullptr;
  ggml_tensor* prenet_out_b = nullptr;
  ggml_tensor* dec_norm_cond_w = nullptr;
  ggml_tensor* dec_norm_cond_b = nullptr;
  ggml_tensor* conv_up_w = nullptr;
  ggml_tensor* conv_up_b = nullptr;
  ggml_tensor* istft_w = nullptr;
  ggml_tensor* istft_b = nullptr;
};

struct UpsamplerEnds {
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
  ggml_tensor* snake_alpha = nullptr;
  ggml_tensor* snake_beta = nullptr;
};

const std::vector<core_frame::KeyRow<Hparams>>& key_table();
const std::vector<core_frame::TensorRow<Globals>>& global_table();
const std::vector<core_frame::TensorRow<LlmLayer>>& llm_layer_table();
const std::vector<core_frame::TensorRow<WaveLayer>>& prenet_layer_table();
const std::vector<core_frame::TensorRow<WaveLayer>>& decoder_layer_table();
// "codec.<net>.blocks.%d.<part>" for the prior and post nets, the upsampler's
// "codec.wave_upsampler.resnet_blocks.%d.<part>".
std::vector<core_frame::TensorRow<ConvBlock>> conv_block_table(const char* prefix);
const std::vector<core_frame::TensorRow<UpsampleLayer>>& upsample_layer_table();
const std::vector<core_frame::TensorRow<UpsamplerEnds>>& upsampler_ends_table();

// The tokenizer.json scanner's decoders (vocabulary keys and merge parts).
std::string decode_vocab_key(const std::string& raw);
std::string decode_merge_part(const std::string& raw);

}  // namespace orvikasr::miotts

// Members are destroyed in reverse order of declaration, so their order here is part of the
// release logic and a new owning member needs its place chosen with care.
struct miotts_context {
  miotts_context_params params{};
  orvikasr::miotts::Hparams hp;
  orvikasr::core_frame::FrameCore frame;  // backends, scheduler, compute meta
  orvikasr::core_frame::OwnFile weights;  // declared after the frame: released before the backends
  orvikasr::miotts::Globals g;
  std::vector<orvikasr::miotts::LlmLayer> layers;
  std::vector<orvikasr::miotts::WaveLayer> prenet;
  std::vector<orvikasr::miotts::WaveLayer> decoder;
  std::vector<orvikasr::miotts::ConvBlock> prior_net;  // two blocks
  std::vector<orvikasr::miotts::ConvBlock> post_net;   // two blocks
  bool has_upsampler = false;
  std::vector<orvikasr::miotts::UpsampleLayer> upsample;     // two layers
  std::vector<orvikasr::miotts::ConvBlock> upsample_blocks;  // two blocks
  orvikasr::miotts::UpsamplerEnds upsampler;
  orvikasr::core_frame::KvPair kv;
  std::vector<float> global_vec;
  std::vector<std::string> vocab;
  std::unordered_map<std::string, int32_t> token_to_id;
  // Byte-level BPE joins the adjacent pair with the lowest rank first, so the order of the merges
  // list carries meaning and must survive loading.
  std::unordered_map<std::string, int32_t> merge_rank;
  bool tokenizer_loaded = false;
  std::string tokenizer_path;
};
