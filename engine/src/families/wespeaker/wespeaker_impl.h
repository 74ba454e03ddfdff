// WeSpeaker ResNet34 speaker embeddings: the loaded context (host arrays of
// every convolution, the optional graph state) and the stages of an
// embedding: Kaldi filterbank, the ResNet with statistics pooling on host
// arrays, and the same network as a ggml graph (the default path).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/files/host_weights.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "speaker_embed.h"

namespace orvikasr {

namespace wespeaker {

inline constexpr size_t kBlocks = 16;

struct conv_record {
  std::string weight_name, bias_name;
  std::vector<float> w, b;  // w row-major Cout x Cin x kH x kW
  int32_t kW = 1, kH = 1, Cin = 0, Cout = 0;
};

// Channel-major {C, H, W} feature map: (c * H + h) * W + w.
struct Map {
  int32_t C = 0, H = 0, W = 0;
  std::vector<float> v;
};

Map conv2d(const conv_record& r, const Map& in, int32_t stride, int32_t pad);

// n_mels x T features, mel-major; T = (n - win_length) / hop_length + 1.
std::vector<float> compute_fbank(const wespeaker_context& c, const float* pcm, int32_t n, int32_t& n_frames);

// The embedding before normalisation; false on failure.
bool host_embed(const wespeaker_context& c, const std::vector<float>& feats, int32_t T, float* out);
bool prepare_graph(wespeaker_context& c);
bool graph_embed(const wespeaker_context& c, const std::vector<float>& feats, int32_t T, float* out);

namespace detail {
void reset_switches_for_tests();
// Makes every graph computation fail, so the fallback runs.
void set_graph_failure_for_tests(bool fail);
}  // namespace detail

}  // namespace wespeaker

}  // namespace orvikasr

struct wespeaker_context {
  int32_t n_threads = 4;
  int32_t sample_rate = 16000, n_mels = 80, n_fft = 512, win_length = 400, hop_length = 160, embedding_dim = 256;
  float preemph = 0.97f, low_freq = 20.0f, high_freq = 0.0f, var_eps = 1e-8f;
  bool cmn = true, l2_normalize = true;

  orvikasr::core_host_weights::BoundWeights weights;  // the file's tensors on the weight backend

  ggml_backend_ptr compute_backend;  // the graph's own CPU backend
  ggml_context_ptr graph_ctx;
  ggml_backend_buffer_ptr graph_buf;
  ggml_tensor *g_stem_w = nullptr, *g_stem_b = nullptr;
  std::vector<ggml_tensor*> g_conv1_w, g_conv1_b, g_conv2_w, g_conv2_b, g_short_w, g_short_b;
  ggml_tensor *g_emb_w = nullptr, *g_emb_b = nullptr, *g_mean = nullptr, *g_eps = nullptr;

  orvikasr::wespeaker::conv_record stem;
  std::vector<orvikasr::wespeaker::conv_record> conv1, conv2, shortcut;
  std::vector<int32_t> strides;
  std::vector<float> emb_w, emb_b, mean_vec;
  std::vector<float> eps_value;  // var_eps, the graph's one-element tensor
};
