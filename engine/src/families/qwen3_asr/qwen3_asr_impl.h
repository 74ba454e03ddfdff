// The Qwen3-ASR context record and what the family's source files share.
// Internal to the family: the rest of the engine sees qwen3_asr.h only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/blocks/llm_decoder.h"
#include "core/decoding/kv_cache.h"
#include "core/files/gguf_loader.h"
#include "core/kernels/busy_pass.h"
#include "core/text/bpe.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "qwen3_asr.h"

struct orvik_audio_context;

namespace orvikasr {

namespace qwen3_asr_impl {

inline constexpr const char* kTag = "qwen3_asr";
inline constexpr size_t kGraphNodes = 16384;

using LlmLayer = core_llm::Layer;

}  // namespace qwen3_asr_impl

}  // namespace orvikasr

struct qwen3_asr_context {
  qwen3_asr_context_params params{};
  int32_t n_threads = 4;
  std::string path;

  // Front end (the raon path's frame arithmetic) and the audio encoder's
  // summary; the encoder itself is the shared tower.
  uint32_t sample_rate = 16000;
  uint32_t n_mels = 128;
  uint32_t n_fft = 400;
  uint32_t hop_length = 160;
  uint32_t a_n_layers = 18;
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

  // Decoder tensors.
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* output = nullptr;
  ggml_tensor* adaptor_fc1 = nullptr;
  ggml_tensor* adaptor_fc2 = nullptr;
  ggml_tensor* adaptor_norm = nullptr;
  std::vector<orvikasr::qwen3_asr_impl::LlmLayer> layers;

  // Members below release themselves in reverse order: the scheduler first,
  // then the buffers and weights, the backends last.
  ggml_backend_ptr backend;
  ggml_backend_ptr backend_cpu;
  orvikasr::core_gguf::WeightLoad wl;  // the decoder's tensors (the tower holds the audio ones)

  std::vector<std::string> vocab;
  orvikasr::core_bpe::Vocab token_to_id;
  orvikasr::core_bpe::Merges merges;

  orvikasr::core_kv_cache::Cache kv;  // [head_dim, max_ctx, n_kv_heads, n_layers]
  ggml_context_ptr fused_ctx;
  ggml_backend_buffer_ptr fused_buf;
  ggml_backend_sched_ptr sched;
  std::vector<uint8_t> compute_meta;

  orvik_audio_context* tower = nullptr;

  // The decoding passes' threads where the machine's load caps them
  // (core_busy), made with the cache; last, so that it goes first and its
  // threads stop reading the weights and the cache before they go.
  std::unique_ptr<orvikasr::core_busy::Pool> busy;

  // The decoder as the shared step sees it, and what its graphs run on.
  orvikasr::core_llm::Model llm_model() const;
  orvikasr::core_llm::Runner llm_runner();
};
