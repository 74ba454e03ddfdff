// f5_tts: how the session opens and drives the family.
#include "families/f5_tts/f5_tts.h"
#include "families/family.h"
#include "families/loader_ops.h"

namespace orvikasr::family::descriptors::f5_tts_parts {
namespace {

void* open(const OpenArgs& args) {
  f5_tts_params p = f5_tts_default_params();
  support::apply_open_args(args, p);
  // apply_open_args carries no seed, so a session always opens with 42.
  p.seed = 42;
  return f5_tts_init_from_file(args.model_path, p);
}

}  // namespace

const FamilyOps* builtin() { return support::plain_loader_ops<open, f5_tts_free>(); }

}  // namespace orvikasr::family::descriptors::f5_tts_parts

ORVIKASR_FAMILY_DESCRIPTOR(f5_tts) {
  // The three bits match the override fields that f5_tts_params has; it has no flash_attn. The
  // final false asks for whole names, not prefixes, and each alias is reported as "f5-tts".
  d.backends.push_back({{"f5-tts", "f5tts", "f5", "raon", "raon-1b"}, "f5-tts", kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"f5-tts", {"f5-tts", "f5_tts", "f5tts"}});
  d.listed = {{95, "f5-tts"}};
  d.builtin = builtin;
}
