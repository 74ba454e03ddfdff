// The application's one JSON layer: free-form values, a compact writer, a
// strict reader, and record mapping declared once per struct. Stored rows and
// files, the front-end command protocol, the worker protocol and the task
// parameters all go through it, so its output and its error texts are part of
// what peers and stored data already depend on.
//
// Writing (every path below writes the same way):
//   - compact: no white space anywhere;
//   - strings as UTF-8 as they are, escaping only `"` `\` and the control
//     characters (\b \t \n \f \r, and \u00xx with lowercase hex for the rest);
//     bytes that are not UTF-8 are written as U+FFFD, so the output always
//     reads back;
//   - integers in decimal;
//   - a double in the shortest text that reads back to the same double, always
//     with a fraction part or an exponent: 1.0, 12.0, 0.1, -0.0, 1e-7, 1e16,
//     1.5e300, 1.2345e-7. Plain decimals for 1e-5 <= |x| < 1e16, otherwise one
//     digit, an optional fraction, "e", an optional "-" and the exponent.
//   - a float (f32) in the shortest text for the float itself (0.55f writes
//     0.55, not 0.550000011920929), same shape, plain decimals for
//     1e-6 <= |x| < 1e13;
//   - NaN and the infinities as null;
//   - records: members in their declared order; free-form values (`Value`)
//     and std::map members: keys in ascending byte order.
//
// Reading from text is strict JSON (RFC 8259, at most 127 nested containers)
// and reports the first fault in text order, as "<reason> at line L column C":
// L is 1-based, C is the byte column of the last character consumed when the
// fault was found (0 when none on that line yet). Reasons are worded as
// serde_json words them, since peers and stored error texts expect that
// wording, for example
//   EOF while parsing a value · expected value · trailing characters ·
//   key must be a string · expected `,` or `}` · trailing comma ·
//   missing field `x` (at the record's closing brace) · duplicate field `x` ·
//   unknown field `x`, expected `a` or `b` · invalid type: string "abc",
//   expected u32 · invalid value: integer `-1`, expected u32 ·
//   invalid length 1, expected struct X with 2 elements ·
//   unknown variant `x`, expected `deep` or `light`.
// Reading from an already parsed `Value` (`from_value`) gives the same
// reasons without a position. Found values are described as: null,
// boolean `true`, integer `5`, floating point `1.5`, string "abc", sequence,
// map. Expected types are named: a boolean, u8..u64, i8..i64, f32, f64,
// a string, a sequence, a map, struct X.
//
// Free-form values: `Value` is nlohmann::json (objects keep keys in a
// std::map, so ascending byte order). This header only forward-declares it;
// include <nlohmann/json.hpp> where you use Value's members. Never dump it with
// nlohmann's own dump(): its float and escaping forms differ, and it throws on
// text that is not UTF-8; use to_string. The one exception is a document
// written indented for people to read, whose call carries the comment
// "indented for people"; tests/build_checks/check_json_dump.py (label
// `build`) lists every other dump() of lib/ and src/.
//
// Records. Declare the mapping once, next to the struct, in the struct's own
// namespace (members must be the struct's own, not a base class's):
//
//   struct WorkspaceIndexTaskParameters {
//     int32_t workspace_id = 0;
//     std::optional<std::string> relative_path;
//     bool lightweight = false;               // default when absent
//   };
//   BRELVO_JSON_RECORD(WorkspaceIndexTaskParameters,
//       json::field<&Self::workspace_id>("workspaceId"),
//       json::field<&Self::relative_path>("relativePath"),
//       json::field<&Self::lightweight>("lightweight").or_default());
//
//   std::string text = json::write_record(params);
//   Result<WorkspaceIndexTaskParameters> r = json::read_record<WorkspaceIndexTaskParameters>(text);
//
// Reading a record accepts an object (members in any order; unknown members
// skipped, repeated ones too, unless the record is declared with
// BRELVO_JSON_RECORD_STRICT; a repeated known member is "duplicate field") or
// an array holding the members in declared order (more elements than members:
// "trailing characters" in text, "invalid length N, expected fewer elements
// in array" from a Value). A member that is absent reads
// as: its declared default (`or_default()`: the value the default-constructed
// struct has), none for a std::optional member (object form only, as a
// positional array must then still hold it), else the "missing field" fault.
// A record type must be default-constructible.
//
// Field options (chain them):
//   .or_default()     absent on reading -> keep the default-initialised value
//   .alias("text")    a second name accepted on reading (both present ->
//                     "duplicate field" with the main name)
//   .skip_if_none()   std::optional member: left out when empty (else null)
//   .skip_if_empty()  string/container member: left out when empty
//                     (pair the skip rules with or_default() when the member
//                     may be absent on reading)
//   .skip_write()     never written, still read
//   .doc("text")      the member's documentation in the command
//                     descriptions; reading and writing ignore it
//   json::field<&Self::start, TimeCodec>("start")  a codec of your own for
//                     one member (see Codec below)
//
// The mapping is the record's one field list: the command descriptions and
// the front end's generated types read it too (types::describe_record): a
// member may be left out there when declared or_default() or with a skip
// rule, or optional and skip_write().
//
// Enumerations are written as the string of their variant; reading takes the
// string or {"variant":null}, and anything else in text is "expected value":
//   enum class ShotVisualAnalysisMode { Deep, Light };
//   BRELVO_JSON_ENUM(ShotVisualAnalysisMode,
//       {ShotVisualAnalysisMode::Deep, "deep"}, {ShotVisualAnalysisMode::Light, "light"});
//
// Supported member types: bool, every integer type (range-checked), float,
// double, std::string, Value, std::optional<T>, std::vector<T>,
// std::map<std::string, T>, declared records and enumerations, and any type
// with a Codec specialisation.
//
// Pitfall: `to_value(record)` gives a Value, whose objects sort their keys, so
// the declared member order is lost. Write records with write_record (or a
// Writer); when a record has to travel inside a value that is built by hand,
// use OrderedValue (`to_ordered_value`, `to_string(const OrderedValue&)`).
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"

namespace brelvo::json {

using Value = nlohmann::json;
using OrderedValue = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Free-form values

// Reads one JSON document; a key repeated in an object keeps its last value.
Result<Value> parse(std::string_view text);
// As parse, but a key repeated in an object is the fault "duplicate field `k`".
Result<Value> parse_strict(std::string_view text);

// Compact text of a value in the writing rules above.
std::string to_string(const Value& value);
std::string to_string(const OrderedValue& value);

// The number forms of the writing rules; "null" when not finite.
std::string format_f64(double value);
std::string format_f32(float value);
// True when `text` is a JSON number that reads as a double whose form in
// the writing rules is `text` itself.
bool is_written_f64(std::string_view text);

// ---------------------------------------------------------------------------
// Writer: appends one compact JSON value to a string, streaming. Commas and
// colons are placed by the writer; the caller only keeps the calls balanced.

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void null();
  void boolean(bool v);
  void i64(int64_t v);
  void u64(uint64_t v);
  void f64(double v);
  void f32(float v);
  void string(std::string_view v);
  void value(const Value& v);
  void value(const OrderedValue& v);
  // One value that is already written in these rules, copied as it is.
  void raw(std::string_view json);

  void begin_object();
  void key(std::string_view k);  // then exactly one value
  void end_object();
  void begin_array();
  void end_array();

  std::string& out() { return out_; }

 private:
  void before_value();

  std::string& out_;
  std::vector<bool> fresh_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

// ---------------------------------------------------------------------------
// Reading machinery shared by the codecs.

namespace detail {
class ReadCtx;
}

// One JSON value about to be read, either at the cursor of a text or a node of
// a parsed Value. A codec's read consumes it exactly once (through the other
// codecs) and returns false after a fault has been recorded.
struct Input {
  detail::ReadCtx* ctx;
  const Value* value;  // null while reading text

  // Records a fault of the codec's own (for example a value out of the range
  // the member allows), placed at the last character read. Returns false.
  bool fail(std::string message) const;
};

// Codec<T>: `static bool read(Input, T&)` and `static void write(Writer&, const T&)`.
// Specialise it for a type of your own, or hand a struct with the same two
// functions to json::field for one member. A codec that only changes writing
// can inherit reading: `struct TimeCodec : json::Codec<double> { static void
// write(json::Writer&, const double&); };`
template <class T>
struct Codec;

struct FieldInfo;
struct RecordInfo;
struct EnumInfo;

namespace detail {

bool read_bool(Input in, bool& out);
bool read_unsigned(Input in, uint64_t max, const char* expecting, uint64_t& out);
bool read_signed(Input in, int64_t min, int64_t max, const char* expecting, int64_t& out);
bool read_f64(Input in, double& out);
bool read_f32(Input in, float& out);
bool read_string(Input in, std::string& out);
bool read_json(Input in, Value& out);

enum class NullCheck { kNull, kValue, kFault };
// Consumes a JSON null if one comes next.
NullCheck take_null(Input in);

using ElementFn = bool (*)(Input element, void* container);
bool read_seq(Input in, void* container, ElementFn element);
using EntryFn = bool (*)(Input value, std::string&& key, void* container);
bool read_map(Input in, void* container, EntryFn entry);

bool read_record(Input in, const RecordInfo& info, void* record);
void write_record(Writer& w, const RecordInfo& info, const void* record);
// As write_record, the member named `member` written as `raw` (one value in
// the writing rules) in place of its own value.
void write_record_with(Writer& w, const RecordInfo& info, const void* record, std::string_view member,
                       std::string_view raw);
bool read_enum(Input in, const EnumInfo& info, int64_t& out);
void write_enum(Writer& w, const EnumInfo& info, int64_t value);

using ReadFn = bool (*)(Input in, void* out);
Status read_text(std::string_view text, ReadFn read, void* out);
Status read_value(const Value& value, ReadFn read, void* out);
Value parse_trusted(std::string_view text);
OrderedValue parse_trusted_ordered(std::string_view text);

template <class T>
bool read_into(Input in, void* out) {
  return Codec<T>::read(in, *static_cast<T*>(out));
}

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Owner = C;
  using Type = T;
};

template <class T>
constexpr const char* int_name() {
  if constexpr (std::is_signed_v<T>) {
    return sizeof(T) == 1 ? "i8" : sizeof(T) == 2 ? "i16" : sizeof(T) == 4 ? "i32" : "i64";
  } else {
    return sizeof(T) == 1 ? "u8" : sizeof(T) == 2 ? "u16" : sizeof(T) == 4 ? "u32" : "u64";
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Record and enumeration descriptions (built by the macros below).

inline constexpr uint8_t kFieldDefault = 1;      // absent -> keep default
inline constexpr uint8_t kFieldOptional = 2;     // std::optional: absent key -> none
inline constexpr uint8_t kFieldSkipWrite = 4;    // never written
inline constexpr uint8_t kFieldSkipIfEmpty = 8;  // left out when empty / none

struct FieldInfo {
  std::string_view name;
  std::string_view alias;  // second accepted name on reading, or empty
  uint8_t flags = 0;
  bool (*read)(Input in, void* record) = nullptr;
  void (*write)(Writer& w, const void* record) = nullptr;
  bool (*empty)(const void* record) = nullptr;
  void (*clear)(void* record) = nullptr;
};

struct RecordInfo {
  std::string_view name;  // "struct <name>" in reader texts
  std::vector<FieldInfo> fields;
  bool deny_unknown_fields = false;
};

struct EnumVariant {
  template <class E>
  requires std::is_enum_v<E> EnumVariant(E v, std::string_view n) : value(static_cast<int64_t>(v)), name(n) {}
  int64_t value;
  std::string_view name;
};

struct EnumInfo {
  std::string_view name;
  std::vector<EnumVariant> variants;  // declared order; the names are the JSON strings
};

// One member of a record: json::field<&Self::member>("jsonName").
template <auto Member, class FieldCodec = void>
class Field {
  using Owner = typename detail::MemberOf<decltype(Member)>::Owner;
  using Type = typename detail::MemberOf<decltype(Member)>::Type;
  using C = std::conditional_t<std::is_void_v<FieldCodec>, Codec<Type>, FieldCodec>;

 public:
  using MemberType = Type;
  using OwnCodec = FieldCodec;  // void: the member type's own codec

  constexpr explicit Field(std::string_view name) : name_(name) {}

  constexpr Field or_default() const { return with(kFieldDefault); }
  constexpr Field skip_write() const { return with(kFieldSkipWrite); }
  constexpr Field skip_if_none() const {
    static_assert(detail::kIsOptional<Type>, "skip_if_none() needs a std::optional member");
    return with(kFieldSkipIfEmpty);
  }
  constexpr Field skip_if_empty() const {
    static_assert(
        requires(const Type& t) { t.empty(); }, "skip_if_empty() needs a member with empty()");
    return with(kFieldSkipIfEmpty);
  }
  constexpr Field alias(std::string_view second) const {
    Field f = *this;
    f.alias_ = second;
    return f;
  }
  // The member's documentation in the command descriptions (plain lines
  // separated by "\n"); reading and writing ignore it.
  constexpr Field doc(std::string_view text) const {
    Field f = *this;
    f.doc_ = text;
    return f;
  }

  constexpr std::string_view name() const { return name_; }
  constexpr std::string_view documentation() const { return doc_; }
  constexpr uint8_t flags() const { return flags_; }

  operator FieldInfo() const {  // NOLINT: the record table lists fields directly
    FieldInfo f;
    f.name = name_;
    f.alias = alias_;
    f.flags = static_cast<uint8_t>(flags_ | (detail::kIsOptional<Type> ? kFieldOptional : 0));
    f.read = [](Input in, void* r) { return C::read(in, static_cast<Owner*>(r)->*Member); };
    f.write = [](Writer& w, const void* r) { C::write(w, static_cast<const Owner*>(r)->*Member); };
    f.empty = [](const void* r) -> bool {
      const Type& m = static_cast<const Owner*>(r)->*Member;
      if constexpr (detail::kIsOptional<Type>) {
        return !m.has_value();
      } else if constexpr (requires { m.empty(); }) {
        return m.empty();
      } else {
        return false;
      }
    };
    if constexpr (detail::kIsOptional<Type>) {
      f.clear = [](void* r) { (static_cast<Owner*>(r)->*Member).reset(); };
    }
    return f;
  }

 private:
  constexpr Field with(uint8_t flag) const {
    Field f = *this;
    f.flags_ = static_cast<uint8_t>(f.flags_ | flag);
    return f;
  }

  std::string_view name_;
  std::string_view alias_;
  std::string_view doc_;
  uint8_t flags_ = 0;
};

template <auto Member, class FieldCodec = void>
constexpr Field<Member, FieldCodec> field(std::string_view name) {
  return Field<Member, FieldCodec>(name);
}

namespace detail {
template <class... F>
std::vector<FieldInfo> field_infos(const std::tuple<F...>& fields) {
  return std::apply([](const F&... f) { return std::vector<FieldInfo>{FieldInfo(f)...}; }, fields);
}
}  // namespace detail

// Found by argument-dependent lookup in the record's own namespace.
template <class T>
concept JsonRecord = requires(const T* p) {
  { brelvo_json_record(p) } -> std::same_as<const RecordInfo&>;
};
// The typed field list of a declared record, one json::field per member in
// declared order: what the command descriptions derive a record's form from.
template <JsonRecord T>
constexpr auto json_fields() {
  return brelvo_json_fields(static_cast<const T*>(nullptr));
}
template <class T>
concept JsonEnum = std::is_enum_v<T> && requires(const T* p) {
  { brelvo_json_enum(p) } -> std::same_as<const EnumInfo&>;
};

}  // namespace brelvo::json

// Declares the JSON form of a record; `Self` names the record inside the list.
// Use it in the record's namespace with the record's unqualified name (the name
// appears in reader texts as "struct <name>").
#define BRELVO_JSON_RECORD(Type, ...) BRELVO_JSON_RECORD_IMPL(Type, false, __VA_ARGS__)
// The same, and a member that the record does not have is the fault
// "unknown field `x`, expected ...".
#define BRELVO_JSON_RECORD_STRICT(Type, ...) BRELVO_JSON_RECORD_IMPL(Type, true, __VA_ARGS__)
#define BRELVO_JSON_RECORD_IMPL(Type, strict, ...)                                                        \
  [[maybe_unused]] inline constexpr auto brelvo_json_fields(const Type*) {                                \
    using Self = Type;                                                                                    \
    return std::tuple{__VA_ARGS__};                                                                       \
  }                                                                                                       \
  [[maybe_unused]] inline const ::brelvo::json::RecordInfo& brelvo_json_record(const Type* p) {           \
    static const ::brelvo::json::RecordInfo info{#Type, ::brelvo::json::detail::field_infos(brelvo_json_fields(p)), \
                                                 strict};                                                 \
    return info;                                                                                          \
  }

// Declares the string names of an enumeration's values, in declared order.
#define BRELVO_JSON_ENUM(Type, ...)                                                       \
  [[maybe_unused]] inline const ::brelvo::json::EnumInfo& brelvo_json_enum(const Type*) { \
    static const ::brelvo::json::EnumInfo info{#Type, {__VA_ARGS__}};                     \
    return info;                                                                          \
  }

namespace brelvo::json {

// ---------------------------------------------------------------------------
// Codecs of the supported types.

template <>
struct Codec<bool> {
  static bool read(Input in, bool& v) { return detail::read_bool(in, v); }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
         sizeof(T) <= 8) struct Codec<T> {
  static bool read(Input in, T& v) {
    if constexpr (std::is_signed_v<T>) {
      int64_t x = 0;
      if (!detail::read_signed(in, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), detail::int_name<T>(),
                               x)) {
        return false;
      }
      v = static_cast<T>(x);
    } else {
      uint64_t x = 0;
      if (!detail::read_unsigned(in, std::numeric_limits<T>::max(), detail::int_name<T>(), x)) {
        return false;
      }
      v = static_cast<T>(x);
    }
    return true;
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.i64(v);
    } else {
      w.u64(v);
    }
  }
};

template <>
struct Codec<double> {
  static bool read(Input in, double& v) { return detail::read_f64(in, v); }
  static void write(Writer& w, double v) { w.f64(v); }
};

template <>
struct Codec<float> {
  static bool read(Input in, float& v) { return detail::read_f32(in, v); }
  static void write(Writer& w, float v) { w.f32(v); }
};

template <>
struct Codec<std::string> {
  static bool read(Input in, std::string& v) { return detail::read_string(in, v); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<Value> {
  static bool read(Input in, Value& v) { return detail::read_json(in, v); }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(Input in, std::optional<T>& v) {
    switch (detail::take_null(in)) {
      case detail::NullCheck::kNull:
        v.reset();
        return true;
      case detail::NullCheck::kFault:
        return false;
      case detail::NullCheck::kValue:
        break;
    }
    T t{};
    if (!Codec<T>::read(in, t)) return false;
    v = std::move(t);
    return true;
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static bool read(Input in, std::vector<T>& v) {
    v.clear();
    return detail::read_seq(in, &v, [](Input e, void* c) {
      auto& vec = *static_cast<std::vector<T>*>(c);
      vec.emplace_back();
      return Codec<T>::read(e, vec.back());
    });
  }
  static void write(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

// A pair is a two-element array (the tuple of the command descriptions).
template <class A, class B>
struct Codec<std::pair<A, B>> {
  static bool read(Input in, std::pair<A, B>& v) {
    struct Reading {
      std::pair<A, B>* out;
      int count = 0;
    } reading{&v};
    const bool ok = detail::read_seq(in, &reading, [](Input e, void* c) {
      auto& r = *static_cast<Reading*>(c);
      const int at = r.count++;
      if (at == 0) return Codec<A>::read(e, r.out->first);
      if (at == 1) return Codec<B>::read(e, r.out->second);
      return false;
    });
    return ok && reading.count == 2;
  }
  static void write(Writer& w, const std::pair<A, B>& v) {
    w.begin_array();
    Codec<A>::write(w, v.first);
    Codec<B>::write(w, v.second);
    w.end_array();
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static bool read(Input in, std::map<std::string, T>& v) {
    v.clear();
    return detail::read_map(in, &v, [](Input e, std::string&& key, void* c) {
      T t{};
      if (!Codec<T>::read(e, t)) return false;
      (*static_cast<std::map<std::string, T>*>(c)).insert_or_assign(std::move(key), std::move(t));
      return true;
    });
  }
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
};

template <JsonRecord T>
struct Codec<T> {
  static bool read(Input in, T& v) {
    T fresh{};
    if (!detail::read_record(in, brelvo_json_record(static_cast<const T*>(nullptr)), &fresh)) {
      return false;
    }
    v = std::move(fresh);
    return true;
  }
  static void write(Writer& w, const T& v) {
    detail::write_record(w, brelvo_json_record(static_cast<const T*>(nullptr)), &v);
  }
};

template <JsonEnum T>
struct Codec<T> {
  static bool read(Input in, T& v) {
    int64_t x = 0;
    if (!detail::read_enum(in, brelvo_json_enum(static_cast<const T*>(nullptr)), x)) return false;
    v = static_cast<T>(x);
    return true;
  }
  // A value outside the declared variants is written as null.
  static void write(Writer& w, T v) {
    detail::write_enum(w, brelvo_json_enum(static_cast<const T*>(nullptr)), static_cast<int64_t>(v));
  }
};

// The JSON text of a T, written already (for a reader that serves stored
// text without reading and writing it again). Its codec writes the text as
// it is; reading one reads a T and keeps its text.
template <class T>
struct Prewritten {
  std::string json;
};

template <class T>
struct Codec<Prewritten<T>> {
  static bool read(Input in, Prewritten<T>& v) {
    T t{};
    if (!Codec<T>::read(in, t)) return false;
    v.json.clear();
    Writer w(v.json);
    Codec<T>::write(w, t);
    return true;
  }
  static void write(Writer& w, const Prewritten<T>& v) { w.raw(v.json); }
};

// A record as write_record writes it, with the member named `member`
// written as `raw`.
template <JsonRecord T>
void write_record_with(Writer& w, const T& v, std::string_view member, std::string_view raw) {
  detail::write_record_with(w, brelvo_json_record(static_cast<const T*>(nullptr)), &v, member, raw);
}

// ---------------------------------------------------------------------------
// Entry points. They take any type with a codec: records, enumerations,
// vectors and maps of them, optionals, numbers, strings.

// Compact text of a record (members in declared order).
template <class T>
std::string write_record(const T& v) {
  std::string out;
  Writer w(out);
  Codec<T>::write(w, v);
  return out;
}

// Reads one document; white space may follow it, nothing else. Faults carry
// " at line L column C".
template <class T>
Result<T> read_record(std::string_view text) {
  T out{};
  if (Status st = detail::read_text(text, &detail::read_into<T>, &out); !st) {
    return std::move(st).take_error();
  }
  return Result<T>(std::move(out));
}

// Reads an already parsed value (for example a command argument); faults
// carry no position. Objects are visited in ascending key order.
template <class T>
Result<T> from_value(const Value& value) {
  T out{};
  if (Status st = detail::read_value(value, &detail::read_into<T>, &out); !st) {
    return std::move(st).take_error();
  }
  return Result<T>(std::move(out));
}

// A record as a free-form value. Its objects sort their keys: see the pitfall
// above. Needs <nlohmann/json.hpp> where it is used.
template <class T, class J = Value>
J to_value(const T& v) {
  return detail::parse_trusted(write_record(v));
}

// A record as a value that keeps the declared member order.
template <class T, class J = OrderedValue>
J to_ordered_value(const T& v) {
  return detail::parse_trusted_ordered(write_record(v));
}

}  // namespace brelvo::json
