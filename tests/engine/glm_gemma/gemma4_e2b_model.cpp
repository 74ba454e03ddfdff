/*
 * Builds a four-layer model in memory, small enough for a test to write to disk and open at once.
 * The vocabulary and the embedding table go by the same token ids, so the row that steers the
 * decoder to a word belongs to the piece that spells it. The builder gathers metadata, tokenizer,
 * audio encoder and decoder tensors in one GgufModel and returns it by value, so a test can
 * change, reshape or drop entries before it writes the file. One flag chooses between a table that
 * plans the transcript and weights large enough for a numeric comparison.
 */
#include "gemma4_e2b_model.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace gemma4_e2b_test {

// A token's id is its place in the vector. The filler goes in first and the named pieces overwrite
// it; in the other order the filler would erase them.
std::vector<std::string> vocabulary() {
  std::vector<std::string> v(kVocab);
  for (int i = 0; i < kVocab; ++i) v[static_cast<size_t>(i)] = "<unused" + std::to_string(i) + ">";
  v[kPad] = "<pad>";
  v[kEos] = "<eos>";
  v[kBos] = "<bos>";
  v[kSot] = "<start_of_turn>";
  v[kEot] = "<end_of_turn>";
  v[kAudioSoft] = "<audio_soft_token>";
  v[kUserTok] = "user";
  v[kNl] = "\n";
  v[kAudioOpen] = "<|audio>";
  v[kAudioClose] = "<audio|>";
  v[kModelTok] = "model";
  v[kHello] = "\xE2\x96\x81hello";
  v[kWorld] = "\xE2\x96\x81world";
  // The letters take ids 20 to 45, above the last named id 12 and below 64, so they replace filler
  // only.
  for (int i = 0; i < 26; ++i) v[static_cast<size_t>(20 + i)] = std::string(1, static_cast<char>('a' + i));
  return v;
}

// The tensor widths below follow this rule, so a change here also changes the masks and donor
// lists that the tests expect.
bool is_full(int il) { return il % 2 == 1; }

// With the default chain, hello is entry 1 and holds 3 in units 1 and 2. As the hidden state it
// scores itself 3*3 + 3*3 = 18, world 3*9 = 27 and the newline 3*1 = 3, so world wins. With equal
// scales a token would score itself 2 and its successor 1, and would repeat.
std::vector<float> chain_embedding(const std::vector<int32_t>& chain) {
  std::vector<float> table(static_cast<size_t>(kD * kVocab), 0.0f);
  // A chain of n tokens lights units 0 to n, so the other tokens begin at n + 1, which is 5 for
  // four tokens.
  int unit = static_cast<int>(chain.size()) + 1;
  for (int32_t t = 0; t < kVocab; ++t) {
    const auto at = std::find(chain.begin(), chain.end(), t);
    if (at == chain.end()) {
      // The units run out before the tokens do; once unit 31 is taken, later rows stay zero.
      if (unit < kD) table[static_cast<size_t>(t * kD + unit++)] = 1.0f;
      continue;
    }
    const auto i = static_cast<int>(at - chain.begin());
    const float s = std::pow(3.0f, static_cast<float>(i));
    table[static_cast<size_t>(t * kD + i)] = s;
    table[static_cast<size_t>(t * kD + i + 1)] = s;
  }
  return table;
}

GgufModel gemma_file(bool numeric, const std::vector<int32_t>& chain) {
  GgufModel m("gemma4e2b", 4);
  m.set_u32("gemma4e2b.audio.hidden_size", kC).set_u32("gemma4e2b.audio.num_layers", 1);
  m.set_u32("gemma4e2b.audio.num_heads", kEncHeads);
  m.set_u32("gemma4e2b.llm.hidden_size", kD).set_u32("gemma4e2b.llm.num_layers", kLayers);
  m.set_u32("gemma4e2b.llm.num_heads", kHeads).set_u32("gemma4e2b.llm.num_kv_heads", kKvHeads);
  // With two of four layers shared, layers 2 and 3 come without keys and values; the il < 2 test
  // below must agree with this count.
  m.set_u32("gemma4e2b.llm.vocab_size", kVocab).set_u32("gemma4e2b.llm.num_kv_shared_layers", 2);
  m.set_str_array("tokenizer.ggml.tokens", vocabulary());
  m.set_str_array("tokenizer.ggml.merges", {"h e", "l l", "he ll", "hell o"});
  // Stem: 128 bins -> 64 -> 32, four channels.
  m.add_tensor("audio.subsample.conv0.weight", {3, 3, 1, 4}, GGML_TYPE_F32, 0.4f);
  m.add_tensor("audio.subsample.norm0.weight", {4}, GGML_TYPE_F32, 1.0f);
  m.add_tensor("audio.subsample.conv1.weight", {3, 3, 4, 4}, GGML_TYPE_F32, 0.4f);
  m.add_tensor("audio.subsample.norm1.weight", {4}, GGML_TYPE_F32, 1.0f);
  // Four channels of 32 bins flatten to 128 inputs per frame.
  m.add_tensor("audio.subsample.input_proj.weight", {4 * 32, kC}, GGML_TYPE_F32, 0.1f);
  const std::string e = "audio.layers.0.";
  for (const char* f : {"ffn1", "ffn2"}) {
    const std::string p = e + f;
    m.add_tensor(p + ".pre_ln.weight", {kC}, GGML_TYPE_F32, 1.0f);
    m.add_tensor(p + ".up.weight", {kC, 24}, GGML_TYPE_F32, 0.3f);
    m.add_tensor(p + ".down.weight", {24, kC}, GGML_TYPE_F32, 0.3f);
    m.add_tensor(p + ".post_ln.weight", {kC}, GGML_TYPE_F32, 1.0f);
  }
  for (const char* n :
       {"attn_pre_ln.weight", "attn_post_ln.weight", "conv.pre_ln.weight", "conv.conv_ln.weight", "out_ln.weight"}) {
    m.add_tensor(e + n, {kC}, GGML_TYPE_F32, 1.0f);
  }
  for (const char* n : {"attn.q.weight", "attn.k.weight", "attn.v.weight", "attn.o.weight", "attn.rel_k.weight",
                        "conv.out_proj.weight"}) {
    m.add_tensor(e + n, {kC, kC}, GGML_TYPE_F32, 0.4f);
  }
  m.add_tensor(e + "attn.per_dim_scale", {kC / kEncHeads}, GGML_TYPE_F32, 0.5f);
  m.add_tensor(e + "conv.gate_proj.weight", {kC, 2 * kC}, GGML_TYPE_F32, 0.3f);
  m.add_tensor(e + "conv.dw_conv.weight", {5, kC}, GGML_TYPE_F32, 0.4f);
  // Clamps on some projections: finite bounds that cut.
  m.add_tensor(e + "ffn1.up.input_min", {1}, GGML_TYPE_F32, std::vector<float>{-1.0f});
  m.add_tensor(e + "ffn1.up.input_max", {1}, GGML_TYPE_F32, std::vector<float>{1.0f});
  m.add_tensor(e + "attn.q.output_max", {1}, GGML_TYPE_F32, std::vector<float>{0.5f});
  m.add_tensor(e + "conv.gate_proj.output_min", {1}, GGML_TYPE_F32, std::vector<float>{-0.2f});
  m.add_tensor("audio.output_proj.weight", {kC, 20}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("audio.output_proj.bias", {20}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("audio.embed_proj.weight", {20, kD}, GGML_TYPE_F32, 0.3f);
  // Decoder: layers 1 and 3 are full (wider queries), 2 and 3 share the keys
  // and values of 0 and 1 and carry none of their own.
  if (numeric) {
    m.add_tensor("llm.embed_tokens.weight", {kD, kVocab}, GGML_TYPE_F32, 0.5f);
  } else {
    m.add_tensor("llm.embed_tokens.weight", {kD, kVocab}, GGML_TYPE_F32, chain_embedding(chain));
  }
  // Each token's row holds 256 values for every layer, 1024 in all.
  m.add_tensor("llm.embed_tokens_per_layer.weight", {256 * kLayers, kVocab}, GGML_TYPE_F32, 0.5f);
  m.add_tensor("llm.per_layer_model_projection.weight", {kD, 256 * kLayers}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("llm.per_layer_projection_norm.weight", {256}, GGML_TYPE_F32, 1.0f);
  m.add_tensor("llm.norm.weight", {kD}, GGML_TYPE_F32, std::vector<float>(kD, 1.0f));
  // Layer outputs this small leave the hidden state close to the token's own embedding row, which
  // the chain relies on.
  const float out_scale = numeric ? 0.3f : 1e-4f;
  for (int il = 0; il < kLayers; ++il) {
    const std::string b = "llm.layers." + std::to_string(il) + ".";
    const int64_t hd = is_full(il) ? kFullHd : kLocalHd;
    m.add_tensor(b + "attn_norm.weight", {kD}, GGML_TYPE_F32, std::vector<float>(kD, 1.0f));
    // Two heads of 8 give 16 outputs on a local layer, two of 16 give 32 on a full one. Without a
    // mask in the file, the layer kind is inferred from this width.
    m.add_tensor(b + "attn.q_proj.weight", {kD, kHeads * hd}, GGML_TYPE_F32, 0.3f);  // the alternative name
    if (il < 2) {
      m.add_tensor(b + "attn.k.weight", {kD, kKvHeads * hd}, GGML_TYPE_F32, 0.3f);
      m.add_tensor(b + "attn.v.weight", {kD, kKvHeads * hd}, GGML_TYPE_F32, 0.3f);
      m.add_tensor(b + "attn.k_norm.weight", {hd}, GGML_TYPE_F32, 1.0f);
    }
    m.add_tensor(b + "attn.q_norm.weight", {hd}, GGML_TYPE_F32, 1.0f);
    m.add_tensor(b + "attn.o_proj.weight", {kHeads * hd, kD}, GGML_TYPE_F32, out_scale);
    m.add_tensor(b + "pre_ffn_norm.weight", {kD}, GGML_TYPE_F32, 1.0f);
    m.add_tensor(b + "ffn.gate.weight", {kD, kFf}, GGML_TYPE_F32, 0.3f);
    m.add_tensor(b + "ffn.up.weight", {kD, kFf}, GGML_TYPE_F32, 0.3f);
    m.add_tensor(b + "ffn.down.weight", {kFf, kD}, GGML_TYPE_F32, out_scale);
    m.add_tensor(b + "ple_gate.weight", {kD, 256}, GGML_TYPE_F32, 0.3f);
    m.add_tensor(b + "ple_proj.weight", {256, kD}, GGML_TYPE_F32, numeric ? 0.05f : 1e-5f);
    m.add_tensor(b + "layer_scalar", {1}, GGML_TYPE_F32, std::vector<float>{numeric ? 0.8f : 1.0f});
    // Norms on the layer outputs would scale the chain's tiny values up again, so the chain file
    // goes without them.
    if (numeric) {
      m.add_tensor(b + "post_attn_norm.weight", {kD}, GGML_TYPE_F32, 1.0f);
      m.add_tensor(b + "post_ffn_norm.weight", {kD}, GGML_TYPE_F32, 1.0f);
      m.add_tensor(b + "post_ple_norm.weight", {kD}, GGML_TYPE_F32, 1.0f);
    }
  }
  return m;
}

}  // namespace gemma4_e2b_test
