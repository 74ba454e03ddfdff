/*
 * Reads an integer array key of a GGUF file into int32 values whatever integer width it was stored
 * with. The key is looked up, its type is tested before its data is touched, and the elements are
 * then converted one by one with a range check. On each failure a line is printed and the output
 * is left empty.
 */
#include "core/files/gguf_arrays.h"

#include <cstdio>
#include <limits>

#include "gguf.h"

namespace orvikasr::core_gguf_arrays {

bool read_i32_array(const gguf_context* g, const char* key, const char* tag, std::vector<int32_t>& out) {
  // Cleared first, so a missing key and an early refusal both leave an empty list.
  out.clear();
  const int64_t id = gguf_find_key(g, key);
  if (id < 0) return true;
  if (gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY) {
    std::fprintf(stderr, "%s: %s must be an integer array\n", tag, key);
    return false;
  }
  const gguf_type t = gguf_get_arr_type(g, id);
  // ggml aborts on the data of a string array: look at the element type first.
  if (t == GGUF_TYPE_STRING || t == GGUF_TYPE_ARRAY || t == GGUF_TYPE_FLOAT32 || t == GGUF_TYPE_FLOAT64 ||
      t == GGUF_TYPE_BOOL) {
    std::fprintf(stderr, "%s: %s must be an integer array\n", tag, key);
    return false;
  }
  const size_t n = gguf_get_arr_n(g, id);
  const void* data = gguf_get_arr_data(g, id);
  // Serves the signed types and the narrow unsigned ones, whose values promote to int before the
  // comparison.
  auto put = [&](auto* p) -> bool {
    for (size_t i = 0; i < n; ++i) {
      const auto v = p[i];
      if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
        std::fprintf(stderr, "%s: %s[%zu] does not fit in 32 bits\n", tag, key, i);
        out.clear();
        return false;
      }
      out.push_back(static_cast<int32_t>(v));
    }
    return true;
  };
  switch (t) {
    case GGUF_TYPE_INT8: return put(static_cast<const int8_t*>(data));
    case GGUF_TYPE_UINT8: return put(static_cast<const uint8_t*>(data));
    case GGUF_TYPE_INT16: return put(static_cast<const int16_t*>(data));
    case GGUF_TYPE_UINT16: return put(static_cast<const uint16_t*>(data));
    case GGUF_TYPE_INT32: return put(static_cast<const int32_t*>(data));
    case GGUF_TYPE_INT64: return put(static_cast<const int64_t*>(data));
    // Kept out of `put`: compared with a uint32, INT32_MIN would turn into 2147483648 and a plain
    // 5 would count as below the minimum. Only the upper bound is tested here.
    case GGUF_TYPE_UINT32: {
      const auto* p = static_cast<const uint32_t*>(data);
      for (size_t i = 0; i < n; ++i) {
        if (p[i] > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
          std::fprintf(stderr, "%s: %s[%zu] does not fit in 32 bits\n", tag, key, i);
          out.clear();
          return false;
        }
        out.push_back(static_cast<int32_t>(p[i]));
      }
      return true;
    }
    // Same reason as for uint32: only the upper limit can be exceeded, so 2147483647 passes and
    // 2147483648 is refused.
    case GGUF_TYPE_UINT64: {
      const auto* p = static_cast<const uint64_t*>(data);
      for (size_t i = 0; i < n; ++i) {
        if (p[i] > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
          std::fprintf(stderr, "%s: %s[%zu] does not fit in 32 bits\n", tag, key, i);
          out.clear();
          return false;
        }
        out.push_back(static_cast<int32_t>(p[i]));
      }
      return true;
    }
    default:
      std::fprintf(stderr, "%s: %s must be an integer array\n", tag, key);
      return false;
  }
}

}  // namespace orvikasr::core_gguf_arrays
