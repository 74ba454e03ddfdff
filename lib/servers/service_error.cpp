/*
 * Turns a service's reply text into something an error can carry. service_error_text passes the
 * text through redact_secrets, then text::outside_text, then clip_service_text; the
 * initializer_list overloads only wrap their list in a span for the main ones. Nothing is kept
 * between calls.
 */
#include "servers/service_error.hpp"

#include <algorithm>
#include <vector>

#include "common/text.hpp"
#include "servers/url.hpp"

namespace brelvo::servers {
namespace {

std::string json_escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\' || c == '/') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

void replace_every(std::string& text, const std::string& secret) {
  if (secret.empty()) return;
  // The search resumes just past the three asterisks written, so a secret that itself holds
  // asterisks is never matched inside its own mask, which could loop for ever.
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
}

}  // namespace

std::string redact_secrets(std::string text, std::span<const std::string_view> secrets) {
  for (std::string_view raw : secrets) {
    // Blanking a secret of a few characters would blank every word that
    // holds them; credentials are longer.
    const std::string_view secret = text::trim(raw);
    if (secret.size() < kShortestSecret) continue;
    // The longer forms first, so a shorter one never splits a longer match.
    std::vector<std::string> forms{std::string(secret), form_encode(secret), json_escaped(secret)};
    std::sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const std::string& form : forms) replace_every(text, form);
  }
  return text;
}

std::string redact_secrets(std::string text, std::initializer_list<std::string_view> secrets) {
  return redact_secrets(std::move(text), std::span<const std::string_view>(secrets.begin(), secrets.size()));
}

std::string clip_service_text(std::string text, std::size_t max) {
  if (text.size() <= max) return text;
  // text[cut] is the first byte to be dropped; while it is a UTF-8 continuation byte the cut moves
  // back. With max 4 and "abcé" (five bytes) it goes from 4 to 3, and é is dropped whole.
  std::size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "…";
}

std::string service_error_text(std::string text, std::span<const std::string_view> secrets, std::size_t max) {
  return clip_service_text(text::outside_text(redact_secrets(std::move(text), secrets)), max);
}

std::string service_error_text(std::string text, std::initializer_list<std::string_view> secrets, std::size_t max) {
  return service_error_text(std::move(text), std::span<const std::string_view>(secrets.begin(), secrets.size()), max);
}

}  // namespace brelvo::servers
