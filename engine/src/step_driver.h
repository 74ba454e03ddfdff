// Transcription of the recognisers that expose only step functions and are
// driven by the session: Qwen3-ASR and Granite Speech. Each call builds the
// chat prompt, splices the audio embedding into the embedded prompt, prefills
// the family's KV cache in one run, decodes greedily and appends one segment
// with token-derived words. Every failure releases what was allocated and
// returns false; nothing is printed.
#pragma once

#include <cstdint>

#include "family_registry.h"
#include "session_result.h"

struct orvikasr_session;

namespace orvikasr {

bool run_qwen3_asr(orvikasr_session_result& result, const orvikasr_session& session,
                   const orvikasr::family::FamilyOps& ops, void* ctx, const float* pcm, int32_t n_samples,
                   const char* language);

bool run_granite_speech(orvikasr_session_result& result, const orvikasr_session& session,
                        const orvikasr::family::FamilyOps& ops, void* ctx, const float* pcm, int32_t n_samples,
                        const char* language);

// The first-token choice from the prompt's last logits row: arg-max (lowest
// index on ties) and its softmax probability.
struct FirstToken {
  int32_t id = 0;
  float p = 0.0f;
};
FirstToken choose_first_token(const float* last_row, int32_t vocab);

}  // namespace orvikasr
