// Greedy token-by-token generation for the decoders the session drives
// through their step functions (Qwen3-ASR, Granite Speech, Voxtral). The
// caller has prefilled the family's KV cache with the prompt and chosen the
// first token; the loop feeds one token per step at the next position and
// stops at the end token, at the budget, at a row of scores with no best
// token (saying so), or when a step fails (the tokens so far are kept). Runs on the calling thread; no locks.
#pragma once

#include <cmath>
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

}  // namespace orvikasr
