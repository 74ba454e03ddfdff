// Greedy token-by-token generation for the decoders the session drives
// through their step functions (Qwen3-ASR, Granite Speech, Voxtral). The
// caller has prefilled the family's KV cache with the prompt and chosen the
// first token; the loop feeds one token per step at the next position and
// stops at the end token, at the budget, at a row of scores with no best
// token (saying so), or when a step fails (the tokens so far are kept). The
// prompt pass before it (the prompt embedded in one call, the audio rows
// written over their placeholders, the cache asked for and rewound, one run
// over the whole prompt, the first pick) is written once beside it for all
// of them. Runs on the calling thread; no locks.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace orvikasr {

// Step functions of the Voxtral decoder, in table form.
struct llm_step_ops {
  float* (*compute_mel)(void* ctx, const float* pcm, int32_t n, int32_t* n_mels, int32_t* n_frames) = nullptr;
  float* (*run_encoder)(void* ctx, const float* mel, int32_t n_mels, int32_t n_frames, int32_t* n_audio,
                        int32_t* hidden) = nullptr;
  int32_t* (*tokenize)(void* ctx, const char* text, int32_t* count) = nullptr;        // special tokens matched
  int32_t* (*tokenize_plain)(void* ctx, const char* text, int32_t* count) = nullptr;  // ordinary text only
  float* (*embed_tokens)(void* ctx, const int32_t* ids, int32_t count) = nullptr;
  float* (*run_llm_kv)(void* ctx, const float* emb, int32_t count, int32_t n_past, int32_t* rows,
                       int32_t* vocab) = nullptr;
  bool (*kv_init)(void* ctx, int32_t n_ctx) = nullptr;
  void (*kv_reset)(void* ctx) = nullptr;
  const char* (*token_text)(void* ctx, int32_t id, int32_t* length) = nullptr;
  int32_t audio_token_id = 24;  // the id the audio rows are written over
  int32_t eos_id = 2;
};

struct llm_greedy_config {
  int32_t max_new_tokens = 0;  // bound on the returned list, the first token included
  int32_t eos_id = -1;
  int32_t n_vocab = 0;
  const char* tag = "decoder";  // names the family in the message of a decode cut short
};

struct llm_greedy_result {
  std::vector<int32_t> tokens;
  std::vector<float> probs;
};

// Index of the largest of n logits (the lowest index on ties; 0 for n < 2).
int32_t llm_argmax(const float* logits, int32_t n);

// True when a row of n logits has a best token: no NaN, no plus infinity and
// at least one finite score (minus infinity marks a token ruled out). NaN
// compares false, so an argmax over such a row would pick whatever index it
// started from; false without logits.
bool llm_logits_usable(const float* logits, int32_t n);

// Says on stderr that a decode ended at a row of scores that is not finite,
// after n_tokens tokens.
void llm_report_not_finite(const char* tag, size_t n_tokens);

// Softmax probability of logits[chosen], summed in double; 0 without logits.
float llm_token_prob(const float* logits, int32_t n, int32_t chosen);

template <typename Ctx>
llm_greedy_result llm_decode_greedy(Ctx* ctx, int32_t first_token, int32_t n_past,
                                    float* (*embed)(Ctx*, const int32_t*, int32_t),
                                    float* (*run)(Ctx*, const float*, int32_t, int32_t, int32_t*, int32_t*),
                                    const llm_greedy_config& cfg, float first_prob) {
  llm_greedy_result out;
  if (cfg.max_new_tokens > 0) {
    out.tokens.reserve(static_cast<size_t>(cfg.max_new_tokens));
    out.probs.reserve(static_cast<size_t>(cfg.max_new_tokens));
  }
  out.tokens.push_back(first_token);
  out.probs.push_back(first_prob);
  if (first_token == cfg.eos_id) return out;
  while (static_cast<int32_t>(out.tokens.size()) < cfg.max_new_tokens) {
    const int32_t last = out.tokens.back();
    if (last == cfg.eos_id) break;
    float* emb = embed(ctx, &last, 1);
    if (emb == nullptr) break;
    int32_t rows = 0, vocab = 0;
    float* logits = run(ctx, emb, 1, n_past, &rows, &vocab);
    std::free(emb);
    if (logits == nullptr) break;
    if (!llm_logits_usable(logits, cfg.n_vocab)) {
      llm_report_not_finite(cfg.tag, out.tokens.size());
      std::free(logits);
      break;
    }
    const int32_t next = llm_argmax(logits, cfg.n_vocab);
    out.tokens.push_back(next);
    out.probs.push_back(llm_token_prob(logits, cfg.n_vocab, next));
    std::free(logits);
    n_past += 1;
  }
  return out;
}

// The step functions a prompt pass and the loop after it call, as the
// families' step tables give them.
struct llm_steps {
  float* (*embed)(void* ctx, const int32_t* ids, int32_t count) = nullptr;
  float* (*run)(void* ctx, const float* emb, int32_t count, int32_t n_past, int32_t* rows, int32_t* vocab) = nullptr;
  bool (*kv_init)(void* ctx, int32_t n_ctx) = nullptr;
  void (*kv_reset)(void* ctx) = nullptr;
};

// A prompt with audio: its ids, and `n_audio` rows of `dim` floats written
// over the embedded rows of the first `n_audio` ids equal to `placeholder`
// from position `from` on (fewer when the prompt holds fewer).
struct llm_prompt {
  const std::vector<int32_t>& ids;
  int32_t placeholder = 0;
  size_t from = 0;
  const float* audio = nullptr;
  int32_t n_audio = 0;
  int32_t dim = 0;
  // An id the first pick may not take (its score set to minus infinity);
  // -1: none.
  int32_t not_first = -1;
};

// The prompt embedded in one call with the audio rows written in, a cache
// of `positions` asked for (kv_init) and rewound (kv_reset), one run over
// the whole prompt from position 0, then the first token picked from that
// run's last row (arg-max and its probability) and the rest decoded by
// llm_decode_greedy with `cfg` (whose n_vocab the run sets). False, with
// nothing said, when a step before the decoding fails or `positions` is not
// a cache size. A last row with no best token gives no token at all, after
// llm_report_not_finite's line under cfg.tag.
bool llm_prompt_greedy(void* ctx, const llm_steps& steps, const llm_prompt& prompt, int64_t positions,
                       llm_greedy_config cfg, llm_greedy_result& out);

}  // namespace orvikasr
