/*
 * Builds the small GGUF model that the Dolphin tests load, edit or run. model() writes the sizes
 * and token ids as keys and then the tensors, with both taken from the same Dims, so keys and
 * tensor shapes agree until a caller changes one of them. The decoder's position table and output
 * rows are filled by hand on top of random values, which gives decoding a predictable start.
 * Callers may still drop, reshape or replace tensors in the returned object before writing it to
 * disk.
 */
#include "dolphin_models.hpp"

#include <random>

namespace dolphin_test {

using orvikasr_testkit::GgufModel;

// A token's id is its index here, so the order must match the id keys written by model() and the
// literal ids in the tests.
const std::vector<std::string>& fixed_pieces() {
  static const std::vector<std::string> kPieces = {"<blank>", "<unk>", "<sos>",          "<eos>", "<asr>", "<notimestamp>",
                                                   "<zh>",    "<CN>",  "\xE2\x96\x81ni", "hao",   "<en>",  "<US>"};
  return kPieces;
}

GgufModel model(const Dims& x) {
  const int64_t kMels = x.n_mels, kD = x.d, kU = x.units, kKc = x.kc, kKm = x.km, kC = x.channels;
  const int64_t kPe = x.enc_pe, kPd = x.dec_pe, kFe = x.enc_ffn, kFd = x.dec_ffn;
  std::vector<std::string> pieces = fixed_pieces();
  // Extra pieces follow the fixed twelve, so the first gets id 12 and the fixed ids stay put; 20
  // extras give a vocabulary of 32.
  for (int32_t i = 0; i < x.extra_pieces; ++i) pieces.push_back("\xE2\x96\x81w" + std::to_string(i));
  const int64_t kV = static_cast<int64_t>(pieces.size());
  const ggml_type mt = x.matrix;
  GgufModel m("dolphin", x.seed);
  m.set_u32("dolphin.n_mels", x.n_mels).set_u32("dolphin.d_model", x.d).set_u32("dolphin.enc_heads", x.enc_heads);
  m.set_u32("dolphin.enc_layers", x.enc_layers).set_u32("dolphin.enc_ffn", x.enc_ffn).set_u32("dolphin.cgmlp_units", x.units);
  m.set_u32("dolphin.cgmlp_kernel", x.kc).set_u32("dolphin.merge_kernel", x.km).set_u32("dolphin.dec_heads", x.dec_heads);
  m.set_u32("dolphin.dec_layers", x.dec_layers).set_u32("dolphin.dec_ffn", x.dec_ffn);
  m.set_u32("dolphin.vocab", static_cast<uint32_t>(kV));
  m.set_u32("dolphin.blank_id", 0).set_u32("dolphin.sos_id", 2).set_u32("dolphin.eos_id", 3);
  m.set_u32("dolphin.asr_id", 4).set_u32("dolphin.notimestamp_id", 5).set_bool("dolphin.causal", true);
  m.set_str_array("tokenizer.ggml.tokens", pieces);
  std::vector<float> istd(static_cast<size_t>(kMels));
  for (int64_t i = 0; i < kMels; ++i) istd[static_cast<size_t>(i)] = 0.5f + 0.03f * static_cast<float>(i % 16);
  m.add_tensor("enc.cmvn.mean", {kMels}, GGML_TYPE_F32, 0.5f);
  m.add_tensor("enc.cmvn.istd", {kMels}, GGML_TYPE_F32, istd);
  m.add_tensor("enc.sub.conv0.weight", {3, 3, 1, kC}, GGML_TYPE_F32, 0.4f);
  m.add_tensor("enc.sub.conv0.bias", {kC}, GGML_TYPE_F32, 0.2f);
  m.add_tensor("enc.sub.conv1.weight", {3, 3, kC, kC}, GGML_TYPE_F32, 0.4f);
  m.add_tensor("enc.sub.conv1.bias", {kC}, GGML_TYPE_F32, 0.2f);
  // Mel bins left after two convolutions of kernel 3 and stride 2 without padding: 16 becomes 7,
  // then 3. With 2 channels the projection below takes 6 inputs.
  const int64_t fp = ((kMels - 3) / 2 + 1 - 3) / 2 + 1;
  m.add_tensor("enc.sub.out.weight", {kC * fp, kD}, mt, 0.4f);
  m.add_tensor("enc.sub.out.bias", {kD}, GGML_TYPE_F32, 0.2f);
  m.add_tensor("enc.pe", {kD, kPe}, GGML_TYPE_F32, 0.5f);
  m.add_tensor("enc.norm_out.weight", {kD}).add_tensor("enc.norm_out.bias", {kD}, GGML_TYPE_F32, 0.2f);
  m.add_tensor("ctc.weight", {kD, kV}, mt, 0.8f).add_tensor("ctc.bias", {kV}, GGML_TYPE_F32, 0.5f);
  m.add_tensor("dec.embed.weight", {kD, kV}, mt, 0.1f);
  std::vector<float> pe(static_cast<size_t>(kD * kPd));
  // One generator fills the position table first and the output rows after it, so another table
  // size also changes the output weights.
  std::mt19937 rng(x.seed);
  std::uniform_real_distribution<float> small(-0.05f, 0.05f);
  for (float& v : pe) v = small(rng);
  // Set after the random fill, which would otherwise overwrite it. 40 stands far above the
  // surrounding values of at most 0.05 in size. Needs at least two rows and a width of two.
  pe[0] = 40.0f;                            // row 0, unit 0
  pe[static_cast<size_t>(kD) + 1] = 40.0f;  // row 1, unit 1
  m.add_tensor("dec.pe", {kD, kPd}, GGML_TYPE_F32, pe);
  // Weight one and bias zero keep this norm from rescaling or shifting the planted units before
  // the output rows read them.
  m.add_tensor("dec.norm_out.weight", {kD}, GGML_TYPE_F32, std::vector<float>(static_cast<size_t>(kD), 1.0f));
  m.add_tensor("dec.norm_out.bias", {kD}, GGML_TYPE_F32, std::vector<float>(static_cast<size_t>(kD), 0.0f));
  std::vector<float> out(static_cast<size_t>(kD * kV));
  for (float& v : out) v = small(rng);
  // Row n starts at n * kD, so at width 8 these are entries 48 and 57. The table stays F32
  // whatever the matrix type, which keeps the planted weights exact.
  out[static_cast<size_t>(6 * kD + 0)] = 12.0f;
  out[static_cast<size_t>(7 * kD + 1)] = 12.0f;
  m.add_tensor("dec.out.weight", {kD, kV}, GGML_TYPE_F32, out);
  m.add_tensor("dec.out.bias", {kV}, GGML_TYPE_F32, 0.1f);
  for (int32_t l = 0; l < x.enc_layers; ++l) {
    const std::string p = "enc.blk." + std::to_string(l) + ".";
    auto norm = [&](const std::string& n, int64_t w) {
      m.add_tensor(p + n + ".weight", {w}).add_tensor(p + n + ".bias", {w}, GGML_TYPE_F32, 0.3f);
    };
    auto lin = [&](const std::string& n, int64_t a, int64_t b) {
      m.add_tensor(p + n + ".weight", {a, b}, mt, 0.4f).add_tensor(p + n + ".bias", {b}, GGML_TYPE_F32, 0.2f);
    };
    norm("norm_ff_macaron", kD);
    lin("ffm.w1", kD, kFe);
    lin("ffm.w2", kFe, kD);
    norm("norm_mha", kD);
    lin("attn.q", kD, kD);
    lin("attn.k", kD, kD);
    lin("attn.v", kD, kD);
    lin("attn.o", kD, kD);
    m.add_tensor(p + "attn.pos.weight", {kD, kD}, mt, 0.4f);
    m.add_tensor(p + "attn.pos_bias_u", {kD}, GGML_TYPE_F32, 0.3f);
    m.add_tensor(p + "attn.pos_bias_v", {kD}, GGML_TYPE_F32, 0.3f);
    norm("norm_mlp", kD);
    lin("cgmlp.proj1", kD, kU);
    // The gate works on half the units, so units must be even: 8 leaves 4 channels for the norm,
    // the convolution and the input of proj2.
    norm("cgmlp.csgu_norm", kU / 2);
    m.add_tensor(p + "cgmlp.csgu_conv.weight", {kKc, kU / 2}, GGML_TYPE_F32, 0.5f);
    m.add_tensor(p + "cgmlp.csgu_conv.bias", {kU / 2}, GGML_TYPE_F32, 0.2f);
    lin("cgmlp.proj2", kU / 2, kD);
    // Covers both branches side by side, 16 channels at width 8, which merge_proj brings back to
    // the model width.
    m.add_tensor(p + "merge_conv.weight", {kKm, 2 * kD}, GGML_TYPE_F32, 0.5f);
    m.add_tensor(p + "merge_conv.bias", {2 * kD}, GGML_TYPE_F32, 0.2f);
    lin("merge_proj", 2 * kD, kD);
    norm("norm_ff", kD);
    lin("ff.w1", kD, kFe);
    lin("ff.w2", kFe, kD);
    norm("norm_final", kD);
  }
  for (int32_t l = 0; l < x.dec_layers; ++l) {
    const std::string p = "dec.blk." + std::to_string(l) + ".";
    auto norm = [&](const std::string& n) {
      m.add_tensor(p + n + ".weight", {kD}).add_tensor(p + n + ".bias", {kD}, GGML_TYPE_F32, 0.1f);
    };
    auto lin = [&](const std::string& n, int64_t a, int64_t b) {
      m.add_tensor(p + n + ".weight", {a, b}, mt, 0.3f).add_tensor(p + n + ".bias", {b}, GGML_TYPE_F32, 0.05f);
    };
    norm("norm1");
    for (const char* w : {"q", "k", "v", "o"}) lin(std::string("self_attn.") + w, kD, kD);
    norm("norm2");
    for (const char* w : {"q", "k", "v", "o"}) lin(std::string("src_attn.") + w, kD, kD);
    norm("norm3");
    lin("ff.w1", kD, kFd);
    lin("ff.w2", kFd, kD);
  }
  return m;
}

}  // namespace dolphin_test
