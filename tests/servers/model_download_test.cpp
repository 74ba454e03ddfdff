/*
 * Exercises the model download client in three layers: the path filter, the parsing of service
 * answers, and the whole request against a server. The table tests pass literal strings straight
 * to the helpers and need no network. The request test starts a TLS TestHttpServer and points
 * PUBLIC_API_BASE_URL and MODEL_DOWNLOAD_HOST at it, because a signed address is accepted only if
 * it agrees with the configured host and the requested path. The last test covers a blank setting,
 * a failed connection and a refused scheme, where no service answer exists to parse.
 */
#include <gtest/gtest.h>

#include "core/model_download/model_download.hpp"
#include "servers/http_client.hpp"
#include "test_http_server.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::model_download {
namespace {

using testkit::json_reply;
using testkit::TestHttpServer;

// An accepted path comes back trimmed and a refused one gives one fixed error. Refused here are
// another first directory, a missing leading slash, a query, a fragment, a dot-dot segment (plain
// or percent-encoded), a backslash, and /model without its closing slash.
TEST(ModelDownload, PathTable) {
  const std::string invalid = "The model download path is invalid";
  struct Row {
    const char* path;
    const char* normalized;  // null: refused
  };
  for (const Row& r : {Row{"/model/a.bin", "/model/a.bin"}, Row{"  /model/a.bin \n", "/model/a.bin"},
                       Row{"/model/", "/model/"}, Row{"/models/a.bin", nullptr}, Row{"model/a.bin", nullptr},
                       Row{"/model/a.bin?x=1", nullptr}, Row{"/model/a#b", nullptr}, Row{"/model/../etc", nullptr},
                       Row{"/model/%2E%2E/etc", nullptr}, Row{"/model/a\\b", nullptr}, Row{"/model", nullptr}}) {
    auto n = normalize_file_path(r.path);
    if (r.normalized) {
      ASSERT_TRUE(n.ok()) << r.path;
      EXPECT_EQ(*n, r.normalized);
    } else {
      ASSERT_FALSE(n.ok()) << r.path;
      EXPECT_EQ(n.error(), invalid);
    }
  }
}

// A string in error is trimmed and wins even when blank, so the second row gives the status
// sentence and not "text". A number in error does not count as one, so the third row falls through
// to message. Bodies that are no JSON object end at the status sentence as well.
TEST(ModelDownload, RejectedRequestErrorTable) {
  struct Row {
    const char* body;
    const char* error;
  };
  for (const Row& r :
       {Row{R"({"error":"  no quota  "})", "no quota"},
        Row{R"({"error":"   ","message":"text"})", "The signed model download request failed with status 403 Forbidden"},
        Row{R"({"error":3,"message":"denied"})", "denied"},
        Row{"not json", "The signed model download request failed with status 403 Forbidden"},
        Row{R"(["error"])", "The signed model download request failed with status 403 Forbidden"}}) {
    EXPECT_EQ(extract_api_error(r.body, "403 Forbidden"), r.error) << r.body;
  }
}

// An accepted address comes back normalised: the host in lower case, port 443 and the fragment
// dropped, a quote written %22. Host, port and path must then match exactly, so a longer host that
// merely begins with the configured one is refused. So is %61 for the letter a, since the path is
// compared as written.
TEST(ModelDownload, SignedAddressTable) {
  testkit::ScopedEnv host("MODEL_DOWNLOAD_HOST", "cdn.example.com");
  const std::string untrusted = "The model download service returned an untrusted URL";
  struct Row {
    const char* body;
    std::string want;  // "=" prefix: the address
  };
  const std::vector<Row> rows = {
      {R"({"success":true,"url":"https://cdn.example.com/model/a.bin?sig=1&e=2"})",
       "=https://cdn.example.com/model/a.bin?sig=1&e=2"},
      {R"({"success":true,"url":"https://CDN.example.com:443/model/a.bin?s=x#frag"})",
       "=https://cdn.example.com/model/a.bin?s=x"},
      {R"({"success":true,"url":"https://cdn.example.com/model/a.bin?s=\"x\""})",
       "=https://cdn.example.com/model/a.bin?s=%22x%22"},
      {R"({"success":true,"url":"https://cdn.example.com:8443/model/a.bin"})", untrusted},
      {R"({"success":true,"url":"http://cdn.example.com/model/a.bin"})", untrusted},
      {R"({"success":true,"url":"https://evil.example.com/model/a.bin"})", untrusted},
      {R"({"success":true,"url":"https://cdn.example.com.evil.com/model/a.bin"})", untrusted},
      {R"({"success":true,"url":"https://cdn.example.com/model/b.bin"})", untrusted},
      {R"({"success":true,"url":"https://cdn.example.com/model/%61.bin"})", untrusted},
      {R"({"success":true,"url":"https://user@cdn.example.com/model/a.bin"})",
       "The signed model download URL is invalid: the address holds user information"},
      {R"({"success":true,"url":"  "})", "The model download response did not include a URL"},
      {R"({"success":true,"url":null})", "The model download response did not include a URL"},
      {R"({"success":false})", "Failed to request a signed model download URL"},
      {R"({"success":false,"error":"  ","message":"m"})", "Failed to request a signed model download URL"},
      {R"({"success":false,"message":" later "})", " later "},
      {R"({"url":"https://cdn.example.com/model/a.bin"})",
       "Failed to parse the signed model download response: missing field `success`"},
      {R"({"success":true,"success":true})", "Failed to parse the signed model download response: "},
  };
  // Rows without the "=" mark hold the start of an error. A prefix is enough because the repeated
  // success row leaves out the parser's own wording after the colon.
  for (const Row& row : rows) {
    auto r = parse_signed_url(row.body, "/model/a.bin");
    if (row.want.starts_with("=")) {
      ASSERT_TRUE(r.ok()) << row.body << ": " << r.error();
      EXPECT_EQ(*r, row.want.substr(1));
    } else {
      ASSERT_FALSE(r.ok()) << row.body << " -> " << *r;
      EXPECT_TRUE(r.error().starts_with(row.want)) << row.body << ": " << r.error();
    }
  }
  // A space in the requested path: the address writes it %20 and differs.
  auto spaced = parse_signed_url(R"({"success":true,"url":"https://cdn.example.com/model/a b.bin"})", "/model/a b.bin");
  ASSERT_FALSE(spaced.ok());
  EXPECT_EQ(spaced.error(), untrusted);
}

// Four calls run one after another, so the recorded requests stand in call order and the fallback
// can be swapped between calls.
TEST(ModelDownload, RequestOverTlsWithAndWithoutAToken) {
  testkit::TempDir tmp;
  auto certs = testkit::make_test_certificates(tmp.path());
  TestHttpServer server(&certs);
  // The two extra slashes must not reach the request line: the target checked below starts with a
  // single one.
  testkit::ScopedEnv base("PUBLIC_API_BASE_URL", (server.base() + "//").c_str());
  // The server's port is part of the trusted host here; without it the signed address would be
  // refused like the 8443 row above.
  testkit::ScopedEnv host("MODEL_DOWNLOAD_HOST", ("localhost:" + std::to_string(server.port())).c_str());
  const std::string signed_url = server.base() + "/model/sub/a.gguf?sig=abc";
  server.set_fallback(json_reply(200, R"({"success":true,"url":")" + signed_url + R"("})"));
  // The client has to trust the test CA before the first call, or the handshake fails and no
  // request is recorded.
  servers::set_tls_trust_file(certs.ca_file);
  // Path and token are both padded; the request must carry neither padding.
  auto with_token = get_signed_model_download_url(" /model/sub/a.gguf ", " tok ");
  auto without = get_signed_model_download_url("/model/sub/a.gguf", "   ");
  server.set_fallback(json_reply(403, R"({"error":" nope "})"));
  auto rejected = get_signed_model_download_url("/model/sub/a.gguf", "");
  // The service repeats the caller's token in its error, and the token must be blanked before the
  // text is returned.
  server.set_fallback(json_reply(401, R"({"error":"token tok-echo is expired"})"));
  auto echoed = get_signed_model_download_url("/model/sub/a.gguf", "tok-echo");
  // Cleared ahead of the first ASSERT, since a failed ASSERT leaves the test at once and would
  // skip this call.
  servers::set_tls_trust_file({});
  ASSERT_TRUE(with_token.ok()) << with_token.error();
  EXPECT_EQ(*with_token, signed_url);
  ASSERT_TRUE(without.ok()) << without.error();
  ASSERT_FALSE(rejected.ok());
  EXPECT_EQ(rejected.error(), "nope");
  ASSERT_FALSE(echoed.ok());
  EXPECT_EQ(echoed.error(), "token *** is expired");
  auto got = server.requests();
  // Four calls and four requests: the 403 and 401 answers are not retried.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, "/api/get-cdn-url/v2?file_path=%2Fmodel%2Fsub%2Fa.gguf");
  EXPECT_EQ(got[0].header("authorization"), "Bearer tok");
  // A token of spaces counts as none, so no Authorization header is sent.
  EXPECT_FALSE(got[1].has_header("authorization"));
}

TEST(ModelDownload, ConfigurationAndTransportFailures) {
  {
    // A blank base address is treated like an unset one.
    testkit::ScopedEnv base("PUBLIC_API_BASE_URL", " ");
    auto r = get_signed_model_download_url("/model/a", "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "PUBLIC_API_BASE_URL is not configured");
  }
  {
    testkit::ScopedEnv base("PUBLIC_API_BASE_URL", "http://127.0.0.1:1");
    auto r = get_signed_model_download_url("/model/a", "tok");
    ASSERT_FALSE(r.ok());
    // The rest of the message comes from the transport, so just the prefix is fixed.
    EXPECT_TRUE(r.error().starts_with("Failed to request a signed model download URL: ")) << r.error();
  }
  {
    // The invalid top-level domain is reserved and never resolves; the expected text shows that
    // the scheme is refused, not the lookup.
    testkit::ScopedEnv base("PUBLIC_API_BASE_URL", "http://api.example.invalid");
    auto r = get_signed_model_download_url("/model/a", "tok");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "Failed to request a signed model download URL: the service address http://api.example.invalid must "
              "use https");
  }
}

}  // namespace
}  // namespace brelvo::model_download
