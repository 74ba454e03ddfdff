// Compute buffers made ready when a model opens, so that the first call of a
// session runs as fast as the ones after it.
//
// A scheduler sizes its compute buffer from the first graph it allocates and
// keeps it while later graphs fit. Left to the first call, that call also
// pays for the allocation, for the first write of every page of the buffer
// and for the first read of every page of the weights (which are mapped from
// the file). `reserve_and_touch` does all three for a graph of the largest
// input a session expects, at open; the calls after it reuse the buffer as
// long as their graphs fit in it.
#pragma once

#include <cstddef>

struct ggml_backend_sched;
struct ggml_cgraph;

namespace orvikasr::core_warm {

// Allocates `graph` on `sched` (growing its buffers to fit it), writes
// zeros over every host tensor of the graph that is not a weight, reads one
// byte of every page of the host weights it uses, and resets the scheduler.
// False when the graph cannot be allocated (the buffers are then as before).
bool reserve_and_touch(ggml_backend_sched* sched, ggml_cgraph* graph);

// The bytes of compute buffer `sched` holds over all its backends: what a
// call's allocation grew to (the allocator's high-water mark).
size_t compute_buffer_bytes(ggml_backend_sched* sched);

}  // namespace orvikasr::core_warm
