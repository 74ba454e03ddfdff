/*
 * Shows one desktop notification: the session bus is asked whether the notification name has an
 * owner or can be activated, then libnotify is initialised if it is not yet, and the notification
 * is sent. GLib failures are turned into text by a helper that also leaves the error pointer ready
 * for another call.
 */
#include "platform/gtk/media/notifier.hpp"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <mutex>

#include "context/configuration.hpp"

namespace brelvo::platform {
namespace {

constexpr const char* kNotificationService = "org.freedesktop.Notifications";
constexpr int kBusCallTimeoutMs = 2000;

// The text is copied before g_clear_error frees the error holding it; the pointer is null
// afterwards. The fallback serves a call that failed without setting an error.
std::string take_message(GError*& error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  g_clear_error(&error);
  return text;
}

// Whether the bus has the notification service running or can start it.
Status find_service() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return Error{"no session bus: " + take_message(error, "unknown error")};
  auto ask = [&](const char* method, GVariant* args, const GVariantType* type) {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       method, args, type, G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr,
                                       &error);
  };
  bool found = false;
  if (GVariant* r = ask("NameHasOwner", g_variant_new("(s)", kNotificationService), G_VARIANT_TYPE("(b)"))) {
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    found = owned;
    g_variant_unref(r);
  }
  // The second question passes the same pointer, and GLib expects it to be null on entry, so a
  // failure of the first is dropped here.
  g_clear_error(&error);
  if (!found) {
    if (GVariant* r = ask("ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"))) {
      GVariantIter* names = nullptr;
      const gchar* name = nullptr;
      // The names are read with &s, which borrows them from r, so r is released after the loop.
      g_variant_get(r, "(as)", &names);
      while (!found && g_variant_iter_next(names, "&s", &name)) found = g_strcmp0(name, kNotificationService) == 0;
      g_variant_iter_free(names);
      g_variant_unref(r);
    }
    g_clear_error(&error);
  }
  g_object_unref(bus);
  if (!found) return Error{"no notification service is running on the session bus"};
  return {};
}

}  // namespace

Status show_notification(const std::string& title, const std::optional<std::string>& body) {
  BRELVO_CHECK(find_service());
  static std::mutex init_mutex;
  {
    // Check and initialisation are one step under the lock, so two threads calling at once cannot
    // both initialise.
    std::lock_guard lock(init_mutex);
    if (!notify_is_initted() && !notify_init(std::string(context::kIdentifier).c_str())) {
      return Error{"the notification library could not start"};
    }
  }
  NotifyNotification* n = notify_notification_new(title.c_str(), body ? body->c_str() : nullptr, nullptr);
  GError* error = nullptr;
  const gboolean shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (!shown) return Error{take_message(error, "the notification was not shown")};
  return {};
}

}  // namespace brelvo::platform
