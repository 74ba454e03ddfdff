// The Zonos context and its tables, for the loader and its tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/files/f32_shadows.h"
#include "core/files/loader_frame.h"
#include "families/zonos_tts/zonos_tts.h"

namespace orvikasr::zonos_tts {

// Starting value of zonos_tts_context::seed, which a params seed of 0 leaves in place. It must not
// be zero: a xorshift state of zero never changes.
inline constexpr uint64_t kBuiltinSeed = 0xDEADBEEFCAFEBABEull;
inline constexpr int32_t kSpeakerDim = 128;

// The defaults fit together: 16 heads of 128 make the model width of 2048, and 16 query heads over
// 4 key/value heads put four queries on each pair. A change to one size has to be carried through
// to the others.
struct Hparams {
  uint32_t d_model = 2048, n_layer = 26, n_heads = 16, n_kv_heads = 4, head_dim = 128, ff_dim = 8192;
  float norm_eps = 1e-5f, rope_theta = 10000.0f;
  // The codes of a codebook run from 0 to 1023, so 1024 and 1025 are the first ids free for the
  // two markers.
  uint32_t rope_dim = 128, eos_token = 1024, masked_token = 1025, n_codebooks = 9, codebook_size = 1024;
  uint32_t sample_rate = 44100, n_conditioners = 7, phoneme_vocab = 189, n_languages = 128;
  std::string language_codes;
};

struct Layer {
  ggml_tensor *attn_norm_w = nullptr, *attn_norm_b = nullptr, *qkv = nullptr, *out = nullptr;
  ggml_tensor *ffn_norm_w = nullptr, *ffn_norm_b = nullptr, *gate_up = nullptr, *down = nullptr;
};

struct Codebook {
  ggml_tensor *embedding = nullptr, *head = nullptr;
};

struct Globals {
  ggml_tensor *out_norm_w = nullptr, *out_norm_b = nullptr;
  ggml_tensor *phoneme = nullptr;
  ggml_tensor *c1_w = nullptr, *c1_b = nullptr, *c1_uncond = nullptr;
  ggml_tensor *c2_w = nullptr, *c2_uncond = nullptr, *c3_w = nullptr, *c3_uncond = nullptr;
  ggml_tensor *c4_w = nullptr, *c4_uncond = nullptr, *c5_w = nullptr, *c5_uncond = nullptr;
  ggml_tensor *c6_w = nullptr, *c6_uncond = nullptr;
  ggml_tensor *norm_w = nullptr, *norm_b = nullptr, *proj_w = nullptr, *proj_b = nullptr;
};

const std::vector<core_frame::KeyRow<Hparams>> &key_table();
const std::vector<core_frame::TensorRow<Globals>> &global_table();
const std::vector<core_frame::TensorRow<Layer>> &layer_table();
const std::vector<core_frame::TensorRow<Codebook>> &codebook_table();

// The language list from a line-feed list (empty lines skipped).
std::vector<std::string> split_languages(const std::string &s);
// 128 standard-normal values from the xorshift64* generator started at `seed`.
std::vector<float> draw_speaker(uint64_t seed);

}  // namespace orvikasr::zonos_tts

struct zonos_tts_context {
  zonos_tts_params params{};
  int32_t n_threads = 4;
  orvikasr::zonos_tts::Hparams hp;
  // 1024 codes plus both markers give 1026 embedding rows. The head has 1025 outputs, so it can
  // score the end marker 1024 but never the masked marker 1025.
  uint32_t embed_vocab = 1026, head_vocab = 1025;
  std::vector<std::string> languages;
  int32_t language = 24;
  float conditioning[8] = {0.3077f, 0.0256f, 0.0256f, 0.0256f, 0.0256f, 0.0256f, 0.2564f, 0.3077f};
  float pitch_std = 22050.0f, speaking_rate = 20.0f, fmax = 15.0f;
  struct {
    int32_t n_codebooks = 9, codebook_size = 1024;
    // The rates multiply to 8 * 8 * 4 * 2 = 512 samples per code frame, about 86 frames a second
    // at 44100 Hz.
    int32_t rates[4] = {8, 8, 4, 2};
    // One more entry than there are rates, each half the one before, so every rate sits between
    // two widths.
    int32_t widths[5] = {1536, 768, 384, 192, 96};
    int32_t dilations[3] = {1, 3, 9};
  } dac;
  std::string codec_path;
  std::vector<float> speaker;
  uint64_t seed = orvikasr::zonos_tts::kBuiltinSeed;
  orvikasr::core_frame::FrameCore frame;
  orvikasr::zonos_tts::Globals g;
  std::vector<orvikasr::zonos_tts::Layer> layers;
  std::vector<orvikasr::zonos_tts::Codebook> codebooks;
  std::vector<std::vector<float>> embeddings;     // host copies, one per codebook
  orvikasr::core_weights::F32ShadowCache shadow;  // for the synthesis code
};
