// The engine's thread rule measures the others' load over the time since
// its last reading: a benchmark that alternates the engine's calls with
// another process's takes a reading once that process is done, so that the
// engine's next compute (a tenth of a second on or later) measures the
// load from there and not the other's calls.
#pragma once

#include "core/runtime/compute_threads.h"

namespace engine_bench {

inline void take_load_reading() {
  // A compute of more than one thread reads the load when its last reading
  // is a tenth of a second old; the count it would get is not used.
  orvikasr::core_threads::for_compute(2, orvikasr::core_threads::kEncodeFloor);
}

}  // namespace engine_bench
