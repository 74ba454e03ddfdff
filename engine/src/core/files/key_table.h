// The key table of the recognisers, and of the synthesis, codec and vocoder
// loaders whose keys are read by the engine core's tolerant getters alone
// (the loader frame's key table is the one with stored types): one row per
// hyper-parameter, the member it fills and the range the graphs support. `read` fills every
// member the file holds (a missing key, or one of another type, keeps the
// member's default: core_gguf::kv_u32 and its siblings, signed members read
// from any integer width too, at their full width; text members too); a
// value that does not fit its member reads as one that every range refuses
// (all ones, or int32's lowest), never as its low bits; `check` checks every
// row and prints one line per refused value, "<tag>: <key> = <v> is outside
// the supported range lo .. hi" (core_gguf::check_range and
// check_float_range), so that a file is refused with every key it breaks
// named, before anything is sized by them. Key names are texts, so that a
// table shared by several families can put each family's prefix in front.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/files/gguf_loader.h"

struct gguf_context;

namespace orvikasr::core_keys {

// The supported values of one key: an integer range whose upper end may be
// another member's value, a token id below another member's value, a float
// range (`lo` excluded unless `lo_inclusive`, `hi` excluded), or anything (a
// float row is finite all the same).
template <typename C>
struct Bounds {
  enum class Kind : uint8_t { kAny, kInts, kFloats, kFinite, kBelow };
  Kind kind = Kind::kAny;
  uint64_t lo = 0, hi = 0;
  uint32_t C::*hi_member = nullptr;  // when set, the upper end is this member's value
  // kBelow: 0 <= v < this member's value (one of the two), named in the refusal.
  uint32_t C::*below_u = nullptr;
  int32_t C::*below_i = nullptr;
  const char* below_name = "";
  float flo = 0.0f, fhi = 0.0f;
  bool lo_inclusive = false;
};

template <typename C>
struct Key {
  std::string name;
  std::variant<uint32_t C::*, int32_t C::*, float C::*, bool C::*, std::string C::*> member;
  Bounds<C> bounds = {};
};

// Row helpers: ints(1, 1024), up_to(1, &C::d_model), below(&C::n_vocab,
// "x.vocab_size"), floats(0, false, 1), finite().
template <typename C>
Bounds<C> ints(uint64_t lo, uint64_t hi) {
  Bounds<C> b;
  b.kind = Bounds<C>::Kind::kInts;
  b.lo = lo;
  b.hi = hi;
  return b;
}
template <typename C>
Bounds<C> up_to(uint64_t lo, uint32_t C::*hi) {
  Bounds<C> b = ints<C>(lo, 0);
  b.hi_member = hi;
  return b;
}
// A token id below the vocabulary's size, the (uint32 or int32) member `n`
// that `name` reads.
template <typename C, typename M>
Bounds<C> below(M C::*n, const char* name) {
  static_assert(std::is_same_v<M, uint32_t> || std::is_same_v<M, int32_t>);
  Bounds<C> b;
  b.kind = Bounds<C>::Kind::kBelow;
  if constexpr (std::is_same_v<M, uint32_t>) {
    b.below_u = n;
  } else {
    b.below_i = n;
  }
  b.below_name = name;
  return b;
}
template <typename C>
Bounds<C> floats(float lo, bool lo_inclusive, float hi) {
  Bounds<C> b;
  b.kind = Bounds<C>::Kind::kFloats;
  b.flo = lo;
  b.lo_inclusive = lo_inclusive;
  b.fhi = hi;
  return b;
}
template <typename C>
Bounds<C> finite() {
  Bounds<C> b;
  b.kind = Bounds<C>::Kind::kFinite;
  return b;
}

template <typename C>
void read(const gguf_context* g, const std::vector<Key<C>>& keys, C& c) {
  for (const Key<C>& k : keys) {
    std::visit(
        [&](auto member) {
          auto& field = c.*member;
          using T = std::decay_t<decltype(field)>;
          if constexpr (std::is_same_v<T, uint32_t>) {
            field = core_gguf::kv_u32(g, k.name.c_str(), field);
          } else if constexpr (std::is_same_v<T, int32_t>) {
            // Any integer width, taken whole: a value past int32 reads as its
            // lowest value, which every range refuses.
            long double v = 0;
            if (core_gguf::kv_integer(g, k.name.c_str(), v)) {
              field = static_cast<int32_t>(
                  core_gguf::narrow_integer(v, INT32_MIN, INT32_MAX, INT32_MIN, k.name.c_str(), "int32", nullptr));
            }
          } else if constexpr (std::is_same_v<T, float>) {
            field = core_gguf::kv_f32(g, k.name.c_str(), field);
          } else if constexpr (std::is_same_v<T, std::string>) {
            field = core_gguf::kv_str(g, k.name.c_str(), field.c_str());
          } else {
            field = core_gguf::kv_bool(g, k.name.c_str(), field);
          }
        },
        k.member);
  }
}

// Gives the row named `name` the bounds `b`: a family narrowing a shared
// table. A name the table does not hold changes nothing.
template <typename C>
void narrow(std::vector<Key<C>>& keys, const std::string& name, const Bounds<C>& b) {
  for (Key<C>& k : keys) {
    if (k.name == name) k.bounds = b;
  }
}

// With `every` false the check stops at the first refused row (one line).
template <typename C>
bool check(const std::vector<Key<C>>& keys, const C& c, const char* tag, bool every = true) {
  bool ok = true;
  for (const Key<C>& k : keys) {
    if (!ok && !every) break;
    const Bounds<C>& b = k.bounds;
    std::visit(
        [&](auto member) {
          const auto v = c.*member;
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, float>) {
            if (b.kind == Bounds<C>::Kind::kFloats) {
              ok = core_gguf::check_float_range(tag, k.name.c_str(), v, b.flo, b.lo_inclusive, b.fhi) && ok;
            } else if (!std::isfinite(v)) {  // a float row without a range is still a finite number
              std::fprintf(stderr, "%s: %s is not finite\n", tag, k.name.c_str());
              ok = false;
            }
          } else if constexpr (!std::is_same_v<T, bool> && !std::is_same_v<T, std::string>) {
            if (b.kind == Bounds<C>::Kind::kInts) {
              const uint64_t hi = b.hi_member != nullptr ? c.*(b.hi_member) : b.hi;
              ok = core_gguf::check_range(tag, k.name.c_str(), static_cast<uint64_t>(v), b.lo, hi) && ok;
            } else if (b.kind == Bounds<C>::Kind::kBelow) {
              // A token id: 0 .. the vocabulary's size - 1.
              const int64_t n = b.below_u != nullptr ? int64_t{c.*(b.below_u)} : int64_t{c.*(b.below_i)};
              if (static_cast<int64_t>(v) < 0 || static_cast<int64_t>(v) >= n) {
                std::fprintf(stderr, "%s: %s = %lld is not below %s = %lld\n", tag, k.name.c_str(),
                             static_cast<long long>(v), b.below_name, static_cast<long long>(n));
                ok = false;
              }
            }
          }
        },
        k.member);
  }
  return ok;
}

}  // namespace orvikasr::core_keys
