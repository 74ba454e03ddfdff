// The vocabulary in which commands and the types they exchange are described
// to the front end, whose typed command bindings are generated from these
// descriptions: primitives, lists, optionals, tuples (the empty tuple is
// `unit`, JSON null), maps, references to named types, and the record and
// enumeration forms that named types are built from.
//
// Descriptions are immutable values. Inner descriptions are shared
// (`TypeBox`), so copying one is cheap and never deep.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace brelvo::types {

// The primitive kinds, in this order.
enum class Primitive {
  i8,
  i16,
  i32,
  i64,
  i128,
  isize,
  u8,
  u16,
  u32,
  u64,
  u128,
  usize,
  f32,
  f64,
  boolean,
  character,
  string,
};

// "deprecated" without text (`note` empty), or with a note and a
// since-version (empty when none). Carried by the model; nothing in the
// application is deprecated.
struct Deprecation {
  std::string note;
  std::string since;
};

// The key of the named type collection and the identity every reference
// carries. Ordered by name bytes (a prefix first), then by id.
struct TypeIdentity {
  std::string name;
  uint64_t id = 0;

  friend bool operator==(const TypeIdentity&, const TypeIdentity&) = default;
  friend std::strong_ordering operator<=>(const TypeIdentity& a, const TypeIdentity& b) {
    if (auto c = a.name.compare(b.name); c != 0)
      return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.id <=> b.id;
  }
};

struct TypeDescription;
using TypeBox = std::shared_ptr<const TypeDescription>;

struct PrimitiveType {
  Primitive kind;
};
struct ListType {
  TypeBox element;
};
struct OptionalType {
  TypeBox inner;
};
struct TupleType {
  std::vector<TypeDescription> elements;  // empty: unit
};
struct MapType {
  TypeBox key;
  TypeBox value;
};
struct ReferenceType {
  std::string name;
  TypeIdentity identity;
  std::vector<TypeDescription> generics;
};

struct FieldDescription {
  bool may_be_omitted = false;  // the member may be absent from the JSON object
  std::string documentation;
  std::optional<Deprecation> deprecation;
  TypeBox type;
};

using NamedFields = std::vector<std::pair<std::string, FieldDescription>>;

struct RecordType {
  std::string name;
  std::optional<TypeIdentity> identity;
  std::vector<std::string> generics;
  NamedFields fields;  // declaration order; names are the JSON member names
};

struct VariantDescription {
  enum class Shape { kNone, kUnnamed, kNamed };
  std::string documentation;
  std::optional<Deprecation> deprecation;
  Shape shape = Shape::kNone;
  std::vector<FieldDescription> unnamed;  // kUnnamed
  NamedFields named;                      // kNamed
};

// How an enumeration value is written in JSON: a variant without fields as
// the string of its name (external), an object whose `tag` member names the
// variant beside its fields (internal), or the variant's content alone
// (untagged).
struct Representation {
  enum class Kind { kExternal, kInternal, kUntagged };
  Kind kind = Kind::kExternal;
  std::string tag;  // kInternal
};

struct EnumType {
  std::string name;
  std::optional<TypeIdentity> identity;  // absent for an inline enumeration
  Representation representation;
  std::vector<std::string> generics;
  std::vector<std::pair<std::string, VariantDescription>> variants;  // declaration order
};

struct TypeDescription {
  std::variant<PrimitiveType, ListType, OptionalType, TupleType, MapType, ReferenceType, RecordType, EnumType> form;
};

TypeDescription primitive(Primitive kind);
TypeDescription list_of(TypeDescription element);
TypeDescription optional_of(TypeDescription inner);
TypeDescription tuple_of(std::vector<TypeDescription> elements);
TypeDescription unit();
TypeDescription map_of(TypeDescription key, TypeDescription value);
TypeBox box(TypeDescription d);

// A field whose type is `type`, no documentation.
FieldDescription field_of(TypeDescription type, bool may_be_omitted = false, std::string documentation = {});

// Documentation as stored: the lines of `text` (split at "\n") each keep one
// leading blank, as a comment's text does after its marker; an empty line
// stays empty. "A\n\nB" -> " A\n\n B".
std::string documentation_text(std::string_view text);

}  // namespace brelvo::types
