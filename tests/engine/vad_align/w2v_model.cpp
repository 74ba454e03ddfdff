#include "w2v_model.hpp"

namespace w2v_test {

orvikasr_testkit::GgufModel model(const Options& o) {
  orvikasr_testkit::GgufModel m("wav2vec2", 99);
  const int64_t H = o.hidden, F = o.ffn, V = o.vocab;
  m.set_u32("wav2vec2.vocab_size", static_cast<uint32_t>(V))
      .set_u32("wav2vec2.hidden_size", static_cast<uint32_t>(H))
      .set_u32("wav2vec2.num_hidden_layers", static_cast<uint32_t>(o.layers))
      .set_u32("wav2vec2.num_attention_heads", static_cast<uint32_t>(o.heads))
      .set_u32("wav2vec2.intermediate_size", static_cast<uint32_t>(F))
      .set_u32("wav2vec2.num_feat_extract_layers", 7)
      .set_u32("wav2vec2.num_conv_pos_embeddings", static_cast<uint32_t>(o.pos_kernel))
      .set_u32("wav2vec2.num_conv_pos_embedding_groups", static_cast<uint32_t>(o.pos_groups))
      .set_f32("wav2vec2.layer_norm_eps", 1e-5f)
      .set_u32("wav2vec2.pad_token_id", 0)
      .set_u32("wav2vec2.feat_extract_norm_type", o.norm_type)
      .set_u32("wav2vec2.do_stable_layer_norm", o.stable)
      .set_u32("wav2vec2.global_ln_before_encoder", o.global_before);
  if (o.tokens) m.set_str_array("tokenizer.ggml.tokens", kTokens);
  const int64_t kernels[7] = {10, 3, 3, 3, 3, 2, 2};
  int64_t c_in = 1;
  for (int i = 0; i < 7; ++i) {
    const std::string p = "cnn." + std::to_string(i) + ".";
    const int64_t C = o.conv_dims.empty() ? o.conv_dim : o.conv_dims[static_cast<size_t>(i)];
    m.set_u32("wav2vec2.conv_dim_" + std::to_string(i), static_cast<uint32_t>(C));
    m.add_tensor(p + "conv.weight", {kernels[i], c_in, C}, o.conv_f16 ? GGML_TYPE_F16 : GGML_TYPE_F32, 0.5f);
    if (o.norm_type == 1) m.add_tensor(p + "conv.bias", {C}, GGML_TYPE_F32, 0.1f);
    if (o.conv_norm && (i == 0 || o.norm_type == 1)) {
      m.add_tensor(p + "norm.weight", {C}, GGML_TYPE_F32, 1.0f).add_tensor(p + "norm.bias", {C}, GGML_TYPE_F32, 0.1f);
    }
    c_in = C;
  }
  const int64_t C_last = c_in;
  m.add_tensor("feat_proj.ln.weight", {C_last}).add_tensor("feat_proj.ln.bias", {C_last}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("feat_proj.weight", {C_last, H}, o.matrix_type, 0.3f)
      .add_tensor("feat_proj.bias", {H}, GGML_TYPE_F32, 0.1f);
  const int64_t cg = H / o.pos_groups;
  if (o.pos_stack > 0) {
    for (int d = 0; d < o.pos_stack; ++d) {
      const std::string p = "pos_conv." + std::to_string(d) + ".";
      m.add_tensor(p + "weight", {o.pos_kernel / 2 + 1, cg, H}, GGML_TYPE_F32, 0.1f)
          .add_tensor(p + "bias", {H}, GGML_TYPE_F32, 0.1f);
    }
  } else {
    m.add_tensor("pos_conv.weight", {o.pos_kernel, cg, H}, GGML_TYPE_F32, 0.05f)
        .add_tensor("pos_conv.bias", {H}, GGML_TYPE_F32, 0.1f);
  }
  m.add_tensor("enc.ln.weight", {H}).add_tensor("enc.ln.bias", {H}, GGML_TYPE_F32, 0.1f);
  for (int i = 0; i < o.layers; ++i) {
    const std::string p = "enc." + std::to_string(i) + ".";
    m.add_tensor(p + "ln1.weight", {H}).add_tensor(p + "ln1.bias", {H}, GGML_TYPE_F32, 0.1f);
    for (const char* n : {"q", "k", "v", "out"}) {
      m.add_tensor(p + "attn." + n + ".weight", {H, H}, o.matrix_type, 0.3f)
          .add_tensor(p + "attn." + n + ".bias", {H}, GGML_TYPE_F32, 0.1f);
    }
    m.add_tensor(p + "ln2.weight", {H}).add_tensor(p + "ln2.bias", {H}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(p + "ffn.fc1.weight", {H, F}, o.matrix_type, 0.3f)
        .add_tensor(p + "ffn.fc1.bias", {F}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(p + "ffn.fc2.weight", {F, H}, o.matrix_type, 0.2f)
        .add_tensor(p + "ffn.fc2.bias", {H}, GGML_TYPE_F32, 0.1f);
  }
  m.add_tensor("lm_head.weight", {H, V}, o.matrix_type, 0.5f);
  if (o.head_bias) m.add_tensor("lm_head.bias", {V}, GGML_TYPE_F32, 0.5f);
  return m;
}

}  // namespace w2v_test
