// The vision-language model of the embedding library on tiny model files
// written by the tests: the hybrid language model and the vision encoder
// with its projector against the numpy pass of lfm2_reference.py, decoding
// steered by a table of grammars (each reply checked by Python's own regular
// expressions), grammars that do not read, and the C interface's refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/shot_comprehend/shot_comprehend.hpp"
#include "embed_fixture.hpp"
#include "orvikembed.h"
#include "grammar.h"
#include "vl_model.h"

namespace {

namespace fs = std::filesystem;
using embed_test::TempDir;

// Reads raw floats in the machine's own byte order until a read comes up short, so a trailing
// partial value is dropped. A file that cannot be opened gives an empty vector, which the callers'
// size checks then catch.
std::vector<float> read_floats(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<float> v;
  float x;
  while (in.read(reinterpret_cast<char*>(&x), sizeof x)) v.push_back(x);
  return v;
}

// Runs the numpy script and reads back the file it wrote. The arguments go through a shell, so
// callers put single quotes around the paths inside args themselves. A non-zero exit gives an
// empty vector, which keeps output left by an earlier run under the same name from being compared.
std::vector<float> reference(const std::string& args, const fs::path& out) {
  const std::string cmd =
      "/usr/bin/python3 '" EMBED_TEST_DIR "/lfm2_reference.py' " + args + " '" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  return read_floats(out);
}

// Tightly packed pixels of three bytes each, w * 3 bytes to a row. The C++ standard fixes the
// sequence of mt19937, so one seed gives the same image on every platform.
std::vector<uint8_t> pixels(int32_t w, int32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  for (auto& p : px) p = static_cast<uint8_t>(rng() & 0xFF);
  return px;
}

// googletest builds a new fixture for each test, so each one starts with its own folder and newly
// written model files. A fatal failure in SetUp keeps the test body from running on files that
// were not written.
class VlLibrary : public testing::Test {
 protected:
  void SetUp() override {
    // The reference is exact: the cache keeps full precision.
    setenv("ORVIKASR_KV_QUANT", "f32", 1);
    lm_ = dir_.path / "lm.gguf";
    mmproj_ = dir_.path / "mmproj.gguf";
    ASSERT_TRUE(embed_test::lfm2_model().write(lm_));
    ASSERT_TRUE(embed_test::siglip_projector_model().write(mmproj_));
  }
  // Removes the variable rather than putting an earlier value back, so later tests in the same
  // process run with the library's default cache precision.
  void TearDown() override { unsetenv("ORVIKASR_KV_QUANT"); }

  TempDir dir_;
  fs::path lm_, mmproj_;
};

struct LayerTable {
  const char* name;
  // One entry per layer: 0 makes a convolution layer, a positive number an attention layer with
  // that many key/value heads.
  std::vector<int32_t> kinds;
};

// Checks that splitting a sequence between the prefill and single steps does not change the
// logits. The numpy pass gives the expected values for all positions at once, and the library has
// to reach the same numbers from its carried state, for each mix of layers.
TEST_F(VlLibrary, LanguageModelLogitsMatchTheNumpyPassAfterPrefillAndEachStep) {
  const std::vector<LayerTable> tables{
      {"hybrid", {0, 2, 0, 2}}, {"convolutions only", {0, 0}}, {"attention only", {4, 4}},
      {"one key/value head", {1, 0, 1}}};
  const std::vector<int32_t> ids{261, 104, 101, 108, 108, 111, 32, 228, 184, 173, 268};
  for (const auto& t : tables) {
    SCOPED_TRACE(t.name);
    const fs::path path = dir_.path / "table.gguf";
    // Each table overwrites the same file before the library and the script read it, so both see
    // the same layers and weights.
    ASSERT_TRUE(embed_test::lfm2_model(t.kinds, 77).write(path));
    auto m = orvikembed::VlModel::load(path.c_str(), mmproj_.c_str(), 1);
    ASSERT_NE(m, nullptr) << orvikembed_last_error();
    std::string list;
    // Joins the ids with commas and no spaces, so that the shell hands them to the script as one
    // argument.
    for (size_t i = 0; i < ids.size(); ++i) list += (i ? "," : "") + std::to_string(ids[i]);
    const std::vector<float> want = reference("'" + path.string() + "' lm " + list, dir_.path / "lm.out");
    const auto v = static_cast<size_t>(m->vocab_size());
    // The reference is one flat array with a row of v logits per position, 11 rows for these ids.
    // The check also stops here when the script failed and returned nothing, before the loops
    // index into it.
    ASSERT_EQ(want.size(), ids.size() * v);
    // Prefill of 4, then one id at a time: the convolution states and the
    // cache carry the earlier positions.
    for (size_t prefill : {size_t{4}, size_t{1}, ids.size()}) {
      std::vector<std::vector<float>> got;
      ASSERT_TRUE(m->logits(ids, prefill, got)) << orvikembed_last_error();
      // The prefill gives one row, for its last position, and each remaining id gives one more.
      // With 11 ids a prefill of 4 gives 8 rows, a prefill of 1 gives 11, and a prefill of all 11
      // gives just one.
      ASSERT_EQ(got.size(), ids.size() - prefill + 1);
      for (size_t r = 0; r < got.size(); ++r) {
        // Row 0 belongs to the last prefilled position. With a prefill of 4, row 0 is position 3
        // and row 7 is position 10, the last of the 11.
        const size_t pos = prefill - 1 + r;
        ASSERT_EQ(got[r].size(), v);
        for (size_t j = 0; j < v; ++j) {
          // An assertion rather than an expectation: one wrong state would spoil the values after
          // it too, and the first difference with its position says the most.
          ASSERT_NEAR(got[r][j], want[pos * v + j], 1e-4) << "position " << pos << " token " << j;
        }
      }
    }
  }
}

TEST_F(VlLibrary, VisionRowsMatchTheNumpyPass) {
  auto m = orvikembed::VlModel::load(lm_.c_str(), mmproj_.c_str(), 2);
  ASSERT_NE(m, nullptr) << orvikembed_last_error();
  // Wider than tall: scaled to nothing, centre-cropped to 28 × 28; the rows
  // are read with a stride larger than the pixels.
  for (const auto& [w, h] : std::vector<std::pair<int32_t, int32_t>>{{28, 28}, {35, 28}, {28, 40}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    // The seed differs for each size, for example 35 * 100 + 28 = 3528, so no two rounds use the
    // same pixel sequence.
    const std::vector<uint8_t> px = pixels(w, h, static_cast<uint32_t>(w * 100 + h));
    const fs::path raw = dir_.path / "px.raw";
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before the script opens it.
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(px.data()), static_cast<std::streamsize>(px.size()));
    const std::vector<float> want = reference("'" + mmproj_.string() + "' vision '" + raw.string() + "' " +
                                                  std::to_string(w) + " " + std::to_string(h),
                                              dir_.path / "v.out");
    // Five bytes beyond the pixels of a row: 89 instead of 84 for a width of 28. Code that took w
    // * 3 as the row length would drift by five bytes per row and read the 0xEE filler as pixels.
    const int32_t stride = w * 3 + 5;
    std::vector<uint8_t> padded(static_cast<size_t>(stride) * h, 0xEE);
    for (int32_t y = 0; y < h; ++y) {
      // Moves row y from offset y * w * 3 in the packed image to y * stride in the padded one. The
      // script gets the packed file and the library the padded buffer, so both see the same
      // picture.
      std::copy_n(px.begin() + static_cast<ptrdiff_t>(y) * w * 3, w * 3, padded.begin() + static_cast<ptrdiff_t>(y) * stride);
    }
    std::vector<float> got;
    ASSERT_TRUE(m->encode_frame({padded.data(), w, h, stride}, got)) << orvikembed_last_error();
    // Each of the three sizes ends as a 28 × 28 crop and so gives the same four rows. Their 32
    // values match the width of the language model, which takes them in as if they were token
    // embeddings.
    ASSERT_EQ(got.size(), 4u * 32u);
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4) << i;
  }
}

// Owns one context of the C interface for a scope. A failed init leaves p null, so tests assert on
// p first; the destructor needs no check, since the free function accepts null.
struct Vl {
  orvikembed_lfm25vl* p;
  Vl(const fs::path& lm, const fs::path& mm) : p(orvikembed_lfm25vl_init(lm.c_str(), mm.c_str(), 1)) {}
  ~Vl() { orvikembed_lfm25vl_free(p); }
};

// Pattern and text travel through files, because their quotes, backslashes and line breaks would
// not survive the shell. fullmatch demands the whole text, so a reply that is only the beginning
// of a valid one fails. Any non-zero exit counts as no match, including a Python error over text
// that is not UTF-8.
bool python_fullmatch(const std::string& pattern, const std::string& text, const fs::path& dir) {
  const fs::path pat = dir / "pattern.txt", txt = dir / "text.txt";
  std::ofstream(pat, std::ios::binary) << pattern;
  std::ofstream(txt, std::ios::binary) << text;
  const std::string cmd = "/usr/bin/python3 -c \"import re,sys; p=open(sys.argv[1],encoding='utf-8').read(); "
                          "t=open(sys.argv[2],encoding='utf-8').read(); sys.exit(0 if re.fullmatch(p, t, re.S) else 1)\" '" +
                          pat.string() + "' '" + txt.string() + "'";
  return std::system(cmd.c_str()) == 0;
}

// The language of the shot grammar written a second time as a regular expression. It does not read
// the grammar, so a change to the grammar's keys, labels or length limits has to be repeated here.
std::string shot_grammar_pattern() {
  const std::string w = R"([ \t\n\r]{0,16})";
  const std::string c = R"((?:[^"\\\x7f\x00-\x1f]|\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4})))";
  // str(12) gives a quoted text of at most 12 such characters followed by optional white space.
  // Each token brings its own trailing white space, so the pieces below can simply be joined.
  auto str = [&](int n) { return "\"" + c + "{0," + std::to_string(n) + "}\"" + w; };
  const std::string scenes =
      "(?:\"office\"|\"meeting_room\"|\"living_room\"|\"bedroom\"|\"kitchen\"|\"restaurant\"|\"cafe\"|\"street\"|"
      "\"road\"|\"beach\"|\"forest\"|\"mountain\"|\"studio\"|\"stage\"|\"classroom\"|\"shop\"|\"factory\"|"
      "\"vehicle\"|\"airport\"|\"station\"|\"hospital\"|\"sports_field\"|\"unknown\")" + w;
  const std::string sizes =
      "(?:\"extreme_wide\"|\"wide\"|\"full\"|\"medium\"|\"medium_close_up\"|\"close_up\"|\"extreme_close_up\"|"
      "\"unknown\")" + w;
  auto key = [&](const char* k) { return std::string("\"") + k + "\"" + w + ":" + w; };
  // The keys come in one fixed order and each exactly once. White space may follow the closing
  // brace but not precede the opening one.
  return "\\{" + w + key("summary") + str(50) + "," + w + key("scene") + scenes + "," + w + key("primary_action") +
         str(12) + "," + w + key("shot_size") + sizes + "," + w + key("ocr_text") + str(50) + "\\}" + w;
}

// Lets the tiny model write freely within each grammar and has Python judge the result. The token
// limit of 700 has to cover the longest reply, since a reply cut short would not match in full.
TEST_F(VlLibrary, DecodingUnderAGrammarOnlyWritesWhatTheGrammarAccepts) {
  struct Case {
    const char* name;
    std::string grammar;
    // Has to describe the same texts as the grammar; a narrower pattern would fail on replies that
    // are correct.
    std::string pattern;
  };
  const std::vector<Case> cases{
      {"alternatives", R"(root ::= "yes" | "no")", "(?:yes|no)"},
      {"class and bounded repeat", "root ::= [a-c]{2,4} \"!\"", "[a-c]{2,4}!"},
      {"object with a number", "root ::= \"{\" ws \"\\\"k\\\"\" ws \":\" ws num ws \"}\"\nnum ::= \"-\"? [0-9]{1,3}\nws ::= [ ]{0,2}",
       R"(\{ {0,2}"k" {0,2}: {0,2}-?[0-9]{1,3} {0,2}\})"},
      {"multi-byte characters", "root ::= (\"中\" | \"文字\"){1,3} \".\"", "(?:中|文字){1,3}\\."},
      {"negated class and an escape", "root ::= \"<\" [^<>\\x00-\\x1F]{1,5} \">\\n\"\n# a comment\n",
       "<[^<>\\x00-\\x1f]{1,5}>\\n"},
      {"rule on the next line", "root ::= a\n  | b\na ::= \"A\" b?\nb ::= \"B\"", "(?:AB?|B)"},
      {"the shot grammar", std::string(brelvo::shot_comprehend::shot_json_grammar()), shot_grammar_pattern()},
  };
  Vl vl(lm_, mmproj_);
  ASSERT_NE(vl.p, nullptr) << orvikembed_last_error();
  const std::vector<uint8_t> px = pixels(28, 28, 5);
  // The frame only points into px, so the pixels have to outlive the calls. 84 is 28 * 3, rows
  // without padding.
  const orvikembed_frame frame{px.data(), 28, 28, 84, 3};
  // One context serves all the cases, so state kept from one grammar into the next call would show
  // up as a mismatch.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* reply = orvikembed_lfm25vl_describe_frames(vl.p, &frame, 1, "summary: 'x'\n", c.grammar.c_str(), 700);
    ASSERT_NE(reply, nullptr) << orvikembed_lfm25vl_last_error(vl.p);
    EXPECT_TRUE(python_fullmatch(c.pattern, reply, dir_.path)) << "reply: " << reply;
  }
}

// Texts a grammar takes whole, takes as a beginning only, or refuses.
TEST(Grammar, TheMatcherFollowsTextsThroughRepetitionsGroupsAndClasses) {
  struct Case {
    std::string grammar, text;
    // kPrefix means that each character was accepted but the text cannot end there, as with "[1,"
    // where an item has to follow the comma.
    enum { kWhole, kPrefix, kRefused } want;
  };
  const std::string json_like = "root ::= \"[\" ws (item (\",\" ws item)*)? \"]\"\nitem ::= [0-9]+ ws\nws ::= [ ]*";
  // The cases with "ab" and "a" need both alternatives kept open after the first character,
  // because only the next one decides between them. In the x x cases either x may be empty, so the
  // empty text is whole and a third q has nowhere to go. {2,} repeats the whole literal, so a
  // single "中A" is only a beginning.
  const std::vector<Case> cases{
      {json_like, "[]", Case::kWhole},
      {json_like, "[1, 22 ,3]", Case::kWhole},
      {json_like, "[1,", Case::kPrefix},
      {json_like, "[,1]", Case::kRefused},
      {json_like, "[1]]", Case::kRefused},
      {"root ::= \"a\"+ \"b\"?", "aaab", Case::kWhole},
      {"root ::= \"a\"+ \"b\"?", "b", Case::kRefused},
      {"root ::= [^a-c\\]]{2}", "xy", Case::kWhole},
      {"root ::= [^a-c\\]]{2}", "x]", Case::kRefused},
      {"root ::= \"\\u4e2d\\x41\"{2,}", "中A中A中A", Case::kWhole},
      {"root ::= \"\\u4e2d\\x41\"{2,}", "中A", Case::kPrefix},
      {"root ::= (\"ab\" | \"a\") \"c\"", "ac", Case::kWhole},
      {"root ::= (\"ab\" | \"a\") \"c\"", "abc", Case::kWhole},
      {"root ::= x x\nx ::= \"\" | \"q\"", "", Case::kWhole},
      {"root ::= x x\nx ::= \"\" | \"q\"", "qqq", Case::kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grammar + " / " + c.text);
    std::string why;
    auto g = orvikembed::Grammar::parse(c.grammar, why);
    ASSERT_NE(g, nullptr) << why;
    orvikembed::Matcher m(*g);
    // An empty text is not passed to the matcher and counts as taken, which leaves complete() to
    // say whether the grammar accepts nothing at all.
    const bool taken = c.text.empty() || m.accept_text(c.text);
    // Together the two checks tell the three outcomes apart: whole is taken and complete, a prefix
    // is taken but not complete, refused is not taken.
    EXPECT_EQ(taken && m.complete(), c.want == Case::kWhole);
    EXPECT_EQ(taken, c.want != Case::kRefused);
  }
}

TEST_F(VlLibrary, AGrammarThatDoesNotReadIsRefusedWithItsReasonBeforeDecoding) {
  // Each reason is a fragment of the message, enough to show that the intended check fired. In the
  // second left-recursive case x may start with nothing, so root reaches itself without consuming
  // a character. The last grammar holds the byte 0xFF, which does not occur in UTF-8.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"root ::= foo", "undefined rule 'foo'"},
      {"item ::= \"a\"", "the grammar has no root rule"},
      {"root ::= \"abc", "unterminated literal"},
      {"root ::= [a-", "unterminated character class"},
      {"root ::= root \"a\"", "rule 'root' is left-recursive"},
      {"root ::= x\nx ::= \"\"? root", "left-recursive"},
      {"root ::= \"a\"{3,1}", "maximum is below its minimum"},
      {"root ::= \"a\"{99999}", "a repetition count above"},
      {"root ::= \"\\q\"", "unknown escape \\q"},
      {"root ::= (\"a\"", "expected )"},
      {"root ::= \"a\"\nroot ::= \"b\"", "rule 'root' is defined twice"},
      {"root = \"a\"", "expected ::="},
      {"root ::= [z-a]", "an empty character range"},
      {"root ::= \"\\xZZ\"", "hexadecimal digits"},
      {std::string("root ::= \"\xff\""), "not valid UTF-8"},
  };
  Vl vl(lm_, mmproj_);
  ASSERT_NE(vl.p, nullptr);
  const std::vector<uint8_t> px = pixels(28, 28, 6);
  const orvikembed_frame frame{px.data(), 28, 28, 84, 3};
  for (const auto& [grammar, reason] : cases) {
    SCOPED_TRACE(grammar);
    EXPECT_EQ(orvikembed_lfm25vl_describe_frames(vl.p, &frame, 1, "a: 'b'\n", grammar.c_str(), 8), nullptr);
    const char* e = orvikembed_lfm25vl_last_error(vl.p);
    ASSERT_NE(e, nullptr);
    // rfind with position 0 can match only at the start, so this is a test for the prefix.
    EXPECT_EQ(std::string(e).rfind("invalid grammar: ", 0), 0u) << e;
    EXPECT_NE(std::string(e).find(reason), std::string::npos) << e;
  }
  // A grammar that reads but keeps too many parses open stops the decoding
  // with a message instead of growing without bound.
  EXPECT_EQ(orvikembed_lfm25vl_describe_frames(vl.p, &frame, 1, "a: 'b'\n", "root ::= (((\"\" | \"a\"){0,20}){0,20}){0,20}", 8),
            nullptr);
  // Checked before the next line builds a std::string from the pointer, which must not be null.
  ASSERT_NE(orvikembed_lfm25vl_last_error(vl.p), nullptr);
  EXPECT_NE(std::string(orvikembed_lfm25vl_last_error(vl.p)).find("too ambiguous"), std::string::npos)
      << orvikembed_lfm25vl_last_error(vl.p);
  // A blank grammar is none; the context stays usable after the failures.
  const char* reply = orvikembed_lfm25vl_describe_frames(vl.p, &frame, 1, "a: 'b'\n", " \n\t", 4);
  EXPECT_NE(reply, nullptr) << orvikembed_lfm25vl_last_error(vl.p);
  // A call that succeeds clears the error of the one before it, so a null text here means that
  // nothing failed since.
  EXPECT_EQ(orvikembed_lfm25vl_last_error(vl.p), nullptr);
}

TEST_F(VlLibrary, TheInterfaceRefusesBadCallsAndFilesWithAText) {
  Vl vl(lm_, mmproj_);
  ASSERT_NE(vl.p, nullptr);
  const std::vector<uint8_t> px = pixels(28, 28, 7);
  const orvikembed_frame ok{px.data(), 28, 28, 84, 3};
  // One more than the limit of 64. The copies all point to the same pixels.
  std::vector<orvikembed_frame> many(65, ok);
  struct Call {
    const char* name;
    const orvikembed_frame* frames;
    int32_t count;
    const char* schema;
    int32_t max_tokens;
    const char* reason;
  };
  const orvikembed_frame four{px.data(), 28, 28, 84, 4};
  const orvikembed_frame narrow{px.data(), 28, 28, 40, 3};
  const orvikembed_frame empty{px.data(), 0, 28, 84, 3};
  // Each call is meant to fail at one particular check. The four-channel frame keeps a stride of
  // 84, which is also too short for 28 * 4 = 112 bytes, and the expected text still names the
  // channels.
  const std::vector<Call> calls{
      {"no frames", nullptr, 0, "a: 'b'", 4, "at least one frame"},
      {"65 frames", many.data(), 65, "a: 'b'", 4, "at most 64 frames"},
      {"blank schema", &ok, 1, "  \n", 4, "field schema is empty"},
      {"no tokens", &ok, 1, "a: 'b'", 0, "max_tokens must be positive"},
      {"four channels", &four, 1, "a: 'b'", 4, "3 (RGB) are required"},
      {"stride too short", &narrow, 1, "a: 'b'", 4, "frame dimensions are unsupported: 28x28"},
      {"zero width", &empty, 1, "a: 'b'", 4, "frame dimensions are unsupported: 0x28"},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(orvikembed_lfm25vl_describe_frames(vl.p, c.frames, c.count, c.schema, nullptr, c.max_tokens), nullptr);
    ASSERT_NE(orvikembed_lfm25vl_last_error(vl.p), nullptr);
    EXPECT_NE(std::string(orvikembed_lfm25vl_last_error(vl.p)).find(c.reason), std::string::npos)
        << orvikembed_lfm25vl_last_error(vl.p);
  }
  // Without a context there is nowhere to read a message from, so only the null result is checked.
  EXPECT_EQ(orvikembed_lfm25vl_describe_frames(nullptr, &ok, 1, "a", nullptr, 4), nullptr);

  // Files: swapped, missing, a vision projector for another width.
  auto bad_width = embed_test::siglip_projector_model();
  bad_width.set_u32("siglip-vision.projection_dim", 16);
  ASSERT_TRUE(bad_width.write(dir_.path / "narrow.gguf"));
  auto no_table = embed_test::lfm2_model();
  no_table.drop_key("lfm2.attention.head_count_kv");
  ASSERT_TRUE(no_table.write(dir_.path / "no_table.gguf"));
  // The attention layers disagree, 2 heads against 1. The table {0, 2, 0, 2} used above loads, so
  // the entries that are not 0 have to be equal.
  auto mixed = embed_test::lfm2_model({0, 2, 0, 1});
  ASSERT_TRUE(mixed.write(dir_.path / "mixed.gguf"));
  // Language model, projector and a fragment of the reason. The second row passes a valid language
  // model twice, so that loading gets as far as checking the projector.
  const std::vector<std::tuple<fs::path, fs::path, std::string>> files{
      {mmproj_, lm_, "not 'lfm2'"},
      {lm_, lm_, "not 'siglip-vision'"},
      {dir_.path / "missing.gguf", mmproj_, "missing.gguf"},
      {lm_, dir_.path / "narrow.gguf", "differs from the language model's width 32"},
      {dir_.path / "no_table.gguf", mmproj_, "lfm2.attention.head_count_kv must hold one integer per layer"},
      {dir_.path / "mixed.gguf", mmproj_, "is not a layer table"},
  };
  for (const auto& [m, p, reason] : files) {
    SCOPED_TRACE(reason);
    EXPECT_EQ(orvikembed_lfm25vl_init(m.c_str(), p.c_str(), 1), nullptr);
    // A failed init returns no context, so its reason comes from the library-wide error text
    // instead of the one kept per context.
    EXPECT_NE(std::string(orvikembed_last_error()).find(reason), std::string::npos) << orvikembed_last_error();
  }
  EXPECT_EQ(orvikembed_lfm25vl_init(lm_.c_str(), mmproj_.c_str(), -1), nullptr);

  // The path must not exist on the machine that runs the test; the message names the model, the
  // first of the two files.
  EXPECT_EQ(orvikembed_wemm_init("/models/WeMM-Embedding-2B-Q4_K_M.gguf", "/models/mmproj.gguf", 0), nullptr);
  EXPECT_STREQ(orvikembed_last_error(), "model file not found: /models/WeMM-Embedding-2B-Q4_K_M.gguf");
  // Starts at a value other than 0 so that the refused call can be seen to reset it.
  int32_t dim = 7;
  EXPECT_EQ(orvikembed_wemm_encode_text(nullptr, "x", &dim), nullptr);
  EXPECT_EQ(dim, 0);
  EXPECT_EQ(orvikembed_wemm_encode_image(nullptr, "x.png", nullptr, &dim), nullptr);
  EXPECT_EQ(orvikembed_wemm_embedding_dim(nullptr), 0);
  // Freeing null has to do nothing; getting past these two calls is the whole check.
  orvikembed_wemm_free(nullptr);
  orvikembed_lfm25vl_free(nullptr);
}

}  // namespace
