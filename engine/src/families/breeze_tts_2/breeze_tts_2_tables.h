// The Breeze TTS 2 context and its tables, for the loader and its tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/blocks/llm_layer.h"
#include "core/decoding/kv_cache.h"
#include "core/files/loader_frame.h"
#include "families/breeze_tts_2/breeze_tts_2.h"
#include "family_registry.h"

namespace orvikasr::breeze_tts_2 {

// Holds the state that loading a Breeze TTS 2 model fills and later code reads. Hparams carries a
// default for each scalar setting, so the structs have usable values before a file is read. The
// tensor structs hold plain pointers that start null and are typed to match the tables declared
// below, which pair a table with the struct its rows fill. The context then gathers the settings,
// pointers, caches and codec in one object, where declaration order matters because members are
// destroyed in reverse.
struct Hparams {
  uint32_t te_layers = 26, te_d_model = 1152, te_heads = 4, te_kv_heads = 1, te_head_dim = 256, te_ff = 6912;
  uint32_t te_vocab = 262158, te_max_pos = 8192, te_eoi_index = 256000, te_window = 512, te_window_left = 256,
           te_window_right = 257;
  // The default embedding scale equals the square root of te_d_model (1152 gives 33.941) and the
  // attention scale equals one over the square root of te_head_dim (256 gives 0.0625). They are
  // separate fields, so changing a width does not update them.
  float te_eps = 1e-6f, te_embed_scale = 33.941124f, te_attn_scale = 0.0625f, te_theta_sliding = 10000.0f,
        te_theta_full = 1000000.0f, te_factor_full = 8.0f;
  bool te_unit_offset = true, te_pre_offset = false;
  uint32_t bb_layers = 28, bb_d_model = 2048, bb_heads = 16, bb_kv_heads = 8, bb_head_dim = 128, bb_ff = 6144,
           bb_max_pos = 40960;
  float bb_theta = 1000000.0f, bb_eps = 1e-6f;
  uint32_t dd_layers = 12, dd_d_model = 1024, dd_heads = 8, dd_kv_heads = 2, dd_head_dim = 128, dd_ff = 8192,
           dd_max_pos = 33, dd_vocab = 2051, dd_backbone_hidden = 2048, dd_orig_max_pos = 16;
  float dd_theta = 500000.0f, dd_eps = 1e-5f, dd_scaling = 32.0f, dd_low = 0.001953125f, dd_high = 0.0078125f;
  // Default ids run up to the edge of their tables: codebook_pad 2050 is the last index of an
  // audio_vocab of 2051, while backbone_eos 2051 lies one past it and fits only because
  // lm_head_out is 2052. Likewise ins_eos 262157 is the last id of te_vocab 262158.
  uint32_t num_codebooks = 16, audio_vocab = 2051, hidden = 2048, audio_token = 262144, audio_eos = 262145,
           codebook_pad = 2050, codebook_eos = 0, backbone_eos = 2051, lm_head_out = 2052, bos = 2, eos = 1, pad = 0,
           reserved_lo = 2048, reserved_hi = 2051, ins_bos = 262156, ins_eos = 262157;
  float temperature = 0.9f, depth_temperature = 0.9f, top_p = 1.0f, repetition_penalty = 1.1f;
  uint32_t top_k = 50, max_new_tokens = 750, max_seq_len = 2048;
  std::vector<std::string> speaker_names;
  std::vector<std::string> tokens;
  std::vector<std::string> merges;
};

struct TeLayer {
  ggml_tensor *attn_pre_norm = nullptr, *attn_post_norm = nullptr, *ffn_pre_norm = nullptr, *ffn_post_norm = nullptr;
  ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr, *o = nullptr, *q_norm = nullptr, *k_norm = nullptr;
  ggml_tensor *gate = nullptr, *up = nullptr, *down = nullptr;
};

// The backbone's and depth decoder's layer (the norms null in the depth
// decoder).
using Layer = core_llm::Layer;

struct Globals {
  ggml_tensor *te_token_embd = nullptr, *te_eoi = nullptr, *te_output_norm = nullptr, *te_proj = nullptr;
  ggml_tensor *bb_audio_embd = nullptr, *bb_output_norm = nullptr, *bb_head0 = nullptr;
  ggml_tensor *dd_projection = nullptr, *dd_output_norm = nullptr;
};

// Wraps a single pointer so that the heads can be filled through TensorRow like the other structs.
// The default 16 codebooks need 15 of these, since the first codebook belongs to the backbone,
// whose bb_head0 sits in Globals.
struct CodebookHead {
  ggml_tensor* head = nullptr;
};

const std::vector<core_frame::KeyRow<Hparams>>& key_table();
// This table and the two after it all target the one Globals struct, split by model part, so a new
// global tensor needs both a member there and a row in the matching table.
const std::vector<core_frame::TensorRow<Globals>>& te_global_table();
const std::vector<core_frame::TensorRow<Globals>>& bb_global_table();
const std::vector<core_frame::TensorRow<Globals>>& dd_global_table();
const std::vector<core_frame::TensorRow<TeLayer>>& te_layer_table();
const std::vector<core_frame::TensorRow<Layer>>& backbone_layer_table();
const std::vector<core_frame::TensorRow<Layer>>& depth_layer_table();
const std::vector<core_frame::TensorRow<CodebookHead>>& head_table();

// The depth decoder's RoPE frequency factors (empty unless head_dim is even,
// the scaling above 1 and the original length at least 1).
std::vector<float> depth_rope_factors(const Hparams& hp);
// The text encoder's full-attention factors (empty for a factor of 1).
std::vector<float> full_rope_factors(const Hparams& hp);
// Backbone cache length for a new-token limit.
uint32_t backbone_positions(const Hparams& hp, int32_t max_new_tokens);

}  // namespace orvikasr::breeze_tts_2

struct breeze_tts_2_context {
  // The codec_path in here is borrowed and meant for init only; the caller's string may be gone
  // afterwards, so do not read it later.
  breeze_tts_2_context_params params{};
  int32_t n_threads = 4;
  orvikasr::breeze_tts_2::Hparams hp;
  std::vector<int32_t> layer_types;
  std::vector<int32_t> speaker_ids;
  std::unordered_map<std::string, int32_t> token_ids;
  std::unordered_map<std::string, int32_t> merge_ranks;
  orvikasr::core_frame::FrameCore frame;
  orvikasr::breeze_tts_2::Globals g;
  std::vector<orvikasr::breeze_tts_2::TeLayer> te_layers;
  std::vector<orvikasr::breeze_tts_2::Layer> bb_layers;
  std::vector<orvikasr::breeze_tts_2::Layer> dd_layers;
  std::vector<orvikasr::breeze_tts_2::CodebookHead> heads;  // num_codebooks - 1
  // The three caches stand below the frame, so they are destroyed before it; keep that order when
  // adding members.
  orvikasr::core_kv_cache::Cache te_kv;
  orvikasr::core_kv_cache::Cache bb_kv;
  orvikasr::core_kv_cache::Cache dd_kv;
  int32_t n_seq = 1;
  std::vector<float> dd_rope_factors;
  std::vector<float> te_full_factors;
  std::vector<float> eoi;
  uint64_t seed = 0xBADC0FFEE0DDF00DULL;
  uint32_t new_token_limit = 0;
  // Declared after the frame, released first.
  // The Qwen3 TTS codec, opened codec-only through the family registry.
  orvikasr::family::Part codec;
};
