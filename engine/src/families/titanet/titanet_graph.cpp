// The TitaNet network as a ggml graph (opt-in with ORVIKASR_TITANET_GGML),
// built from the host arrays at load, and the embedding call that picks a
// path, normalises the result and writes the diagnostic files.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/diagnostics/dev_dump.h"
#include "core/diagnostics/stage_timer.h"
#include "core/files/host_weights.h"
#include "core/kernels/graph_conv.h"
#include "core/runtime/env.h"
#include "families/titanet/titanet_impl.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace orvikasr {

namespace titanet {
namespace {

// Holds the graph version of the network and the embedding call that serves both versions. At
// load, prepare_graph reads the switches, picks a backend and uploads the host arrays to it.
// titanet_embed then computes the mel features, runs graph_embed if the context has a backend and
// a weight context, or host_embed if it has neither, and scales the result to unit length. The
// switches are cached for the process, while the graph state belongs to one context.
std::atomic<int> g_legacy{-1};
std::atomic<int> g_ggml{-1};

// The cache holds -1 for unread, 0 for off and 1 for on. Threads that race on the first call each
// read the variable and store their result, so no lock is taken.
bool once_flag(std::atomic<int>& cache, const char* name) {
  int v = cache.load(std::memory_order_acquire);
  if (v < 0) {
    v = orvikasr_env::truth(orvikasr_env::value(name), orvikasr_env::Rule::kStandard) ? 1 : 0;
    cache.store(v, std::memory_order_release);
  }
  return v == 1;
}

struct BenchTimer : orvikasr::core_stage_timer::Timer {
  explicit BenchTimer(const char* stage) : Timer(bench_on, "titanet_bench", stage) {}
};

// Turns [n] into [1, n], so that ggml repeats the n channel values along the time axis of a [T, n]
// tensor.
ggml_tensor* row_vec(ggml_context* g, ggml_tensor* v) { return ggml_reshape_2d(g, v, 1, v->ne[0]); }

ggml_tensor* affine(ggml_context* g, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift) {
  return ggml_add(g, ggml_mul(g, x, row_vec(g, scale)), row_vec(g, shift));
}

// A variance formed as a difference can round to just below zero; the lower bound keeps the root
// real and at least 1e-5, the same floor as in host_embed. The upper bound is close to the largest
// float.
ggml_tensor* clamped_sqrt(ggml_context* g, ggml_tensor* v) { return ggml_sqrt(g, ggml_clamp(g, v, 1e-10f, 3.4e38f)); }

// The weight buffer goes before the backend it was allocated on. Clearing compute_backend and
// graph_ctx is also what sends titanet_embed to the host path.
void clear_graph(titanet_context& c) {
  c.graph_buf.reset();
  c.graph_ctx.reset();
  c.graph_blocks.clear();
  c.g_att_w = c.g_att_b = c.g_att_scale = c.g_att_shift = c.g_att_out_w = c.g_att_out_b = nullptr;
  c.g_pool_scale = c.g_pool_shift = c.g_fc_w = c.g_fc_b = nullptr;
  c.compute_backend = nullptr;
  c.compute_backend_owner.reset();
}

bool upload_graph_weights(titanet_context& c) {
  // Five tensors per block, four per sub-layer, and 16 to cover the ten of pooling and projection:
  // a block with three sub-layers counts 5 + 12 = 17.
  size_t n = 16;
  for (const block& b : c.blocks) n += 5 + 4 * b.subs.size();
  core_host_weights::Upload up(n);
  if (!up.ok()) return false;
  const int64_t E = c.epilog_channels;
  c.graph_blocks.resize(c.blocks.size());
  for (size_t i = 0; i < c.blocks.size(); ++i) {
    const block& b = c.blocks[i];
    block_tensors& bt = c.graph_blocks[i];
    bt.subs.resize(b.subs.size());
    for (size_t s = 0; s < b.subs.size(); ++s) {
      const sub_layer& sl = b.subs[s];
      // ggml names the fastest-varying dimension first, so a row-major C x K array becomes {K, 1,
      // C} with its values in the same order.
      bt.subs[s].dw = up.add(sl.dw, {sl.K, 1, sl.C});
      bt.subs[s].pw = up.add(sl.pw, {1, sl.pw_in, sl.pw_out});
      bt.subs[s].scale = up.add(sl.scale, {static_cast<int64_t>(sl.scale.size())});
      bt.subs[s].shift = up.add(sl.shift, {static_cast<int64_t>(sl.shift.size())});
    }
    bt.se1 = up.add(b.se1, {b.out, b.S, 1});
    bt.se2 = up.add(b.se2, {b.S, b.out, 1});
    bt.res = up.add(b.res, {1, b.res_in, b.res_out});
    bt.rscale = up.add(b.rscale, {static_cast<int64_t>(b.rscale.size())});
    bt.rshift = up.add(b.rshift, {static_cast<int64_t>(b.rshift.size())});
  }
  c.g_att_w = up.add(c.att_w, {1, 3 * E, kAttention});
  c.g_att_b = up.add(c.att_b, {kAttention});
  c.g_att_scale = up.add(c.att_scale, {kAttention});
  c.g_att_shift = up.add(c.att_shift, {kAttention});
  c.g_att_out_w = up.add(c.att_out_w, {1, kAttention, E});
  c.g_att_out_b = up.add(c.att_out_b, {E});
  c.g_pool_scale = up.add(c.pool_scale, {kPooled});
  c.g_pool_shift = up.add(c.pool_shift, {kPooled});
  c.g_fc_w = up.add(c.fc_w, {kPooled, c.emb_dim, 1});
  c.g_fc_b = up.add(c.fc_b, {c.emb_dim});
  if (!up.upload(c.compute_backend)) return false;
  up.release(&c.graph_ctx, &c.graph_buf);
  return true;
}

}  // namespace

// The legacy switch wins over the ggml one. False leaves the context without graph state, and the
// model still works on the host arrays.
bool prepare_graph(titanet_context& c) {
  if (once_flag(g_legacy, "ORVIKASR_TITANET_LEGACY") || !once_flag(g_ggml, "ORVIKASR_TITANET_GGML")) return false;
  const char* gpu = orvikasr_env::get("ORVIKASR_TITANET_GPU", nullptr);
  if (gpu != nullptr && gpu[0] == '1' && c.weights.backend != nullptr &&
      !ggml_backend_is_cpu(c.weights.backend.get())) {
    c.compute_backend = c.weights.backend.get();
  } else {
    c.compute_backend_owner.reset(ggml_backend_cpu_init());
    if (c.compute_backend_owner == nullptr) return false;
    c.compute_backend = c.compute_backend_owner.get();
  }
  // An empty owner is the mark of a borrowed backend. The thread count below is set for the CPU
  // backend alone, because ggml's setter accepts no other kind.
  const bool borrowed = c.compute_backend_owner == nullptr;
  if (bench_on() || borrowed) {
    std::fprintf(stderr, "titanet: compute backend = %s%s\n", ggml_backend_name(c.compute_backend),
                 borrowed ? " (aliased GPU)" : "");
  }
  if (!borrowed) ggml_backend_cpu_set_n_threads(c.compute_backend, c.n_threads);
  if (!upload_graph_weights(c)) {
    std::fprintf(stderr, "titanet: ggml weight upload failed, using legacy path\n");
    clear_graph(c);
    return false;
  }
  return true;
}

// The graph is built anew in each call because its shapes depend on T. The weights it refers to
// stay in the context, which is only read here.
bool graph_embed(const titanet_context& c, const std::vector<float>& mel, int32_t T, float* out) {
  BenchTimer timer{"encoder_ggml"};
  // Room for every tensor the graph makes: about 16 per sub-layer and block,
  // 64 for the pooling stage.
  size_t n_tensors = 128;
  for (const block& b : c.blocks) n_tensors += 32 + 16 * b.subs.size();
  core_graph_conv::ScratchGraph sg(1024 + n_tensors, n_tensors);
  if (!sg.ok()) return false;
  ggml_context* g = sg.ctx();
  ggml_tensor* input = ggml_new_tensor_2d(g, GGML_TYPE_F32, c.n_mels, T);
  ggml_set_input(input);
  // The input is frame-major, with mels varying fastest. The convolutions need time first, and
  // ggml_cont gives the transposed view a contiguous layout.
  ggml_tensor* x = ggml_cont(g, ggml_transpose(g, input));  // [T, n_mels]
  for (size_t i = 0; i < c.blocks.size(); ++i) {
    const block_tensors& bt = c.graph_blocks[i];
    ggml_tensor* v = x;
    for (size_t s = 0; s < bt.subs.size(); ++s) {
      const block_tensors::sub& st = bt.subs[s];
      const int K = static_cast<int>(st.dw->ne[0]);
      // With an odd K, padding by (K - 1) / 2 on both sides keeps the length at T: K = 7 pads 3
      // and 3.
      ggml_tensor* d = core_graph_conv::conv1d_dw(g, st.dw, v, 1, (K - 1) / 2, 1);
      ggml_tensor* y = affine(g, core_graph_conv::conv1d(g, st.pw, d, 1, 0, 1), st.scale, st.shift);
      // The last sub-layer stays unrectified here, since the gate and the residual come before the
      // block's final ReLU.
      v = s + 1 < bt.subs.size() ? ggml_relu(g, y) : y;
    }
    if (bt.se1 != nullptr) {
      const int64_t C = v->ne[1];
      // The mean over time is [1, C]; the matrix products need it as [C, 1], and the gate goes
      // back to [1, C] to spread over the frames.
      ggml_tensor* mean = ggml_reshape_2d(g, ggml_mean(g, v), C, 1);
      ggml_tensor* h = ggml_relu(g, ggml_mul_mat(g, ggml_reshape_2d(g, bt.se1, bt.se1->ne[0], bt.se1->ne[1]), mean));
      ggml_tensor* gate = ggml_sigmoid(g, ggml_mul_mat(g, ggml_reshape_2d(g, bt.se2, bt.se2->ne[0], bt.se2->ne[1]), h));
      v = ggml_mul(g, v, ggml_reshape_2d(g, gate, 1, C));
    }
    if (bt.res != nullptr) {
      // The residual branch reads x, the block's input, so x must not be replaced until this sum
      // is built.
      v = ggml_add(g, v, affine(g, core_graph_conv::conv1d(g, bt.res, x, 1, 0, 1), bt.rscale, bt.rshift));
    }
    x = ggml_relu(g, v);
  }
  // Attentive statistics pooling over x [T, E].
  ggml_tensor* mu = ggml_mean(g, x);
  // Variance as mean of squares minus squared mean: frames 1 and 3 give 5 - 4 = 1.
  ggml_tensor* sd = clamped_sqrt(g, ggml_sub(g, ggml_mean(g, ggml_sqr(g, x)), ggml_sqr(g, mu)));
  // Joined on the channel axis as features, means, deviations: 3 x 3072 = 9216 rows, in the order
  // the attention weights expect.
  ggml_tensor* cat = ggml_concat(g, ggml_concat(g, x, ggml_repeat(g, mu, x), 1), ggml_repeat(g, sd, x), 1);
  ggml_tensor* h = core_graph_conv::conv1d(g, c.g_att_w, cat, 1, 0, 1);
  if (c.g_att_b != nullptr) h = ggml_add(g, h, row_vec(g, c.g_att_b));
  h = ggml_tanh(g, affine(g, h, c.g_att_scale, c.g_att_shift));
  ggml_tensor* e = core_graph_conv::conv1d(g, c.g_att_out_w, h, 1, 0, 1);
  if (c.g_att_out_b != nullptr) e = ggml_add(g, e, row_vec(g, c.g_att_out_b));
  // Softmax runs over the first dimension, time, so each channel gets its own frame weights that
  // sum to one.
  ggml_tensor* w = ggml_soft_max(g, e);
  ggml_tensor* m = ggml_sum_rows(g, ggml_mul(g, w, x));
  ggml_tensor* s = clamped_sqrt(g, ggml_sub(g, ggml_sum_rows(g, ggml_mul(g, w, ggml_sqr(g, x))), ggml_sqr(g, m)));
  ggml_tensor* p = affine(g, ggml_concat(g, m, s, 1), c.g_pool_scale, c.g_pool_shift);
  ggml_tensor* emb =
      ggml_mul_mat(g, ggml_reshape_2d(g, c.g_fc_w, kPooled, c.emb_dim), ggml_reshape_2d(g, p, kPooled, 1));
  if (c.g_fc_b != nullptr) emb = ggml_add(g, emb, ggml_reshape_2d(g, c.g_fc_b, c.emb_dim, 1));
  ggml_set_output(emb);
  return sg.run(c.compute_backend, input, mel.data(), mel.size(), emb, out, static_cast<size_t>(c.emb_dim));
}

namespace detail {
void reset_graph_switches_for_tests() {
  g_legacy.store(-1);
  g_ggml.store(-1);
}
}  // namespace detail

}  // namespace titanet

// Returns the number of floats written, or 0 on failure. The output may already hold unnormalised
// values only between the network and the scaling below.
extern "C" int32_t titanet_embed(titanet_context* c, const float* pcm, int64_t n64, float* out, int32_t capacity) {
  if (c == nullptr || pcm == nullptr || out == nullptr || !c->ready) return 0;
  const auto n = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(n64) & 0xffffffffu));
  if (n < 1) return 0;
  // Checked before any work, because both paths write emb_dim floats without knowing the capacity.
  if (capacity < c->emb_dim) {
    std::fprintf(stderr, "titanet: the model's %d-float embedding does not fit the caller's %d floats\n", c->emb_dim,
                 capacity);
    return 0;
  }
  titanet::BenchTimer total{"embed_total"};
  try {
    int32_t T = 0;
    const std::vector<float> mel = titanet::compute_mel(*c, pcm, n, T);
    if (T < 1) return 0;
    if (c->compute_backend != nullptr && c->graph_ctx != nullptr) {
      // A graph that fails at this point ends the call; the host path is not tried instead.
      if (!titanet::graph_embed(*c, mel, T, out)) return 0;
    } else {
      titanet::host_embed(*c, mel, T, out);
    }
  } catch (const std::bad_alloc&) {
    // Caught here so that the exception does not leave a function with C linkage.
    std::fprintf(stderr, "titanet: out of memory during an embedding\n");
    return 0;
  }
  float sum = 0.0f;
  for (int32_t i = 0; i < c->emb_dim; ++i) sum += out[i] * out[i];
  // The small term keeps an all-zero embedding at zero instead of dividing by zero. For (3, 4) the
  // norm is 5 and the result (0.6, 0.8).
  const float denom = std::sqrt(sum) + 1e-12f;
  for (int32_t i = 0; i < c->emb_dim; ++i) out[i] /= denom;
  const char* dump = orvikasr_env::get("ORVIKASR_TITANET_DUMP", nullptr);
  if (dump != nullptr && *dump != '\0') {
    if (FILE* f = core_dev_dump::open(dump, core_dev_dump::Mode::kAppend)) {
      // Raw floats after normalisation, appended per call: 768 bytes each at 192 dimensions.
      std::fwrite(out, sizeof(float), static_cast<size_t>(c->emb_dim), f);
      std::fclose(f);
    }
  }
  return c->emb_dim;
}

}  // namespace orvikasr
