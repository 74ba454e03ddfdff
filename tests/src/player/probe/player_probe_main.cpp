// The desktop application with the player probe's pages in place of the
// front end; the main window's page gets the video of BRELVO_PROBE_VIDEO.
#include <cstdlib>
#include <span>
#include <string>

#include "context/assets.hpp"
#include "context/context.hpp"
#include "lib/entry.hpp"
#include "platform/gtk/gtk_platform.hpp"

namespace brelvo::context {
AssetTableData player_probe_asset_data();
}

int main(int argc, char** argv) {
  std::span<const char* const> args(const_cast<const char* const*>(argv), static_cast<size_t>(argc));
  const char* video = std::getenv("BRELVO_PROBE_VIDEO");
  std::string query = std::string("?video=") + (video ? video : "");
  auto platform = brelvo::platform::make_gtk_platform();
  return brelvo::shell::run(args, *platform, [query] {
    auto ctx = brelvo::context::build_context(
        brelvo::context::FrontendAssetTable(brelvo::context::player_probe_asset_data()));
    for (auto& w : ctx.config.windows) {
      if (w.label == "main") w.url += query;
    }
    return ctx;
  });
}
