#include "core/runtime/translation_gpu.h"

#include <cstdio>
#include <cstring>

#include "core/runtime/env.h"
#include "core/runtime/gpu_backend.h"
#include "ggml-cpp.h"

namespace orvikasr::core_translation_gpu {

bool is_metal(const char* name) {
  return name != nullptr && (std::strstr(name, "Metal") != nullptr || std::strncmp(name, "MTL", 3) == 0);
}

ggml_backend_t choose(const char* tag, const char* switch_name, bool use_gpu, int32_t verbosity) {
  const char* sw = orvikasr_env::value(switch_name);
  const bool want = sw != nullptr ? orvikasr_env::leading_int(sw) != 0 : use_gpu;
  if (!want) return nullptr;
  ggml_backend_ptr gpu(orvikasr_init_gpu_backend());
  if (!gpu) return nullptr;
  if (sw == nullptr && is_metal(ggml_backend_name(gpu.get()))) {
    if (verbosity > 0) {
      std::fprintf(stderr, "%s: GPU default limited to CUDA/Vulkan (Metal neutral); set %s=1 to force\n", tag,
                   switch_name);
    }
    return nullptr;
  }
  if (verbosity >= 1) std::fprintf(stderr, "%s: GPU backend enabled (%s)\n", tag, ggml_backend_name(gpu.get()));
  return gpu.release();
}

}  // namespace orvikasr::core_translation_gpu
