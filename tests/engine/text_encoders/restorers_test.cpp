// The punctuation restorers on tiny models whose classes the test chooses:
// each token's embedding is a one-hot flag vector, the layers pass it
// through (zero attention and feed-forward outputs), and the heads read the
// flags back. The FireRed restorer's rebuilding and case rules and the PCS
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
#include "text_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

const std::string kPieceMark = "\xE2\x96\x81";

// Rows of a [h, rows] embedding: 4 at each flagged dimension (dimension 0 for rows without flags).
std::vector<float> flag_rows(int64_t h, int64_t rows, const std::map<int64_t, std::vector<int64_t>>& flags) {
  std::vector<float> v(static_cast<size_t>(h * rows), 0.0f);
  for (int64_t r = 0; r < rows; ++r) {
    auto it = flags.find(r);
    if (it == flags.end()) {
      v[static_cast<size_t>(r * h)] = 4.0f;
      continue;
    }
    for (int64_t d : it->second) v[static_cast<size_t>(r * h + d)] = 4.0f;
  }
  return v;
}

// A [in, out] matrix with 1 at (i, o) for each pair.
std::vector<float> picks(int64_t in, int64_t out, const std::vector<std::pair<int64_t, int64_t>>& ones) {
  std::vector<float> v(static_cast<size_t>(in * out), 0.0f);
  for (const auto& [i, o] : ones) v[static_cast<size_t>(o * in + i)] = 1.0f;
  return v;
}

// The pass-through encoder of the post-norm layout.
void add_encoder(GgufModel& m, int64_t h, int64_t rows, int64_t positions,
                 const std::map<int64_t, std::vector<int64_t>>& flags) {
  const std::vector<float> zeros_h(static_cast<size_t>(h), 0.0f);
  const std::vector<float> ones_h(static_cast<size_t>(h), 1.0f);
  m.add_tensor("token_embd.weight", {h, rows}, GGML_TYPE_F32, flag_rows(h, rows, flags));
  m.add_tensor("position_embd.weight", {h, positions}, GGML_TYPE_F32,
               std::vector<float>(static_cast<size_t>(h * positions), 0.0f));
  m.add_tensor("token_types.weight", {h, 2}, GGML_TYPE_F32, std::vector<float>(static_cast<size_t>(h * 2), 0.0f));
  m.add_tensor("token_embd_norm.weight", {h}, GGML_TYPE_F32, ones_h);
  m.add_tensor("token_embd_norm.bias", {h}, GGML_TYPE_F32, zeros_h);
  const int64_t ff = 2 * h;
  for (const char* p : {"attn_q", "attn_k", "attn_v"}) {
    m.add_tensor(std::string("blk.0.") + p + ".weight", {h, h}, GGML_TYPE_F16, 0.3f);
    m.add_tensor(std::string("blk.0.") + p + ".bias", {h}, GGML_TYPE_F32, 0.1f);
  }
  m.add_tensor("blk.0.attn_output.weight", {h, h}, GGML_TYPE_F16, std::vector<float>(static_cast<size_t>(h * h), 0));
  m.add_tensor("blk.0.attn_output.bias", {h}, GGML_TYPE_F32, zeros_h);
  m.add_tensor("blk.0.ln1.weight", {h}, GGML_TYPE_F32, ones_h);
  m.add_tensor("blk.0.ln1.bias", {h}, GGML_TYPE_F32, zeros_h);
  m.add_tensor("blk.0.ffn_up.weight", {h, ff}, GGML_TYPE_F16, 0.3f);
  m.add_tensor("blk.0.ffn_up.bias", {ff}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("blk.0.ffn_down.weight", {ff, h}, GGML_TYPE_F16, std::vector<float>(static_cast<size_t>(ff * h), 0));
  m.add_tensor("blk.0.ffn_down.bias", {h}, GGML_TYPE_F32, zeros_h);
  m.add_tensor("blk.0.ln2.weight", {h}, GGML_TYPE_F32, ones_h);
  m.add_tensor("blk.0.ln2.bias", {h}, GGML_TYPE_F32, zeros_h);
}

// ------------------------------------------------------------------ FireRed

constexpr int64_t kFrH = 8;
constexpr int64_t kFrRows = 110;

GgufModel fireredpunc_model(uint32_t max_seq_len) {
  GgufModel m("fireredpunc");
  const std::vector<std::pair<size_t, std::string>> words = {
      {0, "[PAD]"}, {100, "[UNK]"}, {101, "[CLS]"}, {102, "[SEP]"}, {1, "hello"}, {2, "world"},
      {3, "\xE4\xBD\xA0"}, {4, "\xE5\xA5\xBD"}, {5, "\xE4\xB8\x96"}, {6, "\xE7\x95\x8C"}, {7, "i"},
      {8, "think"}, {9, "so"}, {10, "ok"}, {11, "##s"}, {12, "cafe"}, {13, ","}};
  m.set_u32("fireredpunc.hidden_size", kFrH)
      .set_u32("fireredpunc.n_heads", 2)
      .set_u32("fireredpunc.n_layers", 1)
      .set_u32("fireredpunc.max_seq_len", max_seq_len)
      .set_u32("fireredpunc.n_classes", 4)
      .set_u32("fireredpunc.cls_id", 101)
      .set_u32("fireredpunc.pad_id", 0)
      .set_u32("fireredpunc.unk_id", 100)
      .set_bool("fireredpunc.use_sentencepiece", false)
      .set_str_array("fireredpunc.labels", {"", "\xEF\xBC\x8C", "\xE3\x80\x82", "\xEF\xBC\x9F"})
      .set_str_array("tokenizer.ggml.tokens", text_fixtures::pieces(kFrRows, words));
  // hello and cafe take "，", 界 takes "。", so takes "？"; everything else no mark.
  add_encoder(m, kFrH, kFrRows, 600, {{1, {1}}, {12, {1}}, {6, {2}}, {9, {3}}});
  m.add_tensor("cls.weight", {kFrH, 4}, GGML_TYPE_F32, picks(kFrH, 4, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}));
  m.add_tensor("cls.bias", {4}, GGML_TYPE_F32, std::vector<float>(4, 0.0f));
  return m;
}

struct FireRed {
  fireredpunc_context* c = nullptr;
  explicit FireRed(const fs::path& p) { c = fireredpunc_init_from_file(p.c_str(), 2); }
  ~FireRed() { fireredpunc_free(c); }
};

std::string process(fireredpunc_context* c, const std::string& text) {
  char* out = fireredpunc_process(c, text.c_str());
  if (out == nullptr) return "<null>";
  std::string s = out;
  std::free(out);
  return s;
}

TEST(FireRedPunc, TinyModelPunctuatesAndCases) {
  TempDir dir;
  ASSERT_TRUE(fireredpunc_model(512).write(dir / "f.gguf"));
  FireRed f(dir / "f.gguf");
  ASSERT_NE(f.c, nullptr);
  struct Case {
    std::string in, out;
  };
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
  EXPECT_EQ(fireredpunc_process(nullptr, "x"), nullptr);
  EXPECT_EQ(fireredpunc_process(f.c, nullptr), nullptr);
}

TEST(FireRedPunc, ChunksKeepEveryTokenInItsPlace) {
  TempDir dir;
  const std::string text = "hello world hello world hello i think so";
  std::string whole;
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

TEST(FireRedPunc, SentencePieceModelsCountEachWordAgain) {
  TempDir dir;
  GgufModel m = fireredpunc_model(512);
  std::vector<std::string> pieces = text_fixtures::pieces(kFrRows, {{1, kPieceMark + "hello"},
                                                                    {2, kPieceMark + "world"},
                                                                    {9, kPieceMark + "so"},
                                                                    {10, kPieceMark},
                                                                    {11, "s"}});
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
  EXPECT_EQ(t.ids, (std::vector<int32_t>{1, 2, 11, 9}));
  // The classes of each word's last token; the words as typed, one space apart.
  EXPECT_EQ(process(f.c, "hello  worlds so"), "Hello, worlds so?");
  EXPECT_EQ(process(f.c, "hello world"), "Hello, world");
  // Positions start after the padding id: a file with too few of them is refused.
  m.set_u32("fireredpunc.max_seq_len", 599);
  ASSERT_TRUE(m.write(dir / "short.gguf"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(fireredpunc_init_from_file((dir / "short.gguf").c_str(), 1), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("positions"), std::string::npos);
}

TEST(FireRedPunc, ModesTokenizeAsDocumented) {
  TempDir dir;
  ASSERT_TRUE(fireredpunc_model(512).write(dir / "f.gguf"));
  FireRed f(dir / "f.gguf");
  ASSERT_NE(f.c, nullptr);
  using orvikasr::fireredpunc::Mode;
  using orvikasr::fireredpunc::tokenize;
  const Mode pre{true, false};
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
  EXPECT_EQ(orvikasr::fireredpunc::process(*f.c, "hello.  world", plain), "Hello. World");
}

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
    EXPECT_EQ(orvikasr::fireredpunc::rebuild(c, "", t, k.classes, pre), k.out) << k.out;
  }
}

TEST(FireRedPunc, CaseFixTable) {
  struct Case {
    std::string in;
    bool pre;
    std::string out;
  };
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
  EXPECT_EQ(orvikasr::fireredpunc::latin_marks("a\xEF\xBC\x8C" "b", true), "a, b");
  EXPECT_EQ(orvikasr::fireredpunc::latin_marks("a\xEF\xBC\x8C" "b", false), "a,b");
  EXPECT_EQ(orvikasr::fireredpunc::latin_marks("\xE4\xBD\xA0\xEF\xBC\x8C" "ab", true),
            "\xE4\xBD\xA0\xEF\xBC\x8C" "ab");  // two wide characters, two letters: kept
}

TEST(FireRedPunc, RefusedFilesReturnNullWithoutAbort) {
  TempDir dir;
  struct Edit {
    const char* name;
    void (*apply)(GgufModel&);
    const char* names;
  };
  const Edit edits[] = {
      {"max_seq_len 2", [](GgufModel& m) { m.set_u32("fireredpunc.max_seq_len", 2); }, "fireredpunc.max_seq_len"},
      {"max_seq_len past positions", [](GgufModel& m) { m.set_u32("fireredpunc.max_seq_len", 601); }, "positions"},
      {"layers 3000000", [](GgufModel& m) { m.set_u32("fireredpunc.n_layers", 3000000); }, "n_layers"},
      {"heads not dividing", [](GgufModel& m) { m.set_u32("fireredpunc.n_heads", 3); }, "n_heads"},
      {"classes off the head", [](GgufModel& m) { m.set_u32("fireredpunc.n_classes", 5); }, "cls.weight"},
      {"classifier dropped", [](GgufModel& m) { m.drop_tensor("cls.weight"); }, "cls.weight"},
      {"layer norm dropped", [](GgufModel& m) { m.drop_tensor("blk.0.ln2.bias"); }, "blk.0.ln2.bias"},
      {"norm as Q8_0", [](GgufModel& m) {
         m.reshape_tensor("blk.0.ln1.weight", {32});
         m.retype_tensor("blk.0.ln1.weight", GGML_TYPE_Q8_0);
       }, "blk.0.ln1.weight"},
      {"no vocabulary", [](GgufModel& m) { m.drop_key("tokenizer.ggml.tokens"); }, "tokenizer.ggml.tokens"},
      {"scores of another length", [](GgufModel& m) { m.set_f32_array("tokenizer.ggml.scores", {0.0f}); },
       "scores"},
      {"cls id past the table", [](GgufModel& m) { m.set_u32("fireredpunc.cls_id", 500); }, "special id"},
  };
  for (const Edit& e : edits) {
    GgufModel m = fireredpunc_model(512);
    e.apply(m);
    ASSERT_TRUE(m.write(dir / "f.gguf")) << e.name;
    testing::internal::CaptureStderr();
    fireredpunc_context* c = fireredpunc_init_from_file((dir / "f.gguf").c_str(), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c, nullptr) << e.name;
    EXPECT_NE(err.find(e.names), std::string::npos) << e.name << ": " << err;
    fireredpunc_free(c);
  }
  EXPECT_EQ(fireredpunc_init_from_file(nullptr, 1), nullptr);
  fireredpunc_free(nullptr);
}

// ---------------------------------------------------------------------- PCS

constexpr int64_t kPcsH = 16;
constexpr int64_t kPcsRows = 16;
// Flag dimensions: 0..3 post classes, 4 pre mark, 5 capitalised first letter, 6 all capitals.
GgufModel pcs_model(uint32_t max_seq_len) {
  GgufModel m("pcs");
  std::vector<std::string> pieces = {"<s>",
                                     "<pad>",
                                     "</s>",
                                     "<unk>",
                                     kPieceMark + "hello",
                                     kPieceMark + "world",
                                     kPieceMark + "nasa",
                                     kPieceMark + "que",
                                     kPieceMark + "abcdefghijklmnopqrst",
                                     kPieceMark + "\xC3\xA9lan",
                                     kPieceMark,
                                     "s",
                                     kPieceMark + "paris",
                                     "[unused13]",
                                     "[unused14]",
                                     "[unused15]"};
  std::vector<float> scores(pieces.size(), -1.0f);
  m.set_u32("pcs.hidden_size", kPcsH)
      .set_u32("pcs.n_heads", 2)
      .set_u32("pcs.n_layers", 1)
      .set_u32("pcs.max_seq_len", max_seq_len)
      .set_u32("pcs.n_post", 4)
      .set_u32("pcs.n_pre", 3)
      .set_u32("pcs.pad_id", 1)
      .set_u32("pcs.bos_id", 0)
      .set_u32("pcs.eos_id", 2)
      .set_u32("pcs.unk_id", 3)
      .set_str_array("pcs.post_labels", {"<NULL>", ",", ".", "<ACRONYM>"})
      .set_str_array("pcs.pre_labels", {"<NULL>", "\xC2\xBF", "never"})
      .set_str_array("tokenizer.ggml.tokens", pieces)
      .set_f32_array("tokenizer.ggml.scores", scores);
  add_encoder(m, kPcsH, kPcsRows, 600,
              {{4, {1}}, {5, {2}}, {6, {3, 6}}, {7, {4, 5}}, {8, {6}}, {9, {6}}, {12, {5}}, {10, {0}}, {11, {0}}});
  const int64_t h = kPcsH;
  m.add_tensor("post.0.weight", {h, h}, GGML_TYPE_F32, picks(h, h, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}));
  m.add_tensor("post.1.weight", {h, 4}, GGML_TYPE_F32, picks(h, 4, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}));
  m.add_tensor("post.1.bias", {4}, GGML_TYPE_F32, std::vector<float>{0.01f, 0.0f, 0.0f, 0.0f});
  m.add_tensor("pre.0.weight", {h, 2}, GGML_TYPE_F32, picks(h, 2, {{4, 0}}));
  m.add_tensor("pre.0.bias", {2}, GGML_TYPE_F32, std::vector<float>{0.0f, 1.0f});
  // logit 0 = 0.5, logit 1 = the pre flag, logit 2 = always 10 (never chosen).
  m.add_tensor("pre.1.weight", {2, 3}, GGML_TYPE_F32, picks(2, 3, {{0, 1}, {1, 2}}));
  m.add_tensor("pre.1.bias", {3}, GGML_TYPE_F32, std::vector<float>{0.5f, 0.0f, 9.0f});
  m.add_tensor("sbd.0.weight", {h, 2}, GGML_TYPE_F32, std::vector<float>(static_cast<size_t>(h * 2), 0.0f));
  m.add_tensor("sbd.1.weight", {2, 2}, GGML_TYPE_F32, std::vector<float>(4, 0.0f));
  m.add_tensor("sbd.1.bias", {2}, GGML_TYPE_F32, std::vector<float>{0.0f, -10.0f});
  // Units: the capital flag, the all-capitals flag, the chunk-start input.
  m.add_tensor("cap.0.weight", {h + 1, 3}, GGML_TYPE_F32, picks(h + 1, 3, {{5, 0}, {6, 1}, {h, 2}}));
  std::vector<std::pair<int64_t, int64_t>> cap = {{0, 1}, {2, 1}};
  for (int64_t k = 0; k < 16; ++k) cap.push_back({1, k});
  m.add_tensor("cap.1.weight", {3, 16}, GGML_TYPE_F32, picks(3, 16, cap));
  m.add_tensor("cap.1.bias", {16}, GGML_TYPE_F32, std::vector<float>(16, -0.5f));
  return m;
}

struct Pcs {
  pcs_context* c = nullptr;
  explicit Pcs(const fs::path& p) { c = pcs_init_from_file(p.c_str(), 2); }
  ~Pcs() { pcs_free(c); }
};

std::string restore(pcs_context* c, const std::string& text) {
  char* out = pcs_process(c, text.c_str());
  if (out == nullptr) return "<null>";
  std::string s = out;
  std::free(out);
  return s;
}

TEST(PcsRestorer, TinyModelPunctuatesAndCases) {
  TempDir dir;
  ASSERT_TRUE(pcs_model(64).write(dir / "p.gguf"));
  Pcs p(dir / "p.gguf");
  ASSERT_NE(p.c, nullptr);
  struct Case {
    std::string in, out;
  };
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

TEST(PcsRestorer, ANewChunkStartsWithTheStartInput) {
  TempDir dir;
  struct Case {
    uint32_t len;
    std::string out;
  };
  for (const Case& c : {Case{64, "Hello, world. hello,"}, Case{5, "Hello, world. hello,"}, Case{4, "Hello, world. Hello,"},
                        Case{3, "Hello, World. Hello,"}}) {
    ASSERT_TRUE(pcs_model(c.len).write(dir / "p.gguf"));
    Pcs p(dir / "p.gguf");
    ASSERT_NE(p.c, nullptr);
    EXPECT_EQ(restore(p.c, "hello world hello"), c.out) << "max_seq_len " << c.len;
  }
}

TEST(PcsRestorer, PredictionsOfTheHeads) {
  TempDir dir;
  ASSERT_TRUE(pcs_model(64).write(dir / "p.gguf"));
  Pcs p(dir / "p.gguf");
  ASSERT_NE(p.c, nullptr);
  const std::vector<int32_t> ids = orvikasr::pcs::tokenize(*p.c, "que hello worlds");
  EXPECT_EQ(ids, (std::vector<int32_t>{7, 4, 5, 11}));
  const orvikasr::pcs::Predictions pr = orvikasr::pcs::predict(*p.c, ids);
  EXPECT_EQ(pr.post, (std::vector<int32_t>{0, 1, 2, 0}));
  EXPECT_EQ(pr.pre, (std::vector<int32_t>{1, 0, 0, 0}));  // the third class is never chosen
  EXPECT_EQ(pr.sbd, (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(pr.cap[0] & 0x2u, 0x2u);
  EXPECT_EQ(pr.cap[1], 0u);
}

TEST(PcsRestorer, BoundaryHeadThresholdAndPunctuationEmbedding) {
  TempDir dir;
  {
    // l1 - l0 = ln(0.06 / 0.94): a boundary probability of 0.06 sets the
    // boundary bit, while the start flag (l1 > l0) stays clear.
    GgufModel m = pcs_model(64);
    m.add_tensor("sbd.1.bias", {2}, GGML_TYPE_F32, std::vector<float>{0.0f, std::log(0.06f / 0.94f)});
    ASSERT_TRUE(m.write(dir / "p.gguf"));
    Pcs p(dir / "p.gguf");
    ASSERT_NE(p.c, nullptr);
    const auto pr = orvikasr::pcs::predict(*p.c, {4, 5, 4});
    EXPECT_EQ(pr.sbd, (std::vector<uint8_t>{1, 1, 1}));
    EXPECT_EQ(pr.start, (std::vector<uint8_t>{0, 0, 0}));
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
    m.add_tensor("punct_embd.weight", {2, 4}, GGML_TYPE_F32, std::vector<float>{0, 0, 0, 0, 5, 0, 0, 0});
    m.add_tensor("sbd.0.weight", {kPcsH + 2, 2}, GGML_TYPE_F32, picks(kPcsH + 2, 2, {{kPcsH, 0}}));
    m.add_tensor("sbd.1.weight", {2, 2}, GGML_TYPE_F32, picks(2, 2, {{0, 1}}));
    m.add_tensor("sbd.1.bias", {2}, GGML_TYPE_F32, std::vector<float>{0.0f, -1.0f});
    ASSERT_TRUE(m.write(dir / "e.gguf"));
    Pcs p(dir / "e.gguf");
    ASSERT_NE(p.c, nullptr);
    EXPECT_EQ(restore(p.c, "hello world hello world"), "Hello, world. Hello, world.");
    EXPECT_EQ(orvikasr::pcs::predict(*p.c, {4, 5, 4}).start, (std::vector<uint8_t>{0, 1, 0}));
  }
}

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
  EXPECT_EQ(orvikasr::pcs::restore(c, "HeLLo wOrld", {4, 4}, p), "xHELLO. wOrld");
  // A word whose tokens cover fewer bytes than the word keeps the rest.
  p.predicted = {1, 1};
  p.cap = {0x0, 0x0};
  EXPECT_EQ(orvikasr::pcs::restore(c, "HELLOWORLD", {5}, p), "xheLLOWORLD.");
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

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
  setenv("PCS_DUMP_LAYER", "-1", 1);
  EXPECT_EQ(restore(p.c, "que hello"), "\xC2\xBFQue hello,");
  for (const char* v : {"PCS_DUMP_PRE", "PCS_DUMP_SEG", "PCS_DUMP_CAP", "PCS_DUMP_HIDDEN", "PCS_DUMP_LOGITS",
                        "PCS_DUMP_LAYER"}) {
    unsetenv(v);
  }
  EXPECT_EQ(slurp(dir / "pre.txt"), "1\n0\n");
  EXPECT_EQ(slurp(dir / "seg.txt"), "0 0\n0 0\n");
  EXPECT_EQ(slurp(dir / "cap.txt"), "0100000000000000\n0000000000000000\n");
  EXPECT_EQ(fs::file_size(dir / "hidden.f32"), 4u * 16u * 4u);  // the embeddings of bos, 2 tokens, eos
  EXPECT_EQ(slurp(target), "target");
}

TEST(PcsRestorer, RefusedFilesReturnNullWithoutAbort) {
  TempDir dir;
  struct Edit {
    const char* name;
    void (*apply)(GgufModel&);
    const char* names;
  };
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
  EXPECT_EQ(pcs_init_from_file(nullptr, 1), nullptr);
  pcs_free(nullptr);
}

// ------------------------------------------------------------ session pass

TEST(PunctuationPass, PrefersPcsAndFallsBackOnFireRed) {
  TempDir dir;
  ASSERT_TRUE(pcs_model(64).write(dir / "p.gguf"));
  ASSERT_TRUE(fireredpunc_model(512).write(dir / "f.gguf"));
  struct Case {
    bool flag, pcs, firered;
    std::string out;
  };
  const Case cases[] = {
      {true, true, true, "Hello, world."},
      {true, true, false, "Hello, world."},
      {true, false, true, "Hello, world"},
      {true, false, false, "hello world"},
      {false, true, true, "hello world"},
  };
  for (const Case& c : cases) {
    auto* s = new orvikasr_session;
    s->punctuation = c.flag;
    // Handed over FireRed first: the pass still prefers PCS by its rank.
    using orvikasr::family::Slot;
    using orvikasr::orvikasr_session_detail::add_restorer;
    if (c.firered) add_restorer(*s, Slot::fireredpunc, fireredpunc_init_from_file((dir / "f.gguf").c_str(), 1));
    if (c.pcs) add_restorer(*s, Slot::pcs, pcs_init_from_file((dir / "p.gguf").c_str(), 1));
    orvikasr_session_result r;
    r.segments.resize(2);
    r.segments[0].text = "hello world";
    r.segments[1].text = "";
    orvikasr::apply_punctuation_pass(*s, &r);
    EXPECT_EQ(r.segments[0].text, c.out) << c.flag << c.pcs << c.firered;
    EXPECT_EQ(r.segments[1].text, "");
    orvikasr::apply_punctuation_pass(*s, nullptr);
    orvikasr::orvikasr_session_detail::destroy_session(s);  // frees both restorers
  }
}

TEST(PunctuationPass, RestorerFilesStayRefusedAtOpen) {
  TempDir dir;
  ASSERT_TRUE(fireredpunc_model(512).write(dir / "f.gguf"));
  ASSERT_TRUE(pcs_model(64).write(dir / "p.gguf"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(orvikasr_session_open_explicit((dir / "f.gguf").c_str(), "fireredpunc", 2), nullptr);
  EXPECT_EQ(orvikasr_session_open_with_params((dir / "f.gguf").c_str(), "", nullptr), nullptr);
  EXPECT_EQ(orvikasr_session_open_with_params((dir / "p.gguf").c_str(), "", nullptr), nullptr);
  testing::internal::GetCapturedStderr();
}

}  // namespace
