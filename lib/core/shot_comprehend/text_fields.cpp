/*
 * Trims and cuts one model-written field first and only then looks for traces of the answer
 * format, so a marker beyond the cut has no effect.
 */
#include "core/shot_comprehend/text_fields.hpp"

#include "common/text.hpp"

namespace brelvo::shot_comprehend {

std::string clean_model_text_field(std::string_view raw) {
  std::string_view trimmed = text::trim(raw);
  // Cut after 50 Unicode characters (the input is UTF-8 text).
  std::size_t at = 0;
  for (int count = 0; at < trimmed.size() && count < 50; ++count) {
    const unsigned char c = static_cast<unsigned char>(trimmed[at]);
    // The lead byte gives the length of the character, so the cut falls between characters: 0xE4
    // moves on by 3 bytes.
    at += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  std::string t(trimmed.substr(0, std::min(at, trimmed.size())));
  std::string lower = t;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (t.find("```") != std::string::npos || lower.find("this json object") != std::string::npos) return {};
  int fields = 0;
  for (std::string_view name : {"summary", "scene", "primary_action", "shot_size", "ocr_text"}) {
    if (lower.find(name) != std::string::npos) ++fields;
  }
  // Field names alone are ordinary words, so two of them must come with a brace before the text is
  // dropped.
  if (fields >= 2 && (t.find('{') != std::string::npos || t.find('}') != std::string::npos)) return {};
  return t;
}

}  // namespace brelvo::shot_comprehend
