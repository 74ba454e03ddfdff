/* MiMo recogniser: an audio LLM that reads speech as discrete audio codes.
 * The MiMo audio tokenizer (its own file, set with
 * mimo_asr_set_tokenizer_path) turns the audio into 8 code streams; each
 * group of 4 code frames is embedded per stream, mixed by a small
 * bidirectional transformer and projected to one position of a Qwen2-style
 * decoder LLM, which writes the transcript greedily after a chat prompt.
 *
 * Contract:
 * - default params, init, setters, transcribe; free (null accepted). One
 *   caller per context; setters persist across calls. Results are released
 *   with mimo_asr_result_free.
 * - Failures return null after a message prefixed "mimo_asr"; the context,
 *   its tokenizer and its cache stay usable.
 * - A file whose values no graph can run (code tables without a row at a
 *   stream's empty code, prompt ids outside the vocabulary, disagreeing
 *   shapes) is refused at open with a message naming the tensor or token. */
#ifndef ORVIKASR_MIMO_ASR_H
#define ORVIKASR_MIMO_ASR_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mimo_asr_context_params {
  int32_t n_threads; /* below 1 means 4 */
  int32_t verbosity; /* above 0: load and progress lines */
  bool use_gpu;
  bool flash_attn; /* carried; not consulted */
} mimo_asr_context_params;

typedef struct mimo_asr_context mimo_asr_context;

typedef struct mimo_asr_result {
  char* text;
  int32_t* token_ids;
  float* probs;
  int32_t n_tokens;
} mimo_asr_result;

mimo_asr_context_params mimo_asr_context_default_params(void);
mimo_asr_context* mimo_asr_init_from_file(const char* path, mimo_asr_context_params params);
void mimo_asr_free(mimo_asr_context* ctx);

int mimo_asr_set_tokenizer_path(mimo_asr_context* ctx, const char* path);
void mimo_asr_set_ask(mimo_asr_context* ctx, const char* ask);
void mimo_asr_set_max_new_tokens(mimo_asr_context* ctx, int n);

/* n samples of 16 kHz mono PCM. */
mimo_asr_result* mimo_asr_transcribe_with_probs(mimo_asr_context* ctx, const float* pcm, int n);
void mimo_asr_result_free(mimo_asr_result* r);
const char* mimo_asr_token_text(mimo_asr_context* ctx, int id);

#ifdef __cplusplus
}

#include <string>
#include <vector>

namespace orvikasr::mimo_asr_detail {
/* The prompt's stream matrix for F code frames (frame-major, 8 codes each):
 * 9 rows of `columns` values, row-major. */
std::vector<int32_t> prompt_streams(const mimo_asr_context* ctx, const int32_t* codes, int n_frames, int& columns);
/* A text segment's ids (specials of the vocabulary as single tokens). */
std::vector<int32_t> text_ids(const mimo_asr_context* ctx, const std::string& text);
/* The LLM input vectors (hidden_size per group) of a stream matrix. */
std::vector<float> input_embeddings(mimo_asr_context* ctx, const std::vector<int32_t>& streams, int columns);
int32_t special_id(const mimo_asr_context* ctx, const char* text);
/* Whether decoding goes through the one-group prefill. */
bool decodes_through_prefill(const mimo_asr_context* ctx);
}  // namespace orvikasr::mimo_asr_detail
#endif

#endif
