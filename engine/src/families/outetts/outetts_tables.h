// The OuteTTS context and its tables, for the loader and its tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/blocks/llm_layer.h"
#include "core/files/loader_frame.h"
#include "families/outetts/outetts.h"

namespace orvikasr::outetts {

struct Hparams {
  uint32_t n_layers = 16;
  uint32_t d_model = 2048;
  uint32_t n_heads = 16;
  uint32_t n_kv_heads = 16;
  uint32_t head_dim = 128;
  uint32_t ff_dim = 8192;
  uint32_t vocab_size = 57344;
  uint32_t max_pos = 4096;
  float rope_theta = 10000.0f;
  float rms_norm_eps = 1e-5f;
  uint32_t im_start_token = 0;
  uint32_t im_end_token = 0;
  uint32_t text_start_token = 0;
  uint32_t text_end_token = 0;
  uint32_t audio_start_token = 0;
  uint32_t audio_end_token = 0;
  uint32_t space_token = 0;
  uint32_t audio_token_offset = 0;
  uint32_t audio_token_count = 4100;
  uint32_t codebook_size = 4096;
  uint32_t sample_rate = 24000;
  std::vector<std::string> tokens;
  std::vector<std::string> merges;
};

struct Globals {
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* output = nullptr;  // the token embedding when the file has none
};

// The talker's layer as the file holds it: its norms are not bound.
using Layer = core_llm::Layer;

const std::vector<core_frame::KeyRow<Hparams>>& key_table();
const std::vector<core_frame::TensorRow<Globals>>& global_table();
const std::vector<core_frame::TensorRow<Layer>>& layer_table();

inline constexpr int64_t kBuiltinSeed = static_cast<int64_t>(0xDEADBEEFCAFEBABEull);

}  // namespace orvikasr::outetts

// What a WavTokenizer decoder owns; only its release is part of this build.
struct wavtok_decoder {
  orvikasr::core_frame::FrameCore frame;
  std::vector<float> host;
};

namespace orvikasr::outetts {
struct WavtokRelease {
  void operator()(wavtok_decoder* d) const { wavtok_decoder_free(d); }
};
}  // namespace orvikasr::outetts

struct outetts_context {
  outetts_context_params params{};
  orvikasr::outetts::Hparams hp;
  int64_t seed = 0;
  std::unordered_map<std::string, int32_t> token_ids;
  std::unordered_map<std::string, int32_t> merge_ranks;
  std::string codec_path;
  orvikasr::core_frame::FrameCore frame;
  orvikasr::outetts::Globals g;
  std::vector<orvikasr::outetts::Layer> layers;
  // The second scheduler of the synthesis code (empty after init); released
  // before the frame's.
  ggml_backend_sched_ptr sched2;
  // Declared after the frame: released before it.
  std::unique_ptr<wavtok_decoder, orvikasr::outetts::WavtokRelease> wavtok;
};
