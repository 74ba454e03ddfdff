// The windows the user sees at start: "main" (sized to 90 % of its screen's
// work area, at least 1000 x 700 where the work area has room, never larger
// than the work area, centred in it) and the workspace selector. Main thread.
#pragma once

#include <cstdint>

#include "common/result.hpp"
#include "lib/desktop.hpp"

namespace brelvo::shell {

inline constexpr double kPreferredMainWidth = 1000;
inline constexpr double kPreferredMainHeight = 700;
// The smallest main window the user can make: a 1024 x 640 screen holds it.
inline constexpr double kMinimumMainWidth = 960;
inline constexpr double kMinimumMainHeight = 600;

struct MainWindowGeometry {
  double logical_width = 0, logical_height = 0;
  std::int32_t x = 0, y = 0;  // physical
};
MainWindowGeometry main_window_geometry(const Monitor& m);
// Logical width of the selector: max(work width / scale / 3, 960).
double workspace_selector_width(const Monitor& m);

Status hide_main_window(Desktop& d);
Status show_main_window(Desktop& d);
Status create_workspace_selector_window(Desktop& d);

}  // namespace brelvo::shell
