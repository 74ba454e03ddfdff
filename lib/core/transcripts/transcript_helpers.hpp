// Small pure helpers shared by the transcription runs and commands: where a
// media path lies relative to its workspace, the media type of a file, the
// plain text of a transcript, text and stored word JSON from word rows, a
// transcript document rebuilt from stored segments, and keeping stored word
// texts in step with an edited segment text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "models/transcripts/stored_transcript.hpp"
#include "models/transcripts/transcript.hpp"

namespace brelvo::transcripts {

// Success when `media` (canonicalised: it must exist) lies inside the
// canonical `root`, compared component by component: the check of
// `workspace::WorkspaceFile::inside` for a caller that keeps no file. Errors: "Failed to
// resolve workspace root: <e>", "Failed to resolve media file path: <e>",
// "Media file <media> is outside workspace <root>".
Status verify_workspace_file_path(const std::filesystem::path& root, const std::filesystem::path& media);

// The canonical media path relative to the canonical root
// (`WorkspaceFile::relative_path`), with "/"
// separators ("" for the root itself); errors as above, and "Failed to
// convert media path to workspace-relative path: <media>" for a remainder
// that is not UTF-8.
Result<std::string> build_workspace_relative_path(const std::filesystem::path& root,
                                                  const std::filesystem::path& media);

// "audio" for the extensions mp3, wav, m4a, aac, ogg, wma, flac, opus, aiff
// (any ASCII case); "video" for every other extension and for none.
std::string detect_media_type(const std::filesystem::path& path);

// Every segment text trimmed, empty ones dropped, joined by one space.
std::string build_plain_text(const transcript::Transcript& transcript);

// True when the trimmed text is not empty and made only of ! , . ? ！ ， ？ 。
bool is_transcript_boundary_punctuation(std::string_view text);

// The catalogue text of `speaker.error.name_already_exists` for exactly
// "Speaker name already exists"; any other text unchanged.
std::string localize_speaker_model_error(std::string_view error, std::optional<std::string_view> locale);

// One `transcript_words`-style row: a word with 64-bit id and times in ms.
struct TranscriptWordRow {
  std::int64_t id = 0;
  std::string word;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::optional<double> confidence;
  // Set on the first word of a segment cut off by a split where the cut's
  // spacing differs from what the joining rule would put back (a cut inside
  // a word of character-level words): whether a space goes before it when
  // the two halves are merged again. Stored as the word's "spaceBefore".
  std::optional<bool> space_before;
};

// The trimmed words joined: a space only between two words where either
// side is an ASCII letter or digit, never before boundary punctuation, so
// Chinese joins without spaces and "!" attaches to the word before it.
std::string build_transcript_text_from_word_rows(std::span<const TranscriptWordRow> rows);

// The words as stored JSON (`StoredTranscriptWord` list); ids and times must
// fit 32 bits ("transcript_word.id is out of i32 range: ..." and so on).
Result<std::string> build_transcript_words_json_from_rows(std::span<const TranscriptWordRow> rows);

// A transcript document of stored segments: speaker names as speaker ids,
// times in seconds, no VAD spans or speakers, `lastUpdated` now (RFC 3339).
transcript::Transcript build_transcript_from_stored(std::span<const models::transcripts::StoredTranscriptSegment> segments);

// The current UTC time as RFC 3339 ("2026-12-15T08:31:37.123456Z").
std::string rfc3339_now();

// Keeps a segment's word texts in step with its text after an edit: when the
// words' characters, joined, already spell the text (or the words carry no
// characters), nothing changes; otherwise the characters are aligned by a
// longest common subsequence, as the correction engine aligns them
// (`ai_correction::align_char_boundaries`): an aligned character keeps its
// word, characters that replaced others are shared out evenly among the
// words of the characters they replaced (one per word where the counts
// agree, so character-level words of Chinese, Japanese or Thai each keep
// their own), and inserted ones go with the character before them, unless
// that is a clause mark (a comma, a full stop): then they begin the next
// word, so a filler before the mark never takes them along. A run
// of letters or digits of a spaced script (a Latin word, a number) is not
// cut by that sharing: the cut moves to the nearer end of the run (its end
// on a tie). Each word's stretch is trimmed of white space. Only word texts
// change; their number, ids, times and confidences stay. Every character of
// the text lands in exactly one word, so an edit survives a rebuild of the
// text from the words.
//
// A text that is its words with only white space around them (however the
// language joins words) is recognised without an alignment; it gives the
// words back unchanged, as the alignment would. The alignment table is
// bounded: past 2^26 cells the text's white space is left out and its
// common start and end with the words pair up directly, and a differing
// middle still past the bound is shared out by position (with a warning in
// the log) rather than left unsynchronised.
void sync_stored_words(models::transcripts::StoredTranscriptSegment& segment);

// True when `sync_stored_words` keeps words of these texts as they are
// because they spell `text` with only white space around them (the common
// case of every read, recognised without an alignment).
bool words_spell_text(std::span<const std::string_view> words, std::string_view text);

// The characters of `a` aligned with those of `b`: for each character of
// `a` the place of its partner in `b`, or `kNoCharacterMatch`. A longest
// common subsequence (the common start first) while its table stays within
// 2^26 cells; past that, the common start and end pair up and a differing
// middle is shared out by position, so a caller that needs equal partners
// compares them.
inline constexpr std::size_t kNoCharacterMatch = static_cast<std::size_t>(-1);
std::vector<std::size_t> align_characters(std::u32string_view a, std::u32string_view b);

// The word texts that `sync_stored_words` gives `words` for `text`.
std::vector<std::string> align_word_texts(std::span<const std::string> words, std::string_view text);

// The same, on a given alignment of the words' joined characters with the
// text (`match`, one place or `kNoCharacterMatch` per character): how a
// different alignment would cut the words.
std::vector<std::string> word_texts_on_alignment(std::span<const std::string> words, std::string_view text,
                                                 std::span<const std::size_t> match);

}  // namespace brelvo::transcripts
