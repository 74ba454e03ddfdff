// CREPE: the loader of the monophonic pitch estimator (six convolution
// layers with folded batch normalisation and pooling over 1024-sample
// windows, and a sigmoid classifier over pitch bins). Besides binding the
// weights it bakes half-precision kernels to F32 and builds and allocates
// the network graph for a fixed batch, so that a run only fills the input.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct crepe_context;

// Null for a null path or a file it refuses; n_threads below 1 means 4.
struct crepe_context* crepe_init(const char* path, int32_t n_threads);
void crepe_free(struct crepe_context* ctx);

#ifdef __cplusplus
}
#endif
