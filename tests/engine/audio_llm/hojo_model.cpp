#include "hojo_model.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace hojo_test {

using orvikasr_testkit::GgufModel;

namespace {

std::vector<std::string> vocabulary() {
  std::vector<std::string> v(kVocab);
  for (int i = 0; i < 26; ++i) v[static_cast<size_t>(i)] = std::string(1, static_cast<char>('a' + i));
  v[kSpace] = "\xC4\xA0";
  v[kHelloTok] = "hello";
  v[kWorldTok] = "\xC4\xA0world";
  for (int i = 29; i < kVocab; ++i) v[static_cast<size_t>(i)] = "<x" + std::to_string(i) + ">";
  v[kBos] = "<|im_start|>";
  v[kEos] = "<|im_end|>";
  v[kEot] = "<|endoftext|>";
  return v;
}

std::vector<float> hann(int n) {
  std::vector<float> w(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) w[static_cast<size_t>(i)] = 0.5f - 0.5f * std::cos(2.0f * float(M_PI) * i / n);
  return w;
}

}  // namespace

const orvikasr_testkit::SuccessorChain& chain() {
  static const auto c = orvikasr_testkit::SuccessorChain::plan(kVocab, {kBos, kHelloTok, kWorldTok, kEos});
  return c;
}

// `planned`: the speech embeddings look like the begin token in the chain's
// units (ln_speech's bias), with small values from the audio in the free
// units, so the decoder writes "hello world" after them.
GgufModel hojo_file(bool planned, uint32_t beams) {
  GgufModel m("hojo_asr", 77);
  m.set_u32("hojo_asr.enc.num_mel_bins", kMels).set_u32("hojo_asr.mel.n_fft", kNfft);
  m.set_u32("hojo_asr.enc.encoder_layers", 2).set_u32("hojo_asr.enc.d_model", kEncD);
  m.set_u32("hojo_asr.enc.encoder_attention_heads", 2).set_u32("hojo_asr.enc.encoder_ffn_dim", kEncFfn);
  m.set_u32("hojo_asr.enc.downsample_hidden_size", kConvCh).set_u32("hojo_asr.enc.max_source_positions", 200);
  m.set_u32("hojo_asr.enc.output_dim", kOut).set_u32("hojo_asr.enc.n_window", 50);
  m.set_u32("hojo_asr.enc.n_window_infer", 100);
  m.set_u32("hojo_asr.adapter.num_blocks", 2).set_u32("hojo_asr.adapter.hidden_size", kA);
  m.set_u32("hojo_asr.adapter.linear_units", kUnits).set_u32("hojo_asr.adapter.attention_heads", kAdHeads);
  m.set_u32("hojo_asr.adapter.cnn_module_kernel", kKernel);
  m.set_u32("hojo_asr.llm.hidden_size", kA).set_u32("hojo_asr.llm.num_layers", 2);
  m.set_u32("hojo_asr.llm.num_heads", kLlmHeads).set_u32("hojo_asr.llm.num_kv_heads", 1);
  m.set_u32("hojo_asr.llm.head_dim", kHd).set_u32("hojo_asr.llm.intermediate_size", kInter);
  m.set_u32("hojo_asr.llm.vocab_size", kVocab).set_u32("hojo_asr.bos_token_id", kBos);
  m.set_u32("hojo_asr.eos_token_id", kEos).set_u32("hojo_asr.gen.num_beams", beams);
  m.set_str_array("tokenizer.ggml.tokens", vocabulary());
  m.set_str_array("tokenizer.ggml.merges", {"h e", "l l", "he ll", "hell o"});

  const int n_freq = kNfft / 2 + 1;
  std::vector<float> bank(static_cast<size_t>(n_freq * kMels));
  for (size_t i = 0; i < bank.size(); ++i) bank[i] = 0.05f + 0.01f * static_cast<float>(i % 7);
  m.add_tensor("audio.mel_filters", {n_freq, kMels}, GGML_TYPE_F32, bank);
  m.add_tensor("audio.mel_window", {kNfft}, GGML_TYPE_F32, hann(kNfft));

  m.add_tensor("enc.conv1.weight", {3, 3, 1, kConvCh}, GGML_TYPE_F32, 0.5f);
  m.add_tensor("enc.conv2.weight", {3, 3, kConvCh, kConvCh}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("enc.conv3.weight", {3, 3, kConvCh, kConvCh}, GGML_TYPE_F32, 0.3f);
  for (const char* n : {"enc.conv1.bias", "enc.conv2.bias", "enc.conv3.bias"}) {
    m.add_tensor(n, {kConvCh}, GGML_TYPE_F32, 0.1f);
  }
  m.add_tensor("enc.conv_out.weight", {kConvCh * ((kMels + 7) / 8), kEncD}, GGML_TYPE_F32, 0.3f);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "enc.blk." + std::to_string(l) + ".";
    for (const char* n : {"attn_norm.weight", "ffn_norm.weight"}) m.add_tensor(p + n, {kEncD}, GGML_TYPE_F32, 1.0f);
    for (const char* n : {"attn_norm.bias", "attn.q.bias", "attn.k.bias", "attn.v.bias", "attn.o.bias", "ffn_norm.bias",
                          "ffn.fc2.bias"}) {
      m.add_tensor(p + n, {kEncD}, GGML_TYPE_F32, 0.1f);
    }
    for (const char* n : {"attn.q.weight", "attn.k.weight", "attn.v.weight", "attn.o.weight"}) {
      m.add_tensor(p + n, {kEncD, kEncD}, GGML_TYPE_F32, 0.3f);
    }
    m.add_tensor(p + "ffn.fc1.weight", {kEncD, kEncFfn}, GGML_TYPE_F32, 0.3f);
    m.add_tensor(p + "ffn.fc1.bias", {kEncFfn}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(p + "ffn.fc2.weight", {kEncFfn, kEncD}, GGML_TYPE_F32, 0.3f);
  }
  m.add_tensor("enc.ln_post.weight", {kEncD}, GGML_TYPE_F32, 1.0f);
  m.add_tensor("enc.ln_post.bias", {kEncD}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("enc.proj1.weight", {kEncD, kProj}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("enc.proj1.bias", {kProj}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("enc.proj2.weight", {kProj, kOut}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("enc.proj2.bias", {kOut}, GGML_TYPE_F32, 0.1f);

  m.add_tensor("adapter.embed.proj.weight", {kOut, kA}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("adapter.embed.proj.bias", {kA}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("adapter.pe", {kA, kPeRows}, GGML_TYPE_F32, 0.5f);
  for (int b = 0; b < 2; ++b) {
    const std::string p = "adapter.blk." + std::to_string(b) + ".";
    for (const char* n : {"norm_ff_macaron", "norm_mha", "norm_conv", "norm_ff", "norm_final"}) {
      m.add_tensor(p + n + ".weight", {kA}, GGML_TYPE_F32, 1.0f);
      m.add_tensor(p + n + ".bias", {kA}, GGML_TYPE_F32, 0.1f);
    }
    for (const char* n : {"ff_macaron", "ff"}) {
      m.add_tensor(p + n + ".w1.weight", {kA, kUnits}, GGML_TYPE_F32, 0.2f);
      m.add_tensor(p + n + ".w1.bias", {kUnits}, GGML_TYPE_F32, 0.1f);
      m.add_tensor(p + n + ".w2.weight", {kUnits, kA}, GGML_TYPE_F32, 0.2f);
      m.add_tensor(p + n + ".w2.bias", {kA}, GGML_TYPE_F32, 0.1f);
    }
    for (const char* n : {"attn.q", "attn.k", "attn.v", "attn.o"}) {
      m.add_tensor(p + n + ".weight", {kA, kA}, GGML_TYPE_F32, 0.15f);
      m.add_tensor(p + n + ".bias", {kA}, GGML_TYPE_F32, 0.1f);
    }
    m.add_tensor(p + "attn.pos.weight", {kA, kA}, GGML_TYPE_F32, 0.15f);
    m.add_tensor(p + "attn.pos_bias_u", {kA / kAdHeads, kAdHeads}, GGML_TYPE_F32, 0.3f);
    m.add_tensor(p + "attn.pos_bias_v", {kA / kAdHeads, kAdHeads}, GGML_TYPE_F32, 0.3f);
    m.add_tensor(p + "conv.pw1.weight", {1, kA, 2 * kA}, GGML_TYPE_F32, 0.15f);
    m.add_tensor(p + "conv.pw1.bias", {2 * kA}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(p + "conv.dw.weight", {kKernel, kA}, GGML_TYPE_F32, 0.4f);
    m.add_tensor(p + "conv.dw.bias", {kA}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(p + "conv.norm.scale", {kA}, GGML_TYPE_F32, 1.0f);
    m.add_tensor(p + "conv.norm.shift", {kA}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(p + "conv.pw2.weight", {1, kA, kA}, GGML_TYPE_F32, 0.15f);
    m.add_tensor(p + "conv.pw2.bias", {kA}, GGML_TYPE_F32, 0.1f);
  }
  for (const char* n : {"adapter.embed.norm", "adapter.after_norm", "ln_speech"}) {
    m.add_tensor(std::string(n) + ".weight", {kA}, GGML_TYPE_F32, 1.0f);
    m.add_tensor(std::string(n) + ".bias", {kA}, GGML_TYPE_F32, 0.1f);
  }
  if (planned) {
    std::vector<float> w(kA, 0.0f), b(kA, 0.0f);
    const std::vector<bool> free = chain().free_units(kA);
    for (int64_t i = 0; i < kA; ++i) w[static_cast<size_t>(i)] = free[static_cast<size_t>(i)] ? 0.1f : 0.0f;
    b[static_cast<size_t>(chain().unit(kBos, kA))] = 1.0f;
    m.add_tensor("ln_speech.weight", {kA}, GGML_TYPE_F32, w);
    m.add_tensor("ln_speech.bias", {kA}, GGML_TYPE_F32, b);
  }

  m.add_tensor("llm.embed.weight", {kA, kVocab}, GGML_TYPE_F32, chain().embedding(kA));
  m.add_tensor("llm.lm_head.weight", {kA, kVocab}, GGML_TYPE_F32, chain().head(kA));
  m.add_tensor("llm.final_norm.weight", {kA}, GGML_TYPE_F32, std::vector<float>(kA, 1.0f));
  for (int l = 0; l < 2; ++l) {
    const std::string p = "llm.blk." + std::to_string(l) + ".";
    m.add_tensor(p + "attn_norm.weight", {kA}, GGML_TYPE_F32, std::vector<float>(kA, 1.0f));
    m.add_tensor(p + "ffn_norm.weight", {kA}, GGML_TYPE_F32, std::vector<float>(kA, 1.0f));
    m.add_tensor(p + "attn.q.weight", {kA, kLlmHeads * kHd}, GGML_TYPE_Q8_0, 0.3f);
    m.add_tensor(p + "attn.k.weight", {kA, kHd}, GGML_TYPE_Q8_0, 0.3f);
    m.add_tensor(p + "attn.v.weight", {kA, kHd}, GGML_TYPE_Q8_0, 0.3f);
    m.add_tensor(p + "attn.o.weight", {kLlmHeads * kHd, kA}, GGML_TYPE_F32, 1e-4f);
    m.add_tensor(p + "attn.q_norm.weight", {kHd}, GGML_TYPE_F32, 1.0f);
    m.add_tensor(p + "attn.k_norm.weight", {kHd}, GGML_TYPE_F32, 1.0f);
    m.add_tensor(p + "ffn.gate.weight", {kA, kInter}, GGML_TYPE_F32, 0.3f);
    m.add_tensor(p + "ffn.up.weight", {kA, kInter}, GGML_TYPE_F32, 0.3f);
    m.add_tensor(p + "ffn.down.weight", {kInter, kA}, GGML_TYPE_F32, 1e-4f);
  }
  return m;
}

}  // namespace hojo_test
