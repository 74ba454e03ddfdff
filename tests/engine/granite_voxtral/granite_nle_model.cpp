/*
 * Builds a tiny Granite NLE model in memory, with small made-up weights, for tests to load. The
 * metadata keys and the tensors are both derived from the same constants and from the Shape passed
 * in, so the sizes a loader reads agree with the tensors it finds. Data runs through the encoder
 * with its two CTC heads, then the projector that joins several encoder layers, then a small
 * decoder. The vocabulary and merges are chosen together so that short text can be tokenized.
 */
#include "granite_nle_model.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "engine/kit/block_writers.hpp"

namespace granite_nle_test {

// Fills every id with a unique placeholder first, then overwrites the few that matter. Letters a
// to z take ids 10 to 35, so "h" is 17. kVocab must be above 38, and kEos must lie outside 10 to
// 38 or a later line would replace it.
std::vector<std::string> vocabulary() {
  std::vector<std::string> v(kVocab);
  for (int32_t i = 0; i < kVocab; ++i) v[static_cast<size_t>(i)] = "<x" + std::to_string(i) + ">";
  v[kEos] = "<|end_of_text|>";
  for (int i = 0; i < 26; ++i) v[static_cast<size_t>(10 + i)] = std::string(1, static_cast<char>('a' + i));
  // U+0120 in UTF-8, the character that stands for a space in GPT-2 style byte-level BPE.
  v[36] = "\xC4\xA0";
  v[37] = "he";
  v[38] = "\xC4\xA0wo";
  return v;
}

// The Shape varies the attention context, the range of relative positions and the encoder layers
// that are tapped; the other sizes are fixed. s.n_taps must equal the number of indices listed in
// s.taps, since it sets the count of layer norms and the input width of the projector.
GgufModel nle_file(const Shape& s, uint32_t seed) {
  GgufModel m("granite_nle", seed);
  auto u = [&](const char* tail, uint32_t v) { m.set_u32(std::string("granite_nle.") + tail, v); };
  u("enc.n_layers", kEncLayers);
  u("enc.d_model", kEncD);
  u("enc.n_heads", kEncHeads);
  u("enc.head_dim", kEncHd);
  u("enc.conv_kernel", kKernel);
  u("enc.ff_dim", kEncFf);
  u("enc.context_size", static_cast<uint32_t>(s.context));
  u("enc.max_pos_emb", static_cast<uint32_t>(s.max_pos));
  u("enc.ctc_vocab", kCtcV);
  // One entry more than the decoder's vocabulary; enc.bpe_out below has the same extra output.
  u("enc.bpe_vocab", kVocab + 1);
  u("enc.bpe_pooling_window", 2);
  u("enc.self_conditioning_layer", 1);
  u("proj.num_encoder_layers", static_cast<uint32_t>(s.n_taps));
  u("proj.encoder_dim", kEncD);
  u("proj.hidden_size", kHidden);
  u("proj.llm_dim", kD);
  u("proj.n_layers", 1);
  u("proj.n_heads", 2);
  u("proj.block_size", kBlock);
  u("proj.downsample_rate", kDown);
  m.set_str("granite_nle.proj.encoder_layer_indices", s.taps);
  u("llm.n_layers", kLayers);
  u("llm.d_model", kD);
  u("llm.n_heads", kHeads);
  u("llm.n_kv_heads", kKvHeads);
  u("llm.head_dim", kHd);
  u("llm.ff_dim", kFf);
  u("llm.vocab_size", kVocab);
  u("llm.eos_token_id", kEos);
  // Neither of these multipliers is 1, so leaving one out changes the result.
  m.set_f32("granite_nle.llm.embedding_multiplier", 2.0f).set_f32("granite_nle.llm.residual_multiplier", 0.5f);
  m.set_f32("granite_nle.llm.attention_multiplier", 0.25f);
  m.set_str("granite_nle.ctc.vocab", "a\nb\n");
  m.set_str_array("tokenizer.ggml.tokens", vocabulary());
  // The merges build on each other: the space mark joins "w", then that pair joins "o" to give id
  // 38. The intermediate piece has no id of its own.
  m.set_str_array("tokenizer.ggml.merges", {"h e", "\xC4\xA0 w", "\xC4\xA0w o"});
  std::vector<float> bank(static_cast<size_t>(257 * 80));
  // Values cycle from 0.02 to 0.08, so no filter is empty or negative before the logarithm of the
  // mel energies.
  for (size_t i = 0; i < bank.size(); ++i) bank[i] = 0.02f + 0.01f * static_cast<float>(i % 7);
  m.add_tensor("audio.mel_filters", {80, 257}, GGML_TYPE_F32, bank);
  m.add_tensor("enc.input.weight", {160, kEncD}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("enc.input.bias", {kEncD}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("enc.ctc_out.weight", {kEncD, kCtcV}, GGML_TYPE_F32, 0.8f);
  m.add_tensor("enc.ctc_out.bias", {kCtcV}, GGML_TYPE_F32, 0.1f);
  // Maps the CTC output back to the encoder's width, as self-conditioning needs to add it to the
  // hidden state.
  m.add_tensor("enc.ctc_mid.weight", {kCtcV, kEncD}, GGML_TYPE_F32, 0.5f);
  m.add_tensor("enc.ctc_mid.bias", {kEncD}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("enc.bpe_out.weight", {kEncD, kVocab + 1}, GGML_TYPE_F32, 1.0f);
  m.add_tensor("enc.bpe_out.bias", {kVocab + 1}, GGML_TYPE_F32, 0.1f);
  orvikasr_testkit::granite_conformer_layers(m, "enc.blk.", kEncLayers, kEncD, kEncHd, kInner, kKernel, kEncFf,
                                             s.max_pos);
  for (size_t k = 0; k < s.n_taps; ++k) {
    const std::string p = "proj.layer_norm." + std::to_string(k) + ".";
    // Norm weights are exactly 1, unlike the tensors that are given only a scale.
    m.add_tensor(p + "weight", {kEncD}, GGML_TYPE_F32, std::vector<float>(kEncD, 1.0f));
    m.add_tensor(p + "bias", {kEncD}, GGML_TYPE_F32, 0.1f);
  }
  // The tapped layers are joined side by side, so two taps give an input of 2 * kEncD.
  const int64_t in_width = kEncD * static_cast<int64_t>(s.n_taps);
  m.add_tensor("proj.layer_proj.weight", {in_width, kHidden}, GGML_TYPE_F32, 0.4f);
  m.add_tensor("proj.layer_proj.bias", {kHidden}, GGML_TYPE_F32, 0.1f);
  // Each block of kBlock frames is reduced to kBlock / kDown queries. The division is an integer
  // one, so kBlock should be a multiple of kDown.
  m.add_tensor("proj.query", {kHidden, kBlock / kDown}, GGML_TYPE_F32, 0.5f);
  m.add_tensor("proj.window_positions", {kHidden, kBlock}, GGML_TYPE_F32, 0.5f);
  const std::string q = "proj.blk.0.";
  for (const char* n : {"attn_q", "attn_k", "attn_v", "attn_o"}) {
    m.add_tensor(q + n + ".weight", {kHidden, kHidden}, GGML_TYPE_F32, 0.4f);
    m.add_tensor(q + n + ".bias", {kHidden}, GGML_TYPE_F32, 0.1f);
  }
  for (const char* n : {"attn_norm", "mlp_norm"}) {
    m.add_tensor(q + n + ".weight", {kHidden}, GGML_TYPE_F32, std::vector<float>(kHidden, 1.0f));
    m.add_tensor(q + n + ".bias", {kHidden}, GGML_TYPE_F32, 0.1f);
  }
  m.add_tensor(q + "mlp_fc1.weight", {kHidden, kProjFf}, GGML_TYPE_F32, 0.3f);
  m.add_tensor(q + "mlp_fc1.bias", {kProjFf}, GGML_TYPE_F32, 0.1f);
  m.add_tensor(q + "mlp_fc2.weight", {kProjFf, kHidden}, GGML_TYPE_F32, 0.3f);
  m.add_tensor(q + "mlp_fc2.bias", {kHidden}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("proj.out_norm.weight", {kHidden}, GGML_TYPE_F32, std::vector<float>(kHidden, 1.0f));
  m.add_tensor("proj.out_norm.bias", {kHidden}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("proj.out_linear.weight", {kHidden, kD}, GGML_TYPE_F32, 0.4f);
  m.add_tensor("proj.out_linear.bias", {kD}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("llm.token_embd.weight", {kD, kVocab}, GGML_TYPE_F32, 0.5f);
  m.add_tensor("llm.norm.weight", {kD}, GGML_TYPE_F32, std::vector<float>(kD, 1.0f));
  // The layer names must match this file's "attn_o" for the output projection, which is why the
  // default is overridden.
  orvikasr_testkit::f32_decoder_layers(m, "llm.blk.", kLayers, {.o = "attn_o", .norms_first = true},
                                       {kD, kHeads, kKvHeads, kHd, kFf}, 0.3f);
  return m;
}

}  // namespace granite_nle_test
