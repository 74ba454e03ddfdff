/*
 * Builds the tiny model the tests load, as an in-memory GGUF description that a caller may still
 * edit before writing it out. The list from records() is the base of the vocabulary: rank_id()
 * turns a piece into a token id by its place in that list, blob_values() encodes the list as the
 * file's vocabulary tensor, and the header sizes kVocab by it. voxtral_file() then sets the
 * metadata and tensors, taking the embedding and output matrices from the successor chain, so
 * chain, ids and blob must come from the same list.
 */
#include "voxtral_model.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/kit/block_writers.hpp"

namespace voxtral_test {

// The order is the id order: 95 printable characters, then ten longer pieces, 105 in all, so
// kVocab is 8 + 105 = 113. Each longer word is preceded by the halves it is joined from: he + ll,
// then hell + o.
std::vector<std::string> records() {
  std::vector<std::string> r;
  for (int b = 32; b < 127; ++b) r.emplace_back(1, static_cast<char>(b));
  for (const char* s : {"he", "ll", "hell", "hello", "wo", "rl", "worl", "world", "la", "en"}) r.emplace_back(s);
  return r;
}

int32_t rank_id(const std::string& s) {
  const std::vector<std::string> r = records();
  // "hello" is at index 98, which gives id 8 + 98 = 106. A piece that is not in the list gives
  // kVocab, one past the last id.
  return kN + static_cast<int32_t>(std::find(r.begin(), r.end(), s) - r.begin());
}

std::vector<float> blob_values(const std::vector<std::string>& recs) {
  std::vector<float> b;
  for (const std::string& s : recs) {
    // Each record is its length in two bytes, low byte first, then its characters, with one float
    // per byte: "hello" becomes 5, 0, 104, 101, 108, 108, 111.
    b.push_back(static_cast<float>(s.size() & 0xFF));
    b.push_back(static_cast<float>(s.size() >> 8));
    for (char c : s) b.push_back(static_cast<float>(static_cast<unsigned char>(c)));
  }
  return b;
}

SuccessorChain default_chain() {
  // In ids the chain is 6, 106, 8, 110, 2.
  return SuccessorChain::plan(kVocab, {kTranscribe, rank_id("hello"), rank_id(" "), rank_id("world"), kEos});
}

GgufModel voxtral_file(const SuccessorChain& chain) {
  GgufModel m("voxtral", 71);
  m.set_u32("voxtral.n_mels", kMels);
  m.set_u32("voxtral.audio.n_layers", 1).set_u32("voxtral.audio.d_model", kEncD);
  m.set_u32("voxtral.audio.n_heads", kEncHeads).set_u32("voxtral.audio.head_dim", kEncD / kEncHeads);
  m.set_u32("voxtral.audio.ff_dim", kEncFf);
  // Four encoder rows are joined into one projector input, so 1500 positions become 375 rows of 4
  // * 8 = 32 values. proj1.weight below must have the same input width.
  m.set_u32("voxtral.proj.in_dim", 4 * kEncD).set_u32("voxtral.proj.out_dim", kD);
  m.set_u32("voxtral.llm.n_layers", kLayers).set_u32("voxtral.llm.d_model", kD);
  m.set_u32("voxtral.llm.n_heads", kHeads).set_u32("voxtral.llm.n_kv_heads", kKvHeads);
  m.set_u32("voxtral.llm.head_dim", kHd).set_u32("voxtral.llm.ff_dim", kFf);
  m.set_f32("voxtral.llm.rope_theta", 1e6f).set_u32("voxtral.llm.vocab_size", static_cast<uint32_t>(kVocab));
  m.set_u32("voxtral.llm.max_pos", 4096);
  m.set_str_array("tokenizer.tekken.specials", kSpecials);
  m.set_u32("tokenizer.tekken.n_specials", kN).set_u32("tokenizer.tekken.n_vocab", 150000);
  m.set_str("tokenizer.tekken.pattern", "unused");
  const std::vector<float> blob = blob_values(records());
  m.add_tensor("tokenizer.tekken.vocab_tensor", {static_cast<int64_t>(blob.size())}, GGML_TYPE_F32, blob);
  // 201 is the number of bins of a 400-point real transform, 400 / 2 + 1, and matches the window
  // length below.
  std::vector<float> bank(static_cast<size_t>(201 * kMels));
  for (size_t i = 0; i < bank.size(); ++i) bank[i] = 0.02f + 0.01f * static_cast<float>(i % 7);
  std::vector<float> window(400);
  for (int i = 0; i < 400; ++i) window[static_cast<size_t>(i)] = 0.5f - 0.5f * std::cos(2.0f * float(M_PI) * i / 400);
  m.add_tensor("audio.mel_filters", {kMels, 201}, GGML_TYPE_F32, bank);
  m.add_tensor("audio.mel_window", {400}, GGML_TYPE_F32, window);
  m.add_tensor("audio.conv.1.weight", {3, kMels, kEncD}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("audio.conv.1.bias", {kEncD}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("audio.conv.2.weight", {3, kEncD, kEncD}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("audio.conv.2.bias", {kEncD}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("audio.embed_positions", {kEncD, 1500}, GGML_TYPE_F32, 0.5f);
  const std::string e = "audio.blk.0.";
  m.add_tensor(e + "attn_norm.weight", {kEncD}, GGML_TYPE_F32, std::vector<float>(kEncD, 1.0f));
  m.add_tensor(e + "attn_norm.bias", {kEncD}, GGML_TYPE_F32, 0.1f);
  for (const char* n : {"attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_out.weight"}) {
    m.add_tensor(e + n, {kEncD, kEncD}, GGML_TYPE_F32, 0.4f);
  }
  for (const char* n : {"attn_q.bias", "attn_v.bias", "attn_out.bias", "ffn_down.bias", "ffn_norm.bias"}) {
    m.add_tensor(e + n, {kEncD}, GGML_TYPE_F32, 0.1f);
  }
  m.add_tensor(e + "ffn_norm.weight", {kEncD}, GGML_TYPE_F32, std::vector<float>(kEncD, 1.0f));
  m.add_tensor(e + "ffn_up.weight", {kEncD, kEncFf}, GGML_TYPE_F32, 0.3f);
  m.add_tensor(e + "ffn_up.bias", {kEncFf}, GGML_TYPE_F32, 0.1f);
  m.add_tensor(e + "ffn_down.weight", {kEncFf, kEncD}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("audio.ln_post.weight", {kEncD}, GGML_TYPE_F32, std::vector<float>(kEncD, 1.0f));
  m.add_tensor("audio.ln_post.bias", {kEncD}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("proj1.weight", {4 * kEncD, kMid}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("proj2.weight", {kMid, kD}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("token_embd.weight", {kD, kVocab}, GGML_TYPE_F32, chain.embedding(kD));
  m.add_tensor("output.weight", {kD, kVocab}, GGML_TYPE_F32, chain.head(kD));
  m.add_tensor("output_norm.weight", {kD}, GGML_TYPE_F32, std::vector<float>(kD, 1.0f));
  orvikasr_testkit::GatedLayerNames names = orvikasr_testkit::llama_layer_names();
  names.norms_first = true;
  orvikasr_testkit::f32_decoder_layers(m, "blk.", kLayers, names, {kD, kHeads, kKvHeads, kHd, kFf});
  return m;
}

}  // namespace voxtral_test
