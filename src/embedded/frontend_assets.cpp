// The front end embedded in the executable: the table that the build step
// brelvo-embed-assets made from frontend/dist (or the placeholder pages).
#include "context/assets.hpp"

namespace brelvo::context {

AssetTableData frontend_asset_data();

const FrontendAssetTable& embedded_frontend_assets() {
  static const FrontendAssetTable table(frontend_asset_data());
  return table;
}

}  // namespace brelvo::context
