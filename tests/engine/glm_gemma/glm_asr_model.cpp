/*
 * Builds a complete, very small speech model in memory for tests to alter, write to disk and load.
 * A planned chain of token ids supplies both the embedding and the output head of the decoder, so
 * the decoder writes that chain after the prompt, while the encoder and adapter get filler
 * weights. Piece list, metadata and tensor shapes draw on the same constants and have to change
 * together, because loading checks them against each other.
 */
#include "glm_asr_model.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "engine/kit/block_writers.hpp"

namespace glm_asr_test {

std::vector<std::string> vocabulary() {
  std::vector<std::string> v(kVocab);
  // Fillers carry their id, so no two are equal; the assignments below overwrite the ids the tests
  // name.
  for (int32_t i = 0; i < kVocab; ++i) v[static_cast<size_t>(i)] = "<x" + std::to_string(i) + ">";
  // A letter's id is 200 plus its place counted from 0: 'n' is 13, so 213. The tokenizer test
  // expects these ids.
  for (int i = 0; i < 26; ++i) v[static_cast<size_t>(200 + i)] = std::string(1, static_cast<char>('a' + i));
  v[226] = "\xC4\xA0";         // a space
  v[kLineBreak] = "\xC4\x8A";  // a line feed
  v[kHello] = "hello";
  v[kWorld] = "\xC4\xA0world";
  v[102] = "\"";
  v[103] = ".";
  v[kEnd] = "<|endoftext|>";
  v[kUser] = "<|user|>";
  v[kAssistant] = "<|assistant|>";
  v[59255] = "<|observation|>";
  v[kAudio] = "<|pad|>";
  v[kAudioBegin] = "<|begin_of_audio|>";
  v[kAudioEnd] = "<|end_of_audio|>";
  return v;
}

// The default prompt ends with a line break, so the chain has to start there for "hello" to be the
// first token written.
SuccessorChain default_chain() { return SuccessorChain::plan(kVocab, {kLineBreak, kHello, kWorld, kEnd}); }

GgufModel glm_file(const SuccessorChain& chain, bool merges, size_t pieces) {
  GgufModel m("glmasr", 70);
  m.set_u32("glmasr.audio.hidden_size", kEncD).set_u32("glmasr.audio.num_layers", 1);
  m.set_u32("glmasr.audio.num_heads", kEncHeads).set_u32("glmasr.audio.num_kv_heads", kEncHeads);
  m.set_u32("glmasr.audio.intermediate_size", 24).set_u32("glmasr.audio.num_mel_bins", kMels);
  m.set_f32("glmasr.audio.partial_rotary_factor", 0.5f);
  m.set_u32("glmasr.llm.hidden_size", kD).set_u32("glmasr.llm.num_layers", kLayers);
  m.set_u32("glmasr.llm.num_heads", kHeads).set_u32("glmasr.llm.num_kv_heads", kKvHeads);
  m.set_u32("glmasr.llm.intermediate_size", kFf).set_u32("glmasr.llm.vocab_size", kVocab);
  m.set_f32("glmasr.llm.rms_norm_eps", 1e-5f);
  std::vector<std::string> v = vocabulary();
  // Shortens the piece list alone: the vocabulary size above and the two vocabulary-wide matrices
  // keep kVocab entries.
  v.resize(pieces);
  m.set_str_array("tokenizer.ggml.tokens", v);
  if (merges) m.set_str_array("tokenizer.ggml.merges", kMerges);
  // A 400-sample frame has 400 / 2 + 1 = 201 frequency bins.
  std::vector<float> bank(static_cast<size_t>(201 * kMels));
  for (size_t i = 0; i < bank.size(); ++i) bank[i] = 0.02f + 0.01f * static_cast<float>(i % 7);
  std::vector<float> window(400);
  // Dividing by 400, not 399, gives the periodic Hann window: 0 at i = 0 and 1 at i = 200.
  for (int i = 0; i < 400; ++i) window[static_cast<size_t>(i)] = 0.5f - 0.5f * std::cos(2.0f * float(M_PI) * i / 400);
  m.add_tensor("audio.mel_filters", {201, kMels}, GGML_TYPE_F32, bank);
  m.add_tensor("audio.mel_window", {400}, GGML_TYPE_F32, window);
  m.add_tensor("audio.conv1.weight", {3, kMels, kEncD}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("audio.conv1.bias", {kEncD}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("audio.conv2.weight", {3, kEncD, kEncD}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("audio.conv2.bias", {kEncD}, GGML_TYPE_F32, 0.1f);
  const std::string e = "audio.blk.0.";
  m.add_tensor(e + "attn_norm.weight", {kEncD}, GGML_TYPE_F32, 1.0f);
  m.add_tensor(e + "attn_norm.bias", {kEncD}, GGML_TYPE_F32, 0.1f);
  for (const char* n : {"attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_out.weight"}) {
    m.add_tensor(e + n, {kEncD, kEncD}, GGML_TYPE_F32, 0.4f);
  }
  // The key projection has no bias, so attn_k.bias is not in this list.
  for (const char* n : {"attn_q.bias", "attn_v.bias", "attn_out.bias", "ffn.down.bias"}) {
    m.add_tensor(e + n, {kEncD}, GGML_TYPE_F32, 0.1f);
  }
  m.add_tensor(e + "ffn_norm.weight", {kEncD}, GGML_TYPE_F32, 1.0f);
  m.add_tensor(e + "ffn.up.weight", {kEncD, 24}, GGML_TYPE_F32, 0.3f);
  m.add_tensor(e + "ffn.up.bias", {24}, GGML_TYPE_F32, 0.1f);
  m.add_tensor(e + "ffn.down.weight", {24, kEncD}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("audio.norm.weight", {kEncD}, GGML_TYPE_F32, 1.0f);
  m.add_tensor("audio.norm.bias", {kEncD}, GGML_TYPE_F32, 0.1f);
  // Four encoder frames enter side by side: 4 * 16 = 64 inputs.
  m.add_tensor("proj.linear_1.weight", {4 * kEncD, 20}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("proj.linear_1.bias", {20}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("proj.linear_2.weight", {20, kD}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("proj.linear_2.bias", {kD}, GGML_TYPE_F32, 0.1f);
  // The two vocabulary-wide matrices in Q8_0 keep the files small.
  m.add_tensor("llm.token_embd.weight", {kD, kVocab}, GGML_TYPE_Q8_0, chain.embedding(kD));
  // Must come from the same chain as the embedding, or the planned successors no longer line up.
  m.add_tensor("lm_head.weight", {kD, kVocab}, GGML_TYPE_Q8_0, chain.head(kD));
  m.add_tensor("llm.norm.weight", {kD}, GGML_TYPE_F32, std::vector<float>(kD, 1.0f));
  orvikasr_testkit::f32_decoder_layers(
      m, "llm.blk.", kLayers,
      {.o = "attn_out", .gate = "ffn.gate", .up = "ffn.up", .down = "ffn.down", .norms_first = true},
      {kD, kHeads, kKvHeads, kHd, kFf});
  return m;
}

}  // namespace glm_asr_test
