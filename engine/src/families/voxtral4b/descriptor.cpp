// voxtral4b: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/voxtral4b/voxtral4b.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::voxtral4b_parts {
namespace {

using namespace orvikasr::family::support;

// The table adapts the C stream functions to the session's stream interface. The same functions
// serve live sessions and, through `route`, complete recordings.
constexpr StreamOps kStream{.open = entry<voxtral4b_stream_open>,
                            .feed = entry<voxtral4b_stream_feed>,
                            .flush = entry<voxtral4b_stream_flush>,
                            .get_text = entry<voxtral4b_stream_get_text>,
                            .close = entry<voxtral4b_stream_close>};

// A complete recording is also transcribed through the stream operations, so a change to feeding
// or flushing affects both uses.
bool route(RouteCall& c) { return convert_stream_text(c.result, c.ops, c.ctx, c.pcm, c.n); }

}  // namespace
}  // namespace orvikasr::family::descriptors::voxtral4b_parts

ORVIKASR_FAMILY_DESCRIPTOR(voxtral4b) {
  d.backends.push_back({{"voxtral4b"}, nullptr, kThreads | kVerbosity | kGpu | kFlashAttn, false});
  // Detection accepts three spellings, while the backend itself is registered under the first one.
  d.detections.push_back({"voxtral4b", {"voxtral4b", "voxtral-4b", "voxtral_4b"}});
  d.listed = {{23, "voxtral4b"}};
  d.route = route;
  d.builtin = family_table<opens<voxtral4b_context_default_params, voxtral4b_init_from_file>, voxtral4b_free, kStream>;
}
