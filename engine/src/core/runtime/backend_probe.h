// Whether a (GPU) backend can multiply by every weight type of a model
// file: one 256 x 256 matrix product per type asked of the backend, in a
// scratch context without data. The loaders that keep a model on one
// backend use it to fall back to the CPU before loading.
#pragma once

#include <stddef.h>

#include "ggml-backend.h"
#include "ggml.h"

#ifdef __cplusplus
extern "C" {
#endif

// False for a null backend, or (after a line naming the backend and the
// type) at the first type the backend cannot multiply by; types whose block
// size does not divide 256 are skipped; an empty list gives true.
bool orvikasr_backend_supports_mul_mat(ggml_backend_t backend, const enum ggml_type* types, size_t n_types);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <vector>

struct gguf_context;

namespace orvikasr::core_probe {

// The distinct types of a file's tensor table, in the order of their first
// appearance.
std::vector<ggml_type> file_types(const gguf_context* g);

// The one backend of the loaders whose GPU must multiply by every weight
// type of their file: no GPU is asked for when `no_gpu` is set (any value)
// or, failing that, its legacy name (with the deprecation warning); else
// the GPU choice (from `source`, null: the engine's) when `use_gpu`. A
// non-CPU backend that fails the probe for `types` is replaced by a CPU
// backend. Null after "<tag>: no ggml backend could be initialised" when no
// first backend can be made (a failed replacement is silent).
ggml_backend_t probed_backend(bool use_gpu, const char* no_gpu, const char* legacy, const std::vector<ggml_type>& types,
                              ggml_backend_t (*source)(), const char* tag);

}  // namespace orvikasr::core_probe
#endif
