// Dolphin model files for the tests and the benchmark, written through the
// kit's GGUF writer: random weights at the given widths, with a decoder whose
// position rows 0 and 1 light units 0 and 1 and whose output rows of "<zh>"
// and "<CN>" read them, so that it detects "<zh>" after the start token and
// "<CN>" after any language token.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"

namespace dolphin_test {

struct Dims {
  int32_t n_mels = 16, d = 8, enc_heads = 2, units = 8, kc = 3, km = 3, dec_heads = 2, channels = 2;
  int32_t enc_pe = 16, dec_pe = 64, enc_ffn = 12, dec_ffn = 12;
  int32_t enc_layers = 1, dec_layers = 1;
  int32_t extra_pieces = 0;   // plain pieces after the twelve fixed ones
  ggml_type matrix = GGML_TYPE_F32;
  uint32_t seed = 5;
};

// The twelve fixed pieces: "<blank>" 0, "<sos>" 2, "<eos>" 3, "<asr>" 4,
// "<notimestamp>" 5, "<zh>" 6, "<CN>" 7, "\u2581ni" 8, "hao" 9, "<en>" 10, "<US>" 11.
const std::vector<std::string>& fixed_pieces();

orvikasr_testkit::GgufModel model(const Dims& dims);

}  // namespace dolphin_test
