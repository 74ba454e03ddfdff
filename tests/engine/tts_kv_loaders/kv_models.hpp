// Small files of the synthesis loaders that hold key/value caches, each
// opening as it is: the bases their suites and the engine's safety sweep
// edit.
#pragma once

#include "engine/kit/gguf_model.hpp"

namespace tts_kv_models {

// MioTTS: two language-model layers, each tensor of its own table optional.
orvikasr_testkit::GgufModel mio_model();
// Dia: two encoder and two decoder layers, most tensors absent.
orvikasr_testkit::GgufModel dia_model();
// CSM: a two-layer backbone and a one-layer depth decoder over a Mimi stub.
orvikasr_testkit::GgufModel csm_model();

}  // namespace tts_kv_models
