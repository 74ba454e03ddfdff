// Canary's transcription of any length: overlapping windows, each decoded
// on its own, merged at the seams by their token ids; the legacy mode encodes
// 8 s windows of one mel pass and joins case-folded ids, words and texts.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/runtime/env.h"
#include "core/transcript/seg_hygiene.h"
#include "families/canary/canary_impl.h"
#include "families/canary/canary_seam.h"

namespace orvikasr {
namespace {

// canary_transcribe_streamed picks one of two paths from an environment switch. The default path
// cuts the samples by canary_window_plan, transcribes each window and hands the results to
// cn_merge; the legacy path, cn_stream_legacy, slices one spectrogram, runs the encoder per slice
// and hands the results to canary_legacy_merge. Both collect into a canary_stream_accum, where new
// tokens are compared with the tail of the old ones, so windows must arrive in time order. A merge
// frees the result it is given, and cn_finish copies the accumulator into a heap result that the
// caller owns.
bool cn_switch(const char* name, const char* legacy) {
  const char* v = orvikasr_env::get(name, legacy);
  // Only the first character counts: "1" and "10" switch on, while "true" leaves the switch off.
  return v != nullptr && v[0] == '1';
}

// Read at every call (a few lookups per transcription), so that a process
// can change modes between calls.
bool cn_legacy_stream() { return cn_switch("ORVIKASR_CANARY_LEGACY_STREAM", "CANARY_LEGACY_STREAM"); }

// Affects the legacy path only, which asks again for each window it merges.
bool cn_seam_dedup() { return cn_switch("ORVIKASR_CANARY_SEAM_DEDUP", "CANARY_SEAM_DEDUP"); }

canary_result* cn_finish(const canary_stream_accum& acc, bool legacy) {
  // Zeroed memory keeps the pointers not yet filled at null, so canary_result_free can release a
  // half-built result when a later allocation fails.
  auto* r = static_cast<canary_result*>(std::calloc(1, sizeof(canary_result)));
  if (r == nullptr) return nullptr;
  std::string text;
  std::vector<canary_word> words;
  if (legacy) {
    text = acc.text;
    words = acc.words;
  } else {
    // Text and words are both rebuilt from the merged tokens here, because cn_merge may remove
    // tokens already accumulated and keeps no text or word list of its own.
    for (const canary_token& t : acc.tokens) text += t.text;
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    words = canary_group_words(acc.tokens.data(), static_cast<int32_t>(acc.tokens.size()));
  }
  r->text = strdup(text.c_str());
  bool ok = r->text != nullptr;
  if (ok && !acc.tokens.empty()) {
    r->tokens = static_cast<canary_token*>(std::malloc(acc.tokens.size() * sizeof(canary_token)));
    ok = r->tokens != nullptr;
    if (ok) {
      std::memcpy(r->tokens, acc.tokens.data(), acc.tokens.size() * sizeof(canary_token));
      r->n_tokens = static_cast<int32_t>(acc.tokens.size());
    }
  }
  if (ok && !words.empty()) {
    r->words = static_cast<canary_word*>(std::malloc(words.size() * sizeof(canary_word)));
    ok = r->words != nullptr;
    if (ok) {
      std::memcpy(r->words, words.data(), words.size() * sizeof(canary_word));
      r->n_words = static_cast<int32_t>(words.size());
    }
  }
  if (!ok) {
    canary_result_free(r);
    return nullptr;
  }
  return r;
}

// Joins one window to the accumulator. r is in encoder frames per second and sets how many tokens
// are compared: with r = 12, up to the last 24 accumulated tokens and the first 7 new ones (0.6 *
// 12 = 7.2, truncated). A null R leaves the accumulator and its window count untouched.
void cn_merge(canary_stream_accum& acc, canary_result* R, int32_t r) {
  if (R == nullptr) return;
  const int32_t nR = R->n_tokens;
  int32_t skip = 0;
  if (acc.windows > 0 && !acc.tokens.empty() && r > 0) {
    const int32_t na = std::min<int32_t>(2 * r, static_cast<int32_t>(acc.tokens.size()));
    const int32_t nb = std::min<int32_t>(static_cast<int32_t>(0.6 * r), nR);
    std::vector<int32_t> A, B;
    for (size_t i = acc.tokens.size() - static_cast<size_t>(na); i < acc.tokens.size(); ++i)
      A.push_back(acc.tokens[i].id);
    for (int32_t i = 0; i < nb; ++i) B.push_back(R->tokens[i].id);
    const canary_seam s = canary_seam_overlap(A, B);
    if (s.length >= 1) {
      // s.a_start counts from the start of the compared tail, so it is shifted back to the whole
      // list. With 100 tokens, na = 24 and a match of length 4 at a_start 18, the cut is 100 - 24
      // + 18 + 4 = 98: the matched run stays and the two tokens after it go.
      const int64_t cut = static_cast<int64_t>(acc.tokens.size()) - na + s.a_start + s.length;
      if (cut >= 0 && cut <= static_cast<int64_t>(acc.tokens.size())) acc.tokens.resize(static_cast<size_t>(cut));
      // New tokens in front of the match are dropped with it, since the accumulated side already
      // covers that stretch.
      skip = std::min<int32_t>(nb, s.b_start + s.length);
    }
  }
  for (int32_t i = skip; i < nR; ++i) acc.tokens.push_back(R->tokens[i]);
  canary_result_free(R);
  ++acc.windows;
}

// Ids outside the folding table stand for themselves, so they still compare equal to their own
// repeats.
int32_t cn_fold(const canary_context* ctx, int32_t id) {
  return id >= 0 && static_cast<size_t>(id) < ctx->folded_ids.size() ? ctx->folded_ids[static_cast<size_t>(id)] : id;
}

}  // namespace

// Appends the part of R that starts at token u; tokens already accumulated are never removed on
// this path. K caps the compared tail, off is the window's start and Oc the overlap, both in
// hundredths of a second. Frees R.
void canary_legacy_merge(const canary_context* ctx, canary_stream_accum& acc, canary_result* R, int32_t K, int64_t off,
                         int64_t Oc, bool dedup) {
  if (R == nullptr) return;
  const int32_t nR = R->n_tokens;
  int32_t u = 0;
  if (acc.windows > 0 && nR >= 1 && !acc.tokens.empty()) {
    const size_t na = std::min<size_t>(static_cast<size_t>(K), acc.tokens.size());
    std::vector<int32_t> A, B;
    for (size_t i = acc.tokens.size() - na; i < acc.tokens.size(); ++i) A.push_back(cn_fold(ctx, acc.tokens[i].id));
    for (int32_t i = 0; i < nR; ++i) B.push_back(cn_fold(ctx, R->tokens[i].id));
    const int32_t h = std::max(core_seam::token_overlap(A, B).length, 0);
    u = h;
    // A partial match may end inside a word, so u moves on to the next token that opens with a
    // space. With " hel", "lo", " world" and h = 1, u becomes 2.
    if (h > 0 && h < nR) {
      while (u < nR && R->tokens[u].text[0] != ' ' && R->tokens[u].text[0] != '\0') ++u;
    }
  }
  // A second look by words, for repeats whose token ids differ. P is the accumulated text ending
  // within Oc of the last token, Q the new text starting no later than Oc into the window.
  if (dedup && !acc.tokens.empty() && u < nR) {
    const int64_t last_t1 = acc.tokens.back().t1;
    size_t from = acc.tokens.size();
    while (from > 0 && acc.tokens[from - 1].t1 + Oc >= last_t1) --from;
    std::string P, Q;
    for (size_t i = from; i < acc.tokens.size(); ++i) P += acc.tokens[i].text;
    int32_t e = u;
    while (e < nR && R->tokens[e].t0 <= off + Oc) Q += R->tokens[e++].text;
    const std::vector<std::string> pw = canary_split_words(P), qw = canary_split_words(Q);
    int32_t best = 0;
    if (!pw.empty() && !qw.empty()) {
      // Finds the longest run of P's words, from any start, that equals the beginning of Q. For P
      // "we went to the" and Q "to the shop" the run starts at s = 2 and best is 2.
      for (size_t s = 0; s < pw.size(); ++s) {
        int32_t k = 0;
        while (s + k < pw.size() && static_cast<size_t>(k) < qw.size() && canary_words_match(pw[s + k], qw[k])) ++k;
        best = std::max(best, k);
      }
    }
    if (best >= 2) {
      if (u < e) {
        int32_t count = 0;
        bool first = true;
        // Turns the word count back into tokens: a token with a leading space, or the first one,
        // opens a word. The loop stops just past the token that opens word number best, and the
        // loop after it skips the rest of that word.
        while (u < e) {
          if (R->tokens[u].text[0] == ' ' || first) ++count;
          first = false;
          ++u;
          if (count >= best) break;
        }
        while (u < e && R->tokens[u].text[0] != ' ') ++u;
      }
      // The word comparison always leaves at least the window's last token in place.
      u = std::min(u, nR - 1);
    }
  }
  std::string N;
  for (int32_t i = u; i < nR; ++i) N += R->tokens[i].text;
  if (!N.empty() && N[0] == ' ') N.erase(0, 1);
  canary_join_text(acc.text, N);
  for (int32_t i = u; i < nR; ++i) acc.tokens.push_back(R->tokens[i]);
  if (nR >= 1 && (u > 0 || dedup)) {
    // Words are dropped by time to agree with the dropped tokens: a word must end after the first
    // kept token starts, or after the last token ends if none is kept. If the first kept token
    // starts at 620, a word ending at 620 goes and one ending at 660 stays.
    int64_t limit = u < nR ? R->tokens[u].t0 : R->tokens[u - 1].t1;
    if (dedup && !acc.words.empty()) limit = std::max(limit, acc.words.back().t1);
    for (int32_t i = 0; i < R->n_words; ++i) {
      if (R->words[i].t1 > limit) acc.words.push_back(R->words[i]);
    }
  } else {
    for (int32_t i = 0; i < R->n_words; ++i) acc.words.push_back(R->words[i]);
  }
  canary_result_free(R);
  ++acc.windows;
}

namespace {

// Out-of-range settings are replaced rather than refused: a window below 1 s becomes 8 s, a
// negative overlap 2 s, and an overlap not shorter than the window a quarter of it.
canary_result* cn_stream_legacy(canary_context* ctx, const float* pcm, int32_t n, const char* src, const char* tgt,
                                bool punc, int64_t t_off, int32_t window_s, int32_t overlap_s) {
  const int64_t SR = ctx->sample_rate;
  const int64_t hop = ctx->hop_length;
  int64_t Ws = window_s < 1 ? 8 : window_s;
  int64_t Os = overlap_s < 0 ? 2 : overlap_s;
  if (Os >= Ws) Os = Ws / 4;
  const int32_t K = Os >= 2 ? static_cast<int32_t>(std::min<int64_t>(5 * Os, 30)) : 8;
  const int64_t Oc = Os * 100;
  int32_t t_mel = 0;
  const std::vector<float> mel = canary_compute_mel(ctx, pcm, n, t_mel);
  if (mel.empty() || t_mel < 1) return nullptr;
  // Window and step in mel frames. At 16 kHz with a hop of 160, 8 s and 2 s give Fw = 800 and step
  // = 600.
  const int64_t Fw = SR * Ws / hop;
  const int64_t step = Fw - SR * Os / hop;
  canary_stream_accum acc;
  for (int64_t J = 0; J < t_mel; J += std::max<int64_t>(step, 1)) {
    const int64_t len = std::min<int64_t>(J + Fw, t_mel) - J;
    if (len < 1) break;
    int32_t n_enc = 0;
    const std::vector<float>& enc = canary_run_encoder(
        ctx, mel.data() + J * ctx->n_mels, static_cast<int32_t>(ctx->n_mels), static_cast<int32_t>(len), n_enc);
    if (!enc.empty()) {
      const int64_t off = t_off + J * hop * 100 / SR;
      canary_result* R = canary_finish_from_encoder(ctx, enc.data(), n_enc, src, tgt, punc, off);
      canary_legacy_merge(ctx, acc, R, K, off, Oc, cn_seam_dedup());
    }
    if (step < 1) break;
  }
  if (acc.windows == 0 && acc.tokens.empty()) return nullptr;
  return cn_finish(acc, true);
}

}  // namespace

// Returns sample ranges that cover 0 to n. An explicit window_s is used as given; otherwise audio
// under 40 s stays whole and longer audio gets a length chosen here. A negative overlap means 1 s.
std::vector<canary_window> canary_window_plan(int64_t n, int64_t SR, int32_t window_s, int32_t overlap_s) {
  const int64_t x =
      static_cast<int64_t>((overlap_s < 0 ? 1.0 : static_cast<double>(overlap_s)) * static_cast<double>(SR));
  std::vector<canary_window> whole{{0, n}};
  int64_t W = 0;
  if (window_s >= 1) {
    W = static_cast<int64_t>(window_s) * SR;
  } else if (n < 40 * SR) {
    return whole;
  } else {
    // The window of 30 to 40 s that leaves the most new audio in the last one.
    auto tail = [&](int64_t w) -> int64_t {
      const int64_t h = w - x;
      if (h < 1) return -1;
      // The division rounds n / h up, so this is the audio from the last step's start to the end.
      // For 100 s and 1 s of overlap, a 30 s window leaves 100 - 29 * 3 = 13 s and a 35 s one 100
      // - 34 * 2 = 32 s, the best; the plan is then 0-35, 34-69, 68-100.
      return n - h * ((n - 1 + h) / h - 1);
    };
    W = 30 * SR;
    int64_t best = std::max<int64_t>(tail(W), 0);
    for (int64_t k = 31; k <= 40; ++k) {
      const int64_t w = k * SR;
      if (k < 40 && w > n) continue;
      const int64_t t = tail(w);
      // The strict comparison keeps the shorter window on a tie.
      if (t >= 0 && t > best) {
        best = t;
        W = w;
      }
    }
  }
  // An overlap as long as the window would keep the loop below from advancing.
  if (W >= n || W - x <= 0) return whole;
  std::vector<canary_window> plan;
  for (int64_t start = 0;; start += W - x) {
    const int64_t end = start + W;
    plan.push_back({start, std::min(end, n)});
    if (end >= n) break;
  }
  return plan;
}

// For an empty side this reports A's end with length 0, which token_overlap itself does not do.
canary_seam canary_seam_overlap(const std::vector<int32_t>& a, const std::vector<int32_t>& b) {
  canary_seam s;
  if (a.empty() || b.empty()) {
    s.a_start = static_cast<int32_t>(a.size());
    return s;
  }
  const core_seam::Overlap o = core_seam::token_overlap(a, b);
  s.a_start = o.a_start;
  s.b_start = o.b_start;
  s.length = o.length;
  return s;
}

// Counts byte edits, keeping two rows of the table. A result above limit only says "too far" and
// need not be the true distance.
int canary_bounded_edit_distance(const std::string& a, const std::string& b, int limit) {
  const int la = static_cast<int>(a.size()), lb = static_cast<int>(b.size());
  if (std::abs(la - lb) > limit) return limit + 1;
  std::vector<int> prev(static_cast<size_t>(lb + 1)), cur(static_cast<size_t>(lb + 1));
  for (int j = 0; j <= lb; ++j) prev[static_cast<size_t>(j)] = j;
  for (int i = 1; i <= la; ++i) {
    cur[0] = i;
    int row_min = cur[0];
    for (int j = 1; j <= lb; ++j) {
      const int sub =
          prev[static_cast<size_t>(j - 1)] + (a[static_cast<size_t>(i - 1)] == b[static_cast<size_t>(j - 1)] ? 0 : 1);
      cur[static_cast<size_t>(j)] =
          std::min({prev[static_cast<size_t>(j)] + 1, cur[static_cast<size_t>(j - 1)] + 1, sub});
      row_min = std::min(row_min, cur[static_cast<size_t>(j)]);
    }
    // The smallest value of a row never falls in later rows, so the answer can no longer come back
    // within the limit.
    if (row_min > limit) return limit + 1;
    std::swap(prev, cur);
  }
  return prev[static_cast<size_t>(lb)];
}

// The tolerance grows with the longer key: up to 3 bytes must be equal, 4 to 7 allow one edit, 8
// or more allow two. Keys "color" and "colour" match with one edit; "cat" and "cut" do not. Two
// words with empty keys match each other.
bool canary_words_match(const std::string& a, const std::string& b) {
  const std::string x = core_seg_hygiene::word_key(a), y = core_seg_hygiene::word_key(b);
  if (x.empty() || y.empty()) return x.empty() && y.empty();
  if (x == y) return true;
  const size_t n = std::max(x.size(), y.size());
  if (n <= 3) return false;
  const int limit = n < 8 ? 1 : 2;
  return canary_bounded_edit_distance(x, y, limit) <= limit;
}

std::vector<std::string> canary_split_words(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : s) {
    if (ch == ' ' || ch == '\t' || ch == '\n') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(ch);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

void canary_join_text(std::string& acc, const std::string& next) {
  if (next.empty()) return;
  if (acc.empty()) {
    acc = next;
    return;
  }
  const char c = acc.back();
  size_t i = 0;
  while (i < next.size() && (next[i] == ' ' || next[i] == '\t')) ++i;
  // When the new window opens with a sentence end, a comma, colon or semicolon left at the seam
  // gives way to it: "hello," and " . Then" become "hello. Then".
  if (i < next.size() && (c == ',' || c == ':' || c == ';') && (next[i] == '!' || next[i] == '.' || next[i] == '?')) {
    acc.pop_back();
    while (!acc.empty() && acc.back() == ' ') acc.pop_back();
    acc += next.substr(i);
    return;
  }
  if (acc.back() != ' ' && next[0] != ' ') acc.push_back(' ');
  acc += next;
}

}  // namespace orvikasr

extern "C" canary_result* canary_transcribe_streamed(canary_context* ctx, const float* pcm, int32_t n_samples,
                                                     const char* src_lang, const char* tgt_lang, bool punctuation,
                                                     int64_t t_offset_cs, int32_t window_s, int32_t overlap_s) {
  if (ctx == nullptr || pcm == nullptr || n_samples <= 0 || src_lang == nullptr || tgt_lang == nullptr) {
    return nullptr;
  }
  if (orvikasr::cn_legacy_stream()) {
    return orvikasr::cn_stream_legacy(ctx, pcm, n_samples, src_lang, tgt_lang, punctuation, t_offset_cs, window_s,
                                      overlap_s);
  }
  const std::vector<orvikasr::canary_window> plan =
      orvikasr::canary_window_plan(n_samples, ctx->sample_rate, window_s, overlap_s);
  // A single window has no seam, so its result goes out directly, without the accumulator.
  if (plan.size() <= 1) {
    return canary_transcribe_ex(ctx, pcm, n_samples, src_lang, tgt_lang, punctuation, t_offset_cs);
  }
  const int64_t SR = ctx->sample_rate;
  const double s = ctx->subsampling_factor == 0 ? 8.0 : static_cast<double>(ctx->subsampling_factor);
  // Encoder frames per second, taking a mel frame as 10 ms: a factor of 8 gives 12.5, truncated to
  // 12.
  const int32_t r = static_cast<int32_t>(1.0 / (s / 100.0));
  orvikasr::canary_stream_accum acc;
  for (const orvikasr::canary_window& w : plan) {
    canary_result* R = canary_transcribe_ex(ctx, pcm + w.start, static_cast<int32_t>(w.end - w.start), src_lang,
                                            tgt_lang, punctuation, t_offset_cs + w.start * 100 / SR);
    orvikasr::cn_merge(acc, R, r);
  }
  // A window that failed is skipped; the call fails only if no window gave a result.
  if (acc.windows == 0) return nullptr;
  return orvikasr::cn_finish(acc, false);
}
