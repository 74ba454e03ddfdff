/*
 * Checks how transcript records are read from loosely formed model text and mapped back to token
 * indices. The parse cases pass whole strings with prose, varied keys or broken quoting and
 * compare the records that come out. The helper cases call the string and bare-value readers
 * directly, with a cursor the caller owns. The last cases align record text with a token list and
 * run a table of bracketed non-speech markers.
 */
#include "families/vibevoice/vibevoice_transcript.h"

#include <gtest/gtest.h>

using namespace orvikasr;

namespace {

TEST(VibeVoiceParse, RecordsWithBareAndQuotedValues) {
  // The prose and the code fence around the array are skipped, and the second record shows other
  // key names and a quoted number.
  const auto items = parse_vibevoice_transcript(
      "Here you go:\n```json\n[{\"Start\":0.00,\"End\":2.35,\"Speaker\":\"Speaker 1\",\"Content\":\"Hello there.\"},\n"
      " {\"Start time\": \"2.5\", \"End time\": 4, \"Text\": \"Bye.\"}]\n```");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_DOUBLE_EQ(items[0].start, 0.0);
  EXPECT_DOUBLE_EQ(items[0].end, 2.35);
  EXPECT_EQ(items[0].text, "Hello there.");
  EXPECT_DOUBLE_EQ(items[1].start, 2.5);
  EXPECT_DOUBLE_EQ(items[1].end, 4.0);
  EXPECT_EQ(items[1].text, "Bye.");
}

TEST(VibeVoiceParse, KeysIgnoreCase) {
  const auto items = parse_vibevoice_transcript("{\"start\": 1, \"END TIME\": 2, \"content\": \"x\"}");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_DOUBLE_EQ(items[0].start, 1.0);
  EXPECT_DOUBLE_EQ(items[0].end, 2.0);
}

TEST(VibeVoiceParse, RecordWithoutContentIsSkippedAndBadNumbersStayUnset) {
  // The first record has no content key and is dropped; the second has an empty one, which is
  // enough to keep it, and abc leaves start at -1.
  const auto items = parse_vibevoice_transcript("{\"Start\": 1} {\"Start\": abc, \"Content\": \"\"}");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_DOUBLE_EQ(items[0].start, -1.0);
  EXPECT_EQ(items[0].text, "");
}

TEST(VibeVoiceParse, UnterminatedStringStopsParsing) {
  // The quote before two pairs with the one before the next key, so the rest no longer reads as a
  // record.
  const auto items = parse_vibevoice_transcript("{\"Content\": \"one\"} {\"Content\": \"two} {\"Content\": \"three\"}");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].text, "one");
  EXPECT_TRUE(parse_vibevoice_transcript("{Content: \"x\"}").empty());  // key without quotes
  EXPECT_EQ(parse_vibevoice_transcript("{\"Content\": \"open").size(), 0u);
  EXPECT_EQ(parse_vibevoice_transcript("{\"Content\": bare").size(), 1u);  // end of text closes the record
}

TEST(VibeVoiceParse, EscapesAndSurrogatePairs) {
  // The surrogate pair joins into one four-byte UTF-8 character, and the unknown escape \q loses
  // only its backslash.
  const auto items = parse_vibevoice_transcript(R"({"Content": "a\"b\\c\/d\n\u00e9\ud83d\ude00\q"})");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].text, "a\"b\\c/d\n\xC3\xA9\xF0\x9F\x98\x80q");
  std::string out;
  size_t cur = 0;
  EXPECT_FALSE(parse_json_string(R"("\u12g4")", cur, out));
  cur = 0;
  EXPECT_FALSE(parse_json_string("\"abc\\", cur, out));
  cur = 0;
  EXPECT_FALSE(parse_json_string("abc", cur, out));
}

TEST(VibeVoiceParse, BareValueHelpers) {
  size_t cur = 0;
  // Blanks after the value are trimmed from the result but passed by the cursor: four characters
  // and two spaces put it on the comma at 6.
  EXPECT_EQ(read_bare_value("12.5  , x", cur), "12.5");
  EXPECT_EQ(cur, 6u);
  EXPECT_TRUE(iequals_ascii("StartTime", "starttime"));
  EXPECT_FALSE(iequals_ascii("Start", "Start time"));
}

TEST(VibeVoiceAlign, ItemsMapToOverlappingTokens) {
  const std::vector<std::string> tokens = {"Hel", "lo", " wor", "ld", ".", " Hello", " world", "."};
  std::vector<vibevoice_item> items(3);
  items[0].text = "Hello world.";
  items[1].text = "Hello world.";
  items[2].text = "missing";
  const auto idx = align_items_to_tokens(items, tokens);
  // An item without a match still gets an entry, an empty one, so results line up with items.
  ASSERT_EQ(idx.size(), 3u);
  EXPECT_EQ(idx[0], (std::vector<int32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(idx[1], (std::vector<int32_t>{5, 6, 7}));  // the search goes on after the first match
  EXPECT_TRUE(idx[2].empty());
  std::vector<vibevoice_item> again(1);
  again[0].text = "Hello";
  // A new call searches from the first token again.
  EXPECT_EQ(align_items_to_tokens(again, tokens)[0], (std::vector<int32_t>{0, 1}));
}

struct MarkerCase {
  const char* text;
  bool marker;
};

class MarkerTest : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(MarkerTest, Detects) {
  EXPECT_EQ(orvikasr::core_vibevoice::is_non_speech_marker(GetParam().text), GetParam().marker);
}

// Blanks are accepted outside the brackets and, with dots, before the closing one, but not
// straight after the opening one.
INSTANTIATE_TEST_SUITE_P(Table, MarkerTest,
                         ::testing::Values(MarkerCase{"[Silence.]", true}, MarkerCase{"  [BLANK_AUDIO]  ", true},
                                           MarkerCase{"[no speech]", true}, MarkerCase{"[inaudible .. ]", true},
                                           MarkerCase{"[music]", false}, MarkerCase{"silence", false},
                                           MarkerCase{"[ silence]", false}, MarkerCase{"[", false}));

}  // namespace
