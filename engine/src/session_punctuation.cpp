// The session's punctuation pass over a transcription's segments.
#include <cstdlib>

#include "session.h"
#include "session_result.h"

namespace orvikasr {

void apply_punctuation_pass(const orvikasr_session &session, orvikasr_session_result *result) {
  if (result == nullptr || !session.punctuation) return;
  for (orvikasr_session_segment &seg : result->segments) {
    char *text = nullptr;
    for (const orvikasr_session::Restorer &r : session.restorers) {
      const family::PunctuationOps *punct = family::find<family::PunctuationOps>(r.ops);
      if (punct != nullptr && punct->restore != nullptr) text = punct->restore(r.ctx, seg.text.c_str());
      if (text != nullptr) break;
    }
    if (text == nullptr) continue;
    seg.text = text;
    std::free(text);
  }
}

}  // namespace orvikasr
