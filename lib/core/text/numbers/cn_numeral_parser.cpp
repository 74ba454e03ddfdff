#include "core/text/numbers/cn_numeral_parser.hpp"

#include "core/text/numbers/cn_numerals.hpp"

namespace brelvo::cn_numeral_parser {
namespace {

int digit_of(char32_t c) {
  if (c == U'两' || c == U'兩') return 2;
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  return remote_cn_numbers::cn_digit_value(c).value_or(-1);
}

// Units below 万, inside one four-place section.
std::int64_t small_unit_of(char32_t c) {
  switch (c) {
    case U'十':
    case U'拾':
      return 10;
    case U'百':
    case U'佰':
      return 100;
    case U'千':
    case U'仟':
      return 1000;
    default:
      return 0;
  }
}

std::int64_t big_unit_of(char32_t c) {
  switch (c) {
    case U'万':
    case U'萬':
      return 10'000;
    case U'亿':
    case U'億':
      return 100'000'000;
    case U'兆':
      return 1'000'000'000'000;
    default:
      return 0;
  }
}

bool is_zero_char(char32_t c) { return c == U'零' || c == U'〇' || c == U'0'; }

}  // namespace

std::optional<std::int64_t> parse(std::u32string_view run) {
  bool negative = false;
  if (!run.empty() && (run.front() == U'负' || run.front() == U'負')) {
    negative = true;
    run.remove_prefix(1);
  } else if (!run.empty() && run.front() == U'正') {
    run.remove_prefix(1);
  }
  if (run.empty()) return std::nullopt;

  std::int64_t total = 0;       // value of the sections closed by 万/亿/兆
  std::int64_t section = 0;     // value inside the current section
  int pending = -1;             // a digit waiting for its unit
  std::int64_t last_small = 0;  // last unit applied inside the section
  std::int64_t last_big = 0;    // the largest section unit applied so far
  std::int64_t last_unit = 0;   // the unit right before the pending digit
  bool zero_gap = false;        // 零 seen since the last unit
  bool any = false;

  for (const char32_t c : run) {
    if (const int d = digit_of(c); d >= 0) {
      if (is_zero_char(c) && any) {
        if (pending >= 0) return std::nullopt;
        zero_gap = true;
        continue;
      }
      if (pending >= 0) return std::nullopt;
      pending = d;
      any = true;
      continue;
    }
    if (const std::int64_t u = small_unit_of(c); u != 0) {
      if (last_small != 0 && u >= last_small) return std::nullopt;
      std::int64_t digit = pending;
      if (digit < 0) {
        if (u != 10) return std::nullopt;
        digit = 1;
      }
      section += digit * u;
      pending = -1;
      last_small = u;
      last_unit = u;
      zero_gap = false;
      any = true;
      continue;
    }
    if (const std::int64_t u = big_unit_of(c); u != 0) {
      if (pending >= 0) section += pending;
      pending = -1;
      if (section == 0) {
        // 万亿: a larger unit right after a smaller one scales what came before.
        if (total == 0 || u <= last_big || last_unit != last_big) return std::nullopt;
        if (__builtin_mul_overflow(total, u, &total)) return std::nullopt;
        last_big = u;
        last_unit = u;
        continue;
      }
      if (last_big == 0 || u > last_big) {
        // 一万亿: everything so far is scaled by the larger unit.
        std::int64_t sum = 0;
        if (__builtin_add_overflow(total, section, &sum) || __builtin_mul_overflow(sum, u, &total)) {
          return std::nullopt;
        }
        last_big = u;
      } else {
        std::int64_t part = 0;
        if (__builtin_mul_overflow(section, u, &part) || __builtin_add_overflow(total, part, &total)) {
          return std::nullopt;
        }
      }
      section = 0;
      last_small = 0;
      last_unit = u;
      zero_gap = false;
      any = true;
      continue;
    }
    return std::nullopt;
  }

  if (pending >= 0) {
    std::int64_t digit = pending;
    if (!zero_gap && last_unit >= 100) digit *= last_unit / 10;
    section += digit;
  }
  std::int64_t value = 0;
  if (__builtin_add_overflow(total, section, &value)) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace brelvo::cn_numeral_parser
