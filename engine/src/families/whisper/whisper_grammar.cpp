// Grammar-constrained decoding: per-decoder parse stacks over the caller's
// rules, advanced over token texts code point by code point, and the filter
// that names the tokens no stack can accept. A grammar is checked before a
// run, so that the stack operations below only meet well-formed rules.
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "families/whisper/whisper_impl.h"

namespace orvikasr {

namespace whisper_detail {
namespace {

[[noreturn]] void grammar_assert(int line, const char* what) {
  std::fprintf(stderr, "ORVIKASR_ASSERT: %s:%d: %s\n", "src/orvikasr/whisper_grammar.cpp", line, what);
  std::abort();
}

// An ElemRef is a pair of indices and not a pointer, so stacks stay valid when the rules they
// refer to are copied or moved along with them.
const whisper_grammar_element& at(const std::vector<GrammarRule>& rules, ElemRef r) { return rules[r.rule][r.index]; }

// An alternative ends at either marker. Stacks never hold a reference to one: the code drops such
// a position instead of pushing it, which lets the caller's frame surface as the new top.
bool is_end_of_sequence(const whisper_grammar_element& e) {
  return e.type == ORVIKASR_GRETYPE_RULE_END || e.type == ORVIKASR_GRETYPE_NEXT_ALT;
}

bool is_char_set(const whisper_grammar_element& e) {
  return e.type == ORVIKASR_GRETYPE_CHAR || e.type == ORVIKASR_GRETYPE_CHAR_NOT;
}

// Whether the set at `pos` accepts c; `after` receives the element after it.
bool match_char(const std::vector<GrammarRule>& rules, ElemRef pos, uint32_t c, ElemRef* after) {
  const GrammarRule& rule = rules[pos.rule];
  const bool positive = rule[pos.index].type == ORVIKASR_GRETYPE_CHAR;
  bool found = false;
  uint32_t i = pos.index;
  do {
    // Reading i + 1 stays in bounds because a checked rule closes with RULE_END. The loop doesn't
    // stop at the first hit, since i has to reach the end of the set for `after`. For a-z plus an
    // extra underscore, i goes 0, 2, 3.
    if (rule[i + 1].type == ORVIKASR_GRETYPE_CHAR_RANGE_UPPER) {
      found = found || (rule[i].value <= c && c <= rule[i + 1].value);
      i += 2;
    } else {
      found = found || rule[i].value == c;
      i += 1;
    }
  } while (rule[i].type == ORVIKASR_GRETYPE_CHAR_EXTRA);
  if (after != nullptr) *after = {pos.rule, i};
  // One comparison serves both kinds: a plain set accepts when a member was found, a negated one
  // when none was.
  return found == positive;
}

// Tests a character whose last bytes have not arrived by comparing the set with the range of code
// points it could still become. A plain set accepts on any overlap, a negated set only when no
// member touches the range.
bool match_partial(const std::vector<GrammarRule>& rules, ElemRef pos, PartialUtf8 partial) {
  const GrammarRule& rule = rules[pos.rule];
  const bool positive = rule[pos.index].type == ORVIKASR_GRETYPE_CHAR;
  const uint32_t v = partial.value;
  const int r = partial.bytes_pending;
  if (r == 1 && v <= 1) return false;  // an overlong two-byte form
  // Each missing byte adds six bits, so low fills them with zeros and high with ones. After the
  // bytes E2 82 the value is 0x82 with one byte pending, giving 0x2080 to 0x20BF.
  uint32_t low = v << (6 * r);
  const uint32_t high = low | ((1u << (6 * r)) - 1);
  // With only zero bits so far, the smallest values would be overlong forms, so the range starts
  // at the first code point that needs three bytes (0x800) or four (0x10000).
  if (low == 0) {
    if (r == 2) low = 1u << 11;
    if (r == 3) low = 1u << 16;
  }
  uint32_t i = pos.index;
  do {
    if (rule[i + 1].type == ORVIKASR_GRETYPE_CHAR_RANGE_UPPER) {
      if (rule[i].value <= high && low <= rule[i + 1].value) return positive;
      i += 2;
    } else {
      if (low <= rule[i].value && rule[i].value <= high) return positive;
      i += 1;
    }
  } while (rule[i].type == ORVIKASR_GRETYPE_CHAR_EXTRA);
  return !positive;
}

// The stack without its top, continued after the set at the top.
GrammarStack after_set(const std::vector<GrammarRule>& rules, const GrammarStack& stack, ElemRef next) {
  // The stack must not be empty here; callers handle that case first.
  GrammarStack s(stack.begin(), stack.end() - 1);
  if (!is_end_of_sequence(at(rules, next))) s.push_back(next);
  return s;
}

// Returns the candidates this one stack can't accept. It consumes one code point per candidate,
// then recurses through grammar_filter_options with the survivors and the stacks that follow the
// set.
std::vector<GrammarOption> filter_on_stack(const std::vector<GrammarRule>& rules, const GrammarStack& stack,
                                           const std::vector<GrammarOption>& candidates) {
  std::vector<GrammarOption> rejects;
  // An empty stack is a finished parse, so it accepts only a candidate with no code points left
  // and no character in progress.
  if (stack.empty()) {
    for (const auto& c : candidates) {
      if (*c.code_points != 0 || c.pending_utf8.bytes_pending != 0) rejects.push_back(c);
    }
    return rejects;
  }
  const ElemRef pos = stack.back();
  const bool set = is_char_set(at(rules, pos));
  std::vector<GrammarOption> next;
  ElemRef after{};
  for (const auto& c : candidates) {
    if (*c.code_points == 0) {
      if (c.pending_utf8.bytes_pending == 0) continue;
      if (!set) grammar_assert(__LINE__, "is_positive_char || pos->type == ORVIKASR_GRETYPE_CHAR_NOT");
      // A negative count is the mark utf8_step_decode leaves on malformed text, and such a
      // candidate is rejected here.
      if (c.pending_utf8.bytes_pending < 0 || !match_partial(rules, pos, c.pending_utf8)) rejects.push_back(c);
      continue;
    }
    if (!set) grammar_assert(__LINE__, "is_positive_char || pos->type == ORVIKASR_GRETYPE_CHAR_NOT");
    if (match_char(rules, pos, *c.code_points, &after)) {
      GrammarOption moved = c;
      // The pointer moves only past a nonzero code point, so it can't run beyond the closing zero.
      moved.code_points++;
      next.push_back(moved);
    } else {
      rejects.push_back(c);
    }
  }
  if (next.empty()) return rejects;
  // Where the set ends does not depend on the character tested, so 0 will do and the result is
  // ignored.
  match_char(rules, pos, 0, &after);
  std::vector<GrammarStack> stacks;
  grammar_expand_stack(rules, after_set(rules, stack, after), stacks);
  for (GrammarOption r : grammar_filter_options(rules, stacks, next)) {
    // Undoes the step taken above, so that the next stack tried by the caller tests the candidate
    // from the same code point.
    r.code_points--;
    rejects.push_back(r);
  }
  return rejects;
}

}  // namespace

// Decodes text that may begin or end inside a character. `partial` holds what the previous text
// left over, and the returned pair holds the new leftover. E2 82 yields no code point and {0x82,
// 1}; a following AC then completes 0x20AC.
std::pair<std::vector<uint32_t>, PartialUtf8> utf8_step_decode(const std::string& text, PartialUtf8 partial) {
  // Indexed by the top four bits of the lead byte. Zero marks continuation bytes, which can't
  // start a character.
  static const int kLength[16] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4};
  std::vector<uint32_t> out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* endp = p + text.size();
  uint32_t value = partial.value;
  int n_remain = partial.bytes_pending;
  while (p < endp && n_remain > 0) {
    // A pending character must go on with a continuation byte. Otherwise the result is just the
    // terminator, with -1 as the pending count.
    if ((*p >> 6) != 2) return {{0}, {0, -1}};
    value = (value << 6) | (*p & 0x3Fu);
    ++p;
    --n_remain;
  }
  if (partial.bytes_pending > 0 && n_remain == 0) out.push_back(value);
  while (p < endp) {
    const int len = kLength[*p >> 4];
    if (len == 0) return {{0}, {0, -1}};
    // The mask is one bit wider than the payload for multi-byte leads, but that extra bit is the
    // zero closing the length prefix.
    value = *p & ((1u << (8 - len)) - 1);
    ++p;
    n_remain = len - 1;
    while (p < endp && n_remain > 0) {
      value = (value << 6) | (*p & 0x3Fu);
      ++p;
      --n_remain;
    }
    if (n_remain == 0) out.push_back(value);
  }
  // The closing zero lets the filter walk the code points by pointer without a length.
  out.push_back(0);
  return {out, {value, n_remain}};
}

// Replaces a rule call at the top by each alternative of the called rule, recursing until the top
// is a character set or the stack is empty. Results are appended to new_stacks. The recursion ends
// only because grammar_check refuses left recursion.
void grammar_expand_stack(const std::vector<GrammarRule>& rules, const GrammarStack& stack,
                          std::vector<GrammarStack>& new_stacks) {
  if (stack.empty()) {
    new_stacks.push_back(stack);
    return;
  }
  const ElemRef pos = stack.back();
  const whisper_grammar_element& e = at(rules, pos);
  if (is_char_set(e)) {
    new_stacks.push_back(stack);
    return;
  }
  if (e.type != ORVIKASR_GRETYPE_RULE_CALL) grammar_assert(__LINE__, "false");
  const uint32_t callee = e.value;
  const GrammarRule& rule = rules[callee];
  uint32_t alt = 0;
  for (;;) {
    GrammarStack s(stack.begin(), stack.end() - 1);
    const ElemRef next{pos.rule, pos.index + 1};
    // The caller's continuation goes beneath the callee. If rule 0 is a call to rule 1 and then b,
    // and rule 1 is x or y, the stack {0,0} becomes {0,1} {1,0} and {0,1} {1,2}.
    if (!is_end_of_sequence(at(rules, next))) s.push_back(next);
    if (!is_end_of_sequence(rule[alt])) s.push_back({callee, alt});
    grammar_expand_stack(rules, s, new_stacks);
    while (!is_end_of_sequence(rule[alt])) ++alt;
    if (rule[alt].type != ORVIKASR_GRETYPE_NEXT_ALT) break;
    ++alt;
  }
}

std::vector<GrammarOption> grammar_filter_options(const std::vector<GrammarRule>& rules,
                                                  const std::vector<GrammarStack>& stacks,
                                                  const std::vector<GrammarOption>& candidates) {
  // Without stacks nothing is rejected, so a state built from no rules leaves the candidates
  // unfiltered.
  if (candidates.empty() || stacks.empty()) return {};
  std::vector<GrammarOption> rejects = filter_on_stack(rules, stacks.front(), candidates);
  // A candidate is rejected only if every stack refuses it, so each stack sees just what the
  // earlier ones rejected.
  for (size_t i = 1; i < stacks.size() && !rejects.empty(); ++i) rejects = filter_on_stack(rules, stacks[i], rejects);
  return rejects;
}

// Returns a message for the first problem found. The rules are copied first, so the later passes
// work on vectors of known length.
std::string grammar_check(const whisper_grammar_element* const* rules, size_t n_rules, size_t start_rule) {
  if (rules == nullptr || n_rules == 0) return "";
  if (start_rule >= n_rules) return "the start rule " + std::to_string(start_rule) + " is out of range";
  constexpr size_t kMaxElements = 1u << 20;
  std::vector<GrammarRule> copy(n_rules);
  for (size_t r = 0; r < n_rules; ++r) {
    if (rules[r] == nullptr) return "rule " + std::to_string(r) + " is missing";
    for (size_t i = 0;; ++i) {
      // Bounds the read when a rule lacks its RULE_END marker.
      if (i >= kMaxElements) return "rule " + std::to_string(r) + " has no end";
      const whisper_grammar_element e = rules[r][i];
      if (e.type > ORVIKASR_GRETYPE_CHAR_EXTRA) return "rule " + std::to_string(r) + " has an unknown element";
      copy[r].push_back(e);
      if (e.type == ORVIKASR_GRETYPE_RULE_END) break;
    }
  }
  // Element order inside each rule; which rules can match nothing; which
  // rules each rule calls before it has read a character.
  for (size_t r = 0; r < n_rules; ++r) {
    const GrammarRule& rule = copy[r];
    for (size_t i = 0; i < rule.size(); ++i) {
      const whisper_grammar_element& e = rule[i];
      // The start of a rule counts as following a NEXT_ALT, so a range end or an extra member is
      // refused there just as at the start of any later alternative.
      const uint32_t prev = i > 0 ? rule[i - 1].type : static_cast<uint32_t>(ORVIKASR_GRETYPE_NEXT_ALT);
      const uint32_t prev2 = i > 1 ? rule[i - 2].type : static_cast<uint32_t>(ORVIKASR_GRETYPE_NEXT_ALT);
      const bool after_member =
          prev == ORVIKASR_GRETYPE_CHAR || prev == ORVIKASR_GRETYPE_CHAR_NOT || prev == ORVIKASR_GRETYPE_CHAR_EXTRA;
      if (e.type == ORVIKASR_GRETYPE_CHAR_RANGE_UPPER && !after_member) {
        return "rule " + std::to_string(r) + " has a range without a start";
      }
      if (e.type == ORVIKASR_GRETYPE_CHAR_EXTRA && !(after_member || (prev == ORVIKASR_GRETYPE_CHAR_RANGE_UPPER &&
                                                                      prev2 != ORVIKASR_GRETYPE_CHAR_RANGE_UPPER))) {
        return "rule " + std::to_string(r) + " continues a character set it has not started";
      }
      // grammar_expand_stack indexes the rules by this value without a check of its own.
      if (e.type == ORVIKASR_GRETYPE_RULE_CALL && e.value >= n_rules) {
        return "rule " + std::to_string(r) + " calls rule " + std::to_string(e.value) + ", which does not exist";
      }
    }
  }
  std::vector<bool> nullable(n_rules, false);
  // Repeats until a pass changes nothing, because a rule may call one with a higher number. If
  // rule 0 only calls rule 1 and rule 1 is empty, the first pass marks rule 1, the second rule 0,
  // and the third ends the loop.
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t r = 0; r < n_rules; ++r) {
      if (nullable[r]) continue;
      bool alt_empty = true;
      for (const auto& e : copy[r]) {
        if (is_end_of_sequence(e)) {
          if (alt_empty) {
            nullable[r] = changed = true;
            break;
          }
          alt_empty = true;
          continue;
        }
        if (is_char_set(e) || (e.type == ORVIKASR_GRETYPE_RULE_CALL && !nullable[e.value])) alt_empty = false;
      }
    }
  }
  std::vector<std::vector<uint32_t>> leftmost(n_rules);
  for (size_t r = 0; r < n_rules; ++r) {
    bool open = true;  // nothing read yet in this alternative
    for (const auto& e : copy[r]) {
      if (is_end_of_sequence(e)) {
        open = true;
        continue;
      }
      if (!open) continue;
      if (e.type == ORVIKASR_GRETYPE_RULE_CALL) {
        leftmost[r].push_back(e.value);
        // A callee that can match nothing leaves the next element leftmost too, so the calls after
        // it are also recorded.
        if (!nullable[e.value]) open = false;
      } else if (is_char_set(e)) {
        open = false;
      }
    }
  }
  std::vector<int> mark(n_rules, 0);  // 0 new, 1 on the path, 2 done
  std::string cycle;
  std::function<bool(uint32_t)> visit = [&](uint32_t r) {
    mark[r] = 1;
    for (uint32_t c : leftmost[r]) {
      // Meeting a rule that is still on the path means it can reach itself without reading a
      // character, which would make grammar_expand_stack recurse without end.
      if (mark[c] == 1) {
        cycle = "rule " + std::to_string(c) + " is left-recursive";
        return false;
      }
      if (mark[c] == 0 && !visit(c)) return false;
    }
    mark[r] = 2;
    return true;
  };
  for (uint32_t r = 0; r < n_rules; ++r) {
    if (mark[r] == 0 && !visit(r)) return cycle;
  }
  return "";
}

// Expects rules that passed grammar_check: neither start_rule nor the search for RULE_END is
// bounded here. The state gets its own copy of the rules.
GrammarState grammar_init(const whisper_grammar_element* const* rules, size_t n_rules, size_t start_rule) {
  GrammarState g;
  if (rules == nullptr || n_rules == 0) return g;
  g.rules.resize(n_rules);
  for (size_t r = 0; r < n_rules; ++r) {
    for (size_t i = 0;; ++i) {
      g.rules[r].push_back(rules[r][i]);
      if (rules[r][i].type == ORVIKASR_GRETYPE_RULE_END) break;
    }
  }
  const GrammarRule& start = g.rules[start_rule];
  uint32_t alt = 0;
  for (;;) {
    GrammarStack s;
    // An empty alternative of the start rule yields an empty stack, so the grammar counts as
    // complete from the beginning.
    if (!is_end_of_sequence(start[alt])) s.push_back({static_cast<uint32_t>(start_rule), alt});
    grammar_expand_stack(g.rules, s, g.stacks);
    while (!is_end_of_sequence(start[alt])) ++alt;
    if (start[alt].type != ORVIKASR_GRETYPE_NEXT_ALT) break;
    ++alt;
  }
  return g;
}

void grammar_accept_text(GrammarState& g, const std::string& text) {
  // Texts with this prefix leave the stacks and any pending character untouched.
  if (text.rfind("[_", 0) == 0) return;
  auto decoded = utf8_step_decode(text, g.pending_utf8);
  // The bound leaves out the closing zero. Malformed text decodes to that zero alone, so it leaves
  // the stacks as they were.
  for (size_t k = 0; k + 1 < decoded.first.size(); ++k) {
    const uint32_t c = decoded.first[k];
    std::vector<GrammarStack> next;
    for (const GrammarStack& st : g.stacks) {
      // A finished parse can't take another character, so its stack is dropped.
      if (st.empty()) continue;
      if (!is_char_set(at(g.rules, st.back()))) {
        grammar_assert(__LINE__, "is_positive_char || pos->type == ORVIKASR_GRETYPE_CHAR_NOT");
      }
      ElemRef after{};
      if (match_char(g.rules, st.back(), c, &after)) grammar_expand_stack(g.rules, after_set(g.rules, st, after), next);
    }
    g.stacks = std::move(next);
  }
  // Kept for the next token, since one character's bytes may be split between two.
  g.pending_utf8 = decoded.second;
}

}  // namespace whisper_detail

}  // namespace orvikasr
