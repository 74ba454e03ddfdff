// Reads a run of Chinese numeral characters as a signed integer, counting
// large units by the ten-thousand method (万 10^4, 亿 10^8, 兆 10^12).
//
// Accepted: the digits 〇零一二三四五六七八九, their financial forms
// 壹貳參肆伍陸柒捌玖, 两 and 兩 (2) and ASCII digits; the units 十拾 百佰 千仟
// 万萬 亿億 兆; one leading 负/負 (negative) or 正 (ignored). 零 fills an empty
// place (一百零五 = 105). A last digit right after a unit of 百 or above counts
// one place lower (一百五 = 150, 三万五 = 35000); after 十 it counts as units.
// A unit with no digit before it is a number only for 十/拾 (十五 = 15).
//
// Rejected (nothing comes back): the empty run, any other character (廿, 卅,
// 点 among them), digits run together (一二万), units out of order (一百千),
// a lone unit other than 十, and values outside the signed 64-bit range.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brelvo::cn_numeral_parser {

std::optional<std::int64_t> parse(std::u32string_view run);

}  // namespace brelvo::cn_numeral_parser
