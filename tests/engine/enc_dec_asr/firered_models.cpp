/*
 * Builds a small but complete FireRed model in memory from a Plan and returns it for the caller to
 * edit or write to disk. The metadata is set first, and its dimensions must agree with the shapes
 * of the encoder, decoder and CTC tensors added after it. Most tensors are filler, while the
 * decoder's embedding and output matrices are filled by hand so that decoding walks the successors
 * listed in the plan. The chain function supplies a ready plan that callers use as it is or alter
 * before building.
 */
#include "firered_models.hpp"

#include <random>
#include <string>

namespace firered_test {

using orvikasr_testkit::GgufModel;

GgufModel model(const Plan& p, uint32_t seed) {
  const int64_t kD = p.d, kV = p.vocab, kI = p.inner;
  const ggml_type mt = p.matrix;
  // Relative offsets run from -(pe_maxlen - 1) to pe_maxlen - 1, so the default of 40 needs 79
  // rows; a positive pe_rows overrides the count.
  const int64_t pe_rows = p.pe_rows > 0 ? p.pe_rows : 2 * static_cast<int64_t>(p.pe_maxlen) - 1;
  GgufModel m("firered-asr", seed);
  m.set_u32("firered.d_model", static_cast<uint32_t>(kD)).set_u32("firered.n_head", static_cast<uint32_t>(p.heads)).set_u32("firered.d_inner", static_cast<uint32_t>(kI));
  m.set_u32("firered.n_layers_enc", p.enc_layers).set_u32("firered.n_layers_dec", p.dec_layers);
  m.set_u32("firered.idim", 80).set_u32("firered.odim", static_cast<uint32_t>(kV)).set_u32("firered.kernel_size", 3);
  m.set_u32("firered.pe_maxlen", static_cast<uint32_t>(p.pe_maxlen)).set_u32("firered.sos_id", kSos).set_u32("firered.eos_id", kEos);
  m.set_u32("firered.blank_id", 0).set_u32("firered.pad_id", 2);
  std::vector<std::string> pieces;
  for (int32_t i = 0; i < kV; ++i) pieces.push_back("\xE2\x96\x81t" + std::to_string(i));
  m.set_str_array("tokenizer.ggml.tokens", pieces);
  m.add_tensor("cmvn.mean", {80}, GGML_TYPE_F32, 0.5f);
  m.add_tensor("cmvn.std", {80}, GGML_TYPE_F32, std::vector<float>(80, 2.0f));
  m.add_tensor("enc.preproc.conv.0.weight", {3, 3, 1, 32}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("enc.preproc.conv.0.bias", {32}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("enc.preproc.conv.2.weight", {3, 3, 32, 32}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("enc.preproc.conv.2.bias", {32}, GGML_TYPE_F32, 0.1f);
  // 608 is 32 channels times 19, and 19 is what 80 bins leave after two unpadded width-3
  // convolutions of stride 2 (80, 39, 19).
  m.add_tensor("enc.preproc.out.weight", {608, kD}, mt, 0.05f);
  m.add_tensor("enc.preproc.out.bias", {kD}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("enc.pe.pe", {kD, pe_rows}, GGML_TYPE_F32, 0.5f);
  for (int32_t l = 0; l < p.enc_layers; ++l) {
    const std::string e = "enc." + std::to_string(l) + ".";
    for (const char* f : {"ffn1", "ffn2"}) {
      m.add_tensor(e + f + ".net.0.weight", {kD}).add_tensor(e + f + ".net.0.bias", {kD}, GGML_TYPE_F32, 0.2f);
      m.add_tensor(e + f + ".net.1.weight", {kD, kI}, mt, 0.4f).add_tensor(e + f + ".net.1.bias", {kI});
      m.add_tensor(e + f + ".net.4.weight", {kI, kD}, mt, 0.4f).add_tensor(e + f + ".net.4.bias", {kD});
    }
    for (const char* n : {"ln_q", "ln_k", "ln_v"}) {
      m.add_tensor(e + "mhsa." + n + ".weight", {kD}).add_tensor(e + "mhsa." + n + ".bias", {kD}, GGML_TYPE_F32, 0.2f);
    }
    for (const char* n : {"w_qs", "w_ks", "w_vs", "fc", "lin_pos"}) {
      m.add_tensor(e + "mhsa." + n + ".weight", {kD, kD}, mt, 0.5f);
    }
    m.add_tensor(e + "mhsa.pos_bias_u", {kD}, GGML_TYPE_F32, 0.3f).add_tensor(e + "mhsa.pos_bias_v", {kD}, GGML_TYPE_F32, 0.3f);
    m.add_tensor(e + "conv.pre_ln.weight", {kD}).add_tensor(e + "conv.pre_ln.bias", {kD}, GGML_TYPE_F32, 0.2f);
    m.add_tensor(e + "conv.pw1.weight", {kD, 2 * kD}, mt, 0.4f);
    // The kernel length 3 has to match firered.kernel_size above.
    m.add_tensor(e + "conv.dw.weight", {3, kD}, GGML_TYPE_F32, 0.5f);
    m.add_tensor(e + "conv.bn.weight", {kD}).add_tensor(e + "conv.bn.bias", {kD}, GGML_TYPE_F32, 0.2f);
    m.add_tensor(e + "conv.pw2.weight", {kD, kD}, mt, 0.4f);
    m.add_tensor(e + "ln.weight", {kD}).add_tensor(e + "ln.bias", {kD}, GGML_TYPE_F32, 0.2f);
  }
  std::vector<float> emb(static_cast<size_t>(kD * kV), 0.0f), prj(static_cast<size_t>(kD * kV), 0.0f);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> small(-0.02f, 0.02f);
  for (float& v : emb) v = small(rng);
  for (float& v : prj) v = small(rng);
  // Each planted token takes the next free unit, in token order, so a plan may plant at most p.d
  // tokens. The default chain plants seven and uses units 0 to 6 of 8.
  int32_t slot = 0;
  for (int32_t t = 0; t < static_cast<int32_t>(p.next.size()); ++t) {
    if (p.next[static_cast<size_t>(t)] < 0) continue;
    // Row t starts at t * kD. With d = 8, sos (3) planted before 10 takes unit 0, which sets
    // emb[24] to 1 and prj[80] to 10, far above the 0.02 noise.
    emb[static_cast<size_t>(t * kD + slot)] = 1.0f;
    prj[static_cast<size_t>(p.next[static_cast<size_t>(t)] * kD + slot)] = 10.0f;
    ++slot;
  }
  m.add_tensor("dec.emb.weight", {kD, kV}, mt, emb);
  m.add_tensor("dec.pe.pe", {kD, p.dec_pe}, GGML_TYPE_F32, 0.01f);
  // Exact ones and zeros keep the final norm from rescaling or shifting single units, so the
  // planted one reaches dec.prj intact.
  m.add_tensor("dec.norm_out.weight", {kD}, GGML_TYPE_F32, std::vector<float>(static_cast<size_t>(kD), 1.0f));
  m.add_tensor("dec.norm_out.bias", {kD}, GGML_TYPE_F32, std::vector<float>(static_cast<size_t>(kD), 0.0f));
  m.add_tensor("dec.prj.weight", {kD, kV}, mt, prj);
  for (int32_t l = 0; l < p.dec_layers; ++l) {
    const std::string e = "dec." + std::to_string(l) + ".";
    for (const char* n : {"sattn_norm", "xattn_norm", "mlp_norm"}) {
      m.add_tensor(e + n + ".weight", {kD}).add_tensor(e + n + ".bias", {kD}, GGML_TYPE_F32, 0.1f);
    }
    for (const char* a : {"sattn", "xattn"}) {
      for (const char* n : {"w_qs", "w_vs", "fc"}) {
        m.add_tensor(e + a + "." + n + ".weight", {kD, kD}, mt, 0.05f);
        m.add_tensor(e + a + "." + n + ".bias", {kD}, GGML_TYPE_F32, 0.02f);
      }
      m.add_tensor(e + a + ".w_ks.weight", {kD, kD}, mt, 0.5f);
    }
    m.add_tensor(e + "mlp.w_1.weight", {kD, kI}, mt, 0.05f).add_tensor(e + "mlp.w_1.bias", {kI}, GGML_TYPE_F32, 0.02f);
    m.add_tensor(e + "mlp.w_2.weight", {kI, kD}, mt, 0.05f).add_tensor(e + "mlp.w_2.bias", {kD}, GGML_TYPE_F32, 0.02f);
  }
  std::vector<float> ctc_b(static_cast<size_t>(kV), 0.0f);
  // The bias of 50 outweighs the small weights on every frame. With a negative ctc_token all
  // biases stay zero and the encoder output decides.
  if (p.ctc_token >= 0) ctc_b[static_cast<size_t>(p.ctc_token)] = 50.0f;
  m.add_tensor("ctc.weight", {kD, kV}, mt, 0.1f).add_tensor("ctc.bias", {kV}, GGML_TYPE_F32, ctc_b);
  return m;
}

// sos -> 10 -> 11 -> ... -> 15 -> eos.
Plan chain() {
  Plan p;
  // Twenty entries cover ids 0 to 19; those left at -1 get no unit in model().
  p.next.assign(20, -1);
  p.next[kSos] = 10;
  for (int32_t t = 10; t < 15; ++t) p.next[static_cast<size_t>(t)] = t + 1;
  p.next[15] = kEos;
  // Token 20 is outside the chain, so its text in a transcript can only come from the CTC head.
  p.ctc_token = 20;
  return p;
}

}  // namespace firered_test
