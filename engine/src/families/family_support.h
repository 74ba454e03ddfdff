// Helpers the family descriptors share: side files beside the model,
// switches, and the small steps of a route (per-call setters and the
// one-call entries through the family's capability tables).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "families/family.h"

namespace orvikasr::family::support {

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
