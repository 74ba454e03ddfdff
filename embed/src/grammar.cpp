// The grammar reader and the parse-stack matcher.
#include "grammar.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>

namespace orvikembed {

// The lead byte gives the length n and the first bits, and each continuation byte adds six more:
// E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC. An empty string is valid and yields no code
// points. On false, `out` keeps what was decoded before the bad sequence, so callers must not use
// it.
bool decode_utf8_strict(const std::string& s, std::vector<uint32_t>& out) {
  out.clear();
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    int n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      n = 1, cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused here, before the loop below reads its
    // continuation bytes.
    if (i + n > s.size()) return false;
    for (int k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Indexed by the length n, the smallest code point that needs that many bytes. It refuses
    // overlong forms: C0 80 decodes to 0 with n = 2, which is below 0x80.
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out.push_back(cp);
    i += static_cast<size_t>(n);
  }
  return true;
}

// With no ranges `in` stays false, so the class [] matches nothing and [^] matches any code point.
bool Grammar::Element::matches(uint32_t cp) const {
  bool in = false;
  for (const auto& [lo, hi] : ranges) in = in || (cp >= lo && cp <= hi);
  return in != negate;
}

// A recursive-descent parser over the bytes of the text with a single cursor, i_. run() reads the
// rules, alternatives() and sequence() their bodies, primary() one item, going back to
// alternatives() for a group, and repeat() rewrites repetitions into plain rules. Rules go
// straight into the grammar, which therefore holds partial results when run() fails. Text and
// grammar are held by reference and must outlive the parser.
class GrammarParser {
 public:
  GrammarParser(const std::string& text, Grammar& g) : s_(text), g_(g) {}

  bool run(std::string& error) {
    std::vector<uint32_t> check;
    if (!decode_utf8_strict(s_, check)) return fail(error, "the grammar is not valid UTF-8");
    skip(true);
    while (i_ < s_.size()) {
      const size_t at = i_;
      const std::string name = read_name();
      if (name.empty()) return fail(error, "expected a rule name at offset " + std::to_string(at));
      skip(false);
      if (s_.compare(i_, 3, "::=") != 0) return fail(error, "expected ::= after '" + name + "'");
      i_ += 3;
      const int32_t id = rule_id(name);
      // A reference may already have created the id, so it is defined_, not ids_, that tells a
      // second definition from an earlier mention.
      if (defined_.count(id) != 0) return fail(error, "rule '" + name + "' is defined twice");
      defined_.insert(id);
      // The alternatives are collected in a local vector because parsing them can append to rules_
      // and move its elements; the rule is looked up by index afterwards.
      std::vector<Grammar::Alternative> alts;
      if (!alternatives(0, alts, error)) return false;
      g_.rules_[static_cast<size_t>(id)].alternatives = std::move(alts);
      skip(true);
    }
    // This check waits for the end of the text, so that a rule may refer to one defined further
    // down.
    for (size_t r = 0; r < g_.rules_.size(); ++r) {
      if (defined_.count(static_cast<int32_t>(r)) == 0 && !g_.rules_[r].name.empty() && g_.rules_[r].name[0] != '#') {
        return fail(error, "undefined rule '" + g_.rules_[r].name + "'");
      }
    }
    const auto root = ids_.find("root");
    if (root == ids_.end()) return fail(error, "the grammar has no root rule");
    g_.root_ = root->second;
    return left_recursion(error);
  }

 private:
  static bool fail(std::string& error, std::string text) {
    error = std::move(text);
    return false;
  }

  bool at_end() const { return i_ >= s_.size(); }

  // With `newlines` false the cursor stops at a line end, which is what ends a rule outside
  // parentheses. A comment is skipped up to its newline, and that newline is then treated like any
  // other.
  void skip(bool newlines) {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || ((c == '\n' || c == '\r') && newlines)) {
        ++i_;
      } else if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else {
        break;
      }
    }
  }

  // Returns an empty string and leaves the cursor in place when no name starts here; the callers
  // turn that into their own error.
  std::string read_name() {
    const size_t start = i_;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_' || s_[i_] == '-')) {
      ++i_;
    }
    return s_.substr(start, i_ - start);
  }

  // Gives the same id for the first mention and the definition. In "root ::= item", root gets 0
  // and item 1; a later "item ::=" finds 1 again and fills in its body.
  int32_t rule_id(const std::string& name) {
    const auto it = ids_.find(name);
    if (it != ids_.end()) return it->second;
    const auto id = static_cast<int32_t>(g_.rules_.size());
    g_.rules_.push_back({name, {}});
    ids_[name] = id;
    return id;
  }

  // Adds a rule for a group or a repetition. read_name() does not accept "#", so the generated
  // name cannot clash with one from the text. The rule counts as defined at once.
  int32_t anonymous(std::vector<Grammar::Alternative> alts) {
    const auto id = static_cast<int32_t>(g_.rules_.size());
    g_.rules_.push_back({"#" + std::to_string(id), std::move(alts)});
    defined_.insert(id);
    return id;
  }

  static Grammar::Element ref(int32_t rule) {
    Grammar::Element e;
    e.kind = Grammar::Element::kRule;
    e.rule = rule;
    return e;
  }

  // Needs i_ inside the text. A lead byte that fits none of the first three patterns is taken as
  // four bytes long, and the strict decoder then decides whether it is valid.
  bool code_point(uint32_t& cp, std::string& error) {
    const auto c = static_cast<unsigned char>(s_[i_]);
    const int n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    std::vector<uint32_t> one;
    if (i_ + n > s_.size() || !decode_utf8_strict(s_.substr(i_, static_cast<size_t>(n)), one) || one.size() != 1) {
      return fail(error, "invalid character at offset " + std::to_string(i_));
    }
    cp = one[0];
    i_ += static_cast<size_t>(n);
    return true;
  }

  bool hex(int digits, uint32_t& cp, std::string& error) {
    cp = 0;
    for (int k = 0; k < digits; ++k) {
      if (at_end() || !std::isxdigit(static_cast<unsigned char>(s_[i_]))) {
        return fail(error, "expected " + std::to_string(digits) + " hexadecimal digits at offset " + std::to_string(i_));
      }
      const char c = s_[i_++];
      // \x4A gives 4 · 16 + 10 = 74, the letter J. Eight digits just fill 32 bits, so the limit
      // can be checked after the loop without a wrapped value slipping past.
      cp = cp * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                                        : (std::tolower(c) - 'a' + 10));
    }
    if (cp > 0x10FFFF) return fail(error, "escape beyond U+10FFFF");
    return true;
  }

  // One possibly escaped character of a literal or class.
  bool character(uint32_t& cp, std::string& error) {
    if (at_end()) return fail(error, "unexpected end of the grammar");
    if (s_[i_] != '\\') return code_point(cp, error);
    ++i_;
    if (at_end()) return fail(error, "unexpected end of the grammar after a backslash");
    const char e = s_[i_++];
    switch (e) {
      case 'x': return hex(2, cp, error);
      case 'u': return hex(4, cp, error);
      case 'U': return hex(8, cp, error);
      case 'n': cp = '\n'; return true;
      case 'r': cp = '\r'; return true;
      case 't': cp = '\t'; return true;
      // Literals and classes share this list, so \- or \] is also accepted inside quotes.
      case '\\': case '"': case '/': case '[': case ']': case '-': case '^':
        cp = static_cast<unsigned char>(e);
        return true;
      default:
        // The cursor is already past the backslash and the letter, so i_ - 2 is the offset of the
        // backslash.
        return fail(error, std::string("unknown escape \\") + e + " at offset " + std::to_string(i_ - 2));
    }
  }

  bool number(int64_t& n, std::string& error) {
    if (at_end() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) {
      return fail(error, "expected a repetition count at offset " + std::to_string(i_));
    }
    n = 0;
    while (!at_end() && std::isdigit(static_cast<unsigned char>(s_[i_]))) {
      n = n * 10 + (s_[i_++] - '0');
      // Checked after each digit, so n stays below 41000 however long the number in the text is.
      if (n > kMaxRepeat) return fail(error, "a repetition count above " + std::to_string(kMaxRepeat));
    }
    return true;
  }

  // One primary: a literal (several elements), a class, a reference or a group.
  bool primary(int depth, std::vector<Grammar::Element>& unit, std::string& error) {
    // sequence() calls this with the cursor inside the text and `unit` empty. The literal "ab"
    // leaves two elements in it, the literal "" none, and any other primary one.
    const char c = s_[i_];
    if (c == '"') {
      ++i_;
      while (true) {
        if (at_end() || s_[i_] == '\n') return fail(error, "unterminated literal");
        if (s_[i_] == '"') break;
        uint32_t cp = 0;
        if (!character(cp, error)) return false;
        Grammar::Element e;
        e.ranges.push_back({cp, cp});
        unit.push_back(e);
      }
      ++i_;
      return true;
    }
    if (c == '[') {
      ++i_;
      Grammar::Element e;
      if (!at_end() && s_[i_] == '^') {
        e.negate = true;
        ++i_;
      }
      while (true) {
        if (at_end() || s_[i_] == '\n') return fail(error, "unterminated character class");
        if (s_[i_] == ']') break;
        uint32_t lo = 0, hi = 0;
        if (!character(lo, error)) return false;
        hi = lo;
        // A "-" makes a range only when something other than "]" follows: [a-z] is one range,
        // while [a-] matches "a" and "-".
        if (i_ + 1 < s_.size() && s_[i_] == '-' && s_[i_ + 1] != ']') {
          ++i_;
          if (!character(hi, error)) return false;
          if (hi < lo) return fail(error, "an empty character range at offset " + std::to_string(i_));
        }
        e.ranges.push_back({lo, hi});
      }
      ++i_;
      unit.push_back(e);
      return true;
    }
    if (c == '(') {
      ++i_;
      std::vector<Grammar::Alternative> alts;
      // The greater depth lets sequence() skip line ends, so a group may span several lines. The
      // group becomes a rule of its own, and the enclosing sequence sees one reference.
      if (!alternatives(depth + 1, alts, error)) return false;
      skip(true);
      if (at_end() || s_[i_] != ')') return fail(error, "expected ) at offset " + std::to_string(i_));
      ++i_;
      unit.push_back(ref(anonymous(std::move(alts))));
      return true;
    }
    const std::string name = read_name();
    if (name.empty()) return fail(error, std::string("unexpected '") + c + "' at offset " + std::to_string(i_));
    unit.push_back(ref(rule_id(name)));
    return true;
  }

  // e{m,n} (n < 0: unbounded) as a sequence.
  bool repeat(std::vector<Grammar::Element>& unit, int64_t m, int64_t n, std::string& error) {
    if (n >= 0 && n < m) return fail(error, "a repetition whose maximum is below its minimum");
    // Counts the elements the expansion may need, before any are built, and adds them up over the
    // whole grammar. A single element with {2,5} counts max(2, 5) + 1 = 6.
    size_ += static_cast<size_t>(std::max<int64_t>(m, n) + 1) * std::max<size_t>(unit.size(), 1);
    if (size_ > kMaxElements) return fail(error, "the grammar is too large (repetitions expand past 1000000 elements)");
    // A unit of several elements, or of none, is wrapped in a rule so that the repetition covers
    // it as a whole: "ab"* repeats both letters, not just the last.
    if (unit.size() != 1) unit = {ref(anonymous({unit}))};
    const Grammar::Element e = unit[0];
    // The m required copies stand in a row. {0} leaves the sequence empty, so the item vanishes.
    std::vector<Grammar::Element> seq(static_cast<size_t>(m), e);
    if (n < 0) {
      const auto star = static_cast<int32_t>(g_.rules_.size());
      // The rule is created empty because its body has to name its own id: star ::= e star |
      // nothing. If e itself can be empty, star is reachable at its own start and left_recursion()
      // refuses the grammar.
      anonymous({});
      g_.rules_[static_cast<size_t>(star)].alternatives = {{e, ref(star)}, {}};
      seq.push_back(ref(star));
    } else if (n > m) {
      // The optional copies are nested, not listed side by side. For {2,4} the inner rule is "e or
      // nothing", the outer "e inner or nothing", and the result is e e outer. A given number of
      // copies thus has one parse, which keeps the matcher's stack set small.
      int32_t opt = anonymous({{e}, {}});
      for (int64_t k = 1; k < n - m; ++k) opt = anonymous({{e, ref(opt)}, {}});
      seq.push_back(ref(opt));
    }
    unit = std::move(seq);
    return true;
  }

  bool sequence(int depth, Grammar::Alternative& out, std::string& error) {
    while (true) {
      skip(depth > 0);
      // The ending character is left for the caller. Stopping before any element gives an empty
      // alternative, which is legal. A stray ")" outside a group also ends the rule, and run()
      // then reports it as a missing rule name.
      if (at_end() || s_[i_] == '|' || s_[i_] == ')' || s_[i_] == '\n' || s_[i_] == '\r') return true;
      std::vector<Grammar::Element> unit;
      if (!primary(depth, unit, error)) return false;
      // An operator must touch its item, as spaces are not skipped here. Several may follow one
      // another, each applied to the result of the one before.
      while (!at_end() && (s_[i_] == '*' || s_[i_] == '+' || s_[i_] == '?' || s_[i_] == '{')) {
        const char op = s_[i_++];
        // The defaults are those of "*". {3} becomes m = n = 3, {3,} leaves n at -1 for unbounded,
        // and {3,5} sets both.
        int64_t m = 0, n = -1;
        if (op == '+') m = 1;
        if (op == '?') n = 1;
        if (op == '{') {
          skip(false);
          if (!number(m, error)) return false;
          skip(false);
          n = m;
          if (!at_end() && s_[i_] == ',') {
            ++i_;
            skip(false);
            n = -1;
            if (!at_end() && s_[i_] != '}' && !number(n, error)) return false;
            skip(false);
          }
          if (at_end() || s_[i_] != '}') return fail(error, "expected } at offset " + std::to_string(i_));
          ++i_;
        }
        if (!repeat(unit, m, n, error)) return false;
      }
      out.insert(out.end(), unit.begin(), unit.end());
    }
  }

  bool alternatives(int depth, std::vector<Grammar::Alternative>& alts, std::string& error) {
    while (true) {
      Grammar::Alternative a;
      if (!sequence(depth, a, error)) return false;
      alts.push_back(std::move(a));
      // A rule may go on with "|" on its next line.
      const size_t mark = i_;
      skip(true);
      if (!at_end() && s_[i_] == '|') {
        ++i_;
        continue;
      }
      // Without a "|" ahead the skipped line ends are given back, and the caller decides what may
      // follow.
      i_ = mark;
      return true;
    }
  }

  // Finds rules that can reach themselves before consuming a character. Matcher::expand() relies
  // on this check: on a rule such as "a ::= a" it would call itself without end.
  bool left_recursion(std::string& error) {
    const auto& rules = g_.rules_;
    // A rule is nullable when one of its alternatives consists of nullable references alone, the
    // empty alternative included. The passes repeat until nothing changes, since a rule can depend
    // on a later one; flags only go from 0 to 1, so this ends.
    std::vector<char> nullable(rules.size(), 0);
    for (bool changed = true; changed;) {
      changed = false;
      for (size_t r = 0; r < rules.size(); ++r) {
        if (nullable[r]) continue;
        for (const auto& alt : rules[r].alternatives) {
          bool all = true;
          for (const auto& e : alt) all = all && e.kind == Grammar::Element::kRule && nullable[static_cast<size_t>(e.rule)];
          if (all) {
            nullable[r] = 1;
            changed = true;
            break;
          }
        }
      }
    }
    std::vector<int> mark(rules.size(), 0);  // 0 new, 1 on the path, 2 done
    std::string bad;
    std::function<bool(size_t)> visit = [&](size_t r) {
      mark[r] = 1;
      for (const auto& alt : rules[r].alternatives) {
        for (const auto& e : alt) {
          if (e.kind != Grammar::Element::kRule) break;
          const auto q = static_cast<size_t>(e.rule);
          // Mark 1 means the rule is still on the current path, so meeting it again closes a
          // cycle.
          if (mark[q] == 1 || (mark[q] == 0 && !visit(q))) {
            if (bad.empty()) bad = rules[q].name;
            return false;
          }
          // What follows a reference can stand at the start only if that reference can be empty;
          // otherwise the rest of the alternative does not matter.
          if (!nullable[q]) break;
        }
      }
      mark[r] = 2;
      return true;
    };
    for (size_t r = 0; r < rules.size(); ++r) {
      if (mark[r] == 0 && !visit(r)) {
        // A generated name says nothing to the grammar's author, so the rule from which the walk
        // began is reported instead.
        if (!bad.empty() && bad[0] == '#') bad = rules[r].name;
        return fail(error, "rule '" + bad + "' is left-recursive");
      }
    }
    return true;
  }

  static constexpr int64_t kMaxRepeat = 4096;
  // The message in repeat() spells this number out, so both have to change together.
  static constexpr size_t kMaxElements = 1000000;
  size_t size_ = 0;
  const std::string& s_;
  Grammar& g_;
  size_t i_ = 0;
  std::map<std::string, int32_t> ids_;
  std::set<int32_t> defined_;
};

std::unique_ptr<Grammar> Grammar::parse(const std::string& text, std::string& error) {
  auto g = std::unique_ptr<Grammar>(new Grammar());
  GrammarParser p(text, *g);
  if (!p.run(error)) return nullptr;
  return g;
}

// The matcher keeps a pointer to the grammar, which must outlive it. It starts with one stack per
// root alternative; an empty alternative gives an empty stack, so the empty text is already
// complete.
Matcher::Matcher(const Grammar& g) : g_(&g) {
  const auto& root = g.rules()[static_cast<size_t>(g.root())];
  for (size_t a = 0; a < root.alternatives.size(); ++a) {
    Stack s;
    if (!root.alternatives[a].empty()) s.push_back({g.root(), static_cast<int32_t>(a), 0});
    expand(std::move(s), stacks_);
  }
  std::sort(stacks_.begin(), stacks_.end());
  stacks_.erase(std::unique(stacks_.begin(), stacks_.end()), stacks_.end());
}

const Grammar::Element& Matcher::at(const Pos& p) const {
  return g_->rules()[static_cast<size_t>(p.rule)].alternatives[static_cast<size_t>(p.alt)][static_cast<size_t>(p.idx)];
}

// Replaces a rule reference on top of the stack by that rule's alternatives until a character
// element is on top or the stack is empty. A stack lists the positions still to match, the next
// one last. After "a" in root ::= "a" b "c", the reference to b gives way to the "c" position with
// the start of b above it.
void Matcher::expand(Stack s, std::vector<Stack>& out) const {
  // A stack beyond either bound is dropped and the flag stays set from then on. It is mutable
  // because can_accept(), a const probe, can get here too.
  if (out.size() >= kMaxStacks || s.size() >= kMaxDepth) {
    overflow_ = true;
    return;
  }
  if (s.empty()) {
    out.push_back(std::move(s));
    return;
  }
  const Pos top = s.back();
  const Grammar::Element& e = at(top);
  if (e.kind == Grammar::Element::kChars) {
    out.push_back(std::move(s));
    return;
  }
  // The finished position goes before the next one is pushed, so a reference at the end of an
  // alternative leaves nothing behind. The rules repeat() makes for "*" and "+" therefore run at
  // constant depth.
  s.pop_back();
  const auto& alt = g_->rules()[static_cast<size_t>(top.rule)].alternatives[static_cast<size_t>(top.alt)];
  if (static_cast<size_t>(top.idx) + 1 < alt.size()) s.push_back({top.rule, top.alt, top.idx + 1});
  const auto& target = g_->rules()[static_cast<size_t>(e.rule)];
  for (size_t a = 0; a < target.alternatives.size(); ++a) {
    Stack next = s;
    if (!target.alternatives[a].empty()) next.push_back({e.rule, static_cast<int32_t>(a), 0});
    expand(std::move(next), out);
  }
}

std::vector<Matcher::Stack> Matcher::advance(const std::vector<Stack>& from, uint32_t cp) const {
  std::vector<Stack> out;
  for (const Stack& s : from) {
    // An empty stack is a finished parse and cannot take another character.
    if (s.empty()) continue;
    const Pos top = s.back();
    if (!at(top).matches(cp)) continue;
    Stack next(s.begin(), s.end() - 1);
    const auto& alt = g_->rules()[static_cast<size_t>(top.rule)].alternatives[static_cast<size_t>(top.alt)];
    if (static_cast<size_t>(top.idx) + 1 < alt.size()) next.push_back({top.rule, top.alt, top.idx + 1});
    expand(std::move(next), out);
  }
  // An ambiguous grammar can reach the same stack by several routes; without this step the copies
  // would multiply from one character to the next.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool Matcher::accept(uint32_t cp) {
  std::vector<Stack> next = advance(stacks_, cp);
  if (next.empty()) return false;
  stacks_ = std::move(next);
  return true;
}

// An empty text is refused here, whereas accept_text() takes it and changes nothing.
bool Matcher::can_accept(const std::string& utf8) const {
  std::vector<uint32_t> cps;
  if (!decode_utf8_strict(utf8, cps) || cps.empty()) return false;
  std::vector<Stack> cur = advance(stacks_, cps[0]);
  for (size_t k = 1; k < cps.size() && !cur.empty(); ++k) cur = advance(cur, cps[k]);
  return !cur.empty();
}

bool Matcher::accept_text(const std::string& utf8) {
  std::vector<uint32_t> cps;
  if (!decode_utf8_strict(utf8, cps)) return false;
  // The steps run on a copy, so a text that fails halfway leaves the matcher where it was.
  std::vector<Stack> cur = stacks_;
  for (uint32_t cp : cps) {
    cur = advance(cur, cp);
    if (cur.empty()) return false;
  }
  stacks_ = std::move(cur);
  return true;
}

// An empty stack can stand beside others that go on: after "4" under root ::= [0-9]+ the text is
// complete and another digit still fits.
bool Matcher::complete() const {
  return std::any_of(stacks_.begin(), stacks_.end(), [](const Stack& s) { return s.empty(); });
}

}  // namespace orvikembed
