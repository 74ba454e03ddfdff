// The VoxCPM2 context and its tables, for the loader and its tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/files/gguf_loader.h"
#include "core/files/loader_frame.h"
#include "families/voxcpm2/voxcpm2.h"
#include "ggml-cpp.h"

namespace orvikasr::voxcpm2 {

inline constexpr int32_t kKvCapacity = 4096;

struct Part {
  uint32_t n_layers, d_model, n_heads, n_kv_heads, head_dim, ff_dim;
};

struct Hparams {
  uint32_t tslm_layers = 28, tslm_d = 2048, tslm_heads = 16, tslm_kv = 2, tslm_hd = 128, tslm_ff = 6144;
  uint32_t tslm_max_pos = 32768;
  float tslm_rope_theta = 500000.0f;
  float tslm_eps = 1e-5f;
  uint32_t ralm_layers = 8, ralm_d = 2048, ralm_heads = 16, ralm_kv = 2, ralm_hd = 128, ralm_ff = 6144;
  uint32_t enc_layers = 12, enc_d = 1024, enc_heads = 16, enc_kv = 16, enc_hd = 128, enc_ff = 4096;
  uint32_t dit_layers = 12, dit_d = 1024, dit_heads = 16, dit_kv = 16, dit_hd = 128, dit_ff = 4096;
  uint32_t n_vocab = 100000;
  uint32_t audio_start = 0, audio_end = 0, ref_audio_start = 0, ref_audio_end = 0;
  uint32_t patch_frames = 4;
  uint32_t patch_size = 4;  // "voxcpm2.patch_frames" unless the file gives it
  uint32_t vae_patch_dim = 256, vae_encoder_dim = 128, vae_latent_dim = 64, vae_sample_rate = 16000;
  std::vector<std::string> tokens;
  std::vector<std::string> merges;
};
inline constexpr int32_t kVaeEncoderRates[4] = {2, 5, 8, 8};

struct Layer {
  ggml_tensor *attn_norm = nullptr, *wq = nullptr, *wk = nullptr, *wv = nullptr, *wo = nullptr;
  ggml_tensor *ffn_norm = nullptr, *gate = nullptr, *up = nullptr, *down = nullptr;
};

struct Globals {
  ggml_tensor *tslm_embd = nullptr, *tslm_norm = nullptr, *rope_short = nullptr, *rope_long = nullptr;
  ggml_tensor *ralm_norm = nullptr;
  ggml_tensor *fsq_in_w = nullptr, *fsq_in_b = nullptr, *fsq_out_w = nullptr, *fsq_out_b = nullptr;
  ggml_tensor *enc_cls = nullptr, *enc_in_w = nullptr, *enc_in_b = nullptr, *enc_norm = nullptr;
  ggml_tensor *dit_in_w = nullptr, *dit_in_b = nullptr, *dit_cond_w = nullptr, *dit_cond_b = nullptr;
  ggml_tensor *t_mlp0_w = nullptr, *t_mlp0_b = nullptr, *t_mlp1_w = nullptr, *t_mlp1_b = nullptr;
  ggml_tensor *dt_mlp0_w = nullptr, *dt_mlp0_b = nullptr, *dt_mlp1_w = nullptr, *dt_mlp1_b = nullptr;
  ggml_tensor *dit_norm = nullptr, *dit_out_w = nullptr, *dit_out_b = nullptr;
  ggml_tensor *enc_to_lm_w = nullptr, *enc_to_lm_b = nullptr, *lm_to_dit_w = nullptr, *lm_to_dit_b = nullptr;
  ggml_tensor *res_to_dit_w = nullptr, *res_to_dit_b = nullptr, *fusion_w = nullptr, *fusion_b = nullptr;
  ggml_tensor *stop_proj_w = nullptr, *stop_proj_b = nullptr, *stop_head_w = nullptr;
  ggml_tensor *vae_dec0_v = nullptr, *vae_dec0_b = nullptr, *vae_dec9_v = nullptr, *vae_dec9_b = nullptr;
  ggml_tensor *vae_dec8_alpha = nullptr, *vae_sr2_scale = nullptr, *vae_sr2_bias = nullptr;
};

// A host-side cache: per layer one key and one value array of
// kv_heads * head_dim * capacity floats.
struct HostKv {
  uint32_t n_layers = 0, n_kv_heads = 0, head_dim = 0;
  int32_t capacity = 0, length = 0;
  std::vector<std::vector<float>> k, v;
};

const std::vector<core_frame::KeyRow<Hparams>> &key_table();
const std::vector<core_frame::TensorRow<Globals>> &global_table();
// "<prefix>blk.%u.<suffix>" rows; the local parts bind their norms first.
const std::vector<core_frame::TensorRow<Layer>> &layer_table(const char *part);

// The AudioVAE file checks (shared with the VAE-only entry).
bool vae_architecture_ok(const gguf_context *g, const Hparams &hp);
bool vae_layout_ok(const std::map<std::string, ggml_tensor *> &map);
// Every AudioVAE tensor: name, element count, first dimension (0: any), and
// for the conditioning tensors the channel count C (shape [C, 4]), else 0.
struct VaeTensor {
  std::string name;
  int64_t elements;
  int64_t ne0;
  int32_t cond_channels;
};
std::vector<VaeTensor> vae_layout();

// ORVIKASR_VOXCPM2_FORCE_SCALAR under the standard flag rule, read once.
bool force_scalar();

// The CPU backend every full-mode context shares (made on first use, never released).
ggml_backend_t shared_cpu_backend();

}  // namespace orvikasr::voxcpm2

struct voxcpm2_context {
  voxcpm2_context_params params{};
  bool vae_only = false;
  orvikasr::voxcpm2::Hparams hp;
  std::vector<std::string> tokens;
  std::unordered_map<std::string, int32_t> token_ids;
  std::unordered_map<std::string, int32_t> merge_ranks;
  int64_t audio_start_id = -1;
  ggml_backend_t cpu = nullptr;  // shared in the full mode, own_cpu in the VAE-only mode
  ggml_backend_ptr own_cpu;
  bool owns_cpu = false;
  ggml_backend_ptr gpu;  // the main backend when it is not the CPU backend
  ggml_backend_t main = nullptr;
  orvikasr::core_gguf::WeightLoad weights;
  ggml_context_ptr mirror_ctx;
  ggml_backend_buffer_ptr mirror_buf;
  std::map<std::string, ggml_tensor *> mirror;
  bool mirrored = false;
  orvikasr::voxcpm2::Globals g;
  std::vector<orvikasr::voxcpm2::Layer> tslm, ralm, locenc, locdit;
  orvikasr::voxcpm2::HostKv tslm_kv, ralm_kv;
  ggml_gallocr_ptr galloc;
  std::vector<uint8_t> compute_meta;
  ~voxcpm2_context();
};
