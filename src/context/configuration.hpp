// The application's built-in configuration: identity, the one window the
// shell creates by itself ("main"), the web views' security settings and
// asset scope, the helper programs and the deep-link and updater blocks.
// A constant: built once into the application context and only read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brelvo::context {

inline constexpr std::string_view kProductName = "brelvo";
inline constexpr std::string_view kIdentifier = "com.quornit.brelvo";
inline constexpr std::string_view kDeepLinkScheme = "brelvo";
// The custom scheme the web views load the embedded front end from; its
// host is "localhost".
inline constexpr std::string_view kAppScheme = "brelvo-app";
inline constexpr std::string_view kAppOrigin = "brelvo-app://localhost";

// The policy pages are served with; the build's script hashes are added to
// its script-src. Pages may run only the application's own scripts, embed
// no plug-in objects and be framed by nobody.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' asset: data: blob:; media-src 'self' asset: blob:; font-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'self'; frame-ancestors 'none'";

struct WindowConfig {
  std::string label;
  std::string url;  // a page of the embedded front end
  std::string title;
  double width = 0, height = 0;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool center = false;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool visible = true;
  bool focus = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool drag_drop = true;
  bool zoom_hotkeys = false;
};

struct AppConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string frontend_dist;  // relative to the front-end project
  std::string dev_url;
  std::vector<WindowConfig> windows;  // created by the shell at start-up
  std::optional<std::string> csp;
  bool freeze_prototype = false;
  std::vector<std::string> asset_scope;
  // The packaging step's icon files (not read at run time).
  std::vector<std::string> icons;
  std::vector<std::string> external_binaries;
  nlohmann::json plugins;  // by plug-in name: "deep-link", "updater"
};

// The address the updater reads the release description from.
inline constexpr std::string_view kUpdaterEndpoint = "https://download.brelvo.app/update/brelvo/latest.json";

// The configuration record. The updater's public key is a deployment value:
// empty in a build that carries none, and then no update is ever taken.
AppConfiguration build_configuration();

}  // namespace brelvo::context
