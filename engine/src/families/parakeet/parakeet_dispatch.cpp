/*
 * Turns a session's 16 kHz samples into result segments, choosing how to cut long audio.
 * run_parakeet finds the loaded family's function tables and normally hands the whole recording to
 * the long-form function. When the legacy route is selected or the vocabulary is Japanese, it
 * picks instead between one call, a streamed call, slices with gap filling, and overlapping
 * windows. The last two call the timed transcription once per piece and merge the words on a
 * common time axis. Times are in centiseconds, so one unit is 160 samples.
 */
#include "families/parakeet/parakeet_dispatch.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "core/audio/chunk.h"
#include "core/runtime/env.h"
#include "core/transcript/seg_hygiene.h"
#include "output_convert.h"
#include "session.h"

namespace orvikasr {

using orvikasr::family::FamilyOps;
using orvikasr::family::find;
using orvikasr::family::LongFormOps;
using orvikasr::family::OneCallOps;
using orvikasr::family::Slot;

namespace {

// Seconds from a switch read with atoi, kept to a range whose sample counts fit
// 64 bits easily.
int64_t seconds_switch(const char *name, int64_t fallback, int64_t floor) {
  const char *v = orvikasr_env::value(name);
  // The fallback is returned without clamping, so it may lie below floor: the stream chunk
  // defaults to 0, while an explicit 0 becomes 2.
  if (v == nullptr) return fallback;
  const int64_t s = orvikasr_env::leading_int(v);
  return std::clamp<int64_t>(s, floor, int64_t{1} << 24);
}

bool legacy_route_selected() {
  const char *v = orvikasr_env::value("ORVIKASR_SESSION_UNIFIED_DISPATCH");
  return v != nullptr && v[0] == '0';
}

// Converts 16 kHz samples to centiseconds, dropping the fraction: 8000 samples give 50, 100
// samples give 0.
int64_t samples_to_cs(int64_t s) { return static_cast<int64_t>(static_cast<double>(s) / 16000.0 * 100.0); }

}  // namespace

// Transcribes one range of pcm and appends its words. t_offset is the start of the range in
// centiseconds, which puts the words on the time axis of the whole recording. The range must lie
// within pcm. An empty range, a missing function or a failed call adds nothing.
void parakeet_words_for_range(const FamilyOps &ops, void *ctx, const float *pcm, int32_t start_sample,
                              int32_t end_sample, int64_t t_offset, std::vector<orvikasr_session_word> &words) {
  const OneCallOps *calls = find<OneCallOps>(ops);
  if (calls == nullptr || calls->transcribe_timed == nullptr || end_sample <= start_sample) return;
  const std::optional<orvikasr::family::TimedOutput> res =
      calls->transcribe_timed(ctx, pcm + start_sample, end_sample - start_sample, nullptr, t_offset);
  if (!res) return;
  for (orvikasr_session_word &w : timed_words(res->tokens)) words.push_back(std::move(w));
}

// Transcribes the audio in slices and then runs the stretches where no words came out a second
// time, in case speech was missed there. Everything ends up in the single segment out, ordered by
// start time.
void parakeet_longform_gap_fill(orvikasr_session_segment &out, const orvikasr_session &session, const float *pcm,
                                int32_t n_samples, int32_t chunk_seconds) {
  const Slot slot = session.filled_slot();
  if (slot == Slot::kCount || session.ops(slot) == nullptr) return;
  const FamilyOps &ops = *session.ops(slot);
  void *ctx = session.ctx(slot);
  const char *fill_env = orvikasr_env::value("ORVIKASR_GAP_FILL");
  // Filling is on unless the switch is set to a number that reads as 0.
  const bool fill = fill_env == nullptr || orvikasr_env::leading_int(fill_env) != 0;
  int64_t min_gap = 100;
  if (const char *v = orvikasr_env::value("ORVIKASR_GAP_FILL_MIN_CS")) {
    min_gap = orvikasr_env::leading_int(v);
    // 30 is the lowest threshold, equal to the distance at which words are joined into one span
    // below.
    if (min_gap < 31) min_gap = 30;
  }

  using Span = std::pair<int64_t, int64_t>;
  auto by_t0 = [](const orvikasr_session_word &a, const orvikasr_session_word &b) { return a.t0 < b.t0; };
  std::vector<orvikasr_session_word> all;
  for (const orvikasr_chunk_slice &slice : orvikasr_energy_chunk_slices(pcm, n_samples, 16000, chunk_seconds, 2.0f)) {
    std::vector<orvikasr_session_word> words;
    parakeet_words_for_range(ops, ctx, pcm, slice.start, slice.end, slice.t0, words);
    // The second pass looks for gaps again with the words the first one added. Either pass ends
    // the work early if it finds no gap or gains no word.
    for (int pass = 0; fill && pass < 2; ++pass) {
      std::vector<Span> spans;
      spans.reserve(words.size());
      // A word without length still covers one unit; otherwise no midpoint could fall inside it.
      for (const auto &w : words) spans.emplace_back(w.t0, std::max(w.t1, w.t0 + 1));
      std::sort(spans.begin(), spans.end());
      std::vector<Span> covered;
      for (const Span &s : spans) {
        // Words at most 30 apart become one covered span: 100-120 and 145-160 become 100-160. The
        // spans must be sorted for this.
        if (!covered.empty() && s.first <= covered.back().second + 30) {
          covered.back().second = std::max(covered.back().second, s.second);
        } else {
          covered.push_back(s);
        }
      }
      std::vector<Span> gaps;
      // pos is the end of what is covered so far. In a slice 0-1000 with 200-400 and 450-900
      // covered and a minimum of 100, the gaps are 0-200 and 900-1000; the 50 in the middle is too
      // short.
      int64_t pos = slice.t0;
      for (const Span &c : covered) {
        if (c.first >= pos + min_gap) gaps.emplace_back(pos, c.first);
        pos = std::max(pos, c.second);
      }
      if (slice.t1 - pos >= min_gap) gaps.emplace_back(pos, slice.t1);
      if (gaps.empty()) break;

      size_t kept = 0;
      for (const Span &g : gaps) {
        // Adds 20 on each side, within the slice, so that words at the edge of a gap are not cut
        // off.
        const int64_t c0 = std::max(g.first - 20, slice.t0);
        const int64_t c1 = std::min(g.second + 20, slice.t1);
        const int64_t s0 = std::max<int64_t>(0, c0 * 160);
        const int64_t s1 = std::min<int64_t>(c1 * 160, n_samples);
        // Pieces under 4000 samples, a quarter of a second, are not tried.
        if (s1 - s0 < 4000) continue;
        std::vector<orvikasr_session_word> found;
        parakeet_words_for_range(ops, ctx, pcm, static_cast<int32_t>(s0), static_cast<int32_t>(s1), c0, found);
        for (orvikasr_session_word &w : found) {
          // The padding can bring back words that are already known, so a word is judged by its
          // midpoint: it must fall within 30 of the gap and outside the spans covered when this
          // pass began.
          const int64_t mid = (w.t0 + w.t1) / 2;
          if (mid < g.first - 30 || mid >= g.second + 30) continue;
          const bool inside = std::any_of(covered.begin(), covered.end(),
                                          [&](const Span &c) { return mid >= c.first && mid < c.second; });
          if (inside) continue;
          words.push_back(std::move(w));
          ++kept;
        }
      }
      if (kept == 0) break;
      // Added words were appended at the end. The stable sort keeps the existing order among equal
      // start times.
      std::stable_sort(words.begin(), words.end(), by_t0);
    }
    for (auto &w : words) all.push_back(std::move(w));
  }
  std::stable_sort(all.begin(), all.end(), by_t0);

  out.text.clear();
  out.t0 = 0;
  out.t1 = 0;
  for (const orvikasr_session_word &w : all) {
    if (w.text.empty()) continue;
    const unsigned char first = static_cast<unsigned char>(w.text.front());
    // No space is added before a word that brings its own, or before one starting with a three- or
    // four-byte UTF-8 character, such as Japanese text.
    if (!out.text.empty() && first != ' ' && first <= 0xDF && static_cast<unsigned char>(out.text.back()) <= 0xDF) {
      out.text += ' ';
    }
    out.text += w.text;
  }
  if (!out.text.empty() && out.text.front() == ' ') out.text.erase(0, 1);
  if (!all.empty()) {
    out.t0 = all.front().t0;
    out.t1 = all.back().t1;
  }
  out.words = std::move(all);
}

// Transcribes windows that share overlap_s seconds with their neighbour and joins them near the
// middle of the overlap, where both windows have context on either side.
void parakeet_overlapped_windows(orvikasr_session_result &result, const FamilyOps &ops, void *ctx, const float *pcm,
                                 int32_t n_samples, int64_t window_s, int64_t overlap_s) {
  const int64_t n = n_samples;
  const OneCallOps *calls = find<OneCallOps>(ops);
  const int64_t W = window_s * 16000;
  const int64_t V = overlap_s * 16000;
  // An overlap as long as the window would leave no progress, so a third of the window is used
  // instead. A 20 s window with 8 s overlap moves on by 12 s.
  const int64_t back = V < W ? std::max<int64_t>(V, 0) : W / 3;
  // At least half a second per step, so the loop always advances.
  const int64_t step = std::max<int64_t>(W - back, 8000);

  std::vector<orvikasr_session_word> merged;
  int64_t prev_end = -1;
  for (int64_t s = 0; s < n; s += step) {
    const int64_t e = std::min(s + W, n);
    const int64_t offset = samples_to_cs(s);
    const std::optional<orvikasr::family::TimedOutput> res =
        calls != nullptr && calls->transcribe_timed != nullptr
            ? calls->transcribe_timed(ctx, pcm + s, static_cast<int32_t>(e - s), nullptr, offset)
            : std::nullopt;
    if (res) {
      std::vector<orvikasr_session_word> words = timed_words(res->tokens);
      if (merged.empty()) {
        merged = std::move(words);
      } else {
        // The middle of the overlap. If the last window ended at 2000 and this one starts at 1200,
        // the cut is 1600: older words starting from there are dropped, and new ones are taken if
        // they end after the last word kept.
        const int64_t cut = (prev_end + offset) / 2;
        while (!merged.empty() && merged.back().t0 >= cut) merged.pop_back();
        const int64_t boundary = merged.empty() ? cut : merged.back().t1;
        for (auto &w : words) {
          if (w.t1 > boundary) merged.push_back(std::move(w));
        }
      }
      // Moves only when a window succeeded, so it always belongs to the words in merged.
      prev_end = samples_to_cs(e);
    }
    // Once a window reaches the end, a further one would only repeat part of it.
    if (s + W >= n) break;
  }

  std::vector<orvikasr_session_word> kept;
  kept.reserve(merged.size());
  for (auto &w : merged) {
    if (!kept.empty()) {
      const orvikasr_session_word &last = kept.back();
      const int64_t d = last.t0 > w.t0 ? last.t0 - w.t0 : w.t0 - last.t0;
      // Removes words heard by both windows: equal keys with starts less than 30 apart, such as
      // 500 and 520, keep only the first.
      if (d <= 29 && core_seg_hygiene::word_key(last.text) == core_seg_hygiene::word_key(w.text)) continue;
    }
    kept.push_back(std::move(w));
  }
  if (kept.empty()) return;
  orvikasr_session_segment seg;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) seg.text += ' ';
    seg.text += kept[i].text;
  }
  seg.t0 = kept.front().t0;
  seg.t1 = kept.back().t1;
  seg.words = std::move(kept);
  result.segments.push_back(std::move(seg));
}

// Returns false if no family is loaded or the long-form function is missing. On the shorter routes
// the outcome of a single or streamed call is decided by convert_timed_words, while the gap-filled
// and windowed routes always return true.
bool run_parakeet(orvikasr_session_result &result, const orvikasr_session &session, const float *pcm,
                  int32_t n_samples) {
  const Slot slot = session.filled_slot();
  if (slot == Slot::kCount || session.ops(slot) == nullptr) return false;
  const FamilyOps &ops = *session.ops(slot);
  void *ctx = session.ctx(slot);
  const LongFormOps *lf = find<LongFormOps>(ops);
  const OneCallOps *calls = find<OneCallOps>(ops);
  const bool japanese = lf != nullptr && lf->vocab_is_japanese != nullptr && lf->vocab_is_japanese(ctx);

  if (!legacy_route_selected() && !japanese) {
    if (lf == nullptr || lf->transcribe_segments == nullptr) return false;
    orvikasr::family::LongFormOptions opts;
    opts.fixed_window = session.chunk_seconds > 0;
    opts.window_seconds = session.chunk_seconds > 0 ? session.chunk_seconds : 0;
    // A negative overlap means none was set, and 2 seconds are used.
    opts.overlap_seconds = session.chunk_overlap_seconds < 0 ? 2.0f : static_cast<float>(session.chunk_overlap_seconds);
    opts.quiet = false;
    opts.window_set = session.chunk_seconds > 0;
    for (const orvikasr::family::Segment &s : lf->transcribe_segments(ctx, pcm, n_samples, 0, false, opts)) {
      orvikasr_session_segment seg;
      seg.text = s.text;
      seg.t0 = s.t0;
      seg.t1 = s.t1;
      seg.words = timed_words(s.words);
      result.segments.push_back(std::move(seg));
    }
    return true;
  }

  const int64_t window = seconds_switch("ORVIKASR_PARAKEET_CHUNK_SECONDS", 20, 4);
  const int64_t overlap = seconds_switch("ORVIKASR_PARAKEET_CHUNK_OVERLAP", 8, 0);
  const int64_t stream_chunk = seconds_switch("ORVIKASR_PARAKEET_STREAM_CHUNK", 0, 2);
  const int64_t stream_overlap = seconds_switch("ORVIKASR_PARAKEET_STREAM_OVERLAP", 2, 0);
  const int64_t slice_cap = seconds_switch("ORVIKASR_PARAKEET_VAD_SLICE_CAP", 12, 0);
  int64_t threshold = 0;
  if (const char *v = orvikasr_env::value("ORVIKASR_PARAKEET_STREAM_THRESHOLD"))
    threshold = orvikasr_env::leading_int(v);
  // Audio up to this length goes through in one call. A threshold of 1 or more replaces the window
  // length as the limit, and its cap keeps the multiplication within 64 bits.
  const int64_t limit = (threshold >= 1 ? std::min<int64_t>(threshold, int64_t{1} << 24) : window) * 16000;
  const bool fits = limit >= n_samples;

  // Long Japanese audio is handled here and never reaches the overlapping windows, which join
  // words with spaces.
  if (fits || japanese) {
    std::optional<orvikasr::family::TimedOutput> res;
    if (fits) {
      if (calls != nullptr && calls->transcribe_timed != nullptr)
        res = calls->transcribe_timed(ctx, pcm, n_samples, nullptr, 0);
    } else if (slice_cap == 0) {
      if (lf != nullptr && lf->transcribe_streamed != nullptr) {
        res = lf->transcribe_streamed(ctx, pcm, n_samples, 0, static_cast<int32_t>(stream_chunk),
                                      static_cast<int32_t>(stream_overlap));
      }
    } else {
      orvikasr_session_segment seg;
      parakeet_longform_gap_fill(seg, session, pcm, n_samples, static_cast<int32_t>(slice_cap));
      result.segments.push_back(std::move(seg));
      return true;
    }
    // res is still empty if the function needed was missing.
    return convert_timed_words(result, res);
  }
  // Reached only by audio over the limit, with a vocabulary that is not Japanese, on the legacy
  // route.
  parakeet_overlapped_windows(result, ops, ctx, pcm, n_samples, window, overlap);
  return true;
}

}  // namespace orvikasr
