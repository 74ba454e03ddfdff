/*
 * Runs the application on GTK and WebKitGTK: one object is event loop, desktop and shortcut
 * facility, a second one serves the player. The first command line sets up the web context,
 * creates the windows and then calls on_ready. A page's message goes through on_message to the
 * hooks, and the answer returns as a script evaluated in the same window. The window and shortcut
 * tables have no lock and belong to the main thread. Other threads get there through post_job or
 * run_on_main, which share a gate that closes when the loop ends.
 */
#include "platform/gtk/gtk_platform.hpp"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>
// Xlib names a few common words as macros.
#undef Status
#undef None
#undef Bool
#undef Success

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/log.hpp"
#include "context/assets.hpp"
#include "context/configuration.hpp"
#include "context/workspace_images.hpp"
#include "lib/accelerator.hpp"
#include "platform/gtk/media/gst_player.hpp"
#include "platform/gtk/media/notifier.hpp"

namespace brelvo::platform {
namespace {

constexpr log::Target kLog{"brelvo::desktop"};
// WebKit's switch from GPU to CPU painting.
constexpr const char* kCpuPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
// The test flag that lets a WebDriver session drive the web views; the flag
// WebKitWebDriver itself passes to a browser it launches.
constexpr std::string_view kAutomationArgument = "--automation";
// Object data of a hidden window: the place to move it to when it is shown.
constexpr const char* kPendingPositionKey = "brelvo-pending-position";
using PendingPosition = std::pair<int, int>;
constexpr const char* kClientTemplate =
#include "platform/gtk/client.js.inc"
    ;

// Gives a JSON string literal with its quotes and escapes, ready to be pasted into a script: a"b
// comes out as "a\"b".
std::string js_string(std::string_view s) { return json::to_string(json::Value(std::string(s))); }

// The context-menu entries a text field keeps.
bool is_editing_action(WebKitContextMenuAction a) {
  switch (a) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      return true;
    default:
      return false;
  }
}

// The slash is part of the test, so an address that begins with the same letters and then goes on,
// as a longer host name would, does not match. A view that has loaded nothing has no address and
// does not match either.
bool is_app_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr) return false;
  std::string_view u(uri);
  std::string origin = std::string(context::kAppOrigin);
  return u == origin || u.starts_with(origin + "/");
}

// A window: its web view sits in an overlay whose main child, when a player
// is made for the window, is the player's host view (drawn beneath).
struct Window {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkOverlay* overlay = nullptr;
  std::string url;  // the window's own page
  // The ends of its web process, each less than kWebProcessEndsApart after
  // the one before: a page that takes its web process down again as soon as
  // it is loaded is not loaded for ever.
  int web_process_ends = 0;
  gint64 last_web_process_end = 0;  // monotonic, microseconds
};

// In microseconds, the unit of g_get_monotonic_time.
constexpr gint64 kWebProcessEndsApart = 60 * G_USEC_PER_SEC;
// The third end in such a series still reloads the page, the fourth does not.
constexpr int kMaxWebProcessEnds = 3;

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "the application ended it";
  }
  // Stands after the switch to catch a value from the library that matches none of the three
  // cases.
  return "for an unknown reason";
}

class GtkPlatform;

// Whether the event loop still takes work.
struct MainLoopGate {
  // Held by a poster from its look at `ended` until its source is attached, and by run while it
  // sets `ended`. A job is therefore either attached before the final drain or refused.
  std::mutex mutex;
  // Set once, after g_application_run has returned, and not cleared again.
  bool ended = false;
};

// Runs `job` (and deletes it) on the main thread: at once when called there,
// else from the loop. Once the loop has ended it is deleted unrun (false):
// posting through g_main_context_invoke then would run it at once on the
// calling thread, which may acquire the idle default context.
bool post_job(MainLoopGate& gate, std::function<void()>* job) {
  // A job from the main thread has finished, not just been queued, when this returns, and it
  // overtakes jobs that other threads have already posted.
  if (g_main_context_is_owner(g_main_context_default())) {
    (*job)();
    delete job;
    return true;
  }
  std::lock_guard lock(gate.mutex);
  if (gate.ended) {
    delete job;
    return false;
  }
  GSource* source = g_idle_source_new();
  // An idle source would by default wait behind ordinary events and redraws.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_source_attach(source, g_main_context_default());
  // The context holds its own reference since the attach. The job itself is deleted by the destroy
  // notify above, after it has run or when the source goes without running.
  g_source_unref(source);
  return true;
}

// The player's view in a window: a layout made the main child of the
// window's overlay, beneath the web view (whose background is cleared while
// the view is there and given back when it goes), filling the window's
// content, holding the layer (a box at the frame the front end set) that
// holds the picture's widget, GStreamer's `gtksink`. That sink starts only
// once its widget is in the window, or it opens a window of its own.
class GtkHostView final : public shell::PlayerHostView {
 public:
  // Takes references of its own on the overlay and the web view, since the window may close and
  // drop its widgets while the player still holds this object.
  GtkHostView(GtkOverlay* overlay, WebKitWebView* view) : overlay_(GTK_OVERLAY(g_object_ref(overlay))),
        view_(WEBKIT_WEB_VIEW(g_object_ref(view))) {
    // Once sunk, the references belong to this object, so taking a widget out of its container
    // does not destroy it.
    layout_ = GTK_LAYOUT(g_object_ref_sink(gtk_layout_new(nullptr, nullptr)));
    layer_ = GTK_BOX(g_object_ref_sink(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0)));
    gtk_layout_put(layout_, GTK_WIDGET(layer_), 0, 0);
    // A plain add fills the overlay's main slot, beneath the web view that create_window put in as
    // an overlay child.
    gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(layout_));
    gtk_widget_show_all(GTK_WIDGET(layout_));
    // The page decides what of the picture shows through: its own
    // background, where it has one, stays on top.
    webkit_web_view_get_background_color(view_, &background_);
    // Cleared only after the old colour has been read, because remove_from_window puts that one
    // back.
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  ~GtkHostView() override {
    // Comes before the references are given up, as it touches the overlay, the layout and the web
    // view.
    remove_from_window();
    g_object_unref(layer_);
    g_object_unref(layout_);
    g_object_unref(view_);
    g_object_unref(overlay_);
  }
  std::pair<double, double> bounds() override {
    GtkWidget* w = GTK_WIDGET(overlay_);
    return {static_cast<double>(gtk_widget_get_allocated_width(w)),
            static_cast<double>(gtk_widget_get_allocated_height(w))};
  }
  // `y` counts from the bottom edge of the content, GTK from the top. With a content 700 high, a
  // frame at y 100 and height 200 gets top 700 - 100 - 200 = 400. The content's height is read at
  // the call, so after a resize the frame has to be set again to keep its distance from the
  // bottom.
  void set_layer_frame(double x, double y, double width, double height) override {
    const double h = bounds().second;
    const int top = static_cast<int>(std::lround(h - y - height));
    gtk_layout_move(layout_, GTK_WIDGET(layer_), static_cast<int>(std::lround(x)), top);
    gtk_widget_set_size_request(GTK_WIDGET(layer_), static_cast<int>(std::lround(width)),
                                static_cast<int>(std::lround(height)));
    // A side of 0.6 would still round to a request of 1 pixel, so a frame below 1 either way hides
    // the layer altogether.
    gtk_widget_set_visible(GTK_WIDGET(layer_), width >= 1 && height >= 1);
    kLog.debug("The player's picture is placed at {},{} ({} x {})", std::lround(x), top, std::lround(width),
               std::lround(height));
  }
  // Takes the old picture out and puts the new player's in. Null, or a player of another class,
  // leaves the layer empty and starts nothing.
  void set_player(shell::NativePlayer* player) override {
    // The list is a copy, so children can be removed while it is walked, and only the list itself
    // is freed here.
    GList* children = gtk_container_get_children(GTK_CONTAINER(layer_));
    for (GList* i = children; i; i = i->next) gtk_container_remove(GTK_CONTAINER(layer_), GTK_WIDGET(i->data));
    g_list_free(children);
    auto* gst = dynamic_cast<platform::GstNativePlayer*>(player);
    if (!gst) return;
    GtkWidget* picture = nullptr;
    // Asking for a property that the sink's class does not have would make GLib warn. A player
    // without such a sink is still started below, just without a picture in the layer.
    if (gst->video_sink() && g_object_class_find_property(G_OBJECT_GET_CLASS(gst->video_sink()), "widget")) {
      g_object_get(gst->video_sink(), "widget", &picture, nullptr);
    }
    if (picture) {
      gtk_box_pack_start(layer_, picture, TRUE, TRUE, 0);
      gtk_widget_show(picture);
      // g_object_get handed over a reference of its own; the box holds another by now.
      g_object_unref(picture);
    }
    // In its place now, the picture's sink may start.
    gst->start();
  }
  void remove_from_window() override {
    // The check allows repeated calls, such as the destructor's after an earlier removal, and
    // skips a layout that a closing window has already dropped.
    if (gtk_widget_get_parent(GTK_WIDGET(layout_)) == GTK_WIDGET(overlay_)) {
      gtk_container_remove(GTK_CONTAINER(overlay_), GTK_WIDGET(layout_));
      webkit_web_view_set_background_color(view_, &background_);
    }
  }

 private:
  GtkOverlay* overlay_;
  WebKitWebView* view_;
  GtkLayout* layout_;
  GtkBox* layer_;
  GdkRGBA background_{1, 1, 1, 1};
};

// The player's platform over the GTK windows: the main thread is GTK's.
class GtkPlayerPlatform final : public shell::PlayerPlatform {
 public:
  GtkPlayerPlatform(GtkPlatform& platform, std::shared_ptr<MainLoopGate> gate)
      : platform_(platform), gate_(std::move(gate)) {}
  Status queue_on_main(std::function<void()> work) override;
  bool on_main_thread() override { return g_main_context_is_owner(g_main_context_default()); }
  Result<std::unique_ptr<shell::PlayerHostView>> create_host_view(std::string_view label) override;
  std::unique_ptr<shell::NativePlayer> create_player(const std::string& path,
                                                     std::function<void(const std::string&)> on_error) override {
    // A missing sink is no error here: it is logged, and the player is made with a null sink.
    GstElement* sink = platform::ensure_gstreamer() ? gst_element_factory_make("gtksink", nullptr) : nullptr;
    if (!sink) kLog.warn("GStreamer's GTK video sink is missing: the picture is not shown");
    // It starts once its picture is in the window (GtkHostView::set_player).
    return std::make_unique<platform::GstNativePlayer>(path, sink, nullptr, g_main_context_default(),
                                                       std::move(on_error), false);
  }

 private:
  GtkPlatform& platform_;  // used on the main thread only, while the loop runs
  std::shared_ptr<MainLoopGate> gate_;
};

class GtkPlatform final : public shell::DesktopPlatform, public shell::Desktop, public shell::ShortcutFacility {
 public:
  int run(shell::ShellApp& app, const shell::PlatformHooks& hooks) override;

  // Desktop
  bool has_window(std::string_view label) override { return find(label) != nullptr; }
  Result<bool> is_visible(std::string_view label) override {
    BRELVO_TRY(Window * w, need(label));
    return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w->window)));
  }
  Status create_window(const shell::WindowSpec& spec) override;
  Status show(std::string_view label) override {
    BRELVO_TRY(Window * w, need(label));
    gtk_widget_show_all(GTK_WIDGET(w->window));
    kLog.debug("Window {} shown", label);
    return {};
  }
  Status hide(std::string_view label) override {
    BRELVO_TRY(Window * w, need(label));
    gtk_widget_hide(GTK_WIDGET(w->window));
    kLog.debug("Window {} hidden", label);
    return {};
  }
  Status focus(std::string_view label) override {
    BRELVO_TRY(Window * w, need(label));
    gtk_window_present(w->window);
    return {};
  }
  Status unminimize(std::string_view label) override {
    BRELVO_TRY(Window * w, need(label));
    gtk_window_deiconify(w->window);
    return {};
  }
  Status close(std::string_view label) override {
    BRELVO_TRY(Window * w, need(label));
    // Takes the way of the title bar's close button: `delete-event` reports the request to the
    // hooks, then `destroy` drops the window from windows_. That happens from the loop, so the
    // entry is still there when this returns.
    gtk_window_close(w->window);
    return {};
  }
  Result<std::optional<shell::Monitor>> current_monitor(std::string_view label) override {
    BRELVO_TRY(Window * w, need(label));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
    // A window that is not realised has no GdkWindow and so no monitor: an empty answer, not an
    // error, on which show_main_window takes the primary one. create_window realises hidden
    // windows too, so they can be asked about before their first show.
    if (!gw) return std::optional<shell::Monitor>{};
    GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_display_get_default(), gw);
    return to_monitor(m);
  }
  Result<std::optional<shell::Monitor>> primary_monitor() override {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return Error{"no display"};
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    // Some sessions, Wayland ones among them, name no primary monitor; the first in the list
    // stands in. With no monitor at all the answer is empty.
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    return to_monitor(m);
  }
  Result<std::optional<shell::Monitor>> monitor_from_point(double x, double y) override {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return Error{"no display"};
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
      auto m = to_monitor(gdk_display_get_monitor(d, i));
      // The left and top edges belong to a monitor, the right and bottom ones do not: with two
      // monitors side by side, each 1920 wide, x = 1920 lies on the second only. The point is in
      // physical pixels, as to_monitor gives them.
      if (m && x >= m->x && y >= m->y && x < m->x + static_cast<double>(m->width) &&
          y < m->y + static_cast<double>(m->height)) {
        return m;
      }
    }
    return std::optional<shell::Monitor>{};
  }
  Result<std::pair<double, double>> cursor_position() override {
    GdkDisplay* d = gdk_display_get_default();
    GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return Error{"no pointer device"};
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // GDK reports application pixels; the scale of the monitor under the pointer turns them into
    // the physical ones that monitor_from_point compares. At scale 2, 800,450 becomes 1600,900.
    GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
    int scale = m ? gdk_monitor_get_scale_factor(m) : 1;
    return std::pair<double, double>{static_cast<double>(x) * scale, static_cast<double>(y) * scale};
  }
  Status set_inner_size(std::string_view label, double width, double height) override {
    BRELVO_TRY(Window * w, need(label));
    // Logical pixels are GTK's own unit, so no scale is applied. Fractions are cut: 921.6 becomes
    // 921.
    gtk_window_resize(w->window, static_cast<int>(width), static_cast<int>(height));
    return {};
  }
  Status set_position(std::string_view label, std::int32_t x, std::int32_t y) override {
    BRELVO_TRY(Window * w, need(label));
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
    // A window created "centred" is centred again, at its old size, when it
    // is shown after being hidden; an explicit position replaces that rule.
    gtk_window_set_position(w->window, GTK_WIN_POS_NONE);
    // From physical to GTK's pixels, cut towards zero: 193 at scale 2 gives 96. The lower bound of
    // 1 keeps the division defined.
    const int lx = x / std::max(scale, 1);
    const int ly = y / std::max(scale, 1);
    gtk_window_move(w->window, lx, ly);
    // GTK keeps the last place of a window that was shown before and hidden;
    // the new place is applied again when it is mapped.
    if (!gtk_widget_get_mapped(GTK_WIDGET(w->window))) {
      // A second call before the window is mapped replaces the stored place, and the delete
      // function frees the earlier one. The `map` handler set up in create_window uses it.
      g_object_set_data_full(G_OBJECT(w->window), kPendingPositionKey, new PendingPosition{lx, ly},
                             [](gpointer p) { delete static_cast<PendingPosition*>(p); });
    }
    return {};
  }
  void emit_all(std::string_view event, std::string_view payload_json) override { emit_impl({}, event, payload_json); }
  void emit_to(std::string_view label, std::string_view event, std::string_view payload_json) override {
    emit_impl(std::string(label), event, payload_json);
  }
  void run_on_main(const std::function<void()>& work) override;
  void choose_folder(std::string_view label, std::string_view title, FolderChosen done) override;
  void file_dialog(std::string_view label, const FileDialog& options, FilesChosen done) override;
  void message_dialog(std::string_view label, const MessageDialog& dialog,
                      std::function<void(Result<bool>)> done) override;
  Result<std::optional<std::string>> read_clipboard_text() override {
    GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!c) return Error{"no clipboard"};
    // GTK waits in a nested main loop until the clipboard's owner answers, so other events and
    // posted jobs may run before this returns. Null, as when the clipboard holds no text, becomes
    // an empty answer, not an error.
    gchar* text = gtk_clipboard_wait_for_text(c);
    if (!text) return std::optional<std::string>{};
    std::string out(text);
    g_free(text);
    return std::optional<std::string>(std::move(out));
  }
  Status write_clipboard_text(std::string_view text) override {
    GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!c) return Error{"no clipboard"};
    // The length is passed along because a string_view need not end in a zero byte.
    gtk_clipboard_set_text(c, text.data(), static_cast<gint>(text.size()));
    // Hands the text to the clipboard manager, where there is one, so that it can outlive the
    // process.
    gtk_clipboard_store(c);
    return {};
  }
  Status notify(std::string_view title, std::string_view body) override {
    Status shown = show_notification(std::string(title), std::string(body));
    if (!shown) return Error{"the notification was not shown: " + shown.error()};
    return {};
  }
  Result<WindowGeometry> window_geometry(std::string_view label) override {
    BRELVO_TRY(Window * w, need(label));
    WindowGeometry g;
    gtk_window_get_size(w->window, &g.width, &g.height);
    g.maximized = gtk_window_is_maximized(w->window);
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
    // A window without a GdkWindow reads as not fullscreen.
    g.fullscreen = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    g.decorated = gtk_window_get_decorated(w->window);
    return g;
  }
  Status apply_window_geometry(std::string_view label, const WindowGeometry& g) override {
    BRELVO_TRY(Window * w, need(label));
    // A size with a zero or negative side is left out and the current one stays. The flags below
    // are each applied both ways, so a geometry read earlier with window_geometry can undo a later
    // change.
    if (g.width > 0 && g.height > 0) gtk_window_resize(w->window, g.width, g.height);
    gtk_window_set_decorated(w->window, g.decorated);
    if (g.maximized)
      gtk_window_maximize(w->window);
    else
      gtk_window_unmaximize(w->window);
    if (g.fullscreen)
      gtk_window_fullscreen(w->window);
    else
      gtk_window_unfullscreen(w->window);
    return {};
  }
  void exit(int code) override {
    // The flag goes up before the hook runs, so a hook that calls exit again returns here and the
    // first code is kept. The hook still has a living loop and its windows; the quit comes after
    // it. on_web_process_terminated reads the same flag to stop reloading pages.
    if (exiting_) return;
    exiting_ = true;
    exit_code_ = code;
    if (hooks_ && hooks_->on_run_event) hooks_->on_run_event(shell::RunEvent{shell::RunEvent::Kind::kExit, {}});
    g_application_quit(G_APPLICATION(gtk_app_));
  }

  // ShortcutFacility
  Status parse(std::string_view accelerator) override {
    // A check only, nothing is grabbed: the text must translate to the X11 form, and GTK must find
    // a key in it, which it reports as 0 when it cannot.
    BRELVO_TRY(std::string x11, shell::accelerator_to_x11(accelerator));
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(x11.c_str(), &key, &mods);
    if (key == 0) return Error{"the key has no keyboard symbol"};
    return {};
  }
  Status register_accelerator(std::string_view accelerator, std::function<void(bool)> on_event) override;
  Status unregister_accelerator(std::string_view accelerator) override;

 private:
  friend class GtkPlayerPlatform;
  Result<Window*> need(std::string_view label) {
    Window* w = find(label);
    if (!w) return Error{fmt::format("window {} not found", label)};
    return w;
  }
  // The pointer goes into a map node: it stays valid while other windows come and go, until the
  // entry of this one is erased by its `destroy` handler.
  Window* find(std::string_view label) {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : &it->second;
  }
  // GDK measures in application pixels with a whole scale factor, shell::Monitor in physical
  // pixels: a 1920 x 1080 monitor at scale 2 becomes 3840 x 2160. main_window_geometry divides by
  // the same scale to get back to logical sizes. Null gives an empty answer.
  static std::optional<shell::Monitor> to_monitor(GdkMonitor* m) {
    if (!m) return std::nullopt;
    GdkRectangle g, w;
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &w);
    int s = gdk_monitor_get_scale_factor(m);
    shell::Monitor out;
    out.x = g.x * s;
    out.y = g.y * s;
    out.width = static_cast<std::uint32_t>(g.width * s);
    out.height = static_cast<std::uint32_t>(g.height * s);
    out.scale = s;
    out.work_x = w.x * s;
    out.work_y = w.y * s;
    out.work_width = static_cast<std::uint32_t>(w.width * s);
    out.work_height = static_cast<std::uint32_t>(w.height * s);
    return out;
  }
  void emit_impl(std::optional<std::string> only, std::string_view event, std::string_view payload_json);
  // For the main thread. The script is dropped when the window is gone or its view shows a page
  // outside the application's origin. The call returns before the script has run, and no result is
  // asked for.
  void evaluate(const std::string& label, const std::string& script) {
    Window* w = find(label);
    if (!w || !is_app_page(w->view)) return;
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  void setup_web_context();
  void on_web_process_terminated(const std::string& label, WebKitWebProcessTerminationReason reason);
  void on_message(const std::string& label, WebKitWebView* view, const std::string& text);
  void first_launch();

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gint on_command_line(GApplication*, GApplicationCommandLine* cmd, gpointer self);
  static void on_activate(GApplication*, gpointer self);

  shell::ShellApp* app_ = nullptr;
  // Belongs to the caller of run and is null outside it, which exit and the `delete-event` handler
  // check for.
  const shell::PlatformHooks* hooks_ = nullptr;
  GtkApplication* gtk_app_ = nullptr;
  // By label. The widgets belong to GTK; an entry only points to them and goes when the window is
  // destroyed.
  std::map<std::string, Window> windows_;
  // Filled by run before a window exists. create_window writes it into the client script, and
  // on_message compares it with what a message carries.
  std::string invoke_key_;
  // Set by the first command line handled here, so it stays false in a process that handed its
  // launch to a running instance.
  bool launched_ = false;
  bool exiting_ = false;
  int exit_code_ = 0;
  bool shortcuts_supported_ = false;
  // Orders posts to the main thread with the loop's end; shared with the
  // player's platform, which may outlive this object.
  std::shared_ptr<MainLoopGate> gate_ = std::make_shared<MainLoopGate>();
  bool automation_ = false;  // --automation: WebDriver may drive the web views
  // By the X11 form of the accelerator. keybinder holds the bare address of the function, hence a
  // pointer that does not move with the map's entries.
  std::map<std::string, std::unique_ptr<std::function<void(bool)>>> bound_;
};

void GtkPlatform::emit_impl(std::optional<std::string> only, std::string_view event, std::string_view payload_json) {
  // The event name is quoted here, but the payload is pasted as it comes and must already be valid
  // JSON. The leading test makes the script do nothing in a page that has no client.
  std::string script = "window.__BRELVO_IPC__ && window.__BRELVO_IPC__.event(" + js_string(event) + ", " +
                       std::string(payload_json) + ");";
  // The windows are walked inside the job, on the main thread, so the event reaches those open
  // when the job runs, not when it was sent. Without a label it goes to all of them.
  auto* job = new std::function<void()>([this, only, script] {
    for (auto& [label, w] : windows_) {
      if (!only || *only == label) evaluate(label, script);
    }
  });
  post_job(*gate_, job);
}

void GtkPlatform::run_on_main(const std::function<void()>& work) {
  // Waiting here for a job that only this thread can run would never end, so the work is done
  // directly.
  if (g_main_context_is_owner(g_main_context_default())) {
    work();
    return;
  }
  // Promise and job can live on this stack because the function does not return before the job has
  // run. For the same reason the source gets no destroy notify: there is nothing to free.
  std::promise<void> done;
  struct Job {
    const std::function<void()>* work;
    std::promise<void>* done;
  } job{&work, &done};
  {
    // Once the event loop has ended nothing would run the job: a caller
    // still working then gets nothing done rather than waiting forever.
    std::lock_guard lock(gate_->mutex);
    if (gate_->ended) return;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer p) -> gboolean {
          auto* j = static_cast<Job*>(p);
          (*j->work)();
          j->done->set_value();
          return G_SOURCE_REMOVE;
        },
        &job, nullptr);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }
  // Waits with the gate's lock released. run takes that lock to mark the end before it drains the
  // loop; if it were still held, run would wait for this caller while this caller waited for the
  // drain.
  done.get_future().wait();
}

void GtkPlatform::choose_folder(std::string_view label, std::string_view title, FolderChosen done) {
  Window* w = find(label);
  // The temporary string made from `title` lives until the call returns. A label that is not found
  // gives a dialog without a parent window.
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.empty() ? "Choose a folder" : std::string(title).c_str(),
                                  w ? w->window : nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // This function returns while the dialog is still open, so the callback waits on the heap. The
  // response handler takes it back into a unique_ptr, which frees it after the call.
  auto* pending = new FolderChosen(std::move(done));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                     std::unique_ptr<FolderChosen> cb(static_cast<FolderChosen*>(p));
                     // Stays empty when the user cancels or closes the dialog, and for a choice
                     // that has no local file name.
                     std::optional<std::string> chosen;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (char* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                         chosen = path;
                         g_free(path);
                       }
                     }
                     // No window owns a native dialog, so its one reference is given up here,
                     // before the callback runs and perhaps opens another.
                     g_object_unref(d);
                     (*cb)(chosen);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void GtkPlatform::file_dialog(std::string_view label, const FileDialog& options, FilesChosen done) {
  Window* w = find(label);
  // Save wins over directory when both are set; further down it also turns multiple choice off.
  GtkFileChooserAction action = options.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = options.title.empty() ? (options.save ? "Save" : "Open") : options.title;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), w ? w->window : nullptr, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple && !options.save);
  if (options.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!options.default_path.empty()) {
    std::filesystem::path p(options.default_path);
    std::error_code ec;
    // An existing folder is opened as it is. Other paths are split: /tmp/a.txt opens /tmp and,
    // when saving, offers a.txt as the name. With the error code, a path that cannot be examined
    // counts as no folder instead of throwing.
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else {
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      if (options.save) gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    }
  }
  for (const auto& [name, extensions] : options.filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, name.c_str());
    // Extensions come without their dot: png becomes *.png, while a lone * stays as it is and
    // matches every name.
    for (const std::string& e : extensions) gtk_file_filter_add_pattern(f, (e == "*" ? e : "*." + e).c_str());
    // The chooser takes over the filter's floating reference, so nothing is released here.
    gtk_file_chooser_add_filter(chooser, f);
  }
  auto* pending = new FilesChosen(std::move(done));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                     std::unique_ptr<FilesChosen> cb(static_cast<FilesChosen*>(p));
                     // Empty means cancelled. After an accept it holds a list, even if no file
                     // name comes back.
                     std::optional<std::vector<std::string>> chosen;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       chosen.emplace();
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       // Both the names and the list are the caller's to free.
                       for (GSList* i = files; i; i = i->next) {
                         chosen->emplace_back(static_cast<char*>(i->data));
                         g_free(i->data);
                       }
                       g_slist_free(files);
                     }
                     g_object_unref(d);
                     (*cb)(std::move(chosen));
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void GtkPlatform::message_dialog(std::string_view label, const MessageDialog& m,
                                 std::function<void(Result<bool>)> done) {
  Window* w = find(label);
  GtkMessageType type = m.kind == "error"     ? GTK_MESSAGE_ERROR
                        : m.kind == "warning" ? GTK_MESSAGE_WARNING
                                              : GTK_MESSAGE_INFO;
  // Information that asks for a choice is shown as a question, while errors and warnings keep
  // their kind. A kind that is neither of those two has become information above.
  if (m.buttons != MessageDialog::Buttons::kOk && type == GTK_MESSAGE_INFO) type = GTK_MESSAGE_QUESTION;
  // The message goes in through %s, so a percent sign in it is printed and not read as a format.
  // GTK adds no buttons, as those below carry their own labels.
  GtkWidget* dialog = gtk_message_dialog_new(w ? w->window : nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                             m.message.c_str());
  if (!m.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), m.title.c_str());
  using B = MessageDialog::Buttons;
  // A label from the caller comes first, then Yes and No for that pair of buttons, then Ok and
  // Cancel.
  std::string cancel = !m.cancel_label.empty() ? m.cancel_label : m.buttons == B::kYesNo ? "No" : "Cancel";
  std::string ok = !m.ok_label.empty() ? m.ok_label : m.buttons == B::kYesNo ? "Yes" : "Ok";
  if (m.buttons != B::kOk) gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), ok.c_str(), GTK_RESPONSE_OK);
  auto* pending = new std::function<void(Result<bool>)>(std::move(done));
  g_signal_connect(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
        std::unique_ptr<std::function<void(Result<bool>)>> cb(static_cast<std::function<void(Result<bool>)>*>(p));
        // Destroyed first, so the callback does not run behind a modal dialog that is still open.
        // A response other than the OK button's, such as Escape or closing the dialog, is passed
        // on as false.
        gtk_widget_destroy(GTK_WIDGET(d));
        (*cb)(response == GTK_RESPONSE_OK);
      }),
      pending);
  gtk_widget_show_all(dialog);
}

void GtkPlatform::on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<GtkPlatform*>(self_ptr);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  context::ServePolicy policy;
  if (self->app_->context->config.csp) policy.csp = *self->app_->context->config.csp;
  // Read again for each request, so the folders granted at that moment decide, not those granted
  // at the start.
  std::vector<std::filesystem::path> granted;
  for (const auto& e : self->app_->fs_scope->entries()) granted.push_back(e.dir);
  const std::vector<std::filesystem::path> data_folders = context::workspace_data_folders(granted);
  policy.workspace_data_folders = data_folders;
  context::HttpResponse r =
      context::serve_app_origin_request(*self->app_->context->assets, uri ? uri : "", context::kAppOrigin, policy);
  // Copies the body: `r` ends with this function, while WebKit may read the stream later.
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  // set_http_headers takes ownership of these headers, which is why they are not released with the
  // other objects below.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  if (auto ct = r.header("Content-Type"))
    webkit_uri_scheme_response_set_content_type(response, std::string(*ct).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void GtkPlatform::setup_web_context() {
  // Without a GPU the web views' GL is Mesa's software rasteriser, where
  // WebKit's painting threads and its compositor share GL contexts; under
  // load a painting thread has crashed the web process inside the driver.
  // There WebKit paints on the CPU (the compositor alone uses GL), which is
  // also the faster way on a software rasteriser. Set before the first web
  // process starts, which inherits it; a value the user set stays.
  if (!has_render_node("/dev/dri") && std::getenv(kCpuPainting) == nullptr) {
    ::setenv(kCpuPainting, "1", 0);
    kLog.info("No GPU render node in /dev/dri: web pages are painted on the CPU");
  }
  WebKitWebContext* ctx = webkit_web_context_get_default();
  std::string scheme(context::kAppScheme);
  // The handler gets this object as its data and reads app_ on each request, so both must last as
  // long as pages are served.
  webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), &GtkPlatform::on_scheme_request, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  // Marked secure, the pages get the web features that WebKit keeps for secure contexts; the
  // second mark lets requests to the scheme take part in cross-origin checks.
  webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());
  if (automation_) {
    // Started with --automation (end-to-end tests only): a WebDriver session
    // may drive the windows; it gets the main window as its first context.
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(
        ctx, "automation-started", G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
          g_signal_connect(session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer p) -> WebKitWebView* {
                             auto* platform = static_cast<GtkPlatform*>(p);
                             // If main is not open, the first window in label order stands in;
                             // with no window at all the session gets null.
                             Window* w = platform->find("main");
                             if (!w && !platform->windows_.empty()) w = &platform->windows_.begin()->second;
                             if (w)
                               kLog.warn("Automation drives window {} at {}", w->label,
                                         webkit_web_view_get_uri(w->view) ? webkit_web_view_get_uri(w->view) : "");
                             return w ? w->view : nullptr;
                           }),
                           self);
          kLog.warn("A WebDriver automation session started");
        }),
        this);
  }
}

// A web process that ends (a crash, the memory limit, a kill from outside)
// leaves its window blank and deaf to the user: the page is loaded again, on
// the address it was showing when that is the application's own, and the
// reason is logged.
void GtkPlatform::on_web_process_terminated(const std::string& label, WebKitWebProcessTerminationReason reason) {
  Window* w = find(label);
  // The window may be gone by now, and during exit a page loaded again would only be thrown away.
  if (!w || exiting_) return;
  const gint64 now = g_get_monotonic_time();
  // Ends 50 seconds apart count 1, 2, 3, 4, and the fourth is over the limit; a gap of 60 seconds
  // or more starts again at 1. The first end counts 1 whatever the clock says, as the counter
  // starts at 0.
  w->web_process_ends = now - w->last_web_process_end < kWebProcessEndsApart ? w->web_process_ends + 1 : 1;
  w->last_web_process_end = now;
  if (w->web_process_ends > kMaxWebProcessEnds) {
    kLog.error("The web process of window {} ended ({}) {} times within a minute of each other; its page is not "
               "loaded again",
               label, termination_reason(reason), w->web_process_ends);
    return;
  }
  std::string url = is_app_page(w->view) ? webkit_web_view_get_uri(w->view) : w->url;
  kLog.error("The web process of window {} ended ({}); its page {} is loaded again", label,
             termination_reason(reason), url);
  webkit_web_view_load_uri(w->view, url.c_str());
}

void GtkPlatform::on_message(const std::string& label, WebKitWebView* view, const std::string& text) {
  // With exceptions turned off, text that is not JSON gives a discarded value, which is no object
  // and is dropped on the next line.
  nlohmann::json m = nlohmann::json::parse(text, nullptr, false);
  if (!m.is_object()) return;
  shell::FrontEndCall call;
  auto key = m.find("key");
  // A wrong or missing key does not end the call here. The result goes along in the call, as does
  // the origin test below, and on_call receives both.
  call.key_ok = key != m.end() && key->is_string() && key->get<std::string>() == invoke_key_;
  call.window = label;
  call.webview = label;
  call.local_origin = is_app_page(view);
  auto cmd = m.find("cmd");
  auto id = m.find("id");
  // Without a command there is nothing to run, and without a whole number as id no answer could be
  // matched to its call, so such a message is dropped with no reply.
  if (cmd == m.end() || !cmd->is_string() || id == m.end() || !id->is_number_integer()) return;
  call.command = cmd->get<std::string>();
  // A call sent without arguments gets an empty object, not null.
  call.args = m.value("args", nlohmann::json::object());
  std::int64_t call_id = id->get<std::int64_t>();
  // The answer may come after the loop (and this object) have gone: the gate
  // is held by value and says so.
  call.responder = bindings::Responder([this, gate = gate_, label, call_id](bindings::Reply reply) {
    // For a call with id 7 that went well the page runs resolve(7, true, ...). The JSON is pasted
    // without quotes, so the page receives the value itself and not a string.
    std::string script = fmt::format("window.__BRELVO_IPC__ && window.__BRELVO_IPC__.resolve({}, {}, {});", call_id,
                                     reply.ok ? "true" : "false", reply.json);
    // Posted because the reply may come from another thread. `this` is used only inside the job,
    // which a closed gate deletes without running.
    post_job(*gate, new std::function<void()>([this, label, script] { evaluate(label, script); }));
  });
  hooks_->on_call(std::move(call));
}

Status GtkPlatform::create_window(const shell::WindowSpec& spec) {
  // Labels are the keys of windows_: a second window under the same label would overwrite the
  // entry of the first.
  if (find(spec.label)) return Error{fmt::format("a window labelled {} exists", spec.label)};
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string client = kClientTemplate;
  auto put = [&](std::string_view marker, const std::string& value) {
    // Replaces the first occurrence only. The template has to contain the marker, since after a
    // failed find std::string::replace throws std::out_of_range.
    client.replace(client.find(marker), marker.size(), value);
  };
  put("__KEY__", js_string(invoke_key_));
  put("__LABEL__", js_string(spec.label));
  std::string allow = std::string(context::kAppOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  // The script carries the invoke key, so it is injected in the top frame only and just on
  // addresses under the application's origin. At document start it is in place before the page's
  // own scripts run.
  WebKitUserScript* script = webkit_user_script_new(client.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  // The name has to match the detail of the `script-message-received` signal connected below, or
  // messages would arrive with no handler.
  webkit_user_content_manager_register_script_message_handler(ucm, "brelvo");

  GtkWidget* win = gtk_application_window_new(gtk_app_);
  // Both properties can be given only while the view is being made, hence g_object_new with
  // properties.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm,
                                            "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
  // The view has its own reference by now, which keeps `ucm` alive for the signal connected below.
  g_object_unref(ucm);
  auto* label_copy = new std::string(spec.label);
  g_signal_connect_data(
      ucm, "script-message-received::brelvo",
      reinterpret_cast<GCallback>(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer data) {
        auto* ctx = static_cast<std::pair<GtkPlatform*, std::string>*>(data);
        JSCValue* v = webkit_javascript_result_get_js_value(r);
        if (!jsc_value_is_string(v)) return;
        char* s = jsc_value_to_string(v);
        // Looked up by label for each message, so one that arrives after its window has gone is
        // dropped.
        Window* w = ctx->first->find(ctx->second);
        if (w) ctx->first->on_message(ctx->second, w->view, s);
        g_free(s);
      }),
      new std::pair<GtkPlatform*, std::string>(this, spec.label),
      [](gpointer p, GClosure*) { delete static_cast<std::pair<GtkPlatform*, std::string>*>(p); }, GConnectFlags{});

  GtkWindow* w = GTK_WINDOW(win);
  gtk_window_set_title(w, spec.title.c_str());
  gtk_window_set_default_size(w, static_cast<int>(spec.width), static_cast<int>(spec.height));
  GdkGeometry hints{};
  int mask = 0;
  // GTK takes width and height together, so a side that was not given gets a value that does not
  // bind: 0 as minimum here, G_MAXSHORT as maximum below.
  if (spec.min_width || spec.min_height) {
    hints.min_width = static_cast<int>(spec.min_width.value_or(0));
    hints.min_height = static_cast<int>(spec.min_height.value_or(0));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (spec.max_width || spec.max_height) {
    hints.max_width = static_cast<int>(spec.max_width.value_or(G_MAXSHORT));
    hints.max_height = static_cast<int>(spec.max_height.value_or(G_MAXSHORT));
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask) gtk_window_set_geometry_hints(w, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  gtk_window_set_resizable(w, spec.resizable);
  gtk_window_set_decorated(w, spec.decorations);
  gtk_window_set_keep_above(w, spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(w, spec.skip_taskbar);
  gtk_window_set_accept_focus(w, TRUE);
  if (spec.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  if (spec.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    // The visual has to be set before the window is realised further down. Where the screen has
    // none with alpha, the window keeps the default one.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, rgba);
    gtk_widget_set_app_paintable(win, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
  }
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // A window of the application is no browser: no Back, Reload or Stop. Text
  // fields keep their editing actions; elsewhere there is no menu at all.
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                  gpointer) -> gboolean {
                     // TRUE tells WebKit that the menu has been dealt with, so none appears.
                     if (!webkit_hit_test_result_context_is_editable(hit)) return TRUE;
                     // A copy, because webkit_context_menu_remove changes the menu's own list
                     // during the walk.
                     GList* items = g_list_copy(webkit_context_menu_get_items(menu));
                     for (GList* i = items; i != nullptr; i = i->next) {
                       auto* item = static_cast<WebKitContextMenuItem*>(i->data);
                       if (!is_editing_action(webkit_context_menu_item_get_stock_action(item))) {
                         webkit_context_menu_remove(menu, item);
                       }
                     }
                     g_list_free(items);
                     // If no entry survived, TRUE keeps an empty menu from popping up.
                     return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
                   }),
                   nullptr);
  GtkWidget* overlay = gtk_overlay_new();
  // The web view goes in as an overlay child, which leaves the main slot free for the layout of
  // GtkHostView.
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), view);
  gtk_container_add(GTK_CONTAINER(win), overlay);
  g_signal_connect(win, "map", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                     auto* p = static_cast<PendingPosition*>(g_object_get_data(G_OBJECT(widget), kPendingPositionKey));
                     if (p == nullptr) return;
                     gtk_window_move(GTK_WINDOW(widget), p->first, p->second);
                     // Setting the data to null also frees it, so the place is applied once and a
                     // later show does not undo a move the user has made.
                     g_object_set_data(G_OBJECT(widget), kPendingPositionKey, nullptr);
                   }),
                   nullptr);

  // Each handler connected this way gets its own pair of platform and label, since `spec` is gone
  // by the time a signal comes. The closure's notify deletes the pair when the connection ends.
  g_signal_connect_data(
      win, "delete-event", reinterpret_cast<GCallback>(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        auto* ctx = static_cast<std::pair<GtkPlatform*, std::string>*>(data);
        // The hook hears of the request while the window is still in windows_; only after FALSE is
        // returned does GTK destroy it.
        if (ctx->first->hooks_ && ctx->first->hooks_->on_run_event) {
          ctx->first->hooks_->on_run_event(shell::RunEvent{shell::RunEvent::Kind::kCloseRequested, ctx->second});
        }
        return FALSE;  // the close goes ahead
      }),
      new std::pair<GtkPlatform*, std::string>(this, spec.label),
      [](gpointer p, GClosure*) { delete static_cast<std::pair<GtkPlatform*, std::string>*>(p); }, GConnectFlags{});
  g_signal_connect_data(
      win, "destroy", reinterpret_cast<GCallback>(+[](GtkWidget*, gpointer data) {
        auto* ctx = static_cast<std::pair<GtkPlatform*, std::string>*>(data);
        // From here on find returns null for this label, and create_window accepts it again.
        ctx->first->windows_.erase(ctx->second);
        kLog.debug("Window {} closed", ctx->second);
      }),
      new std::pair<GtkPlatform*, std::string>(this, spec.label),
      [](gpointer p, GClosure*) { delete static_cast<std::pair<GtkPlatform*, std::string>*>(p); }, GConnectFlags{});
  g_signal_connect_data(
      view, "web-process-terminated",
      reinterpret_cast<GCallback>(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* ctx = static_cast<std::pair<GtkPlatform*, std::string>*>(data);
        ctx->first->on_web_process_terminated(ctx->second, reason);
      }),
      new std::pair<GtkPlatform*, std::string>(this, spec.label),
      [](gpointer p, GClosure*) { delete static_cast<std::pair<GtkPlatform*, std::string>*>(p); }, GConnectFlags{});
  delete label_copy;

  std::string url = std::string(context::kAppOrigin) + "/" + spec.page;
  // Entered before the page is loaded, as a message is taken only from a window that find knows.
  windows_[spec.label] = Window{spec.label, w, WEBKIT_WEB_VIEW(view), GTK_OVERLAY(overlay), url};
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  if (spec.visible) {
    gtk_widget_show_all(win);
    if (spec.focus) gtk_window_present(w);
  } else {
    // The children are marked visible while the window itself is not. Realising it gives it a
    // GdkWindow, which current_monitor needs before the first show.
    gtk_widget_show(view);
    gtk_widget_show(overlay);
    gtk_widget_realize(win);
  }
  kLog.debug("Window {} created: \"{}\"{}", spec.label, spec.title, spec.visible ? " (shown)" : " (hidden)");
  return {};
}

Status GtkPlatform::register_accelerator(std::string_view accelerator, std::function<void(bool)> on_event) {
  // The X11 form is what bound_ is keyed by, so two spellings that translate to the same text mean
  // the same entry.
  BRELVO_TRY(std::string x11, shell::accelerator_to_x11(accelerator));
  if (!shortcuts_supported_) {
    // No key grabs on this session (not X11): the shortcut stays inactive
    // rather than failing the start-up.
    kLog.warn("Global shortcuts are not available on this desktop session; {} stays inactive", accelerator);
    // Recorded all the same, so that unregister_accelerator finds the entry later instead of
    // reporting an error.
    bound_[x11] = std::make_unique<std::function<void(bool)>>(std::move(on_event));
    return {};
  }
  auto handler = std::make_unique<std::function<void(bool)>>(std::move(on_event));
  // keybinder keeps the bare address of the function. Moving the unique_ptr into bound_ leaves the
  // function where it is, so the address holds. Only presses are reported, hence the constant
  // true.
  gboolean ok = keybinder_bind(
      x11.c_str(), +[](const char*, void* data) { (*static_cast<std::function<void(bool)>*>(data))(true); },
      handler.get());
  // The function is freed on this return, and bound_ has not been touched.
  if (!ok) return Error{"the key combination is taken by another program or cannot be grabbed"};
  bound_[x11] = std::move(handler);
  return {};
}

Status GtkPlatform::unregister_accelerator(std::string_view accelerator) {
  BRELVO_TRY(std::string x11, shell::accelerator_to_x11(accelerator));
  auto it = bound_.find(x11);
  if (it == bound_.end()) return Error{"the shortcut is not registered"};
  // The binding goes before the entry is erased, since the erase frees the function that keybinder
  // would call. Where nothing was grabbed there is only the entry to drop.
  if (shortcuts_supported_) {
    keybinder_unbind(
        x11.c_str(), +[](const char*, void*) {});
    keybinder_unbind_all(x11.c_str());
  }
  bound_.erase(it);
  return {};
}

void GtkPlatform::first_launch() {
  // Comes before the windows: their pages are loaded over the scheme it registers, and their web
  // processes inherit the painting switch it may set.
  setup_web_context();
  GdkDisplay* display = gdk_display_get_default();
  shortcuts_supported_ = display != nullptr && GDK_IS_X11_DISPLAY(display);
  // Needed before the first bind. keybinder works on X11 only, so elsewhere register_accelerator
  // just records the shortcut.
  if (shortcuts_supported_) keybinder_init();
  for (const context::WindowConfig& wc : app_->context->config.windows) {
    shell::WindowSpec spec;
    spec.label = wc.label;
    spec.page = wc.url;
    spec.title = wc.title;
    spec.width = wc.width;
    spec.height = wc.height;
    spec.min_width = wc.min_width;
    spec.min_height = wc.min_height;
    spec.max_width = wc.max_width;
    spec.max_height = wc.max_height;
    spec.resizable = wc.resizable;
    spec.decorations = wc.decorations;
    spec.transparent = wc.transparent;
    spec.visible = wc.visible;
    spec.center = wc.center;
    spec.focus = wc.focus;
    // A window that cannot be made is logged, and the others are still created.
    if (Status s = create_window(spec); !s) kLog.error("Failed to create window {}: {}", wc.label, s.error());
  }
  // Keeps the loop alive while no window is open. The hold is not released, so the loop ends
  // through g_application_quit and not by closing the last window.
  g_application_hold(G_APPLICATION(gtk_app_));
  if (Status s = hooks_->on_ready(); !s) {
    // Done by hand and not through exit, so a start that failed sends no kExit event. With the
    // flag up, a later call of exit does nothing and the code stays 1.
    exiting_ = true;
    exit_code_ = 1;
    for (auto& [label, w] : windows_) gtk_widget_hide(GTK_WIDGET(w.window));
    g_application_quit(G_APPLICATION(gtk_app_));
  }
}

gint GtkPlatform::on_command_line(GApplication*, GApplicationCommandLine* cmd, gpointer self_ptr) {
  auto* self = static_cast<GtkPlatform*>(self_ptr);
  // GApplication calls this in the first instance both for its own command line and for those of
  // later launches, and the flag tells them apart. It goes up before first_launch, so a launch
  // that arrives while that is still running counts as a second one.
  if (!self->launched_) {
    self->launched_ = true;
    self->first_launch();
    return 0;
  }
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmd, &argc);
  // Copied with the program name as the first element, so the array can be freed before the hook
  // sees it.
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  kLog.info("Second launch with {} argument(s)", args.size());
  if (self->hooks_->on_second_launch) self->hooks_->on_second_launch(args);
  return 0;
}

// The desktop activates the running instance (a launcher or the window
// list asking for it over the session bus): a second launch without
// arguments.
void GtkPlatform::on_activate(GApplication*, gpointer self_ptr) {
  auto* self = static_cast<GtkPlatform*>(self_ptr);
  // Before the first command line there are no windows to bring forward.
  if (!self->launched_) return;
  kLog.info("Activated by the desktop");
  if (self->hooks_->on_second_launch) self->hooks_->on_second_launch({});
}

int GtkPlatform::run(shell::ShellApp& app, const shell::PlatformHooks& hooks) {
  app_ = &app;
  hooks_ = &hooks;
  // Starts at 1 to pass over the program name. The flag has to be known before first_launch, since
  // the web context and each new view read it.
  for (std::size_t i = 1; i < app.args.size(); ++i) {
    if (app.args[i] == kAutomationArgument) automation_ = true;
  }
  if (automation_) kLog.warn("Web view automation is enabled ({})", kAutomationArgument);
  unsigned char raw[24];
  // An error or a short read ends the run with 1 before the application object exists, as there
  // would be no full key to give the windows.
  if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) return 1;
  // Two digits for each byte with the leading zero kept, so 10 gives 0a and the 24 bytes make 48
  // characters.
  for (unsigned char b : raw) invoke_key_ += fmt::format("{:02x}", b);

  std::string id(context::kIdentifier);
  gtk_app_ = gtk_application_new(id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  GError* error = nullptr;
  // Registering settles whether this process is the first instance or passes its launch to a
  // running one. If it fails, the object is replaced by a non-unique one, which starts without
  // looking for others.
  if (!g_application_register(G_APPLICATION(gtk_app_), nullptr, &error)) {
    kLog.warn("No session bus for single instance ({}); running on its own", error ? error->message : "unknown");
    g_clear_error(&error);
    g_object_unref(gtk_app_);
    gtk_app_ = gtk_application_new(
        id.c_str(), static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_NON_UNIQUE));
  }
  // Filled in before the loop starts, because on_ready and the calls from pages run inside it.
  app.desktop = this;
  app.shortcut_facility = this;
  // GStreamer starts with the first player, not with the application.
  app.player_platform = std::make_shared<GtkPlayerPlatform>(*this, gate_);
  app.show_notification = &show_notification;
  app.local_data_dir = []() -> Result<std::filesystem::path> {
    const char* base = g_get_user_data_dir();
    if (base == nullptr || *base == '\0') return Error{"no user data directory"};
    return std::filesystem::path(base) / std::string(context::kIdentifier);
  };
  g_signal_connect(gtk_app_, "command-line", G_CALLBACK(&GtkPlatform::on_command_line), this);
  g_signal_connect(gtk_app_, "activate", G_CALLBACK(&GtkPlatform::on_activate), this);
  // GLib calls this from the loop and not in the signal's own context, so exit can run its hook
  // here. The source is kept: a repeated SIGTERM comes here again and is turned away by exiting_
  // instead of killing the process during its clean-up.
  auto on_signal = +[](gpointer p) -> gboolean {
    static_cast<GtkPlatform*>(p)->exit(0);
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, on_signal, this);
  g_unix_signal_add(SIGINT, on_signal, this);

  // The process set its locale at start (UTF-8 character classes, "C"
  // numbers); GTK's start-up must not set it again from the environment.
  gtk_disable_setlocale();
  std::vector<char*> argv;
  for (std::string& a : app.args) argv.push_back(a.data());
  int status = g_application_run(G_APPLICATION(gtk_app_), static_cast<int>(argv.size()), argv.data());
  {
    // Also waits for a poster that has passed its check but not yet attached its source, so the
    // drain below finds that job.
    std::lock_guard lock(gate_->mutex);
    gate_->ended = true;
  }
  // Jobs posted before that still run here (their callers wait for them);
  // run_on_main refuses later ones.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // In a process that passed its launch on, on_command_line did not run; it returns the status it
  // got back from the running instance instead of its own exit_code_.
  bool was_primary = launched_;
  // With the entries gone, no label leads to a widget any more once the application object is
  // released.
  windows_.clear();
  g_object_unref(gtk_app_);
  gtk_app_ = nullptr;
  hooks_ = nullptr;
  return was_primary ? exit_code_ : status;
}

Status GtkPlayerPlatform::queue_on_main(std::function<void()> work) {
  // Does not wait for the work, though on the main thread it has already run when this returns.
  // After the loop's end the work is deleted without being run and the caller gets the error.
  if (!post_job(*gate_, new std::function<void()>(std::move(work)))) return Error{"the event loop has ended"};
  return {};
}

Result<std::unique_ptr<shell::PlayerHostView>> GtkPlayerPlatform::create_host_view(std::string_view label) {
  // For the main thread, as windows_ is read without a lock. The checks come before the host view
  // is made, because its constructor already changes the window: it adds the layout and clears the
  // web view's background.
  Window* w = platform_.find(label);
  if (!w) return Error{fmt::format("Window not found: {}", label)};
  if (!platform::ensure_gstreamer()) return Error{"GStreamer cannot start: the native player is not available"};
  if (!w->overlay) return Error{fmt::format("Window content missing for {}", label)};
  if (!w->view) return Error{fmt::format("Web view missing for {}", label)};
  return std::unique_ptr<shell::PlayerHostView>(std::make_unique<GtkHostView>(w->overlay, w->view));
}

}  // namespace

bool has_render_node(const std::filesystem::path& dri) {
  std::error_code ec;
  // A folder that is missing or cannot be read sets `ec` and ends the loop, which counts as no
  // render node. A name such as renderD128 matches, card0 does not.
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

std::unique_ptr<shell::DesktopPlatform> make_gtk_platform() { return std::make_unique<GtkPlatform>(); }

}  // namespace brelvo::platform
