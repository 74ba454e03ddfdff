// The Supertonic context, its block records and its host readers, for the
// loader and its tests.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/files/loader_frame.h"
#include "families/supertonic/supertonic.h"

namespace orvikasr::supertonic {

using Host = std::vector<float>;
using Map = std::map<std::string, ggml_tensor*>;

struct Hparams {
  uint32_t sample_rate = 44100, base_chunk_size = 512, chunk_compress_factor = 6, latent_dim = 24;
  float vf_cfg_cond = 4.0f, vf_cfg_uncond = 3.0f, vf_normalizer_scale = 0.25f, vf_text_attn_scale = 16.0f;
  float vf_style_attn_scale = 16.0f, te_spte_attn_scale = 16.0f, dp_convnext_ln_eps = 1e-6f, dp_attn_ln_eps = 1e-5f;
  float te_convnext_ln_eps = 1e-6f, te_attn_ln_eps = 1e-5f, te_spte_ln_eps = 1e-5f, vf_convnext_ln_eps = 1e-6f;
  float vf_block_ln_eps = 1e-6f, voc_convnext_ln_eps = 1e-6f, voc_final_bn_eps = 1e-5f;
};

// dwconv w/b, norm w/b, pwconv1 w/b, pwconv2 w/b, gamma.
struct ConvNext {
  Host a[9];
  int32_t dilation = 1;
};
struct ConvNextTensors {
  ggml_tensor* t[9] = {};
};
struct AttnLayer {
  Host a[18];  // conv_q/k/v/o w,b; emb_rel_k, emb_rel_v; norm 1 w,b; norm 2 w,b; ffn conv_1 w,b; conv_2 w,b
};
struct LinearAttn {
  Host a[8];  // W_query, W_key, W_value, out_fc: weight, bias
};
struct VfGroup {
  ConvNextTensors sub[4];
  ConvNextTensors block2, block4;
  int32_t sub_dilations[4] = {1, 2, 4, 8};
  int32_t dilation2 = 1, dilation4 = 1;
  ggml_tensor *linear_w = nullptr, *linear_b = nullptr;
  ggml_tensor* attn3[8] = {};
  ggml_tensor *norm3_w = nullptr, *norm3_b = nullptr;
  ggml_tensor* attn5[8] = {};
  ggml_tensor *norm5_w = nullptr, *norm5_b = nullptr;
};
struct Voice {
  Host ttl, dp;
};

// The host copy of one tensor: F32 as is, F16 widened, another type through
// its to-float routine (refused when it has none or the element count is
// not whole blocks). False after a message.
bool read_f32(const Map& m, const std::string& name, Host& out);
// A 32-bit integer table; false without a message when absent, after one
// when it is not stored as I32.
bool read_i32_table(const Map& m, const std::string& name, std::vector<int32_t>& out);
// The decomposition map from its three tables; false after a message when
// the offsets do not fit the code points.
bool build_nfkd(const std::vector<int32_t>& keys, const std::vector<int32_t>& offsets,
                const std::vector<int32_t>& codepoints, std::map<uint32_t, std::vector<int32_t>>& out);
// The vocoder's final batch norm folded into scale and shift; false after a
// message when the four vectors differ in size or a variance is not above
// -eps.
bool fold_batch_norm(const Host& w, const Host& b, const Host& mean, const Host& var, float eps, Host& scale,
                     Host& shift);

inline constexpr const char* kVoiceNames[10] = {"F1", "F2", "F3", "F4", "F5", "M1", "M2", "M3", "M4", "M5"};

}  // namespace orvikasr::supertonic

struct supertonic_context {
  supertonic_context_params params{};
  orvikasr::core_frame::FrameCore frame;  // main and CPU backends, the weight load
  orvikasr::supertonic::Hparams hp;
  std::vector<int32_t> unicode_indexer;
  std::map<uint32_t, std::vector<int32_t>> nfkd;
  std::map<uint32_t, int32_t> ccc;
  std::map<std::string, orvikasr::supertonic::Voice> voices;

  orvikasr::supertonic::Host dp_char_embedder, dp_sentence_token;
  orvikasr::supertonic::ConvNext dp_convnext[6];
  orvikasr::supertonic::AttnLayer dp_attn[2];
  orvikasr::supertonic::Host dp_proj_out, dp_pred_w0, dp_pred_b0, dp_pred_w1, dp_pred_b1;
  float dp_pred_act = 0.25f;

  orvikasr::supertonic::Host te_char_embedder;
  orvikasr::supertonic::ConvNext te_convnext[6];
  orvikasr::supertonic::AttnLayer te_attn[4];
  orvikasr::supertonic::Host te_style_key;
  orvikasr::supertonic::LinearAttn te_spte_attn1, te_spte_attn2;
  orvikasr::supertonic::Host te_spte_norm_w, te_spte_norm_b;

  ggml_tensor *vf_proj_in = nullptr, *vf_proj_out = nullptr;
  orvikasr::supertonic::VfGroup vf_groups[4];
  orvikasr::supertonic::ConvNextTensors vf_last_convnext[4];
  orvikasr::supertonic::Host vf_time_freqs, vf_time_mlp0_w, vf_time_mlp0_b, vf_time_mlp2_w, vf_time_mlp2_b;
  orvikasr::supertonic::Host vf_rotary_theta, vf_uncond_text, vf_uncond_style_key, vf_uncond_style_value;

  ggml_tensor *voc_embed_w = nullptr, *voc_embed_b = nullptr;
  orvikasr::supertonic::ConvNextTensors voc_convnext[10];
  int32_t voc_dilations[10] = {1, 2, 4, 1, 2, 4, 1, 1, 1, 1};
  ggml_tensor *voc_head1_w = nullptr, *voc_head1_b = nullptr, *voc_head2_w = nullptr;
  orvikasr::supertonic::Host voc_bn_scale, voc_bn_shift, voc_latent_mean, voc_latent_std;
  float voc_head_act = 0.25f;

  std::mt19937_64 rng;
  bool seeded = false;
};
