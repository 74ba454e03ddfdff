/*
 * Makes inputs and expected values for the audio analysis tests: GGUF models for the tagger and
 * the emotion classifier, a PCM signal, WAV files, and reference results from a Python script. The
 * model builders return the model without writing it, so a caller writes it first and then passes
 * its path to reference(). That function trades raw float files with the script through the work
 * directory.
 */
#include "analysis_fixture.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "engine/kit/speech.hpp"
#include "w2v_model.hpp"

namespace analysis_test {
namespace fs = std::filesystem;

namespace {

// Triangular filters on the HTK mel scale, 0 to 8 kHz: [n_mels, bins] in
// ggml order (bins of one mel row... stored bin-major for the model).
std::vector<float> mel_filters(int n_fft, int n_mels) {
  const int bins = n_fft / 2 + 1;
  auto mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
  auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
  std::vector<double> points(static_cast<size_t>(n_mels) + 2);
  // The n_mels + 2 edges are evenly spaced in mel, not in Hz. Filter m runs from edge m to edge m
  // + 2 and peaks at m + 1, so each filter starts at its lower neighbour's peak.
  for (int i = 0; i < n_mels + 2; ++i) points[i] = hz(mel(8000.0) * i / (n_mels + 1));
  std::vector<float> out(static_cast<size_t>(bins) * n_mels);  // bin-major: out[b * n_mels + m]
  for (int b = 0; b < bins; ++b) {
    // Bin 0 is 0 Hz and the last bin is 8000 Hz, half of the 16 kHz sample rate; with n_fft 512
    // the 257 bins lie 31.25 Hz apart.
    const double f = 8000.0 * b / (bins - 1);
    for (int m = 0; m < n_mels; ++m) {
      const double lo = points[m], mid = points[m + 1], hi = points[m + 2];
      double v = 0.0;
      // The peak belongs to the rising side and gives exactly 1; the filters are not scaled by
      // their width. A filter with no bin strictly between its outer edges stays all zero.
      if (f > lo && f <= mid) v = (f - lo) / (mid - lo);
      else if (f > mid && f < hi) v = (hi - f) / (hi - mid);
      out[static_cast<size_t>(b) * n_mels + m] = static_cast<float>(v);
    }
  }
  return out;
}

}  // namespace

// With an empty head_bias the classifier's bias is filled from one scalar like the other tensors.
// Otherwise the listed classes get their own bias and the rest get other_bias, which lets a test
// steer the scores. Keys index the vector directly, so they must lie in 0 to 526.
orvikasr_testkit::GgufModel tagger_model(const TaggerShape& s, const std::map<int, float>& head_bias,
                                         float other_bias) {
  orvikasr_testkit::GgufModel m("audio-tagger", 57);
  const int64_t D = s.embed, F = s.ffn, P = s.patch, C = 527, n_fft = 512;
  m.set_u32("audio_tagger.sample_rate", 16000)
      .set_u32("audio_tagger.n_fft", n_fft)
      .set_u32("audio_tagger.hop_length", 160)
      .set_u32("audio_tagger.n_mels", static_cast<uint32_t>(s.n_mels))
      .set_u32("audio_tagger.patch_size", static_cast<uint32_t>(P))
      .set_u32("audio_tagger.embedding_length", static_cast<uint32_t>(D))
      .set_u32("audio_tagger.block_count", static_cast<uint32_t>(s.layers))
      .set_u32("audio_tagger.head_count", static_cast<uint32_t>(s.heads))
      .set_u32("audio_tagger.feed_forward_length", static_cast<uint32_t>(F))
      .set_u32("audio_tagger.time_patches", static_cast<uint32_t>(s.time_patches))
      .set_u32("audio_tagger.class_count", static_cast<uint32_t>(C))
      .set_f32("audio_tagger.layer_norm_epsilon", 1e-6f)
      .set_f32("audio_tagger.top_db", 120.0f);
  // ggml's first dimension varies fastest, so {n_mels, bins} matches the bin-major order that
  // mel_filters returns.
  m.add_tensor("mel_filters", {s.n_mels, n_fft / 2 + 1}, GGML_TYPE_F32, mel_filters(static_cast<int>(n_fft), s.n_mels));
  std::vector<float> scale(static_cast<size_t>(s.n_mels));
  for (int i = 0; i < s.n_mels; ++i) scale[i] = 0.03f + 0.001f * static_cast<float>(i);
  m.add_tensor("init_bn.scale", {s.n_mels}, GGML_TYPE_F32, scale).add_tensor("init_bn.shift", {s.n_mels}, GGML_TYPE_F32, 0.5f);
  m.add_tensor("patch_embed.weight", {P, P, 1, D}, GGML_TYPE_F32, 0.1f).add_tensor("patch_embed.bias", {D}, GGML_TYPE_F32, 0.1f);
  // Integer division: 64 mel bands with patches of 16 give 4 frequency positions, so n_mels should
  // be a multiple of the patch size.
  m.add_tensor("time_pos_embed", {s.time_patches, D}, GGML_TYPE_F32, 0.2f)
      .add_tensor("freq_pos_embed", {s.n_mels / s.patch, D}, GGML_TYPE_F32, 0.2f);
  for (int l = 0; l < s.layers; ++l) {
    const std::string b = "blk." + std::to_string(l) + ".";
    m.add_tensor(b + "norm1.weight", {D}, GGML_TYPE_F32, 1.0f).add_tensor(b + "norm1.bias", {D}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(b + "attn_qkv.weight", {D, 3 * D}, GGML_TYPE_F32, 0.3f)
        .add_tensor(b + "attn_qkv.bias", {3 * D}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(b + "attn_out.weight", {D, D}, GGML_TYPE_F32, 0.3f).add_tensor(b + "attn_out.bias", {D}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(b + "norm2.weight", {D}, GGML_TYPE_F32, 1.0f).add_tensor(b + "norm2.bias", {D}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(b + "ffn_up.weight", {D, F}, GGML_TYPE_F32, 0.3f).add_tensor(b + "ffn_up.bias", {F}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(b + "ffn_down.weight", {F, D}, GGML_TYPE_F32, 0.3f).add_tensor(b + "ffn_down.bias", {D}, GGML_TYPE_F32, 0.1f);
  }
  m.add_tensor("norm.weight", {D}, GGML_TYPE_F32, 1.0f).add_tensor("norm.bias", {D}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("head_norm.weight", {D}, GGML_TYPE_F32, 1.0f).add_tensor("head_norm.bias", {D}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("head.weight", {D, C}, GGML_TYPE_F32, 0.3f);
  if (head_bias.empty()) {
    m.add_tensor("head.bias", {C}, GGML_TYPE_F32, 0.5f);
  } else {
    std::vector<float> bias(static_cast<size_t>(C), other_bias);
    for (const auto& [k, v] : head_bias) bias[static_cast<size_t>(k)] = v;
    m.add_tensor("head.bias", {C}, GGML_TYPE_F32, bias);
  }
  return m;
}

// A negative planned leaves the bias to the scalar fill. A value from 0 to 3 gives that label a
// bias of 8 against -8 for the others, a head start of 16 that the weighted input would have to
// overcome to change the winner.
orvikasr_testkit::GgufModel emotion_model(int planned) {
  w2v_test::Options o;
  o.vocab = 16;  // the projector's width
  o.tokens = false;
  o.stable = 0;  // post-norm layers, as in the base encoder
  auto m = w2v_test::model(o);
  m.set_str_array("emotion.labels", kEmotionLabels);
  m.add_tensor("emotion.classifier.weight", {o.vocab, 4}, GGML_TYPE_F32, 0.5f);
  if (planned < 0) {
    m.add_tensor("emotion.classifier.bias", {4}, GGML_TYPE_F32, 0.2f);
  } else {
    std::vector<float> bias(4, -8.0f);
    bias[static_cast<size_t>(planned)] = 8.0f;
    m.add_tensor("emotion.classifier.bias", {4}, GGML_TYPE_F32, bias);
  }
  return m;
}

std::vector<float> speech_with_tone(const fs::path& work) {
  std::vector<float> pcm = orvikasr_testkit::espeak_pcm("hello world", work, 0.5, 0.5);
  // One second of a 1 kHz tone at 16 kHz follows the speech, then the resize below appends half a
  // second of silence.
  for (int i = 0; i < 16000; ++i) pcm.push_back(0.5f * std::sin(2.0f * 3.14159265f * 1000.0f * i / 16000.0f));
  pcm.resize(pcm.size() + 8000, 0.0f);
  return pcm;
}

void write_wav16(const fs::path& path, const std::vector<float>& pcm, int rate) {
  std::ofstream out(path, std::ios::binary);
  // Integers go out in the host's byte order, and RIFF wants little-endian, so the header is right
  // only on a little-endian machine.
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto data = static_cast<std::uint32_t>(pcm.size() * 2);
  out.write("RIFF", 4);
  // The RIFF size leaves out its own 8 leading bytes: 36 header bytes plus the samples, so 16000
  // samples give 32000 data bytes and a size of 32036.
  u32(36 + data);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(static_cast<std::uint32_t>(rate));
  u32(static_cast<std::uint32_t>(rate * 2));
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(data);
  for (float v : pcm) {
    // Clamping before scaling keeps loud samples from wrapping around in 16 bits; 1.0 becomes
    // 32767 and -1.0 becomes -32767.
    const auto s = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
    out.write(reinterpret_cast<const char*>(&s), 2);
  }
}

std::vector<float> reference(const std::string& kind, const fs::path& model, const std::vector<float>& pcm,
                             const fs::path& work) {
  const fs::path in = work / "reference_in.f32", out = work / "reference_out.f32";
  {
    // The inner scope closes the stream, so all samples are flushed to the file before the script
    // opens it.
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * sizeof(float)));
  }
  const std::string cmd = "/usr/bin/python3 '" AUDIO_ANALYSIS_TEST_DIR "/reference_models.py' " + kind + " '" +
                          model.string() + "' '" + in.string() + "' '" + out.string() + "'";
  // The call blocks until the script ends. A nonzero status gives an empty vector, so a test
  // should check for that before comparing values.
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream f(out, std::ios::binary);
  // The output has no length header; floats are read until the file ends, and an incomplete last
  // one is dropped.
  std::vector<float> values;
  float v = 0;
  while (f.read(reinterpret_cast<char*>(&v), sizeof v)) values.push_back(v);
  return values;
}

}  // namespace analysis_test
