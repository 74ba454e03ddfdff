/*
 * Builds the tiny random model that the tests write to a file and load. Metadata is set first,
 * then come the audio encoder, the adapter and a one-layer decoder, whose tensor widths have to
 * agree with that metadata. The audio side has ordinary random weights, so its output can be held
 * against a reference pass, while the decoder hardly disturbs its input rows, so the text follows
 * the planned chain. The options choose the audio depth, the chain and whether a separate head is
 * written.
 */
#include "mini_omni2_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace mini_omni2_test {

// A periodic Hann window: dividing by 400 and not 399 leaves out the closing zero. w[0] is 0,
// w[100] is 0.5, w[200] is 1 and w[399] is just above 0.
std::vector<float> hann() {
  std::vector<float> w(400);
  for (int i = 0; i < 400; ++i) w[static_cast<size_t>(i)] = 0.5f - 0.5f * std::cos(2.0f * 3.14159265f * i / 400.0f);
  return w;
}

GgufModel model(const Options& o) {
  GgufModel m("mini-omni2", 31);
  m.set_u32("mini_omni2.audio.hidden_size", kA)
      .set_u32("mini_omni2.audio.num_layers", static_cast<uint32_t>(o.audio_layers))
      .set_u32("mini_omni2.audio.num_heads", 2)
      .set_u32("mini_omni2.audio.num_mel_bins", kMels)
      .set_u32("mini_omni2.llm.hidden_size", kD)
      .set_u32("mini_omni2.llm.num_layers", 1)
      .set_u32("mini_omni2.llm.num_heads", 2)
      .set_u32("mini_omni2.llm.num_kv_heads", 1)
      .set_str_array("tokenizer.ggml.tokens", kPieces);
  std::vector<float> fb(static_cast<size_t>(201) * kMels);
  std::mt19937 rng(3);
  // Filter weights lie between 0 and 0.02, so a mel bin summed from a power spectrum cannot turn
  // negative.
  std::uniform_real_distribution<float> u(0.0f, 0.02f);
  for (float& v : fb) v = u(rng);
  m.add_tensor("audio.mel_filters", {201, kMels}, GGML_TYPE_F32, fb);
  m.add_tensor("audio.mel_window", {400}, GGML_TYPE_F32, hann());
  m.add_tensor("audio.conv1.weight", {3, kMels, kA}, GGML_TYPE_F32, 0.4f);
  m.add_tensor("audio.conv1.bias", {kA}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("audio.conv2.weight", {3, kA, kA}, GGML_TYPE_F32, 0.4f);
  m.add_tensor("audio.conv2.bias", {kA}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("audio.positional_embedding", {kA, 1500}, GGML_TYPE_F32, 0.2f);
  // The number of blocks written equals the num_layers key set above; a larger key would make the
  // loader look for a block that is not there.
  for (int i = 0; i < o.audio_layers; ++i) {
    const std::string p = "audio.blk." + std::to_string(i) + ".";
    m.add_tensor(p + "attn_norm.weight", {kA}, GGML_TYPE_F32, 1.0f);
    m.add_tensor(p + "attn_norm.bias", {kA}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(p + "attn_q.weight", {kA, kA}, GGML_TYPE_F32, 0.4f);
    m.add_tensor(p + "attn_q.bias", {kA}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(p + "attn_k.weight", {kA, kA}, GGML_TYPE_F32, 0.4f);
    m.add_tensor(p + "attn_v.weight", {kA, kA}, GGML_TYPE_F32, 0.4f);
    m.add_tensor(p + "attn_v.bias", {kA}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(p + "attn_out.weight", {kA, kA}, GGML_TYPE_F32, 0.4f);
    m.add_tensor(p + "attn_out.bias", {kA}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(p + "ffn_norm.weight", {kA}, GGML_TYPE_F32, 1.0f);
    m.add_tensor(p + "ffn_norm.bias", {kA}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(p + "ffn.up.weight", {kA, 16}, GGML_TYPE_F32, 0.4f);
    m.add_tensor(p + "ffn.up.bias", {16}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(p + "ffn.down.weight", {16, kA}, GGML_TYPE_F32, 0.4f);
    m.add_tensor(p + "ffn.down.bias", {kA}, GGML_TYPE_F32, 0.1f);
  }
  m.add_tensor("audio.norm.weight", {kA}, GGML_TYPE_F32, 1.0f);
  m.add_tensor("audio.norm.bias", {kA}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("adapter.fc_1.weight", {kA, 16}, GGML_TYPE_F32, 0.4f);
  m.add_tensor("adapter.fc_2.weight", {kA, 16}, GGML_TYPE_F32, 0.4f);
  m.add_tensor("adapter.proj.weight", {16, kD}, GGML_TYPE_F32, 0.4f);
  // The successor chain: one-hot embeddings (the audio pad rows light no
  // unit, so the averaged step row is the last token's), near-zero block
  // outputs and a head that maps each planned token to its successor.
  const SuccessorChain chain = SuccessorChain::plan(kRows, o.chain);
  EXPECT_TRUE(chain.ok());
  m.add_tensor("llm.token_embd.weight", {kD, kRows}, GGML_TYPE_F16, chain.embedding(kD));
  // A tied model simply has no lm_head tensor.
  if (!o.tied) {
    std::vector<float> head = chain.head(kD);
    // Rows are kD wide and in token order, so the cut keeps tokens 0 to 151999 of the 181120. A
    // planned successor has to lie below kText to be reachable.
    head.resize(static_cast<size_t>(kText) * kD);
    m.add_tensor("lm_head.weight", {kD, kText}, GGML_TYPE_F16, head);
  }
  m.add_tensor("llm.output_norm.weight", {kD}, GGML_TYPE_F32, std::vector<float>(kD, 1.0f));
  const std::string p = "llm.blk.0.";
  m.add_tensor(p + "attn_norm.weight", {kD}, GGML_TYPE_F32, std::vector<float>(kD, 1.0f));
  m.add_tensor(p + "ffn_norm.weight", {kD}, GGML_TYPE_F32, std::vector<float>(kD, 1.0f));
  m.add_tensor(p + "attn_q.weight", {kD, kD}, GGML_TYPE_F32, 0.3f);
  m.add_tensor(p + "attn_q.bias", {kD}, GGML_TYPE_F32, 0.1f);
  // Two query heads over a width of 8 are 4 wide each, and they share the single key/value head,
  // hence 4 outputs here against 8 for the query.
  m.add_tensor(p + "attn_k.weight", {kD, 4}, GGML_TYPE_F32, 0.3f);
  m.add_tensor(p + "attn_k.bias", {4}, GGML_TYPE_F32, 0.1f);
  m.add_tensor(p + "attn_v.weight", {kD, 4}, GGML_TYPE_F32, 0.3f);
  m.add_tensor(p + "attn_v.bias", {4}, GGML_TYPE_F32, 0.1f);
  m.add_tensor(p + "attn_out.weight", {kD, kD}, GGML_TYPE_F32, 1e-4f);
  m.add_tensor(p + "ffn.gate.weight", {kD, 16}, GGML_TYPE_F32, 0.3f);
  m.add_tensor(p + "ffn.up.weight", {kD, 16}, GGML_TYPE_F32, 0.3f);
  m.add_tensor(p + "ffn.down.weight", {16, kD}, GGML_TYPE_F32, 1e-4f);
  return m;
}

}  // namespace mini_omni2_test
