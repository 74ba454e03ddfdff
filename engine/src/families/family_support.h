// Helpers the family descriptors share: the open through a family's
// parameter record, the built-in table and its capability lookup, the
// conversion of a family's timed result, side files beside the model,
// switches, and the small steps of a route (per-call setters and the
// one-call entries through the family's capability tables).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "families/capabilities.h"
#include "families/family.h"

namespace orvikasr::family::support {

// A family's open: its default parameters, each override the open carries
// (thread count, verbosity, GPU, flash attention) that the parameter record
// has a field for, then its init_from_file. The open fills only the
// overrides its backend entry names, so a family takes exactly those.
template <typename Params>
Params opened_params(const OpenArgs& args, Params (*defaults)()) {
  Params p = defaults();
  if constexpr (requires { p.n_threads; }) {
    if (args.n_threads) p.n_threads = *args.n_threads;
  }
  if constexpr (requires { p.verbosity; }) {
    if (args.verbosity) p.verbosity = *args.verbosity;
  }
  if constexpr (requires { p.use_gpu; }) {
    if (args.use_gpu) p.use_gpu = *args.use_gpu;
  }
  if constexpr (requires { p.flash_attn; }) {
    if (args.flash_attn) p.flash_attn = *args.flash_attn;
  }
  return p;
}
template <typename Params, typename Ctx>
void* open_with(const OpenArgs& args, Params (*defaults)(), Ctx* (*init)(const char*, Params)) {
  return init(args.model_path, opened_params(args, defaults));
}
// The same for an init_from_file that takes the record by pointer.
template <typename Params, typename Ctx>
void* open_with(const OpenArgs& args, Params (*defaults)(), Ctx* (*init)(const char*, const Params*)) {
  const Params p = opened_params(args, defaults);
  return init(args.model_path, &p);
}

// The built-in table of a family that opens, frees and offers capabilities.
FamilyOps builtin_ops(void* (*open)(const OpenArgs&), void (*release)(void*), const void* (*capability)(Capability));

// The table offered for `which` among `tables`, null when none is.
const void* offered(Capability which, std::initializer_list<std::pair<Capability, const void*>> tables);

// A family's timed result as text and tokens: the text (empty when null) and
// one token per item (text, t0, t1, p; a probability not above 0 reads as 1
// when `unknown_p_is_one`); the result then goes to `release`. nullopt for a
// null result.
template <typename R, typename Item>
std::optional<TimedOutput> take_timed(R* r, Item* R::*items, int32_t R::*count, void (*release)(R*),
                                      bool unknown_p_is_one = false) {
  if (r == nullptr) return std::nullopt;
  TimedOutput out;
  out.text = r->text != nullptr ? r->text : "";
  for (int32_t i = 0; i < r->*count; ++i) {
    const Item& it = (r->*items)[i];
    out.tokens.push_back({it.text, it.t0, it.t1, unknown_p_is_one && !(it.p > 0.0f) ? 1.0f : it.p});
  }
  release(r);
  return out;
}

// A family's probability result as text and tokens: the text (absent when
// null; with `text_required` a null text makes the whole result nullopt)
// and its n_tokens ids with their probabilities (`probs`); the result then
// goes to `release`. nullopt for a null result.
template <typename R>
std::optional<ScoredOutput> take_scored(R* r, float* R::*probs, void (*release)(R*), bool text_required = false) {
  if (r == nullptr) return std::nullopt;
  if (r->text == nullptr && text_required) {
    release(r);
    return std::nullopt;
  }
  ScoredOutput out;
  if (r->text != nullptr) out.text = std::string(r->text);
  if (r->n_tokens > 0) {
    out.ids.assign(r->token_ids, r->token_ids + r->n_tokens);
    out.probs.assign(r->*probs, r->*probs + r->n_tokens);
  }
  release(r);
  return out;
}

// Hands the first candidate found beside the model to the family's
// set_side_file; its result is not used (these side models are optional).
void offer_side_file(const orvikasr_session& session, const FamilyOps& ops, void* ctx, SideFile kind,
                     std::initializer_list<const char*> candidates);

// After the open: the session's thread count to the family.
bool threads_after_open(orvikasr_session& session, const FamilyOps& ops, void* ctx);

// English, except models named as German or Arabic ones ("-de", "_ar", ...).
const char* english_unless_named_de_or_ar(const orvikasr_session& session);

// 20 s slices when the per-backend slice switch is on, else the session's default (0).
int64_t per_backend_chunk_seconds();

// A switch's value when it is set and non-empty, else null.
const char* nonempty_switch(const char* name);

const char* c_or_null(const std::optional<std::string>& s);
const char* nonempty_or_null(const std::string& s);

// The session's token budget and instruction text to the family, when it takes
// them.
void set_max(const RouteCall& c);
void set_ask(const RouteCall& c, const char* text);
// The session's beam width to the family, only when it is above 1 (a width
// set once stays with the context).
void set_beam(const RouteCall& c);

// The one-call entries; null or nullopt when the family lacks them.
char* text_call(const RouteCall& c, const char* arg);
std::optional<TimedOutput> timed_call(const RouteCall& c, const char* language);
std::optional<ScoredOutput> scored_call(const RouteCall& c);

// The call's language, "en" when none was given.
std::string lang_or_en(const RouteCall& c);

}  // namespace orvikasr::family::support
