/*
 * Picks the element types and backend of a decoder's key/value cache from switches, creates the
 * two zeroed tensors, and checks a planned cache against a file's weights. The first init overload
 * reads the types and calls the second, which resolves the backend through placement and ends in
 * init_on, where the sizes are checked and the memory is allocated. projections_justify works from
 * numbers and tensor shapes alone and needs no Cache, so it can run before init.
 */
#include "core/decoding/kv_cache.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/files/frame_store.h"
#include "core/files/loader_frame.h"
#include "core/runtime/env.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"

namespace orvikasr {

namespace core_kv_cache {

ggml_type type_from_string(const char* value, const char* tag, const char* var, ggml_type def) {
  if (value == nullptr || value[0] == '\0') return def;
  struct Name {
    const char* lower;
    const char* upper;
    ggml_type type;
  };
  static constexpr Name kNames[] = {
      {"f16", "F16", GGML_TYPE_F16},    {"f32", "F32", GGML_TYPE_F32},    {"q8_0", "Q8_0", GGML_TYPE_Q8_0},
      {"q4_0", "Q4_0", GGML_TYPE_Q4_0}, {"q4_1", "Q4_1", GGML_TYPE_Q4_1}, {"q5_0", "Q5_0", GGML_TYPE_Q5_0},
      {"q5_1", "Q5_1", GGML_TYPE_Q5_1},
  };
  for (const Name& n : kNames) {
    if (std::strcmp(value, n.lower) == 0 || std::strcmp(value, n.upper) == 0) return n.type;
  }
  std::fprintf(stderr, "%s: %s='%s' is not a supported KV cache type, using f16 instead\n", tag ? tag : "",
               var ? var : "", value);
  return GGML_TYPE_F16;
}

bool read_f32_enabled() { return orvikasr_env::flag("ORVIKASR_KV_READ_F32", orvikasr_env::Rule::kStandard); }

Types types_from_env(const char* tag) {
  const ggml_type base =
      type_from_string(orvikasr_env::value("ORVIKASR_KV_QUANT"), tag, "ORVIKASR_KV_QUANT", GGML_TYPE_F16);
  Types t;
  // The general type is the default for each half: with ORVIKASR_KV_QUANT=q8_0 and
  // ORVIKASR_KV_QUANT_K=f32, k is F32 and v stays Q8_0. A misspelt K name gives F16 instead of
  // falling back to the general type.
  t.k = type_from_string(orvikasr_env::value("ORVIKASR_KV_QUANT_K"), tag, "ORVIKASR_KV_QUANT_K", base);
  t.v = type_from_string(orvikasr_env::value("ORVIKASR_KV_QUANT_V"), tag, "ORVIKASR_KV_QUANT_V", base);
  return t;
}

void free(Cache& cache) { cache = Cache{}; }

bool init(Cache& cache, const char* tag, ggml_backend* main_backend, ggml_backend* cpu_backend, int head_dim,
          int max_ctx, int n_kv_heads, int n_layers) {
  return init(cache, tag, main_backend, cpu_backend, head_dim, max_ctx, n_kv_heads, n_layers, types_from_env(tag));
}

bool init(Cache& cache, const char* tag, ggml_backend* main_backend, ggml_backend* cpu_backend, int head_dim,
          int max_ctx, int n_kv_heads, int n_layers, Types types) {
  // Fails even when a CPU backend is given and the switch asks for it. The cache is emptied here
  // because init_on, which otherwise does that, is not reached.
  if (main_backend == nullptr) {
    free(cache);
    return false;
  }
  return init_on(cache, placement(tag, main_backend, cpu_backend), head_dim, max_ctx, n_kv_heads, n_layers, types);
}

bool init_on(Cache& cache, ggml_backend* backend, int head_dim, int max_ctx, int n_kv_heads, int n_layers,
             Types types) {
  // Done before the checks, so a false return leaves an empty cache and not the earlier one.
  free(cache);
  if (backend == nullptr || head_dim < 1 || max_ctx < 1 || n_kv_heads < 1 || n_layers < 1) return false;
  // Quantized rows are whole blocks.
  if (head_dim % ggml_blck_size(types.k) != 0 || head_dim % ggml_blck_size(types.v) != 0) return false;
  if (max_ctx > core_frame::kMaxKvContext) return false;
  const uint64_t kb = core_frame::kv_bytes(types.k, head_dim, max_ctx, n_kv_heads, n_layers);
  const uint64_t vb = core_frame::kv_bytes(types.v, head_dim, max_ctx, n_kv_heads, n_layers);
  // The second limit is written as a subtraction so that kb + vb is never formed and cannot wrap;
  // kb is already known to be within the limit at that point. With a limit of 100 and kb = 60, a
  // vb of 50 is refused because it exceeds 40.
  if (kb == 0 || vb == 0 || kb > core_frame::kMaxKvBytes || vb > core_frame::kMaxKvBytes - kb) return false;

  ggml_init_params ip{};
  // Room for exactly the two tensor headers; with no_alloc set the data goes to cache.buf instead.
  // Another tensor in this context needs a larger count here.
  ip.mem_size = 2 * ggml_tensor_overhead();
  ip.mem_buffer = nullptr;
  ip.no_alloc = true;
  cache.ctx.reset(ggml_init(ip));
  if (cache.ctx == nullptr) return false;
  cache.k = ggml_new_tensor_4d(cache.ctx.get(), types.k, head_dim, max_ctx, n_kv_heads, n_layers);
  cache.v = ggml_new_tensor_4d(cache.ctx.get(), types.v, head_dim, max_ctx, n_kv_heads, n_layers);
  ggml_set_name(cache.k, "kv_k");
  ggml_set_name(cache.v, "kv_v");

  cache.buf.reset(ggml_backend_alloc_ctx_tensors(cache.ctx.get(), backend));
  if (cache.buf == nullptr) {
    // k and v already point into ctx by now, so the whole record is reset and no pointer to a
    // freed header remains.
    free(cache);
    return false;
  }
  ggml_backend_buffer_clear(cache.buf.get(), 0);
  cache.max_ctx = max_ctx;
  cache.n_past = 0;
  return true;
}

ggml_backend* placement(const char* tag, ggml_backend* main_backend, ggml_backend* cpu_backend) {
  const char* on_cpu = orvikasr_env::value("ORVIKASR_KV_ON_CPU");
  if (!orvikasr_env::truth(on_cpu, orvikasr_env::Rule::kStandard)) return main_backend;
  if (cpu_backend != nullptr) return cpu_backend;
  std::fprintf(stderr, "%s: ORVIKASR_KV_ON_CPU=%s requested but no CPU backend available, falling back to GPU\n",
               tag != nullptr ? tag : "", on_cpu);
  return main_backend;
}

// Checks run in order: the shape of each projection present, then the budget for the data size,
// and last, only when a projection is missing or the list is empty, core_frame::justified on the
// byte count.
bool projections_justify(const char* tag, const char* what, int64_t head_dim, int64_t n_kv_heads, int64_t in_width,
                         const std::vector<const ggml_tensor*>& k_proj, uint64_t cache_bytes, uint64_t data_bytes,
                         const std::string& sized_by) {
  tag = tag != nullptr ? tag : "";
  const int64_t rows = head_dim * n_kv_heads;
  bool every_layer = !k_proj.empty();
  for (const ggml_tensor* t : k_proj) {
    if (t == nullptr) {
      // A missing projection does not end the loop: the layers after it are still checked for
      // shape, and the stricter test at the end is switched on.
      every_layer = false;
      continue;
    }
    // With a head_dim of 64 and 8 heads, rows is 512, so a projection of [1024, 512] passes for an
    // in_width of 1024 or 0. If the keys claimed 16 heads, rows would be 1024 and the same tensor
    // would be refused.
    if (ggml_n_dims(t) > 2 || t->ne[1] != rows || (in_width > 0 && t->ne[0] != in_width)) {
      std::fprintf(stderr,
                   "%s: %s of head size %lld x %lld key/value heads is not what '%s' [%lld, %lld] fills "
                   "(%lld inputs to %lld rows expected)\n",
                   tag, what, static_cast<long long>(head_dim), static_cast<long long>(n_kv_heads), t->name,
                   static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                   static_cast<long long>(in_width), static_cast<long long>(rows));
      return false;
    }
  }
  // A cache as wide as its attention may still be as long as no file of
  // this size justifies.
  if (const uint64_t budget = core_frame::kv_budget(data_bytes); cache_bytes > budget) {
    constexpr double kMb = 1024.0 * 1024.0;
    std::fprintf(stderr,
                 "%s: %s%s%s%s would take %.1f MB, more than the %.1f MB a file with %.1f MB of tensor data "
                 "justifies\n",
                 tag, what, sized_by.empty() ? "" : " (", sized_by.c_str(), sized_by.empty() ? "" : ")",
                 static_cast<double>(cache_bytes) / kMb, static_cast<double>(budget) / kMb,
                 static_cast<double>(data_bytes) / kMb);
    return false;
  }
  if (every_layer) return true;
  const std::string named = std::string(what) + " (head size " + std::to_string(head_dim) + " x " +
                            std::to_string(n_kv_heads) + " key/value heads over " + std::to_string(k_proj.size()) +
                            " layers, not all with a key projection)";
  return core_frame::justified(tag, named, cache_bytes, data_bytes);
}

}  // namespace core_kv_cache

}  // namespace orvikasr
