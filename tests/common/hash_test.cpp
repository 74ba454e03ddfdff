/*
 * Pins the one-shot siphash13 functions and the incremental SipHasher13 to fixed 64-bit results,
 * so that hashes stay equal to those Rust computes for the same input. The incremental tests also
 * show that only the byte sequence counts, not how the writes cut it up.
 */
#include "common/hash.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace brelvo::hash {
namespace {

// Values taken from Rust's std DefaultHasher::new() (SipHash-1-3, zero key).
TEST(SipHash13, RawBytesMatchRustDefaultHasher) {
  // The input is the bytes 0 to 63, of which each case hashes a prefix. SipHash takes 8-byte
  // blocks, so the lengths sit around their edges: 7 is only a tail, 8 one full block, 9 a block
  // and one byte, 63 seven blocks and a tail of 7.
  std::vector<uint8_t> bytes(64);
  std::iota(bytes.begin(), bytes.end(), uint8_t{0});
  struct Case {
    size_t len;
    uint64_t want;
  };
  const Case cases[] = {
      {0, 0xd1fba762150c532cULL}, {1, 0x68a914128e01e473ULL},  {7, 0x2f098ab0c751325aULL},  {8, 0xead411e67ebe2eeaULL},
      {9, 0x75927f9d95124362ULL}, {15, 0xf30eb725bb91c9eaULL}, {16, 0x8972188433a5c5b7ULL}, {63, 0x385d3e39e5f37359ULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(siphash13(std::span<const uint8_t>(bytes.data(), c.len)), c.want) << "length " << c.len;
  }
}

TEST(SipHash13, StrMatchesRustStrHash) {
  struct Case {
    const char* text;
    uint64_t want;
  };
  const Case cases[] = {
      {"", 0x30406ea523c53defULL},         {"a", 0x719b50b9a4f0e9f3ULL},
      {"abc", 0xef09e0f4895a251dULL},      {"hello world", 0x7161eb5598bec7cfULL},
      {"中文字幕", 0x740e9dc175914ab9ULL}, {"videos/clip 01.mp4", 0x7181cb05272554a5ULL},
  };
  for (const auto& c : cases) EXPECT_EQ(siphash13_str(c.text), c.want) << c.text;
}

// The byte 0xFF never occurs in valid UTF-8, so as an end mark it keeps "ab" then "c" apart from
// "a" then "bc".
TEST(SipHash13, StrIsBytesFollowedByFF) {
  const std::string with_ff = std::string("abc") + '\xff';
  EXPECT_EQ(siphash13_str("abc"),
            siphash13(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(with_ff.data()), with_ff.size())));
}

TEST(SipHash13, SplitWritesEqualOneWrite) {
  std::vector<uint8_t> bytes(21);
  std::iota(bytes.begin(), bytes.end(), uint8_t{0});
  SipHasher13 h;
  // The cuts fall inside blocks: 3 bytes wait, the next 17 complete two blocks and leave 4, and
  // the last one makes a tail of 5.
  h.write(std::span<const uint8_t>(bytes.data(), 3));
  h.write(std::span<const uint8_t>(bytes.data() + 3, 17));
  h.write(std::span<const uint8_t>(bytes.data() + 20, 1));
  EXPECT_EQ(h.finish(), 0xb17bef2cb5213239ULL);
  EXPECT_EQ(h.finish(), siphash13(bytes));  // finish does not consume
}

TEST(SipHash13, IntegersAreLittleEndianLikeRustHash) {
  SipHasher13 speaker;
  speaker.write_str("Alice");
  // Adds 16 bytes, low byte first; this value fits in 64 bits, so the upper eight are zero.
  speaker.write_u128(static_cast<unsigned __int128>(1700000000123ULL));
  EXPECT_EQ(speaker.finish(), 0xffaef5923604cfd5ULL);

  SipHasher13 segments;
  segments.write_str("/a/b.wav");
  segments.write_usize(3);
  EXPECT_EQ(segments.finish(), 0xc3ae941434ceef20ULL);

  SipHasher13 ints;
  ints.write_u64(0x0102030405060708ULL);
  ints.write_u8(7);
  ints.write_u32(9);
  EXPECT_EQ(ints.finish(), 0x68748367a9adcf72ULL);
}

}  // namespace
}  // namespace brelvo::hash
