/*
 * Writes the small talker and code predictor into a GgufModel in memory: first the metadata, then
 * the tensors whose shapes follow from it. Both stacks get their layers from the same helper, so
 * they share one layout and differ only in prefix and layer count. The result is a plain value
 * that a test can edit before writing it to disk.
 */
#include "engine/tts_codec_loaders/qwen3_tts_model.hpp"

namespace qwen3_tts_model {

using orvikasr_testkit::GgufModel;

// The prefix must end in a dot, because the names are joined as they are.
void add_layer(GgufModel& m, const std::string& p) {
  m.add_tensor(p + "attn_norm.weight", {kD});
  // Two heads of 32 make the query 64 wide, while key and value serve one shared head of 32. The
  // model width is only 16, so a head size derived as 16 / 2 = 8 would not fit these tensors.
  m.add_tensor(p + "attn_q.weight", {kD, 2 * kHd}, GGML_TYPE_F16);
  m.add_tensor(p + "attn_k.weight", {kD, kHd}, GGML_TYPE_F16);
  m.add_tensor(p + "attn_v.weight", {kD, kHd}, GGML_TYPE_F16);
  m.add_tensor(p + "attn_output.weight", {2 * kHd, kD}, GGML_TYPE_F16);
  m.add_tensor(p + "attn_q_norm.weight", {kHd});
  m.add_tensor(p + "attn_k_norm.weight", {kHd});
  m.add_tensor(p + "ffn_norm.weight", {kD});
  m.add_tensor(p + "ffn_gate.weight", {kD, kFf}, GGML_TYPE_F16);
  m.add_tensor(p + "ffn_up.weight", {kD, kFf}, GGML_TYPE_F16);
  m.add_tensor(p + "ffn_down.weight", {kFf, kD}, GGML_TYPE_F16);
}

GgufModel model(const char* type) {
  GgufModel m("qwen3-tts");
  m.set_u32("qwen3tts.talker.n_layers", 4).set_u32("qwen3tts.talker.d_model", kD);
  m.set_u32("qwen3tts.talker.n_heads", 2).set_u32("qwen3tts.talker.n_kv_heads", 1);
  m.set_u32("qwen3tts.talker.head_dim", kHd).set_u32("qwen3tts.talker.ff_dim", kFf);
  // The two vocabularies differ, 32 and 40, so mixing up the embeddings shows in the shapes.
  m.set_u32("qwen3tts.talker.vocab_size", kVocab).set_u32("qwen3tts.talker.text_vocab_size", 40);
  m.set_u32("qwen3tts.talker.text_hidden_size", kD);
  m.set_u32("qwen3tts.code_pred.n_layers", 2).set_u32("qwen3tts.code_pred.d_model", kD);
  m.set_u32("qwen3tts.code_pred.n_heads", 2).set_u32("qwen3tts.code_pred.n_kv_heads", 1);
  m.set_u32("qwen3tts.code_pred.n_code_groups", 3).set_u32("qwen3tts.code_pred.vocab_size", kCpVocab);
  m.set_str("qwen3tts.tts_model_type", type);
  m.add_tensor("talker.token_embd.weight", {kD, kVocab}, GGML_TYPE_F16);
  m.add_tensor("talker.token_embd_text.weight", {kD, 40}, GGML_TYPE_F16);
  m.add_tensor("talker.text_proj.fc1.weight", {kD, kD}, GGML_TYPE_F16).add_tensor("talker.text_proj.fc1.bias", {kD});
  m.add_tensor("talker.text_proj.fc2.weight", {kD, kD}, GGML_TYPE_F16).add_tensor("talker.text_proj.fc2.bias", {kD});
  m.add_tensor("talker.output_norm.weight", {kD}).add_tensor("talker.output.weight", {kD, kVocab}, GGML_TYPE_F16);
  for (int l = 0; l < 4; ++l) add_layer(m, "talker.blk." + std::to_string(l) + ".");
  m.add_tensor("code_pred.output_norm.weight", {kD});
  // Three code groups need two embeddings and two heads here, one pair fewer than the group count.
  for (int u = 0; u < 2; ++u) {
    m.add_tensor("code_pred.token_embd." + std::to_string(u) + ".weight", {kD, kCpVocab}, GGML_TYPE_F16);
    m.add_tensor("code_pred.output." + std::to_string(u) + ".weight", {kD, kCpVocab}, GGML_TYPE_F16);
  }
  for (int l = 0; l < 2; ++l) add_layer(m, "code_pred.blk." + std::to_string(l) + ".");
  return m;
}

}  // namespace qwen3_tts_model
