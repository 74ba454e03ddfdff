/*
 * Exposes the recovery store to the front end and describes its error type for the bindings. A
 * handler calls the forwarding function, which calls the store, and `outcome` then converts the
 * store's result into the dispatcher's typed answer. Failures thus stay `RecoveryError` values
 * that the front end can match on, instead of becoming plain text.
 */
#include "commands/recovery/recovery_commands.hpp"

#include "bindings/registry.hpp"

namespace brelvo::types {

// Describes an internally tagged union: the variant name sits in the `type` key beside the
// variant's own field, so an `IoError` has the keys `type` and `message`. The JSON itself is
// written by `RecoveryError::to_json`, so a variant or field changed on one side must be changed
// on the other.
TypeDescription describe_recovery_error(NamedTypeCollection& c) {
  // Builds the field list of a variant that carries exactly one named field.
  auto one = [](std::string_view name, TypeDescription type) {
    NamedFields fields;
    fields.emplace_back(std::string(name), field_of(std::move(type)));
    return fields;
  };
  const TypeDescription text = describe<std::string>(c);
  return EnumDescriber<RecoveryError>(c, Representation{Representation::Kind::kInternal, "type"})
      .variant("FileNotFound", "File does not exist (expected case, not a failure)")
      .variant_named("ValidationError", one("message", text), "Filename validation failed")
      .variant_named("DataTooLarge", one("max_bytes", describe<uint32_t>(c)), "Data exceeds size limit")
      .variant_named("IoError", one("message", text), "File system read/write error")
      .variant_named("ParseError", one("message", text), "JSON serialization/deserialization error")
      .done();
}

}  // namespace brelvo::types

namespace brelvo::commands::recovery {

namespace store = ::brelvo::recovery;

store::RecoveryStatus save_emergency_data(const AppContext& ctx, const std::string& filename, const json::Value& data) {
  return store::save_emergency_data(ctx, filename, data);
}

store::RecoveryResult<json::Value> load_emergency_data(const AppContext& ctx, const std::string& filename) {
  return store::load_emergency_data(ctx, filename);
}

store::RecoveryResult<uint32_t> cleanup_old_recovery_files(const AppContext& ctx) {
  return store::cleanup_old_recovery_files(ctx);
}

namespace {

// Carries a store result over to the dispatcher: the error goes through `bindings::fail` with its
// type kept, and the value is moved out, which spares a copy of a large JSON document.
template <class T>
bindings::Outcome<T, types::RecoveryError> outcome(store::RecoveryResult<T> r) {
  if (!r.ok()) return bindings::fail(r.error());
  return std::move(r.value());
}

// Overload for a store call that has no value to return; success becomes an empty outcome.
bindings::Outcome<void, types::RecoveryError> outcome(const store::RecoveryStatus& r) {
  if (!r.ok()) return bindings::fail(r.error());
  return {};
}

}  // namespace

void register_recovery_commands(bindings::Registry& registry) {
  registry.add(
      "save_emergency_data",
      [](const bindings::CommandContext& cx, std::string filename, json::Value data) {
        // `outcome` picks its overload from the store's return type: saving uses the one without a
        // value, loading and cleaning up use the template.
        return outcome(save_emergency_data(cx.app(), filename, data));
      },
      "Saves emergency data to a JSON file for later recovery.\nValidates filename and enforces a 10MB size limit.");
  registry.add(
      "load_emergency_data",
      [](const bindings::CommandContext& cx, std::string filename) {
        return outcome(load_emergency_data(cx.app(), filename));
      },
      "Loads emergency data from a previously saved JSON file.\nReturns FileNotFound if the file doesn't exist.");
  registry.add(
      "cleanup_old_recovery_files",
      [](const bindings::CommandContext& cx) { return outcome(cleanup_old_recovery_files(cx.app())); },
      "Removes recovery files older than 7 days.\nReturns the count of removed files.");
}

}  // namespace brelvo::commands::recovery
