/*
 * Carries out the small steps that family descriptors share, between a session and a family's
 * capability tables. Each step looks up the table it needs with find and tests both the table and
 * the function pointer in it. A family that lacks either is skipped, or the caller gets null or
 * nullopt. Routes call the setters first and the transcription entry after them, since the
 * settings go into the family's context and not along with the audio.
 */
#include "families/family_support.h"

#include "core/runtime/env.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr::family::support {

void offer_side_file(const orvikasr_session& session, const FamilyOps& ops, void* ctx, SideFile kind,
                     std::initializer_list<const char*> candidates) {
  const std::string path =
      orvikasr_session_detail::find_side_file(orvikasr_session_detail::model_dir(session.model_path), candidates);
  const SetupOps* setup = find<SetupOps>(ops);
  if (path.empty() || setup == nullptr || setup->set_side_file == nullptr) return;
  // `path` is local, so the pointer is valid only during this call.
  setup->set_side_file(ctx, kind, path.c_str());
}

// Returned by value, while a descriptor's builtin hands out a pointer, so the caller has to keep
// the result in static storage.
FamilyOps builtin_ops(void* (*open)(const OpenArgs&), void (*release)(void*), const void* (*capability)(Capability)) {
  FamilyOps ops;
  ops.open = open;
  ops.free = release;
  ops.capability = capability;
  return ops;
}

const void* offered(Capability which, std::initializer_list<std::pair<Capability, const void*>> tables) {
  // The first entry of a kind wins if it is listed twice.
  for (const auto& [kind, table] : tables) {
    if (kind == which) return table;
  }
  return nullptr;
}

const char* nonempty_switch(const char* name) {
  const char* v = orvikasr_env::get(name, nullptr);
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

// The pointer borrows from the caller's string and must not outlive it.
const char* c_or_null(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

const char* nonempty_or_null(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

void set_max(const RouteCall& c) {
  const CallSettings* t = find<CallSettings>(c.ops);
  if (t != nullptr && t->set_max_new_tokens != nullptr) t->set_max_new_tokens(c.ctx, c.session.max_new_tokens);
}

void set_ask(const RouteCall& c, const char* text) {
  const CallSettings* t = find<CallSettings>(c.ops);
  if (t != nullptr && t->set_ask != nullptr) t->set_ask(c.ctx, text);
}

void set_session_ask(const RouteCall& c) { set_ask(c, nonempty_or_null(c.session.ask)); }

void set_beam(const RouteCall& c, float margin) {
  const CallSettings* t = find<CallSettings>(c.ops);
  if (t != nullptr && t->set_beam_size != nullptr && c.session.beam_size > 1)
    t->set_beam_size(c.ctx, c.session.beam_size, margin);
}

char* text_call(const RouteCall& c, const char* arg) {
  const OneCallOps* t = find<OneCallOps>(c.ops);
  return t != nullptr && t->transcribe_text != nullptr ? t->transcribe_text(c.ctx, c.pcm, c.n, arg) : nullptr;
}

std::optional<TimedOutput> timed_call(const RouteCall& c, const char* language) {
  const OneCallOps* t = find<OneCallOps>(c.ops);
  if (t == nullptr || t->transcribe_timed == nullptr) return std::nullopt;
  return t->transcribe_timed(c.ctx, c.pcm, c.n, language, 0);
}

std::optional<ScoredOutput> scored_call(const RouteCall& c) {
  const OneCallOps* t = find<OneCallOps>(c.ops);
  if (t == nullptr || t->transcribe_scored == nullptr) return std::nullopt;
  return t->transcribe_scored(c.ctx, c.pcm, c.n, nullptr);
}

bool plain_text(RouteCall& c) { return convert_plain_text(c.result, c.n, text_call(c, nullptr)); }

std::string lang_or_en(const RouteCall& c) { return c.language != nullptr ? c.language : "en"; }

bool threads_after_open(orvikasr_session& session, const FamilyOps& ops, void* ctx) {
  const SetupOps* setup = find<SetupOps>(ops);
  if (setup != nullptr && setup->set_n_threads != nullptr) setup->set_n_threads(ctx, session.n_threads);
  // True even without a setter, because false from an after-open step fails the whole open.
  return true;
}

const char* english_unless_named_de_or_ar(const orvikasr_session& session) {
  const std::string& p = session.model_path;
  // Scans the full path, folders included, for a separator followed by the two letters:
  // "x-de.gguf" gives null, meaning any language. Writing the bound as i + 2 keeps both letters
  // inside the string and avoids unsigned wrap-around on a path shorter than two characters.
  for (size_t i = 0; i + 2 < p.size(); ++i) {
    if ((p[i] == '-' || p[i] == '_') && (p.compare(i + 1, 2, "de") == 0 || p.compare(i + 1, 2, "ar") == 0)) {
      return nullptr;
    }
  }
  return "en";
}

int64_t per_backend_chunk_seconds() {
  return orvikasr_env::flag("ORVIKASR_SESSION_PERBACKEND_CHUNK", orvikasr_env::Rule::kLeadingIntNonZero) ? 20 : 0;
}

}  // namespace orvikasr::family::support
