/*
 * Builds an in-memory GGUF of a complete miniature model: metadata, token pieces, two encoders
 * with their connectors, and one decoder layer. model() reads an Options value, calls add_encoder
 * once per encoder, then writes decoder weights from a SuccessorChain, so that greedy decoding
 * walks the planned tokens whatever the audio says. With o.dense the attention output, the
 * feed-forward output and the head get ordinary-sized values instead, for tests that compare
 * logits. streaming() only prepares Options for model(). The shapes here have to agree with the
 * metadata, because the loader checks one against the other.
 */
#include "vibevoice_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace vibevoice_test {

// D is the width the encoder's head puts out. The connector then maps D to 6 to kD, so both
// encoders end at the decoder's width although their own widths differ.
void add_encoder(GgufModel& m, const char* prefix, const char* conn, int64_t D) {
  const std::string p(prefix);
  // Stage 0 has no convolution of its own (the first stride-2 stage reads
  // the samples), which keeps long test audio cheap.
  for (int s = 1; s < 7; ++s) {
    // The ratios are read backwards: s = 1 takes the last one, 2, and s = 6 the first one, 8.
    // Together the six strides reduce 2*2*4*5*5*8 = 3200 samples to one frame.
    const int32_t stride = kRatios[kRatios.size() - static_cast<size_t>(s)];
    // The first one sees samples at -25 dBFS: a large kernel lifts them over
    // the biases.
    const int64_t in = s == 1 ? 1 : kC;
    m.add_tensor(p + ".ds." + std::to_string(s) + ".0.conv.weight", {stride + 1, in, kC}, GGML_TYPE_F32,
                 s == 1 ? 20.0f : 0.5f);
    m.add_tensor(p + ".ds." + std::to_string(s) + ".0.conv.bias", {kC}, GGML_TYPE_F32, 0.1f);
  }
  // These are the stages whose entry in kDepths is 1; changing one list without the other leaves a
  // stage without its tensors.
  for (int s : {2, 6}) {
    const std::string b = p + ".s." + std::to_string(s) + ".0";
    m.add_tensor(b + ".norm.weight", {kC}, GGML_TYPE_F32, 1.0f);
    // Depthwise: one input channel per filter, so the middle dimension is 1.
    m.add_tensor(b + ".dw_conv.weight", {3, 1, kC}, GGML_TYPE_F32, 0.5f);
    m.add_tensor(b + ".dw_conv.bias", {kC}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(b + ".gamma", {kC}, GGML_TYPE_F32, 0.5f);
    m.add_tensor(b + ".ffn_ln.weight", {kC}, GGML_TYPE_F32, 1.0f);
    m.add_tensor(b + ".ffn.up.weight", {kC, 8}, GGML_TYPE_F32, 0.5f);
    m.add_tensor(b + ".ffn.up.bias", {8}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(b + ".ffn.down.weight", {8, kC}, GGML_TYPE_F32, 0.5f);
    m.add_tensor(b + ".ffn.down.bias", {kC}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(b + ".ffn_gamma", {kC}, GGML_TYPE_F32, 0.5f);
  }
  m.add_tensor(p + ".norm.weight", {kC}, GGML_TYPE_F32, 1.0f);
  m.add_tensor(p + ".head.weight", {2, kC, D}, GGML_TYPE_F32, 0.5f);
  m.add_tensor(p + ".head.bias", {D}, GGML_TYPE_F32, 0.1f);
  const std::string c(conn);
  m.add_tensor(c + ".fc1.weight", {D, 6}, GGML_TYPE_F32, 0.5f);
  m.add_tensor(c + ".fc1.bias", {6}, GGML_TYPE_F32, 0.1f);
  m.add_tensor(c + ".norm.weight", {6}, GGML_TYPE_F32, 1.0f);
  m.add_tensor(c + ".fc2.weight", {6, kD}, GGML_TYPE_F32, 0.5f);
  m.add_tensor(c + ".fc2.bias", {kD}, GGML_TYPE_F32, 0.1f);
}

GgufModel model(const Options& o) {
  GgufModel m("vibevoice", 41);
  // Two heads of 4 make the width of 8, and the single key/value head is why k_proj and v_proj
  // below have 4 outputs.
  m.set_u32("vibevoice.d_lm", kD)
      .set_u32("vibevoice.n_lm_layers", 1)
      .set_u32("vibevoice.n_heads", 2)
      .set_u32("vibevoice.n_kv_heads", 1)
      .set_u32("vibevoice.head_dim", 4)
      .set_u32("vibevoice.n_encoder_stages", 7)
      .set_i32_array("vibevoice.encoder_ratios", kRatios)
      .set_i32_array("vibevoice.encoder_depths", kDepths)
      .set_str_array("tokenizer.ggml.tokens", kPieces);
  if (o.merges) m.set_str_array("tokenizer.ggml.merges", {"a b", "h e"});
  if (o.streaming) m.set_u32("vibevoice.asr_streaming", 1);
  if (o.max_pos > 0) m.set_u32("vibevoice.streaming.max_position_embeddings", static_cast<uint32_t>(o.max_pos));
  if (o.encoders) {
    add_encoder(m, "at_enc", "at_conn", 3);
    add_encoder(m, "st_enc", "se_conn", 5);
  }
  // The successor chain: one-hot embeddings of the planned tokens (every
  // other prompt row is zero), near-zero block outputs, a head that maps
  // each planned token to its successor.
  const SuccessorChain chain = SuccessorChain::plan(kRows, o.chain);
  EXPECT_TRUE(chain.ok());
  m.add_tensor("lm.tok_emb.weight", {kD, kRows}, GGML_TYPE_F16, chain.embedding(kD));
  if (o.dense) {
    m.add_tensor("lm_head.weight", {kD, kRows}, GGML_TYPE_F32, 0.5f);
  } else {
    m.add_tensor("lm_head.weight", {kD, kRows}, GGML_TYPE_F16, chain.head(kD));
  }
  const std::vector<float> ones(kD, 1.0f);
  m.add_tensor("lm.norm.weight", {kD}, GGML_TYPE_F32, ones);
  const std::string p = "lm.layers.0";
  m.add_tensor(p + ".attn_ln.weight", {kD}, GGML_TYPE_F32, ones);
  m.add_tensor(p + ".attn.q_proj.weight", {kD, kD}, GGML_TYPE_F32, 0.3f);
  m.add_tensor(p + ".attn.q_proj.bias", {kD}, GGML_TYPE_F32, 0.1f);
  m.add_tensor(p + ".attn.k_proj.weight", {kD, 4}, GGML_TYPE_F32, 0.3f);
  m.add_tensor(p + ".attn.k_proj.bias", {4}, GGML_TYPE_F32, 0.1f);
  m.add_tensor(p + ".attn.v_proj.weight", {kD, 4}, GGML_TYPE_F32, 0.3f);
  m.add_tensor(p + ".attn.v_proj.bias", {4}, GGML_TYPE_F32, 0.1f);
  // Near zero in chain mode, so the residual stream stays close to the token's own embedding and
  // the head can still recognise it.
  m.add_tensor(p + ".attn.o_proj.weight", {kD, kD}, GGML_TYPE_F32, o.dense ? 0.4f : 1e-4f);
  m.add_tensor(p + ".ffn_ln.weight", {kD}, GGML_TYPE_F32, ones);
  // The ternary types store rows in blocks of 256 values, and F is the row length of ffn.down.
  const int64_t F = o.ffn_down == GGML_TYPE_F32 ? 16 : 256;
  m.add_tensor(p + ".ffn.gate.weight", {kD, F}, GGML_TYPE_F32, 0.3f);
  m.add_tensor(p + ".ffn.up.weight", {kD, F}, GGML_TYPE_F32, 0.3f);
  m.add_tensor(p + ".ffn.down.weight", {F, kD}, o.ffn_down, o.dense ? 0.4f : 1e-3f);
  return m;
}

Options streaming() {
  Options o;
  o.streaming = true;
  // Ids 4 and 5 are "hel" and "lo", so a window reads "hello" and then stops at 151665.
  o.chain = {151647, 4, 5, 151665};  // after each window's speech-end mark
  return o;
}

}  // namespace vibevoice_test
