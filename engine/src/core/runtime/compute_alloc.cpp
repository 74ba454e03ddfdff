#include "core/runtime/compute_alloc.h"

#include "ggml-backend-impl.h"
#include "ggml.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace orvikasr::core_sched {

namespace {

uint64_t sched_buffer_bytes(ggml_backend_sched_t sched) {
  uint64_t total = 0;
  const int n = ggml_backend_sched_get_n_backends(sched);
  for (int i = 0; i < n; ++i) total += ggml_backend_sched_get_buffer_size(sched, ggml_backend_sched_get_backend(sched, i));
  return total;
}

// The backends the caller pinned tensors of `graph` to: a reserve forgets
// them, the allocation after it must not.
std::vector<std::pair<ggml_tensor*, ggml_backend_t>> pinned_tensors(ggml_backend_sched_t sched, ggml_cgraph* graph) {
  std::vector<std::pair<ggml_tensor*, ggml_backend_t>> out;
  const int n = ggml_graph_n_nodes(graph);
  for (int i = 0; i < n; ++i) {
    ggml_tensor* t = ggml_graph_node(graph, i);
    if (ggml_backend_t b = ggml_backend_sched_get_tensor_backend(sched, t); b != nullptr) out.emplace_back(t, b);
  }
  return out;
}

// The host's compute buffers with every tensor on a cache line of its own
// start: ggml's host buffer type places tensors 32 bytes apart, and a
// matrix tile's load from rows that straddle cache lines takes twice the
// lines (the engine's tile products run at half their speed on such rows).
// The buffers themselves are ggml's host buffers, from the same allocator.
size_t cache_line_alignment(ggml_backend_buffer_type_t) { return kComputeAlignment; }

ggml_backend_buffer_type_t host_compute_buffer_type() {
  static ggml_backend_buffer_type type = [] {
    ggml_backend_buffer_type t = *ggml_backend_cpu_buffer_type();
    t.iface.get_alignment = cache_line_alignment;
    return t;
  }();
  return &type;
}

}  // namespace

ggml_backend_sched_t new_sched(ggml_backend_t* backends, ggml_backend_buffer_type_t* bufts, int n_backends,
                               size_t graph_size, const char* tag, bool parallel, bool op_offload) {
  // What ggml_backend_sched_new takes for its split context and its node
  // tables: per node, the split inputs' tensor headers (ggml's
  // GGML_SCHED_MAX_SPLIT_INPUTS, 30, of them twice) and four id tables of
  // as many entries, and the hash tables of its tensor copies.
  constexpr size_t kSplitInputs = 30;
  constexpr size_t kCopies = 4;
  const size_t per_node = 2 * kSplitInputs * sizeof(ggml_tensor) + 4 * (1 + 2 * kSplitInputs) * sizeof(int) +
                          2 * (sizeof(int) + static_cast<size_t>(n_backends) * kCopies * sizeof(void*));
  const size_t bytes = graph_size * per_node + ggml_graph_overhead_custom(graph_size, false);
  void* trial = std::malloc(bytes);
  if (trial == nullptr) {
    std::fprintf(stderr, "%s: a scheduler for graphs of %zu nodes needs %zu MB of address space, which cannot be had\n",
                 tag != nullptr ? tag : "engine", graph_size, bytes >> 20);
    return nullptr;
  }
  std::free(trial);
  std::vector<ggml_backend_buffer_type_t> chosen;
  if (bufts == nullptr && backends != nullptr) {
    for (int i = 0; i < n_backends; ++i) {
      ggml_backend_buffer_type_t t = ggml_backend_get_default_buffer_type(backends[i]);
      chosen.push_back(t == ggml_backend_cpu_buffer_type() ? host_compute_buffer_type() : t);
    }
    bufts = chosen.data();
  }
  return ggml_backend_sched_new(backends, bufts, n_backends, graph_size, parallel, op_offload);
}

uint64_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

bool alloc_graph(ggml_backend_sched_t sched, ggml_cgraph* graph, const char* tag) {
  if (sched == nullptr || graph == nullptr) return false;
  tag = tag != nullptr ? tag : "engine";
  const uint64_t before = sched_buffer_bytes(sched);
  const std::vector<std::pair<ggml_tensor*, ggml_backend_t>> pinned = pinned_tensors(sched, graph);
  if (!ggml_backend_sched_reserve(sched, graph)) {
    std::fprintf(stderr, "%s: a compute buffer for this graph could not be allocated\n", tag);
    return false;
  }
  const uint64_t after = sched_buffer_bytes(sched);
  // The reserve takes address space only; a buffer beyond the machine's
  // memory would be paged to death (or killed) once the graph writes it.
  const uint64_t machine = physical_memory();
  if (after > before && machine > 0 && after > machine) {
    std::fprintf(stderr, "%s: a compute buffer of %llu MB is more than the %llu MB this machine holds\n", tag,
                 static_cast<unsigned long long>(after >> 20), static_cast<unsigned long long>(machine >> 20));
    return false;
  }
  for (const auto& [t, b] : pinned) ggml_backend_sched_set_tensor_backend(sched, t, b);
  return ggml_backend_sched_alloc_graph(sched, graph);
}

}  // namespace orvikasr::core_sched
