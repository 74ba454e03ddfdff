// sensevoice: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/sensevoice/sensevoice.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::sensevoice_parts {
namespace {

using namespace orvikasr::family::support;

// The session's beam prunes every prefix more than this below the best.
constexpr float kPruneMargin = 2.3f;

// An empty language setting leaves the language to the model; the text
// comes with inverse text normalisation.
char* transcribe(sensevoice_context* ctx, const float* pcm, int32_t n, const char* language) {
  return sensevoice_transcribe(ctx, pcm, n, language != nullptr && language[0] != '\0' ? language : nullptr, 1);
}

constexpr OneCallOps kCalls{.transcribe_text = entry<transcribe>};
constexpr CallSettings kSettings{.set_beam_size = entry<sensevoice_set_beam_size>};

bool route(RouteCall& c) {
  set_beam(c, kPruneMargin);
  return convert_plain_text(c.result, c.n, text_call(c, c.language));
}

}  // namespace
}  // namespace orvikasr::family::descriptors::sensevoice_parts

ORVIKASR_FAMILY_DESCRIPTOR(sensevoice) {
  d.backends.push_back({{"sensevoice"}, nullptr, kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"sensevoice", {"sensevoice", "sense_voice", "sense-voice", "sensevoicesmall"}});
  d.listed = {{112, "sensevoice"}};
  d.route = route;
  d.builtin = family_table<opens<sensevoice_context_default_params, sensevoice_init_from_file>, sensevoice_free, kCalls,
                           kSettings>;
}
