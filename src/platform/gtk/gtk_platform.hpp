// The desktop platform on GTK 3 and WebKitGTK 4.1: GtkApplication for the
// event loop and single instance (over the session bus, id
// "com.quornit.brelvo"), one web view per window loading the embedded front
// end from the "brelvo-app" scheme, the page client (window.__BRELVO__)
// injected into the application's own pages, and global shortcuts through
// keybinder on X11. The only place that includes GTK or WebKit headers.
#pragma once

#include <filesystem>
#include <memory>

#include "lib/entry.hpp"

namespace brelvo::platform {

// Its web views are painted on the CPU where `has_render_node` finds no GPU
// in /dev/dri.
std::unique_ptr<shell::DesktopPlatform> make_gtk_platform();

// True when `dri` holds a GPU's render node ("renderD…").
bool has_render_node(const std::filesystem::path& dri);

}  // namespace brelvo::platform
