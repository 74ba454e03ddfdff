// dolphin: how the session opens and drives the family.
#include <cstdlib>
#include <cstring>
#include <string>

#include "families/dolphin/dolphin.h"
#include "families/family.h"
#include "families/family_support.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::descriptors::dolphin_parts {
namespace {

using namespace orvikasr::family::support;

// A setting such as "zh-CN" names the language before the first '-' and the
// region after it; empty or "auto" leaves both to the model.
char* transcribe(dolphin_context* ctx, const float* pcm, int32_t n, const char* setting) {
  std::string lang, region;
  bool has_region = false;
  if (setting != nullptr && setting[0] != '\0' && std::strcmp(setting, "auto") != 0) {
    const std::string s = setting;
    const size_t dash = s.find('-');
    lang = s.substr(0, dash);
    if (dash != std::string::npos) {
      region = s.substr(dash + 1);
      has_region = true;
    }
  }
  dolphin_result* r =
      dolphin_transcribe_ex(ctx, pcm, n, lang.empty() ? nullptr : lang.c_str(), has_region ? region.c_str() : nullptr);
  if (r == nullptr) return nullptr;
  char* text = r->text != nullptr ? strdup(r->text) : strdup("");
  dolphin_result_free(r);
  return text;
}

constexpr OneCallOps kCalls{.transcribe_text = entry<transcribe>};

bool route(RouteCall& c) { return convert_plain_text(c.result, c.n, text_call(c, c.language)); }

}  // namespace
}  // namespace orvikasr::family::descriptors::dolphin_parts

ORVIKASR_FAMILY_DESCRIPTOR(dolphin) {
  d.backends.push_back({{"dolphin"}, nullptr, kThreads | kVerbosity | kGpu, false});
  d.listed = {{6, "dolphin"}};
  d.route = route;
  d.builtin = family_table<opens<dolphin_context_default_params, dolphin_init_from_file>, dolphin_free, kCalls>;
}
