// The engine's model loader through its C interface on arbitrary bytes: the
// backend detection and a CPU open of the file. Whatever the bytes, both
// answer (a session or a refusal) without aborting. With
// BRELVO_FUZZ_SHOW_OPENS set, the first session that opens is reported on
// standard error, so a run can show that its seeds reach the loader's end.
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_input.hpp"
#include "orvikasr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static brelvo::fuzz::MemoryFile file;
  static const bool show_opens = std::getenv("BRELVO_FUZZ_SHOW_OPENS") != nullptr;
  static bool shown = false;
  file.fill(data, size);
  char backend[64];
  (void)orvikasr_detect_backend_from_gguf(file.path().c_str(), backend, sizeof backend);
  orvikasr_session_params params{};
  params.version = 2;
  params.n_threads = 1;
  params.use_gpu = 0;
  params.verbosity = 0;
  params.flash_attn = 1;
  params.gpu_device = -1;
  orvikasr_session* session = orvikasr_session_open_with_params(file.path().c_str(), nullptr, &params);
  if (session != nullptr && show_opens && !shown) {
    shown = true;
    std::fprintf(stderr, "gguf_open: a session opened\n");
  }
  orvikasr_session_close(session);
  return 0;
}
