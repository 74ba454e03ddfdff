/*
 * Runs a list of timed segments through one fixed chain of steps, each taking the vector by value
 * or reference and handing it on. Time repair comes first, since the pause splitting and the drop
 * of empty spans read those times; the text steps follow, and gaps and overlaps are settled last
 * because removing words moves segment ends. Words carry their own times and text beside the
 * segment's, so the steps here that edit one also edit the other. Ending marks are read off before
 * the text steps and put back after them through `origin`, which maps a segment's present place to
 * its place when the marks were read.
 */
#include "core/remote_transcribe/format.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "core/remote_transcribe/text_rules.hpp"
#include "core/remote_transcribe/words.hpp"
#include "core/text/language.hpp"
#include "core/text/numbers/number_normalisation.hpp"
#include "core/text/word_join.hpp"

namespace brelvo::remote_transcript_format {
namespace words_ns = remote_transcript_words;
namespace {

// A start up to this far before the previous start still counts as in order: after 10.0, a start
// of 9.6 passes and 9.4 begins a repair.
constexpr double kBackwardsSlack = 0.5;
// A floor above zero, so that repaired segments keep some duration and are not dropped with the
// empty ones.
constexpr double kLeastRepairSpan = 0.02;
constexpr double kPauseSplit = 1.0;
constexpr double kAbsorbGap = 0.6;
// Seconds; only durations above zero and up to this value count as tiny.
constexpr double kTinyWord = 0.041;
constexpr double kCloseGap = 0.6;
// Gaps below this are closed whatever `auto_plyingup_subtitle` says; `kCloseGap` applies only with
// that switch on.
constexpr double kSettleGap = 0.15;
constexpr int kSettlePasses = 10;


bool is_ending_mark(char32_t c) {
  static constexpr std::u32string_view kMarks = U"!,.:;?！，：；？。";
  return kMarks.find(c) != std::u32string_view::npos;
}

// The length in bytes of the ending run of sentence marks of `s`.
std::size_t mark_run_bytes(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, so a mark is decoded
    // whole: "好。！" is 9 bytes and gives a run of 6. A blank at the very end stops the run at 0.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_ending_mark(text::decode_at(s, start).cp)) break;
    end = start;
  }
  return s.size() - end;
}
// Marks go first, then the blanks they leave bare: "Yes !" becomes "Yes", not "Yes ".
std::string without_marks_then_ws(std::string_view s) {
  return std::string(text::trim_end(s.substr(0, s.size() - mark_run_bytes(s))));
}
bool blank(std::string_view s) { return text::trim(s).empty(); }
// A NaN at either end makes the comparison false, so such a segment counts as having no duration.
bool has_duration(const Segment& s) { return s.start < s.end; }

// Finds each run of segments that start too far before their predecessor and lays the run out
// again after it, in list order. Example: the predecessor is 10–12, two segments of 1 and 3 words
// start near 3, and the next good start is 16. The anchor is 12, the span 4 and the total weight
// 4, so they become 12–13 and 13–16, and the three words of the second get one second each.
void order_repair(std::vector<Segment>& segs) {
  std::size_t p = 1;
  while (p < segs.size()) {
    const Segment& q = segs[p - 1];
    const auto forward = [&](std::size_t i) {
      return std::isfinite(segs[i].start) && segs[i].start + kBackwardsSlack >= q.start;
    };
    // Segments without a finite start cannot be compared here; `start_repair` deals with them
    // later.
    if (!std::isfinite(q.start) || !std::isfinite(segs[p].start) || forward(p)) {
      ++p;
      continue;
    }
    // The run is placed after the predecessor's end where that lies past its start, so that the
    // two do not overlap.
    double anchor = q.start;
    if (std::isnan(anchor) || (!std::isnan(q.end) && q.end > anchor)) anchor = q.end;
    // The run lasts until a start fits the predecessor again; a start that is not finite does not
    // fit and is taken into the run. Segment `p` itself has already failed the test, so `i` ends
    // beyond `p` and the outer loop moves on.
    std::size_t i = p;
    while (i < segs.size() && !forward(i)) ++i;
    double span;
    if (i < segs.size() && std::isfinite(segs[i].start) && segs[i].start > anchor) {
      span = segs[i].start - anchor;
    } else {
      // With no later start beyond the anchor to fill up to, the run keeps the sum of its own
      // durations, reversed spans counting as 0. The constant stands first because std::max
      // returns its first argument when the second is NaN.
      double sum = 0;
      for (std::size_t k = p; k < i; ++k) sum += std::max(segs[k].end - segs[k].start, 0.0);
      span = std::max(kLeastRepairSpan, sum);
    }
    // Time is shared by word count; a segment with no words or one word weighs 1, so `total` is
    // never 0.
    double total = 0;
    for (std::size_t k = p; k < i; ++k) {
      const std::size_t n = segs[k].words ? segs[k].words->size() : 0;
      total += n >= 2 ? static_cast<double>(n) : 1.0;
    }
    std::fprintf(stderr, "[format_transcribe_result] 修复段落顺序时间回退: index=%zu..%zu, %.3f -> %.3f\n", p, i - 1,
                 segs[p].start, anchor);
    double c = 0;
    for (std::size_t k = p; k < i; ++k) {
      Segment& s = segs[k];
      const std::size_t n = s.words ? s.words->size() : 0;
      s.start = anchor + span * c / total;
      c += n >= 2 ? static_cast<double>(n) : 1.0;
      s.end = anchor + span * c / total;
      for (std::size_t m = 0; m < n; ++m) {
        (*s.words)[m].start = s.start + (s.end - s.start) * static_cast<double>(m) / static_cast<double>(n);
        (*s.words)[m].end = s.start + (s.end - s.start) * static_cast<double>(m + 1) / static_cast<double>(n);
      }
    }
    // Goes on at the first segment after the run, now compared with the repaired one before it; if
    // the run has grown past that start, another repair follows.
    p = i;
  }
}

// Gives a segment with a finite end but a missing or later start a new start: the earliest usable
// word start, else the end of the last sound segment, else its own end. Start 9, end 5 and words
// from 4.2 and 4.6 give 4.2. The last choice leaves no duration, and the caller then drops the
// segment.
void start_repair(std::vector<Segment>& segs) {
  std::optional<double> last_good_end;
  for (Segment& s : segs) {
    if (std::isfinite(s.end) && (!std::isfinite(s.start) || s.start > s.end)) {
      std::optional<double> start;
      if (s.words)
        for (const WordTimestamp& w : *s.words)
          if (std::isfinite(w.start) && w.start >= 0 && w.start < s.end && (!start || w.start < *start))
            start = w.start;
      if (!start && last_good_end && *last_good_end >= 0 && *last_good_end < s.end) start = last_good_end;
      s.start = start.value_or(s.end);
      // `c` is the earliest time the next word may take, so the words end up in order and inside
      // the segment. With `c` at 4.4, a word of 4.8–4.5 becomes 4.4–4.5; a word whose end is
      // unusable shrinks to a point at its start.
      double c = s.start;
      if (s.words)
        for (WordTimestamp& w : *s.words) {
          if (!std::isfinite(w.start) || w.start < c || w.start > w.end || w.start > s.end) w.start = std::min(c, s.end);
          w.end = std::isfinite(w.end) && w.end >= w.start ? std::min(w.end, s.end) : w.start;
          c = std::max(w.start, w.end);
        }
    }
    // Only segments with a real span may lend their end to a later one.
    if (std::isfinite(s.start) && std::isfinite(s.end) && s.start < s.end) last_good_end = s.end;
  }
}

// Cuts a segment before each word that follows a long pause. Five words with a cut at 3 give words
// 0–2 and 3–4, each piece taking its times from its first and last word and its text from its
// words. Segments without a cut keep their text as it is.
std::vector<Segment> split_at_pauses(std::vector<Segment> segs) {
  std::vector<Segment> out;
  for (Segment& s : segs) {
    const std::vector<std::size_t> cuts = s.words ? word_gap_split_points(*s.words) : std::vector<std::size_t>{};
    if (cuts.empty()) {
      out.push_back(std::move(s));
      continue;
    }
    const auto& words = *s.words;
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    // The word count closes the last piece. Cuts are ascending and lie between 1 and size - 1, so
    // no piece is empty and front() and back() are valid.
    ends.push_back(words.size());
    for (std::size_t to : ends) {
      Segment piece;
      piece.speaker_id = s.speaker_id;
      piece.words = std::vector<WordTimestamp>(words.begin() + static_cast<std::ptrdiff_t>(from),
                                               words.begin() + static_cast<std::ptrdiff_t>(to));
      piece.text = words_ns::join_word_texts(*piece.words);
      piece.start = piece.words->front().start;
      piece.end = piece.words->back().end;
      out.push_back(std::move(piece));
      from = to;
    }
  }
  return out;
}

// Filler and tag-question removal; `origin` follows the kept segments.
std::vector<Segment> remove_interjections_tracked(std::vector<Segment> segs, std::string_view language,
                                                  std::vector<std::size_t>* origin) {
  std::vector<Segment> out;
  std::vector<std::size_t> kept_origin;
  for (std::size_t idx = 0; idx < segs.size(); ++idx) {
    Segment& s = segs[idx];
    double start = s.start, end = s.end;
    // Hands the time of a removed segment to the last kept one if it follows within `kAbsorbGap`;
    // an overlap counts as near too. The last non-blank word is stretched along with its segment.
    // `start` and `end` are captured by reference, so later changes to them count.
    const auto absorb = [&] {
      if (out.empty() || start - out.back().end > kAbsorbGap) return;
      Segment& last = out.back();
      last.end = std::max(last.end, end);
      if (last.words)
        for (std::size_t k = last.words->size(); k-- > 0;)
          if (!blank((*last.words)[k].word)) {
            (*last.words)[k].end = std::max((*last.words)[k].end, end);
            break;
          }
    };
    if (words_ns::is_filler_word(s.text, language) || is_tag_question(s.text)) {
      absorb();
      continue;
    }
    // The emptiness test matters: all_of is true for an empty list and would remove a segment that
    // merely has no words.
    if (s.words && !s.words->empty()) {
      auto& words = *s.words;
      if (std::all_of(words.begin(), words.end(),
                      [&](const WordTimestamp& w) { return words_ns::is_filler_word(w.word, language); })) {
        absorb();
        continue;
      }
      std::vector<WordTimestamp> kept;
      bool dropped = false;
      // Stretches the last kept word over the dropped ones when they are near: a word ending at
      // 1.0 and a filler of 1.2–1.5 give an end of 1.5. `dropped` is set even when the time is not
      // passed on, because the text must be rebuilt either way.
      const auto extend = [&](std::size_t first, std::size_t last) {
        dropped = true;
        if (!kept.empty() && words[first].start - kept.back().end <= kAbsorbGap)
          kept.back().end = std::max(kept.back().end, words[last].end);
      };
      for (std::size_t j = 0; j < words.size();) {
        const std::size_t left = words.size() - j;
        bool matched = false;
        if (left >= 2) {
          // A tag question may be spread over several words, so joins of 4, 3 and 2 are tried,
          // longest first: "是", "不", "是", "吧" fails as four and matches as three, "是不是".
          for (std::size_t z = std::min<std::size_t>(4, left); z >= 2; --z) {
            std::string joined;
            for (std::size_t k = j; k < j + z; ++k) joined += words[k].word;
            if (is_tag_question(joined)) {
              extend(j, j + z - 1);
              j += z;
              matched = true;
              break;
            }
          }
        }
        if (matched) continue;
        if (words_ns::is_filler_word(words[j].word, language))
          extend(j, j);
        else
          kept.push_back(words[j]);
        ++j;
      }
      words = std::move(kept);
      // The segment shrinks to its remaining words. If none remain, `start` and `end` keep the
      // whole old span for absorb().
      if (!words.empty()) {
        start = words.front().start;
        end = words.back().end;
        s.start = start;
        s.end = end;
      }
      if (dropped) s.text = words_ns::join_word_texts(words);
    }
    if (!blank(s.text)) {
      out.push_back(std::move(s));
      // Passes on the place held in `origin`, not the present index, so earlier removals stay
      // accounted for. `origin` must have an entry for each incoming segment.
      kept_origin.push_back(origin ? (*origin)[idx] : idx);
    } else {
      absorb();
    }
  }
  if (origin) *origin = std::move(kept_origin);
  return out;
}

// Puts `mark` in place of the ending marks of the last non-blank word. With an empty `mark`, a
// word made only of marks becomes blank and the walk goes on: for "好", "吧", "。" it blanks "。" and
// then checks "吧". With a mark to write, it stops at the first non-blank word.
void strip_last_word_marks(std::vector<WordTimestamp>& words, const std::string& mark) {
  for (std::size_t k = words.size(); k-- > 0;) {
    if (blank(words[k].word)) continue;
    words[k].word = without_marks_then_ws(words[k].word) + mark;
    if (!mark.empty() || !blank(words[k].word)) break;
  }
}

// Settles the final times. With `auto_plyingup_subtitle` off, an overlong last word is cut to the
// mean of the others; with it on, gaps under `kCloseGap` are filled. Both settings then get the
// sort, the overlap cut and the closing of the smallest gaps.
void gaps_and_overlaps(std::vector<Segment>& segs, const FormatSwitches& sw) {
  if (!sw.auto_plyingup_subtitle) {
    for (Segment& s : segs) {
      if (!s.words || s.words->size() < 2) continue;
      auto& w = *s.words;
      const std::size_t k = w.size();
      const auto dur = [&](std::size_t m) { return w[m].end - w[m].start; };
      std::size_t tiny = 0, gaps = 0;
      for (std::size_t m = 0; m + 1 < k; ++m)
        if (dur(m) > 0 && dur(m) <= kTinyWord) ++tiny;
      for (std::size_t m = 0; m + 2 < k; ++m)
        if (w[m + 1].start - w[m].end > dur(m)) ++gaps;
      // When most words before the last are tiny and at least half the gaps exceed the word before
      // them, the mean says little about speech length, and cutting to it would leave the last
      // word about as tiny.
      if (k >= 4 && 2 * tiny > k - 1 && 2 * gaps >= k - 2) continue;
      double sum = 0;
      std::size_t counted = 0;
      for (std::size_t m = 0; m + 1 < k; ++m)
        if (dur(m) > 0 && std::isfinite(dur(m))) {
          sum += dur(m);
          ++counted;
        }
      if (counted == 0) continue;
      const double mean = sum / static_cast<double>(counted);
      // Words of 0.3, 0.3 and 0.6 s have a mean of 0.4, so a last word of 2.0 s ends 0.4 s after
      // its start, and the segment with it.
      if (std::isfinite(dur(k - 1)) && dur(k - 1) > mean) {
        w[k - 1].end = w[k - 1].start + mean;
        s.end = w[k - 1].end;
      }
    }
  }
  if (segs.size() < 2) return;
  const auto close_to = [](Segment& s, double at) {
    s.end = at;
    if (s.words && !s.words->empty()) s.words->back().end = at;
  };
  if (sw.auto_plyingup_subtitle)
    for (std::size_t m = 0; m + 1 < segs.size(); ++m) {
      const double gap = segs[m + 1].start - segs[m].end;
      if (gap > 0 && gap < kCloseGap) close_to(segs[m], segs[m + 1].start);
    }
  // The pairs below compare neighbours only, which needs start order; a stable sort keeps segments
  // with equal starts in sequence.
  std::stable_sort(segs.begin(), segs.end(), [](const Segment& a, const Segment& b) { return a.start < b.start; });
  for (int pass = 0; pass < kSettlePasses; ++pass) {
    bool changed = false;
    for (std::size_t m = 0; m + 1 < segs.size(); ++m) {
      Segment& a = segs[m];
      const double next = segs[m + 1].start;
      if (a.end > next) {
        // Two segments with the same start leave the first with no duration, and the caller's last
        // erase removes it. Words beyond the cut are pulled back to it.
        a.end = std::max(next, a.start);
        if (a.words)
          for (WordTimestamp& w : *a.words) {
            w.start = std::min(w.start, a.end);
            w.end = std::min(w.end, a.end);
          }
        changed = true;
      } else if (next - a.end > 0 && next - a.end < kSettleGap) {
        close_to(a, next);
        changed = true;
      }
    }
    // Segment starts do not move in these passes, so once the ends meet them there is nothing left
    // to change; `kSettlePasses` bounds the loop.
    if (!changed) break;
  }
}

// The Chinese rules for the segments written in Chinese (any script without
// spaces), so that a line in a spaced script keeps its commas, quotes and
// words whatever the language setting ("auto" included).
std::vector<Segment> chinese_rules_where_chinese(std::vector<Segment> segs, bool add_latin_cjk_space) {
  // The chosen segments are moved out, treated as one batch and put back at their noted places, so
  // the count and order of `segs` stay as they were, which `origin` relies on.
  std::vector<Segment> chinese;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < segs.size(); ++i)
    if (word_join::has_unspaced_script(segs[i].text)) {
      chinese.push_back(std::move(segs[i]));
      at.push_back(i);
    }
  chinese = apply_chinese_rules(std::move(chinese), add_latin_cjk_space);
  for (std::size_t k = 0; k < at.size() && k < chinese.size(); ++k) segs[at[k]] = std::move(chinese[k]);
  return segs;
}

}  // namespace

// "auto" takes the Chinese rules, which touch only the lines written in a
// script without spaces.
bool is_zh_language(std::string_view language) {
  const language::Tag tag = language::parse(language);
  return tag.is_chinese() || tag.is_auto();
}
bool is_ja_language(std::string_view language) { return language::parse(language).is_japanese(); }
bool is_en_language(std::string_view language) { return language::parse(language).is_english(); }
bool is_de_language(std::string_view language) { return language::parse(language).is_german(); }

FormatSwitches read_format_switches(const std::optional<json::Value>& settings) {
  FormatSwitches sw;
  if (!settings || !settings->is_object()) return sw;
  const auto read = [&](const char* key, bool& into) {
    auto it = settings->find(key);
    // A value of another type is passed over and leaves that switch alone: 0 for
    // "removeInterjections" keeps it true.
    if (it != settings->end() && it->is_boolean()) into = it->get<bool>();
  };
  read("keepSentenceEndingPunctuation", sw.keep_sentence_ending_punctuation);
  read("addSpaceBetweenEnglishAndCjk", sw.add_space_between_english_and_cjk);
  read("addSpaceBetweenCjkAndNumbers", sw.add_space_between_cjk_and_numbers);
  read("removeInterjections", sw.remove_interjections);
  read("autoPlyingupSubtitle", sw.auto_plyingup_subtitle);
  return sw;
}

bool adds_latin_cjk_space(const std::optional<json::Value>& settings) {
  return read_format_switches(settings).add_space_between_english_and_cjk;
}

// True only if the whole text is one of the phrases once blanks and marks at both ends are gone:
// "，对吧 ？" matches, "你说对吧" does not.
bool is_tag_question(std::string_view raw) {
  static constexpr std::string_view kPhrases[] = {"对吧对吧", "是吧是吧", "可以吧", "不是吧", "是不是",
                                                  "对不对",   "是吧",     "好吧",   "对吧",   "行吧"};
  std::u32string t = text::decode(text::trim(raw));
  while (!t.empty() && is_ending_mark(t.back())) t.pop_back();
  std::size_t lead = 0;
  while (lead < t.size() && is_ending_mark(t[lead])) ++lead;
  const std::string s(text::trim(text::encode(t.substr(lead))));
  return std::find(std::begin(kPhrases), std::end(kPhrases), s) != std::end(kPhrases);
}

// Returns the index of each word that begins a new piece. The gap must exceed `kPauseSplit`: after
// an end of 2.0, a start of 3.0 does not cut and 3.1 does. A gap that is not finite does not cut.
std::vector<std::size_t> word_gap_split_points(const std::vector<WordTimestamp>& words) {
  std::vector<std::size_t> out;
  for (std::size_t m = 1; m < words.size(); ++m) {
    const double gap = words[m].start - words[m - 1].end;
    if (std::isfinite(gap) && gap > kPauseSplit) out.push_back(m);
  }
  return out;
}

// Gives one entry per segment, empty where there is no mark, so that indexes match. The text is
// trimmed first because a blank at the end would hide the run.
std::vector<std::string> trailing_punctuation_runs(const std::vector<Segment>& segments) {
  std::vector<std::string> out;
  for (const Segment& s : segments) {
    const std::string_view t = text::trim_end(s.text);
    out.emplace_back(t.substr(t.size() - mark_run_bytes(t)));
  }
  return out;
}

std::vector<Segment> remove_interjections(std::vector<Segment> segments, std::string_view language) {
  return remove_interjections_tracked(std::move(segments), language, nullptr);
}

std::vector<Segment> strip_trailing_punctuation(std::vector<Segment> segments) {
  for (Segment& s : segments) {
    s.text = without_marks_then_ws(s.text);
    if (!s.words) continue;
    strip_last_word_marks(*s.words, "");
    // Stripping can leave words blank that held only marks; they are erased afterwards.
    std::erase_if(*s.words, [](const WordTimestamp& w) { return blank(w.word); });
  }
  return segments;
}

NumberNormaliser default_number_normaliser() {
  return [](std::vector<Segment> segments, std::string_view language) -> Result<std::vector<Segment>> {
    // Looking for the directory first turns its absence into a logged skip; an error from
    // normalize_numbers() itself still goes back to the caller.
    if (numbers::classify_language(language)) {
      auto dir = numbers::find_fst_dir(numbers::process_fst_dir(), numbers::current_fst_search_places());
      if (!dir) {
        std::fprintf(stderr, "[format_transcribe_result] 跳过数字标准化：%s\n", dir.error().c_str());
        return segments;
      }
    }
    return numbers::normalize_numbers(std::move(segments), language);
  };
}

Result<std::vector<Segment>> format_transcribe_result(std::vector<Segment> segments, std::string_view language,
                                                      const std::optional<json::Value>& settings) {
  return format_transcribe_result(std::move(segments), language, settings, default_number_normaliser());
}

Result<std::vector<Segment>> format_transcribe_result(std::vector<Segment> segs, std::string_view language,
                                                      const std::optional<json::Value>& settings,
                                                      const NumberNormaliser& numbers) {
  const FormatSwitches sw = read_format_switches(settings);
  const bool zh = is_zh_language(language), ja = is_ja_language(language);
  if (segs.size() >= 2) order_repair(segs);
  start_repair(segs);
  // Must follow `start_repair`, which can still give a segment its duration back.
  std::erase_if(segs, [](const Segment& s) { return !has_duration(s); });
  segs = split_at_pauses(std::move(segs));

  // Each segment's ending marks, followed through the steps that drop
  // segments so that they go back onto the segment they came from.
  std::vector<std::string> marks;
  std::vector<std::size_t> origin(segs.size());
  std::iota(origin.begin(), origin.end(), std::size_t{0});
  // Read after the pause split, so that each piece has its own entry, and before the steps that
  // may rewrite the text.
  if (sw.keep_sentence_ending_punctuation) marks = trailing_punctuation_runs(segs);

  const std::size_t before_numbers = segs.size();
  BRELVO_TRY(segs, numbers(std::move(segs), language));
  if (segs.size() != before_numbers) {
    // A changed count makes the old places meaningless. `origin` must also match the new size, as
    // the interjection step reads it for each segment.
    origin.resize(segs.size());
    std::iota(origin.begin(), origin.end(), std::size_t{0});
  }
  if (zh) segs = chinese_rules_where_chinese(std::move(segs), sw.add_space_between_english_and_cjk);
  if (sw.remove_interjections) segs = remove_interjections_tracked(std::move(segs), language, &origin);
  if (is_en_language(language)) segs = apply_english_rules(std::move(segs));
  if (is_de_language(language)) segs = apply_german_rules(std::move(segs));
  if (ja) segs = apply_japanese_rules(std::move(segs), sw.add_space_between_english_and_cjk);
  if ((zh || ja) && !sw.add_space_between_cjk_and_numbers) segs = unspace_cjk_digits(std::move(segs));

  if (!sw.keep_sentence_ending_punctuation) {
    segs = strip_trailing_punctuation(std::move(segs));
  } else {
    for (std::size_t i = 0; i < segs.size(); ++i) {
      Segment& s = segs[i];
      if (blank(s.text)) continue;
      // For a segment that had no ending mark: under Chinese, "auto" or Japanese, "好的" gets "，"
      // while "OK" gets ",".
      const std::string fallback = (zh || ja) && word_join::has_unspaced_script(s.text) ? "，" : ",";
      const std::size_t from = i < origin.size() ? origin[i] : i;
      const std::string mark = from < marks.size() && !marks[from].empty() ? marks[from] : fallback;
      // Marks still present are removed before the saved one is added, so "好。" does not become
      // "好。。".
      s.text = without_marks_then_ws(s.text) + mark;
      if (s.words) strip_last_word_marks(*s.words, mark);
    }
  }
  gaps_and_overlaps(segs, sw);
  // The overlap cut can reduce a segment to nothing, hence a second erase.
  std::erase_if(segs, [](const Segment& s) { return !has_duration(s); });
  return segs;
}

}  // namespace brelvo::remote_transcript_format
