// The CSM context and its tables, for the loader and its tests.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/blocks/codec_transformer_layer.h"
#include "core/blocks/llm_layer.h"
#include "core/decoding/kv_cache.h"
#include "core/files/frame_store.h"
#include "core/files/loader_frame.h"
#include "families/csm_tts/csm_tts.h"

namespace orvikasr::csm_tts {

// Holds the in-memory form of a CSM model: hyper-parameters with their defaults, tensor slots that
// start null, and row tables that tie both to the names in the file. Layer, Conv, Globals and
// Stage slots are plain pointers that own nothing, so they are usable only while the context's
// frame keeps its weights. The context gathers all of it, with the token maps and the caches
// beside it.
inline constexpr uint64_t kBuiltinSeed = 0xdeadbeefcafebabeull;

// The default sizes depend on each other: 32 heads x 64 = 2048 = bb_d, 8 heads x 128 = 1024 =
// dp_d, and dp_backbone_hidden repeats bb_d. In both transformers four query heads share one
// key/value head (32 / 8 and 8 / 2). A 12.5 Hz Mimi frame at 24000 Hz spans 1920 samples.
struct Hparams {
  uint32_t bb_layers = 16, bb_d = 2048, bb_heads = 32, bb_kv_heads = 8, bb_head_dim = 64, bb_ff = 8192;
  uint32_t bb_max_pos = 2048;
  float bb_rope_theta = 500000.0f, bb_eps = 1e-5f;
  uint32_t dp_layers = 4, dp_d = 1024, dp_heads = 8, dp_kv_heads = 2, dp_head_dim = 128, dp_ff = 8192;
  uint32_t dp_backbone_hidden = 2048;
  uint32_t text_vocab = 128256, audio_vocab = 2051, n_codebooks = 32;
  uint32_t audio_eos = 128003, audio_token = 128002, bos = 128000, codebook_eos = 0, codebook_pad = 2050;
  uint32_t mimi_dim = 512, mimi_heads = 8, mimi_layers = 8, mimi_codebook_dim = 256, mimi_codebook_size = 2048;
  uint32_t mimi_quantizers = 32, mimi_semantic = 1, mimi_rate = 24000;
  float mimi_frame_rate = 12.5f;
  std::vector<std::string> tokens, merges;
};

// The backbone's and depth decoder's layer (no query or key norms).
using Layer = core_llm::Layer;

// The Mimi decoder's transformer layer.
using MimiLayer = core_codec_tf::Layer;

struct Conv {
  ggml_tensor *w = nullptr, *b = nullptr, *prepared = nullptr;
};
inline constexpr int32_t kConvs = 15;
extern const char* const kConvNames[kConvs];
// Each entry indexes convs and kConvNames, so it must stay below kConvs and be renumbered when a
// name is inserted before it.
inline constexpr int32_t kUpsamplers[4] = {1, 4, 7, 10};  // the convolutions with a prepared copy

struct Globals {
  ggml_tensor *bb_audio_embd = nullptr, *bb_text_embd = nullptr, *bb_norm = nullptr, *bb_head0 = nullptr;
  ggml_tensor *dp_embd = nullptr, *dp_proj = nullptr, *dp_norm = nullptr, *dp_heads = nullptr;
  ggml_tensor *rvq_first_in = nullptr, *rvq_first_out = nullptr, *rvq_rest_in = nullptr, *rvq_rest_out = nullptr;
};

struct Stage {
  ggml_tensor* codebook = nullptr;
};

const std::vector<core_frame::KeyRow<Hparams>>& key_table();
const std::vector<core_frame::TensorRow<Globals>>& backbone_table();
const std::vector<core_frame::TensorRow<Globals>>& depth_table();
const std::vector<core_frame::TensorRow<Globals>>& quantizer_table();
// "backbone.blk.%u." or "depth.blk.%u." rows: attn_norm and attn_q decide.
const std::vector<core_frame::TensorRow<Layer>>& layer_table(bool depth);
const std::vector<core_frame::TensorRow<MimiLayer>>& mimi_layer_table();
const std::vector<core_frame::TensorRow<Stage>>& stage_table(bool rest);

// The backbone cache length for a kv_max_ctx value.
int32_t backbone_ctx(int32_t kv_max_ctx, uint32_t max_pos);

}  // namespace orvikasr::csm_tts

struct csm_tts_context {
  csm_tts_context_params params{};
  int32_t n_threads = 4;
  // params.seed = 0 stands for this same value.
  uint64_t seed = orvikasr::csm_tts::kBuiltinSeed;
  orvikasr::csm_tts::Hparams hp;
  std::vector<std::string> tokens;
  std::unordered_map<std::string, int32_t> token_ids, merge_ranks;
  orvikasr::core_frame::FrameCore frame;
  orvikasr::csm_tts::Globals g;
  std::vector<orvikasr::csm_tts::Layer> backbone, depth;
  std::vector<orvikasr::csm_tts::MimiLayer> mimi;
  // Runs parallel to kConvNames: slot i belongs to name i.
  orvikasr::csm_tts::Conv convs[orvikasr::csm_tts::kConvs];
  std::vector<orvikasr::csm_tts::Stage> rvq_first, rvq_rest;
  // Declared after the frame: released before its backends.
  orvikasr::core_frame::UpsampleSet upsamplers;
  orvikasr::core_kv_cache::Cache backbone_kv;
  orvikasr::core_frame::KvPair depth_kv;
  int32_t backbone_len = 0;
};
