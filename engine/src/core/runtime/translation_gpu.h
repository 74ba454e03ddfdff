// The steps the translation loaders share. Their exact-typed integer keys:
// a row is read only when its key exists, and only when stored as uint32
// (the row of the family's flag may also hold a bool); another type refuses
// the file with "<tag>: <key> is stored as <type>, expected uint32", and a
// value outside the row's range refuses it by the key's name. And their GPU
// rule: a GPU is asked for when the
// family's switch is set to a non-zero leading integer or, the switch being
// unset, when use_gpu is true; a Metal backend obtained without the switch
// is refused with "<tag>: GPU default limited to CUDA/Vulkan (Metal
// neutral); set <switch>=1 to force". Any other backend is used, with
// "<tag>: GPU backend enabled (<name>)" at verbosity 1 or more.
#pragma once

#include <cstdint>
#include <vector>

#include "core/files/loader_frame.h"
#include "ggml-backend.h"

struct gguf_context;

namespace orvikasr::core_translation_gpu {

// Whether a backend name is Apple's Metal.
bool is_metal(const char* backend_name);

// The GPU backend to use (the caller owns it), or null.
ggml_backend_t choose(const char* tag, const char* switch_name, bool use_gpu, int32_t verbosity);

struct U32Key {
  const char* key;
  uint32_t* value;
  core_frame::KeyRange bounds = {};
  bool flag = false;  // a bool stored under the key reads as 0 or 1
};
bool read_u32_keys(const gguf_context* g, const std::vector<U32Key>& rows, const char* tag);

// The backends of a translation context: the CPU backend (its thread count
// is applied later, not here) and the GPU that `choose` gives as the main
// backend, else the CPU backend. False after "<tag>: failed to init CPU
// backend".
bool open_backends(core_frame::FrameCore& frame, const char* tag, const char* switch_name, bool use_gpu,
                   int32_t verbosity);

}  // namespace orvikasr::core_translation_gpu
