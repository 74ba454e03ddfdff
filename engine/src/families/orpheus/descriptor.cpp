// orpheus: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/orpheus/orpheus.h"

namespace orvikasr::family::descriptors::orpheus_parts {
namespace {

using namespace orvikasr::family;

// Registers the orpheus family with the session: the descriptor body names its backend, detection
// strings and codec side file, and builds the operation table from the default-params, init and
// free functions together with these two setters.
constexpr SetupOps kSetup{.set_side_file = support::side_file_entry<SideFile::kCodec, orpheus_set_codec_path>,
                          .set_n_threads = support::entry<orpheus_set_n_threads>};

}  // namespace
}  // namespace orvikasr::family::descriptors::orpheus_parts

ORVIKASR_FAMILY_DESCRIPTOR(orpheus) {
  // kThreads is left out of these flags; this family has a thread setter and an after_open hook
  // instead.
  d.backends.push_back({{"orpheus", "orpheus-tts"}, "orpheus", kVerbosity | kGpu | kFlashAttn, false});
  d.detections.push_back({"orpheus", {"orpheus"}});
  d.listed = {{61, "orpheus"}};
  d.after_open = support::threads_after_open;
  d.codec = CodecTaker{true, SideFile::kCodec, true};
  d.builtin = support::family_table<support::opens<orpheus_context_default_params, orpheus_init_from_file>,
                                    orpheus_free, orpheus_parts::kSetup>;
}
