/*
 * Works out where the start windows go and drives them through Desktop by label. Sizes are logical
 * pixels but positions physical ones, so the main window's size is scaled before it is centred.
 * Both windows use the monitor "main" is on when that can be read, else the primary one. Without a
 * monitor the main window is still shown, unsized, whereas the selector is not created.
 */
#include "lib/windows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/log.hpp"
#include "common/text.hpp"

namespace brelvo::shell {
namespace {

constexpr log::Target kWindowsLog{"brelvo::windows"};

// Saturates instead of wrapping: a value past the 32-bit range ends at its limit.
std::int32_t clamp_i32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::int64_t physical(double logical, double scale) {
  double v = text::round_half_away_from_zero(logical * scale);
  return static_cast<std::int64_t>(std::clamp(v, 1.0, 4294967295.0));
}

}  // namespace

MainWindowGeometry main_window_geometry(const Monitor& m) {
  MainWindowGeometry g;
  // 90 % of the work area, at least the preferred minimum, never more than
  // the work area itself: a window wider or taller than the screen puts its
  // title bar and edges out of reach.
  const double work_w = m.work_width / m.scale;
  const double work_h = m.work_height / m.scale;
  // On a 1024 x 640 work area 90 % is 921.6 x 576; the preferred minimum raises that to 1000 x
  // 700, and the work area cuts the height back to 640.
  g.logical_width = std::min(std::max(work_w * 0.9, kPreferredMainWidth), work_w);
  g.logical_height = std::min(std::max(work_h * 0.9, kPreferredMainHeight), work_h);
  std::int64_t pw = physical(g.logical_width, m.scale);
  std::int64_t ph = physical(g.logical_height, m.scale);
  // A 1920 x 1080 work area at 0,0 and scale 1 gives a 1728 x 972 window, so x is (1920 - 1728) /
  // 2 = 96 and y is 54.
  g.x = clamp_i32(m.work_x + (static_cast<std::int64_t>(m.work_width) - pw) / 2);
  g.y = clamp_i32(m.work_y + (static_cast<std::int64_t>(m.work_height) - ph) / 2);
  return g;
}

double workspace_selector_width(const Monitor& m) { return std::max(m.work_width / m.scale / 3.0, 960.0); }

// A missing main window counts as hidden already, while show_main_window reports it as an error.
Status hide_main_window(Desktop& d) {
  if (!d.has_window("main")) return {};
  if (Status s = d.hide("main"); !s) return Error{"Failed to hide main window: " + s.error()};
  return {};
}

Status show_main_window(Desktop& d) {
  if (!d.has_window("main")) return Error{"Main window not found"};
  // Sizing is best effort: every problem is a warning.
  [&] {
    if (!d.has_window("main")) {
      kWindowsLog.warn("Main window not found during startup resize");
      return;
    }
    std::optional<Monitor> monitor;
    // An error and an empty answer are treated alike: both fall through to the primary monitor.
    if (auto cur = d.current_monitor("main"); cur && *cur) monitor = **cur;
    if (!monitor) {
      auto primary = d.primary_monitor();
      if (!primary) {
        kWindowsLog.warn("Failed to read primary monitor for startup resize: {}", primary.error());
        return;
      }
      monitor = *primary;
    }
    if (!monitor) {
      kWindowsLog.warn("No monitor available for startup resize");
      return;
    }
    MainWindowGeometry g = main_window_geometry(*monitor);
    if (Status s = d.set_inner_size("main", g.logical_width, g.logical_height); !s) {
      kWindowsLog.warn("Failed to resize main window on startup: {}", s.error());
      return;
    }
    if (Status s = d.set_position("main", g.x, g.y); !s) {
      kWindowsLog.warn("Failed to center main window after resize: {}", s.error());
      return;
    }
    kWindowsLog.info("Main window resized to {}x{} logical pixels ({}% x {}% of work area)", g.logical_width,
                     g.logical_height, 90, 90);
  }();
  if (Status s = d.show("main"); !s) return Error{"Failed to show main window: " + s.error()};
  if (Status s = d.focus("main"); !s) return Error{"Failed to focus main window: " + s.error()};
  return {};
}

Status create_workspace_selector_window(Desktop& d) {
  if (d.has_window("workspace-selector")) return {};
  std::optional<Monitor> monitor;
  if (d.has_window("main")) {
    if (auto cur = d.current_monitor("main"); cur && *cur) monitor = **cur;
  }
  if (!monitor) {
    auto primary = d.primary_monitor();
    if (!primary) {
      kWindowsLog.warn("Failed to read primary monitor: {}", primary.error());
      return Error{"No monitor available for workspace selector"};
    }
    monitor = *primary;
  }
  if (!monitor) return Error{"No monitor available for workspace selector"};
  // Never below the min_width set further down: 1920 pixels at scale 1 give 640, raised to 960,
  // and 3840 give 1280.
  double width = workspace_selector_width(*monitor);
  WindowSpec spec;
  spec.label = "workspace-selector";
  spec.page = "workspace-selector.html";
  spec.title = "Choose Workspace";
  spec.width = width;
  spec.height = 640;
  spec.min_width = 960;
  spec.min_height = 640;
  spec.max_width = width;
  spec.max_height = 640;
  spec.resizable = false;
  spec.center = true;
  if (Status s = d.create_window(spec); !s) return Error{"Failed to create workspace selector window: " + s.error()};
  if (Status s = d.focus("workspace-selector"); !s) {
    return Error{"Failed to focus workspace selector window: " + s.error()};
  }
  return {};
}

}  // namespace brelvo::shell
