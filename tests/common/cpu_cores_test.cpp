// The compute threads' rule on readings given to it: cores of the affinity
// mask, the others' load on them, and the machine's load outside the mask,
// which takes no thread away.
#include "common/cpu_cores.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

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
  const int fastest = cpu::measure_fastest_threads(4, 4);
  EXPECT_GE(fastest, 1);
  EXPECT_LE(fastest, 4);
}

TEST(ComputeThreads, ThisMachine) {
  const int physical = cpu::physical_cores();
  EXPECT_GE(physical, 1);
  EXPECT_LE(physical, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  const cpu::ThreadChoice now = cpu::current_thread_choice();
  EXPECT_EQ(now.physical, physical);
  EXPECT_GE(now.threads, 1);
  EXPECT_LE(now.threads, physical);
  EXPECT_TRUE(now.measured);
}
