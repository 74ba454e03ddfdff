#include "core/runtime/compute_warm.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/diagnostics/imatrix.h"
#include "core/runtime/compute_alloc.h"
#include "core/runtime/compute_threads.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace orvikasr::core_warm {
namespace {

size_t page_size() {
  static const size_t page = [] {
    const long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : size_t{4096};
  }();
  return page;
}

// The tensor that owns t's memory (a view's source).
const ggml_tensor* owner(const ggml_tensor* t) {
  while (t->view_src != nullptr) t = t->view_src;
  return t;
}

// The compute buffers a warm-up has written already: the allocator lays a
// graph's tensors over the same few megabytes again and again, and each
// node names its sources too, so writing every tensor wrote each page many
// times over (a reranker's lanes spent most of their opening there).
using Cleared = std::vector<ggml_backend_buffer_t>;

void touch(const ggml_tensor* t, Cleared& cleared) {
  t = owner(t);
  if (t->data == nullptr || t->buffer == nullptr || !ggml_backend_buffer_is_host(t->buffer)) return;
  const size_t n = ggml_nbytes(t);
  if (ggml_backend_buffer_get_usage(t->buffer) != GGML_BACKEND_BUFFER_USAGE_COMPUTE) {
    // Anything outside the compute buffer (the file's weights, weights a
    // model prepared at load, caches) is only read, and a read of each page
    // maps it. One call first maps the whole range in bulk (over ten times
    // faster than a fault per page; Linux 5.14 and later, else it fails
    // and nothing is lost), so that the reads find the pages mapped. The
    // reads still follow: under a hypervisor that shadows the page tables
    // the first access to each page costs nearly what a fault does, and it
    // belongs here rather than in the first call.
#if defined(__linux__)
    constexpr int kPopulateRead = 22;  // MADV_POPULATE_READ, absent from older headers
    const auto first = reinterpret_cast<uintptr_t>(t->data) & ~(static_cast<uintptr_t>(page_size()) - 1);
    const auto end = reinterpret_cast<uintptr_t>(t->data) + n;
    if (n > 0) (void)madvise(reinterpret_cast<void*>(first), end - first, kPopulateRead);
#endif
    const volatile char* p = static_cast<const char*>(t->data);
    char sink = 0;
    for (size_t off = 0; off < n; off += page_size()) sink = static_cast<char>(sink ^ p[off]);
    if (n > 0) sink = static_cast<char>(sink ^ p[n - 1]);
    (void)sink;
    return;
  }
  // The whole buffer once: every page a graph of it can reach is written.
  if (std::find(cleared.begin(), cleared.end(), t->buffer) != cleared.end()) return;
  ggml_backend_buffer_clear(t->buffer, 0);
  cleared.push_back(t->buffer);
}

bool outside_compute(const ggml_tensor* t) {
  return t->data != nullptr && t->buffer != nullptr && ggml_backend_buffer_is_host(t->buffer) &&
         ggml_backend_buffer_get_usage(t->buffer) != GGML_BACKEND_BUFFER_USAGE_COMPUTE;
}

void touch_graph(ggml_cgraph* graph) {
  Cleared cleared;
  const int nodes = ggml_graph_n_nodes(graph);
  for (int i = 0; i < nodes; ++i) {
    const ggml_tensor* t = ggml_graph_node(graph, i);
    touch(t, cleared);
    for (const ggml_tensor* s : t->src) {
      if (s != nullptr) touch(s, cleared);
    }
  }
}

void zero_input(ggml_tensor* t) {
  if ((t->flags & GGML_TENSOR_FLAG_INPUT) == 0 || t->buffer == nullptr || t->data == nullptr) return;
  ggml_backend_tensor_memset(t, 0, 0, ggml_nbytes(t));
}

}  // namespace

void zero_inputs(ggml_cgraph* graph) {
  if (graph == nullptr) return;
  const int nodes = ggml_graph_n_nodes(graph);
  for (int i = 0; i < nodes; ++i) {
    ggml_tensor* t = ggml_graph_node(graph, i);
    zero_input(t);
    for (ggml_tensor* s : t->src) {
      if (s != nullptr) zero_input(s);
    }
  }
}

bool run_once(ggml_backend_sched* sched, ggml_cgraph* graph) {
  if (sched == nullptr || graph == nullptr) return false;
  core_threads::start();
  ggml_backend_sched_reset(sched);
  if (!orvikasr::core_sched::alloc_graph(sched, graph)) {
    ggml_backend_sched_reset(sched);
    return false;
  }
  zero_inputs(graph);
  // A pass over zeros: nothing for the importance matrix or the dump.
  const core_imatrix::Pause pause;
  const bool ok = ggml_backend_sched_graph_compute(sched, graph) == GGML_STATUS_SUCCESS;
  ggml_backend_sched_reset(sched);
  return ok;
}

void map_pages(const ggml_tensor* t) {
  if (t == nullptr) return;
  t = owner(t);
  Cleared none;
  if (outside_compute(t)) touch(t, none);
}

bool reserve_and_touch(ggml_backend_sched* sched, ggml_cgraph* graph) {
  if (sched == nullptr || graph == nullptr) return false;
  core_threads::start();
  ggml_backend_sched_reset(sched);
  if (!orvikasr::core_sched::alloc_graph(sched, graph)) {
    ggml_backend_sched_reset(sched);
    return false;
  }
  touch_graph(graph);
  ggml_backend_sched_reset(sched);
  return true;
}

bool reserve_and_touch(ggml_gallocr* alloc, ggml_cgraph* graph) {
  if (alloc == nullptr || graph == nullptr) return false;
  core_threads::start();
  if (!ggml_gallocr_alloc_graph(alloc, graph)) return false;
  touch_graph(graph);
  return true;
}

size_t compute_buffer_bytes(ggml_backend_sched* sched) {
  if (sched == nullptr) return 0;
  size_t total = 0;
  const int n = ggml_backend_sched_get_n_backends(sched);
  for (int i = 0; i < n; ++i) total += ggml_backend_sched_get_buffer_size(sched, ggml_backend_sched_get_backend(sched, i));
  return total;
}

size_t compute_buffer_bytes(ggml_gallocr* alloc) { return alloc != nullptr ? ggml_gallocr_get_buffer_size(alloc, 0) : 0; }

}  // namespace orvikasr::core_warm
