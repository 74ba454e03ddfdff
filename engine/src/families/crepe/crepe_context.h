// The CREPE context as the loader fills it: weights, baked kernels and the
// allocated graph ("frames" in, "activation" out).
#pragma once

#include <array>
#include <string>
#include <vector>

#include "core/files/loader_frame.h"
#include "families/crepe/crepe.h"
#include "ggml-alloc.h"
#include "ggml-cpp.h"

namespace orvikasr::crepe {

struct Hparams {
  std::string capacity = "full";
  uint32_t pitch_bins = 360;
  uint32_t window_size = 1024;
  uint32_t sample_rate = 16000;
  uint32_t in_features = 0;
  float cents_per_bin = 20.0f;
  float cents_offset = 1997.3794f;
};

struct Layer {
  ggml_tensor* weight = nullptr;
  ggml_tensor* bias = nullptr;
  ggml_tensor* bn_scale = nullptr;
  ggml_tensor* bn_offset = nullptr;
};

// Stride and padding of each convolution layer.
struct Geometry {
  int32_t stride;
  int32_t pad_before;
  int32_t pad_after;
};
extern const Geometry kGeometry[6];

// The key table: every hyper-parameter with the range the graph supports.
const std::vector<orvikasr::core_frame::KeyRow<Hparams>>& key_table();

// The batch: 16 for a classifier input above 1023, else 64; a switch value
// in 1..512 replaces it.
int32_t choose_batch(uint32_t in_features, const char* switch_value);

}  // namespace orvikasr::crepe

struct crepe_context {
  int32_t n_threads = 4;
  ggml_backend_ptr backend;
  orvikasr::core_gguf::WeightLoad weights;
  orvikasr::crepe::Hparams hp;
  std::array<orvikasr::crepe::Layer, 6> layers{};
  ggml_tensor* classifier_w = nullptr;
  ggml_tensor* classifier_b = nullptr;
  int32_t batch = 64;
  bool debug = false;
  size_t baked = 0;
  ggml_context_ptr baked_ctx;
  ggml_backend_buffer_ptr baked_buf;
  ggml_context_ptr graph_ctx;
  ggml_cgraph* graph = nullptr;
  ggml_tensor* frames = nullptr;
  ggml_tensor* activation = nullptr;
  ggml_gallocr_ptr galloc;
};
