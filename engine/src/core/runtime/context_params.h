// The context parameters a recogniser hands out before the caller changes
// any: four threads, the backend line on, and the family's own choice of GPU
// (and of flash attention, for the records that hold the switch). Members a
// family's parameters hold beyond these stay zero.
#pragma once

namespace orvikasr::core_params {

template <typename P>
P context_defaults(bool use_gpu) {
  P p{};
  p.n_threads = 4;
  p.verbosity = 1;
  p.use_gpu = use_gpu;
  return p;
}

template <typename P>
P context_defaults(bool use_gpu, bool flash_attn) {
  P p = context_defaults<P>(use_gpu);
  p.flash_attn = flash_attn;
  return p;
}

}  // namespace orvikasr::core_params
