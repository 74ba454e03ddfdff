// The Supertonic loader: the architecture check, the keys, every weight on
// the main backend, the text tables (each checked for its type and its
// sizes) and the voices, the four networks bound stage by stage (the small
// ones as dequantised host arrays), the vocoder's batch norm folded and the
// generator seeded.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/files/gguf_loader.h"
#include "core/files/host_weights.h"
#include "core/files/key_table.h"
#include "families/supertonic/supertonic_tables.h"
#include "ggml-backend.h"
#include "gguf.h"

namespace orvikasr::supertonic {

namespace {
// Loads a Supertonic GGUF file into one context, in an order set by load: metadata, backends,
// weights, text tables and voices, then the four networks. Weights reach the context in two ways:
// read_f32 copies a tensor into a host float array, while req keeps a pointer to the tensor held
// by the frame. The stages are chained by success flags, so a failure in one stops the loading of
// the later ones. The vocoder's last norm is folded into a scale and a shift once all stages are
// bound, and the generator is seeded at the end.
constexpr const char* kTag = "supertonic";
}

// Copies a tensor from its backend into host floats, whatever its stored type. F32 goes straight
// into the output, F16 through a temporary buffer, and other types through ggml's own converter.
// On failure it prints the reason and leaves out untouched, since each resize comes after the
// checks of its path.
bool read_f32(const Map& m, const std::string& name, Host& out) {
  const ggml_tensor* t = core_gguf::try_get(m, name.c_str());
  if (t == nullptr) {
    std::fprintf(stderr, "supertonic: missing tensor %s\n", name.c_str());
    return false;
  }
  const size_t n = static_cast<size_t>(ggml_nelements(t));
  if (t->type == GGML_TYPE_F32) {
    out.resize(n);
    ggml_backend_tensor_get(t, out.data(), 0, n * sizeof(float));
    return true;
  }
  if (t->type == GGML_TYPE_F16) {
    std::vector<ggml_fp16_t> half(n);
    ggml_backend_tensor_get(t, half.data(), 0, n * sizeof(ggml_fp16_t));
    out.resize(n);
    for (size_t i = 0; i < n; ++i) out[i] = ggml_fp16_to_fp32(half[i]);
    return true;
  }
  // Types without a float converter, such as plain integers, are refused here.
  const ggml_type_traits* tr = ggml_get_type_traits(t->type);
  if (tr == nullptr || tr->to_float == nullptr) {
    std::fprintf(stderr, "supertonic: %s has type %d with no dequantiser\n", name.c_str(), static_cast<int>(t->type));
    return false;
  }
  const size_t block = static_cast<size_t>(ggml_blck_size(t->type));
  // Quantised data is decoded in whole blocks. With a block size of 32, 64 elements pass, but 100
  // leave a remainder of 4 and are refused. The zero test comes first so that the modulo never
  // divides by zero.
  if (block == 0 || n % block != 0) {
    std::fprintf(stderr, "supertonic: %s has %zu elements, not a multiple of the type-%d block size %zu\n",
                 name.c_str(), n, static_cast<int>(t->type), block);
    return false;
  }
  // The byte count must come from ggml, not from n: 64 elements of Q8_0 are two blocks of 34
  // bytes, 68 in all.
  std::vector<uint8_t> raw(ggml_nbytes(t));
  ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
  out.resize(n);
  tr->to_float(raw.data(), out.data(), static_cast<int64_t>(n));
  return true;
}

// A missing table fails without a message because read_tables prints one for the whole set; a
// wrong type is named here. The type check must precede the read, which assumes four bytes per
// element.
bool read_i32_table(const Map& m, const std::string& name, std::vector<int32_t>& out) {
  const ggml_tensor* t = core_gguf::try_get(m, name.c_str());
  if (t == nullptr) return false;
  if (t->type != GGML_TYPE_I32) {
    std::fprintf(stderr, "supertonic: %s is stored as %s, not as 32-bit integers\n", name.c_str(),
                 ggml_type_name(t->type));
    return false;
  }
  out.resize(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(int32_t));
  return true;
}

// Unpacks a flat table into a map: key i owns the code points from offsets[i] up to, but not
// including, offsets[i + 1]. With keys {192, 193}, offsets {0, 2, 4} and code points {65, 768, 65,
// 769}, 192 maps to {65, 768} and 193 to {65, 769}. A repeated key keeps its last run.
bool build_nfkd(const std::vector<int32_t>& keys, const std::vector<int32_t>& offsets,
                const std::vector<int32_t>& codepoints, std::map<uint32_t, std::vector<int32_t>>& out) {
  // The loop reads offsets[i + 1], so n keys need n + 1 offsets. With no keys the loop never runs
  // and the offsets do not matter.
  if (offsets.size() < keys.size() + 1 && !keys.empty()) {
    std::fprintf(stderr, "supertonic: text.nfkd_offsets holds %zu values for %zu keys\n", offsets.size(), keys.size());
    return false;
  }
  const int64_t n_cp = static_cast<int64_t>(codepoints.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const int64_t start = offsets[i], end = offsets[i + 1];
    std::vector<int32_t> run;
    // An empty or reversed range stores an empty run and skips the bounds check, as nothing is
    // read from codepoints. A non-empty range must lie wholly inside the table before the
    // iterators are formed.
    if (start < end) {
      if (start < 0 || end > n_cp) {
        std::fprintf(stderr, "supertonic: text.nfkd_offsets [%lld, %lld) of key %zu is outside the %lld code points\n",
                     static_cast<long long>(start), static_cast<long long>(end), i, static_cast<long long>(n_cp));
        return false;
      }
      run.assign(codepoints.begin() + start, codepoints.begin() + end);
    }
    out[static_cast<uint32_t>(keys[i])] = std::move(run);
  }
  return true;
}

// Rewrites (x - mean) / sqrt(var + eps) * w + b as x * scale + shift, so that the statistics are
// not needed afterwards. With w = 2, b = 1, mean = 3, var = 4 and eps = 0, scale is 1 and shift is
// -2; x = 5 gives 3 either way. All four arrays must have the same length.
bool fold_batch_norm(const Host& w, const Host& b, const Host& mean, const Host& var, float eps, Host& scale,
                     Host& shift) {
  const size_t n = w.size();
  if (b.size() != n || mean.size() != n || var.size() != n) {
    std::fprintf(stderr, "supertonic: the vocoder's final norm holds %zu weights, %zu biases, %zu means, %zu variances\n",
                 n, b.size(), mean.size(), var.size());
    return false;
  }
  scale.resize(n);
  shift.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const float d = var[i] + eps;
    // Written as a negation so that NaN is refused along with zero and negative sums; the second
    // test catches infinity.
    if (!(d > 0.0f) || !std::isfinite(d)) {
      std::fprintf(stderr, "supertonic: the vocoder's final norm variance %zu is %g\n", i, static_cast<double>(var[i]));
      return false;
    }
    scale[i] = w[i] / std::sqrt(d);
    // Uses the scale just computed, so the two assignments cannot be swapped. fma rounds once,
    // after the multiply and the add.
    shift[i] = std::fma(-mean[i], scale[i], b[i]);
  }
  return true;
}

namespace {

// The order is the slot layout of both ConvNext::a and ConvNextTensors::t. bind_convnext also
// relies on the two dwconv names being first, as it binds them itself and starts its loop at 2.
const char* const kConvNext[9] = {".dwconv.weight",  ".dwconv.bias",  ".norm.norm.weight",
                                  ".norm.norm.bias", ".pwconv1.weight", ".pwconv1.bias",
                                  ".pwconv2.weight", ".pwconv2.bias", ".gamma"};
// These suffixes carry no leading dot, unlike the ConvNext ones, so callers add it. Their order
// fixes the slots of LinearAttn::a and of the attn3 and attn5 arrays.
const char* const kAttnBlock[8] = {"W_query.linear.weight", "W_query.linear.bias", "W_key.linear.weight",
                                   "W_key.linear.bias",     "W_value.linear.weight", "W_value.linear.bias",
                                   "out_fc.linear.weight",  "out_fc.linear.bias"};

// The dilation comes from the caller, not from the file.
bool load_convnext(const Map& m, const std::string& p, ConvNext& b, int32_t dilation) {
  b.dilation = dilation;
  for (int i = 0; i < 9; ++i) {
    if (!read_f32(m, p + kConvNext[i], b.a[i])) return false;
  }
  return true;
}

// The position in names is the slot in l.a, so reordering the list would silently swap weights.
// The layer index sits inside each name: for layer 1 of te.attn_encoder the first norm is
// te.attn_encoder.norm_layers_1.1.norm.weight, where the first 1 is fixed and the second is the
// index.
bool load_attn_layer(const Map& m, const std::string& e, int i, AttnLayer& l) {
  const std::string n = std::to_string(i);
  const std::string a = e + ".attn_layers." + n;
  const std::string names[18] = {a + ".conv_q.weight", a + ".conv_q.bias", a + ".conv_k.weight", a + ".conv_k.bias",
                                 a + ".conv_v.weight", a + ".conv_v.bias", a + ".conv_o.weight", a + ".conv_o.bias",
                                 a + ".emb_rel_k",     a + ".emb_rel_v",
                                 e + ".norm_layers_1." + n + ".norm.weight", e + ".norm_layers_1." + n + ".norm.bias",
                                 e + ".norm_layers_2." + n + ".norm.weight", e + ".norm_layers_2." + n + ".norm.bias",
                                 e + ".ffn_layers." + n + ".conv_1.weight", e + ".ffn_layers." + n + ".conv_1.bias",
                                 e + ".ffn_layers." + n + ".conv_2.weight", e + ".ffn_layers." + n + ".conv_2.bias"};
  for (int k = 0; k < 18; ++k) {
    if (!read_f32(m, names[k], l.a[k])) return false;
  }
  return true;
}

bool load_linear_attn(const Map& m, const std::string& p, LinearAttn& b) {
  for (int k = 0; k < 8; ++k) {
    if (!read_f32(m, p + "." + kAttnBlock[k], b.a[k])) return false;
  }
  return true;
}

// A bound weight must be float-convertible: an integer tensor is refused.
ggml_tensor* req(const Map& m, const std::string& n) {
  ggml_tensor* t = core_gguf::require(m, n.c_str(), kTag);
  if (t != nullptr && t->type != GGML_TYPE_F32 && t->type != GGML_TYPE_F16) {
    const ggml_type_traits* tr = ggml_get_type_traits(t->type);
    if (tr == nullptr || tr->to_float == nullptr) {
      std::fprintf(stderr, "supertonic: %s has type %d with no dequantiser\n", n.c_str(), static_cast<int>(t->type));
      return nullptr;
    }
  }
  // The pointer is borrowed from the frame's weights, so it must not outlive them.
  return t;
}

// The first depthwise tensor may go by either of two names, and the weight's name decides where
// the bias is looked up: a weight under one form with a bias under the other fails. All nine slots
// are assigned before the result is formed, so a failed block holds null where a tensor was
// missing.
bool bind_convnext(const Map& m, const std::string& p, ConvNextTensors& b) {
  bool ok = true;
  if (core_gguf::try_get(m, (p + ".dwconv.weight").c_str()) != nullptr) {
    b.t[0] = req(m, p + ".dwconv.weight");
    b.t[1] = req(m, p + ".dwconv.bias");
  } else {
    b.t[0] = req(m, p + ".dwconv.net.weight");
    b.t[1] = req(m, p + ".dwconv.net.bias");
  }
  for (int i = 2; i < 9; ++i) b.t[i] = req(m, p + kConvNext[i]);
  for (ggml_tensor* t : b.t) ok = ok && t != nullptr;
  return ok;
}

// For tensors used as a single number: the first element is taken and others are ignored. An empty
// tensor is refused before v[0] is read.
bool first_value(const Map& m, const std::string& name, float& out) {
  Host v;
  if (!read_f32(m, name, v)) return false;
  if (v.empty()) {
    std::fprintf(stderr, "supertonic: %s holds no value\n", name.c_str());
    return false;
  }
  out = v[0];
  return true;
}

// Everything in this stage is copied to host arrays, with nothing left as a borrowed tensor. The
// six ConvNext blocks all use dilation 1, and the chained reads stop at the first failure.
bool stage_dp(supertonic_context& c, const Map& m) {
  if (!read_f32(m, "dp.sentence_encoder.text_embedder.char_embedder.weight", c.dp_char_embedder)) return false;
  if (!read_f32(m, "dp.sentence_encoder.sentence_token", c.dp_sentence_token)) return false;
  for (int k = 0; k < 6; ++k) {
    if (!load_convnext(m, "dp.sentence_encoder.convnext.convnext." + std::to_string(k), c.dp_convnext[k], 1)) {
      return false;
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (!load_attn_layer(m, "dp.sentence_encoder.attn_encoder", i, c.dp_attn[i])) return false;
  }
  return read_f32(m, "dp.sentence_encoder.proj_out.net.weight", c.dp_proj_out) &&
         read_f32(m, "dp.predictor.layers.0.weight", c.dp_pred_w0) &&
         read_f32(m, "dp.predictor.layers.0.bias", c.dp_pred_b0) &&
         read_f32(m, "dp.predictor.layers.1.weight", c.dp_pred_w1) &&
         read_f32(m, "dp.predictor.layers.1.bias", c.dp_pred_b1) &&
         first_value(m, "dp.predictor.activation.weight", c.dp_pred_act);
}

bool stage_te(supertonic_context& c, const Map& m) {
  if (!read_f32(m, "te.text_embedder.char_embedder.weight", c.te_char_embedder)) return false;
  // The dilations are fixed here, one per block, so the array length must match the loop bound.
  const int32_t dil[6] = {1, 1, 2, 2, 4, 4};
  for (int k = 0; k < 6; ++k) {
    if (!load_convnext(m, "te.convnext.convnext." + std::to_string(k), c.te_convnext[k], dil[k])) return false;
  }
  for (int i = 0; i < 4; ++i) {
    if (!load_attn_layer(m, "te.attn_encoder", i, c.te_attn[i])) return false;
  }
  return read_f32(m, "te.style_key", c.te_style_key) && load_linear_attn(m, "te.spte.attention1", c.te_spte_attn1) &&
         load_linear_attn(m, "te.spte.attention2", c.te_spte_attn2) &&
         read_f32(m, "te.spte.norm.norm.weight", c.te_spte_norm_w) &&
         read_f32(m, "te.spte.norm.norm.bias", c.te_spte_norm_b);
}

// Each group spans six consecutive main blocks starting at 6 * g. For g = 2, block 12 holds four
// ConvNext layers, 13 the linear layer, 14 one ConvNext, 15 the first attention, 16 another
// ConvNext and 17 the second attention. Blocks 3 and 5 of a group name their attention
// differently, attn and attention.
bool bind_group(const Map& m, int g, VfGroup& v) {
  auto mb = [](int n) { return "vf.main_blocks." + std::to_string(n); };
  const int b = 6 * g;
  bool blocks = true;
  for (int k = 0; k < 4 && blocks; ++k) blocks = bind_convnext(m, mb(b) + ".convnext." + std::to_string(k), v.sub[k]);
  if (blocks) blocks = bind_convnext(m, mb(b + 2) + ".convnext.0", v.block2);
  if (blocks) blocks = bind_convnext(m, mb(b + 4) + ".convnext.0", v.block4);
  bool singles = true;
  // The single tensors are all looked up even when a ConvNext failed or an earlier single was
  // missing, so each slot is assigned on every path.
  auto one = [&](ggml_tensor*& slot, const std::string& n) {
    slot = req(m, n);
    singles = singles && slot != nullptr;
  };
  one(v.linear_w, mb(b + 1) + ".linear.linear.weight");
  one(v.linear_b, mb(b + 1) + ".linear.linear.bias");
  for (int k = 0; k < 8; ++k) one(v.attn3[k], mb(b + 3) + ".attn." + kAttnBlock[k]);
  one(v.norm3_w, mb(b + 3) + ".norm.norm.weight");
  one(v.norm3_b, mb(b + 3) + ".norm.norm.bias");
  for (int k = 0; k < 8; ++k) one(v.attn5[k], mb(b + 5) + ".attention." + kAttnBlock[k]);
  one(v.norm5_w, mb(b + 5) + ".norm.norm.weight");
  one(v.norm5_b, mb(b + 5) + ".norm.norm.bias");
  return blocks && singles;
}

// The two projections are looked up even if an earlier stage failed; the flag then stops the rest.
// Four groups of six cover main blocks 0 to 23. The large blocks stay as borrowed tensors, while
// the time encoder and the unconditional inputs are copied to the host.
bool stage_vf(supertonic_context& c, const Map& m, bool earlier) {
  c.vf_proj_in = req(m, "vf.proj_in.net.weight");
  c.vf_proj_out = req(m, "vf.proj_out.net.weight");
  if (!earlier || c.vf_proj_in == nullptr || c.vf_proj_out == nullptr) return false;
  for (int g = 0; g < 4; ++g) {
    if (!bind_group(m, g, c.vf_groups[g])) return false;
  }
  for (int k = 0; k < 4; ++k) {
    if (!bind_convnext(m, "vf.last_convnext.convnext." + std::to_string(k), c.vf_last_convnext[k])) return false;
  }
  return read_f32(m, "vf.time_freqs", c.vf_time_freqs) && read_f32(m, "vf.rotary_theta", c.vf_rotary_theta) &&
         read_f32(m, "vf.time_encoder.mlp.0.linear.weight", c.vf_time_mlp0_w) &&
         read_f32(m, "vf.time_encoder.mlp.0.linear.bias", c.vf_time_mlp0_b) &&
         read_f32(m, "vf.time_encoder.mlp.2.linear.weight", c.vf_time_mlp2_w) &&
         read_f32(m, "vf.time_encoder.mlp.2.linear.bias", c.vf_time_mlp2_b) &&
         read_f32(m, "vf.uncond.text", c.vf_uncond_text) &&
         read_f32(m, "vf.uncond.style_key", c.vf_uncond_style_key) &&
         read_f32(m, "vf.uncond.style_value", c.vf_uncond_style_value);
}

// The norm statistics and the activation weight go to the caller's arrays instead of the context,
// because load reduces them to a scale, a shift and one number. The loop ends at the first block
// that fails, yet the head tensors are still looked up before the result is returned.
bool stage_voc(supertonic_context& c, const Map& m, bool earlier, Host norm[4], Host& act) {
  c.voc_embed_w = req(m, "voc.embed.net.weight");
  c.voc_embed_b = req(m, "voc.embed.net.bias");
  bool ok = earlier && c.voc_embed_w != nullptr && c.voc_embed_b != nullptr;
  for (int k = 0; k < 10 && ok; ++k) ok = bind_convnext(m, "voc.convnext." + std::to_string(k), c.voc_convnext[k]);
  c.voc_head1_w = req(m, "voc.head.layer1.net.weight");
  c.voc_head1_b = req(m, "voc.head.layer1.net.bias");
  c.voc_head2_w = req(m, "voc.head.layer2.weight");
  if (!ok || c.voc_head1_w == nullptr || c.voc_head1_b == nullptr || c.voc_head2_w == nullptr) return false;
  return read_f32(m, "voc.final_norm.norm.weight", norm[0]) && read_f32(m, "voc.final_norm.norm.bias", norm[1]) &&
         read_f32(m, "voc.final_norm.norm.running_mean", norm[2]) &&
         read_f32(m, "voc.final_norm.norm.running_var", norm[3]) && read_f32(m, "voc.head.act.weight", act) &&
         read_f32(m, "voc.latent_mean", c.voc_latent_mean) && read_f32(m, "voc.latent_std", c.voc_latent_std);
}

bool read_tables(supertonic_context& c, const Map& m) {
  std::vector<int32_t> keys, offsets, cps, ccc_keys, ccc_vals;
  const bool present = read_i32_table(m, "text.unicode_indexer", c.unicode_indexer) &&
                       read_i32_table(m, "text.nfkd_keys", keys) && read_i32_table(m, "text.nfkd_offsets", offsets) &&
                       read_i32_table(m, "text.nfkd_codepoints", cps) && read_i32_table(m, "text.ccc_keys", ccc_keys) &&
                       read_i32_table(m, "text.ccc_vals", ccc_vals);
  if (!present) {
    std::fprintf(stderr, "supertonic: GGUF missing text tables\n");
    return false;
  }
  if (!build_nfkd(keys, offsets, cps, c.nfkd)) return false;
  // Extra values are tolerated and ignored; too few would make the loop below read past the end. A
  // repeated key keeps its last value.
  if (ccc_vals.size() < ccc_keys.size()) {
    std::fprintf(stderr, "supertonic: text.ccc_vals holds %zu values for %zu keys\n", ccc_vals.size(), ccc_keys.size());
    return false;
  }
  for (size_t i = 0; i < ccc_keys.size(); ++i) c.ccc[static_cast<uint32_t>(ccc_keys[i])] = ccc_vals[i];
  for (const char* v : kVoiceNames) {
    Voice voice;
    const std::string p = std::string("voice.") + v;
    // A voice counts only when both of its tensors can be read. One that fails is skipped with the
    // message from read_f32 and loading goes on, as long as at least one voice remains.
    if (read_f32(m, p + ".ttl", voice.ttl) && read_f32(m, p + ".dp", voice.dp)) c.voices[v] = std::move(voice);
  }
  if (c.voices.empty()) {
    std::fprintf(stderr, "supertonic: no voices in GGUF\n");
    return false;
  }
  return true;
}

// The epsilon is checked because fold_batch_norm adds it to each variance before a square root.
// Zero is allowed, since that function still refuses any sum that is not positive.
bool read_hparams(const gguf_context* g, Hparams& h) {
  static const std::vector<core_keys::Key<Hparams>> keys = {
      {"supertonic.sample_rate", &Hparams::sample_rate},
      {"supertonic.base_chunk_size", &Hparams::base_chunk_size},
      {"supertonic.chunk_compress_factor", &Hparams::chunk_compress_factor},
      {"supertonic.latent_dim", &Hparams::latent_dim},
      {"supertonic.vf.cfg_cond", &Hparams::vf_cfg_cond},
      {"supertonic.vf.cfg_uncond", &Hparams::vf_cfg_uncond},
      {"supertonic.vf.normalizer_scale", &Hparams::vf_normalizer_scale},
      {"supertonic.vf.text_attn_scale", &Hparams::vf_text_attn_scale},
      {"supertonic.vf.style_attn_scale", &Hparams::vf_style_attn_scale},
      {"supertonic.te.spte_attn_scale", &Hparams::te_spte_attn_scale},
      {"supertonic.dp.convnext_ln_eps", &Hparams::dp_convnext_ln_eps},
      {"supertonic.dp.attn_ln_eps", &Hparams::dp_attn_ln_eps},
      {"supertonic.te.convnext_ln_eps", &Hparams::te_convnext_ln_eps},
      {"supertonic.te.attn_ln_eps", &Hparams::te_attn_ln_eps},
      {"supertonic.te.spte_ln_eps", &Hparams::te_spte_ln_eps},
      {"supertonic.vf.convnext_ln_eps", &Hparams::vf_convnext_ln_eps},
      {"supertonic.vf.block_ln_eps", &Hparams::vf_block_ln_eps},
      {"supertonic.voc.convnext_ln_eps", &Hparams::voc_convnext_ln_eps},
      {"supertonic.voc.final_bn_eps", &Hparams::voc_final_bn_eps},
  };
  core_keys::read(g, keys, h);
  // The one value the loader computes with.
  if (!std::isfinite(h.voc_final_bn_eps) || h.voc_final_bn_eps < 0.0f) {
    std::fprintf(stderr, "supertonic: supertonic.voc.final_bn_eps = %g is not a non-negative number\n",
                 static_cast<double>(h.voc_final_bn_eps));
    return false;
  }
  return true;
}

bool is_cpu_backend(const char* name) { return core_frame::is_cpu_name(name); }

bool load(supertonic_context& c, const char* path) {
  {
    gguf_context_ptr g = core_gguf::open_metadata(path);
    if (!g) return false;
    // A file of another architecture is turned away before any backend is opened or any weight is
    // read.
    const std::string arch = core_gguf::kv_str(g.get(), "general.architecture", "");
    if (arch != "supertonic-tts") {
      std::fprintf(stderr, "supertonic: '%s' has arch '%s'\n", path, arch.c_str());
      return false;
    }
    if (!read_hparams(g.get(), c.hp)) return false;
  }
  core_frame::FrameSetup setup;
  setup.tag = kTag;
  setup.main_policy = is_cpu_backend;  // a CPU backend from the GPU choice is freed; ours serves
  if (!c.frame.open_backends(setup, c.params.n_threads, c.params.use_gpu)) {
    std::fprintf(stderr, "supertonic: backend init failed\n");
    return false;
  }
  if (!core_gguf::load_weights(path, c.frame.main, kTag, c.frame.weights)) return false;
  if (!core_host_weights::no_empty_tensor(c.frame.weights.tensors, kTag)) return false;
  // A reference into the frame, not a copy: the tensors bound by the stages below belong to it.
  const Map& m = c.frame.weights.tensors;
  if (!read_tables(c, m)) return false;
  // The first two stages are skipped over by short-circuit, while the last two are always called
  // and take the earlier result as an argument. s4 therefore stands for all four.
  const bool s1 = stage_dp(c, m);
  const bool s2 = s1 && stage_te(c, m);
  const bool s3 = stage_vf(c, m, s2);
  Host norm[4], act;
  const bool s4 = stage_voc(c, m, s3, norm, act);
  if (!s4) {
    std::fprintf(stderr, "supertonic: weight binding failed\n");
    return false;
  }
  if (!fold_batch_norm(norm[0], norm[1], norm[2], norm[3], c.hp.voc_final_bn_eps, c.voc_bn_scale, c.voc_bn_shift)) {
    return false;
  }
  if (act.empty()) {
    std::fprintf(stderr, "supertonic: voc.head.act.weight holds no value\n");
    return false;
  }
  c.voc_head_act = act[0];
  // Zero means no fixed seed, so it cannot be asked for as a seed value; any other value gives a
  // repeatable sequence. The random path draws one unsigned int and widens it to 64 bits.
  if (c.params.seed != 0) {
    c.rng.seed(c.params.seed);
    c.seeded = true;
  } else {
    std::random_device dev("/dev/urandom");
    c.rng.seed(static_cast<uint64_t>(dev()));
    c.seeded = false;
  }
  if (c.params.verbosity >= 1) {
    std::fprintf(stderr, "supertonic: loaded %s (backend %s, %d voices)\n", path, ggml_backend_name(c.frame.main),
                 static_cast<int>(c.voices.size()));
  }
  return true;
}

}  // namespace

}  // namespace orvikasr::supertonic

extern "C" {

supertonic_context_params supertonic_context_default_params(void) {
  auto p = orvikasr::core_frame::frame_params<supertonic_context_params>(false);
  p.synth_int = 8;
  p.synth_float = 1.05f;
  // The count of 3 takes in the terminating zero after the two characters; a longer default needs
  // a larger count.
  std::memcpy(p.voice, "M1", 3);
  std::memcpy(p.language, "en", 3);
  return p;
}

// A null or empty path returns null at once, without a message and before the shared init helper
// is called.
supertonic_context* supertonic_init_from_file(const char* path, supertonic_context_params params) {
  if (path == nullptr || path[0] == '\0') return nullptr;
  return orvikasr::core_frame::init_with_params(path, "supertonic", params, orvikasr::supertonic::load,
                                                supertonic_free);
}

void supertonic_free(supertonic_context* ctx) { delete ctx; }

}  // extern "C"
