/*
 * Wraps PCRE2 programs in shared handles and builds searching, replacing and splitting on one
 * match step, `exec`. Compiling fills a Code with the program, its group count and its name table;
 * a Regex and the Captures it yields hold that Code jointly, so group names still resolve after
 * the Regex is gone. Single searches call `exec` directly, while bulk ones go through
 * `for_each_match`, which picks where the next attempt starts. Replacing and splitting then walk
 * the collected matches and take the gaps between them. Each search allocates its own match data,
 * because PCRE2 writes its results there.
 */
#include "common/regex.hpp"

// Must be defined before the include: it maps the generic PCRE2 names to the 8-bit library, which
// makes offsets count bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>

namespace brelvo::regex {

// Owns `code`, which the destructor frees, so it is shared by pointer and must not be copied.
struct Code {
  std::string pattern;
  pcre2_code* code = nullptr;
  size_t groups = 1;  // including group 0
  std::vector<std::pair<std::string, size_t>> names;

  ~Code() { pcre2_code_free(code); }
};

namespace {

// Same value as PCRE2_UNSET, so offsets from the match data can be stored unchanged and compared
// with it.
constexpr size_t kUnset = std::string_view::npos;

struct MatchDataDeleter {
  void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// Sized from the pattern, so there is a pair for every group and a successful match never returns
// 0 for lack of room. Null when allocation fails.
MatchData new_match_data(const Code& c) { return MatchData(pcre2_match_data_create_from_pattern(c.code, nullptr)); }

// One match attempt at `start`; the number of groups set (> 0) or <= 0 for
// none. A JIT stack overflow is retried on the interpreter, which has its own
// (heap) limits.
int exec(const Code& c, std::string_view s, size_t start, pcre2_match_data* md) {
  // A default-constructed string_view has a null data pointer; an empty literal stands in for it.
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(s.data() != nullptr ? s.data() : "");
  int rc = pcre2_match(c.code, subject, s.size(), start, 0, md, nullptr);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) rc = pcre2_match(c.code, subject, s.size(), start, PCRE2_NO_JIT, md, nullptr);
  return rc;
}

// The byte after the character at `pos` (or after a stray byte).
size_t next_boundary(std::string_view s, size_t pos) {
  // Continuation bytes look like 10xxxxxx. For "é" (C3 A9) at 0, the step to 1 finds A9, which
  // masks to 0x80, so the result is 2.
  ++pos;
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

// Calls `on_match(ovector, rc)` for each successive match; it returns false
// to stop. An empty match ending where the previous match ended is skipped
// (Rust's iteration rule), so "a*" over "baaab" gives (0,0) (1,4) (5,5).
template <class F>
void for_each_match(const Code& c, std::string_view s, F&& on_match) {
  MatchData md = new_match_data(c);
  if (!md) return;
  size_t pos = 0;
  size_t last_end = kUnset;
  while (pos <= s.size()) {
    const int rc = exec(c, s, pos, md.get());
    if (rc <= 0) return;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    const size_t start = ov[0], end = ov[1];
    // In the "baaab" example, (0,0) is found again at 0 and skipped, moving to 1; after (1,4) the
    // empty match at 4 is skipped, moving to 5, where (5,5) is reported.
    if (start == end && end == last_end) {
      if (pos >= s.size()) return;
      pos = next_boundary(s, pos);
      continue;
    }
    if (!on_match(ov, rc)) return;
    last_end = end;
    // \K inside a look-ahead can report an end before the start; never move
    // backwards.
    pos = std::max(end, pos);
    // Without this extra step `pos` could stay put and the same match would come back forever.
    if (end < start) pos = next_boundary(s, pos);
  }
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A group number when `ref` is one (an optional '+' and decimal digits, as
// Rust's integer parsing accepts), else nothing.
std::optional<size_t> group_number(std::string_view ref) {
  if (!ref.empty() && ref[0] == '+') ref.remove_prefix(1);
  if (ref.empty()) return std::nullopt;
  size_t n = 0;
  for (char ch : ref) {
    if (ch < '0' || ch > '9') return std::nullopt;
    // Keeps n * 10 + 9 within size_t, so the next line cannot wrap around.
    if (n > (kUnset - 9) / 10) return std::nullopt;  // too large: no such group
    n = n * 10 + static_cast<size_t>(ch - '0');
  }
  return n;
}

}  // namespace

std::optional<Match> Captures::get(size_t index) const {
  if (index >= size()) return std::nullopt;
  // Pairs lie side by side: group 1 uses slots 2 and 3.
  const size_t a = spans_[2 * index], b = spans_[2 * index + 1];
  if (a == kUnset || b == kUnset || b < a) return std::nullopt;
  return Match{a, b, subject_.substr(a, b - a)};
}

std::optional<Match> Captures::name(std::string_view group_name) const {
  if (!code_) return std::nullopt;
  for (const auto& [n, index] : code_->names) {
    if (n == group_name) return get(index);
  }
  return std::nullopt;
}

std::string Captures::expand(std::string_view replacement) const {
  std::string out;
  expand_into(replacement, out);
  return out;
}

// Appends to `out` without clearing it. Each pass consumes at least the '$' it found, so the loop
// ends. With group 1 as "x" and no group named "1a", "$1a-${1}b" gives "-xb".
void Captures::expand_into(std::string_view rep, std::string& out) const {
  auto insert_ref = [&](std::string_view ref) {
    std::optional<Match> m = group_number(ref) ? get(*group_number(ref)) : name(ref);
    if (m) out.append(m->text);
  };
  while (!rep.empty()) {
    const size_t dollar = rep.find('$');
    if (dollar == std::string_view::npos) break;
    out.append(rep.substr(0, dollar));
    rep.remove_prefix(dollar);
    if (rep.size() >= 2 && rep[1] == '$') {
      out.push_back('$');
      rep.remove_prefix(2);
      continue;
    }
    if (rep.size() >= 2 && rep[1] == '{') {
      const size_t close = rep.find('}', 2);
      if (close == std::string_view::npos) {
        // With no closing brace only the '$' is taken here; the rest is scanned as ordinary text,
        // so "${1" comes out unchanged.
        out.push_back('$');
        rep.remove_prefix(1);
        continue;
      }
      insert_ref(rep.substr(2, close - 2));
      rep.remove_prefix(close + 1);
      continue;
    }
    size_t end = 1;
    while (end < rep.size() && is_name_char(rep[end])) ++end;
    if (end == 1) {
      out.push_back('$');
      rep.remove_prefix(1);
      continue;
    }
    insert_ref(rep.substr(1, end - 1));
    rep.remove_prefix(end);
  }
  out.append(rep);
}

Result<Regex> Regex::compile(std::string_view pattern, unsigned flags) {
  // NEVER_BACKSLASH_C rejects `\C` when compiling, since it matches a single code unit and could
  // end a match inside a character.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_NEVER_BACKSLASH_C;
  if ((flags & kCaseInsensitive) != 0) options |= PCRE2_CASELESS;

  pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
  // Fixes what `.` and the (?m) anchors treat as a line end, which otherwise depends on how the
  // library was built.
  if (ctx != nullptr) pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  const auto* p = reinterpret_cast<PCRE2_SPTR>(pattern.data() != nullptr ? pattern.data() : "");
  pcre2_code* code = pcre2_compile(p, pattern.size(), options, &error_code, &error_offset, ctx);
  pcre2_compile_context_free(ctx);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error_code, message, sizeof message);
    return err(fmt::format("invalid regular expression '{}' at offset {}: {}", pattern, error_offset,
                           reinterpret_cast<const char*>(message)));
  }
  // Without JIT support the interpreter runs the same program.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);

  auto c = std::make_shared<Code>();
  c->pattern = std::string(pattern);
  c->code = code;
  uint32_t capture_count = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &capture_count);
  // PCRE2's count leaves out group 0: "(a)(b)" reports 2 and is stored as 3.
  c->groups = capture_count + 1;

  uint32_t name_count = 0, entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &name_count);
  pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
  for (uint32_t i = 0; i < name_count && table != nullptr; ++i) {
    PCRE2_SPTR entry = table + static_cast<size_t>(i) * entry_size;
    // Each table entry is a two-byte group number, high byte first, then the zero-terminated name.
    // Bytes 1, 2 mean group 258.
    const size_t number = (static_cast<size_t>(entry[0]) << 8) | entry[1];
    c->names.emplace_back(reinterpret_cast<const char*>(entry + 2), number);
  }
  return Regex(std::move(c));
}

const std::string& Regex::pattern() const { return code_->pattern; }

size_t Regex::captures_len() const { return code_->groups; }

bool Regex::is_match(std::string_view subject) const { return find(subject).has_value(); }

std::optional<Match> Regex::find(std::string_view subject, size_t start) const {
  // `start` equal to the size is allowed, since an empty match can still occur at the end.
  if (start > subject.size()) return std::nullopt;
  MatchData md = new_match_data(*code_);
  if (!md || exec(*code_, subject, start, md.get()) <= 0) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
  // `\K` in a look-ahead can put the end before the start; clamping gives an empty text instead of
  // a wrapped length.
  const size_t a = ov[0], b = std::max(ov[0], ov[1]);
  return Match{a, b, subject.substr(a, b - a)};
}

std::vector<Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  for_each_match(*code_, subject, [&](const PCRE2_SIZE* ov, int) {
    const size_t a = ov[0], b = std::max(ov[0], ov[1]);
    out.push_back(Match{a, b, subject.substr(a, b - a)});
    return true;
  });
  return out;
}

// Copies the offsets out, because `ovector` belongs to match data that the next attempt overwrites
// or the caller frees. With 3 groups and `set_pairs` 2, slots 0 to 3 are copied and 4 and 5 stay
// unset.
Captures Regex::make_captures(const std::shared_ptr<const Code>& code, std::string_view subject, const size_t* ovector,
                              int set_pairs) {
  Captures c;
  c.subject_ = subject;
  c.code_ = code;
  c.spans_.assign(2 * code->groups, kUnset);
  // Groups past the highest one that took part are left unset.
  const size_t n = std::min(c.spans_.size(), 2 * static_cast<size_t>(set_pairs));
  for (size_t i = 0; i < n; ++i) c.spans_[i] = ovector[i];
  return c;
}

std::optional<Captures> Regex::captures(std::string_view subject, size_t start) const {
  if (start > subject.size()) return std::nullopt;
  MatchData md = new_match_data(*code_);
  if (!md) return std::nullopt;
  const int rc = exec(*code_, subject, start, md.get());
  if (rc <= 0) return std::nullopt;
  return make_captures(code_, subject, pcre2_get_ovector_pointer(md.get()), rc);
}

std::vector<Captures> Regex::captures_all(std::string_view subject) const {
  std::vector<Captures> out;
  for_each_match(*code_, subject, [&](const PCRE2_SIZE* ov, int rc) {
    out.push_back(make_captures(code_, subject, ov, rc));
    return true;
  });
  return out;
}

// `last` marks the end of the subject text already dealt with. Replacing `\d+` in "a1b22" by
// "<$0>" moves it from 0 to 2 to 5 and gives "a<1>b<22>".
std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  std::string out;
  size_t last = 0;
  for (const Captures& c : captures_all(subject)) {
    const Match m = c.whole();
    if (m.start > last) out.append(subject.substr(last, m.start - last));
    c.expand_into(replacement, out);
    last = std::max(last, m.end);
  }
  out.append(subject.substr(last));
  return out;
}

// The replacer first runs once the whole subject has been searched, and its result is inserted
// literally, so a '$' in it has no special meaning.
std::string Regex::replace_all_with(std::string_view subject,
                                    const std::function<std::string(const Captures&)>& replacer) const {
  std::string out;
  size_t last = 0;
  for (const Captures& c : captures_all(subject)) {
    const Match m = c.whole();
    if (m.start > last) out.append(subject.substr(last, m.start - last));
    out.append(replacer(c));
    last = std::max(last, m.end);
  }
  out.append(subject.substr(last));
  return out;
}

// Splitting ",a,," at "," gives "", "a", "", "". A subject without a match comes back as one
// piece.
std::vector<std::string_view> Regex::split(std::string_view subject) const {
  std::vector<std::string_view> out;
  size_t last = 0;
  for (const Match& m : find_all(subject)) {
    out.push_back(subject.substr(last, m.start > last ? m.start - last : 0));
    last = std::max(last, m.end);
  }
  out.push_back(subject.substr(last));
  return out;
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    // Letters and digits must stay bare, as a backslash would give some a meaning (`\d`). Spaces,
    // control characters and non-ASCII bytes pass through too: "a.b c" becomes "a\.b c".
    if (u < 0x80 && u > 0x20 && u != 0x7f && !is_name_char(ch)) out.push_back('\\');
    out.push_back(ch);
  }
  return out;
}

Regex compile_builtin(std::string_view pattern, unsigned flags) {
  auto compiled = Regex::compile(pattern, flags);
  if (!compiled) {
    std::fprintf(stderr, "built-in regular expression does not compile: %s\n", compiled.error().c_str());
    std::abort();
  }
  return std::move(*compiled);
}

}  // namespace brelvo::regex
