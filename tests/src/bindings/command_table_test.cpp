/*
 * Pins the static command table: unique names, exact lookup, which commands are synchronous,
 * argument keys and row positions. The tests walk the whole table or look up fixed names, so
 * adding, moving or switching a command means updating the expected values here.
 */
#include "bindings/command_table.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "bindings/registry.hpp"
#include "types/command_registry.hpp"

namespace brelvo::bindings {
namespace {

TEST(CommandTable, HoldsEachCommandOnceAndFindsItByExactName) {
  std::set<std::string_view> names;
  for (const CommandSpec& c : command_table()) {
    // insert() reports false for a name already seen, which exposes duplicates.
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    // Comparing addresses shows that the lookup returns the table's own row; with duplicate names
    // one of the two rows would fail.
    EXPECT_EQ(find_command(c.name), &c);
  }
  EXPECT_EQ(names.size(), 159u);
  EXPECT_EQ(find_command("Greet"), nullptr);
  EXPECT_EQ(find_command("greet "), nullptr);
  EXPECT_EQ(find_command(""), nullptr);
}

TEST(CommandTable, ExactlyTheThirteenMainThreadCommandsAreSynchronous) {
  std::set<std::string_view> sync;
  for (const CommandSpec& c : command_table()) {
    if (c.mode == Mode::kSync) sync.insert(c.name);
  }
  // Comparing whole sets fails both for a listed command that became asynchronous and for an
  // unlisted one that became synchronous.
  std::set<std::string_view> want = {"greet",
                                     "read_agent_correction",
                                     "cancel_agent_correction",
                                     "import_agent_correction",
                                     "read_agent_highlights",
                                     "cancel_agent_highlights",
                                     "take_pending_auth_callback_url",
                                     "is_davinci_plugin_installed",
                                     "show_quick_pane",
                                     "dismiss_quick_pane",
                                     "toggle_quick_pane",
                                     "get_default_quick_pane_shortcut",
                                     "update_quick_pane_shortcut"};
  EXPECT_EQ(sync, want);
}

// Descriptions carry snake_case names and the front end sends their camelCase
// form; both directions must give back the table's key.
TEST(CommandTable, EveryKeyIsTheCamelCaseFormOfItsArgumentName) {
  for (const CommandSpec& c : command_table()) {
    for (const ArgSpec& a : c.args) {
      // The key goes to snake_case and back, for example targetDirectoryRelativePath to
      // target_directory_relative_path and back. A key that does not survive the round trip would
      // be described under another name than the one dispatch reads.
      EXPECT_EQ(types::camel_case_key(snake_case_name(a.key)), a.key) << c.name;
    }
  }
  EXPECT_EQ(types::camel_case_key("target_directory_relative_path"), "targetDirectoryRelativePath");
  EXPECT_EQ(types::camel_case_key("query"), "query");
}

TEST(CommandTable, PositionIsTheIndexInDescriptionOrder) {
  // A row inserted ahead of one of these commands shifts its position, and the number must follow.
  EXPECT_EQ(command_position(*find_command("greet")), 1u);
  EXPECT_EQ(command_position(*find_command("get_public_env")), 41u);
  EXPECT_EQ(command_position(*find_command("list_task_executions")), 124u);
  EXPECT_EQ(command_position(*find_command("update_quick_pane_shortcut")), 151u);
}

}  // namespace
}  // namespace brelvo::bindings
