// A stand-in accelerator for tests of GPU code paths on a machine without a
// GPU: a ggml device of type GPU, not registered with ggml (so
// ggml_backend_init_best never picks it), whose memory is plain host memory
// and whose computation is done by a CPU backend. It can refuse tensors above
// a size (as a GPU refuses what it cannot bind), accept or refuse buffers over
// host memory, and pad its allocation sizes (as some GPUs do).
//
// The StandinDevice must outlive every backend and buffer made from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ggml-backend.h"

namespace orvikasr_testkit {

struct StandinOptions {
  std::string name = "STANDIN";
  size_t max_tensor_bytes = SIZE_MAX;  // supports_op is false for larger tensors (and ops touching them)
  bool buffer_from_host_ptr = true;    // device buffers over host memory (zero-copy mapping)
  size_t pad_bytes = 0;                // added to every tensor's allocation size
};

class StandinDevice {
 public:
  explicit StandinDevice(StandinOptions options = {});
  ~StandinDevice();
  StandinDevice(const StandinDevice&) = delete;
  StandinDevice& operator=(const StandinDevice&) = delete;

  // A new backend on this device; free it with ggml_backend_free.
  ggml_backend_t make_backend();
  ggml_backend_dev_t device();
  ggml_backend_buffer_type_t buffer_type();
  const StandinOptions& options() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvikasr_testkit
