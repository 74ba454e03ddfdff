// The PCS context, its tables and its steps, for the restorer and its tests.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/blocks/text_encoder.h"
#include "core/files/loader_frame.h"
#include "families/pcs/pcs.h"

namespace orvikasr::pcs {

struct Hparams {
  uint32_t hidden_size = 768;
  uint32_t n_heads = 12;
  uint32_t n_layers = 6;
  uint32_t max_seq_len = 256;
  uint32_t n_post = 5;
  uint32_t n_pre = 2;
  uint32_t pad_id = 1;
  uint32_t bos_id = 0;
  uint32_t eos_id = 2;
  uint32_t unk_id = 3;
  uint32_t max_piece_bytes = 0;
  std::vector<std::string> post_labels;
  std::vector<std::string> pre_labels;
  std::vector<std::string> pieces;
  std::vector<float> scores;
};

// A two-layer head: W2 · ReLU(W1 · x + b1) + b2 (biases optional).
struct Head {
  ggml_tensor* w1 = nullptr;
  ggml_tensor* b1 = nullptr;
  ggml_tensor* w2 = nullptr;
  ggml_tensor* b2 = nullptr;
};

// The heads' tensors as bound (flat, for the tensor table).
struct Heads {
  ggml_tensor *post_w1 = nullptr, *post_b1 = nullptr, *post_w2 = nullptr, *post_b2 = nullptr;
  ggml_tensor *pre_w1 = nullptr, *pre_b1 = nullptr, *pre_w2 = nullptr, *pre_b2 = nullptr;
  ggml_tensor *sbd_w1 = nullptr, *sbd_b1 = nullptr, *sbd_w2 = nullptr, *sbd_b2 = nullptr;
  ggml_tensor *cap_w1 = nullptr, *cap_b1 = nullptr, *cap_w2 = nullptr, *cap_b2 = nullptr;
  ggml_tensor* punct_embd = nullptr;
  Head post() const { return {post_w1, post_b1, post_w2, post_b2}; }
  Head pre() const { return {pre_w1, pre_b1, pre_w2, pre_b2}; }
  Head sbd() const { return {sbd_w1, sbd_b1, sbd_w2, sbd_b2}; }
  Head cap() const { return {cap_w1, cap_b1, cap_w2, cap_b2}; }
};

// A head's weights as host floats.
struct HostHead {
  int64_t in = 0, mid = 0, out = 0;
  std::vector<float> w1, b1, w2, b2;  // biases zero when absent
  void apply(const float* x, float* y) const;
};

const std::vector<core_frame::KeyRow<Hparams>>& key_table();
const std::vector<core_frame::TensorRow<Heads>>& head_table();

inline constexpr int kCapBits = 16;

// The per-token predictions of one text.
struct Predictions {
  std::vector<int32_t> post, pre;
  std::vector<uint8_t> sbd;
  std::vector<uint16_t> cap;
  std::vector<uint8_t> predicted;  // 0 for the tokens of a chunk that could not be computed
  std::vector<uint8_t> start;      // the boundary head's start flag
};

std::vector<int32_t> tokenize(const pcs_context& c, const std::string& text);
Predictions predict(pcs_context& c, const std::vector<int32_t>& ids);
std::string restore(const pcs_context& c, const std::string& text, const std::vector<int32_t>& ids,
                    const Predictions& p);

}  // namespace orvikasr::pcs

struct pcs_context {
  orvikasr::pcs::Hparams hp;
  std::unordered_map<std::string, int32_t> piece_to_id;
  orvikasr::core_text_encoder::Embeddings emb;
  std::vector<orvikasr::core_text_encoder::PostNormLayer> layers;
  orvikasr::pcs::Heads heads;
  orvikasr::pcs::HostHead sbd, cap;
  std::vector<float> punct_embd;  // n_post rows of E
  int64_t punct_width = 0;
  int32_t n_threads = 4;
  orvikasr::core_frame::FrameCore frame;
};
