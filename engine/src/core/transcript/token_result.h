// The {text, token ids, probabilities, token count} record that the
// token-level recognisers return through their C interfaces (the
// probabilities named `probs` or `token_probs`): made from a text it takes
// over and copies of the ids and their probabilities, and released with
// every array it holds.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/kernels/graph_ops.h"

namespace orvikasr::core_token_result {

template <typename R>
float*& probs_of(R& r) {
  if constexpr (requires { &R::token_probs; }) {
    return r.token_probs;
  } else {
    return r.probs;
  }
}

// Frees the text, the arrays and the record; null is ignored.
template <typename R>
void release(R* r) {
  if (r == nullptr) return;
  std::free(r->text);
  std::free(r->token_ids);
  std::free(probs_of(*r));
  std::free(r);
}

// A new record (calloc'ed) holding `text` and copies of `ids` with their
// probabilities (0 where `probs` is shorter; no ids: null arrays). Null when
// `text` is null or an allocation fails; `text` and what was made by then
// are released (a partly built record through `free_result`).
template <typename R>
R* make(char* text, const std::vector<int32_t>& ids, const std::vector<float>& probs, void (*free_result)(R*)) {
  if (text == nullptr) return nullptr;
  auto* r = static_cast<R*>(std::calloc(1, sizeof(R)));
  if (r == nullptr) {
    std::free(text);
    return nullptr;
  }
  r->text = text;
  if (!core_graph_ops::copy_tokens(ids, probs, r->token_ids, probs_of(*r))) {
    free_result(r);
    return nullptr;
  }
  r->n_tokens = static_cast<int32_t>(ids.size());
  return r;
}

}  // namespace orvikasr::core_token_result
