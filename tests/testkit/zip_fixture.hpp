// ZIP archives of stored entries written byte by byte, so that a test can
// make every field say what it wants: names, Unix modes (links, devices),
// and sizes that lie about the data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelvo::testkit {

// Every field goes into the archive as given: the name is not checked, so a path with dots, an
// empty name or a duplicate all come out unchanged.
struct ZipEntry {
  std::string name;
  std::string data;
  std::uint32_t mode = 0100644;
  std::optional<std::uint32_t> declared_size;  // both size fields, when lying
};

// Works bit by bit without a table. 0u - (c & 1u) is all ones when the low bit is set and zero
// otherwise, so the polynomial is mixed in just for set bits. Empty data gives 0.
inline std::uint32_t zip_crc32(std::string_view data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Low byte first; bits above the sixteenth are dropped, so 0x12345 is written as 45 23.
inline void zip_u16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void zip_u32(std::string& s, std::uint32_t v) {
  zip_u16(s, v & 0xFFFF);
  zip_u16(s, v >> 16);
}

inline std::string zip(const std::vector<ZipEntry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    // Taken before the local header is appended, because the central record must point at that
    // header's first byte.
    const auto offset = static_cast<std::uint32_t>(out.size());
    // A declared size of 0 counts as a lie too; the real length is used just when the field is
    // unset. The checksum still covers the real data.
    const auto size = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    const std::uint32_t crc = zip_crc32(e.data);
    zip_u32(out, 0x04034b50);
    zip_u16(out, 20);
    zip_u16(out, 0);
    zip_u16(out, 0);
    zip_u16(out, 0);
    zip_u16(out, 0x21);
    zip_u32(out, crc);
    zip_u32(out, size);
    zip_u32(out, size);
    zip_u16(out, static_cast<std::uint32_t>(e.name.size()));
    zip_u16(out, 0);
    out += e.name + e.data;
    zip_u32(central, 0x02014b50);
    zip_u16(central, (3u << 8) | 20u);
    zip_u16(central, 20);
    zip_u16(central, 0);
    zip_u16(central, 0);
    zip_u16(central, 0);
    zip_u16(central, 0x21);
    zip_u32(central, crc);
    zip_u32(central, size);
    zip_u32(central, size);
    zip_u16(central, static_cast<std::uint32_t>(e.name.size()));
    zip_u16(central, 0);
    zip_u16(central, 0);
    zip_u16(central, 0);
    zip_u16(central, 0);
    // The Unix mode sits in the upper half of the external attributes: 0100644 becomes 0x81A40000.
    zip_u32(central, e.mode << 16);
    zip_u32(central, offset);
    central += e.name;
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  zip_u32(out, 0x06054b50);
  zip_u16(out, 0);
  zip_u16(out, 0);
  zip_u16(out, static_cast<std::uint32_t>(entries.size()));
  zip_u16(out, static_cast<std::uint32_t>(entries.size()));
  zip_u32(out, static_cast<std::uint32_t>(central.size()));
  zip_u32(out, cd_offset);
  zip_u16(out, 0);
  return out;
}

}  // namespace brelvo::testkit
