// How the workspace commands show a path in messages and logs.
#pragma once

#include <filesystem>
#include <string>

#include "common/text.hpp"

namespace brelvo::commands::workspace {

// The path's bytes as UTF-8, invalid sequences replaced.
inline std::string shown(const std::filesystem::path& p) { return text::from_utf8_lossy(p.native()); }

}  // namespace brelvo::commands::workspace
