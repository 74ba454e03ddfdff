// lfm2_audio: how the session opens and drives the family.
#include <string>

#include "families/family.h"
#include "families/family_support.h"
#include "families/lfm2_audio/lfm2_audio.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::lfm2_audio_parts {
namespace {

using namespace orvikasr::family::support;

// The route's text argument is the prompt; the budget stays the family's
// default (512 tokens).
char* transcribe(lfm2_audio_context* ctx, const float* pcm, int32_t n, const char* arg) {
  return lfm2_audio_transcribe(ctx, pcm, n, arg, 0);
}

constexpr OneCallOps kCalls{.transcribe_text = entry<transcribe>};

// The prompt: the session's instruction, else the call's language as given
// ("auto" too), else none.
const char* text_argument(const std::string& ask, const char* language) {
  if (!ask.empty()) return ask.c_str();
  if (language != nullptr && language[0] != '\0') return language;
  return nullptr;
}

bool route(RouteCall& c) {
  return convert_plain_text(c.result, c.n, text_call(c, text_argument(c.session.ask, c.language)));
}

}  // namespace
}  // namespace orvikasr::family::descriptors::lfm2_audio_parts

ORVIKASR_FAMILY_DESCRIPTOR(lfm2_audio) {
  d.backends.push_back({{"lfm2-audio"}, nullptr, kThreads | kVerbosity | kGpu, false});
  d.detections.push_back({"lfm2-audio", {"lfm2-audio"}});
  d.listed = {{9, "lfm2-audio"}};
  d.route = route;
  d.builtin =
      family_table<opens<lfm2_audio_context_default_params, lfm2_audio_init_from_file>, lfm2_audio_free, kCalls>;
}
