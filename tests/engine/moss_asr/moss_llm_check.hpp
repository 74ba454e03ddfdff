// The decoder check the MOSS recognisers share: a prompt pass over six rows
// gives the logits of three rows then three single steps, in both cache
// types; the single-row embedding equals a row of the gathered block; a pass
// before the cache and one past it are refused.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "moss_models.hpp"

namespace moss_test {

// The calls of one recogniser the check makes, on a context `open` gives.
template <class Context>
struct LlmCalls {
  std::function<Context*()> open;
  std::function<void(Context*)> close;
  std::function<float*(Context*, const int32_t* ids, int32_t n)> embed;
  std::function<int(Context*, int32_t capacity)> kv_init;
  std::function<float*(Context*, const float* rows, int32_t n, int32_t past, int32_t* rows_out, int32_t* n_vocab)>
      llm_kv;
};

// `ids`: six prompt tokens; the models are 8 wide.
template <class Context>
void expect_prompt_pass_equals_single_steps(const LlmCalls<Context>& f, const std::vector<int32_t>& ids) {
  constexpr int kWidth = 8;
  for (const char* type : {"f16", "q8_0"}) {
    ::setenv("ORVIKASR_KV_QUANT", type, 1);
    Context* c = f.open();
    ASSERT_NE(c, nullptr);
    float* emb = f.embed(c, ids.data(), static_cast<int32_t>(ids.size()));
    ASSERT_NE(emb, nullptr);
    // The single-row fast path equals a row of the gathered block.
    for (size_t i = 0; i < ids.size(); ++i) {
      float* row = f.embed(c, &ids[i], 1);
      ASSERT_NE(row, nullptr);
      for (int j = 0; j < kWidth; ++j) EXPECT_EQ(row[j], emb[i * kWidth + j]);
      std::free(row);
    }
    EXPECT_EQ(f.llm_kv(c, emb, 1, 0, nullptr, nullptr), nullptr) << "no cache yet";
    ASSERT_EQ(f.kv_init(c, 16), 1);
    int32_t nv = 0, rows = 0;
    float* all = f.llm_kv(c, emb, 6, 0, &rows, &nv);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(rows, 1);
    ASSERT_EQ(nv, kVocab);
    ASSERT_EQ(f.kv_init(c, 16), 1);
    float* part = f.llm_kv(c, emb, 3, 0, nullptr, nullptr);
    ASSERT_NE(part, nullptr);
    std::free(part);
    for (int32_t k = 3; k < 6; ++k) {
      part = f.llm_kv(c, emb + k * kWidth, 1, k, nullptr, nullptr);
      ASSERT_NE(part, nullptr);
      if (k < 5) std::free(part);
    }
    const float tol = std::string(type) == "q8_0" ? 2e-2f : 2e-3f;
    for (int32_t i = 0; i < nv; i += 997) ASSERT_NEAR(all[i], part[i], tol) << type << " " << i;
    ASSERT_NEAR(all[kEos], part[kEos], tol);
    // Past the cache: refused, not written.
    EXPECT_EQ(f.llm_kv(c, emb, 6, 12, nullptr, nullptr), nullptr);
    std::free(all);
    std::free(part);
    std::free(emb);
    f.close(c);
  }
  ::unsetenv("ORVIKASR_KV_QUANT");
}

}  // namespace moss_test
