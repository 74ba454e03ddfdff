#include "omniasr_model.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace omniasr_test {

GgufModel model(const Options& o) {
  GgufModel m("omniasr-ctc", 77);
  m.set_u32("omniasr.d_model", kD)
      .set_u32("omniasr.d_ffn", kFfn)
      .set_u32("omniasr.n_heads", kHeads)
      .set_u32("omniasr.n_enc_layers", static_cast<uint32_t>(o.enc_layers))
      .set_u32("omniasr.n_cnn_layers", 3)
      .set_u32("omniasr.vocab_size", kV)
      .set_str_array("tokenizer.ggml.tokens", kPieces);
  const Conv* convs = o.llm ? kLongConvs : kConvs;
  m.set_i32_array("omniasr.cnn_strides", {convs[0].s, convs[1].s, convs[2].s});
  int64_t in = 1;
  for (int i = 0; i < 3; ++i) {
    const std::string p = "cnn." + std::to_string(i);
    m.add_tensor(p + ".conv.weight", {convs[i].k, in, kChannels}, GGML_TYPE_F32, 0.5f);
    if (o.biases) m.add_tensor(p + ".conv.bias", {kChannels}, GGML_TYPE_F32, 0.2f);
    m.add_tensor(p + ".ln.weight", {kChannels}, GGML_TYPE_F32, 1.0f);
    if (o.biases) m.add_tensor(p + ".ln.bias", {kChannels}, GGML_TYPE_F32, 0.2f);
    in = kChannels;
  }
  if (o.post_ln) {
    m.add_tensor("post_extract_ln.weight", {kChannels}, GGML_TYPE_F32, 1.0f);
    m.add_tensor("post_extract_ln.bias", {kChannels}, GGML_TYPE_F32, 0.1f);
  }
  m.add_tensor("proj.weight", {kChannels, kD}, GGML_TYPE_F32, 0.5f);
  if (o.biases) m.add_tensor("proj.bias", {kD}, GGML_TYPE_F32, 0.1f);
  if (o.pos_conv) {
    m.add_tensor("pos_conv.weight", {o.pos_k, o.pos_p, kD}, GGML_TYPE_F32, 0.3f);
    m.add_tensor("pos_conv.bias", {kD}, GGML_TYPE_F32, 0.1f);
  }
  for (int i = 0; i < o.enc_layers; ++i) {
    const std::string p = "enc." + std::to_string(i);
    m.add_tensor(p + ".attn_ln.weight", {kD}, GGML_TYPE_F32, 1.0f);
    if (o.biases) m.add_tensor(p + ".attn_ln.bias", {kD}, GGML_TYPE_F32, 0.1f);
    for (const char* n : {".attn.q_proj", ".attn.k_proj", ".attn.v_proj", ".attn.out"}) {
      m.add_tensor(p + n + ".weight", {kD, kD}, GGML_TYPE_F32, 0.4f);
      if (o.biases) m.add_tensor(p + n + ".bias", {kD}, GGML_TYPE_F32, 0.1f);
    }
    m.add_tensor(p + ".ffn_ln.weight", {kD}, GGML_TYPE_F32, 1.0f);
    if (o.biases) m.add_tensor(p + ".ffn_ln.bias", {kD}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(p + ".ffn.up.weight", {kD, kFfn}, GGML_TYPE_F32, 0.4f);
    if (o.biases) m.add_tensor(p + ".ffn.up.bias", {kFfn}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(p + ".ffn.down.weight", {kFfn, kD}, GGML_TYPE_F32, 0.4f);
    if (o.biases) m.add_tensor(p + ".ffn.down.bias", {kD}, GGML_TYPE_F32, 0.1f);
  }
  m.add_tensor("enc_ln.weight", {kD}, GGML_TYPE_F32, 1.0f);
  if (o.biases) m.add_tensor("enc_ln.bias", {kD}, GGML_TYPE_F32, 0.1f);
  if (o.llm) {
    m.set_u32("omniasr.model_type", 1)
        .set_u32("omniasr.d_dec", kDd)
        .set_u32("omniasr.d_ffn_dec", kFfn)
        .set_u32("omniasr.n_heads_dec", 2)
        .set_u32("omniasr.n_dec_layers", 2)
        .set_u32("omniasr.head_dim_dec", 4)
        .set_u32("omniasr.n_langs", kLangs)
        .set_str_array("omniasr.lang_codes", {"eng_Latn", "deu_Latn"});
    m.add_tensor("enc_proj.weight", {kD, kDd}, GGML_TYPE_F32, 0.5f);
    m.add_tensor("enc_proj.bias", {kDd}, GGML_TYPE_F32, 0.1f);
    m.add_tensor("tok_emb.weight", {kDd, kRows}, GGML_TYPE_F32, 1.0f);
    m.add_tensor("lang_emb.weight", {kDd, kLangs}, GGML_TYPE_F32, 1.0f);
    m.add_tensor("dec_ln.weight", {kDd}, GGML_TYPE_F32, 1.0f);
    // Logits +u.y for "lo" and -u.y for "world", 0 elsewhere: every step
    // emits one of the two and never the end token.
    std::vector<float> head(static_cast<size_t>(kDd) * kV, 0.0f);
    for (int32_t i = 0; i < kDd; ++i) {
      head[5 * kDd + i] = 1.0f + 0.1f * i;
      head[6 * kDd + i] = -(1.0f + 0.1f * i);
    }
    m.add_tensor("lm_head.weight", {kDd, kV}, GGML_TYPE_F32, head);
    for (int i = 0; i < 2; ++i) {
      const std::string p = "dec." + std::to_string(i);
      m.add_tensor(p + ".attn_ln.weight", {kDd}, GGML_TYPE_F32, 1.0f);
      for (const char* n : {".attn.q_proj.weight", ".attn.k_proj.weight", ".attn.v_proj.weight", ".attn.out.weight"}) {
        m.add_tensor(p + n, {kDd, kDd}, GGML_TYPE_F32, 0.5f);
      }
      m.add_tensor(p + ".ffn_ln.weight", {kDd}, GGML_TYPE_F32, 1.0f);
      m.add_tensor(p + ".ffn.gate.weight", {kDd, kFfn}, GGML_TYPE_F32, 0.5f);
      m.add_tensor(p + ".ffn.up.weight", {kDd, kFfn}, GGML_TYPE_F32, 0.5f);
      m.add_tensor(p + ".ffn.down.weight", {kFfn, kDd}, GGML_TYPE_F32, 0.5f);
    }
    return m;
  }
  m.add_tensor("ctc.weight", {kD, kV}, GGML_TYPE_F32, 1.0f);
  if (o.biases) m.add_tensor("ctc.bias", {kV}, GGML_TYPE_F32, 0.1f);
  return m;
}

Options llm() {
  Options o;
  o.llm = true;
  return o;
}

GgufModel planted(int32_t id) {
  GgufModel m = model();
  std::vector<float> bias(kV, 0.0f);
  bias[static_cast<size_t>(id)] = 50.0f;
  m.add_tensor("ctc.weight", {kD, kV}, GGML_TYPE_F32, std::vector<float>(kD * kV, 0.0f));
  m.add_tensor("ctc.bias", {kV}, GGML_TYPE_F32, bias);
  return m;
}

}  // namespace omniasr_test
