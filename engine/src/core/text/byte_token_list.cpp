/*
 * Reads length-prefixed token records into a list whose index is the token id, and turns ids back
 * into text. load takes the whole file into memory before parsing it into pieces_, which the two
 * conversions only read. Both leave out bracketed special pieces and ids outside the list, but
 * only the sequence form trims blanks at the ends.
 */
#include "core/text/byte_token_list.h"

#include <cstdio>

#include "core/files/gguf_loader.h"
#include "core/text/spm.h"

namespace orvikasr {

namespace {

// A token file is a few hundred kilobytes; anything past this is not one.
constexpr long kMaxFileBytes = 64L << 20;

bool special(const std::string& p) { return p.size() >= 3 && p.front() == '<' && p.back() == '>'; }

}  // namespace

bool ByteTokenList::load(const char* path) {
  // Opened as model files are: a FIFO or a device in its place is refused at once.
  std::FILE* f = path != nullptr ? core_gguf::open_regular(path, "load") : nullptr;
  if (f == nullptr) {
    std::fprintf(stderr, "%s: failed to open '%s'\n", "load", path != nullptr ? path : "");
    return false;
  }
  std::string bytes;
  bool too_big = false;
  char buf[65536];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    bytes.append(buf, n);
    // Checked after every block, so memory use passes the limit by one buffer at most, whatever
    // the size of the file.
    if (static_cast<long>(bytes.size()) > kMaxFileBytes) {
      too_big = true;
      break;
    }
  }
  std::fclose(f);
  // The old pieces go only once the file has been opened and read: a failed open leaves them in
  // place, while a file that is too large leaves the list empty.
  pieces_.clear();
  if (too_big) {
    std::fprintf(stderr, "%s: '%s' is larger than a token file\n", "load", path);
    return false;
  }
  size_t pos = 0;
  while (pos < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[pos++]);
    size_t len = b0;
    if (b0 >= 128) {
      if (pos >= bytes.size()) {
        std::fprintf(stderr, "%s: unexpected EOF reading length\n", "load");
        return false;
      }
      const auto b1 = static_cast<unsigned char>(bytes[pos++]);
      // The low seven bits come first: bytes 133 and 2 give 5 + 128 * 2 = 261. The largest length
      // two bytes can express is 32767.
      len = static_cast<size_t>(b0 - 128) + 128u * b1;
    }
    // Each piece is bounded by the bytes left.
    if (len > bytes.size() - pos) {
      std::fprintf(stderr, "%s: unexpected EOF reading token bytes\n", "load");
      return false;
    }
    pieces_.emplace_back(bytes, pos, len);
    pos += len;
  }
  if (pieces_.empty()) {
    std::fprintf(stderr, "%s: no tokens found in '%s'\n", "load", path);
    return false;
  }
  return true;
}

std::string ByteTokenList::tokens_to_text(const std::vector<int32_t>& ids) const {
  std::string joined;
  for (int32_t id : ids) {
    if (id < 0 || static_cast<size_t>(id) >= pieces_.size()) continue;
    const std::string& p = pieces_[static_cast<size_t>(id)];
    if (!special(p)) joined += p;
  }
  // Replacing marks after joining also catches a mark whose bytes are spread over several pieces,
  // and doing it before the trim removes the space that a leading mark turns into.
  const std::string text = core_spm::marks_to_spaces(joined);
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::string ByteTokenList::token_to_piece(int32_t id) const {
  if (id < 0 || static_cast<size_t>(id) >= pieces_.size()) return {};
  const std::string& p = pieces_[static_cast<size_t>(id)];
  return special(p) ? std::string() : core_spm::marks_to_spaces(p);
}

}  // namespace orvikasr
