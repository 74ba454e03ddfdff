// Turning each recogniser family's output shape into session segments and
// words (centisecond times; token records with t0 = t1 = -1 where a family
// gives no times). Every converter appends to `result` and returns false when
// the family output counts as a failure; the dispatcher then discards the
// result. Family buffers reaching a converter are released by it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "family_registry.h"
#include "session_result.h"

namespace orvikasr {

// n_samples at 16 kHz in centiseconds, in 64 bits (n * 100 overflows 32 bits
// past about 22 minutes).
int64_t duration_cs(int64_t n_samples);

// How a family's token piece becomes record text.
enum class PieceRule {
  kBytes,  // byte-level BPE form to bytes
  kMark,   // U+2581 word-start marks to spaces
  kRaw,    // unchanged
};
std::string piece_text(const char* piece, PieceRule rule);

// One segment with a family's malloc'ed text (freed here); null fails.
bool convert_plain_text(orvikasr_session_result& result, int32_t n_samples, char* text);

// Timed words (GigaAM, Nemotron, Parakeet passes): the result's span, each
// record one word, probabilities of 0 or less read as 1.
bool convert_timed_words(orvikasr_session_result& result, const std::optional<orvikasr::family::TimedOutput>& out);
std::vector<orvikasr_session_word> timed_words(const std::vector<orvikasr::family::Token>& tokens);

// Timed tokens grouped into words (Canary; Cohere with loop repair).
bool convert_timed_tokens(orvikasr_session_result& result, int32_t n_samples,
                          const std::optional<orvikasr::family::TimedOutput>& out, bool loop_fix);

// Untimed tokens with loop repair (Canary-Qwen).
bool convert_untimed_tokens(orvikasr_session_result& result, int32_t n_samples,
                            const std::optional<orvikasr::family::TimedOutput>& out);

// Text with token ids and probabilities; pieces from the family's token_text.
// `loop_fix` repairs loops in the text and the words.
bool convert_scored_tokens(orvikasr_session_result& result, int32_t n_samples,
                           const std::optional<orvikasr::family::ScoredOutput>& out,
                           const orvikasr::family::FamilyOps& ops, void* ctx, PieceRule rule, bool loop_fix);

// CTC frames of a wav2vec2-style model (the context is the model record),
// decoded greedily or by beam search of `beam_width` (below 2: greedy); each
// decoded record is one word.
bool convert_ctc_model(orvikasr_session_result& result, int32_t n_samples, const orvikasr::family::FamilyOps& ops,
                       const void* model, const float* pcm, int32_t n_threads, int32_t beam_width);

// CTC frames of Canary-CTC.
bool convert_ctc_logits(orvikasr_session_result& result, int32_t n_samples, const orvikasr::family::FamilyOps& ops,
                        void* ctx, const float* pcm);

// The segments and tokens of the family's last run; special and timestamp
// tokens (ids at or above the end-of-text id) never become words.
bool convert_run_segments(orvikasr_session_result& result, const orvikasr::family::FamilyOps& ops, void* ctx);

// Voxtral 4B: one streaming session over the whole input.
bool convert_stream_text(orvikasr_session_result& result, const orvikasr::family::FamilyOps& ops, void* ctx,
                         const float* pcm, int32_t n_samples);

}  // namespace orvikasr
