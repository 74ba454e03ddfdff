/*
 * Feeds hand-written service answers as JSON through parse_result and checks the segments,
 * speakers and words that come out, or the localised message of a refused answer. The second
 * argument of parse_result does two jobs: it stands in for a missing last end, and it is the clip
 * length that times are checked against. Below these are a table for the SRT time reader alone and
 * one run of post_process, which takes parsed segments, cleans their text and shifts their times
 * into the clip's range.
 */
#include "core/remote_transcribe/result.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "common/text.hpp"
#include "locales/locales.hpp"

namespace brelvo::remote_transcribe {
namespace {

// The literals must be valid JSON, as the value is taken without a look at the parse outcome.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Neither segment gives an end. The first takes the next start, 2.5, and the last has no
// successor, so it takes the 9 passed in. The line's text may come under "text" or "content".
TEST(ParseResult, SegmentEndsFallBackToTheNextStartThenTheFallbackEnd) {
  auto r = parse_result(parse(R"({"segments":[{"start":1,"text":"a"},{"start":2.5,"content":"b"}]})"), 9);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_DOUBLE_EQ((*r)[0].end, 2.5);
  EXPECT_DOUBLE_EQ((*r)[1].end, 9);
  EXPECT_EQ((*r)[1].text, "b");
  EXPECT_FALSE((*r)[0].words.has_value());
}

TEST(ParseResult, Speakers) {
  struct Case {
    std::string segment;
    std::optional<std::string> speaker;
  };
  // A numeric id is turned into text. The snake-case key wins by being present, not by having a
  // value: a null there means no speaker, even with "x" under the other key.
  const Case cases[] = {
      {R"({"start":0,"end":1,"speakerId":2})", "2"},
      {R"({"start":0,"end":1,"speaker_id":null,"speakerId":"x"})", std::nullopt},
      {R"({"start":0,"end":1,"speaker_id":"S1"})", "S1"},
      {R"({"start":0,"end":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_result(parse(R"({"segments":[)" + c.segment + "]}"), 1);
    ASSERT_TRUE(r.ok()) << c.segment;
    EXPECT_EQ((*r)[0].speaker_id, c.speaker) << c.segment;
  }
}

// " Hel" and "lo" become one word running from 0 to 1, with the 0.9 of the only piece that has a
// confidence. The comma and the two ideographs stay words of their own. A word's text may come
// under "word" or "text", its confidence under "probability" or "confidence".
TEST(ParseResult, AsciiSubWordsJoin) {
  auto r = parse_result(parse(R"({"segments":[{"start":0,"end":3,"words":[
      {"word":" Hel","start":0,"end":0.5,"probability":0.9},{"word":"lo","start":0.5,"end":1},
      {"word":",","start":1,"end":1.1},{"text":"你","start":1.1,"end":1.5},{"word":"好","confidence":0.5}]}]})"),
                        3);
  ASSERT_TRUE(r.ok()) << r.error();
  const auto& w = *(*r)[0].words;
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0].word, " Hello");
  EXPECT_DOUBLE_EQ(w[0].end, 1);
  EXPECT_FLOAT_EQ(*w[0].confidence, 0.9f);
  EXPECT_EQ(w[1].word, ",");
  EXPECT_EQ(w[2].word, "你");
  EXPECT_EQ(w[3].word, "好");
  // The last word has no times, so it gets 0 to 3. That it now starts before its neighbour at 1.1
  // does not make the answer invalid.
  EXPECT_DOUBLE_EQ(w[3].start, 0);  // the segment's times
  EXPECT_DOUBLE_EQ(w[3].end, 3);
}

// The pieces of a word of any script with spaces join into the word when
// the service writes its blanks; a segment that gives only its words says
// them as its text.
TEST(ParseResult, WordPiecesOfEveryScriptAndTextFromWords) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::vector<std::string> stored;
    const char* text;
  };
  // One leading blank in the segment is enough to show that the service writes blanks, so "Мы"
  // without one still leads a list in which "ём" joins " ид". With no blank at all, "Grö" and "ße"
  // may be two words and are kept apart. The text built from bare words gets blanks, but none
  // before a comma, the Arabic one included.
  const Case cases[] = {
      {"german pieces", {" Die", " Grö", "ße", "."}, {" Die", " Größe", "."}, " Die Größe."},
      {"russian pieces", {"Мы", " ид", "ём"}, {"Мы", " идём"}, "Мы идём"},
      {"korean pieces", {" 안녕", "하세요", " 여러분"}, {" 안녕하세요", " 여러분"}, " 안녕하세요 여러분"},
      {"apostrophe piece", {" don", "'t", " go"}, {" don't", " go"}, " don't go"},
      {"hindi marks", {" नम", "स्ते"}, {" नमस्ते"}, " नमस्ते"},
      {"ideographs stay apart", {" 你", "好"}, {" 你", "好"}, " 你好"},
      {"punctuation stays apart", {" yes", ",", " no"}, {" yes", ",", " no"}, " yes, no"},
      {"bare words stay apart", {"Grö", "ße"}, {"Grö", "ße"}, "Grö ße"},
      {"bare arabic words", {"لدي", "3", "كتب", "،", "شكرا"}, {"لدي", "3", "كتب", "،", "شكرا"}, "لدي 3 كتب، شكرا"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Value words = json::Value::array();
    double t = 0;
    for (const std::string& w : c.words) {
      words.push_back({{"word", w}, {"start", t}, {"end", t + 0.5}});
      t += 0.5;
    }
    json::Value segments = json::Value::array();
    // No "text" key here, so the text checked below can only come from the words.
    segments.push_back({{"start", 0}, {"end", t}, {"words", words}});
    auto r = parse_result(json::Value{{"segments", segments}}, t);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), 1u);
    std::vector<std::string> stored;
    for (const auto& w : *(*r)[0].words) stored.push_back(w.word);
    EXPECT_EQ(stored, c.stored);
    // Trimmed on both sides: whether the text keeps the first word's leading blank is left open.
    EXPECT_EQ(std::string(text::trim((*r)[0].text)), std::string(text::trim(c.text)));
  }
}

TEST(ParseResult, FailuresAndTheSrtFallback) {
  const std::string invalid = locales::message("remote_transcription.invalid_result");
  const std::string empty = locales::message("remote_transcription.empty_result");
  struct Case {
    std::string result;
    std::string error;  // empty: ok
    // Compared only for the cases that succeed.
    size_t count = 0;
  };
  // An answer without usable lines is "empty", one with impossible times is "invalid". The SRT
  // text is read when the segments array is absent or has no entries. A cue whose time line can't
  // be read is skipped rather than refused, so "00:01,5" leads to "empty", while a readable but
  // backward time is "invalid".
  const Case cases[] = {
      {R"({"segments":[{"start":5,"end":4}]})", invalid},
      {R"({"segments":[{"start":-1,"end":4}]})", invalid},
      {R"({"segments":[]})", empty},
      {R"([1,2])", empty},
      {R"("text")", empty},
      {R"({"segments":[],"srt":"1\r\n00:00:01,500 --> 00:00:03,000\r\nHello\r\nworld\r\n\r\n"})", "", 1},
      {R"({"srt":"1\n00:01,5 --> 00:02\nskipped"})", empty},
      // Times from the SRT are checked like those of the segments array.
      {R"({"srt":"1\n00:00:05,000 --> 00:00:04,000\nbackwards"})", invalid},
      {R"({"srt":"1\n00:00:01,000 --> 00:00:02,000\na\n\n2\n00:00:02,000 --> 00:00:03,000\nb"})", "", 2},
      // The answer is checked whole against the clip (10 s here, with a
      // second of slack), the lines in order, words included.
      {R"({"segments":[{"start":0,"end":3000000}]})", invalid},
      {R"({"segments":[{"start":0,"end":1e308}]})", invalid},
      {R"({"segments":[{"start":0,"end":10.5}]})", "", 1},
      {R"({"segments":[{"start":2,"end":3},{"start":1,"end":1.5}]})", invalid},
      {R"({"segments":[{"start":0,"end":1,"words":[{"word":"w","start":-1e300,"end":1e300}]}]})", invalid},
      {R"({"segments":[{"start":0,"end":1,"words":[{"word":"a","start":0.6,"end":0.5}]}]})", invalid},
      {R"({"srt":"1\n00:00:00,000 --> 99:00:00,000\nlong"})", invalid},
  };
  for (const auto& c : cases) {
    auto r = parse_result(parse(c.result), 10);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.result << ": " << r.error();
      EXPECT_EQ(r->size(), c.count) << c.result;
    } else {
      ASSERT_FALSE(r.ok()) << c.result;
      EXPECT_EQ(r.error(), c.error) << c.result;
    }
  }
  // Index 5 is the CRLF case of the table, so a case put in before it shifts this check. The two
  // text lines of the cue are joined by a blank.
  auto r = parse_result(parse(cases[5].result), 10);
  EXPECT_DOUBLE_EQ((*r)[0].start, 1.5);
  EXPECT_DOUBLE_EQ((*r)[0].end, 3.0);
  EXPECT_EQ((*r)[0].text, "Hello world");
  // A time within the slack is pulled back to the clip's end.
  r = parse_result(parse(R"({"segments":[{"start":0,"end":10.5}]})"), 10);
  ASSERT_TRUE(r.ok());
  EXPECT_DOUBLE_EQ((*r)[0].end, 10.0);
}

TEST(SrtTimestamp, Table) {
  struct Case {
    std::string in;
    std::optional<double> out;
  };
  // Exactly three parts are needed, with a comma or a period before the fraction and blanks around
  // the whole allowed: 1 x 3600 + 2 x 60 + 3.25 = 3723.25.
  const Case cases[] = {
      {"00:00:01,500", 1.5}, {" 01:02:03.25 ", 3723.25}, {"00:01,5", std::nullopt},
      {"a:b:c", std::nullopt}, {"1:2:3:4", std::nullopt}, {"", std::nullopt},
      // More digits than a double holds: no time, and no exception.
      {std::string(400, '9') + ":00:00,000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_srt_timestamp(c.in), c.out) << c.in;
}

transcript::Segment seg(std::string text, std::vector<transcript::WordTimestamp> words, double start, double end) {
  transcript::Segment s;
  s.text = std::move(text);
  s.start = start;
  s.end = end;
  // With no words given the field stays unset, which is not the same as an empty list.
  if (!words.empty()) s.words = std::move(words);
  return s;
}

TEST(PostProcess, TrailingMarksGoAndARangeMovesTheTimes) {
  RemoteTranscriptionOptions options{"zh", 20, false, false, 60.0, 90.0};
  // Hands the segments back as they are, so every change seen below is the work of post_process
  // itself.
  const remote_transcript_format::NumberNormaliser same =
      [](std::vector<transcript::Segment> s, std::string_view) -> Result<std::vector<transcript::Segment>> {
    return s;
  };
  // The line left empty by its mark is dropped by the formatting pass; the
  // line before it, which it touches, then reaches to its end.
  auto t = post_process({seg("你好。。", {{"你好", 1.2, 1.8, {}}, {"。", 1.8, 2.0, {}}}, 1.2, 1.9),
                         seg("。", {}, 2, 3), seg("好！", {}, 3, 4)},
                        options, std::nullopt, same);
  ASSERT_TRUE(t.ok());
  ASSERT_EQ(t->segments.size(), 2u);
  EXPECT_EQ(t->segments[0].text, "你好");
  ASSERT_EQ(t->segments[0].words->size(), 1u);
  // The range starts at 60, which is added to every time: 1.2 becomes 61.2. The word's end is not
  // 61.8 but 63, since the last word is stretched along with its line to the end of the dropped
  // one, 3 + 60.
  EXPECT_DOUBLE_EQ((*t->segments[0].words)[0].start, 61.2);
  EXPECT_DOUBLE_EQ((*t->segments[0].words)[0].end, 63.0);
  EXPECT_DOUBLE_EQ(t->segments[0].end, 63.0);
  EXPECT_EQ(t->segments[1].text, "好");
  // One entry for each line that is kept, in shifted times: the second starts at 3 + 60.
  ASSERT_EQ(t->vad_segments.size(), 2u);
  EXPECT_DOUBLE_EQ(t->vad_segments[1].start, 63);
  EXPECT_FALSE(t->last_updated.empty());
}

}  // namespace
}  // namespace brelvo::remote_transcribe
