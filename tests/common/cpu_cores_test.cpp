// The compute threads' rule on readings given to it: cores of the affinity
// mask, the others' load on them, and the machine's load outside the mask,
// which takes no thread away; this process's own threads taken out of the
// readings; and the count a kept model's calls take from their own times.
#include "common/cpu_cores.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace cpu = brelvo::cpu;

namespace {

std::vector<cpu::LogicalCpu> cores(int first, int count) {
  std::vector<cpu::LogicalCpu> out;
  for (int i = first; i < first + count; ++i) out.push_back({i, 0, i});
  return out;
}

}  // namespace

TEST(ComputeThreads, PhysicalCoresAndTheLoadLine) {
  // Hyper-threads of one core count once; packages apart.
  EXPECT_EQ(cpu::count_physical_cores({{0, 0, 0}, {1, 0, 0}, {2, 0, 1}, {3, 0, 1}}), 2);
  EXPECT_EQ(cpu::count_physical_cores({{0, 0, 0}, {1, 1, 0}}), 2);
  EXPECT_EQ(cpu::count_physical_cores({}), 1);
  struct Case {
    const char* loadavg;
    int runnable;
  };
  for (const Case& c : {Case{"0.52 0.58 0.59 3/467 12345\n", 3}, Case{"47.84 38.62 22.80 56/479 18593", 56},
                        Case{"", -1}, Case{"1 2 3", -1}, Case{"1 2 3 x/4 5", -1}, Case{"1 2 3 7", -1}}) {
    EXPECT_EQ(cpu::runnable_threads(c.loadavg), c.runnable) << c.loadavg;
  }
}

TEST(ComputeThreads, TheRuleOverTheMasksCores) {
  struct Case {
    const char* name;
    std::vector<cpu::LogicalCpu> mask;
    std::map<int, double> loads;  // the others' runnable threads per CPU
    int free, fastest, threads;
  };
  const std::vector<cpu::LogicalCpu> ht = {{0, 0, 0}, {1, 0, 0}, {2, 0, 1}, {3, 0, 1}};
  const Case cases[] = {
      {"idle machine", cores(0, 8), {}, 8, 8, 8},
      // Load 10 on CPUs the process may not run on takes nothing away.
      {"all load outside the mask", cores(0, 4), {{4, 2.5}, {5, 2.5}, {6, 2.5}, {7, 2.5}}, 4, 4, 4},
      {"half the mask busy", cores(0, 4), {{0, 1}, {1, 1}}, 2, 2, 2},
      // A light load everywhere: the cores are shared, yet every thread
      // still adds to the job's share of them.
      {"load one on every core", cores(0, 4), {{0, 1}, {1, 1}, {2, 1}, {3, 1}}, 1, 4, 4},
      {"load 10 over 4 cores", cores(0, 4), {{0, 2.5}, {1, 2.5}, {2, 2.5}, {3, 2.5}}, 1, 4, 4},
      // One core crowded: the three others are faster without it.
      {"one crowded core", cores(0, 4), {{3, 8}}, 3, 3, 3},
      {"inside and outside", cores(0, 4), {{0, 3}, {1, 3}, {6, 9}, {7, 9}}, 2, 2, 2},
      // Hyper-threads of a core add their loads; two cores in all, one of
      // them shared: a second thread there gains nothing.
      {"hyper-threads", ht, {{1, 1}}, 1, 1, 1},
      {"hyper-threads idle", ht, {}, 2, 2, 2},
      {"empty mask", {}, {}, 1, 1, 1},
  };
  for (const Case& c : cases) {
    const cpu::ThreadChoice got = cpu::choose_threads(c.mask, c.loads);
    EXPECT_FALSE(got.measured) << c.name;
    EXPECT_EQ(got.free, c.free) << c.name;
    EXPECT_EQ(got.fastest, c.fastest) << c.name;
    EXPECT_EQ(got.threads, c.threads) << c.name;
    EXPECT_GE(got.threads, 1) << c.name;
    EXPECT_LE(got.threads, got.physical) << c.name;
  }
}

// From two /proc readings to the threads: the machine's runnable threads
// are spread over the CPUs that were busy, so load outside the mask stays
// outside it.
TEST(ComputeThreads, ReadingsOfProcStatAndSchedstat) {
  const std::string stat0 =
      "cpu  400 0 0 400 0 0 0 0 0 0\n"
      "cpu0 0 0 0 100 0 0 0 0 0 0\ncpu1 0 0 0 100 0 0 0 0 0 0\n"
      "cpu2 100 0 0 0 0 0 0 0 0 0\ncpu3 100 0 0 0 0 0 0 0 0 0\nintr 5\n";
  const std::string stat1 =
      "cpu  600 0 0 600 0 0 0 0 0 0\n"
      "cpu0 2 0 0 198 0 0 0 0 0 0\ncpu1 0 0 0 200 0 0 0 0 0 0\n"
      "cpu2 200 0 0 0 0 0 0 0 0 0\ncpu3 190 0 0 0 0 0 0 10 0 0\n";
  const auto before = cpu::parse_proc_stat(stat0);
  const auto after = cpu::parse_proc_stat(stat1);
  ASSERT_EQ(before.size(), 4u);
  EXPECT_EQ(after.at(3).busy, 200u);  // steal counts as busy
  // 13 runnable, one of them the reader: CPUs 2 and 3 hold them all.
  const auto loads = cpu::cpu_loads(before, after, false, 1.0, 13, 1.0);
  EXPECT_NEAR(loads.at(2) + loads.at(3), 12 * 2 / 2.02, 1e-9);
  EXPECT_LT(loads.at(0), 0.2);
  const cpu::ThreadChoice inside = cpu::choose_threads(cores(0, 2), loads);
  EXPECT_EQ(inside.threads, 2);
  const cpu::ThreadChoice outside = cpu::choose_threads(cores(2, 2), loads);
  EXPECT_EQ(outside.free, 1);
  EXPECT_EQ(outside.threads, 2);

  // schedstat: run and wait nanoseconds are the queue itself.
  const auto s0 = cpu::parse_schedstat(
      "version 15\ntimestamp 1\ncpu0 0 0 0 0 0 0 1000000000 0 5\ndomain0 3 1 2\n"
      "cpu1 0 0 0 0 0 0 0 0 0\n");
  const auto s1 = cpu::parse_schedstat("cpu0 0 0 0 0 0 0 1500000000 1500000000 9\ncpu1 0 0 0 0 0 0 0 0 0\n");
  ASSERT_EQ(s0.size(), 2u);
  const auto q = cpu::cpu_loads(s0, s1, true, 0.5, 40, 1.0);
  EXPECT_NEAR(q.at(0), 4.0, 1e-9);
  EXPECT_NEAR(q.at(1), 0.0, 1e-9);
  EXPECT_TRUE(cpu::parse_proc_stat("garbage\ncpu\ncpux 1 2 3 4\n").empty());
}

// A measured count stands in for the estimate; the free cores still hold.
TEST(ComputeThreads, AMeasuredCountIsTheFloor) {
  struct Case {
    const char* name;
    std::map<int, double> loads;
    int measured;
    int fastest, threads;
  };
  const Case cases[] = {
      {"busy everywhere, four measured fastest", {{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}}, 4, 4, 4},
      {"busy everywhere, one measured fastest", {{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}}, 1, 1, 1},
      {"three free cores above a measured two", {{0, 2}, {1, 2}, {2, 2}}, 2, 2, 3},
      {"a measured count above the cores", {}, 99, 6, 6},
  };
  for (const Case& c : cases) {
    const cpu::ThreadChoice got = cpu::choose_threads(cores(0, 6), c.loads, c.measured);
    EXPECT_TRUE(got.measured) << c.name;
    EXPECT_EQ(got.fastest, c.fastest) << c.name;
    EXPECT_EQ(got.threads, c.threads) << c.name;
  }
  EXPECT_EQ(cpu::probe_counts(15), (std::vector<int>{1, 2, 4, 8, 15}));
  EXPECT_EQ(cpu::probe_counts(4), (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(cpu::probe_counts(1), (std::vector<int>{1}));
}

// Readings include this process's own threads (a search's pass running on
// every core of the mask); they are not the others' load.
TEST(ComputeThreads, OwnThreadsAreNotTheOthersLoad) {
  EXPECT_EQ(cpu::parse_task_schedstat("126027778 27547631 237\n"), 126027778u + 27547631u);
  EXPECT_EQ(cpu::parse_task_schedstat("  5 7 1"), 12u);
  for (const char* bad : {"", "x 1 2", "12", "\n"}) EXPECT_EQ(cpu::parse_task_schedstat(bad), 0u) << bad;

  struct Case {
    const char* name;
    std::map<int, double> loads;
    double own;
    int free;
  };
  const Case cases[] = {
      // Four of ours on the four cores of a quiet mask: all four free.
      {"only our pass", {{0, 1}, {1, 1}, {2, 1}, {3, 1}}, 4, 4},
      // Eight others and our four on four cores: each core still has two.
      {"our pass among eight others", {{0, 3}, {1, 3}, {2, 3}, {3, 3}}, 4, 1},
      {"nothing of ours", {{0, 1}, {1, 1}}, 0, 2},
      // More of ours counted than the mask held (threads that came and went
      // between the readings): nothing below zero.
      {"more of ours than the load", {{0, 0.5}, {1, 0.5}}, 3, 4},
      // Load outside the mask is neither ours nor shrunk.
      {"outside the mask", {{0, 1}, {6, 5}}, 1, 4},
  };
  for (const Case& c : cases) {
    const std::map<int, double> others = cpu::without_own(cores(0, 4), c.loads, c.own);
    EXPECT_EQ(cpu::choose_threads(cores(0, 4), others).free, c.free) << c.name;
    for (const auto& [cpu_number, load] : others) EXPECT_GE(load, 0) << c.name;
    if (auto it = c.loads.find(6); it != c.loads.end()) {
      EXPECT_DOUBLE_EQ(others.at(6), it->second) << c.name;
    }
  }
}

// A kept model's count from the times of its own calls: the untried
// candidates first (from the free cores up, the largest first; for pieces
// on threads of their own from half the cores up), then the fastest, never
// below it and never below the free cores.
TEST(PassTimes, TheCountFollowsTheCallsTimes) {
  struct Case {
    const char* name;
    int physical, free;
    std::map<int, double> seconds;  // of a call per count, at this load
    std::vector<int> tried;         // the counts of the first calls, in order
    int settled;                    // the count of every call after them
    bool independent = false;
  };
  const Case cases[] = {
      // Twice as many busy processes as cores: one core free, and the
      // reranker's long products fastest on all eight.
      {"eight fastest, one free", 8, 1, {{1, 2.4}, {2, 1.12}, {4, 0.9}, {8, 0.735}}, {8, 4, 2, 1}, 8},
      // Short nodes on a crowded machine: fewer threads wait less at the
      // barriers.
      {"two fastest, one free", 8, 1, {{1, 1.0}, {2, 0.6}, {4, 0.8}, {8, 1.5}}, {8, 4, 2, 1}, 2},
      // Free cores are taken even where fewer measured as fast.
      {"three free, one fastest", 8, 3, {{1, 0.5}, {2, 0.9}, {3, 0.9}, {4, 1.0}, {8, 1.2}}, {8, 4, 3}, 3},
      {"three free, eight fastest", 8, 3, {{3, 0.9}, {4, 0.8}, {8, 0.4}}, {8, 4, 3}, 8},
      // A quiet machine: every core free, nothing to try.
      {"quiet", 8, 8, {{8, 0.3}}, {8}, 8},
      // Equal times go to fewer threads.
      {"a tie", 4, 1, {{1, 1.0}, {2, 0.5}, {4, 0.5}}, {4, 2, 1}, 2},
      {"one core", 1, 1, {{1, 1.0}}, {1}, 1},
      {"free above the cores", 4, 9, {{4, 1.0}}, {4}, 4},
      // Calls whose threads never wait for each other try no fewer than
      // half the cores (or the free ones, when more): a trial there costs a
      // query at most one call's time again, and beside a busy machine's
      // work fewer lanes can be faster (they share the cache and the
      // memory's bandwidth).
      {"lanes, busy, half of them faster", 15, 1, {{8, 0.264}, {15, 0.341}}, {15, 8}, 8, true},
      {"lanes, busy, all of them faster", 15, 1, {{8, 0.3}, {15, 0.2}}, {15, 8}, 15, true},
      {"lanes, none free", 8, 0, {{4, 0.5}, {8, 0.4}}, {8, 4}, 8, true},
      {"lanes, more free than half", 8, 6, {{6, 0.3}, {8, 0.35}}, {8, 6}, 6, true},
      {"lanes, odd cores round up", 5, 1, {{3, 0.3}, {4, 0.35}, {5, 0.4}}, {5, 4, 3}, 3, true},
      {"lanes, quiet", 8, 8, {{8, 0.3}}, {8}, 8, true},
      {"lanes, one core", 1, 1, {{1, 1.0}}, {1}, 1, true},
  };
  for (const Case& c : cases) {
    cpu::PassTimes times(c.physical, c.independent);
    EXPECT_FALSE(times.tried(c.free)) << c.name;
    EXPECT_EQ(times.fastest(c.free), 0) << c.name;
    std::vector<int> tried;
    for (std::size_t i = 0; i < c.tried.size(); ++i) {
      const int t = times.next(c.free);
      tried.push_back(t);
      times.record(t, c.seconds.at(t) * 100, 100);  // 100 pairs a call
    }
    EXPECT_EQ(tried, c.tried) << c.name;
    EXPECT_TRUE(times.tried(c.free)) << c.name;
    EXPECT_EQ(times.fastest(c.free), c.settled) << c.name;
    for (int i = 0; i < 20; ++i) {
      const int t = times.next(c.free);
      ASSERT_EQ(t, c.settled) << c.name << ", call " << i;
      times.record(t, c.seconds.at(t) * 40, 40);  // fewer pairs, the same pace
    }
  }
}

TEST(PassTimes, AChangedLoadIsMeasuredAgain) {
  cpu::PassTimes times(4);
  for (const auto& [t, s] : std::map<int, double>{{4, 0.5}, {2, 0.8}, {1, 1.5}}) times.record(t, s, 1);
  EXPECT_EQ(times.next(1), 4);
  // A little slower: the same load.
  times.record(4, 0.6, 1);
  EXPECT_EQ(times.next(1), 4);
  EXPECT_DOUBLE_EQ(times.time_of(2), 0.8);
  // Over twice the time kept: the others' times are dropped and tried again.
  times.record(4, 2.0, 1);
  EXPECT_EQ(times.time_of(2), 0);
  EXPECT_FALSE(times.tried(1));
  EXPECT_TRUE(times.tried(4));
  EXPECT_EQ(times.next(1), 2);
  times.record(2, 1.1, 1);
  EXPECT_EQ(times.next(1), 1);
  times.record(1, 1.2, 1);
  EXPECT_EQ(times.next(1), 2);
  // Under half: dropped as well.
  times.record(2, 0.3, 1);
  EXPECT_EQ(times.time_of(4), 0);
  EXPECT_EQ(times.next(1), 4);
}

TEST(PassTimes, CallsThatTellNothingAreNotKept) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  cpu::PassTimes times(4);
  for (const auto& [threads, seconds, units] : std::vector<std::tuple<int, double, double>>{
           {4, 0, 10}, {4, 1, 0}, {4, -1, 10}, {4, nan, 10}, {4, 1, inf}, {0, 1, 10}, {5, 1, 10}}) {
    times.record(threads, seconds, units);
  }
  EXPECT_EQ(times.fastest(1), 0);
  EXPECT_EQ(times.next(1), 4);
  EXPECT_EQ(cpu::PassTimes(0).physical(), 1);
}

TEST(ComputeThreads, ThisMachine) {
  const int physical = cpu::physical_cores();
  EXPECT_GE(physical, 1);
  EXPECT_LE(physical, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  const cpu::ThreadChoice now = cpu::current_thread_choice();
  EXPECT_EQ(now.physical, physical);
  EXPECT_GE(now.threads, 1);
  EXPECT_LE(now.threads, physical);
  EXPECT_FALSE(now.measured);
  // The first reading takes its window; the next within it answers the same.
  const int free = cpu::free_cores_now();
  EXPECT_GE(free, 1);
  EXPECT_LE(free, physical);
  EXPECT_EQ(cpu::free_cores_now(), free);
}
