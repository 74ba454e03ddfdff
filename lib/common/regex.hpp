// Regular expressions over UTF-8 text, compiled once and shared freely
// between threads (a Regex is an immutable, cheaply copied handle).
//
// Syntax is PCRE2's in UTF mode with Unicode properties: `\d`, `\s`, `\w`
// and `\b` are Unicode-aware (full-width digits are digits, U+3000 is white
// space, word boundaries fall between CJK or accented letters and
// punctuation), `\p{Han}` and other script names work (script extensions),
// and `(?P<name>...)` / `(?<name>...)` name groups. Behaviour follows Rust's
// regex crate where callers rely on it: `$` without (?m) matches only at the
// very end; iteration never reports an empty match right where the previous
// match ended; replacement strings use `$n`, `${n}`, `$name`, `${name}` and
// `$$` (see `Captures::expand`).
//
// Offsets are byte offsets into the subject; `Match::text` and the texts of
// `Captures` view the subject, which must outlive them. Ill-formed UTF-8 in
// a subject never matches any part of a pattern but is otherwise harmless.
// A match that runs into the engine's backtracking limit counts as no match.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace brelvo::regex {

struct Match {
  size_t start = 0;
  size_t end = 0;
  std::string_view text;
};

struct Code;  // the compiled program, defined in regex.cpp

// The groups of one match. Group 0 is the whole match.
class Captures {
 public:
  // Number of groups including group 0.
  size_t size() const { return spans_.size() / 2; }
  // Nothing when the group did not take part or does not exist.
  std::optional<Match> get(size_t index) const;
  std::optional<Match> name(std::string_view group_name) const;
  Match whole() const { return *get(0); }

  // `replacement` with its references filled in: "$$" is one '$'; "$name"
  // takes the longest run of [A-Za-z0-9_] after '$' as the name (all digits:
  // a group number), so "$1a" names a group "1a"; "${...}" takes everything
  // up to '}'. A reference to a missing group or one that did not take part
  // inserts nothing; a '$' starting no reference stays as it is.
  std::string expand(std::string_view replacement) const;
  void expand_into(std::string_view replacement, std::string& out) const;

 private:
  friend class Regex;
  std::string_view subject_;
  std::vector<size_t> spans_;  // start, end per group; npos when unset
  std::shared_ptr<const Code> code_;
};

class Regex {
 public:
  enum Flags : unsigned { kNone = 0, kCaseInsensitive = 1u << 0 };

  // The error text carries the engine's reason and the offset in `pattern`.
  static Result<Regex> compile(std::string_view pattern, unsigned flags = kNone);

  const std::string& pattern() const;
  // Number of groups including group 0.
  size_t captures_len() const;

  bool is_match(std::string_view subject) const;
  // The first match starting at or after `start` (context before `start` is
  // still seen by look-behind and `\b`).
  std::optional<Match> find(std::string_view subject, size_t start = 0) const;
  std::vector<Match> find_all(std::string_view subject) const;
  std::optional<Captures> captures(std::string_view subject, size_t start = 0) const;
  std::vector<Captures> captures_all(std::string_view subject) const;

  // Every non-overlapping match replaced by `replacement` expanded with its
  // groups (syntax at `Captures::expand`).
  std::string replace_all(std::string_view subject, std::string_view replacement) const;
  // Every match replaced by what `replacer` returns for it.
  std::string replace_all_with(std::string_view subject,
                               const std::function<std::string(const Captures&)>& replacer) const;
  // The pieces between matches: n matches give n + 1 pieces, empty ones kept.
  std::vector<std::string_view> split(std::string_view subject) const;

 private:
  explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
  static Captures make_captures(const std::shared_ptr<const Code>& code, std::string_view subject,
                                const size_t* ovector, int set_pairs);
  std::shared_ptr<const Code> code_;
};

// A pattern written into the program: compiled, or the process stops with the
// engine's reason, since such a pattern failing is a defect of the build and
// not a condition callers could handle. Keep the result in a function-local
// static so it is compiled once and shared read-only.
Regex compile_builtin(std::string_view pattern, unsigned flags = Regex::kNone);

// `text` with every ASCII punctuation character escaped, for use as a
// literal inside a pattern (words from users or settings).
std::string escape(std::string_view text);

}  // namespace brelvo::regex
