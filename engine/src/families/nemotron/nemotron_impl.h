// The Nemotron context and the family's internal C++ interface: front end,
// full-context and streaming encoders, language prompt, decoders, results.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/blocks/fastconformer.h"
#include "core/blocks/transducer.h"
#include "core/files/gguf_loader.h"
#include "families/nemotron/nemotron.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"

namespace orvikasr {

using nemotron_decoded_token = fc_decoded_token;

// One layer's streaming caches, in host memory.
struct nemotron_stream_layer_state {
  std::vector<float> attn;  // cached residual frames, d_model each, oldest first
  int32_t cached = 0;
  std::vector<float> conv;  // (K-1) x d_model convolution input frames, oldest first
  int32_t history = 0;      // 0 until the first chunk has run, then K-1
};

inline constexpr int32_t kNemotronPresets = 4;
inline constexpr int32_t kNemotronLeft[kNemotronPresets] = {56, 56, 56, 56};
inline constexpr int32_t kNemotronRight[kNemotronPresets] = {3, 0, 6, 13};

}  // namespace orvikasr

struct nemotron_context {
  nemotron_context_params params{};
  int32_t n_threads = 4;

  uint32_t sample_rate = 16000, n_mels = 128, n_fft = 512, win_length = 400, hop_length = 160;
  uint32_t d_model = 1024, n_layers = 24, n_heads = 8, head_dim = 128, ff_dim = 4096;
  uint32_t subsampling_factor = 8, subsampling_channels = 256, conv_kernel = 9;
  bool xscaling = false;
  bool causal_downsampling = true;
  uint32_t pred_hidden = 640, pred_layers = 2, joint_hidden = 640, vocab_size = 13087, blank_id = 13087;
  uint32_t frame_dur_cs = 8, num_prompts = 128, prompt_kernel_in = 1152, prompt_kernel_mid = 2048;
  uint32_t n_att_context_presets = 4;

  int32_t preset = 0;
  int32_t prompt_id = 0;
  std::map<std::string, int32_t> languages;
  std::vector<std::string> vocab;

  // Released in reverse order: scheduler, prepared weights, file weights,
  // then the backends.
  ggml_backend_ptr cpu_backend_own;
  ggml_backend_ptr backend_own;  // the GPU choice's backend, null when the CPU backend serves
  ggml_backend_t backend = nullptr;
  ggml_backend_t cpu_backend = nullptr;
  orvikasr::core_gguf::WeightLoad weights;
  orvikasr::fc_prepared prepared;
  // F32 copies of the prompt kernel's matrices on the model backend, made by
  // the first prompt run on it.
  ggml_context_ptr prompt_dev_ctx;
  ggml_backend_buffer_ptr prompt_dev_buf;  // released before its context
  ggml_tensor* prompt_dev_w0 = nullptr;
  ggml_tensor* prompt_dev_w2 = nullptr;
  ggml_backend_sched_ptr sched;

  std::vector<float> fb;      // n_mels x (n_fft/2 + 1)
  std::vector<float> window;  // win_length
  orvikasr::fc_subsampler pre;
  std::vector<orvikasr::fc_layer> layers;
  orvikasr::core_transducer::pred_weights pred_w;
  orvikasr::core_transducer::joint_weights joint_w;
  ggml_tensor* prompt_w0 = nullptr;
  ggml_tensor* prompt_b0 = nullptr;
  ggml_tensor* prompt_w2 = nullptr;
  ggml_tensor* prompt_b2 = nullptr;
  std::vector<float> prompt_w0_f, prompt_b0_f, prompt_w2_f, prompt_b2_f;  // host copies, made on first use

  std::vector<uint8_t> graph_meta;  // the encoder graph's metadata arena
  // The whole-input encoder's output (the storage a transcription passes it)
  // and position table, sized at open.
  orvikasr::fc_call_buffers encoder_calls;
  orvikasr::core_transducer::pred_cache pred_c;
  orvikasr::core_transducer::joint_cache joint_c;
  std::vector<orvikasr::nemotron_stream_layer_state> stream_states;
};

namespace orvikasr {

void nemotron_fft(const float* in, int n, float* out);
std::vector<float> nemotron_compute_mel(nemotron_context* ctx, const float* pcm, int32_t n_samples, int32_t& t_mel);
bool nemotron_ensure_sched(nemotron_context* ctx);
// Creates the scheduler and makes its compute buffer for a whole-input
// encoding of 30 s at open; false when it cannot be allocated.
bool nemotron_warm_encoder(nemotron_context* ctx);
fc_layer_params nemotron_layer_params(const nemotron_context* ctx);

// mel: t_mel frames of n_mels; out: T x d_model, frame after frame (its
// storage reused: ctx->encoder_calls.frames allocates nothing for a length
// the session has seen).
bool nemotron_encode_full(nemotron_context* ctx, const float* mel, int32_t n_mels, int32_t t_mel,
                          std::vector<float>& out, int32_t& T, int32_t& width);
// The front end alone (the streaming path's input).
bool nemotron_pre_encode(nemotron_context* ctx, const float* mel, int32_t t_mel, std::vector<float>& out, int32_t& T);
// frames: T x d_model front-end frames. `states` null: the context's own.
bool nemotron_encode_streaming(nemotron_context* ctx, const float* frames, int32_t T, int32_t d_model,
                               std::vector<float>& out, std::vector<nemotron_stream_layer_state>* states, bool reset);

int32_t nemotron_language_id(const nemotron_context* ctx, const char* language, bool* found);
void nemotron_apply_prompt_kernel(nemotron_context* ctx, std::vector<float>& enc, int32_t T, int32_t D);

// Whether the default decoder runs its steps as graphs.
bool nemotron_step_graphs_wanted(const nemotron_context* ctx);
std::vector<nemotron_decoded_token> nemotron_decode_greedy(nemotron_context* ctx, const float* frames, int32_t T,
                                                           int32_t D);
std::vector<nemotron_decoded_token> nemotron_decode_batched(nemotron_context* ctx, const float* frames, int32_t T,
                                                            int32_t D);
nemotron_result* nemotron_build_result(const nemotron_context* ctx, const std::vector<nemotron_decoded_token>& toks,
                                       int64_t t_offset_cs);

}  // namespace orvikasr
