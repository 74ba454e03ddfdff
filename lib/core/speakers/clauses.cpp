/*
 * Turns recognised segments into clauses, gives the clauses speakers by their overlap in time with
 * speaker turns, and joins clauses of one speaker back into sentences. The split produces the
 * segments that the assignment takes, and the assignment sets the ids that the merge compares and
 * the profiles are gathered from. The turns can be merged beforehand, and a separate vote links
 * voice clusters to known names. The functions keep no state between calls, but assignment and
 * merging depend on the clauses being in time order, because they carry over or extend the one
 * before.
 */
#include "core/speakers/clauses.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "common/log.hpp"
#include "common/text.hpp"
#include "core/text/word_join.hpp"

namespace brelvo::speakers {
namespace {

const log::Target kClausesLog{"brelvo::speakers"};

bool is_ascii_alnum(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
}

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// The clause terminators without the two commas, so a clause that ends in a comma stays open for
// merging.
bool is_sentence_terminator(char32_t c) {
  return c == U'.' || c == U'!' || c == U'?' || c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F';
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

std::optional<char32_t> last_non_ws(std::string_view s) {
  const auto cps = text::decode(s);
  for (auto it = cps.rbegin(); it != cps.rend(); ++it) {
    if (!text::is_whitespace(*it)) return *it;
  }
  return std::nullopt;
}

std::optional<char32_t> first_non_ws(std::string_view s) {
  for (char32_t c : text::decode(s)) {
    if (!text::is_whitespace(c)) return c;
  }
  return std::nullopt;
}

std::string describe(std::optional<char32_t> c) {
  if (!c) return "None";
  std::string s = "Some('";
  text::append_utf8(s, *c);
  return s + "')";
}

struct ColourRgb {
  std::uint8_t r, g, b;
};
constexpr std::array<ColourRgb, 8> kPalette = {{{0x4f, 0x46, 0xe5},
                                                {0x08, 0x91, 0xb2},
                                                {0x05, 0x96, 0x69},
                                                {0xca, 0x8a, 0x04},
                                                {0xdc, 0x26, 0x26},
                                                {0xbe, 0x18, 0x5d},
                                                {0x7c, 0x3a, 0xed},
                                                {0x02, 0x84, 0xc7}}};

}  // namespace

bool is_clause_terminator(char32_t c) {
  return c == U'!' || c == U',' || c == U'.' || c == U'?' || c == U'\uFF01' || c == U'\uFF0C' || c == U'\uFF1F' ||
         c == U'\u3002';
}

// A missing neighbour makes the mark a boundary: the last period of "end." closes the clause,
// while the one in "3.5" does not.
bool is_clause_boundary_char(char32_t c, std::optional<char32_t> prev, std::optional<char32_t> next) {
  if (!is_clause_terminator(c)) return false;
  // A comma that groups digits ("1,000") is part of the number.
  if (c == U',') return !(prev && next && is_ascii_digit(*prev) && is_ascii_digit(*next));
  if (c != U'.') return true;
  // Only ASCII letters and digits on both sides protect a period, so "v2.x" stays whole but a
  // period next to a Chinese character splits.
  return !(prev && next && is_ascii_alnum(*prev) && is_ascii_alnum(*next));
}

namespace {

// The stretch of the segment's own text that a clause's words spell, from
// `cursor` on: the words' characters other than white space, in order, with
// white space only between them. The text keeps the spacing as it was
// recognised (a stored word list no longer carries its blanks, and "12" ","
// "345" could be one number or two); nothing when the words do not spell
// the text there.
std::optional<std::string> clause_text_at(const std::u32string& text, std::size_t& cursor,
                                          const std::vector<transcript::WordTimestamp>& words) {
  // Works on a copy of the position, so the caller's cursor moves only after all the words have
  // matched.
  std::size_t at = cursor;
  std::optional<std::size_t> first;
  for (const transcript::WordTimestamp& w : words)
    for (char32_t c : text::decode(w.word)) {
      if (text::is_whitespace(c)) continue;
      while (at < text.size() && text::is_whitespace(text[at])) ++at;
      if (at >= text.size() || text[at] != c) return std::nullopt;
      if (!first) first = at;
      ++at;
    }
  // Words made of white space alone give an empty text, not a mismatch: the caller then drops them
  // and goes on cutting from the segment's text.
  if (!first) return std::string();
  const std::size_t from = *first;
  cursor = at;
  // Starts at the first matched character, so blanks before the clause are left out and those
  // inside it are kept.
  return text::encode(std::u32string_view(text).substr(from, at - from));
}

// Appends a clause only when it has both text and words, but empties the word list either way so
// that the next clause starts fresh.
void push_clause(const std::optional<std::string>& speaker, std::vector<transcript::WordTimestamp>& words,
                 std::vector<transcript::Segment>& clauses, std::string t) {
  if (!t.empty() && !words.empty()) {
    transcript::Segment clause;
    clause.text = std::move(t);
    clause.speaker_id = speaker;
    clause.start = words.front().start;
    // Keeps the end from falling before the start when the last word's times are out of order.
    clause.end = std::max(words.back().end, words.front().start);
    clause.words = words;
    clauses.push_back(std::move(clause));
  }
  words.clear();
}

}  // namespace

void push_word_clause(const std::optional<std::string>& speaker, std::vector<transcript::WordTimestamp>& words,
                      std::vector<transcript::Segment>& clauses) {
  push_clause(speaker, words, clauses, word_join::join_word_texts(words));
}

std::vector<transcript::Segment> split_segment_into_speaker_clauses(const transcript::Segment& segment) {
  const std::u32string cps = text::decode(segment.text);
  // Without a terminator the segment goes back unchanged, with its words and times; an empty text
  // also leaves here, so the division by n below never meets zero.
  if (std::none_of(cps.begin(), cps.end(), is_clause_terminator)) return {segment};
  std::vector<transcript::Segment> clauses;
  if (!segment.words || segment.words->empty()) {
    const std::size_t n = cps.size();
    const double duration = std::max(segment.end - segment.start, 0.0);
    // Emits characters g up to but not including j. Time is shared out by character count: in a
    // segment from 0 to 10 s with 20 characters, characters 0 to 5 get 0 to 2.5 s. Blanks count
    // towards the position even though they are trimmed from the text.
    auto emit = [&](std::size_t g, std::size_t j) {
      std::string t = trimmed(text::encode(std::u32string_view(cps).substr(g, j - g)));
      if (t.empty()) return;
      transcript::Segment clause;
      clause.text = std::move(t);
      clause.speaker_id = segment.speaker_id;
      clause.start = segment.start + duration * static_cast<double>(g) / static_cast<double>(n);
      clause.end = std::max(segment.start + duration * static_cast<double>(j) / static_cast<double>(n), clause.start);
      clauses.push_back(std::move(clause));
    };
    std::size_t g = 0;
    // j is the end of the candidate clause, so the mark under test is cps[j - 1] and stays with
    // the clause it closes.
    for (std::size_t j = 1; j <= n; ++j) {
      const std::optional<char32_t> prev = j >= 2 ? std::optional(cps[j - 2]) : std::nullopt;
      const std::optional<char32_t> next = j < n ? std::optional(cps[j]) : std::nullopt;
      if (is_clause_boundary_char(cps[j - 1], prev, next)) {
        emit(g, j);
        g = j;
      }
    }
    // Text after the last mark becomes a clause of its own.
    if (g < n) emit(g, n);
  } else {
    const auto& words = *segment.words;
    std::vector<transcript::WordTimestamp> current;
    // Each clause's text is cut from the segment's text while its words
    // spell it; past the first that does not, the words are joined. A text
    // without white space inside says nothing about the spacing of its
    // words, which then join by their script.
    std::size_t cursor = 0;
    const std::u32string inner = text::decode(text::trim(segment.text));
    bool cut_from_text = std::any_of(inner.begin(), inner.end(), [](char32_t c) { return text::is_whitespace(c); });
    const auto push = [&] {
      if (current.empty()) return;
      std::optional<std::string> cut;
      if (cut_from_text) cut = clause_text_at(cps, cursor, current);
      if (!cut) {
        // After one mismatch the cursor no longer lines up with the words, so the remaining
        // clauses of this segment are joined from words too.
        cut_from_text = false;
        push_word_clause(segment.speaker_id, current, clauses);
        return;
      }
      push_clause(segment.speaker_id, current, clauses, std::move(*cut));
    };
    for (std::size_t w = 0; w < words.size(); ++w) {
      current.push_back(words[w]);
      const std::u32string wc = text::decode(words[w].word);
      bool close = false;
      for (std::size_t k = 0; k < wc.size() && !close; ++k) {
        const char32_t c = wc[k];
        if (!is_clause_terminator(c)) continue;
        // Marks other than the period and the comma close the clause whatever stands beside them.
        if (c != U'.' && c != U',') {
          close = true;
          break;
        }
        // A mark at the edge of a word takes its neighbour from the adjacent word, past any
        // blanks. The words "3", "." and "5" therefore stay together, because the period sees 3
        // before it and 5 after it.
        std::optional<char32_t> prev =
            k > 0 ? std::optional(wc[k - 1]) : (w > 0 ? last_non_ws(words[w - 1].word) : std::nullopt);
        std::optional<char32_t> next = k + 1 < wc.size()
                                           ? std::optional(wc[k + 1])
                                           : (w + 1 < words.size() ? first_non_ws(words[w + 1].word) : std::nullopt);
        if (is_clause_boundary_char(c, prev, next)) {
          close = true;
        } else {
          if (c == U'.') {
            kClausesLog.debug(
                "Speaker sentence splitter ignored version/decimal period: word='{}', previous={}, next={}",
                words[w].word, describe(prev), describe(next));
          } else {
            kClausesLog.debug("Speaker sentence splitter ignored digit-group comma: word='{}', previous={}, next={}",
                              words[w].word, describe(prev), describe(next));
          }
        }
      }
      // A word is never divided: a mark in its middle closes the clause after the whole word, so
      // the times stay those of complete words.
      if (close) push();
    }
    // Words after the last closing mark still form a clause; this does nothing when none are left.
    push();
  }
  // When every piece was blank the segment itself is returned, so the result is never empty.
  if (clauses.empty()) return {segment};
  return clauses;
}

// Each matched turn votes for its name with its duration, and a cluster gets the name that holds
// at least 60% of the matched time. turns[i] and matches[i] belong together; entries beyond the
// shorter list are ignored.
std::map<std::int32_t, std::pair<std::string, float>> speaker_ids_by_cluster(const std::vector<SpeakerTurn>& turns,
                                                                             const std::vector<SpeakerMatch>& matches) {
  struct Weight {
    double duration = 0.0;
    double weighted = 0.0;
  };
  std::map<std::int32_t, std::map<std::string, Weight>> by_cluster;
  const std::size_t n = std::min(turns.size(), matches.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!matches[i].match) continue;
    // The floor gives a turn of zero or negative length a small vote and keeps the total above
    // zero.
    const double d = std::max(turns[i].end - turns[i].start, 0.01);
    auto& w = by_cluster[turns[i].cluster][matches[i].match->first];
    w.duration += d;
    w.weighted += d * matches[i].match->second;
  }
  std::map<std::int32_t, std::pair<std::string, float>> out;
  for (const auto& [cluster, names] : by_cluster) {
    double total = 0.0;
    const std::pair<const std::string, Weight>* winner = nullptr;
    for (const auto& entry : names) {  // byte-wise order: the first wins ties
      total += entry.second.duration;
      if (!winner || entry.second.duration > winner->second.duration) winner = &entry;
    }
    // The total covers matched turns only. With 7 s for one name and 3 s for another the share is
    // 0.7 and the first wins; with 5.5 s and 4.5 s the cluster gets no entry.
    if (!winner || !(total > 0.0) || winner->second.duration / total < 0.6) continue;
    // The score is the mean of the winner's match scores weighted by duration: 3 s at 0.8 and 1 s
    // at 0.4 give 0.7.
    const double score =
        winner->second.duration > 0.0 ? std::clamp(winner->second.weighted / winner->second.duration, 0.0, 1.0) : 0.0;
    out[cluster] = {winner->first, static_cast<float>(score)};
  }
  return out;
}

// Compares a turn only with the last one kept, so a turn of another cluster in between prevents a
// merge. Turns are sorted by start first, as the gap test relies on it.
std::vector<SpeakerTurn> merge_speaker_turns(const std::vector<SpeakerTurn>& turns, double max_gap_s,
                                             double min_duration_s) {
  std::vector<SpeakerTurn> sorted = turns;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  std::vector<SpeakerTurn> out;
  for (const auto& t : sorted) {
    if (!out.empty()) {
      auto& last = out.back();
      // Overlapping turns have a negative gap and so pass any limit of zero or more.
      if (last.cluster == t.cluster && last.label == t.label && t.start - last.end <= max_gap_s) {
        last.end = std::max(last.end, t.end);
        if (last.confidence && t.confidence) {
          const double f = std::max(last.end - last.start, 0.0);
          const double u = std::max(t.end - t.start, 0.0);
          last.confidence = u + f > 0.0 ? static_cast<float>((f * *last.confidence + u * *t.confidence) / (u + f))
                                        : (*last.confidence + *t.confidence) / 2.0f;
        } else if (!last.confidence) {
          // A missing confidence is taken from the other turn instead of counting as zero.
          last.confidence = t.confidence;
        }
        continue;
      }
    }
    out.push_back(t);
  }
  // Filtered after merging, so short pieces can survive together: turns of 0.2 s each with an
  // allowed gap of 0.1 s between them make 0.5 s and pass a minimum of 0.4 s.
  std::erase_if(out, [&](const SpeakerTurn& t) { return t.end - t.start < min_duration_s; });
  return out;
}

// Gives each clause the name with the most overlapping time, or the previous clause's speaker when
// no name is clear enough. Once there are turns, an id already on a clause is replaced, even by
// none while no speaker has been found yet.
std::vector<transcript::Segment> assign_speaker_ids_to_segments(std::vector<transcript::Segment> clauses,
                                                                const std::vector<SpeakerTurn>& turns) {
  if (clauses.empty() || turns.empty()) return clauses;
  std::vector<SpeakerTurn> sorted = turns;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  std::optional<std::string> previous;
  for (auto& clause : clauses) {
    std::vector<std::pair<std::string, double>> totals;
    for (const auto& t : sorted) {
      // A clause from 1.0 to 3.0 s and a turn from 2.5 to 4.0 s overlap by 0.5 s; a clause of no
      // length overlaps nothing and takes the previous speaker.
      const double overlap = std::max(std::min(clause.end, t.end) - std::max(clause.start, t.start), 0.0);
      if (overlap <= 0.0) continue;
      std::string name;
      if (t.label && !t.label->empty()) {
        name = *t.label;
      } else if (t.cluster >= 0) {
        // Cluster numbers start at 0 and the names at 1, so cluster 0 becomes "speaker-1". A turn
        // with neither a label nor a valid cluster does not vote.
        name = "speaker-" + std::to_string(t.cluster + 1);
      } else {
        continue;
      }
      // A plain list keeps the names in the order of their first overlap, which the tie rule below
      // depends on; a map would change who wins.
      auto it = std::find_if(totals.begin(), totals.end(), [&](const auto& e) { return e.first == name; });
      if (it == totals.end()) {
        totals.emplace_back(std::move(name), overlap);
      } else {
        it->second += overlap;
      }
    }
    double sum = 0.0;
    for (const auto& e : totals) sum += e.second;
    if (sum > 0.0) {
      const std::pair<std::string, double>* best = nullptr;
      for (const auto& e : totals) {
        if (!best || e.second >= best->second) best = &e;  // a later name wins an exact tie
      }
      // Below a 55% share the previous speaker is kept, even without any overlap here. At 1 s for
      // A and 1 s for B after a clause of C, the clause goes to C; with no speaker before it, it
      // goes to B.
      if (best->second / sum >= 0.55 || !previous) {
        clause.speaker_id = best->first;
      } else {
        clause.speaker_id = previous;
      }
    } else {
      // A clause that falls in a gap between turns continues with the speaker before it.
      clause.speaker_id = previous;
    }
    if (clause.speaker_id) previous = clause.speaker_id;
  }
  return clauses;
}

std::vector<transcript::Segment> merge_speaker_labeled_sentence_clauses(
    const std::vector<transcript::Segment>& clauses) {
  std::vector<transcript::Segment> out;
  for (const auto& clause : clauses) {
    if (!out.empty()) {
      auto& last = out.back();
      const auto last_char = last_non_ws(last.text);
      // A clause whose text is blank has no last character and counts as open.
      const bool open = !last_char || !is_sentence_terminator(*last_char);
      // The ids are compared as optionals, so two neighbouring clauses without a speaker are
      // merged as well.
      if (open && last.speaker_id == clause.speaker_id) {
        last.end = std::max(last.end, clause.end);
        last.text = word_join::join_texts(last.text, clause.text);
        if (last.words && clause.words) {
          last.words->insert(last.words->end(), clause.words->begin(), clause.words->end());
        } else {
          // A list covering only part of the joined text would mislead its readers, so the words
          // are dropped unless both sides have them.
          last.words.reset();
        }
        continue;
      }
    }
    out.push_back(clause);
  }
  return out;
}

std::vector<transcript::Speaker> speaker_profiles_from_segments(const std::vector<transcript::Segment>& segments) {
  std::vector<transcript::Speaker> out;
  std::set<std::string> seen;
  for (const auto& s : segments) {
    // Segments without a speaker are skipped, and the first segment of a speaker supplies the
    // sample range.
    if (!s.speaker_id || !seen.insert(*s.speaker_id).second) continue;
    // The colour follows the order of first appearance, and a ninth speaker gets the first colour
    // again.
    const auto& c = kPalette[out.size() % kPalette.size()];
    transcript::Speaker sp;
    sp.name = *s.speaker_id;
    sp.sample = {s.start, std::max(s.end, s.start)};
    sp.fill = {c.r, c.g, c.b, 48};
    sp.outline = {c.r, c.g, c.b, 200};
    sp.border = {c.r, c.g, c.b, 255};
    out.push_back(std::move(sp));
  }
  // Sorted only after the colours are given out, so the order of names does not affect them. The
  // order is by bytes: "speaker-10" comes before "speaker-2".
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

}  // namespace brelvo::speakers
