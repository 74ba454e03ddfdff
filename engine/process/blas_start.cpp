// OpenBLAS's own thread pool, let go as the process starts.
//
// The engine runs every BLAS call on the calling thread (its compute
// threads are ggml's), yet OpenBLAS starts a thread for each CPU as it
// loads, and each of them spins on sched_yield for 2^28 processor cycles
// (about a tenth of a second) before it sleeps, after loading and after
// every call that used it. So every process that links it (the
// application, the worker, the helpers, each test binary, and ffmpeg, which
// links it too) spent about a tenth of a second per other CPU on nothing as
// it started: on a 16-CPU machine more than a CPU-second a process, taken
// from whatever else ran.
//
// OpenBLAS has started its pool before any constructor of the executable
// runs (its environment is read in its own constructor, and the C library
// sets the environment anew after an executable's pre-initialisation), so
// this one stops the pool at once, the way OpenBLAS itself does before a
// fork: a call that wants more than one thread starts it again. And it puts
// OpenBLAS's shortest idle wait (2^4 cycles) into the environment, and so
// into that of every program this process starts, whose pool then sleeps as
// soon as it is idle; a setting the user made is left as it is. The file is
// compiled into every executable that links the engine (and into a library
// that does, whose copy then stops nothing more).
#include <cstdlib>

extern "C" int blas_thread_shutdown_(void) __attribute__((weak));

namespace {

[[gnu::constructor(101)]] void let_blas_threads_go() {
  ::setenv("OPENBLAS_THREAD_TIMEOUT", "4", 0);
  if (&blas_thread_shutdown_ != nullptr) blas_thread_shutdown_();
}

}  // namespace
