// The sgemm rate the engine benchmarks divide FLOPs by, measured with the
// best kernel this machine's OpenBLAS has.
//
// Where OPENBLAS_CORETYPE or OPENBLAS_L2_SIZE is set (some machines set them
// because older OpenBLAS builds fail on their processors) OpenBLAS runs an
// older, slower kernel in this process, and the environment is read only
// when the library loads. The limit is then measured in a child process of
// the same executable started without both variables: the benchmark's main
// hands `--sgemm-probe M N K THREADS` to run_probe_if_asked, which prints
// the seconds of the product and exits. The engine itself always runs under
// the process's own environment, so a limit from the child may be one that
// the stage cannot reach here; the benchmark prints which kernel each side
// runs.
#pragma once

#include <cblas.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" char* openblas_get_corename(void);
extern char** environ;

namespace engine_bench {

inline bool blas_override_set() {
  return std::getenv("OPENBLAS_CORETYPE") != nullptr || std::getenv("OPENBLAS_L2_SIZE") != nullptr;
}

// C [m x n] = A [m x k] B [k x n] on `threads` OpenBLAS threads in this
// process: best of three after a warm-up.
inline double sgemm_seconds_here(int64_t m, int64_t n, int64_t k, int threads) {
  openblas_set_num_threads(threads);
  std::vector<float> a(static_cast<size_t>(m * k)), b(static_cast<size_t>(k * n)), c(static_cast<size_t>(m * n));
  for (size_t i = 0; i < a.size(); ++i) a[i] = 0.001f * static_cast<float>(static_cast<int>(i % 1000) - 500);
  for (size_t i = 0; i < b.size(); ++i) b[i] = 0.001f * static_cast<float>(static_cast<int>(i % 997) - 498);
  auto run = [&] {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(m), static_cast<int>(n),
                static_cast<int>(k), 1.0f, a.data(), static_cast<int>(k), b.data(), static_cast<int>(n), 0.0f, c.data(),
                static_cast<int>(n));
  };
  run();
  double best = 1e30;
  for (int r = 0; r < 3; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// The child's side: with `--sgemm-probe M N K THREADS` as the first
// arguments, prints "<seconds> <core name>" and exits.
inline void run_probe_if_asked(int argc, char** argv) {
  if (argc < 6 || std::strcmp(argv[1], "--sgemm-probe") != 0) return;
  const double s =
      sgemm_seconds_here(std::atoll(argv[2]), std::atoll(argv[3]), std::atoll(argv[4]), std::atoi(argv[5]));
  std::printf("%.9f %s\n", s, openblas_get_corename());
  std::exit(0);
}

// The core name the child runs, set by the first child measurement.
inline std::string& child_core_name() {
  static std::string name;
  return name;
}

// Seconds of the product at the best kernel: here when no override is set,
// else in a child without it (here again when the child fails).
inline double sgemm_seconds(int64_t m, int64_t n, int64_t k, int threads) {
  if (!blas_override_set()) return sgemm_seconds_here(m, n, k, threads);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "OPENBLAS_CORETYPE=", 18) != 0 && std::strncmp(*e, "OPENBLAS_L2_SIZE=", 17) != 0) {
      env.emplace_back(*e);
    }
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {"/proc/self/exe",  "--sgemm-probe",   std::to_string(m),
                                   std::to_string(n), std::to_string(k), std::to_string(threads)};
  std::vector<char*> argp;
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return sgemm_seconds_here(m, n, k, threads);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t got; rc == 0 && (got = read(out[0], buf, sizeof(buf))) > 0;) text.append(buf, static_cast<size_t>(got));
  close(out[0]);
  int status = 0;
  if (rc == 0) waitpid(pid, &status, 0);
  double s = 0;
  char core[64] = {0};
  if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(text.c_str(), "%lf %63s", &s, core) < 1 || s <= 0) {
    std::fprintf(stderr, "sgemm probe without the OpenBLAS override failed; measuring here\n");
    return sgemm_seconds_here(m, n, k, threads);
  }
  child_core_name() = core;
  return s;
}

// One line on which kernel the limits come from.
inline void print_kernel_note() {
  if (!blas_override_set()) {
    std::fprintf(stderr, "sgemm limits: OpenBLAS core %s in this process (no core-type override)\n",
                 openblas_get_corename());
  } else {
    std::fprintf(stderr,
                 "sgemm limits: measured in a child without OPENBLAS_CORETYPE/OPENBLAS_L2_SIZE (core %s); this "
                 "process runs core %s\n",
                 child_core_name().empty() ? "?" : child_core_name().c_str(), openblas_get_corename());
  }
}

}  // namespace engine_bench
