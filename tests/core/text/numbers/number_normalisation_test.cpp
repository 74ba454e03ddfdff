/*
 * Tests number normalisation on transcript segments together with the parts it rests on: the
 * tagger and verbalizer grammars, the token format between them, the search for the grammar folder
 * and the joining of split decimals. Text goes through the tagger into tokens, the members of each
 * token are put in order, and the verbalizer writes the tokens out. Most end-to-end tests compile
 * a tiny set of grammars into a temporary folder, so that every possible reading is known. The
 * folder that a search finds is stored in a cell that keeps its first value, so tests bring their
 * own cell unless they check the process-wide one.
 */
#include "core/text/numbers/number_normalisation.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <string>

#include "word_lists.hpp"

#include "common/process.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::numbers {
namespace {

using testkit::texts;

namespace fs = std::filesystem;
using transcript::Segment;
using transcript::WordTimestamp;

// Writes a grammar in OpenFst's text form, one path per rewrite from state
// 0 back to state 0 over byte labels, and compiles it with fstcompile.
class GrammarBuilder {
 public:
  // Each rewrite is a closed loop through state 0, so a text can be any sequence of rewrites. The
  // longer side sets the number of arcs, and the shorter is padded with label 0, which OpenFst
  // reads as epsilon. For 十 to "10", three input bytes against two, the arcs are 229:49, 141:48
  // and 129:0 over states 0, 1, 2 and back to 0.
  void add(std::string_view in, std::string_view out, double weight) {
    const size_t n = std::max(in.size(), out.size());
    int from = 0;
    for (size_t i = 0; i < n; ++i) {
      // Every inner state gets a fresh number, so rewrites meet only in state 0 and no path can
      // cross from the middle of one into another.
      const int to = i + 1 == n ? 0 : next_state_++;
      // The cast keeps the labels between 0 and 255. Where char is signed, the bytes of Chinese
      // text would otherwise become negative labels.
      const int il = i < in.size() ? static_cast<unsigned char>(in[i]) : 0;
      const int ol = i < out.size() ? static_cast<unsigned char>(out[i]) : 0;
      // The weight sits on the first arc alone, so a rewrite costs the same however many bytes it
      // spans.
      text_ += fmt::format("{} {} {} {} {}\n", from, to, il, ol, i == 0 ? weight : 0.0);
      from = to;
    }
  }
  // An ASSERT that fails here leaves only this function. The failure is recorded, but the caller
  // goes on without the compiled file.
  void compile(const fs::path& path) const {
    const fs::path source = fs::path(path).replace_extension(".txt");
    // The closing line "0" makes state 0 final, so a text may end after any complete rewrite. It
    // is added to a copy, which lets the same builder be compiled several times. The start state
    // is 0 because fstcompile takes the source state of the first line, and add begins every path
    // there.
    testkit::write_file(source, text_ + "0\n");
    const auto run = process::run_capture({BRELVO_FSTCOMPILE, source.string(), path.string()});
    ASSERT_TRUE(run.ok()) << run.error();
    ASSERT_TRUE(run->status.success()) << run->stderr_text;
  }

 private:
  std::string text_;
  int next_state_ = 1;
};

// A small stand-in for the real grammars: every byte but '"', '\' and '#'
// passes through as a char token, and a few numbers read as cardinals (or a
// fraction whose members the verbalizer wants in the other order).
void write_grammars(const fs::path& fsts) {
  struct Entry {
    std::string spoken, tagged, written;
  };
  const Entry entries[] = {
      {"一千二百", R"(cardinal { integer: "1200" })", "1200"},
      {"二十", R"(cardinal { integer: "20" })", "20"},
      {"十", R"(cardinal { integer: "10" })", "10"},
      {"三点五", R"(decimal { integer: "3" fractional: "5" })", "3.5"},
      {"三分之一", R"(fraction { denominator: "3" numerator: "1" })", "1/3"},
      // Misreadings the real grammars are known for.
      {"斤", R"(measure { value: "500g" })", "500g"},
      {"千米", R"(measure { value: "1000m" })", "1000m"},
      {",", R"(char { value: " " })", " "},
  };
  GrammarBuilder tagger;
  GrammarBuilder verbalizer;
  // The loop starts at 1 because label 0 means epsilon. The grammar works on bytes, so a Han
  // character that no entry covers passes as three char tokens, and its bytes come together again
  // in the output.
  for (int b = 1; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // A bare quote or backslash would upset the quoting inside a token. Leaving out '#' gives the
    // tests a byte that the tagger cannot read, which is how they provoke a failure.
    if (c == '"' || c == '\\' || c == '#') continue;
    const std::string token = fmt::format("char {{ value: \"{}\" }}", c);
    tagger.add(std::string(1, c), token + " ", 1.0);
    verbalizer.add(token, std::string(1, c), 0.0);
  }
  // The tagger ends each token with a blank. This rewrite removes the blanks between tokens, while
  // a real blank in the text survives inside its own char token.
  verbalizer.add(" ", "", 0.0);
  for (const Entry& e : entries) {
    // Entries win because the cheapest path is taken: 一千二百 costs 0.5 as one entry, but 12 × 1.0
    // when its twelve bytes pass one at a time. Even for the single byte ',' the entry is cheaper,
    // 0.5 against 1.0.
    tagger.add(e.spoken, e.tagged + " ", 0.5);
    // The verbalizer sees tokens after reordering, so its input is built with the same functions
    // the normaliser relies on. If it were written from the tagged text directly, a fraction with
    // its members in the other order would find no path.
    std::vector<wetext::Token> tokens = *wetext::parse_tokens(e.tagged);
    wetext::reorder_token(tokens[0]);
    verbalizer.add(wetext::format_tokens(tokens), e.written, 0.0);
  }
  // All three languages get the same pair of grammars, since a folder counts as complete only with
  // all six files.
  for (const char* lang : {"zh", "en", "ja"}) {
    fs::create_directories(fsts / lang / "itn");
    tagger.compile(fsts / lang / "itn" / "tagger.fst");
    verbalizer.compile(fsts / lang / "itn" / "verbalizer.fst");
  }
}

// Six empty grammar files: enough for the search, which only checks names.
void write_placeholder_dir(const fs::path& fsts, bool with_en_verbalizer = true) {
  for (const char* lang : {"zh", "en", "ja"}) {
    for (const char* file : {"tagger.fst", "verbalizer.fst"}) {
      if (!with_en_verbalizer && std::string_view(lang) == "en" && std::string_view(file) == "verbalizer.fst") {
        continue;
      }
      testkit::write_file(fsts / lang / "itn" / file, "");
    }
  }
}

std::vector<WordTimestamp> make_words(std::initializer_list<const char*> list) {
  return testkit::make_words(list, 0.8f);
}

// Each test gets its own folder and its own cell, so a folder stored by one test cannot answer the
// search of another.
class WithGrammars : public ::testing::Test {
 protected:
  void SetUp() override { write_grammars(dir_ / "fsts"); }
  fs::path fsts() const { return dir_ / "fsts"; }
  // With no executable folder given, the temporary folder is the only candidate, and grammars
  // installed elsewhere cannot slip in.
  FstSearchPlaces places() const { return {fsts(), std::nullopt}; }

  Result<std::vector<Segment>> run(std::vector<Segment> segments, std::string_view language) {
    return normalize_numbers(std::move(segments), language, cell_, places());
  }

  testkit::TempDir dir_;
  FstDirCell cell_;
};

TEST_F(WithGrammars, NormaliserTagsReordersAndVerbalizes) {
  wetext::Normalizer normalizer(fsts(), wetext::Language::kChinese);
  EXPECT_EQ(*normalizer.normalize("价格是一千二百元"), "价格是1200元");
  EXPECT_EQ(*normalizer.normalize("三分之一"), "1/3");  // members put in the verbalizer's order
  EXPECT_EQ(*normalizer.normalize(" 十 "), "10");       // outer white space cut
  // No path reads '#', so the whole text fails rather than losing one character.
  const auto failed = normalizer.normalize("a#b");
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("tagger finds no reading"), std::string::npos) << failed.error();
}

// Digits said one by one are a digit string, never a sum, in the text and
// in the words; the words keep the blanks around them.
TEST(BuiltGrammars, DigitRunsAreDigitStrings) {
  // This test does without the fixture, because the tiny grammars have no entry for a run of
  // single digits.
  FstDirCell cell;
  const FstSearchPlaces places{fs::path(BRELVO_NUMBER_GRAMMARS_DIR), std::nullopt};
  const auto run = [&](std::vector<Segment> segments, std::string_view language) {
    return normalize_numbers(std::move(segments), language, cell, places);
  };
  struct Case {
    const char* language;
    const char* text;
    const char* written;
  };
  const Case cases[] = {
      {"zh", "号码是一二三四", "号码是1234"},
      {"zh-TW", "号码是一二三四五", "号码是12345"},
      {"ja", "番号は一二三四です", "番号は1234です"},
      {"zh", "二零二四年", "2024年"},
      {"zh", "一千二百", "1200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<Segment> segments(1);
    segments[0].text = c.text;
    const auto r = run(segments, c.language);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)[0].text, c.written);
  }
  std::vector<Segment> segments(1);
  segments[0].text = "号码 一 二 三 四";
  segments[0].words = std::vector<WordTimestamp>{{" 号码", 0, 1, std::nullopt}, {" 一", 1, 2, std::nullopt},
                                                 {"二", 2, 3, std::nullopt},    {"三", 3, 4, std::nullopt},
                                                 {"四 ", 4, 5, std::nullopt}};
  const auto r = run(segments, "zh");
  ASSERT_TRUE(r.ok()) << r.error();
  // The four digit words become one, which together with 号码 leaves two. The blank before 一 and the
  // one after 四 move to the merged word.
  ASSERT_EQ(r->front().words->size(), 2u);
  EXPECT_EQ((*r->front().words)[1].word, " 1234 ");
}

TEST_F(WithGrammars, DamagedGrammarIsAnErrorNotACrash) {
  testkit::write_file(fsts() / "ja" / "itn" / "tagger.fst", "not a grammar");
  // The constructor reports no status, so a damaged file comes to light as the error of the first
  // normalize call.
  wetext::Normalizer normalizer(fsts(), wetext::Language::kJapanese);
  const auto r = normalizer.normalize("二十");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("cannot read grammar"), std::string::npos) << r.error();
}

TEST(TokenParser, ParsesFormatsAndRejects) {
  // The members are given out of order on purpose, and the escaped quote has to survive both
  // parsing and formatting.
  const auto tokens = wetext::parse_tokens(R"( date { day: "5" year: "2024" month: "3" } char { value: "\"" } )");
  ASSERT_TRUE(tokens.ok()) << tokens.error();
  ASSERT_EQ(tokens->size(), 2u);
  auto date = (*tokens)[0];
  wetext::reorder_token(date);
  EXPECT_EQ(wetext::format_tokens({date, (*tokens)[1]}),
            R"(date { year: "2024" month: "3" day: "5" } char { value: "\"" })");
  // Each string breaks one rule of the token form: no braces, no colon after the key, an unclosed
  // value, no token name, no closing brace.
  for (const char* bad :
       {"cardinal", "cardinal { integer \"1\" }", "cardinal { integer: \"1 }", "{ }", "cardinal { integer: \"1\""}) {
    EXPECT_FALSE(wetext::parse_tokens(bad).ok()) << bad;
  }
}

TEST_F(WithGrammars, ChineseTextKeepsProtectedPhrasesAndOuterWhiteSpace) {
  std::vector<Segment> segments(4);
  // The test grammar reads 十 as 10 wherever it stands, so without protection this would come out
  // as 10分重要. The price in the same sentence shows that protection covers the phrase and not the
  // whole text.
  segments[0].text = "这个十分重要，价格是一千二百元";
  segments[1].text = "来了十几个人";
  // The normaliser itself cuts outer blanks, so for Chinese they have to be put back around its
  // result.
  segments[2].text = "  一千二百 ";
  segments[3].text = "";
  const auto r = run(segments, " ZH-CN ");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)[0].text, "这个十分重要，价格是1200元");
  EXPECT_EQ((*r)[1].text, "来了十几个人");
  EXPECT_EQ((*r)[2].text, "  1200 ");
  EXPECT_EQ((*r)[3].text, "");
}

TEST_F(WithGrammars, ChineseNumbersInDigitsKeepTheirUnitsAndCommas) {
  std::vector<Segment> segments(1);
  // The tiny grammar would make 500g of 斤, 1000m of 千米 and a blank of each comma. Beside digits
  // they are kept, so 5斤 and 1,000 survive, while the comma between 元 and 一千二百 does turn into a
  // blank.
  segments[0].text = "重5斤，跑了5千米，花了1,000元,一千二百";
  // 千米 is a separate word here, so keeping it takes a look at the word before it, the digit 5.
  segments[0].words = make_words({"5", "千米", "一千二百"});
  const auto r = run(segments, "zh");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)[0].text, "重5斤，跑了5千米，花了1,000元 1200");
  EXPECT_EQ(texts(*(*r)[0].words), (std::vector<std::string>{"5", "千米", "1200"}));
}

TEST_F(WithGrammars, ProcessWideCallFindsTheGrammarsThroughTheEnvironment) {
  // The only test that touches the process-wide folder cell.
  testkit::ScopedEnv env("WETEXT_FSTS_DIR", fsts().c_str());
  std::vector<Segment> segments(1);
  segments[0].text = "一千二百";
  // This overload takes its folder from the environment and stores it in the process-wide cell.
  // The cell keeps its first value, so a second test in the same process would get this temporary
  // folder whatever it set.
  const auto r = normalize_numbers(segments, "zh");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)[0].text, "1200");
  EXPECT_EQ(process_fst_dir().get(), fsts());
}

TEST_F(WithGrammars, JapaneseTextLosesOuterWhiteSpaceAndHasNoProtections) {
  std::vector<Segment> segments(1);
  // The Chinese tests keep 十几 as a phrase. Here only 十 is rewritten, in the text and in the words
  // alike.
  segments[0].text = "  十几 ";
  segments[0].words = make_words({"十", "几"});
  const auto r = run(segments, "ja");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)[0].text, "10几");
  EXPECT_EQ(texts(*(*r)[0].words), (std::vector<std::string>{"10", "几"}));
}

TEST_F(WithGrammars, ChineseWordRuns) {
  std::vector<Segment> segments(4);
  // The three words match the entry 三点五 only when joined. The merged word runs from the start of 三
  // to the end of 五 at 2.5 and carries no confidence.
  segments[0].words = make_words({"三", "点", "五", "米"});
  segments[1].words = make_words({"二十", "到"});
  // The protected phrase is split over two words, so protection has to look at the joined run and
  // not at each word alone.
  segments[2].words = make_words({"十", "几", "个"});
  segments[3].words = make_words({"十分", "重要"});
  const auto r = run(segments, "zh");
  ASSERT_TRUE(r.ok()) << r.error();
  const auto& first = *(*r)[0].words;
  ASSERT_EQ(texts(first), (std::vector<std::string>{"3.5", "米"}));
  EXPECT_DOUBLE_EQ(first[0].start, 0.0);
  EXPECT_DOUBLE_EQ(first[0].end, 2.5);
  EXPECT_FALSE(first[0].confidence.has_value());
  EXPECT_EQ(texts(*(*r)[1].words), (std::vector<std::string>{"20", "到"}));
  EXPECT_EQ(texts(*(*r)[2].words), (std::vector<std::string>{"十", "几", "个"}));
  EXPECT_EQ(texts(*(*r)[3].words), (std::vector<std::string>{"十分", "重要"}));
}

TEST_F(WithGrammars, NormaliserFailureEndsTheCall) {
  std::vector<Segment> segments(2);
  segments[0].text = "一千二百";
  segments[1].text = "坏#字三个";  // read: a number stands beside it
  // One unreadable segment fails the whole call. The first segment could be converted, but no
  // partial result is returned.
  const auto r = run(segments, "zh");
  ASSERT_FALSE(r.ok());
  // rfind with position 0 tests for a prefix, which leaves the detail after it free to change.
  EXPECT_EQ(r.error().rfind("WeText 数字标准化失败: ", 0), 0u) << r.error();
}

TEST_F(WithGrammars, EnglishUsesItsOwnRulesAndMergesDecimals) {
  std::vector<Segment> segments(1);
  segments[0].text = "twenty five percent";
  // Two routes to a decimal meet here: "three point five" is a run of number words, while "1",
  // ".", "5" are digits split by the recogniser and joined by merge_split_decimal_words.
  segments[0].words = make_words({"three", "point", "five", "and", "1", ".", "5"});
  const auto r = run(segments, "English");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)[0].text, "25%");
  EXPECT_EQ(texts(*(*r)[0].words), (std::vector<std::string>{"3.5", "and", "1.5"}));
}

TEST_F(WithGrammars, ReportsChangedSegmentsOnStandardError) {
  std::vector<Segment> segments(2);
  segments[0].text = "一千二百";
  segments[1].text = "没有数字";
  ::testing::internal::CaptureStderr();
  const auto r = run(segments, "zh");
  // The capture is ended before the first assertion that can leave the test, so standard error is
  // restored on every path.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NE(err.find("[WeText] 开始数字标准化: language=zh, segments=2, fsts=" + fsts().string() + "\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[WeText] segment #0 已转换: \"一千二百\" -> \"1200\"\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("segment #1"), std::string::npos) << err;
  // The text stops at "elapsed=" because the time differs from run to run. The segments have no
  // words, hence changed_words=0.
  EXPECT_NE(err.find("[WeText] 数字标准化完成: changed_segments=1, changed_words=0, elapsed="), std::string::npos)
      << err;
}

TEST(ChangeNumberByWetext, UnsupportedLanguageIsLeftAloneWithoutAnyGrammar) {
  std::vector<Segment> segments(1);
  segments[0].text = "一千二百";
  FstDirCell cell;
  ::testing::internal::CaptureStderr();
  // The empty places would make any folder search fail, so success shows that the language is
  // judged first.
  const auto r = normalize_numbers(segments, "auto", cell, {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].text, "一千二百");
  // Comparing the whole output, not a part of it, also proves that no start or finish line was
  // logged.
  EXPECT_EQ(err, "[WeText] 跳过数字标准化: 不支持的语言 auto\n");
  EXPECT_TRUE(normalize_numbers(segments, "", cell, {}).ok());
}

TEST(ChangeNumberByWetext, EnglishNeedsACompleteGrammarDirectoryToo) {
  testkit::TempDir dir;
  std::vector<Segment> segments(1);
  segments[0].text = "twenty five";
  FstDirCell cell;
  // Neither place holds any grammar. The call still fails for English, although its text is
  // converted by word rules, because the folder is looked for before any segment is handled.
  const auto r = normalize_numbers(segments, "en", cell, {dir / "nothing", dir.path()});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "找不到完整的 WeText FST 资源目录 resources/fsts");
  EXPECT_FALSE(cell.get().has_value());  // a failed search stores nothing
}

TEST(LanguageClasses, Table) {
  using wetext::Language;
  // Blanks around the name and letter case do not matter, '_' and '-' are alike, and a region or
  // script suffix keeps the class of its language. Names written in Chinese are accepted too. A
  // language without grammars gives nullopt, not an error.
  const std::pair<const char*, std::optional<Language>> cases[] = {
      {"zh", Language::kChinese},        {" ZH-CN ", Language::kChinese}, {"zh-TW", Language::kChinese},
      {"中文", Language::kChinese},      {"国语", Language::kChinese},    {"Chinese", Language::kChinese},
      {"普通话", Language::kChinese},    {"en", Language::kEnglish},      {"EN-us", Language::kEnglish},
      {"en-gb", Language::kEnglish},     {"英文", Language::kEnglish},    {"英语", Language::kEnglish},
      {"english", Language::kEnglish},   {"ja", Language::kJapanese},     {"JP", Language::kJapanese},
      {"ja-jp", Language::kJapanese},    {"日文", Language::kJapanese},   {"日语", Language::kJapanese},
      {"Japanese", Language::kJapanese}, {"auto", std::nullopt},          {"", std::nullopt},
      {"zh_cn", Language::kChinese},     {"zh-Hant-TW", Language::kChinese}, {"en_GB", Language::kEnglish},
      {"ko", std::nullopt},              {"de", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(classify_language(in), out) << in;
}

TEST(FstSearch, CandidatesAreTriedInOrder) {
  testkit::TempDir root;
  const fs::path exe = root / "app" / "bin";
  const fs::path env = root / "env-fsts";
  // The environment folder comes first, then folders beside the executable, then the Resources
  // folder one level up, as a macOS application bundle lays it out.
  const std::vector<fs::path> expected = {env, exe / "resources" / "fsts", exe / "fsts",
                                          root / "app" / "Resources" / "fsts",
                                          root / "app" / "Resources" / "resources" / "fsts"};
  EXPECT_EQ(fst_dir_candidates({env, exe}), expected);
  // No places give an empty list, which the search then reports as a folder not found.
  EXPECT_EQ(fst_dir_candidates({std::nullopt, std::nullopt}), std::vector<fs::path>{});

  // Fill the candidates from the last to the first; each search must pick
  // the earliest complete one.
  for (size_t i = expected.size(); i-- > 0;) {
    write_placeholder_dir(expected[i]);
    // A cell kept from the round before would answer with the folder stored then, and the order
    // would go untested.
    FstDirCell cell;
    const auto found = find_fst_dir(cell, {env, exe});
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(*found, expected[i]);
    EXPECT_EQ(cell.get(), expected[i]);
  }
}

TEST(FstSearch, IncompleteEnvironmentFolderIsPassedOver) {
  testkit::TempDir root;
  const fs::path exe = root / "bin";
  // The environment folder has priority, but one missing file is enough to pass it over in favour
  // of the next complete candidate.
  write_placeholder_dir(root / "env", /*with_en_verbalizer=*/false);
  write_placeholder_dir(exe / "fsts");
  FstDirCell cell;
  EXPECT_EQ(*find_fst_dir(cell, {root / "env", exe}), exe / "fsts");
}

TEST(FstSearch, TheFirstStoredDirectoryStays) {
  testkit::TempDir root;
  write_placeholder_dir(root / "a");
  write_placeholder_dir(root / "b");
  FstDirCell cell;
  EXPECT_EQ(*find_fst_dir(cell, {root / "a", std::nullopt}), root / "a");
  // A filled cell answers at once, so the new places have no effect, complete as they are.
  EXPECT_EQ(*find_fst_dir(cell, {root / "b", std::nullopt}), root / "a");
  // set_once returns the value that is stored, not the one offered, so a caller learns which
  // folder is in force.
  EXPECT_EQ(cell.set_once(root / "b"), root / "a");
}

TEST(FstSearch, EnvironmentVariableFeedsTheSearch) {
  // The folder does not exist: reading the search places only picks up the variable, and checking
  // is left to the search.
  testkit::ScopedEnv env("WETEXT_FSTS_DIR", "/some/where");
  EXPECT_EQ(current_fst_search_places().env_dir, fs::path("/some/where"));
  EXPECT_TRUE(current_fst_search_places().exe_dir.has_value());
}

TEST(ValidateFstDir, NamesTheFirstMissingFile) {
  testkit::TempDir root;
  // Files are checked in a fixed order, and the message names the first one missing with its full
  // path. In an empty folder that is the Chinese tagger.
  EXPECT_EQ(validate_wetext_fst_dir(root.path()).error(),
            "缺少 WeText FST 文件: " + (root.path() / "zh" / "itn" / "tagger.fst").string());
  write_placeholder_dir(root.path(), /*with_en_verbalizer=*/false);
  EXPECT_EQ(validate_wetext_fst_dir(root.path()).error(),
            "缺少 WeText FST 文件: " + (root.path() / "en" / "itn" / "verbalizer.fst").string());
  // A folder in place of a file does not count.
  fs::create_directories(root.path() / "en" / "itn" / "verbalizer.fst");
  EXPECT_FALSE(validate_wetext_fst_dir(root.path()).ok());
  // The folder has to go first, since a file cannot be written under a name that a folder holds.
  fs::remove(root.path() / "en" / "itn" / "verbalizer.fst");
  testkit::write_file(root.path() / "en" / "itn" / "verbalizer.fst", "");
  EXPECT_TRUE(validate_wetext_fst_dir(root.path()).ok());
}

TEST(InitFstResources, ResolvesChecksAndStores) {
  testkit::TempDir root;
  FstDirCell cell;
  // The argument is the root that holds resources/fsts, not the grammar folder itself. A missing
  // folder and a missing file give different errors, where find_fst_dir simply moves on to its
  // next candidate.
  EXPECT_EQ(init_wetext_fst_resources(cell, root.path()).error(), "找不到 WeText FST 资源目录 resources/fsts");
  write_placeholder_dir(root / "resources" / "fsts", /*with_en_verbalizer=*/false);
  EXPECT_EQ(init_wetext_fst_resources(cell, root.path()).error(),
            "缺少 WeText FST 文件: " + (root / "resources" / "fsts" / "en" / "itn" / "verbalizer.fst").string());
  // A failed start stores nothing, so the same cell can be filled once the folder is complete.
  EXPECT_FALSE(cell.get().has_value());
  testkit::write_file(root / "resources" / "fsts" / "en" / "itn" / "verbalizer.fst", "");
  ASSERT_TRUE(init_wetext_fst_resources(cell, root.path()).ok());
  EXPECT_EQ(cell.get(), root / "resources" / "fsts");
}

TEST(MergeSplitDecimalWords, Table) {
  struct Case {
    std::vector<WordTimestamp> in;
    std::vector<std::string> out;
  };
  // The point may be a word of its own or cling to either number. Both sides need digits, so "a",
  // ".", "5" stays apart. Only blanks at the ends of a word are cut, which is why ". 5" keeps its
  // inner blank and gives "1. 5".
  const Case cases[] = {
      {make_words({"3", ".", "5"}), {"3.5"}},
      {make_words({"1.", "2"}), {"1.2"}},
      {make_words({"1", ".5"}), {"1.5"}},
      {make_words({"1", ". 5"}), {"1. 5"}},
      {make_words({"a", ".", "5"}), {"a", ".", "5"}},
      {make_words({"3", "."}), {"3", "."}},
      {make_words({".", "5"}), {".", "5"}},
      {make_words({"v1.", "x"}), {"v1.", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(merge_split_decimal_words(c.in)), c.out);

  std::vector<WordTimestamp> split = {{"3 ", 1.0, 1.2, std::nullopt}, {".", 1.2, 1.3, 0.5f}, {" 5", 1.3, 1.6, 0.7f}};
  const auto merged = merge_split_decimal_words(split);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].word, "3.5");
  EXPECT_EQ(merged[0].confidence, 0.5f);  // the first word had none
  EXPECT_DOUBLE_EQ(merged[0].start, 1.0);
  EXPECT_DOUBLE_EQ(merged[0].end, 1.6);
  // An end before the first word's start is raised to that start.
  const auto odd = merge_split_decimal_words({{"1.", 2.0, 2.1, 0.9f}, {"2", 0.5, 1.0, 0.1f}});
  EXPECT_DOUBLE_EQ(odd[0].end, 2.0);
  // The first confidence present is taken, not the lowest: 0.9 stays although the second word has
  // 0.1.
  EXPECT_EQ(odd[0].confidence, 0.9f);
}

}  // namespace
}  // namespace brelvo::numbers
