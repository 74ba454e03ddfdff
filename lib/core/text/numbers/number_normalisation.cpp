/*
 * Rewrites numbers spoken in words as digits across transcript segments, in both the text and the
 * timed words. normalize_numbers picks the rules by language, finds a directory with a complete
 * set of grammar files and sends each segment through rewrite_segment: English goes to the rules
 * in english_numbers, Chinese and Japanese to a wetext::Normalizer. Chinese text is first cut
 * around spans that must stay as written. The grammars see stretches around numbers and draw on a
 * GrammarBudget passed by reference, which bounds the work per segment. The directory found is
 * kept in an FstDirCell and reused by later calls.
 */
#include "core/text/numbers/number_normalisation.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/core.h>

#include "common/regex.hpp"
#include "common/resources.hpp"
#include "common/text.hpp"
#include "core/text/language.hpp"
#include "core/text/numbers/english_numbers.hpp"

namespace brelvo::numbers {
namespace {

namespace fs = std::filesystem;
using transcript::Segment;
using transcript::WordTimestamp;

constexpr std::string_view kNoCompleteDir = "找不到完整的 WeText FST 资源目录 resources/fsts";

void diag(const std::string& line) { std::fputs(line.c_str(), stderr); }

// 十分 means "very" in these phrases, but its 十 is also the numeral ten. The phrases are looked up
// as plain substrings in the text, and at the start of a window of words in is_protected_word.
constexpr std::array<std::string_view, 14> kProtectedPhrases = {
    "十分重要", "十分关键", "十分明显", "十分常见", "十分必要", "十分有效", "十分容易",
    "十分困难", "十分复杂", "十分清楚", "十分准确", "十分稳定", "十分严重", "十分特别"};

// Covers forms such as 几十, 十几 and 二十几万, which name no exact value, and also a lone 几.
const regex::Regex& approx_pattern() {
  static const regex::Regex re = regex::compile_builtin(
      R"((?:[〇零一二两兩三四五六七八九十百千万萬亿億兆廿卅壹貳參肆伍陸柒捌玖拾佰仟]\s*)*几(?:\s*[十百千万萬亿億兆]+)*)");
  return re;
}

// A number already in ASCII digits, with its digit groups and a unit written
// straight after it. The grammars misread these: 5斤 comes out as 5500g (斤
// read as one 斤 on its own), 5千米 as 51000m, and the comma of 1,000 as a
// blank. They are kept as written.
const regex::Regex& written_number_pattern() {
  static const regex::Regex re = regex::compile_builtin(R"([0-9]+(?:,[0-9]+)*(?:\.[0-9]+)?(?:[十百千万亿]+|斤)?)");
  return re;
}

bool starts_with_cn_unit(std::string_view s) {
  const std::u32string cs = text::decode(text::trim_start(s));
  return !cs.empty() && std::u32string_view(U"十百千万亿斤").find(cs.front()) != std::u32string_view::npos;
}

// ASCII digits are not in this set, so a word made of them neither starts nor extends a run in
// normalize_numeral_runs. Connectors join numerals but do not count as numerals: 三, 分, 之, 一 form
// one run.
constexpr std::u32string_view kWordNumerals = U"〇一二三四五六七八九十百千万萬亿億兆两兩零负負";
constexpr std::u32string_view kConnectors = U"之乘分到点的至點";

bool has_word_numeral(std::string_view s) {
  for (const char32_t c : text::decode(s)) {
    if (kWordNumerals.find(c) != std::u32string_view::npos) return true;
  }
  return false;
}

bool is_connector_only(std::string_view s) {
  const std::u32string cs = text::decode(text::trim(s));
  if (cs.empty()) return false;
  for (const char32_t c : cs) {
    if (kConnectors.find(c) == std::u32string_view::npos) return false;
  }
  return true;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool ends_in_ascii_digit(std::string_view s) {
  s = text::trim_end(s);
  return !s.empty() && s.back() >= '0' && s.back() <= '9';
}
bool starts_with_ascii_digit(std::string_view s) {
  s = text::trim_start(s);
  return !s.empty() && s.front() >= '0' && s.front() <= '9';
}

WordTimestamp join_words(const WordTimestamp& a, const WordTimestamp& b) {
  WordTimestamp out;
  out.word = std::string(text::trim_end(a.word)) + std::string(text::trim_start(b.word));
  out.confidence = a.confidence ? a.confidence : b.confidence;
  out.start = a.start;
  // Keeps the end from lying before the start when the second word's times are out of order.
  out.end = std::max(b.end, a.start);
  return out;
}

// "1." followed by "2", or "1" followed by ".5".
bool continues_split_decimal(const WordTimestamp& last, const WordTimestamp& current) {
  const std::string_view l = text::trim_end(last.word);
  // A digit is needed on both sides of the dot, so "1." at the end of a sentence is not joined to
  // a following word of letters.
  if (!l.empty() && l.back() == '.' && ends_in_ascii_digit(l.substr(0, l.size() - 1)) &&
      starts_with_ascii_digit(current.word)) {
    return true;
  }
  const std::string_view c = text::trim_start(current.word);
  return ends_in_ascii_digit(last.word) && !c.empty() && c.front() == '.' && starts_with_ascii_digit(c.substr(1));
}

// Where a Chinese text must not reach the normaliser: a protected phrase, an
// approximate number or a number written in digits, whichever starts first
// (in that order on a tie).
std::optional<std::pair<size_t, size_t>> next_protected_span(std::string_view s, size_t from) {
  // Offsets are bytes. In 买5斤和十几个 a search from 0 gives 5斤 at [3, 7), and the next search, from 7,
  // gives 十几 at [10, 16).
  std::optional<std::pair<size_t, size_t>> phrase;
  for (const std::string_view p : kProtectedPhrases) {
    const size_t at = s.find(p, from);
    if (at != std::string_view::npos && (!phrase || at < phrase->first)) phrase = {{at, at + p.size()}};
  }
  std::optional<std::pair<size_t, size_t>> approx;
  if (const auto m = approx_pattern().find(s, from)) approx = {{m->start, m->end}};
  std::optional<std::pair<size_t, size_t>> written;
  if (const auto m = written_number_pattern().find(s, from)) written = {{m->start, m->end}};
  std::optional<std::pair<size_t, size_t>> best = phrase;
  for (const auto& other : {approx, written}) {
    if (other && (!best || other->first < best->first)) best = other;
  }
  return best;
}

Result<std::string> normalize_protected_chinese(wetext::Normalizer& normalizer, std::string_view s,
                                                GrammarBudget& budget) {
  std::string out;
  size_t pos = 0;
  // A protected span is at least one character long, so pos moves on in each round.
  while (pos < s.size()) {
    const auto span = next_protected_span(s, pos);
    if (!span) {
      BRELVO_TRY(const std::string rest, normalize_keeping_outer_whitespace(normalizer, s.substr(pos), budget));
      out += rest;
      break;
    }
    // The part before the span may be empty or blank and then comes back as it is. Outer blanks
    // are kept so that the text beside a protected span does not close up.
    BRELVO_TRY(const std::string piece,
               normalize_keeping_outer_whitespace(normalizer, s.substr(pos, span->first - pos), budget));
    out += piece;
    out.append(s.substr(span->first, span->second - span->first));
    pos = span->second;
  }
  return out;
}

// Whether word j of a Chinese segment belongs to a protected expression.
bool is_protected_word(const std::vector<WordTimestamp>& words, size_t j) {
  std::string window;
  // A phrase can be spread over several words, such as 十分 and 重要, so up to eight words are joined
  // before the test.
  for (size_t k = j; k < words.size() && k < j + 8; ++k) window.append(text::trim(words[k].word));
  for (const std::string_view p : kProtectedPhrases) {
    if (starts_with(window, p)) return true;
  }
  if (const auto m = approx_pattern().find(window); m && m->start == 0) return true;
  if (j > 0 && ends_in_ascii_digit(words[j - 1].word) && starts_with_cn_unit(words[j].word)) return true;
  if (j > 0) {
    const std::string_view prev = text::trim(words[j - 1].word);
    const std::string joined = std::string(prev) + window;
    // Catches an expression that began in the previous word: 几 then 十 gives 几十, matched at [0, 6),
    // which starts inside the 3 bytes of 几 and ends past them. So 十 is protected although it would
    // be a number on its own.
    if (const auto m = approx_pattern().find(joined); m && m->start < prev.size() && m->end > prev.size()) {
      return true;
    }
  }
  return false;
}

Result<std::vector<WordTimestamp>> normalize_numeral_runs(wetext::Normalizer& normalizer,
                                                          const std::vector<WordTimestamp>& words,
                                                          bool chinese_protections, GrammarBudget& budget) {
  std::vector<WordTimestamp> out;
  out.reserve(words.size());
  size_t j = 0;
  while (j < words.size()) {
    if (!has_word_numeral(words[j].word) || (chinese_protections && is_protected_word(words, j))) {
      out.push_back(words[j]);
      ++j;
      continue;
    }
    size_t k = j + 1;
    while (k < words.size()) {
      if (has_word_numeral(words[k].word)) {
        ++k;
        continue;
      }
      if (!is_connector_only(words[k].word)) break;
      // Looks past a row of connectors. They join the run only if a numeral follows: 三 分 之 一 is
      // one run, while in 三 点 followed by other text the run is 三 alone.
      size_t after = k;
      while (after < words.size() && is_connector_only(words[after].word)) ++after;
      if (after < words.size() && has_word_numeral(words[after].word)) {
        k = after + 1;
        continue;
      }
      break;
    }
    std::string joined;
    // Each word is trimmed, so the joined text has no outer blanks and the comparison below shows
    // a real change, not a trimming.
    for (size_t i = j; i < k; ++i) joined.append(text::trim(words[i].word));
    BRELVO_TRY(std::string written, normalize_text_with_wetext(normalizer, joined, budget));
    if (written != joined) {
      WordTimestamp merged;
      // The blanks around the run are the word boundaries a recogniser wrote.
      const std::string_view first = words[j].word;
      const std::string_view last = words[k - 1].word;
      merged.word = std::string(first.substr(0, first.size() - text::trim_start(first).size())) + written +
                    std::string(last.substr(text::trim_end(last).size()));
      merged.start = words[j].start;
      merged.end = words[k - 1].end;
      out.push_back(std::move(merged));
    } else {
      // With nothing rewritten, the words keep their separate times; merging them would lose
      // these. This is also the path once the budget is used up.
      out.insert(out.end(), words.begin() + static_cast<long>(j), words.begin() + static_cast<long>(k));
    }
    j = k;
  }
  return out;
}

// At most 80 characters, then "…".
std::string clip(std::string_view s) {
  if (const auto cut = text::char_to_byte_offset(s, 80); cut && *cut < s.size()) {
    return std::string(s.substr(0, *cut)) + "…";
  }
  return std::string(s);
}

// A duration the way Rust's Debug writes one: 12.5ms, 1.02s, 850µs, 40ns.
std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()));
  std::uint64_t integer = 0;
  std::uint64_t fraction = 0;
  std::uint64_t divisor = 0;
  std::string_view unit;
  if (ns >= 1'000'000'000) {
    integer = ns / 1'000'000'000, fraction = ns % 1'000'000'000, divisor = 100'000'000, unit = "s";
  } else if (ns >= 1'000'000) {
    integer = ns / 1'000'000, fraction = ns % 1'000'000, divisor = 100'000, unit = "ms";
  } else if (ns >= 1'000) {
    integer = ns / 1'000, fraction = ns % 1'000, divisor = 100, unit = "µs";
  } else {
    integer = ns, unit = "ns";
  }
  std::string out = fmt::format("{}", integer);
  if (fraction > 0) {
    out += '.';
    // Writes digits until the rest is zero, so no trailing zeros appear. For 1020000000 ns the
    // rest is 20000000 and the divisor 100000000: the digits are 0, then 2, giving 1.02s.
    while (fraction > 0 && divisor > 0) {
      out += static_cast<char>('0' + fraction / divisor);
      fraction %= divisor;
      divisor /= 10;
    }
  }
  out += unit;
  return out;
}

size_t changed_word_count(const Segment& before, const Segment& after) {
  static const std::vector<WordTimestamp> kNone;
  const auto& a = before.words ? *before.words : kNone;
  const auto& b = after.words ? *after.words : kNone;
  size_t changed = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) changed += a[i].word != b[i].word ? 1 : 0;
  return changed;
}

// English never touches the normalizer. An error can leave the segment partly rewritten, since the
// text is done before the words; it passes up to normalize_numbers, which returns it in place of
// the segments.
Status rewrite_segment(Segment& segment, wetext::Language language, wetext::Normalizer& normalizer) {
  const bool has_words = segment.words && !segment.words->empty();
  // The text and the words each read at most this much: a segment of any
  // length costs a bounded time.
  GrammarBudget text_budget{kGrammarBytesPerSegment};
  GrammarBudget words_budget{kGrammarBytesPerSegment};
  switch (language) {
    case wetext::Language::kEnglish:
      segment.text = apply_english_number_rules(segment.text);
      if (has_words) segment.words = merge_split_decimal_words(convert_english_word_runs(*segment.words));
      return ok_status();
    case wetext::Language::kChinese: {
      BRELVO_TRY(segment.text, normalize_protected_chinese(normalizer, segment.text, text_budget));
      if (has_words) {
        BRELVO_TRY(auto words, normalize_numeral_runs(normalizer, *segment.words, true, words_budget));
        segment.words = merge_split_decimal_words(words);
      }
      return ok_status();
    }
    case wetext::Language::kJapanese: {
      BRELVO_TRY(segment.text, normalize_text_with_wetext(normalizer, segment.text, text_budget));
      if (has_words) {
        BRELVO_TRY(auto words, normalize_numeral_runs(normalizer, *segment.words, false, words_budget));
        segment.words = merge_split_decimal_words(words);
      }
      return ok_status();
    }
  }
  return ok_status();
}

}  // namespace

std::optional<wetext::Language> classify_language(std::string_view language) {
  const language::Tag tag = language::parse(language);
  if (tag.is_chinese()) return wetext::Language::kChinese;
  if (tag.is_english()) return wetext::Language::kEnglish;
  if (tag.is_japanese()) return wetext::Language::kJapanese;
  return std::nullopt;
}

// All six files are required, two for each of the three languages, even when only one language is
// used. The first missing one is named in the error.
Status validate_wetext_fst_dir(const fs::path& dir) {
  for (const char* lang : {"zh", "en", "ja"}) {
    for (const char* file : {"tagger.fst", "verbalizer.fst"}) {
      const fs::path path = dir / lang / "itn" / file;
      std::error_code ec;
      if (!fs::is_regular_file(path, ec)) return err(fmt::format("缺少 WeText FST 文件: {}", path.string()));
    }
  }
  return ok_status();
}

std::optional<fs::path> FstDirCell::get() const {
  // The acquire load pairs with the release store in set_once: whoever sees true also sees dir_
  // fully written, without a lock.
  if (!set_.load(std::memory_order_acquire)) return std::nullopt;
  return dir_;
}

// The first caller wins. Later calls ignore their argument and return the stored directory, and
// dir_ does not change again, so it can be read without a lock. call_once makes callers that
// arrive at the same time wait until it is written.
fs::path FstDirCell::set_once(const fs::path& dir) {
  std::call_once(once_, [&] {
    dir_ = dir;
    set_.store(true, std::memory_order_release);
  });
  return dir_;
}

FstDirCell& process_fst_dir() {
  static FstDirCell cell;
  return cell;
}

FstSearchPlaces current_fst_search_places() {
  FstSearchPlaces places;
  if (const char* env = std::getenv("WETEXT_FSTS_DIR"); env != nullptr) places.env_dir = fs::path(env);
  places.exe_dir = bundled_resource_dir();
  return places;
}

// Order is priority, since find_fst_dir takes the first complete one: the environment's directory,
// then places below exe_dir, then the Resources folder beside it, as in a macOS application
// bundle.
std::vector<fs::path> fst_dir_candidates(const FstSearchPlaces& places) {
  std::vector<fs::path> out;
  if (places.env_dir) out.push_back(*places.env_dir);
  if (places.exe_dir && !places.exe_dir->empty()) {
    const fs::path& exe = *places.exe_dir;
    out.push_back(exe / "resources" / "fsts");
    out.push_back(exe / "fsts");
    // The parent of a root directory is the root itself, so there is no level above to look in.
    if (exe.has_parent_path() && exe.parent_path() != exe) {
      const fs::path parent = exe.parent_path();
      out.push_back(parent / "Resources" / "fsts");
      out.push_back(parent / "Resources" / "resources" / "fsts");
    }
  }
  return out;
}

Result<fs::path> find_fst_dir(FstDirCell& cell, const FstSearchPlaces& places) {
  if (auto dir = cell.get()) return *dir;
  for (const fs::path& candidate : fst_dir_candidates(places)) {
    // Only a complete directory is stored. A failed search stores nothing, so the next call looks
    // again. The path returned is the one in the cell, which can be another thread's choice.
    if (validate_wetext_fst_dir(candidate)) return cell.set_once(candidate);
  }
  return err(std::string(kNoCompleteDir));
}

Status init_wetext_fst_resources(std::optional<fs::path> resource_dir) {
  return init_wetext_fst_resources(process_fst_dir(), std::move(resource_dir));
}

Status init_wetext_fst_resources(FstDirCell& cell, std::optional<fs::path> resource_dir) {
  const auto dir = resolve_bundled_resource("fsts", std::move(resource_dir));
  if (!dir) return err("找不到 WeText FST 资源目录 resources/fsts");
  // Must come before set_once, which cannot be undone: an incomplete directory would otherwise
  // stay for the life of the cell.
  BRELVO_CHECK(validate_wetext_fst_dir(*dir));
  diag(fmt::format("[WeText] FST 资源初始化完成: {}\n", dir->string()));
  cell.set_once(*dir);
  return ok_status();
}

namespace {

// A character the grammars may read as part of a number: digits, numerals,
// the decimal point word and the percent sign. Text far from every such
// character is no number and passes unchanged.
bool is_number_char(char32_t c) {
  static constexpr std::u32string_view kNumerals =
      U"零〇一二两三四五六七八九十百千万亿兆壹贰叁肆伍陆柒捌玖拾佰仟萬億幺廿卅点负%％";
  return (c >= U'0' && c <= U'9') || (c >= 0xFF10 && c <= 0xFF19) || kNumerals.find(c) != std::u32string_view::npos;
}

// How many characters on each side of a number the grammars are shown, and
// the longest stretch they read at once.
constexpr std::size_t kNumberContext = 8;
constexpr std::size_t kLongestStretch = 48;

// One call of the grammars, `s` not blank.
Result<std::string> run_grammars(wetext::Normalizer& normalizer, std::string_view s) {
  auto written = normalizer.normalize(s);
  if (!written) return err(fmt::format("WeText 数字标准化失败: {}", written.error()));
  return std::move(*written);
}

}  // namespace

Result<std::string> normalize_text_with_wetext(wetext::Normalizer& normalizer, std::string_view s) {
  GrammarBudget unbounded{std::numeric_limits<std::size_t>::max()};
  return normalize_text_with_wetext(normalizer, s, unbounded);
}

// The grammars read only the stretches around numbers, each with a little
// context, and no more than the budget: the rest passes unchanged, and a
// segment of any length costs a bounded time.
// What they write for a stretch is what they wrote for the whole text,
// since a reading never reaches that far past its number.
Result<std::string> normalize_text_with_wetext(wetext::Normalizer& normalizer, std::string_view s,
                                               GrammarBudget& budget) {
  // Outer blanks are dropped here, except that a blank text comes back as it is;
  // normalize_keeping_outer_whitespace is the form that puts them back.
  const std::string_view core = text::trim(s);
  if (core.empty()) return std::string(s);
  const std::u32string chars = text::decode(core);
  // The stretches [first, last) of characters to read.
  std::vector<std::pair<std::size_t, std::size_t>> stretches;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (!is_number_char(chars[i])) continue;
    // A numeral at 20 asks for [12, 29) and one at 35 for [27, 44); since 27 is not past 29, the
    // two become [12, 44).
    const std::size_t first = i > kNumberContext ? i - kNumberContext : 0;
    const std::size_t last = std::min(chars.size(), i + 1 + kNumberContext);
    if (!stretches.empty() && first <= stretches.back().second)
      stretches.back().second = last;
    else
      stretches.emplace_back(first, last);
  }
  if (stretches.empty()) return std::string(core);
  // A long stretch is read in pieces cut between two characters that are no
  // part of a number, so the cost grows with the text, not faster.
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  for (auto [first, last] : stretches) {
    while (last - first > kLongestStretch) {
      // The cut is sought backwards from 48 characters, but not below half of that, so pieces do
      // not get tiny. With numerals at 47 and 48 of a stretch from 0, the cut moves to 46.
      // chars[cut] is in range because the stretch is longer than 48.
      std::size_t cut = first + kLongestStretch;
      while (cut > first + kLongestStretch / 2 && (is_number_char(chars[cut]) || is_number_char(chars[cut - 1]))) --cut;
      // No gap lies above the halfway mark, so the cut falls at the full length, even inside a
      // number, and the piece stays within the limit.
      if (cut == first + kLongestStretch / 2) cut = first + kLongestStretch;
      pieces.emplace_back(first, cut);
      first = cut;
    }
    pieces.emplace_back(first, last);
  }
  stretches = std::move(pieces);
  if (stretches.size() == 1 && stretches[0].first == 0 && stretches[0].second == chars.size()) {
    if (core.size() > budget.bytes_left) return std::string(core);
    budget.bytes_left -= core.size();
    return run_grammars(normalizer, core);
  }
  std::string out;
  std::size_t done = 0;
  for (const auto& [first, last] : stretches) {
    out += text::encode(std::u32string_view(chars).substr(done, first - done));
    const std::string piece = text::encode(std::u32string_view(chars).substr(first, last - first));
    // A stretch too large for what is left passes unread and is not charged, but a later, shorter
    // one can still be read.
    if (piece.size() > budget.bytes_left || text::trim(piece).empty()) {
      out += piece;
    } else {
      budget.bytes_left -= piece.size();
      const std::string_view inner = text::trim(piece);
      // trim gives a view into piece, so the pointer difference is the number of leading blank
      // bytes. These and the trailing ones are put back, since the context can begin or end at a
      // blank inside the text.
      const std::size_t lead = static_cast<std::size_t>(inner.data() - piece.data());
      BRELVO_TRY(const std::string written, run_grammars(normalizer, inner));
      out += piece.substr(0, lead) + written + piece.substr(lead + inner.size());
    }
    done = last;
  }
  out += text::encode(std::u32string_view(chars).substr(done));
  return out;
}

Result<std::string> normalize_keeping_outer_whitespace(wetext::Normalizer& normalizer, std::string_view s) {
  GrammarBudget unbounded{std::numeric_limits<std::size_t>::max()};
  return normalize_keeping_outer_whitespace(normalizer, s, unbounded);
}

Result<std::string> normalize_keeping_outer_whitespace(wetext::Normalizer& normalizer, std::string_view s,
                                                       GrammarBudget& budget) {
  const std::string_view core = text::trim(s);
  if (core.empty()) return std::string(s);
  const size_t lead = static_cast<size_t>(core.data() - s.data());
  BRELVO_TRY(const std::string written, normalize_text_with_wetext(normalizer, core, budget));
  return std::string(s.substr(0, lead)) + written + std::string(s.substr(lead + core.size()));
}

std::vector<WordTimestamp> merge_split_decimal_words(const std::vector<WordTimestamp>& words) {
  std::vector<WordTimestamp> out;
  out.reserve(words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    const WordTimestamp& word = words[i];
    // Three words "3", "." and "5" become 3.5. The dot alone is not enough: the digit after it is
    // checked first, and i then skips the word taken in.
    if (text::trim(word.word) == "." && !out.empty() && ends_in_ascii_digit(out.back().word) && i + 1 < words.size() &&
        starts_with_ascii_digit(words[i + 1].word)) {
      out.back() = join_words(join_words(out.back(), word), words[i + 1]);
      diag(fmt::format("[WeText] 合并独立小数点词: '{}'\n", out.back().word));
      ++i;
      continue;
    }
    // The test is against the word already merged, so longer versions build up step by step: "1.",
    // "2." and "3" give "1.2." and then "1.2.3".
    if (!out.empty() && continues_split_decimal(out.back(), word)) {
      out.back() = join_words(out.back(), word);
      diag(fmt::format("[WeText] 合并拆开的数字版本词: '{}'\n", out.back().word));
      continue;
    }
    out.push_back(word);
  }
  return out;
}

Result<std::vector<Segment>> normalize_numbers(std::vector<Segment> segments, std::string_view language) {
  return normalize_numbers(std::move(segments), language, process_fst_dir(), current_fst_search_places());
}

Result<std::vector<Segment>> normalize_numbers(std::vector<Segment> segments, std::string_view language,
                                                        FstDirCell& cell, const FstSearchPlaces& places) {
  const auto lang = classify_language(language);
  if (!lang) {
    diag(fmt::format("[WeText] 跳过数字标准化: 不支持的语言 {}\n", language));
    return segments;
  }
  // Needed for English too, though its rules use no grammar file: without a complete directory the
  // call fails.
  BRELVO_TRY(const fs::path dir, find_fst_dir(cell, places));

  const std::vector<Segment> before = segments;
  const auto started = std::chrono::steady_clock::now();
  diag(fmt::format("[WeText] 开始数字标准化: language={}, segments={}, fsts={}\n", language, segments.size(),
                   dir.string()));

  wetext::Normalizer normalizer(dir, *lang);
  // One normalizer serves all the segments. The first error ends the call, and the caller gets no
  // partly rewritten list.
  for (Segment& segment : segments) BRELVO_CHECK(rewrite_segment(segment, *lang, normalizer));

  size_t changed_segments = 0;
  size_t changed_words = 0;
  for (size_t i = 0; i < std::min(before.size(), segments.size()); ++i) {
    if (before[i].text != segments[i].text) {
      ++changed_segments;
      diag(fmt::format("[WeText] segment #{} 已转换: \"{}\" -> \"{}\"\n", i, clip(before[i].text),
                       clip(segments[i].text)));
    }
    changed_words += changed_word_count(before[i], segments[i]);
  }
  diag(fmt::format("[WeText] 数字标准化完成: changed_segments={}, changed_words={}, elapsed={}\n", changed_segments,
                   changed_words, format_elapsed(std::chrono::steady_clock::now() - started)));
  return segments;
}

}  // namespace brelvo::numbers
