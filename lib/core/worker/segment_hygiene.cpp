/*
 * Tidies finished segments and re-cuts Japanese ones into shorter segments, working from their
 * word timestamps. Both re-splits gather words in a WordGroups, whose `close` passes them to
 * segment_from_word_group, where text, times and speaker are put together. The group's running
 * count of content characters helps decide whether a cut is allowed. A per-segment splitter hands
 * back its input when there are no words or no group yields text, so a segment does not vanish.
 * The two list-wide splitters return segments of other languages unchanged.
 */
#include "core/worker/segment_hygiene.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "common/text.hpp"
#include "core/text/word_join.hpp"
#include "core/utils/cn_format.hpp"
#include "core/worker/model_resolution.hpp"

namespace brelvo::worker {
namespace {

// These five marks are the possible cut points and are left out of content counts; ASCII
// punctuation is neither.
bool is_cut_mark(char32_t c) { return c == U'、' || c == U'。' || c == U'！' || c == U'，' || c == U'？'; }
// Strong marks end a segment whatever its length; the other two cut marks need enough text before
// them.
bool is_strong_mark(char32_t c) { return c == U'。' || c == U'！' || c == U'？'; }

// Exactly one code point is required, so "。" matches but "。。" and "い。" do not.
bool is_single_cut_mark(std::string_view t) {
  const auto cps = text::decode(t);
  return cps.size() == 1 && is_cut_mark(cps[0]);
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Empty text yields false, so a blank word never passes as a number; the letter test below does
// the same.
bool all_ascii_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}
bool all_ascii_letters(std::string_view s) {
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return !s.empty();
}

}  // namespace

namespace {
// Words gathered into segments: `close` turns the gathered words into a
// segment (when they make one) and starts again.
struct WordGroups {
  // Held by reference, so the segment that owns the speaker id must outlive the group.
  const std::optional<std::string>& speaker_id;
  std::string_view language;
  std::vector<Segment> out;
  std::vector<WordTimestamp> words;
  // Content characters in `words`, not the number of words; the splitters add to it as they push.
  size_t count = 0;
  void close() {
    // An empty or text-free group yields no segment, which makes a closing call after the last
    // word harmless.
    if (auto s = segment_from_word_group(speaker_id, words, language)) out.push_back(std::move(*s));
    words.clear();
    count = 0;
  }
};
}  // namespace

// Works in place. Runs of white space in the text shrink to one space and the ends are trimmed: "
// a \n b " becomes "a b".
void sanitize_transcript_segments(std::vector<Segment>& segments) {
  for (auto& s : segments) {
    std::string out;
    std::string cur;
    for (char32_t c : text::decode(s.text)) {
      if (text::is_whitespace(c)) {
        if (!cur.empty()) {
          if (!out.empty()) out += ' ';
          out += cur;
          cur.clear();
        }
      } else {
        text::append_utf8(cur, c);
      }
    }
    if (!cur.empty()) {
      if (!out.empty()) out += ' ';
      out += cur;
    }
    s.text = std::move(out);
    if (s.words) {
      for (auto& w : *s.words) {
        // A word made only of white space becomes one space, while an empty word stays empty;
        // neither is removed, so word count and times are unaffected.
        if (!w.word.empty() && text::trim(w.word).empty()) w.word = " ";
      }
    }
  }
}

// Counts code points, not bytes: "はい、 そう。" gives 4, as the two marks and the space are skipped.
size_t count_content_chars(std::string_view t) {
  size_t n = 0;
  for (char32_t c : text::decode(t)) n += (text::is_whitespace(c) || is_cut_mark(c)) ? 0 : 1;
  return n;
}

// Japanese words are joined with nothing between them and only the ends trimmed. Other languages
// go through word joining and formatting first, then lose the spaces between ideographs.
std::string join_word_texts_for_language(const std::vector<WordTimestamp>& words, std::string_view language) {
  if (is_japanese_language(language)) {
    std::string joined;
    for (const auto& w : words) joined += w.word;
    return trimmed(joined);
  }
  return remove_whitespace_between_cjk(utils::cn_format(word_join::join_word_texts(words), language));
}

// Blank words and lone marks are dropped before the times are taken, so the segment spans its
// first to last kept word. A mark already glued to a word, as in "はい。", survives. Returns nothing
// when no text is left.
std::optional<Segment> segment_from_word_group(const std::optional<std::string>& speaker_id,
                                               const std::vector<WordTimestamp>& words, std::string_view language) {
  std::vector<WordTimestamp> kept;
  for (const auto& w : words) {
    std::string_view t = text::trim(w.word);
    if (t.empty() || is_single_cut_mark(t)) continue;
    kept.push_back(w);
  }
  if (kept.empty()) return std::nullopt;
  Segment s;
  s.speaker_id = speaker_id;
  s.start = kept.front().start;
  // The end is raised to the start if the last word ends earlier, so the duration is never
  // negative.
  s.end = std::max(kept.back().end, s.start);
  if (is_japanese_language(language)) {
    for (const auto& w : kept) s.text += w.word;
    s.text = trimmed(s.text);
  } else {
    s.text = join_word_texts_for_language(kept, language);
  }
  if (text::trim(s.text).empty()) return std::nullopt;
  s.words = std::move(kept);
  return s;
}

bool is_ascii_alphanumeric_text(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Each mark becomes a piece of its own, and the word's time is shared out by code points. "はい。"
// from 0.0 to 0.9 gives "はい" 0.0-0.6 and "。" 0.6-0.9. Without a mark the word comes back trimmed,
// with its times intact.
std::vector<WordTimestamp> split_word_at_japanese_punctuation(const WordTimestamp& word) {
  const std::string t = trimmed(word.word);
  const std::u32string cps = text::decode(t);
  bool has_mark = false;
  for (char32_t c : cps) has_mark |= is_cut_mark(c);
  if (!has_mark) {
    WordTimestamp w = word;
    w.word = t;
    return {w};
  }
  std::vector<WordTimestamp> out;
  const double n = static_cast<double>(cps.size());
  const double d = std::max(word.end - word.start, 0.0);
  auto piece = [&](size_t a, size_t b) {
    WordTimestamp w;
    w.word = text::encode(std::u32string_view(cps).substr(a, b - a));
    w.confidence = word.confidence;
    // A word with zero or negative duration has nothing to share out, so every piece takes its
    // times; the clamp below lifts an end that lies before the start.
    if (d == 0) {
      w.start = word.start;
      w.end = word.end;
    } else {
      w.start = word.start + static_cast<double>(a) / n * d;
      w.end = word.start + static_cast<double>(b) / n * d;
    }
    w.end = std::max(w.end, w.start);
    out.push_back(std::move(w));
  };
  // `run` is the start of the text not yet emitted; the test i > run avoids an empty piece between
  // adjacent marks or before a leading one.
  size_t run = 0;
  for (size_t i = 0; i < cps.size(); ++i) {
    if (is_cut_mark(cps[i])) {
      if (i > run) piece(run, i);
      piece(i, i + 1);
      run = i + 1;
    }
  }
  if (run < cps.size()) piece(run, cps.size());
  return out;
}

// Words are first broken at their marks, then regrouped so that each mark sticks to the word
// before it and may close the group.
std::vector<Segment> split_japanese_segment_at_punctuation(const Segment& segment, std::string_view language) {
  if (!segment.words || segment.words->empty()) return {segment};
  std::vector<WordTimestamp> pieces;
  for (const auto& w : *segment.words) {
    auto p = split_word_at_japanese_punctuation(w);
    pieces.insert(pieces.end(), p.begin(), p.end());
  }
  WordGroups groups{segment.speaker_id, language};
  std::vector<Segment>& out = groups.out;
  std::vector<WordTimestamp>& group = groups.words;
  size_t& count = groups.count;
  auto close = [&] { groups.close(); };
  for (const auto& p : pieces) {
    if (text::trim(p.word).empty()) continue;
    const auto cps = text::decode(p.word);
    if (cps.size() == 1 && is_cut_mark(cps[0])) {
      // A mark with no word before it in the group has nothing to attach to and is dropped.
      if (group.empty()) continue;
      auto& last = group.back();
      // Gluing the mark on matters: segment_from_word_group would discard it as a word of its own.
      last.word += p.word;
      last.end = std::max(last.end, p.end);
      if (!last.confidence) last.confidence = p.confidence;
      // A weak mark closes only after at least 4 content characters: "はい、" (2) runs on, "ありがとう、"
      // (5) is cut.
      if (is_strong_mark(cps[0]) || count >= 4) close();
      continue;
    }
    group.push_back(p);
    count += count_content_chars(p.word);
  }
  // Words after the last cut still form a segment.
  close();
  if (out.empty()) return {segment};
  return out;
}

std::vector<Segment> split_japanese_segments_by_vad_boundaries(std::vector<Segment> segments,
                                                               const std::vector<VadSegment>& spans,
                                                               std::string_view language) {
  (void)spans;
  if (!is_japanese_language(language) || segments.empty()) return segments;
  for (auto& s : segments) {
    if (!s.words) continue;
    std::vector<WordTimestamp> merged;
    // The word being built up; it is pushed only once the next word cannot join it, so several
    // fragments can merge in a row.
    std::optional<WordTimestamp> cur;
    for (const auto& w : *s.words) {
      if (!cur) {
        cur = w;
        continue;
      }
      const std::string a = trimmed(cur->word), b = trimmed(w.word);
      // Fragments join when the gap is at most 0.15 s and both are digits, both are letters, or
      // the second is a single character. "GPT" then "4" becomes "GPT4", but "4" then "GPT" stays
      // apart. Overlapping words have a negative gap and pass the time test.
      const bool mergeable = is_ascii_alphanumeric_text(a) && is_ascii_alphanumeric_text(b) &&
                             w.start - cur->end <= 0.15 &&
                             ((all_ascii_digits(a) && all_ascii_digits(b)) ||
                              (all_ascii_letters(a) && all_ascii_letters(b)) || b.size() == 1);
      if (mergeable) {
        cur->word = a + b;
        cur->end = w.end;
        if (!cur->confidence) cur->confidence = w.confidence;
      } else {
        merged.push_back(std::move(*cur));
        cur = w;
      }
    }
    if (cur) merged.push_back(std::move(*cur));
    // The text is rebuilt from the merged words so that the two agree.
    s.text = join_word_texts_for_language(merged, "ja");
    if (merged.empty()) {
      s.words.reset();
    } else {
      s.words = std::move(merged);
    }
  }
  std::vector<Segment> out;
  for (const auto& s : segments) {
    // Cutting comes after the merge because it builds its segments from the word list, not from
    // the text.
    auto parts = split_japanese_segment_at_punctuation(s, language);
    out.insert(out.end(), parts.begin(), parts.end());
  }
  return out;
}

std::vector<Segment> split_japanese_segment_at_word_gaps(const Segment& segment, std::string_view language) {
  // Segments of up to 18 content characters are short enough to stay whole.
  if (!segment.words || segment.words->empty() || count_content_chars(segment.text) <= 18) return {segment};
  WordGroups groups{segment.speaker_id, language};
  std::vector<Segment>& out = groups.out;
  std::vector<WordTimestamp>& group = groups.words;
  size_t& count = groups.count;
  auto close = [&] { groups.close(); };
  for (const auto& w : *segment.words) {
    const std::string t = trimmed(w.word);
    if (t.empty()) continue;
    if (!group.empty()) {
      const auto& last = group.back();
      // The cut depends on how long the previous word lasts, not on the distance to the next. With
      // "ありがとう" at 1.0-1.5 (5 characters, 0.5 s) the group closes before the next word, unless
      // that word is "は", which stays with what it follows.
      if (std::max(last.end - last.start, 0.0) >= 0.4 && count > 4 && t != "は") close();
    }
    group.push_back(w);
    count += count_content_chars(w.word);
  }
  close();
  if (out.empty()) return {segment};
  return out;
}

std::vector<Segment> split_japanese_segments_by_word_gaps(std::vector<Segment> segments, std::string_view language) {
  if (!is_japanese_language(language) || segments.empty()) return segments;
  std::vector<Segment> out;
  for (const auto& s : segments) {
    auto parts = split_japanese_segment_at_word_gaps(s, language);
    out.insert(out.end(), parts.begin(), parts.end());
  }
  return out;
}

// The whole listing is built first and handed to standard error in one call; numbering starts at
// 1.
void debug_print_segments(std::string_view title, const std::vector<Segment>& segments) {
  std::string out = fmt::format("{}开始，共 {} 段\n", title, segments.size());
  for (size_t i = 0; i < segments.size(); ++i)
    out += fmt::format("{}. [{:.3f}-{:.3f}] {}\n", i + 1, segments[i].start, segments[i].end, segments[i].text);
  out += fmt::format("{}结束\n", title);
  std::fputs(out.c_str(), stderr);
}

// Line feeds go between entries only, so there is none at the end, and an empty list gives empty
// text.
std::string format_segment_summaries_with_timestamps(const std::vector<Segment>& segments) {
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i) out += '\n';
    out += fmt::format("segment {} [{:.3f}-{:.3f}] {}", i + 1, segments[i].start, segments[i].end,
                       text::trim(segments[i].text));
  }
  return out;
}

}  // namespace brelvo::worker
