// The Voxtral TTS context and its tables, for the loader and its tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/blocks/llm_layer.h"
#include "core/files/loader_frame.h"
#include "core/text/tekken.h"
#include "families/voxtral_tts/voxtral_tts.h"

namespace orvikasr::voxtral_tts {

struct Hparams {
  uint32_t llm_layers = 26;
  uint32_t llm_dim = 3072;
  uint32_t llm_heads = 32;
  uint32_t llm_kv_heads = 8;
  uint32_t llm_head_dim = 128;
  uint32_t llm_hidden = 9216;
  float llm_rope_theta = 1000000.0f;
  float llm_norm_eps = 1e-5f;
  uint32_t vocab_size = 131072;
  bool tied_embeddings = true;
  uint32_t fm_layers = 3;
  uint32_t fm_dim = 3072;
  uint32_t fm_heads = 32;
  uint32_t fm_kv_heads = 8;
  uint32_t fm_head_dim = 128;
  uint32_t fm_hidden = 9216;
  float fm_rope_theta = 10000.0f;
  float fm_sigma = 1e-5f;
  float fm_sigma_max = 1.0f;
  uint32_t semantic_codebook_size = 8192;
  uint32_t acoustic_codebook_size = 21;
  uint32_t n_acoustic_codebook = 36;
  uint32_t n_codebooks = 37;
  uint32_t sample_rate = 24000;
  float frame_rate = 12.5f;
  uint32_t audio_token_id = 24;
  uint32_t begin_audio_token_id = 25;
  uint32_t condition_dropped_token_id = 42;
  uint32_t bos_token_id = 1;
  uint32_t codec_dim = 1024;
  uint32_t codec_hidden = 4096;
  uint32_t codec_heads = 8;
  uint32_t codec_kv_heads = 8;
  uint32_t codec_head_dim = 128;
  uint32_t semantic_dim = 256;
  uint32_t acoustic_dim = 36;
  uint32_t patch_size = 240;
  uint32_t patch_proj_kernel = 7;
  uint32_t attn_window = 16;
  float codec_norm_eps = 0.01f;
  float codec_qk_norm_eps = 1e-6f;
  bool codec_qk_norm = true;
  bool codec_layer_scale = true;
  std::string conv_strides = "1,2,2,2";
  std::string conv_kernels = "3,4,4,4";
  std::string tfm_lengths = "2,2,2,2";
  std::vector<std::string> voice_names;
  std::string tekken_pattern;
  std::vector<std::string> specials;
  uint32_t n_specials = 1000;
  uint32_t n_vocab = 150000;
};

using Layer = core_llm::Layer;  // no query or key norms

// The codec transformer's layer, with a learned scale on each residual branch.
struct CodecBlock : core_llm::Layer {
  ggml_tensor* attn_scale = nullptr;
  ggml_tensor* ffn_scale = nullptr;
};

struct CodecConv {
  ggml_tensor* w = nullptr;
  ggml_tensor* b = nullptr;
};

struct Globals {
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* audio_embd = nullptr;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* fm_input_proj = nullptr;
  ggml_tensor* fm_llm_proj = nullptr;
  ggml_tensor* fm_time_proj = nullptr;
  ggml_tensor* fm_semantic_w = nullptr;
  ggml_tensor* fm_semantic_b = nullptr;
  ggml_tensor* fm_acoustic_w = nullptr;
  ggml_tensor* fm_norm = nullptr;
  ggml_tensor* codec_output_w = nullptr;
  ggml_tensor* codec_output_b = nullptr;
  ggml_tensor* patch_proj_w = nullptr;
  ggml_tensor* patch_proj_b = nullptr;
  ggml_tensor* semantic_cb = nullptr;
};

const std::vector<core_frame::KeyRow<Hparams>>& key_table();
const std::vector<core_frame::TensorRow<Globals>>& global_table();
// "blk.%u." or "fm.blk.%u." followed by the nine layer suffixes.
const std::vector<core_frame::TensorRow<Layer>>& layer_table(bool flow_matching);
const std::vector<core_frame::TensorRow<CodecConv>>& conv_table();
// The blocks of stage `stage`: "codec.dec.tfm.<stage>.blk.%u.<suffix>".
std::vector<core_frame::TensorRow<CodecBlock>> codec_block_table(uint32_t stage);

// A comma list of decimal integers; a trailing comma adds nothing. False
// (after a message naming `key`) for an empty piece, a piece that is not a
// whole number, a value outside [lo, hi] or more than `max_items` entries.
bool parse_int_list(const std::string& text, const char* key, int32_t lo, int32_t hi, size_t max_items,
                    std::vector<int32_t>& out);

struct VocabCounts {
  int32_t active = 0;
  int32_t inactive = 0;
};
// The piece list and map from the blob: the specials (at most n_specials),
// empty fillers up to n_specials, then every record; a record is mapped while
// fewer than `active_limit` records are (0: no limit).
VocabCounts build_vocab(const std::vector<uint8_t>& blob, uint32_t n_specials, const std::vector<std::string>& specials,
                        uint32_t active_limit, std::vector<std::string>& pieces,
                        std::unordered_map<std::string, int32_t>& piece_ids, core_tekken::Tokenizer& tok);
// vocab_size - n_specials when that is positive, else 0 (no limit).
uint32_t active_limit(uint32_t vocab_size, uint32_t n_specials);

}  // namespace orvikasr::voxtral_tts

struct voxtral_tts_context {
  voxtral_tts_context_params params{};
  orvikasr::voxtral_tts::Hparams hp;
  std::vector<int32_t> conv_strides;
  std::vector<int32_t> conv_kernels;
  std::vector<int32_t> tfm_lengths;
  int32_t ode_steps = 8;
  uint64_t rng_seed = 0x12345678ABCDEF01ull;
  orvikasr::core_frame::FrameCore frame;
  orvikasr::voxtral_tts::Globals g;
  std::vector<orvikasr::voxtral_tts::Layer> llm;
  std::vector<orvikasr::voxtral_tts::Layer> fm;
  std::vector<orvikasr::voxtral_tts::CodecConv> convs;
  std::vector<std::vector<orvikasr::voxtral_tts::CodecBlock>> stages;
  std::map<std::string, ggml_tensor*> voices;
  std::vector<const char*> voice_name_ptrs;  // into hp.voice_names, null-terminated
  std::vector<float> semantic_codebook;
  std::vector<uint8_t> vocab_blob;
  std::vector<std::string> pieces;
  std::unordered_map<std::string, int32_t> piece_ids;
  orvikasr::core_tekken::Tokenizer tokenizer;  // the active pieces, for encoding
};
