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
