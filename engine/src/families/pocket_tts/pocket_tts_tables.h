// The Pocket TTS context, its module-index rules and the cache its
// contexts share, for the loader and its tests.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/files/loader_frame.h"
#include "families/pocket_tts/pocket_tts.h"

namespace orvikasr::pocket_tts {

struct Hparams {
  uint32_t d_model = 1024, num_heads = 16, num_layers = 6, hidden_scale = 4, max_period = 10000, latent_dim = 32;
  uint32_t n_bins = 4000, lut_dim = 1024, insert_bos_before_voice = 1;
  uint32_t flow_dim = 512, flow_depth = 6, num_time_conds = 2, freq_embed_size = 256;
  uint32_t sample_rate = 24000, frame_rate_num = 25, frame_rate_den = 2, inner_dim = 32, outer_dim = 512;
  uint32_t channels = 1, seanet_dimension = 512, seanet_n_filters = 64, seanet_n_residual_layers = 1;
  uint32_t seanet_kernel_size = 7, seanet_residual_kernel_size = 3, seanet_last_kernel_size = 3;
  uint32_t seanet_dilation_base = 2, seanet_compress = 2, xfmr_d_model = 512, xfmr_num_heads = 8;
  uint32_t xfmr_num_layers = 2, xfmr_dim_feedforward = 2048, xfmr_context = 250;
  float xfmr_layer_scale_init = 0.01f;
  uint32_t quant_in_dim = 32, quant_out_dim = 512;
  std::vector<uint32_t> seanet_ratios = {6, 5, 4};
  bool has_voice_cloning = false;
};

// The SEANet module indices: the decoder's upsamplers and residual blocks
// by stage and its final convolution; the encoder's residual blocks and
// stage convolutions (over the ratios in reverse) and its final one.
struct SeanetLayout {
  std::vector<uint32_t> upsamplers;
  std::vector<std::vector<uint32_t>> blocks;
  uint32_t final_conv = 2;
};
SeanetLayout decoder_layout(size_t n_stages, uint32_t n_residual);
SeanetLayout encoder_layout(size_t n_stages, uint32_t n_residual);

struct Residual {
  ggml_tensor* t[4] = {};  // block.1.conv w/b, block.3.conv w/b
};
struct Stage {
  ggml_tensor *w = nullptr, *b = nullptr;
  std::vector<Residual> blocks;
  ggml_tensor* baked = nullptr;  // decoder stages: the re-laid-out upsampler
};

// The cache every context shares: entries from a 64-bit key to an array,
// emptied when the last context is freed.
struct SharedCache {
  std::mutex mutex;
  std::unordered_map<uint64_t, std::unique_ptr<std::vector<float>>> entries;
  int32_t users = 0;
};
SharedCache& shared_cache();

// The most layers, blocks or ratios a count may ask for.
inline constexpr uint32_t kMaxCount = 256;

}  // namespace orvikasr::pocket_tts

struct pocket_tts_context {
  pocket_tts_context_params params{};
  int32_t verbosity = 1;
  orvikasr::pocket_tts::Hparams hp;
  std::vector<std::string> tokens;
  std::unordered_map<std::string, int32_t> token_ids;
  std::vector<float> scores;
  int32_t unk_id = 0;
  size_t n_tensors = 0;

  orvikasr::core_frame::FrameCore frame;  // the weights sit on the CPU backend
  ggml_tensor* flow_lm[11] = {};
  std::vector<std::array<ggml_tensor*, 8>> transformer;
  std::vector<std::array<ggml_tensor*, 6>> time_embed;
  std::vector<std::array<ggml_tensor*, 8>> res_blocks;
  ggml_tensor* flow_head[8] = {};
  ggml_tensor *quant_proj = nullptr, *upsample_w = nullptr, *upsample_b = nullptr;
  ggml_tensor *dec_in_proj = nullptr, *dec_out_proj = nullptr, *seanet_init_w = nullptr, *seanet_init_b = nullptr;
  std::vector<std::array<ggml_tensor*, 10>> dec_layers;
  std::vector<orvikasr::pocket_tts::Stage> dec_stages;
  ggml_tensor *seanet_final_w = nullptr, *seanet_final_b = nullptr;
  // Voice cloning.
  ggml_tensor *down_w = nullptr, *down_b = nullptr, *enc_in_proj = nullptr, *enc_out_proj = nullptr;
  std::vector<std::array<ggml_tensor*, 10>> enc_layers;
  ggml_tensor *enc_init_w = nullptr, *enc_init_b = nullptr;
  std::vector<orvikasr::pocket_tts::Stage> enc_stages;
  ggml_tensor *enc_final_w = nullptr, *enc_final_b = nullptr;

  orvikasr::core_frame::UpsampleSet ups;
  std::mt19937 rng;
  bool counted = false;  // a user of the shared cache
};
