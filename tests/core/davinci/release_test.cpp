// The release descriptor and the archive fetched from a loopback HTTPS
// server whose certificate comes from a test authority.
#include <gtest/gtest.h>

#include "core/davinci/plugin_release.hpp"
#include "release_server.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::davinci_plugin {
namespace {

using testkit::HttpResponse;
using testkit::ReleaseServer;
using testkit::ScopedEnv;

// The request counts are looked up by this same path, so a test can tell how often the descriptor
// was asked for.
const std::string kDescriptorPath = "/brelvo/davinci/latest.json";

// Puts one address under windows_url, mac_url and url, so a test gets the same address back
// whichever platform it runs on. The values are pasted in without JSON escaping, so callers must
// pass text free of quotes and backslashes.
std::string descriptor(const std::string& version, const std::string& url) {
  return R"({"version":")" + version + R"(","windows_url":")" + url + R"(","mac_url":")" + url + R"(","url":")" +
         url + R"(","notes":"extra keys are fine"})";
}

// Member order matters: server is built from the path of tmp, so tmp must come first, and it is
// then also destroyed after the server.
struct Fixture {
  testkit::TempDir tmp;
  ReleaseServer server{tmp.path()};
  HttpOptions http;
  ScopedEnv env;
  Fixture() : env("DAVINCI_PLUGIN_RELEASE_URL", nullptr) {
    // The descriptor address has to name the trusted host while the server sits on the loopback
    // interface, so the client needs both settings: the resolve entry to reach this server under
    // that name, and the CA file to accept its certificate.
    http.ca_file = server.ca_file().string();
    http.resolve = {server.resolve()};
  }
  // The third field is the declared length, here the true one. Tests that leave the length
  // undeclared pass std::nullopt there instead.
  void publish(const std::string& body) { server.route(kDescriptorPath, {200, body, body.size()}); }
  // The address reaches fetch_latest_release through the environment and not as an argument. The
  // ScopedEnv is a named local, so the variable stays set until the call has produced its result.
  Result<DavinciPluginRelease> fetch(const std::string& release_url) {
    ScopedEnv e("DAVINCI_PLUGIN_RELEASE_URL", release_url.c_str());
    return fetch_latest_release(http);
  }
  Result<DavinciPluginRelease> fetch() { return fetch(server.url(kDescriptorPath)); }
};

TEST(PluginRelease, TheDescriptorNamesTheReleaseOfThisPlatform) {
  Fixture f;
  const std::string archive = f.server.url("/brelvo/davinci/plugin-1.2.3.zip");
  // Dot, hyphen, underscore and letters are all accepted in a version; a plus is refused further
  // down.
  f.publish(descriptor("1.2.3-beta_4", archive));
  auto r = f.fetch();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->version, "1.2.3-beta_4");
  EXPECT_EQ(r->download_url, archive);
  EXPECT_EQ(f.server.requests(kDescriptorPath), 1);
}

TEST(PluginRelease, AddressesAreCheckedBeforeAnyRequest) {
  Fixture f;
  // A good descriptor is in place, so a request that slipped through would be answered and
  // counted.
  f.publish(descriptor("1.0.0", f.server.url("/p.zip")));
  const std::string untrusted = "The DaVinci plugin URL must use HTTPS on download.brelvo.app";
  struct Case {
    const char* what;
    std::string url;
    std::string error;
  };
  // The near misses show that the whole host must match. A check of the first characters would
  // accept download.brelvo.app.example.com, and in the next case the text before the @ is user
  // information, which makes example.com the real host.
  const Case cases[] = {
      {"blank", "   ", "DAVINCI_PLUGIN_RELEASE_URL is not configured"},
      {"http on the trusted host", "http://download.brelvo.app/brelvo/davinci/latest.json", untrusted},
      {"another host", "https://example.com/latest.json", untrusted},
      {"a host that only starts like it", "https://download.brelvo.app.example.com/x", untrusted},
      {"user information cannot hide the host", "https://download.brelvo.app@example.com/x", untrusted},
      {"not a URL", "::", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = f.fetch(c.url);
    ASSERT_FALSE(r.ok());
    // An empty error marks the case whose message ends in the URL parser's own words, so only the
    // fixed beginning is compared.
    if (c.error.empty()) {
      EXPECT_EQ(r.error().rfind("The DaVinci plugin download URL is invalid: ", 0), 0u) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // One fixture serves all the cases, so this total covers each of them.
  EXPECT_EQ(f.server.total_requests(), 0);
  // The host is compared without regard to case, and a port, a query and a fragment are allowed.
  EXPECT_TRUE(validate_download_url("https://DOWNLOAD.brelvo.app:8443/a?b#c"));
}

TEST(PluginRelease, DescriptorsThatAreNotReleasesAreRefused) {
  struct Case {
    const char* what;
    HttpResponse response;
    // A prefix of the expected error. Some cases give the whole message, others stop where the
    // JSON parser's own text begins.
    const char* starts;
  };
  // An address that passes the check, so that in the version cases the version is the only thing
  // left to refuse.
  const std::string ok_url = "https://download.brelvo.app/p.zip";
  // The version is judged by its characters and its length: empty and 65 characters both fail. The
  // last body is 2 << 20 = 2,097,152 blanks and must be reported as invalid metadata, not as a
  // failed transfer.
  const Case cases[] = {
      {"no windows_url", {200, R"({"version":"1","mac_url":"x","url":"y"})", std::nullopt},
       "The DaVinci plugin release metadata is invalid: missing field `windows_url`"},
      {"not JSON", {200, "<html>", std::nullopt}, "The DaVinci plugin release metadata is invalid: "},
      {"a key twice", {200, R"({"version":"1","version":"2","windows_url":"a","mac_url":"b"})", std::nullopt},
       "The DaVinci plugin release metadata is invalid: duplicate field `version`"},
      {"a version with a plus", {200, descriptor("1.0+1", ok_url), std::nullopt}, "The DaVinci plugin version is invalid"},
      {"an empty version", {200, descriptor("", ok_url), std::nullopt}, "The DaVinci plugin version is invalid"},
      {"a version of 65 characters", {200, descriptor(std::string(65, '1'), ok_url), std::nullopt},
       "The DaVinci plugin version is invalid"},
      {"an archive on another host", {200, descriptor("1.0", "https://cdn.example.com/p.zip"), std::nullopt},
       "The DaVinci plugin URL must use HTTPS on download.brelvo.app"},
      {"not found", {404, "gone", std::nullopt}, "Failed to retrieve the latest DaVinci plugin release: HTTP status 404"},
      {"a redirect is not followed",
       {302, "", 0, "Location: https://download.brelvo.app/elsewhere.json\r\n"},
       "Failed to retrieve the latest DaVinci plugin release: HTTP status 302"},
      {"a descriptor far too large", {200, std::string(2 << 20, ' '), std::nullopt},
       "The DaVinci plugin release metadata is invalid: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fixture for each case keeps routes and request counts from carrying over.
    Fixture f;
    f.server.route(kDescriptorPath, c.response);
    auto r = f.fetch();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(c.starts, 0), 0u) << r.error();
    EXPECT_EQ(f.server.requests("/elsewhere.json"), 0);
  }
}

TEST(PluginRelease, OnlyTheTestAuthorityIsTrustedAndSilenceEnds) {
  testkit::TempDir tmp;
  // This server answers under the trusted host name and serves a good descriptor, so neither the
  // address check nor the content can be what fails the fetch.
  ReleaseServer other(tmp.path(), "download.brelvo.app", /*untrusted=*/true);
  other.route(kDescriptorPath, {200, descriptor("1.0", other.url("/p.zip")), std::nullopt});
  HttpOptions http;
  http.ca_file = other.ca_file().string();
  http.resolve = {other.resolve()};
  {
    ScopedEnv e("DAVINCI_PLUGIN_RELEASE_URL", other.url(kDescriptorPath).c_str());
    auto r = fetch_latest_release(http);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Failed to retrieve the latest DaVinci plugin release: ", 0), 0u) << r.error();
  }
  Fixture f;
  // The server accepts the request but stays silent, so only the descriptor time-out can end the
  // fetch. At 300 ms the test stays short.
  f.server.route(kDescriptorPath, {200, "", std::nullopt, "", /*silent=*/true});
  f.http.descriptor_timeout = std::chrono::milliseconds(300);
  auto r = f.fetch();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to retrieve the latest DaVinci plugin release: ", 0), 0u) << r.error();
}

TEST(PluginRelease, ArchivesAreCappedAtOneHundredMebibytes) {
  Fixture f;
  // Built by hand: the download functions take a release as it is and need no descriptor fetched
  // first.
  const DavinciPluginRelease release{"1.0.0", f.server.url("/p.zip")};
  f.server.route("/p.zip", {200, "PK archive bytes", 16});
  auto small = download_archive(release, f.http);
  ASSERT_TRUE(small.ok()) << small.error();
  EXPECT_EQ(std::string(small->begin(), small->end()), "PK archive bytes");

  // Declared too large: refused without reading the body.
  f.server.route("/p.zip", {200, "", kMaxArchiveBytes + 1});
  EXPECT_EQ(download_archive(release, f.http).error(), "The downloaded DaVinci plugin archive exceeds the allowed size");
  // Undeclared and one byte too large: read up to the cap, then refused.
  f.server.route("/p.zip", {200, std::string(kMaxArchiveBytes + 1, 'z'), std::nullopt});
  EXPECT_EQ(download_archive(release, f.http).error(), "The downloaded DaVinci plugin archive exceeds the allowed size");

  // Setting a route again replaces its earlier answer, so the steps of this test depend on their
  // order.
  f.server.route("/p.zip", {404, "no", 2});
  EXPECT_EQ(download_archive(release, f.http).error(), "Failed to download the DaVinci plugin: HTTP status 404");
  // The address is checked again here: nothing is fetched from elsewhere.
  EXPECT_EQ(download_archive({"1.0.0", "http://download.brelvo.app/p.zip"}, f.http).error(),
            "The DaVinci plugin URL must use HTTPS on download.brelvo.app");
  // The signature address is the archive's address with .sig added, so /p.zip leads to /p.zip.sig.
  f.server.route("/p.zip.sig", {200, "ab12", 4});
  EXPECT_EQ(download_signature(release, f.http).value(), "ab12");
}

TEST(PluginRelease, PlatformKeys) {
  // The fourth field is the general url. It is left out here, so a platform without an address of
  // its own has nothing to fall back on.
  const DavinciPluginReleaseManifest m{"1.0", "https://w", "https://m", std::nullopt};
  EXPECT_EQ(release_for_platform(m, "macos")->download_url, "https://m");
  EXPECT_EQ(release_for_platform(m, "windows")->download_url, "https://w");
  EXPECT_EQ(release_for_platform(m, "linux").error(),
            "The DaVinci plugin release does not provide a download for this platform");
  // The same platform succeeds once the general url is present.
  EXPECT_EQ(release_for_platform({"1.0", "a", "b", "https://any"}, "linux")->download_url, "https://any");
}

}  // namespace
}  // namespace brelvo::davinci_plugin
