// Helpers the family descriptors share: the open through a family's
// parameter record, the built-in table and its capability lookup, the
// conversion of a family's timed result, side files beside the model,
// switches, and the small steps of a route (per-call setters and the
// one-call entries through the family's capability tables).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "families/capabilities.h"
#include "families/family.h"

namespace orvikasr::family::support {

// A family's open: its default parameters, each override the open carries
// (thread count, verbosity, GPU, flash attention) that the parameter record
// has a field for, then its init_from_file. The open fills only the
// overrides its backend entry names, so a family takes exactly those.
template <typename Params>
void apply_open_args(const OpenArgs& a, Params& p) {
  if constexpr (requires { p.n_threads; }) {
    if (a.n_threads) p.n_threads = *a.n_threads;
  }
  if constexpr (requires { p.verbosity; }) {
    if (a.verbosity) p.verbosity = *a.verbosity;
  }
  if constexpr (requires { p.use_gpu; }) {
    if (a.use_gpu) p.use_gpu = *a.use_gpu;
  }
  if constexpr (requires { p.flash_attn; }) {
    if (a.flash_attn) p.flash_attn = *a.flash_attn;
  }
}
template <typename Params>
Params opened_params(const OpenArgs& args, Params (*defaults)()) {
  Params p = defaults();
  apply_open_args(args, p);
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

// `open_with` as a table's open: `Defaults` and `Init` are the family's
// default parameters and init_from_file.
template <auto Defaults, auto Init>
void* opens(const OpenArgs& args) {
  return open_with(args, Defaults, Init);
}

// The open of a family whose init takes the model path and a thread count
// (4 when the open gives none).
template <auto Init>
void* opens_with_threads(const OpenArgs& args) {
  return Init(args.model_path, args.n_threads.value_or(4));
}

// `opens` for a family whose per-call diagnostics print what it heard:
// release builds open it with verbosity 0, so the text stays off standard
// error.
template <auto Defaults, auto Init>
void* opens_quiet_in_release(const OpenArgs& args) {
  auto p = opened_params(args, Defaults);
#ifdef NDEBUG
  p.verbosity = 0;
#endif
  return Init(args.model_path, p);
}

namespace detail {
template <typename F>
struct EntryTraits;
template <typename R, typename C, typename... P>
struct EntryTraits<R (*)(C*, P...)> {
  using Context = C;
  static constexpr std::size_t arity = sizeof...(P);
};

// F called with the context as its own type and the first of `a` it takes.
template <auto F, typename Void, typename... A>
decltype(auto) call_entry(Void* ctx, A... a) {
  using T = EntryTraits<decltype(F)>;
  static_assert(T::arity <= sizeof...(A), "the entry point takes more than the table hands it");
  std::tuple<A...> args(a...);
  auto leading = [&]<std::size_t... I>(std::index_sequence<I...>)->decltype(auto) {
    return F(static_cast<typename T::Context*>(ctx), std::get<I>(args)...);
  };
  return leading(std::make_index_sequence<T::arity>{});
}
}  // namespace detail

// A family's C entry point (its context first) as a function of a table
// (void* first): `s.set_ask = entry<mini_omni2_set_ask>`. The entry point
// gets the table's leading arguments, as many as it takes (a transcription
// that takes no prompt, a beam width without a margin), and its result is
// converted to the table's (an int32_t status to bool) or dropped where the
// table's returns nothing.
template <auto F>
struct Entry {
  template <typename R, typename... A>
  static R call(void* ctx, A... a) {
    if constexpr (std::is_void_v<R>) {
      detail::call_entry<F>(ctx, a...);
    } else {
      return detail::call_entry<F>(ctx, a...);
    }
  }
  // The same for a table function that takes the context read-only.
  template <typename R, typename... A>
  static R call_const(const void* ctx, A... a) {
    return detail::call_entry<F>(ctx, a...);
  }
  template <typename R, typename... A>
  using Form = R (*)(void*, A...);
  template <typename R, typename... A>
  using ConstForm = R (*)(const void*, A...);
  template <typename R, typename... A>
  constexpr operator Form<R, A...>() const {
    return &call<R, A...>;
  }
  template <typename R, typename... A>
  constexpr operator ConstForm<R, A...>() const {
    return &call_const<R, A...>;
  }
};
template <auto F>
inline constexpr Entry<F> entry{};

// SetupOps::set_side_file of a family that takes one kind of side file:
// `F` (the context and the path, the session's 0 or -1) for `Kind`, -1 for
// any other kind.
template <SideFile Kind, auto F>
int32_t side_file_entry(void* ctx, SideFile kind, const char* path) {
  return kind == Kind ? detail::call_entry<F>(ctx, path) : -1;
}

// The table of `Tables` (capability tables, each of static storage) whose
// capability is `which`; null when none is.
template <const auto&... Tables>
const void* offers(Capability which) {
  const void* found = nullptr;
  (void)((which == std::remove_cvref_t<decltype(Tables)>::kCapability && (found = &Tables) != nullptr) || ...);
  return found;
}

// A family's built-in table: `Open` (void* from OpenArgs), `Free` (the
// family's free of its context) and the capability tables it offers.
//
//   constexpr CallSettings kSettings{.set_ask = entry<x_set_ask>};
//   constexpr OneCallOps kCalls{.transcribe_text = entry<x_transcribe>};
//   d.builtin = family_table<opens<x_context_default_params, x_init_from_file>, x_free, kSettings, kCalls>;
template <auto Open, auto Free, const auto&... Tables>
const FamilyOps* family_table() {
  static const FamilyOps kOps = [] {
    FamilyOps ops;
    ops.open = Open;
    ops.free = entry<Free>;
    if constexpr (sizeof...(Tables) > 0) ops.capability = offers<Tables...>;
    return ops;
  }();
  return &kOps;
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

// OneCallOps::transcribe_scored from the family's transcription with
// probabilities `F` (the context, the samples, and the caller's context
// text when it takes one), through take_scored.
template <auto F, auto Probs, auto Release, bool TextRequired = false>
std::optional<ScoredOutput> scored_entry(void* ctx, const float* pcm, int32_t n, const char* context) {
  return take_scored(detail::call_entry<F>(ctx, pcm, n, context), Probs, Release, TextRequired);
}

// OneCallOps::transcribe_timed from the family's timed transcription `F`
// (the context, the samples, the language and the time offset, as many as
// it takes), through take_timed.
template <auto F, auto Items, auto Count, auto Release, bool UnknownPIsOne = false>
std::optional<TimedOutput> timed_entry(void* ctx, const float* pcm, int32_t n, const char* language, int64_t t_offset) {
  return take_timed(detail::call_entry<F>(ctx, pcm, n, language, t_offset), Items, Count, Release, UnknownPIsOne);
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
// The session's own ask text (null when it is empty).
void set_session_ask(const RouteCall& c);
// The session's beam width (with the family's pruning margin, for the
// families that take one) to the family, only when it is above 1 (a width set
// once stays with the context).
void set_beam(const RouteCall& c, float margin = 0.0f);

// The one-call entries; null or nullopt when the family lacks them.
char* text_call(const RouteCall& c, const char* arg);
std::optional<TimedOutput> timed_call(const RouteCall& c, const char* language);
std::optional<ScoredOutput> scored_call(const RouteCall& c);

// The stretch's text from the family's one call, with no text argument.
bool plain_text(RouteCall& c);

// What a text route hands the family before its call.
enum TextRouteSetting : uint32_t {
  kAskText = 1u << 0,      // the session's ask text, when it is not empty
  kTokenBudget = 1u << 1,  // the session's token budget
};

// The route of a family whose one call gives the stretch's text, handing it
// the `Settings` (TextRouteSetting bits) first.
template <uint32_t Settings = 0>
bool text_route(RouteCall& c) {
  if constexpr ((Settings & kAskText) != 0) set_session_ask(c);
  if constexpr ((Settings & kTokenBudget) != 0) set_max(c);
  return plain_text(c);
}

// The call's language, "en" when none was given.
std::string lang_or_en(const RouteCall& c);

}  // namespace orvikasr::family::support
