/*
 * Creates one hidden floating window and from then on moves, shows, focuses and hides that same
 * window. The shortcut handler goes to the toggle, which asks the desktop whether the pane is
 * visible and takes either the dismiss or the show path. No state is kept here: every call asks
 * the desktop anew, so create_quick_pane has to have succeeded before a show can.
 */
#include "lib/quick_pane.hpp"

#include <cmath>
#include <limits>

#include "common/log.hpp"
#include "lib/shortcut.hpp"

namespace brelvo::shell {
namespace {

constexpr log::Target kQuickPaneLog{"brelvo::quick_pane"};

// Casting a double outside the int32 range is undefined behaviour, so the ends are clamped and NaN
// gives 0. Values in range lose their fraction: 1.3 * 72 = 93.6 gives 93.
std::int32_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

}  // namespace

// A 1920 x 1080 monitor at (1920, 0) with scale 1 gives x = 1920 + (1920 - 500) / 2 = 2630 and y =
// (1080 - 72) / 2 = 504. The sums run in 64 bits so that offset plus size cannot overflow midway.
// A monitor smaller than the pane gives a negative margin, and the pane overhangs both sides.
std::pair<std::int32_t, std::int32_t> quick_pane_position(const Monitor& m) {
  std::int32_t pw = saturate(m.scale * 500.0);
  std::int32_t ph = saturate(m.scale * 72.0);
  auto x = static_cast<std::int64_t>(m.x) + (static_cast<std::int64_t>(m.width) - pw) / 2;
  auto y = static_cast<std::int64_t>(m.y) + (static_cast<std::int64_t>(m.height) - ph) / 2;
  return {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)};
}

Status create_quick_pane(Desktop& d) {
  kQuickPaneLog.debug("Creating quick pane as a floating window");
  WindowSpec spec;
  spec.label = std::string(kQuickPaneLabel);
  spec.page = "quick-pane.html";
  spec.title = "Quick Entry";
  spec.width = 500;
  spec.height = 72;
  spec.resizable = false;
  spec.decorations = false;
  spec.transparent = true;
  // Stays hidden until the first show, which moves it to the pointer's monitor beforehand.
  spec.visible = false;
  spec.center = true;
  spec.focus = false;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  if (Status s = d.create_window(spec); !s) return Error{"Failed to create quick pane panel: " + s.error()};
  kQuickPaneLog.info("Quick pane panel created (hidden)");
  return {};
}

Status show_quick_pane_at_cursor(Desktop& d) {
  kQuickPaneLog.info("Showing quick pane window");
  // Placing the pane is best effort: a return here leaves only the lambda, so the pane is still
  // shown, at its previous place, when no position can be found.
  [&] {
    auto cursor = d.cursor_position();
    if (!cursor) {
      kQuickPaneLog.warn("Failed to get cursor position: {}", cursor.error());
      return;
    }
    kQuickPaneLog.debug("Cursor position: ({}, {})", cursor->first, cursor->second);
    std::optional<Monitor> monitor;
    auto at = d.monitor_from_point(cursor->first, cursor->second);
    // The outer test is a failed lookup, the inner one a point on no monitor; both leave `monitor`
    // empty and lead to the primary one.
    if (!at)
      kQuickPaneLog.warn("Failed to get monitor from point: {}", at.error());
    else if (!*at)
      kQuickPaneLog.warn("No monitor found at cursor position, trying primary monitor");
    else
      monitor = **at;
    if (!monitor) {
      auto primary = d.primary_monitor();
      if (!primary || !*primary) return;
      monitor = **primary;
    }
    kQuickPaneLog.debug("Monitor: pos=({}, {}), size={}x{}, scale={}", monitor->x, monitor->y, monitor->width,
                        monitor->height, monitor->scale);
    auto [x, y] = quick_pane_position(*monitor);
    kQuickPaneLog.debug("Calculated position: ({}, {})", x, y);
    if (d.has_window(kQuickPaneLabel)) {
      if (Status s = d.set_position(kQuickPaneLabel, x, y); !s)
        kQuickPaneLog.warn("Failed to set window position: {}", s.error());
    }
  }();
  if (!d.has_window(kQuickPaneLabel)) return Error{"Quick pane panel not found: PanelNotFound"};
  BRELVO_CHECK(d.show(kQuickPaneLabel));
  BRELVO_CHECK(d.focus(kQuickPaneLabel));
  kQuickPaneLog.debug("Quick pane panel shown");
  return {};
}

Status dismiss_quick_pane_panel(Desktop& d) {
  if (!d.has_window(kQuickPaneLabel)) return {};
  auto visible = d.is_visible(kQuickPaneLabel);
  // A visibility that cannot be read counts as hidden, and the call succeeds without hiding
  // anything.
  if (!visible || !*visible) return {};
  kQuickPaneLog.info("Dismissing quick pane window");
  BRELVO_CHECK(d.hide(kQuickPaneLabel));
  kQuickPaneLog.debug("Quick pane panel dismissed");
  return {};
}

Status toggle_quick_pane_panel(Desktop& d) {
  kQuickPaneLog.info("Toggling quick pane window");
  if (d.has_window(kQuickPaneLabel)) {
    auto visible = d.is_visible(kQuickPaneLabel);
    // An unreadable visibility leads to showing; a missing window also falls through, and the show
    // path reports it as an error.
    if (visible && *visible) return dismiss_quick_pane_panel(d);
  }
  return show_quick_pane_at_cursor(d);
}

Status handle_quick_pane_shortcut(Desktop& d) {
  kQuickPaneLog.info("Quick pane shortcut triggered");
  return toggle_quick_pane_panel(d);
}

Status apply_quick_pane_shortcut(Desktop& d, ShortcutRegistry& shortcuts, std::optional<std::string> shortcut) {
  std::string text = shortcut.value_or(std::string(kDefaultQuickPaneShortcut));
  kQuickPaneLog.info("Updating quick pane shortcut to: {}", text);
  // The callback keeps `d` by reference, so the desktop must outlive the registration.
  BRELVO_CHECK(shortcuts.register_shortcut(kQuickPaneShortcutId, text, [&d] { return handle_quick_pane_shortcut(d); }));
  kQuickPaneLog.info("Quick pane shortcut updated successfully");
  return {};
}

}  // namespace brelvo::shell
