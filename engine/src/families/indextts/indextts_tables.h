// The IndexTTS contexts and their tables, for the loaders and their tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/files/loader_frame.h"
#include "families/indextts/indextts.h"

namespace orvikasr::indextts {

// Defines the state that the GPT loader and the vocoder loader fill, and declares the tables that
// drive them. A key table maps metadata keys to the members of Hparams or VocHparams, whose
// initial values are the defaults, and a tensor table maps weight names to the pointers in
// Embeddings, Layer and Head. Those pointers refer to tensors loaded into the FrameCore of the
// same context. A vocoder is a context with its own frame, owned by the GPT context through
// VocRelease.
struct Hparams {
  uint32_t n_layers = 24;
  uint32_t d_model = 1280;
  uint32_t n_heads = 20;
  uint32_t head_dim = 64;
  uint32_t ff_dim = 5120;
  uint32_t text_vocab_size = 12001;
  uint32_t mel_vocab_size = 8194;
  uint32_t text_pos_size = 602;
  uint32_t mel_pos_size = 803;
  uint32_t start_mel_token = 8192;
  uint32_t stop_mel_token = 8193;
  uint32_t cond_d_model = 512;
  uint32_t cond_n_layers = 6;
  uint32_t cond_n_heads = 8;
  uint32_t perceiver_n_layers = 2;
  uint32_t perceiver_n_latents = 32;
  // The position in this list is the token id; an empty list means the byte-level fallback.
  std::vector<std::string> tokens;
};

struct Embeddings {
  ggml_tensor* text_embedding = nullptr;
  ggml_tensor* mel_embedding = nullptr;
  ggml_tensor* text_pos = nullptr;
  ggml_tensor* mel_pos = nullptr;
};

// After a successful load ln_f_w, ln_f_b and mel_head_b may still be null.
struct Head {
  ggml_tensor* ln_f_w = nullptr;
  ggml_tensor* ln_f_b = nullptr;
  ggml_tensor* final_norm_w = nullptr;
  ggml_tensor* final_norm_b = nullptr;
  ggml_tensor* mel_head_w = nullptr;
  ggml_tensor* mel_head_b = nullptr;
};

// One GPT block. Its bias pointers may be null after a load, since a missing bias is reported but
// not fatal.
struct Layer {
  ggml_tensor* ln_1_w = nullptr;
  ggml_tensor* ln_1_b = nullptr;
  ggml_tensor* c_attn_w = nullptr;
  ggml_tensor* c_attn_b = nullptr;
  ggml_tensor* c_proj_w = nullptr;
  ggml_tensor* c_proj_b = nullptr;
  ggml_tensor* ln_2_w = nullptr;
  ggml_tensor* ln_2_b = nullptr;
  ggml_tensor* fc_w = nullptr;
  ggml_tensor* fc_b = nullptr;
  ggml_tensor* mlp_proj_w = nullptr;
  ggml_tensor* mlp_proj_b = nullptr;
};

const std::vector<core_frame::KeyRow<Hparams>>& key_table();
const std::vector<core_frame::TensorRow<Embeddings>>& embedding_table();
const std::vector<core_frame::TensorRow<Layer>>& layer_table();
const std::vector<core_frame::TensorRow<Head>>& head_table();

struct VocHparams {
  uint32_t gpt_dim = 1280;
  uint32_t upsample_initial_channel = 1536;
  uint32_t num_upsamples = 6;
  uint32_t num_kernels = 3;
  uint32_t speaker_embedding_dim = 512;
  uint32_t sampling_rate = 24000;
  uint32_t hop_size = 256;
  // The sizes 6, 6, 3 and 3 of these arrays are repeated as capacities in load_vocoder; change
  // both together.
  int32_t upsample_rates[6] = {4, 4, 4, 4, 2, 2};
  int32_t upsample_kernel_sizes[6] = {8, 8, 4, 4, 4, 4};
  int32_t resblock_kernel_sizes[3] = {3, 7, 11};
  int32_t resblock_dilation_sizes[3] = {1, 3, 5};
};

const std::vector<core_frame::KeyRow<VocHparams>>& voc_key_table();

// Whether the vocoder may run on the GPU, and its SnakeBeta mode, from the
// switch values (null: unset).
struct VocSwitches {
  const char* raw = nullptr;
  const char* aa = nullptr;
  const char* force_gpu = nullptr;
  const char* aa_backend = nullptr;
};
bool snake_raw(const VocSwitches& s);
bool voc_gpu_allowed(const VocSwitches& s);

// The top bit of the constant is set, so the signed seed is negative.
inline constexpr int64_t kBuiltinSeed = static_cast<int64_t>(0xDEADBEEFCAFEBABEull);

struct VocRelease {
  void operator()(indextts_voc_context* v) const { indextts_voc_free(v); }
};

}  // namespace orvikasr::indextts

struct indextts_voc_context {
  orvikasr::indextts::VocHparams hp;
  orvikasr::core_frame::FrameCore frame;
  orvikasr::core_frame::UpsampleSet ups;  // released before the weights
  // Indexed by upsampler number. An entry stays null when the file has fewer upsamplers or lacks
  // that weight; the others point into ups.copies.
  ggml_tensor* ups_w[4] = {nullptr, nullptr, nullptr, nullptr};
  bool snake_aa = true;
  std::vector<std::vector<float>> work;
};

struct indextts_context {
  indextts_context_params params{};
  orvikasr::indextts::Hparams hp;
  // The seed in use, never the 0 that stands for the built-in one once init has run.
  int64_t seed = 0;
  std::unordered_map<std::string, int32_t> token_ids;
  std::vector<float> scores;
  bool tokenizer_loaded = false;
  std::string vocoder_path;
  orvikasr::core_frame::FrameCore frame;
  orvikasr::indextts::Embeddings emb;
  orvikasr::indextts::Head head;
  std::vector<orvikasr::indextts::Layer> layers;
  // Declared after the frame: released before it.
  std::unique_ptr<indextts_voc_context, orvikasr::indextts::VocRelease> vocoder;
};
