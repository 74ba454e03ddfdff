/*
 * Tests the search for a vocabulary JSON file and how it is read into a map from characters to
 * class indices. Environment variables name the file first, and fixed places relative to the
 * working directory and the executable serve as further candidates. Reading reports failures as
 * texts, while the loader on top turns a failure into a warning and an empty map. Each test sets
 * or clears the variables it depends on, so that the machine's own environment does not decide the
 * result.
 */
#include "core/alignment/fallback_vocab.hpp"

#include <gtest/gtest.h>

#include "testkit/testkit.hpp"

namespace brelvo::alignment {
namespace {

using testkit::ScopedEnv;
using testkit::TempDir;

TEST(FallbackVocab, EnvironmentVariablesInOrderSkippingFolders) {
  TempDir dir;
  testkit::write_file(dir / "first.json", "{}");
  testkit::write_file(dir / "third.json", "{}");
  ScopedEnv a("ZEBONE_WAV2VEC2_VOCAB_PATH", nullptr);
  ScopedEnv dev("BRELVO_PROJECT_DIR", nullptr);
  // A path that exists but is a folder must not end the search; the next variable is tried.
  ScopedEnv b("ZEBONE_VOCAB_PATH", dir.path().c_str());  // a folder: skipped
  ScopedEnv c("VOCAB_JSON_PATH", (dir / "third.json").c_str());
  EXPECT_EQ(locate_fallback_vocab_file(), dir / "third.json");
  // Set while the third variable still names a usable file, so the result shows that this one
  // comes first. `a2` is destroyed before `a`, which keeps the restoring in the right order.
  ScopedEnv a2("ZEBONE_WAV2VEC2_VOCAB_PATH", (dir / "first.json").c_str());
  EXPECT_EQ(locate_fallback_vocab_file(), dir / "first.json");
}

TEST(FallbackVocab, CandidatesEndBesideAndAboveTheExecutable) {
  ScopedEnv dev("BRELVO_PROJECT_DIR", nullptr);
  const auto candidates = fallback_vocab_candidates();
  ASSERT_GE(candidates.size(), 8u);
  EXPECT_EQ(candidates[0], std::filesystem::path("src/resources/vocab.json"));
  EXPECT_EQ(candidates[1], std::filesystem::path("resources/vocab.json"));
  for (const auto& c : candidates) EXPECT_EQ(c.filename(), "vocab.json");
}

TEST(FallbackVocab, FirstCharacterOfEachKeyLaterKeysWinning) {
  TempDir dir;
  testkit::write_file(dir / "vocab.json", R"({"a": 3, "ab": 7, "": 9, "中文": 11, "|": 4})");
  auto v = read_fallback_vocab_file(dir / "vocab.json");
  ASSERT_TRUE(v.ok()) << v.error();
  // "a" and "ab" share the key 'a', where the later 7 replaces 3. The empty key has no first
  // character and adds nothing, which leaves three entries.
  EXPECT_EQ(v->size(), 3u);
  EXPECT_EQ(v->at(U'a'), 7u);
  EXPECT_EQ(v->at(U'中'), 11u);
  EXPECT_EQ(v->at(U'|'), 4u);
}

TEST(FallbackVocab, FailuresAreTexts) {
  TempDir dir;
  testkit::write_file(dir / "bad.json", R"({"a": -1})");
  auto bad = read_fallback_vocab_file(dir / "bad.json");
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 finds only a match at the very start, so this tests the prefix and
  // leaves the rest of the parser's message open.
  EXPECT_EQ(bad.error().rfind("解析词汇表 JSON 失败：invalid value: integer `-1`", 0), 0u) << bad.error();
  auto missing = read_fallback_vocab_file(dir / "none.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("读取词汇表失败：", 0), 0u) << missing.error();
  // A model folder's file larger than any vocabulary is refused unread.
  testkit::write_file(dir / "huge.json", "");
  // One byte over the limit of 16 * 1048576 = 16777216. Resizing gives the file its length without
  // the test having to write the content.
  std::filesystem::resize_file(dir / "huge.json", (std::uintmax_t{16} << 20) + 1);
  auto huge = read_fallback_vocab_file(dir / "huge.json");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error(), "读取词汇表失败：cannot read " + (dir / "huge.json").string() +
                              ": the file is larger than 16777216 bytes");
}

TEST(FallbackVocab, AFailedLoadWarnsAndGivesAnEmptyMap) {
  TempDir dir;
  // Valid JSON but an array, so it fails on its shape and not on its syntax.
  testkit::write_file(dir / "broken.json", "[1, 2]");
  ScopedEnv a("ZEBONE_WAV2VEC2_VOCAB_PATH", (dir / "broken.json").c_str());
  testing::internal::CaptureStderr();
  const CharVocabulary v = load_fallback_vocab_json();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(log.rfind("⚠️ 加载词汇表失败：解析词汇表 JSON 失败：", 0), 0u) << log;
  // Compares only the ending, because the parser's own detail stands between it and the prefix
  // checked above.
  EXPECT_EQ(log.substr(log.size() - std::string(", 使用空映射\n").size()), ", 使用空映射\n");
}

}  // namespace
}  // namespace brelvo::alignment
