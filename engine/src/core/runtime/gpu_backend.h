// Compute-backend choice for model families that may run on the GPU, and the
// guard that keeps an oversized Metal compiled-pipeline archive from being
// opened (opening it costs start-up time in proportion to its size).
//
// orvikasr_init_gpu_backend returns ggml's best backend, with the CPU backend
// as the last resort; the caller owns it and frees it with ggml_backend_free.
// Callers that keep a CPU backend of their own test the result with
// ggml_backend_is_cpu. Null means that no backend at all could be created.
//
// The guard decides once per process and may set
// GGML_METAL_PIPELINE_CACHE_DISABLE in the environment; it runs before any
// device is created, so it must run before engine threads read that variable.
#pragma once

#include <cstdint>
#include <string>

struct ggml_backend;

extern "C" struct ggml_backend* orvikasr_init_gpu_backend(void);

namespace orvikasr {

namespace core_metal_cache {

// True when this process's archive use was disabled by the guard. Runs the
// measurement once; later calls return the first answer.
bool apply();

// The pipeline-cache directory: GGML_METAL_PIPELINE_CACHE, else
// $HOME/Library/Caches/ggml-metal, else empty.
std::string cache_dir();

// Size in bytes of the largest "*.archive" file in the cache directory (0 when
// there is none or it cannot be read); its path goes to `path` when given.
int64_t largest_archive(std::string* path);

namespace detail {
// The guard's decision without the once-per-process latch (for tests).
bool evaluate();
int64_t largest_archive_in(const std::string& dir, std::string* path);
}  // namespace detail

}  // namespace core_metal_cache

}  // namespace orvikasr
