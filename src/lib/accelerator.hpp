// Accelerator texts ("Command+Shift+.", "CommandOrControl+K") turned into
// the X11 form the global-shortcut facility grabs ("<Super><Shift>period").
// Tokens are matched without regard to case; one key after the modifiers.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace brelvo::shell {

Result<std::string> accelerator_to_x11(std::string_view accelerator);

}  // namespace brelvo::shell
