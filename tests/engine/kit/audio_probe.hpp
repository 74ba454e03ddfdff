// The planted audio probe: with a successor chain a decoder writes its
// planned transcript whatever the audio holds; a probe planted in its first
// layer makes the first token depend on the audio rows, so that speech and
// silence of the same length decode differently only when the front end,
// the encoder and the splice carry the audio through.
//
// The planting: the first layer's queries are zero (uniform attention over
// the prompt), value row 0 of key/value head 0 reads `direction`, the output
// projection writes query head 0's element 0 into `unit`, and the head adds
// `gain` at `unit` to the logit of the token the probe should force.
// `direction` is the difference of the mean RMS-normalised audio rows of
// speech and silence, restricted to units no prompt token lights and made
// orthogonal to the silence mean, so silence adds exactly nothing.
#pragma once

#include <cstdint>
#include <vector>

namespace orvikasr_testkit {

struct AudioProbe {
  std::vector<float> direction;  // width values
  int32_t unit = -1;             // the last free unit
  float gain = 0.0f;
  bool ok = false;  // false when speech and silence do not differ in the free units
};

// The mean of n rows of width w, each scaled to unit RMS first.
std::vector<float> normalised_mean(const std::vector<float>& rows, int32_t n, int32_t w);

// speech and silence: the n_rows audio rows (width w) each places in a
// prompt of n_prompt rows; free_units: the units no prompt token lights;
// margin: the chain's logit gain the probe must beat four times over.
AudioProbe plan_audio_probe(const std::vector<float>& speech, const std::vector<float>& silence, int32_t n_rows,
                            int32_t w, const std::vector<bool>& free_units, int32_t n_prompt, float margin = 8.0f);

}  // namespace orvikasr_testkit
