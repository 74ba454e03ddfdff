/*
 * Checks the regex wrapper mostly through two helpers, one that compiles a pattern and unwraps the
 * result, and one that returns the text of the first match. The tests move from single matches to
 * iteration, captures, replacement, splitting and escaping, comparing each with literal expected
 * values. Match positions are byte offsets into UTF-8 text, so a Han character such as 中 moves
 * them on by three. A pattern that does not compile is reported through the returned result, which
 * one test inspects directly.
 */
#include "common/regex.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brelvo::regex {
namespace {

// Only for patterns that must compile. The expectation records the compile error but does not
// return, so the dereference below runs either way.
Regex must(std::string_view pattern, unsigned flags = Regex::kNone) {
  auto r = Regex::compile(pattern, flags);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return *std::move(r);
}

// Copies the matched text into an owning string, so the answer depends neither on the temporary
// regex nor on the subject's lifetime. No match gives nullopt, which stays distinct from an empty
// match, which gives "".
std::optional<std::string> first(std::string_view pattern, std::string_view subject, unsigned flags = 0) {
  auto m = must(pattern, flags).find(subject);
  if (!m) return std::nullopt;
  return std::string(m->text);
}

TEST(Regex, UnicodeClassesAndBoundaries) {
  struct Case {
    const char* pattern;
    const char* subject;
    std::optional<std::string> want;
  };
  // `\d` has to take the fullwidth digits and `\s` the ideographic space U+3000, so neither class
  // is limited to ASCII. With `(?m)`, `$` also matches before a line break, which is why "a\nb"
  // gives "a".
  const Case cases[] = {
      {R"(\bcafé\b)", "un café noir", "café"},
      {R"(\bcaf\b)", "un café noir", std::nullopt},  // é is a word character
      {R"(\b中文\b)", "说 中文。", "中文"},
      {R"(\b中文\b)", "学习中文", std::nullopt},  // no boundary between two Han letters
      {R"(\w+)", "naïve!", "naïve"},
      {R"(\d+)", "价格：１２３元", "１２３"},
      {R"(a\sb)", "a\u3000b", "a\u3000b"},
      {R"(\s)", "x\u3000y", "\u3000"},
      {R"(\p{Han}+)", "abc汉字def", "汉字"},
      {R"(\P{Han}+)", "汉字def", "def"},
      {R"(a$)", "a\n", std::nullopt},  // `$` is the very end only
      {R"((?m)a$)", "a\nb", "a"},
      {R"(.+)", "ab\ncd", "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(first(c.pattern, c.subject), c.want) << c.pattern << " on " << c.subject;
}

// É and é differ in their second UTF-8 byte (C3 89 and C3 A9), so folding only ASCII letters would
// fail the first check.
TEST(Regex, CaseInsensitiveFlagIsUnicodeAware) {
  EXPECT_EQ(first("école", "ÉCOLE", Regex::kCaseInsensitive), "ÉCOLE");
  EXPECT_EQ(first("école", "ÉCOLE"), std::nullopt);
  EXPECT_TRUE(must("hello", Regex::kCaseInsensitive).is_match("Say HeLLo"));
}

TEST(Regex, FindAllReportsByteOffsets) {
  // The end offset is exclusive: "22" fills bytes 3 and 4 and is reported as {3, 5}.
  const auto matches = must(R"(\d+)").find_all("a1b22c333");
  std::vector<std::pair<size_t, size_t>> spans;
  for (const auto& m : matches) spans.emplace_back(m.start, m.end);
  EXPECT_EQ(spans, (std::vector<std::pair<size_t, size_t>>{{1, 2}, {3, 5}, {6, 9}}));
}

// In "baaab", `a*` matches empty at 0, then takes bytes 1 to 4, and matches empty again at 5, the
// end of the subject. In "中a" the Han letter fills bytes 0 to 2, so offsets 1 and 2 are skipped
// and the matches fall at 0, 3 and 4.
TEST(Regex, EmptyMatchesFollowRustIteration) {
  auto spans = [](std::string_view pattern, std::string_view subject) {
    std::vector<std::pair<size_t, size_t>> out;
    for (const auto& m : must(pattern).find_all(subject)) out.emplace_back(m.start, m.end);
    return out;
  };
  // No empty match right where "aaa" ended.
  EXPECT_EQ(spans("a*", "baaab"), (std::vector<std::pair<size_t, size_t>>{{0, 0}, {1, 4}, {5, 5}}));
  // Empty matches fall on character boundaries only.
  EXPECT_EQ(spans("", "中a"), (std::vector<std::pair<size_t, size_t>>{{0, 0}, {3, 3}, {4, 4}}));
}

TEST(Regex, FindFromAnOffsetSeesTheContextBefore) {
  const Regex re = must(R"(\bb)");
  // The b at offset 1 follows an a, so there is no boundary before it and the match is the b at 3.
  // Searching a substring cut at 1 would lose that a and match too early.
  EXPECT_EQ(re.find("ab b", 1)->start, 3u);
  // A start beyond the end of the subject gives no match.
  EXPECT_EQ(re.find("ab", 5), std::nullopt);
}

TEST(Regex, CapturesByIndexAndName) {
  const Regex re = must(R"((?P<year>\d{4})-(\d{2})(x)?)");
  // The whole match counts as group 0, so three written groups make a length of 4.
  EXPECT_EQ(re.captures_len(), 4u);
  auto c = re.captures("on 2024-05!");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->whole().text, "2024-05");
  EXPECT_EQ(c->whole().start, 3u);
  EXPECT_EQ(c->name("year")->text, "2024");
  EXPECT_EQ(c->get(2)->text, "05");
  EXPECT_EQ(c->get(3), std::nullopt);  // did not take part
  EXPECT_EQ(c->get(9), std::nullopt);  // no such group
  EXPECT_EQ(c->name("month"), std::nullopt);
  EXPECT_FALSE(re.captures("no date").has_value());

  // The first match takes "a1" and the second "b". Group 2 is unset in the second, so the "1" of
  // the first must not carry over.
  const auto all = must(R"((\w)(\d)?)").captures_all("a1 b");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].get(2)->text, "1");
  EXPECT_EQ(all[1].get(1)->text, "b");
  EXPECT_EQ(all[1].get(2), std::nullopt);
}

TEST(Regex, ReplacementSyntax) {
  const Regex re = must(R"((?P<first>\w+)\s+(?P<last>\w+))");
  struct Case {
    const char* replacement;
    const char* want;
  };
  // The match covers "Ada Lovelace", so the "!" outside it survives in each result. An unbraced
  // name runs on over letters and digits, which is why `$1a` needs braces to mean group 1 followed
  // by an a, while `$nope.` ends at the dot.
  const Case cases[] = {
      {"$last $first", "Lovelace Ada!"},
      {"${last}_${first}", "Lovelace_Ada!"},
      {"$2-$1", "Lovelace-Ada!"},
      {"${2}${1}", "LovelaceAda!"},
      {"$1a", "!"},  // the name is "1a": no such group
      {"${1}a", "Adaa!"},
      {"$$1", "$1!"},
      {"$9", "!"},       // out of range
      {"$nope.", ".!"},  // unknown name
      {"${}", "!"},
      {"cost: $", "cost: $!"},
      {"${first", "${first!"},  // no closing brace: literal
      {"$ x", "$ x!"},
      {"$0", "Ada Lovelace!"},
  };
  for (const auto& c : cases) EXPECT_EQ(re.replace_all("Ada Lovelace!", c.replacement), c.want) << c.replacement;
}

TEST(Regex, ReplaceAllEveryMatch) {
  EXPECT_EQ(must(R"(\s+)").replace_all("a  b\u3000c\n", " "), "a b c ");
  EXPECT_EQ(must("x").replace_all("none here", "y"), "none here");
  // An empty pattern matches at 0, 1 and 2 of "ab", so the replacement also lands before the first
  // and after the last character.
  EXPECT_EQ(must("").replace_all("ab", "-"), "-a-b-");
  const auto upper = must(R"(\d+)").replace_all_with(
      "a1b22", [](const Captures& c) { return "<" + std::string(c.whole().text) + ">"; });
  EXPECT_EQ(upper, "a<1>b<22>");
}

TEST(Regex, SplitKeepsEmptyPieces) {
  using V = std::vector<std::string_view>;
  // Four separators give five pieces, the last one empty because the subject ends in a comma. An
  // empty subject still gives one empty piece, not an empty list.
  EXPECT_EQ(must(R"(,\s*)").split("a, b,,c,"), (V{"a", "b", "", "c", ""}));
  EXPECT_EQ(must(",").split(""), (V{""}));
  EXPECT_EQ(must("[。！？]").split("你好。再见！"), (V{"你好", "再见", ""}));
}

TEST(Regex, InvalidPatternIsAnError) {
  auto r = Regex::compile("(unclosed");
  // Stops the test before error() is read from a result that succeeded.
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("offset"), std::string::npos) << r.error();
  EXPECT_FALSE(Regex::compile(R"(\p{NoSuchScript})").ok());
}

TEST(Regex, EscapedTextMatchesItselfOnly) {
  const std::string literal = "a.b*c(d)[e]{2}|f$^+?\\";
  const Regex re = must(escape(literal));
  EXPECT_TRUE(re.is_match("xx" + literal + "yy"));
  // This subject differs from the literal only in having X for the dot, which an unescaped `.`
  // would accept.
  EXPECT_FALSE(re.is_match("aXb*c(d)[e]{2}|f$^+?\\"));
  EXPECT_EQ(escape("中 文_1"), "中 文_1");
}

TEST(Regex, IllFormedSubjectStillMatchesTheValidParts) {
  std::vector<std::string> words;
  // The literal is split because a hex escape runs on over hex digits, and c and d would be read
  // as part of it. The byte FF never occurs in valid UTF-8, so it separates the two words.
  for (const auto& m : must(R"(\w+)").find_all("ab\xFF"
                                               "cd"))
    words.emplace_back(m.text);
  EXPECT_EQ(words, (std::vector<std::string>{"ab", "cd"}));
}

}  // namespace
}  // namespace brelvo::regex
