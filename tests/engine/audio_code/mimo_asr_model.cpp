/*
 * Builds, in memory, a tiny speech model whose decoder output is known beforehand. A vocabulary
 * comes first, and its size and token ids then shape the model, so a plan must use ids from the
 * same Vocab that is passed to mimo_model. The planned token order lives in the embedding and head
 * tensors, while the audio and decoder blocks only need shapes that agree with the metadata keys.
 */
#include "mimo_asr_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace mimo_asr_test {

// A token's id is its position, so the order of the pushes matters. Bytes take ids 0 to 255, the
// merged words 256 to 259 and the special tokens 260 to 267, which makes 268 in all; "<|im_end|>"
// is 262.
Vocab make_vocab() {
  Vocab v;
  for (int b = 0; b < 256; ++b) {
    std::string s;
    orvikasr::core_bpe::append_utf8(s,
                                    static_cast<uint32_t>(orvikasr::core_bpe::byte_encoder()[static_cast<size_t>(b)]));
    v.tokens.push_back(s);
  }
  // Each merge needs the product of the one before: "u" and "s" give "us", which with "e" gives
  // "use", then "user". The bytes C4 A0 are the character that stands for a space in byte-level
  // BPE.
  v.merges = {"u s", "us e", "use r", "\xC4\xA0 b"};
  // The literal is split before "b" because b is a hex digit and would otherwise be read as part
  // of the \xA0 escape.
  v.tokens.insert(v.tokens.end(), {"us", "use", "user",
                                   "\xC4\xA0"
                                   "b"});
  for (const char* s :
       {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|sosp|>", "<|eosp|>", "<|eot|>", "<|eostm|>", "<|empty|>"}) {
    v.tokens.push_back(s);
  }
  return v;
}

// The plan must give each token one successor. "hi you" works since no character repeats, but
// "hello" would need 'l' to lead to both 'l' and 'o'.
GgufModel mimo_model(const Vocab& v, const std::vector<int32_t>& plan, uint32_t seed) {
  const int64_t V = static_cast<int64_t>(v.tokens.size());
  GgufModel m("mimo_asr", seed);
  m.set_u32("mimo_asr.llm.hidden_size", kHidden)
      .set_u32("mimo_asr.llm.num_layers", 2)
      .set_u32("mimo_asr.llm.num_heads", 1)
      .set_u32("mimo_asr.llm.num_kv_heads", 1)
      .set_u32("mimo_asr.llm.intermediate_size", 64)
      .set_u32("mimo_asr.llm.vocab_size", static_cast<uint32_t>(V))
      .set_u32("mimo_asr.llm.max_position_embeddings", 4096)
      .set_f32("mimo_asr.llm.rope_theta", 10000.0f)
      .set_f32("mimo_asr.llm.rms_norm_eps", 1e-6f)
      .set_u32("mimo_asr.audio.channels", 8)
      .set_u32("mimo_asr.audio.group_size", kGroup)
      .set_u32("mimo_asr.audio.input_layers", 2)
      .set_u32("mimo_asr.audio.input_dim", kInDim)
      .set_u32("mimo_asr.audio.input_heads", 2)
      .set_u32("mimo_asr.audio.input_head_dim", 4)
      .set_u32("mimo_asr.audio.input_intermediate", 16);
  m.set_str_array("tokenizer.ggml.tokens", v.tokens).set_str_array("tokenizer.ggml.merges", v.merges);
  for (int i = 0; i < 2; ++i) {
    const std::string p = "audio.blk." + std::to_string(i);
    // Two heads of width 4 make the 8 rows of the query, key and value weights.
    m.add_tensor(p + ".attn_norm.weight", {kInDim}, GGML_TYPE_F32, 1.0f)
        .add_tensor(p + ".attn.q.weight", {kInDim, 8}, GGML_TYPE_F32, 0.4f)
        .add_tensor(p + ".attn.q.bias", {8}, GGML_TYPE_F32, 0.1f)
        .add_tensor(p + ".attn.k.weight", {kInDim, 8}, GGML_TYPE_F32, 0.4f)
        .add_tensor(p + ".attn.k.bias", {8}, GGML_TYPE_F32, 0.1f)
        .add_tensor(p + ".attn.v.weight", {kInDim, 8}, GGML_TYPE_F32, 0.4f)
        .add_tensor(p + ".attn.v.bias", {8}, GGML_TYPE_F32, 0.1f)
        .add_tensor(p + ".attn.o.weight", {8, kInDim}, GGML_TYPE_F32, 0.3f)
        .add_tensor(p + ".ffn_norm.weight", {kInDim}, GGML_TYPE_F32, 1.0f)
        .add_tensor(p + ".ffn.gate.weight", {kInDim, 16}, GGML_TYPE_F32, 0.3f)
        .add_tensor(p + ".ffn.up.weight", {kInDim, 16}, GGML_TYPE_F32, 0.3f)
        .add_tensor(p + ".ffn.down.weight", {16, kInDim}, GGML_TYPE_F32, 0.3f);
  }
  m.add_tensor("audio.norm.weight", {kInDim}, GGML_TYPE_F32, 1.0f)
      .add_tensor("audio.group_proj.weight", {kInDim * kGroup, kHidden}, GGML_TYPE_F32, 0.2f);
  for (int ch = 0; ch < 8; ++ch) {
    // The extra row is the channel's empty code: 1024 for the first two channels and 128 for the
    // other six.
    m.add_tensor("audio.emb." + std::to_string(ch) + ".weight", {kInDim, ch < 2 ? 1025 : 129}, GGML_TYPE_F32, 0.5f);
  }
  const SuccessorChain chain = SuccessorChain::plan(static_cast<int32_t>(V), plan, v.id("<|im_end|>"));
  EXPECT_TRUE(chain.ok()) << "a token of the plan needs two successors";
  m.add_tensor("llm.embed.weight", {kHidden, V}, GGML_TYPE_F32, chain.embedding(kHidden))
      .add_tensor("llm.final_norm.weight", {kHidden}, GGML_TYPE_F32, std::vector<float>(kHidden, 1.0f))
      .add_tensor("llm.lm_head.weight", {kHidden, V}, GGML_TYPE_F32, chain.head(kHidden));
  for (int i = 0; i < 2; ++i) {
    const std::string p = "model.layers." + std::to_string(i);
    // The output and down projections get 1e-4 against 0.1 elsewhere, so the layers add little to
    // the residual and the chain's embedding still decides the next token.
    m.add_tensor(p + ".attn_norm.weight", {kHidden}, GGML_TYPE_F32, 1.0f)
        .add_tensor(p + ".attn.q.weight", {kHidden, 128}, GGML_TYPE_F32, 0.1f)
        .add_tensor(p + ".attn.q.bias", {128}, GGML_TYPE_F32, 0.1f)
        .add_tensor(p + ".attn.k.weight", {kHidden, 128}, GGML_TYPE_F32, 0.1f)
        .add_tensor(p + ".attn.k.bias", {128}, GGML_TYPE_F32, 0.1f)
        .add_tensor(p + ".attn.v.weight", {kHidden, 128}, GGML_TYPE_F32, 0.1f)
        .add_tensor(p + ".attn.v.bias", {128}, GGML_TYPE_F32, 0.1f)
        .add_tensor(p + ".attn.o.weight", {128, kHidden}, GGML_TYPE_F32, 1e-4f)
        .add_tensor(p + ".ffn_norm.weight", {kHidden}, GGML_TYPE_F32, 1.0f)
        .add_tensor(p + ".ffn.gate.weight", {kHidden, 64}, GGML_TYPE_F32, 0.1f)
        .add_tensor(p + ".ffn.up.weight", {kHidden, 64}, GGML_TYPE_F32, 0.1f)
        .add_tensor(p + ".ffn.down.weight", {64, kHidden}, GGML_TYPE_F32, 1e-4f);
  }
  return m;
}

}  // namespace mimo_asr_test
