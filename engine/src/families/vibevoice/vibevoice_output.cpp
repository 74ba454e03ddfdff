/*
 * Turns one scored model call into timed segments with word records. Audio is first brought to 24
 * kHz, then transcribed in a single call that yields text, token ids and probabilities. The ids
 * become one record per token, and the text is parsed into items that are matched back to those
 * records, so each segment gets its own words. When no items can be parsed, the whole text becomes
 * a single segment.
 */
#include "families/vibevoice/vibevoice_output.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "core/runtime/env.h"
#include "core/text/bpe.h"
#include "families/vibevoice/vibevoice_transcript.h"
#include "output_convert.h"
#include "result_assembly.h"

namespace orvikasr {

using orvikasr::family::FamilyOps;
using orvikasr::family::find;
using orvikasr::family::OneCallOps;
using orvikasr::family::ScoredOutput;
using orvikasr::family::TokenTexts;

// Linear interpolation between the two input samples around each output position. With 4 samples
// at 16 kHz, m is 6; output 5 falls at position 3.33, so j is 3. Empty input gives m = 0, so the
// loop never forms the index n - 1.
std::vector<float> resample_to_24k(const float *pcm, int32_t n, int32_t sample_rate) {
  if (sample_rate == 24000) return std::vector<float>(pcm, pcm + n);
  const int64_t m = static_cast<int64_t>(static_cast<double>(n) * 24000.0 / sample_rate);
  std::vector<float> out(static_cast<size_t>(m > 0 ? m : 0));
  for (int64_t i = 0; i < m; ++i) {
    const double pos = static_cast<double>(i) * sample_rate / 24000.0;
    const int64_t j = static_cast<int64_t>(pos);
    const int64_t j0 = std::max<int64_t>(j, 0);
    // Past the last sample there is no right neighbour, so the last sample is used twice and its
    // value is held.
    const int64_t j1 = j + 1 < n ? j + 1 : n - 1;
    const float frac = static_cast<float>(pos - static_cast<double>(j0));
    out[static_cast<size_t>(i)] = pcm[j0] * (1.0f - frac) + pcm[j1] * frac;
  }
  return out;
}

// Seconds (finite, not negative) as centiseconds rounded half up, at most
// `limit`.
static int64_t centiseconds_within(double seconds, int64_t limit) {
  // For 1.236 s this gives 124.1, cut to 124. The limit is compared as a double before the cast,
  // because converting a huge value to int64_t would be undefined.
  const double v = std::fma(seconds, 100.0, 0.5);
  return v >= static_cast<double>(limit) ? limit : static_cast<int64_t>(v);
}

// False means no scored call or no text, and then `result` is untouched. True can still come with
// no segment added, when each parsed item is a marker or blank.
bool convert_vibevoice(orvikasr_session_result &result, const FamilyOps &ops, void *ctx, const float *pcm,
                       int32_t n_samples, int32_t sample_rate, const std::string &hotwords) {
  const OneCallOps *calls = find<OneCallOps>(ops);
  const TokenTexts *vocab = find<TokenTexts>(ops);
  if (calls == nullptr || calls->transcribe_scored == nullptr) return false;
  const std::vector<float> audio = resample_to_24k(pcm, n_samples, sample_rate);
  const std::optional<ScoredOutput> res = calls->transcribe_scored(
      ctx, audio.data(), static_cast<int32_t>(audio.size()), hotwords.empty() ? nullptr : hotwords.c_str());
  if (!res || !res->text) return false;

  std::vector<orvikasr_session_word> records;
  records.reserve(res->ids.size());
  for (size_t i = 0; i < res->ids.size(); ++i) {
    const char *piece =
        vocab != nullptr && vocab->token_text != nullptr ? vocab->token_text(ctx, res->ids[i]) : nullptr;
    std::string text;
    if (piece != nullptr && piece[0] != '\0') {
      const size_t len = std::strlen(piece);
      // Pieces of four or more bytes that open with "<|" get empty text.
      text = len >= 4 && piece[0] == '<' && piece[1] == '|' ? std::string() : core_bpe::token_to_bytes(piece);
    }
    // A record is pushed even when its text is empty, so record i stays the record of token i; the
    // alignment indices below depend on that. A token without a probability gets -1.
    records.push_back({std::move(text), -1, -1, i < res->probs.size() ? res->probs[i] : -1.0f});
  }
  const double dur = static_cast<double>(n_samples) * 100.0 / 16000.0;
  const int64_t dl = static_cast<int64_t>(dur);

  auto raw = [&] {
    orvikasr_session_segment seg;
    seg.text = *res->text;
    seg.t0 = 0;
    seg.t1 = dl;
    seg.words = group_tokens_into_words(records);
    result.segments.push_back(std::move(seg));
  };
  if (orvikasr_env::get_flag("ORVIKASR_VIBEVOICE_RAW_TRANSCRIPT", nullptr)) {
    raw();
    return true;
  }
  const std::vector<vibevoice_item> items = parse_vibevoice_transcript(*res->text);
  if (items.empty()) {
    raw();
    return true;
  }
  std::vector<std::string> texts;
  texts.reserve(records.size());
  for (const auto &r : records) texts.push_back(r.text);
  const std::vector<std::vector<int32_t>> groups = align_items_to_tokens(items, texts);
  for (size_t k = 0; k < items.size(); ++k) {
    const vibevoice_item &item = items[k];
    // Skipping here is harmless to the pairing, since the groups were computed over all items and
    // k still selects the right one.
    if (core_vibevoice::is_non_speech_marker(item.text)) continue;
    size_t b = 0, e = item.text.size();
    while (b < e && static_cast<unsigned char>(item.text[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(item.text[e - 1]) <= 0x20) --e;
    if (b == e) continue;
    orvikasr_session_segment seg;
    seg.text = item.text.substr(b, e - b);
    // A time the model wrote as NaN or an infinity counts as absent; a
    // finite one is clamped to the slice before it becomes an integer.
    const bool has_start = std::isfinite(item.start) && item.start >= 0;
    const bool has_end = std::isfinite(item.end) && item.end >= 0;
    if (!has_start) {
      seg.t0 = 0;
    } else {
      seg.t0 = centiseconds_within(item.start, dl);
    }
    if (!has_end) {
      // The start is already capped at dl, so a missing end extends the segment to the end of the
      // audio.
      seg.t1 = std::max(seg.t0, dl);
    } else {
      // An end before the start is raised to it: start 5.0 and end 4.0 give 500 for both, if dl is
      // at least 500.
      seg.t1 = std::max(seg.t0, centiseconds_within(item.end, dl));
    }
    std::vector<orvikasr_session_word> picked;
    if (k < groups.size()) {
      for (int32_t idx : groups[k]) {
        if (idx >= 0 && static_cast<size_t>(idx) < records.size()) picked.push_back(records[static_cast<size_t>(idx)]);
      }
    }
    seg.words = group_tokens_into_words(picked);
    result.segments.push_back(std::move(seg));
  }
  return true;
}

}  // namespace orvikasr
