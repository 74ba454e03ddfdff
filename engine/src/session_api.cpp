// The session's life cycle and the result accessors of the C interface.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/files/gguf_loader.h"
#include "families/family.h"
#include "orvikasr.h"
#include "session.h"
#include "session_result.h"

namespace orvikasr {

using orvikasr::family::Slot;

namespace orvikasr_session_detail {

// Each thread has its own copy, so an open on one thread does not change the settings another
// thread is opening with.
OpenOverrides &open_overrides() {
  static thread_local OpenOverrides overrides;
  return overrides;
}

// Contexts go before the record, since a family may still point at strings the record holds, such
// as the voice description. Each is freed through the table stored beside it.
void destroy_session(orvikasr_session *session) {
  if (session == nullptr) return;
  for (size_t i = 0; i < session->slots.size(); ++i) {
    void *ctx = session->slots[i];
    const orvikasr::family::FamilyOps *ops = session->slot_ops[i];
    session->slots[i] = nullptr;
    if (ctx != nullptr && ops != nullptr && ops->free != nullptr) ops->free(ctx);
  }
  for (const orvikasr_session::Restorer &r : session->restorers) {
    if (r.ops != nullptr && r.ops->free != nullptr) r.ops->free(r.ctx);
  }
  delete session;
}

// From here the session owns `ctx` and frees it in destroy_session. An equal rank goes behind
// those already present: adding rank 1 to ranks 1, 2 puts it second.
void add_restorer(orvikasr_session &session, orvikasr::family::Slot slot, void *ctx) {
  if (ctx == nullptr) return;
  const int32_t rank = orvikasr::family::descriptor(slot).punctuation_rank;
  auto at = session.restorers.begin();
  while (at != session.restorers.end() && at->rank <= rank) ++at;
  session.restorers.insert(at, {orvikasr::family::ops(slot), ctx, rank});
}

}  // namespace orvikasr_session_detail

}  // namespace orvikasr

// Scans in slot order, so the lowest filled slot would win if there were several.
orvikasr::family::Slot orvikasr_session::filled_slot() const {
  using orvikasr::family::Slot;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (slots[i] != nullptr) return static_cast<Slot>(i);
  }
  return Slot::kCount;
}

namespace orvikasr {

namespace {

// Puts the calling thread's open overrides back on every path.
class OverrideScope {
 public:
  // The old values are copied in the initialiser list, before the body overwrites them; the
  // destructor depends on that order.
  explicit OverrideScope(const orvikasr_session_detail::OpenOverrides &next)
      : saved_(orvikasr_session_detail::open_overrides()) {
    orvikasr_session_detail::open_overrides() = next;
  }
  ~OverrideScope() { orvikasr_session_detail::open_overrides() = saved_; }
  // A copy would restore the saved values a second time, at the end of its own life.
  OverrideScope(const OverrideScope &) = delete;
  OverrideScope &operator=(const OverrideScope &) = delete;

 private:
  orvikasr_session_detail::OpenOverrides saved_;
};

// The two magics of the legacy ggml model format, read as a little-endian
// uint32.
bool has_legacy_ggml_magic(const char *path) {
  FILE *f = core_gguf::open_regular(path, "orvikasr[session]");
  if (f == nullptr) return false;
  unsigned char b[4];
  const bool got = std::fread(b, 1, 4, f) == 4;
  std::fclose(f);
  // A file shorter than four bytes cannot hold a magic and counts as not legacy.
  if (!got) return false;
  // Built by shifts, so the host's byte order does not matter: the bytes 6c 6d 67 67 read as
  // 0x67676d6c.
  const uint32_t magic = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  return magic == 0x746a6767u || magic == 0x67676d6cu;
}

// The backend that opens files of the legacy ggml format: the first name of
// the family that reads them (null when none does).
const char *legacy_format_backend() {
  for (int32_t i = 0; i < orvikasr::family::kSlotCount; ++i) {
    const auto &d = orvikasr::family::descriptor(static_cast<Slot>(i));
    if (d.legacy_format && !d.backends.empty() && !d.backends.front().names.empty()) {
      // The pointer is used as a C string, so the first name of such a descriptor must be
      // null-terminated.
      return d.backends.front().names.front().data();
    }
  }
  return nullptr;
}

// The names every descriptor lists, in their listing order, comma-separated.
const std::string &available_backends() {
  // Built once, on first use, and kept until the process ends; initialisation of a local static is
  // thread-safe.
  static const std::string list = [] {
    std::vector<std::vector<orvikasr::family::ListedName>> per_slot;
    for (int32_t i = 0; i < orvikasr::family::kSlotCount; ++i) {
      per_slot.push_back(orvikasr::family::descriptor(static_cast<Slot>(i)).listed);
    }
    const std::vector<const char *> names = orvikasr::family::listing_order(per_slot);
    std::string out;
    for (const char *n : names) {
      if (!out.empty()) out += ',';
      out += n;
    }
    return out;
  }();
  return list;
}

// Null stands for both a missing result and an index out of range, and the accessors below turn it
// into their neutral value. The pointer leads into the result's own vector, so it must not outlive
// the result.
const orvikasr_session_segment *segment_at(const orvikasr_session_result *r, int32_t i) {
  if (r == nullptr || i < 0 || static_cast<size_t>(i) >= r->segments.size()) return nullptr;
  return &r->segments[static_cast<size_t>(i)];
}

// Checks the segment index through segment_at first, so both indices may come unchecked from the
// caller.
const orvikasr_session_word *word_at(const orvikasr_session_result *r, int32_t i, int32_t j) {
  const orvikasr_session_segment *s = segment_at(r, i);
  if (s == nullptr || j < 0 || static_cast<size_t>(j) >= s->words.size()) return nullptr;
  return &s->words[static_cast<size_t>(j)];
}

}  // namespace

extern "C" {

// Settles the backend in three steps: the caller's name, then the GGUF architecture, then the
// legacy magic. The first that yields a name goes to orvikasr_session_open_explicit; null is
// returned when none does.
orvikasr_session *orvikasr_session_open_with_params(const char *model_path, const char *backend,
                                                    const orvikasr_session_params *params) {
  if (model_path == nullptr) return nullptr;
  if (!orvikasr_session_detail::refuse_unless_regular(model_path)) return nullptr;
  orvikasr_session_detail::OpenOverrides next;  // the defaults
  int32_t n_threads = 4;
  if (params != nullptr && params->version >= 1) {
    n_threads = params->n_threads;
    next.use_gpu = params->use_gpu != 0;
    next.verbosity = params->verbosity;
    // Fields are read only if the caller's version includes them. A version 1 caller keeps
    // flash_attn true and gpu_device -1, whatever lies behind its shorter struct.
    if (params->version >= 2) {
      next.flash_attn = params->flash_attn != 0;
      next.gpu_device = params->gpu_device;
    }
  }
  // Has to stay alive across the open calls below, which read the overrides from thread-local
  // state rather than from arguments.
  OverrideScope scope(next);

  char detected[64] = {0};
  const char *name = backend != nullptr && backend[0] != '\0' ? backend : nullptr;
  // Detection returns the length of the name, so 0 (architecture not known) and the negative error
  // codes both fall through to the legacy check.
  if (name == nullptr && orvikasr_detect_backend_from_gguf(model_path, detected, sizeof detected) >= 1) {
    name = detected;
  }
  if (name != nullptr) return orvikasr_session_open_explicit(model_path, name, n_threads);
  if (has_legacy_ggml_magic(model_path)) {
    const char *legacy = legacy_format_backend();
    if (legacy != nullptr) return orvikasr_session_open_explicit(model_path, legacy, n_threads);
  }
  return nullptr;
}

const char *orvikasr_session_backend(const orvikasr_session *session) {
  return session != nullptr ? session->backend.c_str() : "";
}

// Returns the full length of the list even when the copy is cut, so a return of `size` or more
// tells the caller to retry with a larger buffer. A list "a,b,c" with size 4 writes "a,b" and
// returns 5.
int32_t orvikasr_session_available_backends(char *out, int32_t size) {
  if (out == nullptr || size < 1) return -1;
  const std::string &list = available_backends();
  const size_t full = list.size();
  const size_t n = std::min(full, static_cast<size_t>(size - 1));
  std::memcpy(out, list.data(), n);
  out[n] = '\0';
  return static_cast<int32_t>(full);
}

void orvikasr_session_close(orvikasr_session *session) { orvikasr_session_detail::destroy_session(session); }

int32_t orvikasr_session_result_n_segments(const orvikasr_session_result *result) {
  return result != nullptr ? static_cast<int32_t>(result->segments.size()) : 0;
}

// The text belongs to the result and is valid only as long as it; a bad index gives an empty
// string, not null.
const char *orvikasr_session_result_segment_text(const orvikasr_session_result *result, int32_t i) {
  const orvikasr_session_segment *s = segment_at(result, i);
  return s != nullptr ? s->text.c_str() : "";
}

// A bad index gives 0, which is also a valid start, so callers should bound `i` by the segment
// count.
int64_t orvikasr_session_result_segment_t0(const orvikasr_session_result *result, int32_t i) {
  const orvikasr_session_segment *s = segment_at(result, i);
  return s != nullptr ? s->t0 : 0;
}

int64_t orvikasr_session_result_segment_t1(const orvikasr_session_result *result, int32_t i) {
  const orvikasr_session_segment *s = segment_at(result, i);
  return s != nullptr ? s->t1 : 0;
}

int32_t orvikasr_session_result_n_words(const orvikasr_session_result *result, int32_t i) {
  const orvikasr_session_segment *s = segment_at(result, i);
  return s != nullptr ? static_cast<int32_t>(s->words.size()) : 0;
}

const char *orvikasr_session_result_word_text(const orvikasr_session_result *result, int32_t i, int32_t j) {
  const orvikasr_session_word *w = word_at(result, i, j);
  return w != nullptr ? w->text.c_str() : "";
}

int64_t orvikasr_session_result_word_t0(const orvikasr_session_result *result, int32_t i, int32_t j) {
  const orvikasr_session_word *w = word_at(result, i, j);
  return w != nullptr ? w->t0 : 0;
}

int64_t orvikasr_session_result_word_t1(const orvikasr_session_result *result, int32_t i, int32_t j) {
  const orvikasr_session_word *w = word_at(result, i, j);
  return w != nullptr ? w->t1 : 0;
}

float orvikasr_session_result_word_p(const orvikasr_session_result *result, int32_t i, int32_t j) {
  const orvikasr_session_word *w = word_at(result, i, j);
  // -1 lies outside the range of a probability, so a missing word can be told from one scored 0.
  return w != nullptr ? w->p : -1.0f;
}

}  // extern "C"

}  // namespace orvikasr
