/*
 * Reads a language tag as a user typed it into a code, an optional script and an optional region.
 * parse trims and lower-cases the text and looks it up whole in the name table; only when that
 * misses does it split the text at hyphens, with the first part as the code. Nothing is rejected:
 * a later part that fits no slot is dropped.
 */
#include "core/text/language.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "common/text.hpp"

namespace brelvo::language {
namespace {

// Names and other codes users give for a language, compared whole after
// lower-casing.
constexpr std::array<std::pair<std::string_view, std::string_view>, 34> kNames = {{
    {"cn", "zh"},         {"chinese", "zh"},   {"中文", "zh"},      {"国语", "zh"},      {"普通话", "zh"},
    {"汉语", "zh"},       {"english", "en"},   {"英语", "en"},      {"英文", "en"},      {"jp", "ja"},
    {"japanese", "ja"},   {"日语", "ja"},      {"日文", "ja"},      {"日本語", "ja"},    {"korean", "ko"},
    {"한국어", "ko"},     {"韩语", "ko"},      {"韩文", "ko"},      {"german", "de"},    {"deutsch", "de"},
    {"德语", "de"},       {"德文", "de"},      {"french", "fr"},    {"français", "fr"},  {"法语", "fr"},
    {"spanish", "es"},    {"español", "es"},   {"西班牙语", "es"},  {"russian", "ru"},   {"русский", "ru"},
    {"俄语", "ru"},       {"italian", "it"},   {"portuguese", "pt"}, {"葡萄牙语", "pt"},
}};

// Accepts lower-case ASCII only, so parse lower-cases first. The empty check is needed because
// all_of holds for an empty range.
bool is_letters(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}
bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool Tag::is_spaced() const {
  static constexpr std::array<std::string_view, 7> kSpaced = {"en", "de", "it", "fr", "es", "pt", "ru"};
  return std::find(kSpaced.begin(), kSpaced.end(), code) != kSpaced.end();
}

Tag parse(std::string_view raw) {
  std::string t = text::to_lower(text::trim(raw));
  Tag tag;
  if (t.empty()) return tag;
  for (const auto& [name, code] : kNames)
    if (t == name) {
      tag.code = code;
      return tag;
    }
  std::replace(t.begin(), t.end(), '_', '-');
  std::size_t from = 0;
  // Without a further hyphen, at is t.size(), so from becomes size + 1 and the loop ends after the
  // last part.
  for (std::size_t n = 0; from <= t.size(); ++n) {
    const std::size_t at = std::min(t.find('-', from), t.size());
    const std::string_view sub = std::string_view(t).substr(from, at - from);
    from = at + 1;
    if (n == 0) {
      // The names are tried again here: english_gb misses the whole lookup, then english gives en
      // and gb the region.
      tag.code = std::string(sub);
      for (const auto& [name, code] : kNames)
        if (sub == name) tag.code = code;
    } else if (sub.size() == 4 && is_letters(sub) && tag.script.empty() && tag.region.empty()) {
      // A script counts only before a region: in zh-tw-hant the last part is dropped.
      tag.script = std::string(sub);
    } else if (((sub.size() == 2 && is_letters(sub)) || (sub.size() == 3 && is_digits(sub))) && tag.region.empty()) {
      tag.region = std::string(sub);
    }
  }
  return tag;
}

}  // namespace brelvo::language
