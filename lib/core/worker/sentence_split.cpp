/*
 * Cuts segments into sentences at Latin and full-width end marks, using word timestamps for the
 * new times. Each word is split with a view of the characters around it, the pieces are gathered
 * until one ends a sentence, and each group becomes a segment. A split is accepted only if its
 * text matches the source apart from white space; otherwise the source segment is kept as it was.
 */
#include "core/worker/sentence_split.hpp"

#include "common/text.hpp"

namespace brelvo::worker {
using transcript::Segment;
using transcript::WordTimestamp;
namespace {

// An absent character is not a digit, so a full stop at either edge of the word list still counts
// as a sentence end.
bool is_digit(std::optional<char32_t> c) { return c && *c >= U'0' && *c <= U'9'; }

std::string without_whitespace(std::string_view s) {
  std::string out;
  for (char32_t c : text::decode(s))
    if (!text::is_whitespace(c)) text::append_utf8(out, c);
  return out;
}

}  // namespace

bool is_sentence_end(char32_t c) {
  return c == U'.' || c == U'!' || c == U'?' || c == U'。' || c == U'！' || c == U'？';
}

// Splits after each end mark and keeps the mark with the text before it. `previous` and `next` are
// the characters just outside the word, needed when a full stop is its first or last character.
std::vector<SentencePiece> split_word_at_sentence_ends(const WordTimestamp& word, std::optional<char32_t> previous,
                                                       std::optional<char32_t> next) {
  const std::u32string cps = text::decode(word.word);
  const size_t n = cps.size();
  auto ends_at = [&](size_t k) {
    if (!is_sentence_end(cps[k])) return false;
    if (cps[k] != U'.') return true;
    const std::optional<char32_t> before = k == 0 ? previous : std::optional<char32_t>(cps[k - 1]);
    const std::optional<char32_t> after = k + 1 == n ? next : std::optional<char32_t>(cps[k + 1]);
    // A full stop between two digits is a decimal point: "3.14" stays whole, as does "3." followed
    // by the word "14". If that word is " 14", the space makes the stop an end.
    return !(is_digit(before) && is_digit(after));
  };
  bool any_mark = false;
  for (char32_t c : cps) any_mark |= is_sentence_end(c);
  // The n >= 1 test runs first, so an empty word never reaches the index n - 1.
  if (n < 2 || !any_mark) return {{word, n >= 1 && ends_at(n - 1)}};
  std::vector<SentencePiece> out;
  const double s = word.start, d = std::max(word.end - word.start, 0.0);
  const double nn = static_cast<double>(n);
  size_t g = 0;
  for (size_t k = 0; k < n; ++k) {
    if (!ends_at(k)) continue;
    SentencePiece p;
    p.word.word = text::encode(std::u32string_view(cps).substr(g, k + 1 - g));
    // Time is shared by code points: "好。走" from 1.0 to 1.6 gives "好。" 1.0-1.4 and leaves "走"
    // 1.4-1.6 for the tail.
    p.word.start = s + d * static_cast<double>(g) / nn;
    p.word.end = s + d * static_cast<double>(k + 1) / nn;
    p.word.confidence = word.confidence;
    p.ends_sentence = true;
    out.push_back(std::move(p));
    g = k + 1;
  }
  // Text after the last end mark keeps the word's own end time, free of rounding. If every stop
  // was a decimal point, this is the whole word.
  if (g < n) {
    SentencePiece p;
    p.word.word = text::encode(std::u32string_view(cps).substr(g));
    p.word.start = s + d * static_cast<double>(g) / nn;
    p.word.end = word.end;
    p.word.confidence = word.confidence;
    out.push_back(std::move(p));
  }
  return out;
}

// Texts are joined without separators, so any spacing must come from the words themselves. Only
// the speaker is taken from `source`; an empty or blank group yields nothing.
std::optional<Segment> segment_from_pieces(const Segment& source, const std::vector<SentencePiece>& pieces) {
  if (pieces.empty()) return std::nullopt;
  Segment s;
  for (const auto& p : pieces) s.text += p.word.word;
  if (text::trim(s.text).empty()) return std::nullopt;
  s.start = pieces.front().word.start;
  s.end = std::max(pieces.back().word.end, s.start);
  s.speaker_id = source.speaker_id;
  std::vector<WordTimestamp> words;
  for (const auto& p : pieces) words.push_back(p.word);
  s.words = std::move(words);
  return s;
}

std::vector<SentencePiece> split_words_with_context(const std::vector<WordTimestamp>& words) {
  std::vector<SentencePiece> out;
  for (size_t i = 0; i < words.size(); ++i) {
    std::optional<char32_t> previous, next;
    // Empty words are skipped in both directions, so one lying between "3." and "14" does not hide
    // the digit.
    for (size_t j = i; j-- > 0;) {
      if (!words[j].word.empty()) {
        previous = text::decode(words[j].word).back();
        break;
      }
    }
    for (size_t j = i + 1; j < words.size(); ++j) {
      if (!words[j].word.empty()) {
        next = text::decode(words[j].word).front();
        break;
      }
    }
    auto pieces = split_word_at_sentence_ends(words[i], previous, next);
    out.insert(out.end(), pieces.begin(), pieces.end());
  }
  return out;
}

std::vector<Segment> split_segments_at_sentence_ends(const std::vector<Segment>& segments) {
  std::vector<Segment> out;
  for (const auto& seg : segments) {
    if (!seg.words) {
      out.push_back(seg);
      continue;
    }
    const auto pieces = split_words_with_context(*seg.words);
    std::vector<Segment> made;
    std::vector<SentencePiece> group;
    for (const auto& p : pieces) {
      group.push_back(p);
      if (p.ends_sentence) {
        if (auto s = segment_from_pieces(seg, group)) made.push_back(std::move(*s));
        group.clear();
      }
    }
    // The last sentence may lack an end mark; its pieces are still in the group here.
    if (auto s = segment_from_pieces(seg, group)) made.push_back(std::move(*s));
    std::string joined;
    for (const auto& m : made) joined += m.text;
    // Words can differ from the segment's text, for instance by lacking its punctuation, and a
    // split would then alter the transcript. White space is ignored in the comparison because
    // joining words may space them differently.
    if (made.size() > 1 && without_whitespace(joined) == without_whitespace(seg.text)) {
      out.insert(out.end(), made.begin(), made.end());
    } else {
      out.push_back(seg);
    }
  }
  return out;
}

}  // namespace brelvo::worker
