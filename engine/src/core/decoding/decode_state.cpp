/*
 * Copies a list of state tensors out to snapshot entries and back, either tensor to tensor or
 * through host bytes. take builds an entry and registers it in the set, fill overwrites one with
 * the current state, and restore goes the other way; all pair tensors by their index in state. A
 * PositionSnapshot points back at its set and releases its entry on destruction, so the set has to
 * outlive it. copy_mode has to stay as it was when an entry was made, because it selects which
 * half of the entry is read.
 */
#include "core/decoding/decode_state.h"

#include <algorithm>

namespace orvikasr {

namespace core_buffers {

BufferSet::Entry* BufferSet::take() {
  auto e = std::make_unique<Entry>();
  if (copy_mode == 1) {
    if (state.empty() || state.front()->buffer == nullptr) return nullptr;
    ggml_backend_buffer_type_t buft = ggml_backend_buffer_get_type(state.front()->buffer);
    ggml_init_params ip{};
    ip.mem_size = (state.size() + 1) * ggml_tensor_overhead();
    ip.no_alloc = true;
    e->ctx.reset(ggml_init(ip));
    if (e->ctx == nullptr) return nullptr;
    size_t total = 0;
    std::vector<size_t> offs;
    for (ggml_tensor* s : state) {
      ggml_tensor* c = ggml_dup_tensor(e->ctx.get(), s);
      e->device.push_back(c);
      offs.push_back(total);
      total += ggml_backend_buft_get_alloc_size(buft, c);
    }
    e->buffer.reset(ggml_backend_buft_alloc_buffer(buft, total));
    if (e->buffer == nullptr) return nullptr;
    char* base = static_cast<char*>(ggml_backend_buffer_get_base(e->buffer.get()));
    for (size_t i = 0; i < state.size(); ++i) {
      if (ggml_backend_tensor_alloc(e->buffer.get(), e->device[i], base + offs[i]) != GGML_STATUS_SUCCESS) {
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
  // Registered only once the copy is complete; on the early returns the unique_ptr frees the
  // partly built entry. Entries are held by pointer, so the address returned stays valid when the
  // vector grows or other entries are erased.
  entries.push_back(std::move(e));
  return entries.back().get();
}

bool BufferSet::fill(Entry* e) const {
  if (e == nullptr) return false;
  if (copy_mode == 1) {
    if (e->device.size() != state.size()) return false;
    for (size_t i = 0; i < state.size(); ++i) ggml_backend_tensor_copy(state[i], e->device[i]);
  } else {
    if (e->host.size() != state.size()) return false;
    for (size_t i = 0; i < state.size(); ++i) {
      if (e->host[i].size() != ggml_nbytes(state[i])) return false;
      ggml_backend_tensor_get(state[i], e->host[i].data(), 0, e->host[i].size());
    }
  }
  return true;
}

bool BufferSet::restore(const Entry* e) const {
  if (e == nullptr) return false;
  if (copy_mode == 1) {
    if (e->device.size() != state.size()) return false;
    for (size_t i = 0; i < state.size(); ++i) ggml_backend_tensor_copy(e->device[i], state[i]);
  } else {
    if (e->host.size() != state.size()) return false;
    for (size_t i = 0; i < state.size(); ++i) {
      // Sizes are checked tensor by tensor, so false can come after earlier tensors were already
      // written.
      if (e->host[i].size() != ggml_nbytes(state[i])) return false;
      ggml_backend_tensor_set(state[i], e->host[i].data(), 0, e->host[i].size());
    }
  }
  return true;
}

void BufferSet::release(Entry* e) {
  // Matched by address; null or an entry of another set is not found and nothing happens.
  auto it = std::find_if(entries.begin(), entries.end(), [e](const std::unique_ptr<Entry>& p) { return p.get() == e; });
  if (it != entries.end()) entries.erase(it);
}

std::shared_ptr<PositionSnapshot> take_at(BufferSet& set, int32_t pos) {
  BufferSet::Entry* e = set.take();
  if (e == nullptr) return nullptr;
  auto s = std::make_shared<PositionSnapshot>();
  s->set = &set;
  s->entry = e;
  s->pos = pos;
  return s;
}

bool restore_at(const PositionSnapshot& s, int32_t& pos) {
  // Assigned before the restore is tried, so pos changes even when the result is false.
  pos = s.pos;
  return s.set != nullptr && s.set->restore(s.entry);
}

}  // namespace core_buffers

void rnnt_step_graph_cache_destroy(rnnt_step_graph_cache* cache) {
  if (cache == nullptr) return;
  for (rnnt_step_graph* g : {&cache->first, &cache->second}) {
    // The graph lives in ctx, so its pointer is dropped before ctx is freed. The cache's in_ and
    // out_ tensor pointers are not cleared and must not be used after this call.
    g->graph = nullptr;
    g->alloc.reset();
    g->ctx.reset();
  }
}

}  // namespace orvikasr
