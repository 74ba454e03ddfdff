/*
 * Finds repeated or restarted passages in transcript segments by combining a language model's
 * answer with local text rules. run_duplicate_detection opens and closes the service's task around
 * run_chunks, which cuts segments into short sentences, groups them into overlapping chunks and
 * runs a few chunks at a time through detect_chunk_duplicates. Each reply is read into
 * SentenceRange values, filtered, and turned into offsets in the original segments. Offsets count
 * code points inside a sentence until convert_ranges changes them to UTF-16 units of the segment.
 * A shared RunContext holds the request and the flag that cancels calls once the run is over.
 */
#include "core/ai_review/identify_duplicates.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/scripts.hpp"
#include "common/text.hpp"
#include "locales/locales.hpp"
#include "servers/ai_task.hpp"
#include "servers/llm.hpp"

namespace brelvo::ai_identify_duplicates {
namespace {

constexpr log::Target kDupLog{"brelvo::ai_identify_duplicates"};
// Chunks are limited by sentence count as well as by characters, so many very short sentences
// still split into several calls.
constexpr std::size_t kMaxChunkSentences = 48;
constexpr std::size_t kMaxRunningChunks = 3;

std::string full_key(std::string_view short_key) { return std::string(locales::kKeyPrefix) + std::string(short_key); }

std::string tr(std::string_view short_key, std::optional<std::string_view> locale) {
  return locales::translate(full_key(short_key), locale);
}
std::string tr_error(std::string_view short_key, std::optional<std::string_view> locale, std::string error) {
  return locales::translate_with_args(full_key(short_key), locale, {{"error", std::move(error)}});
}

// Commas count as well as full stops, in ASCII and full-width form, so a "sentence" here is often
// a clause. The test looks at one character alone: "3.14" is cut into "3." and "14".
bool is_piece_end(char32_t c) {
  switch (c) {
    case U',': case U'.': case U'!': case U'?': case U'\uFF0C': case U'\u3002': case U'\uFF01': case U'\uFF1F':
      return true;
    default:
      return false;
  }
}

// Returns a view into the caller's text, which must outlive it. `leading` receives the number of
// characters dropped at the front; prepare_sentences needs it to keep a piece's offset in its
// segment right.
std::u32string_view trim32(std::u32string_view s, std::size_t* leading = nullptr) {
  std::size_t b = 0;
  while (b < s.size() && text::is_whitespace(s[b])) ++b;
  std::size_t e = s.size();
  while (e > b && text::is_whitespace(s[e - 1])) --e;
  if (leading != nullptr) *leading = b;
  return s.substr(b, e - b);
}

std::string trim_text(std::string_view s) { return text::encode(trim32(text::decode(s))); }

// The result is a string because the lower-case form of one character may take more than one code
// point. Code that maps back to offsets therefore has to keep one entry for each source character.
std::u32string lower_char(char32_t c) {
  std::string one;
  text::append_utf8(one, c);
  return text::decode(text::to_lower(one));
}

// The sum is made in 64 bits and capped, so a token count that reaches the 32-bit maximum stays
// there instead of wrapping round to a small number.
std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t s = std::uint64_t{a} + b;
  return s > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(s);
}

// --- field readers of a reply element

std::optional<std::uint64_t> integer_value(const json::Value& v) {
  // Unsigned is tested first because the library's is_number_integer is also true for unsigned
  // values, and reading those as int64 would spoil the largest ones. A number with a fraction, 3.0
  // included, is refused.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
  }
  // Models sometimes quote their numbers, so " 12 " and "+12" both read as 12. An empty string, a
  // lone "+", a minus sign or any other character gives no value.
  if (v.is_string()) {
    std::string s = trim_text(v.get<std::string>());
    std::size_t i = 0;
    if (!s.empty() && s[0] == '+') i = 1;
    if (i == s.size()) return std::nullopt;
    std::uint64_t n = 0;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      const std::uint64_t d = static_cast<std::uint64_t>(s[i] - '0');
      // Tested before the multiplication, since unsigned overflow would wrap unnoticed. With n =
      // 1844674407370955161 the digit 5 still fits and gives the 64-bit maximum, while the digit 6
      // is refused.
      if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
      n = n * 10 + d;
    }
    return n;
  }
  return std::nullopt;
}

// Keys are tried in the order given, and an unreadable value does not end the search: with
// {"start": null, "startOffset": 4} the answer is 4.
std::optional<std::uint64_t> integer_field(const json::Value& obj, std::initializer_list<const char*> keys) {
  if (!obj.is_object()) return std::nullopt;
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it == obj.end()) continue;
    if (auto n = integer_value(*it)) return n;
  }
  return std::nullopt;
}

bool has_key(const json::Value& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys)
    if (obj.contains(k)) return true;
  return false;
}

// Text that is blank after cleaning counts as absent, and the next key is tried. What comes back
// is trimmed, which matters wherever it is compared with a slice of a sentence.
std::optional<std::string> text_field(const json::Value& obj, std::initializer_list<const char*> keys) {
  if (!obj.is_object()) return std::nullopt;
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it == obj.end() || !it->is_string()) continue;
    // The model's text, compared with the sentences and kept with a range:
    // never with control characters.
    std::string t = trim_text(text::outside_text(it->get<std::string>()));
    if (!t.empty()) return t;
  }
  return std::nullopt;
}

// The pointer leads into `obj` and is valid as long as the parsed reply lives and is not changed.
const json::Value* array_field(const json::Value& obj, std::initializer_list<const char*> keys) {
  if (!obj.is_object()) return nullptr;
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it != obj.end() && it->is_array()) return &*it;
  }
  return nullptr;
}

// Each of these lists the spellings accepted for one field of a reply. They expand to braced lists
// for the readers above, and the order decides which spelling wins when several are present.
#define BRELVO_DUP_ID_KEYS {"sentence_id", "sentenceId"}
#define BRELVO_DUP_START_KEYS {"start", "start_offset", "startOffset"}
#define BRELVO_DUP_END_KEYS {"end", "end_offset", "endOffset"}
#define BRELVO_DUP_TEXT_KEYS {"text", "delete_text", "deleteText"}
#define BRELVO_DUP_DELETION_KEYS {"deletions", "delete_ranges", "deleteRanges", "deleted_ranges", "deletedRanges"}

// `obj` must be an object; the callers test that first. Strings are checked character by character
// because strtod alone would accept a leading part: "0.95" is read, while "95%" and "9e-1" are
// refused.
std::optional<double> confidence_value(const json::Value& obj) {
  auto it = obj.find("confidence");
  if (it == obj.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    const std::string s = trim_text(it->get<std::string>());
    if (s.empty()) return std::nullopt;
    // A decimal number: optional sign, digits with an optional fraction.
    std::size_t i = 0;
    if (s[0] == '+' || s[0] == '-') i = 1;
    bool digits = false, dot = false;
    for (std::size_t j = i; j < s.size(); ++j) {
      if (s[j] >= '0' && s[j] <= '9') digits = true;
      else if (s[j] == '.' && !dot) dot = true;
      else return std::nullopt;
    }
    if (!digits) return std::nullopt;
    // A very long row of digits can still come out as infinity, which is why read_indexed_item
    // tests for a finite value.
    return std::strtod(s.c_str(), nullptr);
  }
  return std::nullopt;
}

// Reply offsets are compared with these code points, not with the bytes of the UTF-8 text; byte
// positions would be off after the first non-ASCII character.
std::u32string chars_of(const DuplicateSentence& s) { return text::decode(s.text); }

// The strict reader: confidence of at least 0.9, a known sentence, both offsets and the exact text
// are all required, and one missing part drops the item. Offsets are half-open and relative to the
// sentence.
std::optional<SentenceRange> read_indexed_item(const json::Value& item, const Chunk& chunk) {
  if (!item.is_object()) return std::nullopt;
  auto conf = confidence_value(item);
  if (!conf || !std::isfinite(*conf) || *conf < 0.9) return std::nullopt;
  std::size_t position = 0;
  // A readable id decides alone: if no sentence of the chunk has it, the item is dropped and not
  // retried by index. An id that is present but unreadable falls through to the index, which is a
  // position in the chunk and not an id.
  if (has_key(item, BRELVO_DUP_ID_KEYS) && integer_field(item, BRELVO_DUP_ID_KEYS)) {
    const auto id = *integer_field(item, BRELVO_DUP_ID_KEYS);
    auto it = std::find_if(chunk.begin(), chunk.end(), [&](const DuplicateSentence& s) { return s.id == id; });
    if (it == chunk.end()) return std::nullopt;
    position = static_cast<std::size_t>(it - chunk.begin());
  } else {
    auto p = integer_field(item, {"sentence_index", "sentenceIndex", "segment_index", "segmentIndex", "index"});
    if (!p || *p >= chunk.size()) return std::nullopt;
    position = static_cast<std::size_t>(*p);
  }
  auto start = integer_field(item, BRELVO_DUP_START_KEYS);
  auto end = integer_field(item, BRELVO_DUP_END_KEYS);
  auto txt = text_field(item, BRELVO_DUP_TEXT_KEYS);
  if (!start || !end || !txt) return std::nullopt;
  const std::u32string chars = chars_of(chunk[position]);
  // Bounds come before the slice: substr throws for a start past the end, and an inverted range
  // would make the length wrap to a huge value.
  if (!(*start < *end && *end <= chars.size())) return std::nullopt;
  const std::string piece = text::encode(std::u32string_view(chars).substr(*start, *end - *start));
  if (piece != *txt) return std::nullopt;
  return SentenceRange{piece, position, static_cast<std::size_t>(*start), static_cast<std::size_t>(*end)};
}

// The lenient reader, with no confidence test. Usable offsets come first; otherwise the text
// itself is searched for in the sentence.
std::optional<SentenceRange> read_plain_item(const json::Value& item, const Chunk& chunk) {
  if (!item.is_object()) return std::nullopt;
  auto p = integer_field(item, {"index", "sentence_index", "sentenceIndex", "segment_index", "segmentIndex"});
  if (!p || *p >= chunk.size()) return std::nullopt;
  const std::size_t position = static_cast<std::size_t>(*p);
  const std::u32string chars = chars_of(chunk[position]);
  auto start = integer_field(item, BRELVO_DUP_START_KEYS);
  auto end = integer_field(item, BRELVO_DUP_END_KEYS);
  auto said = text_field(item, BRELVO_DUP_TEXT_KEYS);
  if (start && end && *start < *end && *end <= chars.size()) {
    // The text the reply names stays with its range: where it is not the
    // text there, the range is shown as not matching and never applied.
    // (The reply's text is read trimmed, so blanks at the range's ends do
    // not count.)
    std::string at = text::encode(std::u32string_view(chars).substr(*start, *end - *start));
    const bool matches = !said || trim_text(at) == *said;
    return SentenceRange{matches ? std::move(at) : std::string(*said), position, static_cast<std::size_t>(*start),
                         static_cast<std::size_t>(*end)};
  }
  // Reached when offsets are missing, inverted or past the end. The first occurrence is taken: for
  // the sentence "abcabc" and the text "bc" the range is 1 to 3.
  if (auto txt = said) {
    const std::u32string needle = text::decode(*txt);
    const auto at = chars.find(needle);
    if (at == std::u32string::npos) return std::nullopt;
    return SentenceRange{*txt, position, at, at + needle.size()};
  }
  return std::nullopt;
}

// A whole chunk as one text, for replies whose offsets run across sentences. Spans are half-open
// and leave out the newline between sentences: "ab" and "cde" become "ab\ncde" with spans (0, 2)
// and (3, 6).
struct JoinedText {
  std::u32string chars;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // per position
};

JoinedText join_chunk(const Chunk& chunk) {
  JoinedText j;
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    if (i > 0) j.chars.push_back(U'\n');
    const std::size_t b = j.chars.size();
    j.chars += chars_of(chunk[i]);
    j.spans.emplace_back(b, j.chars.size());
  }
  return j;
}

// Decides whether a range in the joined text may be used. A whole sentence needs evidence from its
// neighbours; a part of one sentence passes; a range that crosses a sentence border is refused.
std::optional<std::pair<std::size_t, std::size_t>> resolve_joined_range(const JoinedText& j, const Chunk& chunk,
                                                                         std::size_t start, std::size_t end) {
  if (!(start < end && end <= j.chars.size())) return std::nullopt;
  for (std::size_t k = 0; k < j.spans.size(); ++k) {
    if (j.spans[k].first == start && j.spans[k].second == end) {
      // When the sentence before is a shorter attempt at this one, the earlier attempt is the one
      // to drop. For "ab" and "abc" joined as "ab\nabc", a reply naming 3 to 6 is turned into 0 to
      // 2, so the full sentence stays.
      if (k > 0 && is_retake_prefix(chars_of(chunk[k - 1]), chars_of(chunk[k]))) return j.spans[k - 1];
      // Up to three neighbours on each side are compared. The lower bound is guarded because k - 3
      // would wrap for the first three sentences.
      const std::size_t lo = k >= 3 ? k - 3 : 0;
      for (std::size_t m = lo; m <= k + 3 && m < chunk.size(); ++m) {
        if (m != k && is_prefix_duplicate(chars_of(chunk[k]), chars_of(chunk[m]))) return std::make_pair(start, end);
      }
      return std::nullopt;
    }
  }
  for (const auto& span : j.spans)
    if (span.first <= start && end <= span.second) return std::make_pair(start, end);
  return std::nullopt;
}

// Cuts a joined range back into offsets within each sentence and loses the newlines on the way. In
// "ab\ncde", 0 to 6 would give 0 to 2 of the first sentence and 0 to 3 of the second.
void split_joined_range(const JoinedText& j, std::size_t start, std::size_t end, std::vector<SentenceRange>& out) {
  for (std::size_t k = 0; k < j.spans.size(); ++k) {
    const std::size_t lo = std::max(start, j.spans[k].first), hi = std::min(end, j.spans[k].second);
    if (lo < hi)
      out.push_back({text::encode(std::u32string_view(j.chars).substr(lo, hi - lo)), k, lo - j.spans[k].first,
                     hi - j.spans[k].first});
  }
}

// With both offsets the text must match that slice exactly, or the item is dropped without a
// search. With one offset or none, the text is looked up and its first occurrence used. Both ways
// still have to pass resolve_joined_range.
void read_joined_item(const json::Value& item, const Chunk& chunk, const JoinedText& j,
                      std::vector<SentenceRange>& out) {
  if (!item.is_object()) return;
  auto start = integer_field(item, BRELVO_DUP_START_KEYS);
  auto end = integer_field(item, BRELVO_DUP_END_KEYS);
  auto txt = text_field(item, BRELVO_DUP_TEXT_KEYS);
  std::size_t s = 0, e = 0;
  if (start && end) {
    if (!txt || !(*start < *end && *end <= j.chars.size())) return;
    if (text::encode(std::u32string_view(j.chars).substr(*start, *end - *start)) != *txt) return;
    s = static_cast<std::size_t>(*start);
    e = static_cast<std::size_t>(*end);
  } else {
    if (!txt) return;
    const std::u32string needle = text::decode(*txt);
    const auto at = j.chars.find(needle);
    if (at == std::u32string::npos) return;
    s = at;
    e = at + needle.size();
  }
  if (auto r = resolve_joined_range(j, chunk, s, e)) split_joined_range(j, r->first, r->second, out);
}

// The number is taken as a position first and as an id second. In a chunk of ten sentences with
// ids 100 to 109, 3 means position 3 and 105 means position 5.
std::optional<std::size_t> resolve_group_id(std::uint64_t id, const Chunk& chunk) {
  if (id < chunk.size()) return static_cast<std::size_t>(id);
  for (std::size_t i = 0; i < chunk.size(); ++i)
    if (chunk[i].id == id) return i;
  return std::nullopt;
}

// Reads one group of segments to keep and to remove; without both arrays it adds nothing, and
// unreadable or unknown numbers are skipped one by one.
void read_group(const json::Value& group, const Chunk& chunk, std::vector<SentenceRange>& out) {
  const json::Value* keep = array_field(group, {"keep_segment_ids", "keepSegmentIds"});
  const json::Value* remove = array_field(group, {"remove_segment_ids", "removeSegmentIds"});
  if (keep == nullptr || remove == nullptr) return;
  for (const auto& rv : *remove) {
    auto rid = integer_value(rv);
    if (!rid) continue;
    auto r = resolve_group_id(*rid, chunk);
    if (!r) continue;
    std::size_t target = *r;
    for (const auto& kv : *keep) {
      auto kid = integer_value(kv);
      if (!kid) continue;
      auto k = resolve_group_id(*kid, chunk);
      // If a sentence to keep is an earlier, shorter attempt at the one to remove, the roles are
      // swapped. With keep [0] and remove [1] for "ab" and "abc", sentence 0 is removed and the
      // complete one remains.
      if (k && *k < *r && is_retake_prefix(chars_of(chunk[*k]), chars_of(chunk[*r]))) {
        target = *k;
        break;
      }
    }
    out.push_back({chunk[target].text, target, 0, chars_of(chunk[target]).size()});
  }
}

// Ends are exclusive, so ranges that merely touch, such as 0 to 3 and 3 to 5, do not overlap.
bool overlaps(const SentenceRange& a, const SentenceRange& b) {
  return a.position == b.position && a.start < b.end && b.start < a.end;
}

std::string json_string_literal(std::string_view s) {
  std::string out;
  json::Writer w(out);
  w.string(s);
  return out;
}

}  // namespace

// --- preparation

std::vector<DuplicateSentence> prepare_sentences(const std::vector<AiDuplicateSegmentInput>& segments) {
  // Ids run on across all segments, and segment_index with start_char records where each piece
  // came from. convert_ranges depends on both to find the way back.
  std::vector<DuplicateSentence> out;
  for (std::size_t g = 0; g < segments.size(); ++g) {
    const std::u32string chars = text::decode(segments[g].text);
    std::size_t piece_start = 0;
    // Trimming moves the start of a piece, so the blanks dropped in front are added to its offset.
    // " hi, there" gives "hi," at 1 and "there" at 5. Pieces that are blank are not stored and use
    // up no id.
    auto close = [&](std::size_t end) {
      std::size_t lead = 0;
      const auto piece = trim32(std::u32string_view(chars).substr(piece_start, end - piece_start), &lead);
      if (!piece.empty())
        out.push_back({text::encode(piece), static_cast<std::uint32_t>(out.size()), static_cast<std::uint32_t>(g),
                       static_cast<std::uint32_t>(piece_start + lead)});
      piece_start = end;
    };
    for (std::size_t i = 0; i < chars.size(); ++i)
      if (is_piece_end(chars[i])) close(i + 1);
    // Text after the last end mark is a piece too; without this line a segment with no punctuation
    // would vanish.
    if (piece_start < chars.size()) close(chars.size());
  }
  return out;
}

// 4000 characters when nothing is set, and at least 500: a request for 200 gets 500.
std::uint32_t effective_max_chunk_chars(std::optional<std::uint32_t> value) {
  const std::uint32_t m = value.value_or(4000);
  return m <= 500 ? 500 : m;
}

// Fills each chunk up to either limit, then steps back a few sentences so that a repeat lying
// across a border is seen whole by one of the calls. Ranges found twice because of that are merged
// in run_chunks.
std::vector<Chunk> split_sentences_by_text_length(const std::vector<DuplicateSentence>& sentences,
                                                  std::uint32_t max_chunk_chars, std::uint32_t chunk_overlap) {
  std::vector<Chunk> chunks;
  const std::size_t n = sentences.size();
  std::size_t s = 0;
  while (s < n) {
    // The first sentence goes in before the limit is tested, so one that is longer than the limit
    // gets a chunk to itself and the loop still moves on.
    std::size_t total = text::char_count(sentences[s].text);
    std::size_t e = s + 1;
    while (e < n && e - s < kMaxChunkSentences) {
      const std::size_t next = total + text::char_count(sentences[e].text);
      if (next > max_chunk_chars) break;
      total = next;
      ++e;
    }
    chunks.emplace_back(sentences.begin() + static_cast<std::ptrdiff_t>(s),
                        sentences.begin() + static_cast<std::ptrdiff_t>(e));
    // Stops here once the last sentence is in; stepping back would otherwise add a chunk holding
    // nothing new.
    if (e == n) break;
    // The overlap is held below the chunk's own length, so the start always advances. A chunk of
    // sentences 0 to 9 with an overlap of 3 is followed by one starting at 7; a chunk of a single
    // sentence is followed without overlap.
    const std::size_t back = std::min<std::size_t>(chunk_overlap, e - s - 1);
    s = std::max(e - back, s + 1);
  }
  return chunks;
}

// The manuscript goes in as a JSON string, so its quotes and line breaks are escaped and stay
// within the value. A blank one leaves the prompt untouched.
void append_duplicate_manuscript(std::string& prompt, std::string_view locale,
                                 const std::optional<std::string>& manuscript) {
  if (!manuscript) return;
  const std::string trimmed = trim_text(*manuscript);
  if (trimmed.empty()) return;
  prompt += "\n\n";
  prompt += tr("ai_duplicates.prompt.manuscript_reference", locale);
  prompt += "\n{\"manuscript\":" + json_string_literal(trimmed) + "}";
}

std::string build_duplicate_system_prompt(std::string_view locale, bool refine_retained_text,
                                          const std::optional<std::string>& manuscript) {
  std::string prompt = tr("ai_duplicates.prompt.system", locale);
  if (refine_retained_text) {
    prompt += "\n";
    prompt += tr("ai_duplicates.prompt.refine_retained", locale);
  }
  append_duplicate_manuscript(prompt, locale, manuscript);
  return prompt;
}

// Each sentence carries an id that is unique over the run and an index that restarts at 0 in every
// chunk. The reply readers accept either one, so both names have to stay in step with their key
// lists.
Result<std::string> build_duplicate_user_message(const Chunk& chunk, std::string_view locale) {
  std::string input;
  json::Writer w(input);
  w.begin_object();
  w.key("sentences");
  w.begin_array();
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    w.begin_object();
    w.key("id");
    w.u64(chunk[i].id);
    w.key("index");
    w.u64(i);
    w.key("text");
    w.string(chunk[i].text);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  std::string user = tr("ai_duplicates.prompt.user", locale);
  const auto at = user.find("{{input}}");
  // 9 is the length of the placeholder; a change to its text has to change this number too.
  if (at != std::string::npos) user.replace(at, 9, input);
  return user;
}

void append_custom_rules(std::string& user_message, const std::optional<std::string>& custom_rules) {
  if (!custom_rules) return;
  const std::string trimmed = trim_text(*custom_rules);
  if (trimmed.empty()) return;
  user_message += "\ncustom_duplicate_rules: " + json_string_literal(trimmed);
}

// Cuts by code points, so a character of several bytes is not split. The dots are added when
// something was really left out.
std::string preview_text(std::string_view t, std::size_t max_chars) {
  const std::u32string chars = text::decode(t);
  if (chars.size() <= max_chars) return std::string(t);
  return text::encode(std::u32string_view(chars).substr(0, max_chars)) + "...";
}

std::optional<std::string> non_empty_auth_token(const std::optional<std::string>& token) {
  if (!token) return std::nullopt;
  std::string t = trim_text(*token);
  if (t.empty()) return std::nullopt;
  return t;
}

// --- character rules

bool is_ignorable_char(char32_t c) {
  // What comparisons skip: blanks and common punctuation. The set is wider than is_piece_end:
  // colons, semicolons and U+3001 are ignored here but do not end a sentence.
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
      c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000)
    return true;
  switch (c) {
    case U',': case U'.': case U'!': case U'?': case U':': case U';': case U'\uFF0C': case U'\u3002':
    case U'\uFF01': case U'\uFF1F': case U'\uFF1A': case U'\uFF1B': case U'\u3001':
      return true;
    default:
      return false;
  }
}

// Two texts that differ in case, spacing or this punctuation compare equal: "Hello, World!"
// becomes "helloworld". Positions are lost, so the result serves for comparing and not for
// offsets.
std::u32string normalize_for_compare(std::u32string_view t) {
  std::u32string out;
  for (char32_t c : t)
    if (!is_ignorable_char(c)) out += lower_char(c);
  return out;
}

// Drops one leading filler word at most. The two-character words are tried before the single 那,
// because 那么 and 那个 begin with it and would otherwise lose half a word. substr(2) relies on every
// word in the list having two characters. A text made of a filler alone becomes empty.
std::u32string normalize_without_filler(std::u32string_view t) {
  std::u32string n = normalize_for_compare(t);
  for (const char32_t* f : {U"那么", U"然后", U"就是", U"这个", U"那个"}) {
    if (n.starts_with(f)) return n.substr(2);
  }
  if (n.starts_with(U'那')) return n.substr(1);
  return n;
}

std::size_t common_prefix_chars(std::u32string_view a, std::u32string_view b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

// True when some n characters in a row of `a` also occur in `b`, at any place. Both sizes are
// tested first, which keeps `i + n` within `a`.
bool shares_char_run(std::u32string_view a, std::u32string_view b, std::size_t n) {
  if (n == 0 || a.size() < n || b.size() < n) return false;
  for (std::size_t i = 0; i + n <= a.size(); ++i)
    if (b.find(a.substr(i, n)) != std::u32string_view::npos) return true;
  return false;
}

// The order of the arguments matters: the earlier text must be the beginning of the later one.
// Unless they are equal, it needs two characters and 30 percent of the later length in whole
// numbers: 3 of 10 passes with 30, 3 of 11 fails with 27.
bool is_retake_prefix(std::u32string_view earlier, std::u32string_view later) {
  const std::u32string a = normalize_for_compare(earlier), b = normalize_for_compare(later);
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  return a.size() >= 2 && b.starts_with(a) && 100 * a.size() / b.size() >= 30;
}

// Works in either order, since the shorter text is tested as the beginning of the longer one.
// Fillers are dropped first, and the bar is higher than for a retake: four characters and more
// than 44 percent, so 4 of 8 passes and 4 of 9, which rounds down to 44, does not.
bool is_prefix_duplicate(std::u32string_view x, std::u32string_view y) {
  const std::u32string a = normalize_without_filler(x), b = normalize_without_filler(y);
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  const std::u32string& s = b.size() >= a.size() ? a : b;
  const std::u32string& l = b.size() >= a.size() ? b : a;
  return s.size() >= 4 && l.starts_with(s) && 100 * s.size() / l.size() > 44;
}

// Spots a range that would delete one half of a doubled character such as 看看, which is ordinary
// wording and not a slip. A range of exactly one character with the same character right beside it
// qualifies.
bool is_cjk_reduplication(const SentenceRange& range, const Chunk& chunk) {
  if (range.position >= chunk.size() || range.end != range.start + 1) return false;
  const std::u32string chars = chars_of(chunk[range.position]);
  if (range.start >= chars.size()) return false;
  const char32_t c = chars[range.start];
  // The common ideographs, and the Yijing hexagram symbols between their
  // two blocks (U+4DC0..U+4DFF).
  if (!scripts::is_cjk_unified_bmp(c) && !scripts::in_range(c, 0x4DC0, 0x4DFF)) return false;
  return (range.start > 0 && chars[range.start - 1] == c) || (range.start + 1 < chars.size() && chars[range.start + 1] == c);
}

// Finds a phrase said twice in a row within one sentence and marks the first saying. `tokens`
// holds the characters that count, and `at` gives the original position of each, so the match
// ignores punctuation while the range stays exact.
std::vector<SentenceRange> inline_repeat_ranges(const DuplicateSentence& sentence, std::size_t position) {
  const std::u32string chars = chars_of(sentence);
  std::vector<std::u32string> tokens;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (is_ignorable_char(chars[i])) continue;
    tokens.push_back(lower_char(chars[i]));
    at.push_back(i);
  }
  std::vector<SentenceRange> out;
  const std::size_t t = tokens.size();
  std::size_t j = 0;
  while (j < t) {
    bool matched = false;
    // Longer phrases are tried first, so the whole repeat is found and not a fragment of it. The
    // upper bound leaves room for the second copy, and a lone doubled character is too short to
    // count.
    for (std::size_t w = (t - j) / 2; w >= 2; --w) {
      if (std::equal(tokens.begin() + static_cast<std::ptrdiff_t>(j), tokens.begin() + static_cast<std::ptrdiff_t>(j + w),
                     tokens.begin() + static_cast<std::ptrdiff_t>(j + w))) {
        const std::size_t b = at[j];
        // The blanks and punctuation after the first copy go with it. For "we go, we go now" the
        // range is 0 to 7, "we go, ", and "we go now" remains.
        std::size_t e = at[j + w - 1] + 1;
        while (e < chars.size() && is_ignorable_char(chars[e])) ++e;
        out.push_back({text::encode(std::u32string_view(chars).substr(b, e - b)), position, b, e});
        j += 2 * w;
        matched = true;
        break;
      }
    }
    if (!matched) ++j;
  }
  return out;
}

// Guards against a model that deletes whole sentences without cause. A range covering part of a
// sentence passes; a whole sentence needs a similar one among the next three. Later sentences
// alone count, so the last version of a passage is not dropped on the strength of an earlier one.
bool llm_range_is_supported(const SentenceRange& range, const Chunk& chunk) {
  if (range.position >= chunk.size()) return false;
  const std::u32string sentence = chars_of(chunk[range.position]);
  if (normalize_for_compare(text::decode(range.text)) != normalize_for_compare(sentence)) return true;
  const std::u32string a = normalize_without_filler(sentence);
  for (std::size_t j = range.position + 1; j <= range.position + 3 && j < chunk.size(); ++j) {
    const std::u32string b = normalize_without_filler(chars_of(chunk[j]));
    if (is_prefix_duplicate(a, b) || common_prefix_chars(a, b) >= 2 || shares_char_run(a, b, 3)) return true;
  }
  return false;
}

// --- reading replies

std::string strip_json_code_fence(std::string_view reply) {
  // Models often wrap JSON in a Markdown fence, which the parser would reject. The language tag is
  // removed right after the opening fence, before trimming, and a reply without an opening fence
  // is returned merely trimmed.
  std::string s = trim_text(reply);
  if (s.starts_with("```")) {
    s.erase(0, 3);
    if (s.starts_with("json") || s.starts_with("JSON")) s.erase(0, 4);
    s = trim_text(s);  // the start; the end was trimmed already
    if (s.ends_with("```")) {
      s.erase(s.size() - 3);
      s = trim_text(s);
    }
  }
  return s;
}

std::vector<SentenceRange> parse_indexed_deletions(const json::Value& root, const Chunk& chunk) {
  std::vector<SentenceRange> out;
  const json::Value* arr = array_field(root, BRELVO_DUP_DELETION_KEYS);
  if (arr == nullptr) return out;
  for (const auto& item : *arr)
    if (auto r = read_indexed_item(item, chunk)) out.push_back(std::move(*r));
  return out;
}

// Replies come in several shapes, tried from the most exact to the loosest: deletions with a
// sentence number, deletions with offsets in the joined text, keep and remove groups, then plain
// ranges.
Result<std::vector<SentenceRange>> parse_duplicate_ranges(std::string_view reply, const Chunk& chunk,
                                                          std::optional<std::string_view> locale) {
  auto parsed = json::parse(strip_json_code_fence(reply));
  if (!parsed) return err(tr_error("ai_duplicates.error.parse_response_failed", locale, parsed.error()));
  const json::Value& root = *parsed;
  const json::Value* deletions = array_field(root, BRELVO_DUP_DELETION_KEYS);
  if (deletions != nullptr) {
    // One element with a readable sentence number makes the whole array indexed. That reading is
    // final even if no item survives, so low-confidence items cannot come back through a looser
    // reader.
    const bool indexed = std::any_of(deletions->begin(), deletions->end(), [](const json::Value& e) {
      return e.is_object() && integer_field(e, {"sentence_index", "sentenceIndex", "segment_index", "segmentIndex",
                                                "index", "sentence_id", "sentenceId"});
    });
    if (indexed) return parse_indexed_deletions(root, chunk);
    std::vector<SentenceRange> out;
    const JoinedText j = join_chunk(chunk);
    for (const auto& item : *deletions) read_joined_item(item, chunk, j, out);
    if (!out.empty()) return out;
  }
  const json::Value* duplicates = array_field(root, {"duplicates"});
  if (duplicates != nullptr) {
    std::vector<SentenceRange> out;
    for (const auto& g : *duplicates) read_group(g, chunk, out);
    if (!out.empty()) return out;
  }
  const json::Value* plain = root.is_array() ? &root
                                             : array_field(root, {"ranges", "delete_ranges", "deleteRanges", "deletions",
                                                                  "deleted_ranges", "deletedRanges", "remove"});
  if (plain != nullptr) {
    std::vector<SentenceRange> out;
    for (const auto& item : *plain)
      if (auto r = read_plain_item(item, chunk)) out.push_back(std::move(*r));
    return out;
  }
  // A known key with nothing usable in it means "no duplicates". The error is kept for replies
  // that have none of the expected keys.
  if (duplicates != nullptr || deletions != nullptr) return std::vector<SentenceRange>{};
  return err(tr("ai_duplicates.error.response_missing_indexes", locale));
}

// Merges what the text rules find with what the model names. Local ranges come first in the result
// and win: a model range that overlaps one of them is dropped whole, so a passage is not cut twice
// in two different ways.
std::vector<SentenceRange> accepted_duplicate_ranges(const Chunk& chunk, const std::vector<SentenceRange>& llm_ranges) {
  std::vector<SentenceRange> local;
  for (std::size_t i = 0; i < chunk.size(); ++i)
    for (auto& r : inline_repeat_ranges(chunk[i], i)) local.push_back(std::move(r));
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const std::u32string si = chars_of(chunk[i]);
    for (std::size_t j = i + 1; j <= i + 3 && j < chunk.size(); ++j) {
      if (is_retake_prefix(si, chars_of(chunk[j]))) {
        local.push_back({chunk[i].text, i, 0, si.size()});
        break;
      }
    }
  }
  std::erase_if(local, [&](const SentenceRange& r) { return is_cjk_reduplication(r, chunk); });
  std::vector<SentenceRange> out = local;
  for (const auto& r : llm_ranges) {
    if (is_cjk_reduplication(r, chunk) || !llm_range_is_supported(r, chunk)) continue;
    if (std::any_of(local.begin(), local.end(), [&](const SentenceRange& l) { return overlaps(l, r); })) continue;
    out.push_back(r);
  }
  return out;
}

// Refinement must leave something standing. Ranges that together cover every counted character of
// the chunk are all thrown away, because a chunk emptied completely points to a bad reply; blanks
// and punctuation do not count as something left.
std::vector<SentenceRange> accept_refinement_ranges(const Chunk& chunk, std::vector<SentenceRange> ranges) {
  std::erase_if(ranges, [&](const SentenceRange& r) { return is_cjk_reduplication(r, chunk); });
  bool any_char = false, all_covered = true;
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const std::u32string chars = chars_of(chunk[i]);
    for (std::size_t c = 0; c < chars.size(); ++c) {
      if (is_ignorable_char(chars[c])) continue;
      any_char = true;
      const bool covered = std::any_of(ranges.begin(), ranges.end(), [&](const SentenceRange& r) {
        return r.position == i && r.start <= c && c < r.end;
      });
      if (!covered) all_covered = false;
    }
  }
  if (!any_char || all_covered) return {};
  return ranges;
}

// Stricter than the normal path: indexed items are the one shape read, and neither the local rules
// nor the support test take part. JSON that is not an object gives no ranges, while text that is
// not JSON is an error.
Result<std::vector<SentenceRange>> refine_duplicate_ranges(std::string_view reply, const Chunk& chunk,
                                                           std::optional<std::string_view> locale) {
  auto parsed = json::parse(strip_json_code_fence(reply));
  if (!parsed) return err(tr_error("ai_duplicates.error.parse_response_failed", locale, parsed.error()));
  if (!parsed->is_object()) return std::vector<SentenceRange>{};
  return accept_refinement_ranges(chunk, parse_indexed_deletions(*parsed, chunk));
}

// Offsets are UTF-16 units, as in the ranges convert_ranges produces. An empty or inverted range,
// or one that cannot be sliced, is simply false.
bool range_holds_text(std::string_view segment, std::uint32_t start, std::uint32_t end, std::string_view text) {
  if (start >= end) return false;
  const auto at = text::utf16_slice(segment, start, end);
  return at && *at == text;
}

// Characters above U+FFFF take two UTF-16 units: in "😀a" offset 1 becomes 2 and offset 2 becomes
// 3. An n equal to the length is allowed, since a range's end may be the end of the text.
std::optional<std::size_t> char_offset_to_utf16_offset(std::string_view t, std::size_t n) {
  const std::u32string chars = text::decode(t);
  if (chars.size() < n) return std::nullopt;
  std::size_t units = 0;
  for (std::size_t i = 0; i < n; ++i) units += chars[i] > 0xFFFF ? 2 : 1;
  return units;
}

// Takes a range from sentence to segment: a sentence starting at character 5 with a range of 0 to
// 5 covers characters 5 to 10, which are then counted in UTF-16 units. `ranges` must belong to
// this very chunk, as position is an index into it.
std::vector<AiDuplicateTextRange> convert_ranges(const Chunk& chunk, const std::vector<AiDuplicateSegmentInput>& segments,
                                                 const std::vector<SentenceRange>& ranges) {
  std::vector<AiDuplicateTextRange> out;
  std::set<std::tuple<std::uint32_t, std::size_t, std::size_t>> seen;
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  for (const auto& r : ranges) {
    if (r.position >= chunk.size()) continue;
    const DuplicateSentence& s = chunk[r.position];
    if (s.segment_index >= segments.size()) continue;
    const std::string& seg = segments[s.segment_index].text;
    auto a = char_offset_to_utf16_offset(seg, s.start_char + r.start);
    auto b = char_offset_to_utf16_offset(seg, s.start_char + r.end);
    // The output fields hold 32 bits, so larger offsets are left out before the casts could
    // shorten them.
    if (!a || !b || *a > kMax || *b > kMax) continue;
    if (!seen.insert({s.segment_index, *a, *b}).second) break;
    out.push_back({s.segment_index, static_cast<std::uint32_t>(*a), static_cast<std::uint32_t>(*b), r.text});
  }
  return out;
}

// --- the run

namespace {

// Shared by the thread running the chunks and by the calls. The calls see it as const; the flag is
// mutable so that it can still be set through that view.
struct RunContext {
  IdentifyDuplicateSegmentsRequest request;
  std::string locale;
  DuplicateRunLimits limits;
  // Set once the run has its answer: the calls still under way stop.
  mutable std::atomic<bool> answered{false};
};

// One chunk from prompt to ranges, run on a blocking worker. It reads the shared context without
// changing it, and an error from the call or the parsing becomes the chunk's result.
Result<DuplicateChunkOutput> detect_chunk_duplicates(const Chunk& chunk, const RunContext& cx) {
  const auto& rq = cx.request;
  if (chunk.empty()) return DuplicateChunkOutput{};
  const std::string system = build_duplicate_system_prompt(cx.locale, rq.refine_retained_text.value_or(false), rq.manuscript);
  BRELVO_TRY(std::string user, build_duplicate_user_message(chunk, cx.locale));
  append_custom_rules(user, rq.custom_rules);
  // The level is tested first so that the text for the log line is not built for every chunk when
  // nobody will see it.
  if (log::enabled(log::Level::Debug, kDupLog.name())) {
    std::string items = "[";
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      const DuplicateSentence& s = chunk[i];
      if (i > 0) items += ", ";
      items += fmt::format("#{} id={} original_index={} chars={} text={}", i, s.id, s.segment_index,
                           text::char_count(s.text), preview_text(s.text, 120));
    }
    items += "]";
    kDupLog.debug("AI duplicate detection chunk input: chunk_len={} model={} endpoint={} chunk_items={}", chunk.size(),
                  rq.model, rq.endpoint, items);
  }
  kDupLog.warn("AI duplicate detection LLM prompt preview: system_chars={} user_chars={} user_preview={}",
               text::char_count(system), text::char_count(user), preview_text(user, 4000));
  llm::LlmRequest call;
  call.api_url = rq.endpoint;
  call.api_key = rq.api_key;
  call.model = rq.model;
  call.system_prompt = system;
  call.user_prompt = user;
  call.format = "json";
  call.thinking = rq.thinking;
  call.auth_token = rq.auth_token;
  // A call never outlives the run: once it has answered (a chunk past its
  // time included), the call is cancelled.
  llm::LlmCallLimits limits;
  // The call keeps a pointer to the flag, which stays valid because the worker's closure holds a
  // share of the context.
  limits.cancel = &cx.answered;
  BRELVO_TRY(llm::LlmCallResult reply, llm::run_llm_with_audio(call, limits));
  kDupLog.debug("AI duplicate detection raw response: chunk_len={} tokens={} prompt_tokens={} completion_tokens={} content={}",
                chunk.size(), reply.total_tokens, reply.prompt_tokens, reply.completion_tokens,
                preview_text(reply.content, 4000));
  std::vector<SentenceRange> accepted;
  // Refinement takes the model's word after its own checks; plain detection also adds the local
  // rules.
  if (rq.refine_retained_text.value_or(false)) {
    BRELVO_TRY(std::vector<SentenceRange> r, refine_duplicate_ranges(reply.content, chunk, cx.locale));
    accepted = std::move(r);
  } else {
    BRELVO_TRY(std::vector<SentenceRange> r, parse_duplicate_ranges(reply.content, chunk));
    accepted = accepted_duplicate_ranges(chunk, r);
  }
  DuplicateChunkOutput out;
  out.ranges = convert_ranges(chunk, rq.segments, accepted);
  out.tokens = reply.total_tokens;
  out.input_tokens = reply.prompt_tokens;
  out.output_tokens = reply.completion_tokens;
  if (log::enabled(log::Level::Debug, kDupLog.name())) {
    std::string ranges = "[";
    for (std::size_t i = 0; i < out.ranges.size(); ++i) {
      const AiDuplicateTextRange& r = out.ranges[i];
      if (i > 0) ranges += ", ";
      ranges += fmt::format("AiDuplicateTextRange {{ sentence_index: {}, start_offset: {}, end_offset: {}, text: {} }}",
                            r.sentence_index, r.start_offset, r.end_offset, json::to_string(json::Value(r.text)));
    }
    ranges += "]";
    kDupLog.debug("AI duplicate detection parsed ranges: chunk_len={} ranges={}", chunk.size(), ranges);
  }
  return out;
}

// Runs the chunks with a small number under way at once and gathers their answers on the calling
// thread, which is also where `progress` is called. The first error or time-out ends the run, and
// chunks already finished are not returned.
Result<IdentifyDuplicateSegmentsResult> run_chunks(const std::shared_ptr<const RunContext>& cx,
                                                   const ProgressReporter& progress) {
  const auto& rq = cx->request;
  IdentifyDuplicateSegmentsResult result;
  const auto sentences = prepare_sentences(rq.segments);
  if (sentences.empty()) return result;
  const std::uint32_t m = effective_max_chunk_chars(rq.max_chunk_chars);
  const std::uint32_t v = rq.chunk_overlap.value_or(3);
  // Shared ownership, because each worker's closure refers to the chunks and must keep them alive
  // by itself.
  auto chunks = std::make_shared<const std::vector<Chunk>>(split_sentences_by_text_length(sentences, m, v));
  const auto total = static_cast<std::uint32_t>(std::min<std::size_t>(chunks->size(), 0xFFFFFFFFu));
  kDupLog.info("AI duplicate detection started: segment_count={} prepared_sentence_count={} chunk_count={} "
               "max_chunk_chars={} chunk_overlap={} model={} endpoint={} use_custom_llm_endpoint={}",
               rq.segments.size(), sentences.size(), chunks->size(), m, v, rq.model, rq.endpoint,
               rq.use_custom_llm_endpoint.value_or(false));

  struct Running {
    std::size_t index;
    std::future<Result<DuplicateChunkOutput>> future;
    std::chrono::steady_clock::time_point deadline;
  };
  // Declared before stop_calls on purpose: locals are destroyed in reverse order, so the futures
  // still exist when its destructor waits on them.
  std::vector<Running> running;
  // However the run ends (a chunk's error or time-out included), the calls
  // still under way are stopped and ended before it answers, so none goes
  // on calling the endpoint afterwards.
  struct StopCalls {
    const RunContext& cx;
    std::vector<Running>& running;
    ~StopCalls() {
      // The flag is set before the waiting starts; the other way round, the run would sit through
      // each remaining call to its natural end.
      cx.answered.store(true);
      for (Running& r : running) r.future.wait();
    }
  } stop_calls{*cx, running};
  std::vector<std::pair<std::size_t, DuplicateChunkOutput>> done;
  std::size_t next = 0;
  // Each chunk's time starts when it is handed over and not when the run begins, so later chunks
  // get the full allowance as well.
  auto start_next = [&] {
    const std::size_t i = next++;
    running.push_back({i, runtime().spawn_blocking_future([cx, chunks, i] { return detect_chunk_duplicates((*chunks)[i], *cx); }),
                       std::chrono::steady_clock::now() + cx->limits.chunk_timeout});
  };
  while (next < chunks->size() && running.size() < kMaxRunningChunks) start_next();
  while (!running.empty()) {
    // Take the first finished chunk; a chunk past its deadline ends the run.
    std::optional<std::size_t> ready;
    while (!ready) {
      for (std::size_t k = 0; k < running.size(); ++k) {
        // Finished is tested before the deadline, so a chunk that came in late but is complete
        // when looked at still counts.
        if (running[k].future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
          ready = k;
          break;
        }
        if (std::chrono::steady_clock::now() >= running[k].deadline)
          return err(tr("ai_duplicates.error.chunk_timeout", cx->locale));
      }
      // A short pause between rounds. It waits on the first call, but one of the others finishing
      // is noticed after 20 ms at the latest or so, without a busy loop.
      if (!ready) running.front().future.wait_for(std::chrono::milliseconds(20));
    }
    // Moved out before the erase, which would otherwise destroy the future whose result is read
    // next.
    Running finished = std::move(running[*ready]);
    running.erase(running.begin() + static_cast<std::ptrdiff_t>(*ready));
    auto out = finished.future.get();
    if (!out) return err(out.error());
    done.emplace_back(finished.index, std::move(*out));
    if (progress) progress(static_cast<std::uint32_t>(done.size()), total);
    if (next < chunks->size()) start_next();
  }
  // Chunks finish in any order. Sorting by index makes the ranges come out the same way for the
  // same replies, whichever call was quicker.
  std::stable_sort(done.begin(), done.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::set<std::uint32_t> indexes;
  std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> keys;
  for (auto& [index, out] : done) {
    for (auto& r : out.ranges) {
      indexes.insert(r.sentence_index);
      // Neighbouring chunks share sentences and may report the same range; the first one is kept.
      // Ranges with differing offsets are both kept, even if they overlap.
      if (keys.insert({r.sentence_index, r.start_offset, r.end_offset}).second)
        result.duplicate_text_ranges.push_back(std::move(r));
    }
    result.tokens = sat_add(result.tokens, out.tokens);
    result.input_tokens = sat_add(result.input_tokens, out.input_tokens);
    result.output_tokens = sat_add(result.output_tokens, out.output_tokens);
  }
  result.duplicate_sentence_indexes.assign(indexes.begin(), indexes.end());
  result.chunk_count = total;
  kDupLog.info("AI duplicate detection completed: duplicate_range_count={} duplicate_sentence_indexes=[{}] chunk_count={} "
               "tokens={} input_tokens={} output_tokens={}",
               result.duplicate_text_ranges.size(), fmt::join(result.duplicate_sentence_indexes, ","),
               result.chunk_count, result.tokens, result.input_tokens, result.output_tokens);
  return result;
}

}  // namespace

// Wraps the run in the service's accounting. For the service, a task is started first and closed
// as completed or failed afterwards; the user's own endpoint skips both steps.
Result<IdentifyDuplicateSegmentsResult> run_duplicate_detection(const IdentifyDuplicateSegmentsRequest& request,
                                                                const ProgressReporter& progress,
                                                                const DuplicateRunLimits& limits) {
  const bool custom = request.use_custom_llm_endpoint.value_or(false);
  kDupLog.warn("AI duplicate detection core entry: segment_count={} model={} endpoint={} api_key_present={} "
               "auth_token_present={} use_custom_llm_endpoint={}",
               request.segments.size(), request.model, request.endpoint, !trim_text(request.api_key).empty(),
               non_empty_auth_token(request.auth_token).has_value(), custom);
  const auto began = std::chrono::steady_clock::now();
  auto cx = std::make_shared<RunContext>();
  cx->request = request;
  cx->limits = limits;
  // The request's locale wins, else the current one; either is normalised once here, so all chunks
  // of a run use the same language.
  cx->locale = std::string(locales::normalize_locale(request.locale ? std::optional<std::string_view>(*request.locale)
                                                                    : std::optional<std::string_view>(locales::current_locale())));
  if (custom) {
    // The user's own endpoint: no accounting, and the account token never
    // travels with the request.
    cx->request.auth_token.reset();
  }
  const std::string task_type = request.task_type.value_or("identify_duplicates");
  const std::string token = non_empty_auth_token(request.auth_token).value_or("");
  std::optional<std::string> task_id;
  if (!custom) {
    // If the task cannot be started, the error is returned before any chunk is sent.
    BRELVO_TRY(std::string id, ai_task::start_task(token, task_type, request.model));
    task_id = std::move(id);
  }
  auto result = run_chunks(cx, progress);
  // The outcome of the closing call is ignored on purpose: trouble with the accounting does not
  // take the ranges away from the user or hide the run's own error.
  if (task_id) {
    if (result) {
      nlohmann::json seg;
      seg["duplicate_sentence_indexes"] = result->duplicate_sentence_indexes;
      // The ranges are written as a record and parsed back to reuse its field names; if that
      // fails, an empty array is reported.
      seg["duplicate_text_ranges"] = json::parse(json::write_record(result->duplicate_text_ranges)).value_or(json::Value::array());
      // Whole seconds, rounded down, so a run of 2.9 seconds is reported as 2.
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
      (void)ai_task::complete_task(token, *task_id, task_type, {seg}, request.model, result->chunk_count,
                                   result->input_tokens, result->output_tokens,
                                   static_cast<std::uint32_t>(std::min<long long>(secs, 0xFFFFFFFFLL)));
    } else {
      (void)ai_task::fail_task(token, *task_id, result.error());
    }
  }
  return result;
}

}  // namespace brelvo::ai_identify_duplicates
