// How long ggml's compute threads spin at a barrier before they sleep.
//
// A graph runs as a sequence of steps with every thread meeting at a barrier
// after each one. libgomp's default is to spin for a long time (300,000
// turns) before sleeping; when other work shares the cores (several tasks at
// once, the worker beside the window, a parallel test run) the spinning
// threads take the time slices the last thread needs to reach the barrier,
// and a graph of many small steps runs tens of times slower. A short spin
// (the count libgomp itself uses once it has more threads than cores) keeps
// the quick hand-over when the cores are free and sleeps soon when they are
// not.
//
// libgomp reads its settings in a constructor of its own. The build links
// GCC's static libgomp into each executable, where a constructor with a
// priority runs before the unprioritised ones (libgomp's among them) and
// after the C library is ready, so the default is set from one. This file is
// compiled into every executable that links the engine; a setting the user
// made (OMP_WAIT_POLICY or GOMP_SPINCOUNT) is left as it is.
//
// A thread-sanitized tree builds ggml on its own thread pool, without
// OpenMP; the variable is still set there and nothing reads it.
#include <cstdlib>

namespace {

[[gnu::constructor(101)]] void default_thread_wait() {
  if (std::getenv("OMP_WAIT_POLICY") == nullptr && std::getenv("GOMP_SPINCOUNT") == nullptr) {
    ::setenv("GOMP_SPINCOUNT", "1000", 0);
  }
}

}  // namespace
