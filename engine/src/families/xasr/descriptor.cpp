// xasr: how the session opens and drives the family.
#include <cstdint>

#include "core/orvikasr_env.h"
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::xasr_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

bool route(RouteCall& c) { return convert_plain_text(c.result, c.n, text_call(c, nullptr)); }

// Leading-integer rule: a set but non-numeric value gives 0.
void open_args(const orvikasr_session&, OpenArgs& a) {
  if (const char* v = orvikasr_env::value("ORVIKASR_XASR_CHUNK_MS")) {
    a.xasr_chunk_ms = static_cast<int32_t>(orvikasr_env::leading_int(v));
  }
  if (const char* v = orvikasr_env::value("ORVIKASR_XASR_TAIL_PAD_MS")) {
    a.xasr_tail_pad_ms = static_cast<int32_t>(orvikasr_env::leading_int(v));
  }
}

}  // namespace
}  // namespace orvikasr::family::descriptors::xasr_parts

ORVIKASR_FAMILY_DESCRIPTOR(xasr) {
  d.backends.push_back({{"xasr"}, nullptr, kThreads | kVerbosity | kGpu, false});
  d.listed = {{5, "xasr"}};
  d.route = route;
  d.open_args = open_args;
}
