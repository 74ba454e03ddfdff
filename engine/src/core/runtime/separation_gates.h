// The computation gates of the source-separation loaders (graph, fused,
// GPU): pure rules over the record's use_gpu and three switches, so that
// every row of the table can be tested without a device.
//
//   want GPU  = the GPU switch when given, else use_gpu
//   gpu gate  = a non-CPU backend was obtained and want GPU
//   fused     = the fused switch when given, else the gpu gate
//   graph     = the graph switch when given, else gpu gate or fused
//   effective fused = graph and fused; effective gpu = graph and gpu gate
//
// A switch is given when set and not empty; it is true when its leading
// decimal integer is non-zero.
#pragma once

#include "ggml-backend.h"

namespace orvikasr::core_gates {

struct Gates {
  bool set = false;
  bool graph = false;
  bool fused = false;
  bool gpu = false;
};

// The switch values (null: unset) and the record's request.
struct GateInputs {
  bool use_gpu = false;
  const char* env_gpu = nullptr;
  const char* env_fused = nullptr;
  const char* env_ggml = nullptr;
};

bool want_gpu(const GateInputs& in);
Gates resolve_gates(const GateInputs& in, bool real_gpu_present);

// Whether a backend runs on the CPU (one without a device counts as one).
bool is_cpu_backend(ggml_backend_t b);
// The GPU backend the gates decide over: asked for (from `source`, null:
// the engine's choice) only when want_gpu(in); a CPU backend offered as the
// GPU is freed and counts as none. Null when there is none.
ggml_backend_t gate_gpu(const GateInputs& in, ggml_backend_t (*source)());

}  // namespace orvikasr::core_gates
