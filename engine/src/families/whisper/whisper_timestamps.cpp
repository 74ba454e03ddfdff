// Token-level times from the timestamp probabilities and the signal energy,
// the length split of the newest segment, and the median filter the
// alignment pass smooths its attention weights with.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "families/whisper/whisper_impl.h"

namespace orvikasr {

namespace whisper_detail {
namespace {

[[noreturn]] void ts_assert(int line, const char* what) {
  std::fprintf(stderr, "ORVIKASR_ASSERT: %s:%d: %s\n", "src/orvikasr/whisper_timestamps.cpp", line, what);
  std::abort();
}

}  // namespace

// Estimates how long a text takes to say, as a weight without a unit; only ratios between tokens
// matter. " 42," gives 0.01 + 3 + 3 + 2 = 8.01. It counts bytes, so a three-byte UTF-8 character
// weighs 3.
float voice_length_of(const std::string& text) {
  float w = 0.0f;
  for (char c : text) {
    if (c == ' ') {
      w += 0.01f;
    } else if (c == '!' || c == '.' || c == '?') {
      w += 3.0f;
    } else if (c == ',') {
      w += 2.0f;
    } else if (c >= '0' && c <= '9') {
      w += 3.0f;
    } else {
      w += 1.0f;
    }
  }
  return w;
}

// Sets token times in four passes: anchor on confident timestamps, share out the gaps by voice
// length, remove overlaps, then adjust to the signal energy. Times are in units of 10 ms, and a
// negative t1 means not yet known. The ts_ fields in state carry over between calls, so segments
// must be handled in time order.
void compute_token_level_timestamps(whisper_context& ctx, whisper_state& state, int i_segment, float thold_pt,
                                    float thold_ptsum) {
  ResultSegment& seg = state.result_segments[static_cast<size_t>(i_segment)];
  auto& tokens = seg.tokens;
  const int n = static_cast<int>(tokens.size());
  if (state.signal_energy.empty()) {
    log(kError, "%s: no signal data available\n", "whisper_exp_compute_token_level_timestamps");
    return;
  }
  if (n == 0) return;
  // The passes below access tokens[1] and index n - 2, so they need at least two tokens.
  if (n == 1) {
    tokens[0].t0 = seg.t0;
    tokens[0].t1 = seg.t1;
    return;
  }
  const int32_t beg = ctx.vocab.token_beg;
  for (int i = 0; i < n; ++i) {
    whisper_token_data& t = tokens[static_cast<size_t>(i)];
    if (i == 0) {
      // A leading begin token restarts the time base at this segment. Otherwise the first token
      // continues from where the last segment ended.
      if (t.id == beg) {
        t.t0 = t.t1 = seg.t0;
        tokens[1].t0 = seg.t0;
        state.ts_time_base = seg.t0;
        state.ts_last_time = seg.t0;
        state.ts_last_id = beg;
      } else {
        t.t0 = state.ts_last_time;
      }
    }
    t.voice_length = voice_length_of(token_text(ctx, t.id));
    // Both probabilities must pass their thresholds, and the id must exceed the last accepted one,
    // which keeps anchors moving forward.
    if (t.timestamp_p > thold_pt && t.timestamp_p_sum > thold_ptsum && t.timestamp_id > state.ts_last_id) {
      // Each timestamp id step is 20 ms, or two units: with base 1000, id beg + 50 gives 1100,
      // which is 11 seconds. Anchors past the segment's end are ignored.
      const int64_t tt = state.ts_time_base + 2 * static_cast<int64_t>(t.timestamp_id - beg);
      if (tt <= seg.t1) {
        if (i > 0) tokens[static_cast<size_t>(i - 1)].t1 = tt;
        t.t0 = tt;
        state.ts_last_id = t.timestamp_id;
      }
    }
  }
  // The last token is pinned to the segment's end with zero length. This also gives the gap search
  // below a known end time to stop at.
  tokens[static_cast<size_t>(n - 2)].t1 = seg.t1;
  tokens[static_cast<size_t>(n - 1)].t0 = seg.t1;
  tokens[static_cast<size_t>(n - 1)].t1 = seg.t1;
  state.ts_last_time = seg.t1;

  for (int j = 0; j < n;) {
    if (tokens[static_cast<size_t>(j)].t1 >= 0) {
      ++j;
      continue;
    }
    int k = j + 1;
    while (k < n - 1 && tokens[static_cast<size_t>(k)].t1 < 0) ++k;
    double w = 0.0;
    for (int m = j; m <= k; ++m) w += tokens[static_cast<size_t>(m)].voice_length;
    // Tokens j to k share this span by weight. With a start of 100, an end of 200 and weights 2, 3
    // and 5, the inner borders fall at 120 and 150. If all weights are zero, the inner tokens get
    // no length.
    const int64_t span = tokens[static_cast<size_t>(k)].t1 - tokens[static_cast<size_t>(j)].t0;
    for (int m = j; m < k; ++m) {
      whisper_token_data& tm = tokens[static_cast<size_t>(m)];
      const int64_t t =
          w > 0.0 ? static_cast<int64_t>(static_cast<double>(tm.t0) + static_cast<double>(span) * tm.voice_length / w)
                  : tm.t0;
      tm.t1 = t;
      tokens[static_cast<size_t>(m + 1)].t0 = t;
    }
    j = k + 1;
  }
  if (tokens[0].t1 < 0) tokens[1].t0 = tokens[0].t1;
  for (int m = 1; m < n - 1; ++m) {
    whisper_token_data& tm = tokens[static_cast<size_t>(m)];
    if (tm.t1 < 0) tokens[static_cast<size_t>(m + 1)].t0 = tm.t1;
    const whisper_token_data& prev = tokens[static_cast<size_t>(m - 1)];
    // A token may not start before its predecessor ends: after an end of 130, a token at 120 to
    // 125 becomes 130 to 130.
    if (prev.t1 > tm.t0) {
      tm.t0 = prev.t1;
      tm.t1 = std::max(tm.t0, tm.t1);
    }
  }

  // Refinement against the energy envelope, which starts at the run's first
  // sample: indices and times are on the run's time line.
  const std::vector<float>& E = state.signal_energy;
  const int64_t N = static_cast<int64_t>(E.size());
  const int32_t eot = ctx.vocab.token_eot;
  for (int i = 0; i < n; ++i) {
    whisper_token_data& t = tokens[static_cast<size_t>(i)];
    // Ids from end-of-text upwards are not spoken text, so their times are not fitted to the
    // audio.
    if (t.id >= eot) continue;
    // One time unit is 160 samples. Indices are clamped to the signal, so times beyond it can't
    // read outside E.
    const int64_t s0 = std::min(t.t0 * 160, N - 1);
    const int64_t s1 = std::min(t.t1 * 160, N - 1);
    const int64_t s1p = std::max<int64_t>(s1, 0);
    const int64_t s0p = std::max<int64_t>(s0, 0);
    const int64_t a = std::max<int64_t>(s0 - 2000, 0);
    const int64_t b = std::min<int64_t>(s1p + 2000, N);
    if (b <= a) continue;  // no audio around the token: keep its times
    float sum = 0.0f;
    for (int64_t k = a; k < b; ++k) sum += E[static_cast<size_t>(k)];
    // The threshold is half the mean energy around the token, with up to 2000 samples, or 125 ms,
    // added on either side.
    const float thold = 0.5f * sum / static_cast<float>(b - a);
    int64_t start = s0p;
    // If the sound is already loud at the start, the start moves back to where it rose, but not
    // before the previous token's end. A quiet start moves forward to the first louder sample
    // instead.
    if (i > 0 && E[static_cast<size_t>(s0p)] > thold) {
      int64_t k = s0p;
      while (k > 0 && E[static_cast<size_t>(k)] > thold) --k;
      const int64_t cand = k / 160;
      const int64_t prev_t1 = tokens[static_cast<size_t>(i - 1)].t1;
      t.t0 = std::max(cand, prev_t1);
      start = cand < prev_t1 ? s0p : k;
    } else {
      int64_t k = s0p;
      while (k < s1 && E[static_cast<size_t>(k)] < thold) ++k;
      t.t0 = k / 160;
      start = k;
    }
    // A loud end extends until the sound fades, capped at the next token's start, which has not
    // been refined yet. A quiet end moves back, but not past start.
    if (E[static_cast<size_t>(s1p)] > thold) {
      int64_t k = s1p;
      while (k < N - 1 && E[static_cast<size_t>(k)] > thold) ++k;
      t.t1 = k / 160;
      if (i + 1 < n) t.t1 = std::min(t.t1, tokens[static_cast<size_t>(i + 1)].t0);
    } else {
      int64_t k = s1p;
      while (k > start && E[static_cast<size_t>(k)] < thold) --k;
      t.t1 = k / 160;
    }
  }
}

// Cuts the newest segment into pieces of about max_len characters and returns how many it became,
// at least 1. There must be a segment, and token start times must already be set because they
// become the cut points.
int split_long_segment(whisper_context& ctx, whisper_state& state, int max_len, bool split_on_word) {
  ResultSegment seg = state.result_segments.back();
  std::string acc_text;
  int acc = 0;
  int produced = 1;
  const int32_t eot = ctx.vocab.token_eot;
  for (size_t i = 0; i < seg.tokens.size(); ++i) {
    const whisper_token_data& t = seg.tokens[i];
    if (t.id >= eot) continue;
    const std::string& text = token_text(ctx, t.id);
    // Counts characters rather than bytes by skipping UTF-8 continuation bytes, so a two-byte
    // letter counts once.
    for (unsigned char c : text) acc += (c & 0xC0) != 0x80 ? 1 : 0;
    // A token without a leading space continues a word, so no cut is made before it, even if the
    // piece grows beyond max_len.
    if (split_on_word && (text.empty() || text[0] != ' ')) {
      acc_text += text;
      continue;
    }
    // The count includes the current token: with max_len 10 and lengths 6, 5 and 4, the cut comes
    // before the second token. Requiring i > 0 leaves an overlong first token whole and stops the
    // restart from looping forever.
    if (i > 0 && acc > max_len) {
      ResultSegment& cur = state.result_segments.back();
      const int64_t t1_before = cur.t1;
      const bool turn_before = cur.speaker_turn_after;
      ResultSegment next;
      next.t0 = t.t0;
      next.t1 = t1_before;
      next.no_speech_prob = 0.0f;
      next.tokens.assign(seg.tokens.begin() + static_cast<std::ptrdiff_t>(i), seg.tokens.end());
      if (seg.token_alternatives.size() > i) {
        next.token_alternatives.assign(seg.token_alternatives.begin() + static_cast<std::ptrdiff_t>(i),
                                       seg.token_alternatives.end());
      }
      next.speaker_turn_after = turn_before;
      cur.text = acc_text;
      cur.t1 = t.t0;
      cur.tokens.resize(i);
      if (cur.token_alternatives.size() > i) cur.token_alternatives.resize(i);
      cur.speaker_turn_after = false;
      // push_back may move the segments and the next assignment replaces seg.tokens, so cur and t
      // must not be used beyond this point.
      state.result_segments.push_back(next);
      seg = next;
      ++produced;
      acc_text.clear();
      acc = 0;
      i = static_cast<size_t>(-1);  // restart at token 0 of the new segment
      continue;
    }
    acc_text += text;
  }
  state.result_segments.back().text = acc_text;
  return produced;
}

// Replaces each value by the median of w neighbours along the third dimension. Thread 0 does all
// the work, and the width travels as the value of the userdata pointer itself. The width must be
// odd and smaller than that dimension.
void median_filter(ggml_tensor* dst, const ggml_tensor* a, int ith, int /*nth*/, void* userdata) {
  if (ith != 0) return;
  const int w = static_cast<int>(reinterpret_cast<intptr_t>(userdata));
  if (!(w < a->ne[2])) ts_assert(__LINE__, "filter_width < a->ne[2]");
  if (!(w % 2)) ts_assert(__LINE__, "filter_width % 2");
  if (!(ggml_n_dims(a) == 3)) ts_assert(__LINE__, "ggml_n_dims(a) == 3");
  if (!(a->type == GGML_TYPE_F32)) ts_assert(__LINE__, "a->type == GGML_TYPE_F32");
  GGML_ASSERT(dst->type == GGML_TYPE_F32);
  const int64_t n2 = a->ne[2];
  std::vector<float> window(static_cast<size_t>(w));
  auto get = [&](int64_t i0, int64_t i1, int64_t i2) {
    return *reinterpret_cast<const float*>(static_cast<const char*>(a->data) + i0 * a->nb[0] + i1 * a->nb[1] +
                                           i2 * a->nb[2]);
  };
  for (int64_t i2 = 0; i2 < n2; ++i2) {
    for (int64_t i1 = 0; i1 < a->ne[1]; ++i1) {
      for (int64_t i0 = 0; i0 < a->ne[0]; ++i0) {
        for (int d = -w / 2; d <= w / 2; ++d) {
          int64_t k = i2 + d;
          // Indices beyond an edge are mirrored without repeating the edge value: with n2 = 10, -2
          // becomes 2 and 11 becomes 7. As w is below n2, one reflection is enough.
          if (k < 0) k = -k;
          if (k >= n2) k = 2 * (n2 - 1) - k;
          window[static_cast<size_t>(d + w / 2)] = get(i0, i1, k);
        }
        std::sort(window.begin(), window.end());
        *reinterpret_cast<float*>(static_cast<char*>(dst->data) + i0 * dst->nb[0] + i1 * dst->nb[1] + i2 * dst->nb[2]) =
            window[static_cast<size_t>(w / 2)];
      }
    }
  }
}

// Formats a time in 10 ms units as hours, minutes, seconds and milliseconds: 372345 gives
// "01:02:03.450".
std::string timestamp_text(int64_t t) {
  int64_t msec = t * 10;
  const int64_t hr = msec / (1000 * 60 * 60);
  msec -= hr * 1000 * 60 * 60;
  const int64_t min = msec / (1000 * 60);
  msec -= min * 1000 * 60;
  const int64_t sec = msec / 1000;
  msec -= sec * 1000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d%s%03d", static_cast<int>(hr), static_cast<int>(min),
                static_cast<int>(sec), ".", static_cast<int>(msec));
  return buf;
}

}  // namespace whisper_detail

}  // namespace orvikasr
