/*
 * Picks the compute backends for a translation context and reads integer settings from GGUF
 * metadata. open_backends creates the CPU backend first and makes it the main one, then lets
 * choose put a GPU in its place; the frame owns both, and main only borrows one of them.
 * read_u32_keys is independent of that and stops at the first row it refuses.
 */
#include "core/runtime/translation_gpu.h"

#include <cstdio>
#include <cstring>

#include "core/files/key_checks.h"
#include "core/runtime/env.h"
#include "core/runtime/gpu_backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace orvikasr::core_translation_gpu {

bool is_metal(const char* name) {
  return name != nullptr && (std::strstr(name, "Metal") != nullptr || std::strncmp(name, "MTL", 3) == 0);
}

ggml_backend_t choose(const char* tag, const char* switch_name, bool use_gpu, int32_t verbosity) {
  const char* sw = orvikasr_env::value(switch_name);
  // A set switch overrides use_gpu in both directions: a leading integer of 0 keeps the GPU off
  // even when use_gpu is true.
  const bool want = sw != nullptr ? orvikasr_env::leading_int(sw) != 0 : use_gpu;
  if (!want) return nullptr;
  ggml_backend_ptr gpu(orvikasr_init_gpu_backend());
  if (!gpu) return nullptr;
  if (sw == nullptr && is_metal(ggml_backend_name(gpu.get()))) {
    if (verbosity > 0) {
      std::fprintf(stderr, "%s: GPU default limited to CUDA/Vulkan (Metal neutral); set %s=1 to force\n", tag,
                   switch_name);
    }
    // The smart pointer still owns the backend, so this return also frees it; only the last line
    // hands ownership to the caller.
    return nullptr;
  }
  if (verbosity >= 1) std::fprintf(stderr, "%s: GPU backend enabled (%s)\n", tag, ggml_backend_name(gpu.get()));
  return gpu.release();
}

bool read_u32_keys(const gguf_context* g, const std::vector<U32Key>& rows, const char* tag) {
  for (const U32Key& r : rows) {
    const int64_t id = gguf_find_key(g, r.key);
    // A missing key leaves *r.value untouched and skips the range check, so the caller must have
    // put its default there beforehand.
    if (id < 0) continue;
    // Reading another type through the typed accessor would abort inside
    // the GGUF reader.
    const gguf_type t = gguf_get_kv_type(g, id);
    if (t == GGUF_TYPE_UINT32) {
      core_gguf::kv_ranged(g, r.key, 0, UINT32_MAX, *r.value, tag);
    } else if (t == GGUF_TYPE_BOOL && r.flag) {
      *r.value = gguf_get_val_bool(g, id) ? 1 : 0;
    } else {
      std::fprintf(stderr, "%s: %s is stored as %s, expected uint32\n", tag, r.key, gguf_type_name(t));
      return false;
    }
    // The value is stored before this check, so after a false return the refused row and the ones
    // before it may already be overwritten.
    if (!core_frame::in_range(tag, r.key, *r.value, r.bounds)) return false;
  }
  return true;
}

bool open_backends(core_frame::FrameCore& frame, const char* tag, const char* switch_name, bool use_gpu,
                   int32_t verbosity) {
  frame.cpu.reset(ggml_backend_cpu_init());
  if (!frame.cpu) {
    std::fprintf(stderr, "%s: failed to init CPU backend\n", tag);
    return false;
  }
  frame.main = frame.cpu.get();
  frame.gpu.reset(choose(tag, switch_name, use_gpu, verbosity));
  if (frame.gpu) frame.main = frame.gpu.get();
  return true;
}

}  // namespace orvikasr::core_translation_gpu
