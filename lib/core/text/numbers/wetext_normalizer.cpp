#include "core/text/numbers/wetext_normalizer.hpp"

#include <fst/fstlib.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include <fmt/core.h>

#include "common/text.hpp"

namespace brelvo::wetext {
namespace {

using fst::StdArc;
using fst::StdFst;
using fst::StdVectorFst;

Result<std::unique_ptr<StdFst>> read_grammar(const std::filesystem::path& path) {
  std::unique_ptr<StdFst> grammar(StdFst::Read(path.string()));
  if (!grammar) return err(fmt::format("cannot read grammar {}", path.string()));
  if (grammar->Properties(fst::kError, false) != 0) return err(fmt::format("grammar {} is damaged", path.string()));
  return grammar;
}

// The text as a linear byte acceptor, sorted for composition on its side.
StdVectorFst byte_acceptor(std::string_view s) {
  StdVectorFst out;
  StdArc::StateId state = out.AddState();
  out.SetStart(state);
  for (const char ch : s) {
    const auto label = static_cast<StdArc::Label>(static_cast<unsigned char>(ch));
    const StdArc::StateId next = out.AddState();
    out.AddArc(state, StdArc(label, label, StdArc::Weight::One(), next));
    state = next;
  }
  out.SetFinal(state, StdArc::Weight::One());
  fst::ArcSort(&out, fst::OLabelCompare<StdArc>());
  return out;
}

// The output bytes of the best path through `input` ∘ `grammar`.
Result<std::string> best_output(const StdVectorFst& input, const StdFst& grammar, std::string_view what,
                                std::string_view subject) {
  // The search visits the composed states more than once; a cache collected
  // while it runs would expand them again. The callers hand over short
  // stretches, so their states are kept for the one search.
  fst::ComposeFstOptions<StdArc> keep;
  keep.gc = false;
  const fst::ComposeFst<StdArc> composed(input, grammar, keep);
  StdVectorFst best;
  fst::ShortestPath(composed, &best);
  if (composed.Properties(fst::kError, false) != 0 || best.Properties(fst::kError, false) != 0) {
    return err(fmt::format("the {} could not be applied to \"{}\"", what, subject));
  }
  if (best.Start() == fst::kNoStateId) return err(fmt::format("the {} finds no reading of \"{}\"", what, subject));
  std::string out;
  StdArc::StateId state = best.Start();
  for (StdArc::StateId steps = 0; steps <= best.NumStates(); ++steps) {
    fst::ArcIterator<StdVectorFst> arcs(best, state);
    if (arcs.Done()) return out;
    const StdArc& arc = arcs.Value();
    if (arc.olabel < 0 || arc.olabel > 255) {
      return err(fmt::format("the {} writes label {}, which is not a byte", what, arc.olabel));
    }
    if (arc.olabel != 0) out.push_back(static_cast<char>(static_cast<unsigned char>(arc.olabel)));
    state = arc.nextstate;
  }
  return err(fmt::format("the {} gave a path that does not end", what));
}

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string_view language_folder(Language language) {
  switch (language) {
    case Language::kEnglish:
      return "en";
    case Language::kChinese:
      return "zh";
    case Language::kJapanese:
      return "ja";
  }
  return "zh";
}

Result<std::vector<Token>> parse_tokens(std::string_view s) {
  std::vector<Token> tokens;
  size_t i = 0;
  const auto skip = [&] {
    while (i < s.size() && is_blank(s[i])) ++i;
  };
  const auto fail = [&](std::string_view expected) {
    return err(fmt::format("malformed tagged text at byte {} (expected {}): {}", i, expected, s));
  };
  const auto name = [&] {
    const size_t begin = i;
    while (i < s.size() && is_name_byte(s[i])) ++i;
    return std::string(s.substr(begin, i - begin));
  };
  skip();
  while (i < s.size()) {
    Token token;
    token.name = name();
    if (token.name.empty()) return fail("a token name");
    skip();
    if (i >= s.size() || s[i] != '{') return fail("'{'");
    ++i;
    skip();
    while (i < s.size() && s[i] != '}') {
      std::string key = name();
      if (key.empty()) return fail("a member name");
      skip();
      if (i >= s.size() || s[i] != ':') return fail("':'");
      ++i;
      skip();
      if (i >= s.size() || s[i] != '"') return fail("'\"'");
      const size_t begin = ++i;
      while (i < s.size() && s[i] != '"') i += (s[i] == '\\' && i + 1 < s.size()) ? 2 : 1;
      if (i >= s.size()) return fail("a closing '\"'");
      token.members.emplace_back(std::move(key), std::string(s.substr(begin, i - begin)));
      ++i;
      skip();
    }
    if (i >= s.size()) return fail("'}'");
    ++i;
    tokens.push_back(std::move(token));
    skip();
  }
  return tokens;
}

void reorder_token(Token& token) {
  struct Order {
    std::string_view name;
    std::array<std::string_view, 3> keys;
  };
  static constexpr std::array<Order, 3> kOrders = {{
      {"date", {"year", "month", "day"}},
      {"fraction", {"sign", "numerator", "denominator"}},
      {"time", {"hour", "minute", "second"}},
  }};
  for (const Order& order : kOrders) {
    if (token.name != order.name) continue;
    const auto rank = [&](const std::string& key) {
      const auto* it = std::find(order.keys.begin(), order.keys.end(), key);
      return static_cast<size_t>(it - order.keys.begin());
    };
    std::stable_sort(token.members.begin(), token.members.end(),
                     [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
    return;
  }
}

std::string format_tokens(const std::vector<Token>& tokens) {
  std::string out;
  for (const Token& token : tokens) {
    if (!out.empty()) out += ' ';
    out += token.name;
    out += " {";
    for (const auto& [key, value] : token.members) out += fmt::format(" {}: \"{}\"", key, value);
    out += " }";
  }
  return out;
}

// The most readings one normaliser keeps for texts it may see again.
constexpr std::size_t kKeptReadings = 4096;

struct Normalizer::Impl {
  std::filesystem::path dir;
  std::unique_ptr<StdFst> tagger;
  std::unique_ptr<StdFst> verbalizer;
  // A transcript says the same short numbers again and again ("三", "两个",
  // "百分之五十"): each is read by the grammars once.
  std::unordered_map<std::string, std::string> readings;

  Status load() {
    if (tagger && verbalizer) return ok_status();
    BRELVO_TRY(auto t, read_grammar(dir / "tagger.fst"));
    BRELVO_TRY(auto v, read_grammar(dir / "verbalizer.fst"));
    tagger = std::move(t);
    verbalizer = std::move(v);
    return ok_status();
  }
};

Normalizer::Normalizer(std::filesystem::path fsts_dir, Language language) : impl_(std::make_unique<Impl>()) {
  impl_->dir = std::move(fsts_dir) / std::string(language_folder(language)) / "itn";
}
Normalizer::~Normalizer() = default;
Normalizer::Normalizer(Normalizer&&) noexcept = default;
Normalizer& Normalizer::operator=(Normalizer&&) noexcept = default;

Result<std::string> Normalizer::normalize(std::string_view input) {
  if (input.find('\0') != std::string_view::npos) return err("the text holds a NUL character");
  if (auto kept = impl_->readings.find(std::string(input)); kept != impl_->readings.end()) return kept->second;
  BRELVO_TRY(std::string written, read_with_grammars(input));
  if (impl_->readings.size() < kKeptReadings) impl_->readings.emplace(std::string(input), written);
  return written;
}

Result<std::string> Normalizer::read_with_grammars(std::string_view input) {
  BRELVO_CHECK(impl_->load());
  BRELVO_TRY(const std::string tagged, best_output(byte_acceptor(input), *impl_->tagger, "tagger", input));
  BRELVO_TRY(std::vector<Token> tokens, parse_tokens(tagged));
  for (Token& token : tokens) reorder_token(token);
  const std::string ordered = format_tokens(tokens);
  BRELVO_TRY(const std::string written, best_output(byte_acceptor(ordered), *impl_->verbalizer, "verbalizer", ordered));
  return std::string(text::trim(written));
}

}  // namespace brelvo::wetext
