/* Gemma-4 E2B: a conformer audio encoder (a two-step stride-2 convolution
 * stem, layers of chunked local self-attention with relative positions,
 * macaron feed-forward halves and a gated depthwise convolution, clamps
 * around the linear layers) feeding a Gemma-style decoder LLM (per-layer
 * token embeddings, local and full attention layers with their own head
 * sizes and rotary settings, layers that reuse an earlier layer's keys and
 * values). Up to 30 s per call; greedy, sampled or beam decoding of at most
 * 256 tokens.
 *
 * Contract:
 * - default params, init, setters, transcribe; free. One caller per context;
 *   the beam width and the instruction persist across calls. Texts and
 *   arrays returned are malloc'ed (free, or gemma4_e2b_result_free).
 * - Failures return null after a message prefixed "gemma4_e2b:".
 * - A file whose shapes no graph can run is refused at open with a message
 *   naming the key or tensor. */
#ifndef ORVIKASR_GEMMA4_E2B_H
#define ORVIKASR_GEMMA4_E2B_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct gemma4_e2b_context_params {
  int32_t n_threads; /* below 1 means 4 */
  int32_t verbosity; /* 1: load summary and sizes; 2: also missing tensors and stage lines */
  bool use_gpu;
  float temperature; /* 0 or below: most likely token; above 0: sampled */
} gemma4_e2b_context_params;

typedef struct gemma4_e2b_context gemma4_e2b_context;

typedef struct gemma4_e2b_result {
  char* text;
  int32_t* token_ids;
  float* token_probs;
  int32_t n_tokens;
} gemma4_e2b_result;

gemma4_e2b_context_params gemma4_e2b_context_default_params(void);
gemma4_e2b_context* gemma4_e2b_init_from_file(const char* path, gemma4_e2b_context_params params);
void gemma4_e2b_free(gemma4_e2b_context* ctx);

gemma4_e2b_result* gemma4_e2b_transcribe_with_probs(gemma4_e2b_context* ctx, const float* pcm, int n_samples);
/* translate non-zero: transcribe, then translate into the target language. */
char* gemma4_e2b_transcribe_ex(gemma4_e2b_context* ctx, const float* pcm, int n_samples, int translate,
                               const char* source_lang, const char* target_lang);
void gemma4_e2b_result_free(gemma4_e2b_result* r);
/* The stored piece ("▁" kept); "" outside the vocabulary. */
const char* gemma4_e2b_token_text(const gemma4_e2b_context* ctx, int id);
void gemma4_e2b_set_beam_size(gemma4_e2b_context* ctx, int width);
void gemma4_e2b_set_ask(gemma4_e2b_context* ctx, const char* text);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>
#include <vector>
namespace orvikasr::gemma4_e2b_detail {
/* Log-mel frames x 128 of 16 kHz PCM (frame-major); zero frames for 160
 * samples or fewer. */
std::vector<float> compute_mel(const float* pcm, int n_samples, const float* window, const float* filterbank,
                               int* n_frames);
std::vector<float> hann_window(); /* 320 values */
std::vector<float> filterbank();  /* [257 bins][128 filters] */
std::vector<float> position_table(int width, int chunk);
std::vector<float> pad_mask(int T, int chunk, int left);
int kv_capacity_for(int prompt_length);
std::string language_name(const char* code, bool source);
std::string instruction(const gemma4_e2b_context& c, bool translate, const char* source, const char* target);
/* The prompt ids around `n_audio` placeholders and the offset of the first. */
std::vector<int32_t> prompt_ids(const gemma4_e2b_context& c, const std::string& instruction, int n_audio,
                                int* audio_at);
/* Encoder rows (frame-major, out width x T) of a frame-major mel. */
std::vector<float> encode(gemma4_e2b_context& c, const std::vector<float>& mel, int n_frames, int* T, int* width);
float* embed_tokens(gemma4_e2b_context& c, const int32_t* ids, int n);
bool kv_init(gemma4_e2b_context& c, int prompt_length);
float* run_llm_kv(gemma4_e2b_context& c, const float* embeddings, int n, int n_past);
int kv_capacity(const gemma4_e2b_context& c);
int32_t token_id(const gemma4_e2b_context* c, const char* text);
std::vector<int32_t> full_layer_mask(const gemma4_e2b_context& c);
std::vector<int32_t> kv_donors(const gemma4_e2b_context& c);
/* head_dim, global_head_dim */
std::pair<int, int> head_dims(const gemma4_e2b_context& c);
int beam_size(const gemma4_e2b_context& c);
/* The special ids: bos, eos, pad, start_of_turn, end_of_turn, audio_soft. */
std::vector<int32_t> special_ids(const gemma4_e2b_context& c);
}  // namespace orvikasr::gemma4_e2b_detail
#endif

#endif
