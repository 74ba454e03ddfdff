/*
 * Builds small GGUF models in memory for the tests: a vocabulary whose positions match the Id
 * constants, then hyperparameters and tensors whose shapes follow from one Opt. model() lays down
 * the whole set; scripted() starts from its result and stores part of the decoder a second time
 * under the same tensor names, so a decoder name or shape changed in one has to change in the
 * other. The code writes no file itself; callers write the returned model to disk. The vectors
 * drawn here come from fixed seeds, which lets a model repeat from run to run.
 */
#include "cohere_model.hpp"

#include <cmath>
#include <random>

namespace cohere_test {

using orvikasr_testkit::GgufModel;

// A token's position is its id, so the order has to match Id in the header: 15 fixed entries take
// 0 to 14, the 16 speaker tokens 15 to 30, the byte and word pieces 31 to 39, and fillers run from
// 40 to 63. An entry inserted in the middle shifts the ids after it away from their constants.
std::vector<std::string> vocab() {
  std::vector<std::string> v = {"<|endoftext|>",    kMark,           "<|startofcontext|>", "<|startoftranscript|>",
                                "<|emo:undefined|>", "<|en|>",        "<|fr|>",             "<|de|>",
                                "<|pnc|>",           "<|nopnc|>",     "<|noitn|>",          "<|notimestamp|>",
                                "<|nodiarize|>",     "<|diarize|>",   "<|spkchange|>"};
  for (int i = 0; i < 16; ++i) v.push_back("<|spk" + std::to_string(i) + "|>");
  std::string lng = kMark;
  for (int i = 0; i < 40; ++i) lng += "\xC3\xA9";
  for (const std::string& s : {std::string("<0xE2>"), std::string("<0x82>"), std::string("<0xac>"), kMark + "hello",
                               kMark + "world", std::string("."), lng, kMark + "speech", std::string("<0x41>")}) {
    v.push_back(s);
  }
  while (v.size() < static_cast<size_t>(kVocab)) v.push_back(kMark + "w" + std::to_string(v.size()));
  return v;
}

// A new generator per call makes the values depend on the arguments alone: two calls with equal
// size, range and seed return equal vectors.
std::vector<float> uniform(size_t n, float lo, float hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = u(rng);
  return v;
}

std::vector<float> zeros(int64_t n) { return std::vector<float>(static_cast<size_t>(n), 0.0f); }
std::vector<float> ones(int64_t n) { return std::vector<float>(static_cast<size_t>(n), 1.0f); }

// Random weights everywhere (norm gains near 1, positive variances).
GgufModel model(const Opt& o) {
  GgufModel m("cohere-transcribe", o.seed);
  const std::string k = "cohere_transcribe.";
  m.set_u32(k + "vocab_size", kVocab)
      .set_u32(k + "encoder.n_layers", o.enc_layers)
      .set_u32(k + "encoder.d_model", o.d)
      .set_u32(k + "encoder.n_heads", o.heads)
      .set_u32(k + "encoder.head_dim", o.head_dim)
      .set_u32(k + "encoder.ffn_dim", o.ffn)
      .set_u32(k + "encoder.conv_kernel", o.kernel)
      .set_u32(k + "decoder.n_layers", o.dec_layers)
      .set_u32(k + "decoder.d_model", o.D)
      .set_u32(k + "decoder.n_heads", o.dheads)
      .set_u32(k + "decoder.head_dim", o.dhead_dim)
      .set_u32(k + "decoder.ffn_dim", o.dffn)
      .set_u32(k + "decoder.max_ctx", o.max_ctx)
      .set_u32(k + "audio.n_mels", o.n_mels)
      .set_u32(k + "audio.n_fft", 512)
      .set_u32(k + "audio.hop_length", 160)
      .set_u32(k + "audio.win_length", 400)
      .set_u32(k + "audio.max_clip_s", o.max_clip_s)
      .set_str_array("tokenizer.ggml.tokens", vocab());
  // The loader tests expect "fr" back from this "FR", so the capitals exercise the lower-casing at
  // load.
  if (o.languages) m.set_str_array(k + "supported_languages", {"en", "FR"});
  const int64_t d = o.d, C = 256, D = o.D, V = kVocab;
  // 257 is 512 / 2 + 1, the number of bins a real FFT of n_fft = 512 points gives; the two have to
  // change together.
  m.add_tensor("fe.mel_fb", {257, o.n_mels}, GGML_TYPE_F32, uniform(257 * o.n_mels, 0.0f, 0.05f, 11));
  std::vector<float> win(400);
  // A symmetric Hann window: dividing by 399 rather than 400 brings both ends to zero, with the
  // peak between samples 199 and 200.
  for (size_t i = 0; i < win.size(); ++i) win[i] = 0.5f - 0.5f * std::cos(2.0f * 3.14159265f * static_cast<float>(i) / 399.0f);
  m.add_tensor("fe.window", {400}, GGML_TYPE_F32, win);
  m.add_tensor("enc.pre.conv.0.weight", {3, 3, 1, C}, GGML_TYPE_F32, 0.5f);
  m.add_tensor("enc.pre.conv.0.bias", {C}, GGML_TYPE_F32, 0.1f);
  for (const char* dw : {"enc.pre.conv.2", "enc.pre.conv.5"}) {
    m.add_tensor(std::string(dw) + ".weight", {3, 3, 1, C}, GGML_TYPE_F32, 0.5f);
    m.add_tensor(std::string(dw) + ".bias", {C}, GGML_TYPE_F32, 0.1f);
  }
  for (const char* pw : {"enc.pre.conv.3", "enc.pre.conv.6"}) {
    m.add_tensor(std::string(pw) + ".weight", {1, 1, C, C}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(std::string(pw) + ".bias", {C}, GGML_TYPE_F32, 0.1f);
  }
  int64_t F = o.n_mels;
  // Three halvings that round up, so 16 mel bins become 8, 4 and then 2. The flattened stem row
  // then has 256 x 2 = 512 values, which is the input width enc.pre.out must have.
  for (int i = 0; i < 3; ++i) F = (F - 1) / 2 + 1;
  m.add_tensor("enc.pre.out.weight", {C * F, d}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("enc.pre.out.bias", {d}, GGML_TYPE_F32, 0.1f);
  for (uint32_t l = 0; l < o.enc_layers; ++l) {
    const std::string p = "enc.blk." + std::to_string(l) + ".";
    for (const char* n : {"ff1.norm", "attn.norm", "conv.norm", "ff2.norm", "out_norm"}) {
      // The seed depends on the layer but not on the norm, so the five norms of one layer share
      // the same gains.
      m.add_tensor(p + n + ".weight", {d}, GGML_TYPE_F32, uniform(d, 0.8f, 1.2f, 100 + l));
      m.add_tensor(p + n + ".bias", {d}, GGML_TYPE_F32, 0.1f);
    }
    for (const char* ff : {"ff1", "ff2"}) {
      m.add_tensor(p + ff + ".up.weight", {d, o.ffn}, GGML_TYPE_F32, 0.3f);
      m.add_tensor(p + ff + ".up.bias", {o.ffn}, GGML_TYPE_F32, 0.1f);
      m.add_tensor(p + ff + ".down.weight", {o.ffn, d}, GGML_TYPE_F32, 0.3f);
      m.add_tensor(p + ff + ".down.bias", {d}, GGML_TYPE_F32, 0.1f);
    }
    for (const char* a : {"q", "k", "v", "out"}) {
      m.add_tensor(p + "attn." + a + ".weight", {d, d}, GGML_TYPE_F32, 0.4f);
      m.add_tensor(p + "attn." + a + ".bias", {d}, GGML_TYPE_F32, 0.1f);
    }
    m.add_tensor(p + "attn.pos.weight", {d, d}, GGML_TYPE_F32, 0.4f);
    m.add_tensor(p + "attn.pos_bias_u", {d}, GGML_TYPE_F32, 0.2f);
    m.add_tensor(p + "attn.pos_bias_v", {d}, GGML_TYPE_F32, 0.2f);
    // pw1 doubles the width and pw2 below reads d values again, so the step between them has to
    // halve it, as a gated linear unit does.
    m.add_tensor(p + "conv.pw1.weight", {d, 2 * d}, GGML_TYPE_F32, 0.3f);
    m.add_tensor(p + "conv.pw1.bias", {2 * d}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(p + "conv.dw.weight", {o.kernel, d}, o.dw_type, 0.5f);
    m.add_tensor(p + "conv.dw.bias", {d}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(p + "conv.bn.weight", {d}, GGML_TYPE_F32, uniform(d, 0.5f, 1.5f, 200 + l));
    m.add_tensor(p + "conv.bn.bias", {d}, GGML_TYPE_F32, 0.2f);
    m.add_tensor(p + "conv.bn.mean", {d}, GGML_TYPE_F32, 0.3f);
    // The variance is kept between 0.5 and 2, so dividing by its square root in the batch norm
    // stays finite and moderate.
    m.add_tensor(p + "conv.bn.var", {d}, GGML_TYPE_F32, uniform(d, 0.5f, 2.0f, 300 + l));
    m.add_tensor(p + "conv.pw2.weight", {d, d}, GGML_TYPE_F32, 0.3f);
    m.add_tensor(p + "conv.pw2.bias", {d}, GGML_TYPE_F32, 0.1f);
  }
  m.add_tensor("enc.proj.weight", {d, D}, GGML_TYPE_F32, 0.4f);
  m.add_tensor("enc.proj.bias", {D}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("dec.emb.weight", {D, V}, GGML_TYPE_F32, 1.0f);
  m.add_tensor("dec.pos.weight", {D, o.max_ctx}, GGML_TYPE_F32, 0.3f);
  for (const char* n : {"dec.emb_ln", "dec.out_ln"}) {
    m.add_tensor(std::string(n) + ".weight", {D}, GGML_TYPE_F32, uniform(D, 0.8f, 1.2f, 41));
    m.add_tensor(std::string(n) + ".bias", {D}, GGML_TYPE_F32, 0.1f);
  }
  m.add_tensor("dec.head.weight", {D, V}, GGML_TYPE_F32, 0.5f);
  m.add_tensor("dec.head.bias", {V}, GGML_TYPE_F32, 0.1f);
  for (uint32_t l = 0; l < o.dec_layers; ++l) {
    const std::string p = "dec.blk." + std::to_string(l) + ".";
    for (const char* n : {"attn_ln", "cross_ln", "ffn_ln"}) {
      m.add_tensor(p + n + ".weight", {D}, GGML_TYPE_F32, uniform(D, 0.8f, 1.2f, 50 + l));
      m.add_tensor(p + n + ".bias", {D}, GGML_TYPE_F32, 0.1f);
    }
    for (const char* n : {"attn_q", "attn_k", "attn_v", "attn_o", "cross_q", "cross_k", "cross_v", "cross_o"}) {
      m.add_tensor(p + n + ".weight", {D, D}, GGML_TYPE_F32, 0.3f);
      m.add_tensor(p + n + ".bias", {D}, GGML_TYPE_F32, 0.1f);
    }
    m.add_tensor(p + "ffn_up.weight", {D, o.dffn}, GGML_TYPE_F32, 0.3f);
    m.add_tensor(p + "ffn_up.bias", {o.dffn}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(p + "ffn_down.weight", {o.dffn, D}, GGML_TYPE_F32, 0.3f);
    m.add_tensor(p + "ffn_down.bias", {D}, GGML_TYPE_F32, 0.1f);
  }
  return m;
}

// A decoder that writes `chain` after the prompt whatever the audio, then the
// end of text: one-hot embeddings, no positions, every layer's outputs zero,
// so the last row is the normalised embedding of the last token fed, and the
// head maps each token to its successor by a wide margin.
GgufModel scripted(const Opt& o, const std::vector<int32_t>& chain, bool end) {
  GgufModel m = model(o);
  const int64_t D = o.D, V = kVocab;
  std::vector<float> emb(static_cast<size_t>(D * V), 0.0f);
  // Token t lights unit t of its own row, which needs o.D to be at least kVocab, or the index runs
  // past the table. At D = 80 the units 64 to 79 stay dark, and the probe test takes the last of
  // them.
  for (int64_t t = 0; t < V; ++t) emb[static_cast<size_t>(t * D + t)] = 1.0f;
  m.add_tensor("dec.emb.weight", {D, V}, GGML_TYPE_F32, emb);
  m.add_tensor("dec.pos.weight", {D, o.max_ctx}, GGML_TYPE_F32, zeros(D * o.max_ctx));
  for (const char* n : {"dec.emb_ln", "dec.out_ln"}) {
    m.add_tensor(std::string(n) + ".weight", {D}, GGML_TYPE_F32, ones(D));
    m.add_tensor(std::string(n) + ".bias", {D}, GGML_TYPE_F32, zeros(D));
  }
  for (uint32_t l = 0; l < o.dec_layers; ++l) {
    const std::string p = "dec.blk." + std::to_string(l) + ".";
    // Zero output weights and biases cancel what the attention adds to the stream, while the
    // random queries, keys and values remain, so there are still real cross attention weights to
    // record and time tokens by.
    for (const char* n : {"attn_o", "cross_o"}) {
      m.add_tensor(p + n + ".weight", {D, D}, GGML_TYPE_F32, zeros(D * D));
      m.add_tensor(p + n + ".bias", {D}, GGML_TYPE_F32, zeros(D));
    }
    m.add_tensor(p + "ffn_down.weight", {o.dffn, D}, GGML_TYPE_F32, zeros(o.dffn * D));
    m.add_tensor(p + "ffn_down.bias", {D}, GGML_TYPE_F32, zeros(D));
  }
  std::vector<float> head(static_cast<size_t>(D * V), 0.0f);
  // Row `to`, column `from`: when the last token fed is `from`, its lit unit raises the logit of
  // `to`. For the chain {34, 35} with `end` the links are 12 to 34, 34 to 35 and 35 to 0.
  auto link = [&](int32_t from, int32_t to) { head[static_cast<size_t>(to * D + from)] = 10.0f; };
  // The chain hangs on <|nodiarize|>, the last token of the default prompt. With diarize set the
  // prompt ends in another id and the script does not start.
  int32_t prev = kNoDiarize;
  // A token can have one successor: two different links out of it would light two rows equally and
  // leave a tie. It may follow itself, as in {kHello, kHello}.
  for (int32_t t : chain) {
    link(prev, t);
    prev = t;
  }
  if (end) link(prev, kEot);
  m.add_tensor("dec.head.weight", {D, V}, GGML_TYPE_F32, head);
  m.add_tensor("dec.head.bias", {V}, GGML_TYPE_F32, zeros(V));
  return m;
}

}  // namespace cohere_test
