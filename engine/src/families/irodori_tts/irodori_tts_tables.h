// The Irodori TTS context and its codec, for the loader and its tests.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/blocks/dac_residual_unit.h"
#include "core/files/f32_shadows.h"
#include "core/files/gguf_loader.h"
#include "families/irodori_tts/irodori_tts.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"

namespace orvikasr::irodori_tts {

struct Hparams {
  int32_t latent_dim = 128, latent_patch = 1, model_dim = 2048, num_layers = 24, num_heads = 16;
  float mlp_ratio = 2.875f;
  int32_t text_dim = 1280, text_layers = 14, text_heads = 10;
  float text_mlp_ratio = 2.6f;
  int32_t text_vocab = 102400, speaker_dim = 1280, speaker_layers = 14, speaker_heads = 10;
  float speaker_mlp_ratio = 2.6f;
  int32_t speaker_patch = 1, timestep_dim = 512, adaln_rank = 256;
  float norm_eps = 1e-5f;
  int32_t use_duration = 1, duration_aux_dim = 14, duration_hidden = 1024, duration_layers = 3, ode_steps = 40;
  float cfg_text = 3.0f, cfg_speaker = 5.0f;
  int32_t sample_rate = 48000, codec_hop = 1920, use_caption = 0;
  int32_t caption_dim = 512, caption_layers = 10, caption_heads = 8;
  float caption_mlp_ratio = 2.6f;
  int32_t caption_vocab = 99574;
  float cfg_caption = 3.0f;
};

// Reads every key (the caption group only when captions are used) and
// checks its range; false after a line naming the first refused key.
bool read_hparams(const gguf_context* g, Hparams& hp);

struct EncoderLayer {
  ggml_tensor* t[12] = {};
};
struct DitBlock {
  ggml_tensor* t[34] = {};  // 0-12 attention (11, 12: caption keys and values), 13-21 and 22-30 modulations, 31-33 MLP
};
struct DurationBlock {
  ggml_tensor* t[8] = {};
};

}  // namespace orvikasr::irodori_tts

namespace orvikasr::irodori_codec {

using Unit = core_dac::ResidualUnit;
struct DecoderBlock {
  ggml_tensor* alpha = nullptr;
  ggml_tensor* tconv_w = nullptr;
  ggml_tensor* tconv_b = nullptr;
  Unit units[3];  // indices 4, 5, 8
};
struct EncoderBlock {
  Unit units[3];
  ggml_tensor* down_alpha = nullptr;
  ggml_tensor* down_w = nullptr;
  ggml_tensor* down_b = nullptr;
};

inline constexpr int32_t kMaxDecoderBlocks = 4;

struct Codec {
  core_gguf::WeightLoad weights;
  ggml_tensor* out_proj_w = nullptr;
  ggml_tensor* out_proj_b = nullptr;
  int32_t latent_dim = 1024, decoder_dim = 1536, sample_rate = 44100, hop_length = 512, n_decoder_blocks = 4;
  std::array<int32_t, 4> strides{8, 8, 4, 2};
  std::array<int32_t, 5> channels{1536, 768, 384, 192, 96};
  std::array<int32_t, 3> dilations{1, 3, 9};
  ggml_tensor* in_conv_w = nullptr;
  ggml_tensor* in_conv_b = nullptr;
  DecoderBlock blocks[5];
  ggml_tensor* pre[3] = {};
  bool encoder = false;
  int32_t encoder_dim = 64;
  std::vector<int32_t> encoder_strides;
  ggml_tensor* enc_in_w = nullptr;
  ggml_tensor* enc_in_b = nullptr;
  std::vector<EncoderBlock> enc_blocks;
  ggml_tensor* enc_out[3] = {};
  ggml_tensor* enc_proj_w = nullptr;
  ggml_tensor* enc_proj_b = nullptr;
  // Declared last: its copies go before the weights.
  core_weights::F32ShadowCache shadow;
};

// The widths of the decoder stages for a decoder width: dim / 1, 2, 4, 8, 16.
std::array<int32_t, 5> channel_widths(int32_t decoder_dim);

}  // namespace orvikasr::irodori_codec

struct irodori_tts_context {
  orvikasr::irodori_tts::Hparams hp;
  ggml_tensor* text_emb = nullptr;
  std::vector<orvikasr::irodori_tts::EncoderLayer> text_layers;
  ggml_tensor* text_norm = nullptr;
  ggml_tensor* cap_emb = nullptr;
  std::vector<orvikasr::irodori_tts::EncoderLayer> cap_layers;
  ggml_tensor* cap_norm = nullptr;
  ggml_tensor* spk_in_w = nullptr;
  ggml_tensor* spk_in_b = nullptr;
  std::vector<orvikasr::irodori_tts::EncoderLayer> spk_layers;
  ggml_tensor* spk_norm = nullptr;
  ggml_tensor* cond[3] = {};
  ggml_tensor* latent[5] = {};  // in_proj w, b, out_norm, out_proj w, b
  std::vector<orvikasr::irodori_tts::DitBlock> blocks;
  ggml_tensor* dur[4] = {};  // input_proj w, b, null_speaker, null_caption
  std::vector<orvikasr::irodori_tts::DurationBlock> dur_blocks;
  ggml_tensor* dur_out[3] = {};
  ggml_backend_ptr cpu;
  ggml_backend_ptr gpu;  // the main backend when it is not the CPU backend
  ggml_backend_t main = nullptr;
  ggml_backend_t codec_backend = nullptr;  // main or cpu, never owned
  orvikasr::core_gguf::WeightLoad weights;
  std::vector<std::string> vocab;
  std::unordered_map<std::string, int32_t> token_ids;
  std::vector<float> scores;
  std::unordered_map<std::string, int32_t> merge_ranks;
  bool bpe = false;
  int32_t bos_id = -1;
  int32_t pad_id = -1;
  std::vector<int32_t> byte_tokens;
  int32_t param_i32_0 = 0, n_steps = 40;
  float cfg_scale_text = 3.0f, cfg_scale_speaker = 5.0f, cfg_scale_caption = 3.0f;
  float param_f32_0 = 1.0f, param_f32_1 = 1.0f, param_f32_2 = 30.0f;
  int32_t verbosity = 1, n_threads = 4;
  // Borrows the codec backend: declared last, released first.
  std::unique_ptr<orvikasr::irodori_codec::Codec> codec;
};
