// The built web front end, carried inside the executable: one brotli stream
// per file under its key ("/index.html", "/assets/main-XXXXXXXX.js"), the
// CSP hashes of the scripts, and the serving of a web view's request to the
// application's own origin from it.
//
// The table is constant data written by the build step (brelvo-embed-assets)
// and never changed; `find` decompresses into a new buffer per call and is
// safe from any thread. Nothing is cached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace brelvo::context {

struct AssetEntry {
  std::string_view key;
  const std::uint8_t* data = nullptr;  // one complete brotli stream
  std::size_t size = 0;
};

struct CspHashSource {
  enum class Kind { kScript, kStyle };
  Kind kind = Kind::kScript;
  std::string_view text;  // "'sha256-<base64>'"
};

struct PageCspHashes {
  std::string_view page;
  std::span<const CspHashSource> hashes;
};

// What the build step writes; `slots` has a power-of-two size and holds an
// index into `entries` or -1.
struct AssetTableData {
  std::span<const AssetEntry> entries;
  std::span<const std::int32_t> slots;
  std::uint64_t seed = 0;
  std::span<const CspHashSource> global_hashes;
  std::span<const PageCspHashes> page_hashes;
};

class FrontendAssetTable {
 public:
  explicit FrontendAssetTable(AssetTableData data) : data_(data) {}

  // The decompressed file; none for a missing key or a stream that does not
  // decode.
  std::optional<std::vector<std::uint8_t>> find(std::string_view key) const;
  // Every entry, stored bytes as they are, in table order.
  std::span<const AssetEntry> entries() const { return data_.entries; }
  // The global script hashes, then the page's own.
  std::vector<CspHashSource> csp_hashes_for(std::string_view page) const;

 private:
  const AssetEntry* lookup(std::string_view key) const;
  AssetTableData data_;
};

// The application's front end (frontend/dist, or the placeholder pages when
// no front end has been built). Defined by the library brelvo_frontend_assets,
// which only the executable and the tests of the shell link.
const FrontendAssetTable& embedded_frontend_assets();

// Decodes one brotli stream through 4096-byte windows; none when it is not a
// complete, valid stream.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stored);

struct ServedAsset {
  std::vector<std::uint8_t> body;
  std::string content_type;
  std::optional<std::string> csp;
};

// The content security policy the configuration sets, before the hashes are
// added to its script-src; none serves pages without the header. The
// workspace data folders (canonical ".brelvo" folders of the open
// workspaces) are where the image route may read (context/workspace_images.hpp).
struct ServePolicy {
  std::optional<std::string_view> csp;
  std::span<const std::filesystem::path> workspace_data_folders;
};

// The body's signature (PNG, WebP, GIF, JPEG, HTML; never for ".svg"), else
// the suffix of `path`, else `fallback`.
std::string content_type_for(std::span<const std::uint8_t> body, std::string_view path, std::string_view fallback);

// Looks a request path up with the fallbacks to "<P>.html", "<P>/index.html"
// and "/index.html"; fails with "asset not found: <P>".
Result<ServedAsset> resolve_asset_request(const FrontendAssetTable& table, std::string_view path,
                                          const ServePolicy& policy);

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
  std::optional<std::string_view> header(std::string_view name) const;
};

// Answers a web view's request for `uri` on the application origin `origin`
// (for example "brelvo-app://localhost"): the image route of
// context/workspace_images.hpp, else a file of the table; errors become a 500
// text response.
HttpResponse serve_app_origin_request(const FrontendAssetTable& table, std::string_view uri, std::string_view origin,
                                      const ServePolicy& policy);

// `policy` with the hashes appended to its script-src directive (one is
// added when the policy has none).
std::string policy_with_hashes(std::string_view policy, std::span<const CspHashSource> hashes);

}  // namespace brelvo::context
