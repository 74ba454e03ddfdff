// voxtral4b: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/voxtral4b/voxtral4b.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::voxtral4b_parts {
namespace {

using namespace orvikasr;
using namespace orvikasr::family;
using namespace orvikasr::family::support;

voxtral4b_context* as_ctx(void* ctx) { return static_cast<voxtral4b_context*>(ctx); }
voxtral4b_stream* as_stream(void* s) { return static_cast<voxtral4b_stream*>(s); }

void* open_model(const OpenArgs& args) {
  return open_with(args, voxtral4b_context_default_params, voxtral4b_init_from_file);
}

const void* capability(Capability which) {
  static const StreamOps kStream = [] {
    StreamOps s;
    s.open = [](void* ctx) -> void* { return voxtral4b_stream_open(as_ctx(ctx)); };
    s.feed = [](void* st, const float* pcm, int32_t n) { return voxtral4b_stream_feed(as_stream(st), pcm, n); };
    s.flush = [](void* st) { return voxtral4b_stream_flush(as_stream(st)); };
    s.get_text = [](void* st, char* buf, int32_t cap, double* t0, double* t1, int64_t* count) {
      return voxtral4b_stream_get_text(as_stream(st), buf, cap, t0, t1, count);
    };
    s.close = [](void* st) { voxtral4b_stream_close(as_stream(st)); };
    return s;
  }();
  return offered(which, {{Capability::kStream, &kStream}});
}

const FamilyOps* builtin() {
  static const FamilyOps kOps = builtin_ops(
      open_model, [](void* ctx) { voxtral4b_free(as_ctx(ctx)); }, capability);
  return &kOps;
}

bool route(RouteCall& c) { return convert_stream_text(c.result, c.ops, c.ctx, c.pcm, c.n); }

}  // namespace
}  // namespace orvikasr::family::descriptors::voxtral4b_parts

ORVIKASR_FAMILY_DESCRIPTOR(voxtral4b) {
  d.backends.push_back({{"voxtral4b"}, nullptr, kThreads | kVerbosity | kGpu | kFlashAttn, false});
  d.detections.push_back({"voxtral4b", {"voxtral4b", "voxtral-4b", "voxtral_4b"}});
  d.listed = {{23, "voxtral4b"}};
  d.route = route;
  d.builtin = builtin;
}
