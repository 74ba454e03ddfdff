// The session's Qwen3-ASR transcription on the family's step functions: the
// chat prompt (audio pads between the audio markers; the Raon speech variant
// has no language conditioning), the audio embedding spliced over the pads,
// one prefill, greedy decoding to the end token and one segment with
// token-derived words. Every failure releases what was allocated and
// returns false; nothing is printed.
#pragma once

#include <cstdint>
#include <string>

#include "family_registry.h"
#include "prompts.h"
#include "session_result.h"

struct orvikasr_session;

namespace orvikasr {

bool run_qwen3_asr(orvikasr_session_result& result, const orvikasr_session& session,
                   const orvikasr::family::FamilyOps& ops, void* ctx, const float* pcm, int32_t n_samples,
                   const char* language);

// The chat prompt around n_audio placeholder pads. For the Raon speech
// variant (no language conditioning) a usable language is reported once per
// process and ignored.
Prompt qwen3_asr_prompt(const std::string& ask, const char* language, int32_t n_audio, bool raon);

namespace prompts_detail {
void reset_raon_warning_for_tests();
}  // namespace prompts_detail

}  // namespace orvikasr
