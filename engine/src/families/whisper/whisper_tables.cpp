// The recogniser's log, byte readers, static tables (languages, non-speech
// symbols, alignment-head presets, FFT tables) and the tokenizer.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "core/files/gguf_loader.h"
#include "families/whisper/whisper_impl.h"

namespace orvikasr {

namespace whisper_detail {

// Writes the formatted message to stderr and flushes it; debug messages are dropped before any
// formatting. Other levels are printed alike, with no prefix or added newline, so callers supply
// their own.
void log(int level, const char* format, ...) {
  if (level == kDebug) return;
  char small[1024];
  va_list args;
  va_start(args, format);
  // The first vsnprintf uses up args, so a second pass needs its own copy, taken before that call.
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  // vsnprintf returns the full length without the terminating zero, so a result of 1024 or more
  // means small was cut short. A 1024-character message is formatted again into 1025 bytes. A
  // negative result, a formatting error, prints nothing.
  if (n >= static_cast<int>(sizeof small)) {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, copy);
    std::fputs(big.c_str(), stderr);
  } else if (n > 0) {
    std::fputs(small, stderr);
  }
  va_end(copy);
  std::fflush(stderr);
}

// Succeeds only if all n bytes arrive; a short read counts as failure. For n == 0 the reader is
// not called at all, so out is not touched.
bool read_exact(whisper_model_reader* r, void* out, size_t n) { return n == 0 || r->read(r->context, out, n) == n; }

// Checks a length before the caller relies on it: it must lie in 0..max and must not exceed the
// bytes left in the source. The second test is skipped when the reader has no remaining callback
// or when that callback reports a negative, unknown amount.
bool length_ok(whisper_model_reader* r, int32_t length, int32_t max) {
  if (length < 0 || length > max) return false;
  if (r->remaining != nullptr) {
    const int64_t left = r->remaining(r->context);
    if (left >= 0 && length > left) return false;
  }
  return true;
}

namespace {

// State behind a file-backed reader, handed to the callbacks as their context. A size of -1 means
// the length could not be determined, which turns off the bytes-left test in length_ok.
struct FileSource {
  FILE* f = nullptr;
  int64_t size = -1;
};

}  // namespace

// Wraps a file in the reader's callbacks. If opening fails, the zero-initialised reader comes back
// with no context or callbacks, so check for that before using it. Otherwise the reader owns the
// file and its FileSource until close is called.
whisper_model_reader file_reader(const char* path) {
  whisper_model_reader r{};
  FILE* f = orvikasr::core_gguf::open_regular(path, "whisper");
  if (f == nullptr) return r;
  auto* src = new FileSource{f, -1};
  // Measures the file by seeking to its end, then rewinds so the first read starts at byte 0. If
  // the seek fails, size stays -1 and the file can still be read.
  if (std::fseek(f, 0, SEEK_END) == 0) {
    src->size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
  }
  r.context = src;
  r.read = [](void* ctx, void* out, size_t n) { return std::fread(out, 1, n, static_cast<FileSource*>(ctx)->f); };
  r.eof = [](void* ctx) {
    auto* s = static_cast<FileSource*>(ctx);
    if (std::feof(s->f) != 0) return true;
    // feof only turns true after a read has hit the end, so right after the last byte it still
    // says false. Peeking one byte and pushing it back detects the end without losing data.
    const int c = std::fgetc(s->f);
    if (c == EOF) return true;
    std::ungetc(c, s->f);
    return false;
  };
  // Closes the file and frees the context, so it must run exactly once and no other callback may
  // follow it.
  r.close = [](void* ctx) {
    auto* s = static_cast<FileSource*>(ctx);
    std::fclose(s->f);
    delete s;
  };
  r.remaining = [](void* ctx) -> int64_t {
    auto* s = static_cast<FileSource*>(ctx);
    if (s->size < 0) return -1;
    const long at = std::ftell(s->f);
    return at < 0 ? -1 : s->size - at;
  };
  return r;
}

// Maps a language code to its id and English name. The table is built on the first call and lives
// until the program ends, so pointers into it stay valid.
const std::map<std::string, LanguageRow>& language_table() {
  static const std::map<std::string, LanguageRow> table = [] {
    static const char* const kRows[][2] = {
        {"en", "english"},        {"zh", "chinese"},     {"de", "german"},        {"es", "spanish"},
        {"ru", "russian"},        {"ko", "korean"},      {"fr", "french"},        {"ja", "japanese"},
        {"pt", "portuguese"},     {"tr", "turkish"},     {"pl", "polish"},        {"ca", "catalan"},
        {"nl", "dutch"},          {"ar", "arabic"},      {"sv", "swedish"},       {"it", "italian"},
        {"id", "indonesian"},     {"hi", "hindi"},       {"fi", "finnish"},       {"vi", "vietnamese"},
        {"he", "hebrew"},         {"uk", "ukrainian"},   {"el", "greek"},         {"ms", "malay"},
        {"cs", "czech"},          {"ro", "romanian"},    {"da", "danish"},        {"hu", "hungarian"},
        {"ta", "tamil"},          {"no", "norwegian"},   {"th", "thai"},          {"ur", "urdu"},
        {"hr", "croatian"},       {"bg", "bulgarian"},   {"lt", "lithuanian"},    {"la", "latin"},
        {"mi", "maori"},          {"ml", "malayalam"},   {"cy", "welsh"},         {"sk", "slovak"},
        {"te", "telugu"},         {"fa", "persian"},     {"lv", "latvian"},       {"bn", "bengali"},
        {"sr", "serbian"},        {"az", "azerbaijani"}, {"sl", "slovenian"},     {"kn", "kannada"},
        {"et", "estonian"},       {"mk", "macedonian"},  {"br", "breton"},        {"eu", "basque"},
        {"is", "icelandic"},      {"hy", "armenian"},    {"ne", "nepali"},        {"mn", "mongolian"},
        {"bs", "bosnian"},        {"kk", "kazakh"},      {"sq", "albanian"},      {"sw", "swahili"},
        {"gl", "galician"},       {"mr", "marathi"},     {"pa", "punjabi"},       {"si", "sinhala"},
        {"km", "khmer"},          {"sn", "shona"},       {"yo", "yoruba"},        {"so", "somali"},
        {"af", "afrikaans"},      {"oc", "occitan"},     {"ka", "georgian"},      {"be", "belarusian"},
        {"tg", "tajik"},          {"sd", "sindhi"},      {"gu", "gujarati"},      {"am", "amharic"},
        {"yi", "yiddish"},        {"lo", "lao"},         {"uz", "uzbek"},         {"fo", "faroese"},
        {"ht", "haitian creole"}, {"ps", "pashto"},      {"tk", "turkmen"},       {"nn", "nynorsk"},
        {"mt", "maltese"},        {"sa", "sanskrit"},    {"lb", "luxembourgish"}, {"my", "myanmar"},
        {"bo", "tibetan"},        {"tl", "tagalog"},     {"mg", "malagasy"},      {"as", "assamese"},
        {"tt", "tatar"},          {"haw", "hawaiian"},   {"ln", "lingala"},       {"ha", "hausa"},
        {"ba", "bashkir"},        {"jw", "javanese"},    {"su", "sundanese"},     {"yue", "cantonese"},
    };
    std::map<std::string, LanguageRow> t;
    int32_t id = 0;
    // The id is the row's position in kRows: en is 0, zh is 1, and yue, the last row, is 99.
    // Inserting or reordering rows therefore renumbers languages. A repeated code would be ignored
    // by emplace but would still use up an id.
    for (const auto& row : kRows) t.emplace(row[0], LanguageRow{id++, row[1]});
    return t;
  }();
  return table;
}

const std::vector<std::string>& non_speech_symbols() {
  static const std::vector<std::string> symbols = {
      "\"",  "#",  "(",  ")",   "*",   "+",  "/",  ":",  ";",  "<",  "=",   ">",   "@",   "[",  "\\",  "]",  "^",  "_",
      "`",   "{",  "|",  "}",   "~",   "「", "」", "『", "』", "<<", ">>",  "<<<", ">>>", "--", "---", "-(", "-[", "('",
      "(\"", "((", "))", "(((", ")))", "[[", "]]", "{{", "}}", "♪♪", "♪♪♪", "♩",   "♪",   "♫",  "♬",   "♭",  "♮",  "♯",
  };
  return symbols;
}

// Returns a pointer into a static table, or nullptr for a preset without an entry, such as 0. The
// caller must not free it.
const std::vector<whisper_alignment_head>* alignment_head_preset(int32_t preset) {
  static const std::map<int32_t, std::vector<whisper_alignment_head>> presets = {
      {3, {{1, 0}, {2, 0}, {2, 5}, {3, 0}, {3, 1}, {3, 2}, {3, 3}, {3, 4}}},
      {4, {{2, 2}, {3, 0}, {3, 2}, {3, 3}, {3, 4}, {3, 5}}},
      {5, {{3, 3}, {4, 7}, {5, 1}, {5, 5}, {5, 7}}},
      {6, {{3, 1}, {4, 2}, {4, 3}, {4, 7}, {5, 1}, {5, 2}, {5, 4}, {5, 6}}},
      {7,
       {{6, 6},
        {7, 0},
        {7, 3},
        {7, 8},
        {8, 2},
        {8, 5},
        {8, 7},
        {9, 0},
        {9, 4},
        {9, 8},
        {9, 10},
        {10, 0},
        {10, 1},
        {10, 2},
        {10, 3},
        {10, 6},
        {10, 11},
        {11, 2},
        {11, 4}}},
      {8, {{5, 3}, {5, 9}, {8, 0}, {8, 4}, {8, 7}, {8, 8}, {9, 0}, {9, 7}, {9, 9}, {10, 5}}},
      {9,
       {{11, 4},
        {14, 1},
        {14, 12},
        {14, 14},
        {15, 4},
        {16, 0},
        {16, 4},
        {16, 9},
        {17, 12},
        {17, 14},
        {18, 7},
        {18, 10},
        {18, 15},
        {20, 0},
        {20, 3},
        {20, 9},
        {20, 14},
        {21, 12}}},
      {10, {{13, 15}, {15, 4}, {15, 15}, {16, 1}, {20, 0}, {23, 4}}},
      {11, {{9, 19}, {11, 2}, {11, 4}, {11, 17}, {22, 7}, {22, 11}, {22, 17}, {23, 2}, {23, 15}}},
      {12, {{10, 12}, {13, 17}, {16, 11}, {16, 12}, {16, 13}, {17, 15}, {17, 16}, {18, 4},
            {18, 11}, {18, 19}, {19, 11}, {21, 2},  {21, 3},  {22, 3},  {22, 9},  {22, 12},
            {23, 5},  {23, 7},  {23, 13}, {25, 5},  {26, 1},  {26, 12}, {27, 15}}},
      {13, {{7, 0}, {10, 17}, {12, 18}, {13, 12}, {16, 1}, {17, 14}, {19, 11}, {21, 4}, {24, 1}, {25, 6}}},
      {14, {{2, 4}, {2, 11}, {3, 3}, {3, 6}, {3, 11}, {3, 14}}},
  };
  const auto it = presets.find(preset);
  return it == presets.end() ? nullptr : &it->second;
}

namespace {

// One full turn of sine and cosine in kFftSize steps, plus the window derived from it. Valid
// indices are 0 to kFftSize - 1.
struct FftTables {
  float hann[kFftSize];
  float sin_v[kFftSize];
  float cos_v[kFftSize];
  FftTables() {
    for (int i = 0; i < kFftSize; ++i) {
      const float theta = static_cast<float>(2.0 * M_PI * i / kFftSize);
      sin_v[i] = std::sin(theta);
      cos_v[i] = std::cos(theta);
      // Dividing by kFftSize rather than kFftSize - 1 makes this the periodic Hann window: it
      // starts at 0, peaks at 1 halfway through and does not return to 0 at the last entry.
      hann[i] = static_cast<float>(0.5 * (1.0 - static_cast<double>(std::cos(theta))));
    }
  }
};

// Builds the tables once, on first use; the accessors below return pointers into this single
// instance, each to kFftSize floats.
const FftTables& fft_tables() {
  static const FftTables t;
  return t;
}

}  // namespace

const float* hann_window() { return fft_tables().hann; }
const float* sin_table() { return fft_tables().sin_v; }
const float* cos_table() { return fft_tables().cos_v; }

}  // namespace whisper_detail

extern "C" {

// Splits the text into words with a regular expression, then covers each word with the longest
// vocabulary entries from left to right. Returns the token count, or the negated count if the
// tokens don't fit. Null arguments, empty text and a caught exception all give 0.
int whisper_tokenize(whisper_context* ctx, const char* text, whisper_token* tokens, int n_max_tokens) {
  if (ctx == nullptr || text == nullptr) return 0;
  try {
    // Alternatives are tried in order, so contractions such as 's come before plain words. A word
    // takes one leading space with it, and the lookahead leaves that space behind: "a  b" with two
    // spaces becomes "a", " " and " b".
    static const std::regex re(
        R"('s|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\s[:alpha:][:digit:]]+|\s+(?!\S)|\s+)");
    std::vector<std::string> words;
    std::string rest = text;
    std::smatch m;
    while (std::regex_search(rest, m, re)) {
      // The match holds iterators into rest, so its text must be copied out before rest is
      // replaced by the suffix.
      words.push_back(m.str());
      rest = m.suffix();
    }
    std::vector<whisper_token> ids;
    const auto& vocab = ctx->vocab.token_to_id;
    for (const std::string& word : words) {
      size_t j = 0;
      while (j < word.size()) {
        bool found = false;
        // Tries the longest piece first and shortens it from the right. If the vocabulary holds
        // "abc" and "d" but not "abcd", the word "abcd" gives those two ids.
        for (size_t i = word.size(); i > j; --i) {
          const auto it = vocab.find(word.substr(j, i - j));
          if (it != vocab.end()) {
            ids.push_back(it->second);
            j = i;
            found = true;
            break;
          }
        }
        if (!found) {
          log(whisper_detail::kError, "unknown token\n");
          // No entry starts at this byte, so it is skipped and matching resumes at the next one.
          // Without this step the loop would never end.
          ++j;
        }
      }
    }
    const int n = static_cast<int>(ids.size());
    if (n > n_max_tokens) {
      log(whisper_detail::kError, "%s: too many resulting tokens: %d (max %d)\n", "whisper_tokenize", n, n_max_tokens);
      // Nothing has been written to tokens here; the caller can negate the result, provide that
      // much room and call again.
      return -n;
    }
    for (int i = 0; i < n; ++i) tokens[i] = ids[static_cast<size_t>(i)];
    return n;
  } catch (const std::exception& e) {
    log(whisper_detail::kError, "%s: %s\n", "whisper_tokenize", e.what());
    return 0;
  }
}

// The returned pointer refers to the string stored in the context's vocabulary, so it must not be
// freed or used after the context is gone. An unknown id gives nullptr.
const char* whisper_token_to_str(whisper_context* ctx, whisper_token token) {
  if (ctx == nullptr) return nullptr;
  const auto it = ctx->vocab.id_to_token.find(token);
  return it == ctx->vocab.id_to_token.end() ? nullptr : it->second.c_str();
}

// These accessors read straight from the vocabulary and need a non-null context.
whisper_token whisper_token_eot(whisper_context* ctx) { return ctx->vocab.token_eot; }
whisper_token whisper_token_sot(whisper_context* ctx) { return ctx->vocab.token_sot; }
whisper_token whisper_token_beg(whisper_context* ctx) { return ctx->vocab.token_beg; }
int whisper_n_vocab(whisper_context* ctx) { return ctx->vocab.n_vocab; }
int whisper_is_multilingual(whisper_context* ctx) { return ctx->vocab.multilingual ? 1 : 0; }

// Returns the highest id, not the number of languages, so the present table gives 99. The map is
// sorted by code, not id: its last entry is zh with id 1, hence the full scan.
int whisper_lang_max_id(void) {
  int max_id = 0;
  for (const auto& kv : whisper_detail::language_table()) max_id = std::max(max_id, kv.second.id);
  return max_id;
}

// Accepts a code or a full English name, so "de" and "german" both give 2. Matching is exact,
// including case. Null gives -1 silently, while an unknown name is also logged.
int whisper_lang_id(const char* lang) {
  if (lang == nullptr) return -1;
  const auto& table = whisper_detail::language_table();
  const auto it = table.find(lang);
  if (it != table.end()) return it->second.id;
  for (const auto& kv : table) {
    if (std::strcmp(kv.second.name, lang) == 0) return kv.second.id;
  }
  log(whisper_detail::kError, "%s: unknown language '%s'\n", "whisper_lang_id", lang);
  return -1;
}

// The inverse of whisper_lang_id, but it returns the short code, not the full name. The pointer
// stays valid for the whole run; an unknown id is logged and gives nullptr.
const char* whisper_lang_str(int id) {
  for (const auto& kv : whisper_detail::language_table()) {
    if (kv.second.id == id) return kv.first.c_str();
  }
  log(whisper_detail::kError, "%s: unknown language id %d\n", "whisper_lang_str", id);
  return nullptr;
}

}  // extern "C"

}  // namespace orvikasr
