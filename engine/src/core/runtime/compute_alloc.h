// Compute buffers of a backend scheduler, allocated so that a failure is a
// refusal and never a crash.
//
// When ggml_backend_sched_alloc_graph finds a graph larger than its buffers,
// it reserves new ones and goes on with the allocation whatever the reserve
// gave: a buffer that could not be had (a graph longer than the machine's
// memory, an address-space limit) is then written through inside ggml. Every
// family allocates through `alloc_graph` instead: the buffers are reserved
// first and the result tested, a graph whose buffers would outgrow the
// machine's memory is refused with a line naming its size, and only then is
// the graph allocated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ggml-backend.h"

namespace orvikasr::core_sched {

// False after "<tag>: a compute buffer of <n> MB could not be allocated"
// (or "... is more than the <m> MB this machine holds"); the caller then
// prints its own line and ends the call. `tag` null: "engine".
bool alloc_graph(ggml_backend_sched_t sched, ggml_cgraph* graph, const char* tag = nullptr);

// Where the host's compute buffers place their tensors: on whole cache
// lines.
constexpr size_t kComputeAlignment = 64;

// ggml_backend_sched_new for graphs of up to `graph_size` nodes, after a
// trial of the address space it takes (some twenty kilobytes a node, which
// ggml allocates without testing the result): null after "<tag>: a
// scheduler for graphs of <n> nodes needs <m> MB of address space, which
// cannot be had" when the trial fails. Where `bufts` is null, each backend
// takes its default buffer type, the host's with kComputeAlignment.
ggml_backend_sched_t new_sched(ggml_backend_t* backends, ggml_backend_buffer_type_t* bufts, int n_backends,
                               size_t graph_size, const char* tag = nullptr, bool parallel = false,
                               bool op_offload = false);

// The machine's physical memory in bytes (0 when it cannot be told).
uint64_t physical_memory();

}  // namespace orvikasr::core_sched
