// Per-decode state that decoders keep outside ggml's own objects.
//
// BufferSet describes the state tensors of a decoder that runs the branched
// beam search (core_beam_decode::run_with_probs_branched) and owns the
// snapshots of that state taken for the beams. `take` copies the state into
// a new entry (device-side tensor copies when copy_mode is 1, host byte
// copies otherwise), `restore` writes an entry back. Entries are freed by
// `release` or, at the latest, with the set. Not copyable.
//
// rnnt_step_graph_cache holds the two prebuilt single-step graphs of the
// transducer decoders for one decode call; rnnt_step_graph_cache_destroy
// frees what it owns early (the record itself is the caller's).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"

namespace orvikasr {

namespace core_buffers {

struct BufferSet {
  struct Entry {
    ggml_context_ptr ctx;                    // headers of the device copies
    ggml_backend_buffer_ptr buffer;          // the device copies (released before ctx)
    std::vector<ggml_tensor*> device;        // one copy per state tensor, in `buffer`
    std::vector<std::vector<uint8_t>> host;  // one byte copy per state tensor
  };

  std::vector<ggml_tensor*> state;  // the decoder's state tensors; not owned
  int32_t copy_mode = 0;            // 1: device-side copies, otherwise host copies
  std::vector<std::unique_ptr<Entry>> entries;

  BufferSet() = default;
  BufferSet(const BufferSet&) = delete;
  BufferSet& operator=(const BufferSet&) = delete;

  // A snapshot of every state tensor, owned by the set; null when it cannot
  // be made.
  Entry* take();
  // Copies the current state into an existing snapshot (reusing its memory).
  bool fill(Entry* e) const;
  // Writes a snapshot back into the state tensors.
  bool restore(const Entry* e) const;
  // Frees one snapshot now (when no beam holds it any more).
  void release(Entry* e);
};

// A beam's snapshot for the branched search of a decoder that keeps its
// position beside its state tensors: the set's entry (released with the
// snapshot) and the position it was taken at.
struct PositionSnapshot {
  BufferSet* set = nullptr;
  BufferSet::Entry* entry = nullptr;
  int32_t pos = 0;
  PositionSnapshot() = default;
  PositionSnapshot(const PositionSnapshot&) = delete;
  PositionSnapshot& operator=(const PositionSnapshot&) = delete;
  ~PositionSnapshot() {
    if (set != nullptr && entry != nullptr) set->release(entry);
  }
};

// The state of `set` and `pos`; null when the set cannot take a snapshot.
std::shared_ptr<PositionSnapshot> take_at(BufferSet& set, int32_t pos);
// Writes the snapshot's state back and its position into `pos`.
bool restore_at(const PositionSnapshot& s, int32_t& pos);

}  // namespace core_buffers

struct rnnt_step_graph {
  ggml_context_ptr ctx;
  ggml_gallocr_ptr alloc;        // released before ctx
  ggml_cgraph* graph = nullptr;  // lives in ctx
};

// `first` is the prediction step (token and LSTM state in, new state out),
// `second` the joint (encoder projection and prediction output in, logits
// out); the tensors below live in the graphs' contexts.
struct rnnt_step_graph_cache {
  rnnt_step_graph first;
  rnnt_step_graph second;
  bool two_layers = false;
  ggml_backend_t backend = nullptr;  // the model's; not owned
  int32_t pred_hidden = 0;
  int32_t joint_hidden = 0;
  int32_t n_out = 0;  // joint outputs
  ggml_tensor* in_token = nullptr;
  ggml_tensor* in_state[4] = {};   // h0, c0, h1, c1
  ggml_tensor* out_state[4] = {};  // new h0, c0, h1, c1 (the last two null with one layer)
  ggml_tensor* in_enc = nullptr;
  ggml_tensor* in_pred = nullptr;
  ggml_tensor* out_logits = nullptr;
};

void rnnt_step_graph_cache_destroy(rnnt_step_graph_cache* cache);

}  // namespace orvikasr
