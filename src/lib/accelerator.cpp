/*
 * Splits an accelerator text at its plus signs, maps the tokens before the last through a table of
 * modifiers and the last through the key rules, then joins the results into one string. Lookups
 * use lower case, while an error that names a token quotes it in the case the caller typed.
 * Nothing is kept between calls but two constant tables, built on first use.
 */
#include "lib/accelerator.hpp"

#include <map>
#include <vector>

namespace brelvo::shell {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale; other bytes pass
// through as they are.
std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return o;
}

}  // namespace

Result<std::string> accelerator_to_x11(std::string_view accelerator) {
  static const std::map<std::string, std::string, std::less<>> kMods = {{"command", "<Super>"},
                                                                        {"cmd", "<Super>"},
                                                                        {"super", "<Super>"},
                                                                        {"meta", "<Super>"},
                                                                        {"control", "<Control>"},
                                                                        {"ctrl", "<Control>"},
                                                                        {"commandorcontrol", "<Control>"},
                                                                        {"cmdorctrl", "<Control>"},
                                                                        {"commandorctrl", "<Control>"},
                                                                        {"cmdorcontrol", "<Control>"},
                                                                        {"shift", "<Shift>"},
                                                                        {"option", "<Alt>"},
                                                                        {"alt", "<Alt>"}};
  static const std::map<std::string, std::string, std::less<>> kKeys = {
      {".", "period"},       {",", "comma"},        {"/", "slash"},
      {";", "semicolon"},    {"'", "apostrophe"},   {"[", "bracketleft"},
      {"]", "bracketright"}, {"\\", "backslash"},   {"-", "minus"},
      {"=", "equal"},        {"`", "grave"},        {"space", "space"},
      {"enter", "Return"},   {"return", "Return"},  {"tab", "Tab"},
      {"escape", "Escape"},  {"esc", "Escape"},     {"backspace", "BackSpace"},
      {"delete", "Delete"},  {"up", "Up"},          {"down", "Down"},
      {"left", "Left"},      {"right", "Right"},    {"home", "Home"},
      {"end", "End"},        {"pageup", "Page_Up"}, {"pagedown", "Page_Down"},
      {"plus", "plus"},      {"period", "period"},  {"comma", "comma"},
      {"minus", "minus"},    {"insert", "Insert"}};
  std::vector<std::string> tokens;
  std::string cur;
  for (char c : accelerator) {
    // A plus sign ends a token only when one has begun. Spaces are dropped wherever they stand, so
    // "Page Up" is read as "PageUp" and finds the key "pageup".
    if (c == '+' && !cur.empty()) {
      tokens.push_back(cur);
      cur.clear();
    } else if (c != ' ') {
      cur += c;
    }
  }
  if (!cur.empty()) tokens.push_back(cur);
  if (tokens.empty()) return Error{"empty accelerator"};
  std::string mods;
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    auto m = kMods.find(lower(tokens[i]));
    if (m == kMods.end()) return Error{"unknown modifier \"" + tokens[i] + "\""};
    // Aliases of one modifier count once: "Cmd+Super+K" gives "<Super>k". The input's order is
    // kept, so "Shift+Ctrl+K" gives "<Shift><Control>k".
    if (mods.find(m->second) == std::string::npos) mods += m->second;
  }
  std::string key = lower(tokens.back());
  // A text that ends in a modifier, such as "Ctrl+Shift", gets this message instead of the one for
  // an unknown key.
  if (kMods.count(key)) return Error{"the accelerator has no key"};
  if (key.size() == 1 && ((key[0] >= 'a' && key[0] <= 'z') || (key[0] >= '0' && key[0] <= '9'))) return mods + key;
  if (auto k = kKeys.find(key); k != kKeys.end()) return mods + k->second;
  if (key.size() >= 2 && key[0] == 'f') {
    int n = 0;
    // Stopping once n passes 24 keeps a long run of digits from overflowing the int: "f250" stops
    // at 25 and falls through to the final error.
    for (std::size_t i = 1; i < key.size() && n <= 24; ++i) {
      if (key[i] < '0' || key[i] > '9') return Error{"unknown key \"" + tokens.back() + "\""};
      n = n * 10 + (key[i] - '0');
    }
    if (n >= 1 && n <= 24) return mods + "F" + std::to_string(n);
  }
  return Error{"unknown key \"" + tokens.back() + "\""};
}

}  // namespace brelvo::shell
