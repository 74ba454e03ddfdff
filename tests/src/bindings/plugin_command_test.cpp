// The shell's plug-in commands are declared once: every key the access list
// grants is a row of the declaration, found by its key, granted to the
// windows of its row with the scope of its row, and no key is declared twice.
#include "context/plugin_command.hpp"

#include <cstddef>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "context/access_list.hpp"

namespace brelvo::context::plugin_rows {
namespace {

// Asks the list once for each of the three windows and collects those with a grant; what scope the
// grant carries is not looked at here.
std::set<std::string> windows_granted(const FrontEndAccessList& list, const std::string& key) {
  std::set<std::string> out;
  for (std::string_view w : {kMainWindow, kSelectorWindow, kQuickPaneWindow}) {
    if (list.resolve(key, CallOrigin{w, w, true})) out.emplace(w);
  }
  return out;
}

TEST(PluginCommands, EveryRowIsFoundByItsKeyAndSitsAtItsValue) {
  std::set<std::string> keys;
  for (std::size_t i = 0; i < std::size(kPluginCommands); ++i) {
    const PluginCommandRow& row = kPluginCommands[i];
    // A row's position must equal its command's value, so rows and enumerators have to be
    // reordered together.
    EXPECT_EQ(static_cast<std::size_t>(row.command), i);
    // Addresses are compared, so the lookup has to return the row of the table itself and not an
    // equal copy.
    EXPECT_EQ(&plugin_command_row(row.command), &row);
    const std::string key = plugin_command_key(row);
    EXPECT_TRUE(keys.insert(key).second) << key << " is declared twice";
    EXPECT_EQ(find_plugin_command(key), &row) << key;
  }
  // Lookup is exact: an undeclared name, other letter case, a trailing blank or a missing
  // "plugin:" part finds nothing.
  EXPECT_EQ(find_plugin_command("plugin:fs|symlink"), nullptr);
  EXPECT_EQ(find_plugin_command("plugin:window|SHOW"), nullptr);
  EXPECT_EQ(find_plugin_command("plugin:window|show "), nullptr);
  EXPECT_EQ(find_plugin_command("window|show"), nullptr);
  EXPECT_EQ(find_plugin_command(""), nullptr);
}

struct WindowsCase {
  PluginWindows windows;
  std::set<std::string> granted;
};

TEST(PluginCommands, TheAccessListGrantsExactlyTheDeclaredRows) {
  const FrontEndAccessList list = build_access_list();
  // What each window set means in window labels. A new PluginWindows value takes a case here,
  // since a row is compared with the case that matches it.
  const WindowsCase cases[] = {
      {PluginWindows::kAll, {"main", "workspace-selector", "quick-pane"}},
      {PluginWindows::kWorkspace, {"main", "workspace-selector"}},
      {PluginWindows::kQuickPane, {"quick-pane"}},
      {PluginWindows::kMain, {"main"}},
  };
  for (const PluginCommandRow& row : kPluginCommands) {
    const std::string key = plugin_command_key(row);
    for (const WindowsCase& c : cases) {
      if (c.windows == row.windows) {
        EXPECT_EQ(windows_granted(list, key), c.granted) << key;
      }
    }
    // Scopes are read through the main window, so rows not granted there are passed over, as are
    // rows with scope 0.
    const auto grants = list.resolve(key, CallOrigin{kMainWindow, kMainWindow, true});
    if (grants && row.scope != 0) {
      ASSERT_EQ(grants->size(), 1u) << key;
      EXPECT_EQ(grants->front().scope, row.scope) << key;
      EXPECT_EQ(list.command_scopes.count(row.scope), 1u) << key;
    }
  }
  // The reverse direction: nothing may be granted that is not declared. With the equal counts
  // below, both sets of keys are the same.
  for (const auto& [key, grants] : list.allowed) {
    EXPECT_NE(find_plugin_command(key), nullptr) << key << " is granted but not declared";
  }
  EXPECT_EQ(list.allowed.size(), std::size(kPluginCommands));
}

}  // namespace
}  // namespace brelvo::context::plugin_rows
