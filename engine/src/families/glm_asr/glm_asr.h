/* GLM-ASR: a Whisper-style audio encoder (two-convolution stem, partially
 * rotary attention) whose frames an adapter merges four at a time into a
 * grouped-query GLM decoder LLM. Audio goes in 30 s windows of exactly 3000
 * mel frames; each window gives up to 375 audio rows, of which only those
 * that cover real audio enter the chat prompt. Greedy (optionally sampled)
 * or beam decoding, then the model's usual preambles are cleaned off.
 *
 * Contract:
 * - default params, init, setters, transcribe; free. One caller per context;
 *   setters persist across calls. Texts and arrays returned are malloc'ed and
 *   released by the caller (free, or glm_asr_result_free for a result).
 * - Failures return null after a message prefixed "glm_asr:".
 * - A file whose values no graph can run (disagreeing shapes, a vocabulary
 *   too small for the prompt's fixed ids, an end id outside it) is refused at
 *   open with a message naming the key or tensor. */
#ifndef ORVIKASR_GLM_ASR_H
#define ORVIKASR_GLM_ASR_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct glm_asr_context_params {
  int32_t n_threads; /* below 1 means 4 */
  int32_t verbosity; /* above 0: load summary, cache size, instruction notice */
  bool use_gpu;
  float temperature;           /* 0 or below: most likely token */
  int32_t beam_size;           /* below 2: greedy */
  bool translate;              /* with no instruction set: ask for a translation */
  const char* target_language; /* null: "English" */
} glm_asr_context_params;

typedef struct glm_asr_context glm_asr_context;

typedef struct glm_asr_result {
  char* text;
  int32_t* token_ids;
  float* token_probs;
  int32_t n_tokens;
} glm_asr_result;

glm_asr_context_params glm_asr_context_default_params(void);
glm_asr_context* glm_asr_init_from_file(const char* path, const glm_asr_context_params* params);
void glm_asr_free(glm_asr_context* ctx);
/* The stored (byte-encoded) piece; "" outside the vocabulary. */
const char* glm_asr_token_text(const glm_asr_context* ctx, int id);

/* n_mels x n_frames log-mel (mel-major). */
float* glm_asr_compute_mel(glm_asr_context* ctx, const float* pcm, int n_samples, int* out_n_mels, int* out_n_frames);
/* Adapter rows: n_tokens x decoder width. */
float* glm_asr_run_encoder(glm_asr_context* ctx, const float* mel, int n_mels, int n_frames, int* out_n_tokens,
                           int* out_dim);

float* glm_asr_embed_tokens(glm_asr_context* ctx, const int* ids, int n);
bool glm_asr_kv_init(glm_asr_context* ctx, int n_ctx);
/* Logits of the last of n rows written at n_past.. (vocabulary floats). */
float* glm_asr_run_llm_kv(glm_asr_context* ctx, const float* embeddings, int n, int n_past, int* out_rows,
                          int* out_vocab);

int* glm_asr_tokenize(glm_asr_context* ctx, const char* text, int* out_count);
glm_asr_result* glm_asr_transcribe_with_probs(glm_asr_context* ctx, const float* pcm, int n_samples);
void glm_asr_result_free(glm_asr_result* r);

void glm_asr_set_beam_size(glm_asr_context* ctx, int n);
void glm_asr_set_max_new_tokens(glm_asr_context* ctx, int n);
void glm_asr_set_ask(glm_asr_context* ctx, const char* text);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>
#include <vector>
namespace orvikasr::glm_asr_detail {
/* Audio rows a window of h mel frames contributes. */
int valid_rows(int h);
/* Windows of 30 s the audio is cut into (the single-window switch aside). */
int window_count(int64_t n_samples);
/* Cache positions for a prompt of P ids and L new tokens. */
int kv_positions(int P, int L);
/* The text clean-up of the result. */
std::string clean_text(std::string text);
/* The prompt ids for per-window audio row counts (after the instruction's
 * tokenisation). */
std::vector<int32_t> prompt_ids(glm_asr_context& ctx, const std::vector<int>& rows_per_window);
/* Capacity of the current cache (0 without one). */
int kv_capacity(const glm_asr_context* ctx);
int beam_size(const glm_asr_context* ctx);
}  // namespace orvikasr::glm_asr_detail
#endif

#endif
