#include "core/transcripts/transcript_helpers.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <system_error>

#include <fmt/core.h>

#include "common/text.hpp"
#include "core/workspace/workspace_paths.hpp"
#include "locales/locales.hpp"
#include "models/transcripts/transcription_values.hpp"

namespace brelvo::commands::transcription {

namespace fs = std::filesystem;

namespace {

struct CanonicalPair {
  fs::path root;
  fs::path media;
};

Result<CanonicalPair> canonical_pair(const fs::path& root, const fs::path& media) {
  BRELVO_CHECK(workspace::refuse_nul_in_path(media.native()));
  std::error_code ec;
  CanonicalPair out;
  out.root = fs::canonical(root, ec);
  if (ec) return err("Failed to resolve workspace root: " + ec.message());
  out.media = fs::canonical(media, ec);
  if (ec) return err("Failed to resolve media file path: " + ec.message());
  if (!workspace::path_is_within(out.root, out.media)) {
    return err(fmt::format("Media file {} is outside workspace {}", out.media.string(), out.root.string()));
  }
  return out;
}

bool is_ascii_alnum(char32_t c) { return c < 0x80 && std::isalnum(static_cast<int>(c)) != 0; }

}  // namespace

Status verify_workspace_file_path(const fs::path& root, const fs::path& media) {
  BRELVO_TRY(CanonicalPair pair, canonical_pair(root, media));
  (void)pair;
  return ok_status();
}

Result<std::string> build_workspace_relative_path(const fs::path& root, const fs::path& media) {
  BRELVO_TRY(CanonicalPair pair, canonical_pair(root, media));
  const fs::path rel = pair.media.lexically_relative(pair.root);
  std::string out = rel == "." ? std::string() : rel.generic_string();
  if (!text::is_valid_utf8(out)) {
    return err("Failed to convert media path to workspace-relative path: " + pair.media.string());
  }
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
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
      if (is_ascii_alnum(before) || is_ascii_alnum(after)) out += ' ';
    }
    out += word;
  }
  return out;
}

Result<std::string> build_transcript_words_json_from_rows(std::span<const TranscriptWordRow> rows) {
  std::vector<StoredTranscriptWord> words;
  words.reserve(rows.size());
  for (const TranscriptWordRow& row : rows) {
    StoredTranscriptWord w;
    BRELVO_TRY(w.id, to_i32(row.id, "transcript_word.id"));
    w.word = row.word;
    BRELVO_TRY(w.start_ms, to_i32(row.start_ms, "transcript_word.start_ms"));
    BRELVO_TRY(w.end_ms, to_i32(row.end_ms, "transcript_word.end_ms"));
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

transcript::Transcript build_transcript_from_stored(std::span<const StoredTranscriptSegment> segments) {
  transcript::Transcript out;
  out.segments.reserve(segments.size());
  for (const StoredTranscriptSegment& stored : segments) {
    transcript::Segment s;
    s.speaker_id = stored.speaker_name;
    s.start = stored.start_ms / 1000.0;
    s.end = stored.end_ms / 1000.0;
    s.text = stored.text;
    if (stored.words) {
      std::vector<transcript::WordTimestamp> words;
      words.reserve(stored.words->size());
      for (const StoredTranscriptWord& w : *stored.words) {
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

std::vector<std::string> align_word_texts(std::span<const std::string> words, std::string_view segment_text) {
  std::vector<std::string> out(words.begin(), words.end());
  std::u32string joined;
  std::vector<std::size_t> word_start;  // in `joined`, per word
  for (const std::string& w : words) {
    word_start.push_back(joined.size());
    joined += text::decode(w);
  }
  const std::u32string target = text::decode(segment_text);
  if (joined.empty() || joined == target || words.empty()) return out;

  // Longest common subsequence of the two character lists; `match[i]` is the
  // target position aligned with joined[i], or npos.
  const std::size_t n = joined.size();
  const std::size_t m = target.size();
  constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::vector<std::size_t> match(n, npos);
  if (m > 0) {
    // Rows of 32-bit lengths; a segment text is a few hundred characters, so
    // the table stays small. Beyond 64M cells the words are left as they are.
    if (n * m > (std::size_t{1} << 26)) return out;
    std::vector<std::uint32_t> table((n + 1) * (m + 1), 0);
    auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return table[i * (m + 1) + j]; };
    for (std::size_t i = n; i-- > 0;) {
      for (std::size_t j = m; j-- > 0;) {
        at(i, j) = joined[i] == target[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
      }
    }
    for (std::size_t i = 0, j = 0; i < n && j < m;) {
      if (joined[i] == target[j]) {
        match[i++] = j++;
      } else if (at(i + 1, j) >= at(i, j + 1)) {
        ++i;
      } else {
        ++j;
      }
    }
  }

  // Each word begins at its first aligned character; a word without one
  // begins where the next one does. The first word begins at 0.
  const std::size_t count = words.size();
  std::vector<std::size_t> begin(count + 1, m);
  for (std::size_t k = count; k-- > 0;) {
    begin[k] = begin[k + 1];
    const std::size_t end_in_joined = k + 1 < count ? word_start[k + 1] : n;
    for (std::size_t i = word_start[k]; i < end_in_joined; ++i) {
      if (match[i] != npos) {
        begin[k] = match[i];
        break;
      }
    }
  }
  begin[0] = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t from = begin[k];
    const std::size_t to = std::max(from, begin[k + 1]);
    out[k] = std::string(text::trim(text::encode(std::u32string_view(target).substr(from, to - from))));
  }
  return out;
}

void sync_stored_words(StoredTranscriptSegment& segment) {
  if (!segment.words || segment.words->empty()) return;
  std::vector<std::string> texts;
  texts.reserve(segment.words->size());
  for (const StoredTranscriptWord& w : *segment.words) texts.push_back(w.word);
  std::vector<std::string> aligned = align_word_texts(texts, segment.text);
  for (std::size_t k = 0; k < aligned.size(); ++k) (*segment.words)[k].word = std::move(aligned[k]);
}

}  // namespace brelvo::commands::transcription
