// Checks of the settings a family reads one key at a time: an integer key
// compared whole with its range, and token ids against the table that looks
// them up. Both print a line naming the key they refuse.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <utility>

#include "ggml.h"

struct gguf_context;

namespace orvikasr::core_gguf {

// An integer key compared whole with [lo, hi], for the settings a family
// reads one by one: `v` takes its value when it lies there; a missing key,
// or one of another type, keeps `v`. False, `v` untouched, after
// check_range's line naming the key. A range wider than `v`'s type is
// narrowed to it, so that no value is stored in `v` as its low bits.
bool kv_ranged(const gguf_context* gguf, const char* key, int64_t lo, int64_t hi, int64_t& v, const char* tag);
template <typename T>
bool kv_ranged(const gguf_context* gguf, const char* key, int64_t lo, int64_t hi, T& v, const char* tag) {
  if constexpr (sizeof(T) < sizeof(int64_t)) {
    lo = std::max<int64_t>(lo, std::numeric_limits<T>::min());
    hi = std::min<int64_t>(hi, std::numeric_limits<T>::max());
  }
  int64_t x = static_cast<int64_t>(v);
  if (!kv_ranged(gguf, key, lo, hi, x, tag)) return false;
  v = static_cast<T>(x);
  return true;
}

// Several keys of one file read through kv_ranged, every one of them (so
// that each key a file breaks is named), with `ok` false once any was
// refused.
struct RangedKeys {
  const gguf_context* gguf = nullptr;
  const char* tag = nullptr;
  bool ok = true;
  template <typename T>
  void read(const char* key, int64_t lo, int64_t hi, T& v) {
    ok = kv_ranged(gguf, key, lo, hi, v, tag) && ok;
  }
};

// Token ids read from keys against the table that looks them up: each must
// name one of the `embedding`'s rows (ne[1]). True when all do; otherwise one
// line "<tag>: <key> = <id> lies outside the <rows> rows of '<tensor>'" for
// each that does not (a null table has no rows).
bool check_token_ids(const ggml_tensor* embedding, const char* tag,
                     std::initializer_list<std::pair<const char*, int64_t>> ids);

}  // namespace orvikasr::core_gguf
