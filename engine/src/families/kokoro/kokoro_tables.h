// The Kokoro context and its readers, for the loader and its tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/files/f32_shadows.h"
#include "core/files/loader_frame.h"
#include "families/kokoro/kokoro.h"

struct gguf_context;

namespace orvikasr::kokoro {

struct Hparams {
  uint32_t hidden_dim = 512, style_dim = 128, max_dur = 50, n_token = 178, n_mels = 80, n_layer = 3;
  uint32_t text_encoder_kernel_size = 5, sample_rate = 24000, vocab_size = 178;
  uint32_t plbert_embedding_size = 128, plbert_hidden_size = 768, plbert_num_hidden_layers = 12;
  uint32_t plbert_num_attention_heads = 12, plbert_intermediate_size = 2048, plbert_max_position_embeddings = 512;
  uint32_t plbert_vocab_size = 178, istft_init_channel = 512, istft_n_fft = 20, istft_hop_size = 5;
  uint32_t istft_resblock_n_dilations = 3;
};

// The fifteen tensors a file must hold, in the order they are checked.
extern const char* const kRequired[15];

// An integer list key: a uint32 or int32 array copied, a uint64 or int64
// array narrowed to its low 32 bits; anything else (missing, not an array,
// another element type) gives an empty list.
std::vector<int32_t> int_list(const gguf_context* g, const char* key);
// The generator switches: on for a value (under the name, or the name
// without ORVIKASR_ with the deprecation warning) that is non-empty, not
// exactly "0" and not exactly "false".
bool gen_switch(const char* name);

}  // namespace orvikasr::kokoro

struct kokoro_context {
  kokoro_context_params params{};
  std::string language = "en-us";
  orvikasr::kokoro::Hparams hp;
  std::vector<int32_t> upsample_rates, upsample_kernels, resblock_kernels, resblock_dilations;
  std::vector<std::string> tokens;
  std::unordered_map<std::string, int32_t> token_ids;
  int32_t fastconv_collected = 0, fastconv_swapped = 0;

  orvikasr::core_frame::FrameCore frame;  // CPU and main backends, the weight set, the main scheduler
  ggml_backend_t gen_backend = nullptr;   // the main backend or the CPU backend
  ggml_backend_sched_ptr gen_sched;
  orvikasr::core_frame::UpsampleSet ups;  // dec.gen.ups.0 and .1
  orvikasr::core_weights::F32ShadowCache shadow;
  // For the synthesis code, empty after init.
  orvikasr::core_gguf::WeightLoad second;
  std::string cached_text;
  std::vector<std::pair<std::string, std::string>> cached_pairs;
  std::unordered_map<std::string, size_t> cached_index;
  std::mutex mutex;
};
