// The M2M100 context as the loader fills it.
#pragma once

#include <array>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/files/loader_frame.h"
#include "families/m2m100/m2m100.h"
#include "ggml-cpp.h"

namespace orvikasr::m2m100 {

// Holds what the loader takes from one GGUF file: hyper-parameters, vocabulary, language table and
// the tensors bound by name. The initialisers are the values in place before the metadata is read.
struct Hparams {
  uint32_t vocab_size = 128112;
  uint32_t d_model = 1024;
  uint32_t enc_layers = 12;
  uint32_t enc_heads = 16;
  uint32_t enc_ffn = 4096;
  uint32_t dec_layers = 12;
  uint32_t dec_heads = 16;
  uint32_t dec_ffn = 4096;
  uint32_t max_positions = 1024;
  uint32_t scale_embedding = 1;
  uint32_t bos = 0;
  uint32_t eos = 2;
  uint32_t pad = 1;
  uint32_t decoder_start = 2;
};

}  // namespace orvikasr::m2m100

struct m2m100_context {
  m2m100_context_params params{};
  orvikasr::m2m100::Hparams hp;
  std::vector<std::string> tokens;
  std::map<std::string, int32_t> token_index;
  std::unordered_map<std::string, int32_t> token_hash;
  std::vector<float> scores;
  uint32_t vocab_size = 0;
  std::vector<std::string> lang_codes;
  std::map<std::string, int32_t> lang_ids;
  orvikasr::core_frame::FrameCore frame;  // backends, weights, scheduler, compute meta
  // This and the tensor pointers below are taken from the map in `frame.weights`, so they must not
  // be used after the frame is gone.
  ggml_tensor* shared_embed = nullptr;
  ggml_tensor* enc_pos = nullptr;
  ggml_tensor* dec_pos = nullptr;
  std::array<ggml_tensor*, 4> out_ln{};  // enc weight, bias, dec weight, bias
  // One array per layer, indexed by the suffix order of kEnc, and of kDec for `dec`; a null slot
  // means the file has no such tensor.
  std::vector<std::array<ggml_tensor*, 16>> enc;
  std::vector<std::array<ggml_tensor*, 26>> dec;
};
