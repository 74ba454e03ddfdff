/*
 * Feeds literal addresses to the URL helpers and compares the results with fixed expectations. One
 * parameterised test takes a table row at a time, where a null form means that parsing must fail;
 * a plain test covers origin comparison, loopback hosts and form encoding.
 */
#include <gtest/gtest.h>

#include "servers/url.hpp"

namespace brelvo::servers {
namespace {

struct UrlCase {
  const char* text;
  const char* serialized;  // null: refused
};

class UrlTable : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlTable, ParsesToOneSerialisedFormOrRefuses) {
  auto url = parse_url(GetParam().text);
  // The early return also keeps a null `serialized` away from the string comparison below, which
  // would be undefined behaviour.
  if (!GetParam().serialized) {
    EXPECT_FALSE(url.ok()) << GetParam().text << " -> " << url->serialize();
    return;
  }
  ASSERT_TRUE(url.ok()) << GetParam().text << ": " << url.error();
  EXPECT_EQ(url->serialize(), GetParam().serialized);
}

// Accepted rows show the normal form: the host is lower-cased, :443 is dropped for https while
// :8443 stays, a missing path becomes "/", and %2f turns into %2F without being decoded. Ports 0
// and 65536 lie just outside 1..65535, and a dot segment is refused even when spelled %2e%2E.
INSTANTIATE_TEST_SUITE_P(
    Addresses, UrlTable,
    testing::Values(UrlCase{"https://CDN.Example.com/model/a.bin", "https://cdn.example.com/model/a.bin"},
                    UrlCase{"https://cdn.example.com:443/model/a.bin?sig=1", "https://cdn.example.com/model/a.bin?sig=1"},
                    UrlCase{"https://cdn.example.com:8443/m?x=a b", "https://cdn.example.com:8443/m?x=a%20b"},
                    UrlCase{"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
                    UrlCase{"http://[::1]:9/v1/", "http://[::1]:9/v1/"},
                    UrlCase{"https://h/model/a%2fb", "https://h/model/a%2Fb"},
                    UrlCase{"https://h/model/a b.bin", "https://h/model/a%20b.bin"},
                    UrlCase{"https://h/p#frag", "https://h/p#frag"},
                    UrlCase{"https://user:pw@h/p", nullptr}, UrlCase{"https://h\\@evil/p", nullptr},
                    UrlCase{"ftp://h/p", nullptr}, UrlCase{"https:///p", nullptr}, UrlCase{"https://h:0/", nullptr},
                    UrlCase{"https://h:65536/", nullptr}, UrlCase{"https://h:x/", nullptr},
                    UrlCase{"https://h /p", nullptr}, UrlCase{"https://h/a\nb", nullptr},
                    UrlCase{"https://h/model/../etc", nullptr}, UrlCase{"https://h/model/%2e%2E/etc", nullptr},
                    UrlCase{"https://h/./a", nullptr}, UrlCase{"h/p", nullptr}, UrlCase{"", nullptr}));

TEST(Url, OriginsAndLoopbackHosts) {
  auto a = parse_url("https://api.example.com/x");
  auto b = parse_url("https://API.example.com:443/y");
  auto c = parse_url("https://api.example.com:8443/x");
  auto d = parse_url("http://api.example.com/x");
  ASSERT_TRUE(a && b && c && d);
  // An explicit 443 equals the https default, so these match despite different paths; `c` differs
  // only in port and `d` in scheme.
  EXPECT_TRUE(same_origin(*a, *b));
  EXPECT_FALSE(same_origin(*a, *c));
  EXPECT_FALSE(same_origin(*a, *d));
  for (const char* h : {"127.0.0.1", "127.1.2.3", "localhost", "[::1]"}) EXPECT_TRUE(is_loopback_host(h)) << h;
  // Near misses: a longer name that starts like a loopback one, the first address past 127.x.x.x,
  // and an address of three parts.
  for (const char* h : {"127.0.0.1.evil.com", "128.0.0.1", "localhost.evil", "[::2]", "127.0.0"}) {
    EXPECT_FALSE(is_loopback_host(h)) << h;
  }
  // Form encoding escapes the slash and writes a space as "+", unlike the %20 of a serialised
  // path.
  EXPECT_EQ(form_encode("/model/a b.bin"), "%2Fmodel%2Fa+b.bin");
}

}  // namespace
}  // namespace brelvo::servers
