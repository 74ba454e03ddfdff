/*
 * Checks how command signatures become type descriptions and how a registry keeps those
 * descriptions together with the dispatcher that runs the commands. The first tests describe small
 * lambdas without running them, the next swaps hand-made command sets, and the last builds the
 * registry from the application's real command groups. Named types met while describing gather in
 * a collection that the tests read back, so the order of description shows in it.
 */
#include "types/command_registry.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bindings/dispatch.hpp"
#include "bindings/registry.hpp"
#include "call_helpers.hpp"
#include "commands/register.hpp"
#include "type_notation.hpp"

namespace brelvo::types {
namespace {

using bindings::CommandContext;
using bindings::State;
using testing::notation;

// Only the type matters here: it marks a parameter as managed state, and no instance is needed.
struct Queue {};

// Serves as a named record type, once as a command's error and once as a type that a describer
// adds to the collection.
struct Problem {
  std::string type;
};
BRELVO_JSON_RECORD(Problem, json::field<&Self::type>("type"));
// Declared ahead because BRELVO_NAMED_TYPE refers to the function before its body appears.
TypeDescription describe_problem(NamedTypeCollection& c);
BRELVO_NAMED_TYPE(Problem, describe_problem);
TypeDescription describe_problem(NamedTypeCollection& c) {
  return RecordDescriber<Problem>(c).field<&Problem::type>("type").done();
}

// The callable is passed only so that F can be deduced; it is never called, so the bodies given to
// it may return anything that fits their type.
template <class F>
CommandDescription describe_one(F, std::vector<std::string> names, NamedTypeCollection& c, bool async = true,
                                std::string_view doc = {}) {
  return bindings::describe_command<F>(async, "some_command", c, names, doc, nullptr, false);
}

TEST(DescribeCommand, ShellSuppliedParametersYieldNoArgumentButKeepNamesAligned) {
  NamedTypeCollection c;
  auto body = [](const CommandContext&, State<Queue>, int32_t, std::optional<std::string>,
                 bool) -> Result<std::string> { return std::string(); };
  // `names` lists every parameter, including those the shell supplies. The context and the state
  // consume "app" and "state" without giving an argument, so five names yield three arguments. If
  // those two names were not skipped in step, the int32_t would be labelled "app".
  CommandDescription d = describe_one(body, {"app", "state", "workspace_id", "relative_path", "lightweight"}, c);
  ASSERT_EQ(d.arguments.size(), 3u);
  EXPECT_EQ(d.arguments[0].first, "workspace_id");
  EXPECT_EQ(notation(d.arguments[0].second), "i32");
  EXPECT_EQ(d.arguments[1].first, "relative_path");
  EXPECT_EQ(notation(d.arguments[1].second), "optional<string>");
  EXPECT_EQ(d.arguments[2].first, "lightweight");
  ASSERT_TRUE(d.result.has_value());
  EXPECT_EQ(notation(d.result->value), "string");
  ASSERT_TRUE(d.result->error.has_value());
  EXPECT_EQ(notation(*d.result->error), "string");
}

TEST(DescribeCommand, ResultForms) {
  NamedTypeCollection c;
  // Status carries no value, so it is described as unit, with the string error that a Result also
  // has.
  CommandDescription unit_ok = describe_one([](int32_t) -> Status { return {}; }, {"workspace_id"}, c);
  EXPECT_EQ(notation(unit_ok.result->value), "unit");
  EXPECT_EQ(notation(*unit_ok.result->error), "string");

  // A plain return type cannot fail, so the description has a value but no error; the `false` is
  // what makes it not asynchronous.
  CommandDescription value = describe_one([] { return std::string(); }, {}, c, false);
  EXPECT_FALSE(value.asynchronous);
  EXPECT_TRUE(value.arguments.empty());
  EXPECT_EQ(notation(value.result->value), "string");
  EXPECT_FALSE(value.result->error.has_value());

  // Outcome names its own error type, which must appear as "Problem" and not as the string used by
  // Result.
  CommandDescription record_error = describe_one(
      [](std::string, json::Value) -> bindings::Outcome<void, Problem> { return {}; }, {"filename", "data"}, c);
  EXPECT_EQ(notation(record_error.arguments[1].second), "JsonValue");
  EXPECT_EQ(notation(*record_error.result->error), "Problem");
  // Arguments are described before the result, so JsonValue came first.
  std::vector<std::string> names;
  for (const auto& [key, entry] : c.entries()) names.push_back(key.name);
  EXPECT_EQ(names, (std::vector<std::string>{"JsonValue", "Problem"}));
}

TEST(CommandRegistry, StartsEmptyAndReplacesItsListOnASecondSet) {
  CommandRegistry registry;
  // Before any set is installed the dispatcher can already be dereferenced, and it declines every
  // call by returning false.
  EXPECT_TRUE(registry.descriptions().empty());
  bindings::Invocation nothing;
  EXPECT_FALSE((*registry.dispatcher())(nothing));

  int runs = 0;
  // A command set pairs a handler with a describer. This describer counts its runs, adds one named
  // type and returns two blank descriptions, so each effect can be checked separately.
  registry.set_commands(make_command_set([](bindings::Invocation&) { return false; },
                                         [&runs](NamedTypeCollection& c) {
                                           ++runs;
                                           describe<Problem>(c);
                                           return std::vector<CommandDescription>(2);
                                         }));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(registry.descriptions().size(), 2u);
  registry.set_commands(make_command_set([](bindings::Invocation&) { return true; },
                                         [](NamedTypeCollection&) { return std::vector<CommandDescription>(1); }));
  // Still one: neither reading the descriptions nor installing another set ran the first describer
  // again.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(registry.descriptions().size(), 1u);
  EXPECT_EQ(registry.named_types().size(), 1u);  // Problem stays
  // The same blank invocation was declined at the start; true now shows that the handler was
  // replaced along with the list.
  EXPECT_TRUE((*registry.dispatcher())(nothing));
}

TEST(CommandRegistry, AllRegisteredGroupsFitTheTableAndAreDescribedInOrder) {
  auto commands = std::make_shared<bindings::Registry>();
  commands::register_all_commands(*commands);
  // Each registration fault is reported as its own failure, and the test goes on so that all of
  // them show in one run.
  for (const std::string& fault : commands->faults()) ADD_FAILURE() << fault;

  CommandRegistry registry = bindings::build_command_registry(commands);
  std::vector<std::string> names;
  for (const CommandDescription& d : registry.descriptions()) names.push_back(d.name);
  // With fewer than two names the order loop below would compare nothing and pass.
  ASSERT_GE(names.size(), 3u);
  // Description order is the table's order, whatever order groups register in.
  for (size_t i = 1; i < names.size(); ++i) {
    // Strictly less also rules out a command described twice. Both lookups are dereferenced
    // unchecked, so each described name has to be in the command table.
    EXPECT_LT(bindings::command_position(*bindings::find_command(names[i - 1])),
              bindings::command_position(*bindings::find_command(names[i])));
  }

  // Returns null for an unknown name, so each result is asserted before it is used.
  auto find = [&](std::string_view name) -> const CommandDescription* {
    for (const CommandDescription& d : registry.descriptions()) {
      if (d.name == name) return &d;
    }
    return nullptr;
  };
  const CommandDescription* env = find("get_public_env");
  ASSERT_NE(env, nullptr);
  EXPECT_TRUE(env->asynchronous);
  EXPECT_TRUE(env->arguments.empty());
  EXPECT_EQ(notation(env->result->value), "AppEnvSnapshot");
  const CommandDescription* value = find("get_public_env_value");
  ASSERT_NE(value, nullptr);
  ASSERT_EQ(value->arguments.size(), 1u);
  EXPECT_EQ(value->arguments[0].first, "key");
  EXPECT_EQ(notation(value->arguments[0].second), "string");
  EXPECT_EQ(notation(value->result->value), "optional<string>");
  // The leading space belongs to the stored text; documentation is kept untrimmed.
  EXPECT_EQ(value->documentation, " Returns a single frontend-readable environment value.");

  const NamedTypeEntry* snapshot = nullptr;
  for (const auto& [key, entry] : registry.named_types().entries()) {
    // An entry is optional: its key can be present while the description is still to be filled in.
    // After the build no such placeholder may remain.
    ASSERT_TRUE(entry.has_value()) << key.name << " left as a placeholder";
    if (key.name == "AppEnvSnapshot") snapshot = &*entry;
  }
  ASSERT_NE(snapshot, nullptr);
  // std::get throws if the form is not a record, which would also fail the test.
  const auto& record = std::get<RecordType>(snapshot->description.form);
  ASSERT_EQ(record.fields.size(), 2u);
  EXPECT_EQ(record.fields[0].first, "profile");
  EXPECT_EQ(notation(*record.fields[0].second.type), "string");
  EXPECT_EQ(record.fields[1].first, "values");
  EXPECT_EQ(notation(*record.fields[1].second.type), "map<string,string>");

  // The registry's dispatcher is the one the shell installs.
  auto call = bindings::testing::make_call("get_app_version");
  // True means only that the call was accepted; the answer arrives through the future, and get()
  // waits for it.
  ASSERT_TRUE((*registry.dispatcher())(call.invocation));
  bindings::Reply r = call.reply.get();
  EXPECT_TRUE(r.ok);
  // The reply holds JSON text, so a string result keeps its quotes.
  EXPECT_EQ(r.json, "\"2.7.1\"");
}

}  // namespace
}  // namespace brelvo::types
