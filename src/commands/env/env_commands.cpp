/*
 * Gives the front end four small commands: three hand out values from app_env, and the storage
 * notice asks the database layer about the disk that holds the application data folder.
 */
#include "commands/env/env_commands.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include "bindings/registry.hpp"
#include "models/db/database.hpp"

namespace brelvo::commands::env {

void register_env_commands(bindings::Registry& registry) {
  registry.add(
      "get_public_env", []() { return app_env::get_public_env(); },
      "Returns the values of the active built-in environment profile\nthat the frontend may read.");
  registry.add(
      "get_public_env_value", [](std::string key) { return app_env::get_public_env_value(key); },
      "Returns a single frontend-readable environment value.");
  registry.add(
      "get_app_version", []() -> Result<std::string> { return std::string(app_env::app_version()); },
      "Returns the application's current version, from its package metadata.");
  registry.add(
      "get_storage_notice",
      [](const bindings::CommandContext& cx) -> Result<std::optional<std::string>> {
        const std::filesystem::path& data = cx.app().app_data_dir;
        // With no data folder set there is no disk to ask about. The answer is then an empty
        // optional, the same one the front end gets while there is room, and not an error.
        if (data.empty()) return std::optional<std::string>{};
        return db::full_disk_notice(data);
      },
      "Says, in the user's language, that the disk holding the application's data is full (what is stored\n"
      "still reads, nothing new can be saved); nothing while there is room.");
}

}  // namespace brelvo::commands::env
