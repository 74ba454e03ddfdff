// kokoro: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/kokoro/kokoro.h"

namespace orvikasr::family::descriptors::kokoro_parts {
namespace {

using namespace orvikasr::family::support;

// The setter behind this entry ignores a null context and a count below 1, so such a request
// leaves the current thread count unchanged.
constexpr SetupOps kSetup{.set_n_threads = entry<kokoro_set_n_threads>};

}  // namespace
}  // namespace orvikasr::family::descriptors::kokoro_parts

ORVIKASR_FAMILY_DESCRIPTOR(kokoro) {
  d.backends.push_back({{"kokoro", "kokoro-tts"}, "kokoro", kGpu | kFlashAttn, false});
  d.detections.push_back({"kokoro", {"kokoro", "styletts2", "styletts2-ljspeech"}});
  d.listed = {{62, "kokoro"}};
  d.after_open = support::threads_after_open;
  // kokoro_free is the release paired with kokoro_init_from_file: it clears the tensor name map
  // before it deletes the context.
  d.builtin = support::family_table<support::opens<kokoro_context_default_params, kokoro_init_from_file>, kokoro_free,
                                    kokoro_parts::kSetup>;
}
