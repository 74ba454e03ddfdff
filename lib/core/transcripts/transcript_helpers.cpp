#include "core/transcripts/transcript_helpers.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <system_error>

#include <fmt/core.h>

#include "common/log.hpp"
#include "common/scripts.hpp"
#include "common/text.hpp"
#include "core/text/word_join.hpp"
#include "core/workspace/workspace_file.hpp"
#include "locales/locales.hpp"
#include "models/transcripts/transcription_values.hpp"

namespace brelvo::transcripts {

namespace fs = std::filesystem;

namespace {

bool is_ascii_alnum(char32_t c) { return c < 0x80 && std::isalnum(static_cast<int>(c)) != 0; }
// A letter or digit of a script that puts spaces between its words (Latin,
// Cyrillic, Hangul …), as opposed to Han, kana, Thai, Lao, Khmer and
// Myanmar (and the full-width forms of CJK text).
bool is_spaced_letter(char32_t c) {
  return is_ascii_alnum(c) ||
         (c >= 0x80 && text::is_alphabetic(c) && !word_join::is_unspaced_script(c) && !scripts::is_unspaced_letter(c));
}

}  // namespace

Status verify_workspace_file_path(const fs::path& root, const fs::path& media) {
  BRELVO_CHECK(workspace::WorkspaceFile::inside(root, media));
  return ok_status();
}

Result<std::string> build_workspace_relative_path(const fs::path& root, const fs::path& media) {
  BRELVO_TRY(workspace::WorkspaceFile file, workspace::WorkspaceFile::inside(root, media));
  return file.relative_path();
}

std::string detect_media_type(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext.size() < 2 || !text::is_valid_utf8(ext)) return "video";
  ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  static constexpr std::string_view kAudio[] = {"mp3", "wav", "m4a", "aac", "ogg", "wma", "flac", "opus", "aiff"};
  return std::find(std::begin(kAudio), std::end(kAudio), ext) != std::end(kAudio) ? "audio" : "video";
}

std::string build_plain_text(const transcript::Transcript& transcript) {
  std::string out;
  for (const transcript::Segment& segment : transcript.segments) {
    const std::string_view t = text::trim(segment.text);
    if (t.empty()) continue;
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

bool is_transcript_boundary_punctuation(std::string_view value) {
  const std::u32string chars = text::decode(text::trim(value));
  if (chars.empty()) return false;
  return std::all_of(chars.begin(), chars.end(), [](char32_t c) {
    switch (c) {
      case U'!':
      case U',':
      case U'.':
      case U'?':
      case U'\uFF01':
      case U'\uFF0C':
      case U'\uFF1F':
      case U'\u3002':
        return true;
      default:
        return false;
    }
  });
}

std::string localize_speaker_model_error(std::string_view error, std::optional<std::string_view> locale) {
  if (error == "Speaker name already exists")
    return locales::translate("brelvo.speaker.error.name_already_exists", locale);
  return std::string(error);
}

std::string build_transcript_text_from_word_rows(std::span<const TranscriptWordRow> rows) {
  std::string out;
  for (const TranscriptWordRow& row : rows) {
    const std::string_view word = text::trim(row.word);
    if (word.empty()) continue;
    if (!out.empty() && !is_transcript_boundary_punctuation(word)) {
      const std::u32string last = text::decode(out.substr(out.size() >= 4 ? out.size() - 4 : 0));
      const char32_t before = last.empty() ? 0 : last.back();
      const char32_t after = text::decode_at(word, 0).cp;
      if (is_spaced_letter(before) || is_spaced_letter(after)) out += ' ';
    }
    out += word;
  }
  return out;
}

Result<std::string> build_transcript_words_json_from_rows(std::span<const TranscriptWordRow> rows) {
  std::vector<models::transcripts::StoredTranscriptWord> words;
  words.reserve(rows.size());
  for (const TranscriptWordRow& row : rows) {
    models::transcripts::StoredTranscriptWord w;
    BRELVO_TRY(w.id, models::transcripts::to_i32(row.id, "transcript_word.id"));
    w.word = row.word;
    BRELVO_TRY(w.start_ms, models::transcripts::to_i32(row.start_ms, "transcript_word.start_ms"));
    BRELVO_TRY(w.end_ms, models::transcripts::to_i32(row.end_ms, "transcript_word.end_ms"));
    w.confidence = row.confidence;
    words.push_back(std::move(w));
  }
  return json::write_record(words);
}

std::string rfc3339_now() {
  const auto now = std::chrono::system_clock::now();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros % 1000000);
}

transcript::Transcript build_transcript_from_stored(std::span<const models::transcripts::StoredTranscriptSegment> segments) {
  transcript::Transcript out;
  out.segments.reserve(segments.size());
  for (const models::transcripts::StoredTranscriptSegment& stored : segments) {
    transcript::Segment s;
    s.speaker_id = stored.speaker_name;
    s.start = stored.start_ms / 1000.0;
    s.end = stored.end_ms / 1000.0;
    s.text = stored.text;
    if (stored.words) {
      std::vector<transcript::WordTimestamp> words;
      words.reserve(stored.words->size());
      for (const models::transcripts::StoredTranscriptWord& w : *stored.words) {
        std::optional<float> confidence;
        if (w.confidence) confidence = static_cast<float>(*w.confidence);
        words.push_back({w.word, w.start_ms / 1000.0, w.end_ms / 1000.0, confidence});
      }
      s.words = std::move(words);
    }
    out.segments.push_back(std::move(s));
  }
  out.last_updated = rfc3339_now();
  return out;
}

namespace {

constexpr log::Target kTranscriptHelpersLog{"brelvo::commands::transcription"};

// Cells of the exact alignment table (decision bits, 8 MiB at most).
constexpr std::size_t kMaxAlignmentCells = std::size_t{1} << 26;
constexpr std::size_t kNoMatch = kNoCharacterMatch;

// A valid UTF-8 text that begins and ends with other than white space.
bool is_trimmed(std::string_view w) {
  std::size_t last = w.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(w[last]) & 0xC0) == 0x80) --last;
  return !text::is_whitespace(text::decode_at(w, 0).cp) && !text::is_whitespace(text::decode_at(w, last).cp);
}

// True when `text` is the words in order with nothing but white space (as
// trimming sees it) before, between and after them, each word already
// trimmed and both sides valid UTF-8. This holds for an unedited segment
// whichever way its language joins words (no separator, one space, the
// store's rule of `build_transcript_text_from_word_rows`), and for it the
// character alignment hands every word its own text back: the aligned
// characters of each word are its own, and its stretch up to the next word
// trims to itself.
template <class Words, class Text>
bool words_spell_text(const Words& words, Text word_text, std::string_view text) {
  if (!text::is_valid_utf8(text)) return false;
  std::size_t at = 0;
  const auto skip_space = [&] { at = text.size() - text::trim_start(text.substr(at)).size(); };
  for (const auto& item : words) {
    const std::string_view w = word_text(item);
    if (w.empty()) continue;
    if (!text::is_valid_utf8(w) || !is_trimmed(w)) return false;
    skip_space();
    if (text.substr(at, w.size()) != w) return false;
    at += w.size();
  }
  skip_space();
  return at == text.size();
}

// Longest common subsequence of a and b, walked from the front: equal
// characters pair up, otherwise the side whose step keeps the longer
// subsequence advances (a tie advances a). Writes the b position aligned
// with each a character into `match` (from `a_at`/`b_at` on). Only one
// decision bit per cell is kept, and two rows of lengths.
void align_exactly(std::u32string_view a, std::u32string_view b, std::size_t a_at, std::size_t b_at,
                   std::vector<std::size_t>& match) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  if (n == 0 || m == 0) return;
  // advance_a[i * m + j]: at (i, j) with a[i] != b[j], a advances.
  std::vector<std::uint64_t> advance_a((n * m + 63) / 64, 0);
  std::vector<std::uint32_t> below(m + 1, 0);
  std::vector<std::uint32_t> row(m + 1, 0);
  for (std::size_t i = n; i-- > 0;) {
    row[m] = 0;
    for (std::size_t j = m; j-- > 0;) {
      if (a[i] == b[j]) {
        row[j] = below[j + 1] + 1;
      } else if (below[j] >= row[j + 1]) {
        row[j] = below[j];
        const std::size_t cell = i * m + j;
        advance_a[cell / 64] |= std::uint64_t{1} << (cell % 64);
      } else {
        row[j] = row[j + 1];
      }
    }
    std::swap(below, row);
  }
  for (std::size_t i = 0, j = 0; i < n && j < m;) {
    if (a[i] == b[j]) {
      match[a_at + i++] = b_at + j++;
    } else {
      const std::size_t cell = i * m + j;
      if ((advance_a[cell / 64] >> (cell % 64)) & 1U) {
        ++i;
      } else {
        ++j;
      }
    }
  }
}

// Pairs the common prefix and suffix of a and b, then aligns what lies
// between exactly when its table is small enough and by position when not
// (logged). For texts past the exact bound only.
void align_long(std::u32string_view a, std::u32string_view b, std::span<const std::size_t> b_position,
                std::size_t a_at, std::vector<std::size_t>& match) {
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) {
    match[a_at + prefix] = b_position[prefix];
    ++prefix;
  }
  std::size_t suffix = 0;
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
    match[a_at + a.size() - 1 - suffix] = b_position[b.size() - 1 - suffix];
    ++suffix;
  }
  const std::u32string_view a_mid = a.substr(prefix, a.size() - prefix - suffix);
  const std::u32string_view b_mid = b.substr(prefix, b.size() - prefix - suffix);
  if (a_mid.empty() || b_mid.empty()) return;
  std::vector<std::size_t> mid(a_mid.size(), kNoMatch);
  if (a_mid.size() <= kMaxAlignmentCells / b_mid.size()) {
    align_exactly(a_mid, b_mid, 0, 0, mid);
  } else {
    kTranscriptHelpersLog.warn("{} differing characters of a segment text are too many to align with its words exactly; those words "
              "take their part of the text by position",
              b_mid.size());
    for (std::size_t i = 0; i < a_mid.size(); ++i) mid[i] = i * b_mid.size() / a_mid.size();
  }
  for (std::size_t i = 0; i < mid.size(); ++i) {
    if (mid[i] != kNoMatch) match[a_at + prefix + i] = b_position[prefix + mid[i]];
  }
}

}  // namespace

// The characters of `a` aligned with those of `b` (kNoMatch where none).
// The common prefix pairs up first, as the full alignment would; the rest
// is aligned exactly (the same pairs as the full table) while its table
// stays within kMaxAlignmentCells. A longer pair is aligned on the
// characters of `b` that are not white space (the words carry none between
// them), so an edit in a long unchanged text still costs little.
std::vector<std::size_t> align_characters(std::u32string_view a, std::u32string_view b) {
  std::vector<std::size_t> match(a.size(), kNoMatch);
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) {
    match[prefix] = prefix;
    ++prefix;
  }
  a.remove_prefix(prefix);
  b.remove_prefix(prefix);
  if (a.empty() || b.empty()) return match;
  if (a.size() <= kMaxAlignmentCells / b.size()) {
    align_exactly(a, b, prefix, prefix, match);
    return match;
  }
  std::u32string visible;
  std::vector<std::size_t> position;
  for (std::size_t j = 0; j < b.size(); ++j) {
    if (text::is_whitespace(b[j])) continue;
    visible.push_back(b[j]);
    position.push_back(prefix + j);
  }
  align_long(a, visible, position, prefix, match);
  return match;
}

namespace {

// The correction engine's boundary rule (`ai_correction::align_char_boundaries`)
// on the pairs of `align_characters`: for each boundary of `a` (its
// match.size() + 1 places), where it lies in a text of `m` characters. An
// aligned character lands on its partner; the characters between two
// aligned ones (before the first, after the last) share the characters
// between their partners evenly, so a stretch that was replaced keeps one
// piece per character instead of being glued to the word before it, and
// characters that were only inserted go with the character before them.
std::vector<std::size_t> boundary_map(std::span<const std::size_t> match, std::size_t m) {
  const std::size_t n = match.size();
  std::vector<std::size_t> at(n + 1, 0);
  std::size_t g = 0;  // the first boundary not placed yet
  std::size_t d = 0;  // where it lies at the earliest
  const auto pair = [&](std::size_t e, std::size_t p) {
    if (e > g) {
      for (std::size_t k = 0; k <= e - g; ++k) at[g + k] = d + k * (p - d) / (e - g);
    } else {
      at[g] = p;
    }
    if (e != n) {
      g = e + 1;
      d = p + 1;
      at[g] = d;
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    // A partner behind the last one (a stretch shared out by position) is
    // no pair: the places only move on.
    if (match[i] != kNoMatch && match[i] >= d && match[i] < m) pair(i, match[i]);
  }
  pair(n, std::max(m, d));
  at[0] = 0;
  for (std::size_t& a : at) a = std::min(a, m);
  at[n] = m;
  return at;
}

// The words' characters joined, and where each word begins.
struct JoinedWords {
  std::u32string chars;
  std::vector<std::size_t> word_start;
};

JoinedWords join_words(std::span<const std::string> words) {
  JoinedWords j;
  for (const std::string& w : words) {
    j.word_start.push_back(j.chars.size());
    j.chars += text::decode(w);
  }
  return j;
}

// The word texts for `target` given `match`, the alignment of the joined
// characters with it.
std::vector<std::string> cut_word_texts(std::span<const std::string> words, const JoinedWords& joined_words,
                                        std::u32string_view target, std::span<const std::size_t> match) {
  std::vector<std::string> out(words.begin(), words.end());
  const std::u32string& joined = joined_words.chars;
  const std::vector<std::size_t>& word_start = joined_words.word_start;
  const std::vector<std::size_t> at = boundary_map(match, target.size());

  // Word k takes the target between the places of its first and its next
  // word's first character. A cut that the spreading put inside a run of
  // letters or digits of a spaced script (a Latin word that replaced two
  // characters) moves to the nearer end of the run, the end on a tie, so no
  // such word is cut in two; a cut the words themselves make there stays.
  // Characters inserted after a clause mark (a comma, a full stop) begin the
  // next word rather than end the one before the mark, so a filler before a
  // comma never takes what was added after it.
  std::vector<bool> aligned(target.size(), false);
  for (const std::size_t p : match) {
    if (p != kNoMatch && p < target.size()) aligned[p] = true;
  }
  const std::size_t count = words.size();
  std::vector<std::size_t> cut(count + 1, 0);
  cut[count] = target.size();
  for (std::size_t k = 1; k < count; ++k) {
    const std::size_t i = word_start[k];
    std::size_t b = std::max(at[i], cut[k - 1]);
    const bool own = i > 0 && i < joined.size() && b > 0 && match[i - 1] == b - 1 && match[i] == b;
    if (!own && b > 0 && b < target.size() && is_spaced_letter(target[b - 1]) && is_spaced_letter(target[b])) {
      std::size_t first = b;
      while (first > 0 && is_spaced_letter(target[first - 1])) --first;
      std::size_t last = b;
      while (last < target.size() && is_spaced_letter(target[last])) ++last;
      b = b - first < last - b ? first : last;
      b = std::max(b, cut[k - 1]);
    }
    std::size_t q = b;
    while (q > cut[k - 1] && !aligned[q - 1] && !text::is_punctuation(target[q - 1])) --q;
    if (q < b && q > cut[k - 1] && text::is_punctuation(target[q - 1])) b = q;
    cut[k] = b;
  }
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t from = cut[k];
    const std::size_t to = std::max(from, cut[k + 1]);
    out[k] = std::string(text::trim(text::encode(target.substr(from, to - from))));
  }
  return out;
}

}  // namespace

std::vector<std::string> align_word_texts(std::span<const std::string> words, std::string_view segment_text) {
  if (words.empty() || words_spell_text(words, std::identity{}, segment_text)) return {words.begin(), words.end()};
  const JoinedWords joined = join_words(words);
  const std::u32string target = text::decode(segment_text);
  if (joined.chars.empty() || joined.chars == target) return {words.begin(), words.end()};
  return cut_word_texts(words, joined, target, align_characters(joined.chars, target));
}

std::vector<std::string> word_texts_on_alignment(std::span<const std::string> words, std::string_view segment_text,
                                                 std::span<const std::size_t> match) {
  const JoinedWords joined = join_words(words);
  const std::u32string target = text::decode(segment_text);
  if (words.empty() || joined.chars.empty() || joined.chars == target || match.size() != joined.chars.size()) {
    return {words.begin(), words.end()};
  }
  return cut_word_texts(words, joined, target, match);
}

bool words_spell_text(std::span<const std::string_view> words, std::string_view text) {
  return words_spell_text(words, std::identity{}, text);
}

void sync_stored_words(models::transcripts::StoredTranscriptSegment& segment) {
  if (!segment.words || segment.words->empty()) return;
  // The common case of every read: the text is as stored. Seen here
  // without copying the word texts out.
  if (words_spell_text(*segment.words, [](const models::transcripts::StoredTranscriptWord& w) -> const std::string& { return w.word; },
                       segment.text)) {
    return;
  }
  std::vector<std::string> texts;
  texts.reserve(segment.words->size());
  for (const models::transcripts::StoredTranscriptWord& w : *segment.words) texts.push_back(w.word);
  std::vector<std::string> aligned = align_word_texts(texts, segment.text);
  for (std::size_t k = 0; k < aligned.size(); ++k) (*segment.words)[k].word = std::move(aligned[k]);
}

}  // namespace brelvo::transcripts
