// btc_chords: how the session opens and drives the family.
#include "families/btc_chords/btc_chords.h"
#include "families/family.h"
#include "families/loader_ops.h"

namespace orvikasr::family::descriptors::btc_chords_parts {
namespace {

using namespace orvikasr::family;

// The session's thread count only: use_gpu and the mode keep their defaults.
void* open(const OpenArgs& args) {
  btc_chords_params p = btc_chords_default_params();
  if (args.n_threads) p.n_threads = *args.n_threads;
  return btc_chords_init_from_file(args.model_path, p);
}

}  // namespace

const FamilyOps* builtin() { return support::plain_loader_ops<open, btc_chords_free>(); }

}  // namespace orvikasr::family::descriptors::btc_chords_parts

ORVIKASR_FAMILY_DESCRIPTOR(btc_chords) {
  d.backends.push_back({{"btc", "btc-chords", "chords"}, nullptr, kThreads, false});
  d.detections.push_back({"btc-chords", {"btc"}});
  d.listed = {{49, "btc-chords"}};
  d.builtin = btc_chords_parts::builtin;
}
