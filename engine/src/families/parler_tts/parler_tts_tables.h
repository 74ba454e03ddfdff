// The Parler-TTS context and its tables, for the loader, the description
// encoder and their tests.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/blocks/text_encoder.h"
#include "core/files/loader_frame.h"
#include "families/parler_tts/parler_tts.h"

namespace orvikasr::parler_tts {

// Gathers the state a Parler-TTS context carries between calls and declares the row tables typed
// on it. The key table's rows are typed on Hparams, whose initialisers stand until something
// writes over them. The other tables have one row type for each tensor struct. parler_tts_context
// at the end brings these together: single structs for the global tensors, vectors for what
// repeats per layer, codebook or quantizer, two vocabularies, and the description encoder's
// result.
struct Hparams {
  uint32_t t5_d_model = 1024;
  uint32_t t5_d_kv = 64;
  uint32_t t5_d_ff = 2816;
  uint32_t t5_n_heads = 16;
  uint32_t t5_n_layers = 24;
  uint32_t t5_vocab_size = 32128;
  uint32_t t5_buckets = 32;
  uint32_t t5_max_distance = 128;
  std::string t5_ff_proj = "gated-gelu";
  uint32_t dec_hidden = 1024;
  uint32_t dec_layers = 24;
  uint32_t dec_heads = 16;
  uint32_t dec_kv_heads = 16;
  uint32_t dec_cross_kv_heads = 16;
  uint32_t dec_ffn = 4096;
  uint32_t dec_vocab = 1088;
  uint32_t dec_codebooks = 9;
  uint32_t dec_max_pos = 4096;
  // With the default codebook size of 1024 the audio codes are 0 to 1023. The special ids 1024 and
  // 1025 lie just past them, yet inside the decoder vocabulary of 1088. The default pad and end
  // ids are equal, so the id alone cannot tell them apart.
  uint32_t dec_bos = 1025;
  uint32_t dec_eos = 1024;
  uint32_t dec_pad = 1024;
  uint32_t dec_max_generation = 2580;
  bool dec_fused_lm_heads = true;
  bool dec_rope = false;
  uint32_t dac_codebooks = 9;
  uint32_t dac_codebook_size = 1024;
  uint32_t dac_codebook_dim = 8;
  uint32_t dac_hidden = 1024;
  uint32_t dac_sample_rate = 44100;
  // At the defaults, 44100 samples a second over 512 samples a frame is about 86 frames a second.
  uint32_t dac_hop = 512;
  std::vector<std::string> tokens;
  std::vector<float> scores;
  bool is_bpe = false;
  std::vector<std::string> desc_tokens;
  std::vector<float> desc_scores;
};

struct Vocab {
  std::vector<std::string> tokens;
  std::unordered_map<std::string, int32_t> ids;  // last position wins
  std::vector<float> scores;
  int32_t start_id = 1, end_id = 2, unk_id = 0;
  bool bpe = false;
};

// Like the other tensor structs here, this holds raw pointers and has no destructor: copying or
// dropping one frees nothing, and the tensors' memory must outlive it.
struct T5Globals {
  ggml_tensor *embed = nullptr, *rel_bias = nullptr, *final_rms = nullptr;
};

struct DecoderGlobals {
  ggml_tensor *embed_prompts = nullptr, *pos_embed = nullptr, *final_norm_w = nullptr, *final_norm_b = nullptr;
};

struct Codebook {
  ggml_tensor *embed = nullptr, *lm_head = nullptr;
};

struct DecoderLayer {
  ggml_tensor *self_q = nullptr, *self_k = nullptr, *self_v = nullptr, *self_o = nullptr;
  ggml_tensor *self_norm_w = nullptr, *self_norm_b = nullptr;
  ggml_tensor *cross_q = nullptr, *cross_k = nullptr, *cross_v = nullptr, *cross_o = nullptr;
  ggml_tensor *cross_norm_w = nullptr, *cross_norm_b = nullptr;
  ggml_tensor *fc1 = nullptr, *fc2 = nullptr, *ffn_norm_w = nullptr, *ffn_norm_b = nullptr;
};

struct Quantizer {
  ggml_tensor *codebook = nullptr, *proj_w = nullptr, *proj_b = nullptr;
};

struct DacGlobals {
  ggml_tensor *in_conv_w = nullptr, *in_conv_b = nullptr, *out_snake = nullptr, *out_conv_w = nullptr,
              *out_conv_b = nullptr;
};

// One upsampling block: its Snake, its transposed convolution and three
// residual units (Snake, convolution, Snake, convolution).
struct DacBlock {
  ggml_tensor *snake = nullptr, *up_w = nullptr, *up_b = nullptr;
  // The residual units are numbered 2 to 4. In each, suffix 0 marks the first Snake and
  // convolution pair and suffix 1 the second.
  ggml_tensor *u2_alpha0 = nullptr, *u2_conv0_w = nullptr, *u2_conv0_b = nullptr;
  ggml_tensor *u2_alpha1 = nullptr, *u2_conv1_w = nullptr, *u2_conv1_b = nullptr;
  ggml_tensor *u3_alpha0 = nullptr, *u3_conv0_w = nullptr, *u3_conv0_b = nullptr;
  ggml_tensor *u3_alpha1 = nullptr, *u3_conv1_w = nullptr, *u3_conv1_b = nullptr;
  ggml_tensor *u4_alpha0 = nullptr, *u4_conv0_w = nullptr, *u4_conv0_b = nullptr;
  ggml_tensor *u4_alpha1 = nullptr, *u4_conv1_w = nullptr, *u4_conv1_b = nullptr;
};

const std::vector<core_frame::KeyRow<Hparams>>& key_table();
const std::vector<core_frame::TensorRow<T5Globals>>& t5_global_table();
const std::vector<core_frame::TensorRow<core_text_encoder::PreNormLayer>>& t5_layer_table();
const std::vector<core_frame::TensorRow<Codebook>>& codebook_table();
const std::vector<core_frame::TensorRow<DecoderGlobals>>& decoder_global_table();
const std::vector<core_frame::TensorRow<DecoderLayer>>& decoder_layer_table();
const std::vector<core_frame::TensorRow<Quantizer>>& quantizer_table();
const std::vector<core_frame::TensorRow<DacGlobals>>& dac_global_table();
const std::vector<core_frame::TensorRow<DacBlock>>& dac_block_table();

// Also sets the length of up_kernels in the context, so the two change together.
inline constexpr int32_t kDacBlocks = 4;
// The two normalisation epsilons differ by a factor of ten and are not interchangeable.
inline constexpr float kT5Eps = 1e-6f;
inline constexpr float kDecoderEps = 1e-5f;

// The description's token ids by the family's rules (override switch,
// core_spm over the main vocabulary, the fallback search).
std::vector<int32_t> description_ids(const parler_tts_context& c, const char* description);

}  // namespace orvikasr::parler_tts

struct parler_tts_context {
  parler_tts_context_params params{};
  orvikasr::parler_tts::Hparams hp;
  bool gated = true;
  orvikasr::parler_tts::Vocab vocab;
  orvikasr::parler_tts::Vocab desc_vocab;
  // Default-constructed, so each new context starts from the same generator state until it is
  // seeded.
  std::mt19937 rng;
  orvikasr::core_frame::FrameCore frame;  // its scheduler serves the description encoder
  orvikasr::parler_tts::T5Globals t5;
  std::vector<orvikasr::core_text_encoder::PreNormLayer> t5_layers;
  std::vector<orvikasr::parler_tts::Codebook> codebooks;
  orvikasr::parler_tts::DecoderGlobals dec;
  std::vector<orvikasr::parler_tts::DecoderLayer> dec_layers;
  std::vector<orvikasr::parler_tts::Quantizer> quantizers;
  orvikasr::parler_tts::DacGlobals dac;
  std::vector<orvikasr::parler_tts::DacBlock> dac_blocks;
  // Declared after the frame: released before it.
  orvikasr::core_frame::UpsampleSet upsample;
  std::array<ggml_tensor*, orvikasr::parler_tts::kDacBlocks> up_kernels{};
  // Separate from the frame's own scheduler. Members are destroyed in reverse order, so this one
  // goes before both upsample and frame; keep it below them.
  ggml_backend_sched_ptr decode_sched;
  // The description encoder's result.
  std::vector<float> enc_out;
  // A new context has no tokens, an empty enc_out and a false flag, so it starts without a
  // description result.
  int32_t n_enc_tokens = 0;
  bool encoded = false;
};
