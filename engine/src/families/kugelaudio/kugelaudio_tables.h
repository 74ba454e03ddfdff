// The KugelAudio context, for the loader and its tests.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/files/loader_frame.h"
#include "families/kugelaudio/kugelaudio.h"
#include "ggml-alloc.h"

namespace orvikasr::kugelaudio {

struct Hparams {
  uint32_t d_lm = 3584, n_lm_layers = 28, n_heads = 28, n_kv_heads = 4, d_ffn = 18944, vocab_size = 152064;
  uint32_t head_dim = 128;
  float rope_theta = 1000000.0f, rms_norm_eps = 1e-6f;
  uint32_t vae_dim_acoustic = 64, vae_dim_semantic = 128, head_layers = 4;
  float head_ffn_ratio = 3.0f;
  uint32_t latent_size = 64, ddpm_num_steps = 1000, ddpm_inference_steps = 20;
  float diff_norm_eps = 1e-5f;
  uint32_t n_decoder_stages = 7, dec_n_filters = 32, total_upsample = 3200;
  float at_norm_eps = 1e-5f;
  uint32_t has_encoders = 0, speech_start_id = 151652, speech_end_id = 151653, speech_diffusion_id = 151654;
  uint32_t eos_token_id = 151643;
};

// The most entries a ratio or depth list may hold.
inline constexpr size_t kMaxListEntries = 64;

}  // namespace orvikasr::kugelaudio

struct kugelaudio_context {
  kugelaudio_context_params params{};
  orvikasr::kugelaudio::Hparams hp;
  std::vector<int32_t> decoder_ratios = {8, 5, 5, 4, 2, 2}, decoder_depths = {8, 3, 3, 3, 3, 3, 3};
  std::vector<int32_t> encoder_ratios = {8, 5, 5, 4, 2, 2}, encoder_depths = {3, 3, 3, 3, 3, 3, 8};
  std::vector<std::string> tokens;
  float speech_scaling_factor = 1.0f, speech_bias_factor = 0.0f;
  std::mt19937 rng;

  orvikasr::core_frame::FrameCore frame;  // the main backend and a separate CPU backend
  ggml_gallocr_ptr galloc;
  orvikasr::core_frame::UpsampleSet ups;  // one slot per decoder ratio
};
