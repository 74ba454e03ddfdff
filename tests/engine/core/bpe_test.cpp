/*
 * Checks byte-level BPE from end to end: the byte-to-character table, the pretokenizer that cuts
 * raw text into pieces, the encoding of words to ids, and the way back from ids to bytes. The enc
 * helper turns raw bytes into the mapped form, so the encoding and detokenizing tests build their
 * tables with it. The encoding tests share one small vocabulary and merge list held by a fixture.
 */
#include "core/text/bpe.h"

#include <gtest/gtest.h>

namespace {

std::string enc(const std::string& raw) {
  std::string out;
  // Taking each character as unsigned char matters: bytes from 0x80 up are negative as plain char
  // on many platforms and would index before the table.
  for (unsigned char c : raw)
    orvikasr::core_bpe::append_utf8(out, static_cast<uint32_t>(orvikasr::core_bpe::byte_encoder()[c]));
  return out;
}

TEST(ByteTables, Gpt2Mapping) {
  const auto& e = orvikasr::core_bpe::byte_encoder();
  ASSERT_EQ(e.size(), 256u);
  EXPECT_EQ(e[0x20], 288);
  EXPECT_EQ(e[0x0A], 266);
  EXPECT_EQ(e[0], 256);
  EXPECT_EQ(e[127], 289);
  EXPECT_EQ(e[160], 322);
  EXPECT_EQ(e[173], 323);
  EXPECT_EQ(e['A'], 'A');
  EXPECT_EQ(e[255], 255);
  const auto& d = orvikasr::core_bpe::byte_decoder();
  EXPECT_EQ(d.size(), 256u);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(d.at(e[static_cast<size_t>(b)]), b);
  // Byte 0x20 maps to 288, which is U+0120, and that code point takes the two UTF-8 bytes C4 A0.
  EXPECT_EQ(enc(" "), "\xC4\xA0");  // "Ġ"
}

struct PretokCase {
  const char* text;
  std::vector<std::string> pieces;
};

class PretokenizeTest : public ::testing::TestWithParam<PretokCase> {};

TEST_P(PretokenizeTest, Pieces) {
  const auto& c = GetParam();
  const auto got = orvikasr::core_bpe::qwen_pretokenize(c.text);
  EXPECT_EQ(got, c.pieces);
  std::string joined;
  for (const auto& p : got) joined += p;
  EXPECT_EQ(joined, c.text);
}

// The rows fix the splitting rules: digits come out one at a time, a single space joins the word
// after it, a run of two spaces stays its own piece, and newlines stick to the punctuation before
// them.
INSTANTIATE_TEST_SUITE_P(Table, PretokenizeTest,
                         ::testing::Values(PretokCase{"I'LL go", {"I", "'LL", " go"}},
                                           PretokCase{"abc123", {"abc", "1", "2", "3"}},
                                           PretokCase{"x  y", {"x", "  ", "y"}}, PretokCase{"a, b", {"a", ",", " b"}},
                                           PretokCase{"ok!!\n\nnext", {"ok", "!!\n\n", "next"}},
                                           PretokCase{"don't", {"don", "'t"}}, PretokCase{"  \n\nx", {"  \n\n", "x"}},
                                           PretokCase{"héllo wörld", {"héllo", " wörld"}}, PretokCase{"$5", {"$", "5"}},
                                           PretokCase{"'", {"'"}}, PretokCase{"", {}}));

class EncodeTest : public ::testing::Test {
 protected:
  orvikasr::core_bpe::Vocab vocab_ = {{"h", 1}, {"i", 2}, {"hi", 3}, {enc(" "), 4},           {enc(" ") + "t", 5},
                                      {"t", 6}, {"e", 7}, {"r", 8},  {enc(" ") + "there", 9}, {enc("\r"), 10}};
  // The numbers are merge ranks. For "there" after a space they grow one symbol step by step, from
  // space plus t at 1 to the whole word at 6, which is id 9.
  orvikasr::core_bpe::Merges merges_ = {{"h i", 0},
                                        {enc(" ") + " t", 1},
                                        {enc(" ") + "t h", 2},
                                        {enc(" ") + "th e", 4},
                                        {enc(" ") + "the r", 5},
                                        {enc(" ") + "ther e", 6}};
};

TEST_F(EncodeTest, WordsAfterTheFirstGetOneSpace) {
  EXPECT_EQ(orvikasr::core_bpe::encode_words(vocab_, merges_, "  hi\tthere\n"), (std::vector<int32_t>{3, 9}));
}

TEST_F(EncodeTest, CarriageReturnStaysInsideAWord) {
  EXPECT_EQ(orvikasr::core_bpe::encode_words(vocab_, merges_, "hi\r"), (std::vector<int32_t>{3, 10}));
}

TEST_F(EncodeTest, WithoutMergesEveryCharacterIsItsOwnId) {
  std::vector<int32_t> out;
  orvikasr::core_bpe::encode_word(vocab_, {}, "hi", out);
  EXPECT_EQ(out, (std::vector<int32_t>{1, 2}));
  out.clear();
  orvikasr::core_bpe::encode_word(vocab_, merges_, "", out);
  EXPECT_TRUE(out.empty());
}

TEST_F(EncodeTest, UnknownPiecesFallBackToKnownCharactersAndDropTheRest) {
  std::vector<int32_t> out;
  // The x keeps h and i from being neighbours, so the merge to id 3 can't happen and the result is
  // 1, 2.
  orvikasr::core_bpe::encode_word(vocab_, merges_, "hxi", out);  // x unknown
  EXPECT_EQ(out, (std::vector<int32_t>{1, 2}));
}

TEST(Detokenize, SkipsIdsOutOfRangeAndDecodesBytes) {
  const std::vector<std::string> vocab = {enc("Hello"), enc(" wor"), enc("ld"), enc("\xE4\xBD\xA0")};
  // With four vocabulary entries, -1 and 4 fall outside 0..3 and add nothing.
  const int32_t ids[] = {0, -1, 1, 4, 2, 3};
  EXPECT_EQ(orvikasr::core_bpe::detokenize(vocab, ids, 6), "Hello world\xE4\xBD\xA0");
  EXPECT_EQ(orvikasr::core_bpe::detokenize(vocab, nullptr, 3), "");
}

TEST(TokenToBytes, MalformedUtf8IsSkipped) {
  // The literal is split because "\x80b" would be read as one longer hex escape.
  EXPECT_EQ(orvikasr::core_bpe::token_to_bytes("a\x80"
                                               "b"),
            "ab");                                                // stray continuation byte
  EXPECT_EQ(orvikasr::core_bpe::token_to_bytes("ab\xE4"), "ab");  // lead byte at the end
  EXPECT_EQ(orvikasr::core_bpe::token_to_bytes("\xC4\xA0x"), " x");
  EXPECT_EQ(orvikasr::core_bpe::token_to_bytes("\xE4\xBD\xA0"), "");  // not in the byte table
}

}  // namespace
