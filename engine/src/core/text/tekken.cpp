// The byte-blob BPE tokenizer: blob parsing, special matching, class runs
// and rank-ordered pair merging.
#include "core/text/tekken.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

namespace orvikasr {

namespace core_tekken {

namespace {

// encode_segment gathers neighbouring bytes of one class into a run and merges only within it; a
// kOther byte always stands alone.
enum class ByteClass { kBlank, kWord, kHigh, kOther };

ByteClass class_of(unsigned char c) {
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return ByteClass::kBlank;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return ByteClass::kWord;
  if (c >= 0x80) return ByteClass::kHigh;
  return ByteClass::kOther;
}

}  // namespace

// Call this before setting the blob, because parse() derives the room for ids from n_specials_.
// There may be fewer strings than n_specials: the ids in between stay reserved, and token_bytes
// returns null for them.
bool Tokenizer::set_specials(std::vector<std::string> specials, uint32_t n_specials, const char* tag) {
  if (specials.size() > n_specials) {
    std::fprintf(stderr, "%s: %zu special strings but tokenizer.tekken.n_specials is %u\n", tag, specials.size(),
                 n_specials);
    return false;
  }
  specials_ = std::move(specials);
  n_specials_ = n_specials;
  return true;
}

bool Tokenizer::set_blob(const float* values, size_t n_values, uint32_t max_records, const char* tag) {
  std::vector<uint8_t> bytes(n_values);
  for (size_t i = 0; i < n_values; ++i) {
    const float v = values[i];
    // Written as a negated range test so that NaN is refused too, as every comparison with it is
    // false.
    if (!(v >= 0.0f && v < 256.0f)) {
      std::fprintf(stderr, "%s: vocabulary blob value %zu (%g) is not a byte\n", tag, i, static_cast<double>(v));
      return false;
    }
    bytes[i] = static_cast<uint8_t>(v);
  }
  set_blob_bytes(std::move(bytes), max_records);
  return true;
}

void Tokenizer::set_blob_bytes(std::vector<uint8_t> bytes, uint32_t max_records) {
  blob_ = std::move(bytes);
  parse(max_records);
}

void Tokenizer::parse(uint32_t max_records) {
  offsets_.clear();
  lengths_.clear();
  rank_of_bytes_.clear();
  // Ids are int32: no more records than fit above the specials.
  const uint64_t id_room = static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) - n_specials_;
  const uint64_t limit = std::min<uint64_t>(max_records, id_room);
  size_t pos = 0;
  while (offsets_.size() < limit && blob_.size() - pos >= 2) {
    // A record is a two-byte length, low byte first, and then its bytes: 03 00 61 62 63 is "abc",
    // and the next record starts 5 bytes further on.
    const size_t len = static_cast<size_t>(blob_[pos]) | (static_cast<size_t>(blob_[pos + 1]) << 8);
    const size_t start = pos + 2;
    // A record cut off by the end of the blob stops the parse without a message, and the records
    // before it stay usable. The loop condition guarantees start <= size, so the subtraction
    // cannot wrap.
    if (len > blob_.size() - start) break;
    offsets_.push_back(static_cast<int32_t>(start));
    lengths_.push_back(static_cast<int32_t>(len));
    pos = start + len;
  }
  rank_of_bytes_.reserve(offsets_.size());
  // The position of a record is its rank, which serves both as merge priority and, shifted by
  // n_specials_, as token id: rank 5 behind 1000 specials is id 1005.
  for (size_t r = 0; r < offsets_.size(); ++r) {
    // A repeated byte string keeps its last rank.
    rank_of_bytes_[std::string(reinterpret_cast<const char*>(blob_.data()) + offsets_[r], lengths_[r])] =
        static_cast<int32_t>(r);
  }
}

void Tokenizer::encode_piece(const char* s, size_t n, std::vector<int32_t>& out) const {
  auto emit = [&](const std::string& part) {
    auto it = rank_of_bytes_.find(part);
    // A part that has no record becomes id 0.
    out.push_back(it != rank_of_bytes_.end() ? static_cast<int32_t>(n_specials_) + it->second : 0);
  };
  if (n == 1) {
    emit(std::string(s, 1));
    return;
  }
  std::vector<std::string> parts;
  parts.reserve(n);
  for (size_t i = 0; i < n; ++i) parts.emplace_back(1, s[i]);
  // There is no merge list: two parts may join when their joined bytes are a record, lowest rank
  // first. If "ab" ranks before "aa", then a, a, b becomes a, ab, and one part only if "aab" is a
  // record as well. Each merge rescans all pairs, so long runs cost roughly the square of their
  // length.
  while (parts.size() > 1) {
    int32_t best_rank = std::numeric_limits<int32_t>::max();
    size_t best = parts.size();
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      auto it = rank_of_bytes_.find(parts[i] + parts[i + 1]);
      if (it != rank_of_bytes_.end() && it->second < best_rank) {
        best_rank = it->second;
        best = i;
      }
    }
    if (best == parts.size()) break;
    parts[best] += parts[best + 1];
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }
  for (const std::string& p : parts) emit(p);
}

// Blanks form runs of their own and are not attached to the next word: "Hi, you" is encoded as
// "Hi", ",", " " and "you".
void Tokenizer::encode_segment(const char* s, size_t n, std::vector<int32_t>& out) const {
  size_t i = 0;
  while (i < n) {
    const ByteClass c = class_of(static_cast<unsigned char>(s[i]));
    size_t j = i + 1;
    if (c != ByteClass::kOther) {
      while (j < n && class_of(static_cast<unsigned char>(s[j])) == c) ++j;
    }
    encode_piece(s + i, j - i, out);
    i = j;
  }
}

std::vector<int32_t> Tokenizer::encode(const std::string& text) const {
  std::vector<int32_t> out;
  size_t d = 0;
  while (d < text.size()) {
    bool matched = false;
    // The first match in list order wins, not the longest: if "<a" is listed before "<a>", the
    // text "<a>" matches "<a" and leaves ">" as plain text.
    for (size_t k = 0; k < specials_.size(); ++k) {
      const std::string& sp = specials_[k];
      if (!sp.empty() && text.compare(d, sp.size(), sp) == 0) {
        out.push_back(static_cast<int32_t>(k));
        d += sp.size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    size_t end = text.size();
    for (const std::string& sp : specials_) {
      if (sp.empty()) continue;
      // No special starts at d, so the search begins one byte later and end is always past d,
      // which keeps the loop moving. Stopping at the nearest special keeps its bytes out of the
      // merges.
      const size_t at = text.find(sp, d + 1);
      if (at != std::string::npos && at < end) end = at;
    }
    encode_segment(text.data() + d, end - d, out);
    d = end;
  }
  return out;
}

// Special strings in the text get no special ids here; their bytes are merged like any others.
std::vector<int32_t> Tokenizer::encode_plain(const std::string& text) const {
  std::vector<int32_t> out;
  encode_segment(text.data(), text.size(), out);
  return out;
}

// The pointer leads into the tokenizer's own storage and is valid only until the specials or the
// blob are set again. Blob bytes have no terminating zero, so the caller needs the length to know
// where they end.
const char* Tokenizer::token_bytes(int32_t id, int32_t* length) const {
  if (length != nullptr) *length = 0;
  if (id < 0) return nullptr;
  if (static_cast<uint32_t>(id) < n_specials_) {
    if (static_cast<size_t>(id) >= specials_.size()) return nullptr;
    const std::string& s = specials_[static_cast<size_t>(id)];
    if (length != nullptr) *length = static_cast<int32_t>(s.size());
    return s.c_str();
  }
  const uint64_t r = static_cast<uint64_t>(id) - n_specials_;
  if (r >= offsets_.size()) return nullptr;
  if (length != nullptr) *length = lengths_[r];
  return reinterpret_cast<const char*>(blob_.data()) + offsets_[r];
}

}  // namespace core_tekken

}  // namespace orvikasr
