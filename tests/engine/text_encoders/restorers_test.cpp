// The punctuation restorers on tiny models whose classes the test chooses
// (restorer_models.hpp). The FireRed restorer's rebuilding and case rules and the PCS
// restorer's marks and casing as tables; chunking; load refusals; and the
// session's punctuation pass.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "families/fireredpunc/fireredpunc_tables.h"
#include "families/pcs/pcs_tables.h"
#include "orvikasr.h"
#include "session.h"
#include "session_result.h"
#include "testkit/testkit.hpp"
#include "restorer_models.hpp"
#include "text_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

using namespace restorer_models;

// Owns the context for one test scope. The pointer is null when loading fails, so tests assert on
// c before using it; the destructor may run on null. A copy would free the same context twice.
struct FireRed {
  fireredpunc_context* c = nullptr;
  explicit FireRed(const fs::path& p) { c = fireredpunc_init_from_file(p.c_str(), 2); }
  ~FireRed() { fireredpunc_free(c); }
};

// Copies the malloc'ed result before freeing it. A null result becomes the text "<null>", so a
// failure shows up as a mismatch in the tables instead of a crash.
std::string process(fireredpunc_context* c, const std::string& text) {
  char* out = fireredpunc_process(c, text.c_str());
  if (out == nullptr) return "<null>";
  std::string s = out;
  std::free(out);
  return s;
}

// Runs the whole path from text to output: tokenize, predict, rebuild with the full-width labels,
// turn them into ASCII marks for Latin text, then fix the case. For "hello world" the classes are
// 1 and 0, so the mark follows hello and becomes a comma with a space.
TEST(FireRedPunc, TinyModelPunctuatesAndCases) {
  TempDir dir;
  ASSERT_TRUE(fireredpunc_model(512).write(dir / "f.gguf"));
  FireRed f(dir / "f.gguf");
  ASSERT_NE(f.c, nullptr);
  struct Case {
    std::string in, out;
  };
  // The expected marks follow from the flags in fireredpunc_model: hello and cafe class 1, the
  // last character of the Chinese text class 2, so class 3. The other words stay unmarked.
  const Case cases[] = {
      {"hello world", "Hello, world"},
      {"\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C", "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C\xE3\x80\x82"},
      {"i think so", "I think so?"},
      {"hello, world", "Hello,,world"},              // a typed comma is a word: the mark goes before it
      {"HELLO   World", "HELLO, World"},             // normalised for the search, written as typed
      {"Caf\xC3\xA9 world", "Caf\xC3\xA9,world"},    // no ASCII letter before the mark: no space
      {"xyz hello", "Xyz hello,"},                   // an unknown word gets no mark
      {"", ""},
      {"   ", "   "},
  };
  for (const Case& c : cases) EXPECT_EQ(process(f.c, c.in), c.out) << c.in;
  // Null arguments give null, unlike the empty and blank texts above, which come back as they are.
  EXPECT_EQ(fireredpunc_process(nullptr, "x"), nullptr);
  EXPECT_EQ(fireredpunc_process(f.c, nullptr), nullptr);
}

// The stub encoder keeps tokens independent, so a token has the same class in any chunk. A result
// that changes with max_seq_len therefore means that classes were lost, repeated or shifted where
// chunks meet.
TEST(FireRedPunc, ChunksKeepEveryTokenInItsPlace) {
  TempDir dir;
  const std::string text = "hello world hello world hello i think so";
  std::string whole;
  // 512 must stay first: it takes the eight tokens in one chunk and sets the reference that the
  // short lengths are compared with.
  for (uint32_t len : {512u, 3u, 4u, 5u}) {
    ASSERT_TRUE(fireredpunc_model(len).write(dir / "f.gguf"));
    FireRed f(dir / "f.gguf");
    ASSERT_NE(f.c, nullptr) << len;
    const std::string got = process(f.c, text);
    if (len == 512) {
      whole = got;
      EXPECT_EQ(got, "Hello, world hello, world hello, I think so?");
    } else {
      EXPECT_EQ(got, whole) << "max_seq_len " << len;
    }
  }
}

// Turns the WordPiece file into a SentencePiece one. This tokenizer returns no word records, so
// the rebuild has to find out for itself how many tokens each word of the text used.
TEST(FireRedPunc, SentencePieceModelsCountEachWordAgain) {
  TempDir dir;
  GgufModel m = fireredpunc_model(512);
  // hello, world and so keep the ids 1, 2 and 9, so the flags baked into the embedding still
  // apply. The list keeps kFrRows entries to match the embedding rows.
  std::vector<std::string> pieces = text_fixtures::pieces(kFrRows, {{1, kPieceMark + "hello"},
                                                                    {2, kPieceMark + "world"},
                                                                    {9, kPieceMark + "so"},
                                                                    {10, kPieceMark},
                                                                    {11, "s"}});
  // With pad_id 1, positions start at 2, so 598 of the 600 rows are usable. That is why 512 loads
  // here and 599 is refused further down.
  m.set_str_array("tokenizer.ggml.tokens", pieces)
      .set_f32_array("tokenizer.ggml.scores", std::vector<float>(kFrRows, -1.0f))
      .set_bool("fireredpunc.use_sentencepiece", true)
      .set_u32("fireredpunc.pad_id", 1);
  ASSERT_TRUE(m.write(dir / "sp.gguf"));
  FireRed f(dir / "sp.gguf");
  ASSERT_NE(f.c, nullptr);
  const orvikasr::fireredpunc::Mode mode{true, false};
  const auto t = orvikasr::fireredpunc::tokenize(*f.c, "hello  worlds so", mode);
  EXPECT_FALSE(t.has_words);
  // "worlds" splits into ids 2 and 11, and the double blank yields no token. Taking one token per
  // word would give so the class of the s and lose the question mark.
  EXPECT_EQ(t.ids, (std::vector<int32_t>{1, 2, 11, 9}));
  // The classes of each word's last token; the words as typed, one space apart.
  EXPECT_EQ(process(f.c, "hello  worlds so"), "Hello, worlds so?");
  EXPECT_EQ(process(f.c, "hello world"), "Hello, world");
  // Positions start after the padding id: a file with too few of them is refused.
  m.set_u32("fireredpunc.max_seq_len", 599);
  ASSERT_TRUE(m.write(dir / "short.gguf"));
  // Capturing keeps the expected error off the test output and lets the reason be checked. Each
  // capture must be ended by GetCapturedStderr before the next one starts.
  testing::internal::CaptureStderr();
  EXPECT_EQ(fireredpunc_init_from_file((dir / "short.gguf").c_str(), 1), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("positions"), std::string::npos);
}

// Compares the two ways of splitting text for the WordPiece vocabulary, first by their ids and
// word records, then by what the rebuild makes of them.
TEST(FireRedPunc, ModesTokenizeAsDocumented) {
  TempDir dir;
  ASSERT_TRUE(fireredpunc_model(512).write(dir / "f.gguf"));
  FireRed f(dir / "f.gguf");
  ASSERT_NE(f.c, nullptr);
  using orvikasr::fireredpunc::Mode;
  using orvikasr::fireredpunc::tokenize;
  const Mode pre{true, false};
  // Here a comma is not split from its word: "hello," gives 1 for the found piece and a single 100
  // for the rest, where the pre-tokenizing mode gives 1 and 13. Likewise "okq" gives 10 and 100.
  const Mode plain{false, false};
  // Pre-tokenizing: words as written with their token counts; an unmatched
  // word becomes one id per character.
  const auto t = tokenize(*f.c, "Hello, oks xq", pre);
  EXPECT_EQ(t.ids, (std::vector<int32_t>{1, 13, 10, 11, 100, 100}));
  ASSERT_EQ(t.words.size(), 4u);
  EXPECT_EQ(t.words[0].text, "Hello");
  EXPECT_EQ(t.words[3].n_tokens, 2);
  // Plain: runs between blanks, ASCII lower-cased, the found pieces kept and one unknown id.
  EXPECT_EQ(tokenize(*f.c, "Hello, oks okq", plain).ids, (std::vector<int32_t>{1, 100, 10, 11, 10, 100}));
  EXPECT_FALSE(tokenize(*f.c, "hello", plain).has_words);
  // Without word records the rebuild counts each word's tokens again.
  EXPECT_EQ(orvikasr::fireredpunc::process(*f.c, "hello world", plain), "Hello, world");
  // The typed full stop stays and capitalises the next word, and the two blanks shrink to one.
  // hello gets no comma, because the last token of "hello." is the unknown one.
  EXPECT_EQ(orvikasr::fireredpunc::process(*f.c, "hello.  world", plain), "Hello. World");
}

// Calls the rebuild directly with chosen words and classes. No model file is needed: the context
// carries just the labels, which map a class to its mark.
TEST(FireRedPunc, RebuildTable) {
  fireredpunc_context c;
  c.hp.labels = {"", "\xEF\xBC\x8C", "\xE3\x80\x82", "\xEF\xBC\x9F"};
  using orvikasr::fireredpunc::Tokens;
  using orvikasr::fireredpunc::Word;
  const orvikasr::fireredpunc::Mode pre{true, false};
  struct Case {
    std::vector<Word> words;
    std::vector<int32_t> classes;
    std::string out;
  };
  // The number beside a word is its token count, and the classes are one per token. For {"a", 2},
  // {"b", 1} with classes 0, 3, 0, a ends at token 1 and takes class 3, which prints as "?", and b
  // takes token 2. A zero count takes no class, so y still reads class 0 at index 0.
  const Case cases[] = {
      {{{"\xE4\xBD\xA0", 1}, {"\xE5\xA5\xBD", 1}, {"\xE4\xB8\x96", 1}, {"\xE7\x95\x8C", 1}},
       {0, 0, 0, 2},
       "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C\xE3\x80\x82"},
      {{{"hello", 1}, {"world", 1}}, {1, 0}, "Hello, world"},
      {{{"ok?", 1}}, {1}, "Ok?"},                              // already ends in a mark
      {{{"i", 1}, {"think", 1}, {"so", 1}}, {0, 0, 0}, "I think so"},
      {{{"hi", 1}, {"there", 1}}, {0, 0}, "Hi there"},        // the i of hi stays
      {{{"a", 2}, {"b", 1}}, {0, 3, 0}, "A? B"},               // a word's class is its last token's
      {{{"x", 0}, {"y", 1}}, {0}, "X y"},                      // no tokens: no mark
      {{{"#1", 1}, {"win", 1}}, {0, 0}, "#1 win"},
      {{{"end", 3}}, {0, 0}, "End"},                           // tokens past the predictions: class 0
      {{{"one", 1}, {"two", 1}, {"three", 1}}, {2, 0, 2}, "One. Two three."},
      {{{"\xE5\xA5\xBD", 1}, {"ok", 1}}, {2, 0}, "\xE5\xA5\xBD\xE3\x80\x82Ok"},
  };
  for (const Case& k : cases) {
    Tokens t;
    t.has_words = true;
    t.words = k.words;
    // The text argument can be empty because the words come from the records in t when has_words
    // is set.
    EXPECT_EQ(orvikasr::fireredpunc::rebuild(c, "", t, k.classes, pre), k.out) << k.out;
  }
}

// Checks the last two text steps on their own: capital letters at sentence starts and for a lone
// i, and full-width marks turned into ASCII ones.
TEST(FireRedPunc, CaseFixTable) {
  struct Case {
    std::string in;
    bool pre;
    std::string out;
  };
  // The flag matters where a quote stands before a letter: without it the letter after the quote
  // is capitalised, with it the quote blocks the capital. The i rule wants a word of its own, so
  // "i," changes while the i in "hi" and "ice" does not.
  const Case cases[] = {
      {"hello. world", true, "Hello. World"},
      {"hello.world", true, "Hello.World"},
      {"hello.\"world", true, "Hello.\"world"},
      {"hello.\"world", false, "Hello.\"World"},
      {"\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82hello", true, "\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82Hello"},
      {"i", true, "I"},
      {"i, me", true, "I, me"},
      {"so i. and i", true, "So I. And I"},
      {"hi ice", true, "Hi ice"},
      {"\"quote\"", true, "\"quote\""},
      {"\"quote\"", false, "\"Quote\""},
      {"? yes", true, "? Yes"},
  };
  for (const Case& c : cases) EXPECT_EQ(orvikasr::fireredpunc::fix_case(c.in, c.pre), c.out) << c.in;
  // Two letters against one wide character, the mark itself, so the text counts as Latin and the
  // mark is converted. The flag then decides whether a space follows it. An equal count, as in the
  // last case, is not enough.
  EXPECT_EQ(orvikasr::fireredpunc::latin_marks("a\xEF\xBC\x8C" "b", true), "a, b");
  EXPECT_EQ(orvikasr::fireredpunc::latin_marks("a\xEF\xBC\x8C" "b", false), "a,b");
  EXPECT_EQ(orvikasr::fireredpunc::latin_marks("\xE4\xBD\xA0\xEF\xBC\x8C" "ab", true),
            "\xE4\xBD\xA0\xEF\xBC\x8C" "ab");  // two wide characters, two letters: kept
}

// Each row damages one thing in a valid file. Loading must return null and name the culprit on
// stderr, so a refusal for some other reason does not pass as the intended one.
TEST(FireRedPunc, RefusedFilesReturnNullWithoutAbort) {
  TempDir dir;
  // name labels the case in failure output, apply makes the change, and names is the text the
  // error message must contain. apply is a plain function pointer, so the lambdas cannot capture.
  struct Edit {
    const char* name;
    void (*apply)(GgufModel&);
    const char* names;
  };
  // The values sit just outside what fireredpunc_model provides: 601 is one more than the 600
  // positions, 3 heads do not divide the width of 8, and 5 classes exceed the four outputs of
  // cls.weight.
  const Edit edits[] = {
      {"max_seq_len 2", [](GgufModel& m) { m.set_u32("fireredpunc.max_seq_len", 2); }, "fireredpunc.max_seq_len"},
      {"max_seq_len past positions", [](GgufModel& m) { m.set_u32("fireredpunc.max_seq_len", 601); }, "positions"},
      {"layers 3000000", [](GgufModel& m) { m.set_u32("fireredpunc.n_layers", 3000000); }, "n_layers"},
      {"heads not dividing", [](GgufModel& m) { m.set_u32("fireredpunc.n_heads", 3); }, "n_heads"},
      {"classes off the head", [](GgufModel& m) { m.set_u32("fireredpunc.n_classes", 5); }, "cls.weight"},
      {"classifier dropped", [](GgufModel& m) { m.drop_tensor("cls.weight"); }, "cls.weight"},
      {"layer norm dropped", [](GgufModel& m) { m.drop_tensor("blk.0.ln2.bias"); }, "blk.0.ln2.bias"},
      {"norm as Q8_0", [](GgufModel& m) {
         // Q8_0 stores values in blocks of 32, so the 8-element norm has to be widened before it
         // can take that type.
         m.reshape_tensor("blk.0.ln1.weight", {32});
         m.retype_tensor("blk.0.ln1.weight", GGML_TYPE_Q8_0);
       }, "blk.0.ln1.weight"},
      {"no vocabulary", [](GgufModel& m) { m.drop_key("tokenizer.ggml.tokens"); }, "tokenizer.ggml.tokens"},
      {"scores of another length", [](GgufModel& m) { m.set_f32_array("tokenizer.ggml.scores", {0.0f}); },
       "scores"},
      {"cls id past the table", [](GgufModel& m) { m.set_u32("fireredpunc.cls_id", 500); }, "special id"},
  };
  for (const Edit& e : edits) {
    // A fresh model for every row, so that one edit cannot hide behind an earlier one.
    GgufModel m = fireredpunc_model(512);
    e.apply(m);
    ASSERT_TRUE(m.write(dir / "f.gguf")) << e.name;
    testing::internal::CaptureStderr();
    fireredpunc_context* c = fireredpunc_init_from_file((dir / "f.gguf").c_str(), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c, nullptr) << e.name;
    EXPECT_NE(err.find(e.names), std::string::npos) << e.name << ": " << err;
    // A no-op when the file is refused as expected; it releases the context if the file was loaded
    // after all.
    fireredpunc_free(c);
  }
  EXPECT_EQ(fireredpunc_init_from_file(nullptr, 1), nullptr);
  fireredpunc_free(nullptr);
}

// ---------------------------------------------------------------------- PCS


struct Pcs {
  // The PCS counterpart of FireRed, with the same rules: c is null after a failed load, and the
  // object must not be copied.
  pcs_context* c = nullptr;
  explicit Pcs(const fs::path& p) { c = pcs_init_from_file(p.c_str(), 2); }
  ~Pcs() { pcs_free(c); }
};

// Same contract as process above: copy, free, and "<null>" for a null result.
std::string restore(pcs_context* c, const std::string& text) {
  char* out = pcs_process(c, text.c_str());
  if (out == nullptr) return "<null>";
  std::string s = out;
  std::free(out);
  return s;
}

// Covers the path from text to marks and casing with room for all tokens in one chunk. The first
// letter of a text is capitalised by the chunk-start input, so hello and world need no casing flag
// of their own.
TEST(PcsRestorer, TinyModelPunctuatesAndCases) {
  TempDir dir;
  ASSERT_TRUE(pcs_model(64).write(dir / "p.gguf"));
  Pcs p(dir / "p.gguf");
  ASSERT_NE(p.c, nullptr);
  struct Case {
    std::string in, out;
  };
  // Later words show the flags alone: in "hello world" the second word stays small, while paris
  // and que have the capital flag. The long word has 16 bits, and bit 0 is the piece mark, so 15
  // letters, a to o, become capitals.
  const Case cases[] = {
      {"hello world", "Hello, world."},
      {"nasa paris", "NASA Paris"},                        // "<ACRONYM>" adds nothing
      {"hello que", "Hello, \xC2\xBFQue"},                 // the pre mark after the space, before the word
      {"abcdefghijklmnopqrst", "ABCDEFGHIJKLMNOpqrst"},    // no bit beyond the piece's 16th character
      {"world \xC3\xA9lan", "World. \xC3\xA9LAN"},         // a non-ASCII letter keeps its case
      {"worlds", "Worlds"},                                // the word's last token decides its mark
      {"hello\t\n  world", "Hello, world."},
      {"  \n ", "  \n "},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(restore(p.c, c.in), c.out) << c.in;
  EXPECT_EQ(pcs_process(nullptr, "x"), nullptr);
  EXPECT_EQ(pcs_process(p.c, nullptr), nullptr);
}

// Uses the capital that the start input puts on a chunk's first word to show where chunks begin.
TEST(PcsRestorer, ANewChunkStartsWithTheStartInput) {
  TempDir dir;
  struct Case {
    uint32_t len;
    std::string out;
  };
  // The begin and end tokens take two places, so length 5 holds all three words in one chunk.
  // Length 4 holds two, so the second hello opens a new chunk and gets a capital. Length 3 holds
  // one, and every word is capitalised.
  for (const Case& c : {Case{64, "Hello, world. hello,"}, Case{5, "Hello, world. hello,"}, Case{4, "Hello, world. Hello,"},
                        Case{3, "Hello, World. Hello,"}}) {
    ASSERT_TRUE(pcs_model(c.len).write(dir / "p.gguf"));
    Pcs p(dir / "p.gguf");
    ASSERT_NE(p.c, nullptr);
    EXPECT_EQ(restore(p.c, "hello world hello"), c.out) << "max_seq_len " << c.len;
  }
}

// Looks at the raw predictions before they are applied to the text: one entry per token id,
// without the begin and end tokens.
TEST(PcsRestorer, PredictionsOfTheHeads) {
  TempDir dir;
  ASSERT_TRUE(pcs_model(64).write(dir / "p.gguf"));
  Pcs p(dir / "p.gguf");
  ASSERT_NE(p.c, nullptr);
  const std::vector<int32_t> ids = orvikasr::pcs::tokenize(*p.c, "que hello worlds");
  EXPECT_EQ(ids, (std::vector<int32_t>{7, 4, 5, 11}));
  const orvikasr::pcs::Predictions pr = orvikasr::pcs::predict(*p.c, ids);
  // hello and world take their flagged classes 1 and 2. que and the s have class 0, which for que
  // comes from the small bias in post.1.
  EXPECT_EQ(pr.post, (std::vector<int32_t>{0, 1, 2, 0}));
  EXPECT_EQ(pr.pre, (std::vector<int32_t>{1, 0, 0, 0}));  // the third class is never chosen
  EXPECT_EQ(pr.sbd, (std::vector<uint8_t>{0, 0, 0, 0}));
  // Bit 1 is the q, since bit 0 belongs to the piece mark. hello is neither flagged nor first in
  // the chunk, so none of its bits are set.
  EXPECT_EQ(pr.cap[0] & 0x2u, 0x2u);
  EXPECT_EQ(pr.cap[1], 0u);
}

// Separates two results of the sbd head: the sbd bit, set from a low probability, and the start
// flag, set when the boundary score is the larger one. The start flag is what leads to a capital
// on the next token.
TEST(PcsRestorer, BoundaryHeadThresholdAndPunctuationEmbedding) {
  TempDir dir;
  {
    // l1 - l0 = ln(0.06 / 0.94): a boundary probability of 0.06 sets the
    // boundary bit, while the start flag (l1 > l0) stays clear.
    GgufModel m = pcs_model(64);
    // Takes the place of the -10 bias under the same name. The sbd weights are zero, so these two
    // scores hold for every token and their softmax gives exactly 0.06.
    m.add_tensor("sbd.1.bias", {2}, GGML_TYPE_F32, std::vector<float>{0.0f, std::log(0.06f / 0.94f)});
    ASSERT_TRUE(m.write(dir / "p.gguf"));
    Pcs p(dir / "p.gguf");
    ASSERT_NE(p.c, nullptr);
    const auto pr = orvikasr::pcs::predict(*p.c, {4, 5, 4});
    EXPECT_EQ(pr.sbd, (std::vector<uint8_t>{1, 1, 1}));
    EXPECT_EQ(pr.start, (std::vector<uint8_t>{0, 0, 0}));
    // 0.04 must clear the bits that 0.06 set, which places the threshold between the two.
    m.add_tensor("sbd.1.bias", {2}, GGML_TYPE_F32, std::vector<float>{0.0f, std::log(0.04f / 0.96f)});
    ASSERT_TRUE(m.write(dir / "q.gguf"));
    Pcs q(dir / "q.gguf");
    ASSERT_NE(q.c, nullptr);
    EXPECT_EQ(orvikasr::pcs::predict(*q.c, {4, 5, 4}).sbd, (std::vector<uint8_t>{0, 0, 0}));
  }
  {
    // With the embedding of the predicted mark, a full stop starts a sentence
    // and the next token is capitalised.
    GgufModel m = pcs_model(64);
    // One row of two values per post class. Row 2, the full stop, is (5, 0) and the others are
    // zero, so the head can tell a predicted full stop from everything else.
    m.add_tensor("punct_embd.weight", {2, 4}, GGML_TYPE_F32, std::vector<float>{0, 0, 0, 0, 5, 0, 0, 0});
    // The head's input is the encoder vector with the two embedding values appended, so its width
    // grows to kPcsH + 2. Input kPcsH is the first appended value, and it feeds unit 0.
    m.add_tensor("sbd.0.weight", {kPcsH + 2, 2}, GGML_TYPE_F32, picks(kPcsH + 2, 2, {{kPcsH, 0}}));
    m.add_tensor("sbd.1.weight", {2, 2}, GGML_TYPE_F32, picks(2, 2, {{0, 1}}));
    // After a full stop the boundary score is 5 - 1 = 4, above the 0 of the other class, so a
    // start is predicted. After any other class it is -1 and no start follows.
    m.add_tensor("sbd.1.bias", {2}, GGML_TYPE_F32, std::vector<float>{0.0f, -1.0f});
    ASSERT_TRUE(m.write(dir / "e.gguf"));
    Pcs p(dir / "e.gguf");
    ASSERT_NE(p.c, nullptr);
    EXPECT_EQ(restore(p.c, "hello world hello world"), "Hello, world. Hello, world.");
    // world is the token with the full stop, so the flag sits on it; the capital goes to the token
    // after it.
    EXPECT_EQ(orvikasr::pcs::predict(*p.c, {4, 5, 4}).start, (std::vector<uint8_t>{0, 1, 0}));
  }
}

// Builds the context and the predictions by hand, because an uncomputed chunk is hard to provoke
// through a model. The values for such tokens are deliberately non-zero, so the test fails if they
// are used.
TEST(PcsRestorer, TokensWithoutPredictionsKeepTheirCase) {
  pcs_context c;
  c.hp.pieces = {"<s>", "<pad>", "</s>", "<unk>", kPieceMark + "hello", "lo"};
  c.hp.post_labels = {"<NULL>", "."};
  c.hp.pre_labels = {"<NULL>", "x"};
  orvikasr::pcs::Predictions p;
  p.post = {1, 1};
  p.pre = {1, 1};
  p.sbd = {0, 0};
  p.cap = {0xFFFF, 0xFFFF};
  p.predicted = {0, 0};  // a chunk that could not be computed
  EXPECT_EQ(orvikasr::pcs::restore(c, "HeLLo wOrld", {4, 4}, p), "HeLLo wOrld");
  p.predicted = {1, 0};
  // The first word gets its pre mark, five capitals and the full stop. The second has the same
  // values, but predicted is 0, so it stays exactly as typed.
  EXPECT_EQ(orvikasr::pcs::restore(c, "HeLLo wOrld", {4, 4}, p), "xHELLO. wOrld");
  // A word whose tokens cover fewer bytes than the word keeps the rest.
  p.predicted = {1, 1};
  // Clear bits mean small letters for the characters a token covers, not "leave as typed".
  p.cap = {0x0, 0x0};
  // The piece "lo" has two characters, so it covers H and E, which become small. The remaining
  // eight letters keep their case, and the full stop comes after the whole word.
  EXPECT_EQ(orvikasr::pcs::restore(c, "HELLOWORLD", {5}, p), "xheLLOWORLD.");
}

// Binary mode keeps the bytes as written. A file that cannot be opened reads as empty, so a
// missing dump fails the comparisons below.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Turns on all the dumps for one call, four with plain paths and one with a path that is a
// symbolic link. The plain files must be written, and the file behind the link must keep its
// content.
TEST(PcsRestorer, DeveloperDumpsNeverFollowALink) {
  TempDir dir;
  ASSERT_TRUE(pcs_model(64).write(dir / "p.gguf"));
  Pcs p(dir / "p.gguf");
  ASSERT_NE(p.c, nullptr);
  const fs::path target = dir / "target.txt";
  { std::ofstream(target) << "target"; }
  fs::create_symlink(target, dir / "link.txt");
  setenv("PCS_DUMP_PRE", (dir / "pre.txt").c_str(), 1);
  setenv("PCS_DUMP_SEG", (dir / "seg.txt").c_str(), 1);
  setenv("PCS_DUMP_CAP", (dir / "cap.txt").c_str(), 1);
  setenv("PCS_DUMP_HIDDEN", (dir / "hidden.f32").c_str(), 1);
  setenv("PCS_DUMP_LOGITS", (dir / "link.txt").c_str(), 1);
  // Layer -1 selects the embeddings before the first layer as the hidden dump.
  setenv("PCS_DUMP_LAYER", "-1", 1);
  EXPECT_EQ(restore(p.c, "que hello"), "\xC2\xBFQue hello,");
  // The environment belongs to the whole process. Unsetting before the checks keeps later tests
  // from dumping into a directory that is gone by then.
  for (const char* v : {"PCS_DUMP_PRE", "PCS_DUMP_SEG", "PCS_DUMP_CAP", "PCS_DUMP_HIDDEN", "PCS_DUMP_LOGITS",
                        "PCS_DUMP_LAYER"}) {
    unsetenv(v);
  }
  // One line per token, que first: its pre class is 1, hello's is 0. In the capitals dump the
  // digits run from bit 0, so que's capital is the second digit.
  EXPECT_EQ(slurp(dir / "pre.txt"), "1\n0\n");
  EXPECT_EQ(slurp(dir / "seg.txt"), "0 0\n0 0\n");
  EXPECT_EQ(slurp(dir / "cap.txt"), "0100000000000000\n0000000000000000\n");
  EXPECT_EQ(fs::file_size(dir / "hidden.f32"), 4u * 16u * 4u);  // the embeddings of bos, 2 tokens, eos
  // The logits dump was aimed here through the link, so unchanged text shows that nothing was
  // written through it.
  EXPECT_EQ(slurp(target), "target");
}

// The PCS version of the refusal table: one fault per file, a null result, and an error that names
// the tensor, key or limit at fault.
TEST(PcsRestorer, RefusedFilesReturnNullWithoutAbort) {
  TempDir dir;
  struct Edit {
    const char* name;
    void (*apply)(GgufModel&);
    const char* names;
  };
  // With pad_id 540, positions start at 541, and 64 more run past the 600 rows. An eos id of 16 is
  // one past the last piece. The added punct_embd is 3 wide, so sbd.0 would need 19 inputs but has
  // 16.
  const Edit edits[] = {
      {"n_pre 1", [](GgufModel& m) { m.set_u32("pcs.n_pre", 1); }, "pcs.n_pre"},
      {"max_seq_len 2", [](GgufModel& m) { m.set_u32("pcs.max_seq_len", 2); }, "pcs.max_seq_len"},
      {"pre head narrower than n_pre", [](GgufModel& m) { m.set_u32("pcs.n_pre", 4); }, "pre.1.weight"},
      {"cap head of 15 bits", [](GgufModel& m) { m.reshape_tensor("cap.1.weight", {3, 15}); }, "cap.1.weight"},
      {"cap head dropped", [](GgufModel& m) { m.drop_tensor("cap.0.weight"); }, "cap.0.weight"},
      {"sbd input without the embedding width",
       [](GgufModel& m) { m.add_tensor("punct_embd.weight", {3, 4}, GGML_TYPE_F32, 1.0f); }, "sbd.0.weight"},
      {"positions from pad_id", [](GgufModel& m) { m.set_u32("pcs.pad_id", 540); }, "positions"},
      {"layers 3000000", [](GgufModel& m) { m.set_u32("pcs.n_layers", 3000000); }, "pcs.n_layers"},
      {"eos past the table", [](GgufModel& m) { m.set_u32("pcs.eos_id", 16); }, "special id"},
  };
  for (const Edit& e : edits) {
    // Rebuilt for each row, so the edits do not pile up.
    GgufModel m = pcs_model(64);
    e.apply(m);
    ASSERT_TRUE(m.write(dir / "p.gguf")) << e.name;
    testing::internal::CaptureStderr();
    pcs_context* c = pcs_init_from_file((dir / "p.gguf").c_str(), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c, nullptr) << e.name;
    EXPECT_NE(err.find(e.names), std::string::npos) << e.name << ": " << err;
    pcs_free(c);
  }
  // A null path is refused like a bad file, and freeing null does nothing.
  EXPECT_EQ(pcs_init_from_file(nullptr, 1), nullptr);
  pcs_free(nullptr);
}

// ------------------------------------------------------------ session pass

TEST(PunctuationPass, PrefersPcsAndFallsBackOnFireRed) {
  // The two files are written once; each case below loads its own contexts from them, because the
  // session frees the restorers it was given.
  TempDir dir;
  ASSERT_TRUE(pcs_model(64).write(dir / "p.gguf"));
  ASSERT_TRUE(fireredpunc_model(512).write(dir / "f.gguf"));
  struct Case {
    bool flag, pcs, firered;
    std::string out;
  };
  // The two restorers can be told apart by the end of the text: PCS adds a full stop after world,
  // FireRed does not. Without a restorer, or with the flag off, the text must stay unchanged.
  const Case cases[] = {
      {true, true, true, "Hello, world."},
      {true, true, false, "Hello, world."},
      {true, false, true, "Hello, world"},
      {true, false, false, "hello world"},
      {false, true, true, "hello world"},
  };
  for (const Case& c : cases) {
    // Allocated with new because destroy_session at the end of the loop takes it over; a local
    // object would be freed wrongly.
    auto* s = new orvikasr_session;
    s->punctuation = c.flag;
    // Handed over FireRed first: the pass still prefers PCS by its rank.
    using orvikasr::family::Slot;
    using orvikasr::orvikasr_session_detail::add_restorer;
    if (c.firered) add_restorer(*s, Slot::fireredpunc, fireredpunc_init_from_file((dir / "f.gguf").c_str(), 1));
    if (c.pcs) add_restorer(*s, Slot::pcs, pcs_init_from_file((dir / "p.gguf").c_str(), 1));
    orvikasr_session_result r;
    // The empty second segment checks that the pass leaves it empty and still handles the first.
    r.segments.resize(2);
    r.segments[0].text = "hello world";
    r.segments[1].text = "";
    orvikasr::apply_punctuation_pass(*s, &r);
    EXPECT_EQ(r.segments[0].text, c.out) << c.flag << c.pcs << c.firered;
    EXPECT_EQ(r.segments[1].text, "");
    // A null result must be accepted without a crash.
    orvikasr::apply_punctuation_pass(*s, nullptr);
    orvikasr::orvikasr_session_detail::destroy_session(s);  // frees both restorers
  }
}

// These files hold restorers, not speech models, so a session must not open on one, whether the
// family is named outright or left empty.
TEST(PunctuationPass, RestorerFilesStayRefusedAtOpen) {
  TempDir dir;
  ASSERT_TRUE(fireredpunc_model(512).write(dir / "f.gguf"));
  ASSERT_TRUE(pcs_model(64).write(dir / "p.gguf"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(orvikasr_session_open_explicit((dir / "f.gguf").c_str(), "fireredpunc", 2), nullptr);
  EXPECT_EQ(orvikasr_session_open_with_params((dir / "f.gguf").c_str(), "", nullptr), nullptr);
  EXPECT_EQ(orvikasr_session_open_with_params((dir / "p.gguf").c_str(), "", nullptr), nullptr);
  // The messages are not checked, but the capture has to be ended here or the next one would fail.
  testing::internal::GetCapturedStderr();
}

}  // namespace
