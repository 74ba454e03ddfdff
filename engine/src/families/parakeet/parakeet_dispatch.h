// Parakeet's long-audio strategies. By default the family's own long-form
// orchestrator gets the whole input; a legacy route (chosen by
// ORVIKASR_SESSION_UNIFIED_DISPATCH=0..., and always for Japanese
// vocabularies) picks one pass, a streamed pass, energy-cut slices with gap
// filling, or overlapping windows merged by time. Word times are absolute
// centiseconds.
#pragma once

#include <cstdint>
#include <vector>

#include "family_registry.h"
#include "session_result.h"

struct orvikasr_session;

namespace orvikasr {

// Appends the Parakeet result for pcm to `result`; false when a single or
// streamed pass fails.
bool run_parakeet(orvikasr_session_result& result, const orvikasr_session& session, const float* pcm,
                  int32_t n_samples);

// Words of one pass over pcm[start_sample, end_sample), times shifted by t_offset.
void parakeet_words_for_range(const orvikasr::family::FamilyOps& ops, void* ctx, const float* pcm, int32_t start_sample,
                              int32_t end_sample, int64_t t_offset, std::vector<orvikasr_session_word>& words);

// Slice-by-slice transcription in energy-cut slices of chunk_seconds, with
// the holes in each slice's word timeline re-transcribed; fills one segment.
void parakeet_longform_gap_fill(orvikasr_session_segment& out, const orvikasr_session& session, const float* pcm,
                                int32_t n_samples, int32_t chunk_seconds);

// The overlapped-window route: windows of window_s seconds overlapping by
// overlap_s, merged at the middle of each overlap and de-duplicated.
void parakeet_overlapped_windows(orvikasr_session_result& result, const orvikasr::family::FamilyOps& ops, void* ctx,
                                 const float* pcm, int32_t n_samples, int64_t window_s, int64_t overlap_s);

}  // namespace orvikasr
