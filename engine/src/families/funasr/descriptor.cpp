// funasr: how the session opens and drives the family.
#include "families/family.h"
#include "families/family_support.h"
#include "families/funasr/funasr.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::funasr_parts {
namespace {

using namespace orvikasr::family::support;

constexpr OneCallOps kCalls{.transcribe_text = entry<funasr_transcribe>};
constexpr CallSettings kSettings{.set_max_new_tokens = entry<funasr_set_max_new_tokens>,
                                 .set_language = entry<funasr_set_language>,
                                 .set_beam_size = entry<funasr_set_beam_size>};

bool route(RouteCall& c) {
  set_beam(c);
  // A language the prompt does not accept is refused there (with a message)
  // and the chunk is transcribed without one.
  const CallSettings* settings = find<CallSettings>(c.ops);
  if (c.language != nullptr && c.language[0] != '\0' && settings != nullptr && settings->set_language != nullptr) {
    settings->set_language(c.ctx, c.language);
  }
  set_max(c);
  return convert_plain_text(c.result, c.n, text_call(c, nullptr));
}

}  // namespace
}  // namespace orvikasr::family::descriptors::funasr_parts

ORVIKASR_FAMILY_DESCRIPTOR(funasr) {
  d.backends.push_back({{"funasr"}, nullptr, kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"funasr", {"funasr", "fun_asr", "fun-asr"}});
  d.listed = {{110, "funasr"}};
  d.route = route;
  d.builtin = family_table<opens<funasr_context_default_params, funasr_init_from_file>, funasr_free, kCalls, kSettings>;
}
