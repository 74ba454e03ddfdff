// Parakeet's decode dispatch, result records (tokens, words, text) and the
// transcription entry points.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/runtime/env.h"
#include "families/parakeet/parakeet_impl.h"

namespace orvikasr {
namespace {

bool res_debug() { return orvikasr_env::get("ORVIKASR_PARAKEET_DEBUG", nullptr) != nullptr; }

// Length of the longest prefix of s[0 .. n) that does not end inside a UTF-8
// sequence.
size_t res_utf8_cut(const std::string& s, size_t n) {
  if (n >= s.size()) return s.size();
  // s[cut] is the first byte left out. While it is a continuation byte, the cut would split a
  // character, so it moves back: cutting the two-byte "é" at 1 gives 0.
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// Appends as much of `add` to `dst` (at most `cap` bytes in all) as fits on
// a character boundary.
void res_append_capped(std::string& dst, const std::string& add, size_t cap) {
  // The early return also keeps the subtraction below from wrapping around, as sizes are unsigned.
  if (dst.size() >= cap) return;
  dst.append(add, 0, res_utf8_cut(add, cap - dst.size()));
}

// True when the piece consists of nothing but punctuation, meaning the listed ASCII marks, U+3000
// to U+303F, U+30FB, U+FF01 to U+FF0F or U+FF1F. Empty text and text with a leading space are
// refused, so such a piece can start a new word.
bool res_punct_only(const std::string& s) {
  if (s.empty() || s[0] == ' ') return false;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // strchr also finds the terminator, so a zero byte would pass as punctuation without the
      // second test.
      if (std::strchr("-()\"':;!?,.", c) == nullptr || c == 0) return false;
      ++i;
      continue;
    }
    if (c == 0xE3 && i + 2 < s.size()) {
      const unsigned b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
      // Rebuilds the code point from three bytes: E3 80 82 gives 0x3000 | 0 | 2 = U+3002, the
      // ideographic full stop.
      const unsigned cp = ((c & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
      if ((cp >= 0x3000 && cp <= 0x303F) || cp == 0x30FB) {
        i += 3;
        continue;
      }
      return false;
    }
    if (c == 0xEF && i + 2 < s.size()) {
      const unsigned b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
      const unsigned cp = ((c & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
      if ((cp >= 0xFF01 && cp <= 0xFF0F) || cp == 0xFF1F) {
        i += 3;
        continue;
      }
      return false;
    }
    return false;
  }
  return true;
}

bool res_ends_sentence(const std::string& s) {
  if (s.empty()) return false;
  const char c = s.back();
  if (c == '.' || c == '!' || c == '?') return true;
  auto ends = [&](const char* u) {
    const size_t n = std::strlen(u);
    return s.size() >= n && s.compare(s.size() - n, n, u) == 0;
  };
  // These are the UTF-8 bytes of U+3002, U+FF01 and U+FF1F, the full-width forms of the stop,
  // exclamation mark and question mark.
  return ends("\xE3\x80\x82") || ends("\xEF\xBC\x81") || ends("\xEF\xBC\x9F");
}

// Groups r's tokens into words and stores them in r. It needs the tokens and their count to be
// filled in first, and returns false only if the array cannot be allocated.
bool res_build_words(parakeet_result* r, int32_t frame_dur) {
  int spaced = 0;
  for (int32_t i = 0; i < r->n_tokens; ++i) {
    const char* t = r->tokens[i].text;
    if (t[0] == ' ' && t[1] != '\0') ++spaced;
  }
  // At least two tokens with a leading space mean that spaces separate the words. Otherwise, as in
  // Japanese, every token that is not punctuation starts a word of its own.
  const bool space_mode = spaced >= 2;
  struct W {
    std::string text;
    int64_t t0 = 0, t1 = 0;
    double sum = 0;
    int count = 0;
    bool open = false;
  } w;
  std::vector<parakeet_word> words;
  auto close = [&]() {
    parakeet_word pw{};
    // Copies at most 63 bytes into the zeroed record, so the text stays terminated. The word's
    // probability is the mean over its tokens, punctuation included.
    std::memcpy(pw.text, w.text.data(), std::min<size_t>(w.text.size(), 63));
    pw.t0 = w.t0;
    pw.t1 = w.t1;
    pw.p = w.count >= 1 ? static_cast<float>(w.sum / w.count) : 0.0f;
    words.push_back(pw);
    w = W{};
  };
  for (int32_t i = 0; i < r->n_tokens; ++i) {
    const parakeet_token& tk = r->tokens[i];
    const std::string text = tk.text;
    if (text.empty() || text == " ") continue;
    const int lead = text[0] == ' ' ? 1 : 0;
    // Punctuation joins the open word and extends its end time, or opens a word if there is none.
    // It never closes one.
    if (res_punct_only(text)) {
      if (!w.open) w.t0 = tk.t0;
      w.t1 = tk.t1;
      w.sum += tk.p;
      ++w.count;
      res_append_capped(w.text, text, 63);
      w.open = true;
      continue;
    }
    // In space mode " Hel", "lo", ",", " wor", "ld" gives "Hello," and "world": the leading space
    // closes the first word, and "lo" and the comma continue it.
    if (w.open && (lead == 1 || !space_mode)) {
      close();
      w.t0 = tk.t0;
    } else if (!w.open) {
      w.t0 = tk.t0;
    }
    w.t1 = tk.t1;
    w.sum += tk.p;
    ++w.count;
    res_append_capped(w.text, text.substr(static_cast<size_t>(lead)), 63);
    w.open = true;
  }
  if (w.open) close();
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    parakeet_word& a = words[i];
    // A sentence's last word that touches or overlaps the next one is shortened by one frame,
    // provided some length remains. With 8 cs frames, a word from 100 to 140 followed by one at
    // 140 now ends at 132.
    if (res_ends_sentence(a.text) && a.t1 >= words[i + 1].t0 && a.t1 > a.t0 && a.t1 - frame_dur > a.t0) {
      a.t1 -= frame_dur;
    }
  }
  // Asks for at least one element, because calloc may return null for a size of zero and that
  // would be taken for a failure.
  r->words = static_cast<parakeet_word*>(std::calloc(std::max<size_t>(words.size(), 1), sizeof(parakeet_word)));
  if (r->words == nullptr) {
    std::fprintf(stderr, "parakeet: failed to allocate word results\n");
    r->n_words = 0;
    return false;
  }
  std::copy(words.begin(), words.end(), r->words);
  r->n_words = static_cast<int32_t>(words.size());
  return true;
}

// Picks the decoder. CTC comes first when it is both chosen and present, whatever the beam size.
// Otherwise a beam of 1 or less means greedy search, and zero durations mean RNNT instead of TDT.
std::vector<decoded_token> res_dispatch(parakeet_context* ctx, const float* frames, int32_t T, int32_t D) {
  const char* name = "TDT";
  const char* suffix = "";
  std::vector<decoded_token> toks;
  if (ctx->use_ctc && ctx->has_ctc) {
    name = "CTC";
    toks = decode_ctc(ctx, frames, T, D);
  } else if (ctx->beam_size <= 1) {
    if (ctx->n_tdt_durations != 0) {
      toks = orvikasr_env::value("ORVIKASR_TDT_BATCH") != nullptr ? decode_tdt_greedy_batch(ctx, frames, T)
                                                                  : decode_tdt_greedy(ctx, frames, T, D);
    } else {
      name = "RNNT";
      toks = decode_rnnt_greedy(ctx, frames, T, D);
    }
  } else {
    suffix = " beam";
    if (ctx->n_tdt_durations != 0) {
      toks = ctx->beam_expansion ? tdt_expansion_beam_decode(ctx, frames, T, D, ctx->beam_size, ctx->expansion_steps,
                                                             ctx->expansion_extra, ctx->expansion_margin)
                                 : tdt_beam_decode(ctx, frames, T, D, ctx->beam_size);
    } else {
      name = "RNNT";
      toks = ctx->beam_expansion ? rnnt_expansion_beam_decode(ctx, frames, T, D, ctx->beam_size, ctx->expansion_steps,
                                                              ctx->expansion_extra, ctx->expansion_margin)
                                 : rnnt_beam_decode(ctx, frames, T, D, ctx->beam_size);
    }
  }
  if (res_debug())
    std::fprintf(stderr, "parakeet: %s%s decode OK (%d tokens)\n", name, suffix, static_cast<int>(toks.size()));
  return toks;
}

}  // namespace

// Turns a token id into display text. The SentencePiece word marker U+2581 becomes a space, which
// the word builder later uses as a boundary. Ids out of range and <...> pieces give empty text,
// while a lone "<" is kept.
std::string token_piece_text(const parakeet_context* ctx, int32_t id) {
  if (id < 0 || id >= static_cast<int32_t>(ctx->vocab.size())) return {};
  const std::string& p = ctx->vocab[static_cast<size_t>(id)];
  if (p.empty()) return {};
  if (p.size() > 1 && p.front() == '<' && p.back() == '>') return {};
  if (p.size() >= 3 && p.compare(0, 3, "\xE2\x96\x81") == 0) return " " + p.substr(3);
  return p;
}

// Builds a result that the caller must release with parakeet_result_free. The record starts
// zeroed, so a failure halfway can be cleaned up by that same function. An empty token list still
// yields a valid result with empty text.
parakeet_result* parakeet_build_result(const parakeet_context* ctx, const std::vector<decoded_token>& toks,
                                       int64_t t_offset_cs) {
  auto* r = static_cast<parakeet_result*>(std::calloc(1, sizeof(parakeet_result)));
  if (r == nullptr) return nullptr;
  r->tokens = static_cast<parakeet_token*>(std::calloc(std::max<size_t>(toks.size(), 1), sizeof(parakeet_token)));
  if (r->tokens == nullptr) {
    parakeet_result_free(r);
    return nullptr;
  }
  std::string text;
  const int64_t fd = ctx->frame_dur_cs;
  for (size_t i = 0; i < toks.size(); ++i) {
    const decoded_token& d = toks[i];
    const std::string s = token_piece_text(ctx, d.id);
    parakeet_token& t = r->tokens[i];
    t.id = d.id;
    // Token text is limited to 47 bytes plus the terminator and cut at a character boundary. The
    // full piece still goes into the running text below, but words are built from the shortened
    // copy.
    const size_t n = res_utf8_cut(s, 47);
    std::memcpy(t.text, s.data(), n);
    t.text[n] = '\0';
    // Turns frame positions into centiseconds: with 8 cs frames and an offset of 500, frame 10
    // becomes 580.
    t.t0 = t_offset_cs + fd * d.f0;
    t.t1 = t_offset_cs + fd * d.f1;
    t.p = d.p;
    text += s;
  }
  r->n_tokens = static_cast<int32_t>(toks.size());
  // The first word's marker leaves a leading space, which is removed here.
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  r->text = static_cast<char*>(std::malloc(text.size() + 1));
  if (r->text == nullptr) {
    parakeet_result_free(r);
    return nullptr;
  }
  std::memcpy(r->text, text.c_str(), text.size() + 1);
  if (!res_build_words(r, static_cast<int32_t>(ctx->frame_dur_cs))) {
    parakeet_result_free(r);
    return nullptr;
  }
  return r;
}

}  // namespace orvikasr

extern "C" {

// Accepts null as well as a partly built record, since free ignores null members.
void parakeet_result_free(parakeet_result* r) {
  if (r == nullptr) return;
  std::free(r->text);
  std::free(r->tokens);
  std::free(r->words);
  std::free(r);
}

parakeet_result* parakeet_decode_frames(parakeet_context* ctx, const float* frames, int32_t n_frames, int32_t n_dim,
                                        int64_t t_offset_cs) {
  using namespace orvikasr;
  if (ctx == nullptr || frames == nullptr || n_frames < 1) return nullptr;
  // The decoders step through frames by this width, so a mismatch would make them read the wrong
  // values or run past the end.
  if (n_dim != static_cast<int32_t>(ctx->d_model)) {
    std::fprintf(stderr, "parakeet: frames of width %d, the model's is %u\n", n_dim, ctx->d_model);
    return nullptr;
  }
  parakeet_stage timer("decode");
  return parakeet_build_result(ctx, res_dispatch(ctx, frames, n_frames, n_dim), t_offset_cs);
}

// Encodes all the audio in one go and decodes it. An empty encoder result returns null, which the
// single-pass route takes as its cue to fall back to streaming.
parakeet_result* parakeet_transcribe_ex(parakeet_context* ctx, const float* pcm, int32_t n_samples,
                                        int64_t t_offset_cs) {
  using namespace orvikasr;
  if (ctx == nullptr || pcm == nullptr || n_samples < 1) return nullptr;
  int32_t t_enc = 0;
  const std::vector<float>& enc = parakeet_encode_pcm(ctx, pcm, n_samples, t_enc);
  if (enc.empty()) return nullptr;
  if (res_debug()) {
    double s = 0, s2 = 0;
    for (float v : enc) {
      s += v;
      s2 += static_cast<double>(v) * v;
    }
    const double mean = s / static_cast<double>(enc.size());
    const double var = s2 / static_cast<double>(enc.size()) - mean * mean;
    std::fprintf(stderr, "parakeet: enc mean=%.4f std=%.4f enc[0,:4]=%.4f %.4f %.4f %.4f\n", mean,
                 var > 0 ? std::sqrt(var) : 0.0, enc[0], enc.size() > 1 ? enc[1] : 0.f, enc.size() > 2 ? enc[2] : 0.f,
                 enc.size() > 3 ? enc[3] : 0.f);
  }
  parakeet_stage timer("decode");
  return parakeet_build_result(ctx, res_dispatch(ctx, enc.data(), t_enc, static_cast<int32_t>(ctx->d_model)),
                               t_offset_cs);
}

// Computes the mel features once for the whole recording, encodes them in overlapping chunks,
// joins the frames and decodes them in one run. Encoder size per call is thereby limited while the
// decoder still sees one continuous sequence.
parakeet_result* parakeet_transcribe_streamed_progress(parakeet_context* ctx, const float* pcm, int32_t n_samples,
                                                       int64_t t_offset_cs, int32_t chunk_seconds,
                                                       int32_t overlap_seconds, parakeet_progress_fn progress,
                                                       void* user) {
  using namespace orvikasr;
  if (ctx == nullptr || pcm == nullptr || n_samples < 1) return nullptr;
  int64_t chunk = chunk_seconds;
  if (chunk <= 0) chunk = parakeet_vocab_is_japanese(ctx) ? 8 : 30;
  int64_t overlap = overlap_seconds < 0 ? 2 : overlap_seconds;
  // An overlap as long as the chunk would leave no forward step, so it drops to a quarter: chunk 8
  // with overlap 10 uses 2.
  if (overlap >= chunk) overlap = chunk / 4;
  int32_t t_mel = 0;
  const std::vector<float> mel = parakeet_compute_mel(ctx, pcm, n_samples, t_mel);
  if (mel.empty() || t_mel < 1) return nullptr;
  if (res_debug()) std::fprintf(stderr, "parakeet[streamed]: full mel: %d frames from %d samples\n", t_mel, n_samples);
  const int64_t hop = ctx->hop_length;
  // With hop 160, a 30 s chunk and a 2 s overlap give 3000 and 200 mel frames and a step of 2800.
  // At subsampling 8 the overlap equals 25 encoder frames.
  const int64_t chunk_mel = std::max<int64_t>(chunk * 16000 / hop, 1);
  const int64_t overlap_mel = overlap * 16000 / hop;
  const int64_t step = std::max<int64_t>(chunk_mel - overlap_mel, 1);
  const int64_t overlap_enc = overlap_mel / std::max<uint32_t>(ctx->subsampling_factor, 1);
  std::vector<float> frames;
  int64_t total = 0;
  const int64_t D = ctx->d_model;
  for (int64_t start = 0; start < t_mel; start += step) {
    const int64_t len = std::min<int64_t>(t_mel, start + chunk_mel) - start;
    if (len <= 0) break;
    int32_t n_enc = 0;
    const std::vector<float>& enc = parakeet_run_encoder(
        ctx, mel.data() + start * ctx->n_mels, static_cast<int32_t>(ctx->n_mels), static_cast<int32_t>(len), n_enc);
    if (n_enc > 0) {
      // A later chunk lies past the previous one's end only after its
      // overlap; one no longer than the overlap is already covered.
      const int64_t skip = start > 0 ? std::min<int64_t>(overlap_enc, n_enc) : 0;
      const int64_t keep = n_enc - skip;
      if (keep > 0) {
        // The encoder output has D values per frame, so skipping frames means skipping skip * D
        // values.
        frames.insert(frames.end(), enc.begin() + skip * D, enc.end());
        total += keep;
        if (res_debug()) {
          std::fprintf(stderr, "parakeet[streamed]: mel chunk @%d: %d mel → %d enc (skip %d, keep %d)\n",
                       static_cast<int>(start), static_cast<int>(len), n_enc, static_cast<int>(skip),
                       static_cast<int>(keep));
        }
      }
    }
    if (progress != nullptr) {
      const int64_t end = std::min<int64_t>(start + chunk_mel, t_mel);
      // The last chunk reports n_samples itself, because mel frames times hop need not equal it. A
      // short tail already inside the previous chunk makes the full count appear twice.
      const int64_t done = end >= t_mel ? n_samples : std::min<int64_t>(end * hop, n_samples);
      progress(static_cast<int32_t>(done), n_samples, user);
    }
  }
  if (total < 1) return nullptr;
  if (res_debug())
    std::fprintf(stderr, "parakeet[streamed]: total %d enc frames → single TDT decode\n", static_cast<int>(total));
  // Decoding the joined frames once carries the decoder's state across chunk borders and keeps the
  // times on a single timeline from t_offset_cs.
  return parakeet_decode_frames(ctx, frames.data(), static_cast<int32_t>(total), static_cast<int32_t>(D), t_offset_cs);
}

}  // extern "C"
