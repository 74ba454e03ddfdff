// Small files of the music, separation and pitch loaders, each holding what
// its loader reads before it sizes anything: the bases that the key bombs
// and the crafted-file sweep edit.
#pragma once

#include <cstdint>

#include "engine/kit/gguf_model.hpp"
#include "ggml.h"

namespace small_models {

orvikasr_testkit::GgufModel mt3_model();
orvikasr_testkit::GgufModel tabcnn_model();
orvikasr_testkit::GgufModel piano_model();
orvikasr_testkit::GgufModel htdemucs_model();
// The Beat This filterbank (then its window), the two BTC globals (then its
// chord labels), a consistent Mel-Band RoFormer band layout (then its stem
// names).
orvikasr_testkit::GgufModel beat_this_model();
orvikasr_testkit::GgufModel btc_model();
orvikasr_testkit::GgufModel mel_band_model();
// CREPE: six layers of kCrepeChannels channels over the 1024-sample window,
// kCrepeBins pitch bins, its kernels stored as `kernel_type`.
constexpr int64_t kCrepeChannels = 3;
constexpr int64_t kCrepeBins = 5;
orvikasr_testkit::GgufModel crepe_model(ggml_type kernel_type = GGML_TYPE_F32);

}  // namespace small_models
