// The Dia context, its DAC codec and the name parser, for the loader and
// its tests.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/blocks/dac_residual_unit.h"
#include "core/files/loader_frame.h"
#include "families/dia_tts/dia_tts.h"

namespace orvikasr::dia_tts {

struct Hparams {
  uint32_t head_size = 128, eos = 1024, bos = 1026, pad = 1025, max_delay = 15;
  float rope_theta = 10000.0f, rms_norm_eps = 1e-5f;
  uint32_t enc_max_ctx = 1024, enc_heads = 16, enc_layers = 12;
  uint32_t dec_hidden = 2048, dec_layers = 18, n_codebooks = 9, dec_heads = 16, dec_kv_heads = 4;
  uint32_t out_vocab = 1028, audio_vocab = 1024, max_gen = 3072;
};
inline constexpr uint32_t kEncoderWidth = 1024;
inline constexpr int32_t kDelays[9] = {0, 8, 9, 10, 11, 12, 13, 14, 15};

inline constexpr int32_t kEncParts = 9;
inline constexpr int32_t kDecParts = 14;
extern const char* const kEncoderParts[kEncParts];
extern const char* const kDecoderParts[kDecParts];

struct EncLayer {
  ggml_tensor* t[kEncParts] = {};
};
struct DecLayer {
  ggml_tensor* t[kDecParts] = {};
};

using ResUnit = core_dac::ResidualUnit;
struct DecBlock {
  ggml_tensor *snake = nullptr, *up_w = nullptr, *up_prepared = nullptr, *up_b = nullptr;
  ResUnit units[3];
};
struct Quantizer {
  ggml_tensor *codebook = nullptr, *out_w = nullptr, *out_b = nullptr;
};

// The codec's tensors under `prefix` ("" for a codec file).
struct Codec {
  Quantizer q[9];
  ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr;
  DecBlock blocks[4];
  ggml_tensor *snake = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
};
// Binds every codec tensor; false after the family's lines at the first
// incomplete part.
bool bind_codec(const std::map<std::string, ggml_tensor*>& map, const std::string& prefix, Codec& out);
// Every codec name under `prefix`, in binding order.
std::vector<std::string> codec_names(const std::string& prefix);

// The decimal GPU switch's rule: forced, forbidden or by use_gpu.
enum class GpuRule : int32_t { kByParams, kForced, kForbidden };
GpuRule gpu_rule(const char* value);
// Whether an obtained backend is kept: forced, or a Metal one.
bool keep_gpu(GpuRule rule, const char* backend_name);

}  // namespace orvikasr::dia_tts

struct dia_tts_context {
  dia_tts_context_params params{};
  orvikasr::dia_tts::Hparams hp;
  std::mt19937 rng;
  uint32_t rng_seed = 0;
  orvikasr::core_frame::FrameCore frame;
  ggml_tensor *enc_embedding = nullptr, *enc_norm = nullptr, *dec_norm = nullptr;
  std::vector<orvikasr::dia_tts::EncLayer> enc;
  std::vector<orvikasr::dia_tts::DecLayer> dec;
  std::vector<ggml_tensor*> dec_embeddings, dec_heads;
  // The cache: per decoder layer self K/V (F32) and cross K/V (F16), one host buffer.
  ggml_context_ptr cache_ctx;
  ggml_backend_buffer_ptr cache_buf;
  std::vector<ggml_tensor*> cache_k, cache_v, cache_cross_k, cache_cross_v;
  bool codec_present = false;
  orvikasr::core_gguf::WeightLoad codec_weights;
  orvikasr::dia_tts::Codec codec;
  orvikasr::core_frame::UpsampleSet codec_prepared;
};
