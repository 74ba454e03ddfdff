// The Whisper VAD's own model file for the fidelity tests: the header, and
// optionally every weight record with seeded random values.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ggml.h"

namespace fidelity {

// Builds in memory the byte image of a small voice-activity model, so a test can write it to disk
// and load it through the normal loader. The public fields are the header's values, and a test may
// change them before asking for bytes. The weighted form starts from the header's bytes and
// appends records whose shapes come mostly from the same fields, so the two parts agree as long as
// n_layers stays 4: the header loop follows n_layers, the weight loop does not.
struct VadHeader {
  int32_t n_window = 512, n_context = 64, n_layers = 4;
  int32_t in[4] = {129, 128, 64, 64}, out[4] = {128, 64, 64, 128}, kernel[4] = {3, 3, 3, 3};
  int32_t lstm_input = 128, lstm_hidden = 128, final_in = 128, final_out = 1;

  // The header alone (a file without tensor records loads as an empty model).
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> b;
    const std::string type = "silero-16k";
    put(b, 0x67676d6c);
    put(b, static_cast<int32_t>(type.size()));
    b.insert(b.end(), type.begin(), type.end());
    for (int32_t v : {5, 0, 0, n_window, n_context, n_layers}) put(b, v);
    // The arrays hold four entries, hence the second bound: n_layers = 6 is announced as 6 but
    // followed by four triples.
    for (int i = 0; i < n_layers && i < 4; ++i) {
      put(b, in[i]);
      put(b, out[i]);
      put(b, kernel[i]);
    }
    for (int32_t v : {lstm_input, lstm_hidden, final_in, final_out}) put(b, v);
    return b;
  }

  // The header and the fifteen weight records, values uniform in [-scale, scale).
  std::vector<uint8_t> with_weights(uint32_t seed, float scale = 0.1f) const {
    std::vector<uint8_t> b = bytes();
    // One generator feeds the records in turn, so adding, resizing or reordering a record changes
    // the values of those after it.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    auto record = [&](const std::string& name, bool f16, std::vector<int32_t> ne) {
      put(b, static_cast<int32_t>(ne.size()));
      put(b, static_cast<int32_t>(name.size()));
      put(b, f16 ? 1 : 0);
      int64_t n = 1;
      for (int32_t e : ne) {
        put(b, e);
        n *= e;
      }
      b.insert(b.end(), name.begin(), name.end());
      for (int64_t i = 0; i < n; ++i) {
        const float v = u(rng);
        if (f16) {
          const ggml_fp16_t h = ggml_fp32_to_fp16(v);
          uint8_t x[2];
          std::memcpy(x, &h, 2);
          b.insert(b.end(), x, x + 2);
        } else {
          uint8_t x[4];
          std::memcpy(x, &v, 4);
          b.insert(b.end(), x, x + 4);
        }
      }
    };
    record("_model.stft.forward_basis_buffer", true, {256, 1, 258});
    for (int i = 0; i < 4; ++i) {
      const std::string p = "_model.encoder." + std::to_string(i) + ".reparam_conv.";
      record(p + "weight", true, {kernel[i], in[i], out[i]});
      record(p + "bias", false, {out[i]});
    }
    const int32_t H = lstm_hidden;
    // Four gates stacked give 4 * 128 = 512 rows. The input side uses H too, which fits while
    // lstm_input equals lstm_hidden.
    record("_model.decoder.rnn.weight_ih", false, {H, 4 * H});
    record("_model.decoder.rnn.weight_hh", false, {H, 4 * H});
    record("_model.decoder.rnn.bias_ih", false, {4 * H});
    record("_model.decoder.rnn.bias_hh", false, {4 * H});
    record("_model.decoder.decoder.2.weight", true, {final_in, 1});
    record("_model.decoder.decoder.2.bias", false, {1});
    return b;
  }

 private:
  static void put(std::vector<uint8_t>& b, int32_t v) {
    uint8_t x[4];
    std::memcpy(x, &v, 4);
    b.insert(b.end(), x, x + 4);
  }
};

}  // namespace fidelity
