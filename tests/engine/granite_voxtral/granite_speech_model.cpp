/*
 * Builds in memory the tiny Granite Speech model that tests write out and open: metadata,
 * tokenizer and the weights of encoder, projector and decoder. The vocabulary fixes which id
 * stands for which piece, the default chain plans an order over those ids, and the file builder
 * stores the chain's matrices as token embedding and output head. The same id constants appear in
 * the vocabulary, the chain and the metadata, so they have to change together. Layer widths come
 * from shared constants, while block length, position range and extra encoder taps come from the
 * Shape argument.
 */
#include "granite_speech_model.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "engine/kit/block_writers.hpp"

namespace granite_speech_test {

// Fills all ids with distinct "<xN>" pieces first and then overwrites the ones that tests use. The
// fill has to come first, or it would erase the named pieces.
std::vector<std::string> vocabulary() {
  std::vector<std::string> v(kVocab);
  for (int32_t i = 0; i < kVocab; ++i) v[static_cast<size_t>(i)] = "<x" + std::to_string(i) + ">";
  v[kEot] = "<|end_of_text|>";
  v[kStartRole] = "<|start_of_role|>";
  v[kEndRole] = "<|end_of_role|>";
  v[3] = "user";
  v[4] = "assistant";
  v[kHello] = "hello";
  // Byte-level BPE spelling: the bytes C4 A0 are the character that stands for a leading space,
  // and C4 8A below stands for a newline.
  v[kWorld] = "\xC4\xA0world";
  v[7] = "\xC4\x8A";
  v[8] = "<|start|>";  // a prefix of another marker
  v[9] = "<|start|>x|>";
  // Ids 10 to 35 are the letters a to z, so the pieces after them start at 36.
  for (int i = 0; i < 26; ++i) v[static_cast<size_t>(10 + i)] = std::string(1, static_cast<char>('a' + i));
  v[36] = "\xC4\xA0";
  v[37] = "\xC4\xA0you";
  v[38] = "can";
  v[kAudio] = "<|audio|>";
  return v;
}

// The planned order runs from the end-of-role marker through "hello" and " world" to the end of
// text.
SuccessorChain default_chain() { return SuccessorChain::plan(kVocab, {kEndRole, kHello, kWorld, kEot}); }

// Assembles one file from a Shape and a chain. Tensors given as a vector hold exactly those
// values; the single-number form is used for the other weights.
GgufModel granite_file(const Shape& s, const SuccessorChain& chain) {
  GgufModel m("granite_speech", 72);
  m.set_u32("granite_speech.enc.n_layers", kEncLayers).set_u32("granite_speech.enc.d_model", kEncD);
  m.set_u32("granite_speech.enc.n_heads", kEncHeads).set_u32("granite_speech.enc.head_dim", kEncHd);
  m.set_u32("granite_speech.enc.conv_kernel", kKernel).set_u32("granite_speech.enc.ff_dim", kEncFf);
  m.set_u32("granite_speech.enc.context_size", static_cast<uint32_t>(s.context));
  m.set_u32("granite_speech.enc.max_pos_emb", static_cast<uint32_t>(s.max_pos));
  m.set_u32("granite_speech.proj.n_layers", 1).set_u32("granite_speech.proj.d_model", kProjD);
  m.set_u32("granite_speech.proj.n_heads", 2).set_u32("granite_speech.proj.ff_dim", kProjFf);
  // Without extra taps the key is left out altogether instead of being stored as an empty string.
  if (!s.cat_layers.empty()) m.set_str("granite_speech.proj.cat_layers", s.cat_layers);
  // The final encoder output plus n_cat tapped layers, side by side. n_cat must equal the number
  // of entries in cat_layers; with two the width is 3 * kEncD.
  const int64_t hidden = kEncD * static_cast<int64_t>(1 + s.n_cat);
  m.set_u32("granite_speech.proj.encoder_hidden_size", static_cast<uint32_t>(hidden));
  m.set_u32("granite_speech.window_size", kWindow).set_u32("granite_speech.downsample_rate", kDown);
  m.set_u32("granite_speech.llm.n_layers", kLayers).set_u32("granite_speech.llm.d_model", kD);
  m.set_u32("granite_speech.llm.n_heads", kHeads).set_u32("granite_speech.llm.n_kv_heads", kKvHeads);
  m.set_u32("granite_speech.llm.head_dim", kHd).set_u32("granite_speech.llm.ff_dim", kFf);
  m.set_u32("granite_speech.llm.vocab_size", kVocab);
  m.set_u32("granite_speech.audio_token_index", kAudio).set_u32("granite_speech.llm.eos_token_id", kEot);
  // Multipliers of one keep the successor chain's margins.
  m.set_f32("granite_speech.llm.embedding_multiplier", 1.0f).set_f32("granite_speech.llm.residual_multiplier", 1.0f);
  m.set_f32("granite_speech.llm.attention_multiplier", 0.25f).set_f32("granite_speech.llm.logits_scaling", 1.0f);
  m.set_str_array("tokenizer.ggml.tokens", vocabulary());
  m.set_str_array("tokenizer.ggml.merges", kMerges);
  std::vector<float> bank(static_cast<size_t>(257 * 80));
  // Positive everywhere, from 0.02 to 0.08 in a cycle of seven, so no band is empty.
  for (size_t i = 0; i < bank.size(); ++i) bank[i] = 0.02f + 0.01f * static_cast<float>(i % 7);
  m.add_tensor("audio.mel_filters", {80, 257}, GGML_TYPE_F32, bank);
  m.add_tensor("enc.input.weight", {160, kEncD}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("enc.input.bias", {kEncD}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("enc.ctc_out.weight", {kEncD, kCtcV}, GGML_TYPE_F32, 0.5f);
  m.add_tensor("enc.ctc_out.bias", {kCtcV}, GGML_TYPE_F32, 0.1f);
  // Maps the kCtcV classes back to the encoder width, the reverse of ctc_out.
  m.add_tensor("enc.ctc_mid.weight", {kCtcV, kEncD}, GGML_TYPE_F32, 0.5f);
  m.add_tensor("enc.ctc_mid.bias", {kEncD}, GGML_TYPE_F32, 0.1f);
  orvikasr_testkit::granite_conformer_layers(m, "enc.blk.", kEncLayers, kEncD, kEncHd, kInner, kKernel, kEncFf,
                                             s.max_pos);
  // One query per output row of a window, kWindow / kDown in all.
  m.add_tensor("proj.query", {kProjD, kWindow / kDown}, GGML_TYPE_F32, 0.5f);
  m.add_tensor("proj.ln.weight", {kProjD}, GGML_TYPE_F32, std::vector<float>(kProjD, 1.0f));
  m.add_tensor("proj.ln.bias", {kProjD}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("proj.linear.weight", {kProjD, kD}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("proj.linear.bias", {kD}, GGML_TYPE_F32, 0.1f);
  const std::string q = "proj.blk.0.";
  for (const char* n : {"sa_query", "sa_key", "sa_value", "sa_out", "ca_query", "ca_out"}) {
    m.add_tensor(q + n + ".weight", {kProjD, kProjD}, GGML_TYPE_F32, 0.3f);
    m.add_tensor(q + n + ".bias", {kProjD}, GGML_TYPE_F32, 0.1f);
  }
  // Cross-attention keys and values read the joined encoder frames, so their input width is
  // `hidden`, while the queries above start from kProjD.
  for (const char* n : {"ca_key", "ca_value"}) {
    m.add_tensor(q + n + ".weight", {hidden, kProjD}, GGML_TYPE_F32, 0.3f);
    m.add_tensor(q + n + ".bias", {kProjD}, GGML_TYPE_F32, 0.1f);
  }
  for (const char* n : {"sa_norm", "ca_norm", "ffn_norm"}) {
    m.add_tensor(q + n + ".weight", {kProjD}, GGML_TYPE_F32, std::vector<float>(kProjD, 1.0f));
    m.add_tensor(q + n + ".bias", {kProjD}, GGML_TYPE_F32, 0.1f);
  }
  m.add_tensor(q + "ffn_up.weight", {kProjD, kProjFf}, GGML_TYPE_F32, 0.3f);
  m.add_tensor(q + "ffn_up.bias", {kProjFf}, GGML_TYPE_F32, 0.1f);
  m.add_tensor(q + "ffn_down.weight", {kProjFf, kProjD}, GGML_TYPE_F32, 0.3f);
  m.add_tensor(q + "ffn_down.bias", {kProjD}, GGML_TYPE_F32, 0.1f);
  // Embedding and head must come from the same chain, since the plan holds just when the two
  // matrices match.
  m.add_tensor("token_embd.weight", {kD, kVocab}, GGML_TYPE_F32, chain.embedding(kD));
  m.add_tensor("output.weight", {kD, kVocab}, GGML_TYPE_F32, chain.head(kD));
  m.add_tensor("output_norm.weight", {kD}, GGML_TYPE_F32, std::vector<float>(kD, 1.0f));
  orvikasr_testkit::GatedLayerNames names = orvikasr_testkit::llama_layer_names();
  names.norms_first = true;
  orvikasr_testkit::f32_decoder_layers(m, "blk.", kLayers, names, {kD, kHeads, kKvHeads, kHd, kFf});
  return m;
}

}  // namespace granite_speech_test
