// The Qwen3-ASR context record and what the family's source files share.
// Internal to the family: the rest of the engine sees qwen3_asr.h only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/core_bpe.h"
#include "core/gguf_loader.h"
#include "ggml-backend.h"
#include "qwen3_asr.h"

struct orvik_audio_context;

namespace qwen3_asr_impl {

inline constexpr const char* kTag = "qwen3_asr";
inline constexpr size_t kGraphNodes = 16384;
inline constexpr size_t kEncoderNodes = 8192;
inline constexpr float kAudioNormEps = 1e-5f;

struct AudioLayer {
  ggml_tensor* t[16] = {};  // the tower's suffix order
};

inline constexpr const char* kAudioSuffixes[16] = {
    "attn_norm.weight", "attn_norm.bias", "attn_q.weight",   "attn_q.bias",   "attn_k.weight",   "attn_k.bias",
    "attn_v.weight",    "attn_v.bias",    "attn_out.weight", "attn_out.bias", "ffn_norm.weight", "ffn_norm.bias",
    "ffn_up.weight",    "ffn_up.bias",    "ffn_down.weight", "ffn_down.bias",
};
enum AudioSlot {
  kANormW, kANormB, kQW, kQB, kKW, kKB, kVW, kVB, kOutW, kOutB, kFNormW, kFNormB, kUpW, kUpB, kDownW, kDownB
};

struct LlmLayer {
  ggml_tensor* attn_norm = nullptr;
  ggml_tensor* q = nullptr;
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
  ggml_tensor* qkv = nullptr;  // fused at load, may stay null
  ggml_tensor* out = nullptr;
  ggml_tensor* q_norm = nullptr;
  ggml_tensor* k_norm = nullptr;
  ggml_tensor* ffn_norm = nullptr;
  ggml_tensor* gate = nullptr;
  ggml_tensor* up = nullptr;
  ggml_tensor* down = nullptr;
};

}  // namespace qwen3_asr_impl

struct qwen3_asr_context {
  qwen3_asr_context_params params{};
  int32_t n_threads = 4;
  std::string path;

  // Front end and audio encoder.
  uint32_t sample_rate = 16000;
  uint32_t n_mels = 128;
  uint32_t n_fft = 400;
  uint32_t win_length = 400;
  uint32_t hop_length = 160;
  uint32_t a_n_layers = 18;
  uint32_t a_d_model = 896;
  uint32_t a_n_heads = 14;
  uint32_t a_head_dim = 64;
  uint32_t a_ff_dim = 3584;
  uint32_t a_conv_ch = 480;
  uint32_t a_proj_dim = 1024;
  uint32_t a_max_source_pos = 1500;
  uint32_t n_window = 50;
  uint32_t n_window_infer = 800;
  // Decoder.
  uint32_t l_n_layers = 28;
  uint32_t l_d_model = 1024;
  uint32_t l_n_heads = 16;
  uint32_t l_n_kv_heads = 8;
  uint32_t l_head_dim = 128;
  uint32_t l_ff_dim = 3072;
  float rope_theta = 1000000.0f;
  float rms_norm_eps = 1e-6f;
  uint32_t vocab_size = 151936;
  uint32_t max_pos = 65536;
  uint32_t audio_start_id = 151669;
  uint32_t audio_end_id = 151670;
  uint32_t audio_pad_id = 151676;
  uint32_t eos_id = 151645;
  uint32_t pad_id = 151643;
  bool raon = false;
  float adaptor_norm_eps = 1e-6f;
  uint32_t raon_chunk_samples = 192000;
  uint32_t raon_samples_per_frame = 1920;
  uint32_t raon_audio_output_pad_id = 151677;
  int32_t n_vocab = 0;

  // Audio tensors.
  ggml_tensor* conv1_w = nullptr;
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* conv2_w = nullptr;
  ggml_tensor* conv2_b = nullptr;
  ggml_tensor* conv3_w = nullptr;
  ggml_tensor* conv3_b = nullptr;
  ggml_tensor* conv_out_w = nullptr;
  ggml_tensor* conv_out_b = nullptr;
  ggml_tensor* ln_post_w = nullptr;
  ggml_tensor* ln_post_b = nullptr;
  ggml_tensor* proj1_w = nullptr;
  ggml_tensor* proj1_b = nullptr;
  ggml_tensor* proj2_w = nullptr;
  ggml_tensor* proj2_b = nullptr;
  ggml_tensor* mel_filters = nullptr;
  ggml_tensor* mel_window = nullptr;
  std::vector<qwen3_asr_impl::AudioLayer> audio_layers;
  // Decoder tensors.
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* output = nullptr;
  ggml_tensor* adaptor_fc1 = nullptr;
  ggml_tensor* adaptor_fc2 = nullptr;
  ggml_tensor* adaptor_norm = nullptr;
  std::vector<qwen3_asr_impl::LlmLayer> layers;

  core_gguf::WeightLoad wl;
  std::vector<float> pos_table;

  std::vector<std::string> vocab;
  core_bpe::Vocab token_to_id;
  core_bpe::Merges merges;

  ggml_backend_t backend = nullptr;
  ggml_backend_t backend_cpu = nullptr;
  ggml_backend_sched_t sched = nullptr;
  std::vector<uint8_t> compute_meta;
  std::vector<uint8_t> encoder_meta;

  ggml_context* fused_ctx = nullptr;
  ggml_backend_buffer_t fused_buf = nullptr;

  ggml_context* kv_ctx = nullptr;
  ggml_backend_buffer_t kv_buf = nullptr;
  std::vector<ggml_tensor*> kv_k_layers;
  std::vector<ggml_tensor*> kv_v_layers;
  ggml_tensor* kv_k = nullptr;
  ggml_tensor* kv_v = nullptr;
  int32_t kv_max_ctx = 0;
  int32_t n_past = 0;

  orvik_audio_context* tower = nullptr;
};

namespace qwen3_asr_impl {

// Frees the KV cache and forgets its tensors, capacity and fill position.
void free_kv(qwen3_asr_context& c);

// Chunk geometry of the family's own encoder (fixed n_window).
inline int64_t own_chunk(const qwen3_asr_context& c) { return 2 * static_cast<int64_t>(c.n_window); }
inline int64_t own_chunk_tokens(const qwen3_asr_context& c) { return (own_chunk(c) - 1) / 8 + 1; }

}  // namespace qwen3_asr_impl
