// beat_this: how the session opens and drives the family.
#include "families/beat_this/beat_this.h"
#include "families/family.h"
#include "families/loader_ops.h"

namespace orvikasr::family::descriptors::beat_this_parts {
namespace {

using namespace orvikasr::family;

void* open(const OpenArgs& args) { return beat_this_init(args.model_path, args.n_threads ? *args.n_threads : 4); }

}  // namespace

const FamilyOps* builtin() { return support::plain_loader_ops<open, beat_this_free>(); }

}  // namespace orvikasr::family::descriptors::beat_this_parts

ORVIKASR_FAMILY_DESCRIPTOR(beat_this) {
  d.backends.push_back({{"beat-this", "beatthis", "beats"}, nullptr, kThreads, false});
  d.detections.push_back({"beat-this", {"beat-this"}});
  d.listed = {{48, "beat-this"}};
  d.builtin = beat_this_parts::builtin;
}
