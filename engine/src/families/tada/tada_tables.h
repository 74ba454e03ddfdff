// The TADA and TADA codec contexts and their tables, for the loaders and
// their tests.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/blocks/llm_layer.h"
#include "core/files/frame_store.h"
#include "core/files/loader_frame.h"
#include "families/tada/tada.h"
#include "families/tada/tada_codec.h"

namespace orvikasr::tada {

struct Hparams {
  uint32_t n_layers = 28, d_model = 3072, n_heads = 24, n_kv_heads = 8, head_dim = 128, ff_dim = 8192;
  uint32_t vocab_size = 128256, max_pos = 131072;
  float rope_theta = 500000.0f, rms_norm_eps = 1e-5f;
  uint32_t acoustic_dim = 512, num_time_classes = 256, num_time_bits = 8, time_dim = 16, shift_acoustic = 5;
  uint32_t head_layers = 6;
  float head_ffn_ratio = 4.0f;
  uint32_t fm_hidden = 3072, fm_latent = 528;
  float acoustic_mean = 0.0f, acoustic_std = 1.5f;
  uint32_t bottleneck_dim = 0;
  std::vector<std::string> tokens, merges;
};

using Layer = core_llm::Layer;  // no query or key norms

struct FmBlock {
  ggml_tensor *gate = nullptr, *up = nullptr, *down = nullptr, *norm = nullptr, *adaln = nullptr;
};

// The flow-matching head's bindings (a second set points at F16 copies).
struct FmHead {
  ggml_tensor *noisy_proj = nullptr, *cond_proj = nullptr, *t_mlp0 = nullptr, *t_mlp1 = nullptr;
  ggml_tensor *final_norm = nullptr, *final_proj = nullptr, *final_adaln = nullptr;
  std::vector<FmBlock> blocks;
};

struct Globals {
  ggml_tensor *token_embd = nullptr, *output_norm = nullptr, *output = nullptr;
  ggml_tensor *acoustic_proj_w = nullptr, *acoustic_proj_b = nullptr;
  ggml_tensor *time_start = nullptr, *time_end = nullptr, *acoustic_mask = nullptr, *bottleneck = nullptr;
  ggml_tensor *fm_noisy = nullptr, *fm_cond = nullptr, *fm_t0 = nullptr, *fm_t1 = nullptr;
  ggml_tensor *fm_final_norm = nullptr, *fm_final_proj = nullptr, *fm_final_adaln = nullptr;
};

const std::vector<core_frame::KeyRow<Hparams>> &key_table();
const std::vector<core_frame::TensorRow<Globals>> &global_table();
const std::vector<core_frame::TensorRow<Layer>> &layer_table();
const std::vector<core_frame::TensorRow<FmBlock>> &fm_block_table();

// The batch-of-two switch by its first character.
enum class BatchRule : int32_t { kOff, kForced, kAuto };
BatchRule batch_rule(const char *value);

// Cache positions for a max_tokens value.
int32_t kv_capacity(int32_t max_tokens);

// ------------------------------------------------------------------ codec

inline constexpr int32_t kCodecStrides[4] = {4, 4, 5, 6};

struct Conv {
  ggml_tensor *w = nullptr, *b = nullptr;
};

struct ResUnit {
  ggml_tensor *alpha0 = nullptr, *alpha2 = nullptr;
  Conv conv1, conv3;
};

struct DecBlock {
  ggml_tensor *alpha = nullptr;
  Conv up;
  ResUnit units[3];
};

struct AttnBlock {
  ggml_tensor *qkv_w = nullptr, *qkv_b = nullptr, *out_w = nullptr, *out_b = nullptr;
  ggml_tensor *attn_norm_w = nullptr, *attn_norm_b = nullptr, *up_w = nullptr, *up_b = nullptr;
  ggml_tensor *down_w = nullptr, *down_b = nullptr, *ffn_norm_w = nullptr, *ffn_norm_b = nullptr;
  ggml_tensor *rope_freqs = nullptr;
};

struct CodecHparams {
  uint32_t embed_dim = 512, hidden_dim = 1024, num_attn_layers = 6, num_attn_heads = 8, wav_channels = 1536;
};

// Every codec name with its kind, for the sweep: the two required ones first.
std::vector<std::string> codec_names();

}  // namespace orvikasr::tada

struct tada_codec_context {
  tada_codec_settings settings{};
  orvikasr::tada::CodecHparams hp;
  uint32_t head_dim = 0;
  uint32_t widths[5] = {};
  ggml_backend_t main = nullptr;
  ggml_backend_t cpu = nullptr;
  ggml_backend_ptr own_cpu;  // when the codec made its own
  bool owns_backends = false;
  orvikasr::core_gguf::WeightLoad weights;
  ggml_tensor *proj_w = nullptr, *proj_b = nullptr, *final_norm_w = nullptr, *final_norm_b = nullptr;
  orvikasr::tada::AttnBlock attn[6];
  orvikasr::tada::Conv dac0, dac6;
  orvikasr::tada::DecBlock blocks[4];
  ggml_tensor *dac5_alpha = nullptr;
  // 1 / (alpha + 1e-12) for every Snake parameter, keyed by its source.
  ggml_context_ptr recip_ctx;
  ggml_backend_buffer_ptr recip_buf;
  std::unordered_map<const ggml_tensor *, ggml_tensor *> recip;
  // The transposed-convolution kernels as [C_in, K * C_out] F32 matrices.
  orvikasr::core_frame::UpsampleSet kernels;
  ggml_tensor *kernel[4] = {};
  std::vector<uint8_t> compute;
  ~tada_codec_context();
};

struct tada_context {
  tada_context_params params{};
  int64_t seed = 42;
  std::mt19937 rng;
  std::vector<uint8_t> compute;
  orvikasr::tada::Hparams hp;
  bool has_bottleneck = false;
  std::unordered_map<std::string, int32_t> token_ids, merge_ranks;
  bool vulkan = false, vulkan_native = false;
  orvikasr::core_frame::FrameCore frame;
  orvikasr::tada::Globals g;
  std::vector<orvikasr::tada::Layer> layers;
  orvikasr::tada::FmHead fm;
  // Declared after the frame: released before its backends.
  orvikasr::core_frame::KvPair kv, kv_neg;
  int32_t kv_capacity = 0;
  bool fm_batched_cfg = false;
  ggml_context_ptr fm16_ctx;
  ggml_backend_buffer_ptr fm16_buf;
  orvikasr::tada::FmHead fm16;
  bool fm16_done = false;
  std::string codec_path;
  tada_codec_context *codec = nullptr;
  ~tada_context() { tada_codec_free(codec); }
};
