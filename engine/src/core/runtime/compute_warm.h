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
//
// What a first call still pays after that is per compute thread and lives
// for the process: the start of the threads themselves, the scratch rows the
// kernels keep per thread (sized by the longest sequence and the widest
// product they meet), the sgemm library's packing buffers, and the CPU
// backend's work memory. `run_once` runs a graph of the longest input once
// (a few layers of it are enough: every layer has the same shapes) so that
// the open pays for these instead.
#pragma once

#include <cstddef>

struct ggml_backend_sched;
struct ggml_cgraph;
struct ggml_tensor;
struct ggml_gallocr;

namespace orvikasr::core_warm {

// Each of the warm-ups below also takes the process's first reading of the
// machine's load (core_threads::start), which the compute threads' count is
// measured from.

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

// Reads one byte of every page of `t` (or of the tensor it views) when it
// lies in host memory outside a compute buffer (a weight mapped from its
// file), so that the first pass that reads it does not fault the pages
// in; nothing for other tensors or null. The range is first mapped by one
// bulk call of the kernel's (MADV_POPULATE_READ); the reads still follow,
// since a hypervisor that shadows the page tables charges the first access
// to each page all the same.
void map_pages(const ggml_tensor* t);

// Sets every input of an allocated graph to zeros, so that a run of it
// reads defined values (index inputs then point at row 0).
void zero_inputs(ggml_cgraph* graph);

// Allocates `graph` on `sched`, zeros its inputs, computes it once on the
// threads the scheduler's backends are set to, and resets the scheduler;
// the outputs are of no use, and neither the importance matrix nor the
// activation dump sees them. Run after `reserve_and_touch` with a graph
// that fits in what it reserved, it grows nothing. False when the graph
// cannot be allocated or computed. ggml's OpenMP threads belong to the
// thread that starts them, so the warm-up serves the calls made from the
// thread that ran it (the one that opened the model).
bool run_once(ggml_backend_sched* sched, ggml_cgraph* graph);

// The bytes of compute buffer `sched` holds over all its backends: what a
// call's allocation grew to (the allocator's high-water mark).
size_t compute_buffer_bytes(ggml_backend_sched* sched);
// The bytes of compute buffer a one-backend graph allocator holds.
size_t compute_buffer_bytes(ggml_gallocr* alloc);

}  // namespace orvikasr::core_warm
