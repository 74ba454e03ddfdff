// Desktop notifications through libnotify on the session bus. The service
// is looked for first (running, or one the bus can start), so that without
// one the answer is an error at once rather than a wait for the bus's
// time-out.
#pragma once

#include <optional>
#include <string>

#include "common/result.hpp"

namespace brelvo::platform {

// A notification with `title` and, when given, `body` (nothing else: no
// icon, sound or actions); the service's error text on failure.
Status show_notification(const std::string& title, const std::optional<std::string>& body);

}  // namespace brelvo::platform
