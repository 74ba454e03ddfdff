// The Chatterbox T3 and S3Gen contexts, their tables and their placement
// rules, for the loaders and their tests.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/blocks/campplus_runtime.h"
#include "core/blocks/gpt2_layer.h"
#include "core/blocks/llm_layer.h"
#include "core/files/f32_shadows.h"
#include "core/files/loader_frame.h"
#include "core/kernels/cpu_conv1d.h"
#include "families/chatterbox/chatterbox.h"

namespace orvikasr::chatterbox {

struct Hparams {
  std::string arch = "chatterbox";
  uint32_t n_layers = 30;
  uint32_t hidden = 1024;
  uint32_t n_heads = 16;
  uint32_t n_kv_heads = 16;
  uint32_t head_dim = 64;
  uint32_t ffn = 4096;
  float rms_eps = 1e-5f;
  float rope_theta = 500000.0f;
  float rope_factor = 8.0f;
  float rope_high_freq_factor = 4.0f;
  float rope_low_freq_factor = 1.0f;
  uint32_t rope_original_max_pos = 8192;
  uint32_t text_vocab = 704;
  uint32_t speech_vocab = 8194;
  uint32_t text_pos = 2050;
  uint32_t speech_pos = 4100;
  uint32_t start_text = 255;
  uint32_t stop_text = 0;
  uint32_t start_speech = 6561;
  uint32_t stop_speech = 6562;
  uint32_t speech_cond_prompt_len = 150;
  uint32_t speaker_embed = 256;
  uint32_t perceiver_queries = 32;
  uint32_t wpe_max = 8196;
  float emotion_adv = 0.5f;
  uint32_t gen_prompt_token_len = 0;
};

struct LlamaGlobals {
  ggml_tensor* text_emb = nullptr;
  ggml_tensor* speech_emb = nullptr;
  ggml_tensor* text_pos_emb = nullptr;
  ggml_tensor* speech_pos_emb = nullptr;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* speech_head = nullptr;
  ggml_tensor* spkr_enc_w = nullptr;
  ggml_tensor* text_head = nullptr;
  ggml_tensor* spkr_enc_b = nullptr;
  ggml_tensor* emotion_adv = nullptr;
  ggml_tensor* perceiver_query = nullptr;
  ggml_tensor* perceiver_norm_w = nullptr;
  ggml_tensor* perceiver_norm_b = nullptr;
  ggml_tensor* perceiver_q_w = nullptr;
  ggml_tensor* perceiver_q_b = nullptr;
  ggml_tensor* perceiver_k_w = nullptr;
  ggml_tensor* perceiver_k_b = nullptr;
  ggml_tensor* perceiver_v_w = nullptr;
  ggml_tensor* perceiver_v_b = nullptr;
  ggml_tensor* perceiver_out_w = nullptr;
  ggml_tensor* perceiver_out_b = nullptr;
};

using LlamaLayer = core_llm::Layer;  // no query or key norms

struct Gpt2Globals {
  ggml_tensor* text_emb = nullptr;
  ggml_tensor* speech_emb = nullptr;
  ggml_tensor* wpe = nullptr;
  ggml_tensor* output_norm_w = nullptr;
  ggml_tensor* output_norm_b = nullptr;
  ggml_tensor* speech_head = nullptr;
  ggml_tensor* speech_head_b = nullptr;
  ggml_tensor* text_head = nullptr;
  ggml_tensor* spkr_enc_w = nullptr;
  ggml_tensor* spkr_enc_b = nullptr;
};

using Gpt2Layer = core_gpt2::Layer;

// Built-in conditionals (a default voice) and the LSTM voice encoder: both
// optional in either layout.
struct Extras {
  ggml_tensor* speaker_emb = nullptr;
  ggml_tensor* speech_prompt_tokens = nullptr;  // integer ids
  ggml_tensor* gen_prompt_token = nullptr;      // integer ids
  ggml_tensor* gen_prompt_feat = nullptr;
  ggml_tensor* gen_embedding = nullptr;
  std::array<std::array<ggml_tensor*, 4>, 3> lstm{};  // weight_ih, weight_hh, bias_ih, bias_hh per layer
  ggml_tensor* ve_proj_w = nullptr;
  ggml_tensor* ve_proj_b = nullptr;
};

const std::vector<core_frame::KeyRow<Hparams>>& key_table();
const std::vector<core_frame::TensorRow<LlamaGlobals>>& llama_global_table();
const std::vector<core_frame::TensorRow<LlamaLayer>>& llama_layer_table();
const std::vector<core_frame::TensorRow<Gpt2Globals>>& gpt2_global_table();
const std::vector<core_frame::TensorRow<Gpt2Layer>>& gpt2_layer_table();

// The GPT-2 layout is chosen by these two architecture names.
bool is_gpt2_arch(const std::string& arch);

// Llama-3 frequency scaling: head_dim / 2 factors, or none when scaling
// does not apply (factor not above 1, no original length, odd or zero width).
std::vector<float> rope_freq_factors(const Hparams& hp);

// Where T3 and S3Gen run, from use_gpu and the placement switches (each
// value as read from the environment, null when unset), with the lines the
// choice prints.
struct PlacementSwitches {
  const char* full_cpu = nullptr;
  const char* force_gpu = nullptr;
  const char* s3gen_cpu = nullptr;
  const char* t3_cpu_s3gen_gpu = nullptr;
  const char* t3_gpu = nullptr;
};
struct Placement {
  bool t3_gpu = false;
  bool s3gen_gpu = false;
  std::string lines;
};
Placement place(bool use_gpu, const PlacementSwitches& sw);
PlacementSwitches placement_switches_from_env();

// The CPU thread count: ORVIKASR_CHATTERBOX_THREADS when set (below 2: 1),
// else the larger of `n_threads` and the hardware count capped at 8 (4 when
// unknown).
int32_t cpu_threads(const char* threads_switch, int32_t n_threads, uint32_t hardware);

// A seed switch's value as an unsigned decimal number (unset or empty: 0).
uint32_t seed_from(const char* value);

}  // namespace orvikasr::chatterbox

namespace orvikasr::chatterbox_s3gen {

// One residual block of the vocoder: three dilation slots of two
// convolutions ("c1" with dilation 1, 3, 5; "c2" with dilation 1).
struct PackedBlock {
  std::array<core_cpu_conv1d::Packed, 6> convs;  // slot 0 c1, slot 0 c2, slot 1 c1, ...
};

inline constexpr int kResBlocks = 9;
inline constexpr int kSourceBlocks = 3;
inline constexpr int kVocoderConvs = (kResBlocks + kSourceBlocks) * 6;

struct S3Tokenizer {
  ggml_tensor* mel_filters = nullptr;
  ggml_tensor* conv1_w = nullptr;
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* conv2_w = nullptr;
  ggml_tensor* conv2_b = nullptr;
  ggml_tensor* quant_w = nullptr;
  ggml_tensor* quant_b = nullptr;
  std::array<std::array<ggml_tensor*, 17>, 6> blocks{};
};

// The CAM++ speaker encoder's tensors, in the order of their names.
struct SpeakerEncoder {
  std::array<ggml_tensor*, 12> head{};
  std::array<std::array<ggml_tensor*, 18>, 2> layer1{};  // block 0 stride 2, block 1 stride 1
  std::array<std::array<ggml_tensor*, 18>, 2> layer2{};
  std::array<std::array<ggml_tensor*, 6>, 5> units{};  // tdnn, transit1, transit2, transit3, dense
  std::array<ggml_tensor*, 4> out_bn{};
  std::array<std::vector<std::array<ggml_tensor*, 15>>, 3> dense;  // 12, 24 and 16 layers
};
inline constexpr int kDenseLayers[3] = {12, 24, 16};
inline constexpr int kDenseDilations[3] = {1, 2, 2};

// The 72 vocoder convolution names in packing order, with their dilations.
struct VocoderConv {
  std::string weight;
  std::string bias;
  int32_t dilation;
};
std::vector<VocoderConv> vocoder_convs();

// Switches whose value is on when its first character is "1", "Y" or "y".
bool yes(const char* value);

}  // namespace orvikasr::chatterbox_s3gen

struct chatterbox_s3gen_context {
  // Owns no backend: may go in any order (it goes last).
  orvikasr::core_campplus::cb_campplus_runtime campplus;
  int32_t n_threads = 4;
  int32_t verbosity = 1;
  bool full_idft = false;
  bool unet_on_gpu = false;
  bool unet_cpu_default = false;
  bool quantized_cfm = false;
  bool unet_gallocr = false;
  bool simd_vocoder = false;
  uint32_t seed = 0;
  std::mt19937 rng;
  int32_t packed_convs = 0;
  size_t fastconv_swapped = 0;
  orvikasr::core_frame::FrameCore frame;
  orvikasr::chatterbox_s3gen::S3Tokenizer s3tok;
  orvikasr::chatterbox_s3gen::SpeakerEncoder speaker;
  std::array<orvikasr::chatterbox_s3gen::PackedBlock, orvikasr::chatterbox_s3gen::kResBlocks +
                                                          orvikasr::chatterbox_s3gen::kSourceBlocks>
      packed{};
  // Derived weights, declared after the frame: released before it.
  orvikasr::core_frame::UpsampleSet ups;
  ggml_context_ptr dequant_ctx;
  ggml_backend_buffer_ptr dequant_buf;
  size_t dequant_count = 0;
  orvikasr::core_weights::F32ShadowCache shadow_main;
  orvikasr::core_weights::F32ShadowCache shadow_cpu;
};

struct chatterbox_context {
  chatterbox_context_params params{};
  orvikasr::chatterbox::Hparams hp;
  int32_t n_threads = 4;
  uint32_t seed = 0;
  std::mt19937 rng;
  std::vector<float> freq_factors;
  std::vector<std::string> tokens;
  std::unordered_map<std::string, int32_t> token_ids;
  std::unordered_map<std::string, int32_t> merge_ranks;
  bool has_merges = false;
  bool hf_bpe = false;
  bool gpt2 = false;
  bool conds_loaded = false;
  bool s3gen_gpu = false;
  std::string s3gen_path;
  orvikasr::core_frame::FrameCore frame;
  orvikasr::chatterbox::LlamaGlobals llama;
  std::vector<orvikasr::chatterbox::LlamaLayer> llama_layers;
  orvikasr::chatterbox::Gpt2Globals gpt2_g;
  std::vector<orvikasr::chatterbox::Gpt2Layer> gpt2_layers;
  orvikasr::chatterbox::Extras extras;
  // Host F32 copies of the embedding tables (empty when the tensor is absent).
  std::vector<float> speech_emb;
  std::vector<float> speech_pos_emb;
  std::vector<float> text_emb;
  std::vector<float> text_pos_emb;
  std::vector<float> wpe;
  // Declared after the frame: released before it.
  std::unique_ptr<chatterbox_s3gen_context, void (*)(chatterbox_s3gen_context*)> s3gen{nullptr,
                                                                                       chatterbox_s3gen_free};
};
