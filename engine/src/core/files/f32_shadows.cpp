#include "core/files/f32_shadows.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace orvikasr {

namespace core_weights {

namespace {

// Asks the kernel to take back the whole pages of [data, data + bytes): a
// source converted to its copy need not stay resident beside it. The pages
// keep their content (a page of the file is read again, a changed one goes
// to swap or stays), so the source is still whole if it is read later.
void release_pages(const void* data, size_t bytes) {
#if defined(MADV_PAGEOUT)
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t from = (reinterpret_cast<uintptr_t>(data) + page - 1) / page * page;
  const uintptr_t to = (reinterpret_cast<uintptr_t>(data) + bytes) / page * page;
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_PAGEOUT);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace

void F32ShadowCache::build(ggml_backend_t backend, const std::vector<ggml_tensor*>& tensors, bool enable) {
  enabled = enable;
  if (!enable || ctx != nullptr || backend == nullptr) return;
  std::vector<ggml_tensor*> sources;
  for (ggml_tensor* t : tensors) {
    if (t == nullptr || t->type != GGML_TYPE_F16 || map.count(t) != 0) continue;
    // Only data-backed contiguous weights can be read as one F16 row.
    if (t->buffer == nullptr || !ggml_is_contiguous(t)) continue;
    bool dup = false;
    for (ggml_tensor* s : sources) dup = dup || s == t;
    if (!dup) sources.push_back(t);
  }
  if (sources.empty()) return;
  ggml_init_params ip{};
  ip.mem_size = (sources.size() + 2) * ggml_tensor_overhead();
  ip.no_alloc = true;
  ctx.reset(ggml_init(ip));
  if (ctx == nullptr) return;
  std::vector<ggml_tensor*> copies;
  for (ggml_tensor* s : sources) {
    ggml_tensor* c = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, s->ne[0], s->ne[1], s->ne[2], s->ne[3]);
    copies.push_back(c);
  }
  buffer.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), backend));
  if (buffer == nullptr) {
    ctx.reset();
    return;
  }
  // Each copy is converted where it lives when both buffers are host memory,
  // and otherwise a bounded run of values at a time: the cache takes its
  // copies and no staging of a whole weight beside them.
  const bool host_copies = ggml_backend_buffer_is_host(buffer.get());
  constexpr int64_t kRun = int64_t{1} << 18;
  std::vector<ggml_fp16_t> half;
  std::vector<float> full;
  for (size_t i = 0; i < sources.size(); ++i) {
    const ggml_tensor* src = sources[i];
    const int64_t n = ggml_nelements(src);
    // Sources are contiguous weights as loaded from the file.
    if (host_copies && ggml_backend_buffer_is_host(src->buffer)) {
      // A run at a time, each run's source pages handed back once converted:
      // the build holds the copy and a run of the source, not both whole.
      const auto* from = static_cast<const ggml_fp16_t*>(src->data);
      auto* to = static_cast<float*>(copies[i]->data);
      for (int64_t at = 0; at < n; at += kRun) {
        const int64_t m = std::min(kRun, n - at);
        ggml_fp16_to_fp32_row(from + at, to + at, m);
        release_pages(from + at, static_cast<size_t>(m) * sizeof(ggml_fp16_t));
      }
    } else {
      half.resize(static_cast<size_t>(std::min(n, kRun)));
      full.resize(half.size());
      for (int64_t at = 0; at < n; at += kRun) {
        const int64_t m = std::min(kRun, n - at);
        ggml_backend_tensor_get(src, half.data(), static_cast<size_t>(at) * sizeof(ggml_fp16_t),
                                static_cast<size_t>(m) * sizeof(ggml_fp16_t));
        ggml_fp16_to_fp32_row(half.data(), full.data(), m);
        ggml_backend_tensor_set(copies[i], full.data(), static_cast<size_t>(at) * sizeof(float),
                                static_cast<size_t>(m) * sizeof(float));
      }
    }
    map[sources[i]] = copies[i];
  }
}

std::vector<ggml_tensor*> hifigan_conv_list(const std::map<std::string, ggml_tensor*>& tensors,
                                            const std::string& prefix, size_t n_stages, size_t n_kernels,
                                            const std::vector<std::vector<int32_t>>& dilations) {
  auto get = [&](const std::string& n) -> ggml_tensor* {
    auto it = tensors.find(n);
    return it == tensors.end() ? nullptr : it->second;
  };
  std::vector<ggml_tensor*> out = {get(prefix + ".conv_pre.weight"), get(prefix + ".conv_post.weight")};
  static const std::vector<int32_t> kNone;
  for (size_t s = 0; s < n_stages; ++s) {
    for (size_t j = 0; j < n_kernels; ++j) {
      const std::vector<int32_t>& d =
          j < dilations.size() ? dilations[j] : (dilations.empty() ? kNone : dilations[0]);
      const std::string block = prefix + ".resblocks." + std::to_string(s * n_kernels + j);
      for (size_t k = 0; k < d.size(); ++k) {
        out.push_back(get(block + ".convs1." + std::to_string(k) + ".weight"));
        out.push_back(get(block + ".convs2." + std::to_string(k) + ".weight"));
      }
    }
  }
  return out;
}

}  // namespace core_weights

}  // namespace orvikasr
