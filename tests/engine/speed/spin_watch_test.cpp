// The compute threads' barrier spin (engine/process): the long spin only
// while the rest of the machine leaves a core for each thread of the
// process's OpenMP team, the short one as soon as it does not, and nothing
// watched where the user chose a wait setting. The child cases run this
// binary again with a chosen environment, so that the watcher starts as it
// does in any executable.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <cblas.h>

#include "ggml-cpu.h"
#include "ggml.h"
#include "process/spin_governor.h"
#include "testkit/testkit.hpp"

extern "C" {
extern unsigned long long gomp_spin_count_var __attribute__((weak));
// Whether OpenBLAS's thread pool runs.
extern int blas_server_avail;
// The idle wait OpenBLAS read from the environment.
int openblas_thread_timeout();
}

namespace {

// The busy time of a CPU is its user, nice, system, irq and softirq fields
// (idle, I/O wait and a virtual machine's steal left out, the guests'
// already in user). Only the lines of the CPUs asked for count, whatever
// the others do, and a line the read cut off is left out.
TEST(SpinGovernor, SumsTheBusyTimeOfTheMasksCpusOnly) {
  const char* stat =
      "cpu  900 0 90 100 0 0 0 9\n"
      "cpu0 10 1 2 50 3 4 5 600 9 0\n"
      "cpu1 400 0 40 0 0 0 0 0\n"
      "cpu2 20 0 0 50\n"
      "cpu12 100 0 0 0 0 0 0 0\n"
      "intr 1 2 3\n"
      "cpu3 7 0 0 0\n";
  struct Case {
    std::vector<int> mask;
    bool any;
    uint64_t busy;
  };
  for (const Case& c : {Case{{0}, true, 10 + 1 + 2 + 4 + 5}, Case{{0, 2}, true, 22 + 20}, Case{{1}, true, 440},
                        Case{{12}, true, 100}, Case{{1, 12}, true, 540}, Case{{5}, false, 0}, Case{{3}, true, 7}}) {
    uint64_t busy = 99;
    const auto on = [&](int cpu) { return std::find(c.mask.begin(), c.mask.end(), cpu) != c.mask.end(); };
    EXPECT_EQ(orvikasr_spin::busy_jiffies_of(stat, on, busy), c.any) << c.mask.front();
    EXPECT_EQ(busy, c.busy) << c.mask.front();
  }
  uint64_t busy = 0;
  const auto all = [](int) { return true; };
  EXPECT_TRUE(orvikasr_spin::busy_jiffies_of("cpu0 1 0 0 0\ncpu1 5 0 0", all, busy));  // cpu1's line is cut
  EXPECT_EQ(busy, 1u);
  EXPECT_FALSE(orvikasr_spin::busy_jiffies_of("", all, busy));
  for (const char* other : {"cpu  1 2 3 4\n", "intr 1 2 3 4\n", "cpu0 1 2\n", "cpu\n"}) {
    EXPECT_FALSE(orvikasr_spin::busy_jiffies_of(other, all, busy)) << other;
  }
}

struct Window {
  double others;  // cores' worth of the rest of the machine's load
  int cores, team;
  bool long_after;
};

struct GovernorCase {
  const char* name;
  std::vector<Window> windows;
};

class SpinGovernorWindows : public ::testing::TestWithParam<GovernorCase> {};

TEST_P(SpinGovernorWindows, LongAfterTwoWindowsWithACorePerThreadShortAtOnceWithout) {
  orvikasr_spin::Governor g;
  const GovernorCase& c = GetParam();
  for (size_t i = 0; i < c.windows.size(); ++i) {
    const Window& w = c.windows[i];
    EXPECT_EQ(g.step(w.others, w.cores, w.team), w.long_after) << "window " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpinGovernorWindows,
    ::testing::Values(
        GovernorCase{"quiet", {{0, 15, 8, false}, {0, 15, 8, true}, {0.3, 15, 8, true}}},
        GovernorCase{"busy_at_once_then_two_quiet_again",
                     {{0, 15, 8, false}, {0, 15, 8, true}, {8, 15, 8, false}, {0, 15, 8, false}, {0, 15, 8, true}}},
        GovernorCase{"a_quiet_window_between_busy_ones", {{0, 15, 8, false}, {9, 15, 8, false}, {0, 15, 8, false}}},
        GovernorCase{"half_a_core_either_way",
                     {{7.6, 15, 8, false}, {7.6, 15, 8, false}, {7.4, 15, 8, false}, {7.4, 15, 8, true}}},
        GovernorCase{"a_team_of_every_core_of_a_quiet_mask", {{0, 8, 8, false}, {0, 8, 8, true}, {0.4, 8, 8, true}}},
        GovernorCase{"a_team_of_every_core_beside_a_busy_process",
                     {{0, 8, 8, false}, {1, 8, 8, false}, {1, 8, 8, false}}},
        GovernorCase{"no_team", {{0, 15, 1, false}, {0, 15, 1, false}, {0, 15, 0, false}}},
        GovernorCase{"the_team_grows_past_the_room", {{2, 15, 8, false}, {2, 15, 8, true}, {2, 15, 14, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

// What one DISABLED_ child case of this binary prints, run with `env`
// before it and no wait setting of the caller's.
std::string run_child(const std::string& env, const char* child_case) {
  return brelvo::testkit::run_this_binary_again(
      "-u OMP_WAIT_POLICY -u GOMP_SPINCOUNT " + env,
      std::string("--gtest_also_run_disabled_tests --gtest_filter=SpinWatchChild.") + child_case + " 2>/dev/null");
}

std::string field(const std::string& out, const std::string& key) {
  const auto at = out.find(key + "=");
  if (at == std::string::npos) return "(none)";
  const auto from = at + key.size() + 1;
  return out.substr(from, out.find_first_of(" \n", from) - from);
}

int watchers() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "spin-watch") ++n;
  }
  return n;
}

// Run only as a child: how many watchers run, and libgomp's spin count.
TEST(SpinWatchChild, DISABLED_Print) {
  std::printf("watchers=%d spin=%llu\n", watchers(), &gomp_spin_count_var != nullptr ? gomp_spin_count_var : 0ULL);
}

// One watcher, though this binary holds the file that starts it twice
// (second_thread_wait.cpp), as a binary that links a library built on the
// engine does; none where the user chose a wait setting.
TEST(SpinWatch, OneRunsByDefaultAndNoneWhereTheUserChoseAWaitSetting) {
  if (&gomp_spin_count_var == nullptr) GTEST_SKIP() << "ggml runs without OpenMP here";
  const std::string plain = run_child("", "DISABLED_Print");
  EXPECT_EQ(field(plain, "watchers"), "1") << plain;
  const std::string spin = run_child("GOMP_SPINCOUNT=7", "DISABLED_Print");
  EXPECT_EQ(field(spin, "watchers"), "0") << spin;
  EXPECT_EQ(field(spin, "spin"), "7") << spin;
  EXPECT_EQ(field(run_child("OMP_WAIT_POLICY=active", "DISABLED_Print"), "watchers"), "0");
  // A user's 1000 is the user's, not the engine's default.
  EXPECT_EQ(field(run_child("-u ORVIKASR_SPIN_DEFAULT GOMP_SPINCOUNT=1000", "DISABLED_Print"), "watchers"), "0");
}

// A program an engine process starts (the transcription worker, say)
// inherits the engine's default in its environment and watches too.
TEST(SpinWatch, AProgramAnEngineProcessStartsWatchesToo) {
  if (&gomp_spin_count_var == nullptr) GTEST_SKIP() << "ggml runs without OpenMP here";
  const std::string parent = run_child("", "DISABLED_PrintAChildOfItsOwn");
  EXPECT_EQ(field(parent, "child_watchers"), "1") << parent;
}

// The CPU time, in microseconds, that the process's other threads (but
// the spin watcher) have taken since they started, and how many there are:
// OpenBLAS's pool.
long pool_cpu_us(int& threads) {
  long long ns = 0;
  threads = 0;
  const std::string self = std::to_string(::gettid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "spin-watch") continue;
    std::ifstream sched(task.path() / "schedstat");
    long long on_cpu = 0;
    if (sched >> on_cpu) ns += on_cpu;
    ++threads;
  }
  return static_cast<long>(ns / 1000);
}

// Run only as a child: the idle wait OpenBLAS took, whether its pool runs
// and how many of its threads run or spin, the wait a program this process
// starts finds in its environment, and a product on two OpenBLAS threads.
TEST(SpinWatchChild, DISABLED_PrintBlas) {
  std::string inherited = "(unset)";
  if (FILE* p = ::popen("echo \"${OPENBLAS_THREAD_TIMEOUT:-(unset)}\"", "r")) {
    char line[64] = {};
    if (std::fgets(line, sizeof line, p) != nullptr) inherited = std::string(line, std::strcspn(line, "\n"));
    ::pclose(p);
  }
  // The pool's threads go to sleep within a few of their turns; on the
  // default wait they spun from the library's load for a tenth of a second,
  // longer than this process has run so far.
  int threads = 0;
  const long cpu_us = pool_cpu_us(threads);
  std::printf("wait=%d pool=%d pool_threads=%d pool_cpu_us=%ld inherited=%s\n", openblas_thread_timeout(),
              blas_server_avail, threads, cpu_us, inherited.c_str());
  // A product large enough for OpenBLAS to split it between its threads.
  const int n = 256;
  std::vector<float> a(n * n), b(n * n), c(n * n, -1.0f);
  for (int i = 0; i < n * n; ++i) {
    a[i] = static_cast<float>(i % 7) - 3.0f;
    b[i] = static_cast<float>(i % 5) - 2.0f;
  }
  openblas_set_num_threads(2);
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
  int wrong = 0;
  for (int i = 0; i < n; i += 17) {
    for (int j = 0; j < n; j += 13) {
      double want = 0;
      for (int k = 0; k < n; ++k) want += static_cast<double>(a[i * n + k]) * b[k * n + j];
      if (static_cast<double>(c[i * n + j]) != want) ++wrong;
    }
  }
  std::printf("wrong_after=%d\n", wrong);
}

// OpenBLAS's pool (which the engine never uses) sleeps as soon as it is
// idle instead of spinning a tenth of a second per CPU at every process
// start: the shortest wait, which a program the process starts inherits; a
// user's own wait stands; a product on the pool's threads still computes.
TEST(BlasThreadWait, ThePoolSleepsFromTheStartAndChildrenWaitShortUnlessTheUserChose) {
  struct Case {
    const char* env;
    const char* wait;
  };
  for (const Case& c : {Case{"-u OPENBLAS_THREAD_TIMEOUT", "4"}, Case{"OPENBLAS_THREAD_TIMEOUT=20", "20"},
                        Case{"OPENBLAS_THREAD_TIMEOUT=9", "9"}}) {
    const std::string out = run_child(c.env, "DISABLED_PrintBlas");
    EXPECT_EQ(field(out, "wait"), c.wait) << c.env << ": " << out;
    EXPECT_EQ(field(out, "inherited"), c.wait) << c.env << ": " << out;
    EXPECT_EQ(field(out, "wrong_after"), "0") << c.env << ": " << out;
    if (std::string(c.wait) == "4") {
      // Starting a thread of the pool and sending it to sleep takes tens of
      // microseconds; spinning from the library's load, a millisecond or more.
      EXPECT_LT(std::stol(field(out, "pool_cpu_us")), 200 * std::max(1, std::stoi(field(out, "pool_threads")))) << out;
    }
  }
}

// Run only as a child: starts this binary once more with its own
// environment as it stands (the engine's default in it).
TEST(SpinWatchChild, DISABLED_PrintAChildOfItsOwn) {
  const std::string out = brelvo::testkit::run_this_binary_again(
      "", "--gtest_also_run_disabled_tests --gtest_filter=SpinWatchChild.DISABLED_Print 2>/dev/null");
  std::printf("child_watchers=%s\n", field(out, "watchers").c_str());
}

// Run only as a child: a graph on four threads gives the process an OpenMP
// team, the spin is set long, and the child waits (at most a minute) for
// the watcher to make it short again.
TEST(SpinWatchChild, DISABLED_TurnsShort) {
  ggml_init_params p{};
  p.mem_size = 1 << 20;
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4096);
  ggml_set_f32(a, 1.0f);
  ggml_cgraph* gf = ggml_new_graph(ctx);
  ggml_build_forward_expand(gf, ggml_add(ctx, a, a));
  ggml_graph_compute_with_ctx(ctx, gf, 4);
  ggml_free(ctx);
  __atomic_store_n(&gomp_spin_count_var, orvikasr_spin::kLongSpin, __ATOMIC_RELAXED);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (__atomic_load_n(&gomp_spin_count_var, __ATOMIC_RELAXED) != orvikasr_spin::kShortSpin &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("spin=%llu\n", __atomic_load_n(&gomp_spin_count_var, __ATOMIC_RELAXED));
}

// With every core of the machine busy in processes of the test's own, the
// watcher of a process with a team turns a long spin short.
TEST(SpinWatch, ALongSpinTurnsShortWhileTheRestOfTheMachineTakesTheCores) {
  if (&gomp_spin_count_var == nullptr) GTEST_SKIP() << "ggml runs without OpenMP here";
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  std::vector<pid_t> loops;
  for (long i = 0; i < cores; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(90);  // never outlives the test
      for (;;) __asm__ __volatile__("" ::: "memory");
    }
    if (pid > 0) loops.push_back(pid);
  }
  const std::string out = run_child("", "DISABLED_TurnsShort");
  for (const pid_t pid : loops) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(field(out, "spin"), std::to_string(orvikasr_spin::kShortSpin)) << out;
}

}  // namespace
