// The key hash of the embedded front-end table, shared by the build step that
// writes the table and the lookup that reads it: FNV-1a over the key's bytes,
// mixed with the table's seed. The build step picks a seed under which every
// key lands in a slot of its own, so a lookup is one hash, one slot and one
// comparison, without allocation.
#pragma once

#include <cstdint>
#include <string_view>

namespace brelvo::context {

constexpr std::uint64_t asset_key_hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ seed;
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  // Final avalanche so that nearby seeds give unrelated slot patterns.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

}  // namespace brelvo::context
