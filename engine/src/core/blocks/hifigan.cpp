/*
 * Reads integer lists from GGUF metadata and cuts a flat dilation array into one list per kernel.
 * Neither function keeps state, and a list moves into the caller's vector only after its type and
 * length checks have passed.
 */
#include "core/blocks/hifigan.h"

#include <cstdio>

#include "core/files/gguf_arrays.h"
#include "gguf.h"

namespace orvikasr {

namespace core_hifigan {

bool read_list(const gguf_context* g, const char* key, const char* tag, std::vector<int32_t>& out, bool& present) {
  present = gguf_find_key(g, key) >= 0;
  if (!present) return true;
  std::vector<int32_t> v;
  if (!core_gguf_arrays::read_i32_array(g, key, tag, v)) return false;
  if (v.size() > kMaxListEntries) {
    std::fprintf(stderr, "%s: %s holds %zu entries, more than %zu\n", tag, key, v.size(), kMaxListEntries);
    return false;
  }
  out = std::move(v);
  return true;
}

std::vector<std::vector<int32_t>> split_dilations(const std::vector<int32_t>& flat, size_t n_kernels, size_t n,
                                                  bool pad) {
  std::vector<std::vector<int32_t>> out(n_kernels);
  for (size_t r = 0; r < n_kernels; ++r) {
    for (size_t j = 0; j < n; ++j) {
      // With n = 3, kernel 1 starts at element 3; of 5 flat values it gets two, then a 0 only when
      // `pad` is set.
      const size_t i = r * n + j;
      if (i < flat.size()) {
        out[r].push_back(flat[i]);
      } else if (pad) {
        out[r].push_back(0);
      }
    }
  }
  return out;
}

}  // namespace core_hifigan

}  // namespace orvikasr
