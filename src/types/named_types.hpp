// Named types: every record and enumeration that crosses the command
// boundary is described once, in the collection, and mentioned everywhere
// else by a reference (name and identity).
//
// A type becomes a named type by declaring its fixed information next to it,
// in its own namespace, with its description function. A record with a JSON
// mapping takes its form from that mapping, its one field list
// (`describe_record`); any other type has a function written by its owner,
// declared before the macro and defined after (in the header's source file,
// say): the describers need the type to be named already.
//
//   // header
//   BRELVO_NAMED_TYPE(WorkspaceTreeNode, types::describe_record<WorkspaceTreeNode>);
//   BRELVO_NAMED_TYPE(AppPreferences, types::describe_record<AppPreferences>, "First line.\nSecond line.");
//   types::TypeDescription describe_export_mode(types::NamedTypeCollection& c);
//   BRELVO_NAMED_TYPE(ExportMode, describe_export_mode);
//
//   // source
//   types::TypeDescription describe_export_mode(types::NamedTypeCollection& c) {
//     return types::EnumDescriber<ExportMode>(c, types::Representation{})
//         .variant("highlight")
//         .variant("delete")
//         .done();
//   }
//
// `describe<T>(collection)` then describes any C++ type made of primitives,
// std::string, std::optional, std::vector, std::map<std::string, T>,
// std::pair/std::tuple, json::Value (the named type `JsonValue`) and named
// types. The first reference to a named type builds and stores its entry,
// after the entries of every named type its description mentions (depth
// first, in field order); a type mentioned inside its own description finds
// the placeholder of its pending entry and is only referenced, so every
// description is built exactly once.
//
// The collection is used by one thread at a time (start-up); it takes no lock.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "types/type_description.hpp"

namespace brelvo::types {

class NamedTypeCollection;

using DescribeInlineFn = TypeDescription (*)(NamedTypeCollection&);

// The fixed information of one named type.
struct NamedTypeInfo {
  TypeIdentity identity;
  std::string location;       // "<declaring file without extension>:<line>:<column>"
  std::string documentation;  // stored form (see documentation_text)
  DescribeInlineFn describe_inline = nullptr;
};

// Builds a type's fixed information. The id is derived from the name and the
// declaring file, so it is fixed by the build and distinct per type; the
// location is the declaring file relative to the source tree.
NamedTypeInfo make_named_type_info(std::string_view name, std::string_view documentation, DescribeInlineFn describe,
                                   const std::source_location& where);

struct NamedTypeEntry {
  std::string name;
  std::string documentation;
  std::optional<Deprecation> deprecation;
  TypeIdentity identity;
  std::string location;
  TypeDescription description;
};

class NamedTypeCollection {
 public:
  using Map = std::map<TypeIdentity, std::optional<NamedTypeEntry>>;

  NamedTypeCollection() = default;

  struct Lookup {
    bool present = false;                   // a key equal to the identity, placeholder or finished
    const NamedTypeEntry* entry = nullptr;  // set once the registration has finished
  };
  Lookup find(const TypeIdentity& identity) const;

  // Iterated by key: name bytes, then id.
  const Map& entries() const { return map_; }
  size_t size() const { return map_.size(); }

 private:
  friend TypeDescription reference_named_type(NamedTypeCollection&, const NamedTypeInfo&, const ReferenceType&);
  Map map_;
};

// Registers the type on its first reference (see above) and returns the
// reference form holding `reference` unchanged.
TypeDescription reference_named_type(NamedTypeCollection& collection, const NamedTypeInfo& info,
                                     const ReferenceType& reference);
// The same with the type's own reference (its name and identity, no
// generic arguments), which is what every caller passes.
TypeDescription reference_named_type(NamedTypeCollection& collection, const NamedTypeInfo& info);

// `JsonValue`, the named type of any free-form JSON value: an untagged
// enumeration Null | Bool(bool) | Number(f64 | i64 | u64) | String(string) |
// Array(list<JsonValue>) | Object(map<string, JsonValue>).
const NamedTypeInfo& json_value_type_info();

// ---------------------------------------------------------------------------
// Describing C++ types.

template <class T>
concept NamedType = requires(const T* p) {
  { brelvo_named_type(p) } -> std::same_as<const NamedTypeInfo&>;
};

template <NamedType T>
const NamedTypeInfo& named_type_info() {
  return brelvo_named_type(static_cast<const T*>(nullptr));
}

template <class T>
struct Describe;

template <class T>
TypeDescription describe(NamedTypeCollection& c) {
  return Describe<std::remove_cvref_t<T>>::get(c);
}

template <>
struct Describe<void> {
  static TypeDescription get(NamedTypeCollection&) { return unit(); }
};
template <>
struct Describe<bool> {
  static TypeDescription get(NamedTypeCollection&) { return primitive(Primitive::boolean); }
};
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) struct Describe<T> {
  static TypeDescription get(NamedTypeCollection&) {
    constexpr bool s = std::is_signed_v<T>;
    constexpr Primitive p = sizeof(T) == 1   ? (s ? Primitive::i8 : Primitive::u8)
                            : sizeof(T) == 2 ? (s ? Primitive::i16 : Primitive::u16)
                            : sizeof(T) == 4 ? (s ? Primitive::i32 : Primitive::u32)
                                             : (s ? Primitive::i64 : Primitive::u64);
    return primitive(p);
  }
};
template <>
struct Describe<char> {
  static TypeDescription get(NamedTypeCollection&) { return primitive(Primitive::character); }
};
template <>
struct Describe<float> {
  static TypeDescription get(NamedTypeCollection&) { return primitive(Primitive::f32); }
};
template <>
struct Describe<double> {
  static TypeDescription get(NamedTypeCollection&) { return primitive(Primitive::f64); }
};
template <>
struct Describe<std::string> {
  static TypeDescription get(NamedTypeCollection&) { return primitive(Primitive::string); }
};
template <>
struct Describe<json::Value> {
  static TypeDescription get(NamedTypeCollection& c) { return reference_named_type(c, json_value_type_info()); }
};
// Text written already is described as the value it holds.
template <class T>
struct Describe<json::Prewritten<T>> {
  static TypeDescription get(NamedTypeCollection& c) { return describe<T>(c); }
};
template <class T>
struct Describe<std::optional<T>> {
  static TypeDescription get(NamedTypeCollection& c) { return optional_of(describe<T>(c)); }
};
template <class T>
struct Describe<std::vector<T>> {
  static TypeDescription get(NamedTypeCollection& c) { return list_of(describe<T>(c)); }
};
template <class T>
struct Describe<std::map<std::string, T>> {
  static TypeDescription get(NamedTypeCollection& c) { return map_of(describe<std::string>(c), describe<T>(c)); }
};
template <class A, class B>
struct Describe<std::pair<A, B>> {
  static TypeDescription get(NamedTypeCollection& c) {
    std::vector<TypeDescription> e;
    e.push_back(describe<A>(c));
    e.push_back(describe<B>(c));
    return tuple_of(std::move(e));
  }
};
template <class... Ts>
struct Describe<std::tuple<Ts...>> {
  static TypeDescription get(NamedTypeCollection& c) {
    std::vector<TypeDescription> e;
    (e.push_back(describe<Ts>(c)), ...);
    return tuple_of(std::move(e));
  }
};
template <NamedType T>
struct Describe<T> {
  static TypeDescription get(NamedTypeCollection& c) { return reference_named_type(c, named_type_info<T>()); }
};

// Builds the record form of a named record, fields in the order added.
template <NamedType T>
class RecordDescriber {
 public:
  explicit RecordDescriber(NamedTypeCollection& c) : c_(c) {
    const NamedTypeInfo& info = named_type_info<T>();
    record_.name = info.identity.name;
    record_.identity = info.identity;
  }

  // A member described by its C++ type.
  template <auto Member>
  RecordDescriber& field(std::string_view json_name, bool may_be_omitted = false, std::string_view documentation = {}) {
    using M = typename json::detail::MemberOf<decltype(Member)>::Type;
    return field_typed(json_name, describe<M>(c_), may_be_omitted, documentation);
  }
  // A member whose JSON form is not the one of its C++ type.
  RecordDescriber& field_typed(std::string_view json_name, TypeDescription type, bool may_be_omitted = false,
                               std::string_view documentation = {}) {
    record_.fields.emplace_back(std::string(json_name),
                                field_of(std::move(type), may_be_omitted, documentation_text(documentation)));
    return *this;
  }
  NamedTypeCollection& collection() { return c_; }
  TypeDescription done() { return {std::move(record_)}; }

 private:
  NamedTypeCollection& c_;
  RecordType record_;
};

// The JSON form a field of a record mapping takes: its member's, or the one
// its own codec names with `using Described = T;`.
template <class F>
TypeDescription describe_json_field(NamedTypeCollection& c) {
  if constexpr (std::is_void_v<typename F::OwnCodec>) {
    return describe<typename F::MemberType>(c);
  } else {
    static_assert(requires { typename F::OwnCodec::Described; },
                  "a field with a codec of its own names the form it writes: using Described = T;");
    return describe<typename F::OwnCodec::Described>(c);
  }
}

// Whether the front end may leave a member out: one read as its default when
// absent, one that writing leaves out when empty, and an optional one that
// is only ever read.
template <class F>
constexpr bool json_field_may_be_omitted(std::uint8_t flags) {
  if ((flags & (json::kFieldDefault | json::kFieldSkipIfEmpty)) != 0) return true;
  return (flags & json::kFieldSkipWrite) != 0 && json::detail::kIsOptional<typename F::MemberType>;
}

// The record form of a named record from its JSON mapping (BRELVO_JSON_RECORD),
// the record's one field list: each member under its JSON name, in declared
// order, with its documentation, each marked as the front end may leave it
// out (json_field_may_be_omitted). Name it as
// the type's description: BRELVO_NAMED_TYPE(T, types::describe_record<T>).
template <NamedType T>
requires json::JsonRecord<T> TypeDescription describe_record(NamedTypeCollection& c) {
  RecordDescriber<T> d(c);
  std::apply(
      [&](const auto&... f) {
        (d.field_typed(f.name(), describe_json_field<std::remove_cvref_t<decltype(f)>>(c),
                       json_field_may_be_omitted<std::remove_cvref_t<decltype(f)>>(f.flags()), f.documentation()),
         ...);
      },
      json::json_fields<T>());
  return d.done();
}

// Builds the enumeration form of a named enumeration, variants in the order
// added.
template <NamedType T>
class EnumDescriber {
 public:
  EnumDescriber(NamedTypeCollection& c, Representation representation) : c_(c) {
    const NamedTypeInfo& info = named_type_info<T>();
    enum_.name = info.identity.name;
    enum_.identity = info.identity;
    enum_.representation = std::move(representation);
  }

  EnumDescriber& variant(std::string_view name, std::string_view documentation = {}) {
    VariantDescription v;
    v.documentation = documentation_text(documentation);
    enum_.variants.emplace_back(std::string(name), std::move(v));
    return *this;
  }
  EnumDescriber& variant_named(std::string_view name, NamedFields fields, std::string_view documentation = {}) {
    VariantDescription v;
    v.documentation = documentation_text(documentation);
    v.shape = VariantDescription::Shape::kNamed;
    v.named = std::move(fields);
    enum_.variants.emplace_back(std::string(name), std::move(v));
    return *this;
  }
  EnumDescriber& variant_unnamed(std::string_view name, std::vector<FieldDescription> fields,
                                 std::string_view documentation = {}) {
    VariantDescription v;
    v.documentation = documentation_text(documentation);
    v.shape = VariantDescription::Shape::kUnnamed;
    v.unnamed = std::move(fields);
    enum_.variants.emplace_back(std::string(name), std::move(v));
    return *this;
  }
  NamedTypeCollection& collection() { return c_; }
  TypeDescription done() { return {std::move(enum_)}; }

 private:
  NamedTypeCollection& c_;
  EnumType enum_;
};

}  // namespace brelvo::types

// Declares the fixed information of a named type, in the type's own
// namespace. The optional third argument is its documentation (a string
// literal; lines separated by "\n").
#define BRELVO_NAMED_TYPE(Type, describe_fn, ...)                                                \
  [[maybe_unused]] inline const ::brelvo::types::NamedTypeInfo& brelvo_named_type(const Type*) { \
    static const ::brelvo::types::NamedTypeInfo info = ::brelvo::types::make_named_type_info(    \
        #Type, std::string_view{"" __VA_ARGS__}, &describe_fn, std::source_location::current()); \
    return info;                                                                                 \
  }
