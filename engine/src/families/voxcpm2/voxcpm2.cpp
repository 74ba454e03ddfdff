// The VoxCPM2 loader: full mode (language models, local encoder and
// diffusion transformer, host KV caches, a GPU weight mirror when the GPU's
// memory is not host memory) and the AudioVAE-only mode with its
// architecture and layout checks.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "core/files/frame_store.h"
#include "core/files/host_weights.h"
#include "core/files/key_checks.h"
#include "core/runtime/env.h"
#include "families/voxcpm2/voxcpm2_tables.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace orvikasr::voxcpm2 {

using namespace core_frame::table_words;

namespace {
constexpr const char* kTag = "voxcpm2";
// Upper bound of 65536 for the width keys below. It is a double because the same range() calls
// also take fractional bounds such as those of rope_theta.
constexpr double kDim = 1 << 16;

}  // namespace

// The force-scalar switch of the synthesis code, read once per process.
bool force_scalar() {
  // A function-local static is initialised once, even with several threads, so changing the
  // environment variable after the first call has no effect. load() makes that call at its end to
  // fix the value at load time.
  static const bool on = orvikasr_env::get_flag("ORVIKASR_VOXCPM2_FORCE_SCALAR", nullptr);
  return on;
}

// Ties GGUF metadata keys to Hparams members with their accepted ranges. The layer counts start at
// 0, so a part may be empty, while widths and head counts start at 1 because they serve as factors
// and divisors. The upper bounds also keep later products small: 1024 heads of 4096 give 4194304.
// voxcpm2.patch_size is not here because its default depends on patch_frames; load() reads it in a
// second pass.
const std::vector<KeyRow<Hparams>>& key_table() {
  using H = Hparams;
  static const std::vector<KeyRow<H>> rows = {
      {"voxcpm2.tslm.n_layers", &H::tslm_layers, range(0, 1024)},
      {"voxcpm2.tslm.d_model", &H::tslm_d, range(1, kDim)},
      {"voxcpm2.tslm.n_heads", &H::tslm_heads, range(1, 1024)},
      {"voxcpm2.tslm.n_kv_heads", &H::tslm_kv, range(1, 1024)},
      {"voxcpm2.tslm.head_dim", &H::tslm_hd, range(1, 4096)},
      {"voxcpm2.tslm.ff_dim", &H::tslm_ff, range(1, 1 << 18)},
      {"voxcpm2.tslm.max_pos", &H::tslm_max_pos, range(1, 1 << 24)},
      {"voxcpm2.tslm.rope_theta", &H::tslm_rope_theta, range(1e-3, 1e12)},
      {"voxcpm2.tslm.rms_norm_eps", &H::tslm_eps, range(1e-12, 1.0)},
      {"voxcpm2.ralm.n_layers", &H::ralm_layers, range(0, 1024)},
      {"voxcpm2.ralm.d_model", &H::ralm_d, range(1, kDim)},
      {"voxcpm2.ralm.n_heads", &H::ralm_heads, range(1, 1024)},
      {"voxcpm2.ralm.n_kv_heads", &H::ralm_kv, range(1, 1024)},
      {"voxcpm2.ralm.head_dim", &H::ralm_hd, range(1, 4096)},
      {"voxcpm2.ralm.ff_dim", &H::ralm_ff, range(1, 1 << 18)},
      {"voxcpm2.locenc.n_layers", &H::enc_layers, range(0, 1024)},
      {"voxcpm2.locenc.d_model", &H::enc_d, range(1, kDim)},
      {"voxcpm2.locenc.n_heads", &H::enc_heads, range(1, 1024)},
      {"voxcpm2.locenc.n_kv_heads", &H::enc_kv, range(1, 1024)},
      {"voxcpm2.locenc.head_dim", &H::enc_hd, range(1, 4096)},
      {"voxcpm2.locenc.ff_dim", &H::enc_ff, range(1, 1 << 18)},
      {"voxcpm2.locdit.n_layers", &H::dit_layers, range(0, 1024)},
      {"voxcpm2.locdit.d_model", &H::dit_d, range(1, kDim)},
      {"voxcpm2.locdit.n_heads", &H::dit_heads, range(1, 1024)},
      {"voxcpm2.locdit.n_kv_heads", &H::dit_kv, range(1, 1024)},
      {"voxcpm2.locdit.head_dim", &H::dit_hd, range(1, 4096)},
      {"voxcpm2.locdit.ff_dim", &H::dit_ff, range(1, 1 << 18)},
      {"tokenizer.n_vocab", &H::n_vocab, range(0, 1 << 21)},
      {"voxcpm2.audio_start_token", &H::audio_start},
      {"voxcpm2.audio_end_token", &H::audio_end},
      {"voxcpm2.ref_audio_start_token", &H::ref_audio_start},
      {"voxcpm2.ref_audio_end_token", &H::ref_audio_end},
      {"voxcpm2.patch_frames", &H::patch_frames, range(1, 4096)},
      {"voxcpm2.vae.patch_dim", &H::vae_patch_dim, range(1, kDim)},
      {"voxcpm2.vae.encoder_dim", &H::vae_encoder_dim, range(1, kDim)},
      {"voxcpm2.vae.latent_dim", &H::vae_latent_dim, range(1, kDim)},
      {"voxcpm2.vae.sample_rate", &H::vae_sample_rate, range(1, 1 << 20)},
      {"tokenizer.ggml.tokens", &H::tokens, range(0, 1 << 22)},
      {"tokenizer.ggml.merges", &H::merges, range(0, 1 << 22)},
  };
  return rows;
}

// Ties the tensors that occur once per model to Globals members. A missing kReported tensor is
// named and the load goes on; kOpt marks those a file may lack, so code using such a member has to
// test it for null. The first row must stay a tensor of the full model, since load() passes its
// name to holds_model.
const std::vector<TensorRow<Globals>>& global_table() {
  using G = Globals;
  static const std::vector<TensorRow<G>> rows = {
      {"tslm.token_embd.weight", &G::tslm_embd, kReported},
      {"tslm.output_norm.weight", &G::tslm_norm, kReported, 0, kVec},
      {"tslm.rope_short_factors", &G::rope_short, kOpt, 0, kVec},
      {"tslm.rope_long_factors", &G::rope_long, kOpt, 0, kVec},
      {"ralm.output_norm.weight", &G::ralm_norm, kReported, 0, kVec},
      {"fsq.in_proj.weight", &G::fsq_in_w, kReported},
      {"fsq.in_proj.bias", &G::fsq_in_b, kReported, 0, kVec},
      {"fsq.out_proj.weight", &G::fsq_out_w, kReported},
      {"fsq.out_proj.bias", &G::fsq_out_b, kReported, 0, kVec},
      {"locenc.cls_token", &G::enc_cls, kOpt, 0, kHost},
      {"locenc.in_proj.weight", &G::enc_in_w, kReported},
      {"locenc.in_proj.bias", &G::enc_in_b, kReported, 0, kVec},
      {"locenc.output_norm.weight", &G::enc_norm, kOpt, 0, kVec},
      {"locdit.in_proj.weight", &G::dit_in_w, kReported},
      {"locdit.in_proj.bias", &G::dit_in_b, kReported, 0, kVec},
      {"locdit.cond_proj.weight", &G::dit_cond_w, kReported},
      {"locdit.cond_proj.bias", &G::dit_cond_b, kReported, 0, kVec},
      {"locdit.time_mlp.0.weight", &G::t_mlp0_w, kReported},
      {"locdit.time_mlp.0.bias", &G::t_mlp0_b, kReported, 0, kVec},
      {"locdit.time_mlp.1.weight", &G::t_mlp1_w, kReported},
      {"locdit.time_mlp.1.bias", &G::t_mlp1_b, kReported, 0, kVec},
      {"locdit.dt_mlp.0.weight", &G::dt_mlp0_w, kReported},
      {"locdit.dt_mlp.0.bias", &G::dt_mlp0_b, kReported, 0, kVec},
      {"locdit.dt_mlp.1.weight", &G::dt_mlp1_w, kReported},
      {"locdit.dt_mlp.1.bias", &G::dt_mlp1_b, kReported, 0, kVec},
      {"locdit.output_norm.weight", &G::dit_norm, kOpt, 0, kVec},
      {"locdit.out_proj.weight", &G::dit_out_w, kReported},
      {"locdit.out_proj.bias", &G::dit_out_b, kReported, 0, kVec},
      {"proj.enc_to_lm.weight", &G::enc_to_lm_w, kOpt},
      {"proj.enc_to_lm.bias", &G::enc_to_lm_b, kOpt, 0, kVec},
      {"proj.lm_to_dit.weight", &G::lm_to_dit_w, kOpt},
      {"proj.lm_to_dit.bias", &G::lm_to_dit_b, kOpt, 0, kVec},
      {"proj.res_to_dit.weight", &G::res_to_dit_w, kOpt},
      {"proj.res_to_dit.bias", &G::res_to_dit_b, kOpt, 0, kVec},
      {"proj.fusion.weight", &G::fusion_w, kOpt},
      {"proj.fusion.bias", &G::fusion_b, kOpt, 0, kVec},
      {"stop.proj.weight", &G::stop_proj_w, kOpt},
      {"stop.proj.bias", &G::stop_proj_b, kOpt, 0, kVec},
      {"stop.head.weight", &G::stop_head_w, kOpt},
      {"vae.dec.layer.0.weight_v", &G::vae_dec0_v, kOpt, 0, kConv},
      {"vae.dec.layer.0.bias", &G::vae_dec0_b, kOpt, 0, kVec},
      {"vae.dec.layer.9.weight_v", &G::vae_dec9_v, kOpt, 0, kConv},
      {"vae.dec.layer.9.bias", &G::vae_dec9_b, kOpt, 0, kVec},
      {"vae.dec.layer.8.alpha", &G::vae_dec8_alpha, kOpt, 0, kVec},
      {"vae.dec.sr_cond.2.scale_embed", &G::vae_sr2_scale, kOpt, 0, kVec},
      {"vae.dec.sr_cond.2.bias_embed", &G::vae_sr2_bias, kOpt, 0, kVec},
  };
  return rows;
}

// Builds the nine-row table of one transformer part on first request and returns the cached one
// afterwards. References into a std::map stay valid when other parts are added, so callers may
// hold the result. The part name becomes the prefix: "tslm" gives "tslm.blk.%u.attn_q.weight",
// with %u standing for the layer index.
const std::vector<TensorRow<Layer>>& layer_table(const char* part) {
  static std::map<std::string, std::vector<std::string>> names;
  static std::map<std::string, std::vector<TensorRow<Layer>>> tables;
  std::vector<TensorRow<Layer>>& t = tables[part];
  if (t.empty()) {
    const bool local = std::strcmp(part, "locenc") == 0 || std::strcmp(part, "locdit") == 0;
    // The rows below are given c_str() pointers into these strings, so the strings live in a
    // static map beside the tables. Dropping or changing them later would leave dangling names.
    std::vector<std::string>& n = names[part];
    const std::string p = std::string(part) + ".blk.%u.";
    struct Row {
      const char* suffix;
      ggml_tensor* Layer::*member;
      TensorUse use;
    };
    const std::vector<Row> lm = {
        {"attn_norm.weight", &Layer::attn_norm, kVec},          {"attn_q.weight", &Layer::wq, kMat},
        {"attn_k.weight", &Layer::wk, kMat},      {"attn_v.weight", &Layer::wv, kMat},
        {"attn_output.weight", &Layer::wo, kMat}, {"ffn_norm.weight", &Layer::ffn_norm, kVec},
        {"ffn_gate.weight", &Layer::gate, kMat},  {"ffn_up.weight", &Layer::up, kMat},
        {"ffn_down.weight", &Layer::down, kMat}};
    std::vector<Row> order = lm;
    // The local networks use the same nine rows, with ffn_norm moved up directly behind attn_norm.
    if (local) order = {lm[0], lm[5], lm[1], lm[2], lm[3], lm[4], lm[6], lm[7], lm[8]};
    n.reserve(order.size());
    for (const Row& r : order) n.push_back(p + r.suffix);
    // This runs after n is complete. Taking the pointers while n was still growing could tie them
    // to strings that a reallocation moves.
    for (size_t i = 0; i < order.size(); ++i) t.push_back({n[i].c_str(), order[i].member, kReported, 0, order[i].use});
  }
  return t;
}

// Lists the tensors an AudioVAE file must hold, with the sizes vae_layout_ok compares. A zero ne0
// or cond_channels means that this property is not checked. The channel counts are fixed numbers,
// which is why vae_architecture_ok has to accept the metadata first.
std::vector<VaeTensor> vae_layout() {
  std::vector<VaeTensor> out;
  auto t = [&](const std::string& n, int64_t elements, int64_t ne0 = 0) { out.push_back({n, elements, ne0, 0}); };
  // A weight-normalised convolution takes three tensors: one gain per output channel, the
  // direction weights and a bias. For o = 128, in = 1, k = 7 that is 128, 896 and 128 elements,
  // with ne[0] = 7 on weight_v.
  auto conv = [&](const std::string& n, int64_t o, int64_t in, int64_t k) {
    t(n + ".weight_g", o);
    t(n + ".weight_v", o * in * k, k);
    t(n + ".bias", o);
  };
  conv("vae.enc.conv0", 128, 1, 7);
  const int64_t enc_c[4] = {128, 256, 512, 1024};
  for (int b = 0; b < 4; ++b) {
    const int64_t c = enc_c[b];
    const std::string blk = "vae.enc.blk." + std::to_string(b);
    for (int u = 0; u < 3; ++u) {
      const std::string res = blk + ".res." + std::to_string(u);
      t(res + ".0.alpha", c);
      // With in = 1 this is a depthwise convolution: each channel has its own 7-wide kernel. The
      // 1-wide convolution two lines down then mixes the channels. At c = 128 their weight_v sizes
      // are 896 and 16384.
      conv(res + ".1", c, 1, 7);
      t(res + ".2.alpha", c);
      conv(res + ".3", c, c, 1);
    }
    t(blk + ".sub.3.alpha", c);
    // The downsampling step doubles the channels with a kernel twice the block's rate. After the
    // last block 2 * 1024 = 2048 channels remain, which is the input width of fc_mu.
    conv(blk + ".sub.4", 2 * c, c, 2 * kVaeEncoderRates[b]);
  }
  conv("vae.enc.fc_mu", 64, 2048, 3);
  conv("vae.dec.layer.0", 64, 1, 7);
  conv("vae.dec.layer.1", 2048, 64, 1);
  const int64_t dec_c[6] = {2048, 1024, 512, 256, 128, 64};
  // The output width of one decoder layer is the input width of the next, so dec_o is dec_c
  // shifted by one. The final 32 is the width that layers 8 and 9 expect.
  const int64_t dec_o[6] = {1024, 512, 256, 128, 64, 32};
  const int64_t dec_r[6] = {8, 6, 5, 2, 2, 2};
  for (int n = 2; n <= 7; ++n) {
    const int64_t c = dec_c[n - 2], o = dec_o[n - 2], r = dec_r[n - 2];
    const std::string cond = "vae.dec.sr_cond." + std::to_string(n);
    // These embeddings have no kernel, so ne0 stays 0 and cond_channels asks for the shape [c, 4]
    // instead. Layer 2, for example, needs [2048, 4], or 8192 elements.
    out.push_back({cond + ".scale_embed", c * 4, 0, static_cast<int32_t>(c)});
    out.push_back({cond + ".bias_embed", c * 4, 0, static_cast<int32_t>(c)});
    const std::string layer = "vae.dec.layer." + std::to_string(n) + ".block.";
    t(layer + "0.alpha", c);
    // The upsampling convolution does not go through conv() because its weight_g has one gain per
    // input channel (c), while the bias follows the output (o). For layer 2, with c = 2048, o =
    // 1024 and r = 8, weight_v has 2048 * 1024 * 16 = 33554432 elements and a kernel width of 16.
    t(layer + "1.weight_g", c);
    t(layer + "1.weight_v", c * o * 2 * r, 2 * r);
    t(layer + "1.bias", o);
    for (int u = 2; u <= 4; ++u) {
      const std::string unit = layer + std::to_string(u);
      t(unit + ".0.alpha", o);
      conv(unit + ".1", o, 1, 7);
      t(unit + ".2.alpha", o);
      conv(unit + ".3", o, o, 1);
    }
  }
  t("vae.dec.layer.8.alpha", 32);
  conv("vae.dec.layer.9", 1, 32, 7);
  return out;
}

namespace {

// Compares an integer array of the metadata with the wanted values. An absent key counts as a
// match, like the scalar keys in vae_architecture_ok; a wrong type, length or element does not.
bool array_matches(const gguf_context* g, const char* key, const std::vector<int64_t>& want) {
  const int64_t id = gguf_find_key(g, key);
  if (id < 0) return true;
  // This test has to come first, because gguf's array accessors abort on a key that is not an
  // array.
  if (gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY) return false;
  const gguf_type t = gguf_get_arr_type(g, id);
  if ((t != GGUF_TYPE_INT32 && t != GGUF_TYPE_UINT32) || gguf_get_arr_n(g, id) != want.size()) return false;
  const void* data = gguf_get_arr_data(g, id);
  for (size_t i = 0; i < want.size(); ++i) {
    // The conditional has the common type uint32_t, so a negative int32 entry turns into a large
    // positive number. It still cannot equal one of the small positive values asked for.
    const int64_t v =
        t == GGUF_TYPE_INT32 ? static_cast<const int32_t*>(data)[i] : static_cast<const uint32_t*>(data)[i];
    if (v != want[i]) return false;
  }
  return true;
}

}  // namespace

// Checks the metadata before weights are read, so an unsuitable file is turned down early. It
// needs hp filled by both read_keys passes, patch_size included.
bool vae_architecture_ok(const gguf_context* g, const Hparams& hp) {
  // The one layout this build runs: each key must hold its value (a
  // missing key is taken as it).
  int64_t feat = 64, dec = 2048, out_rate = 48000;
  // Minimum and maximum are equal, so the range check works as an equality test. The variables
  // start at the expected value and are not used afterwards.
  bool keys = core_gguf::kv_ranged(g, "voxcpm2.feat_dim", 64, 64, feat, "voxcpm2-vae");
  // The call stands before "&& keys" so that it runs even when an earlier key failed; the other
  // way round, the first failure would skip the remaining checks.
  keys = core_gguf::kv_ranged(g, "voxcpm2.vae.decoder_dim", 2048, 2048, dec, "voxcpm2-vae") && keys;
  keys = core_gguf::kv_ranged(g, "voxcpm2.vae.out_sample_rate", 48000, 48000, out_rate, "voxcpm2-vae") && keys;
  const bool ok = keys && hp.patch_size == 4 && hp.vae_encoder_dim == 128 && hp.vae_latent_dim == 64 &&
                  hp.vae_sample_rate == 16000 && array_matches(g, "voxcpm2.vae.encoder_rates", {2, 5, 8, 8}) &&
                  array_matches(g, "voxcpm2.vae.decoder_rates", {8, 6, 5, 2, 2, 2}) &&
                  array_matches(g, "voxcpm2.vae.sr_bin_boundaries", {20000, 30000, 40000});
  if (!ok) {
    std::fprintf(stderr,
                 "voxcpm2-vae: unsupported AudioVAE architecture; expected VoxCPM2 V2 (16 kHz input, 48 kHz output, "
                 "64-D latent, patch size 4)\n");
  }
  return ok;
}

// Stops at the first mismatch and names it. Further tensors beginning with "vae." that the layout
// does not list are accepted.
bool vae_layout_ok(const std::map<std::string, ggml_tensor*>& map) {
  for (const VaeTensor& v : vae_layout()) {
    auto it = map.find(v.name);
    if (it == map.end()) {
      std::fprintf(stderr, "voxcpm2-vae: required tensor '%s' is missing\n", v.name.c_str());
      return false;
    }
    const ggml_tensor* t = it->second;
    if (t->type != GGML_TYPE_F32) {
      std::fprintf(stderr, "voxcpm2-vae: tensor '%s' must be F32 (got %s)\n", v.name.c_str(), ggml_type_name(t->type));
      return false;
    }
    if (ggml_nelements(t) != v.elements) {
      std::fprintf(stderr, "voxcpm2-vae: tensor '%s' has %lld elements; expected %zu\n", v.name.c_str(),
                   static_cast<long long>(ggml_nelements(t)), static_cast<size_t>(v.elements));
      return false;
    }
    // The element count alone cannot tell a permuted tensor from a proper one: 64 * 2048 * 3 is
    // 393216 in whatever order. For convolution weights the kernel width in ne[0] is therefore
    // checked too.
    if (v.ne0 > 0 && t->ne[0] != v.ne0) {
      std::fprintf(stderr, "voxcpm2-vae: tensor '%s' has kernel width %lld; expected %d\n", v.name.c_str(),
                   static_cast<long long>(t->ne[0]), static_cast<int32_t>(v.ne0));
      return false;
    }
    if (v.cond_channels > 0 && (t->ne[0] != v.cond_channels || t->ne[1] != 4)) {
      std::fprintf(stderr, "voxcpm2-vae: tensor '%s' has shape [%lld,%lld]; expected [%d,4]\n", v.name.c_str(),
                   static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]), v.cond_channels);
      return false;
    }
  }
  // Guards the filter used by load(): a name without the "vae." prefix here means that keep_vae
  // and the loader disagree, not that the file is bad.
  for (const auto& [name, t] : map) {
    if (name.compare(0, 4, "vae.") != 0) {
      std::fprintf(stderr, "voxcpm2-vae: internal loader error: admitted non-VAE tensor '%s'\n", name.c_str());
      return false;
    }
  }
  return true;
}

// Creates the backend on first use. A failed attempt leaves the pointer null, so the next call
// tries again. Contexts borrow the result and must not free it; AudioVAE-only contexts have a
// backend of their own in own_cpu.
ggml_backend_t shared_cpu_backend() {
  static ggml_backend_t cpu = nullptr;  // shared by every full-mode context for the life of the process
  if (cpu == nullptr) cpu = ggml_backend_cpu_init();
  return cpu;
}

namespace {

bool keep_vae(const char* name, void*) { return std::strncmp(name, "vae.", 4) == 0; }

// Tells whether tensors of this backend lie in memory the CPU can address. A backend without a
// default buffer type counts as host, so it gets no weight mirror.
bool is_host(ggml_backend_t b) {
  ggml_backend_buffer_type_t t = ggml_backend_get_default_buffer_type(b);
  return t == nullptr || ggml_backend_buft_is_host(t);
}

// Corrects the key/value head count from the shape of the first layer's K projection, whose output
// width is heads times head_dim. With head_dim = 64 and ne[1] = 256 the result is 4, whatever the
// metadata said. If the tensor is missing or narrower than one head, the metadata value stays.
void infer_kv(const std::map<std::string, ggml_tensor*>& map, const char* part, uint32_t head_dim, uint32_t& kv,
              int32_t verbosity) {
  const ggml_tensor* k = core_gguf::try_get(map, (std::string(part) + ".blk.0.attn_k.weight").c_str());
  if (k == nullptr || head_dim == 0 || k->ne[1] < head_dim) return;
  const uint32_t inferred = static_cast<uint32_t>(k->ne[1] / head_dim);
  if (inferred == kv || inferred == 0) return;
  if (verbosity > 0) std::fprintf(stderr, "voxcpm2: %s n_kv inferred from K weight: %u (was %u)\n", part, inferred, kv);
  kv = inferred;
}

bool make_kv(HostKv& kv, uint32_t layers, uint32_t heads, uint32_t head_dim) {
  // The size is tested before anything is allocated, so large header values end in a clean refusal
  // instead of a huge allocation. The doubling covers keys and values.
  if (layers > 0 &&
      core_frame::kv_bytes(GGML_TYPE_F32, head_dim, kKvCapacity, heads, layers) * 2 > core_frame::kMaxKvBytes) {
    return false;
  }
  kv.n_layers = layers;
  kv.n_kv_heads = heads;
  kv.head_dim = head_dim;
  kv.capacity = kKvCapacity;
  kv.length = 0;
  // Floats per layer, for the full capacity. Keys and values get one zero-filled vector of this
  // size per layer, so no buffer has to grow during synthesis; length = 0 marks the cache as
  // empty.
  const size_t n = static_cast<size_t>(heads) * head_dim * kKvCapacity;
  kv.k.assign(layers, std::vector<float>(n, 0.0f));
  kv.v.assign(layers, std::vector<float>(n, 0.0f));
  return true;
}

// Fallback vocabulary: a tensor whose elements each hold one byte as a number. The bytes form
// records of a two-byte little-endian length followed by that many bytes of text. If the tensor
// cannot be read, the vocabulary stays as it was.
void read_blob(voxcpm2_context& c, const ggml_tensor* t) {
  std::vector<float> values;
  if (!core_frame::read_floats(t, values, kTag)) return;
  std::vector<uint8_t> blob(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const float v = values[i];
    // Casting a non-finite or too large float to an integer is undefined, so such values become 0.
    // Other values are cut to their low byte: 104.0 gives 104 and 300.0 gives 44.
    const int64_t whole = std::isfinite(v) && std::fabs(v) < 9.0e18f ? static_cast<int64_t>(v) : 0;
    blob[i] = static_cast<uint8_t>(whole & 0xFF);
  }
  c.tokens.clear();
  c.token_ids.clear();
  size_t pos = 0;
  // Reading ends at n_vocab tokens or when no whole length field is left. The bytes 2, 0, 104, 105
  // give the token "hi" and move pos from 0 to 4. A zero length is valid and yields an empty
  // token.
  while (c.tokens.size() < c.hp.n_vocab && blob.size() >= 2 && pos + 2 <= blob.size()) {
    const size_t len = static_cast<size_t>(blob[pos]) | (static_cast<size_t>(blob[pos + 1]) << 8);
    // The loop condition guarantees pos + 2 <= blob.size(), so the subtraction cannot wrap. A
    // record running past the end stops the parse, and the tokens read so far are kept.
    if (len > blob.size() - pos - 2) break;
    c.tokens.emplace_back(reinterpret_cast<const char*>(blob.data()) + pos + 2, len);
    // When a text occurs twice, the later index replaces the earlier one in token_ids, while
    // tokens keeps both entries.
    c.token_ids[c.tokens.back()] = static_cast<int32_t>(c.tokens.size() - 1);
    pos += 2 + len;
  }
  if (c.params.verbosity > 0) std::fprintf(stderr, "voxcpm2: loaded %zu tokens from vocab blob\n", c.tokens.size());
}

// Rebinds a member to the mirror tensor of its name (null when absent).
void rebind(const std::map<std::string, ggml_tensor*>& mirror, ggml_tensor*& slot) {
  if (slot == nullptr) return;
  auto it = mirror.find(ggml_get_name(slot));
  slot = it == mirror.end() ? nullptr : it->second;
}

// Copies the weights to the GPU and points the bound members at the copies. It must run after
// binding, since it replaces pointers that bind_globals and bind_layers have set. The host weights
// stay loaded until the context is freed.
void make_mirror(voxcpm2_context& c) {
  const size_t n = c.weights.tensors.size();
  // The context has room for tensor headers alone; no_alloc is true because the data goes into
  // mirror_buf below.
  ggml_init_params ip{n * ggml_tensor_overhead() + 1024, nullptr, true};
  c.mirror_ctx.reset(ggml_init(ip));
  for (const auto& [name, t] : c.weights.tensors) c.mirror[name] = ggml_dup_tensor(c.mirror_ctx.get(), t);
  // ggml_dup_tensor copies type and shape but not the name, so the names are set separately.
  for (auto& [name, t] : c.mirror) ggml_set_name(t, name.c_str());
  c.mirror_buf.reset(
      ggml_backend_alloc_ctx_tensors_from_buft(c.mirror_ctx.get(), ggml_backend_get_default_buffer_type(c.main)));
  // Too little GPU memory is not an error. No member has been rebound yet, so they still point at
  // host weights, and switching main to the CPU backend is enough to go on. load() creates the
  // graph allocator afterwards and thus follows the switch.
  if (!c.mirror_buf) {
    std::fprintf(stderr, "voxcpm2: failed to allocate GPU weight buffer \xe2\x80\x94 falling back to CPU\n");
    c.mirror.clear();
    c.mirror_ctx.reset();
    c.gpu.reset();
    c.main = c.cpu;
    return;
  }
  // One staging buffer serves all tensors. The data passes through it because the GPU memory
  // cannot be written directly from the host.
  std::vector<uint8_t> host;
  for (const auto& [name, t] : c.weights.tensors) {
    host.resize(ggml_nbytes(t));
    ggml_backend_tensor_get(t, host.data(), 0, host.size());
    ggml_backend_tensor_set(c.mirror[name], host.data(), 0, host.size());
  }
  // A new non-VAE member of Globals must be added to this list, or it keeps pointing at host
  // memory while the graph runs on the GPU. The vae_ members are left out and go on naming the
  // host tensors.
  Globals& g = c.g;
  for (ggml_tensor** s :
       {&g.tslm_embd,   &g.tslm_norm,   &g.rope_short,  &g.rope_long,   &g.ralm_norm,    &g.fsq_in_w,     &g.fsq_in_b,
        &g.fsq_out_w,   &g.fsq_out_b,   &g.enc_cls,     &g.enc_in_w,    &g.enc_in_b,     &g.enc_norm,     &g.dit_in_w,
        &g.dit_in_b,    &g.dit_cond_w,  &g.dit_cond_b,  &g.t_mlp0_w,    &g.t_mlp0_b,     &g.t_mlp1_w,     &g.t_mlp1_b,
        &g.dt_mlp0_w,   &g.dt_mlp0_b,   &g.dt_mlp1_w,   &g.dt_mlp1_b,   &g.dit_norm,     &g.dit_out_w,    &g.dit_out_b,
        &g.enc_to_lm_w, &g.enc_to_lm_b, &g.lm_to_dit_w, &g.lm_to_dit_b, &g.res_to_dit_w, &g.res_to_dit_b, &g.fusion_w,
        &g.fusion_b,    &g.stop_proj_w, &g.stop_proj_b, &g.stop_head_w}) {
    rebind(c.mirror, *s);
  }
  for (std::vector<Layer>* part : {&c.tslm, &c.ralm, &c.locenc, &c.locdit}) {
    for (Layer& l : *part) {
      for (ggml_tensor** s : {&l.attn_norm, &l.wq, &l.wk, &l.wv, &l.wo, &l.ffn_norm, &l.gate, &l.up, &l.down}) {
        rebind(c.mirror, *s);
      }
    }
  }
  c.mirrored = true;
  if (c.params.verbosity > 0) {
    std::fprintf(stderr, "voxcpm2: created GPU weight mirror on %s (%.0f MB)\n", ggml_backend_name(c.main),
                 static_cast<double>(ggml_backend_buffer_get_size(c.mirror_buf.get())) / 1048576.0);
  }
}

// Fills a context whose params and vae_only are already set. The order is backends, metadata,
// weights, then binding, caches and mirror in full mode, and last the graph buffers.
bool load(voxcpm2_context& c, const char* path) {
  const char* tag = c.vae_only ? "voxcpm2-vae" : "voxcpm2";
  if (c.vae_only) {
    c.own_cpu.reset(ggml_backend_cpu_init());
    c.cpu = c.own_cpu.get();
    c.owns_cpu = c.cpu != nullptr;
  } else {
    c.cpu = shared_cpu_backend();
  }
  if (c.cpu == nullptr) {
    std::fprintf(stderr, "voxcpm2: failed to init CPU backend\n");
    return false;
  }
  // The CPU is the starting choice, so a GPU that is not wanted or not found needs no further
  // handling.
  c.main = c.cpu;
  if (c.params.use_gpu) {
    c.gpu.reset(core_frame::gpu_backend());
    if (c.gpu) {
      c.main = c.gpu.get();
    } else if (c.params.verbosity > 0) {
      std::fprintf(stderr, "voxcpm2: best backend unavailable, falling back to CPU\n");
    }
  }
  // A mirror is needed when the chosen GPU has memory of its own. With shared memory the weights
  // are loaded straight into the GPU backend's buffer.
  const bool mirror = !c.vae_only && c.main != c.cpu && !is_host(c.main);
  auto failed = [&] {
    std::fprintf(stderr, "%s: failed to load '%s'\n", tag, path);
    return false;
  };
  {
    gguf_context_ptr meta = core_gguf::open_metadata(path);
    if (!meta) return failed();
    c.hp.patch_size = c.hp.patch_frames;
    if (!core_frame::read_keys(meta.get(), key_table(), c.hp, tag)) return failed();
    // patch_size takes the patch_frames value just read as its default, and the one-row table
    // below may then replace it. This is why it needs a second read_keys pass after the first.
    c.hp.patch_size = c.hp.patch_frames;
    const KeyRow<Hparams> patch{"voxcpm2.patch_size", &Hparams::patch_size, range(1, 4096)};
    if (!core_frame::read_keys(meta.get(), std::vector<KeyRow<Hparams>>{patch}, c.hp, tag)) return failed();
    if (c.vae_only) {
      if (!vae_architecture_ok(meta.get(), c.hp)) return failed();
    } else {
      c.tokens = c.hp.tokens;
      c.token_ids = core_frame::last_wins(c.hp.tokens);
      // Merge ranks are set when the metadata itself holds the tokens; a vocabulary from the blob
      // tensor comes without them.
      if (!c.tokens.empty()) c.merge_ranks = core_frame::last_wins(c.hp.merges);
    }
    // The context has its own copies by now, and AudioVAE mode has no use for the lists, so the
    // memory is given back before the weights are loaded.
    c.hp.tokens.clear();
    c.hp.merges.clear();
  }
  // Weights for a GPU with separate memory are first loaded on the CPU backend, where the checks,
  // read_blob and make_mirror can read them.
  ggml_backend_t loading = c.main != c.cpu && !is_host(c.main) ? c.cpu : c.main;
  const bool loaded = c.vae_only
                          ? core_gguf::load_weights_filtered(path, loading, keep_vae, nullptr, "voxcpm2-vae", c.weights)
                          : core_gguf::load_weights(path, loading, "voxcpm2", c.weights);
  if (!loaded) return failed();
  const auto& map = c.weights.tensors;
  if (c.vae_only) {
    if (!vae_layout_ok(map)) return failed();
    if (c.params.verbosity > 0) {
      std::fprintf(stderr, "voxcpm2-vae: loaded %zu AudioVAE tensors only (16 kHz -> 48 kHz)\n", map.size());
    }
  } else {
    // A missing tensor is named and the load goes on, but a file without
    // any tensor of the language models, the local networks, the
    // projections or the stop predictor (an AudioVAE file, say) is no full
    // model.
    if (!core_frame::holds_model(map, {"tslm.", "ralm.", "fsq.", "locenc.", "locdit.", "proj.", "stop."},
                                 global_table().front().name, kTag)) {
      return failed();
    }
    // These corrections must precede make_kv, which sizes the ralm cache by ralm_kv. The tslm
    // count is taken from the metadata unchanged.
    infer_kv(map, "ralm", c.hp.ralm_hd, c.hp.ralm_kv, c.params.verbosity);
    infer_kv(map, "locenc", c.hp.enc_hd, c.hp.enc_kv, c.params.verbosity);
    infer_kv(map, "locdit", c.hp.dit_hd, c.hp.dit_kv, c.params.verbosity);
    if (const ggml_tensor* vt = core_gguf::try_get(map, "tokenizer.vocab_tensor"); vt != nullptr && c.tokens.empty()) {
      read_blob(c, vt);
    }
    c.audio_start_id = c.hp.audio_start;
    // Pads with empty strings so that ids below n_vocab can index tokens. It has to follow the
    // blob fallback above, which runs only while tokens is empty. The padded ids get no entry in
    // token_ids.
    if (c.hp.n_vocab != 0 && c.tokens.size() < c.hp.n_vocab) c.tokens.resize(c.hp.n_vocab);
    if (!core_frame::bind_globals(map, global_table(), c.g, kTag).ok ||
        !core_frame::bind_layers(map, layer_table("tslm"), c.hp.tslm_layers, c.tslm, kTag).ok ||
        !core_frame::bind_layers(map, layer_table("ralm"), c.hp.ralm_layers, c.ralm, kTag).ok ||
        !core_frame::bind_layers(map, layer_table("locenc"), c.hp.enc_layers, c.locenc, kTag).ok ||
        !core_frame::bind_layers(map, layer_table("locdit"), c.hp.dit_layers, c.locdit, kTag).ok) {
      return failed();
    }
    // Without these weights the stop decision has no input, so this is a warning and not a
    // failure: the model still loads, and max_len bounds the loop.
    if (c.g.stop_proj_w == nullptr || c.g.stop_proj_b == nullptr) {
      std::fprintf(stderr,
                   "voxcpm2: WARNING: stop predictor weights missing \xe2\x80\x94 AR loop will run to max_len (%d "
                   "steps)\n",
                   c.params.max_len);
    }
    if (core_gguf::try_get(map, "vae.dec.layer.0.weight_g") == nullptr) {
      std::fprintf(stderr,
                   "voxcpm2: WARNING: VAE decoder weights missing \xe2\x80\x94 output will be silent\n"
                   "         Ensure audiovae.pth/safetensors was included during GGUF conversion.\n");
    }
    // The caches are held in host vectors, apart from the weights and the GPU mirror.
    if (!make_kv(c.tslm_kv, c.hp.tslm_layers, c.hp.tslm_kv, c.hp.tslm_hd) ||
        !make_kv(c.ralm_kv, c.hp.ralm_layers, c.hp.ralm_kv, c.hp.ralm_hd)) {
      std::fprintf(stderr, "voxcpm2: the KV caches would exceed %llu bytes\n",
                   static_cast<unsigned long long>(core_frame::kMaxKvBytes));
      return false;
    }
    if (c.params.verbosity > 0) {
      std::fprintf(
          stderr, "voxcpm2: loaded \xe2\x80\x94 TSLM %uL d=%u n_kv=%u, RALM %uL, LocEnc %uL d=%u, LocDiT %uL\n",
          c.hp.tslm_layers, c.hp.tslm_d, c.hp.tslm_kv, c.hp.ralm_layers, c.hp.enc_layers, c.hp.enc_d, c.hp.dit_layers);
      std::fprintf(stderr, "voxcpm2: vocab %zu tokens, audio_start=%u\n", c.tokens.size(), c.hp.audio_start);
    }
    if (mirror) make_mirror(c);
  }
  // Scratch space for the headers and the graph of up to 4096 nodes, without gradients. Tensor
  // data is not stored here; it is placed by galloc.
  c.compute_meta.assign(ggml_tensor_overhead() * 4096 + ggml_graph_overhead_custom(4096, false), 0);
  // This comes after make_mirror, which may have set main back to the CPU. The allocator must use
  // the buffer type of the backend that is finally chosen.
  c.galloc.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(c.main)));
  if (!c.galloc) {
    std::fprintf(stderr, "voxcpm2: failed to create gallocr\n");
    return false;
  }
  if (c.params.verbosity > 0) {
    const char* name = ggml_backend_name(c.main);
    std::fprintf(stderr, "voxcpm2: backend = %s\n", name != nullptr ? name : "(null)");
  }
  force_scalar();
  return true;
}

}  // namespace

}  // namespace orvikasr::voxcpm2

// Buffers must go before the backend they were allocated on. The explicit resets fix that order
// whatever the order in which the members are declared. A shared CPU backend is not released here,
// since cpu is a plain pointer to it.
voxcpm2_context::~voxcpm2_context() {
  // The free order: allocator, mirror, weights, then the backends.
  galloc.reset();
  mirror.clear();
  mirror_buf.reset();
  mirror_ctx.reset();
  orvikasr::core_gguf::free_weights(weights);
  gpu.reset();
  own_cpu.reset();
}

extern "C" {

voxcpm2_context_params voxcpm2_context_default_params(void) {
  auto p = orvikasr::core_frame::frame_params<voxcpm2_context_params>(false);
  p.flash_attn = true;
  // The step count, scale factor and length limit are repeated in voxcpm2_load_model as
  // replacements for invalid values; keep the two places in step.
  p.step_count = 10;
  p.scale_factor = 2.0f;
  p.max_len = 2000;
  return p;
}

// Common entry of both modes. A null or empty path gives a null result. The first lambda stores
// the cleaned-up parameters and vae_only, which load() relies on from its first line.
voxcpm2_context* voxcpm2_load_model(const char* path, voxcpm2_context_params params, bool vae_only) {
  if (path == nullptr || path[0] == '\0') return nullptr;
  return orvikasr::core_frame::init_from_file<voxcpm2_context>(
      path, vae_only ? "voxcpm2-vae" : "voxcpm2",
      [&](voxcpm2_context& c) {
        c.params = params;
        c.params.n_threads = orvikasr::core_frame::frame_threads(params.n_threads);
        c.params.step_count = params.step_count < 1 ? 10 : params.step_count;
        // Written as "> 0" so that NaN, for which the comparison is false, also falls back to 2.0.
        // In the same way a step_count of 0 or -3 becomes 10.
        c.params.scale_factor = params.scale_factor > 0.0f ? params.scale_factor : 2.0f;
        c.params.max_len = params.max_len < 1 ? 2000 : params.max_len;
        c.vae_only = vae_only;
      },
      [](voxcpm2_context& c, const char* p) { return orvikasr::voxcpm2::load(c, p); }, voxcpm2_free);
}

// Opens the full model; null params mean the defaults.
voxcpm2_context* voxcpm2_init_from_file(const char* path, const voxcpm2_context_params* params) {
  return voxcpm2_load_model(path, params != nullptr ? *params : voxcpm2_context_default_params(), false);
}

// Accepts null, as delete does. The destructor takes care of the order of release.
void voxcpm2_free(voxcpm2_context* ctx) { delete ctx; }

}  // extern "C"
