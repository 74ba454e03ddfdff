// `send_native_notification`: a desktop notification with a title and an
// optional body, through the notifier the shell lends (`NotificationServices`;
// on Linux libnotify over the session bus). Without a notifier, or without a
// notification service on the session bus, it answers
// "Failed to send notification: …" at once.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace brelvo::bindings {
class Registry;
}

namespace brelvo::commands::notifications {

struct NotificationServices {
  // Shows one notification; the error text of the notification service.
  std::function<Status(const std::string& title, const std::optional<std::string>& body)> show;
};

void register_notification_commands(bindings::Registry& registry);

}  // namespace brelvo::commands::notifications
