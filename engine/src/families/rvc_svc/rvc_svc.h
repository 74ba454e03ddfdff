// RVC/SVC: the loader of the retrieval-based voice-conversion generator
// (content features at 100 frames per second and a speaker embedding into a
// prior encoder and a neural-source-filter HiFi-GAN decoder). It checks the
// decoder's upsampling schedule against the feature rate and the content
// width against the content projection.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct rvc_svc_context;

struct rvc_svc_params {
  int32_t n_threads;  // 0; copied as given
  bool use_gpu;       // true
};

// The conversion output: the sample buffer comes from malloc.
struct rvc_svc_result {
  float* samples;
  int32_t n_samples;
};

struct rvc_svc_params rvc_svc_default_params(void);
struct rvc_svc_context* rvc_svc_init_from_file(const char* path, struct rvc_svc_params params);
void rvc_svc_free(struct rvc_svc_context* ctx);
void rvc_svc_result_free(struct rvc_svc_result* result);

#ifdef __cplusplus
}
#endif
