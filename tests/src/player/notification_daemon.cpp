// A notification service for tests: owns org.freedesktop.Notifications on
// the session bus and writes each notification it gets to standard output
// as one JSON line {"summary": …, "body": …}; "ready" once the name is its.
#include <gio/gio.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// GDBus checks the arguments of a call against this description before it hands the call on, which
// is why on_call can read them by position without testing their types.
constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// Ids start at 1 because 0 is no valid notification id: in a Notify call it stands for "replaces
// nothing".
guint32 g_next_id = 1;

// Runs in the main loop's thread, so g_next_id needs no lock. Every branch must answer exactly
// once, since the reply uses up the invocation.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
  const std::string m = method;
  if (m == "Notify") {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    // "&s" borrows the text from params without a copy, so nothing is freed here, and the pointers
    // must not be used after the reply.
    g_variant_get_child(params, 0, "&s", &app);
    g_variant_get_child(params, 1, "u", &replaces);
    g_variant_get_child(params, 2, "&s", &icon);
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    // Copies the borrowed texts. The keys come out sorted: app, body, summary.
    nlohmann::json line = {{"app", app}, {"summary", summary}, {"body", body}};
    std::printf("%s\n", line.dump().c_str());
    // A pipe is buffered in blocks, so without the flush a reader would wait. Flushing before the
    // reply means the line is out by the time the caller has its id.
    std::fflush(stdout);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", g_next_id++));
  } else if (m == "GetCapabilities") {
    // The null ends the list, as "^as" expects.
    const gchar* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (m == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test-daemon", "brelvo", "1", "1.2"));
  } else {
    // CloseNotification ends up here; a null value sends the empty reply that a method without
    // results needs.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

}  // namespace

int main() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  // Static, so that the lambda below can use it without a capture; a lambda with captures could
  // not become a plain C callback.
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  auto on_bus = +[](GDBusConnection* c, const gchar*, gpointer data) {
    auto* node = static_cast<GDBusNodeInfo*>(data);
    g_dbus_connection_register_object(c, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, nullptr,
                                      nullptr, nullptr);
  };
  auto on_name = +[](GDBusConnection*, const gchar*, gpointer) {
    std::printf("ready\n");
    std::fflush(stdout);
  };
  // Only starts the request: the callbacks run once the loop below does. on_bus comes before the
  // name is asked for, so the object is already there when the first call to the name arrives.
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                 nullptr, info, nullptr);
  // Without the bus there is nothing to serve.
  GError* error = nullptr;
  // Gives the same shared connection that the name is owned on, so its "closed" signal tells when
  // to stop.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", error ? error->message : "unknown");
    return 1;
  }
  g_signal_connect(bus, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer l) {
                     g_main_loop_quit(static_cast<GMainLoop*>(l));
                   }),
                   loop);
  g_main_loop_run(loop);
  return 0;
}
