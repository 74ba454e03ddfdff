// The family operations of a loader family (a synthesis model, codec or
// vocoder loader whose context takes one side file): the open with the
// session's fields copied into the family's parameter record, the free and
// the side-file setter, instantiated once per family from its C entry points.
//
//   void* open(const OpenArgs& a) {
//     auto p = moss_tts_context_default_params();
//     support::apply_open_args(a, p);
//     return moss_tts_init_from_file(a.model_path, p);
//   }
//   int32_t set_codec(moss_tts_context* c, const char* path) { ... 0 or -1 ... }
//   d.builtin = support::loader_ops<open, moss_tts_free, SideFile::kCodec, set_codec>;
#pragma once

#include <cstdint>

#include "families/family.h"

namespace orvikasr::family::support {

// The session's open fields into the record, for the fields the record has.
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

namespace detail {
template <typename F>
struct ContextOf;
template <typename C>
struct ContextOf<void (*)(C*)> {
  using type = C;
};
}  // namespace detail

// `Open` (void* from OpenArgs), `Free` (void(Ctx*)) and `SetSide`
// (int32_t(Ctx*, const char*), the session's 0 or -1) for the side file `Kind`.
template <auto Open, auto Free, SideFile Kind, auto SetSide>
const FamilyOps* loader_ops() {
  using Ctx = typename detail::ContextOf<decltype(Free)>::type;
  static const FamilyOps kOps = [] {
    FamilyOps ops;
    ops.open = Open;
    ops.free = [](void* ctx) { Free(static_cast<Ctx*>(ctx)); };
    ops.capability = [](Capability which) -> const void* {
      static const SetupOps kSetup = [] {
        SetupOps s;
        s.set_side_file = [](void* ctx, SideFile kind, const char* path) -> int32_t {
          return kind == Kind ? SetSide(static_cast<Ctx*>(ctx), path) : -1;
        };
        return s;
      }();
      return which == Capability::kSetup ? &kSetup : nullptr;
    };
    return ops;
  }();
  return &kOps;
}

}  // namespace orvikasr::family::support

namespace orvikasr::family::support {

// A loader family without side files: `Open` (void* from OpenArgs) and
// `Free` (void(Ctx*)).
template <auto Open, auto Free>
const FamilyOps* plain_loader_ops() {
  using Ctx = typename detail::ContextOf<decltype(Free)>::type;
  static const FamilyOps kOps = [] {
    FamilyOps ops;
    ops.open = Open;
    ops.free = [](void* ctx) { Free(static_cast<Ctx*>(ctx)); };
    return ops;
  }();
  return &kOps;
}

}  // namespace orvikasr::family::support

namespace orvikasr::family::support {

// A loader family with several side files: `SetSide` is
// int32_t(Ctx*, SideFile, const char*), the session's 0 or -1 (-1 for a kind
// the family does not take).
template <auto Open, auto Free, auto SetSide>
const FamilyOps* side_files_loader_ops() {
  using Ctx = typename detail::ContextOf<decltype(Free)>::type;
  static const FamilyOps kOps = [] {
    FamilyOps ops;
    ops.open = Open;
    ops.free = [](void* ctx) { Free(static_cast<Ctx*>(ctx)); };
    ops.capability = [](Capability which) -> const void* {
      static const SetupOps kSetup = [] {
        SetupOps s;
        s.set_side_file = [](void* ctx, SideFile kind, const char* path) -> int32_t {
          return SetSide(static_cast<Ctx*>(ctx), kind, path);
        };
        return s;
      }();
      return which == Capability::kSetup ? &kSetup : nullptr;
    };
    return ops;
  }();
  return &kOps;
}

}  // namespace orvikasr::family::support

namespace orvikasr::family::support {

// The table `Base` (a function giving a family's table) with one part of
// kind `Kind` offered to other families: `Open` (void* from OpenArgs) and
// `Free` (void(Part*)). Every other capability is Base's.
template <auto Base, PartKind Kind, auto Open, auto Free>
const FamilyOps* with_part() {
  using Part = typename detail::ContextOf<decltype(Free)>::type;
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
