// TitaNet speaker embeddings: the loaded context (host arrays with every
// batch normalisation folded, and the optional graph state) and the stages
// of an embedding: log-mel front end, encoder and attentive statistics
// pooling on host arrays (the default), the same network as a ggml graph.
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

namespace titanet {

inline constexpr int32_t kWindow = 400;
inline constexpr int32_t kHop = 160;
inline constexpr int32_t kAttention = 128;  // hidden width of the attention
inline constexpr int32_t kEpilog = 3072;    // the only epilog width the pooling stage fits
inline constexpr int32_t kPooled = 6144;    // 2 x kEpilog

struct sub_layer {
  std::vector<float> dw;  // C x K
  int32_t C = 0, K = 0;
  std::vector<float> scale, shift;
  std::vector<float> pw;  // out x in
  int32_t pw_in = 0, pw_out = 0;
};

struct block {
  std::vector<sub_layer> subs;
  std::vector<float> se1;  // S x out
  int32_t S = 0;
  int32_t out = 0;
  std::vector<float> se2;  // out x S
  bool has_residual = false;
  std::vector<float> res;  // out x in
  int32_t res_in = 0, res_out = 0;
  std::vector<float> rscale, rshift;
};

struct block_tensors {
  struct sub {
    ggml_tensor *dw = nullptr, *pw = nullptr, *scale = nullptr, *shift = nullptr;
  };
  std::vector<sub> subs;
  ggml_tensor *se1 = nullptr, *se2 = nullptr, *res = nullptr, *rscale = nullptr, *rshift = nullptr;
};

// A batch normalisation folded into scale and shift for n entries.
void fold_batch_norm(const std::vector<float>& m, const std::vector<float>& v, const std::vector<float>& w,
                     const std::vector<float>& b, int32_t n, float eps, std::vector<float>& scale,
                     std::vector<float>& shift);

// T x n_mels normalised log-mel values, frame-major; T = ceil(n / 160).
std::vector<float> compute_mel(const titanet_context& c, const float* pcm, int32_t n, int32_t& n_frames);

// Row-major A (n x k) times B (k x a).
std::vector<float> gemm(const float* A, const float* B, int32_t n, int32_t k, int32_t a);

// The unnormalised embedding (emb_dim floats) from T x n_mels features.
void host_embed(const titanet_context& c, const std::vector<float>& mel, int32_t T, float* out);

// The graph path; false on any failure.
bool prepare_graph(titanet_context& c);
bool graph_embed(const titanet_context& c, const std::vector<float>& mel, int32_t T, float* out);

// Switches read once per process.
bool force_scalar();
bool bench_on();

namespace detail {
// Test hook: forget the once-read switches so a test can set them again.
void reset_switches_for_tests();
void reset_graph_switches_for_tests();
}  // namespace detail

}  // namespace titanet

}  // namespace orvikasr

struct titanet_context {
  bool ready = false;
  int32_t n_mels = 80, n_fft = 512, emb_dim = 192, channels = 1024, epilog_channels = orvikasr::titanet::kEpilog,
          n_blocks = 5, se_channels = 128;
  std::vector<int32_t> block_repeats, block_kernels;
  std::vector<float> mel_fb;
  std::vector<float> window;
  std::vector<orvikasr::titanet::block> blocks;
  std::vector<float> att_w, att_b, att_scale, att_shift, att_out_w, att_out_b, pool_scale, pool_shift, fc_w, fc_b;
  int32_t n_threads = 4;

  orvikasr::core_host_weights::BoundWeights weights;  // the file's tensors on the weight backend

  // The graph's backend: a CPU backend of its own, held by
  // `compute_backend_owner`, or (ORVIKASR_TITANET_GPU) the weights' GPU
  // backend, borrowed from `weights`, which owns it; the owner is then empty.
  ggml_backend_ptr compute_backend_owner;
  ggml_backend_t compute_backend = nullptr;
  ggml_context_ptr graph_ctx;
  ggml_backend_buffer_ptr graph_buf;
  std::vector<orvikasr::titanet::block_tensors> graph_blocks;
  ggml_tensor *g_att_w = nullptr, *g_att_b = nullptr, *g_att_scale = nullptr, *g_att_shift = nullptr,
              *g_att_out_w = nullptr, *g_att_out_b = nullptr, *g_pool_scale = nullptr, *g_pool_shift = nullptr,
              *g_fc_w = nullptr, *g_fc_b = nullptr;
};
