#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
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
  std::map<std::string, bool, std::less<>> windows;
  std::vector<std::string> calls;
  std::optional<Monitor> monitor;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  int exit_code = -1;
  Result<std::optional<std::string>> folder = std::optional<std::string>();

  void choose_folder(std::string_view label, std::string_view title, FolderChosen done) override {
    calls.push_back("choose_folder " + std::string(label) + " " + std::string(title));
    done(folder);
  }

  bool has_window(std::string_view l) override { return windows.count(l) != 0; }
  Result<bool> is_visible(std::string_view l) override {
    auto it = windows.find(l);
    if (it == windows.end()) return Error{"none"};
    return it->second;
  }
  Status create_window(const WindowSpec& s) override {
    windows[s.label] = s.visible;
    calls.push_back("create " + s.label + " " + s.title + " " + std::to_string(static_cast<int>(s.width)));
    return {};
  }
  Status show(std::string_view l) override { return set(l, true, "show"); }
  Status hide(std::string_view l) override { return set(l, false, "hide"); }
  Status focus(std::string_view l) override { return record("focus", l); }
  Status unminimize(std::string_view l) override { return record("unminimize", l); }
  Status close(std::string_view l) override {
    windows.erase(std::string(l));
    return record("close", l);
  }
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
    events.emplace_back(std::string(e), nlohmann::json::parse(p));
  }
  void emit_to(std::string_view, std::string_view e, std::string_view p) override { emit_all(e, p); }
  void run_on_main(const std::function<void()>& w) override { w(); }
  void exit(int code) override { exit_code = code; }

 private:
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

class FakeShortcuts final : public ShortcutFacility {
 public:
  std::map<std::string, std::function<void(bool)>> bound;
  std::set<std::string> taken;
  Status parse(std::string_view a) override {
    auto x = accelerator_to_x11(a);
    if (!x) return Error{x.error()};
    return {};
  }
  Status register_accelerator(std::string_view a, std::function<void(bool)> f) override {
    if (taken.count(std::string(a))) return Error{"taken"};
    bound[std::string(a)] = std::move(f);
    return {};
  }
  Status unregister_accelerator(std::string_view a) override {
    if (!bound.erase(std::string(a))) return Error{"not bound"};
    return {};
  }
};

Monitor monitor(std::uint32_t w, std::uint32_t h, double scale) {
  Monitor m;
  m.width = m.work_width = w;
  m.height = m.work_height = h;
  m.scale = scale;
  return m;
}

TEST(Windows, MainWindowGeometryTable) {
  MainWindowGeometry a = main_window_geometry(monitor(2880, 1800, 2));
  EXPECT_DOUBLE_EQ(a.logical_width, 1296);
  EXPECT_DOUBLE_EQ(a.logical_height, 810);
  EXPECT_EQ(a.x, 144);
  EXPECT_EQ(a.y, 90);
  MainWindowGeometry b = main_window_geometry(monitor(1024, 640, 1));
  EXPECT_DOUBLE_EQ(b.logical_width, 1000);
  EXPECT_DOUBLE_EQ(b.logical_height, 700);
  EXPECT_EQ(b.y, -30);
  EXPECT_DOUBLE_EQ(workspace_selector_width(monitor(5120, 2880, 2)), 960);
  EXPECT_DOUBLE_EQ(workspace_selector_width(monitor(3840, 2160, 1)), 1280);
}

TEST(Windows, ShowHideAndSelector) {
  FakeDesktop d;
  EXPECT_TRUE(hide_main_window(d).ok());  // no main: nothing happens
  EXPECT_EQ(show_main_window(d).error(), "Main window not found");
  d.windows["main"] = false;
  EXPECT_TRUE(show_main_window(d).ok());  // no monitor: shown at its size
  EXPECT_TRUE(d.windows["main"]);
  EXPECT_FALSE(create_workspace_selector_window(d).ok());  // no monitor
  d.monitor = monitor(3840, 2160, 1);
  ASSERT_TRUE(create_workspace_selector_window(d).ok());
  EXPECT_EQ(d.calls.back(), "focus workspace-selector");
  d.calls.clear();
  ASSERT_TRUE(create_workspace_selector_window(d).ok());
  EXPECT_TRUE(d.calls.empty());  // an open selector is left alone
}

TEST(QuickPane, PositionTableAndToggle) {
  EXPECT_EQ(quick_pane_position(monitor(1920, 1080, 1)), (std::pair<std::int32_t, std::int32_t>{710, 504}));
  EXPECT_EQ(quick_pane_position(monitor(2880, 1800, 2)), (std::pair<std::int32_t, std::int32_t>{940, 828}));
  Monitor left = monitor(1920, 1080, 1);
  left.x = -1920;
  EXPECT_EQ(quick_pane_position(left).first, -1210);

  FakeDesktop d;
  EXPECT_EQ(toggle_quick_pane_panel(d).error(), "Quick pane panel not found: PanelNotFound");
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
  EXPECT_EQ(validate_shortcut_id("   ").error(), "Shortcut id cannot be empty");
  FakeShortcuts f;
  ShortcutRegistry r(&f);
  int presses = 0;
  auto h = [&]() -> Status {
    ++presses;
    return {};
  };
  EXPECT_EQ(r.register_shortcut("x", "   ", h).error(), "Shortcut accelerator cannot be empty");
  EXPECT_EQ(r.register_shortcut("x", "Shift+Nope", h).error(),
            "Invalid shortcut accelerator 'Shift+Nope': unknown key \"Nope\"");
  ASSERT_TRUE(r.register_shortcut("quick-pane.toggle", "Command+Shift+.", h).ok());
  ASSERT_TRUE(r.register_shortcut("quick-pane.toggle", "Command+Shift+.", h).ok());
  f.bound["Command+Shift+."](false);
  EXPECT_EQ(presses, 0);
  f.bound["Command+Shift+."](true);
  EXPECT_EQ(presses, 1);
  f.taken.insert("Ctrl+K");
  EXPECT_EQ(r.register_shortcut("other", "Ctrl+K", h).error(), "Failed to register shortcut 'Ctrl+K': taken");
  EXPECT_FALSE(*r.unregister_shortcut("never"));
  EXPECT_TRUE(*r.unregister_shortcut("quick-pane.toggle"));
  EXPECT_TRUE(f.bound.empty());
}

TEST(Shortcuts, AcceleratorsBecomeX11Names) {
  EXPECT_EQ(*accelerator_to_x11("Command+Shift+."), "<Super><Shift>period");
  EXPECT_EQ(*accelerator_to_x11("CommandOrControl+k"), "<Control>k");
  EXPECT_EQ(*accelerator_to_x11("alt+F12"), "<Alt>F12");
  EXPECT_FALSE(accelerator_to_x11("Shift+").ok());
  EXPECT_FALSE(accelerator_to_x11("Hyper+K").ok());
  EXPECT_FALSE(accelerator_to_x11("F25").ok());
}

TEST(DeepLinks, FindsTheFirstCallbackUrl) {
  std::vector<std::string> args = {"/usr/bin/brelvo", "BRELVO://auth/callback?code=0",
                                   "brelvo://auth/callback/extra", "brelvo://login/callback", "brelvo://auth",
                                   "  brelvo://auth/callback?code=1  ", "brelvo://auth/callback?code=2"};
  EXPECT_EQ(find_app_scheme_url(args), "brelvo://auth/callback?code=1");
  EXPECT_FALSE(find_app_scheme_url(std::vector<std::string>{"x"}).has_value());
}

TEST(DeepLinks, OnlyCallbacksWithAnIssuedStateAreKeptOnce) {
  PendingAuthCallbackState pending;
  FakeDesktop d;
  d.windows["main"] = true;
  std::string state = pending.states.issue();
  handle_auth_callback_url(pending, &d, "brelvo://auth/callback?code=1&state=forged");
  handle_auth_callback_url(pending, &d, "brelvo://auth/callback?code=2");
  EXPECT_TRUE(d.events.empty());
  EXPECT_FALSE(take_pending_auth_callback_url(pending).has_value());

  std::vector<std::string> launch = {"brelvo", "brelvo://auth/callback?code=3&state=" + state};
  single_instance_callback(pending, d, launch);
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0].first, "auth-callback-received");
  EXPECT_EQ(d.events[0].second, launch[1]);
  EXPECT_EQ(take_pending_auth_callback_url(pending), launch[1]);
  EXPECT_FALSE(take_pending_auth_callback_url(pending).has_value());
  // The state is used up: the same link again is refused.
  single_instance_callback(pending, d, launch);
  EXPECT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.calls.back(), "unminimize main");
}

TEST(RunEvents, ExitRules) {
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
  std::optional<bindings::Reply> got;
  FrontEndCall c;
  c.key_ok = key;
  c.window = window;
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
  EXPECT_EQ(ok->json, "\"Command+Shift+.\"");
  auto denied = call("plugin:fs|read_file", "quick-pane", true);
  ASSERT_TRUE(denied.has_value());
  EXPECT_FALSE(denied->ok);
  EXPECT_EQ(denied->json, "\"Command plugin:fs|read_file not allowed by ACL\"");
  auto foreign = call("get_default_quick_pane_shortcut", "main", false);
  ASSERT_TRUE(foreign.has_value());
  EXPECT_EQ(foreign->json, "\"Command get_default_quick_pane_shortcut not allowed by ACL\"");
  EXPECT_FALSE(call("get_default_quick_pane_shortcut", "main", true, false).has_value());
  auto missing = call("plugin:menu|new", "main", true);
  EXPECT_EQ(missing->json, "\"Command new not found\"");
  auto state = call("plugin:deep-link|issue_auth_state", "main", true);
  ASSERT_TRUE(state->ok);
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
  app.commands = std::make_shared<bindings::Registry>();
  auto open = [&](nlohmann::json options) {
    return call_front_end(app, "plugin:dialog|open", "workspace-selector", true, {{"options", std::move(options)}});
  };
  struct Case {
    Result<std::optional<std::string>> chosen;
    bool ok;
    std::string json;
  };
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
  auto file = open({{"directory", false}});
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->json, "\"Command open not found\"");
}

}  // namespace
}  // namespace brelvo::shell
