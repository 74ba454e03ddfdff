// Moonshine streaming internals for the family's tests: the front end, the
// window masks, the token budget, the encoder and the decoder over given
// encoder frames.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "families/moonshine_streaming/moonshine_streaming.h"

namespace orvikasr::moonshine_streaming_detail {

// min(ceil(n / 16000 * 6.5), 194).
int32_t token_budget(int32_t n_samples);
// T x T values (row: query, column: key), 0 inside the window and minus
// infinity outside; empty when both windows reach every frame.
std::vector<float> window_mask(int32_t T, uint32_t left, uint32_t right);
std::vector<std::pair<uint32_t, uint32_t>> windows(const moonshine_streaming_context* ctx);
int32_t beam_size(const moonshine_streaming_context* ctx);
void frontend(moonshine_streaming_context* ctx, const float* samples, int32_t n, std::vector<float>& out, int32_t& T);
bool run_encoder(moonshine_streaming_context* ctx, const std::vector<float>& rows, int32_t T, std::vector<float>& out);
// The decoder over T encoder frames (d_enc values each): the tokens stepped
// from position 0, the vocab_size logits after the last one.
bool decode_tokens(moonshine_streaming_context* ctx, const std::vector<float>& frames, int32_t T,
                   const std::vector<int32_t>& tokens, std::vector<float>& logits);

}  // namespace orvikasr::moonshine_streaming_detail
