/*
 * Keeps four 64-bit state words that absorb the input eight bytes at a time, while tail_ holds the
 * bytes that do not yet fill a word. The typed writers turn their value into little-endian bytes
 * and go through write, so the result does not depend on how the input was split. finish mixes the
 * tail and the length into copies of the state, which leaves the hasher ready for more input.
 */
#include "common/hash.hpp"

#include <bit>

namespace brelvo::hash {
namespace {

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

inline uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  // Starts at the highest byte, so p[0] ends up lowest whatever the byte order of the host.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

SipHasher13::SipHasher13(uint64_t k0, uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::write(std::span<const uint8_t> bytes) {
  length_ += bytes.size();
  size_t i = 0;
  // Top up a partial word left by an earlier call first.
  while (tail_len_ != 0 && i < bytes.size()) {
    tail_ |= static_cast<uint64_t>(bytes[i++]) << (8 * tail_len_);
    if (++tail_len_ == 8) {
      v3_ ^= tail_;
      sip_round(v0_, v1_, v2_, v3_);
      v0_ ^= tail_;
      tail_ = 0;
      tail_len_ = 0;
    }
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t m = load_le64(bytes.data() + i);
    v3_ ^= m;
    sip_round(v0_, v1_, v2_, v3_);
    v0_ ^= m;
  }
  // Bytes can remain here only when tail_len_ is zero, and then at most seven, so the tail never
  // fills up in this loop.
  for (; i < bytes.size(); ++i) tail_ |= static_cast<uint64_t>(bytes[i]) << (8 * tail_len_++);
}

void SipHasher13::write_str(std::string_view s) {
  write(s);
  write_u8(0xff);
}

void SipHasher13::write_u8(uint8_t v) { write(std::span<const uint8_t>(&v, 1)); }

void SipHasher13::write_u32(uint32_t v) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  write(b);
}

void SipHasher13::write_u64(uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  write(b);
}

void SipHasher13::write_u128(unsigned __int128 v) {
  uint8_t b[16];
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  write(b);
}

uint64_t SipHasher13::finish() const {
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // Only the low eight bits of the length survive the shift: 300 bytes give 0x2C in the top byte.
  // The tail has at most seven bytes and cannot reach it.
  const uint64_t b = (length_ << 56) | tail_;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t siphash13(std::span<const uint8_t> bytes) {
  SipHasher13 h;
  h.write(bytes);
  return h.finish();
}

uint64_t siphash13_str(std::string_view s) {
  SipHasher13 h;
  h.write_str(s);
  return h.finish();
}

}  // namespace brelvo::hash
