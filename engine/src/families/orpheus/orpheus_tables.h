// The Orpheus context and its tables, for the loader and its tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/blocks/llm_layer.h"
#include "core/files/loader_frame.h"
#include "families/orpheus/orpheus.h"

namespace orvikasr::orpheus {

struct Hparams {
  uint32_t n_layers = 28;
  uint32_t d_model = 3072;
  uint32_t n_heads = 24;
  uint32_t n_kv_heads = 8;
  uint32_t head_dim = 128;
  uint32_t ff_dim = 8192;
  uint32_t vocab_size = 156938;
  uint32_t max_pos = 131072;
  float rope_theta = 500000.0f;
  float rms_norm_eps = 1e-5f;
  uint32_t audio_start_token = 128259;
  uint32_t audio_pre_end_token = 128009;
  uint32_t audio_end_a_token = 128260;
  uint32_t audio_end_b_token = 128261;
  uint32_t audio_end_token = 128257;
  uint32_t custom_token_offset = 128266;
  uint32_t custom_token_count = 28672;
  uint32_t super_frame_slots = 7;
  uint32_t codebook_count = 3;
  uint32_t codebook_size = 4096;
  std::string variant = "fixed_speaker";
  std::vector<std::string> speakers;
  std::vector<std::string> tokens;
  std::vector<std::string> merges;
};

struct Globals {
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* output = nullptr;  // the token embedding when the file has none
};

using Layer = core_llm::Layer;  // no query or key norms

const std::vector<core_frame::KeyRow<Hparams>>& key_table();
const std::vector<core_frame::TensorRow<Globals>>& global_table();
const std::vector<core_frame::TensorRow<Layer>>& layer_table();

inline constexpr int64_t kBuiltinSeed = static_cast<int64_t>(0xDEADBEEFCAFEBABEull);

}  // namespace orvikasr::orpheus

// What a SNAC decoder owns; only its release is part of this build.
struct snac_decoder {
  orvikasr::core_frame::FrameCore frame;
  std::vector<float> host;
};

namespace orvikasr::orpheus {
struct SnacRelease {
  void operator()(snac_decoder* d) const { snac_decoder_free(d); }
};
}  // namespace orvikasr::orpheus

struct orpheus_context {
  orpheus_context_params params{};
  orvikasr::orpheus::Hparams hp;
  int64_t seed = 0;
  std::unordered_map<std::string, int32_t> token_ids;
  std::unordered_map<std::string, int32_t> merge_ranks;
  int32_t default_speaker = -1;
  std::string codec_path;
  orvikasr::core_frame::FrameCore frame;
  orvikasr::orpheus::Globals g;
  std::vector<orvikasr::orpheus::Layer> layers;
  // Declared after the frame: released before it.
  std::unique_ptr<snac_decoder, orvikasr::orpheus::SnacRelease> snac;
};
