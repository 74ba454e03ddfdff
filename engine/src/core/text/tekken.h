// The byte-blob BPE tokenizer of the Mistral-family models (Voxtral and its
// speech-synthesis sibling). The vocabulary is a blob of records in rank
// order, each a 16-bit little-endian length and that many raw bytes; token
// ids below `n_specials` are the special strings, rank r has id
// n_specials + r. Text is cut into runs of one class (blanks, ASCII letters
// and digits, bytes of 0x80 and above; every other byte alone) and each run
// merged pairwise by lowest rank.
//
// `encode` matches the special strings anywhere in the text and is meant for
// the model's own prompt markers; caller text goes through `encode_plain`,
// which never yields a special id. A tokenizer is filled once and then only
// read, so one may serve several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvikasr {

namespace core_tekken {

class Tokenizer {
 public:
  // The special strings in id order and the id of rank 0. False (after a
  // message prefixed with `tag`) when the list is longer than `n_specials`:
  // its last ids would collide with the vocabulary.
  bool set_specials(std::vector<std::string> specials, uint32_t n_specials, const char* tag);

  // The blob as one byte value per float; at most `max_records` records are
  // read and a record that would end past the blob ends the walk (the ranks
  // parsed so far stay). False (after a message) when a value is not a whole
  // byte value.
  bool set_blob(const float* values, size_t n_values, uint32_t max_records, const char* tag);
  // The same from raw bytes.
  void set_blob_bytes(std::vector<uint8_t> bytes, uint32_t max_records);

  // Special strings recognised anywhere (the first in list order that the
  // text continues with wins), plain runs in between.
  std::vector<int32_t> encode(const std::string& text) const;
  // Every byte as ordinary text.
  std::vector<int32_t> encode_plain(const std::string& text) const;

  // The token's bytes (not NUL-terminated) and length; null and 0 for an id
  // that names no special and no parsed record.
  const char* token_bytes(int32_t id, int32_t* length) const;

  uint32_t n_specials() const { return n_specials_; }
  size_t n_records() const { return offsets_.size(); }
  const std::vector<std::string>& specials() const { return specials_; }

 private:
  void parse(uint32_t max_records);
  void encode_segment(const char* s, size_t n, std::vector<int32_t>& out) const;
  void encode_piece(const char* s, size_t n, std::vector<int32_t>& out) const;

  std::vector<std::string> specials_;
  uint32_t n_specials_ = 1000;
  std::vector<uint8_t> blob_;
  std::vector<int32_t> offsets_;
  std::vector<int32_t> lengths_;
  std::unordered_map<std::string, int32_t> rank_of_bytes_;
};

}  // namespace core_tekken

}  // namespace orvikasr
