/*
 * Builds a whole Ark ASR model in memory: ark_vocabulary() gives the pieces, and ark_file() stores
 * them beside the settings and tensors. The header's ids tie these together, since a piece, a
 * metadata id and an embedding row must all mean the same token. The planned transcript comes from
 * the embedding table: the decoder layers add almost nothing to the last token's own row, so the
 * head, which is that same table, picks the successor whatever the audio holds.
 */
#include "ark_model.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

namespace ark_test {

// A piece's position is its token id, so the order here must match the rows of dec.embed.weight.
std::vector<std::string> ark_vocabulary() {
  std::vector<std::string> v(kArkVocab);
  for (int i = 0; i < 26; ++i) v[static_cast<size_t>(i)] = std::string(1, static_cast<char>('a' + i));
  v[26] = "\xC4\x8A";
  v[27] = "\xC4\xA0";
  v[kArkHello] = "hello";
  // The two leading bytes are the byte-level BPE mark for a space, which puts the gap in "hello
  // world".
  v[kArkWorld] = "\xC4\xA0world";
  // Fills every id from 30 up, so it must run before the control pieces below overwrite 40 to 45.
  for (int i = 30; i < kArkVocab; ++i) v[static_cast<size_t>(i)] = "<x" + std::to_string(i) + ">";
  v[kArkUser] = "<|user|>";
  v[kArkBoa] = "<|begin_of_audio|>";
  v[kArkEoa] = "<|end_of_audio|>";
  v[kArkAssistant] = "<|assistant|>";
  v[kArkAudio] = "<|audio|>";
  v[kArkEos] = "<|im_end|>";
  return v;
}

// Returned by value: a test can change settings or replace tensors in its own model before writing
// it.
orvikasr_testkit::GgufModel ark_file() {
  orvikasr_testkit::GgufModel m("arkasr", 41);
  m.set_u32("arkasr.llm.hidden_size", kArkD).set_u32("arkasr.llm.num_layers", 2);
  // Query width is 2 heads x 16 = 32 and key/value width 1 x 16 = 16, not the hidden size of 64;
  // the decoder shapes below follow this.
  m.set_u32("arkasr.llm.num_heads", 2).set_u32("arkasr.llm.num_kv_heads", 1).set_u32("arkasr.llm.head_dim", 16);
  m.set_u32("arkasr.llm.vocab_size", kArkVocab).set_u32("arkasr.whisper.d_model", kArkEncD);
  m.set_u32("arkasr.whisper.num_layers", 1).set_u32("arkasr.whisper.num_heads", 2);
  m.set_u32("arkasr.whisper.head_dim", 8).set_u32("arkasr.whisper.num_mel_bins", kArkMels);
  m.set_u32("arkasr.whisper.rot_dim", 4).set_u32("arkasr.adapter.merge_factor", 4);
  m.set_u32("arkasr.audio_token_id", kArkAudio).set_u32("arkasr.eos_token_id", kArkEos);
  m.set_u32("arkasr.n_fft", 64);
  m.set_str_array("tokenizer.ggml.tokens", ark_vocabulary());
  m.set_str_array("tokenizer.ggml.merges", {"h e", "l l", "he ll", "hell o", "w o", "r l", "wo rl", "worl d",
                                            "\xC4\xA0 world"});
  // 64 / 2 + 1 bins, from the n_fft set above.
  const int n_freq = 33;
  std::vector<float> bank(static_cast<size_t>(n_freq * kArkMels));
  for (size_t i = 0; i < bank.size(); ++i) bank[i] = 0.05f + 0.01f * static_cast<float>(i % 5);
  std::vector<float> window(64);
  // A periodic Hann window: the divisor is 64, not 63, so it is 0 at i = 0 and 1 at i = 32.
  for (int i = 0; i < 64; ++i) window[static_cast<size_t>(i)] = 0.5f - 0.5f * std::cos(2.0f * float(M_PI) * i / 64);
  m.add_tensor("enc.mel_filters", {kArkMels, n_freq}, GGML_TYPE_F32, bank);
  m.add_tensor("enc.mel_window", {64}, GGML_TYPE_F32, window);
  m.add_tensor("enc.conv1.weight", {3, kArkMels, kArkEncD}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("enc.conv1.bias", {kArkEncD}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("enc.conv2.weight", {3, kArkEncD, kArkEncD}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("enc.conv2.bias", {kArkEncD}, GGML_TYPE_F32, 0.1f);
  const std::string e = "enc.blk.0";
  for (const char* n : {".attn_ln.weight", ".ffn_ln.weight"}) m.add_tensor(e + n, {kArkEncD}, GGML_TYPE_F32, 1.0f);
  // The key projection is left out: it has no bias here.
  for (const char* n : {".attn_ln.bias", ".attn.q.bias", ".attn.v.bias", ".attn.o.bias", ".ffn_ln.bias"}) {
    m.add_tensor(e + n, {kArkEncD}, GGML_TYPE_F32, 0.1f);
  }
  for (const char* n : {".attn.q.weight", ".attn.k.weight", ".attn.v.weight", ".attn.o.weight"}) {
    m.add_tensor(e + n, {kArkEncD, kArkEncD}, GGML_TYPE_F32, 0.3f);
  }
  m.add_tensor(e + ".fc1.weight", {kArkEncD, 24}, GGML_TYPE_F32, 0.3f);
  m.add_tensor(e + ".fc2.weight", {24, kArkEncD}, GGML_TYPE_F32, 0.3f);  // the MLP biases are optional
  m.add_tensor("adapter.ln.weight", {kArkEncD}, GGML_TYPE_F32, 1.0f);
  m.add_tensor("adapter.ln.bias", {kArkEncD}, GGML_TYPE_F32, 0.1f);
  // The merge factor of 4 joins four 16-wide encoder rows into one 64-wide input.
  m.add_tensor("adapter.fc1.weight", {4 * kArkEncD, 20}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("adapter.fc1.bias", {20}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("adapter.fc2.weight", {20, kArkD}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("adapter.fc2.bias", {kArkD}, GGML_TYPE_F32, 0.1f);
  // Tied head: the embedding is also the output matrix. Chain token i is
  // s_i (u_i + u_(i+1)) with s growing threefold, so from token i its
  // successor scores s_i s_(i+1), above its own 2 s_i^2; every other token is
  // a one-hot of its own unit and scores 0.
  const int32_t chain[] = {kArkAssistant, kArkHello, kArkWorld, kArkEos};
  std::vector<float> table(static_cast<size_t>(kArkD * kArkVocab), 0.0f);
  // Units 0 to 4 belong to the chain. The other 44 tokens take 5 to 48, which must stay below
  // kArkD, or a write would land in the next token's row.
  int unit = 5;
  for (int32_t t = 0; t < kArkVocab; ++t) {
    const auto* at = std::find(std::begin(chain), std::end(chain), t);
    if (at == std::end(chain)) {
      table[static_cast<size_t>(t * kArkD + unit++)] = 1.0f;
      continue;
    }
    const auto i = static_cast<int>(at - std::begin(chain));
    // After "hello" (i = 1, scale 3) the assistant token scores 3, "hello" 18, "world" 3 x 9 = 27
    // and the end 0, so "world" wins.
    const float scale = std::pow(3.0f, static_cast<float>(i));
    table[static_cast<size_t>(t * kArkD + i)] = scale;
    table[static_cast<size_t>(t * kArkD + i + 1)] = scale;
  }
  m.add_tensor("dec.embed.weight", {kArkD, kArkVocab}, GGML_TYPE_F32, table);
  // Weights of one keep the order of the scores, as the norm then scales all units alike.
  m.add_tensor("dec.norm.weight", {kArkD}, GGML_TYPE_F32, std::vector<float>(kArkD, 1.0f));
  for (int il = 0; il < 2; ++il) {
    const std::string b = "dec.blk." + std::to_string(il);
    m.add_tensor(b + ".attn_norm.weight", {kArkD}, GGML_TYPE_F32, 1.0f);
    m.add_tensor(b + ".ffn_norm.weight", {kArkD}, GGML_TYPE_F32, 1.0f);
    m.add_tensor(b + ".attn.q.weight", {kArkD, 32}, GGML_TYPE_Q8_0, 0.3f);
    m.add_tensor(b + ".attn.q.bias", {32}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(b + ".attn.k.weight", {kArkD, 16}, GGML_TYPE_Q8_0, 0.3f);
    m.add_tensor(b + ".attn.k.bias", {16}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(b + ".attn.v.weight", {kArkD, 16}, GGML_TYPE_Q8_0, 0.3f);
    // The tiny scale here and on ffn.down keeps both branches from disturbing the embedding
    // carried by the residual; larger values could change the planned words.
    m.add_tensor(b + ".attn.o.weight", {32, kArkD}, GGML_TYPE_F32, 1e-4f);
    m.add_tensor(b + ".ffn.gate.weight", {kArkD, 32}, GGML_TYPE_F32, 0.3f);
    m.add_tensor(b + ".ffn.up.weight", {kArkD, 32}, GGML_TYPE_F32, 0.3f);
    m.add_tensor(b + ".ffn.down.weight", {32, kArkD}, GGML_TYPE_F32, 1e-4f);
  }
  return m;
}

}  // namespace ark_test
