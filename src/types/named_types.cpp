/*
 * Gives named types a stable identity and collects their descriptions, each built once, on the
 * first reference to it. An identity hashes the type's name with its source path relative to the
 * source tree, so it does not depend on where the tree is checked out. Describing a type may
 * reference further types, which enter the same collection on the way. The JSON value type is
 * described here too and refers to itself.
 */
#include "types/named_types.hpp"

#include <fmt/core.h>

namespace brelvo::types {
namespace {

// The zero byte between the two parts keeps their border in the hash; without it "ab" with "c" and
// "a" with "bc" would feed in the same bytes.
uint64_t fnv1a(std::string_view a, std::string_view b) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](std::string_view s) {
    for (unsigned char ch : s) {
      h ^= ch;
      h *= 0x100000001b3ull;
    }
  };
  mix(a);
  mix(std::string_view("\0", 1));
  mix(b);
  return h;
}

// The build names sources by absolute path; keep the part from the source
// tree's own top folder on, without the extension.
std::string relative_source(std::string_view file) {
  // The earliest match wins: "/w/tests/src/a.cpp" becomes "tests/src/a". A path with none of these
  // folders is kept whole except for its extension.
  size_t cut = std::string_view::npos;
  for (std::string_view top : {"/src/", "/lib/", "/tests/"}) {
    size_t at = file.find(top);
    if (at != std::string_view::npos && (cut == std::string_view::npos || at < cut)) cut = at;
  }
  if (cut != std::string_view::npos) file.remove_prefix(cut + 1);
  size_t slash = file.rfind('/');
  size_t dot = file.rfind('.');
  // A dot counts as the start of an extension only after the last slash, so "src/v1.2/file" is not
  // cut inside its folder name.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) file = file.substr(0, dot);
  return std::string(file);
}

TypeDescription describe_json_value(NamedTypeCollection& c) {
  EnumType number;
  number.name = "Number";
  number.representation.kind = Representation::Kind::kUntagged;
  for (auto [name, kind] : {std::pair{"f64", Primitive::f64}, {"i64", Primitive::i64}, {"u64", Primitive::u64}}) {
    VariantDescription v;
    v.shape = VariantDescription::Shape::kUnnamed;
    v.unnamed.push_back(field_of(primitive(kind)));
    number.variants.emplace_back(name, std::move(v));
  }

  EnumType value;
  value.name = "JsonValue";
  value.identity = json_value_type_info().identity;
  value.representation.kind = Representation::Kind::kUntagged;
  auto add = [&value](const char* name, std::optional<TypeDescription> field) {
    VariantDescription v;
    if (field) {
      v.shape = VariantDescription::Shape::kUnnamed;
      v.unnamed.push_back(field_of(std::move(*field)));
    }
    value.variants.emplace_back(name, std::move(v));
  };
  add("Null", std::nullopt);
  add("Bool", primitive(Primitive::boolean));
  add("Number", TypeDescription{std::move(number)});
  add("String", primitive(Primitive::string));
  // By now the collection already has an entry for JsonValue when this runs through
  // reference_named_type, so these two calls return plain references and the recursion ends.
  add("Array", list_of(reference_named_type(c, json_value_type_info())));
  add("Object", map_of(primitive(Primitive::string), reference_named_type(c, json_value_type_info())));
  return {std::move(value)};
}

}  // namespace

NamedTypeInfo make_named_type_info(std::string_view name, std::string_view documentation, DescribeInlineFn describe,
                                   const std::source_location& where) {
  std::string file = relative_source(where.file_name());
  NamedTypeInfo info;
  // The line number goes into the location but not into the id: moving a type within its file
  // keeps its id, while renaming it or moving it to another file changes it.
  info.identity = TypeIdentity{std::string(name), fnv1a(name, file)};
  info.location = fmt::format("{}:{}:{}", file, where.line(), where.column());
  info.documentation = documentation_text(documentation);
  info.describe_inline = describe;
  return info;
}

// Tells three cases apart: unknown, known but still being described (true with a null pointer),
// and described.
NamedTypeCollection::Lookup NamedTypeCollection::find(const TypeIdentity& identity) const {
  auto it = map_.find(identity);
  if (it == map_.end()) return {};
  return {true, it->second ? &*it->second : nullptr};
}

TypeDescription reference_named_type(NamedTypeCollection& collection, const NamedTypeInfo& info,
                                     const ReferenceType& reference) {
  auto& map = collection.map_;
  if (map.find(info.identity) == map.end()) {
    // The placeholder stops a description that mentions its own type from
    // building it a second time.
    map.emplace(info.identity, std::nullopt);
    NamedTypeEntry entry;
    entry.name = info.identity.name;
    entry.documentation = info.documentation;
    entry.identity = info.identity;
    entry.location = info.location;
    entry.description = info.describe_inline(collection);
    // Looked up afresh because describe_inline may have added other types to the map since the
    // placeholder went in.
    map.find(info.identity)->second = std::move(entry);
  }
  return {reference};
}

TypeDescription reference_named_type(NamedTypeCollection& collection, const NamedTypeInfo& info) {
  return reference_named_type(collection, info, ReferenceType{info.identity.name, info.identity, {}});
}

}  // namespace brelvo::types

namespace brelvo::types {

// No application module declares `JsonValue`; its location is the registry's
// own source.
const NamedTypeInfo& json_value_type_info() {
  // Only the address of describe_json_value is stored here. Running it at this point would call
  // this function again while its static is still being initialised.
  static const NamedTypeInfo info =
      make_named_type_info("JsonValue", {}, &describe_json_value, std::source_location::current());
  return info;
}

}  // namespace brelvo::types
