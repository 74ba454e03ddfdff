// Parakeet's long-form orchestration: the route by length, options and
// memory budget; long-form windows cut at quiet points (encoding overlapped
// with decoding on a worker thread when the decoder stays off the backend);
// chunk-segmented output; the gap fill of stretches left without words.
#include <algorithm>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "core/runtime/env.h"
#include "core/transcript/seg_hygiene.h"
#include "families/parakeet/parakeet_impl.h"
#include "families/parakeet/parakeet_segment_windows.h"

namespace orvikasr {
namespace {

const char* lf_env(const char* name) { return orvikasr_env::value(name); }

// Converts 16 kHz samples to centiseconds, dropping the fraction: 8000 samples give 50, 80 samples
// give 0.
int64_t lf_cs(int64_t samples) { return static_cast<int64_t>(static_cast<double>(samples) / 16000.0 * 100.0); }

// Passes progress on to the caller's callback but swallows the report where done reaches total.
// Gap fill still has to run at that point, so the chunk-segmented and streamed routes send the
// final (n, n) themselves afterwards.
void lf_progress_trampoline(int32_t done, int32_t total, void* user) {
  const auto* o = static_cast<const parakeet_orchestrate_opts*>(user);
  if (done < total && o->progress) o->progress(done, total);
}

// Takes ownership of r and frees it, so callers can pass a fresh result straight in; null adds
// nothing. Neighbouring windows encode overlapping audio, and the keep range decides which of them
// owns a word.
void lf_append_window(std::vector<parakeet_segment>& out, parakeet_result* r, const longform_window& w) {
  if (r == nullptr) return;
  parakeet_segment g = segment_from_result(r, w.enc_start_cs);
  parakeet_result_free(r);
  parakeet_segment s;
  for (const segment_word& x : g.words) {
    // Half-open test on the start time. With a cut at 3000 cs, a word starting at 2999 goes to the
    // earlier window and one starting at 3000 to the later, so the shared audio does not give the
    // same start time to both.
    if (x.t0 >= w.keep_from_cs && x.t0 < w.keep_to_cs) s.words.push_back(x);
  }
  for (const segment_token& x : g.tokens) {
    if (x.t0 >= w.keep_from_cs && x.t0 < w.keep_to_cs) s.tokens.push_back(x);
  }
  // A window whose words all fall outside the keep range adds no segment, even if some tokens were
  // kept.
  if (s.words.empty()) return;
  for (size_t i = 0; i < s.words.size(); ++i) {
    if (i > 0) s.text += ' ';
    s.text += s.words[i].text;
  }
  s.t0 = s.words.front().t0;
  s.t1 = s.words.back().t1;
  out.push_back(std::move(s));
}

using lf_span = std::pair<int64_t, int64_t>;

// Sorts the spans and joins those at most tol apart. With tol 30, {100,200} and {230,260} become
// {100,260}, while a second span starting at 231 stays separate. The max keeps a short span nested
// in a longer one from pulling the end back.
std::vector<lf_span> lf_merge(std::vector<lf_span> v, int64_t tol) {
  std::sort(v.begin(), v.end());
  std::vector<lf_span> m;
  for (const lf_span& s : v) {
    if (!m.empty() && s.first <= m.back().second + tol) {
      m.back().second = std::max(m.back().second, s.second);
    } else {
      m.push_back(s);
    }
  }
  return m;
}

// Clips [a, b) to [lo, hi] and splits what is left into nearly equal pieces no longer than piece.
// A length of 7000 with piece 3000 gives n = 3 and each = 2334, so the pieces are 2334, 2334 and
// 2332 long, with no tiny remainder.
void lf_emit_gap(std::vector<lf_span>& gaps, int64_t a, int64_t b, int64_t lo, int64_t hi, int64_t min_gap,
                 int64_t piece) {
  a = std::max(a, lo);
  b = std::min(b, hi);
  const int64_t len = b - a;
  // Also drops empty and inverted ranges, since min_gap is positive at both callers. That keeps n
  // at 1 or more for the division below.
  if (len < min_gap) return;
  const int64_t n = (len + piece - 1) / piece;
  const int64_t each = (len + n - 1) / n;
  for (int64_t s = a; s < b; s += each) gaps.emplace_back(s, std::min(s + each, b));
}

}  // namespace

// Copies a result into a segment without freeing it. The times in r already include the offset;
// offset_cs is used just as the start and end of a segment that has neither words nor tokens. Word
// times win over token times.
parakeet_segment segment_from_result(const parakeet_result* r, int64_t offset_cs) {
  parakeet_segment s;
  s.t0 = s.t1 = offset_cs;
  if (r == nullptr) return s;
  s.text = r->text != nullptr ? r->text : "";
  for (int32_t i = 0; i < r->n_words; ++i) {
    s.words.push_back({r->words[i].text, r->words[i].t0, r->words[i].t1, r->words[i].p});
  }
  for (int32_t i = 0; i < r->n_tokens; ++i) {
    const parakeet_token& t = r->tokens[i];
    s.tokens.push_back({t.text, t.id, t.t0, t.t1, t.p});
  }
  if (!s.words.empty()) {
    s.t0 = s.words.front().t0;
    s.t1 = s.words.back().t1;
  } else if (!s.tokens.empty()) {
    s.t0 = s.tokens.front().t0;
    s.t1 = s.tokens.back().t1;
  }
  return s;
}

// Tries the routes in a fixed order: chunk-segmented output, long-form, streamed for audio over
// the threshold, and last a memory estimate for audio short enough for a single pass. Environment
// values override the defaults.
route_plan parakeet_choose_route(parakeet_context* ctx, int32_t n, bool bounded, const parakeet_orchestrate_opts& o) {
  route_plan p;
  const char* th = lf_env("ORVIKASR_PARAKEET_STREAM_THRESHOLD");
  // A set variable wins, with negatives raised to 0. A threshold of 0 rules out long-form and
  // single pass, so anything that is not chunk-segmented is streamed.
  p.threshold_s = th != nullptr ? std::max(std::atoi(th), 0) : bounded ? 12 : 300;
  const char* lf = lf_env("ORVIKASR_PARAKEET_LONGFORM");
  const bool longform = lf != nullptr ? std::atoi(lf) != 0 : !bounded;
  if (const char* v = lf_env("ORVIKASR_PARAKEET_STREAM_CHUNK")) {
    p.stream_chunk_s = std::atoi(v);
    // Acts as a floor of 2 seconds, which also catches text that atoi reads as 0.
    if (p.stream_chunk_s < 3) p.stream_chunk_s = 2;
  }
  if (const char* v = lf_env("ORVIKASR_PARAKEET_STREAM_OVERLAP")) p.stream_overlap_s = std::max(std::atoi(v), 0);
  const int32_t cap = bounded ? 12 : 30;
  // A caller that set a chunk length without asking for chunked output lowers the threshold to 12
  // or 30 seconds, so streaming or long-form starts sooner. An explicit threshold variable is left
  // alone.
  if (th == nullptr && o.chunk_set && !o.chunk_output && p.threshold_s > cap) p.threshold_s = cap;
  if (const char* v = lf_env("ORVIKASR_PARAKEET_LONGFORM_WINDOW")) {
    p.window_s = std::atoi(v);
    if (p.window_s < 5) p.window_s = 4;
  }
  // A window longer than the threshold is shortened to it: threshold 30 and window 60 give 30.
  // This comes after the floor of 4, so a threshold below 4 still wins.
  if (p.threshold_s != 0) p.window_s = std::min(p.threshold_s, p.window_s);
  // Widened before multiplying, because a large threshold from the environment would overflow 32
  // bits.
  const int64_t limit = static_cast<int64_t>(p.threshold_s) * 16000;
  if (o.chunk_output && !bounded && o.chunk_seconds > 0) {
    p.route = route_chunk_segmented;
  } else if (p.threshold_s != 0 && longform && n > limit) {
    p.route = route_longform;
  } else if (p.threshold_s == 0 || n > limit) {
    p.route = route_streamed;
  } else {
    // From here the audio is within the threshold, and memory alone decides between single pass
    // and streaming. The policy values "streamed" and "off" settle it without an estimate.
    const char* pol = lf_env("ORVIKASR_PARAKEET_MEM_POLICY");
    if (pol != nullptr && std::string(pol) == "streamed") {
      p.route = route_streamed;
      return p;
    }
    if (pol != nullptr && std::string(pol) == "off") {
      p.route = route_single_pass;
      return p;
    }
    double M = 0.0;
    if (const char* v = lf_env("ORVIKASR_PARAKEET_VRAM_BUDGET_MB")) {
      M = std::atof(v);
    } else {
      const double a = parakeet_available_mib();
      // Without an explicit budget, half of the reported available memory is used. A report of
      // zero or less gives a budget of 0, which the test below takes as unknown and answers with a
      // single pass.
      M = a > 0 ? a / 2.0 : 0.0;
    }
    const char* cv = lf_env("ORVIKASR_PARAKEET_MEM_COEFF");
    const double c = cv != nullptr ? std::atof(cv) : 8.0;
    const int T = parakeet_est_enc_frames(ctx, n);
    const int H = parakeet_n_heads(ctx);
    if (M <= 0 || c <= 0) {
      p.route = route_single_pass;
      return p;
    }
    // The estimate grows with the square of the encoder frames. For 300 s at hop 160 and
    // subsampling 8, T is 4800000 / 160 / 8 = 3750; with H = 8 and c = 8 that makes about 3433
    // MiB. Since c is a double, the product cannot overflow an int.
    const double E = T > 0 && H > 0 ? c * T * static_cast<double>(T) * H * 4.0 / (1024.0 * 1024.0) : 0.0;
    if (E <= M) {
      p.route = route_single_pass;
    } else {
      p.route = route_streamed;
      if (!o.quiet) {
        std::fprintf(stderr,
                     "orvikasr[parakeet]: single-pass est %.0f MiB > budget %.0f MiB (T=%d, H=%d); using streamed "
                     "encoding (MEM_POLICY=off disables proactive routing; the physical-memory guard remains "
                     "active)\n",
                     E, M, T, H);
      }
    }
  }
  return p;
}

// Splits the recording into windows that end at quiet points. The keep ranges join up without
// holes or overlap, while the encoded ranges reach 2 s past each cut so words near it are heard
// with context. window_s must be positive, or the cut could not move past s and the loop would not
// end.
std::vector<longform_window> parakeet_longform_plan(const float* pcm, int32_t n, int64_t offset_cs, int32_t window_s) {
  std::vector<longform_window> plan;
  const int64_t L = static_cast<int64_t>(window_s) * 16000;
  int64_t s = 0;
  for (;;) {
    int64_t cut = n;
    if (n - s > L) {
      const int64_t target = s + L;
      // Searches the 5 s before the longest allowed end, starting no earlier than sample 1. With a
      // 30 s window and s = 0, that is samples 400000 to 480000.
      const int64_t lo = std::max<int64_t>(target, 80001) - 80000;
      const int64_t hi = std::min<int64_t>(target, n - 1);
      if (lo <= hi) {
        double best_e = 0.0;
        int64_t best = -1;
        // Candidates lie 50 ms apart, and each is scored on the audio up to 50 ms either side of
        // it.
        for (int64_t p = lo; p <= hi; p += 800) {
          const int64_t a = std::max<int64_t>(p - 800, 0), b = std::min<int64_t>(p + 800, n);
          double e = 0.0;
          for (int64_t i = a; i < b; ++i) e += static_cast<double>(pcm[i]) * pcm[i];
          // Uses the mean instead of the sum, so a range clipped at the edge of the recording does
          // not look quieter merely for being shorter.
          e /= (b - a) < 2 ? 1.0 : static_cast<double>(b - a);
          // The strict comparison keeps the earliest of equally quiet points, so in pure digital
          // silence the cut lands at lo.
          if (best < 0 || e < best_e) {
            best_e = e;
            best = p;
          }
        }
        cut = best;
      } else {
        cut = std::clamp<int64_t>(target, 1, n);
      }
      // With windows under 5 s the search can reach back to or before s: at 4 s, the second window
      // starts its search at 48000 when s may be 64000. Cutting at the target instead guarantees
      // that every window advances.
      if (cut <= s) cut = std::min<int64_t>(target, n);
    }
    longform_window w;
    w.enc_start = static_cast<int32_t>(std::max<int64_t>(s - 32000, 0));
    w.enc_end = static_cast<int32_t>(std::min<int64_t>(cut + 32000, n));
    w.cut = static_cast<int32_t>(cut);
    w.enc_start_cs = offset_cs + lf_cs(w.enc_start);
    // The first window is open at the start and the last at the end, so words stamped slightly
    // outside the recording are still kept.
    w.keep_from_cs = s == 0 ? INT64_MIN : offset_cs + lf_cs(s);
    w.keep_to_cs = cut == n ? INT64_MAX : offset_cs + lf_cs(cut);
    plan.push_back(w);
    s = cut;
    if (cut >= n) break;
  }
  return plan;
}

// Decides whether encoding may run on a worker while this thread decodes. A single window has
// nothing to overlap. The variable can switch the overlap off, but a non-zero value cannot switch
// it on against a decoder that uses the backend.
bool parakeet_pipeline_enabled(const parakeet_context* ctx, size_t n_windows) {
  if (n_windows < 2) return false;
  const bool backend_decode = parakeet_decode_uses_backend(ctx) != 0;
  const char* v = lf_env("ORVIKASR_PARAKEET_PIPELINE");
  if (v == nullptr) return !backend_decode;
  char* end = nullptr;
  const long x = std::strtol(v, &end, 10);
  // No digits at all (end == v) counts as off, the same as an explicit 0.
  if (end == v || x == 0) return false;
  // Forced on while the decoder runs graphs on the main backend, encoder and
  // decoder would share one scheduler from two threads: run sequentially.
  return !backend_decode;
}

// Transcribes again the stretches where segs has no words and merges what it finds into segs in
// place. Returns the number of words added, 0 when disabled or when nothing was found.
int32_t parakeet_gap_fill(parakeet_context* ctx, const float* pcm, int32_t n, int64_t offset_cs,
                          std::vector<parakeet_segment>& segs, bool quiet) {
  if (const char* v = lf_env("ORVIKASR_GAP_FILL")) {
    if (std::atoi(v) == 0) return 0;
  }
  int64_t G = 300;
  if (const char* v = lf_env("ORVIKASR_GAP_FILL_MIN_CS")) {
    // The minimum gap is in centiseconds, 300 by default, and a setting below 30 is raised to 30.
    G = std::atoi(v);
    if (G < 31) G = 30;
  }
  for (const parakeet_segment& s : segs) {
    // Text without word times says nothing about which stretches are covered. The whole recording
    // could look like a gap and its text would be added a second time, so nothing is filled.
    if (!s.text.empty() && s.words.empty()) return 0;
  }
  const int64_t end_cs = offset_cs + lf_cs(n);
  int32_t total = 0;
  // The second pass computes the gaps again with the recovered words included. The loop ends early
  // when no gap is left or a pass adds nothing.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<lf_span> iv;
    std::vector<std::pair<int64_t, std::string>> keys;
    for (const parakeet_segment& s : segs) {
      for (const segment_word& w : s.words) {
        // A word with no duration still gets 1 cs, so its span is not empty.
        iv.emplace_back(w.t0, std::max(w.t1, w.t0 + 1));
        keys.emplace_back(w.t0, core_seg_hygiene::word_key(w.text));
      }
    }
    const std::vector<lf_span> merged = lf_merge(iv, 30);
    std::vector<lf_span> gaps;
    // pos is the end of the coverage so far, which makes silence before the first word and after
    // the last count as gaps too. Gaps are split into pieces of at most 30 s.
    int64_t pos = offset_cs;
    for (const lf_span& m : merged) {
      lf_emit_gap(gaps, pos, m.first, offset_cs, end_cs, G, 3000);
      pos = std::max(pos, m.second);
    }
    lf_emit_gap(gaps, pos, end_cs, offset_cs, end_cs, G, 3000);
    if (gaps.empty()) break;
    // These spans date from before the pass and do not grow as words are recovered. Repeats
    // between neighbouring pieces are caught by keys, which does grow.
    const std::vector<lf_span>& covered = merged;
    std::vector<bool> marked(segs.size(), false);
    int32_t found = 0;
    for (const lf_span& g : gaps) {
      // Listens 20 cs beyond each side of the gap, limited to the recording, so a word at the edge
      // is less likely to be clipped.
      const int64_t a = std::max(g.first - 20, offset_cs);
      const int64_t b = std::min(g.second + 20, end_cs);
      // One centisecond is 160 samples at 16 kHz. The offset is taken off because pcm starts at
      // offset_cs on the shared timeline.
      const int64_t s0 = std::max<int64_t>((a - offset_cs) * 160, 0);
      const int64_t s1 = std::min<int64_t>((b - offset_cs) * 160, n);
      // Less than 250 ms of audio is not worth a decode.
      if (s1 - s0 < 4000) continue;
      parakeet_result* r = parakeet_transcribe_ex(ctx, pcm + s0, static_cast<int32_t>(s1 - s0), a);
      if (r == nullptr) continue;
      parakeet_segment got = segment_from_result(r, a);
      parakeet_result_free(r);
      for (const segment_word& w : got.words) {
        const int64_t mid = (w.t0 + w.t1) / 2;
        // Judges a word by its midpoint. For a gap of 1000 to 1400, midpoints from 970 to 1429
        // pass, and then any midpoint inside covered speech is turned down.
        if (mid < g.first - 30 || mid >= g.second + 30) continue;
        if (std::any_of(covered.begin(), covered.end(),
                        [&](const lf_span& c) { return mid >= c.first && mid < c.second; })) {
          continue;
        }
        const std::string key = core_seg_hygiene::word_key(w.text);
        // The same word key starting less than 50 cs away counts as the same word: starts of 1000
        // and 1049 clash, 1000 and 1050 do not.
        if (std::any_of(keys.begin(), keys.end(),
                        [&](const auto& k) { return std::llabs(k.first - w.t0) < 50 && k.second == key; })) {
          continue;
        }
        // When the first pass produced no segments, one is created to hold the recovered words,
        // and marked must grow with it to keep the indices in step.
        if (segs.empty()) {
          segs.emplace_back();
          marked.push_back(false);
        }
        size_t at = 0;
        for (size_t i = 0; i < segs.size(); ++i) {
          // Picks the last segment starting at or before the word. A word earlier than every
          // segment goes into segment 0.
          if (segs[i].t0 <= w.t0) at = i;
        }
        segs[at].words.push_back(w);
        for (const segment_token& t : got.tokens) {
          if (t.t0 >= w.t0 && t.t0 <= w.t1) segs[at].tokens.push_back(t);
        }
        marked[at] = true;
        keys.emplace_back(w.t0, key);
        ++found;
      }
    }
    if (found == 0) break;
    total += found;
    if (!quiet)
      std::fprintf(stderr, "orvikasr[parakeet]: gap-fill recovered %d word(s) the first pass dropped\n", found);
    for (size_t i = 0; i < segs.size(); ++i) {
      if (!marked[i]) continue;
      parakeet_segment& s = segs[i];
      // Recovered words were appended at the end, and the text and the times below depend on time
      // order. The stable sort keeps words with equal starts in their existing order.
      std::stable_sort(s.words.begin(), s.words.end(),
                       [](const segment_word& a, const segment_word& b) { return a.t0 < b.t0; });
      std::stable_sort(s.tokens.begin(), s.tokens.end(),
                       [](const segment_token& a, const segment_token& b) { return a.t0 < b.t0; });
      std::string text;
      for (const segment_word& w : s.words) {
        if (w.text.empty()) continue;
        const unsigned char first = static_cast<unsigned char>(w.text[0]);
        // A word whose first byte is 0xE0 or higher starts with a three- or four-byte UTF-8
        // character, such as kana or Chinese characters, and is joined without a space.
        if (!text.empty() && first != ' ' && first < 0xE0 && text.back() != ' ' &&
            static_cast<unsigned char>(text.back()) < 0xE0) {
          text += ' ';
        }
        text += w.text;
      }
      if (!text.empty() && text[0] == ' ') text.erase(0, 1);
      s.text = text;
      if (!s.words.empty()) {
        s.t0 = s.words.front().t0;
        s.t1 = s.words.back().t1;
      }
    }
  }
  return total;
}

// Plans the route, runs it and returns segments on the timeline that starts at offset_cs. Null or
// empty input gives an empty list, and so does a run in which no route delivers a result.
std::vector<parakeet_segment> parakeet_transcribe_segments(parakeet_context* ctx, const float* pcm, int32_t n,
                                                           int64_t offset_cs, bool bounded,
                                                           const parakeet_orchestrate_opts& o) {
  std::vector<parakeet_segment> out;
  if (ctx == nullptr || pcm == nullptr || n <= 0) return out;
  const route_plan plan = parakeet_choose_route(ctx, n, bounded, o);
  parakeet_progress_fn tramp = o.progress ? lf_progress_trampoline : nullptr;
  // The cast is there just to fit the void pointer; the trampoline reads the options back as
  // const.
  void* user = const_cast<parakeet_orchestrate_opts*>(&o);
  if (plan.route == route_chunk_segmented) {
    const int32_t W = std::max(o.chunk_seconds, 2);
    // Zero leaves the encoder window to the streamed transcriber, which picks 8 or 30 seconds by
    // vocabulary. W sets the length of the output segments alone.
    int32_t C = 0;
    if (const char* v = lf_env("ORVIKASR_PARAKEET_STREAM_CHUNK")) {
      C = std::atoi(v);
      if (C < 3) C = 2;
    }
    // Rounds to the nearest second, so 1.5 becomes 2 and 0.4 becomes 0. Negative values become 0.
    const int32_t O = std::max(static_cast<int32_t>(o.overlap_seconds + 0.5f), 0);
    if (!o.quiet) {
      std::fprintf(stderr,
                   "orvikasr[parakeet]: route=chunk-segmented output-window=%ds encoder-window=%ds (bounded encoder "
                   "allocation)\n",
                   W, C == 0 ? 30 : C);
    }
    parakeet_result* r = parakeet_transcribe_streamed_progress(ctx, pcm, n, offset_cs, C, O, tramp, user);
    if (r == nullptr) return out;
    // Without word times the result cannot be divided, so any text or tokens go out as one
    // segment.
    if (r->n_words == 0) {
      parakeet_segment s = segment_from_result(r, offset_cs);
      if (!s.text.empty() || !s.tokens.empty()) out.push_back(std::move(s));
    } else {
      parakeet_segment all = segment_from_result(r, offset_cs);
      std::vector<int64_t> t0s;
      for (const segment_word& w : all.words) t0s.push_back(w.t0);
      // Each entry is used as the index of a segment's first word; a segment runs up to the next
      // entry or to the end of the words.
      const std::vector<size_t> starts = segment_window_starts(t0s, static_cast<int64_t>(W) * 100);
      size_t tok = 0;
      for (size_t k = 0; k < starts.size(); ++k) {
        const size_t a = starts[k];
        const size_t b = k + 1 < starts.size() ? starts[k + 1] : all.words.size();
        parakeet_segment s;
        for (size_t i = a; i < b; ++i) {
          if (i > a) s.text += ' ';
          s.text += all.words[i].text;
          s.words.push_back(all.words[i]);
        }
        s.t0 = all.words[a].t0;
        s.t1 = all.words[b - 1].t1;
        const bool last = k + 1 == starts.size();
        // Tokens are shared out by time in a single forward sweep, each segment taking those that
        // start before the next segment's first word. Testing last first matters: in the last
        // segment b equals the word count, and words[b] would be out of range.
        while (tok < all.tokens.size() && (last || all.tokens[tok].t0 < all.words[b].t0))
          s.tokens.push_back(all.tokens[tok++]);
        out.push_back(std::move(s));
      }
    }
    parakeet_result_free(r);
    parakeet_gap_fill(ctx, pcm, n, offset_cs, out, o.quiet);
    if (o.progress) o.progress(n, n);
    return out;
  }
  if (plan.route == route_longform) {
    const std::vector<longform_window> wins = parakeet_longform_plan(pcm, n, offset_cs, plan.window_s);
    if (!parakeet_pipeline_enabled(ctx, wins.size())) {
      for (const longform_window& w : wins) {
        lf_append_window(out, parakeet_transcribe_ex(ctx, pcm + w.enc_start, w.enc_end - w.enc_start, w.enc_start_cs),
                         w);
        // The last window's cut equals n, so the final report here is complete without a separate
        // call.
        if (o.progress) o.progress(w.cut, n);
      }
    } else {
      // One encoded window on its way to the decoder. The receiving side releases frames with
      // free; null frames mean that the encode failed.
      struct item {
        float* frames;
        int t_enc;
        int width;
      };
      std::mutex mu;
      std::condition_variable space_available, item_available;
      std::deque<item> queue;
      // The worker encodes the windows in plan order and queues one item for each, failed ones
      // included. The decoding loop walks the same list, so a skipped item would pair frames with
      // the wrong window and leave the loop waiting forever at the end.
      std::thread worker([&]() {
        for (const longform_window& w : wins) {
          item it{nullptr, 0, 0};
          it.frames = parakeet_encode(ctx, pcm + w.enc_start, w.enc_end - w.enc_start, &it.t_enc, &it.width);
          std::unique_lock<std::mutex> lock(mu);
          // Holds the worker back until at most one item is waiting, so no more than two are ever
          // queued and memory stays limited. The encode itself runs before the lock is taken.
          space_available.wait(lock, [&] { return queue.size() <= 1; });
          queue.push_back(it);
          item_available.notify_one();
        }
      });
      for (const longform_window& w : wins) {
        item it{};
        {
          std::unique_lock<std::mutex> lock(mu);
          item_available.wait(lock, [&] { return !queue.empty(); });
          it = queue.front();
          queue.pop_front();
          space_available.notify_one();
        }
        if (it.frames != nullptr) {
          lf_append_window(out, parakeet_decode_frames(ctx, it.frames, it.t_enc, it.width, w.enc_start_cs), w);
          std::free(it.frames);
        }
        if (o.progress) o.progress(w.cut, n);
      }
      // The worker uses ctx and locals captured by reference, so it must end before gap fill uses
      // ctx again and before those locals are destroyed.
      worker.join();
    }
    if (!bounded) parakeet_gap_fill(ctx, pcm, n, offset_cs, out, o.quiet);
    return out;
  }
  parakeet_result* r = nullptr;
  if (plan.route == route_single_pass) {
    // Setting the variable skips the encode and leaves r null, which exercises the same fallback
    // as a real failure.
    if (lf_env("ORVIKASR_PARAKEET_SIMULATE_ENCODE_OOM") == nullptr) r = parakeet_transcribe_ex(ctx, pcm, n, offset_cs);
    if (r == nullptr && !o.quiet) {
      std::fprintf(stderr,
                   "orvikasr[parakeet]: single-pass encode failed (likely VRAM OOM at %.0fs); falling back to "
                   "streamed encoding — pass --chunk-seconds N for segmented output or --att-context L,R for "
                   "bounded-memory single-pass\n",
                   n / 16000.0);
    }
  }
  // Serves both the streamed route and a single pass that returned nothing.
  if (r == nullptr) {
    r = parakeet_transcribe_streamed_progress(ctx, pcm, n, offset_cs, plan.stream_chunk_s, plan.stream_overlap_s, tramp,
                                              user);
  }
  if (r == nullptr) return out;
  out.push_back(segment_from_result(r, offset_cs));
  parakeet_result_free(r);
  if (!bounded) parakeet_gap_fill(ctx, pcm, n, offset_cs, out, o.quiet);
  if (plan.route == route_streamed && o.progress) o.progress(n, n);
  return out;
}

}  // namespace orvikasr
