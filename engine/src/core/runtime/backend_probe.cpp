/*
 * Picks the one ggml backend a loader gets, by asking a candidate whether it supports a matrix
 * product for the model's weight types. file_types gathers the types from the GGUF tensor table,
 * and probed_backend makes a candidate and passes them to orvikasr_backend_supports_mul_mat. A
 * refusal swaps in a CPU backend, and the caller owns what is returned.
 */
#include "core/runtime/backend_probe.h"

#include <algorithm>
#include <cstdio>

#include "core/runtime/env.h"
#include "core/runtime/gpu_backend.h"
#include "core/runtime/separation_gates.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "gguf.h"

extern "C" bool orvikasr_backend_supports_mul_mat(ggml_backend_t backend, const ggml_type* types, size_t n_types) {
  if (backend == nullptr) return false;
  // Three headers per probed type and one spare, so that any number of
  // types fits the scratch pool.
  ggml_init_params ip{(3 * n_types + 1) * ggml_tensor_overhead(), nullptr, true};
  ggml_context_ptr scratch(ggml_init(ip));
  if (!scratch) return false;
  ggml_context* ctx = scratch.get();
  bool ok = true;
  for (size_t i = 0; i < n_types && ok; ++i) {
    const ggml_type t = types[i];
    const int64_t block = ggml_blck_size(t);
    // Testing for less than 1 first keeps a block size of 0 out of the modulo. A block of 32 gives
    // 256 / 32 = 8 whole blocks a row, so that type is probed.
    if (block < 1 || 256 % block != 0) continue;
    ggml_tensor* w = ggml_new_tensor_2d(ctx, t, 256, 256);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, 64);
    // This only records the product as a graph node for the query below; nothing is computed.
    ggml_tensor* y = ggml_mul_mat(ctx, w, x);
    if (!ggml_backend_supports_op(backend, y)) {
      std::fprintf(stderr, "%s: %s cannot MUL_MAT a %s weight — falling back to the CPU backend\n",
                   "orvikasr_backend_supports_mul_mat", ggml_backend_name(backend), ggml_type_name(t));
      ok = false;
    }
  }
  return ok;
}

namespace orvikasr::core_probe {

std::vector<ggml_type> file_types(const gguf_context* g) {
  std::vector<ggml_type> types;
  for (int64_t i = 0; g != nullptr && i < gguf_get_n_tensors(g); ++i) {
    const ggml_type t = gguf_get_tensor_type(g, i);
    if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(t);
  }
  return types;
}

ggml_backend_t probed_backend(bool use_gpu, const char* no_gpu, const char* legacy, const std::vector<ggml_type>& types,
                              ggml_backend_t (*source)(), const char* tag) {
  ggml_backend_ptr b;
  // The variables are looked up before use_gpu is tested, so a legacy name is noticed even when no
  // GPU is wanted.
  if (!orvikasr_env::present_or_legacy(no_gpu, legacy) && use_gpu) {
    b.reset(source != nullptr ? source() : orvikasr_init_gpu_backend());
  }
  if (!b) {
    b.reset(ggml_backend_cpu_init());
    if (!b) {
      std::fprintf(stderr, "%s: no ggml backend could be initialised\n", tag);
      return nullptr;
    }
  }
  if (!core_gates::is_cpu_backend(b.get()) && !orvikasr_backend_supports_mul_mat(b.get(), types.data(), types.size())) {
    // The CPU backend is created before reset frees the refused one, so both exist briefly.
    b.reset(ggml_backend_cpu_init());
  }
  return b.release();
}

}  // namespace orvikasr::core_probe
