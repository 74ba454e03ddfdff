// Small files of the synthesis loaders that hold key/value caches, each
// opening as it is: the bases their suites and the engine's safety sweep
// edit.
#pragma once

#include "engine/kit/gguf_model.hpp"
#include "ggml.h"

namespace tts_kv_models {

// MioTTS: two language-model layers, each tensor of its own table optional.
orvikasr_testkit::GgufModel mio_model();
// Dia: two encoder and two decoder layers, most tensors absent.
orvikasr_testkit::GgufModel dia_model();
// CSM: a two-layer backbone and a one-layer depth decoder over a Mimi stub.
orvikasr_testkit::GgufModel csm_model();
// TADA: a one-layer talker without key projections and a one-block
// flow-matching head whose matrices are stored as `fm_type`.
orvikasr_testkit::GgufModel tada_model(ggml_type fm_type = GGML_TYPE_F16);

}  // namespace tts_kv_models
