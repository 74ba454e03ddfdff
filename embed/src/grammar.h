// Grammars in the GBNF notation that steer the vision-language model's
// decoding: rules "name ::= alternatives", literals in double quotes,
// character classes in brackets (with ^ for the complement and ranges),
// rule references, groups in parentheses and the repetitions *, +, ?, {m},
// {m,} and {m,n}; "#" starts a comment. Escapes: \" \\ \/ \n \r \t \xHH
// \uHHHH \UHHHHHHHH and, in classes, \] \- \^.
//
// `Grammar::parse` checks a text completely (syntax, references to rules
// that are not defined, a missing root, left recursion, repetition counts)
// before any decoding starts, and answers a message instead of aborting.
// `Matcher` follows one text through the grammar code point by code point:
// the set of parse stacks after the text so far.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvikembed {

class Grammar {
 public:
  struct Element {
    enum Kind { kChars, kRule } kind = kChars;
    bool negate = false;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // inclusive code point ranges
    int32_t rule = -1;
    bool matches(uint32_t cp) const;
  };
  using Alternative = std::vector<Element>;
  struct Rule {
    std::string name;
    std::vector<Alternative> alternatives;
  };

  // The parsed grammar, or null with the reason in `error`.
  static std::unique_ptr<Grammar> parse(const std::string& text, std::string& error);

  const std::vector<Rule>& rules() const { return rules_; }
  int32_t root() const { return root_; }

 private:
  std::vector<Rule> rules_;
  int32_t root_ = -1;
  friend class GrammarParser;
};

class Matcher {
 public:
  explicit Matcher(const Grammar& g);

  // False (leaving the state as it was) when no parse continues with `cp`.
  bool accept(uint32_t cp);
  // Whether the text `utf8` (complete UTF-8) could follow; the state is kept.
  bool can_accept(const std::string& utf8) const;
  // Takes `utf8`; false, with the state unchanged, when it cannot follow.
  bool accept_text(const std::string& utf8);
  // The text so far is a complete sentence of the grammar.
  bool complete() const;
  // No continuation at all is possible.
  bool dead() const { return stacks_.empty(); }
  // The grammar is so ambiguous that the parse stacks passed their bound;
  // the matcher's answers are not to be trusted any more.
  bool overflowed() const { return overflow_; }

 private:
  struct Pos {
    int32_t rule, alt, idx;
    bool operator==(const Pos&) const = default;
    auto operator<=>(const Pos&) const = default;
  };
  using Stack = std::vector<Pos>;
  void expand(Stack s, std::vector<Stack>& out) const;
  std::vector<Stack> advance(const std::vector<Stack>& from, uint32_t cp) const;
  const Grammar::Element& at(const Pos& p) const;

  static constexpr size_t kMaxStacks = 4096;
  static constexpr size_t kMaxDepth = 4096;
  const Grammar* g_;
  std::vector<Stack> stacks_;
  mutable bool overflow_ = false;
};

// Code points of valid UTF-8; false for an invalid or incomplete sequence.
bool decode_utf8_strict(const std::string& s, std::vector<uint32_t>& out);

}  // namespace orvikembed
