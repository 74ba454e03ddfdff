/*
 * Builders that wrap each kind of type in the matching alternative of the description variant.
 * Nested types are moved into shared const boxes, so copies of a description share them, while
 * tuple elements sit by value in their vector.
 */
#include "types/type_description.hpp"

#include <string_view>

namespace brelvo::types {

TypeDescription primitive(Primitive kind) { return {PrimitiveType{kind}}; }

TypeBox box(TypeDescription d) { return std::make_shared<const TypeDescription>(std::move(d)); }

TypeDescription list_of(TypeDescription element) { return {ListType{box(std::move(element))}}; }

TypeDescription optional_of(TypeDescription inner) { return {OptionalType{box(std::move(inner))}}; }

TypeDescription tuple_of(std::vector<TypeDescription> elements) { return {TupleType{std::move(elements)}}; }

TypeDescription unit() { return tuple_of({}); }

TypeDescription map_of(TypeDescription key, TypeDescription value) {
  return {MapType{box(std::move(key)), box(std::move(value))}};
}

FieldDescription field_of(TypeDescription type, bool may_be_omitted, std::string documentation) {
  FieldDescription f;
  f.may_be_omitted = may_be_omitted;
  f.documentation = std::move(documentation);
  f.type = box(std::move(type));
  return f;
}

std::string documentation_text(std::string_view text) {
  std::string out;
  if (text.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty()) {
      out += ' ';
      out += line;
    }
    // The test comes after the line is appended, so the last line gets no newline of its own and a
    // newline appears only where the text had one: "A\n" becomes " A\n", its empty last line
    // adding nothing.
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

}  // namespace brelvo::types
