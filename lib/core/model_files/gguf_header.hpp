// The metadata section of a GGUF model file, read without its tensor data:
// a walk over the header and the key/value entries, each value read or
// skipped on request, so that a model of gigabytes costs a few kilobytes of
// reading. Every read and skip is checked against the end of the input, a
// length is refused before anything is allocated for it, and keys and texts
// must be UTF-8. The layout is the published GGUF one (little-endian).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace brelvo::model_files {

inline constexpr std::uint32_t kGgufTypeString = 8;
inline constexpr std::uint32_t kGgufTypeArray = 9;

// One metadata entry's value, read on request while the walk stands on it.
class GgufValueReader {
 public:
  virtual ~GgufValueReader() = default;
  // The value as a text (the entry's type must be a string).
  virtual Result<std::string> text() = 0;
  // The value as a list of texts (an array of strings).
  virtual Result<std::vector<std::string>> texts() = 0;
};

// What the walk does after an entry: go on, or stop (the walk then answers
// success at once).
enum class GgufWalk { kNext, kStop };

// Visits the metadata entries in file order. `visit` gets the key, the
// value's type and a reader; a value it does not read is skipped. An error
// of `visit` ends the walk with it. The header's counts come back.
struct GgufCounts {
  std::uint32_t version = 0;
  std::uint64_t tensors = 0;
  std::uint64_t entries = 0;
};
using GgufVisitor = std::function<Result<GgufWalk>(std::string_view key, std::uint32_t type, GgufValueReader&)>;
Result<GgufCounts> walk_gguf_metadata_file(const std::filesystem::path& path, const GgufVisitor& visit);
Result<GgufCounts> walk_gguf_metadata_bytes(std::string_view bytes, const GgufVisitor& visit);

// The summary the model checks need: the counts, "general.architecture"
// when it is a text, and every key.
struct GgufHeader {
  GgufCounts counts;
  std::optional<std::string> architecture;
  std::vector<std::string> keys;
  bool has_key(std::string_view key) const;
};
Result<GgufHeader> read_gguf_header(const std::filesystem::path& path);

}  // namespace brelvo::model_files
