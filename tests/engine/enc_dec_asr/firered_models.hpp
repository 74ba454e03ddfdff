// FireRed ASR model files for the tests and the benchmark, written through
// the kit's GGUF writer: random encoder weights and a decoder planted with a
// successor plan (token t's embedding lights one unit, the output row of the
// token planned after t reads it), and a CTC head that can favour one token.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/kit/gguf_model.hpp"

namespace firered_test {

constexpr int32_t kSos = 3, kEos = 4;

struct Plan {
  int32_t d = 8, heads = 2, inner = 16, vocab = 300, pe_maxlen = 40, dec_pe = 64;
  std::vector<int32_t> next;  // next[t]: the token the decoder gives after t (-1: none planted)
  int32_t ctc_token = -1;     // the CTC head's token on every frame
  int32_t enc_layers = 1, dec_layers = 1;
  int32_t pe_rows = 0;        // 0: 2 x pe_maxlen - 1
  ggml_type matrix = GGML_TYPE_F32;
};

// sos -> 10 -> 11 -> ... -> 15 -> eos, CTC on token 20.
Plan chain();

orvikasr_testkit::GgufModel model(const Plan& p, uint32_t seed = 3);

}  // namespace firered_test
