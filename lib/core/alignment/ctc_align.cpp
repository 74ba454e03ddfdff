/*
 * Times the words of a known text against speech audio by forced CTC alignment. The text becomes a
 * list of vocabulary targets, a Viterbi search assigns each frame to a target or the blank, and
 * the frame runs give characters their start and end. Characters are then grouped into words,
 * whose edges are adjusted on a 10 ms loudness envelope when samples are given. Targets, records
 * and words are matched by counting non-whitespace characters, so these steps must skip exactly
 * the same ones. Separate entry points spread time evenly over characters and run an alignment job
 * on its own thread.
 */
#include "core/alignment/ctc_align.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "common/scripts.hpp"
#include "common/text.hpp"
#include "core/alignment/ctc_resegment.hpp"
#include "core/alignment/fallback_vocab.hpp"
#include "core/alignment/wav2vec2_resources.hpp"

namespace brelvo::alignment {

namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr double kEnvelopeStep = 0.01;  // seconds per envelope frame (160 samples)

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_letter(char32_t c) { return is_ascii_letter(c) || text::is_alphabetic(c); }

// Besides ASCII marks this covers the CJK punctuation, full-width form and general punctuation
// blocks. Full-width letters and half-width kana lie in the second of these, so they get no target
// either.
bool is_ctc_punctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E) ||
         (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x2000 && c <= 0x206F);
}

// The CTC targets of a text, and for every non-whitespace character the
// target it maps to (none for punctuation and unknown characters).
struct Targets {
  // `chars` and `ids` run in parallel and include inserted spaces. `entries` has one item per
  // non-whitespace character, an index into them, so an inserted space is never pointed at.
  std::u32string chars;
  std::vector<std::uint32_t> ids;
  std::vector<std::optional<std::size_t>> entries;
};

std::optional<std::uint32_t> lookup(const CharVocabulary& vocab, char32_t c) {
  if (auto it = vocab.find(c); it != vocab.end()) return it->second;
  return std::nullopt;
}

// With a, b and the space in the vocabulary, "a, b" gives the targets a, space, b and the entries
// 0, none, 2. A pending space survives characters without a target, so "a - b" still gets one.
Targets build_targets(const std::u32string& cps, const CharVocabulary& vocab, std::uint32_t blank) {
  Targets t;
  const std::optional<std::uint32_t> space = lookup(vocab, U' ');
  bool pending_space = false;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (text::is_whitespace(c)) {
      pending_space = true;
      continue;
    }
    bool content = true;
    if (c == U'\'' || c == 0x2019) {
      content = i > 0 && i + 1 < cps.size() && is_letter(cps[i - 1]) && is_letter(cps[i + 1]);
    } else if (is_ctc_punctuation(c)) {
      content = false;
    }
    std::optional<std::uint32_t> id;
    if (content) {
      id = lookup(vocab, c);
      // The vocabulary may hold only one case: an "e" missing as written is also tried as "E".
      if (!id && c < 0x80 && is_ascii_letter(c)) {
        const char32_t lower = c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
        const char32_t upper = c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
        id = lookup(vocab, lower);
        if (!id) id = lookup(vocab, upper);
      }
    }
    // A target equal to the blank class could not be told from the gaps between targets, and
    // viterbi refuses it, so such a character goes untimed like an unknown one.
    if (!id || *id == blank) {
      t.entries.emplace_back(std::nullopt);
      continue;
    }
    if (pending_space && !t.chars.empty() && is_spaced_script_char(t.chars.back()) && is_spaced_script_char(c) &&
        space && *space != blank) {
      t.chars.push_back(U' ');
      t.ids.push_back(*space);
    }
    t.chars.push_back(c);
    t.ids.push_back(*id);
    t.entries.emplace_back(t.chars.size() - 1);
    pending_space = false;
  }
  return t;
}

// Log-probabilities of the classes the path can visit (`labels`), per frame:
// logp = ln(exp(x - max) / sum), in 32-bit float, the sum over every class.
std::vector<float> log_probabilities(const Wav2vec2Logits& lg, const std::vector<std::uint32_t>& labels) {
  // Subtracting the row's maximum keeps the exponentials at 1 or below, so large logits cannot
  // overflow. Only U columns are stored, but the sum must run over all V classes or the values
  // would not be probabilities.
  const std::size_t T = lg.frames, V = lg.classes, U = labels.size();
  std::vector<float> out(T * U);
  for (std::size_t t = 0; t < T; ++t) {
    const float* row = lg.values.data() + t * V;
    float m = kNegInf;
    for (std::size_t v = 0; v < V; ++v) m = std::max(m, row[v]);
    float s = 0.0f;
    for (std::size_t v = 0; v < V; ++v) s += std::exp(row[v] - m);
    for (std::size_t u = 0; u < U; ++u) out[t * U + u] = std::log(std::exp(row[labels[u]] - m) / s);
  }
  return out;
}

// One frame of the path. On a blank, `target` is the index of the target after it (the target
// count at the very end), so it means something only when `token` is set.
struct PathEntry {
  bool token = false;
  std::size_t target = 0;
  std::size_t frame = 0;
};

// The Viterbi path over blank-interleaved targets, in time order, or none
// when no consistent path exists.
std::optional<std::vector<PathEntry>> viterbi(const Wav2vec2Logits& lg, const std::vector<std::uint32_t>& ids) {
  // Needs at least one target, which the caller ensures: the choice of the end state below reads S
  // - 2.
  const std::size_t T = lg.frames, V = lg.classes, N = ids.size();
  if (lg.blank >= V || lg.values.size() != T * V) return std::nullopt;
  std::size_t repeats = 0;
  for (std::size_t i = 0; i < N; ++i) {
    if (ids[i] >= V || ids[i] == lg.blank) return std::nullopt;
    if (i > 0 && ids[i] == ids[i - 1]) ++repeats;
  }
  // CTC merges equal neighbours unless a blank stands between them, so each repeat costs one more
  // frame: "aab" needs 3 + 1 = 4.
  if (T < N + repeats) return std::nullopt;

  // The compact table holds one column per distinct class the path can
  // visit: column 0 the blank, then each target class once.
  std::vector<std::uint32_t> labels{lg.blank};
  std::vector<std::size_t> target_column(N);
  {
    std::unordered_map<std::uint32_t, std::size_t> column_of{{lg.blank, 0}};
    for (std::size_t i = 0; i < N; ++i) {
      auto [it, added] = column_of.try_emplace(ids[i], labels.size());
      if (added) labels.push_back(ids[i]);
      target_column[i] = it->second;
    }
  }
  const std::size_t U = labels.size();
  const std::vector<float> logp = log_probabilities(lg, labels);
  // Odd states are targets, even ones the blanks around them: with two targets the states are
  // blank, 0, blank, 1, blank, and state 3 reads the column of target 1.
  auto column = [&](std::size_t l) { return l % 2 == 0 ? std::size_t{0} : target_column[l / 2]; };

  const std::size_t S = 2 * N + 1;
  std::vector<float> prev(S, kNegInf), cur(S, kNegInf);
  // A virtual state before the first frame: from it, frame 0 can stay in the leading blank or step
  // into the first target.
  prev[0] = 0.0f;
  std::vector<std::uint8_t> origin(T * S, 0);
  for (std::size_t t = 0; t < T; ++t) {
    std::fill(cur.begin(), cur.end(), kNegInf);
    // A path climbs at most two states a frame, so frame t reaches state 2t + 1 at most: state 1
    // at t = 0, state 3 at t = 1. Higher ones stay at minus infinity.
    const std::size_t reach = std::min(2 * t + 2, S);
    const float* lp = logp.data() + t * U;
    std::uint8_t* org = origin.data() + t * S;
    for (std::size_t l = 0; l < reach; ++l) {
      float best = prev[l];
      std::uint8_t from = 0;
      if (l >= 1 && prev[l - 1] > best) {
        best = prev[l - 1];
        from = 1;
      }
      // The blank may be skipped only between different classes, since equal ones would merge. The
      // test l != 1 keeps the first target from reading before the start of the arrays.
      if (l % 2 == 1 && l != 1 && ids[l / 2] != ids[l / 2 - 1] && prev[l - 2] > best) {
        best = prev[l - 2];
        from = 2;
      }
      cur[l] = best + lp[column(l)];
      org[l] = from;
    }
    std::swap(prev, cur);
  }
  std::size_t state = prev[S - 1] > prev[S - 2] ? S - 1 : S - 2;
  if (!std::isfinite(prev[state])) return std::nullopt;

  std::vector<PathEntry> path(T);
  std::vector<bool> seen(N, false);
  // Walks back from the end state; the stored steps, taken off frame by frame, must lead to the
  // virtual start state 0 and pass every target.
  for (std::size_t t = T; t-- > 0;) {
    path[t] = PathEntry{state % 2 == 1, state / 2, t};
    if (state % 2 == 1) seen[state / 2] = true;
    const std::uint8_t from = origin[t * S + state];
    if (from > state) return std::nullopt;
    state -= from;
  }
  if (state != 0 || std::find(seen.begin(), seen.end(), false) != seen.end()) return std::nullopt;
  return path;
}

// A negative start marks a character without a target; align_words_with_logits fills it in before
// grouping.
struct CharRecord {
  std::string text;
  double start = -1.0;
  double end = -1.0;
};

// Whether a character goes on with the word before it: a letter, digit or
// mark of a script written with spaces (Latin with its accents, Greek,
// Cyrillic, Arabic, Hebrew, Devanagari, Hangul …), or ' - _. The letters
// of the scripts written without spaces (ideographs, kana, Thai, Lao,
// Khmer, Myanmar) are words of their own.
bool continues_word(char32_t c) {
  if (c == U'\'' || c == U'-' || c == U'_') return true;
  if (scripts::is_unspaced_letter(c)) return false;
  return is_letter_or_digit(c) || text::is_combining_mark(c);
}

// What holds the characters on either side of it together in one word:
// the zero-width joiner and non-joiner (emoji sequences, Persian and Indic
// spellings).
bool is_joiner(char32_t c) { return c == 0x200C || c == 0x200D; }
// What belongs to the character before it like a mark: the emoji skin tones.
bool attaches(char32_t c) { return text::is_combining_mark(c) || is_joiner(c) || (c >= 0x1F3FB && c <= 0x1F3FF); }

// `recs` must hold exactly one record per non-whitespace character of `cps`, in order. Blanks go
// to the end of the word before them, and punctuation and unspaced letters become entries of their
// own: "hello, 世界" gives "hello", ", ", "世", "界".
std::vector<transcript::WordTimestamp> group_words(const std::u32string& cps, const std::vector<CharRecord>& recs) {
  std::vector<transcript::WordTimestamp> out;
  std::optional<transcript::WordTimestamp> word;
  std::size_t r = 0;
  // Whether the character before is part of the last word put out (no
  // blank since), and whether a joiner asks the next character onto it.
  bool touching = false, joined = false;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (text::is_whitespace(c)) {
      if (word) {
        if (word->word.empty() || word->word.back() != ' ') word->word.push_back(' ');
        out.push_back(std::move(*word));
        word.reset();
      } else if (!out.empty() && (out.back().word.empty() || out.back().word.back() != ' ')) {
        // A blank after a mark ("two, three") is the boundary before the
        // next word: the mark's word keeps it.
        out.back().word.push_back(' ');
      }
      touching = joined = false;
      continue;
    }
    const CharRecord& rec = recs[r++];
    // A mark or joiner (and what a joiner joins) belongs to the character
    // before it, whichever script that is: ดี is one letter with its vowel.
    if (touching && (joined || attaches(c))) {
      // `touching` is set only once a word is open or put out, so out.back() exists when `word` is
      // empty.
      transcript::WordTimestamp& last = word ? *word : out.back();
      last.word += rec.text;
      last.end = std::max(last.end, rec.end);
      joined = is_joiner(c);
      continue;
    }
    // An apostrophe between two letters is part of the word (don’t).
    const bool inner_apostrophe = c == 0x2019 && word && i + 1 < cps.size() && is_letter_or_digit(cps[i + 1]) &&
                                  !scripts::is_unspaced_letter(cps[i + 1]);
    if (continues_word(c) || inner_apostrophe) {
      if (word) {
        word->word += rec.text;
        word->end = rec.end;
      } else {
        word = transcript::WordTimestamp{rec.text, rec.start, rec.end, std::nullopt};
      }
      touching = true;
      joined = is_joiner(c);
      continue;
    }
    if (word) {
      out.push_back(std::move(*word));
      word.reset();
    }
    out.push_back(transcript::WordTimestamp{rec.text, rec.start, rec.end, std::nullopt});
    touching = true;
    joined = is_joiner(c);
  }
  if (word) out.push_back(std::move(*word));
  return out;
}

// Root mean square of consecutive 160-sample chunks (10 ms each).
std::vector<double> energy_envelope(std::span<const float> samples) {
  std::vector<double> env;
  env.reserve(samples.size() / 160 + 1);
  for (std::size_t i = 0; i < samples.size(); i += 160) {
    const std::size_t n = std::min<std::size_t>(160, samples.size() - i);
    double sum = 0.0;
    for (std::size_t k = 0; k < n; ++k) sum += static_cast<double>(samples[i + k]) * samples[i + k];
    env.push_back(std::sqrt(sum / static_cast<double>(n)));
  }
  return env;
}

bool all_finite(const std::vector<double>& env, std::size_t a, std::size_t b) {
  for (std::size_t k = a; k < b; ++k) {
    if (!std::isfinite(env[k])) return false;
  }
  return true;
}

bool ascii_word_with_letter(const std::string& s) {
  bool letter = false;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return false;
    letter = letter || is_ascii_letter(c);
  }
  return letter;
}

// Index of an envelope frame for a time (floor or ceil of t / 10 ms), clamped
// at 0 below.
std::size_t frame_floor(double t) { return static_cast<std::size_t>(std::max(0.0, std::floor(t / kEnvelopeStep))); }
std::size_t frame_ceil(double t) { return static_cast<std::size_t>(std::max(0.0, std::ceil(t / kEnvelopeStep))); }

// Moves word starts earlier, never later, to where the sound rises. Only ASCII words with a letter
// are adjusted, but every word with a letter or digit updates `prev_end`, so a start is not moved
// back over the word before.
void refine_onsets(std::vector<transcript::WordTimestamp>& words, const std::vector<double>& env,
                   std::span<const SpeechRange> ranges) {
  double prev_end = 0.0;
  for (auto& w : words) {
    if (!has_letter_or_digit(w.word)) continue;
    const double start = w.start, end = w.end;
    auto done = [&] { prev_end = w.end; };
    if (!ascii_word_with_letter(w.word) || !std::isfinite(start) || !std::isfinite(end) || !(end > start)) {
      done();
      continue;
    }
    // The search goes back 0.25 s at most, and not before the previous word's end, the block's
    // start or the start of the speech range holding this word.
    double lower = std::max({prev_end, start - 0.25, 0.0});
    for (const auto& [lo, hi] : ranges) {
      if (std::isfinite(lo) && std::isfinite(hi) && lo < hi && lo <= start && start <= hi) {
        lower = std::max(lower, lo);
        break;
      }
    }
    const std::size_t a = frame_ceil(lower);
    const std::size_t b = frame_floor(start);
    const std::size_t c = std::min(frame_ceil(std::min(start + 0.05, end)), env.size());
    // c > b with c <= env.size() keeps the indices inside the envelope, and the lead-in needs at
    // least three frames. For a start at 1.00 s and no nearer bound, a, b and c are about 75, 100
    // and 105.
    if (!(c > b && a + 2 < b) || !all_finite(env, a, c)) {
      done();
      continue;
    }
    double peak = 0.0;
    for (std::size_t k = b; k < c; ++k) peak = std::max(peak, env[k]);
    const double quiet =
        min_adjacent_max(std::span<const double>(env.data() + a, b - a), std::numeric_limits<double>::infinity());
    // Without a lead-in at 40 % of the peak or less there is no clear rise to find, and the
    // aligned start stands.
    if (!(peak > 1e-6 && quiet <= 0.4 * peak)) {
      done();
      continue;
    }
    // A quarter of the way up from quiet to peak: 0.1 and 0.5 give 0.2.
    const double level = quiet + (peak - quiet) * 0.25;
    std::optional<std::size_t> onset;
    // Going back from the start, this takes the first frame preceded by two quiet ones, which is
    // the rise nearest to the word. Stopping at a + 2 keeps i - 2 inside the lead-in.
    for (std::size_t i = b; i >= a + 2; --i) {
      if (env[i - 2] <= level && env[i - 1] <= level) {
        onset = i;
        break;
      }
    }
    // Two loud frames in a row must follow the onset, so a single click does not count.
    bool sounding = false;
    if (onset) {
      for (std::size_t j = *onset; j + 1 < c; ++j) {
        if (env[j] > level && env[j + 1] > level) {
          sounding = true;
          break;
        }
      }
    }
    if (sounding) {
      const double t = static_cast<double>(*onset) * kEnvelopeStep;
      if (t < start) w.start = std::max(t, lower);
    }
    done();
  }
}

bool ends_phrase(const std::string& s) {
  const std::u32string cps = text::decode(text::trim_end(s));
  if (cps.empty()) return false;
  switch (cps.back()) {
    case U'!':
    case U',':
    case U'.':
    case U':':
    case U';':
    case U'?':
    case 0x3001:
    case 0x3002:
    case 0xFF01:
    case 0xFF0C:
    case 0xFF1A:
    case 0xFF1B:
    case 0xFF1F:
      return true;
    default:
      return false;
  }
}

// Moves the end of a word before punctuation later, to where lasting silence begins, but by 1.5 s
// at most and not past the next word's start or, for the last word, the block's end.
void refine_phrase_ends(std::vector<transcript::WordTimestamp>& words, const std::vector<double>& env,
                        double block_seconds) {
  const std::size_t count = words.size();
  for (std::size_t i = 0; i < count; ++i) {
    if (!has_letter_or_digit(words[i].word)) continue;
    std::size_t j = i + 1;
    while (j < count && !has_letter_or_digit(words[j].word)) ++j;
    // The mark may be in the entry's own text or in one of the entries without letters or digits
    // that follow it, such as "," after "hello".
    bool phrase = ends_phrase(words[i].word);
    for (std::size_t k = i + 1; k < j && !phrase; ++k) phrase = ends_phrase(words[k].word);
    if (!phrase) continue;
    const double start = words[i].start, end = words[i].end;
    if (!std::isfinite(start) || start < 0.0 || !std::isfinite(end) || end < start) continue;
    double limit = j < count ? words[j].start : block_seconds;
    limit = std::min(limit, end + 1.5);
    if (!std::isfinite(limit) || !(limit > end)) continue;
    const std::size_t a = frame_floor(start);
    const std::size_t b = std::min(frame_floor(limit), env.size());
    if (!(a < b) || !all_finite(env, a, b)) continue;
    double peak = 0.0, mn = std::numeric_limits<double>::infinity();
    for (std::size_t k = a; k < b; ++k) {
      peak = std::max(peak, env[k]);
      mn = std::min(mn, env[k]);
    }
    if (!(peak > 1e-6)) continue;
    // The threshold follows the recording: peak 0.5 and minimum 0.01 give max(0.02, 0.03) = 0.03.
    // It must stay below a quarter of the peak, here 0.125, or the background is too loud to tell
    // silence from speech.
    const double silence = std::max({0.04 * peak, 3.0 * mn, 1e-6});
    if (!(silence < 0.25 * peak)) continue;
    std::optional<std::size_t> run_start;
    std::size_t run = 0;
    for (std::size_t k = std::max(a, frame_ceil(end)); k < b; ++k) {
      if (env[k] <= silence) {
        // Eight quiet frames in a row, 80 ms, make a pause, and a shorter dip resets the count.
        // The run began seven frames back.
        if (++run == 8) {
          run_start = k - 7;
          break;
        }
      } else {
        run = 0;
      }
    }
    if (!run_start) continue;
    const double t = static_cast<double>(*run_start) * kEnvelopeStep;
    // A gain of 10 ms or less is ignored. The marks after the word collapse to the new end, so
    // that they do not start before it.
    if (t > end + 0.01) {
      words[i].end = t;
      for (std::size_t k = i + 1; k < j; ++k) words[k].start = words[k].end = t;
    }
  }
}

void set_thread_name(const std::string& name) {
  // Linux keeps at most 15 bytes of a thread name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

// Splits the time evenly over all characters, blanks included: "ab cd" over 0 to 5 s gives "ab " 0
// to 2 and "cd" 3 to 5. An end before the start gives zero-length words at the start.
std::vector<transcript::WordTimestamp> words_timed_by_characters(std::string_view text, double start, double end) {
  const std::u32string cps = text::decode(text);
  if (cps.empty()) return {};
  const double n = static_cast<double>(cps.size());
  const double d = std::max(end, start) - start;
  std::vector<CharRecord> records;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (text::is_whitespace(cps[i])) continue;
    CharRecord rec;
    text::append_utf8(rec.text, cps[i]);
    rec.start = start + d * static_cast<double>(i) / n;
    rec.end = start + d * static_cast<double>(i + 1) / n;
    records.push_back(std::move(rec));
  }
  return group_words(cps, records);
}

// Text without any target, such as punctuation alone, gives an empty list, not an error; having
// too few frames for the text is an error.
Result<std::vector<transcript::WordTimestamp>> align_words_with_logits(std::string_view text_in,
                                                                       std::span<const float> samples,
                                                                       const CharVocabulary& vocabulary,
                                                                       const Wav2vec2Logits& logits,
                                                                       std::span<const SpeechRange> speech_ranges) {
  const std::u32string cps = text::decode(text_in);
  const Targets targets = build_targets(cps, vocabulary, logits.blank);
  if (targets.ids.empty()) return std::vector<transcript::WordTimestamp>{};

  const auto path = viterbi(logits, targets.ids);
  if (!path) return err("CTC 回溯失败");

  // One span per target, in order: the run of frames on its state.
  std::vector<std::pair<std::size_t, std::size_t>> spans(targets.ids.size(), {0, 0});
  // The path only moves forward, so each target owns a single run of frames. The end is exclusive:
  // frames 5 to 7 give {5, 8}, or 0.10 to 0.16 s at 0.02 s a frame.
  for (std::size_t k = 0; k < path->size();) {
    const PathEntry& e = (*path)[k];
    if (!e.token) {
      ++k;
      continue;
    }
    std::size_t m = k;
    while (m + 1 < path->size() && (*path)[m + 1].token && (*path)[m + 1].target == e.target) ++m;
    spans[e.target] = {e.frame, (*path)[m].frame + 1};
    k = m + 1;
  }

  const double frame = static_cast<double>(logits.frame_duration);
  if (!std::isfinite(frame) || !(frame > 0.0)) return err("wav2vec2 未返回有效的 frame duration");

  std::vector<CharRecord> records;
  records.reserve(targets.entries.size());
  std::size_t entry = 0;
  for (char32_t c : cps) {
    if (text::is_whitespace(c)) continue;
    CharRecord rec;
    text::append_utf8(rec.text, c);
    if (const auto& k = targets.entries[entry++]) {
      rec.start = frame * static_cast<double>(spans[*k].first);
      rec.end = frame * static_cast<double>(spans[*k].second);
    }
    records.push_back(std::move(rec));
  }
  if (records.empty()) return std::vector<transcript::WordTimestamp>{};
  // A character without a target gets zero length at the end of the last timed one, or at 0 when
  // none came before.
  double last_end = 0.0;
  for (auto& rec : records) {
    if (rec.start >= 0.0) {
      last_end = rec.end;
      continue;
    }
    rec.start = last_end;
    if (rec.end < 0.0) rec.end = last_end;
  }

  std::vector<transcript::WordTimestamp> words = group_words(cps, records);
  // Starts are refined first, because phrase ends are limited by the next word's start. The
  // envelope and the block length both count on 16 kHz samples.
  if (!samples.empty()) {
    const std::vector<double> env = energy_envelope(samples);
    refine_onsets(words, env, speech_ranges);
    refine_phrase_ends(words, env, static_cast<double>(samples.size()) / 16000.0);
  }
  return words;
}

Result<std::vector<transcript::WordTimestamp>> align_words_with_wav2vec2(std::string_view text,
                                                                         std::span<const float> samples,
                                                                         const std::filesystem::path& model_path,
                                                                         bool use_gpu,
                                                                         std::span<const SpeechRange> speech_ranges) {
  if (samples.empty()) return err("音频样本为空");
  std::optional<CharVocabulary> own = load_char_vocabulary(model_path);
  auto logits = wav2vec2_logits(model_path, use_gpu, samples);
  if (!logits) return err(fmt::format("Wav2Vec2 推理失败：{}", logits.error()));
  // The fallback is set up by the first alignment of the process either way,
  // so its warning (when vocab.json cannot be had) comes once and early.
  const CharVocabulary& fallback = fallback_vocabulary();
  return align_words_with_logits(text, samples, own ? *own : fallback, *logits, speech_ranges);
}

// Runs the job on its own named thread and waits for it, so the caller blocks and the worker's
// references to these locals stay valid.
Result<transcript::Segment> spawn_ctc_align_thread(CtcAlignJob job) {
  std::optional<Result<transcript::Segment>> result;
  bool panicked = false;
  const std::string name = fmt::format("zebone-ctc-align-{}", job.block_index);
  try {
    std::thread worker([&result, &panicked, &name, align = std::move(job.align)]() mutable {
      set_thread_name(name);
      // An exception leaving a thread function would end the process, so it becomes a flag here
      // and an error after the join.
      try {
        result.emplace(align());
      } catch (...) {
        panicked = true;
      }
    });
    worker.join();
  } catch (const std::system_error& e) {
    return err(fmt::format("创建 CTC 线程失败：{}", e.what()));
  }
  if (panicked || !result) return err("CTC 线程异常退出");
  return std::move(*result);
}

}  // namespace brelvo::alignment
