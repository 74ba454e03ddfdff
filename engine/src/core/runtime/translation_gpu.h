// The GPU rule of the translation loaders: a GPU is asked for when the
// family's switch is set to a non-zero leading integer or, the switch being
// unset, when use_gpu is true; a Metal backend obtained without the switch
// is refused with "<tag>: GPU default limited to CUDA/Vulkan (Metal
// neutral); set <switch>=1 to force". Any other backend is used, with
// "<tag>: GPU backend enabled (<name>)" at verbosity 1 or more.
#pragma once

#include <cstdint>

#include "ggml-backend.h"

namespace orvikasr::core_translation_gpu {

// Whether a backend name is Apple's Metal.
bool is_metal(const char* backend_name);

// The GPU backend to use (the caller owns it), or null.
ggml_backend_t choose(const char* tag, const char* switch_name, bool use_gpu, int32_t verbosity);

}  // namespace orvikasr::core_translation_gpu
