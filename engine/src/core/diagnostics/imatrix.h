// Importance-matrix and activation-dump tool, a diagnostic switched on by the
// environment and hooked into every backend scheduler a family creates.
//
// ORVIKASR_IMATRIX_OUT=<path>: for every weight used in a matrix product,
// accumulate the per-input-column sum of squared activations and the number
// of activation rows, and write them at exit (or at orvikasr_imatrix_flush)
// as a GGUF file, merged with the sums of an existing file at that path.
// ORVIKASR_ACTDUMP_OUT=<path>: write the first evaluation of the tensor named
// by ORVIKASR_ACTDUMP_TENSOR ("logits" by default) as an int64 count followed
// by that many float32 values.
//
// The environment is read once, at the first install. The first install is
// expected before graphs run on other threads; the callback itself may run on
// any thread. What a model computes while it opens (the warm-up passes over
// zeros) is left out: it runs under a Pause.
#pragma once

#include <cstdint>

struct ggml_backend_sched;
struct ggml_tensor;

extern "C" {
// Sets the tool's evaluation callback on `sched` when either feature is on;
// does nothing otherwise (or when `sched` is null).
void orvikasr_imatrix_install(struct ggml_backend_sched* sched);
// Writes the importance-matrix file now; runs at most once per process.
void orvikasr_imatrix_flush(void);
}

namespace orvikasr {

namespace core_imatrix {
// Whether either feature is on (the environment read as at the first
// install): graph builders then keep the products the callback records.
bool recording();

// While one lives, the graphs this thread computes are neither recorded nor
// dumped (the callback asks for no tensor and lets every one pass): the
// warm-up passes of an open, whose inputs are zeros of a fixed length.
// Graphs other threads compute meanwhile are recorded as usual.
class Pause {
 public:
  Pause();
  ~Pause();
  Pause(const Pause&) = delete;
  Pause& operator=(const Pause&) = delete;
};
}  // namespace core_imatrix

namespace core_imatrix::detail {
// The scheduler callback (ggml's eval-callback semantics).
bool eval_callback(ggml_tensor* t, bool ask, void* user_data);
// Test hook: forget all state (including the environment reading and the
// once-only flush) so that a test can start a fresh run.
void reset_for_tests();
}  // namespace core_imatrix::detail

}  // namespace orvikasr
