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

}  // namespace orvikasr::core_gates
