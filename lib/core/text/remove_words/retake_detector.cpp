// The retake detector: does the take that starts at a token come back, 8 to
// 128 tokens later, as the start of a second take that says the same with
// at most a few particles (的 了 们 很 比 较) added, dropped or swapped, and
// with the same numbers and negations?
#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <unordered_map>

#include "common/text.hpp"
#include "core/text/remove_words/remove_words.hpp"
#include "core/text/remove_words/token_view.hpp"

namespace brelvo::remove_words {

namespace detail {

namespace {

bool is_particle_text(std::string_view t) {
  static constexpr std::array<std::string_view, 6> kParticles = {"的", "了", "们", "很", "比", "较"};
  return std::find(kParticles.begin(), kParticles.end(), t) != kParticles.end();
}

bool is_key_text(std::string_view t) {
  static constexpr std::array<std::string_view, 8> kNegations = {"no", "not", "never", "不", "没", "无", "未", "别"};
  if (std::find(kNegations.begin(), kNegations.end(), t) != kNegations.end()) return true;
  for (std::size_t pos = 0; pos < t.size();) {
    const auto d = text::decode_at(t, pos);
    if (is_number_char(d.cp)) return true;
    pos += d.len;
  }
  return false;
}

// Between two tokens lie only separators; a line feed or anything that is
// not whitespace there (punctuation) opens a take.
bool gap_opens_take(std::string_view gap) {
  for (std::size_t pos = 0; pos < gap.size();) {
    const auto d = text::decode_at(gap, pos);
    if (d.cp == U'\n' || !is_whitespace(d.cp)) return true;
    pos += d.len;
  }
  return false;
}

}  // namespace

TokenView::TokenView(std::string_view text, std::span<const RemoveWordsToken> tokens) {
  const std::size_t n = tokens.size();
  ids_.resize(n);
  boundary_.resize(n);
  particle_.resize(n);
  key_.resize(n);
  u16_start_.resize(n);
  u16_end_.resize(n);
  std::unordered_map<std::string_view, std::uint32_t> interned;
  const std::vector<std::int64_t> u16 = utf16_positions(text);
  for (std::size_t k = 0; k < n; ++k) {
    const RemoveWordsToken& t = tokens[k];
    ids_[k] = interned.try_emplace(t.text, static_cast<std::uint32_t>(interned.size())).first->second;
    particle_[k] = is_particle_text(t.text);
    key_[k] = is_key_text(t.text);
    boundary_[k] = k == 0 || gap_opens_take(text.substr(tokens[k - 1].end, t.start - tokens[k - 1].end));
    u16_start_[k] = u16[std::min(t.start, text.size())];
    u16_end_[k] = u16[std::min(t.end, text.size())];
  }
}

std::optional<std::size_t> detect_retake(const TokenView& v, std::size_t b, std::int32_t min_length) {
  const std::size_t n = v.size();
  if (b >= n || !v.boundary(b)) return std::nullopt;
  if (n == 0) return std::nullopt;
  const std::size_t last = std::min(b + 128, n - 1);
  std::vector<std::uint32_t> prev, cur;
  for (std::size_t i = b + 8; i <= last; ++i) {
    if (!v.boundary(i) || v.id(i) != v.id(b)) continue;
    if (v.utf16_span(b, i - 1) < min_length) continue;
    const std::size_t e = i - b;
    const std::size_t g = std::min<std::size_t>(e / 5, 8);
    const std::size_t len = std::min(n - i, e + g);
    const auto big = static_cast<std::uint32_t>(g + 1);
    // D[a][j]: the first a tokens of the first take against the j tokens
    // after i. Costs saturate above the budget; nothing past it matters.
    const auto cap = static_cast<std::uint32_t>(g + 1);
    prev.assign(len + 1, 0);
    for (std::size_t j = 1; j <= len; ++j) {
      prev[j] = std::min(cap, prev[j - 1] + (v.particle(i + j - 1) ? 1u : big));
    }
    cur.assign(len + 1, 0);
    bool alive = true;
    for (std::size_t a = 1; a <= e && alive; ++a) {
      const std::size_t ta = b + a - 1;
      const std::uint32_t del = v.particle(ta) ? 1u : big;
      cur[0] = std::min(cap, prev[0] + del);
      std::uint32_t row_min = cur[0];
      for (std::size_t j = 1; j <= len; ++j) {
        const std::size_t tb = i + j - 1;
        std::uint32_t sub;
        if (v.id(ta) == v.id(tb)) {
          sub = 0;
        } else if (v.particle(ta) && v.particle(tb)) {
          sub = 1;
        } else {
          sub = big;
        }
        const std::uint32_t ins = v.particle(tb) ? 1u : big;
        std::uint32_t best = std::min({prev[j - 1] + sub, prev[j] + del, cur[j - 1] + ins});
        cur[j] = std::min(cap, best);
        row_min = std::min(row_min, cur[j]);
      }
      std::swap(prev, cur);
      alive = row_min <= g;
    }
    if (!alive) continue;
    const std::size_t from = e > g ? e - g : 0;
    for (std::size_t j = std::max<std::size_t>(from, 1); j <= len; ++j) {
      if (prev[j] > g) continue;
      if (v.id(i + j - 1) != v.id(i - 1)) continue;
      // Same numbers and negations in both takes, in order.
      std::size_t x = b, y = i;
      bool same = true;
      while (same) {
        while (x < i && !v.key(x)) ++x;
        while (y < i + j && !v.key(y)) ++y;
        if (x == i || y == i + j) {
          same = x == i && y == i + j;
          break;
        }
        same = v.id(x) == v.id(y);
        ++x;
        ++y;
      }
      if (same) return i;
    }
  }
  return std::nullopt;
}

}  // namespace detail

bool is_take_boundary(std::string_view text, std::span<const RemoveWordsToken> tokens, std::size_t k) {
  if (k == 0) return true;
  if (k >= tokens.size()) return false;
  const std::size_t from = tokens[k - 1].end;
  const std::size_t to = tokens[k].start;
  if (to <= from) return false;
  return detail::gap_opens_take(text.substr(from, to - from));
}

std::optional<std::size_t> detect_retake(std::string_view text, std::span<const RemoveWordsToken> tokens,
                                         std::size_t begin, const RemoveWordsSettings& settings) {
  const detail::TokenView view(text, tokens);
  return detail::detect_retake(view, begin, settings.duplicate.min_length);
}

}  // namespace brelvo::remove_words
