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
struct ggml_gallocr;

namespace orvikasr::core_warm {

// Allocates `graph` on `sched` (growing its buffers to fit it), writes
// zeros over every host tensor of the graph in the compute buffer, reads
// one byte of every page of the other host tensors it uses (weights, also
// those made at load, and caches: their values stay), and resets the
// scheduler.
// False when the graph cannot be allocated (the buffers are then as before).
bool reserve_and_touch(ggml_backend_sched* sched, ggml_cgraph* graph);

// The same for a graph allocator of one backend (the allocator keeps the
// buffer while later graphs fit in it).
bool reserve_and_touch(ggml_gallocr* alloc, ggml_cgraph* graph);

// The bytes of compute buffer `sched` holds over all its backends: what a
// call's allocation grew to (the allocator's high-water mark).
size_t compute_buffer_bytes(ggml_backend_sched* sched);
// The bytes of compute buffer a one-backend graph allocator holds.
size_t compute_buffer_bytes(ggml_gallocr* alloc);

}  // namespace orvikasr::core_warm
