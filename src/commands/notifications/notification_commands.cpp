/*
 * Registers one command that hands a title and an optional body to the notifier in the shared
 * `NotificationServices` state, and turns a missing or failing notifier into an error answer.
 */
#include "commands/notifications/notification_commands.hpp"

#include <fmt/format.h>

#include "bindings/registry.hpp"
#include "common/log.hpp"

namespace brelvo::commands::notifications {
namespace {
constexpr log::Target kNotificationLog{"brelvo::notifications"};
}

void register_notification_commands(bindings::Registry& r) {
  r.add(
      "send_native_notification",
      [](const bindings::CommandContext& c, std::string title, std::optional<std::string> body) -> Status {
        kNotificationLog.info("Sending native notification: {}", title);
        auto* services = c.state<NotificationServices>();
        // Both the state and its `show` function may be absent; calling an empty `std::function`
        // would throw, so either case becomes an error status that takes the same failure path as
        // a refused notification.
        Status shown = services != nullptr && services->show
                           ? services->show(title, body)
                           : Status(Error{"no notification service is available on this desktop"});
        if (!shown) {
          kNotificationLog.error("Failed to send native notification: {}", shown.error());
          // The log keeps the bare error, while the caller gets it behind a fixed prefix.
          return Error{fmt::format("Failed to send notification: {}", shown.error())};
        }
        kNotificationLog.info("Native notification sent successfully");
        return {};
      },
      "Sends a native system notification.\n"
      "On mobile platforms, returns an error as notifications are not yet supported.");
}

}  // namespace brelvo::commands::notifications
