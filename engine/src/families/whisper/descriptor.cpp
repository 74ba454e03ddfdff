// whisper: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "session.h"

namespace {

using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool route(RouteCall& c) {
  const WhisperRunOps* runs = find<WhisperRunOps>(c.ops);
  if (runs == nullptr || runs->full == nullptr) return false;
  WhisperRun run;
  run.n_threads = c.session.n_threads;
  run.language = c.language;
  run.translate = false;
  run.temperature_inc = c.session.temperature_increment;
  run.entropy_thold = c.session.entropy_threshold;
  run.logprob_thold = c.session.logprob_threshold;
  run.no_speech_thold = c.session.no_speech_threshold;
  run.token_timestamps = true;
  if (runs->full(c.ctx, run, c.pcm, c.n) != 0) return false;
  return convert_whisper(c.result, c.ops, c.ctx);
}

}  // namespace

ORVIKASR_FAMILY_DESCRIPTOR(whisper) {
  d.backends.push_back({{"whisper"}, nullptr, kGpu | kFlashAttn, false});
  d.detections.push_back({"whisper", {"whisper"}});
  d.listed = {{0, "whisper"}};
  d.route = route;
  d.legacy_format = true;
  d.language_table = true;
}
