// The family operations of a loader family (a synthesis model, codec or
// vocoder loader whose context takes one side file): the open with the
// session's fields copied into the family's parameter record, the free and
// the side-file setter, instantiated once per family from its C entry points.
//
//   int32_t set_codec(moss_tts_context* c, const char* path) { ... 0 or -1 ... }
//   d.builtin = support::loader_ops<support::opens<moss_tts_context_default_params, moss_tts_init_from_file>,
//                                   moss_tts_free, SideFile::kCodec, set_codec>;
#pragma once

#include <cstdint>

#include "families/family.h"
#include "families/family_support.h"

namespace orvikasr::family::support {

namespace detail {
template <SideFile Kind, auto SetSide>
inline constexpr SetupOps kOneSideFile{.set_side_file = side_file_entry<Kind, SetSide>};
template <auto SetSide>
inline constexpr SetupOps kSideFiles{.set_side_file = entry<SetSide>};
}  // namespace detail

// `Open` (void* from OpenArgs), `Free` (void(Ctx*)) and `SetSide`
// (int32_t(Ctx*, const char*), the session's 0 or -1) for the side file `Kind`.
template <auto Open, auto Free, SideFile Kind, auto SetSide>
const FamilyOps* loader_ops() {
  return family_table<Open, Free, detail::kOneSideFile<Kind, SetSide>>();
}

// A loader family without side files: `Open` (void* from OpenArgs) and
// `Free` (void(Ctx*)).
template <auto Open, auto Free>
const FamilyOps* plain_loader_ops() {
  return family_table<Open, Free>();
}

// A loader family with several side files: `SetSide` is
// int32_t(Ctx*, SideFile, const char*), the session's 0 or -1 (-1 for a kind
// the family does not take).
template <auto Open, auto Free, auto SetSide>
const FamilyOps* side_files_loader_ops() {
  return family_table<Open, Free, detail::kSideFiles<SetSide>>();
}

// A separation family: its context and the one result slot the session keeps
// beside it, opened through `Defaults` and `Init` (`opens`) and freed with
// `ResultFree` and `Free`.
template <auto Defaults, auto Init, auto Free, auto ResultFree>
struct SeparatorHold {
  using Ctx = typename detail::EntryTraits<decltype(Free)>::Context;
  using Result = typename detail::EntryTraits<decltype(ResultFree)>::Context;
  Ctx* ctx = nullptr;
  Result* result = nullptr;

  static void* open(const OpenArgs& args) {
    Ctx* c = static_cast<Ctx*>(opens<Defaults, Init>(args));
    if (c == nullptr) return nullptr;
    return new SeparatorHold{c, nullptr};
  }
  static void close(SeparatorHold* h) {
    if (h == nullptr) return;
    ResultFree(h->result);
    Free(h->ctx);
    delete h;
  }
};
template <auto Defaults, auto Init, auto Free, auto ResultFree>
const FamilyOps* separator_ops() {
  using Hold = SeparatorHold<Defaults, Init, Free, ResultFree>;
  return family_table<&Hold::open, &Hold::close>();
}

// The table `Base` (a function giving a family's table) with one part of
// kind `Kind` offered to other families: `Open` (void* from OpenArgs) and
// `Free` (void(Part*)). Every other capability is Base's.
template <auto Base, PartKind Kind, auto Open, auto Free>
const FamilyOps* with_part() {
  using Part = typename detail::EntryTraits<decltype(Free)>::Context;
  static const FamilyOps kOps = [] {
    FamilyOps ops = *Base();
    ops.capability = [](Capability which) -> const void* {
      static const PartOps kParts = [] {
        PartOps p;
        p.open = [](PartKind kind, const OpenArgs& a) -> void* { return kind == Kind ? Open(a) : nullptr; };
        p.free = [](PartKind, void* part) { Free(static_cast<Part*>(part)); };
        return p;
      }();
      if (which == Capability::kParts) return &kParts;
      const FamilyOps* base = Base();
      return base->capability != nullptr ? base->capability(which) : nullptr;
    };
    return ops;
  }();
  return &kOps;
}

}  // namespace orvikasr::family::support
