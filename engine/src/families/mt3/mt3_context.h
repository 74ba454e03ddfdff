// The MT3 context as the loader fills it, and its front-end builders.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "core/files/loader_frame.h"
#include "families/mt3/mt3.h"
#include "ggml-cpp.h"

struct gguf_context;

namespace orvikasr::mt3 {

struct Hparams {
  uint32_t vocab_size = 1536;
  uint32_t d_model = 512;
  uint32_t d_kv = 64;
  uint32_t d_ff = 1024;
  uint32_t n_heads = 6;
  uint32_t n_enc_layers = 8;
  uint32_t n_dec_layers = 8;
  float layer_norm_epsilon = 1e-6f;
  uint32_t pad_token_id = 0;
  uint32_t eos_token_id = 1;
  uint32_t decoder_start_token_id = 0;
  uint32_t sample_rate = 16000;
  uint32_t hop_width = 128;
  uint32_t n_fft = 2048;
  uint32_t num_mel_bins = 512;
  float mel_lo_hz = 20.0f;
  float mel_hi_hz = 7600.0f;
  float log_eps = 1e-5f;
  uint32_t inputs_length = 256;
  uint32_t targets_length = 1024;
  uint32_t num_special_tokens = 3;
  uint32_t extra_ids = 100;
  uint32_t pos_embed_max_length = 2048;
  std::string pos_embed;
  uint32_t use_relative_attention_bias = 1;
  float attn_logit_scale = 0.0f;
  uint32_t steps_per_second = 100;
  uint32_t num_velocity_bins = 1;
};

enum RangeKind : int32_t { kShift = 0, kPitch, kVelocity, kTie, kProgram, kDrum, kOther };

struct CodecRange {
  std::string name;
  int32_t kind = kOther;
  int32_t min_value = 0;
  int32_t max_value = 0;
  int32_t first_id = 0;
};

struct FftPlan {
  int32_t n = 0;
  std::vector<int32_t> bitrev;
  std::vector<double> cos_table, sin_table;  // cos(-2 pi k / n), sin(-2 pi k / n), k < n / 2
};

struct MelBank {
  int32_t n_freqs = 0;
  int32_t n_mels = 0;
  std::vector<int32_t> first, count, offset;
  std::vector<float> weights;
};

struct EncoderLayer {
  std::array<ggml_tensor*, 9> t{};
};
struct DecoderLayer {
  std::array<ggml_tensor*, 14> t{};
};

// The key table: every hyper-parameter with the range the graphs and the
// front end support.
const std::vector<orvikasr::core_frame::KeyRow<Hparams>>& key_table();
// The bytes the spectrogram front end's tables take for these keys.
uint64_t front_end_bytes(const Hparams& h);

// The range kind of a codec range name.
int32_t range_kind(const std::string& name);
// Ranges from names and bounds; false (after the codec lines) when the
// lists are empty or differ in length, or range 0 is not "shift".
bool build_codec(const std::vector<std::string>& names, const std::vector<int32_t>& lo,
                 const std::vector<int32_t>& hi, std::vector<CodecRange>& out, int32_t& n_classes);
// The radix-2 plan; n must be a power of two.
FftPlan make_fft_plan(int32_t n);
// In-place forward transform of n complex values through the plan.
void fft(const FftPlan& plan, std::vector<double>& re, std::vector<double>& im);
MelBank make_mel_bank(int32_t n_mels, int32_t n_freqs, double sample_rate, double lo_hz, double hi_hz);

}  // namespace orvikasr::mt3

struct mt3_context {
  mt3_params params{};
  orvikasr::mt3::Hparams hp;
  std::vector<orvikasr::mt3::CodecRange> codec;
  int32_t n_classes = 0;
  orvikasr::core_frame::FrameCore frame;  // backends, the weights with their name map, the scheduler
  ggml_tensor* pos_embd = nullptr;
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* lm_head = nullptr;
  ggml_tensor* inp_proj = nullptr;
  ggml_tensor* enc_final_rms = nullptr;
  ggml_tensor* dec_final_rms = nullptr;
  std::vector<orvikasr::mt3::EncoderLayer> enc;
  std::vector<orvikasr::mt3::DecoderLayer> dec;
  orvikasr::mt3::FftPlan plan;
  orvikasr::mt3::MelBank mel;
  std::vector<float> window;
  bool diff = false;
};
