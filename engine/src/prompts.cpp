/*
 * Builds what a recogniser is told before it transcribes, as plain instruction text or as token
 * ids. worded_instruction chooses the text from the session's instruction, the family's wording
 * and the language. For chat prompts, tokenize_prompt walks the pieces in order and sends control
 * and ordinary text to different tokenisers, gathering the ids in one list. Id buffers that the
 * tokenisers return are owned and freed here.
 */
#include "prompts.h"

#include <cstdlib>
#include <cstring>
#include <map>

#include "language_names.h"

namespace orvikasr {

namespace {

std::string name_of(const char* language) { return language_name_for_code(language); }

// Null is the failure; a buffer with a count of 0 succeeds and adds nothing. The buffer is freed
// either way, so it must come from malloc.
bool append_ids(int32_t* ids, int32_t count, std::vector<int32_t>& out) {
  if (ids == nullptr) return false;
  if (count > 0) out.insert(out.end(), ids, ids + count);
  std::free(ids);
  return true;
}

}  // namespace

PromptPiece control_piece(const char* text, int32_t repeat) { return PromptPiece{text, true, repeat}; }
PromptPiece plain_piece(std::string text) { return PromptPiece{std::move(text), false, 1}; }

bool language_usable(const char* language) {
  return language != nullptr && language[0] != '\0' && std::strcmp(language, "auto") != 0;
}

std::optional<std::string> worded_instruction(const InstructionWording& wording, const std::string& ask,
                                              const char* language) {
  if (!ask.empty()) return ask;
  if (!language_usable(language)) {
    if (wording.without_language == nullptr) return std::nullopt;
    return std::string(wording.without_language);
  }
  // The match is exact: with an implied code of "en", "en" gives no instruction, while "EN" gets
  // the worded sentence.
  if (wording.implied_language != nullptr && std::strcmp(language, wording.implied_language) == 0) {
    return std::nullopt;
  }
  return wording.before + name_of(language) + wording.after;
}

std::string prompt_text(const Prompt& prompt) {
  std::string s;
  for (const PromptPiece& p : prompt) {
    for (int32_t i = 0; i < p.repeat; ++i) s += p.text;
  }
  return s;
}

bool tokenize_prompt(const PromptTokenizer& tok, const Prompt& prompt, std::vector<int32_t>& out) {
  if (tok.control == nullptr || tok.plain == nullptr) return false;
  std::map<std::string, std::vector<int32_t>> control_ids;
  std::string run;
  // Must run before control ids are appended, or the ordinary text gathered so far would land
  // after them.
  auto flush = [&]() -> bool {
    if (run.empty()) return true;
    int32_t n = 0;
    int32_t* ids = tok.plain(tok.ctx, run.c_str(), &n);
    const bool ok = append_ids(ids, n, out);
    run.clear();
    return ok;
  };
  for (const PromptPiece& p : prompt) {
    if (p.repeat < 1 || p.text.empty()) continue;
    if (!p.control) {
      for (int32_t i = 0; i < p.repeat; ++i) run += p.text;
      continue;
    }
    if (!flush()) return false;
    // One tokeniser call serves each distinct control text: ids {7} with a repeat of 3 append 7,
    // 7, 7.
    auto it = control_ids.find(p.text);
    if (it == control_ids.end()) {
      std::vector<int32_t> ids;
      int32_t n = 0;
      int32_t* got = tok.control(tok.ctx, p.text.c_str(), &n);
      if (!append_ids(got, n, ids)) return false;
      it = control_ids.emplace(p.text, std::move(ids)).first;
    }
    for (int32_t i = 0; i < p.repeat; ++i) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return flush();
}

int32_t first_control_id(const PromptTokenizer& tok, const char* text) {
  if (tok.control == nullptr) return -1;
  int32_t n = 0;
  int32_t* ids = tok.control(tok.ctx, text, &n);
  const int32_t id = ids != nullptr && n > 0 ? ids[0] : -1;
  std::free(ids);
  return id;
}

}  // namespace orvikasr
