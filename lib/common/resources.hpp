// Data files that travel with the application (for example the number
// grammars "fsts"). On Linux the resource directory is the folder of the
// executable; a resource sits there or one level down in "resources".
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace brelvo {

// The folder of the running executable, or nothing when it cannot be found.
std::optional<std::filesystem::path> bundled_resource_dir();

// The first of <dir>/<name> and <dir>/resources/<name> that exists (links
// followed), or nothing. `dir` absent means `bundled_resource_dir()`.
std::optional<std::filesystem::path> resolve_bundled_resource(std::string_view name,
                                                              std::optional<std::filesystem::path> dir = std::nullopt);

}  // namespace brelvo
