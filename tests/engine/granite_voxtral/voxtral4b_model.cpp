/*
 * Builds in memory the small GGUF model that the tests write out and open, steered to a known
 * transcript. The vocabulary pieces are packed into a float tensor, the embedding rows make each
 * token of the text pick the next, and small decoder weights and audio rows keep out of the way of
 * that chain. Metadata and tensor shapes draw on the same constants, so a changed width has to
 * suit both.
 */
#include "voxtral4b_model.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "engine/kit/block_writers.hpp"

namespace voxtral4b_test {

// Piece i is token kSpecials + i, so pieces 5 and 6 are tokens 1005 and 1006, the rows embedding()
// fills. The three bytes before each word are U+2581, which comes out as a blank.
std::vector<std::string> pieces() {
  std::vector<std::string> p(kPieces);
  for (int i = 0; i < kPieces; ++i) p[static_cast<size_t>(i)] = "p" + std::to_string(i);
  p[5] = "\xE2\x96\x81hello";
  p[6] = "\xE2\x96\x81world";
  return p;
}

// Each record becomes its length as two floats, low byte first, then one float per byte: "p0"
// gives 2, 0, 112, 48. The cast through unsigned char stores 0xE2 as 226, not -30, where char is
// signed.
std::vector<float> blob(const std::vector<std::string>& recs) {
  std::vector<float> b;
  for (const std::string& s : recs) {
    b.push_back(static_cast<float>(s.size() & 0xFF));
    b.push_back(static_cast<float>(s.size() >> 8));
    for (char c : s) b.push_back(static_cast<float>(static_cast<unsigned char>(c)));
  }
  return b;
}

// Dot products with hello, world and end are 3, 2, -4 after the padding, 10, 11, -4 after hello
// and 11, 29, 32 after world, so the smallest lead is 1.
std::vector<float> embedding() {
  std::vector<float> e(static_cast<size_t>(kVocab * kD), 0.0f);
  auto set = [&](int32_t token, float a, float b) {
    e[static_cast<size_t>(token) * kD] = a;
    e[static_cast<size_t>(token) * kD + 1] = b;
  };
  set(32, 1.0f, 0.0f);
  set(kSpecials + 5, 3.0f, 1.0f);
  set(kSpecials + 6, 2.0f, 5.0f);
  set(kEnd, -4.0f, 8.0f);
  return e;
}

GgufModel stream_file(uint32_t seed) {
  GgufModel m("voxtral4b", seed);
  auto u = [&](const char* key, uint32_t v) { m.set_u32(std::string("voxtral4b.") + key, v); };
  u("audio.n_layers", kEncLayers);
  u("audio.d_model", kEncD);
  u("audio.n_heads", kEncHeads);
  u("audio.head_dim", kEncD / kEncHeads);
  u("audio.ff_dim", kEncFf);
  u("audio.sliding_window", kWindow);
  m.set_f32("voxtral4b.audio.rope_theta", 10000.0f);
  u("proj.in_dim", 4 * kEncD);
  u("proj.out_dim", kD);
  u("llm.n_layers", kLayers);
  u("llm.d_model", kD);
  u("llm.n_heads", kHeads);
  u("llm.n_kv_heads", kKvHeads);
  u("llm.head_dim", kHd);
  u("llm.ff_dim", kFf);
  u("llm.vocab_size", kVocab);
  u("llm.ada_norm_dim", kAda);
  m.set_f32("voxtral4b.llm.rope_theta", 1e6f);
  m.set_u32("tokenizer.tekken.n_specials", kSpecials).set_u32("tokenizer.tekken.n_vocab", 150000);
  m.set_str_array("tokenizer.tekken.specials", {"<unk>", "<s>", "</s>"});
  const std::vector<float> b = blob(pieces());
  m.add_tensor("tokenizer.tekken.vocab_tensor", {static_cast<int64_t>(b.size())}, GGML_TYPE_F32, b);
  std::vector<float> bank(static_cast<size_t>(201 * 128));
  for (size_t i = 0; i < bank.size(); ++i) bank[i] = 0.02f + 0.01f * static_cast<float>(i % 7);
  std::vector<float> window(400);
  // Dividing by 400, not 399, makes this a periodic Hann window: 0 at sample 0 and its peak of 1
  // at sample 200.
  for (int i = 0; i < 400; ++i) window[static_cast<size_t>(i)] = 0.5f - 0.5f * std::cos(2.0f * float(M_PI) * i / 400);
  m.add_tensor("audio.mel_filters", {128, 201}, GGML_TYPE_F32, bank);
  m.add_tensor("audio.mel_window", {400}, GGML_TYPE_F32, window);
  m.add_tensor("audio.conv.1.weight", {3, 128, kEncD}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("audio.conv.1.bias", {kEncD}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("audio.conv.2.weight", {3, kEncD, kEncD}, GGML_TYPE_F32, 0.4f);
  m.add_tensor("audio.conv.2.bias", {kEncD}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("audio.ln_post.weight", {kEncD}, GGML_TYPE_F32, std::vector<float>(kEncD, 1.0f));
  for (int il = 0; il < kEncLayers; ++il) {
    const std::string p = "audio.blk." + std::to_string(il) + ".";
    m.add_tensor(p + "attn_norm.weight", {kEncD}, GGML_TYPE_F32, std::vector<float>(kEncD, 1.0f));
    m.add_tensor(p + "ffn_norm.weight", {kEncD}, GGML_TYPE_F32, std::vector<float>(kEncD, 1.0f));
    for (const char* n : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
      m.add_tensor(p + n + ".weight", {kEncD, kEncD}, GGML_TYPE_F32, 0.5f);
    }
    // The key projection is left out here: it has a weight but no bias.
    for (const char* n : {"attn_q", "attn_v", "attn_out", "ffn_down"}) {
      m.add_tensor(p + n + ".bias", {kEncD}, GGML_TYPE_F32, 0.1f);
    }
    m.add_tensor(p + "ffn_gate.weight", {kEncD, kEncFf}, GGML_TYPE_F32, 0.4f);
    m.add_tensor(p + "ffn_up.weight", {kEncD, kEncFf}, GGML_TYPE_F32, 0.4f);
    m.add_tensor(p + "ffn_down.weight", {kEncFf, kEncD}, GGML_TYPE_F32, 0.4f);
  }
  m.add_tensor("proj1.weight", {4 * kEncD, kAdapter}, GGML_TYPE_F32, 0.4f);
  // Small audio rows keep the successor chain's margins.
  m.add_tensor("proj2.weight", {kAdapter, kD}, GGML_TYPE_F32, 1e-3f);
  m.add_tensor("token_embd.weight", {kD, kVocab}, GGML_TYPE_F32, embedding());
  m.add_tensor("output_norm.weight", {kD}, GGML_TYPE_F32, std::vector<float>(kD, 1.0f));
  orvikasr_testkit::GatedLayerNames names = orvikasr_testkit::llama_layer_names();
  names.norms_first = true;
  // The 1e-4 scale holds the blocks' output near zero, as the chain needs. The callback adds the
  // delay tensors under each layer's prefix, 32 wide down to 4 and back.
  orvikasr_testkit::f32_decoder_layers(m, "blk.", kLayers, names, {kD, kHeads, kKvHeads, kHd, kFf}, 1e-4f,
                                       [&m](const std::string& p) {
                                         m.add_tensor(p + "ada_norm_down.weight", {kD, kAda}, GGML_TYPE_F32, 0.5f);
                                         m.add_tensor(p + "ada_norm_up.weight", {kAda, kD}, GGML_TYPE_F32, 0.5f);
                                       });
  return m;
}

}  // namespace voxtral4b_test
