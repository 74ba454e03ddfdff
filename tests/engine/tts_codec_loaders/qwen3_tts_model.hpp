// The small Qwen3 TTS file of the loader tests: four talker layers, two
// code-predictor layers and three code groups, each layer's attention as
// wide as its keys say; the base the suites and the engine's safety sweep
// edit.
#pragma once

#include <cstdint>
#include <string>

#include "engine/kit/gguf_model.hpp"

namespace qwen3_tts_model {

constexpr int64_t kD = 16, kHd = 32, kFf = 32, kVocab = 32, kCpVocab = 24;

// One layer's tensors under `p` ("talker.blk.0.").
void add_layer(orvikasr_testkit::GgufModel& m, const std::string& p);

// The model, its "qwen3tts.tts_model_type" `type`.
orvikasr_testkit::GgufModel model(const char* type = "custom_voice");

}  // namespace qwen3_tts_model
