// F32 shadow copies of selected F16 weights, for operations that need F32
// weights. A family builds the cache once after loading its weights and looks
// copies up in `map` by the source tensor; a tensor without an entry is used
// unchanged. The cache owns the copies and must be destroyed before the
// weights it copies from. Not copyable.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpp.h"

namespace orvikasr {

namespace core_weights {

struct F32ShadowCache {
  ggml_context_ptr ctx;                                      // headers of the copies
  ggml_backend_buffer_ptr buffer;                            // data of the copies (released before ctx)
  std::unordered_map<const ggml_tensor*, ggml_tensor*> map;  // F16 source -> F32 copy
  bool enabled = false;                                      // last value passed to build

  F32ShadowCache() = default;
  F32ShadowCache(const F32ShadowCache&) = delete;
  F32ShadowCache& operator=(const F32ShadowCache&) = delete;

  // Copies every F16 tensor of `tensors` (nulls and other types are skipped)
  // to F32 on `backend`, once: a second build with copies present does
  // nothing. When the copies cannot be allocated the cache stays empty.
  // Beside the copies the build takes a bounded run of staging values,
  // never a staged copy of a whole weight. A host source hands its pages back
  // to the kernel run by run as they are converted (their content kept), so a
  // load holds one copy of a weight, not two.
  void build(ggml_backend_t backend, const std::vector<ggml_tensor*>& tensors, bool enable);
};

// The convolution kernels of a HiFi-GAN vocoder under `prefix`, in the
// order its F32 copies are listed: conv_pre, conv_post, then for each
// upsampling stage s and residual kernel j (block s * n_kernels + j) and
// each dilation index k of j's list (kernel 0's list when j has none) the
// first and then the second convolution of slot k. Absent names give null
// entries.
std::vector<ggml_tensor*> hifigan_conv_list(const std::map<std::string, ggml_tensor*>& tensors,
                                            const std::string& prefix, size_t n_stages, size_t n_kernels,
                                            const std::vector<std::vector<int32_t>>& dilations);

}  // namespace core_weights

}  // namespace orvikasr
