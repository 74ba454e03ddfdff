// wav2vec2: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "session.h"

namespace {

using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool route(RouteCall& c) { return convert_ctc_model(c.result, c.n, c.ops, c.ctx, c.pcm, c.session.n_threads); }

}  // namespace

ORVIKASR_FAMILY_DESCRIPTOR(wav2vec2) {
  d.backends.push_back({{"wav2vec2", "hubert", "data2vec"}, nullptr, 0, false});
  d.detections.push_back(
      {"wav2vec2",
       {"wav2vec2", "wav2vec2-ctc", "hubert", "hubert-ctc", "data2vec", "data2vec-audio", "data2vec_audio"}});
  d.listed = {{25, "wav2vec2"}};
  d.route = route;
  d.ctc_logits_copy = true;
}
