/*
 * Registers small bodies under command names and checks what the registry makes of them: the
 * replies to dispatched calls, the argument types it describes, and the faults it records. Bodies
 * are added first; the reply tests then go through run(), which dispatches one call and hands back
 * its reply. A body that does not fit its command leaves a text in faults() instead of stopping
 * the test, so a test has to read faults() to learn that an add was refused. The records at the
 * top get their JSON form and their named type from the macros below them.
 */
#include "bindings/registry.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bindings/dispatch.hpp"
#include "call_helpers.hpp"
#include "types/named_types.hpp"

namespace brelvo::bindings {
namespace {

using testing::make_call;

// The error side of the outcomes below. Without a message the key is left out rather than sent as
// null, so {"FileNotFound", nullopt} becomes {"type":"FileNotFound"}.
struct RecoveryProblem {
  std::string type;
  std::optional<std::string> message;
};
BRELVO_JSON_RECORD(RecoveryProblem, json::field<&Self::type>("type"),
                   json::field<&Self::message>("message").skip_if_none().or_default());
// Declared ahead because the macro that follows takes the function by name before its definition.
types::TypeDescription describe_recovery_problem(types::NamedTypeCollection& c);
BRELVO_NAMED_TYPE(RecoveryProblem, describe_recovery_problem);
types::TypeDescription describe_recovery_problem(types::NamedTypeCollection& c) {
  return types::RecordDescriber<RecoveryProblem>(c)
      .field<&RecoveryProblem::type>("type")
      .field<&RecoveryProblem::message>("message", true)
      .done();
}

// Members declared out of alphabetical order: the reply must keep them so.
struct Listed {
  int32_t zeta = 0;
  std::string alpha;
};
// The order of the fields here is the order of the keys in the reply.
BRELVO_JSON_RECORD(Listed, json::field<&Self::zeta>("zeta"), json::field<&Self::alpha>("alpha"));
types::TypeDescription describe_listed(types::NamedTypeCollection& c);
BRELVO_NAMED_TYPE(Listed, describe_listed);
types::TypeDescription describe_listed(types::NamedTypeCollection& c) {
  return types::RecordDescriber<Listed>(c).field<&Listed::zeta>("zeta").field<&Listed::alpha>("alpha").done();
}

// A record other than the one the application's body takes.
struct NotAPreferences {
  std::string theme;
};
BRELVO_JSON_RECORD(NotAPreferences, json::field<&Self::theme>("theme"));
BRELVO_NAMED_TYPE(NotAPreferences, types::describe_record<NotAPreferences>);

// Serves only as the argument of State<> in the "state not given" case, so it needs no members.
struct SomeState {};

// The payload is the JSON object of arguments by key; the default suits commands without
// arguments. A false from dispatch_command is reported with the command's name, but does not stop
// the reply from being read.
Reply run(const Registry& commands, const char* name, const char* payload = "{}") {
  auto call = make_call(name, payload);
  EXPECT_TRUE(dispatch_command(commands, call.invocation)) << name;
  return call.reply.get();
}

TEST(RegistryOutcome, RecordErrorsAreSentAsRecordsAndTextErrorsAsStrings) {
  Registry commands;
  commands.add("load_emergency_data", [](std::string filename) -> Outcome<json::Value, RecoveryProblem> {
    if (filename == "missing.json") return fail(RecoveryProblem{"FileNotFound", std::nullopt});
    return json::Value{{"saved", filename}};
  });
  // The file name is not used, yet the parameter must stay: the command has two arguments, and a
  // body that takes another number of them is refused at registration.
  commands.add("save_emergency_data", [](std::string, json::Value data) -> Outcome<void, RecoveryProblem> {
    if (!data.is_object()) return fail(RecoveryProblem{"ValidationError", "not an object"});
    return {};
  });
  // A refused body would make the calls below fail for another reason, so this stops first.
  // faults()[0] is evaluated only when the assertion fails, thus never on an empty list.
  ASSERT_TRUE(commands.faults().empty()) << commands.faults()[0];

  Reply missing = run(commands, "load_emergency_data", R"({"filename": "missing.json"})");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.json, R"({"type":"FileNotFound"})");
  Reply found = run(commands, "load_emergency_data", R"({"filename": "a.json"})");
  EXPECT_TRUE(found.ok);
  EXPECT_EQ(found.json, R"({"saved":"a.json"})");

  Reply saved = run(commands, "save_emergency_data", R"({"filename": "a.json", "data": {"k": [1, 2.5, null]}})");
  EXPECT_TRUE(saved.ok);
  // A body that returns nothing on success still answers with JSON, the text null.
  EXPECT_EQ(saved.json, "null");
  // The 3 is valid JSON and reaches the body as data; the refusal comes from its is_object()
  // check, not from reading the arguments.
  Reply refused = run(commands, "save_emergency_data", R"({"filename": "a.json", "data": 3})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, R"({"type":"ValidationError","message":"not an object"})");
}

TEST(RegistryOutcome, RecordResultsKeepTheirDeclaredMemberOrder) {
  Registry commands;
  commands.add("list_workspaces", []() -> Result<std::vector<Listed>> {
    return std::vector<Listed>{{2, "b"}, {1, "a"}};
  });
  Reply r = run(commands, "list_workspaces");
  EXPECT_TRUE(r.ok);
  // The text is compared whole, so neither the rows nor the keys may be sorted: 2 stays before 1
  // and zeta before alpha.
  EXPECT_EQ(r.json, R"([{"zeta":2,"alpha":"b"},{"zeta":1,"alpha":"a"}])");
}

TEST(RegistryOutcome, OptionalOkValueIsNullWhenAbsent) {
  Registry commands;
  commands.add("get_config_value", [](std::string key) -> Result<std::optional<json::Value>> {
    if (key == "none") return std::optional<json::Value>{};
    return std::optional<json::Value>{json::Value(1.0)};
  });
  EXPECT_EQ(run(commands, "get_config_value", R"({"key": "none"})").json, "null");
  // A floating-point value keeps its fraction in the text: 1.0, not 1.
  EXPECT_EQ(run(commands, "get_config_value", R"({"key": "x"})").json, "1.0");
}

// The table gives an argument its key only: its type is the body's, in the
// description the front end's types are generated from.
TEST(RegistryDescription, AnArgumentTakesItsBodyParametersType) {
  auto commands = std::make_shared<Registry>();
  commands->add("save_preferences", [](NotAPreferences) { return 0; });
  commands->add("update_quick_pane_shortcut", [](std::optional<std::string>) { return 0; });
  ASSERT_TRUE(commands->faults().empty()) << commands->faults()[0];
  const types::CommandRegistry registry = build_command_registry(commands);
  // Counts the descriptions that were recognised. Without it the loop would pass on an empty
  // registry, or when one of the two commands is not described.
  std::size_t seen = 0;
  for (const types::CommandDescription& d : registry.descriptions()) {
    ASSERT_EQ(d.arguments.size(), 1u) << d.name;
    const types::TypeDescription& type = d.arguments[0].second;
    if (d.name == "save_preferences") {
      EXPECT_EQ(d.arguments[0].first, "preferences");
      const auto* ref = std::get_if<types::ReferenceType>(&type.form);
      // Fatal, since the next line reads through the pointer; get_if gives null when the form is
      // another alternative.
      ASSERT_NE(ref, nullptr);
      EXPECT_EQ(ref->identity.name, "NotAPreferences");
      ++seen;
    } else if (d.name == "update_quick_pane_shortcut") {
      EXPECT_EQ(d.arguments[0].first, "shortcut");
      // Only the outer form is checked here, not the type inside the optional.
      EXPECT_NE(std::get_if<types::OptionalType>(&type.form), nullptr);
      ++seen;
    }
  }
  EXPECT_EQ(seen, 2u);
}

struct FaultCase {
  const char* label;
  // A plain function pointer, so the lambdas of the cases must not capture anything.
  void (*add)(Registry&);
  const char* fault;
};

// GoogleTest finds this by its name and arguments, and prints the label instead of the bytes of
// the struct.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.label; }

class RegistrationFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(RegistrationFault, IsRecordedAndTheBodyIsNotInstalled) {
  const FaultCase& c = GetParam();
  Registry commands;
  c.add(commands);
  // Exactly one fault for each case: a mistake must not be reported twice, and the next line needs
  // an entry to read.
  ASSERT_EQ(commands.faults().size(), 1u) << c.label;
  EXPECT_EQ(commands.faults()[0], c.fault);
  // A refused second body leaves the first one in place; otherwise nothing
  // is installed.
  EXPECT_EQ(commands.size(), std::string_view(c.label) == "second body" ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegistrationFault,
    ::testing::Values(
        FaultCase{"unknown name", [](Registry& r) { r.add("greet_all", [](std::string) { return 1; }); },
                  "command greet_all: no such command in the command table"},
        FaultCase{"second body",
                  [](Registry& r) {
                    // This first add succeeds and stays installed, which is why the test expects
                    // size 1 for this label. The test compares the label's text, so renaming it
                    // here means renaming it there.
                    r.add("get_app_version", [] { return std::string("1"); });
                    r.add("get_app_version", [] { return std::string("2"); });
                  },
                  "command get_app_version: a body is registered already"},
        FaultCase{"too few arguments", [](Registry& r) { r.add("rename_workspace", [](int32_t) { return 0; }); },
                  "command rename_workspace: the body takes 1 arguments, the command has 2"},
        FaultCase{"unsupported type", [](Registry& r) { r.add("delete_workspace", [](int64_t) { return 0; }); },
                  "command delete_workspace: parameter 1 has a type that no argument kind takes"},
        FaultCase{"state missing", [](Registry& r) { r.add("list_task_executions", [] { return 0; }); },
                  "command list_task_executions: the body must take the command's managed state"},
        FaultCase{"state not given", [](Registry& r) { r.add("get_app_version", [](State<SomeState>) { return 0; }); },
                  "command get_app_version: the command receives no managed state"},
        FaultCase{"context not first",
                  [](Registry& r) { r.add("greet", [](std::string, const CommandContext&) { return 0; }); },
                  "command greet: the command context must be the first parameter"}),
    [](const auto& info) {
      // GoogleTest takes only letters, digits and underscores in these names, so "second body"
      // becomes second_body. Labels must also stay distinct after the change.
      std::string name = info.param.label;
      for (char& ch : name) {
        if (ch == ' ') ch = '_';
      }
      return name;
    });

}  // namespace
}  // namespace brelvo::bindings
