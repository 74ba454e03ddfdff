// Canary-Qwen's context and the steps of a transcription, shared by the
// family's source and its tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/blocks/audio_llm.h"
#include "core/blocks/fastconformer.h"
#include "core/text/bpe.h"
#include "families/canary_qwen/canary_qwen.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"

struct ggml_cgraph;

struct canary_qwen_context {
  canary_qwen_context_params params{};

  uint32_t sample_rate = 16000, n_mels = 128, n_fft = 512, win_length = 400, hop_length = 160;
  uint32_t enc_d_model = 1024, enc_n_layers = 32, enc_n_heads = 8, enc_head_dim = 128, enc_ff_dim = 4096;
  uint32_t subsampling_factor = 8, subsampling_channels = 256, conv_kernel = 9, frame_dur_cs = 8;
  uint32_t llm_d_model = 2048, llm_n_layers = 28, llm_n_heads = 16, llm_n_kv_heads = 8, llm_head_dim = 128;
  uint32_t llm_ff_dim = 6144, llm_vocab_size = 151936;
  float llm_rope_theta = 1000000.0f, llm_rms_norm_eps = 1e-6f;

  // The backends, weights, scheduler, cache, vocabulary and the Qwen
  // decoder; what the encoder and the fused projections hold on the
  // backends comes after it and is released first.
  orvikasr::core_audio_llm::Core core;
  std::vector<std::string>& tokens = core.vocab;
  orvikasr::core_bpe::Vocab& token_to_id = core.map;
  orvikasr::core_bpe::Merges& merge_ranks = core.merges;

  orvikasr::fc_prepared prepared;
  ggml_context_ptr llm_fused_ctx;
  ggml_backend_buffer_ptr llm_fused_buf;

  std::vector<float> fb;
  std::vector<float> window;
  orvikasr::fc_subsampler pre;
  std::vector<orvikasr::fc_layer> enc_layers;
  ggml_tensor* proj_w = nullptr;
  ggml_tensor* proj_b = nullptr;

  struct {
    ggml_context_ptr ctx;
    ggml_cgraph* graph = nullptr;
    std::vector<uint8_t> arena;
  } encoder_graph;

  int32_t beam_size = 1;
  int32_t max_new_tokens = 256;

  canary_qwen_context() = default;
  canary_qwen_context(const canary_qwen_context&) = delete;
  canary_qwen_context& operator=(const canary_qwen_context&) = delete;
};

namespace orvikasr {

constexpr int32_t kCanaryQwenAudioPad = 151676;
constexpr int32_t kCanaryQwenEndOfText = 151643;
constexpr int32_t kCanaryQwenImEnd = 151645;

std::vector<float> canary_qwen_compute_mel(canary_qwen_context* ctx, const float* pcm, int32_t n, int32_t& t_mel);
// T_enc x llm_d_model projected frames; empty on failure.
std::vector<float> canary_qwen_run_encoder(canary_qwen_context* ctx, const float* mel, int32_t n_mels, int32_t t_mel,
                                           int32_t& t_enc);
// The chat prompt's ids with `t_enc` placeholders.
std::vector<int32_t> canary_qwen_prompt_ids(const canary_qwen_context* ctx, int32_t t_enc);
// Leading ids (0 to 4) of `ids` that echo the instruction.
int32_t canary_qwen_count_echo_tokens(const canary_qwen_context* ctx, const std::vector<int32_t>& ids);
bool canary_qwen_is_instruction_echo(const std::string& text);

}  // namespace orvikasr
