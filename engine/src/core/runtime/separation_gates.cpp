/*
 * Decides the gates from switch strings and a request. resolve_gates is told whether a GPU is
 * present, while gate_gpu obtains the backend; both ask want_gpu, so they agree on the request.
 */
#include "core/runtime/separation_gates.h"

#include "core/runtime/env.h"
#include "core/runtime/gpu_backend.h"
#include "ggml-cpp.h"

namespace orvikasr::core_gates {

namespace {

bool given(const char* v) { return v != nullptr && v[0] != '\0'; }
bool value_true(const char* v) { return orvikasr_env::leading_int(v) != 0; }

}  // namespace

bool want_gpu(const GateInputs& in) { return given(in.env_gpu) ? value_true(in.env_gpu) : in.use_gpu; }

Gates resolve_gates(const GateInputs& in, bool real_gpu_present) {
  const bool gpu_gate = real_gpu_present && want_gpu(in);
  const bool fused = given(in.env_fused) ? value_true(in.env_fused) : gpu_gate;
  // With fused "1", no graph switch and no GPU, graph and fused are on and gpu off; graph "0"
  // turns all three off.
  const bool graph = given(in.env_ggml) ? value_true(in.env_ggml) : (gpu_gate || fused);
  Gates g;
  g.set = true;
  g.graph = graph;
  g.fused = graph && fused;
  g.gpu = graph && gpu_gate;
  return g;
}

bool is_cpu_backend(ggml_backend_t b) {
  ggml_backend_dev_t dev = ggml_backend_get_device(b);
  return dev == nullptr || ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU;
}

ggml_backend_t gate_gpu(const GateInputs& in, ggml_backend_t (*source)()) {
  if (!want_gpu(in)) return nullptr;
  ggml_backend_ptr b(source != nullptr ? source() : orvikasr_init_gpu_backend());
  // reset frees the rejected CPU backend; otherwise release hands ownership to the caller.
  if (b && is_cpu_backend(b.get())) b.reset();
  return b.release();
}

}  // namespace orvikasr::core_gates
