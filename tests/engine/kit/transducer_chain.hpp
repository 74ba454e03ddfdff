// A transducer's prediction network and joint planted so that greedy
// decoding follows a planned chain of tokens whatever the audio: the
// embedding of token t is 10 at position t, one LSTM layer keeps the
// one-hot of the last token fed (h = tanh(1) at its position), and the
// joint lights the token that follows it in the chain (blank after the
// last). The encoder's side of the joint is zero.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/kit/gguf_model.hpp"

namespace orvikasr_testkit {

// `cols` x `rows` floats (ggml order) with `scale` on the diagonal.
std::vector<float> identity(int64_t cols, int64_t rows, float scale);

// Writes "decoder.embed.weight", "decoder.lstm.0.*" (dropping layer 1's),
// and "joint.{enc,pred,out}.{weight,bias}" for a vocabulary whose blank is
// `blank`, an encoder of width `d` and a joint of `joint` outputs (at least
// blank + 1; the ones past it are durations). `duration_unit`, when not
// negative, is lit too after every token.
void plant_transducer_chain(GgufModel& m, const std::vector<int32_t>& ids, int32_t blank, int64_t d, int64_t joint,
                            int64_t duration_unit = -1);

}  // namespace orvikasr_testkit
