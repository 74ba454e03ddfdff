/*
 * Drives the shell's window, shortcut, deep-link, dialog and plug-in code against in-memory fakes,
 * so no display is needed. FakeDesktop holds window visibility and logs desktop calls as strings,
 * and the tests compare those strings, often in order. Front-end calls go through
 * route_front_end_call with a Responder that captures the reply; PluginFixture wraps this with a
 * temporary data folder and an allowed workspace folder. Some state carries over within a test,
 * such as issued auth states, the file scope and the saved window-state file, so the order of
 * statements there matters.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>

#include "bindings/registry.hpp"
#include "commands/register.hpp"
#include "lib/accelerator.hpp"
#include "lib/deep_link.hpp"
#include "lib/desktop.hpp"
#include "lib/quick_pane.hpp"
#include "lib/shell_app.hpp"
#include "lib/shortcut.hpp"
#include "lib/windows.hpp"

namespace brelvo::shell {
namespace {

// Windows as a map of label to visibility; calls are recorded.
class FakeDesktop final : public Desktop {
 public:
  // std::less<> lets find and count take a string_view without building a string; operator[] and
  // erase still need a std::string key.
  std::map<std::string, bool, std::less<>> windows;
  // Tests compare these strings literally, so a change to a format string below must be repeated
  // in the expectations.
  std::vector<std::string> calls;
  std::optional<Monitor> monitor;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  // Stays -1 until exit is called, which lets a test tell "never asked to exit" from an exit with
  // code 0.
  int exit_code = -1;
  // Three outcomes can be set here: a path for a chosen folder, an empty optional for a cancelled
  // dialog, and an Error for a desktop that failed.
  Result<std::optional<std::string>> folder = std::optional<std::string>();

  void choose_folder(std::string_view label, std::string_view title, FolderChosen done) override {
    calls.push_back("choose_folder " + std::string(label) + " " + std::string(title));
    // The callback runs before choose_folder returns, so the reply is there as soon as the call
    // has been routed.
    done(folder);
  }
  Result<std::optional<std::vector<std::string>>> files = std::optional<std::vector<std::string>>();
  void file_dialog(std::string_view label, const FileDialog& o, FilesChosen done) override {
    calls.push_back(
        fmt::format("file_dialog {} save={} multiple={} filters={}", label, o.save, o.multiple, o.filters.size()));
    done(files);
  }
  // Handed to the dialog's callback as the user's choice: true stands for the first button, false
  // for the other one.
  bool answer_first = true;
  void message_dialog(std::string_view label, const MessageDialog& m, std::function<void(Result<bool>)> done) override {
    calls.push_back(fmt::format("message {} {} {} {}", label, static_cast<int>(m.buttons), m.kind, m.message));
    done(answer_first);
  }
  std::optional<std::string> clipboard;
  Result<std::optional<std::string>> read_clipboard_text() override { return clipboard; }
  Status write_clipboard_text(std::string_view t) override {
    // The view may end with the call, so the text is copied before it is kept.
    clipboard = std::string(t);
    return {};
  }
  Status notify(std::string_view title, std::string_view body) override {
    calls.push_back(fmt::format("notify {}: {}", title, body));
    return {};
  }
  // The fields are width, height, maximized, fullscreen and decorated, in that order: a plain 1200
  // by 800 window with a title bar.
  WindowGeometry geometry{1200, 800, false, false, true};
  std::optional<WindowGeometry> applied;  // the last geometry applied
  // The label is ignored, so whichever window is asked about reports this same geometry.
  Result<WindowGeometry> window_geometry(std::string_view) override { return geometry; }
  Status apply_window_geometry(std::string_view l, const WindowGeometry& g) override {
    // Fullscreen and decorated are not part of the logged text; a test that cares about them reads
    // applied instead.
    calls.push_back(fmt::format("geometry {} {}x{} max={}", l, g.width, g.height, g.maximized));
    applied = g;
    return {};
  }

  bool has_window(std::string_view l) override { return windows.count(l) != 0; }
  Result<bool> is_visible(std::string_view l) override {
    auto it = windows.find(l);
    // An unknown label is an error and not "hidden", so code under test has to tell a missing
    // window from an invisible one.
    if (it == windows.end()) return Error{"none"};
    return it->second;
  }
  Status create_window(const WindowSpec& s) override {
    windows[s.label] = s.visible;
    // The width is cut to a whole number, which keeps the logged text free of decimals.
    calls.push_back("create " + s.label + " " + s.title + " " + std::to_string(static_cast<int>(s.width)));
    return {};
  }
  Status show(std::string_view l) override { return set(l, true, "show"); }
  Status hide(std::string_view l) override { return set(l, false, "hide"); }
  Status focus(std::string_view l) override { return record("focus", l); }
  Status unminimize(std::string_view l) override { return record("unminimize", l); }
  // Unlike show and hide, closing an unknown label succeeds and is still logged.
  Status close(std::string_view l) override {
    windows.erase(std::string(l));
    return record("close", l);
  }
  // The three monitor queries give the same answer, so setting monitor to empty stands for a
  // desktop where no screen can be found.
  Result<std::optional<Monitor>> current_monitor(std::string_view) override { return monitor; }
  Result<std::optional<Monitor>> primary_monitor() override { return monitor; }
  Result<std::optional<Monitor>> monitor_from_point(double, double) override { return monitor; }
  Result<std::pair<double, double>> cursor_position() override { return std::pair<double, double>{10, 10}; }
  Status set_inner_size(std::string_view l, double w, double h) override {
    calls.push_back(fmt::format("size {} {}x{}", l, w, h));
    return {};
  }
  Status set_position(std::string_view l, std::int32_t x, std::int32_t y) override {
    calls.push_back(fmt::format("move {} {},{}", l, x, y));
    return {};
  }
  void emit_all(std::string_view e, std::string_view p) override {
    // The payload must be JSON text, as parse throws on anything else; tests then compare values
    // and not spelling.
    events.emplace_back(std::string(e), nlohmann::json::parse(p));
  }
  // The target window is dropped, so events sent to one window and to all of them end up in the
  // same list.
  void emit_to(std::string_view, std::string_view e, std::string_view p) override { emit_all(e, p); }
  // Runs the work at once on the calling thread, so no main loop is needed and the effects are
  // visible when the call returns.
  void run_on_main(const std::function<void()>& w) override { w(); }
  void exit(int code) override { exit_code = code; }

 private:
  // Logs after the change has succeeded, so a show or hide of a missing window leaves no entry in
  // calls.
  Status set(std::string_view l, bool v, const char* what) {
    auto it = windows.find(l);
    if (it == windows.end()) return Error{"none"};
    it->second = v;
    return record(what, l);
  }
  Status record(const char* what, std::string_view l) {
    calls.push_back(std::string(what) + " " + std::string(l));
    return {};
  }
};

// Stands in for the desktop's global shortcuts: a test marks an accelerator as taken to make
// registration fail, and calls a bound function itself to imitate a key event.
class FakeShortcuts final : public ShortcutFacility {
 public:
  std::map<std::string, std::function<void(bool)>> bound;
  std::set<std::string> taken;
  Status parse(std::string_view a) override {
    // Uses the real X11 conversion, so the error texts that tests see for a bad accelerator are
    // the converter's own.
    auto x = accelerator_to_x11(a);
    if (!x) return Error{x.error()};
    return {};
  }
  Status register_accelerator(std::string_view a, std::function<void(bool)> f) override {
    if (taken.count(std::string(a))) return Error{"taken"};
    // A second registration of the same accelerator replaces the first function without an error.
    bound[std::string(a)] = std::move(f);
    return {};
  }
  Status unregister_accelerator(std::string_view a) override {
    // Releasing an accelerator that is not bound is an error, so a registry that releases one
    // twice would get a failure back.
    if (!bound.erase(std::string(a))) return Error{"not bound"};
    return {};
  }
};

// Builds a screen whose work area fills it, with no panel; the origins keep their defaults. Sizes
// are in physical pixels, and scale is the number of those per logical pixel.
Monitor monitor(std::uint32_t w, std::uint32_t h, double scale) {
  Monitor m;
  m.width = m.work_width = w;
  m.height = m.work_height = h;
  m.scale = scale;
  return m;
}

TEST(Windows, MainWindowGeometryTable) {
  // 2880 x 1800 at scale 2 is 1440 x 900 logical. Nine tenths of that is 1296 x 810, or 2592 x
  // 1620 physical, which leaves (2880 - 2592) / 2 = 144 on the left and (1800 - 1620) / 2 = 90 on
  // top.
  MainWindowGeometry a = main_window_geometry(monitor(2880, 1800, 2));
  EXPECT_DOUBLE_EQ(a.logical_width, 1296);
  EXPECT_DOUBLE_EQ(a.logical_height, 810);
  EXPECT_EQ(a.x, 144);
  EXPECT_EQ(a.y, 90);
  // A small screen: the preferred minimum where it fits, the work area where
  // it does not; the window never starts above or left of the work area.
  MainWindowGeometry b = main_window_geometry(monitor(1024, 640, 1));
  // Nine tenths of 1024 would be 921.6, so the width is raised to 1000, which still fits and
  // leaves (1024 - 1000) / 2 = 12 on each side. The height is held to the full 640, so y is 0.
  EXPECT_DOUBLE_EQ(b.logical_width, 1000);
  EXPECT_DOUBLE_EQ(b.logical_height, 640);
  EXPECT_EQ(b.x, 12);
  EXPECT_EQ(b.y, 0);
  // 1440 x 900 with a 28-pixel panel on top: centred inside the work area.
  Monitor panel = monitor(1440, 900, 1);
  // The work area is moved and shortened together, 28 + 872 = 900, so it still ends at the bottom
  // of the screen.
  panel.work_y = 28;
  panel.work_height = 872;
  MainWindowGeometry c = main_window_geometry(panel);
  EXPECT_DOUBLE_EQ(c.logical_width, 1296);
  // Nine tenths of the work height 872, not of the screen's 900.
  EXPECT_DOUBLE_EQ(c.logical_height, 784.8);
  EXPECT_EQ(c.x, 72);
  // The height 784.8 is rounded to 785 before centring. The spare 87 pixels are halved in whole
  // numbers to 43, so y is 71.
  EXPECT_EQ(c.y, 28 + (872 - 785) / 2);
  EXPECT_DOUBLE_EQ(workspace_selector_width(monitor(5120, 2880, 2)), 960);
  // 1280 is a third of 3840, whereas a third of the 2560 logical pixels above would be about 853
  // and not 960. The two rows together therefore pin more than a plain ratio.
  EXPECT_DOUBLE_EQ(workspace_selector_width(monitor(3840, 2160, 1)), 1280);
}

TEST(Windows, ShowHideAndSelector) {
  FakeDesktop d;
  // Hiding a missing main window succeeds, while showing one is an error, as there is nothing to
  // bring up.
  EXPECT_TRUE(hide_main_window(d).ok());  // no main: nothing happens
  EXPECT_EQ(show_main_window(d).error(), "Main window not found");
  d.windows["main"] = false;
  EXPECT_TRUE(show_main_window(d).ok());  // no monitor: shown at its size
  EXPECT_TRUE(d.windows["main"]);
  // The main window could be shown without a monitor, but the selector cannot be created without
  // one.
  EXPECT_FALSE(create_workspace_selector_window(d).ok());  // no monitor
  d.monitor = monitor(3840, 2160, 1);
  ASSERT_TRUE(create_workspace_selector_window(d).ok());
  EXPECT_EQ(d.calls.back(), "focus workspace-selector");
  // The log is emptied so that the check below sees just what the second call does.
  d.calls.clear();
  ASSERT_TRUE(create_workspace_selector_window(d).ok());
  EXPECT_TRUE(d.calls.empty());  // an open selector is left alone
}

TEST(QuickPane, PositionTableAndToggle) {
  // The numbers fit a pane of 500 x 72 logical pixels in the middle of the screen: (1920 - 500) /
  // 2 = 710 and (1080 - 72) / 2 = 504. At scale 2 it covers 1000 x 144 physical pixels, giving 940
  // and 828.
  EXPECT_EQ(quick_pane_position(monitor(1920, 1080, 1)), (std::pair<std::int32_t, std::int32_t>{710, 504}));
  EXPECT_EQ(quick_pane_position(monitor(2880, 1800, 2)), (std::pair<std::int32_t, std::int32_t>{940, 828}));
  Monitor left = monitor(1920, 1080, 1);
  // A screen to the left of the primary one has a negative origin, which is added to the centred
  // offset: -1920 + 710 = -1210.
  left.x = -1920;
  EXPECT_EQ(quick_pane_position(left).first, -1210);

  FakeDesktop d;
  EXPECT_EQ(toggle_quick_pane_panel(d).error(), "Quick pane panel not found: PanelNotFound");
  // Dismissing a pane that does not exist succeeds, unlike toggling one.
  EXPECT_TRUE(dismiss_quick_pane_panel(d).ok());
  ASSERT_TRUE(create_quick_pane(d).ok());
  EXPECT_FALSE(d.windows["quick-pane"]);
  ASSERT_TRUE(toggle_quick_pane_panel(d).ok());
  EXPECT_TRUE(d.windows["quick-pane"]);
  ASSERT_TRUE(toggle_quick_pane_panel(d).ok());
  EXPECT_FALSE(d.windows["quick-pane"]);
}

TEST(Shortcuts, IdsAcceleratorsAndReRegistration) {
  EXPECT_TRUE(validate_shortcut_id("quick-pane.toggle").ok());
  EXPECT_EQ(validate_shortcut_id("a b").error(),
            "Shortcut id may only contain letters, numbers, dots, underscores, and dashes");
  // An id made of blanks counts as empty, not as one with forbidden characters.
  EXPECT_EQ(validate_shortcut_id("   ").error(), "Shortcut id cannot be empty");
  FakeShortcuts f;
  ShortcutRegistry r(&f);
  int presses = 0;
  // Counts how often the shortcut really fires, to tell a key press from a release further down.
  auto h = [&]() -> Status {
    ++presses;
    return {};
  };
  EXPECT_EQ(r.register_shortcut("x", "   ", h).error(), "Shortcut accelerator cannot be empty");
  // The registry wraps the facility's parse error in its own message and keeps the accelerator as
  // it was typed.
  EXPECT_EQ(r.register_shortcut("x", "Shift+Nope", h).error(),
            "Invalid shortcut accelerator 'Shift+Nope': unknown key \"Nope\"");
  ASSERT_TRUE(r.register_shortcut("quick-pane.toggle", "Command+Shift+.", h).ok());
  // Registering the same id and accelerator again must succeed, so a caller may repeat its setup
  // without unregistering first.
  ASSERT_TRUE(r.register_shortcut("quick-pane.toggle", "Command+Shift+.", h).ok());
  // The flag is true for a press and false for a release. The handler runs on the press alone,
  // otherwise one keystroke would fire it twice.
  f.bound["Command+Shift+."](false);
  EXPECT_EQ(presses, 0);
  f.bound["Command+Shift+."](true);
  EXPECT_EQ(presses, 1);
  f.taken.insert("Ctrl+K");
  EXPECT_EQ(r.register_shortcut("other", "Ctrl+K", h).error(), "Failed to register shortcut 'Ctrl+K': taken");
  // An id that was never registered gives a successful false, not an error.
  EXPECT_FALSE(*r.unregister_shortcut("never"));
  EXPECT_TRUE(*r.unregister_shortcut("quick-pane.toggle"));
  // Empty also because the failed "Ctrl+K" registration left nothing bound.
  EXPECT_TRUE(f.bound.empty());
}

TEST(Shortcuts, AcceleratorsBecomeX11Names) {
  // Command becomes Super, and the dot becomes the key name "period", as X11 names keys instead of
  // using their characters.
  EXPECT_EQ(*accelerator_to_x11("Command+Shift+."), "<Super><Shift>period");
  // CommandOrControl settles on Control here, unlike plain Command above.
  EXPECT_EQ(*accelerator_to_x11("CommandOrControl+k"), "<Control>k");
  EXPECT_EQ(*accelerator_to_x11("alt+F12"), "<Alt>F12");
  // Refused in turn: a modifier without a key, an unknown modifier, and a function key beyond the
  // accepted range.
  EXPECT_FALSE(accelerator_to_x11("Shift+").ok());
  EXPECT_FALSE(accelerator_to_x11("Hyper+K").ok());
  EXPECT_FALSE(accelerator_to_x11("F25").ok());
}

TEST(DeepLinks, FindsTheFirstCallbackUrl) {
  // The near misses come first: an upper-case scheme, an extra path segment, another host and a
  // link with no path. The link with code=1 matches once its blanks are trimmed, and it wins over
  // code=2 because it comes earlier.
  std::vector<std::string> args = {
      "/usr/bin/brelvo", "BRELVO://auth/callback?code=0",     "brelvo://auth/callback/extra", "brelvo://login/callback",
      "brelvo://auth",   "  brelvo://auth/callback?code=1  ", "brelvo://auth/callback?code=2"};
  EXPECT_EQ(find_app_scheme_url(args), "brelvo://auth/callback?code=1");
  EXPECT_FALSE(find_app_scheme_url(std::vector<std::string>{"x"}).has_value());
}

TEST(DeepLinks, OnlyCallbacksWithAnIssuedStateAreKeptOnce) {
  PendingAuthCallbackState pending;
  FakeDesktop d;
  d.windows["main"] = true;
  // A callback is accepted when its state parameter is one that was issued here, so the test needs
  // a real one before it builds the link.
  std::string state = pending.states.issue();
  // A made-up state and a missing state are both dropped: no event is sent and nothing is kept for
  // later.
  handle_auth_callback_url(pending, &d, "brelvo://auth/callback?code=1&state=forged");
  handle_auth_callback_url(pending, &d, "brelvo://auth/callback?code=2");
  EXPECT_TRUE(d.events.empty());
  EXPECT_FALSE(take_pending_auth_callback_url(pending).has_value());

  std::vector<std::string> launch = {"brelvo", "brelvo://auth/callback?code=3&state=" + state};
  // A second launch passes its whole argument list. The link is picked out of it, its state is
  // checked, and the running main window is told.
  single_instance_callback(pending, d, launch);
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0].first, "auth-callback-received");
  EXPECT_EQ(d.events[0].second, launch[1]);
  // The link is also kept for a page that was not listening when the event was sent. Taking it
  // empties the slot, so the next take finds nothing.
  EXPECT_EQ(take_pending_auth_callback_url(pending), launch[1]);
  EXPECT_FALSE(take_pending_auth_callback_url(pending).has_value());
  // The state is used up: the same link again is refused.
  single_instance_callback(pending, d, launch);
  EXPECT_EQ(d.events.size(), 1u);
  // The refused link still brings the window to the front, as a second launch does so with or
  // without a valid callback.
  EXPECT_EQ(d.calls.back(), "unminimize main");
}

TEST(RunEvents, ExitRules) {
  // The second argument says whether the main window is visible. Closing main ends the
  // application, closing the selector does so when no visible main window is left, and closing the
  // quick pane does not.
  EXPECT_TRUE(should_exit_on_window_close("main", true));
  EXPECT_TRUE(should_exit_on_window_close("workspace-selector", false));
  EXPECT_FALSE(should_exit_on_window_close("workspace-selector", true));
  EXPECT_FALSE(should_exit_on_window_close("quick-pane", false));

  ShellApp app;
  FakeDesktop d;
  app.desktop = &d;
  d.windows["main"] = true;
  d.windows["workspace-selector"] = true;
  handle_run_event(app, {RunEvent::Kind::kCloseRequested, "workspace-selector"});
  // -1 is the fake's starting value, so exit has not been called while main is visible.
  EXPECT_EQ(d.exit_code, -1);
  d.windows["main"] = false;
  handle_run_event(app, {RunEvent::Kind::kCloseRequested, "workspace-selector"});
  EXPECT_EQ(d.exit_code, 0);
  handle_run_event(app, {RunEvent::Kind::kExit, {}});  // no quick pane, no shortcuts: still fine
}

// One call from a page of `window`, routed as the shell routes it; the
// answer, or none when the call was dropped.
std::optional<bindings::Reply> call_front_end(ShellApp& app, std::string cmd, std::string window, bool local,
                                              nlohmann::json args, bool key = true) {
  // Filled by the responder through a reference, so this helper suits commands that answer before
  // routing returns. It stays empty when the call is dropped without an answer.
  std::optional<bindings::Reply> got;
  FrontEndCall c;
  c.key_ok = key;
  c.window = window;
  // The webview carries the same label as its window, as for a window with a single page.
  c.webview = window;
  c.local_origin = local;
  c.command = std::move(cmd);
  c.args = std::move(args);
  c.responder = bindings::Responder([&](bindings::Reply r) { got = std::move(r); });
  route_front_end_call(app, std::move(c));
  return got;
}

// A page's calls: an allowed command, a forbidden plug-in command, a call
// from a foreign page and one without the invoke key.
TEST(FrontEndCalls, AccessRulesDecideBeforeTheDispatcher) {
  // The application holds plain pointers to the context and the desktop, so both must live as long
  // as calls are routed.
  auto ctx = context::build_context(context::FrontendAssetTable(context::AssetTableData{}));
  ShellApp app;
  FakeDesktop d;
  app.desktop = &d;
  app.context = &ctx;
  app.commands = std::make_shared<bindings::Registry>();
  commands::register_all_commands(*app.commands);
  auto call = [&](std::string cmd, std::string window, bool local, bool key = true) {
    return call_front_end(app, std::move(cmd), std::move(window), local, nlohmann::json::object(), key);
  };
  auto ok = call("get_default_quick_pane_shortcut", "quick-pane", true);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->ok);
  // Replies carry JSON text, so a string answer includes its own quotes.
  EXPECT_EQ(ok->json, "\"Command+Shift+.\"");
  auto denied = call("plugin:fs|read_file", "quick-pane", true);
  ASSERT_TRUE(denied.has_value());
  EXPECT_FALSE(denied->ok);
  EXPECT_EQ(denied->json, "\"Command plugin:fs|read_file not allowed by ACL\"");
  // The same command that was allowed above is refused when the page's origin is not local,
  // whatever the window.
  auto foreign = call("get_default_quick_pane_shortcut", "main", false);
  ASSERT_TRUE(foreign.has_value());
  EXPECT_EQ(foreign->json, "\"Command get_default_quick_pane_shortcut not allowed by ACL\"");
  // A call without the key gets no reply at all, unlike a forbidden one, which is told so.
  EXPECT_FALSE(call("get_default_quick_pane_shortcut", "main", true, false).has_value());
  auto missing = call("plugin:menu|new", "main", true);
  // This one passes the access rules and then finds no handler; the message gives the bare command
  // name without its plug-in prefix.
  EXPECT_EQ(missing->json, "\"Command new not found\"");
  auto state = call("plugin:deep-link|issue_auth_state", "main", true);
  ASSERT_TRUE(state->ok);
  // A state of 32 characters plus the two JSON quotes.
  EXPECT_EQ(state->json.size(), 34u);
}

// The folder chooser answers the chosen folder, null when cancelled, and
// the desktop's error; a file dialog is not offered.
TEST(FrontEndCalls, TheFolderDialogAnswersTheChosenFolder) {
  auto ctx = context::build_context(context::FrontendAssetTable(context::AssetTableData{}));
  ShellApp app;
  FakeDesktop d;
  app.desktop = &d;
  app.context = &ctx;
  // The registry stays empty: the dialog commands are answered without anything registered in it.
  app.commands = std::make_shared<bindings::Registry>();
  auto open = [&](nlohmann::json options) {
    return call_front_end(app, "plugin:dialog|open", "workspace-selector", true, {{"options", std::move(options)}});
  };
  struct Case {
    Result<std::optional<std::string>> chosen;
    bool ok;
    std::string json;
  };
  // A cancelled dialog is a success with null, so a page can tell it from a desktop failure.
  const Case cases[] = {
      {std::optional<std::string>("/media/shoot"), true, "\"/media/shoot\""},
      {std::optional<std::string>(), true, "null"},
      {Error{"no display"}, false, "\"no display\""},
  };
  for (const Case& c : cases) {
    d.folder = c.chosen;
    auto r = open({{"directory", true}, {"title", "Pick"}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ok, c.ok);
    EXPECT_EQ(r->json, c.json);
  }
  EXPECT_EQ(d.calls.back(), "choose_folder workspace-selector Pick");
  d.files = std::optional<std::vector<std::string>>(std::vector<std::string>{"/media/a.wav", "/media/b.wav"});
  // The extra pair of braces around the filter makes it an array with one object, which the log
  // reports as filters=1.
  auto file = open({{"multiple", true}, {"filters", {{{"name", "Audio"}, {"extensions", {"wav"}}}}}});
  ASSERT_TRUE(file.has_value());
  // With multiple set the answer is an array; a single choice is answered as a plain string.
  EXPECT_EQ(file->json, R"(["/media/a.wav","/media/b.wav"])");
  EXPECT_EQ(d.calls.back(), "file_dialog workspace-selector save=false multiple=true filters=1");
}

}  // namespace
}  // namespace brelvo::shell

// The shell's plug-in commands, against the recording desktop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "core/stores/config_store.hpp"
#include "lib/plugin_commands.hpp"
#include "testkit/testkit.hpp"
#include "context/configuration.hpp"

namespace brelvo::shell {
namespace {

namespace fs = std::filesystem;

// A shell application ready for plug-in calls: main is the default caller, ws is the folder the
// file scope allows, and opened collects what the opener hooks were given. The application points
// at the fake, the context and this object, so a fixture must not be copied or moved.
struct PluginFixture {
  context::ApplicationContext ctx = context::build_context(context::FrontendAssetTable(context::AssetTableData{}));
  ShellApp app;
  FakeDesktop d;
  testkit::TempDir tmp;
  fs::path ws;
  std::vector<std::string> opened;

  PluginFixture() {
    app.desktop = &d;
    app.context = &ctx;
    app.commands = std::make_shared<bindings::Registry>();
    app.app_context.app_data_dir = tmp / "data";
    fs::create_directories(app.app_context.app_data_dir);
    // Made canonical so that a symbolic link in the temporary path cannot make the test's spelling
    // differ from the resolved one.
    ws = fs::canonical(tmp.path()) / "ws";
    fs::create_directories(ws);
    // Allowed with its subfolders, while tmp itself is not, so a sibling such as tmp/outside
    // serves as a forbidden place.
    EXPECT_TRUE(app.fs_scope->allow_directory(ws, true).ok());
    // The hooks record and return success, so nothing is opened on the machine that runs the
    // tests. Reveals are marked with a prefix to tell them from links.
    app.open_url = [this](const std::string& u) -> Status {
      opened.push_back(u);
      return {};
    };
    app.reveal_item = [this](const fs::path& p) -> Status {
      opened.push_back("reveal " + p.string());
      return {};
    };
  }
  // The answer of one call, waiting for answers that come from another thread.
  bindings::Reply call(std::string cmd, nlohmann::json args, std::string window = "main") {
    // Shared with the responder, so an answer that comes after the wait below has given up still
    // has a live promise to fill.
    auto got = std::make_shared<std::promise<bindings::Reply>>();
    FrontEndCall c;
    c.key_ok = true;
    c.window = c.webview = window;
    c.local_origin = true;
    c.command = std::move(cmd);
    c.args = std::move(args);
    c.responder = bindings::Responder([got](bindings::Reply r) { got->set_value(std::move(r)); });
    route_front_end_call(app, std::move(c));
    // Taking the future after routing is fine: a promise that is already filled keeps its value
    // until it is fetched.
    auto f = got->get_future();
    // Bounds the wait so that a command that never answers fails its test instead of hanging the
    // run. The text is quoted because tests treat replies as JSON.
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
      return bindings::Reply::failure("\"no answer\"");
    return f.get();
  }
};

struct FsCase {
  const char* name;
  const char* command;
  // "{ws}" is the workspace folder, "{out}" a folder outside every scope.
  const char* args;
  bool ok;
  const char* answer;  // exact answer, or "" to skip
};

// Carries just the row; each case builds its own PluginFixture, so files made or removed by one
// row are not seen by another.
class FsScope : public ::testing::TestWithParam<FsCase> {};

TEST_P(FsScope, ReachesOnlyAllowedFolders) {
  PluginFixture f;
  // A sibling of the workspace folder, so "{ws}/../outside" reaches it by path and link.txt
  // reaches it by link.
  fs::path out = fs::canonical(f.tmp.path()) / "outside";
  fs::create_directories(out);
  std::ofstream(f.ws / "a.txt") << "hello";
  std::ofstream(f.ws / "big.bin").close();
  // One byte over the limit: 64 << 20 is 67108864, the number in the expected message, and the
  // file is 67108865 bytes long.
  fs::resize_file(f.ws / "big.bin", (std::uintmax_t{64} << 20) + 1);  // sparse: no disk
  std::ofstream(out / "secret.txt") << "secret";
  // The link's own path lies inside the allowed folder and its target outside, so judging the path
  // by its text alone would let the read through.
  fs::create_symlink(out / "secret.txt", f.ws / "link.txt");
  auto fill = [&](std::string t) {
    for (auto [k, v] : {std::pair<std::string, std::string>{"{ws}", f.ws.string()}, {"{out}", out.string()}}) {
      // Replaces until the mark is gone, which ends because the folder paths do not contain the
      // marks themselves.
      for (std::size_t p; (p = t.find(k)) != std::string::npos;) t.replace(p, k.size(), v);
    }
    return t;
  };
  const FsCase& c = GetParam();
  bindings::Reply r = f.call(std::string("plugin:fs|") + c.command, nlohmann::json::parse(fill(c.args)));
  EXPECT_EQ(r.ok, c.ok) << c.name << ": " << r.json;
  if (*c.answer) {
    // The expected answer is filled in as well, since error messages quote the full path.
    EXPECT_EQ(r.json, fill(c.answer)) << c.name;
  }
  // Holds after each row, whatever was answered; it matters most for the remove case, where a
  // refusal must also leave the file alone.
  EXPECT_TRUE(fs::exists(out / "secret.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, FsScope,
    ::testing::Values(
        FsCase{"read inside", "read_text_file", R"({"path":"{ws}/a.txt"})", true, R"("hello")"},
        FsCase{"bytes inside", "read_file", R"({"path":"{ws}/a.txt"})", true, "[104,101,108,108,111]"},
        FsCase{"bytes of a file too large", "read_file", R"({"path":"{ws}/big.bin"})", false,
               R"("failed to read file at path: {ws}/big.bin: cannot read {ws}/big.bin: the file is larger than )"
               R"(67108864 bytes")"},
        FsCase{"text of a file too large", "read_text_file", R"({"path":"{ws}/big.bin"})", false,
               R"("failed to read file at path: {ws}/big.bin: cannot read {ws}/big.bin: the file is larger than )"
               R"(67108864 bytes")"},
        FsCase{"read outside", "read_text_file", R"({"path":"{out}/secret.txt"})", false,
               R"("forbidden path: {out}/secret.txt")"},
        FsCase{"dot-dot out", "read_text_file", R"({"path":"{ws}/../outside/secret.txt"})", false, ""},
        FsCase{"link out", "read_text_file", R"({"path":"{ws}/link.txt"})", false, ""},
        FsCase{"relative", "exists", R"({"path":"a.txt"})", false, R"("forbidden path: a.txt")"},
        FsCase{"exists inside", "exists", R"({"path":"{ws}/nothing"})", true, "false"},
        FsCase{"write inside", "write_text_file", R"({"path":"{ws}/new.txt","data":"x"})", true, "null"},
        FsCase{"write outside", "write_text_file", R"({"path":"{out}/new.txt","data":"x"})", false, ""},
        FsCase{"remove outside", "remove", R"({"path":"{out}/secret.txt"})", false, ""},
        FsCase{"rename out", "rename", R"({"oldPath":"{ws}/a.txt","newPath":"{out}/a.txt"})", false, ""},
        FsCase{"copy in", "copy_file", R"({"fromPath":"{out}/secret.txt","toPath":"{ws}/b.txt"})", false, ""},
        FsCase{"mkdir inside", "mkdir", R"({"path":"{ws}/x/y","options":{"recursive":true}})", true, "null"},
        FsCase{"list inside", "read_dir", R"({"path":"{ws}"})", true, ""},
        FsCase{"not built", "watch", R"({"path":"{ws}"})", false, R"("Command watch not found")"}),
    [](const auto& info) {
      // gtest accepts letters, digits and underscores in these names, so "dot-dot out" becomes
      // "dot_dot_out". Two rows must not end up with the same name.
      std::string n = info.param.name;
      // The cast keeps isalnum defined for characters with a negative value.
      for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

TEST(PluginCommands, PickedFilesJoinTheScope) {
  PluginFixture f;
  fs::path picked = fs::canonical(f.tmp.path()) / "picked.txt";
  std::ofstream(picked) << "mine";
  // Run before and after the dialog, so the same read shows that the choice itself is what opened
  // the path.
  auto read = [&] { return f.call("plugin:fs|read_text_file", {{"path", picked.string()}}); };
  EXPECT_FALSE(read().ok);
  f.d.files = std::optional<std::vector<std::string>>(std::vector<std::string>{picked.string()});
  // Without options a single file is asked for, so the answer is one string and not an array.
  bindings::Reply open = f.call("plugin:dialog|open", {{"options", nlohmann::json::object()}});
  EXPECT_EQ(open.json, nlohmann::json(picked.string()).dump());
  EXPECT_EQ(read().json, "\"mine\"");
  // A file next to the picked one stays outside.
  std::ofstream(fs::canonical(f.tmp.path()) / "other.txt") << "x";
  EXPECT_FALSE(f.call("plugin:fs|exists", {{"path", (fs::canonical(f.tmp.path()) / "other.txt").string()}}).ok);
}

// A name typed without the extension of the format the save dialog asked
// for: the page writes it with that extension, so that file is allowed too;
// another extension, another name or a pattern among the filters is not.
TEST(PluginCommands, ASavedNameIsAllowedWithItsFormatsExtension) {
  struct Case {
    const char* typed;
    nlohmann::json extensions;
    std::vector<std::string> allowed;
    std::vector<std::string> refused;
  };
  // The extension is added to the typed name, not swapped in: "walk.v2" gives "walk.v2.mp4", never
  // "walk.mp4". A name that already ends in it, in whatever case, gains nothing, and filter
  // entries such as "*" or "../x" add no path.
  const Case cases[] = {
      {"walk", {"otio"}, {"walk", "walk.otio"}, {"walk.exe", "walk.otio.otio", "walkotio", "other.otio"}},
      {"walk.v2", {"mp4"}, {"walk.v2", "walk.v2.mp4"}, {"walk.mp4", "walk.v2.mov"}},
      {"walk.OTIO", {"otio"}, {"walk.OTIO"}, {"walk.OTIO.otio", "walk.otio"}},
      {"walk", {"*", "../x", "a.b", ""}, {"walk"}, {"walk.*", "walk.a.b", "walk."}},
      {"cut", {"fcpxml", "xml"}, {"cut", "cut.fcpxml", "cut.xml"}, {"cut.otio"}},
  };
  for (const Case& c : cases) {
    // A new fixture for each row, because paths allowed by an earlier row would stay in the scope.
    PluginFixture f;
    const fs::path out = fs::canonical(f.tmp.path()) / "exports";
    fs::create_directories(out);
    f.d.files = std::optional<std::vector<std::string>>(std::vector<std::string>{(out / c.typed).string()});
    // The braces nest one level deeper than they seem to need, so that filters is an array holding
    // one object.
    nlohmann::json options = {{"filters", {{{"name", "Format"}, {"extensions", c.extensions}}}}};
    bindings::Reply saved = f.call("plugin:dialog|save", {{"options", options}});
    ASSERT_TRUE(saved.ok) << c.typed << ": " << saved.json;
    auto reachable = [&](const std::string& name) {
      // For an allowed path exists succeeds even when the file is absent, so ok tells whether the
      // scope lets the path through. That is why none of these files is created.
      return f.call("plugin:fs|exists", {{"path", (out / name).string()}}).ok;
    };
    for (const auto& name : c.allowed) EXPECT_TRUE(reachable(name)) << c.typed << " -> " << name;
    for (const auto& name : c.refused) EXPECT_FALSE(reachable(name)) << c.typed << " -> " << name;
  }
}

TEST(PluginCommands, MessageDialogsAnswerTheChosenButton) {
  PluginFixture f;
  EXPECT_EQ(f.call("plugin:dialog|ask", {{"message", "Delete?"}, {"kind", "warning"}}).json, "true");
  f.d.answer_first = false;
  EXPECT_EQ(f.call("plugin:dialog|confirm", {{"message", "Sure?"}}).json, "false");
  // A plain message answers null whatever button was chosen, even with answer_first still false
  // here.
  EXPECT_EQ(f.call("plugin:dialog|message", {{"message", "Done"}}).json, "null");
  // No kind was given, so this also pins "info" as the default.
  EXPECT_EQ(f.d.calls.back(), "message main 0 info Done");
  EXPECT_EQ(f.call("plugin:dialog|ask", {{"message", "x"}}, "quick-pane").json,
            "\"Command plugin:dialog|ask not allowed by ACL\"");
}

TEST(PluginCommands, ClipboardNotificationOpenerLogAndUpdater) {
  PluginFixture f;
  // The fake's clipboard starts with no text, which the command reports as a failure and not as an
  // empty string.
  EXPECT_FALSE(f.call("plugin:clipboard-manager|read_text", nlohmann::json::object()).ok);
  EXPECT_EQ(f.call("plugin:clipboard-manager|write_text", {{"text", "take 3"}}).json, "null");
  EXPECT_EQ(f.call("plugin:clipboard-manager|read_text", nlohmann::json::object()).json, "\"take 3\"");

  EXPECT_EQ(f.call("plugin:notification|is_permission_granted", nlohmann::json::object()).json, "true");
  EXPECT_EQ(f.call("plugin:notification|notify", {{"options", {{"title", "Export"}, {"body", "done"}}}}).json, "null");
  EXPECT_EQ(f.d.calls.back(), "notify Export: done");
  // Options without a title are refused.
  EXPECT_FALSE(f.call("plugin:notification|notify", {{"options", nlohmann::json::object()}}).ok);

  EXPECT_EQ(f.call("plugin:opener|open_url", {{"url", "https://example.com/help"}}).json, "null");
  bindings::Reply file_url = f.call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}});
  EXPECT_EQ(file_url.json, "\"Not allowed to open url file:///etc/passwd\"");
  // Revealing is bound to the file scope: this path lies outside it, while clip.wav in the
  // workspace folder is accepted.
  EXPECT_FALSE(f.call("plugin:opener|reveal_item_in_dir", {{"path", "/etc/passwd"}}).ok);
  std::ofstream(f.ws / "clip.wav") << "x";
  EXPECT_TRUE(f.call("plugin:opener|reveal_item_in_dir", {{"path", (f.ws / "clip.wav").string()}}).ok);
  // The full list proves that the two refused requests never reached the hooks.
  EXPECT_EQ(f.opened, (std::vector<std::string>{"https://example.com/help", "reveal " + (f.ws / "clip.wav").string()}));

  EXPECT_EQ(f.call("plugin:log|log", {{"level", 3}, {"message", "page says hi"}}).json, "null");
  EXPECT_EQ(f.call("plugin:updater|check", nlohmann::json::object()).json, "null");
  // The same command is allowed from main and refused from the selector, so the rules depend on
  // the calling window.
  EXPECT_EQ(f.call("plugin:updater|check", nlohmann::json::object(), "workspace-selector").json,
            "\"Command plugin:updater|check not allowed by ACL\"");
  EXPECT_EQ(f.call("plugin:os|family", nlohmann::json::object()).json, "\"unix\"");
}

TEST(PluginCommands, WindowStateKeepsTheMainWindowOnly) {
  PluginFixture f;
  f.d.windows = {{"main", true}, {"workspace-selector", true}};
  // Maximized and with a title bar; the fake reports it for both windows, so leaving the selector
  // out of the file is the command's own doing.
  f.d.geometry = {1400, 900, true, false, true};
  EXPECT_EQ(f.call("plugin:window-state|filename", nlohmann::json::object()).json, "\".window-state.json\"");
  EXPECT_EQ(f.call("plugin:window-state|save_window_state", nlohmann::json::object()).json, "null");
  auto saved = files::read_file(f.app.app_context.app_data_dir / ".window-state.json");
  ASSERT_TRUE(saved.ok());
  // The text can be compared exactly because nlohmann::json writes object keys in sorted order.
  EXPECT_EQ(*saved, R"({"main":{"decorated":true,"fullscreen":false,"height":900,"maximized":true,"width":1400}})");
  EXPECT_TRUE(f.call("plugin:window-state|restore_state", {{"label", "main"}}).ok);
  EXPECT_EQ(f.d.calls.back(), "geometry main 1400x900 max=true");
  std::size_t before = f.d.calls.size();
  // Restoring another window succeeds and does nothing, which the unchanged number of calls shows.
  EXPECT_TRUE(restore_window_state(f.app, "workspace-selector").ok());
  EXPECT_EQ(f.d.calls.size(), before);

  // A state file far larger than any (sparse: no disk) is started afresh,
  // unread.
  fs::resize_file(f.app.app_context.app_data_dir / ".window-state.json", std::uintmax_t{1} << 40);
  // The file has been stretched to 2^40 bytes, so the save must replace it without loading it. The
  // geometry is unchanged, so the result equals the first save.
  EXPECT_EQ(f.call("plugin:window-state|save_window_state", nlohmann::json::object()).json, "null");
  EXPECT_EQ(testkit::read_file(f.app.app_context.app_data_dir / ".window-state.json"), *saved);
}

// The main window has the platform's title bar, and a state saved by a
// build whose window had none does not take it away again.
TEST(PluginCommands, TheMainWindowKeepsItsTitleBar) {
  const auto config = brelvo::context::build_configuration();
  ASSERT_FALSE(config.windows.empty());
  EXPECT_EQ(config.windows.front().label, "main");
  EXPECT_TRUE(config.windows.front().decorations);
  PluginFixture f;
  f.d.windows = {{"main", true}};
  // The file is written by hand because the fake's own geometry is decorated and could not produce
  // this state.
  ASSERT_TRUE(files::write_file_atomic(
                  f.app.app_context.app_data_dir / ".window-state.json",
                  R"({"main":{"decorated":false,"fullscreen":false,"height":700,"maximized":false,"width":1000}})")
                  .ok());
  EXPECT_TRUE(restore_window_state(f.app, "main").ok());
  ASSERT_TRUE(f.d.applied.has_value());
  EXPECT_TRUE(f.d.applied->decorated);
  // Just the title bar is overridden; the saved width still applies.
  EXPECT_EQ(f.d.applied->width, 1000);
}

// The packaging values and the updater's block of the configuration.
TEST(Configuration, NamesTheIconsAndTheUpdatersOneAddress) {
  const auto config = brelvo::context::build_configuration();
  EXPECT_EQ(config.icons, (std::vector<std::string>{"../../../crates/icons/128x128.png",
                                                    "../../../crates/icons/128x128@2x.png",
                                                    "../../../crates/icons/icon.icns",
                                                    "../../../crates/icons/icon.ico"}));
  const nlohmann::json& updater = config.plugins.at("updater");
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  const std::string endpoint = updater.at("endpoints")[0].get<std::string>();
  // The scheme and the end of the address are checked, and the host between them is left open.
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/update/brelvo/latest.json")) << endpoint;
  EXPECT_TRUE(updater.at("active").get<bool>());
  EXPECT_TRUE(updater.at("dialog").get<bool>());
  EXPECT_EQ(config.plugins.at("deep-link"), (nlohmann::json{{"desktop", {{"schemes", {"brelvo"}}}}}));
  // The main window fits a 1024 x 640 screen.
  ASSERT_FALSE(config.windows.empty());
  // A minimum that is not set counts as 0 and passes.
  EXPECT_LE(config.windows.front().min_width.value_or(0), 1024);
  EXPECT_LE(config.windows.front().min_height.value_or(0), 640);
}

// A second launch (or the desktop's activation) is this desktop's dock
// click: a hidden main window comes back with the size and full-screen
// state it had when the application last ended; a selector comes to the
// front instead when one is open; a visible main window is left alone.
TEST(RunEvents, ASecondLaunchBringsTheHiddenMainWindowBackAsSaved) {
  struct Case {
    const char* what;
    std::map<std::string, bool, std::less<>> windows;
    std::vector<std::string> calls;  // in order
    bool restored;
  };
  // In the first row the reopening accounts for show, geometry and the first focus, and the launch
  // itself adds the second focus and the unminimize. With main already visible just the launch's
  // two calls remain.
  const Case cases[] = {
      {"main hidden", {{"main", false}},
       {"show main", "geometry main 1111x777 max=false", "focus main", "focus main", "unminimize main"}, true},
      {"selector open, main hidden", {{"main", false}, {"workspace-selector", true}},
       {"show workspace-selector", "focus workspace-selector", "focus workspace-selector",
        "unminimize workspace-selector"},
       false},
      {"main visible", {{"main", true}}, {"focus main", "unminimize main"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PluginFixture f;
    f.app.pending_auth = std::make_shared<PendingAuthCallbackState>();
    f.d.windows = c.windows;
    // Written for each row, so the rows that expect no restore have a state they could have used.
    ASSERT_TRUE(files::write_file_atomic(
                    f.app.app_context.app_data_dir / ".window-state.json",
                    R"({"main":{"decorated":true,"fullscreen":true,"height":777,"maximized":false,"width":1111}})")
                    .ok());
    // The argument list holds just the program's path, so there is no link to handle and no event
    // may follow.
    handle_second_launch(f.app, std::vector<std::string>{"/usr/bin/brelvo"});
    EXPECT_EQ(f.d.calls, c.calls);
    EXPECT_TRUE(f.d.events.empty());
    if (c.restored) {
      ASSERT_TRUE(f.d.applied.has_value());
      // Checked on the geometry because the logged text has no fullscreen part.
      EXPECT_TRUE(f.d.applied->fullscreen);
      EXPECT_TRUE(f.d.windows.at("main"));
    } else {
      EXPECT_FALSE(f.d.applied.has_value());
    }
  }
}

// The dock click itself restores the saved state too, and a main window
// without a saved state is only shown.
TEST(RunEvents, AReopenRestoresTheSavedStateWhenThereIsOne) {
  PluginFixture f;
  f.d.windows = {{"main", false}};
  handle_run_event(f.app, {RunEvent::Kind::kReopen, {}});
  // No state file exists yet, so no geometry call appears between show and focus.
  EXPECT_EQ(f.d.calls, (std::vector<std::string>{"show main", "focus main"}));
  f.d.calls.clear();
  // The first reopening made the window visible, and a visible one would be left alone, so it is
  // hidden again.
  f.d.windows["main"] = false;
  ASSERT_TRUE(files::write_file_atomic(
                  f.app.app_context.app_data_dir / ".window-state.json",
                  R"({"main":{"decorated":true,"fullscreen":false,"height":640,"maximized":true,"width":900}})")
                  .ok());
  handle_run_event(f.app, {RunEvent::Kind::kReopen, {}});
  // The geometry is applied after the window is shown and before it takes the focus.
  EXPECT_EQ(f.d.calls, (std::vector<std::string>{"show main", "geometry main 900x640 max=true", "focus main"}));
}

// A loopback server that answers every request with `body` and records the
// request line.
class LoopbackHttp {
 public:
  // Listens before the thread starts, so a client may connect as soon as the constructor returns.
  // The thread uses this object's members, so the server must stay where it was built.
  explicit LoopbackHttp(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the system picks a free one; getsockname then reads it back,
    // and test runs cannot clash over a fixed port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      // One connection is taken, so a fetch that should be refused must not connect, or it would
      // use up the answer meant for the allowed one.
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      ssize_t n = ::read(c, buf, sizeof buf);
      // Stored before the answer is written, so a client that has the answer can rely on the
      // request being recorded.
      if (n > 0) request_.assign(buf, static_cast<std::size_t>(n));
      // The length is that of the body, 4 for "pong", and the connection closes afterwards, so the
      // client knows where the body ends.
      std::string resp =
          "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body_.size()) +
          "\r\nConnection: close\r\n\r\n" + body_;
      (void)!::write(c, resp.data(), resp.size());
      ::close(c);
    });
  }
  // Shutting the listening socket down wakes a thread still waiting in accept, which then returns.
  // Without that the join would wait for ever if no client had come.
  ~LoopbackHttp() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  const std::string& request() const { return request_; }

 private:
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

TEST(PluginCommands, FetchReachesOnlyConfiguredEndpoints) {
  PluginFixture f;
  LoopbackHttp server("pong");
  std::string base = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1";
  ASSERT_TRUE(config_store::init_config_store(f.app.app_context).ok());
  // The fetch scope comes from the stored suppliers: the baseUrl of this one is what makes the
  // loopback address reachable.
  ASSERT_TRUE(config_store::set_config_value(f.app.app_context, "model_supplier",
                                             *json::parse(R"([{"supplier_id":"local","baseUrl":")" + base + R"("}])"))
                  .ok());
  auto fetch = [&](const std::string& url) {
    return f.call("plugin:http|fetch", {{"clientConfig", {{"method", "POST"}, {"url", url}, {"data", "ping"}}}});
  };
  EXPECT_EQ(fetch("https://elsewhere.example/x").json,
            "\"url not allowed on the configured scope: https://elsewhere.example/x\"");
  // The same host and port with another path is refused, so the path of the base address is part
  // of the scope.
  EXPECT_FALSE(fetch("http://127.0.0.1:" + std::to_string(server.port()) + "/other").ok);
  EXPECT_FALSE(fetch("file:///etc/passwd").ok);
  bindings::Reply rid = fetch(base + "/chat");
  ASSERT_TRUE(rid.ok) << rid.json;
  // A fetch takes three calls: the first returns an id for the request, sending it returns the
  // status and a new id, and that second id reads the body.
  bindings::Reply sent = f.call("plugin:http|fetch_send", {{"rid", nlohmann::json::parse(rid.json)}});
  ASSERT_TRUE(sent.ok) << sent.json;
  nlohmann::json meta = nlohmann::json::parse(sent.json);
  EXPECT_EQ(meta["status"], 200);
  bindings::Reply body = f.call("plugin:http|fetch_read_body", {{"rid", meta["rid"]}});
  // The body comes back as byte values: 112, 111, 110, 103 spell "pong".
  EXPECT_EQ(body.json, "[112,111,110,103]");
  EXPECT_TRUE(server.request().starts_with("POST /v1/chat HTTP/1.1")) << server.request();
  // The address is within the scope, so this refusal is due to the calling window alone.
  EXPECT_EQ(f.call("plugin:http|fetch", {{"clientConfig", {{"url", base}}}}, "quick-pane").json,
            "\"Command plugin:http|fetch not allowed by ACL\"");
}

}  // namespace
}  // namespace brelvo::shell
