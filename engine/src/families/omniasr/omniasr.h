// OmniASR: a wav2vec2-style recogniser on raw 16 kHz PCM (strided
// convolutions, a projection, a grouped positional convolution and a pre-norm
// transformer encoder) ending in a CTC head decoded greedily.
//
// One model-file format carries two variants ("omniasr.model_type": 0 CTC,
// 1 language-model decoder). This build runs the CTC variant and refuses
// files of the other one at load, with a message.
//
// Loading checks every count and every tensor shape the encoder graph uses,
// so a loaded context never reaches a graph it cannot build. A context
// serves one call at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/gguf_loader.h"
#include "ggml-backend.h"

struct omniasr_context_params {
  int32_t n_threads = 4;  // below 1: 4
  int32_t max_new_tokens = 512;
  int32_t verbosity = 1;
  const char* language = nullptr;  // copied by the context
  bool use_gpu = true;
  float temperature = 0.0f;
  int32_t beam_size = 1;
};

struct omniasr_context {
  int32_t d_model = 1024;
  int32_t d_ffn = 4096;
  int32_t n_heads = 16;
  int32_t n_enc_layers = 24;
  int32_t n_cnn_layers = 7;
  int32_t vocab_size = 9812;
  int32_t bos_id = 0;
  int32_t eos_id = 2;
  int32_t pad_id = 1;
  int32_t unk_id = 3;
  int32_t head_dim = 64;
  int32_t model_type = 0;
  int32_t n_special_tokens = 0;
  std::vector<std::string> vocab;
  std::vector<int32_t> cnn_strides;
  std::vector<std::string> lang_codes;
  int32_t n_threads = 4;
  int32_t verbosity = 1;
  std::string language;
  bool use_gpu = true;
  int32_t beam_size = 1;
  ggml_backend_t backend = nullptr;
  ggml_backend_t backend_cpu = nullptr;
  ggml_backend_sched_t sched = nullptr;
  orvikasr::core_gguf::WeightLoad weights;
  int32_t ctc_vocab = 0;  // output width of the CTC head

  omniasr_context() = default;
  omniasr_context(const omniasr_context&) = delete;
  omniasr_context& operator=(const omniasr_context&) = delete;
  ~omniasr_context();
};

omniasr_context_params omniasr_context_default_params();
// Null (with the reason on standard error) when the file cannot be used.
omniasr_context* omniasr_init_from_file(const char* path, const omniasr_context_params* params);
void omniasr_free(omniasr_context* ctx);
void omniasr_set_beam_size(omniasr_context* ctx, int32_t n);
// The piece of a vocabulary entry; "" for a null context or an id out of range.
const char* omniasr_token_text(const omniasr_context* ctx, int32_t id);

// malloc'd text (free with free), or null for bad arguments, a failed graph
// or a text empty after trimming.
char* omniasr_transcribe(omniasr_context* ctx, const float* pcm, int32_t n_samples);
// The same, and the T x V logits (frame-major, malloc'd) with V and T in the
// given destinations; each destination is cleared first.
char* omniasr_transcribe_with_logits(omniasr_context* ctx, const float* pcm, int32_t n_samples, float** logits,
                                     int32_t* n_vocab, int32_t* n_frames);

namespace orvikasr::omniasr {
// Frames the convolution stack gives for n samples (0 when too short).
int64_t frame_count(const omniasr_context& ctx, int64_t n_samples);
// Greedy CTC over T x V frame-major logits: the argmax of every frame (first
// maximum wins), emitted when not the blank (0) and not equal to the previous
// frame's argmax.
std::vector<int32_t> ctc_greedy(const float* logits, int32_t V, int32_t T);
// The text of emitted ids: special and out-of-vocabulary ids skipped, the
// word mark U+2581 turned into a space, outer spaces trimmed.
std::string ids_text(const omniasr_context& ctx, const std::vector<int32_t>& ids);
// Mean 0, variance 1 (epsilon 1e-5), in place.
void normalize_pcm(std::vector<float>& x);
}  // namespace orvikasr::omniasr
