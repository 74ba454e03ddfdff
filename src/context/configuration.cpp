#include "context/configuration.hpp"

#include "env/app_env.hpp"

namespace brelvo::context {

AppConfiguration build_configuration() {
  AppConfiguration c;
  c.product_name = std::string(kProductName);
  c.version = std::string(app_env::app_version());
  c.identifier = std::string(kIdentifier);
  c.frontend_dist = "../dist";
  c.dev_url = "http://localhost:1420/";

  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Brelvo";
  main.width = 1000;
  main.height = 700;
  // Small enough for a 1024 x 640 screen (see lib/windows.hpp): a minimum
  // of 700 points would put the window's bottom edge, and the buttons
  // there, below such a screen.
  main.min_width = 960;
  main.min_height = 600;
  main.center = true;
  main.resizable = true;
  // The platform's title bar and controls: the window moves, resizes and
  // closes as every other window of the desktop does.
  main.decorations = true;
  main.transparent = true;
  main.visible = true;
  main.focus = true;
  c.windows.push_back(main);

  c.csp = std::string(kContentSecurityPolicy);
  c.asset_scope = {"$APPLOCALDATA/**",
                   "$TEMP/**",
                   "/Volumes/**",
                   "$HOME/Desktop/**",
                   "$HOME/Downloads/**",
                   "$HOME/Movies/**",
                   "$HOME/Documents/**",
                   "C:/**",
                   "D:/**",
                   "E:/**",
                   "F:/**",
                   "$USERPROFILE/**"};
  c.icons = {"../../../crates/icons/128x128.png", "../../../crates/icons/128x128@2x.png",
             "../../../crates/icons/icon.icns", "../../../crates/icons/icon.ico"};
  c.external_binaries = {"binaries/ffmpeg", "binaries/zeb-onnx"};
  c.plugins = nlohmann::json::object();
  c.plugins["deep-link"] = {{"desktop", {{"schemes", {std::string(kDeepLinkScheme)}}}}};
  c.plugins["updater"] = {{"active", true},
                          {"dialog", true},
                          {"endpoints", {std::string(kUpdaterEndpoint)}},
                          {"pubkey", ""}};
  return c;
}

}  // namespace brelvo::context
