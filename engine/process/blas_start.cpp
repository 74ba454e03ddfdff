// How long OpenBLAS's own threads spin once they have nothing to do.
//
// The engine runs its BLAS calls on the calling thread (its compute threads
// are ggml's), yet OpenBLAS starts a thread for each CPU as it loads, and
// each of them spins on sched_yield for 2^28 processor cycles (about a tenth
// of a second) before it sleeps, after loading and after every call that
// used it. So every process that links it (the application, the worker, the
// helpers, each test binary, and ffmpeg, which links it too) spent about a
// tenth of a second per other CPU on nothing as it started: on a 16-CPU
// machine more than a CPU-second a process, taken from whatever else ran.
// With OpenBLAS's shortest wait (2^4 cycles) the threads sleep as soon as
// they are idle, and a call that uses them wakes them.
//
// OpenBLAS reads the setting in its library constructor, which runs before
// every constructor of the executable (and the C library sets the
// environment anew after an executable's pre-initialisation), so this one
// puts the setting into the environment, has OpenBLAS read its environment
// again and starts its pool anew, the way OpenBLAS itself does after a fork:
// the same threads, now on the short wait. Every program this process
// starts inherits the setting. A setting the user made is left as it is.
// The file's object is linked into every executable that links the engine
// (and into a shared library that does, whose copy then finds the setting
// made).
#include <cstdlib>

extern "C" {
// OpenBLAS's own, reached weakly: a tree may link another BLAS.
void openblas_read_env(void) __attribute__((weak));
int blas_thread_init(void) __attribute__((weak));
int blas_thread_shutdown_(void) __attribute__((weak));
extern int blas_server_avail __attribute__((weak));
}

namespace {

constexpr const char* kBlasWait = "OPENBLAS_THREAD_TIMEOUT";

[[gnu::constructor(101)]] void short_blas_thread_wait() {
  if (std::getenv(kBlasWait) != nullptr) return;
  ::setenv(kBlasWait, "4", 0);
  if (&openblas_read_env == nullptr || &blas_thread_init == nullptr || &blas_thread_shutdown_ == nullptr ||
      &blas_server_avail == nullptr) {
    return;
  }
  openblas_read_env();
  if (blas_server_avail == 0) return;
  blas_thread_shutdown_();
  blas_thread_init();
}

}  // namespace
