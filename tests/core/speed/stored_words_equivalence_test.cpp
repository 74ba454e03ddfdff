// The reader of word lists in their written form against the general JSON
// reader it stands in for: on every text it takes, the same words; on the
// texts it declines (escapes, white space, other key orders, other number
// forms), the general reader still decides.
#include <unicode/uchar.h>

#include <gtest/gtest.h>

#include <random>

#include "common/text.hpp"
#include "models/transcripts/stored_transcript.hpp"

namespace brelvo::app_speed_test {
namespace {

using models::transcripts::read_written_stored_words;
using models::transcripts::StoredTranscriptWord;
using Words = std::vector<StoredTranscriptWord>;

// A declined text passes here without a check, so callers that need proof that texts are taken
// must count them, as the generated test does. Taking a text that the general reader refuses is a
// failure. The two results are compared through their written JSON, which covers the fields
// without an equality operator on the word type.
void expect_same_as_general(const std::string& text, const char* what) {
  const auto general = json::read_record<Words>(text);
  const auto written = read_written_stored_words(text);
  if (!written) return;  // declined: the general reader takes it
  ASSERT_TRUE(general) << what << ": the general reader refuses " << text << ": " << general.error();
  EXPECT_EQ(json::write_record(*written), json::write_record(*general)) << what;
}

TEST(StoredWordsEquivalence, GeneratedListsReadAsTheGeneralReaderReadsThem) {
  const std::vector<std::string> texts = {"the", "你好", "😀", "don't", "a\"b", "back\\slash", "tab\there",
                                          "", "Ωmega", "\x7f", "line\nbreak", "\u2028"};
  // The fixed seed gives the same engine sequence on every run, so a failing round can be
  // repeated.
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> pick(0, static_cast<int>(texts.size()) - 1);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int taken = 0;
  for (int round = 0; round < 500; ++round) {
    // Lengths run from 0 to 11, so every twelfth round, starting with the first, tests the empty
    // list.
    Words words(static_cast<std::size_t>(round % 12));
    for (StoredTranscriptWord& w : words) {
      // The cast turns the upper half of the unsigned range into negative ids, and the divisor of
      // 1, 2 or 3 varies the number of digits.
      w.id = static_cast<std::int32_t>(rng()) / (round % 3 + 1);
      w.word = texts[static_cast<std::size_t>(pick(rng))];
      w.start_ms = static_cast<std::int32_t>(rng() % 100000000);
      // Ends run from 0 down to -999 whatever the start is; the reader is tested on signs and
      // digits, not on plausible times.
      w.end_ms = -static_cast<std::int32_t>(rng() % 1000);
      // Confidence is left unset, a fraction, a value below 1e-9 that calls for many decimals or
      // an exponent, or a whole 0, 1 or 2 held as a double.
      switch (rng() % 4) {
        case 0:
          break;
        case 1:
          w.confidence = unit(rng);
          break;
        case 2:
          w.confidence = unit(rng) * 1e-9;
          break;
        default:
          w.confidence = static_cast<double>(rng() % 3);
          break;
      }
    }
    const std::string text = json::write_record(words);
    expect_same_as_general(text, "written");
    if (read_written_stored_words(text)) {
      ++taken;
      // The text came from the general writer, so a taken list must write back to it byte for
      // byte.
      EXPECT_EQ(json::write_record(*read_written_stored_words(text)), text);
    }
  }
  EXPECT_GT(taken, 100);  // the plain lists are taken, not all declined
}

TEST(StoredWordsEquivalence, OtherFormsAreDeclinedOrReadAlike) {
  // Among the edges are an id of 2147483648, one past the 32-bit maximum, a confidence too large
  // for a double, a byte that is not UTF-8, and lists cut short or with a trailing comma.
  const char* cases[] = {
      "[]",
      "[ ]",
      " []",
      "[{\"id\":1,\"word\":\"a\",\"startMs\":0,\"endMs\":5,\"confidence\":null}]",
      "[{\"id\":1,\"word\":\"a\",\"startMs\":0,\"endMs\":5,\"confidence\":0.5}] ",
      "[{\"word\":\"a\",\"id\":1,\"startMs\":0,\"endMs\":5,\"confidence\":0.5}]",
      "[{\"id\":1,\"word\":\"a\",\"startMs\":0,\"endMs\":5}]",
      "[{\"id\":1,\"word\":\"a\",\"startMs\":0,\"endMs\":5,\"confidence\":0.5,\"x\":1}]",
      "[{\"id\":1.0,\"word\":\"a\",\"startMs\":0,\"endMs\":5,\"confidence\":0.5}]",
      "[{\"id\":01,\"word\":\"a\",\"startMs\":0,\"endMs\":5,\"confidence\":0.5}]",
      "[{\"id\":-0,\"word\":\"a\",\"startMs\":0,\"endMs\":5,\"confidence\":-0}]",
      "[{\"id\":1,\"word\":\"a\",\"startMs\":0,\"endMs\":5,\"confidence\":1E-3}]",
      "[{\"id\":1,\"word\":\"a\",\"startMs\":0,\"endMs\":5,\"confidence\":.5}]",
      "[{\"id\":1,\"word\":\"a\",\"startMs\":0,\"endMs\":5,\"confidence\":1e999}]",
      "[{\"id\":2147483648,\"word\":\"a\",\"startMs\":0,\"endMs\":5,\"confidence\":null}]",
      "[{\"id\":1,\"word\":\"\\u4f60\",\"startMs\":0,\"endMs\":5,\"confidence\":null}]",
      "[{\"id\":1,\"word\":\"\xff\",\"startMs\":0,\"endMs\":5,\"confidence\":null}]",
      "[{\"id\":1,\"word\":\"a\",\"startMs\":0,\"endMs\":5,\"confidence\":null},]",
      "[{\"id\":1,\"word\":\"a\",\"startMs\":0,\"endMs\":5,\"confidence\":null}",
      "not json",
  };
  for (const char* c : cases) expect_same_as_general(c, c);
}

// The ASCII shortcut of the white-space test gives ICU's answer.
TEST(StoredWordsEquivalence, AsciiWhiteSpaceIsIcusWhiteSpace) {
  // White space here is 0x09 to 0x0D and 0x20; the loop also covers the control characters and
  // 0x7F, which must answer no.
  for (char32_t c = 0; c < 0x80; ++c) {
    EXPECT_EQ(text::is_whitespace(c), u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0)
        << static_cast<int>(c);
  }
}

}  // namespace
}  // namespace brelvo::app_speed_test
