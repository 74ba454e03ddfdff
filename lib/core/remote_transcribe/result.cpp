#include "core/remote_transcribe/result.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "common/scripts.hpp"
#include "common/text.hpp"
#include "core/text/word_join.hpp"
#include "core/remote_transcribe/format.hpp"
#include "core/remote_transcribe/split.hpp"
#include "core/remote_transcribe/words.hpp"
#include "core/transcripts/transcript_helpers.hpp"
#include "core/utils/cn_format.hpp"
#include "locales/locales.hpp"

namespace brelvo::remote_transcribe {
namespace {

using transcript::Segment;
using transcript::WordTimestamp;

std::optional<double> number_at(const json::Value& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The first key when present (whatever its type), else the second.
const json::Value* pick(const json::Value& object, const char* first, const char* second) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(first); it != object.end()) return &*it;
  if (auto it = object.find(second); it != object.end()) return &*it;
  return nullptr;
}

// Every text of the answer is the service's: kept only without control
// characters.
std::string text_of(const json::Value* value) {
  if (value && value->is_string()) return text::outside_text(value->get<std::string>());
  return {};
}

// A letter, digit or mark of a script written with spaces (the pieces of
// whose words a service that writes its blanks may give apart), or an
// apostrophe or hyphen inside such a word.
bool is_spaced_word_char(char32_t c) {
  if (scripts::is_unspaced_letter(c)) return false;
  return text::is_alphanumeric(c) || text::is_combining_mark(c) || c == U'\'' || c == 0x2019 || c == U'-';
}

// A piece of a word: such characters only, starting with anything but a
// hyphen ("Grö" + "ße", "don" + "'t").
bool is_word_piece(std::string_view s) {
  const std::u32string cps = text::decode(s);
  if (cps.empty() || cps.front() == U'-') return false;
  for (char32_t c : cps)
    if (!is_spaced_word_char(c)) return false;
  return true;
}

std::vector<WordTimestamp> read_words(const json::Value& array, const Segment& seg) {
  // Sub-word pieces (" hel" + "lo", " Grö" + "ße", " 안녕" + "하세요") come
  // from a service that writes each word's blank itself; a service that
  // gives bare words ("I", "have") gives whole words, which stay apart.
  bool own_blanks = false;
  for (const json::Value& item : array) {
    const std::string word = text_of(pick(item, "word", "text"));
    if (!word.empty() && text::trim_start(word).size() != word.size()) own_blanks = true;
  }
  std::vector<WordTimestamp> words;
  for (const json::Value& item : array) {
    WordTimestamp w;
    w.word = text_of(pick(item, "word", "text"));
    w.start = number_at(item, "start").value_or(seg.start);
    w.end = number_at(item, "end").value_or(seg.end);
    const json::Value* confidence = pick(item, "probability", "confidence");
    if (confidence && confidence->is_number()) {
      const double c = confidence->get<double>();
      if (std::isfinite(c) && std::fabs(c) <= std::numeric_limits<float>::max()) w.confidence = static_cast<float>(c);
    }
    if (own_blanks && !words.empty() && is_word_piece(w.word) && is_word_piece(text::trim_start(words.back().word))) {
      words.back().word += w.word;
      words.back().end = w.end;
      continue;
    }
    words.push_back(std::move(w));
  }
  return words;
}

std::vector<Segment> read_json_segments(const json::Value& array, double fallback_end) {
  std::vector<Segment> segments;
  for (size_t i = 0; i < array.size(); ++i) {
    const json::Value& item = array[i];
    Segment seg;
    seg.start = number_at(item, "start").value_or(0.0);
    if (auto end = number_at(item, "end"))
      seg.end = *end;
    else if (i + 1 < array.size() && number_at(array[i + 1], "start"))
      seg.end = *number_at(array[i + 1], "start");
    else
      seg.end = fallback_end;
    if (const json::Value* speaker = pick(item, "speaker_id", "speakerId"); speaker && !speaker->is_null())
      seg.speaker_id =
          text::outside_text(speaker->is_string() ? speaker->get<std::string>() : json::to_string(*speaker));
    seg.text = text_of(pick(item, "text", "content"));
    if (item.is_object())
      if (auto words = item.find("words"); words != item.end() && words->is_array())
        seg.words = read_words(*words, seg);
    // A segment that gives its words without its text says them all the
    // same: the text is its words joined.
    if (text::trim(seg.text).empty() && seg.words && !seg.words->empty())
      seg.text = word_join::join_word_texts(*seg.words);
    segments.push_back(std::move(seg));
  }
  return segments;
}

std::vector<std::string_view> split_on(std::string_view s, std::string_view separator) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  for (;;) {
    const size_t at = s.find(separator, pos);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(pos));
      return parts;
    }
    parts.push_back(s.substr(pos, at - pos));
    pos = at + separator.size();
  }
}

std::vector<Segment> read_srt_segments(std::string srt) {
  for (size_t at; (at = srt.find("\r\n")) != std::string::npos;) srt.replace(at, 2, "\n");
  std::vector<Segment> segments;
  for (std::string_view block : split_on(srt, "\n\n")) {
    std::vector<std::string_view> lines = split_on(block, "\n");
    for (auto& line : lines)
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (size_t i = 0; i < lines.size(); ++i) {
      const size_t arrow = lines[i].find(" --> ");
      if (arrow == std::string_view::npos) continue;
      const auto start = parse_srt_timestamp(lines[i].substr(0, arrow));
      const auto end = parse_srt_timestamp(lines[i].substr(arrow + 5));
      if (start && end) {
        Segment seg;
        seg.start = *start;
        seg.end = *end;
        for (size_t k = i + 1; k < lines.size(); ++k) {
          if (k > i + 1) seg.text.push_back(' ');
          seg.text.append(lines[k]);
        }
        seg.text = text::outside_text(seg.text);
        segments.push_back(std::move(seg));
      }
      break;
    }
  }
  return segments;
}

// A time of the answer on the clip's time line: finite, not negative, and
// not past the clip's end by more than the slack a service's rounding and
// the encoder's padding explain (such a time is pulled back to the end).
bool checked_time(double& t, double limit) {
  if (!std::isfinite(t) || t < 0 || t > limit + kResultTimeSlackSeconds) return false;
  t = std::min(t, limit);
  return true;
}

// The whole answer, before anything of it is used: every time checked and
// clamped as above, each span ordered, segments and words in time order,
// and the counts bounded.
bool answer_valid(std::vector<Segment>& segments, double limit) {
  if (segments.size() > kMaxResultSegments) return false;
  std::size_t words_seen = 0;
  double last_start = 0;
  for (Segment& seg : segments) {
    if (!checked_time(seg.start, limit) || !checked_time(seg.end, limit) || seg.end < seg.start) return false;
    if (seg.start < last_start || seg.text.size() > kMaxResultTextBytes) return false;
    last_start = seg.start;
    if (!seg.words) continue;
    words_seen += seg.words->size();
    if (words_seen > kMaxResultWords) return false;
    // A word without times of its own has taken its segment's, so words
    // need not come in order; each must still be a span of the clip.
    for (WordTimestamp& w : *seg.words) {
      if (!checked_time(w.start, limit) || !checked_time(w.end, limit) || w.end < w.start) return false;
      if (w.word.size() > kMaxResultTextBytes) return false;
      if (w.confidence && !std::isfinite(*w.confidence)) w.confidence.reset();
    }
  }
  return true;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

void drop_trailing_marks(Segment& seg) {
  static constexpr std::string_view kMarks[] = {"。", "！", "？"};
  if (seg.text.size() >= 3) {
    for (std::string_view mark : kMarks) {
      if (!ends_with(seg.text, mark)) continue;
      while (ends_with(seg.text, mark)) seg.text.resize(seg.text.size() - mark.size());
      break;
    }
  }
  if (!seg.words || seg.words->empty()) return;
  auto& words = *seg.words;
  const std::string_view last = text::trim(words.back().word);
  if (std::find(std::begin(kMarks), std::end(kMarks), last) == std::end(kMarks)) return;
  const double end = words.back().end;
  words.pop_back();
  if (words.empty()) return;
  words.back().end = end;
  seg.end = end;
}

}  // namespace

std::optional<double> parse_srt_timestamp(std::string_view raw) {
  std::string s(text::trim(raw));
  for (char& c : s)
    if (c == ',') c = '.';
  const std::vector<std::string_view> parts = split_on(s, ":");
  if (parts.size() != 3) return std::nullopt;
  double values[3];
  for (size_t i = 0; i < 3; ++i) {
    const std::string_view p = parts[i];
    if (p.empty()) return std::nullopt;
    size_t dots = 0;
    for (char c : p) {
      if (c == '.') {
        if (++dots > 1) return std::nullopt;
      } else if (c < '0' || c > '9') {
        return std::nullopt;
      }
    }
    if (p == ".") return std::nullopt;
    // A number too large for a double (a 400-digit hour) is no time.
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), values[i]);
    if (ec != std::errc() || end != p.data() + p.size() || !std::isfinite(values[i])) return std::nullopt;
  }
  const double seconds = values[0] * 3600 + values[1] * 60 + values[2];
  if (!std::isfinite(seconds)) return std::nullopt;
  return seconds;
}

Result<std::vector<Segment>> parse_result(const json::Value& result, double fallback_end) {
  std::vector<Segment> segments;
  if (result.is_object())
    if (auto it = result.find("segments"); it != result.end() && it->is_array() && !it->empty())
      segments = read_json_segments(*it, fallback_end);
  if (segments.empty()) {
    std::string srt;
    if (result.is_object())
      if (auto it = result.find("srt"); it != result.end() && it->is_string()) srt = it->get<std::string>();
    segments = read_srt_segments(std::move(srt));
    if (segments.empty()) return err(locales::message("remote_transcription.empty_result"));
  }
  const double limit = fallback_end > 0 && std::isfinite(fallback_end) ? fallback_end : kMaxResultSeconds;
  if (!answer_valid(segments, limit)) return err(locales::message("remote_transcription.invalid_result"));
  return segments;
}

Result<transcript::Transcript> post_process(std::vector<Segment> segments, const RemoteTranscriptionOptions& options,
                                            const std::optional<json::Value>& settings) {
  return post_process(std::move(segments), options, settings, remote_transcript_format::default_number_normaliser());
}

Result<transcript::Transcript> post_process(std::vector<Segment> segments, const RemoteTranscriptionOptions& options,
                                            const std::optional<json::Value>& settings,
                                            const remote_transcript_format::NumberNormaliser& numbers) {
  namespace split = remote_transcript_split;
  for (Segment& seg : segments) drop_trailing_marks(seg);
  const LanguageClasses classes = language_classes(options.language);
  std::vector<Segment> lines;
  for (const Segment& seg : segments)
    for (Segment& piece : split::split_segment_at_punctuation(seg, classes)) lines.push_back(std::move(piece));
  if (classes.english) lines = split::merge_comma_segments(std::move(lines));
  std::vector<Segment> sized;
  for (Segment& seg : lines) {
    if (remote_transcript_words::text_units(seg.text) > options.max_line_length) {
      for (Segment& piece : split::split_long_segment(seg, options.max_line_length)) sized.push_back(std::move(piece));
      continue;
    }
    if (seg.words && !seg.words->empty()) seg.end = remote_transcript_words::segment_end_from_words(*seg.words);
    sized.push_back(std::move(seg));
  }
  BRELVO_TRY(std::vector<Segment> formatted,
             remote_transcript_format::format_transcribe_result(std::move(sized), options.language, settings, numbers));

  transcript::Transcript out;
  for (Segment& seg : formatted) {
    seg.text = utils::cn_format(seg.text, options.language);
    if (options.start_time) {
      const double offset = *options.start_time;
      seg.start += offset;
      seg.end += offset;
      if (seg.words)
        for (WordTimestamp& w : *seg.words) {
          w.start += offset;
          w.end += offset;
        }
    }
    out.vad_segments.push_back(transcript::VadSegment{seg.start, seg.end});
  }
  out.segments = std::move(formatted);
  out.last_updated = transcripts::rfc3339_now();
  return out;
}

}  // namespace brelvo::remote_transcribe
