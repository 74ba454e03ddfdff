// The transcription dispatcher: a frame (language default, the hot-word
// instruction, the result, restoring the session on every exit) around the
// route of the session's family, read from its descriptor. A session holds
// exactly one family context, and the route is chosen by that family's slot,
// so every name a family opens under transcribes. Families without a route
// (loaders, synthesis, music) give null, silently.
#include <memory>
#include <string>

#include "families/family.h"
#include "session.h"
#include "session_result.h"

namespace orvikasr {

using orvikasr::family::FamilyOps;
using orvikasr::family::Slot;

namespace {

// Writes the hot-word instruction in front of the session's instruction and
// puts the old one back when the call ends, however it ends.
class AskScope {
 public:
  explicit AskScope(orvikasr_session &s) : s_(s) {
    if (s_.hotwords.empty()) return;
    saved_ = s_.ask;
    active_ = true;
    s_.ask = "The following words may appear in the audio: " + s_.hotwords + ". " + saved_;
  }
  ~AskScope() {
    if (active_) s_.ask = std::move(saved_);
  }
  AskScope(const AskScope &) = delete;
  AskScope &operator=(const AskScope &) = delete;

 private:
  orvikasr_session &s_;
  std::string saved_;
  bool active_ = false;
};

}  // namespace

orvikasr_session_result *transcribe_single(orvikasr_session *session, const float *pcm, int32_t n_samples,
                                           const char *language) {
  if (session == nullptr || pcm == nullptr || n_samples <= 0) return nullptr;
  const char *lang = language != nullptr && language[0] != '\0' ? language : nullptr;
  const Slot slot = session->filled_slot();
  if (slot == Slot::kCount) return nullptr;
  const FamilyOps *ops = session->ops(slot);
  void *ctx = session->ctx(slot);
  if (ops == nullptr) return nullptr;
  const orvikasr::family::FamilyDescriptor &d = orvikasr::family::descriptor(slot);
  if (d.route == nullptr) return nullptr;

  AskScope ask(*session);
  std::unique_ptr<orvikasr_session_result> result(new orvikasr_session_result);
  orvikasr::family::RouteCall call{*result, *session, *ops, ctx, pcm, n_samples, lang};
  if (!d.route(call)) return nullptr;
  return result.release();
}

}  // namespace orvikasr
