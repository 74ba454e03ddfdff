// The text encoders' threads follow the work of each call: a query of a few
// tokens runs on one thread of an eight-thread handle, where waking the
// other seven for every operation cost more than they computed, while a
// long text still takes all eight, unless the handle's calls were bounded
// to fewer. Counted as the threads the process starts, in a process of its
// own (nothing else has started OpenMP's pool there), and by the rule's
// table.
#include <dirent.h>
#include <sys/wait.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "common/cpu_cores.hpp"
#include "core/embed/search_models.hpp"
#include "embed_fixture.hpp"
#include "embed_internal.h"
#include "ggml.h"
#include "orvikembed.h"

namespace {

namespace fs = std::filesystem;

int process_threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

std::string words(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += i % 3 == 0 ? "hello " : i % 3 == 1 ? "world " : "the ";
  return text;
}

// The threads a fresh process has started by opening a handle of 8
// threads, bounding its calls to `bound` (0: none) and encoding `text` on
// it three times; exits with that count.
[[noreturn]] void encode_and_exit(const fs::path& model, const std::string& text, int32_t bound = 0) {
  const int before = process_threads();
  orvikembed_ctx* c = orvikembed_init(model.c_str(), 8);
  if (c == nullptr) std::_Exit(100);
  if (bound > 0 && orvikembed_set_threads(c, bound) != 0) std::_Exit(102);
  int32_t dim = 0;
  for (int i = 0; i < 3; ++i) {
    if (orvikembed_encode(c, text.c_str(), &dim) == nullptr) std::_Exit(101);
  }
  std::_Exit(process_threads() - before);
}

class TextThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    embed_test::Shape s;
    s.layers = 4;
    s.width = 384;
    s.heads = 6;
    s.ff = 1536;
    s.context = 512;
    model = dir.path / "e5.gguf";
    ASSERT_TRUE(embed_test::bert_model("bert", s, GGML_TYPE_Q8_0).write(model));
  }
  embed_test::TempDir dir;
  fs::path model;
};

TEST_F(TextThreads, AQueryOfAFewWordsRunsOnOneThread) {
  // Four tokens: about 30 million operations. The opening may start one
  // thread of its own.
  EXPECT_EXIT(encode_and_exit(model, words(2)), [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) <= 1; },
              "");
}

TEST_F(TextThreads, ALongTextStillTakesEveryThread) {
  // 500 tokens: about 7 billion operations, worth 8 threads; OpenMP starts
  // the seven beside the caller.
  EXPECT_EXIT(encode_and_exit(model, words(498)), [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) >= 7; }, "");
}

TEST_F(TextThreads, ALongTextOnABoundedHandleTakesOnlyThoseThreads) {
  // The same 500 tokens with the calls bounded to two: OpenMP starts one
  // beside the caller (and the opening perhaps one of its own).
  EXPECT_EXIT(
      encode_and_exit(model, words(498), 2), [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) <= 2; },
      "");
}

TEST_F(TextThreads, TheBoundIsCheckedAndLeavesTheResultsAlone) {
  EXPECT_EQ(orvikembed_set_threads(nullptr, 2), -1);
  orvikembed_ctx* c = orvikembed_init(model.c_str(), 8);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(orvikembed_set_threads(c, -1), -1);
  const std::string text = words(200);
  int32_t dim = 0;
  auto encoded = [&] {
    const float* v = orvikembed_encode(c, text.c_str(), &dim);
    return v ? std::vector<float>(v, v + dim) : std::vector<float>();
  };
  const std::vector<float> all = encoded();
  ASSERT_FALSE(all.empty());
  for (int32_t bound : {1, 3, 0}) {
    ASSERT_EQ(orvikembed_set_threads(c, bound), 0);
    EXPECT_EQ(encoded(), all) << bound << " threads";
  }
  orvikembed_free(c);
}

// The workspace's opening loads the search's models with the mask's cores
// and times the embedder's short calls at the counts theirs may take, so
// that the first query already runs on the settled count; it runs no
// reranking call, which a search's pairs would wait for: the searches'
// calls settle the reranker's count, never below half the cores.
TEST(SearchModelThreads, TheOpeningSettlesEachModelsCount) {
  namespace sm = brelvo::search_models;
  embed_test::TempDir dir;
  const fs::path embedder = dir.path / "e5.gguf";
  const fs::path reranker = dir.path / "rerank.gguf";
  ASSERT_TRUE(embed_test::write_e5_subtitle_model(embedder));
  ASSERT_TRUE(embed_test::bert_model("bert-rerank").write(reranker));
  sm::release_all();
  sm::hold_for_workspace(7);
  sm::preload(7, dir.path / "no-vectors.sqlite", embedder, reranker);
  const sm::SearchModelsState now = sm::state();
  for (const sm::ModelState& m : {now.embedder, now.reranker}) {
    ASSERT_TRUE(m.loaded);
    EXPECT_EQ(m.threads, brelvo::cpu::physical_cores());
  }
  EXPECT_GE(now.embedder.fastest, 1);
  EXPECT_LE(now.embedder.fastest, now.embedder.threads);
  EXPECT_GE(now.embedder.call_threads, 1);
  EXPECT_EQ(now.reranker.call_threads, 0);
  EXPECT_EQ(now.reranker.fastest, 0);
  const std::vector<std::string> passages(40, "we walked down to the bridge before dawn");
  std::vector<float> first;
  for (int i = 0; i < 4; ++i) {
    auto scores = sm::rerank(reranker, "the river", passages);
    ASSERT_TRUE(scores) << scores.error();
    if (first.empty()) first = *scores;
    // A pair's score does not depend on the count its call ran on.
    EXPECT_EQ(*scores, first) << "call " << i;
    const sm::ModelState r = sm::state().reranker;
    EXPECT_GE(r.call_threads, (r.threads + 1) / 2) << "call " << i;
    EXPECT_LE(r.call_threads, r.threads) << "call " << i;
  }
  sm::release_all();
}

TEST(TextThreadsRule, ThreadsFollowTheProductsOperations) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double flops;
    int32_t threads, want;
  } cases[] = {
      {0, 8, 1},                              // a graph without products
      {nan, 8, 1},                            // nothing sensible counted
      {3e7, 8, 1},                            // a few tokens
      {orvikembed::kFlopsPerThread, 8, 1},    // exactly one thread's worth
      {1.38e9, 8, 2},                         // a 32-token query of E5 small
      {97e9, 8, 8},                           // a reranker's 100 pairs
      {97e9, 3, 3},                           // never above the handle's
      {1.38e9, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orvikembed::threads_for_products(c.flops, c.threads), c.want) << c.flops << " on " << c.threads;
  }
  // A call's bound caps the handle's count; scopes nest.
  EXPECT_EQ(orvikembed::bounded_threads(8), 8);
  {
    const orvikembed::ThreadBound outer(3);
    EXPECT_EQ(orvikembed::bounded_threads(8), 3);
    EXPECT_EQ(orvikembed::bounded_threads(2), 2);
    {
      const orvikembed::ThreadBound inner(0);
      EXPECT_EQ(orvikembed::bounded_threads(8), 8);
    }
    EXPECT_EQ(orvikembed::bounded_threads(8), 3);
  }
  EXPECT_EQ(orvikembed::bounded_threads(8), 8);
  EXPECT_EQ(orvikembed::bounded_threads(0), 1);
}

TEST(TextThreadsRule, ProductsAreCountedFromTheGraph) {
  ggml_init_params p{16 << 20, nullptr, false};
  ggml_context* ctx = ggml_init(p);
  ASSERT_NE(ctx, nullptr);
  ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 32);  // k 64, n 32
  ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 5, 3);  // 15 rows
  ggml_tensor* y = ggml_gelu(ctx, ggml_mul_mat(ctx, w, x));
  ggml_tensor* z = ggml_mul_mat(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 16), y);
  ggml_cgraph* g = ggml_new_graph(ctx);
  ggml_build_forward_expand(g, z);
  EXPECT_DOUBLE_EQ(orvikembed::product_flops(g), 2.0 * 64 * 32 * 15 + 2.0 * 32 * 16 * 15);
  ggml_free(ctx);
}

}  // namespace
