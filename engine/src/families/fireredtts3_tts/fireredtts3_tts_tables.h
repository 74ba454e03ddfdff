// The FireRedTTS3 context, for the loader and its tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/files/gguf_loader.h"
#include "families/fireredtts3_tts/fireredtts3_tts.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"

namespace orvikasr::fireredtts3 {

struct Hparams {
  uint32_t llm_layers = 28, llm_hidden = 2048, llm_heads = 16, llm_kv_heads = 8, llm_head_dim = 128;
  float llm_rope_theta = 1000000.0f, llm_eps = 1e-6f;
  uint32_t penc_layers = 8, penc_hidden = 1024, penc_heads = 16, penc_unused = 4;
  uint32_t dit_layers = 11, dit_hidden = 1024, dit_heads = 16, dit_unused = 3;
  uint32_t redae_dim = 64, spk_dim = 512, patch_size = 4, n_history = 2;
};

struct RedaeHparams {
  uint32_t audio_patch = 480, sample_rate = 24000, enc_layers = 18, encds_layers = 4, dec_layers = 18;
  uint32_t hidden = 896, heads = 14, kv_heads = 2, head_dim = 128, sliding_window = 64, extra_downsample = 2;
  float rope_theta = 10000.0f, eps = 1e-6f;
};

struct LlmLayer {
  ggml_tensor* t[11] = {};
};
struct Block {
  ggml_tensor* t[21] = {};
};

// The pieces of a newline-separated list (the piece after the last line
// feed counts, so a trailing line feed adds an empty entry).
std::vector<std::string> split_lines(const std::string& s);

}  // namespace orvikasr::fireredtts3

struct fireredtts3_tts_context {
  ggml_backend_ptr main;
  ggml_backend_ptr cpu;
  orvikasr::core_gguf::WeightLoad weights;
  orvikasr::fireredtts3::Hparams hp;
  ggml_tensor* tok_emb = nullptr;
  std::vector<orvikasr::fireredtts3::LlmLayer> llm_layers;
  ggml_tensor* llm_norm = nullptr;
  ggml_tensor* singles_a[7] = {};  // speaker projections, patch-encoder class token and input projection
  std::vector<orvikasr::fireredtts3::Block> penc_blocks;
  ggml_tensor* singles_b[9] = {};  // patch-encoder output, DiT input and time MLP
  std::vector<orvikasr::fireredtts3::Block> dit_blocks;
  ggml_tensor* singles_c[8] = {};  // DiT output, DiT head, stop head
  std::vector<float> stop_w;
  float stop_b = 0.0f;
  std::vector<std::string> vocab;
  std::unordered_map<std::string, int32_t> token_ids;
  std::unordered_map<std::string, int32_t> merge_ranks;
  int32_t sot = -1, eot = -1;
  std::vector<float> prompt_latents;
  int32_t prompt_frames = 0;
  std::vector<float> prompt_spk;
  std::string prompt_text;
  std::string prompt_language = "English";
  // The ReDAE side file: declared after the model's weights, released first.
  orvikasr::core_gguf::WeightLoad redae;
  bool redae_attached = false;
  orvikasr::fireredtts3::RedaeHparams rhp;
  ggml_tensor* redae_singles[17] = {};
  std::vector<orvikasr::fireredtts3::LlmLayer> enc_layers, encds_layers, dec_layers;
  std::vector<float> istft_window;
  std::map<std::string, ggml_tensor*> campp;  // the CAM++ tensors the file has
  bool campp_bound = false;
  fireredtts3_tts_context_params params{};
  std::vector<uint8_t> compute_meta;
  // Declared last, released first.
  ggml_backend_sched_ptr sched;
};
