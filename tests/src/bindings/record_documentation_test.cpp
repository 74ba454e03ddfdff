// The documentation the generated bindings show beside records and their
// fields, exactly as the front end's editor tooltips show it.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "bindings/dispatch.hpp"
#include "bindings/registry.hpp"
#include "commands/register.hpp"
#include "types/command_registry.hpp"

namespace brelvo::types {
namespace {

TEST(RecordDocumentation, RecordsAndFieldsCarryTheirTexts) {
  // The texts are read from the registry built out of the full set of commands, so a record is
  // found here only if that registry holds it.
  auto commands = std::make_shared<bindings::Registry>();
  commands::register_all_commands(*commands);
  CommandRegistry registry = bindings::build_command_registry(commands);
  // Finds an entry by name alone, ignoring the id, and passes over keys without a finished entry.
  // The pointer leads into `registry`, which must outlive it.
  auto entry = [&](std::string_view name) -> const NamedTypeEntry* {
    for (const auto& [key, e] : registry.named_types().entries()) {
      if (key.name == name && e) return &*e;
    }
    return nullptr;
  };

  struct Case {
    const char* record;
    std::optional<const char*> field;  // none: the record's own text
    const char* text;                  // as written, before the stored form
  };
  const Case cases[] = {
      {"AppPreferences", std::nullopt,
       "Application preferences that persist to disk.\nOnly contains settings that should be saved between sessions."},
      {"AppPreferences", "compact_window_width", "Width of the main window when the left sidebar is hidden."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.record) + "." + c.field.value_or(""));
    const NamedTypeEntry* e = entry(c.record);
    ASSERT_NE(e, nullptr);
    // A case without a field ends here, after the record's own text.
    if (!c.field) {
      EXPECT_EQ(e->documentation, documentation_text(c.text));
      continue;
    }
    const auto* record = std::get_if<RecordType>(&e->description.form);
    // Stops the test if the entry is some other form, such as an enumeration, which has no record
    // fields to search.
    ASSERT_NE(record, nullptr);
    const FieldDescription* field = nullptr;
    for (const auto& [name, d] : record->fields) {
      if (name == *c.field) field = &d;
    }
    ASSERT_NE(field, nullptr);
    // The expected text gets the stored form too: "Width of" in the table is compared as " Width
    // of".
    EXPECT_EQ(field->documentation, documentation_text(c.text));
  }
}

}  // namespace
}  // namespace brelvo::types
