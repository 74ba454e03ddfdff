// The RVC/SVC context as the loader fills it, and the feature-rate rule.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/files/loader_frame.h"
#include "families/rvc_svc/rvc_svc.h"
#include "ggml-cpp.h"

namespace orvikasr::rvc_svc {

struct Hparams {
  uint32_t content_dim = 768;
  uint32_t hidden_channels = 192;
  uint32_t inter_channels = 192;
  uint32_t n_layers = 6;
  uint32_t n_heads = 2;
  uint32_t rel_attn_window = 10;
  uint32_t n_speakers = 109;
  uint32_t gin_channels = 256;
  uint32_t sample_rate = 40000;
  uint32_t upsample_initial_channel = 512;
  uint32_t harmonic_num = 0;
  float sine_amp = 0.1f;
  float add_noise_std = 0.003f;
  float noise_scale = 0.66666f;
  std::vector<int32_t> upsample_rates;
  std::vector<int32_t> upsample_kernel_sizes;
  std::vector<int32_t> resblock_kernel_sizes;
  std::vector<int32_t> resblock_dilations;
  uint32_t resblock_n_dilations = 3;
};

// The key table: every scalar hyper-parameter with the range the
// converter supports (the four schedule arrays are read beside it).
const std::vector<orvikasr::core_frame::KeyRow<Hparams>>& key_table();

// The product of the rates (samples per feature frame); 0 when a rate is
// below 1 or the product passes int32.
int64_t samples_per_frame(const std::vector<int32_t>& rates);
// Whether the schedule maps the rate to exactly 100 feature frames a second.
bool feature_rate_ok(uint32_t sample_rate, int64_t upp);

}  // namespace orvikasr::rvc_svc

struct rvc_svc_context {
  orvikasr::rvc_svc::Hparams hp;
  rvc_svc_params params{};
  int64_t upp = 0;
  ggml_backend_ptr backend;
  orvikasr::core_gguf::WeightLoad weights;
  ggml_tensor* emb_phone = nullptr;
  ggml_tensor* emb_g = nullptr;
  std::map<std::string, ggml_tensor*> runtime;
};
