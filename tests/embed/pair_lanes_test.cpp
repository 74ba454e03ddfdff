// The reranker's lanes: a call's batches are taken one at a time, so a lane
// that the machine holds up leaves the rest of the call to the others; a
// lane's failure reaches the caller in its own words; the lanes make their
// work memory side by side; the scores keep their bits at every thread
// count and alone; and a product's rows keep theirs whatever rows and
// threads share it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/kernels/gemm.h"
#include "core/kernels/gemm_q8.h"
#include "cross_encoder.h"
#include "embed_fixture.hpp"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "orvikembed.h"

namespace {

using orvikembed::BatchInputs;
using orvikembed::GraphScratch;
using orvikembed::PairBatch;
using orvikembed::PairLanes;

// A batch of `pairs` pairs of 20 rows each, the first of them pair `first`
// of the call.
PairBatch batch_of(size_t first, int pairs) {
  PairBatch b;
  b.first_pair = first;
  b.packing.starts.push_back(0);
  for (int p = 0; p < pairs; ++p) {
    b.firsts.push_back(static_cast<int32_t>(b.ids.size()));
    for (int k = 0; k < 20; ++k) {
      b.ids.push_back(k);
      b.positions.push_back(k);
      b.types.push_back(0);
    }
    b.packing.starts.push_back(static_cast<int32_t>(b.ids.size()));
  }
  return b;
}

// Scores each pair by the row it starts at within its batch plus `add`: a
// graph of the inputs alone (the rows' position numbers, gathered at the
// pairs' first rows), so that every lane's answer can be checked.
ggml_tensor* first_rows_graph(GraphScratch& s, const PairBatch& b, BatchInputs& in, float add = 0.0f) {
  ggml_context* g = s.ctx.get();
  in.create(g, b);
  ggml_tensor* rows = ggml_arange(g, 0.0f, static_cast<float>(b.ids.size()), 1.0f);
  ggml_tensor* at = ggml_get_rows(g, ggml_reshape_2d(g, rows, 1, rows->ne[0]), in.firsts);
  return ggml_scale_bias(g, ggml_reshape_1d(g, at, ggml_nelements(at)), 1.0f, add);
}

std::vector<PairBatch> call_of(int batches, int pairs_each) {
  std::vector<PairBatch> out;
  for (int i = 0; i < batches; ++i) out.push_back(batch_of(static_cast<size_t>(i * pairs_each), pairs_each));
  return out;
}

void expect_first_rows(const std::vector<float>& scores, int pairs_each, float add = 0.0f) {
  for (size_t i = 0; i < scores.size(); ++i) {
    EXPECT_EQ(scores[i], static_cast<float>(20 * (i % static_cast<size_t>(pairs_each))) + add) << "pair " << i;
  }
}

TEST(PairLanes, AHeldUpLaneLeavesTheRestOfTheCallToTheOthers) {
  // The first batch a lane of its own thread builds waits until the other
  // lanes have built every other batch of the call: with batches dealt out
  // in fixed shares beforehand, its share's others would never be built.
  const std::thread::id caller = std::this_thread::get_id();
  constexpr int kBatches = 12;
  std::mutex m;
  std::condition_variable cv;
  int built = 0;
  bool holding = false, timed_out = false;
  std::thread::id held;
  int held_built = 0;
  PairLanes lanes;
  bool warmed = false;
  const auto graph = [&](GraphScratch& s, const PairBatch& b, BatchInputs& in) {
    std::unique_lock<std::mutex> hold(m);
    if (warmed) {
      ++built;
      cv.notify_all();
      if (holding && std::this_thread::get_id() == held) ++held_built;
      if (std::this_thread::get_id() == caller) {
        // The calling thread waits for a lane of its own thread to hold
        // one, so that it cannot take the whole call alone first.
        if (!cv.wait_for(hold, std::chrono::seconds(120), [&] { return holding; })) timed_out = true;
      } else if (!holding) {
        holding = true;
        held = std::this_thread::get_id();
        held_built = 1;
        cv.notify_all();
        if (!cv.wait_for(hold, std::chrono::seconds(120), [&] { return built >= kBatches; })) timed_out = true;
      }
    }
    hold.unlock();
    return first_rows_graph(s, b, in);
  };
  ASSERT_TRUE(lanes.start(4, graph, batch_of(0, 4))) << orvikembed::last_error();
  ASSERT_EQ(lanes.count(), 4);
  {
    std::lock_guard<std::mutex> hold(m);
    warmed = true;
  }
  std::vector<float> scores(kBatches * 3, NAN);
  ASSERT_TRUE(lanes.score(call_of(kBatches, 3), 4, scores)) << orvikembed::last_error();
  ASSERT_TRUE(holding) << "no lane of its own thread took a batch";
  EXPECT_FALSE(timed_out) << "the other lanes did not take the held lane's share";
  EXPECT_EQ(held_built, 1);
  expect_first_rows(scores, 3);
}

TEST(PairLanes, ALanesFailureReachesTheCallerInItsWords) {
  struct Case {
    const char* name;
    float add;            // added to every score of the failing batch
    bool null_graph;      // the failing batch's graph cannot be built
    const char* message;  // the caller's error
  };
  const Case cases[] = {
      {"graph refused", 0.0f, true, "the packed attention does not take this batch's shapes"},
      {"score not finite", INFINITY, false, "the reranker's score is not finite"},
      {"score NaN", NAN, false, "the reranker's score is not finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool warmed = false;
    PairLanes lanes;
    const auto graph = [&](GraphScratch& s, const PairBatch& b, BatchInputs& in) -> ggml_tensor* {
      const bool failing = warmed && b.first_pair == 9;
      if (failing && c.null_graph) {
        orvikembed::set_error(c.message);
        return nullptr;
      }
      return first_rows_graph(s, b, in, failing ? c.add : 0.0f);
    };
    ASSERT_TRUE(lanes.start(3, graph, batch_of(0, 3))) << orvikembed::last_error();
    warmed = true;
    orvikembed::set_error("");
    std::vector<float> scores(24, 0.0f);
    EXPECT_FALSE(lanes.score(call_of(8, 3), 3, scores));
    EXPECT_EQ(orvikembed::last_error(), c.message);
    // The lanes take the next call as before.
    warmed = false;
    std::vector<float> again(24, NAN);
    ASSERT_TRUE(lanes.score(call_of(8, 3), 3, again)) << orvikembed::last_error();
    expect_first_rows(again, 3);
  }
}

// Each lane makes its work memory on a thread of its own, all side by side
// (one after another they were most of a reranker's load), and a lane that
// cannot make it fails the start in its own words on the caller's thread.
TEST(PairLanes, TheLanesMakeTheirWorkMemorySideBySide) {
  struct Case {
    const char* name;
    bool fail_off_the_caller;  // the graph cannot be built on a lane's own thread
  };
  for (const Case& c : {Case{"all made", false}, Case{"a lane refused", true}}) {
    SCOPED_TRACE(c.name);
    const std::thread::id caller = std::this_thread::get_id();
    std::mutex lock;
    std::condition_variable met;
    std::vector<std::thread::id> builders;
    constexpr size_t kLanes = 4;
    const auto graph = [&](GraphScratch& s, const PairBatch& b, BatchInputs& in) -> ggml_tensor* {
      {
        // Every lane's build waits here until all have come: one after
        // another, the first would wait for ever (bounded so that a fault
        // fails rather than hangs).
        std::unique_lock<std::mutex> hold(lock);
        builders.push_back(std::this_thread::get_id());
        met.notify_all();
        met.wait_for(hold, std::chrono::seconds(60), [&] { return builders.size() >= kLanes; });
      }
      if (c.fail_off_the_caller && std::this_thread::get_id() != caller) {
        orvikembed::set_error("the lane's graph was refused");
        return nullptr;
      }
      return first_rows_graph(s, b, in);
    };
    orvikembed::set_error("");
    PairLanes lanes;
    const bool started = lanes.start(static_cast<int32_t>(kLanes), graph, batch_of(0, 2));
    ASSERT_EQ(builders.size(), kLanes);
    std::sort(builders.begin(), builders.end());
    EXPECT_EQ(std::unique(builders.begin(), builders.end()) - builders.begin(), static_cast<long>(kLanes));
    if (c.fail_off_the_caller) {
      EXPECT_FALSE(started);
      EXPECT_EQ(orvikembed::last_error(), "the lane's graph was refused");
      continue;
    }
    ASSERT_TRUE(started) << orvikembed::last_error();
    std::vector<float> scores(16, NAN);
    ASSERT_TRUE(lanes.score(call_of(8, 2), 4, scores)) << orvikembed::last_error();
    expect_first_rows(scores, 2);
  }
}

// A lane whose work memory throws as it is made (out of memory), on the
// caller's thread or on a lane's own, fails the start in words while the
// other lanes' threads are still making theirs: it never ends the process.
TEST(PairLanes, ALaneThatThrowsAsItIsMadeFailsTheStart) {
  struct Case {
    const char* name;
    bool on_the_caller;  // the throwing build is the caller's, else a lane thread's
    bool bad_alloc;      // else a std::runtime_error
    const char* message;
  };
  const Case cases[] = {
      {"caller out of memory", true, true, "out of memory while making a lane's work memory"},
      {"lane out of memory", false, true, "out of memory while making a lane's work memory"},
      {"caller error", true, false, "a lane's work memory failed: the graph broke"},
      {"lane error", false, false, "a lane's work memory failed: the graph broke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::thread::id caller = std::this_thread::get_id();
    std::mutex lock;
    std::condition_variable met;
    size_t came = 0;
    constexpr size_t kLanes = 4;
    const auto graph = [&](GraphScratch& s, const PairBatch& b, BatchInputs& in) -> ggml_tensor* {
      {
        // The throw comes once every lane is building, so that the others'
        // threads are still running when it does.
        std::unique_lock<std::mutex> hold(lock);
        ++came;
        met.notify_all();
        met.wait_for(hold, std::chrono::seconds(60), [&] { return came >= kLanes; });
      }
      if ((std::this_thread::get_id() == caller) == c.on_the_caller) {
        if (c.bad_alloc) throw std::bad_alloc();
        throw std::runtime_error("the graph broke");
      }
      return first_rows_graph(s, b, in);
    };
    orvikembed::set_error("");
    PairLanes lanes;
    EXPECT_FALSE(lanes.start(static_cast<int32_t>(kLanes), graph, batch_of(0, 2)));
    EXPECT_EQ(orvikembed::last_error(), c.message);
  }
}

TEST(PairLanes, TheLanesAreBoundedAndACallOfFewerBatchesThanLanesOrOfNoneAnswers) {
  {
    PairLanes many;
    ASSERT_TRUE(many.start(orvikembed::kMostLanes * 4, [](GraphScratch& s, const PairBatch& b, BatchInputs& in) {
      return first_rows_graph(s, b, in);
    }, batch_of(0, 1)));
    EXPECT_EQ(many.count(), orvikembed::kMostLanes) << "each lane holds a batch's work memory";
  }
  PairLanes lanes;
  ASSERT_TRUE(lanes.start(6, [](GraphScratch& s, const PairBatch& b, BatchInputs& in) {
    return first_rows_graph(s, b, in);
  }, batch_of(0, 4)));
  for (int batches : {0, 1, 2, 9}) {
    SCOPED_TRACE(batches);
    std::vector<float> scores(static_cast<size_t>(batches) * 2, NAN);
    ASSERT_TRUE(lanes.score(call_of(batches, 2), 6, scores)) << orvikembed::last_error();
    expect_first_rows(scores, 2);
  }
}

// The work before a call's batches (its documents' tokens) runs on the
// lanes side by side: every task once, on more than one lane, and a task's
// exception reaches the caller, after which the lanes take calls as before.
TEST(PairLanes, TasksRunOnceEachSideBySideAndATasksExceptionReachesTheCaller) {
  PairLanes lanes;
  ASSERT_TRUE(lanes.start(
      4, [](GraphScratch& s, const PairBatch& b, BatchInputs& in) { return first_rows_graph(s, b, in); },
      batch_of(0, 2)));
  struct Case {
    size_t count;
    int32_t threads;
  };
  for (const Case c : {Case{0, 4}, Case{1, 4}, Case{3, 8}, Case{100, 4}, Case{100, 1}}) {
    SCOPED_TRACE(std::to_string(c.count) + " tasks on " + std::to_string(c.threads) + " threads");
    std::vector<std::atomic<int>> runs(c.count);
    lanes.each(c.count, c.threads, [&](size_t i) { runs[i].fetch_add(1); });
    for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(runs[i].load(), 1) << "task " << i;
  }
  {
    // The first task waits for a second lane to come: one lane after
    // another, it would wait for ever (bounded, so that a fault fails
    // rather than hangs).
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::thread::id> seen;
    bool met = false;
    lanes.each(8, 4, [&](size_t) {
      std::unique_lock<std::mutex> hold(m);
      if (std::find(seen.begin(), seen.end(), std::this_thread::get_id()) == seen.end()) {
        seen.push_back(std::this_thread::get_id());
      }
      cv.notify_all();
      met = cv.wait_for(hold, std::chrono::seconds(60), [&] { return seen.size() >= 2; }) || met;
    });
    EXPECT_TRUE(met) << "the tasks ran on one lane only";
  }
  std::atomic<int> ran{0};
  try {
    lanes.each(50, 4, [&](size_t i) {
      ran.fetch_add(1);
      if (i == 7) throw std::runtime_error("task 7 failed");
    });
    ADD_FAILURE() << "the task's exception did not reach the caller";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task 7 failed");
  }
  EXPECT_GE(ran.load(), 8);
  std::vector<float> scores(12, NAN);
  ASSERT_TRUE(lanes.score(call_of(6, 2), 4, scores)) << orvikembed::last_error();
  expect_first_rows(scores, 2);
}

// The parts a call is cut into, for lanes of equal speed taking them in
// order as each comes free: the time the last lane ends, in rows.
int64_t last_end(const std::vector<int64_t>& parts, int32_t lanes) {
  std::vector<int64_t> free_at(static_cast<size_t>(lanes), 0);
  for (int64_t rows : parts) *std::min_element(free_at.begin(), free_at.end()) += rows;
  return *std::max_element(free_at.begin(), free_at.end());
}

// The same for lanes of these speeds (rows per unit of time): when the
// last ends.
double last_end_at(const std::vector<int64_t>& parts, const std::vector<double>& speeds) {
  std::vector<double> free_at(speeds.size(), 0.0);
  for (int64_t rows : parts) {
    const auto i = static_cast<size_t>(std::min_element(free_at.begin(), free_at.end()) - free_at.begin());
    free_at[i] += static_cast<double>(rows) / speeds[i];
  }
  return *std::max_element(free_at.begin(), free_at.end());
}

// The lanes end together: a hundred pairs of 32 rows on 8 lanes were cut
// into 25 batches of 128 rows, and the 25th ran alone while the other lanes
// waited.
TEST(PairLanes, ACallIsCutSoThatItsLanesEndTogether) {
  using orvikembed::kBatchFloor;
  using orvikembed::kBatchTokens;
  struct Case {
    int64_t rows;
    int32_t lanes;
  };
  for (const Case c :
       {Case{3200, 8}, Case{3216, 8}, Case{1200, 8}, Case{600, 8}, Case{200, 8}, Case{50000, 8}, Case{3200, 2},
        Case{3200, 16}, Case{3100, 15}, Case{31, 3}, Case{1, 8}, Case{3200, 1}, Case{513, 1}}) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows on " + std::to_string(c.lanes) + " lanes");
    const std::vector<int64_t> parts = orvikembed::batch_rows(c.rows, c.lanes);
    std::string cut;
    for (int64_t p : parts) cut += " " + std::to_string(p);
    SCOPED_TRACE("parts" + cut);
    ASSERT_FALSE(parts.empty());
    EXPECT_EQ(std::accumulate(parts.begin(), parts.end(), int64_t{0}), c.rows);
    EXPECT_TRUE(std::is_sorted(parts.rbegin(), parts.rend())) << "longest first";
    for (int64_t p : parts) {
      EXPECT_GE(p, 1);
      EXPECT_LE(p, kBatchTokens);
    }
    if (c.lanes == 1) continue;
    // At equal speeds the last lane ends within a row per round of the
    // lanes' even share where every lane has a part, and a call too short
    // for that ends with its one round.
    const int64_t share = (c.rows + c.lanes - 1) / c.lanes;
    const auto rounds = static_cast<int64_t>((parts.size() + static_cast<size_t>(c.lanes) - 1) / c.lanes);
    if (static_cast<int64_t>(parts.size()) >= c.lanes) {
      EXPECT_LE(last_end(parts, c.lanes), share + rounds);
    } else {
      EXPECT_EQ(last_end(parts, c.lanes), parts.front());
    }
    if (c.rows >= c.lanes * kBatchFloor) {
      EXPECT_EQ(parts.size() % static_cast<size_t>(c.lanes), 0u) << "whole rounds";
    }
  }
  EXPECT_EQ(orvikembed::batch_rows(0, 8), std::vector<int64_t>{});
}

// Lanes the machine's other work holds up, or on slower cores: a hundred
// pairs of 31 or 32 rows on 8 or 15 lanes, one of them at half speed, all
// at speeds from 0.7 to 1, or half of them at half speed (as 15 lanes ran
// beside a busy machine). Cut into 24 equal parts, 8 lanes ended 21 to 25 %
// after the time the lanes' total speed needs, the slow lanes' last parts
// running alone; 15 lanes in one round of 15 parts ended 23 to 93 % after
// it; in parts that halve round by round, within 10 % (15 % on 15 lanes
// with slow ones, whose last parts of a pair the others cannot split).
TEST(PairLanes, ACallOnLanesOfUnequalSpeedsEndsSoonAfterItsShare) {
  const auto lanes_at = [](int32_t lanes, std::initializer_list<double> first) {
    std::vector<double> speeds(first);
    while (speeds.size() < static_cast<size_t>(lanes)) speeds.push_back(speeds[speeds.size() % first.size()]);
    return speeds;
  };
  struct Case {
    int64_t rows;
    int32_t lanes;
    std::vector<double> speeds;
    double within;  // of the share
  };
  const Case cases[] = {
      {3200, 8, {1, 1, 1, 1, 1, 1, 1, 0.5}, 1.1},
      {3200, 8, {1, 0.9, 0.8, 0.7, 1, 0.9, 0.8, 0.7}, 1.1},
      {3100, 15, lanes_at(15, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0.5}), 1.15},
      {3100, 15, lanes_at(15, {1, 0.9, 0.8, 0.7}), 1.1},
      {3100, 15, lanes_at(15, {1, 0.5}), 1.15},
      {3200, 16, lanes_at(16, {1, 0.9, 0.8, 0.7}), 1.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows on " + std::to_string(c.lanes) + " lanes, the slowest at " +
                 std::to_string(*std::min_element(c.speeds.begin(), c.speeds.end())));
    const std::vector<int64_t> parts = orvikembed::batch_rows(c.rows, c.lanes);
    double total = 0;
    for (double v : c.speeds) total += v;
    const double share = static_cast<double>(c.rows) / total;
    EXPECT_LE(last_end_at(parts, c.speeds), c.within * share);
    EXPECT_LE(parts.back(), parts.front() / 2) << "the last round's parts are the shortest";
    EXPECT_GE(parts.back(), orvikembed::kHalvedFloor);
  }
}

// The same pairs on 1, 2, 5, 8 and all threads of a 15-thread handle: cut into
// other batches on other lanes, every score keeps its bits.
TEST(PairLanes, ScoresKeepTheirBitsAtEveryThreadCount) {
  embed_test::TempDir dir;
  embed_test::Shape s;
  s.context = 64;
  std::vector<std::string> texts;
  std::vector<const char*> ptrs;
  const char* words[] = {"hello", "world", "the", "cat", "unaffable", "elan", ".", "cats"};
  for (int i = 0; i < 90; ++i) {
    std::string t;
    for (int w = 0; w <= (i * 7) % 23; ++w) t += (w ? " " : "") + std::string(words[(i + w * 3) % 8]);
    texts.push_back(t);
  }
  for (const std::string& t : texts) ptrs.push_back(t.c_str());
  // Every weight type: the products of the non-8-bit ones sum each row apart
  // too, as the 8-bit ones do.
  for (const ggml_type type : {GGML_TYPE_Q8_0, GGML_TYPE_F16, GGML_TYPE_F32}) {
    for (const embed_test::NamedModel& c : embed_test::reranker_models(s, type)) {
      SCOPED_TRACE(std::string(c.name) + " " + ggml_type_name(type));
      const auto path = dir.path / (std::string(c.name) + "-" + ggml_type_name(type) + ".gguf");
      ASSERT_TRUE(c.model.write(path));
      orvikembed_ctx* ctx = orvikembed_init(path.c_str(), 15);
      ASSERT_NE(ctx, nullptr) << orvikembed_last_error();
      auto scored = [&] {
        std::vector<float> out(texts.size(), NAN);
        EXPECT_EQ(orvikembed_rerank_batch(ctx, "hello cat", ptrs.data(), static_cast<int32_t>(ptrs.size()), out.data()),
                  static_cast<int32_t>(ptrs.size()))
            << orvikembed_last_error();
        return out;
      };
      const std::vector<float> all = scored();
      for (int32_t bound : {1, 2, 5, 8}) {
        ASSERT_EQ(orvikembed_set_threads(ctx, bound), 0);
        EXPECT_EQ(scored(), all) << bound << " threads";
      }
      // And each pair as it scores alone on one thread.
      ASSERT_EQ(orvikembed_set_threads(ctx, 1), 0);
      for (size_t i = 0; i < ptrs.size(); ++i) {
        float alone = NAN;
        ASSERT_EQ(orvikembed_rerank_batch(ctx, "hello cat", &ptrs[i], 1, &alone), 1) << orvikembed_last_error();
        EXPECT_EQ(alone, all[i]) << "pair " << i << " alone";
      }
      orvikembed_free(ctx);
    }
  }
}

// Rows [first, first + rows) of x through pair_product(w, b, .) on `threads`
// threads, with x's other rows nowhere in the graph.
std::vector<float> product_of_rows(ggml_tensor* w, ggml_tensor* b, const std::vector<float>& x, int64_t first,
                                   int64_t rows, int threads) {
  const int64_t k = w->ne[0], n = w->ne[1];
  ggml_init_params ip{};
  ip.mem_size = static_cast<size_t>(rows * (k + 4 * n)) * sizeof(float) * 2 + 64 * ggml_tensor_overhead() +
                ggml_graph_overhead() + (8 << 20);
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, rows);
  std::copy_n(x.begin() + first * k, rows * k, static_cast<float*>(in->data));
  ggml_tensor* y = orvikembed::pair_product(ctx, w, b, in);
  ggml_cgraph* gf = ggml_new_graph(ctx);
  ggml_build_forward_expand(gf, y);
  EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, gf, threads), GGML_STATUS_SUCCESS);
  std::vector<float> out(static_cast<size_t>(rows * n));
  std::copy_n(static_cast<const float*>(y->data), out.size(), out.begin());
  ggml_free(ctx);
  return out;
}

TEST(PairProduct, ARowsValuesDoNotDependOnTheRowsBesideItOrTheThreads) {
  // The lanes' scores keep their bits only while a product sums each row by
  // itself: whatever rows share its call, wherever in the call's tiles it
  // falls (the kernels' tiles of 4, 6 and 12 rows, their blocks of 48 and
  // the rows left over past them) and on any number of threads. Each part
  // of a call of 2,400 rows against the whole call on one thread.
  constexpr int64_t kRows = 2400;
  struct Shape {
    int64_t k, n;
  };
  // A layer's joined projections and its feed-forward's down projection at
  // the published reranker's width.
  const Shape shapes[] = {{384, 1152}, {1536, 384}};
  struct Part {
    int64_t first, rows;
  };
  const std::vector<Part> parts = {{0, 16},  {5, 17},  {1, 23},     {1000, 24}, {7, 25},   {3, 47},
                                   {48, 49}, {11, 97}, {2289, 111}, {0, 130},   {13, 1200}};
  // Fewer rows than the products' fewest: only a weight packed at load
  // takes them (the scores' rows of a batch of a few pairs).
  const std::vector<Part> few = {{0, 1}, {2399, 1}, {6, 3}, {501, 4}, {30, 5}, {64, 15}};
  std::mt19937 rng(11);
  std::normal_distribution<float> value(0.0f, 1.0f);
  for (const Shape& sh : shapes) {
    std::vector<float> x(static_cast<size_t>(kRows * sh.k));
    for (float& v : x) v = value(rng);
    std::vector<float> wv(static_cast<size_t>(sh.k * sh.n)), bv(static_cast<size_t>(sh.n));
    for (float& v : wv) v = 0.05f * value(rng);
    for (float& v : bv) v = value(rng);
    // An 8-bit weight as the rerankers keep it, packed at load: unpacked, a
    // machine with the matrix tiles takes them from 64 rows on, whose sums
    // differ.
    for (const ggml_type type : {GGML_TYPE_Q8_0, GGML_TYPE_F16, GGML_TYPE_F32}) {
      SCOPED_TRACE(std::string(ggml_type_name(type)) + " [" + std::to_string(sh.k) + ", " + std::to_string(sh.n) + "]");
      ggml_init_params wp{};
      wp.mem_size = 4 * ggml_tensor_overhead();
      wp.no_alloc = true;
      ggml_context* wctx = ggml_init(wp);
      ggml_tensor* w = ggml_new_tensor_2d(wctx, type, sh.k, sh.n);
      ggml_tensor* b = ggml_new_tensor_1d(wctx, GGML_TYPE_F32, sh.n);
      ggml_backend_t cpu = ggml_backend_cpu_init();
      ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(wctx, cpu);
      std::vector<uint8_t> stored(ggml_nbytes(w));
      if (type == GGML_TYPE_F32) {
        std::memcpy(stored.data(), wv.data(), stored.size());
      } else {
        ggml_quantize_chunk(type, wv.data(), stored.data(), 0, sh.n, sh.k, nullptr);
      }
      ggml_backend_tensor_set(w, stored.data(), 0, stored.size());
      ggml_backend_tensor_set(b, bv.data(), 0, ggml_nbytes(b));
      {
        orvikasr::core_gemm_q8::Packs packs;
        if (type == GGML_TYPE_Q8_0) {
          ASSERT_TRUE(packs.add(w)) << "the weight takes no pack here";
        }
        const std::vector<float> whole = product_of_rows(w, b, x, 0, kRows, 1);
        std::vector<Part> all = parts;
        if (type == GGML_TYPE_Q8_0) all.insert(all.end(), few.begin(), few.end());
        for (const Part& part : all) {
          for (const int threads : {1, 3, 15}) {
            const std::vector<float> got = product_of_rows(w, b, x, part.first, part.rows, threads);
            const auto from = whole.begin() + part.first * sh.n;
            EXPECT_TRUE(std::equal(got.begin(), got.end(), from))
                << "rows " << part.first << " .. " << part.first + part.rows - 1 << " on " << threads << " threads";
          }
        }
      }
      ggml_backend_buffer_free(buf);
      ggml_backend_free(cpu);
      ggml_free(wctx);
    }
  }
}

// The scores' rows are padded to the products' fewest only where a product
// that reads them would otherwise take another kernel: not where the last
// layer's and the heads' weights are all packed at load.
TEST(PairLanes, ScoreRowsArePaddedOnlyForWeightsWithoutPacks) {
  if (orvikasr::core_gemm_q8::form() == orvikasr::core_gemm_q8::Form::kNone) GTEST_SKIP() << "no 8-bit form here";
  ggml_init_params wp{};
  wp.mem_size = 8 * ggml_tensor_overhead();
  wp.no_alloc = true;
  std::unique_ptr<ggml_context, decltype(&ggml_free)> wctx(ggml_init(wp), ggml_free);
  std::vector<ggml_tensor*> q8;
  for (int i = 0; i < 5; ++i) q8.push_back(ggml_new_tensor_2d(wctx.get(), GGML_TYPE_Q8_0, 64, 32));
  ggml_tensor* f16 = ggml_new_tensor_2d(wctx.get(), GGML_TYPE_F16, 64, 32);
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(wctx.get(), cpu);
  ggml_backend_buffer_clear(buf, 0);
  orvikasr::core_gemm_q8::Packs packs;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(packs.add(q8[static_cast<size_t>(i)]));
  ggml_tensor* unpacked = q8[4];
  struct Case {
    const char* what;
    ggml_tensor *o, *up, *down, *pool, *cls;
    bool pads;
  };
  const std::vector<Case> cases = {
      {"every weight packed", q8[0], q8[1], q8[2], q8[3], q8[0], false},
      {"the output projection unpacked", unpacked, q8[1], q8[2], q8[3], q8[0], true},
      {"the feed-forward's down projection unpacked", q8[0], q8[1], unpacked, q8[3], q8[0], true},
      {"a head of half precision", q8[0], q8[1], q8[2], q8[3], f16, true},
      {"no classifier", q8[0], q8[1], q8[2], q8[3], nullptr, true},
  };
  for (const Case& c : cases) {
    orvikembed::Block last{};
    last.o_w = c.o;
    last.up_w = c.up;
    last.down_w = c.down;
    EXPECT_EQ(orvikembed::pads_score_rows(last, {c.pool, c.cls}), c.pads) << c.what;
  }
  // And the rows themselves: each pair's first, then the first pair's
  // again up to the fewest where they are padded.
  GraphScratch s;
  ASSERT_TRUE(s.init());
  const PairBatch b = batch_of(0, 3);
  BatchInputs padded, plain;
  padded.create(s.ctx.get(), b, true);
  plain.create(s.ctx.get(), b, false);
  EXPECT_EQ(plain.first_rows, (std::vector<int32_t>{0, 20, 40}));
  ASSERT_EQ(static_cast<int64_t>(padded.first_rows.size()), orvikasr::core_gemm::kMinRows);
  EXPECT_TRUE(std::equal(b.firsts.begin(), b.firsts.end(), padded.first_rows.begin()));
  EXPECT_TRUE(std::all_of(padded.first_rows.begin() + 3, padded.first_rows.end(), [](int32_t r) { return r == 0; }));
  EXPECT_EQ(plain.firsts->ne[0], 3);
  ggml_backend_buffer_free(buf);
  ggml_backend_free(cpu);
}

}  // namespace
