// The {text, tokens, words} record that the frame-timed recognisers return
// through their C interfaces (token records {id, piece text, t0, t1, p},
// word records {text, t0, t1, mean p}, times in centiseconds). A family
// says how its pieces read, what its text is and where its words break;
// this file gathers the words and makes the record's C allocations.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/blocks/transducer.h"

namespace orvikasr::core_timed_result {

// The time of encoder frame `frame` in centiseconds.
inline int64_t frame_time(int64_t offset_cs, int64_t frame_dur_cs, int32_t frame) {
  return offset_cs + frame_dur_cs * frame;
}

struct Word {
  std::string text;
  int64_t t0 = 0;
  int64_t t1 = 0;
  float p = 0.0f;
};

// Tokens gathered into words. `add` puts a token into the open word (the
// first token of a word gives its t0, every token its t1 and a share of its
// mean probability); `close` ends the open word, which becomes a word when
// it holds a token.
class WordGather {
 public:
  // `whole_within` above 0: a piece that would take the word's text over
  // that many bytes is left out of the text, the token still counts.
  void add(std::string_view piece, int64_t t0, int64_t t1, float p, size_t whole_within = 0) {
    if (count_ == 0) t0_ = t0;
    if (whole_within == 0 || text_.size() + piece.size() <= whole_within) text_ += piece;
    t1_ = t1;
    sum_ += p;
    ++count_;
  }
  void close() {
    if (count_ > 0) words_.push_back({text_, t0_, t1_, static_cast<float>(sum_ / count_)});
    text_.clear();
    sum_ = 0.0;
    count_ = 0;
  }
  const std::vector<Word>& words() const { return words_; }

 private:
  std::vector<Word> words_;
  std::string text_;
  int64_t t0_ = 0;
  int64_t t1_ = 0;
  double sum_ = 0.0;
  int32_t count_ = 0;
};

// A new result record (calloc'ed, each array its own allocation, an empty
// array null): `text` copied, one token record per decoded token (its text
// `token_text(id)` cut at a character boundary to the record's field, its
// times from its frames), one word record per word. Null when an allocation
// fails; what was made by then goes to `release`.
template <typename Result, typename Decoded, typename TokenText>
Result* make(const std::string& text, const std::vector<Decoded>& toks, TokenText&& token_text, int64_t offset_cs,
             int64_t frame_dur_cs, const std::vector<Word>& words, void (*release)(Result*)) {
  using Token = std::remove_pointer_t<decltype(Result::tokens)>;
  using WordRecord = std::remove_pointer_t<decltype(Result::words)>;
  auto* r = static_cast<Result*>(std::calloc(1, sizeof(Result)));
  if (r == nullptr) return nullptr;
  r->text = static_cast<char*>(std::malloc(text.size() + 1));
  if (r->text == nullptr) {
    std::free(r);
    return nullptr;
  }
  std::memcpy(r->text, text.c_str(), text.size() + 1);
  if (!toks.empty()) {
    r->tokens = static_cast<Token*>(std::calloc(toks.size(), sizeof(Token)));
    if (r->tokens == nullptr) {
      release(r);
      return nullptr;
    }
    r->n_tokens = static_cast<int32_t>(toks.size());
    for (size_t i = 0; i < toks.size(); ++i) {
      Token& o = r->tokens[i];
      o.id = toks[i].id;
      core_transducer::copy_utf8(o.text, sizeof(o.text), token_text(toks[i].id));
      o.t0 = frame_time(offset_cs, frame_dur_cs, toks[i].f0);
      o.t1 = frame_time(offset_cs, frame_dur_cs, toks[i].f1);
      o.p = toks[i].p;
    }
  }
  if (!words.empty()) {
    r->words = static_cast<WordRecord*>(std::calloc(words.size(), sizeof(WordRecord)));
    if (r->words == nullptr) {
      release(r);
      return nullptr;
    }
    r->n_words = static_cast<int32_t>(words.size());
    for (size_t i = 0; i < words.size(); ++i) {
      WordRecord& o = r->words[i];
      core_transducer::copy_utf8(o.text, sizeof(o.text), words[i].text);
      o.t0 = words[i].t0;
      o.t1 = words[i].t1;
      o.p = words[i].p;
    }
  }
  return r;
}

}  // namespace orvikasr::core_timed_result
