/*
 * Checks the lookup of user-facing texts by key and locale: tag normalisation, the fallback to
 * English or to the key itself, and the filling of placeholders. A lookup takes an explicit locale
 * or else the current one, which is shared between tests, so a test that changes it must put it
 * back. The expected wording comes from the real catalogue, so rewording the English entry for
 * kKnown breaks several tests here.
 */
#include "locales/locales.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace brelvo::locales {
namespace {

constexpr std::string_view kKnown = "brelvo.ai_correction.failed";  // "AI correction failed: {{error}}"

// Puts the locale back on scope exit, also when a test returns early. Without it StartsInEnglish
// would depend on which test ran before it in the same process.
class LocaleGuard {
 public:
  LocaleGuard() : saved_(current_locale()) {}
  ~LocaleGuard() { set_current_locale(saved_); }

 private:
  std::string saved_;
};

// Case and outer blanks do not matter, and a region is accepted after a hyphen: "ZH-hk" gives
// "zh", while "zh_CN" and "zhx" fall to "en".
TEST(LocaleNormalise, TagsTable) {
  struct Case {
    std::optional<std::string_view> tag;
    std::string_view expected;
  } cases[] = {
      {"zh", "zh"},     {"ZH", "zh"},    {"zh-CN", "zh"},      {"zh-Hant-TW", "zh"}, {"ZH-hk", "zh"},
      {"  zh  ", "zh"}, {"zh_CN", "en"}, {"zhx", "en"},        {"fr", "en"},         {"en-GB", "en"},
      {"", "en"},       {"   ", "en"},   {std::nullopt, "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_locale(c.tag), c.expected) << (c.tag ? *c.tag : "<none>");
}

TEST(LocaleCurrent, StartsInEnglish) { EXPECT_EQ(current_locale(), "en"); }

TEST(Translate, UnknownKeyComesBackWhole) {
  EXPECT_EQ(translate("brelvo.no.such.key", "zh"), "brelvo.no.such.key");
  EXPECT_EQ(translate("brelvo.no.such.key", "en"), "brelvo.no.such.key");
  EXPECT_EQ(translate_with_args("brelvo.no.such.key", std::nullopt, {{"error", "x"}}), "brelvo.no.such.key");
}

TEST(Translate, CurrentLocaleAndExplicitLocale) {
  LocaleGuard guard;
  std::string en = translate(kKnown, "en");
  EXPECT_EQ(en, "AI correction failed: {{error}}");
  set_current_locale("zh");
  std::string zh = translate(kKnown);
  EXPECT_NE(zh, en);
  EXPECT_NE(zh, std::string(kKnown));
  EXPECT_EQ(translate(kKnown, "en"), en);
  // An unsupported tag falls to English, not to the current locale, which is "zh" at this point.
  EXPECT_EQ(translate(kKnown, "fr"), en);
}

TEST(TranslateWithArgs, FillsInOrderWithoutReexpanding) {
  EXPECT_EQ(translate_with_args(kKnown, "en", {}), translate(kKnown, "en"));
  EXPECT_EQ(translate_with_args(kKnown, "en", {{"error", "disk full"}}), "AI correction failed: disk full");
  // a value holding its own placeholder is inserted once
  EXPECT_EQ(translate_with_args(kKnown, "en", {{"error", "{{error}}"}}), "AI correction failed: {{error}}");
  // an earlier value may introduce a later placeholder...
  EXPECT_EQ(translate_with_args(kKnown, "en", {{"error", "{{extra}}"}, {"extra", "x"}}), "AI correction failed: x");
  // ...but not the other way round
  EXPECT_EQ(translate_with_args(kKnown, "en", {{"extra", "x"}, {"error", "{{extra}}"}}),
            "AI correction failed: {{extra}}");
  EXPECT_EQ(translate_with_args(kKnown, "en", {{"error", ""}}), "AI correction failed: ");
  EXPECT_EQ(message_with_args("ai_correction.failed", {{"error", "e"}}).empty(), false);
}

TEST(Translate, ConcurrentFirstLookupsAgree) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  // The vector has its full size before the threads start and each thread writes its own element,
  // so the results need no lock.
  for (size_t i = 0; i < results.size(); ++i) threads.emplace_back([&, i] { results[i] = translate(kKnown, "en"); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "AI correction failed: {{error}}");
}

}  // namespace
}  // namespace brelvo::locales
