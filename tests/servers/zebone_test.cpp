/*
 * Covers the two steps of loading hotwords: choosing a file among the candidates under a home
 * folder, and turning its contents into a list of words. Both work on real files in temporary
 * folders, and the expected error texts are built from the paths in use.
 */
#include <gtest/gtest.h>

#include "commands/zebone/zebone_commands.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::commands::zebone {
namespace {

TEST(ZeboneHotwords, TheFirstRegularFileOfTheCandidatesIsRead) {
  testkit::TempDir home;
  const auto c = zebone_hotword_candidates(home.path());
  ASSERT_EQ(c.size(), 4u);
  auto missing = find_zebone_hotword_file(home.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Could not find the ZebOne hotword file. Checked: " + c[0].string() + ", " +
                                 c[1].string() + ", " + c[2].string() + ", " + c[3].string());
  // Files appear from the last candidate to the first, so each lookup has a later match to pass
  // over: with c[3] and c[2] present, c[2] wins.
  testkit::write_file(c[3], "[]");
  testkit::write_file(c[2], "[]");
  EXPECT_EQ(*find_zebone_hotword_file(home.path()), c[2]);
  std::filesystem::create_directories(c[0]);  // a folder of that name does not count
  testkit::write_file(c[1], "[]");
  EXPECT_EQ(*find_zebone_hotword_file(home.path()), c[1]);
}

TEST(ZeboneHotwords, FileContentsTable) {
  testkit::TempDir dir;
  const auto file = dir / "hot_words.json";
  struct Row {
    const char* content;
    std::vector<std::string> words;  // empty: `error` applies
    std::string error;
  };
  const std::string empty = "The ZebOne hotword file contains no hotwords to sync";
  const std::string parse = "Could not parse the ZebOne hotword file at " + file.string() + ": ";
  // In the first row " AI " is trimmed to "AI" and dropped as a duplicate, also across groups,
  // while "ai" stays because case counts; words keep the order of first appearance. Blank words
  // and groups without a list leave nothing, which is an error and not an empty success.
  const std::vector<Row> rows = {
      {R"([{"language":"zh","hot_words":[{"word":"AI"},{"word":" AI "},{"word":"ai","weight":2}]},{"hot_words":[{"word":"AI"},{"word":"剪辑"}]}])",
       {"AI", "ai", "剪辑"}, ""},
      {"[]", {}, empty},
      {R"([{"language":"en"}])", {}, empty},
      {R"([{"hot_words":[{"word":"  "},{"word":""}]}])", {}, empty},
      {R"([{"hot_words":[{"weight":1}]}])", {}, parse + "missing field `word`"},
      {R"({"hot_words":[]})", {}, parse},
      {"[{", {}, parse},
      {"[\"\xff\"]", {}, "Could not read the ZebOne hotword file at " + file.string() + ": stream did not contain valid UTF-8"},
  };
  for (const Row& r : rows) {
    testkit::write_file(file, r.content);
    auto words = read_zebone_hotwords_file(file);
    if (!r.words.empty()) {
      ASSERT_TRUE(words.ok()) << r.content << ": " << words.error();
      EXPECT_EQ(*words, r.words);
    } else {
      ASSERT_FALSE(words.ok()) << r.content;
      // Only the start is compared, because some rows expect just the fixed prefix and leave the
      // parser's own wording open.
      EXPECT_TRUE(words.error().starts_with(r.error)) << r.content << ": " << words.error();
    }
  }
}

}  // namespace
}  // namespace brelvo::commands::zebone
