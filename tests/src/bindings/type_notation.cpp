/*
 * Turns a type description into a short text by visiting the variant in its form. Lists,
 * optionals, tuples and maps call notation() again for the types they hold, so an optional list of
 * strings reads optional<list<string>>, while references, records and enums end the descent with
 * their name.
 */
#include "type_notation.hpp"

#include <variant>

namespace brelvo::types::testing {
namespace {

const char* primitive_name(Primitive p) {
  switch (p) {
    case Primitive::i8:
      return "i8";
    case Primitive::i16:
      return "i16";
    case Primitive::i32:
      return "i32";
    case Primitive::i64:
      return "i64";
    case Primitive::i128:
      return "i128";
    case Primitive::isize:
      return "isize";
    case Primitive::u8:
      return "u8";
    case Primitive::u16:
      return "u16";
    case Primitive::u32:
      return "u32";
    case Primitive::u64:
      return "u64";
    case Primitive::u128:
      return "u128";
    case Primitive::usize:
      return "usize";
    case Primitive::f32:
      return "f32";
    case Primitive::f64:
      return "f64";
    case Primitive::boolean:
      return "bool";
    case Primitive::character:
      return "char";
    case Primitive::string:
      return "string";
  }
  // Reached only by a value outside the cases above; the switch has no default, so compilers can
  // warn about an enumerator without a case.
  return "?";
}

}  // namespace

std::string notation(const TypeDescription& type) {
  struct Visit {
    std::string operator()(const PrimitiveType& p) const { return primitive_name(p.kind); }
    std::string operator()(const ListType& l) const { return "list<" + notation(*l.element) + ">"; }
    std::string operator()(const OptionalType& o) const { return "optional<" + notation(*o.inner) + ">"; }
    std::string operator()(const TupleType& t) const {
      // An empty tuple is written as unit, not as "()".
      if (t.elements.empty()) return "unit";
      std::string out = "(";
      // The separator goes before each element but the first: two f64 give "(f64, f64)".
      for (size_t i = 0; i < t.elements.size(); ++i) out += (i ? ", " : "") + notation(t.elements[i]);
      return out + ")";
    }
    std::string operator()(const MapType& m) const {
      return "map<" + notation(*m.key) + "," + notation(*m.value) + ">";
    }
    // A bare name means a reference; a record or enum described in place carries its kind before
    // the name.
    std::string operator()(const ReferenceType& r) const { return r.name; }
    std::string operator()(const RecordType& r) const { return "record " + r.name; }
    std::string operator()(const EnumType& e) const { return "enum " + e.name; }
  };
  return std::visit(Visit{}, type.form);
}

}  // namespace brelvo::types::testing
