/*
 * Hands out numbered slots over one BufferSet; a slot points at an entry the set owns, and its
 * index is the handle for restore and release. save first reuses a free slot that still has
 * memory, then gives a new entry to a trimmed slot, and only then appends. Slots are not erased,
 * so an index keeps its meaning while others come and go.
 */
#include "core/decoding/kv_snapshot_pool.h"

#include "ggml-backend.h"
#include "ggml.h"

namespace orvikasr::core_kv_snapshot_pool {

Pool::Pool(std::vector<ggml_tensor*> tensors) { set_.state = std::move(tensors); }

int32_t Pool::save() {
  if (set_.state.empty()) return -1;
  // take looks at no buffer but the first tensor's, and at none in host mode, so each tensor is
  // checked here before its data is read.
  for (const ggml_tensor* t : set_.state) {
    if (t == nullptr || t->buffer == nullptr) return -1;
  }
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    if (s.in_use || s.entry == nullptr) continue;
    if (!set_.fill(s.entry)) return -1;
    s.in_use = true;
    return static_cast<int32_t>(i);
  }
  core_buffers::BufferSet::Entry* e = nullptr;
  // Settled once, because fill and restore read only the half of an entry that copy_mode names. If
  // both attempts fail the mode stays undecided and the next save tries the device again; once it
  // is kDevice, a failed take gives -1 with no host fallback.
  if (mode_ == Mode::kUndecided) {
    set_.copy_mode = 1;
    e = set_.take();
    if (e != nullptr) {
      mode_ = Mode::kDevice;
    } else {
      set_.copy_mode = 0;
      e = set_.take();
      if (e != nullptr) mode_ = Mode::kHost;
    }
  } else {
    e = set_.take();
  }
  if (e == nullptr) return -1;
  // A trimmed slot is taken again before a new one is added.
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].entry == nullptr) {
      slots_[i] = {e, true};
      return static_cast<int32_t>(i);
    }
  }
  slots_.push_back({e, true});
  return static_cast<int32_t>(slots_.size() - 1);
}

bool Pool::restore(int32_t slot) const {
  if (slot < 0 || static_cast<size_t>(slot) >= slots_.size()) return false;
  const Slot& s = slots_[static_cast<size_t>(slot)];
  return s.in_use && set_.restore(s.entry);
}

void Pool::release(int32_t slot) {
  if (slot < 0 || static_cast<size_t>(slot) >= slots_.size()) return;
  // The next save may hand this index out again, so a holder must not use or release it
  // afterwards.
  slots_[static_cast<size_t>(slot)].in_use = false;
}

void Pool::trim() {
  for (Slot& s : slots_) {
    if (s.in_use || s.entry == nullptr) continue;
    set_.release(s.entry);
    s.entry = nullptr;
  }
}

size_t Pool::n_in_use() const {
  size_t n = 0;
  for (const Slot& s : slots_) n += s.in_use ? 1 : 0;
  return n;
}

size_t Pool::bytes_held() const {
  size_t n = 0;
  for (const Slot& s : slots_) {
    if (s.entry == nullptr) continue;
    // An entry has either a buffer or host vectors, depending on the mode, so nothing is counted
    // twice.
    if (s.entry->buffer != nullptr) n += ggml_backend_buffer_get_size(s.entry->buffer.get());
    for (const auto& h : s.entry->host) n += h.size();
  }
  return n;
}

}  // namespace orvikasr::core_kv_snapshot_pool
