/*
 * Builds a complete tiny speech-to-text model in memory, from settings and tokenizer to the
 * weights of each stage, for tests to edit, write to disk and open. higgs_file() fills one
 * GgufModel in the order the audio travels: mel front end, encoder block, projector, decoder. It
 * takes the tokens from vocabulary() and the analysis window from hann(). The token ids in the
 * settings, the vocabulary and the planned chain come from the same constants, so changing one id
 * moves all three together.
 */
#include "higgs_model.hpp"

#include <cmath>
#include "engine/kit/successor_chain.hpp"

namespace higgs_test {

using orvikasr_testkit::GgufModel;

std::vector<std::string> vocabulary() {
  std::vector<std::string> v(kHiggsVocab);
  for (int i = 0; i < 26; ++i) v[static_cast<size_t>(i)] = std::string(1, static_cast<char>('a' + i));
  v[kNewline] = "\xC4\x8A";
  v[27] = "\xC4\xA0";
  v[kHello] = "hello";
  v[kWorld] = "\xC4\xA0world";
  // Fills ids 30 to 47 with unique placeholders first; the lines below then overwrite 40 to 45,
  // which leaves 30 to 39, 46 and 47 as fillers.
  for (int i = 30; i < kHiggsVocab; ++i) v[static_cast<size_t>(i)] = "<x" + std::to_string(i) + ">";
  v[kImStart] = "<|im_start|>";
  v[kImEnd] = "<|im_end|>";
  v[kAudioBos] = "<|audio_start|>";
  v[kAudioEos] = "<|audio_end|>";
  v[kAudioIn] = "<|audio_in|>";
  v[kPad] = "<|endoftext|>";
  return v;
}

namespace {

// Periodic Hann window: it divides by n, not n - 1, so for 64 points w[0] is 0, w[32] is 1 and
// w[63] is about 0.002, not 0.
std::vector<float> hann(int n) {
  std::vector<float> w(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) w[static_cast<size_t>(i)] = 0.5f - 0.5f * std::cos(2.0f * float(M_PI) * i / n);
  return w;
}

}  // namespace

orvikasr_testkit::GgufModel higgs_file() {
  GgufModel m("higgs-stt", 31);
  m.set_u32("higgs.n_mels", kMels).set_u32("higgs.n_fft", 64).set_u32("higgs.win_length", 64);
  m.set_u32("higgs.audio.n_layers", 1).set_u32("higgs.audio.d_model", kAudioD).set_u32("higgs.audio.n_heads", 2);
  m.set_u32("higgs.audio.head_dim", 8).set_u32("higgs.llm.n_layers", 2).set_u32("higgs.llm.d_model", kLlmD);
  m.set_u32("higgs.llm.n_heads", 2).set_u32("higgs.llm.n_kv_heads", 1).set_u32("higgs.llm.head_dim", kHiggsHeadDim);
  m.set_u32("higgs.llm.vocab_size", kHiggsVocab).set_u32("higgs.audio_bos_token_id", kAudioBos);
  m.set_u32("higgs.audio_eos_token_id", kAudioEos).set_u32("higgs.audio_in_token_id", kAudioIn);
  m.set_u32("higgs.im_start_token_id", kImStart).set_u32("higgs.im_end_token_id", kImEnd);
  m.set_u32("higgs.eos_token_id", kImEnd).set_u32("higgs.pad_token_id", kPad);
  m.set_str_array("tokenizer.ggml.tokens", vocabulary());
  // Rank follows list order. "hello" goes h e l l o, he l l o, he ll o, hell o, hello. Halfway
  // pieces such as "he" have no id, so each chain must run through to a whole word.
  m.set_str_array("tokenizer.ggml.merges", {"h e", "l l", "he ll", "hell o", "w o", "r l", "wo rl", "worl d",
                                            "\xC4\xA0 world"});

  // A real transform of 64 points has 33 bins, so the bank holds 33 * 16 = 528 weights, all
  // between 0.05 and 0.11.
  const int n_freq = 64 / 2 + 1;
  std::vector<float> bank(static_cast<size_t>(n_freq * kMels));
  for (size_t i = 0; i < bank.size(); ++i) bank[i] = 0.05f + 0.01f * static_cast<float>(i % 7);
  m.add_tensor("audio.mel_filters", {kMels, n_freq}, GGML_TYPE_F32, bank);
  m.add_tensor("audio.mel_window", {64}, GGML_TYPE_F32, hann(64));
  m.add_tensor("audio.conv.1.weight", {3, kMels, kAudioD}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("audio.conv.1.bias", {kAudioD}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("audio.conv.2.weight", {3, kAudioD, kAudioD}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("audio.conv.2.bias", {kAudioD}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("audio.embed_positions", {kAudioD, kPositions}, GGML_TYPE_F32, 0.1f);
  const std::string a = "audio.blk.0.";
  for (const char* n : {"attn_norm.weight", "ffn_norm.weight"}) m.add_tensor(a + n, {kAudioD}, GGML_TYPE_F32, 1.0f);
  for (const char* n : {"attn_norm.bias", "attn_q.bias", "attn_v.bias", "attn_out.bias", "ffn_norm.bias",
                        "ffn_down.bias"}) {
    m.add_tensor(a + n, {kAudioD}, GGML_TYPE_F32, 0.1f);
  }
  for (const char* n : {"attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_out.weight"}) {
    m.add_tensor(a + n, {kAudioD, kAudioD}, GGML_TYPE_F32, 0.3f);
  }
  m.add_tensor(a + "ffn_up.weight", {kAudioD, 24}, GGML_TYPE_F32, 0.3f);
  m.add_tensor(a + "ffn_up.bias", {24}, GGML_TYPE_F32, 0.1f);
  m.add_tensor(a + "ffn_down.weight", {24, kAudioD}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("audio.ln_post.weight", {kAudioD}, GGML_TYPE_F32, 1.0f);
  m.add_tensor("audio.ln_post.bias", {kAudioD}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("proj.temporal.weight", {3, 1, kAudioD}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("proj.temporal.bias", {kAudioD}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("proj.linear1.weight", {kAudioD, 20}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("proj.linear1.bias", {20}, GGML_TYPE_F32, 0.1f);
  // The output width must equal the decoder's, because projected audio rows take the place of
  // token embeddings.
  m.add_tensor("proj.linear2.weight", {20, kLlmD}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("proj.linear2.bias", {kLlmD}, GGML_TYPE_F32, 0.1f);

  // The decoder writes "hello world" after the prompt's last newline.
  const auto chain = orvikasr_testkit::SuccessorChain::plan(kHiggsVocab, {kNewline, kHello, kWorld, kImEnd});
  // The embedding and the head are made from one plan, so each listed token makes the next the
  // likeliest. The chain ends in kImEnd, which is also the end-of-text id set above.
  m.add_tensor("token_embd.weight", {kLlmD, kHiggsVocab}, GGML_TYPE_F32, chain.embedding(kLlmD));
  m.add_tensor("output.weight", {kLlmD, kHiggsVocab}, GGML_TYPE_F32, chain.head(kLlmD));
  m.add_tensor("output_norm.weight", {kLlmD}, GGML_TYPE_F32, std::vector<float>(kLlmD, 1.0f));
  for (int il = 0; il < 2; ++il) {
    const std::string b = "blk." + std::to_string(il) + ".";
    m.add_tensor(b + "attn_norm.weight", {kLlmD}, GGML_TYPE_F32, 1.0f);
    m.add_tensor(b + "ffn_norm.weight", {kLlmD}, GGML_TYPE_F32, 1.0f);
    // Two query heads of 16 give 32 outputs, while the single key and value head gives 16. Q8_0
    // packs 32 values to a block, which the row length of 64 divides into evenly.
    m.add_tensor(b + "attn_q.weight", {kLlmD, 2 * kHiggsHeadDim}, GGML_TYPE_Q8_0, 0.3f);
    m.add_tensor(b + "attn_k.weight", {kLlmD, kHiggsHeadDim}, GGML_TYPE_Q8_0, 0.3f);
    m.add_tensor(b + "attn_v.weight", {kLlmD, kHiggsHeadDim}, GGML_TYPE_Q8_0, 0.3f);
    // Tiny here and in ffn_down, so what the blocks add stays small beside the token's own
    // embedding and cannot upset the planned chain.
    m.add_tensor(b + "attn_output.weight", {2 * kHiggsHeadDim, kLlmD}, GGML_TYPE_F32, 1e-4f);
    m.add_tensor(b + "attn_q_norm.weight", {kHiggsHeadDim}, GGML_TYPE_F32, 1.0f);
    m.add_tensor(b + "attn_k_norm.weight", {kHiggsHeadDim}, GGML_TYPE_F32, 1.0f);
    m.add_tensor(b + "ffn_gate.weight", {kLlmD, kHiggsFf}, GGML_TYPE_F32, 0.3f);
    m.add_tensor(b + "ffn_up.weight", {kLlmD, kHiggsFf}, GGML_TYPE_F32, 0.3f);
    m.add_tensor(b + "ffn_down.weight", {kHiggsFf, kLlmD}, GGML_TYPE_F32, 1e-4f);
  }
  return m;
}

}  // namespace higgs_test
