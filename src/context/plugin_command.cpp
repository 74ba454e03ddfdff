/*
 * Turns a command's row into the key that pages invoke, and finds the row again through a hash
 * index over kPluginCommands, built on the first lookup with the same key function so both
 * directions agree.
 */
#include "context/plugin_command.hpp"

#include <iterator>
#include <unordered_map>

namespace brelvo::context {

std::string plugin_command_key(const PluginCommandRow& row) {
  std::string key = "plugin:";
  key += row.plugin;
  key += '|';
  key += row.name;
  return key;
}

const PluginCommandRow* find_plugin_command(std::string_view key) {
  static const std::unordered_map<std::string, const PluginCommandRow*> index = [] {
    std::unordered_map<std::string, const PluginCommandRow*> m;
    m.reserve(std::size(kPluginCommands));
    // emplace does not overwrite, so if two rows had one key the earlier, a run row before a
    // refused one, would be found.
    for (const PluginCommandRow& row : kPluginCommands) m.emplace(plugin_command_key(row), &row);
    return m;
  }();
  auto it = index.find(std::string(key));
  return it == index.end() ? nullptr : it->second;
}

}  // namespace brelvo::context
