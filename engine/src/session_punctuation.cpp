// The session's punctuation pass over a transcription's segments, and the
// entry that hands a session its restorers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/files/gguf_loader.h"
#include "families/family.h"
#include "orvikasr.h"
#include "session.h"
#include "session_result.h"

namespace orvikasr {

namespace {

constexpr const char *kPunctuationTag = "orvikasr[session]";

// The restorer family whose line name is the file's architecture; kCount when
// the file is no restorer (after a message saying why).
family::Slot restorer_slot(const char *path) {
  // The value that arch points to lives inside the gguf context, so owner must stay alive until
  // the comparison and the message are done. It also releases the context on each return.
  const gguf_context_ptr owner = core_gguf::init_gguf(path, true, nullptr, kPunctuationTag);
  if (owner == nullptr) return family::Slot::kCount;
  gguf_context *g = owner.get();
  const int64_t key = gguf_find_key(g, "general.architecture");
  // The type is checked before the read because gguf_get_val_str aborts on a value that is not a
  // string. A missing key or another type yields an empty architecture, which the message below
  // then shows.
  const char *arch = key >= 0 && gguf_get_kv_type(g, key) == GGUF_TYPE_STRING ? gguf_get_val_str(g, key) : "";
  for (int32_t i = 0; i < family::kSlotCount; ++i) {
    const auto slot = static_cast<family::Slot>(i);
    const family::FamilyDescriptor &d = family::descriptor(slot);
    // The rank test comes first so that a model of a family without a punctuation role is turned
    // away even though its name matches.
    if (d.punctuation_rank > 0 && arch != nullptr && std::strcmp(d.name, arch) == 0) return slot;
  }
  std::fprintf(stderr, "%s: '%s' is no punctuation restorer (architecture '%s')\n", kPunctuationTag, path,
               arch != nullptr ? arch : "");
  return family::Slot::kCount;
}

// Each context goes back to the free function of the table stored beside it. The list is cleared
// afterwards so that no freed context stays reachable from the session.
void drop_restorers(orvikasr_session &session) {
  for (const orvikasr_session::Restorer &r : session.restorers) {
    if (r.ops != nullptr && r.ops->free != nullptr) r.ops->free(r.ctx);
  }
  session.restorers.clear();
}

}  // namespace

// Rewrites each segment's text in place; the words and times of the segment are left as they are.
// A null result, as after a failed transcription, is accepted and ignored.
void apply_punctuation_pass(const orvikasr_session &session, orvikasr_session_result *result) {
  if (result == nullptr || !session.punctuation) return;
  for (orvikasr_session_segment &seg : result->segments) {
    char *text = nullptr;
    for (const orvikasr_session::Restorer &r : session.restorers) {
      const family::PunctuationOps *punct = family::find<family::PunctuationOps>(r.ops);
      if (punct != nullptr && punct->restore != nullptr) text = punct->restore(r.ctx, seg.text.c_str());
      // The first restorer that returns a text wins, so the order of the list decides. Later ones
      // run only when the earlier ones gave null.
      if (text != nullptr) break;
    }
    // No restorer produced anything, so the segment keeps its unpunctuated text.
    if (text == nullptr) continue;
    // The string is copied into the segment before the restorer's malloc'ed buffer is freed.
    seg.text = text;
    std::free(text);
  }
}

// Returns 0 on success and -1 on failure. A null or empty path removes all restorers and turns the
// pass off; any other path adds or replaces one.
extern "C" int32_t orvikasr_session_set_punctuation(orvikasr_session *session, const char *restorer_path) {
  if (session == nullptr) return -1;
  if (restorer_path == nullptr || restorer_path[0] == '\0') {
    drop_restorers(*session);
    session->punctuation = false;
    return 0;
  }
  if (!orvikasr_session_detail::refuse_unless_regular(restorer_path)) return -1;
  try {
    const family::Slot slot = restorer_slot(restorer_path);
    if (slot == family::Slot::kCount) return -1;
    const family::FamilyOps *ops = family::ops(slot);
    if (ops == nullptr || ops->open == nullptr) return -1;
    family::OpenArgs args;
    args.model_path = restorer_path;
    args.n_threads = session->n_threads;
    // The new context is opened before the old one of the same family is released, so a file that
    // fails to open leaves the session's present restorer working.
    void *ctx = ops->open(args);
    if (ctx == nullptr) return -1;
    // One restorer of each family: a new file of a family replaces the old.
    for (auto it = session->restorers.begin(); it != session->restorers.end(); ++it) {
      if (it->ops == ops) {
        if (ops->free != nullptr) ops->free(it->ctx);
        // Erasing invalidates the iterator, so the loop has to end here. One match is enough
        // because a family has at most one entry.
        session->restorers.erase(it);
        break;
      }
    }
    orvikasr_session_detail::add_restorer(*session, slot, ctx);
    session->punctuation = true;
    return 0;
  } catch (...) {
    return -1;
  }
}

}  // namespace orvikasr
