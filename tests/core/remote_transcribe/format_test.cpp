// Words, line splitting and the formatting pass of remote transcripts, with
// tables in Chinese, English, German and Japanese. The number normalisation
// step is the identity here unless a case says otherwise; the grammars have
// their own tests.
#include "core/remote_transcribe/format.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "core/remote_transcribe/result.hpp"
#include "core/remote_transcribe/split.hpp"
#include "core/remote_transcribe/text_rules.hpp"
#include "core/remote_transcribe/words.hpp"
#include "core/text/numbers/number_normalisation.hpp"

namespace brelvo::remote_transcript_format {
namespace {

namespace words_ns = remote_transcript_words;
namespace split = remote_transcript_split;

WordTimestamp w(std::string text, double start, double end) { return WordTimestamp{std::move(text), start, end, {}}; }

// Builds a segment that spans its words; the list must not be empty, since front() and back() are
// read. Without a text the words are joined by the code under test; pass one where the text must
// differ from that join. The words are moved in last because the text and both times are read from
// them first.
Segment seg(std::vector<WordTimestamp> words, std::string text = {}) {
  Segment s;
  s.text = text.empty() ? words_ns::join_word_texts(words) : std::move(text);
  s.start = words.front().start;
  s.end = words.back().end;
  s.words = std::move(words);
  return s;
}
// A segment without word times, for the paths that have only the text to work on.
Segment plain(std::string text, double start, double end) {
  Segment s;
  s.text = std::move(text);
  s.start = start;
  s.end = end;
  return s;
}
std::vector<std::string> texts(const std::vector<WordTimestamp>& words) {
  std::vector<std::string> out;
  for (const auto& x : words) out.push_back(x.word);
  return out;
}
std::vector<std::string> texts(const std::vector<Segment>& segs) {
  std::vector<std::string> out;
  for (const auto& s : segs) out.push_back(s.text);
  return out;
}

// Returns the segments untouched, so any digit that appears in a result was written by the
// formatting rules and not by the number grammars.
NumberNormaliser identity() {
  return [](std::vector<Segment> s, std::string_view) -> Result<std::vector<Segment>> { return s; };
}
// Leaving out the settings passes nullopt, which runs the pass with its defaults.
Result<std::vector<Segment>> format(std::vector<Segment> segs, std::string_view language,
                                    std::optional<json::Value> settings = std::nullopt) {
  return format_transcribe_result(std::move(segs), language, settings, identity());
}

TEST(RemoteWords, JoiningMeasuringAndEnds) {
  struct Case {
    std::vector<WordTimestamp> words;
    std::string joined;
  };
  // A space goes between Latin words and between Latin and Chinese, but not between two Chinese or
  // Japanese words and not before a comma. A space a word already carries is kept and not doubled,
  // as in "你 ".
  const Case cases[] = {
      {{w("你好", 0, 1), w("世界", 1, 2)}, "你好世界"},
      {{w("Hello", 0, 1), w("世界", 1, 2)}, "Hello 世界"},
      {{w("Hello", 0, 1), w(",", 1, 2)}, "Hello,"},
      {{w("Hello", 0, 1), w("world", 1, 2)}, "Hello world"},
      {{w("你 ", 0, 1), w("好", 1, 2)}, "你 好"},
      {{w("今日", 0, 1), w("は", 1, 2), w("晴れ", 2, 3)}, "今日は晴れ"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(words_ns::join_word_texts(c.words), c.joined) << c.joined;

  // Latin text counts by word and Chinese by character, with spaces left out: "你好 世界" is 4. An
  // empty text still counts as 1.
  EXPECT_EQ(words_ns::text_units("hello world"), 2u);
  EXPECT_EQ(words_ns::text_units("你好 世界"), 4u);
  EXPECT_EQ(words_ns::text_units(""), 1u);

  // A closing mark that lasts too long does not hold the line on screen: 0.7 s of "。" is ignored
  // and the end stays at 0.5, while 0.3 s is accepted and gives 0.8.
  EXPECT_DOUBLE_EQ(words_ns::segment_end_from_words({w("好", 0, 0.5), w("。", 0.5, 1.2)}), 0.5);
  EXPECT_DOUBLE_EQ(words_ns::segment_end_from_words({w("好", 0, 0.5), w("。", 0.5, 0.8)}), 0.8);
  EXPECT_DOUBLE_EQ(words_ns::segment_end_from_words({}), 0.0);

  // The index is that of the word after the break, so 1 asks about a break between the two words.
  // The decimal point may sit on either side of it.
  EXPECT_TRUE(words_ns::splits_number({w("3", 0, 1), w(".5", 1, 2)}, 1));
  EXPECT_TRUE(words_ns::splits_number({w("3.", 0, 1), w("5", 1, 2)}, 1));
  EXPECT_FALSE(words_ns::splits_number({w("a", 0, 1), w("5", 1, 2)}, 1));
}

TEST(RemoteWords, FillersUnitsLettersAndLanguages) {
  struct Filler {
    const char* word;
    const char* language;
    bool filler;
  };
  // Case and closing marks do not matter ("Um,"), and a repeated sound counts ("嗯嗯。"). "嗯" is a
  // filler under German and Japanese too, while "ah" is not one under Korean.
  const Filler fillers[] = {{"嗯", "de", true},  {"Um,", "en", true},     {"嗯嗯。", "ja", true},
                            {"so", "en", false}, {"ah", "ko", false},     {"äh", "de", true},
                            {"えっと", "ja", true}, {"mm-hmm", "en", true}, {"hello", "en", false}};
  for (const auto& f : fillers)
    EXPECT_EQ(words_ns::is_filler_word(f.word, f.language), f.filler) << f.word << " " << f.language;

  // A numeral with a unit becomes digits and a symbol, but a lone 一 stays in characters: "一米" and
  // "等一秒钟" are unchanged. A space that was there is kept ("3 km"). In "5千米" the 千 belongs to the
  // unit, so the result is 5km and not 5000 metres.
  const std::pair<const char*, const char*> units[] = {
      {"五米", "5m"},           {"3 公里", "3 km"}, {"2.5毫升", "2.5mL"}, {"一米", "一米"},
      {"5瓦特", "5W"},          {"二十五度", "25°"}, {"三百像素", "300px"}, {"等一秒钟", "等一秒钟"},
      // Digits keep their unit: a numeral character after them is the unit's.
      {"跑了5千米", "跑了5km"}, {"重5千克", "重5kg"},   {"买了5斤", "买了5斤"}, {"五斤", "5斤"},
  };
  for (const auto& [in, out] : units) EXPECT_EQ(words_ns::normalize_unit_expressions(in), out) << in;
  // A text from the service that spells the pass's own placeholder, with
  // more digits than any number holds, stays as it came.
  const std::string spelled = "x__ZEBONE_PRESERVE_ONE_UNIT_" + std::string(400, '9') + "__y";
  EXPECT_EQ(words_ns::normalize_unit_expressions(spelled), spelled);

  // Only letters standing alone are joined. The "s" of "it's" followed by "a" looks like two such
  // letters, and it must be left alone with a straight and with a curly apostrophe.
  auto collapsed = words_ns::collapse_spaced_letters({plain("A B C 公司", 0, 1), plain("I am", 1, 2),
                                                      plain("it's a fact", 2, 3), plain("it’s a 计划", 3, 4)});
  EXPECT_EQ(texts(collapsed), (std::vector<std::string>{"ABC 公司", "I am", "it's a fact", "it’s a 计划"}));
  // With words, the joined word takes the time of both: A from 0 to 1 and B from 1 to 2 become AB
  // ending at 2.
  auto letters = words_ns::collapse_spaced_letters({seg({w("A", 0, 1), w(" B", 1, 2), w("公司", 2, 3)})});
  EXPECT_EQ(texts(*letters[0].words), (std::vector<std::string>{"AB", "公司"}));
  EXPECT_DOUBLE_EQ((*letters[0].words)[0].end, 2);

  struct Lang {
    const char* code;
    bool japanese, korean, spaced, english;
  };
  // Underscore or hyphen and upper or lower case give the same classes. Korean is not in the
  // spaced class although it is written with spaces, and a blank code belongs to no class.
  const Lang langs[] = {{"ko_KR", false, true, false, false}, {"ko-kr", false, true, false, false},
                        {"en_US", false, false, true, true},  {"ja_JP", true, false, false, false},
                        {"ja-JP", true, false, false, false}, {"en-GB", false, false, true, true},
                        {"  ", false, false, false, false}};
  for (const auto& l : langs) {
    const auto c = remote_transcribe::language_classes(l.code);
    EXPECT_EQ(c.japanese, l.japanese) << l.code;
    EXPECT_EQ(c.korean, l.korean) << l.code;
    EXPECT_EQ(c.spaced, l.spaced) << l.code;
    EXPECT_EQ(c.english, l.english) << l.code;
  }
}

TEST(RemoteSplit, WordSplittersPerLanguage) {
  // Time is shared out by character: five characters over 1 s give 0.2 s each, so はい ends at 0.4
  // and the mark at 0.6. The last piece must end exactly where the word did.
  auto ja = split::split_japanese_word(w("はい。そう", 0, 1));
  ASSERT_EQ(texts(ja), (std::vector<std::string>{"はい", "。", "そう"}));
  EXPECT_NEAR(ja[0].end, 0.4, 1e-9);
  EXPECT_NEAR(ja[1].start, 0.4, 1e-9);
  EXPECT_NEAR(ja[1].end, 0.6, 1e-9);
  EXPECT_DOUBLE_EQ(ja[2].end, 1.0);

  struct Case {
    std::string word;
    std::vector<std::string> pieces;
  };
  // A point stays inside initials and decimals but splits "yes.No". Each dot of "Wait..." becomes
  // a piece of its own, while a word made only of marks, such as "?!", stays whole.
  const Case spaced[] = {{"U.S.", {"U.S."}}, {"e.g.", {"e.g."}}, {"3.5", {"3.5"}},
                         {"Wait...", {"Wait", ".", ".", "."}}, {"?!", {"?!"}}, {"yes.No", {"yes", ".", "No"}}};
  for (const auto& c : spaced) EXPECT_EQ(texts(split::split_spaced_word(w(c.word, 0, 1))), c.pieces) << c.word;
  // A point or comma between digits belongs to the number; the same point between syllables
  // splits.
  const Case korean[] = {{"3.5", {"3.5"}}, {"1,000", {"1,000"}}, {"네.좋아요", {"네", ".", "좋아요"}}};
  for (const auto& c : korean) EXPECT_EQ(texts(split::split_korean_word(w(c.word, 0, 1))), c.pieces) << c.word;
  EXPECT_EQ(texts(split::split_japanese_word(w("。", 0, 1))), (std::vector<std::string>{"。"}));
}

TEST(RemoteSplit, PunctuationSplitTable) {
  const auto zh = remote_transcribe::language_classes("zh");
  const auto ja = remote_transcribe::language_classes("ja");
  const auto en = remote_transcribe::language_classes("en");

  // The comma is dropped, and the first line is held until the next word starts, at 1.5, rather
  // than ending with its own word at 1.
  auto two = split::split_segment_at_punctuation(seg({w("你好", 0, 1), w("，", 1, 1.2), w("世界", 1.5, 2)}), zh);
  ASSERT_EQ(texts(two), (std::vector<std::string>{"你好", "世界"}));
  EXPECT_DOUBLE_EQ(two[0].end, 1.5);
  EXPECT_DOUBLE_EQ(two[1].end, 2);

  // A colon between digits is a clock time, 12：30, and must not be taken for a break.
  auto clock = split::split_segment_at_punctuation(seg({w("12", 0, 1), w("：", 1, 1.2), w("30", 1.2, 2)}), zh);
  EXPECT_EQ(clock.size(), 1u);

  // In Japanese this short pair ends up as one line again, with a space where the mark was.
  auto rejoined = split::split_segment_at_punctuation(seg({w("今日", 0, 1), w("、", 1, 1.1), w("晴れ", 1.1, 2)}), ja);
  ASSERT_EQ(rejoined.size(), 1u);
  EXPECT_EQ(rejoined[0].text, "今日 晴れ");

  // A mark on the last word leaves nothing after it to split off, so the segment comes back whole
  // and its text keeps the full stop.
  Segment last_mark = seg({w("Hello", 0, 1), w("world", 1, 2), w(".", 2, 2.1)}, "Hello world.");
  auto kept = split::split_segment_at_punctuation(last_mark, en);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].text, "Hello world.");

  // The point that ends "U.S." does not close a sentence, although another word follows it.
  auto initials = split::split_segment_at_punctuation(
      seg({w("I", 0, 1), w("was", 1, 2), w("born", 2, 3), w("in", 3, 4), w("U.S.", 4, 5), w("today", 5, 6)}), en);
  EXPECT_EQ(initials.size(), 1u);

  // Here the point is part of the word "Yes." and does end a sentence. It is removed from the
  // line, whose end moves to 1.2, where "We" starts.
  auto sentences = split::split_segment_at_punctuation(
      seg({w("Yes.", 0, 1), w("We", 1.2, 1.5), w("go", 1.5, 2)}), en);
  ASSERT_EQ(texts(sentences), (std::vector<std::string>{"Yes", "We go"}));
  EXPECT_DOUBLE_EQ(sentences[0].end, 1.2);
}

TEST(RemoteSplit, CommaMergeAndLineLength) {
  // A short line that ends in a comma is joined to the next one, provided the speakers do not
  // conflict.
  Segment well = seg({w("Well", 0, 0.5), w(",", 0.5, 0.6)}, "Well,");
  Segment rest = seg({w("I", 1, 1.2), w("think", 1.2, 1.5), w("so", 1.5, 2)});
  well.speaker_id = "A";
  rest.speaker_id = "A";
  auto merged = split::merge_comma_segments({well, rest});
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].text, "Well, I think so");
  EXPECT_EQ(texts(*merged[0].words), (std::vector<std::string>{"Well", ",", "I", "think", "so"}));

  // When the comma is stuck to the word, the merge adds a comma word of its own that fills the
  // pause up to the next line, here ending at 1.0.
  Segment well_word = seg({w("Well,", 0, 0.5)}, "Well,");
  auto added = split::merge_comma_segments({well_word, rest});
  EXPECT_EQ(texts(*added[0].words), (std::vector<std::string>{"Well,", ",", "I", "think", "so"}));
  EXPECT_DOUBLE_EQ((*added[0].words)[1].end, 1.0);

  // Four words before the comma are too many for a merge, so both lines stay.
  Segment four = seg({w("one", 0, 1), w("two", 1, 2), w("three", 2, 3), w("four,", 3, 4)});
  EXPECT_EQ(split::merge_comma_segments({four, rest}).size(), 2u);
  Segment b = rest;
  b.speaker_id = "B";
  EXPECT_EQ(split::merge_comma_segments({well, b}).size(), 2u);
  // A segment without a speaker does not conflict with anyone; only two different speakers keep
  // the lines apart.
  Segment nobody = rest;
  nobody.speaker_id.reset();
  EXPECT_EQ(split::merge_comma_segments({well, nobody}).size(), 1u);

  // Chinese: never a tail of two ideographs or fewer.
  std::vector<WordTimestamp> zh;
  const char* chars[] = {"我", "们", "今", "天", "去", "公", "园", "散", "步", "吧"};
  for (int i = 0; i < 10; ++i) zh.push_back(w(chars[i], i, i + 1));
  // Ten characters cut straight at 8 would leave "步吧" alone, so the break has to move.
  auto lines = split::split_long_segment(seg(zh), 8);
  ASSERT_GE(lines.size(), 1u);
  for (const auto& l : lines) EXPECT_GT(words_ns::text_units(l.text), 2u) << l.text;

  // Never between 3 and .5, never next to 、.
  EXPECT_FALSE(split::keeps_break_at({w("3", 0, 1), w(".5", 1, 2)}, 1));
  // The breaks before and after the mark are both refused, as indexes 1 and 2 show.
  EXPECT_FALSE(split::keeps_break_at({w("东", 0, 1), w("、", 1, 2), w("西", 2, 3)}, 1));
  EXPECT_FALSE(split::keeps_break_at({w("东", 0, 1), w("、", 1, 2), w("西", 2, 3)}, 2));
  EXPECT_TRUE(split::keeps_break_at({w("东", 0, 1), w("西", 1, 2)}, 1));

  // English breaks before conjunctions; with only one such place the
  // running word count decides instead.
  std::vector<WordTimestamp> en;
  // "and" and "but" give two places to break, so the lines have 4, 5 and 3 words.
  const char* words[] = {"we", "went", "home", "early", "and", "we", "ate", "dinner", "together", "but", "it", "rained"};
  for (int i = 0; i < 12; ++i) en.push_back(w(words[i], i, i + 1));
  auto en_lines = split::split_long_segment(seg(en), 5);
  EXPECT_EQ(texts(en_lines),
            (std::vector<std::string>{"we went home early", "and we ate dinner together", "but it rained"}));
  // The first nine words hold only one conjunction. The first line then has six words for a limit
  // of 5, so the limit is not a hard maximum.
  std::vector<WordTimestamp> one_and(en.begin(), en.begin() + 9);
  EXPECT_EQ(texts(split::split_long_segment(seg(one_and), 5)),
            (std::vector<std::string>{"we went home early and we", "ate dinner together"}));

  // A number said in words stays on one line, however short the lines,
  // and the lines still say every word once.
  struct Spoken {
    std::vector<const char*> words;
    const char* number;
  };
  // The numbers have four or five words, and the first contains an "and", which would otherwise be
  // a place to break.
  const Spoken spoken[] = {
      {{"we", "have", "three", "hundred", "and", "five", "dogs", "and", "we", "walk", "them"}, "three hundred and five"},
      {{"in", "two", "thousand", "twenty", "four", "it", "rained", "all", "day", "long"}, "two thousand twenty four"},
      {{"call", "me", "at", "one", "two", "three", "four", "right", "now", "please"}, "one two three four"},
  };
  for (const Spoken& c : spoken) {
    std::vector<WordTimestamp> list;
    std::string all;
    for (std::size_t i = 0; i < c.words.size(); ++i) {
      list.push_back(w(c.words[i], double(i), double(i + 1)));
      all += (i ? " " : "") + std::string(c.words[i]);
    }
    // Limits of 2 and 3 are shorter than any of the numbers, so keeping a number whole has to win
    // over the line length.
    for (const std::size_t max : {std::size_t{2}, std::size_t{3}, std::size_t{5}}) {
      SCOPED_TRACE(fmt::format("{} at {}", c.number, max));
      const auto lines = texts(split::split_long_segment(seg(list), max));
      // Without this the test would also pass if the segment were never split.
      EXPECT_GE(lines.size(), 2u);
      std::string joined;
      int holding = 0;
      for (const std::string& line : lines) {
        joined += (joined.empty() ? "" : " ") + line;
        holding += line.find(c.number) != std::string::npos ? 1 : 0;
      }
      // A lost, repeated or reordered word would show up here; the count below only looks for the
      // number.
      EXPECT_EQ(joined, all);
      EXPECT_EQ(holding, 1) << fmt::format("{}", fmt::join(lines, " | "));
    }
  }
}

TEST(Format, OrderRepairStartRepairAndPauses) {
  // "c" and "d" start before "b" ends. They are moved into the free time between the end of "b"
  // and the start of "e", 21 to 30, and share it equally: (30 - 21) / 2 = 4.5 s each, giving 21 to
  // 25.5 and 25.5 to 30.
  std::vector<Segment> segs = {plain("a", 10, 11), plain("b", 20, 21), plain("c", 5, 6), plain("d", 6, 7),
                               plain("e", 30, 31)};
  auto r = format(segs, "fr", json::Value{{"autoPlyingupSubtitle", false}});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 5u);
  EXPECT_DOUBLE_EQ((*r)[2].start, 21.0);
  EXPECT_DOUBLE_EQ((*r)[2].end, 25.5);
  EXPECT_DOUBLE_EQ((*r)[3].start, 25.5);
  EXPECT_DOUBLE_EQ((*r)[3].end, 30.0);

  // A start that is not a number is taken from the first word when there is one.
  Segment bad = seg({w("x", 2.0, 2.4), w("y", 2.5, 3.0)});
  bad.start = std::nan("");
  auto fixed = format({bad}, "fr");
  ASSERT_EQ(fixed->size(), 1u);
  EXPECT_DOUBLE_EQ((*fixed)[0].start, 2.0);
  // With no words to ask, the start falls back to the end of the line before, 1.5.
  Segment wordless = plain("z", std::nan(""), 3.0);
  auto after_good = format({plain("a", 0.5, 1.5), wordless}, "fr", json::Value{{"autoPlyingupSubtitle", false}});
  ASSERT_EQ(after_good->size(), 2u);
  EXPECT_DOUBLE_EQ((*after_good)[1].start, 1.5);

  // A pause of 1.2 s between words cuts the line; one of exactly 1.0 s does not, so the comparison
  // at the limit is strict.
  auto cut = format({seg({w("one", 0, 1.0), w("two", 2.2, 3)})}, "fr");
  EXPECT_EQ(cut->size(), 2u);
  auto exact = format({seg({w("one", 0, 1.0), w("two", 2.0, 3)})}, "fr");
  EXPECT_EQ(exact->size(), 1u);
}

TEST(Format, FillersTagQuestionsAndEndings) {
  // A filler line 0.3 s after the previous one extends it; 0.7 s after, not.
  auto near = format({plain("你好", 0, 1), plain("嗯", 1.3, 1.8)}, "zh");
  // The filler's text is gone, but its time is not: the line before it now lasts until 1.8.
  ASSERT_EQ(near->size(), 1u);
  EXPECT_DOUBLE_EQ((*near)[0].end, 1.8);
  auto far = format({plain("你好", 0, 1), plain("嗯", 1.7, 1.8)}, "zh");
  ASSERT_EQ(far->size(), 1u);
  EXPECT_DOUBLE_EQ((*far)[0].end, 1);

  // The closing tag "对吧" is removed although it comes as two words, and it has to leave both the
  // text and the word list so that the two still agree.
  auto tag = format({seg({w("我们", 0, 0.5), w("走", 0.5, 1), w("对", 1, 1.2), w("吧", 1.2, 1.4)})}, "zh");
  ASSERT_EQ(tag->size(), 1u);
  EXPECT_EQ((*tag)[0].text, "我们走");
  EXPECT_EQ(texts(*(*tag)[0].words), (std::vector<std::string>{"我们", "走"}));

  // With this setting a line keeps its closing mark, and a line that has none gets a comma: the
  // full-width one in Chinese, the plain one in English.
  const json::Value keep = {{"keepSentenceEndingPunctuation", true}};
  auto zh = format({plain("你好。", 0, 1), plain("世界", 2, 3)}, "zh", keep);
  EXPECT_EQ(texts(*zh), (std::vector<std::string>{"你好。", "世界，"}));
  auto en = format({plain("Hello there", 0, 1)}, "en", keep);
  EXPECT_EQ(texts(*en), (std::vector<std::string>{"Hello there,"}));

  // The marks go back onto the lines they came from, also when a filler
  // line between them was removed.
  auto moved = format({plain("第一句？", 0, 1), plain("嗯", 5, 6), plain("第二句！", 7, 8), plain("第三句", 9, 10)},
                      "zh", keep);
  // Removing the filler moves every later line up by one, so marks put back by the old positions
  // would land on the wrong lines.
  EXPECT_EQ(texts(*moved), (std::vector<std::string>{"第一句？", "第二句！", "第三句，"}));

  // A space after the mark protects it; marks are stripped before the space.
  auto stripped = format({plain("Hello. ", 0, 1), plain("Bye!", 2, 3)}, "fr");
  EXPECT_EQ(texts(*stripped), (std::vector<std::string>{"Hello.", "Bye"}));
  // Closing marks are stripped until none is left, not just the last one.
  auto both = format({plain("你好。！", 0, 1)}, "zh");
  EXPECT_EQ(texts(*both), (std::vector<std::string>{"你好"}));
}

TEST(Format, GapsOverlapsAndTheFinalWord) {
  // A gap of 0.4 s is closed by holding the first line until the second starts; a gap of 0.8 s is
  // left open. An overlap is settled by cutting the earlier line, from 3 to 2.
  auto joined = format({plain("one", 0, 1), plain("two", 1.4, 2)}, "fr");
  EXPECT_DOUBLE_EQ((*joined)[0].end, 1.4);
  auto apart = format({plain("one", 0, 1), plain("two", 1.8, 2)}, "fr");
  EXPECT_DOUBLE_EQ((*apart)[0].end, 1);
  auto overlap = format({plain("one", 0, 3), plain("two", 2, 4)}, "fr");
  EXPECT_DOUBLE_EQ((*overlap)[0].end, 2);

  const json::Value no_plying = {{"autoPlyingupSubtitle", false}};
  // A final word that runs far too long is shortened. "c" lasts 2 s and is cut to 0.25 s, the
  // average of the 0.2 and 0.3 s before it, so it ends at 0.5 + 0.25 = 0.75 and the segment ends
  // with it.
  auto trimmed = format({seg({w("a", 0, 0.2), w("b", 0.2, 0.5), w("c", 0.5, 2.5)})}, "fr", no_plying);
  ASSERT_EQ(trimmed->size(), 1u);
  EXPECT_DOUBLE_EQ((*trimmed)[0].words->back().end, 0.75);
  EXPECT_DOUBLE_EQ((*trimmed)[0].end, 0.75);

  EXPECT_TRUE(format({}, "zh")->empty());
  // A segment that ends where it starts is dropped, which here leaves an empty list and not an
  // error.
  EXPECT_TRUE(format({plain("x", 2, 2)}, "zh")->empty());
}

TEST(Format, NumberStepFailureEndsTheCall) {
  // The error must come back word for word, and the pass must not go on with the text as it was
  // before the number step.
  NumberNormaliser failing = [](std::vector<Segment>, std::string_view) -> Result<std::vector<Segment>> {
    return err(std::string("WeText 数字标准化失败: broken"));
  };
  auto r = format_transcribe_result({plain("x", 0, 1)}, "zh", std::nullopt, failing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "WeText 数字标准化失败: broken");
}

TEST(Format, LanguageRuleSets) {
  struct Case {
    const char* language;
    std::string in;
    std::string out;
  };
  // The number step is the identity here, so these rules alone write "3%" and "5km". In Chinese,
  // marks become spaces except for a comma between digits, a unit closes up to its number, and
  // digits that were torn apart ("20 24年") are rejoined. The German rows mend a word split around
  // its umlaut and a "nicht" stuck to the word before it.
  const Case cases[] = {
      {"zh", "百分之三的人", "3% 的人"},
      {"zh", "你好，世界；再见", "你好 世界 再见"},
      {"zh", "一共1,000元，谢谢", "一共 1,000 元 谢谢"},
      {"zh", "这台电脑有 16 GB 内存", "这台电脑有 16GB 内存"},
      {"zh", "GPT 4 和 Qwen 3", "GPT4 和 Qwen3"},
      {"zh", "20 24年", "2024 年"},
      {"zh", "跑了五公里", "跑了5km"},
      {"zh", "用 Python写代码", "用 Python 写代码"},
      {"en", ", hello  world .", "hello world"},
      {"de", "Die Gr ö ße", "Die Größe"},
      {"de", "ich kannnicht", "ich kann nicht"},
      {"ja", "今日は、、", "今日は"},
  };
  for (const auto& c : cases) {
    auto r = format({plain(c.in, 0, 1)}, c.language);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), 1u) << c.in;
    EXPECT_EQ((*r)[0].text, c.out) << c.language << ": " << c.in;
  }

  // A comma that groups digits stays in every language, in a segment's text
  // and in its words.
  for (const char* language : {"zh", "en", "ja", "ko", "de"}) {
    // The number is a word of its own here, while the plain segment below has it only in the text,
    // so both paths are covered.
    auto grouped = format({seg({w("total", 0, 0.5), w("1,000", 0.5, 1), w("yuan", 1, 1.5)})}, language);
    ASSERT_TRUE(grouped.ok()) << grouped.error();
    std::string text;
    // The bar marks where one segment ends, so a number cut in two across segments reads "1,|000"
    // and is not found.
    for (const auto& s : *grouped) text += s.text + "|";
    EXPECT_NE(text.find("1,000"), std::string::npos) << language << ": " << text;
    auto spelled = format({plain("it costs 1,000 dollars", 0, 1)}, language);
    ASSERT_TRUE(spelled.ok()) << spelled.error();
    EXPECT_NE((*spelled)[0].text.find("1,000"), std::string::npos) << language << ": " << (*spelled)[0].text;
  }

  // Without the Latin–CJK space, and with CJK–digit spaces removed.
  const json::Value tight = {{"addSpaceBetweenEnglishAndCjk", false}, {"addSpaceBetweenCjkAndNumbers", false}};
  // With both settings off, existing spaces are taken out and not merely left unadded, on both
  // sides of the Latin words and of the digit.
  auto zh = format({plain("ab 中文 cd 有 3 个", 0, 1)}, "zh", tight);
  EXPECT_EQ((*zh)[0].text, "ab中文cd有3个");
  auto ja = format({plain("これは Python です", 0, 1)}, "ja", tight);
  EXPECT_EQ((*ja)[0].text, "これはPythonです");
}

// The application's own number grammars (the build's "fsts"): a comma that
// groups digits survives them too.
TEST(Format, DigitGroupsSurviveTheNumberGrammars) {
  const auto grammars = [](std::vector<Segment> segments, std::string_view language) {
    // Local to each call, so nothing it holds is carried from one language to the next.
    numbers::FstDirCell cell;
    return numbers::normalize_numbers(std::move(segments), language, cell,
                                                                  {std::filesystem::path(BRELVO_NUMBER_GRAMMARS_DIR),
                                                                   std::nullopt});
  };
  for (const char* language : {"zh", "en", "ja"}) {
    auto r = format_transcribe_result({seg({w("一共", 0, 0.5), w("1,000", 0.5, 1), w("元", 1, 1.5)})}, language,
                                      std::nullopt, grammars);
    ASSERT_TRUE(r.ok()) << r.error();
    std::string text;
    for (const auto& s : *r) text += s.text + "|";
    EXPECT_NE(text.find("1,000"), std::string::npos) << language << ": " << text;
  }
  // The service may give the groups and the comma as words of their own.
  for (const char* language : {"zh", "en", "ja", "ko", "de"}) {
    // The comma comes as a word of its own between two digit words, where it looks most like a
    // place to split the line. It has to be read as part of 1,000 in each of these languages.
    auto r = format_transcribe_result(
        {seg({w("total", 0, 0.5), w("1", 0.5, 0.7), w(",", 0.7, 0.8), w("000", 0.8, 1), w("yuan", 1, 1.5)})},
        language, std::nullopt, grammars);
    ASSERT_TRUE(r.ok()) << r.error();
    std::string text;
    for (const auto& s : *r) text += s.text + "|";
    EXPECT_NE(text.find("1,000"), std::string::npos) << language << ": " << text;
  }
  // Two steps meet here: the grammars turn 一千二百 into 1200, and the Chinese rules then put the
  // spaces around it.
  auto spoken = format_transcribe_result({plain("一共一千二百元", 0, 1)}, "zh", std::nullopt, grammars);
  ASSERT_TRUE(spoken.ok()) << spoken.error();
  EXPECT_EQ((*spoken)[0].text, "一共 1200 元");
}

TEST(ChineseRules, WordMergesAndSpacing) {
  // The two words become one that covers both times, 0 to 2. With "五十个" the second word holds more
  // than the number, so the two words stay separate.
  auto percent = apply_chinese_rules({seg({w("百分之", 0, 1), w("五十", 1, 2)}, "百分之五十")}, true);
  ASSERT_EQ(percent[0].words->size(), 1u);
  EXPECT_EQ((*percent[0].words)[0].word, "50%");
  EXPECT_DOUBLE_EQ((*percent[0].words)[0].end, 2);
  auto counted = apply_chinese_rules({seg({w("百分之", 0, 1), w("五十个", 1, 2)}, "百分之五十个")}, true);
  EXPECT_EQ(counted[0].words->size(), 2u);

  struct Pair {
    const char* a;
    const char* b;
    bool merged;
  };
  // The merge depends on the words and not only on their shape: "gpt" with "4" and "H" with "100"
  // are joined, while "ABC" with "4" and "RTX" with "4090" are not. Case matters for a unit, as
  // "gb" stays apart.
  const Pair pairs[] = {{"3.5", "GHz", true}, {"3", "gb", false}, {"gpt", "4", true},
                        {"ABC", "4", false},  {"RTX", "4090", false}, {"H", "100", true}};
  for (const auto& p : pairs) {
    auto r = apply_chinese_rules({seg({w(p.a, 0, 1), w(p.b, 1, 2)}, std::string(p.a) + " " + p.b)}, true);
    EXPECT_EQ(r[0].words->size(), p.merged ? 1u : 2u) << p.a << " " << p.b;
  }

  // In the word list the space is stored at the end of the word before it, so that the words put
  // together give the same text as the segment.
  auto spaced = space_latin_cjk_segments({seg({w("用", 0, 1), w("Python", 1, 2), w("写", 2, 3)}, "用Python写")});
  EXPECT_EQ(spaced[0].text, "用 Python 写");
  EXPECT_EQ(texts(*spaced[0].words), (std::vector<std::string>{"用 ", "Python ", "写"}));
  // A unit stuck to its digits is not treated as a Latin word, so no space is put before or after
  // "5GB".
  auto version = space_latin_cjk_segments({plain("内存5GB够了", 0, 1)});
  EXPECT_EQ(version[0].text, "内存5GB够了");
}

TEST(PostProcessPipeline, SplitsFormatsAndMovesOntoTheMediaTimeLine) {
  // The last two values are the chosen range, 60 to 90 s of the media. The segments below count
  // from the start of that range.
  remote_transcribe::RemoteTranscriptionOptions options{"zh", 20, false, false, 60.0, 90.0};
  std::vector<Segment> segs = {seg({w("你好", 0, 1), w("，", 1, 1.1), w("世界", 1.1, 2), w("。", 2, 2.1)}),
                               plain("嗯", 2.3, 2.6), plain("百分之三", 3, 4)};
  auto t = remote_transcribe::post_process(segs, options, std::nullopt, identity());
  ASSERT_TRUE(t.ok()) << t.error();
  // The comma splits the first segment in two, the filler line disappears and the percentage is
  // rewritten, so three lines go in and three others come out.
  EXPECT_EQ(texts(t->segments), (std::vector<std::string>{"你好", "世界", "3%"}));
  // The start of the range is added to segments and words alike: 0 becomes 60, the word at 1.1
  // becomes 61.1 and the last line at 3 becomes 63.
  EXPECT_DOUBLE_EQ(t->segments[0].start, 60.0);
  EXPECT_DOUBLE_EQ((*t->segments[1].words)[0].start, 61.1);
  EXPECT_DOUBLE_EQ(t->segments[2].start, 63.0);
  ASSERT_EQ(t->vad_segments.size(), 3u);
}

// The number grammars over whole segments, as the formatting pass runs them.
Result<std::vector<Segment>> number_grammars(std::vector<Segment> segments, std::string_view language) {
  numbers::FstDirCell cell;
  return numbers::normalize_numbers(
      std::move(segments), language, cell, {std::filesystem::path(BRELVO_NUMBER_GRAMMARS_DIR), std::nullopt});
}

std::string repeated(std::string_view s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

// The grammars read only the numbers of a text and a little around them, and
// at most a bounded amount of each segment: what they write for ordinary
// texts is what reading the whole text wrote.
TEST(Format, NumberGrammarsKeepTheirResultOnOrdinaryTexts) {
  const std::string zh1 = "我们今天一共有三百五十个人参加，其中百分之二十是第一次来，时间是二零二四年三月五日下午三点半。";
  const std::string zh2 = "这个文件大概有三点五GB，价格是一千二百块钱，第二章讲的是两个方法。";
  const std::string zh3 = "我们用 Brelvo 剪辑了二十分钟的 interview，花了一千元";
  const std::string ja1 = "今日は二千二十四年三月五日です。参加者は三百人でした。";
  struct Case {
    std::string language;
    std::string text;
    std::string want;
  };
  // A counted 两 stays as it is ("两个方法"), while an ordinal changes ("第2章"), and the half hour is
  // written as 3:30.
  const std::string zh1_read = "我们今天一共有350个人参加，其中20%是第1次来，时间是2024年3月5日下午3:30。";
  const std::string zh2_read = "这个文件大概有3.5GB，价格是1200块钱，第2章讲的是两个方法。";
  // The Japanese grammar's own reading of the year, kept as it is.
  const std::string ja1_read = "今日は220014年3月5日です。参加者は300人でした。";
  // The repeated texts have numbers all along their length, so a number lost or read twice where
  // one stretch ends would show. The row with two runs of 200 characters puts its numbers far
  // apart: "三个" stays in characters and "百分之五" becomes 5%. The spaces around a text must survive
  // as well.
  const Case cases[] = {
      {"zh", zh1, zh1_read},
      {"zh", zh2, zh2_read},
      {"zh", zh3, "我们用 Brelvo 剪辑了20分钟的 interview，花了1000元"},
      {"zh", repeated("长", 30), repeated("长", 30)},
      {"zh", repeated(zh1 + zh2, 3), repeated(zh1_read + zh2_read, 3)},
      {"zh", repeated("长", 200) + "三个" + repeated("长", 200) + "百分之五", repeated("长", 200) + "三个" + repeated("长", 200) + "5%"},
      {"zh", "  前后有空格 三个  ", "  前后有空格 三个  "},
      {"ja", ja1, ja1_read},
      {"ja", repeated(ja1, 4), repeated(ja1_read, 4)},
  };
  for (const Case& c : cases) {
    // No words are set, so these cases test the reading of the text alone.
    Segment s;
    s.text = c.text;
    s.start = 0;
    s.end = 1;
    auto r = number_grammars({s}, c.language);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)[0].text, c.want) << c.text;
  }
  // Words: runs of numeral words are read together.
  auto words = number_grammars({seg({w("一共", 0, 0.5), w("三百", 0.5, 1), w("五十", 1, 1.5), w("个", 1.5, 2),
                                     w("百分之", 2, 2.5), w("二十", 2.5, 3)})},
                               "zh");
  ASSERT_TRUE(words.ok()) << words.error();
  std::vector<std::string> got;
  for (const auto& x : *(*words)[0].words) got.push_back(x.word);
  // Six words become three. 三百 and 五十 are read as one number, 350, and end up in one word with the
  // 一共 before them; 百分之 and 二十 become 20%. Read one at a time they would give 300 and 50.
  EXPECT_EQ(got, (std::vector<std::string>{"一共350", "个", "20%"}));
}

}  // namespace
}  // namespace brelvo::remote_transcript_format
