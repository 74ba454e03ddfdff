#include "core/text/numbers/wetext_normalizer.hpp"

#include <fst/fstlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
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

std::string not_a_byte(std::string_view what, int label) {
  return fmt::format("the {} writes label {}, which is not a byte", what, label);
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

// The output bytes of the best path through `input` ∘ `grammar`, by OpenFst's
// composition and shortest-path search; `steps` grows by the composed states.
Result<std::string> composed_best_output(const StdVectorFst& input, const StdFst& grammar, std::string_view what,
                                         std::string_view subject, std::size_t& steps) {
  // The search visits the composed states more than once; a cache collected
  // while it runs would expand them again. The callers hand over short
  // stretches, so their states are kept for the one search.
  fst::ComposeFstOptions<StdArc> keep;
  keep.gc = false;
  const fst::ComposeFst<StdArc> composed(input, grammar, keep);
  StdVectorFst best;
  fst::ShortestPath(composed, &best);
  steps += static_cast<std::size_t>(fst::CountStates(composed));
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
    if (arc.olabel < 0 || arc.olabel > 255) return err(not_a_byte(what, arc.olabel));
    if (arc.olabel != 0) out.push_back(static_cast<char>(static_cast<unsigned char>(arc.olabel)));
    state = arc.nextstate;
  }
  return err(fmt::format("the {} gave a path that does not end", what));
}

constexpr float kNever = std::numeric_limits<float>::infinity();

// A grammar over byte labels laid out for the one-pass search: the arcs of
// each state in their order, and for each state the bytes it can read once
// it has followed any arcs that read nothing, and whether such arcs lead it
// to an end. A position's state that can neither read the next byte nor end
// the text there lies on no complete path and is never visited.
class ByteGrammar {
 public:
  explicit ByteGrammar(const StdFst& fst) {
    start_ = fst.Start();
    std::vector<StdArc::StateId> seen;
    for (fst::StateIterator<StdFst> states(fst); !states.Done(); states.Next()) seen.push_back(states.Value());
    const std::size_t n = seen.empty() ? 0 : static_cast<std::size_t>(*std::max_element(seen.begin(), seen.end())) + 1;
    begin_.assign(n + 1, 0);
    final_.assign(n, kNever);
    std::vector<std::vector<Arc>> by_state(n);
    for (const StdArc::StateId q : seen) {
      final_[q] = fst.Final(q).Value();
      for (fst::ArcIterator<StdFst> arcs(fst, q); !arcs.Done(); arcs.Next()) {
        const StdArc& a = arcs.Value();
        if (a.ilabel < 0 || a.ilabel > 255) return;  // not a byte grammar: left to the composition
        if (a.nextstate < 0 || static_cast<std::size_t>(a.nextstate) >= n) return;
        if (!by_state[q].empty() && by_state[q].back().ilabel > a.ilabel) return;  // unsorted: the same
        by_state[q].push_back(Arc{a.ilabel, a.olabel, a.weight.Value(), static_cast<std::uint32_t>(a.nextstate)});
      }
    }
    for (std::size_t q = 0; q < n; ++q) {
      begin_[q + 1] = begin_[q] + static_cast<std::uint32_t>(by_state[q].size());
      arcs_.insert(arcs_.end(), by_state[q].begin(), by_state[q].end());
    }
    if (start_ < 0 || static_cast<std::size_t>(start_) >= n) return;
    // The arcs that read nothing, in an order where each state comes after
    // every state they lead to; a cycle among them leaves some unordered.
    std::vector<std::uint32_t> pending(n, 0);
    std::vector<std::vector<std::uint32_t>> into(n);
    for (std::size_t q = 0; q < n; ++q) {
      for (std::uint32_t a = begin_[q]; a < begin_[q + 1] && arcs_[a].ilabel == 0; ++a) {
        ++pending[q];
        into[arcs_[a].next].push_back(static_cast<std::uint32_t>(q));
      }
    }
    std::vector<std::uint32_t> order;
    for (std::size_t q = 0; q < n; ++q) {
      if (pending[q] == 0) order.push_back(static_cast<std::uint32_t>(q));
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
      for (const std::uint32_t from : into[order[i]]) {
        if (--pending[from] == 0) order.push_back(from);
      }
    }
    if (order.size() != n) return;
    reads_.assign(n, {});
    ends_.assign(n, 0);
    for (const std::uint32_t q : order) {
      ends_[q] = final_[q] != kNever ? 1 : 0;
      for (std::uint32_t a = begin_[q]; a < begin_[q + 1]; ++a) {
        const Arc& arc = arcs_[a];
        if (arc.ilabel == 0) {
          for (std::size_t w = 0; w < 4; ++w) reads_[q][w] |= reads_[arc.next][w];
          ends_[q] |= ends_[arc.next];
        } else {
          reads_[q][static_cast<std::size_t>(arc.ilabel) / 64] |= std::uint64_t{1} << (arc.ilabel % 64);
        }
      }
    }
    // A state with one arc in, one arc out that reads nothing, and no end is
    // a link of a chain (most are the letters a token name writes): each
    // arc records how many such links follow it, so that a search takes the
    // chain in one step.
    std::vector<std::uint32_t> arcs_in(n, 0);
    for (const Arc& arc : arcs_) ++arcs_in[arc.next];
    std::vector<std::uint8_t> link(n, 0);
    for (std::size_t q = 0; q < n; ++q) {
      link[q] = begin_[q + 1] == begin_[q] + 1 && arcs_[begin_[q]].ilabel == 0 && final_[q] == kNever &&
                        arcs_in[q] == 1 && static_cast<StdArc::StateId>(q) != start_
                    ? 1
                    : 0;
    }
    links_.assign(arcs_.size(), 0);
    chain_end_.assign(arcs_.size(), 0);
    for (std::size_t a = 0; a < arcs_.size(); ++a) {
      std::uint32_t q = arcs_[a].next;
      std::uint32_t count = 0;
      while (link[q] != 0) {
        q = arcs_[begin_[q]].next;
        ++count;
      }
      links_[a] = count;
      chain_end_[a] = q;
    }
    slot_.assign(2 * n, 0);
    key_.assign(2 * n, 0);
    usable_ = true;
  }

  bool usable() const { return usable_; }

  // The output bytes of the best path reading `input`; `steps` grows by the
  // search states visited (each with its arcs).
  Result<std::string> best_output(std::string_view input, std::string_view what, std::string_view subject,
                                  std::size_t& steps) {
    const std::size_t n = input.size();
    const std::size_t states = final_.size();
    const auto byte_at = [&](std::size_t p) { return static_cast<unsigned>(static_cast<unsigned char>(input[p])); };
    const auto useful = [&](std::uint32_t q, std::size_t p) {
      if (p == n) return ends_[q] != 0;
      const unsigned b = byte_at(p);
      return ((reads_[q][b / 64] >> (b % 64)) & 1) != 0;
    };
    nodes_.clear();
    edges_.clear();
    const std::uint64_t base = layer_serial_;
    layer_serial_ += n + 2;
    // The node of state q at position p, made on first sight.
    const auto node_at = [&](std::uint32_t q, std::size_t p, std::vector<std::uint32_t>& layer) {
      const std::size_t at = (p & 1) * states + q;
      if (key_[at] == base + p + 1) return slot_[at];
      key_[at] = base + p + 1;
      slot_[at] = static_cast<std::uint32_t>(nodes_.size());
      nodes_.push_back(Node{q, static_cast<std::uint32_t>(p), 0, 0});
      layer.push_back(slot_[at]);
      return slot_[at];
    };
    const auto start = static_cast<std::uint32_t>(start_);
    if (!useful(start, 0)) return err(fmt::format("the {} finds no reading of \"{}\"", what, subject));
    std::vector<std::uint32_t>& layer = layer_;
    std::vector<std::uint32_t>& next = next_;
    layer.clear();
    next.clear();
    node_at(start, 0, layer);
    for (std::size_t p = 0; p <= n; ++p) {
      for (std::size_t i = 0; i < layer.size(); ++i) {
        const std::uint32_t u = layer[i];
        const std::uint32_t q = nodes_[u].state;
        nodes_[u].edges_begin = static_cast<std::uint32_t>(edges_.size());
        // The arcs as the composition lists them: those reading nothing,
        // then those reading this position's byte, each in the grammar's order.
        std::uint32_t a = begin_[q];
        const std::uint32_t end = begin_[q + 1];
        for (; a < end && arcs_[a].ilabel == 0; ++a) {
          if (!useful(chain_end_[a], p)) continue;
          const std::uint32_t v = node_at(chain_end_[a], p, layer);
          edges_.push_back(Edge{u, v, a});
        }
        if (p < n) {
          const int b = static_cast<int>(byte_at(p));
          a = static_cast<std::uint32_t>(
              std::lower_bound(arcs_.begin() + a, arcs_.begin() + end, b,
                               [](const Arc& arc, int label) { return arc.ilabel < label; }) -
              arcs_.begin());
          for (; a < end && arcs_[a].ilabel == b; ++a) {
            if (!useful(chain_end_[a], p + 1)) continue;
            const std::uint32_t v = node_at(chain_end_[a], p + 1, next);
            edges_.push_back(Edge{u, v, a});
          }
        }
        nodes_[u].edges_end = static_cast<std::uint32_t>(edges_.size());
      }
      steps += layer.size();
      layer.swap(next);
      next.clear();
    }
    // Depth first from the start, arcs in order: the reverse of the order in
    // which nodes finish is the topological order the shortest-path search
    // takes them in. A node lives when it ends the text or leads to one that
    // does; only living nodes take part. The links of a chain finish right
    // after the node the chain leads to has (or at once, when it had): a
    // record of the chain in the finishing order stands for them, and the
    // chain's end is reached through it at their turn.
    const std::size_t count = nodes_.size();
    std::vector<std::uint8_t>& mark = mark_;  // 0 unseen, 1 open, 2 finished and dead, 3 finished and living
    std::vector<std::uint32_t>& finished = finished_;  // nodes, and chains as kChain | edge
    std::vector<std::pair<std::uint32_t, std::uint32_t>>& stack = stack_;
    mark.assign(count, 0);
    finished.clear();
    stack.assign(1, {0, nodes_[0].edges_begin});
    mark[0] = 1;
    while (!stack.empty()) {
      const auto [u, e] = stack.back();
      if ((u & kChain) != 0) {  // the chain of edge e, its end now finished
        if (mark[edges_[e].to] == 3) finished.push_back(kChain | e);
        stack.pop_back();
        continue;
      }
      if (e < nodes_[u].edges_end) {
        stack.back().second = e + 1;
        const Edge& edge = edges_[e];
        const bool chain = links_[edge.arc] != 0;
        if (mark[edge.to] == 0) {
          if (chain) stack.emplace_back(kChain, e);
          mark[edge.to] = 1;
          stack.emplace_back(edge.to, nodes_[edge.to].edges_begin);
        } else if (chain && mark[edge.to] == 3) {
          finished.push_back(kChain | e);
        }
        continue;
      }
      const Node& node = nodes_[u];
      bool lives = node.position == n && final_[node.state] != kNever;
      for (std::uint32_t k = node.edges_begin; k < node.edges_end && !lives; ++k) lives = mark[edges_[k].to] == 3;
      mark[u] = lives ? 3 : 2;
      if (lives) finished.push_back(u);
      stack.pop_back();
    }
    std::vector<float>& distance = distance_;
    std::vector<std::uint32_t>& parent_edge = parent_edge_;
    distance.assign(count, kNever);
    parent_edge.assign(count, kNone);
    distance[0] = 0;
    float best = kNever;
    std::uint32_t best_node = kNone;
    const auto relax = [&](std::uint32_t k, float through) {
      const std::uint32_t v = edges_[k].to;
      if (through < distance[v]) {
        distance[v] = through;
        parent_edge[v] = k;
      }
    };
    for (auto it = finished.rbegin(); it != finished.rend(); ++it) {
      if ((*it & kChain) != 0) {
        const std::uint32_t k = *it & ~kChain;
        float d = distance[edges_[k].from];
        if (d == kNever) continue;
        for_each_arc(edges_[k].arc, [&](const Arc& arc) { d = d + arc.weight; });
        relax(k, d);
        continue;
      }
      const std::uint32_t u = *it;
      const float d = distance[u];
      if (d == kNever) continue;
      const Node& node = nodes_[u];
      if (node.position == n && final_[node.state] != kNever && d + final_[node.state] < best) {
        best = d + final_[node.state];
        best_node = u;
      }
      for (std::uint32_t k = node.edges_begin; k < node.edges_end; ++k) {
        const Edge& edge = edges_[k];
        if (mark[edge.to] == 3 && links_[edge.arc] == 0) relax(k, d + arcs_[edge.arc].weight);
      }
    }
    if (best_node == kNone) return err(fmt::format("the {} finds no reading of \"{}\"", what, subject));
    std::vector<std::uint32_t> path;
    for (std::uint32_t v = best_node; v != 0; v = edges_[parent_edge[v]].from) path.push_back(parent_edge[v]);
    std::string out;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      std::optional<int> bad;
      for_each_arc(edges_[*it].arc, [&](const Arc& arc) {
        if (bad) return;
        if (arc.olabel < 0 || arc.olabel > 255) {
          bad = arc.olabel;
        } else if (arc.olabel != 0) {
          out.push_back(static_cast<char>(static_cast<unsigned char>(arc.olabel)));
        }
      });
      if (bad) return err(not_a_byte(what, *bad));
    }
    return out;
  }

 private:
  struct Arc {
    int ilabel;
    int olabel;
    float weight;
    std::uint32_t next;
  };
  struct Node {
    std::uint32_t state;
    std::uint32_t position;
    std::uint32_t edges_begin;
    std::uint32_t edges_end;
  };
  struct Edge {
    std::uint32_t from;
    std::uint32_t to;
    std::uint32_t arc;
  };
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::uint32_t kChain = std::uint32_t{1} << 31;

  // Arc a and the links of the chain after it, in order.
  template <class F>
  void for_each_arc(std::uint32_t a, F&& f) const {
    f(arcs_[a]);
    std::uint32_t q = arcs_[a].next;
    for (std::uint32_t i = 0; i < links_[a]; ++i) {
      f(arcs_[begin_[q]]);
      q = arcs_[begin_[q]].next;
    }
  }

  bool usable_ = false;
  StdArc::StateId start_ = fst::kNoStateId;
  std::vector<std::uint32_t> begin_;
  std::vector<Arc> arcs_;
  std::vector<float> final_;
  std::vector<std::array<std::uint64_t, 4>> reads_;
  std::vector<std::uint8_t> ends_;
  std::vector<std::uint32_t> links_;
  std::vector<std::uint32_t> chain_end_;
  // Scratch of one search: the node of each state at the two positions in
  // work, tagged with the position's serial so nothing needs clearing.
  std::vector<std::uint32_t> slot_;
  std::vector<std::uint64_t> key_;
  std::uint64_t layer_serial_ = 0;
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
  std::vector<std::uint32_t> layer_;
  std::vector<std::uint32_t> next_;
  std::vector<std::uint8_t> mark_;
  std::vector<std::uint32_t> finished_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack_;
  std::vector<float> distance_;
  std::vector<std::uint32_t> parent_edge_;
};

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
  Search search = Search::kLinear;
  std::unique_ptr<StdFst> tagger;
  std::unique_ptr<StdFst> verbalizer;
  // The grammars laid out for the one-pass search (when they allow it).
  std::unique_ptr<ByteGrammar> fast_tagger;
  std::unique_ptr<ByteGrammar> fast_verbalizer;
  std::size_t steps = 0;
  // A transcript says the same short numbers again and again ("三", "两个",
  // "百分之五十"): each is read by the grammars once.
  std::unordered_map<std::string, std::string> readings;

  Status load() {
    if (tagger && verbalizer) return ok_status();
    BRELVO_TRY(auto t, read_grammar(dir / "tagger.fst"));
    BRELVO_TRY(auto v, read_grammar(dir / "verbalizer.fst"));
    if (search == Search::kLinear) {
      fast_tagger = std::make_unique<ByteGrammar>(*t);
      fast_verbalizer = std::make_unique<ByteGrammar>(*v);
    }
    tagger = std::move(t);
    verbalizer = std::move(v);
    return ok_status();
  }

  Result<std::string> best_output(const StdFst& grammar, ByteGrammar* fast, std::string_view input,
                                  std::string_view what) {
    if (fast && fast->usable()) return fast->best_output(input, what, input, steps);
    return composed_best_output(byte_acceptor(input), grammar, what, input, steps);
  }
};

Normalizer::Normalizer(std::filesystem::path fsts_dir, Language language, Search search)
    : impl_(std::make_unique<Impl>()) {
  impl_->dir = std::move(fsts_dir) / std::string(language_folder(language)) / "itn";
  impl_->search = search;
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
  BRELVO_TRY(const std::string tagged, impl_->best_output(*impl_->tagger, impl_->fast_tagger.get(), input, "tagger"));
  BRELVO_TRY(std::vector<Token> tokens, parse_tokens(tagged));
  for (Token& token : tokens) reorder_token(token);
  const std::string ordered = format_tokens(tokens);
  BRELVO_TRY(const std::string written,
             impl_->best_output(*impl_->verbalizer, impl_->fast_verbalizer.get(), ordered, "verbalizer"));
  return std::string(text::trim(written));
}

std::size_t Normalizer::search_steps() const { return impl_->steps; }

}  // namespace brelvo::wetext
