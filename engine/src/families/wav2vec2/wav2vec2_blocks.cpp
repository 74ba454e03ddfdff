/*
 * Runs the linear layers and convolutions of the encoder on plain float arrays, building a
 * throwaway ggml graph per call wherever ggml does the arithmetic. The linear layer tries a
 * scheduler route first when it is given a non-CPU backend, falls back to a graph held in the
 * caller's arena, and adds the bias on the host after whichever route succeeded. Both grouped
 * convolutions pad through the same helper, so they agree on frame alignment and differ only in
 * who computes. Two atomic flags, set through the test hooks at the end, are the state shared
 * between calls.
 */
#include "families/wav2vec2/wav2vec2_blocks.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/runtime/compute_alloc.h"
#include "ggml-alloc.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace orvikasr {
namespace {

// Checked on entry to the two backend routes, before they build anything or write to the output,
// so a forced failure reaches the caller exactly like a real one.
std::atomic<bool> g_fail_linear_backend{false};
std::atomic<bool> g_fail_grouped{false};

bool linear_cpu(std::vector<uint8_t>& arena, ggml_tensor* W, const float* in, float* out, int32_t in_dim,
                int32_t out_dim, int32_t T, int32_t n_threads) {
  // A tensor without a backend buffer counts as host memory, and its data is then used in place.
  const bool host = W->buffer == nullptr || ggml_backend_buffer_is_host(W->buffer);
  const size_t copy = host ? 0 : ggml_nbytes(W) + ggml_tensor_overhead() + 64;
  // The context below allocates tensor data as well as headers, so the arena has to hold x, y, the
  // graph, the thread work buffer and possibly a copy of W. With T = 100, in_dim = 512 and out_dim
  // = 1024 the first term is 4,915,200 bytes, while x and y themselves take 614,400; the rest is
  // headroom.
  const size_t need = static_cast<size_t>(T) * static_cast<size_t>(in_dim + out_dim) * 32 + 8 * ggml_tensor_overhead() +
                      ggml_graph_overhead() + (4u << 20) + copy;
  // Grown but never shrunk here, so later calls of the same or a smaller size allocate nothing.
  // Growing may move the buffer, hence it happens before the context takes its address.
  if (arena.size() < need) arena.resize(need);
  ggml_init_params params{arena.size(), arena.data(), false};
  const ggml_context_ptr ctx_owner(ggml_init(params));
  ggml_context* ctx = ctx_owner.get();
  if (ctx == nullptr) return false;
  ggml_tensor* w = W;
  if (!host) {
    // A weight in device memory is read back once for this product.
    w = ggml_new_tensor(ctx, W->type, GGML_MAX_DIMS, W->ne);
    ggml_backend_tensor_get(W, w->data, 0, ggml_nbytes(W));
  }
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, in_dim, T);
  std::memcpy(x->data, in, static_cast<size_t>(in_dim) * static_cast<size_t>(T) * sizeof(float));
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  ggml_cgraph* gf = ggml_new_graph(ctx);
  ggml_build_forward_expand(gf, y);
  const bool ok = ggml_graph_compute_with_ctx(ctx, gf, std::max(1, n_threads)) == GGML_STATUS_SUCCESS;
  // y's data lives in the arena and is overwritten by the next call, so it is copied out now, and
  // only after a successful compute.
  if (ok) std::memcpy(out, y->data, static_cast<size_t>(out_dim) * static_cast<size_t>(T) * sizeof(float));
  return ok;
}

bool linear_backend(ggml_tensor* W, const float* in, float* out, int32_t in_dim, int32_t out_dim, int32_t T,
                    int32_t n_threads, ggml_backend_t backend) {
  if (g_fail_linear_backend.load(std::memory_order_relaxed)) return false;
  // The scheduler is declared after the CPU backend it uses, so it goes first.
  const ggml_backend_ptr cpu(ggml_backend_cpu_init());
  if (cpu == nullptr) return false;
  ggml_backend_cpu_set_n_threads(cpu.get(), std::max(1, n_threads));
  ggml_backend_t backends[2] = {backend, cpu.get()};
  const ggml_backend_sched_ptr sched_owner(orvikasr::core_sched::new_sched(backends, nullptr, 2, 64, "wav2vec2"));
  ggml_backend_sched_t sched = sched_owner.get();
  bool ok = false;
  // With no_alloc set the context holds headers only; the scheduler provides the memory for x and
  // y.
  ggml_init_params params{8 * ggml_tensor_overhead() + ggml_graph_overhead_custom(64, false), nullptr, true};
  const ggml_context_ptr ctx_owner(sched != nullptr ? ggml_init(params) : nullptr);
  ggml_context* ctx = ctx_owner.get();
  if (ctx != nullptr) {
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, in_dim, T);
    ggml_set_name(x, "lin_in");
    ggml_set_input(x);
    ggml_tensor* y = ggml_mul_mat(ctx, W, x);
    ggml_set_name(y, "lin_out");
    ggml_set_output(y);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 64, false);
    ggml_build_forward_expand(gf, y);
    ggml_backend_sched_reset(sched);
    // Pins the product to the requested backend instead of leaving the choice to the scheduler. It
    // must follow the reset, which clears such assignments.
    ggml_backend_sched_set_tensor_backend(sched, y, backend);
    if (orvikasr::core_sched::alloc_graph(sched, gf)) {
      // x has no memory until the graph is allocated, so the input can't be uploaded any earlier.
      ggml_backend_tensor_set(x, in, 0, ggml_nbytes(x));
      if (ggml_backend_sched_graph_compute(sched, gf) == GGML_STATUS_SUCCESS) {
        ggml_backend_tensor_get(y, out, 0, ggml_nbytes(y));
        ok = true;
      }
    }
  }
  return ok;
}

// Copies each channel into a zeroed row of T + K - 1 values, so that a convolution without padding
// of its own yields exactly T frames again. With K = 128 there are 63 zeros in front and 64
// behind; with K = 3 there is one on either side.
std::vector<float> padded_input(const float* in, int32_t H, int32_t K, int32_t T) {
  const int64_t tp = static_cast<int64_t>(T) + K - 1;
  const int64_t front = (K - 1) / 2;
  std::vector<float> p(static_cast<size_t>(H) * static_cast<size_t>(tp), 0.0f);
  for (int64_t c = 0; c < H; ++c) {
    std::memcpy(p.data() + c * tp + front, in + c * T, static_cast<size_t>(T) * sizeof(float));
  }
  return p;
}

}  // namespace

bool wav2vec2_linear(std::vector<uint8_t>& arena, ggml_tensor* W, const float* bias, const float* in, float* out,
                     int32_t in_dim, int32_t out_dim, int32_t T, int32_t n_threads, ggml_backend_t backend) {
  if (W == nullptr || in_dim <= 0 || out_dim <= 0 || T <= 0) return false;
  bool ok = false;
  const bool on_cpu = backend == nullptr || ggml_backend_is_cpu(backend);
  if (!on_cpu) {
    ok = linear_backend(W, in, out, in_dim, out_dim, T, n_threads, backend);
    if (!ok) {
      std::fprintf(stderr, "[wav2vec2] linear layer on %s failed, computing it on the CPU\n",
                   ggml_backend_name(backend));
    }
  } else if (g_fail_linear_backend.load(std::memory_order_relaxed)) {
    // The forced failure has no separate route to break when the backend is the CPU, so only the
    // message is printed and the product below is computed as usual.
    std::fprintf(stderr, "[wav2vec2] linear layer on %s failed, computing it on the CPU\n", "CPU");
  }
  if (!ok) ok = linear_cpu(arena, W, in, out, in_dim, out_dim, T, n_threads);
  if (!ok) {
    std::fprintf(stderr, "[wav2vec2] linear layer [%d -> %d] x %d failed\n", in_dim, out_dim, T);
    return false;
  }
  // Added once, after the route is settled, so a backend attempt followed by the CPU one can't
  // apply it twice.
  if (bias != nullptr) {
    for (int64_t t = 0; t < T; ++t) {
      float* row = out + t * out_dim;
      for (int32_t o = 0; o < out_dim; ++o) row[o] += bias[o];
    }
  }
  return true;
}

bool wav2vec2_grouped_conv_backend(const float* in, float* out, int32_t H, int32_t K, int32_t G, int32_t T,
                                   const float* weight, const float* bias, ggml_backend_t backend) {
  if (backend == nullptr || G <= 0 || H % G != 0 || K <= 0 || T <= 0) return false;
  if (g_fail_grouped.load(std::memory_order_relaxed)) return false;
  const std::vector<float> padded = padded_input(in, H, K, T);
  const int64_t tp = static_cast<int64_t>(T) + K - 1;
  const int64_t cg = H / G;
  ggml_init_params params{
      static_cast<size_t>(G * 12 + 20) * ggml_tensor_overhead() + ggml_graph_overhead_custom(4096, false), nullptr,
      true};
  const ggml_context_ptr ctx_owner(ggml_init(params));
  ggml_context* ctx = ctx_owner.get();
  if (ctx == nullptr) return false;
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, tp, H);
  ggml_set_name(x, "gc_in");
  ggml_set_input(x);
  ggml_tensor* w = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, K, cg, H);
  ggml_set_name(w, "gc_w");
  ggml_set_input(w);
  ggml_tensor* b = nullptr;
  if (bias != nullptr) {
    b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, H);
    ggml_set_name(b, "gc_b");
    ggml_set_input(b);
  }
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, 4096, false);
  std::vector<ggml_tensor*> outs(static_cast<size_t>(G));
  for (int64_t g = 0; g < G; ++g) {
    // Group g covers cg consecutive channels. With H = 1024 and G = 16, cg is 64 and group 3
    // starts at channel 192, in the input here and in the kernel and bias views below.
    ggml_tensor* xin = ggml_cont(ctx, ggml_view_2d(ctx, x, tp, cg, x->nb[1], static_cast<size_t>(g * cg) * x->nb[1]));
    ggml_tensor* kern = ggml_view_3d(ctx, w, K, cg, cg, w->nb[1], w->nb[2], static_cast<size_t>(g * cg) * w->nb[2]);
    // Lays out the K*cg inputs under the kernel as one column per frame, which turns the
    // convolution into a matrix product with the flattened kernel. Stride 1 and no padding give T
    // columns, because the input is padded already.
    ggml_tensor* cols = ggml_im2col(ctx, kern, xin, 1, 0, 0, 0, 1, 0, false, GGML_TYPE_F32);  // [K*cg, T]
    ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, ggml_cont(ctx, kern), K * cg, cg),
                                  ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1] * cols->ne[2]));  // [cg, T]
    if (b != nullptr) y = ggml_add(ctx, y, ggml_view_1d(ctx, b, cg, static_cast<size_t>(g * cg) * sizeof(float)));
    ggml_set_name(y, ("gc_" + std::to_string(g)).c_str());
    // Marking each group's result as an output keeps the allocator from reusing its memory for a
    // later group before it is read back.
    ggml_set_output(y);
    ggml_build_forward_expand(gf, y);
    outs[static_cast<size_t>(g)] = y;
  }
  const ggml_gallocr_ptr alloc(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend)));
  bool ok = alloc != nullptr && ggml_gallocr_alloc_graph(alloc.get(), gf);
  if (ok) {
    ggml_backend_tensor_set(x, padded.data(), 0, ggml_nbytes(x));
    ggml_backend_tensor_set(w, weight, 0, ggml_nbytes(w));
    if (b != nullptr) ggml_backend_tensor_set(b, bias, 0, ggml_nbytes(b));
    ok = ggml_backend_graph_compute(backend, gf) == GGML_STATUS_SUCCESS;
  }
  if (ok) {
    std::vector<float> rows(static_cast<size_t>(cg) * static_cast<size_t>(T));
    for (int64_t g = 0; g < G; ++g) {
      ggml_backend_tensor_get(outs[static_cast<size_t>(g)], rows.data(), 0, rows.size() * sizeof(float));
      for (int64_t t = 0; t < T; ++t) {
        // A group comes back with its channels adjacent within a frame, while out keeps the frames
        // of a channel adjacent, hence the transposition.
        for (int64_t c = 0; c < cg; ++c) out[(g * cg + c) * T + t] = rows[static_cast<size_t>(t * cg + c)];
      }
    }
  }
  return ok;
}

void wav2vec2_grouped_conv_cpu(const float* in, const float* weight, const float* bias, float* out, int32_t H,
                               int32_t K, int32_t G, int32_t T) {
  const std::vector<float> padded = padded_input(in, H, K, T);
  const int64_t tp = static_cast<int64_t>(T) + K - 1;
  // Needs G to divide H; unlike the backend version, this one has no return value to report a
  // mismatch.
  const int64_t cg = H / G;
  for (int64_t o = 0; o < H; ++o) {
    // With cg = 64, output channel 200 belongs to group 3 and reads input channels 192 to 255.
    const int64_t g = o / cg;
    float* dst = out + o * T;
    const float b = bias != nullptr ? bias[o] : 0.0f;
    for (int64_t t = 0; t < T; ++t) dst[t] = b;
    for (int64_t m = 0; m < cg; ++m) {
      const float* src = padded.data() + (g * cg + m) * tp;
      const float* w = weight + (o * cg + m) * K;
      for (int64_t j = 0; j < K; ++j) {
        const float wj = w[j];
        const float* s = src + j;
        // The largest index read is (K - 1) + (T - 1), the last value of the padded row. Keeping
        // time in the inner loop makes both accesses sequential.
        for (int64_t t = 0; t < T; ++t) dst[t] += wj * s[t];
      }
    }
  }
}

void wav2vec2_conv1d_cpu(const float* in, const float* weight, const float* bias, float* out, int32_t C_in,
                         int32_t C_out, int32_t K, int32_t S, int32_t T_in) {
  // Input shorter than the kernel has no valid position, so out is left untouched.
  if (T_in < K || K <= 0 || S <= 0) return;
  // For example T_in = 400, K = 10, S = 5 gives 390 / 5 + 1 = 79 frames.
  const int64_t t_out = (static_cast<int64_t>(T_in) - K) / S + 1;
  // Copied because writing the first output channel could otherwise overwrite input that later
  // channels still need.
  const std::vector<float> x(in, in + static_cast<size_t>(C_in) * static_cast<size_t>(T_in));
  for (int64_t c = 0; c < C_out; ++c) {
    float* dst = out + c * t_out;
    const float b = bias != nullptr ? bias[c] : 0.0f;
    for (int64_t t = 0; t < t_out; ++t) dst[t] = b;
    for (int64_t ci = 0; ci < C_in; ++ci) {
      const float* src = x.data() + ci * T_in;
      const float* w = weight + (c * C_in + ci) * K;
      for (int64_t t = 0; t < t_out; ++t) {
        float acc = 0.0f;
        const float* s = src + t * S;
        for (int64_t k = 0; k < K; ++k) acc += w[k] * s[k];
        dst[t] += acc;
      }
    }
  }
}

namespace ctc_blocks_detail {
void set_linear_backend_failure_for_tests(bool fail) { g_fail_linear_backend.store(fail); }
void set_grouped_conv_failure_for_tests(bool fail) { g_fail_grouped.store(fail); }
}  // namespace ctc_blocks_detail

}  // namespace orvikasr
