/*
 * Checks that work posted to the two pools finishes, whether awaited through futures, by
 * destroying the runtime or by wait_idle. It then checks event recording and the choice of data
 * directory.
 */
#include "common/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/app_context.hpp"

namespace brelvo {
namespace {

TEST(Runtime, FuturesCarryResultsFromBothPools) {
  Runtime rt(2, 2);
  auto main_id = std::this_thread::get_id();
  auto a = rt.spawn_future([] { return 40; });
  auto b = rt.spawn_blocking_future([main_id] { return std::this_thread::get_id() != main_id; });
  EXPECT_EQ(a.get(), 40);
  EXPECT_TRUE(b.get());
}

TEST(Runtime, ShutdownFinishesPostedWork) {
  // Declared outside the block so that it outlives the runtime, whose jobs hold a reference to it.
  // All 50 must have run when the destructor returns.
  std::atomic<int> done{0};
  {
    Runtime rt(2, 2);
    for (int i = 0; i < 50; ++i) rt.spawn([&] { done.fetch_add(1); });
  }
  EXPECT_EQ(done.load(), 50);
}

TEST(Runtime, WaitIdleReturnsOnceThePostedWorkAndWhatItPostedHaveRun) {
  Runtime rt(2, 2);
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    // Each blocking job posts a second job with spawn, and both add one, so 20 rounds give 40. A
    // wait that ignored work posted by running jobs could return with a smaller count.
    rt.spawn_blocking([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      rt.spawn([&] { done.fetch_add(1); });
      done.fetch_add(1);
    });
  }
  rt.wait_idle();
  EXPECT_EQ(done.load(), 40);
  // The pools keep running after it.
  rt.spawn([&] { done.fetch_add(1); });
  rt.wait_idle();
  EXPECT_EQ(done.load(), 41);
}

TEST(AppContext, RecordingSinkKeepsOrderAndFilters) {
  RecordingEventSink sink;
  AppContext ctx{&sink, "/tmp/x", nullptr};
  ctx.emit("a-b", {{"n", 1}});
  ctx.emit("c", nullptr);
  ctx.emit("a-b", {{"n", 2}});
  ASSERT_EQ(sink.events().size(), 3u);
  auto ab = sink.events_named("a-b");
  ASSERT_EQ(ab.size(), 2u);
  EXPECT_EQ(ab[1].payload["n"], 2);
  EXPECT_EQ(ctx.config_value("k"), std::nullopt);
}

// An absolute XDG_DATA_HOME is used as the base, otherwise .local/share under HOME. The
// environment belongs to the whole process, so each step sets its variables before the call.
TEST(AppContext, DataDirFollowsXdg) {
  ::setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(default_app_data_dir(), std::filesystem::path("/data/home/com.quornit.brelvo"));
  ::setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(default_app_data_dir(), std::filesystem::path("/home/u/.local/share/com.quornit.brelvo"));
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace brelvo
