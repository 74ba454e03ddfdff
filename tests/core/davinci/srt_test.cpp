// The SRT text built from subtitles mapped onto the editor's timeline.
#include <gtest/gtest.h>

#include "core/server/davinci_records.hpp"

namespace brelvo::server {
namespace {

// One input with the exact SRT text it must give.
struct SrtCase {
  const char* what;
  std::vector<DavinciSubtitle> subtitles;
  const char* srt;  // null: the build fails
};

TEST(SubtitleSrt, ClausesShareTheirSubtitlesTime) {
  // A subtitle's time is split by the characters in each clause, counting inner blanks and closing
  // punctuation but not line breaks. In the first case 6, 6 and 12 of 24 characters share 3
  // seconds: 0.75, 0.75 and 1.5. The single millisecond is too short to split, so its clauses stay
  // together. Text with NUL bytes is built with an explicit length, since a plain literal would
  // end at the first NUL. Times of 1.0001 and 1.0004 both round to 1.000, and that one subtitle
  // fails the whole build although the other is good.
  const SrtCase cases[] = {
      {"three clauses by length",
       {{0, 3, "Hello, world. How are you?"}},
       "1\n00:00:00,000 --> 00:00:00,750\nHello\n\n"
       "2\n00:00:00,750 --> 00:00:01,500\nworld\n\n"
       "3\n00:00:01,500 --> 00:00:03,000\nHow are you\n\n"},
      {"two lines, a blank line between",
       {{1, 2, "One,\n   \nTwo"}},
       "1\n00:00:01,000 --> 00:00:01,571\nOne\n\n2\n00:00:01,571 --> 00:00:02,000\nTwo\n\n"},
      {"an ellipsis stays with its clause",
       {{0, 2, "Wait... what"}},
       "1\n00:00:00,000 --> 00:00:01,273\nWait\n\n2\n00:00:01,273 --> 00:00:02,000\nwhat\n\n"},
      {"an exclamation mark is no break",
       {{0, 1, "What?!"}},
       "1\n00:00:00,000 --> 00:00:00,833\nWhat\n\n2\n00:00:00,833 --> 00:00:01,000\n!\n\n"},
      {"one millisecond holds both clauses in one entry",
       {{0, 0.001, "Hello, world."}},
       "1\n00:00:00,000 --> 00:00:00,001\nHello, world\n\n"},
      {"numbers keep their separators",
       {{0, 1, "It costs 3.5 or 1,000 yuan."}},
       "1\n00:00:00,000 --> 00:00:01,000\nIt costs 3.5 or 1,000 yuan\n\n"},
      {"a full stop inside a word ends no clause",
       {{0, 2, "The U.S. team, e.g. brelvo.com."}},
       "1\n00:00:00,000 --> 00:00:00,571\nThe U.S\n\n2\n00:00:00,571 --> 00:00:00,929\nteam\n\n"
       "3\n00:00:00,929 --> 00:00:01,214\ne.g\n\n4\n00:00:01,214 --> 00:00:02,000\nbrelvo.com\n\n"},
      {"the clauses of Arabic, Hindi and Greek keep their words and digits",
       {{0, 3, "لدي 3 كتب، شكرا؟ नमस्ते दुनिया। Τι κάνεις;"}},
       "1\n00:00:00,000 --> 00:00:00,769\nلدي 3 كتب\n\n2\n00:00:00,769 --> 00:00:01,154\nشكرا\n\n"
       "3\n00:00:01,154 --> 00:00:02,231\nनमस्ते दुनिया\n\n4\n00:00:02,231 --> 00:00:03,000\nΤι κάνεις\n\n"},
      {"ideographic punctuation",
       {{0, 1, "你好，世界。"}},
       "1\n00:00:00,000 --> 00:00:00,500\n你好\n\n2\n00:00:00,500 --> 00:00:01,000\n世界\n\n"},
      {"out of order comes out sorted and numbered across all",
       {{5, 6, "Second."}, {1, 2, "First."}},
       "1\n00:00:01,000 --> 00:00:02,000\nFirst\n\n2\n00:00:05,000 --> 00:00:06,000\nSecond\n\n"},
      {"a subtitle of punctuation alone gives no entry",
       {{0, 1, "。"}, {2, 3, "Kept"}},
       "1\n00:00:02,000 --> 00:00:03,000\nKept\n\n"},
      // Every line break an SRT reader may see ends a line of the text, so
      // a text never puts a blank line (the end of a cue) into its cue.
      {"carriage returns end lines, not cues",
       {{0, 1, "One\r\rTwo"}},
       "1\n00:00:00,000 --> 00:00:00,500\nOne\n\n2\n00:00:00,500 --> 00:00:01,000\nTwo\n\n"},
      {"a cue forged after blank lines stays text",
       {{0, 1, "Hi\r\n\r\n7\r\n01:00:00,000 --> 02:00:00,000\r\nX"}},
       "1\n00:00:00,000 --> 00:00:00,061\nHi\n\n2\n00:00:00,061 --> 00:00:00,091\n7\n\n"
       "3\n00:00:00,091 --> 00:00:00,970\n01:00:00,000 --> 02:00:00,000\n\n"
       "4\n00:00:00,970 --> 00:00:01,000\nX\n\n"},
      {"vertical tab, form feed, NEL and the Unicode separators end lines",
       {{0, 1, "A\vB\fC\u0085D\u2028E\u2029F"}},
       "1\n00:00:00,000 --> 00:00:00,167\nA\n\n2\n00:00:00,167 --> 00:00:00,333\nB\n\n"
       "3\n00:00:00,333 --> 00:00:00,500\nC\n\n4\n00:00:00,500 --> 00:00:00,667\nD\n\n"
       "5\n00:00:00,667 --> 00:00:00,833\nE\n\n6\n00:00:00,833 --> 00:00:01,000\nF\n\n"},
      {"NUL bytes are dropped", {{0, 1, std::string("N\0U\0L", 5)}}, "1\n00:00:00,000 --> 00:00:01,000\nNUL\n\n"},
      {"a text of NUL bytes is blank", {{0, 1, std::string("\0\0", 2)}}, nullptr},
      {"nothing but punctuation fails", {{0, 1, "。"}}, nullptr},
      {"start and end round to the same millisecond", {{1.0001, 1.0004, "x"}, {2, 3, "y"}}, nullptr},
      {"end before start", {{2, 1, "x"}}, nullptr},
      {"negative start", {{-1, 1, "x"}}, nullptr},
      {"blank text", {{0, 1, " \n "}}, nullptr},
      {"no subtitles", {}, nullptr},
  };
  for (const SrtCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = build_subtitle_srt(c.subtitles);
    if (c.srt == nullptr) {
      // The text after << is evaluated only if the assertion fails, which is when r does hold a
      // value to print.
      ASSERT_FALSE(r.ok()) << *r;
      // Every refused input gives this one message, the same one a send reports when a reply does
      // not confirm the mapping.
      EXPECT_EQ(r.error(), "Cannot confirm actual subtitle timeline positions; update the DaVinci plugin");
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.srt);
    }
  }
}

TEST(SubtitleSrt, Timestamps) {
  // Times are rounded to the nearest millisecond: 0.0004 gives 0 and 0.0005 gives 1. Rounding
  // comes before the split into fields, so 59.9999 carries over to a full minute instead of
  // showing 60 seconds. Negative times become zero, and hours may grow past two digits: 360000 /
  // 3600 = 100.
  const std::pair<double, const char*> cases[] = {
      {3723.5, "01:02:03,500"}, {0.0004, "00:00:00,000"}, {0.0005, "00:00:00,001"},
      {-3, "00:00:00,000"},     {59.9999, "00:01:00,000"}, {360000, "100:00:00,000"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_srt_timestamp(seconds), text) << seconds;
}

TEST(SubtitleSrt, BreakPunctuationIsExactlyTheSixteen) {
  // The full set, covering Latin, Greek, Armenian, Arabic, Devanagari and East Asian marks. A mark
  // added to or taken from the function has to be changed here too.
  for (char32_t c : {U',', U'.', U'?', U'\u037E', U'\u055E', U'\u0589', U'\u060C', U'\u061F', U'\u0964', U'\u0965',
                     U'\u3001', U'\u3002', U'\uFF0C', U'\uFF0E', U'\uFF1F', U'\uFF61'}) {
    // The cast prints the code point as a number, which identifies the character in a failure
    // message.
    EXPECT_TRUE(is_subtitle_break_punctuation(c)) << static_cast<std::uint32_t>(c);
  }
  // Near misses: the ASCII semicolon looks like the Greek question mark U+037E above but is no
  // break, and neither form of the exclamation mark is one. The ideographic space U+3000 is a
  // blank, not punctuation.
  for (char32_t c : {U'!', U':', U';', U'\uFF01', U'\uFF20', U'a', U'\u3000'}) {
    EXPECT_FALSE(is_subtitle_break_punctuation(c)) << static_cast<std::uint32_t>(c);
  }
}

}  // namespace
}  // namespace brelvo::server
