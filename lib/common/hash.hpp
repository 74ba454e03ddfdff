// SipHash-1-3 with a 128-bit key, 64-bit output: the hash behind Rust's
// `std::collections::hash_map::DefaultHasher::new()` (zero key), which peers
// and stored names (cache file names, speaker codes) depend on. Values must
// stay bit-identical to that hasher, so the byte feeding below follows Rust's
// `Hash` impls on a little-endian machine:
//   - `&str` / `String`: the UTF-8 bytes, then the single byte 0xFF
//     (`write_str`, `siphash13_str`);
//   - integers: their little-endian bytes (`usize` is 8 bytes here);
//   - raw `Hasher::write`: the bytes alone (`write`, `siphash13`).
// Splitting the input over several `write` calls gives the same value as one
// call over the concatenation. Not for security: the key is public.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace brelvo::hash {

class SipHasher13 {
 public:
  SipHasher13() : SipHasher13(0, 0) {}
  SipHasher13(uint64_t k0, uint64_t k1);

  void write(std::span<const uint8_t> bytes);
  void write(std::string_view bytes) {
    write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  // Rust's `str::hash`: the bytes followed by 0xFF, so that "ab"+"c" and
  // "a"+"bc" differ.
  void write_str(std::string_view s);
  void write_u8(uint8_t v);
  void write_u32(uint32_t v);
  void write_u64(uint64_t v);
  void write_usize(size_t v) { write_u64(static_cast<uint64_t>(v)); }
  void write_u128(unsigned __int128 v);

  // The hash of everything written so far; the hasher can go on being fed.
  uint64_t finish() const;

 private:
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;  // pending bytes, little-endian, fewer than 8
  size_t tail_len_ = 0;
  uint64_t length_ = 0;  // total bytes written
};

// The zero-key SipHash-1-3 of `bytes` written once.
uint64_t siphash13(std::span<const uint8_t> bytes);

// The value Rust's `DefaultHasher::new()` gives after hashing a `&str`:
// the bytes of `s` followed by 0xFF.
uint64_t siphash13_str(std::string_view s);

}  // namespace brelvo::hash
