// VibeVoice's output as session segments: the recogniser runs at 24 kHz
// with the hot words as context, and its structured transcript becomes timed
// segments (each with the words of the tokens its content covers) unless the
// raw switch is on or the transcript holds no record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "family_registry.h"
#include "session_result.h"

namespace orvikasr {

// Appends the segments of one run; false when the family gives no text.
bool convert_vibevoice(orvikasr_session_result& result, const orvikasr::family::FamilyOps& ops, void* ctx,
                       const float* pcm, int32_t n_samples, int32_t sample_rate, const std::string& hotwords);

// Linear-interpolation resampling to 24 kHz (VibeVoice's input rate).
std::vector<float> resample_to_24k(const float* pcm, int32_t n, int32_t sample_rate);

}  // namespace orvikasr
