// crepe: how the session opens and drives the family.
#include "families/crepe/crepe.h"
#include "families/family.h"
#include "families/loader_ops.h"

namespace orvikasr::family::descriptors::crepe_parts {
namespace {

using namespace orvikasr::family;

void* open(const OpenArgs& args) { return crepe_init(args.model_path, args.n_threads ? *args.n_threads : 4); }

}  // namespace

const FamilyOps* builtin() { return support::plain_loader_ops<open, crepe_free>(); }

}  // namespace orvikasr::family::descriptors::crepe_parts

ORVIKASR_FAMILY_DESCRIPTOR(crepe) {
  d.backends.push_back({{"crepe", "crepe-tiny", "crepe-full"}, nullptr, kThreads, false});
  d.detections.push_back({"crepe", {"crepe"}});
  d.listed = {{47, "crepe"}};
  d.builtin = crepe_parts::builtin;
}
