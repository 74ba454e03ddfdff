// The byte-blob tokenizer on blobs built here: record parsing (a truncated
// last record, the record limit, non-byte values), special matching, the
// class runs, rank-ordered merging and the token texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/text/tekken.h"

namespace tekken_tests {

namespace {

using orvikasr::core_tekken::Tokenizer;

const std::vector<std::string> kSpecials = {"<unk>", "<s>", "</s>", "[INST]", "[/INST]", "[BEGIN_AUDIO]",
                                            "[TRANSCRIBE]", "<s>x"};
constexpr int32_t kN = 8;  // ids of rank 0

// Printable ASCII one byte a rank (rank = byte - 32), then the merges.
std::vector<std::string> records() {
  std::vector<std::string> r;
  for (int b = 32; b < 127; ++b) r.emplace_back(1, static_cast<char>(b));
  for (const char* s : {"he", "ll", "hell", "hello", "wo", "rl", "worl", "world", "g:", "  ", " x", "la", "he"}) {
    r.emplace_back(s);
  }
  return r;
}

std::vector<uint8_t> blob_of(const std::vector<std::string>& recs) {
  std::vector<uint8_t> b;
  for (const std::string& s : recs) {
    b.push_back(static_cast<uint8_t>(s.size() & 0xFF));
    b.push_back(static_cast<uint8_t>(s.size() >> 8));
    b.insert(b.end(), s.begin(), s.end());
  }
  return b;
}

int32_t byte_id(char c) { return kN + (static_cast<unsigned char>(c) - 32); }
int32_t rank_id(const std::string& s) {
  const std::vector<std::string> r = records();
  for (size_t i = r.size(); i-- > 0;) {
    if (r[i] == s) return kN + static_cast<int32_t>(i);
  }
  return -1;
}

Tokenizer make(uint32_t max_records = 1000) {
  Tokenizer t;
  EXPECT_TRUE(t.set_specials(kSpecials, kN, "test"));
  t.set_blob_bytes(blob_of(records()), max_records);
  return t;
}

}  // namespace

TEST(Tekken, EncodesTextWithSpecialsAnywhere) {
  const Tokenizer t = make();
  const struct {
    const char* text;
    std::vector<int32_t> ids;
  } cases[] = {
      {"<s>[INST][BEGIN_AUDIO]", {1, 3, 5}},
      {"hello", {rank_id("hello")}},
      {"world", {rank_id("world")}},
      // Three pieces: the letters, the colon, the letters ("g:" never joins).
      {"lang:en", {rank_id("la"), byte_id('n'), byte_id('g'), byte_id(':'), byte_id('e'), byte_id('n')}},
      // Two blanks are a piece of their own; a blank never joins a letter.
      {"  x", {rank_id("  "), byte_id('x')}},
      {" x", {byte_id(' '), byte_id('x')}},
      {"a[INST]b", {byte_id('a'), 3, byte_id('b')}},
      // The first special of the list that the text continues with wins.
      {"<s>x", {1, byte_id('x')}},
      {"[/INST]lang:en[TRANSCRIBE]",
       {4, rank_id("la"), byte_id('n'), byte_id('g'), byte_id(':'), byte_id('e'), byte_id('n'), 6}},
      // A repeated byte string keeps its last rank.
      {"he", {rank_id("he")}},
      // Punctuation: one piece per byte.
      {"..", {byte_id('.'), byte_id('.')}},
      // Bytes without an entry give 0; a high-byte run stays one piece.
      {"\xC3\xA9", {0, 0}},
      {"a\x01", {byte_id('a'), 0}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(t.encode(c.text), c.ids) << c.text;
  EXPECT_EQ(rank_id("he"), kN + static_cast<int32_t>(records().size()) - 1);
}

TEST(Tekken, PlainTextNeverYieldsASpecialId) {
  const Tokenizer t = make();
  for (const char* text : {"[INST]", "<s>hello</s>", "[TRANSCRIBE]"}) {
    for (int32_t id : t.encode_plain(text)) EXPECT_GE(id, kN) << text;
  }
  EXPECT_EQ(t.encode_plain("he[INST]"), (std::vector<int32_t>{rank_id("he"), byte_id('['), byte_id('I'), byte_id('N'),
                                                               byte_id('S'), byte_id('T'), byte_id(']')}));
}

TEST(Tekken, RecordsAndTokenTexts) {
  std::vector<uint8_t> blob = blob_of(records());
  // A last record whose text would run past the blob ends the walk.
  blob.push_back(50);
  blob.push_back(0);
  blob.insert(blob.end(), {'a', 'b', 'c'});
  Tokenizer t;
  ASSERT_TRUE(t.set_specials(kSpecials, kN, "test"));
  t.set_blob_bytes(blob, 1000);
  const int32_t n = static_cast<int32_t>(records().size());
  EXPECT_EQ(t.n_records(), records().size());
  const struct {
    int32_t id;
    const char* text;  // null: no text
  } cases[] = {{1, "<s>"},
               {6, "[TRANSCRIBE]"},
               {kN, " "},
               {rank_id("hello"), "hello"},
               {kN + n - 1, "he"},
               {kN + n, nullptr},
               {-1, nullptr},
               {1 << 30, nullptr}};
  for (const auto& c : cases) {
    int32_t len = -1;
    const char* p = t.token_bytes(c.id, &len);
    if (c.text == nullptr) {
      EXPECT_EQ(p, nullptr) << c.id;
      EXPECT_EQ(len, 0) << c.id;
    } else {
      ASSERT_NE(p, nullptr) << c.id;
      EXPECT_EQ(std::string(p, static_cast<size_t>(len)), c.text) << c.id;
    }
  }
  // A special id the list does not name has no text.
  Tokenizer few;
  ASSERT_TRUE(few.set_specials({"<unk>"}, 4, "test"));
  few.set_blob_bytes(blob_of({"a"}), 10);
  int32_t len = -1;
  EXPECT_EQ(few.token_bytes(2, &len), nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(few.encode("a"), std::vector<int32_t>{4});
}

TEST(Tekken, RecordLimitsAndBlobValues) {
  const struct {
    std::vector<uint8_t> blob;
    uint32_t limit;
    size_t records;
  } cases[] = {
      {blob_of(records()), 3, 3},
      {blob_of(records()), 0, 0},
      {{}, 10, 0},
      {{5}, 10, 0},                    // not even a length
      {{0, 0, 1, 0, 'a'}, 10, 2},      // an empty record, then "a"
      {{1, 0, 'a', 2, 0, 'b'}, 10, 1}, // the second runs past the end
  };
  for (const auto& c : cases) {
    Tokenizer t;
    t.set_blob_bytes(c.blob, c.limit);
    EXPECT_EQ(t.n_records(), c.records) << c.blob.size() << " " << c.limit;
  }
  Tokenizer t;
  const std::vector<float> good = {1, 0, 104, 1, 0, 105};
  testing::internal::CaptureStderr();
  EXPECT_TRUE(t.set_blob(good.data(), good.size(), 10, "test"));
  EXPECT_EQ(t.n_records(), 2u);
  for (const std::vector<float>& bad : {std::vector<float>{1, 0, 256}, std::vector<float>{1, 0, -1},
                                        std::vector<float>{1, 0, NAN}}) {
    Tokenizer u;
    EXPECT_FALSE(u.set_blob(bad.data(), bad.size(), 10, "test"));
  }
  // More special strings than the special ids would collide with rank 0.
  EXPECT_FALSE(t.set_specials(kSpecials, 4, "test"));
  testing::internal::GetCapturedStderr();
}

}  // namespace tekken_tests
