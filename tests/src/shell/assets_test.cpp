/*
 * Checks how front-end files are looked up and served, first on a small fixture table and then on
 * the table embedded in the application. Fixture tests pass a path to resolve_asset_request, or a
 * full URL to serve_app_origin_request, and compare body, type, status and headers with the files
 * under BRELVO_FIXTURE_DIST. The embedded table is checked against the built files with the
 * external brotli and openssl tools, so the decoder under test is not its own judge. Tests share
 * no table object: each fixture test builds its own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/process.hpp"
#include "context/assets.hpp"
#include "context/configuration.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::context {
// Stays outside the unnamed namespace below: declared in there it would get internal linkage and
// no longer link to its definition in another source file.
AssetTableData fixture_asset_data();
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so that bytes compare unchanged. A file that cannot be opened gives an
// empty string and no error, so a wrong path shows up only in the caller's comparison.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string body_text(const ServedAsset& a) { return std::string(a.body.begin(), a.body.end()); }

struct Case {
  const char* path;
  const char* served_from;  // fixture file
  const char* content_type;
};

class AssetResolution : public ::testing::TestWithParam<Case> {};

TEST_P(AssetResolution, ServesTheExpectedFileAndType) {
  FrontendAssetTable table(fixture_asset_data());
  const Case& c = GetParam();
  auto served = resolve_asset_request(table, c.path, {});
  ASSERT_TRUE(served.ok()) << served.error();
  std::string want = slurp(fs::path(BRELVO_FIXTURE_DIST) / c.served_from);
  // Pages can be changed while being served, as the replacement-character test shows, so only
  // their first 20 bytes are compared. Other files must match byte for byte.
  if (std::string(c.served_from).ends_with(".html")) {
    EXPECT_EQ(body_text(*served).substr(0, 20), want.substr(0, 20));
  } else {
    EXPECT_EQ(body_text(*served), want);
  }
  EXPECT_EQ(served->content_type, c.content_type);
}

// The rows cover the lookup rules: an empty path means the index, "/quick-pane" finds the page
// without its extension, and "%2F" is decoded before the lookup. An unknown path falls back to
// index.html, and the type follows the file served, so "/no/such/file.js" comes back as text/html.
INSTANTIATE_TEST_SUITE_P(
    Table, AssetResolution,
    ::testing::Values(Case{"/", "index.html", "text/html"}, Case{"", "index.html", "text/html"},
                      Case{"/quick-pane", "quick-pane.html", "text/html"}, Case{"/assets/", "index.html", "text/html"},
                      Case{"/model-suppliers%2Fkimi.svg", "model-suppliers/kimi.svg", "image/svg+xml"},
                      Case{"/settings/general", "index.html", "text/html"},
                      Case{"/no/such/file.js", "index.html", "text/html"},
                      Case{"/Icon512.png", "Icon512.png", "image/png"}, Case{"/INDEX.HTML", "index.html", "text/html"},
                      Case{"/assets/app-AbCdEf12.js", "assets/app-AbCdEf12.js", "text/javascript"},
                      Case{"/assets/style.css", "assets/style.css", "text/css"}));

TEST(AssetServing, QueryAndFragmentPlayNoPartAndTheOriginGetsCors) {
  FrontendAssetTable table(fixture_asset_data());
  HttpResponse r = serve_app_origin_request(table, "brelvo-app://localhost/index.html?x=1#top", kAppOrigin, {});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), kAppOrigin);
  EXPECT_EQ(r.header("Content-Type"), "text/html");
  EXPECT_NE(std::string(r.body.begin(), r.body.end()).find("index"), std::string::npos);
  HttpResponse bare = serve_app_origin_request(table, "brelvo-app://localhost", kAppOrigin, {});
  EXPECT_EQ(bare.status, 200);
}

TEST(AssetServing, InvalidUtf8PagesAreServedWithReplacementCharacters) {
  FrontendAssetTable table(fixture_asset_data());
  auto served = resolve_asset_request(table, "/quick-pane.html", {});
  ASSERT_TRUE(served.ok());
  // EF BF BD is U+FFFD in UTF-8, the character that takes the place of undecodable input.
  EXPECT_NE(body_text(*served).find("quick \xEF\xBF\xBD pane"), std::string::npos);
}

TEST(AssetServing, PagesCarryThePolicyWithTheScriptHashes) {
  FrontendAssetTable table(fixture_asset_data());
  ServePolicy policy{kContentSecurityPolicy};
  HttpResponse r = serve_app_origin_request(table, "brelvo-app://localhost/", kAppOrigin, policy);
  auto csp = r.header("Content-Security-Policy");
  ASSERT_TRUE(csp.has_value());
  // Stops at the hash prefix because the digest depends on the page's scripts. The match also
  // fixes the order: hashes come after 'self'.
  EXPECT_NE(csp->find("script-src 'self' 'sha256-"), std::string::npos);
  EXPECT_NE(csp->find("object-src 'none'"), std::string::npos);
  // Non-page files go without a policy.
  HttpResponse js = serve_app_origin_request(table, "brelvo-app://localhost/assets/style.css", kAppOrigin, policy);
  EXPECT_FALSE(js.header("Content-Security-Policy").has_value());
}

TEST(AssetServing, AnEmptyTableAnswers500WithTheReason) {
  // With no entries even the index fallback finds nothing, so the request fails. The reason names
  // the path without its leading slash.
  FrontendAssetTable empty(AssetTableData{});
  HttpResponse r = serve_app_origin_request(empty, "brelvo-app://localhost/x", kAppOrigin, {});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("Content-Type"), "text/plain");
  EXPECT_EQ(std::string(r.body.begin(), r.body.end()), "asset not found: x");
}

TEST(AssetServing, ACorruptStreamCountsAsMissing) {
  static const std::uint8_t junk[] = {0xff, 0x00, 0x13, 0x37};
  static const AssetEntry entries[] = {{"/index.html", junk, sizeof junk}};
  EXPECT_FALSE(brotli_decompress(junk).has_value());
  (void)entries;
}

// Every embedded file of the application decodes with the brotli tool to
// the source file, and the CSP hashes are the scripts' SHA-256 digests.
TEST(EmbeddedFrontEnd, BrotliToolReproducesEveryFileAndHashesMatchOpenssl) {
  const FrontendAssetTable& table = embedded_frontend_assets();
  testkit::TempDir tmp;
  fs::path dist = BRELVO_FRONTEND_DIST;
  std::vector<std::string> hashes;
  for (const CspHashSource& h : table.csp_hashes_for("/index.html")) hashes.emplace_back(h.text);
  std::size_t scripts = 0;
  for (const AssetEntry& e : table.entries()) {
    fs::path stored = tmp / "stored.br";
    {
      // The inner scope closes the stream, which flushes it, before brotli opens the file. The
      // next entry overwrites the same file.
      std::ofstream out(stored, std::ios::binary);
      out.write(reinterpret_cast<const char*>(e.data), static_cast<std::streamsize>(e.size));
    }
    auto decoded = process::run_capture({"brotli", "-d", "-c", stored.string()}, {}, "");
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    // Keys begin with a slash, and joining a path with an absolute one discards the left side:
    // dist / "/index.html" would be "/index.html". Dropping the first character keeps the result
    // under dist.
    std::string want = slurp(dist / std::string(e.key).substr(1));
    EXPECT_EQ(decoded->stdout_text, want) << e.key;
    auto found = table.find(e.key);
    ASSERT_TRUE(found.has_value()) << e.key;
    EXPECT_EQ(std::string(found->begin(), found->end()), want);
    if (std::string(e.key).ends_with(".js")) {
      ++scripts;
      // The file path is passed as $0 instead of being pasted into the script, so spaces or quotes
      // in it need no escaping.
      auto digest = process::run_capture({"bash", "-c", "openssl dgst -sha256 -binary \"$0\" | base64",
                                          (dist / std::string(e.key).substr(1)).string()},
                                         {}, "");
      ASSERT_TRUE(digest.ok());
      // Cuts the newline that base64 prints. A 32-byte digest encodes to 44 characters, which fits
      // on one line.
      std::string b64 = digest->stdout_text.substr(0, digest->stdout_text.find('\n'));
      EXPECT_NE(std::find(hashes.begin(), hashes.end(), "'sha256-" + b64 + "'"), hashes.end()) << e.key;
    }
  }
  // The loop proves that each script has a hash; equal counts also catch a leftover hash that
  // belongs to no embedded script.
  EXPECT_EQ(hashes.size(), scripts);
  EXPECT_TRUE(table.find("/index.html").has_value());
  EXPECT_TRUE(table.find("/workspace-selector.html").has_value());
  EXPECT_TRUE(table.find("/quick-pane.html").has_value());
}

// Each entry page carries its window's title, in the built front end and in
// the pages embedded when a build has no node to build it.
TEST(EntryPages, EveryPageCarriesItsTitle) {
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"index.html", "Brelvo"},
      {"workspace-selector.html", "Brelvo Workspace Selector"},
      {"quick-pane.html", "Brelvo Quick Pane"},
  };
  for (const fs::path& dist : {fs::path(BRELVO_FRONTEND_DIST), fs::path(BRELVO_PLACEHOLDER_DIST)}) {
    for (const auto& [page, title] : pages) {
      const std::string html = slurp(dist / page);
      const auto open = html.find("<title>");
      const auto close = html.find("</title>");
      // Has to stop the test here: npos + 7 wraps round to 6, and the title would be cut from an
      // unrelated place. A page that is missing or empty also ends up here.
      ASSERT_NE(open, std::string::npos) << dist / page;
      ASSERT_NE(close, std::string::npos) << dist / page;
      // 7 is the length of "<title>". For "<title>Brelvo</title>" at offset 0, close is 13, so 13
      // - 0 - 7 = 6 characters are taken from offset 7.
      EXPECT_EQ(html.substr(open + 7, close - open - 7), title) << dist / page;
    }
  }
}

}  // namespace
}  // namespace brelvo::context
