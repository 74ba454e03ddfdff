// The session's Granite Speech transcription on the family's step functions:
// the encoder, the projector, the prompt ids around the audio tokens (the
// projected audio copied over them), one prefill, greedy decoding to the end
// token and one segment with token-derived words. Every failure releases
// what was allocated and returns false; nothing is printed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "family_registry.h"
#include "prompts.h"
#include "session_result.h"

struct orvikasr_session;

namespace orvikasr {

bool run_granite_speech(orvikasr_session_result& result, const orvikasr_session& session,
                        const orvikasr::family::FamilyOps& ops, void* ctx, const float* pcm, int32_t n_samples,
                        const char* language);

// The prompt ids; an empty prefix or suffix means the prompt could not be
// built.
struct GranitePrompt {
  int32_t audio_id = 0;
  int32_t end_id = 0;
  std::vector<int32_t> prefix;
  std::vector<int32_t> suffix;
};
GranitePrompt granite_speech_prompt(const PromptTokenizer& tok, int32_t audio_token_id, int32_t eos_token_id,
                                    const std::string& ask, const char* language);

}  // namespace orvikasr
