// The MeloTTS text tables: the symbol list, the pronunciation dictionary
// and the neural G2P's inventories and base64 float arrays, read by small
// scanners of the compact JSON the metadata keys hold.
#include <cstdio>
#include <cstring>

#include "families/melotts/melotts_tables.h"

namespace orvikasr::melotts {

namespace {

// A string from just after its opening quote to the next unescaped quote;
// `at` ends after the closing quote (or at the end of the text). A
// backslash stands for the character after it (n for a line feed when
// `newline`); a backslash as the last character stays.
std::string read_string(const std::string& s, size_t& at, bool newline) {
  std::string out;
  while (at < s.size() && s[at] != '"') {
    // The bound sends a final backslash to the plain branch below, so the read of `s[at + 1]`
    // stays inside the text.
    if (s[at] == '\\' && at + 1 < s.size()) {
      const char c = s[at + 1];
      out.push_back(newline && c == 'n' ? '\n' : c);
      at += 2;
    } else {
      out.push_back(s[at++]);
    }
  }
  if (at < s.size()) ++at;
  return out;
}

// `strchr` also matches the terminator of `chars`, so a NUL byte in the text needs its own test or
// it would be skipped as a separator.
void skip(const std::string& s, size_t& at, const char* chars) {
  while (at < s.size() && std::strchr(chars, s[at]) != nullptr && s[at] != '\0') ++at;
}

std::map<std::string, int32_t> index_map(const std::vector<std::string>& list) {
  std::map<std::string, int32_t> m;
  // A repeated string keeps its last index: a, b, a gives a = 2 and b = 1.
  for (size_t i = 0; i < list.size(); ++i) m[list[i]] = static_cast<int32_t>(i);
  return m;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // Padding, line breaks and other characters give -1, which the decoder steps over.
  return -1;
}

}  // namespace

std::vector<std::string> parse_string_array(const std::string& text) {
  std::vector<std::string> out;
  size_t at = text.find('[');
  if (at == std::string::npos) return out;
  ++at;
  for (;;) {
    skip(text, at, "\n ,");
    // Anything but an opening quote ends the list, be it the closing bracket, a number or the end
    // of the text. What was read so far is returned.
    if (at >= text.size() || text[at] != '"') break;
    ++at;
    out.push_back(read_string(text, at, true));
  }
  return out;
}

std::vector<std::string> json_string_array(const std::string& text, const std::string& key) {
  const size_t k = text.find("\"" + key + "\"");
  if (k == std::string::npos) return {};
  const size_t open = text.find('[', k);
  if (open == std::string::npos) return {};
  const size_t close = text.find(']', open);
  // Without a closing bracket the slice runs to the end of the text, so a cut-off array still
  // yields its strings.
  const size_t end = close == std::string::npos ? text.size() : close + 1;
  return parse_string_array(text.substr(open, end - open));
}

std::vector<float> json_float_array(const std::string& text, const std::string& key) {
  const size_t k = text.find("\"" + key + "\"");
  if (k == std::string::npos) return {};
  const size_t d = text.find("\"data\"", k);
  if (d == std::string::npos) return {};
  // The offset 6 is the length of the quoted word data with its quotes, so the search finds the
  // opening quote of the value.
  const size_t q1 = text.find('"', d + 6);
  if (q1 == std::string::npos) return {};
  const size_t q2 = text.find('"', q1 + 1);
  if (q2 == std::string::npos) return {};
  std::vector<uint8_t> bytes;
  bytes.reserve((q2 - q1) * 3 / 4 + 1);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = q1 + 1; i < q2; ++i) {
    const int v = base64_value(text[i]);
    if (v < 0) continue;
    // Six bits enter per character and a byte leaves once eight are there. Older bits fall off the
    // top of `acc` and do no harm, since only the lowest `bits` are still unread. The characters
    // AACAPw give the bytes 00 00 80 3F, which is 1.0 on a little-endian host.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<uint8_t>((acc >> bits) & 0xFFu));
    }
  }
  // Bytes that do not fill a last float are dropped. The copy keeps the host's byte order.
  std::vector<float> out(bytes.size() / 4);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

void read_dictionary(const std::string& text, std::map<std::string, std::vector<std::vector<std::string>>>& out) {
  size_t at = text.find('{');
  if (at == std::string::npos) return;
  ++at;
  for (;;) {
    skip(text, at, "\t\n\r ,");
    if (at >= text.size() || text[at] != '"') return;
    ++at;
    std::string word = read_string(text, at, false);
    skip(text, at, ": ");
    if (at >= text.size() || text[at] != '[') return;
    ++at;
    std::vector<std::vector<std::string>> prons;
    for (;;) {
      skip(text, at, ", ");
      if (at >= text.size()) break;
      if (text[at] == ']') {
        ++at;
        break;
      }
      // A malformed pronunciation list ends here, yet the word is still stored with the
      // pronunciations read before it.
      if (text[at] != '[') break;
      ++at;
      std::vector<std::string> pron;
      for (;;) {
        skip(text, at, ", ");
        if (at >= text.size()) break;
        if (text[at] != '"') {
          if (text[at] == ']') ++at;
          break;
        }
        ++at;
        pron.push_back(read_string(text, at, false));
      }
      prons.push_back(std::move(pron));
    }
    // A word that occurs twice keeps its later entry.
    out[word] = std::move(prons);
  }
}

void build_text_tables(TextTables& t, const std::string& symbols, const std::string& dict, const std::string& g2p,
                       int32_t verbosity) {
  t.symbols = parse_string_array(symbols);
  t.symbol_ids = index_map(t.symbols);
  t.tone_offset = 7;
  // An empty object is two characters long, so it is neither read nor reported.
  if (dict.size() > 2) {
    read_dictionary(dict, t.dictionary);
    if (verbosity >= 1) std::fprintf(stderr, "melotts: CMU dict: %zu entries\n", t.dictionary.size());
  }
  if (g2p.empty()) return;
  t.graphemes = json_string_array(g2p, "graphemes");
  t.phonemes = json_string_array(g2p, "phonemes");
  t.grapheme_ids = index_map(t.graphemes);
  for (int i = 0; i < 12; ++i) t.g2p[i] = json_float_array(g2p, kG2pArrays[i]);
  // Readiness rests on the two embeddings and the output weight (indices 0, 1 and 10); the other
  // nine arrays are not tested here.
  t.g2p_ready = !t.g2p[0].empty() && !t.g2p[1].empty() && !t.g2p[10].empty();
  if (t.g2p_ready && verbosity >= 1) {
    std::fprintf(stderr, "melotts: neural G2P loaded (%zu graphemes, %zu phonemes)\n", t.graphemes.size(),
                 t.phonemes.size());
  }
}

}  // namespace orvikasr::melotts
