/*
 * Saves and restores the contents of a list of state tensors, and tears down the cached step
 * graphs. `take` copies each state tensor into a new entry, `restore` writes an entry back by
 * position, and `release` drops one. With `copy_mode` 1 the copies live in a backend buffer,
 * otherwise in host byte vectors. The set owns its entries but not the state tensors.
 */
#include "core/core_buffers.h"

#include <algorithm>

namespace orvikasr {

namespace core_buffers {
namespace {

// Also accepts a half-built entry, since either handle may still be null.
void free_entry(BufferSet::Entry* e) {
  if (e->buffer != nullptr) ggml_backend_buffer_free(e->buffer);
  if (e->ctx != nullptr) ggml_free(e->ctx);
  delete e;
}

}  // namespace

BufferSet::~BufferSet() {
  for (Entry* e : entries) free_entry(e);
  entries.clear();
  state.clear();
}

BufferSet::Entry* BufferSet::take() {
  auto* e = new Entry;
  if (copy_mode == 1) {
    if (state.empty() || state.front()->buffer == nullptr) {
      delete e;
      return nullptr;
    }
    // The first state tensor's buffer type is used for the copies of all of them.
    ggml_backend_buffer_type_t buft = ggml_backend_buffer_get_type(state.front()->buffer);
    ggml_init_params ip{};
    ip.mem_size = (state.size() + 1) * ggml_tensor_overhead();
    // The context holds tensor records only; the data goes into the buffer allocated below.
    ip.no_alloc = true;
    e->ctx = ggml_init(ip);
    if (e->ctx == nullptr) {
      delete e;
      return nullptr;
    }
    size_t total = 0;
    std::vector<size_t> offs;
    for (ggml_tensor* s : state) {
      ggml_tensor* c = ggml_dup_tensor(e->ctx, s);
      e->device.push_back(c);
      offs.push_back(total);
      total += ggml_backend_buft_get_alloc_size(buft, c);
    }
    e->buffer = ggml_backend_buft_alloc_buffer(buft, total);
    if (e->buffer == nullptr) {
      free_entry(e);
      return nullptr;
    }
    char* base = static_cast<char*>(ggml_backend_buffer_get_base(e->buffer));
    for (size_t i = 0; i < state.size(); ++i) {
      if (ggml_backend_tensor_alloc(e->buffer, e->device[i], base + offs[i]) != GGML_STATUS_SUCCESS) {
        free_entry(e);
        return nullptr;
      }
      ggml_backend_tensor_copy(state[i], e->device[i]);
    }
  } else {
    for (ggml_tensor* s : state) {
      std::vector<uint8_t> bytes(ggml_nbytes(s));
      ggml_backend_tensor_get(s, bytes.data(), 0, bytes.size());
      e->host.push_back(std::move(bytes));
    }
  }
  // Only a completed entry is listed, which is why the failure paths above free theirs directly.
  entries.push_back(e);
  return e;
}

bool BufferSet::restore(const Entry* e) const {
  if (e == nullptr) return false;
  if (copy_mode == 1) {
    // Tensors are paired by index, so the counts must agree. An entry taken in host mode has an
    // empty `device` list and is refused here unless `state` is empty too.
    if (e->device.size() != state.size()) return false;
    for (size_t i = 0; i < state.size(); ++i) ggml_backend_tensor_copy(e->device[i], state[i]);
  } else {
    if (e->host.size() != state.size()) return false;
    for (size_t i = 0; i < state.size(); ++i) {
      if (e->host[i].size() != ggml_nbytes(state[i])) return false;
      ggml_backend_tensor_set(state[i], e->host[i].data(), 0, e->host[i].size());
    }
  }
  return true;
}

void BufferSet::release(Entry* e) {
  // The pointer is looked up before it is dereferenced, so null or an entry of another set is
  // ignored.
  auto it = std::find(entries.begin(), entries.end(), e);
  if (it == entries.end()) return;
  entries.erase(it);
  free_entry(e);
}

}  // namespace core_buffers

void rnnt_step_graph_cache_destroy(rnnt_step_graph_cache* cache) {
  if (cache == nullptr) return;
  for (rnnt_step_graph* g : {&cache->first, &cache->second}) {
    if (g->alloc != nullptr) ggml_gallocr_free(g->alloc);
    if (g->ctx != nullptr) ggml_free(g->ctx);
    // Clearing the handles lets a second call pass over them; the cache object itself stays with
    // the caller.
    g->alloc = nullptr;
    g->ctx = nullptr;
    g->graph = nullptr;
  }
}

}  // namespace orvikasr
