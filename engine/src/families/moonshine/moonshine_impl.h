// Moonshine internals for the family's tests: the token budget, the weight
// placement, the encoder graph's reuse, the decoding entry and the decoder
// over given encoder frames.
#pragma once

#include <cstdint>
#include <vector>

#include "families/moonshine/moonshine.h"

namespace orvikasr::moonshine_detail {

// min(budget, ceil(n / 16000 * 6.5)).
int32_t token_budget(int32_t max_new_tokens, int32_t n_samples);
bool gpu_in_use(const moonshine_context* ctx);
bool weights_split(const moonshine_context* ctx);
int32_t encoder_builds(const moonshine_context* ctx);
int32_t max_new_tokens(const moonshine_context* ctx);
int32_t beam_size(const moonshine_context* ctx);
// 0, -1 (bad input, encoder or first step) or -2 (caches).
int32_t transcribe_impl(moonshine_context* ctx, const float* samples, int32_t n, std::vector<int32_t>& ids,
                        std::vector<float>* probs);
// The encoder output (d values per frame) and its frame count.
bool encode(moonshine_context* ctx, const float* samples, int32_t n, std::vector<float>& out, int32_t& T);
// The decoder over `frames` (T frames of d values): the tokens stepped from
// position 0, the logits (vocab_size) after the last one.
bool decode_tokens(moonshine_context* ctx, const std::vector<float>& frames, int32_t T,
                   const std::vector<int32_t>& tokens, std::vector<float>& logits);

}  // namespace orvikasr::moonshine_detail
