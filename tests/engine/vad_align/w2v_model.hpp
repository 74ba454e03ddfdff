// Small wav2vec2-style CTC model files for the vad-align suite and its
// benchmark: the default seven-layer feature extractor with narrow channels,
// a narrow transformer, and every variant switch of the family.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"

namespace w2v_test {

struct Options {
  int32_t hidden = 32, heads = 4, ffn = 64, layers = 2, vocab = 8, conv_dim = 8;
  std::vector<int32_t> conv_dims;  // per layer; empty: conv_dim for all seven
  int32_t pos_kernel = 16, pos_groups = 4;
  int32_t pos_stack = 0;  // > 0: data2vec-style pos_conv.%d layers instead of pos_conv
  uint32_t norm_type = 0, stable = 1, global_before = 0;
  bool conv_norm = true;  // a norm on layer 0 (type 0) or on every layer (type 1)
  bool conv_f16 = false;
  ggml_type matrix_type = GGML_TYPE_F32;
  bool head_bias = true;
  bool tokens = true;
};

// Vocabulary: "<pad>" (id 0, the blank), "<s>", "</s>", "<unk>", "|", "a", "b", "c".
inline const std::vector<std::string> kTokens = {"<pad>", "<s>", "</s>", "<unk>", "|", "a", "b", "c"};

orvikasr_testkit::GgufModel model(const Options& o = {});

}  // namespace w2v_test
