/* Kyutai STT: an audio codec encoder (causal convolutions, a windowed
 * Transformer, a stride-2 downsampling and two residual quantiser groups)
 * turns 24 kHz audio into 12.5 frames of discrete codes a second; a
 * decoder-only text LM then takes one step per codec frame, reading that
 * frame's codes and the previous text token, and writes the next text token.
 * Decoding is greedy (or sampled with a temperature) or a branched beam
 * search over saved copies of the key/value cache.
 *
 * Contract:
 * - default params, init, setters, transcribe; free (null accepted). One
 *   caller per context; setters persist across calls. Results are released
 *   with kyutai_stt_result_free.
 * - Failures return null after a message prefixed "kyutai_stt: "; a
 *   transcript with no text is null too. The context stays usable.
 * - A file whose values no graph can run (more LM code streams than the
 *   quantiser makes, code or text tables without their initial-token row,
 *   codebooks of another width or type, missing or disagreeing tensors) is
 *   refused at open with a message naming the key or tensor. */
#ifndef ORVIKASR_KYUTAI_STT_H
#define ORVIKASR_KYUTAI_STT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kyutai_stt_context_params {
  int32_t n_threads;         /* below 1 means 4 */
  int32_t verbosity;         /* 1: load summary and progress; 2: per-frame lines */
  bool use_gpu;              /* the engine's GPU choice for the main backend */
  float temperature;         /* 0 or less: greedy argmax; above 0: sampling */
  int32_t beam_size;         /* 2 or more: beam search */
  int32_t input_sample_rate; /* rate of the PCM given; 0 or less means 16000 */
} kyutai_stt_context_params;

typedef struct kyutai_stt_context kyutai_stt_context;

typedef struct kyutai_stt_result {
  char* text;
  int32_t* token_ids; /* n_tokens ids; null when there are none */
  float* probs;       /* their probabilities */
  int32_t n_tokens;
} kyutai_stt_result;

kyutai_stt_context_params kyutai_stt_context_default_params(void);
/* params null: the defaults. */
kyutai_stt_context* kyutai_stt_init_from_file(const char* path, const kyutai_stt_context_params* params);
void kyutai_stt_free(kyutai_stt_context* ctx);

void kyutai_stt_set_beam_size(kyutai_stt_context* ctx, int32_t beam_size);    /* below 2 stores 1 */
void kyutai_stt_set_input_sample_rate(kyutai_stt_context* ctx, int32_t rate); /* negative stores 0 */

kyutai_stt_result* kyutai_stt_transcribe_with_probs(kyutai_stt_context* ctx, const float* pcm, int32_t n_samples);
void kyutai_stt_result_free(kyutai_stt_result* r);
/* The raw piece of a token (word starts keep their U+2581 mark), owned by the
 * context; null for an id outside the vocabulary. */
const char* kyutai_stt_token_text(kyutai_stt_context* ctx, int32_t id);

#ifdef __cplusplus
}

#include <vector>

namespace orvikasr::kyutai_stt_detail {
/* The PCM at the codec's rate, with the silence prefix in front. */
std::vector<float> codec_input(const kyutai_stt_context* ctx, const float* pcm, int32_t n);
/* The code streams of the PCM (semantic first, then acoustic; T codes each)
 * and, when asked, both quantiser groups' projections (T x codebook_dim,
 * frame-major). False when the codec graph fails. */
bool encode(kyutai_stt_context* ctx, const float* pcm, int32_t n, std::vector<std::vector<int32_t>>& streams,
            std::vector<float>* first_proj = nullptr, std::vector<float>* rest_proj = nullptr);
/* One quantiser group on the host: T frames of dim values against codebooks
 * of K x dim values each (the direct search, or the core search when
 * `fast`); appends one stream per codebook. */
void quantise_group(const float* frames, int32_t T, int32_t dim, const std::vector<std::vector<float>>& books,
                    bool fast, std::vector<std::vector<int32_t>>& streams);
/* The LM's logits at frames 0 .. text.size() - 1, fed text[f] at frame f
 * with the frame's codes (the initial codes at frame 0). */
bool lm_logits(kyutai_stt_context* ctx, const std::vector<int32_t>& text,
               const std::vector<std::vector<int32_t>>& streams, std::vector<std::vector<float>>& logits);
/* What the last beam search held: cache copies made, copies still held when
 * it ended, the most held at once. */
struct BeamStats {
  int32_t slots = 0;
  int32_t in_use_after = 0;
  int32_t peak_in_use = 0;
};
BeamStats last_beam(const kyutai_stt_context* ctx);
}  // namespace orvikasr::kyutai_stt_detail
#endif

#endif
