/*
 * Scores rows of logits and runs the prompt pass of greedy decoding through a table of step
 * functions. llm_prompt_greedy embeds the prompt, splices in the audio rows, prepares the cache,
 * runs the prompt and picks the first token, then passes control to llm_decode_greedy, which
 * applies the same scoring helpers at each step. Buffers returned by embed and run are released
 * with std::free, so they have to come from malloc.
 */
#include "core/decoding/llm_decode_loops.h"

#include <cstdio>
#include <limits>
#include <memory>

#include "core/blocks/audio_llm.h"

namespace orvikasr {

int32_t llm_argmax(const float* logits, int32_t n) {
  if (logits == nullptr || n < 2) return 0;
  int32_t best = 0;
  for (int32_t i = 1; i < n; ++i) {
    if (logits[i] > logits[best]) best = i;
  }
  return best;
}

bool llm_logits_usable(const float* logits, int32_t n) {
  if (logits == nullptr || n < 1) return false;
  bool any = false;
  for (int32_t i = 0; i < n; ++i) {
    const float v = logits[i];
    if (std::isnan(v) || v == INFINITY) return false;
    any = any || v != -INFINITY;
  }
  return any;
}

void llm_report_not_finite(const char* tag, size_t n_tokens) {
  std::fprintf(stderr, "%s: the decoder's scores are not finite; the transcript ends after %zu tokens\n",
               tag != nullptr ? tag : "decoder", n_tokens);
}

float llm_token_prob(const float* logits, int32_t n, int32_t chosen) {
  if (logits == nullptr || n < 1 || chosen < 0 || chosen >= n) return 0.0f;
  const double ref = logits[chosen];
  double sum = 0.0;
  // Taking the chosen score off first makes its own term exactly 1 and, when it is the largest,
  // keeps the others at or below 1, so exp cannot overflow. Logits 2, 1, 0 with index 0 sum to
  // about 1 + 0.368 + 0.135 = 1.503, giving 0.665.
  for (int32_t i = 0; i < n; ++i) sum += std::exp(static_cast<double>(logits[i]) - ref);
  return sum > 0.0 ? static_cast<float>(1.0 / sum) : 0.0f;
}

bool llm_prompt_greedy(void* ctx, const llm_steps& steps, const llm_prompt& prompt, int64_t positions,
                       llm_greedy_config cfg, llm_greedy_result& out) {
  using Floats = std::unique_ptr<float, decltype(&std::free)>;
  out = {};
  const auto n = static_cast<int32_t>(prompt.ids.size());
  if (steps.embed == nullptr || steps.run == nullptr || steps.kv_init == nullptr || steps.kv_reset == nullptr ||
      prompt.n_audio < 0 || (prompt.n_audio > 0 && prompt.audio == nullptr) || prompt.dim < 1 || positions < 1 ||
      positions > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  Floats emb(steps.embed(ctx, prompt.ids.data(), n), &std::free);
  if (emb == nullptr) return false;
  const std::vector<size_t> slots = core_audio_llm::placeholder_slots(prompt.ids, prompt.placeholder, prompt.from,
                                                                      static_cast<size_t>(prompt.n_audio));
  core_audio_llm::splice_rows(emb.get(), slots, prompt.audio, static_cast<size_t>(prompt.dim));
  if (!steps.kv_init(ctx, static_cast<int32_t>(positions))) return false;
  steps.kv_reset(ctx);
  int32_t rows = 0, vocab = 0;
  Floats logits(steps.run(ctx, emb.get(), n, 0, &rows, &vocab), &std::free);
  emb.reset();
  if (logits == nullptr || vocab < 1 || rows < 1) return false;
  // Only the last row scores the token after the prompt: with 5 rows and a vocab of 100 it starts
  // at float 400.
  float* last = logits.get() + static_cast<size_t>(rows - 1) * static_cast<size_t>(vocab);
  // Done before the usability check, so a row whose only finite score was this id counts as having
  // no best token. The id also adds nothing to the probability sum.
  if (prompt.not_first >= 0 && prompt.not_first < vocab) last[prompt.not_first] = -INFINITY;
  if (!llm_logits_usable(last, vocab)) {
    llm_report_not_finite(cfg.tag, 0);
    // True with an empty result: the steps worked but gave no token, unlike false for a failed
    // step.
    return true;
  }
  const int32_t first = llm_argmax(last, vocab);
  const float p = llm_token_prob(last, vocab, first);
  logits.reset();
  cfg.n_vocab = vocab;
  // The prompt fills positions 0 to n - 1, so after 120 ids the first picked token is fed at
  // position 120.
  out = llm_decode_greedy<void>(ctx, first, n, steps.embed, steps.run, cfg, p);
  return true;
}

}  // namespace orvikasr
