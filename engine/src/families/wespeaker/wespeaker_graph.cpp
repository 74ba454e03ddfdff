// The WeSpeaker network as a ggml graph on a CPU backend (the default;
// ORVIKASR_WESPEAKER_LEGACY=1 keeps to the host path), and the embedding
// call: features, graph or host path, optional L2 normalisation.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <new>
#include <vector>

#include "core/files/host_weights.h"
#include "core/kernels/graph_conv.h"
#include "core/runtime/env.h"
#include "families/wespeaker/wespeaker_impl.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace orvikasr {

namespace wespeaker {
namespace {

// Runs the network as a ggml graph over weights uploaded once at load, and holds the embedding
// call that picks between graph and host path. prepare_graph, called after the host arrays are
// filled and checked, creates the backend and uploads them; if that fails the context keeps no
// graph state. wespeaker_embed computes the features, tries graph_embed when graph state exists,
// falls back to host_embed on the same features, then normalises. The two atomics are shared by
// the whole process, not held per context.
std::atomic<int> g_legacy{-1};
// Read at the start of graph_embed, so a forced failure takes the same way to host_embed as a real
// one.
std::atomic<bool> g_fail_graph{false};

// Reads the environment once and caches the answer: -1 is not read yet, 0 the graph path, 1 the
// host path. Threads that both see -1 each read and store for themselves, so no lock is taken.
bool legacy() {
  int v = g_legacy.load(std::memory_order_acquire);
  if (v < 0) {
    v = orvikasr_env::truth(orvikasr_env::value("ORVIKASR_WESPEAKER_LEGACY"), orvikasr_env::Rule::kStandard) ? 1 : 0;
    g_legacy.store(v, std::memory_order_release);
  }
  return v == 1;
}

// The bias is reshaped to {1, 1, Cout, 1} so that ggml_add repeats one value per channel over
// width and height. A null bias leaves the convolution as it is.
ggml_tensor* conv_bias(ggml_context* g, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x, int s, int p) {
  ggml_tensor* y = core_graph_conv::conv2d(g, w, x, s, s, p, p);
  return b != nullptr ? ggml_add(g, y, ggml_reshape_4d(g, b, 1, 1, b->ne[0], 1)) : y;
}

bool upload(wespeaker_context& c) {
  // Room for six tensors per block and eight others: 16 blocks give 104, and at most 102 are added
  // below.
  core_host_weights::Upload up(8 + 6 * c.conv1.size());
  if (!up.ok() || c.embedding_dim < 1 || c.emb_w.size() < static_cast<size_t>(c.embedding_dim)) return false;
  // ggml's first dimension varies fastest, so listing kW first describes the row-major Cout x Cin
  // x kH x kW array without moving data.
  const auto weight = [&up](const conv_record& r) { return up.add(r.w, {r.kW, r.kH, r.Cin, r.Cout}); };
  const auto bias = [&up](const std::vector<float>& v) { return up.add(v, {static_cast<int64_t>(v.size())}); };
  c.g_stem_w = weight(c.stem);
  c.g_stem_b = bias(c.stem.b);
  for (size_t i = 0; i < c.conv1.size(); ++i) {
    c.g_conv1_w.push_back(weight(c.conv1[i]));
    c.g_conv1_b.push_back(bias(c.conv1[i].b));
    c.g_conv2_w.push_back(weight(c.conv2[i]));
    c.g_conv2_b.push_back(bias(c.conv2[i].b));
    // The null entries keep index i equal to the block number; graph_embed reads a null weight as
    // an identity shortcut.
    c.g_short_w.push_back(c.shortcut[i].w.empty() ? nullptr : weight(c.shortcut[i]));
    c.g_short_b.push_back(c.shortcut[i].w.empty() ? nullptr : bias(c.shortcut[i].b));
  }
  // The guard above keeps the divisor positive and the result at least 1. For example, 1310720
  // weights at width 256 give 5120 statistics.
  const int64_t stats_dim = static_cast<int64_t>(c.emb_w.size()) / c.embedding_dim;
  c.g_emb_w = up.add(c.emb_w, {stats_dim, c.embedding_dim});
  c.g_emb_b = bias(c.emb_b);
  c.g_mean = bias(c.mean_vec);
  c.g_eps = up.add(c.eps_value, {1});
  if (!up.upload(c.compute_backend.get())) return false;
  // The context and buffer move into c only after a successful upload. On an earlier return the g_
  // pointers may already be set, which is why prepare_graph then calls clear_graph.
  up.release(&c.graph_ctx, &c.graph_buf);
  return true;
}

// The tensor pointers point into graph_ctx, so they are dropped with it. The vectors must be
// emptied because upload appends to them, and the backend goes last, after the buffer made on it.
void clear_graph(wespeaker_context& c) {
  c.graph_buf.reset();
  c.graph_ctx.reset();
  c.g_stem_w = c.g_stem_b = c.g_emb_w = c.g_emb_b = c.g_mean = c.g_eps = nullptr;
  c.g_conv1_w.clear();
  c.g_conv1_b.clear();
  c.g_conv2_w.clear();
  c.g_conv2_b.clear();
  c.g_short_w.clear();
  c.g_short_b.clear();
  c.compute_backend.reset();
}

}  // namespace

bool prepare_graph(wespeaker_context& c) {
  if (legacy()) return false;
  c.compute_backend.reset(ggml_backend_cpu_init());
  if (c.compute_backend == nullptr) return false;
  ggml_backend_cpu_set_n_threads(c.compute_backend.get(), c.n_threads);
  if (!upload(c)) {
    std::fprintf(stderr, "wespeaker: ggml weight upload failed, using legacy path\n");
    clear_graph(c);
    return false;
  }
  return true;
}

bool graph_embed(const wespeaker_context& c, const std::vector<float>& feats, int32_t T, float* out) {
  if (g_fail_graph.load()) return false;
  // About 32 tensors per block, and room for the stem and the pooling.
  const size_t n_tensors = 128 + 48 * c.g_conv1_w.size();
  // With 16 blocks this asks for 896 tensors and a graph size of 1408.
  core_graph_conv::ScratchGraph sg(512 + n_tensors, n_tensors);
  if (!sg.ok()) return false;
  ggml_context* g = sg.ctx();
  // Time is the fastest dimension and mel the second, which matches the mel-major feature array as
  // it stands.
  ggml_tensor* input = ggml_new_tensor_4d(g, GGML_TYPE_F32, T, c.n_mels, 1, 1);
  ggml_set_input(input);
  ggml_tensor* x = ggml_relu(g, conv_bias(g, c.g_stem_w, c.g_stem_b, input, 1, 1));
  for (size_t i = 0; i < c.g_conv1_w.size(); ++i) {
    const int s = i < c.strides.size() ? c.strides[i] : 1;
    ggml_tensor* a = ggml_relu(g, conv_bias(g, c.g_conv1_w[i], c.g_conv1_b[i], x, s, 1));
    ggml_tensor* m = conv_bias(g, c.g_conv2_w[i], c.g_conv2_b[i], a, 1, 1);
    // The shortcut starts from x, the block's input. Its 1x1 kernel without padding and conv1's
    // 3x3 kernel with padding 1 shrink alike: 80 rows at stride 2 give 40 in both, so the sum
    // fits.
    ggml_tensor* sc = c.g_short_w[i] != nullptr ? conv_bias(g, c.g_short_w[i], c.g_short_b[i], x, s, 0) : x;
    x = ggml_relu(g, ggml_add(g, m, sc));
  }
  // Statistics over time with the population variance; a variance that
  // rounding drives below zero counts as zero.
  const int64_t HC = x->ne[1] * x->ne[2];
  // ggml_mean averages over the first dimension, here time, and leaves one value per channel and
  // mel row.
  ggml_tensor* mu = ggml_mean(g, x);
  ggml_tensor* var = ggml_relu(g, ggml_sub(g, ggml_mean(g, ggml_sqr(g, x)), ggml_sqr(g, mu)));
  ggml_tensor* sd = ggml_sqrt(g, ggml_add(g, var, c.g_eps));
  // Means come first, then deviations, each ordered channel by channel. host_embed fills its stats
  // in the same order, so one weight matrix serves both.
  ggml_tensor* pooled = ggml_concat(g, ggml_reshape_2d(g, mu, HC, 1), ggml_reshape_2d(g, sd, HC, 1), 0);
  ggml_tensor* emb = ggml_mul_mat(g, c.g_emb_w, pooled);
  emb = ggml_add(g, emb, ggml_reshape_2d(g, c.g_emb_b, c.embedding_dim, 1));
  if (c.g_mean != nullptr && c.g_mean->ne[0] == c.embedding_dim) {
    emb = ggml_sub(g, emb, ggml_reshape_2d(g, c.g_mean, c.embedding_dim, 1));
  }
  ggml_set_output(emb);
  return sg.run(c.compute_backend.get(), input, feats.data(), feats.size(), emb, out,
                static_cast<size_t>(c.embedding_dim));
}

namespace detail {
// Affects contexts loaded afterwards: prepare_graph is where the switch is read, so a loaded
// context keeps its graph.
void reset_switches_for_tests() { g_legacy.store(-1); }
void set_graph_failure_for_tests(bool fail) { g_fail_graph.store(fail); }
}  // namespace detail

}  // namespace wespeaker

// Returns the number of floats written, or 0 on failure.
extern "C" int32_t wespeaker_embed(wespeaker_context* c, const float* pcm, int64_t n64, float* out, int32_t capacity) {
  if (c == nullptr || pcm == nullptr || out == nullptr) return 0;
  const auto n = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(n64) & 0xffffffffu));
  if (n < 1 || n < c->win_length) return 0;
  // Checked before any work because both paths write embedding_dim floats to out without knowing
  // its capacity.
  if (capacity < c->embedding_dim) {
    std::fprintf(stderr, "wespeaker: the model's %d-float embedding does not fit the caller's %d floats\n",
                 c->embedding_dim, capacity);
    return 0;
  }
  try {
    int32_t T = 0;
    const std::vector<float> feats = wespeaker::compute_fbank(*c, pcm, n, T);
    if (T < 1) return 0;
    bool done = false;
    if (c->compute_backend != nullptr && c->graph_ctx != nullptr) {
      done = wespeaker::graph_embed(*c, feats, T, out);
      if (!done) std::fprintf(stderr, "wespeaker: ggml embed failed, using legacy scalar path\n");
    }
    if (!done && !wespeaker::host_embed(*c, feats, T, out)) return 0;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "wespeaker: out of memory during an embedding\n");
    return 0;
  }
  if (c->l2_normalize) {
    double sum = 0.0;
    for (int32_t i = 0; i < c->embedding_dim; ++i) sum += static_cast<double>(out[i]) * out[i];
    // The small term keeps the division finite, so an all-zero embedding stays zero. For {3, 4}
    // the sum is 25 and the factor 0.2, giving {0.6, 0.8}.
    const float inv = static_cast<float>(1.0 / (std::sqrt(sum) + 1e-12));
    for (int32_t i = 0; i < c->embedding_dim; ++i) out[i] *= inv;
  }
  return c->embedding_dim;
}

}  // namespace orvikasr
