/*
 * Looks up message texts by key in two JSON catalogues compiled into the program. The first lookup
 * parses both into a process-wide table that is not changed afterwards, so later reads need no
 * lock. What changes at run time is the atomic language flag, which translate consults when the
 * caller names no locale. The message functions all end in translate, which tries the chosen
 * language, then English, then gives back the key.
 */
#include "locales/locales.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

// The catalogue texts are compiled in from messages/en.json and
// messages/zh.json (see catalogue_data.S).
extern "C" const char brelvo_messages_en[];
extern "C" const char brelvo_messages_en_end[];
extern "C" const char brelvo_messages_zh[];
extern "C" const char brelvo_messages_zh_end[];

namespace brelvo::locales {
namespace {

// map holds views into the strings of entries, so entries must not grow or change once map is
// filled, and a copied Locale would still point into the original.
struct Locale {
  std::vector<std::pair<std::string, std::string>> entries;
  std::unordered_map<std::string_view, std::string_view> map;
};

struct Catalogue {
  Locale en;
  Locale zh;
};

void load(Locale& into, const char* begin, const char* end) {
  auto doc = nlohmann::json::parse(begin, end, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return;  // an unreadable catalogue means every key falls back to itself
  into.entries.reserve(doc.size());
  for (auto& [k, v] : doc.items()) {
    if (!v.is_string()) continue;
    into.entries.emplace_back(std::string(kKeyPrefix) + k, v.get<std::string>());
  }
  // Runs after entries is complete: a reallocation while views existed could leave them dangling.
  into.map.reserve(into.entries.size());
  for (const auto& [k, v] : into.entries) into.map.emplace(k, v);
}

const Catalogue& catalogue() {
  // Built once, even when threads race for the first call, and never freed, so references into it
  // stay valid until the process ends.
  static const Catalogue* cat = [] {
    auto* c = new Catalogue();
    load(c->en, brelvo_messages_en, brelvo_messages_en_end);
    load(c->zh, brelvo_messages_zh, brelvo_messages_zh_end);
    return c;
  }();
  return *cat;
}

// "en" or "zh"; swapped whole, read without locks.
std::atomic<bool> g_current_is_zh{false};

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view normalize_locale(std::optional<std::string_view> tag) {
  if (!tag) return "en";
  std::string_view t = trim(*tag);
  if (t.empty()) return "en";
  std::string lower;
  lower.reserve(t.size());
  for (char c : t) lower.push_back(ascii_lower(c));
  // The dash keeps other tags out: "ZH-Hans" lowers to "zh-hans" and gives zh, while "zho" gives
  // en.
  if (lower == "zh" || lower.starts_with("zh-")) return "zh";
  return "en";
}

std::string_view current_locale() { return g_current_is_zh.load(std::memory_order_acquire) ? "zh" : "en"; }

void set_current_locale(std::string_view tag) {
  g_current_is_zh.store(normalize_locale(tag) == "zh", std::memory_order_release);
}

std::string translate(std::string_view key, std::optional<std::string_view> locale) {
  std::string_view chosen = locale ? normalize_locale(locale) : current_locale();
  const Catalogue& cat = catalogue();
  const Locale& primary = chosen == "zh" ? cat.zh : cat.en;
  if (auto it = primary.map.find(key); it != primary.map.end()) return std::string(it->second);
  if (auto it = cat.en.map.find(key); it != cat.en.map.end()) return std::string(it->second);
  return std::string(key);
}

std::string translate_with_args(std::string_view key, std::optional<std::string_view> locale, const Args& args) {
  std::string text = translate(key, locale);
  // Arguments are applied one after another to the same text, so a value that contains a later
  // argument's placeholder has it replaced too. Within one argument, pos moves past each hit and
  // inserted values are not searched again.
  for (const auto& [name, value] : args) {
    std::string pattern = "{{" + std::string(name) + "}}";
    std::string out;
    size_t pos = 0;
    while (true) {
      size_t hit = text.find(pattern, pos);
      if (hit == std::string::npos) break;
      out.append(text, pos, hit - pos);
      out += value;
      pos = hit + pattern.size();
    }
    if (pos == 0) continue;  // placeholder absent
    out.append(text, pos, std::string::npos);
    text = std::move(out);
  }
  return text;
}

std::string message(std::string_view short_key) { return translate(std::string(kKeyPrefix) + std::string(short_key)); }

std::string message_with_args(std::string_view short_key, const Args& args) {
  return translate_with_args(std::string(kKeyPrefix) + std::string(short_key), std::nullopt, args);
}

const std::vector<std::pair<std::string, std::string>>& catalogue_entries(std::string_view locale) {
  return normalize_locale(locale) == "zh" ? catalogue().zh.entries : catalogue().en.entries;
}

}  // namespace brelvo::locales
