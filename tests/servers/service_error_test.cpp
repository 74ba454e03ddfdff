// Service texts made fit to store: every form of a secret blanked, then cut
// at a character boundary; and the LLM client's failures through it.
#include "servers/service_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brelvo::servers {
namespace {

TEST(ServiceError, EveryFormOfASecretIsBlanked) {
  struct Case {
    const char* what;
    std::string text;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "Bearer tok/en+1 and again tok/en+1", "Bearer *** and again ***"},
      {"form-encoded", "url?t=tok%2Fen%2B1&x", "url?t=***&x"},
      {"JSON-escaped", R"({"e":"tok\/en+1"})", R"({"e":"***"})"},
      {"nothing to hide", "plain text", "plain text"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_secrets(c.text, {"tok/en+1", "", "   "}), c.out) << c.what;
  // Too short to be a credential: blanking it would blank words.
  EXPECT_EQ(redact_secrets("stopped at the start", {"st"}), "stopped at the start");
}

TEST(ServiceError, TextsAreCutAtACharacterBoundaryAfterTheSecretsGo) {
  EXPECT_EQ(clip_service_text("short", 10), "short");
  // "é" is two bytes: a cut never splits it.
  EXPECT_EQ(clip_service_text("aé", 2), "a…");
  // A secret across the cut is blanked before the cut, so no half of it stays.
  const std::string text = std::string(4090, 'x') + "secret-value" + std::string(100, 'y');
  const std::string out = service_error_text(text, {"secret-value"});
  EXPECT_EQ(out.find("secret"), std::string::npos);
  EXPECT_LE(out.size(), kServiceErrorBytes + 3);
  EXPECT_EQ(out.substr(4090, 3), "***");
}

}  // namespace
}  // namespace brelvo::servers
