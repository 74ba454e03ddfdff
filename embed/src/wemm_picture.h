// A picture made ready for WeMM's vision tower the way the model's published
// pipeline makes it: the reader of qwen-vl-utils (fetch_image: an RGBA
// picture laid on white, any other transparency dropped, the picture resized
// to whole tokens within its budget) and then Qwen's image processor (its
// own resize to whole tokens within the processor's budget), both resizing
// with PIL's antialiased bicubic filter on 8-bit pixels.
#pragma once

#include <cstdint>

#include "embed_models.h"

namespace orvikembed::wemm_picture {

// Token budgets (one token is a side × side square of pixels). The reader's
// default lower bound is 4 tokens; the processor's is 65,536 pixels, 64 of
// the published model's 32-pixel tokens. The published upper bounds (16,384
// tokens) are far beyond what one call's attention can hold: every picture
// is kept within kMaxTokens instead, which is the published rule with that
// budget.
constexpr int64_t kReaderMinTokens = 4;
constexpr int64_t kProcessorMinTokens = 64;
constexpr int64_t kMaxTokens = 1024;
// The processors refuse a picture whose longer side exceeds its shorter
// 200 times.
constexpr double kMaxAspect = 200.0;

struct Size {
  int32_t width = 0, height = 0;
};

// Each side to the nearest whole number of tokens (halves to even, at least
// one token); an area beyond the budget scaled down at the picture's aspect
// and floored to whole tokens, one below it scaled up and ceiled. False with
// the thread's error set for a picture of too extreme an aspect.
bool fit(int32_t width, int32_t height, int32_t side, int64_t min_tokens, int64_t max_tokens, Size& out);

// The picture resized as PIL resizes 8-bit RGB with its bicubic filter
// (a = −0.5, its support widened by the scale when shrinking): weights in
// 22-bit fixed point, the horizontal pass first, each pass rounded and
// clamped to 8 bits. The same size is a copy.
RgbImage resample(const RgbImage& img, int32_t width, int32_t height);

// A PNG file read and prepared for a tower whose tokens are side pixels
// square; false with the thread's error set.
bool prepare(const char* path, int32_t side, RgbImage& out);

}  // namespace orvikembed::wemm_picture
