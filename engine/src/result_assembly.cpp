/*
 * Turns a family's text and token pieces into segments made of words.
 * append_segment_from_text_and_tokens is the core: it groups the tokens into words and adds one
 * segment spanning the whole audio, and append_segment_from_text calls it with no tokens.
 * drop_word_loops works separately, on words that are already grouped.
 */
#include "result_assembly.h"

#include <cstdlib>
#include <string>

#include "core/decoding/loopfix.h"

namespace orvikasr {

namespace {

// Bytes from 0x80 up count as word characters, so a piece in a non-ASCII script can start a word
// too.
bool is_word_token(const std::string& s) {
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80) return true;
  }
  return false;
}

}  // namespace

std::vector<orvikasr_session_word> group_tokens_into_words(const std::vector<orvikasr_session_word>& tokens) {
  std::vector<orvikasr_session_word> out;
  orvikasr_session_word cur;
  bool started = false;
  double sum = 0.0;
  int count = 0;
  auto end_word = [&] {
    if (!started) return;
    cur.p = count > 0 ? static_cast<float>(sum / count) : 1.0f;
    out.push_back(std::move(cur));
    cur = orvikasr_session_word{};
    started = false;
    sum = 0.0;
    count = 0;
  };
  for (const orvikasr_session_word& tok : tokens) {
    if (tok.text.empty()) continue;
    if (tok.text == " ") {
      end_word();
      continue;
    }
    // The pieces " he", "llo", " ,", " world" give "hello," and "world": " ," has no word
    // character, so it joins the open word and loses its space.
    if (is_word_token(tok.text) && tok.text[0] == ' ') end_word();
    if (!started) {
      cur.t0 = tok.t0;
      started = true;
    }
    cur.t1 = tok.t1;
    sum += tok.p;
    ++count;
    cur.text.append(tok.text, tok.text[0] == ' ' ? 1 : 0, std::string::npos);
  }
  end_word();
  return out;
}

void drop_word_loops(std::vector<orvikasr_session_word>& words) {
  std::vector<std::string> texts;
  texts.reserve(words.size());
  for (const auto& w : words) texts.push_back(w.text);
  const std::vector<int32_t> keep = core_loopfix::keep_indices(texts, 16);
  // Nothing has been moved out of `words` yet, so returning here leaves them intact.
  if (keep.size() >= words.size()) return;
  std::vector<orvikasr_session_word> kept;
  kept.reserve(keep.size());
  for (int32_t i : keep) kept.push_back(std::move(words[static_cast<size_t>(i)]));
  words = std::move(kept);
}

orvikasr_session_result* append_segment_from_text_and_tokens(orvikasr_session_result*& result, int64_t n_samples,
                                                             const char* text,
                                                             const std::vector<orvikasr_session_word>& tokens) {
  if (text == nullptr) {
    delete result;
    result = nullptr;
    return nullptr;
  }
  if (result == nullptr) result = new orvikasr_session_result;
  orvikasr_session_segment seg;
  seg.text = text;
  seg.t0 = 0;
  // The product is taken in 64 bits before the division: 24000 samples give 150 centiseconds.
  seg.t1 = n_samples * 100 / 16000;
  seg.words = group_tokens_into_words(tokens);
  result->segments.push_back(std::move(seg));
  return result;
}

orvikasr_session_result* append_segment_from_text(orvikasr_session_result*& result, int64_t n_samples, char* text) {
  orvikasr_session_result* r = append_segment_from_text_and_tokens(result, n_samples, text, {});
  // The segment holds its own copy by now; free also accepts the null text of a failure.
  std::free(text);
  return r;
}

}  // namespace orvikasr
