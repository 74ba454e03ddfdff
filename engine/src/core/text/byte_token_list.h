// The token list of the Moonshine recognisers ("tokenizer.bin"): one record
// per token in id order up to the end of the file, each a length of one
// byte (below 128) or two ((b0 - 128) + 128 * b1) followed by that many
// bytes. No header, count or trailer; an empty piece is a valid token.
//
// Only the decoding direction exists: whole sequences to trimmed text and
// single ids to their output piece. "<...>" pieces of three bytes or more
// never reach the text; the word marker U+2581 becomes a space.
// The conversions are const and keep no scratch, so any number of threads
// may convert at once; `load` must not run while another thread converts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvikasr {

class ByteTokenList {
 public:
  // Replaces the pieces with the file's; false after a message on standard
  // error ("load: ..."), for a missing or empty file, a length cut off by
  // the end of the file or a piece longer than the bytes left (the pieces
  // read so far stay, callers discard the tokenizer).
  bool load(const char* path);
  std::string tokens_to_text(const std::vector<int32_t>& ids) const;
  std::string token_to_piece(int32_t id) const;
  size_t size() const { return pieces_.size(); }

 private:
  std::vector<std::string> pieces_;
};

}  // namespace orvikasr
