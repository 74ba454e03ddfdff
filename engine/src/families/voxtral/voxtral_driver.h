// The session's Voxtral transcription on the family's step functions: audio
// embedding, the instruction prompt around it, one prefill, greedy decoding
// (at most 512 tokens, ending at the end token) and one segment whose words
// are grouped from the token pieces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/decoding/llm_decode_loops.h"
#include "prompts.h"
#include "session_result.h"

namespace orvikasr {

// A new result with one segment, or null when a step function fails before
// decoding; a failure inside the decoding loop keeps the text so far.
orvikasr_session_result* voxtral_transcribe_via_ops(void* ctx, const llm_step_ops& ops, const float* pcm,
                                                    int32_t n_samples, const std::string& language,
                                                    const std::string& ask);

// The prompt before the audio, and the one after it.
Prompt voxtral_prefix();
Prompt voxtral_suffix(const std::string& ask, const std::string& language);

// Appends one token's piece (U+2581 marks read as spaces) to the text and a
// record with the given probability.
void emit_token_piece(const char* (*token_text)(void*, int32_t, int32_t*), void* ctx, int32_t id, std::string& text,
                      std::vector<orvikasr_session_word>& records, float p);

}  // namespace orvikasr
