// moonshine: how the session opens and drives the family.
#include <cstdint>
#include <string>

#include "core/orvikasr_env.h"
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "session.h"

namespace {

using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool route(RouteCall &c) {
  set_max(c);
  return convert_scored_tokens(c.result, c.n, scored_call(c), c.ops, c.ctx, PieceRule::kRaw, false);
}

// English, except the German and Arabic models, which are named so ("-de",
// "_ar", ...).
const char *only_language(const orvikasr_session &s) {
  const std::string &p = s.model_path;
  for (size_t i = 0; i + 2 < p.size(); ++i) {
    if ((p[i] == '-' || p[i] == '_') && (p.compare(i + 1, 2, "de") == 0 || p.compare(i + 1, 2, "ar") == 0)) {
      return nullptr;
    }
  }
  return "en";
}

int64_t chunk_seconds() {
  return orvikasr_env::flag("ORVIKASR_SESSION_PERBACKEND_CHUNK", orvikasr_env::Rule::kLeadingIntNonZero) ? 20 : 0;
}

}  // namespace

ORVIKASR_FAMILY_DESCRIPTOR(moonshine) {
  d.backends.push_back({{"moonshine"}, nullptr, kThreads | kGpu, false});
  d.detections.push_back({"moonshine", {"moonshine", "moonshine-tiny", "moonshine-base"}});
  d.listed = {{54, "moonshine"}};
  d.route = route;
  d.only_language = only_language;
  d.chunk_seconds = chunk_seconds;
}
