// Mini-Omni2: a Whisper-style audio encoder, a gated adapter into the width
// of a Qwen-style decoder, and that decoder, whose vocabulary holds the text
// tokens followed by seven audio vocabularies.
//
// A transcription hears the first 30 s of the buffer: log-mel features of a
// 30 s window (direct DFT), the encoder, the adapter over the frames that
// hold audio, a prompt of eight parallel token streams (seven audio streams
// with the adapter rows spliced in, one text stream) whose embeddings are
// averaged, one prefill and greedy (or sampled) text tokens until the stop
// token, the budget or the end of the cache.
//
// Loading refuses a file whose tensors the graphs cannot run (missing,
// misshapen or mistyped) and one whose embedding rows do not hold the fixed
// ids of the prompt. A context serves one call at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/blocks/audio_llm.h"
#include "core/blocks/audio_transformer_encoder.h"
#include "core/decoding/kv_cache.h"

struct mini_omni2_context_params {
  int32_t n_threads = 4;  // below 1: 4
  int32_t verbosity = 1;
  bool use_gpu = true;
  float temperature = 0.0f;  // 0 or below: greedy
};

struct mini_omni2_hparams {
  int32_t audio_hidden = 768;
  int32_t audio_layers = 12;
  int32_t audio_heads = 12;
  int32_t audio_ffn = 3072;
  int32_t n_mels = 80;
  int32_t audio_max_pos = 1500;
  int32_t adapter_in = 768;
  int32_t adapter_inter = 4864;
  int32_t adapter_out = 896;
  int32_t llm_hidden = 896;
  int32_t llm_layers = 24;
  int32_t llm_heads = 14;
  int32_t llm_kv_heads = 2;
  int32_t llm_ffn = 4864;
  int32_t llm_vocab = 181120;
  int32_t llm_max_pos = 2048;
  float rms_eps = 1e-6f;
  int32_t rope_base = 1000000;
  bool tie_word_embeddings = true;
  int32_t text_vocab = 152000;
  int32_t audio_vocab = 4160;
  int32_t audio_head_dim = 64;
  int32_t llm_head_dim = 64;
};

struct mini_omni2_context {
  mini_omni2_context_params params;
  mini_omni2_hparams hp;
  // The encoder.
  ggml_tensor* conv1_w = nullptr;
  ggml_tensor* conv1_b = nullptr;
  ggml_tensor* conv2_w = nullptr;
  ggml_tensor* conv2_b = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* norm_w = nullptr;
  ggml_tensor* norm_b = nullptr;
  ggml_tensor* mel_filters = nullptr;
  ggml_tensor* mel_window = nullptr;
  std::vector<orvikasr::core_audio_encoder::Layer> audio_layers;
  // The adapter.
  ggml_tensor* fc1 = nullptr;
  ggml_tensor* fc2 = nullptr;
  ggml_tensor* proj = nullptr;
  // The backends, weights, scheduler, cache, vocabulary and decoder. The
  // token list holds exactly llm_vocab pieces; the cache is created on first
  // use with cache_rows positions and is ready when its buffer exists.
  orvikasr::core_audio_llm::Core core;
  std::vector<std::string>& tokens = core.vocab;
  orvikasr::core_kv_cache::Cache& kv = core.kv;
  // The decoder as the shared step sees it (Core::model), set at load.
  orvikasr::core_llm::Model llm;
  int32_t cache_rows = 4096;
  int32_t n_threads = 4;
  std::string ask;
  int32_t max_new_tokens = 512;

  mini_omni2_context() = default;
  mini_omni2_context(const mini_omni2_context&) = delete;
  mini_omni2_context& operator=(const mini_omni2_context&) = delete;
};

mini_omni2_context_params mini_omni2_context_default_params();
// Null (with the reason on standard error) when the file cannot be used.
mini_omni2_context* mini_omni2_init_from_file(const char* path, mini_omni2_context_params params);
void mini_omni2_free(mini_omni2_context* ctx);
// Kept for the caller; the prompt is fixed and does not read it.
void mini_omni2_set_ask(mini_omni2_context* ctx, const char* text);
// Ignored unless n > 0.
void mini_omni2_set_max_new_tokens(mini_omni2_context* ctx, int32_t n);

// malloc'd text (free with free), or null for bad arguments or a failure
// before the first token; "" when the first token is the stop token.
char* mini_omni2_transcribe(mini_omni2_context* ctx, const float* samples, int32_t n);

// The steps, each malloc'd (free with free) or null.
// Band-major features [n_mels][n_frames] of 16 kHz samples.
float* mini_omni2_compute_mel(mini_omni2_context* ctx, const float* samples, int32_t n, int32_t* out_n_mels,
                              int32_t* out_n_frames);
// Frame-major encoder output [n_out][width].
float* mini_omni2_run_encoder(mini_omni2_context* ctx, const float* features, int32_t n_mels, int32_t n_frames,
                              int32_t* out_n, int32_t* out_width);
float* mini_omni2_run_adapter(mini_omni2_context* ctx, const float* frames, int32_t n, int32_t width, int32_t* out_n,
                              int32_t* out_width);
// 1 when the cache exists afterwards (an existing cache is kept whatever
// its capacity); 0 after a failed allocation, which leaves no cache behind.
int32_t mini_omni2_kv_init(mini_omni2_context* ctx, int32_t capacity);
// The logits of the last of n_tokens rows at n_past.
float* mini_omni2_run_llm_kv(mini_omni2_context* ctx, const float* embeddings, int32_t n_tokens, int32_t n_past,
                             int32_t* out_rows, int32_t* out_vocab);

namespace orvikasr::mini_omni2 {
// Fixed ids of the prompt and the decoding.
inline constexpr int32_t kStop = 151936;
inline constexpr int32_t kTextPad = 151937;
inline constexpr int32_t kTextOpen = 151938;
inline constexpr int32_t kTextClose = 151940;
inline constexpr int32_t kAudioBase = 156096;  // + 4160 j: closing id of stream j; +1 pad; +2 opening
inline constexpr int32_t kAudioStride = 4160;
inline constexpr int32_t kMaxFixedId = kAudioBase + 6 * kAudioStride + 2;

// The DFT of a real frame: bins 0 .. n/2 by direct double-precision sums as
// interleaved (re, im), zeros above.
void dft(const float* in, int n, float* out);
// Audio frames of the prompt for n samples and the encoder's frame count:
// one per 20 ms of audio plus one, at most the encoder's frames.
int32_t audio_frames(int64_t n_samples, int32_t encoder_frames);
// The eight prompt streams of T audio frames (seven audio, then text).
std::vector<std::vector<int32_t>> prompt_streams(int32_t T);
// The tokens a decoding of budget tokens after a prompt of P rows may
// produce: the budget, at most what the cache of `rows` positions holds.
int32_t token_budget(int32_t budget, int32_t P, int32_t rows);
// Greedy at temperature 0 or below (first maximum), else a draw.
int32_t sample_token(const float* logits, int32_t count, float temperature);
// The text of the tokens before the first stop token.
std::string tokens_to_text(const mini_omni2_context& ctx, const std::vector<int32_t>& ids);
}  // namespace orvikasr::mini_omni2
