// The one-key checks (see key_checks.h).
#include "core/files/key_checks.h"

#include <cstdio>

#include "core/files/gguf_loader.h"

namespace orvikasr::core_gguf {

// The comparison runs in long double before the cast, so the cast sees just values inside the
// range. With lo 1 and hi 8, a stored 8 is taken, while 9 prints the line and leaves `v` alone.
bool kv_ranged(const gguf_context* g, const char* key, int64_t lo, int64_t hi, int64_t& v, const char* tag) {
  long double x = 0;
  if (!kv_integer(g, key, x)) return true;
  if (x >= static_cast<long double>(lo) && x <= static_cast<long double>(hi)) {
    v = static_cast<int64_t>(x);
    return true;
  }
  std::fprintf(stderr, "%s: %s = %.0Lf is outside the supported range %lld .. %lld\n",
               tag != nullptr ? tag : "core_gguf", key, x, static_cast<long long>(lo), static_cast<long long>(hi));
  return false;
}

// The loop goes on after a refusal, so one run names all the bad keys. With 100 rows, id 99 passes
// and 100 or -1 is refused.
bool check_token_ids(const ggml_tensor* embedding, const char* tag,
                     std::initializer_list<std::pair<const char*, int64_t>> ids) {
  const int64_t rows = embedding != nullptr ? embedding->ne[1] : 0;
  bool ok = true;
  for (const auto& [key, id] : ids) {
    if (id >= 0 && id < rows) continue;
    std::fprintf(stderr, "%s: %s = %lld lies outside the %lld rows of '%s'\n", tag != nullptr ? tag : "core_gguf", key,
                 static_cast<long long>(id), static_cast<long long>(rows),
                 embedding != nullptr ? embedding->name : "its embedding");
    ok = false;
  }
  return ok;
}

}  // namespace orvikasr::core_gguf
