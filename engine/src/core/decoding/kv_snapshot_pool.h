// Saved copies of a decoder's cache tensors for beam search: each branch
// that may be resumed later saves the caches into a slot, restores them when
// it is extended, and releases the slot when no beam holds it any more.
//
// The tensors are listed once, in order (K caches, then V caches). The first
// save decides how copies are kept: device-side tensors in one buffer of the
// first tensor's buffer type, or, when that buffer cannot be made, host byte
// copies. A released slot keeps its memory for the next save; `trim` frees
// the memory of every free slot, and destruction frees everything. A whole
// cache is copied per slot (tens of MB for long audio), so callers release
// each slot as soon as its last holder is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/decoding/decode_state.h"

struct ggml_tensor;

namespace orvikasr {

namespace core_kv_snapshot_pool {

enum class Mode : int32_t { kUndecided, kDevice, kHost };

class Pool {
 public:
  explicit Pool(std::vector<ggml_tensor*> tensors);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The slot now holding the tensors' current contents, or -1 when no copy
  // can be made (a tensor without memory, no memory for the copy).
  int32_t save();
  // Writes slot `slot` back into the tensors; false for a slot not in use.
  bool restore(int32_t slot) const;
  // Marks the slot free; its memory stays for reuse.
  void release(int32_t slot);
  // Frees the memory of every free slot.
  void trim();

  Mode mode() const { return mode_; }
  size_t n_slots() const { return slots_.size(); }
  size_t n_in_use() const;
  // Bytes held by copies (in use or kept for reuse).
  size_t bytes_held() const;

 private:
  struct Slot {
    core_buffers::BufferSet::Entry* entry = nullptr;  // owned by set_
    bool in_use = false;
  };
  core_buffers::BufferSet set_;
  std::vector<Slot> slots_;
  Mode mode_ = Mode::kUndecided;
};

}  // namespace core_kv_snapshot_pool

}  // namespace orvikasr
