#include "engine/kit/bench_limits.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace orvikasr_testkit {

double measured_sgemm_gflops(int64_t m, int64_t n, int64_t k, int threads, int reps) {
  ggml_backend_ptr cpu(ggml_backend_cpu_init());
  if (!cpu) return 0.0;
  ggml_backend_cpu_set_n_threads(cpu.get(), threads);
  ggml_init_params ip{ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
  ggml_context_ptr ctx(ggml_init(ip));
  ggml_tensor* a = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, k, m);
  ggml_tensor* b = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, k, n);
  ggml_tensor* c = ggml_mul_mat(ctx.get(), a, b);
  ggml_cgraph* g = ggml_new_graph(ctx.get());
  ggml_build_forward_expand(g, c);
  ggml_gallocr_ptr alloc(ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu.get())));
  if (!ggml_gallocr_alloc_graph(alloc.get(), g)) return 0.0;
  std::vector<float> fa(static_cast<size_t>(k * m), 0.01f), fb(static_cast<size_t>(k * n), 0.02f);
  ggml_backend_tensor_set(a, fa.data(), 0, fa.size() * sizeof(float));
  ggml_backend_tensor_set(b, fb.data(), 0, fb.size() * sizeof(float));
  ggml_backend_graph_compute(cpu.get(), g);
  double best = 1e30;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    ggml_backend_graph_compute(cpu.get(), g);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return 2.0 * static_cast<double>(m) * n * k / best / 1e9;
}

double measured_read_gbps(size_t bytes, int threads, int reps) {
  const size_t n = bytes / sizeof(double);
  std::vector<double> buf(n, 1.0);
  double best = 1e30;
  std::vector<double> sums(static_cast<size_t>(threads));
  for (int r = 0; r < reps + 1; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        const size_t a = n * static_cast<size_t>(t) / threads, b = n * static_cast<size_t>(t + 1) / threads;
        double s = 0;
        for (size_t i = a; i < b; ++i) s += buf[i];
        sums[static_cast<size_t>(t)] = s;
      });
    }
    for (auto& th : pool) th.join();
    if (r > 0) best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return static_cast<double>(n * sizeof(double)) / best / 1e9;
}

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

}  // namespace orvikasr_testkit
