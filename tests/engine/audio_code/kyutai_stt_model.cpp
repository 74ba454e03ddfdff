/*
 * Builds a complete small speech-to-text model as a GGUF object: metadata keys, then the codec's
 * tensors, then the language model's. The codec part does not depend on the plan, so two models
 * with the same seed share their codec weights whatever their text streams do. The plan decides
 * the rest: either random embeddings and head, for comparing numbers, or a successor chain that
 * makes the transcript known in advance. Tests may replace, reshape or drop tensors in the
 * returned object before writing it.
 */
#include "kyutai_stt_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace kyutai_stt_test {

// Token ids are positions in this list, so 1, 2, 4, 5 spell " hello world", with U+2581 marking a
// word start. The twelve entries match kTextCard, which leaves the initial token, id 12, without a
// piece.
const std::vector<std::string>& pieces() {
  static const std::vector<std::string> p = {"<unk>",
                                             "\xe2\x96\x81hel",
                                             "lo",
                                             "<pad>",
                                             "\xe2\x96\x81wor",
                                             "ld",
                                             "\xe2\x96\x81it",
                                             "\xe2\x96\x81speaks",
                                             "x",
                                             "y",
                                             "z",
                                             "!"};
  return p;
}

// The weight scale shrinks with the fan-in k * cin to keep signals at a similar size through
// convolutions of different widths: k = 7, cin = 1 gives about 0.45, while k = 16, cin = 4 gives
// 0.15.
void conv(GgufModel& m, const std::string& name, int64_t k, int64_t cin, int64_t cout) {
  m.add_tensor(name + ".weight", {k, cin, cout}, GGML_TYPE_F32, 1.2f / std::sqrt(static_cast<float>(k * cin)))
      .add_tensor(name + ".bias", {cout}, GGML_TYPE_F32, 0.1f);
}

GgufModel kyutai_model(const LmPlan& plan, uint32_t lm_layers, uint32_t seed) {
  GgufModel m("kyutai-stt", seed);
  // The padding id 3 has to stay the position of "<pad>" in pieces(), and the stream count has to
  // equal the semantic and acoustic codebooks together, 1 + 2 = 3.
  m.set_u32("kyutai.dim", kD)
      .set_u32("kyutai.num_heads", 2)
      .set_u32("kyutai.num_layers", lm_layers)
      .set_u32("kyutai.text_card", kTextCard)
      .set_u32("kyutai.card", kCard)
      .set_u32("kyutai.n_q", kNq)
      .set_u32("kyutai.context", 64)
      .set_f32("kyutai.max_period", 10000.0f)
      .set_u32("kyutai.existing_text_padding_id", 3)
      .set_f32("kyutai.stt.audio_delay_seconds", 0.5f)
      .set_u32("kyutai.mimi.encoder_dim", kC)
      .set_u32("kyutai.mimi.encoder_num_heads", 2)
      .set_u32("kyutai.mimi.encoder_num_layers", 1)
      .set_u32("kyutai.mimi.encoder_context", 3)
      .set_u32("kyutai.mimi.codebook_dim", kCdim)
      .set_u32("kyutai.mimi.n_q_semantic", 1)
      .set_u32("kyutai.mimi.n_q_acoustic", 2)
      .set_u32("kyutai.mimi.sample_rate", 24000)
      .set_f32("kyutai.mimi.frame_rate", 12.5f)
      .set_str_array("kyutai.languages", {"en"})
      .set_str_array("tokenizer.ggml.tokens", pieces());
  conv(m, "mimi.encoder.model.0.conv2", 7, 1, kC0);
  // Each pair names a residual block and the strided convolution after it. The strides multiply to
  // 4 * 5 * 6 * 8 = 960, and mimi.downsample halves the rate once more, which gives 1920 samples
  // per frame, or 12.5 frames a second at 24 kHz.
  const int entries[4][2] = {{1, 3}, {4, 6}, {7, 9}, {10, 12}};
  const int strides[4] = {4, 5, 6, 8};
  for (int i = 0; i < 4; ++i) {
    const std::string b = "mimi.encoder.model." + std::to_string(entries[i][0]);
    conv(m, b + ".blk1", 3, kC0, kC0 / 2);
    conv(m, b + ".blk3", 1, kC0 / 2, kC0);
    conv(m, "mimi.encoder.model." + std::to_string(entries[i][1]) + ".conv2", 2 * strides[i], kC0, kC0);
  }
  conv(m, "mimi.encoder.model.14.conv2", 3, kC0, kC);
  const std::string p = "mimi.enc_tfm.layers.0.";
  m.add_tensor(p + "norm1.weight", {kC}, GGML_TYPE_F32, 1.0f)
      .add_tensor(p + "norm1.bias", {kC}, GGML_TYPE_F32, 0.1f)
      .add_tensor(p + "attn.qkv_w", {kC, 3 * kC}, GGML_TYPE_F32, 0.5f)
      .add_tensor(p + "attn.out_w", {kC, kC}, GGML_TYPE_F32, 0.4f)
      .add_tensor(p + "ls1", {kC}, GGML_TYPE_F32, 0.5f)
      .add_tensor(p + "norm2.weight", {kC}, GGML_TYPE_F32, 1.0f)
      .add_tensor(p + "ffn_up_w", {kC, kF}, GGML_TYPE_F32, 0.4f)
      .add_tensor(p + "ffn_down_w", {kF, kC}, GGML_TYPE_F32, 0.3f)
      .add_tensor(p + "ls2", {kC}, GGML_TYPE_F32, 0.5f);
  conv(m, "mimi.downsample.conv3", 4, kC, kC);
  conv(m, "mimi.quantizer.rvq_first.input_proj", 1, kC, kCdim);
  conv(m, "mimi.quantizer.rvq_rest.input_proj", 1, kC, kCdim);
  m.add_tensor("mimi.quantizer.rvq_first.output_proj.weight", {1, kCdim, kC}, GGML_TYPE_F32, 0.3f)
      .add_tensor("mimi.quantizer.rvq_rest.output_proj.weight", {1, kCdim, kC}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("mimi.quantizer.rvq_first.vq.layers.0._codebook.embedding", {kCdim, kCodes}, GGML_TYPE_F32, 1.0f);
  for (int i = 0; i < 2; ++i) {
    m.add_tensor("mimi.quantizer.rvq_rest.vq.layers." + std::to_string(i) + "._codebook.embedding", {kCdim, kCodes},
                 GGML_TYPE_F32, 0.5f);
  }
  // Both embeddings have one row more than there are codes or tokens. For text the extra row, 12,
  // is the initial token: it can be fed in but never predicted, so the head keeps kTextCard rows.
  const int64_t rows = kCard + 1;
  const int64_t V = kTextCard + 1;
  if (!plan.chain) {
    for (uint32_t i = 0; i < kNq; ++i)
      m.add_tensor("lm.emb." + std::to_string(i) + ".weight", {kD, rows}, GGML_TYPE_F32, 0.5f);
    m.add_tensor("lm.text_emb.weight", {kD, V}, GGML_TYPE_F32, 1.0f)
        .add_tensor("lm.out_norm.alpha", {kD}, GGML_TYPE_F32, 1.0f)
        .add_tensor("lm.text_linear.weight", {kD, kTextCard}, GGML_TYPE_F32, 0.3f);
  } else {
    const SuccessorChain chain = SuccessorChain::plan(static_cast<int32_t>(V), plan.sequence, 0);
    EXPECT_TRUE(chain.ok());
    std::vector<float> head = chain.head(static_cast<int32_t>(kD));
    head.resize(static_cast<size_t>(kD * kTextCard));  // the initial token is never written
    std::vector<float> first(static_cast<size_t>(kD * rows), 0.0f);
    // The audio embeddings are otherwise zero in a chain model, so the text ignores the sound. The
    // probe is the one link between them: a frame whose stream 0 code is probe_code lights
    // probe_unit, and the head turns that unit into a large score for probe_token. The unit must
    // be one the chain leaves dark.
    if (plan.probe_unit >= 0) {
      first[static_cast<size_t>(plan.probe_code * kD + plan.probe_unit)] = 4.0f;
      head[static_cast<size_t>(plan.probe_token * kD + plan.probe_unit)] = 8.0f;
    }
    m.add_tensor("lm.emb.0.weight", {kD, rows}, GGML_TYPE_F32, first);
    for (uint32_t i = 1; i < kNq; ++i) {
      m.add_tensor("lm.emb." + std::to_string(i) + ".weight", {kD, rows}, GGML_TYPE_F32,
                   std::vector<float>(static_cast<size_t>(kD * rows), 0.0f));
    }
    m.add_tensor("lm.text_emb.weight", {kD, V}, GGML_TYPE_F32, chain.embedding(static_cast<int32_t>(kD)))
        .add_tensor("lm.out_norm.alpha", {kD}, GGML_TYPE_F32, std::vector<float>(kD, 1.0f))
        .add_tensor("lm.text_linear.weight", {kD, kTextCard}, GGML_TYPE_F32, head);
  }
  // In a chain model the layers' output matrices are nearly zero, so the residual path carries the
  // token embedding to the head almost unchanged and the chain holds. Random models need layers
  // that really contribute, or a comparison would not test them.
  const float branch = plan.chain ? 1e-4f : 0.3f;
  for (uint32_t i = 0; i < lm_layers; ++i) {
    const std::string l = "lm.transformer.layers." + std::to_string(i) + ".";
    m.add_tensor(l + "norm1.alpha", {kD}, GGML_TYPE_F32, 1.0f)
        .add_tensor(l + "attn.qkv_w", {kD, 3 * kD}, GGML_TYPE_F32, 0.3f)
        .add_tensor(l + "attn.out_w", {kD, kD}, GGML_TYPE_F32, branch)
        .add_tensor(l + "norm2.alpha", {kD}, GGML_TYPE_F32, 1.0f)
        .add_tensor(l + "gating_in_w", {kD, 2 * kH}, GGML_TYPE_F32, 0.3f)
        .add_tensor(l + "gating_out_w", {kH, kD}, GGML_TYPE_F32, branch);
  }
  return m;
}

}  // namespace kyutai_stt_test
