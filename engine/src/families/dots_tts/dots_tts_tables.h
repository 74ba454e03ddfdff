// The Dots TTS context, its side models and their tables, for the loader
// and its tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/blocks/campplus.h"
#include "core/blocks/campplus_runtime.h"
#include "core/blocks/llm_decoder.h"
#include "core/files/frame_store.h"
#include "core/files/loader_frame.h"
#include "families/dots_tts/dots_tts.h"

namespace orvikasr::dots_tts {

// These limits are compile-time constants, and inline gives every source file that includes the
// header the same single definition.
inline constexpr int32_t kLlmCtx = 2048;
inline constexpr int32_t kPencCtx = 1024;
inline constexpr int32_t kMaxStages = 6;
inline constexpr int32_t kResBlocks = 18;

// Hidden width and head count belong together in each stack: with these values a head is 1536 / 12
// = 128 wide in the llm group and 1024 / 16 = 64 in the penc and dit groups. A change to either
// number has to keep the division exact.
struct Hparams {
  uint32_t llm_layers = 28;
  uint32_t llm_hidden = 1536;
  uint32_t llm_ff = 8960;
  uint32_t llm_heads = 12;
  // Fewer than the query heads: at 12 and 2, six query heads share each key/value head, which
  // makes the K and V projections narrower than Q.
  uint32_t llm_kv_heads = 2;
  uint32_t vocab_size = 151672;
  float llm_rope_theta = 1000000.0f;
  float llm_norm_eps = 1e-6f;
  uint32_t penc_layers = 24;
  uint32_t penc_hidden = 1024;
  uint32_t penc_ff = 4096;
  uint32_t penc_heads = 16;
  uint32_t penc_input_dim = 128;
  float penc_rope_theta = 10000.0f;
  uint32_t dit_layers = 18;
  uint32_t dit_hidden = 1024;
  uint32_t dit_ff = 4096;
  uint32_t dit_heads = 16;
  float dit_rope_theta = 10000.0f;
  uint32_t latent_dim = 128;
  uint32_t patch_size = 4;
  float cfg_droprate = 0.2f;
  uint32_t spk_dim = 512;
  // Signed, unlike the counts above, so that these three can start at -1, a value no valid index
  // has.
  int32_t audio_gen_span = -1;
  int32_t audio_comp_span = -1;
  int32_t text_cond_end = -1;
  // In the form split_lines takes, where an empty line still counts as an entry and later entries
  // keep their numbers: "a\n\nb" gives three, with b at index 2.
  std::string tokens;  // newline-separated
  std::string merges;  // newline-separated
};

// The language model's layer: projection biases and Q/K norms both optional.
using LlmLayer = core_llm::Layer;

// Pointers only: the struct frees no tensor, and an unbound slot reads as null. Of the attention
// projections only the output one has a bias slot.
struct PencLayer {
  ggml_tensor *wq = nullptr, *wk = nullptr, *wv = nullptr, *wo = nullptr, *bo = nullptr;
  ggml_tensor *q_norm = nullptr, *k_norm = nullptr;
  ggml_tensor *up_w = nullptr, *up_b = nullptr, *down_w = nullptr, *down_b = nullptr;
  ggml_tensor *attn_norm = nullptr, *ffn_norm = nullptr;
};

// The slots of PencLayer plus the adaln pair. As a type of its own it keeps the rows of the two
// layer tables from being mixed up.
struct DitBlock {
  ggml_tensor *adaln_w = nullptr, *adaln_b = nullptr;
  ggml_tensor *wq = nullptr, *wk = nullptr, *wv = nullptr, *wo = nullptr, *bo = nullptr;
  ggml_tensor *q_norm = nullptr, *k_norm = nullptr;
  ggml_tensor *up_w = nullptr, *up_b = nullptr, *down_w = nullptr, *down_b = nullptr;
  ggml_tensor *attn_norm = nullptr, *ffn_norm = nullptr;
};

// Tensors that occur once per model and not once per layer; the name prefix tells the parts of the
// model apart.
struct Globals {
  ggml_tensor *tok_emb = nullptr, *norm = nullptr, *lm_head = nullptr;
  ggml_tensor *penc_in_w = nullptr, *penc_in_b = nullptr, *penc_out_w = nullptr, *penc_out_b = nullptr;
  ggml_tensor *penc_ds_w = nullptr, *penc_ds_b = nullptr, *penc_norm = nullptr;
  ggml_tensor *t_mlp0_w = nullptr, *t_mlp0_b = nullptr, *t_mlp2_w = nullptr, *t_mlp2_b = nullptr;
  ggml_tensor *dit_in_w = nullptr, *dit_in_b = nullptr, *dit_norm = nullptr;
  ggml_tensor *final_adaln_w = nullptr, *final_adaln_b = nullptr;
  ggml_tensor *final_proj_w = nullptr, *final_proj_b = nullptr;
  ggml_tensor *hidden_proj_w = nullptr, *hidden_proj_b = nullptr, *latent_proj_w = nullptr, *latent_proj_b = nullptr;
  ggml_tensor *coord_proj_w = nullptr, *coord_proj_b = nullptr;
  ggml_tensor *xvec0_w = nullptr, *xvec0_b = nullptr, *xvec1_w = nullptr, *xvec1_b = nullptr;
  ggml_tensor *eos0_w = nullptr, *eos0_b = nullptr, *eos2_w = nullptr, *eos2_b = nullptr;
  ggml_tensor *stats_mean = nullptr, *stats_std = nullptr, *stats_var = nullptr;
};

struct VocoderHparams {
  uint32_t sample_rate = 48000;
  uint32_t latent_dim = 128;
  uint32_t upsample_initial_channel = 1536;
  uint32_t mi_num_layers = 4;
};

// The vocoder's slots; absent tensors stay null.
struct Vocoder {
  core_gguf::WeightLoad weights;
  VocoderHparams hp;
  std::vector<int32_t> upsample_rates;
  std::vector<int32_t> upsample_kernels;
  uint32_t n_stages = 0;
  std::map<std::string, ggml_tensor *> slots;  // every name of vocoder_names(), null when absent
  ggml_tensor *get(const std::string &name) const;
};

// Members are destroyed in reverse order, so the binding goes before the weights.
struct Speaker {
  core_gguf::WeightLoad weights;
  core_campplus::Binding cam;
};

const std::vector<core_frame::KeyRow<Hparams>> &key_table();
const std::vector<core_frame::TensorRow<Globals>> &global_table();
const std::vector<core_frame::TensorRow<LlmLayer>> &llm_layer_table();
const std::vector<core_frame::TensorRow<PencLayer>> &penc_layer_table();
const std::vector<core_frame::TensorRow<DitBlock>> &dit_block_table();
// The vocoder's names for `n_stages` upsampling stages.
std::vector<std::string> vocoder_names(uint32_t n_stages);

inline constexpr const char *kSpeakerPrefix = "dots.spk.model";

// Entries of a newline-separated list: every newline ends one (an empty one
// too); text after the last newline is one when it is not empty.
std::vector<std::string> split_lines(const std::string &s);

}  // namespace orvikasr::dots_tts

struct dots_tts_context {
  dots_tts_context_params params{};
  // 5489 is the default seed of std::mt19937, so a new context yields the same random sequence
  // each time until the generator is reseeded.
  std::mt19937 rng{5489u};
  orvikasr::dots_tts::Hparams hp;
  uint32_t llm_head_dim = 0, penc_head_dim = 0, dit_head_dim = 0;
  std::vector<std::string> tokens;
  std::unordered_map<std::string, int32_t> token_ids;
  std::unordered_map<std::string, int32_t> merge_ranks;
  std::vector<float> latent_mean;
  std::vector<float> latent_std;
  orvikasr::core_campplus::cb_campplus_runtime campplus;
  orvikasr::core_frame::FrameCore frame;  // backends and weights
  // The tensor pointers in g, llm, penc and dit own nothing and are usable only while the weights
  // they point into are alive.
  orvikasr::dots_tts::Globals g;
  std::vector<orvikasr::dots_tts::LlmLayer> llm;
  std::vector<orvikasr::dots_tts::PencLayer> penc;
  std::vector<orvikasr::dots_tts::DitBlock> dit;
  // Declared after the frame: released before its backends.
  orvikasr::core_frame::KvPair llm_kv;
  orvikasr::core_frame::KvPair penc_kv;
  // Both side models start null, so a context without them is a valid state and the pointer has to
  // be checked before use. Declared below the frame, they are destroyed before it.
  std::unique_ptr<orvikasr::dots_tts::Vocoder> vocoder;
  std::unique_ptr<orvikasr::dots_tts::Speaker> speaker;
  bool vocoder_loaded = false;
  bool speaker_loaded = false;
  std::string vocoder_path;
  std::string speaker_path;
};
