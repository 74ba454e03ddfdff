// The desktop platform on GTK 3 and WebKitGTK 4.1: GtkApplication for the
// event loop and single instance (over the session bus, id
// "com.quornit.brelvo"), one web view per window loading the embedded front
// end from the "brelvo-app" scheme, the page client (window.__BRELVO__)
// injected into the application's own pages, and global shortcuts through
// keybinder on X11. The only place that includes GTK or WebKit headers.
#pragma once

#include <memory>

#include "lib/entry.hpp"

namespace brelvo::platform {

std::unique_ptr<shell::DesktopPlatform> make_gtk_platform();

}  // namespace brelvo::platform
