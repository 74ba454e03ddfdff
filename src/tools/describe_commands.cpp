// brelvo-describe-commands: the build step that writes every registered
// command's description and the named types they mention as one JSON file,
// from which the front end generates its typed client.
//
//   brelvo-describe-commands OUT.json
//
// {"commands": [{"name", "async", "doc", "args": [{"name", "key", "type"}],
//                "ok": type, "error": type | null}],
//  "types": [{"name", "id", "doc", "type"}]}
//
// A type is {"kind": "primitive", "name"}, {"kind": "list"|"optional", "of"},
// {"kind": "tuple", "items"}, {"kind": "map", "key", "value"},
// {"kind": "ref", "name", "id", "generics"}, {"kind": "record", "fields":
// [{"name", "optional", "doc", "type"}]} or {"kind": "enum", "repr":
// "external"|"internal"|"untagged", "tag", "variants": [{"name", "shape":
// "none"|"unnamed"|"named", "items"|"fields"}]}. Ids are written as text
// (they are 64-bit). The file is replaced only when its content changes, so
// an unchanged command set does not rebuild the front end.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "bindings/dispatch.hpp"
#include "bindings/registry.hpp"
#include "commands/register.hpp"
#include "types/command_registry.hpp"

namespace brelvo::types {
namespace {

using nlohmann::json;

// The enumerator's value is the index into the table, so the names must stand in the order in
// which Primitive declares its values: value 0 gives "i8", value 16 gives "string". A primitive
// added to the enum needs its name at the same place here.
const char* primitive_name(Primitive p) {
  static constexpr const char* kNames[] = {"i8",  "i16", "i32",     "i64",       "i128",  "isize",
                                           "u8",  "u16", "u32",     "u64",       "u128",  "usize",
                                           "f32", "f64", "boolean", "character", "string"};
  return kNames[static_cast<int>(p)];
}

// Declared ahead because fields_json and type_json call each other: a record's fields have types,
// and those can be records again.
json type_json(const TypeDescription& t);

// Fields become an array of objects, not one object keyed by field name, because nlohmann's
// default object sorts its keys and the order of the fields would be lost.
json fields_json(const NamedFields& fields) {
  json out = json::array();
  for (const auto& [name, f] : fields) {
    out.push_back(
        {{"name", name}, {"optional", f.may_be_omitted}, {"doc", f.documentation}, {"type", type_json(*f.type)}});
  }
  return out;
}

// Turns a description into JSON by recursing through its parts. An optional list of strings gives
// {"kind": "optional", "of": {"kind": "list", "of": {"kind": "primitive", "name": "string"}}}. A
// reference is written by name and id without looking up what it stands for, so a type that
// mentions itself does not recurse for ever.
json type_json(const TypeDescription& t) {
  return std::visit(
      [](const auto& f) -> json {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, PrimitiveType>) {
          return {{"kind", "primitive"}, {"name", primitive_name(f.kind)}};
        } else if constexpr (std::is_same_v<F, ListType>) {
          return {{"kind", "list"}, {"of", type_json(*f.element)}};
        } else if constexpr (std::is_same_v<F, OptionalType>) {
          return {{"kind", "optional"}, {"of", type_json(*f.inner)}};
        } else if constexpr (std::is_same_v<F, TupleType>) {
          json items = json::array();
          for (const auto& e : f.elements) items.push_back(type_json(e));
          return {{"kind", "tuple"}, {"items", items}};
        } else if constexpr (std::is_same_v<F, MapType>) {
          return {{"kind", "map"}, {"key", type_json(*f.key)}, {"value", type_json(*f.value)}};
        } else if constexpr (std::is_same_v<F, ReferenceType>) {
          json generics = json::array();
          for (const auto& g : f.generics) generics.push_back(type_json(g));
          // The id is the same decimal text that main writes for the entry under "types", which is
          // how a reader joins the two. As a JavaScript number it would lose digits above 2^53.
          return {{"kind", "ref"},
                  {"name", f.identity.name},
                  {"id", std::to_string(f.identity.id)},
                  {"generics", generics}};
        } else if constexpr (std::is_same_v<F, RecordType>) {
          return {{"kind", "record"}, {"fields", fields_json(f.fields)}};
        } else {
          // Every other form is handled above, so a new alternative in the variant stops the build
          // here instead of being written as an enum.
          static_assert(std::is_same_v<F, EnumType>);
          const char* repr = f.representation.kind == Representation::Kind::kExternal   ? "external"
                             : f.representation.kind == Representation::Kind::kInternal ? "internal"
                                                                                        : "untagged";
          json variants = json::array();
          for (const auto& [name, v] : f.variants) {
            json one = {{"name", name}, {"doc", v.documentation}};
            // A variant of shape "none" gets neither "items" nor "fields", so a reader has to look
            // at "shape" first.
            if (v.shape == VariantDescription::Shape::kNone) {
              one["shape"] = "none";
            } else if (v.shape == VariantDescription::Shape::kUnnamed) {
              one["shape"] = "unnamed";
              json items = json::array();
              for (const auto& u : v.unnamed) items.push_back(type_json(*u.type));
              one["items"] = items;
            } else {
              one["shape"] = "named";
              one["fields"] = fields_json(v.named);
            }
            variants.push_back(one);
          }
          return {{"kind", "enum"}, {"repr", repr}, {"tag", f.representation.tag}, {"variants", variants}};
        }
      },
      t.form);
}

}  // namespace
}  // namespace brelvo::types

// Registers the commands, describes them through the registry, builds the whole JSON text in
// memory and then compares it with the file. Returns 2 for wrong usage, 1 when the temporary file
// cannot be written, and 0 when the file was replaced or already up to date.
int main(int argc, char** argv) {
  using namespace brelvo::types;
  if (argc != 2) {
    std::fputs("usage: brelvo-describe-commands OUT.json\n", stderr);
    return 2;
  }
  auto commands = std::make_shared<brelvo::bindings::Registry>();
  brelvo::commands::register_all_commands(*commands);
  for (const std::string& fault : commands->faults()) std::fprintf(stderr, "registration refused: %s\n", fault.c_str());
  CommandRegistry registry = brelvo::bindings::build_command_registry(commands);

  json out = {{"commands", json::array()}, {"types", json::array()}};
  for (const CommandDescription& c : registry.descriptions()) {
    json args = json::array();
    for (const auto& [name, type] : c.arguments) {
      args.push_back({{"name", name}, {"key", camel_case_key(name)}, {"type", type_json(type)}});
    }
    // A command without a result description is written as returning unit with a null error. One
    // with only a value also has a null error, so null tells the generator that the command
    // reports no failure.
    json ok = c.result ? type_json(c.result->value) : type_json(unit());
    json error = c.result && c.result->error ? type_json(*c.result->error) : json(nullptr);
    out["commands"].push_back({{"name", c.name},
                               {"async", c.asynchronous},
                               {"doc", c.documentation},
                               {"args", args},
                               {"ok", ok},
                               {"error", error}});
  }
  // This collection was filled while the commands were being described, so it holds the types they
  // refer to, directly or through other named types.
  for (const auto& [identity, entry] : registry.named_types().entries()) {
    // An entry without a value is the placeholder that reference_named_type puts in before
    // building a description; it has nothing to write.
    if (!entry) continue;
    out["types"].push_back({{"name", entry->name},
                            {"id", std::to_string(identity.id)},
                            {"doc", entry->documentation},
                            {"type", type_json(entry->description)}});
  }

  // Object keys come out sorted, so the same descriptions give the same text, which the comparison
  // below relies on.
  const std::string text = out.dump(1) + "\n";
  const std::filesystem::path path = argv[1];
  {
    std::ifstream in(path, std::ios::binary);
    // A file that does not exist yet fails to open, and the code goes on to write it.
    if (in) {
      std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (old == text) return 0;
    }
  }
  // The temporary file lies beside the target, hence on the same file system, where a rename can
  // replace the target in one step and a reader does not meet a half-written file.
  const std::filesystem::path tmp = path.string() + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary);
    o << text;
    if (!o) {
      std::fprintf(stderr, "cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  // The stream was closed at the end of the block above, so its buffered text has been handed over
  // before the file takes its final name.
  std::filesystem::rename(tmp, path);
  return 0;
}
