// The LFM2 audio context and the family's internal C++ interface: front
// end, token embedding, the language model step and the prompt tables.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/blocks/fastconformer.h"
#include "core/blocks/hybrid_lm.h"
#include "core/files/gguf_loader.h"
#include "families/lfm2_audio/lfm2_audio.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"

namespace orvikasr {

// Positions of the language model's attention cache.
constexpr int32_t kLfm2AudioCapacity = 2048;

struct lfm2_audio_adapter {
  ggml_tensor* norm_w = nullptr;
  ggml_tensor* norm_b = nullptr;
  ggml_tensor* l0_w = nullptr;
  ggml_tensor* l0_b = nullptr;
  ggml_tensor* l1_w = nullptr;
  ggml_tensor* l1_b = nullptr;
};

}  // namespace orvikasr

struct lfm2_audio_context {
  lfm2_audio_context_params params{};
  int32_t n_threads = 4;
  int32_t verbosity = 1;

  uint32_t sample_rate = 16000, n_mels = 128, n_fft = 512, win_length = 400, hop_length = 160;
  uint32_t codebooks = 8, audio_vocab_size = 2049;
  uint32_t enc_n_layers = 17, enc_d_model = 512, enc_n_heads = 8, enc_conv_kernel = 9;
  uint32_t enc_subsampling_factor = 8, enc_subsampling_channels = 256;
  uint32_t lfm_hidden_size = 2048, lfm_n_layers = 16, lfm_n_heads = 32, lfm_n_kv_heads = 8, lfm_head_dim = 64;
  uint32_t lfm_ff_dim = 8192, lfm_conv_kernel = 3;
  float lfm_rope_theta = 1000000.0f;
  std::string layer_types = "ccaccaccacacacac";
  uint32_t depth_n_layers = 6, depth_dim = 1024, text_vocab_size = 65536;
  std::vector<std::string> vocab;
  std::map<std::string, int32_t> merges;

  // Released in reverse order: caches and scheduler, prepared weights, file
  // weights, then the backends.
  ggml_backend_ptr cpu_backend_own;
  ggml_backend_ptr backend_own;  // the GPU choice's backend, null when the CPU backend serves
  ggml_backend_t backend = nullptr;
  ggml_backend_t cpu_backend = nullptr;
  orvikasr::core_gguf::WeightLoad weights;
  orvikasr::fc_prepared prepared;
  ggml_context_ptr conv_ctx;  // F32 [taps, width] copies of convolution kernels stored otherwise
  ggml_backend_buffer_ptr conv_buf;
  ggml_backend_sched_ptr sched;

  std::vector<float> fb;      // n_mels x (n_fft/2 + 1), empty when the file has none
  std::vector<float> window;  // win_length, empty when the file has none
  orvikasr::fc_subsampler pre;
  std::vector<orvikasr::fc_layer> layers;
  orvikasr::lfm2_audio_adapter adapter;
  orvikasr::core_hybrid_lm::Model lm;
  orvikasr::core_hybrid_lm::State state;  // attention cache of kLfm2AudioCapacity positions, convolution states

  std::vector<uint8_t> graph_meta;  // metadata arena of the encoder and adapter graphs
  std::vector<uint8_t> lm_meta;     // metadata arena of the language model graphs
};

namespace orvikasr {

// Forward transform of n real samples into n interleaved complex bins.
void lfm2_audio_fft(const float* in, int n, float* out);
// Frame-major mel features (n_frames x n_mels); empty when no frame fits or
// the file has no front-end tensors.
std::vector<float> lfm2_audio_compute_mel(lfm2_audio_context* ctx, const float* pcm, int32_t n_samples,
                                          int32_t& n_frames);
bool lfm2_audio_ensure_sched(lfm2_audio_context* ctx);

// n x hidden rows of the embedding table; empty when an id lies outside it.
std::vector<float> lfm2_audio_embed_tokens(lfm2_audio_context* ctx, const int32_t* ids, int32_t n);

struct lfm2_audio_step_result {
  std::vector<float> logits;       // empty when the step failed
  std::vector<float> last_hidden;  // the final-normed last row
};
// n input rows through the language model at the context's position; the
// position grows by n on success.
lfm2_audio_step_result lfm2_audio_backbone_step(lfm2_audio_context* ctx, const float* rows, int32_t n);
// Position 0, a cleared attention cache, zero convolution states.
void lfm2_audio_reset(lfm2_audio_context* ctx);

// The prompt's token tables.
const std::vector<int32_t>& lfm2_audio_prefix(const char* prompt);
const std::vector<int32_t>& lfm2_audio_default_prefix();
const std::vector<int32_t>& lfm2_audio_english_prefix();
const std::vector<int32_t>& lfm2_audio_suffix();
// The index of the largest finite logit (lowest among equals), -1 when none.
int32_t lfm2_audio_argmax(const std::vector<float>& logits);
// Tokens a transcription may generate after a prompt of `prompt_len`
// positions: the request (512 when 0 or below) capped at what the cache has
// left; -1 when the prompt alone overflows it.
int32_t lfm2_audio_budget(int32_t prompt_len, int32_t max_new_tokens);
// What token `id` adds to the text.
std::string lfm2_audio_piece_text(const lfm2_audio_context* ctx, int32_t id);

}  // namespace orvikasr
