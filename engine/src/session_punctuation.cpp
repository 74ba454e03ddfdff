// The session's punctuation pass over a transcription's segments.
#include <cstdlib>

#include "families/fireredpunc/fireredpunc.h"
#include "families/pcs/pcs.h"
#include "session.h"
#include "session_result.h"

namespace orvikasr {

void apply_punctuation_pass(const orvikasr_session &session, orvikasr_session_result *result) {
  if (result == nullptr || !session.punctuation) return;
  for (orvikasr_session_segment &seg : result->segments) {
    char *text = session.pcs != nullptr ? pcs_process(session.pcs, seg.text.c_str()) : nullptr;
    if (text == nullptr && session.fireredpunc != nullptr) text = fireredpunc_process(session.fireredpunc, seg.text.c_str());
    if (text == nullptr) continue;
    seg.text = text;
    std::free(text);
  }
}

}  // namespace orvikasr
