// FireRed VAD model files for the vad-align suite and its benchmark: the
// reference network of fixtures/vad.bin (weights from the shared integer
// generator), random networks of any shape, and a hand-set detector whose
// probability follows the mean log energy of a frame.
#pragma once

#include <cstdint>
#include <string>

#include "engine/kit/gguf_model.hpp"

namespace vad_test {

struct Shape {
  int32_t R = 8, H = 256, P = 128, N1 = 20, N2 = 20, S1 = 1, S2 = 1;
};

// Every tensor with random values; keys written for every field of `s`
// unless `write_keys` is false (then `s` must be the default shape).
orvikasr_testkit::GgufModel random_model(const Shape& s, bool write_keys = true, uint32_t seed = 7);

// The network make_fixtures.py computes (R 3, H 16, P 8, N1 4, N2 3, S1 2, S2 1).
orvikasr_testkit::GgufModel reference_model();
inline constexpr Shape kReferenceShape{3, 16, 8, 4, 3, 2, 1};

// Speech probability ~1 when the mean log-mel energy of a frame is above
// `level`, ~0 on digital silence; the memory stages carry a light smoothing.
orvikasr_testkit::GgufModel energy_model(float level = 2.0f);

}  // namespace vad_test
