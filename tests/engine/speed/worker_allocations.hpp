// Counts the heap allocations (operator new) made while armed on any thread
// but the one that armed the count: during one call of a model, those of
// its compute threads. A thread that grows its scratch rows inside a call
// shows here; one whose rows were sized when the model opened does not.
// The test binary that includes this links worker_allocations.cpp, which
// replaces the global operator new.
#pragma once

#include <cstddef>

namespace worker_allocations {

// Starts counting (from zero); the calling thread's own allocations are not
// counted.
void arm();
// Starts counting (from zero) on every thread, the calling one too: a call
// counted so, against the same call counted again, shows what only the first
// one makes, on whichever thread it runs.
void arm_every_thread();
// Stops counting and returns the allocations counted since the last arm.
size_t disarm();

}  // namespace worker_allocations
