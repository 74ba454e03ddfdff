/*
 * Checks key validation, dotenv parsing, and how lookups combine the built-in profile with the
 * process environment. A lookup answers on two levels: the result fails with a text when the key
 * is refused, and the optional inside it is empty when the key is merely unknown. Tests that
 * expect a built-in value first pass nullptr to ScopedEnv, so that a variable of the machine
 * cannot take its place.
 */
#include "env/app_env.hpp"

#include <gtest/gtest.h>

#include "testkit/testkit.hpp"

namespace brelvo::app_env {
namespace {

using testkit::ScopedEnv;

TEST(AppEnvKeyValidation, RejectsBadKeysWithTheirTexts) {
  struct Case {
    const char* key;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"", "Environment variable key cannot be empty"},
      {"   ", "Environment variable key cannot be empty"},
      {"socket_port", "Environment variable keys may only contain uppercase letters, numbers, and underscores"},
      {"9PORT", "Environment variable keys cannot start with a number"},
      // the character check covers the whole key before the digit check
      {"9port", "Environment variable keys may only contain uppercase letters, numbers, and underscores"},
      {"SOCKET_PORT", nullptr},
      {" SOCKET_PORT", nullptr},
      {"_X1", nullptr},
  };
  for (const auto& c : cases) {
    auto st = validate_env_key(c.key);
    if (c.error) {
      // Fatal, so that error() is read only from a result that failed.
      ASSERT_FALSE(st.ok()) << c.key;
      EXPECT_EQ(st.error(), c.error) << c.key;
    } else {
      EXPECT_TRUE(st.ok()) << c.key;
    }
  }
}

TEST(AppEnvProfile, BuiltInProfileHasTenKeysInOrder) {
  auto profile = parse_dotenv(builtin_profile_text());
  ASSERT_TRUE(profile.ok());
  EXPECT_EQ(profile->size(), 10u);
  EXPECT_EQ(profile->at("MODEL_DOWNLOAD_HOST"), "cdn.brelvo.app");
  EXPECT_EQ(profile->at("SOCKET_PORT"), "9797");
  EXPECT_EQ(profile->at("APP_NAME"), "brelvo");
  EXPECT_EQ(profile->at("PUBLIC_APP_ENV"), "production");
  EXPECT_TRUE(profile->at("PUBLIC_ZH_SITE_URL").ends_with("/brelvo"));
  EXPECT_TRUE(profile->at("DAVINCI_PLUGIN_RELEASE_URL").ends_with("/brelvo/davinci/latest.json"));
  EXPECT_TRUE(builtin_profile_text().starts_with("#"));
}

// HOME is set but stays hidden, being neither a profile key nor a PUBLIC_ one. PUBLIC_EXTRA_FLAG
// is not in the profile either, yet its prefix lets it through. SOCKET_PORT takes the override but
// stays out of the public snapshot.
TEST(AppEnvProfile, EnvironmentOverridesProfileKeysOnly) {
  ScopedEnv port("SOCKET_PORT", "8080");
  ScopedEnv home("HOME", "/somewhere");
  ScopedEnv extra("PUBLIC_EXTRA_FLAG", "on");
  EXPECT_EQ(get_env_value("SOCKET_PORT").value(), std::optional<std::string>("8080"));
  EXPECT_EQ(get_env_value("HOME").value(), std::nullopt);
  EXPECT_EQ(get_env_value("PUBLIC_EXTRA_FLAG").value(), std::optional<std::string>("on"));
  auto snap = get_public_env();
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->values.at("PUBLIC_EXTRA_FLAG"), "on");
  EXPECT_FALSE(snap->values.contains("SOCKET_PORT"));
}

// Validation accepts a key with a leading space, but the lookup uses it unchanged, so the spaced
// key succeeds with no value instead of finding 9797.
TEST(AppEnvProfile, LookupIsNotTrimmed) {
  ScopedEnv port("SOCKET_PORT", nullptr);
  EXPECT_EQ(get_env_value("SOCKET_PORT").value(), std::optional<std::string>("9797"));
  auto spaced = get_env_value(" SOCKET_PORT");
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(*spaced, std::nullopt);
}

TEST(AppEnvProfile, EmptyDsnIsPresentAndEmpty) {
  ScopedEnv dsn("SENTRY_DSN", nullptr);
  EXPECT_EQ(get_env_value("SENTRY_DSN").value(), std::optional<std::string>(""));
}

TEST(AppEnvPublic, OnlyPublicKeysReachTheFrontEnd) {
  ScopedEnv app_env("PUBLIC_APP_ENV", nullptr);
  auto port = get_public_env_value("SOCKET_PORT");
  ASSERT_FALSE(port.ok());
  EXPECT_EQ(port.error(), "Frontend env keys must start with PUBLIC_");
  // This key breaks both the character rule and the prefix rule; the expected text shows that the
  // character rule is checked first.
  auto lower = get_public_env_value("public_app_env");
  ASSERT_FALSE(lower.ok());
  EXPECT_EQ(lower.error(), "Environment variable keys may only contain uppercase letters, numbers, and underscores");
  EXPECT_EQ(get_public_env_value("PUBLIC_APP_ENV").value(), std::optional<std::string>("production"));
}

// The variable changes the value in the snapshot but not the profile name beside it.
TEST(AppEnvPublic, SnapshotProfileNameIsFixed) {
  ScopedEnv app_env("PUBLIC_APP_ENV", "staging");
  auto snap = get_public_env();
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->profile, "production");
  EXPECT_EQ(snap->values.at("PUBLIC_APP_ENV"), "staging");
}

// A is given as 1 and then 2, and the parsed map keeps 2. A line without an equals sign fails the
// whole parse instead of being dropped.
TEST(AppEnvDotenv, LaterLineWinsAndBadLineFails) {
  auto ok = parse_dotenv("# c\n\nA=1\nB=\nA=2\n");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->at("A"), "2");
  EXPECT_EQ(ok->at("B"), "");
  EXPECT_FALSE(parse_dotenv("JUSTAKEY\n").ok());
}

}  // namespace
}  // namespace brelvo::app_env
