/*
 * Turns text into token ids by one of three methods, chosen by the model file's metadata: greedy
 * longest-match word pieces, a best-scoring segmentation, or ranked byte-pair merges. Loading must
 * succeed before encoding; it fills the vocabulary map, special ids, scores and merge ranks, which
 * the const encoding methods then only read. Each method decodes UTF-8 to code points, drops
 * control characters, lower-cases if the model asks for it, and looks pieces up in the shared map.
 * What the map lacks becomes the unknown id. Begin and end ids are not added to the result.
 */
#include "text_tokenizer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/files/host_weights.h"
#include "core/text/bpe.h"

namespace orvikembed {

namespace {

// Stands in the text for the whitespace before a word, so a piece that starts a word differs from
// the same letters inside one.
constexpr uint32_t kSentencePieceSpace = 0x2581;
// Counted in code points, not bytes, so accented or Cyrillic words get the same allowance as ASCII
// ones.
constexpr size_t kMaxWordChars = 100;
constexpr int32_t kControlTokenType = 3;
constexpr int32_t kUnknownTokenType = 2;

// A fixed list, so the result does not depend on the locale. It includes the no-break space 0xA0
// and the ideographic space 0x3000.
bool is_space(uint32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Tab, line feed and carriage return are let through because they must still separate words. 0x0B,
// 0x0C and 0x85 are also in is_space, but callers test for control first, so these are dropped and
// the text on either side joins up.
bool is_control(uint32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF || c == 0xFFFD;
}

// The ASCII ranges cover every printable sign that is not a letter, digit or space, so '$', '+'
// and '^' count as well. Further up, full-width digits and letters are left out and stay parts of
// words.
bool is_punct(uint32_t c) {
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return true;
  switch (c) {
    case 0xA1:
    case 0xA7:
    case 0xAB:
    case 0xB6:
    case 0xB7:
    case 0xBB:
    case 0xBF:
      return true;
    default:
      break;
  }
  return (c >= 0x2010 && c <= 0x2027) || (c >= 0x2030 && c <= 0x205E) || (c >= 0x3001 && c <= 0x3003) ||
         (c >= 0x3008 && c <= 0x3011) || (c >= 0x3014 && c <= 0x301F) || (c >= 0xFF01 && c <= 0xFF0F) || c == 0xFF1A ||
         c == 0xFF1B || c == 0xFF1F || c == 0xFF20 || (c >= 0xFF3B && c <= 0xFF3F) || (c >= 0xFF5B && c <= 0xFF65);
}

// Ideographs only. Kana and Hangul are outside these ranges, so wordpiece keeps them together in
// words.
bool is_cjk(uint32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Maps one code point to one, for ASCII, Latin-1, basic Greek and Cyrillic; any other letter
// passes unchanged and accents are kept. The skipped 0xD7 is the multiplication sign and 0x3A2 is
// unassigned. The block at 0x400 has a different distance: 0x401 becomes 0x451.
uint32_t lower(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

// Takes the half-open range from..to, so equal bounds give an empty string.
std::string to_utf8(const std::vector<uint32_t>& cps, size_t from, size_t to) {
  std::string s;
  for (size_t i = from; i < to; ++i) append_utf8(s, cps[i]);
  return s;
}

}  // namespace

// Reads the vocabulary and the tables its kind needs. On failure it returns false with the error
// set and members possibly half filled, so the object must not be used for encoding then.
bool Tokenizer::load(const ModelFile& f, int64_t rows) {
  const gguf_context* g = f.gguf();
  const std::string model = orvikasr::core_gguf::kv_str(g, "tokenizer.ggml.model", "");
  if (model == "wordpiece") {
    kind_ = Kind::kWordPiece;
  } else if (model == "unigram") {
    kind_ = Kind::kUnigram;
  } else if (model == "clip-bpe") {
    kind_ = Kind::kClipBpe;
  } else {
    set_error("tokenizer.ggml.model \"" + model + "\" is not wordpiece, unigram or clip-bpe");
    return false;
  }
  tokens_ = orvikasr::core_gguf::kv_str_array(g, "tokenizer.ggml.tokens");
  // Each id serves as a row of the embedding table, so the two counts must agree. Refusing an
  // empty list also keeps size() - 1 below from wrapping around.
  if (tokens_.empty() || static_cast<int64_t>(tokens_.size()) != rows) {
    set_error("tokenizer.ggml.tokens holds " + std::to_string(tokens_.size()) + " tokens for an embedding table of " +
              std::to_string(rows) + " rows");
    return false;
  }
  const uint32_t n = static_cast<uint32_t>(tokens_.size() - 1);
  uint32_t bos = 0, eos = 0, unk = 0;
  if (!f.u32("tokenizer.ggml.bos_token_id", 0, n, bos) || !f.u32("tokenizer.ggml.eos_token_id", 0, n, eos) ||
      !f.u32("tokenizer.ggml.unknown_token_id", 0, n, unk)) {
    return false;
  }
  bos_ = static_cast<int32_t>(bos);
  eos_ = static_cast<int32_t>(eos);
  unk_ = static_cast<int32_t>(unk);
  // Without the key, lower-casing is on for clip-bpe and off for the other two kinds.
  lowercase_ = orvikasr::core_gguf::kv_bool(g, "tokenizer.ggml.lowercase", kind_ == Kind::kClipBpe);
  const std::vector<int32_t> types = orvikasr::core_host_weights::kv_int_array(g, "tokenizer.ggml.token_type");
  // The type list is optional. Without it, just the three special ids are kept out of the map
  // below.
  if (!types.empty() && types.size() != tokens_.size()) {
    set_error("tokenizer.ggml.token_type holds " + std::to_string(types.size()) + " entries for " +
              std::to_string(tokens_.size()) + " tokens");
    return false;
  }
  ids_.clear();
  ids_.reserve(tokens_.size());
  max_piece_bytes_ = 0;
  for (size_t i = 0; i < tokens_.size(); ++i) {
    // Control and unknown tokens stay out of the map, so text that happens to spell such a token
    // cannot produce its id.
    if (!types.empty() && (types[i] == kControlTokenType || types[i] == kUnknownTokenType)) continue;
    if (static_cast<int32_t>(i) == bos_ || static_cast<int32_t>(i) == eos_ || static_cast<int32_t>(i) == unk_) {
      continue;
    }
    ids_.emplace(tokens_[i], static_cast<int32_t>(i));  // the first of duplicates wins
    // Measured in bytes over the pieces that can be found. unigram uses it to stop extending a
    // candidate.
    max_piece_bytes_ = std::max(max_piece_bytes_, tokens_[i].size());
  }
  if (kind_ == Kind::kUnigram) {
    scores_ = orvikasr::core_gguf::kv_f32_array(g, "tokenizer.ggml.scores");
    if (scores_.size() != tokens_.size()) {
      set_error("tokenizer.ggml.scores holds " + std::to_string(scores_.size()) + " scores for " +
                std::to_string(tokens_.size()) + " tokens");
      return false;
    }
    float lowest = 0.0f;
    for (float s : scores_) {
      // unigram adds and compares these scores. A NaN would make its comparisons false, and an
      // infinity would clash with its mark for an unreached position.
      if (!std::isfinite(s)) {
        set_error("tokenizer.ggml.scores holds a value that is not finite");
        return false;
      }
      lowest = std::min(lowest, s);
    }
    // Puts an unknown character 10 below the worst piece: a lowest score of -12.5 gives -22.5. As
    // lowest starts at 0, a list without negative scores gives -10.
    unk_score_ = lowest - 10.0f;
  }
  if (kind_ == Kind::kClipBpe) {
    const std::vector<std::string> merges = orvikasr::core_gguf::kv_str_array(g, "tokenizer.ggml.merges");
    if (merges.empty()) {
      set_error("missing key tokenizer.ggml.merges");
      return false;
    }
    merges_.clear();
    merges_.reserve(merges.size());
    // The position in the list is the rank, and a lower rank merges earlier. The key is the two
    // symbols with one space between them, the form bpe_word builds for its lookups.
    for (size_t i = 0; i < merges.size(); ++i) merges_.emplace(merges[i], static_cast<int32_t>(i));
  }
  return true;
}

// No length limit is applied here; the number of ids grows with the text.
std::vector<int32_t> Tokenizer::encode(const std::string& text) const {
  switch (kind_) {
    case Kind::kWordPiece:
      return wordpiece(text);
    case Kind::kUnigram:
      return unigram(text);
    case Kind::kClipBpe:
      return clip_bpe(text);
  }
  return {};
}

// Splits the text into words, then covers each word from the left with the longest piece in the
// map. Given "un" and "##able" but no longer match, "unable" becomes those two ids.
std::vector<int32_t> Tokenizer::wordpiece(const std::string& text) const {
  // Basic split into words of code points.
  std::vector<std::vector<uint32_t>> words;
  std::vector<uint32_t> cur;
  auto flush = [&] {
    if (!cur.empty()) words.push_back(std::move(cur));
    // A moved-from vector has no specified content, so it is cleared before it is used again.
    cur.clear();
  };
  for (uint32_t c : utf8_code_points(text)) {
    if (is_control(c)) continue;
    if (is_space(c)) {
      flush();
      continue;
    }
    if (lowercase_) c = lower(c);
    // Each such character becomes a word of its own even without spaces: "don't" gives "don", "'"
    // and "t".
    if (is_punct(c) || is_cjk(c)) {
      flush();
      words.push_back({c});
      continue;
    }
    cur.push_back(c);
  }
  flush();
  std::vector<int32_t> out;
  for (const auto& w : words) {
    // A word of 100 code points is still split; one of 101 becomes a single unknown id.
    if (w.size() > kMaxWordChars) {
      out.push_back(unk_);
      continue;
    }
    std::vector<int32_t> pieces;
    size_t start = 0;
    bool bad = false;
    while (start < w.size()) {
      size_t end = w.size();
      int32_t found = -1;
      while (end > start) {
        // Pieces that continue a word are stored with the "##" prefix, so a match in the middle
        // cannot take a word-initial piece.
        std::string piece = start > 0 ? "##" : "";
        piece += to_utf8(w, start, end);
        auto it = ids_.find(piece);
        if (it != ids_.end()) {
          found = it->second;
          break;
        }
        // Shortens by a whole code point, so a candidate never ends inside a UTF-8 sequence.
        --end;
      }
      // One position without a match discards the pieces already found, and the whole word becomes
      // one unknown id.
      if (found < 0) {
        bad = true;
        break;
      }
      pieces.push_back(found);
      start = end;
    }
    if (bad) {
      out.push_back(unk_);
    } else {
      out.insert(out.end(), pieces.begin(), pieces.end());
    }
  }
  return out;
}

// Finds the segmentation with the highest total score by going through the positions from left to
// right. With "▁a" at -3, "▁" at -2 and "a" at -2.5, the single piece wins, since -3 beats -4.5.
std::vector<int32_t> Tokenizer::unigram(const std::string& text) const {
  std::vector<uint32_t> cps;
  bool pending_space = true;  // the prefix in front of the first word
  for (uint32_t c : utf8_code_points(text)) {
    if (is_control(c)) continue;
    // A run of whitespace leaves one mark, written when the next visible character arrives.
    // Trailing whitespace therefore adds nothing, and blank text gives no ids.
    if (is_space(c)) {
      pending_space = true;
      continue;
    }
    if (pending_space) cps.push_back(kSentencePieceSpace);
    pending_space = false;
    cps.push_back(lowercase_ ? lower(c) : c);
  }
  const size_t n = cps.size();
  if (n == 0) return {};
  std::vector<std::string> chars(n);
  for (size_t i = 0; i < n; ++i) append_utf8(chars[i], cps[i]);
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  // best[k] is the highest score for the first k characters, from[k] the start of the last piece
  // on that path, and via[k] its id.
  std::vector<double> best(n + 1, kNone);
  std::vector<size_t> from(n + 1, 0);
  std::vector<int32_t> via(n + 1, -1);
  best[0] = 0.0;
  for (size_t i = 0; i < n; ++i) {
    if (best[i] == kNone) continue;
    std::string piece;
    bool single = false;
    for (size_t j = i; j < n; ++j) {
      piece += chars[j];
      // The byte length only grows with j, so no later candidate can fit either. A candidate that
      // is merely absent does not end the loop, because a longer one may be in the map.
      if (piece.size() > max_piece_bytes_) break;
      auto it = ids_.find(piece);
      if (it == ids_.end()) continue;
      if (j == i) single = true;
      const double s = best[i] + scores_[static_cast<size_t>(it->second)];
      // The strict comparison keeps the first path found on a tie, which is the one whose last
      // piece starts earlier and so is longer.
      if (s > best[j + 1]) {
        best[j + 1] = s;
        from[j + 1] = i;
        via[j + 1] = it->second;
      }
    }
    // Used when the character alone is not a piece. It guarantees a step from i to i + 1, so the
    // end can always be reached; each character covered this way gives its own unknown id.
    if (!single) {
      const double s = best[i] + unk_score_;
      if (s > best[i + 1]) {
        best[i + 1] = s;
        from[i + 1] = i;
        via[i + 1] = unk_;
      }
    }
  }
  std::vector<int32_t> out;
  // Walks back from the end along the stored starts, which yields the ids last to first; hence the
  // reversal.
  for (size_t at = n; at > 0; at = from[at]) out.push_back(via[at]);
  std::reverse(out.begin(), out.end());
  return out;
}

// Cuts the text into contractions, runs of letters, single digits and runs of other signs, and
// passes each to bpe_word. "don't" gives "don" and "'t".
std::vector<int32_t> Tokenizer::clip_bpe(const std::string& text) const {
  std::vector<uint32_t> cps;
  for (uint32_t c : utf8_code_points(text)) {
    if (is_control(c)) continue;
    cps.push_back(lowercase_ ? lower(c) : c);
  }
  // Above ASCII, whatever is neither space nor punctuation counts as a letter, so accented
  // letters, ideographs and emoji all join letter runs.
  auto letter = [](uint32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= 0x80 && !is_space(c) && !is_punct(c));
  };
  auto digit = [](uint32_t c) { return c >= '0' && c <= '9'; };
  std::vector<int32_t> out;
  static const char* const kContractions[] = {"'s", "'t", "'re", "'ve", "'m", "'ll", "'d"};
  size_t i = 0;
  while (i < cps.size()) {
    const uint32_t c = cps[i];
    if (is_space(c)) {
      ++i;
      continue;
    }
    size_t end = i + 1;
    bool matched = false;
    // Tried only when a word begins at the apostrophe. In "!'s" the run of signs has already taken
    // it, giving "!'" and "s". The list is lower case, so "'S" matches only after lower-casing.
    if (c == '\'') {
      for (const char* k : kContractions) {
        const size_t len = std::char_traits<char>::length(k);
        bool eq = i + len <= cps.size();
        for (size_t m = 0; eq && m < len; ++m) eq = cps[i + m] == static_cast<unsigned char>(k[m]);
        if (eq) {
          end = i + len;
          matched = true;
          break;
        }
      }
    }
    if (!matched) {
      // A digit enters neither branch and keeps end at i + 1, so "2024" becomes four words.
      if (letter(c)) {
        while (end < cps.size() && letter(cps[end])) ++end;
      } else if (!digit(c)) {
        while (end < cps.size() && !letter(cps[end]) && !digit(cps[end]) && !is_space(cps[end])) ++end;
      }
    }
    bpe_word(std::vector<uint32_t>(cps.begin() + static_cast<std::ptrdiff_t>(i),
                                   cps.begin() + static_cast<std::ptrdiff_t>(end)),
             out);
    // end is at least i + 1, so the loop moves forward on each pass.
    i = end;
  }
  return out;
}

// Starts from single bytes and keeps joining the neighbouring pair with the lowest rank until no
// listed pair is left, then appends the ids to out.
void Tokenizer::bpe_word(const std::vector<uint32_t>& word, std::vector<int32_t>& out) const {
  std::string bytes;
  for (uint32_t c : word) append_utf8(bytes, c);
  const std::vector<int32_t>& enc = orvikasr::core_bpe::byte_encoder();
  std::vector<std::string> sym;
  for (unsigned char b : bytes) {
    std::string s;
    // Each byte is represented by the code point the encoder table assigns to it, so a multi-byte
    // character starts as several symbols.
    append_utf8(s, static_cast<uint32_t>(enc[b]));
    sym.push_back(std::move(s));
  }
  if (sym.empty()) return;
  // Marks the end of the word within the last symbol, so "cat" starts as "c", "a", "t</w>" and the
  // final "t" can merge differently from one in the middle.
  sym.back() += "</w>";
  while (sym.size() > 1) {
    int32_t best = std::numeric_limits<int32_t>::max();
    for (size_t k = 0; k + 1 < sym.size(); ++k) {
      auto it = merges_.find(sym[k] + " " + sym[k + 1]);
      if (it != merges_.end() && it->second < best) best = it->second;
    }
    // No neighbouring pair is in the merge list, so the symbols are final.
    if (best == std::numeric_limits<int32_t>::max()) break;
    std::vector<std::string> next;
    for (size_t k = 0; k < sym.size();) {
      if (k + 1 < sym.size()) {
        auto it = merges_.find(sym[k] + " " + sym[k + 1]);
        // Joins each occurrence of the best pair in one pass from the left. Stepping by two keeps
        // matches from overlapping: with "a a" as the best pair, "a", "a", "a" becomes "aa", "a".
        if (it != merges_.end() && it->second == best) {
          next.push_back(sym[k] + sym[k + 1]);
          k += 2;
          continue;
        }
      }
      next.push_back(sym[k]);
      ++k;
    }
    sym = std::move(next);
  }
  for (const auto& s : sym) {
    auto it = ids_.find(s);
    // A symbol missing from the map costs one unknown id, and the rest of the word keeps its own
    // ids.
    out.push_back(it == ids_.end() ? unk_ : it->second);
  }
}

}  // namespace orvikembed
