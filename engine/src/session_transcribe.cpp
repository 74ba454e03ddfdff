// The transcription entry: the language check of single-language backends,
// cutting long audio into slices at quiet points, shifting each slice's
// result onto the whole input's time line, repairing word loops, and the
// segment hygiene.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/audio/chunk.h"
#include "core/decoding/loopfix.h"
#include "core/runtime/env.h"
#include "families/family.h"
#include "orvikasr.h"
#include "segment_hygiene.h"
#include "session.h"
#include "session_result.h"

namespace orvikasr {

using orvikasr::family::Slot;

namespace {

// The one language a monolingual family can produce; null for the others.
const char *only_language(const orvikasr_session &s) {
  const Slot slot = s.filled_slot();
  if (slot == Slot::kCount) return nullptr;
  const auto &d = orvikasr::family::descriptor(slot);
  return d.only_language != nullptr ? d.only_language(s) : nullptr;
}

// The id of a language in the language table of the family that provides
// it; -1 when there is no table (then the texts are compared).
int32_t language_id(const char *language) {
  for (int32_t i = 0; i < orvikasr::family::kSlotCount; ++i) {
    const Slot slot = static_cast<Slot>(i);
    if (!orvikasr::family::descriptor(slot).language_table) continue;
    const auto *table = orvikasr::family::find<orvikasr::family::LanguageOps>(orvikasr::family::ops(slot));
    if (table != nullptr && table->lang_id != nullptr) return table->lang_id(language);
  }
  return -1;
}

bool language_accepted(const orvikasr_session &s, const char *language) {
  if (language == nullptr || language[0] == '\0' || std::strcmp(language, "auto") == 0) return true;
  const char *only = only_language(s);
  if (only == nullptr) return true;
  const int32_t want = language_id(language);
  const int32_t have = language_id(only);
  const bool ok = (want != -1 && have != -1) ? want == have : std::strcmp(language, only) == 0;
  if (!ok) {
    std::fprintf(stderr,
                 "orvikasr[session]: backend '%s' is %s-only and cannot "
                 "transcribe '%s'; set language to '%s' or "
                 "'auto', or pick a multilingual backend\n",
                 s.backend.c_str(), only, language, only);
  }
  return ok;
}

int64_t chunk_seconds_for(const orvikasr_session &s) {
  int64_t c = 30;
  const Slot slot = s.filled_slot();
  if (slot != Slot::kCount) {
    const auto &d = orvikasr::family::descriptor(slot);
    const int64_t own = d.chunk_seconds != nullptr ? d.chunk_seconds() : 0;
    if (own > 0) c = own;
  }
  if (const char *v = orvikasr_env::value("ORVIKASR_SESSION_CHUNK_SECONDS")) {
    c = orvikasr_env::leading_int(v);
    if (c <= 5) c = 5;
    if (c > (int64_t{1} << 20)) c = int64_t{1} << 20;  // longer than any int32 sample count anyway
  }
  return c;
}

// A time of a slice on the whole input's time line; a word without a time
// (negative) stays without one.
int64_t shifted(int64_t t, int64_t offset) { return t < 0 ? t : t + offset; }

// Moves one slice's segments onto the merged result, shifted to the slice's
// start.
void merge_slice(orvikasr_session_result &merged, orvikasr_session_result &r, size_t start, bool loopfix) {
  const int64_t offset = static_cast<int64_t>(static_cast<double>(start) / 16000.0 * 100.0);
  for (orvikasr_session_segment &seg : r.segments) {
    seg.t0 = shifted(seg.t0, offset);
    seg.t1 = shifted(seg.t1, offset);
    for (orvikasr_session_word &w : seg.words) {
      w.t0 = shifted(w.t0, offset);
      w.t1 = shifted(w.t1, offset);
    }
    if (!seg.words.empty() && loopfix) {
      std::vector<std::string> texts;
      texts.reserve(seg.words.size());
      for (const auto &w : seg.words) texts.push_back(w.text);
      std::vector<orvikasr_session_word> kept;
      for (int32_t i : core_loopfix::keep_indices(texts, 16))
        kept.push_back(std::move(seg.words[static_cast<size_t>(i)]));
      seg.words = std::move(kept);
    }
    seg.text = core_loopfix::remove_word_loops(seg.text, 16);
    merged.segments.push_back(std::move(seg));
  }
}

// No time of the result lies past the end of the audio it came from (a
// decoder's timestamp tokens can run beyond a short input); untimed words
// keep their -1.
void clamp_to_input(orvikasr_session_result &r, int32_t n_samples) {
  const int64_t end = static_cast<int64_t>(n_samples) * 100 / 16000;
  const auto clamp = [end](int64_t &t) {
    if (t > end) t = end;
  };
  for (orvikasr_session_segment &seg : r.segments) {
    clamp(seg.t0);
    clamp(seg.t1);
    for (orvikasr_session_word &w : seg.words) {
      clamp(w.t0);
      clamp(w.t1);
    }
  }
}

}  // namespace

orvikasr_session_result *transcribe_with_autochunk(orvikasr_session *session, const float *pcm, int32_t n_samples,
                                                   const char *language) {
  const int64_t chunk = chunk_seconds_for(*session) * 16000;
  const bool autochunk = orvikasr_env::flag("ORVIKASR_SESSION_AUTOCHUNK", orvikasr_env::Rule::kOnUnlessLeadingIntZero);
  // Some families take long audio whole and do their own long-form handling.
  const Slot slot = session->filled_slot();
  const bool own_long_form = slot != Slot::kCount && orvikasr::family::descriptor(slot).own_long_form;
  if (!autochunk || own_long_form || n_samples <= chunk) {
    return transcribe_single(session, pcm, n_samples, language);
  }
  const auto slices =
      core_chunk::energy_slices(pcm, static_cast<size_t>(n_samples), static_cast<size_t>(chunk), 80000, 1600);
  if (slices.size() <= 1) return transcribe_single(session, pcm, n_samples, language);

  const bool loopfix = !orvikasr_env::flag("ORVIKASR_NGRAM_LOOPFIX_OFF", orvikasr_env::Rule::kLeadingIntNonZero);
  std::unique_ptr<orvikasr_session_result> merged(new orvikasr_session_result);
  size_t failed = 0;
  for (const auto &[start, end] : slices) {
    std::unique_ptr<orvikasr_session_result> r(
        transcribe_single(session, pcm + start, static_cast<int32_t>(end - start), language));
    if (!r) {
      ++failed;
      continue;
    }
    merge_slice(*merged, *r, start, loopfix);
  }
  if (failed > 0) {
    std::fprintf(stderr,
                 "orvikasr[session]: %zu of %zu slices failed to transcribe; "
                 "their audio is missing\n",
                 failed, slices.size());
  }
  if (failed == slices.size()) return nullptr;
  return merged.release();
}

namespace orvikasr_session_detail {

bool refuse_unless_finite(const float *pcm, int32_t n_samples) {
  for (int32_t i = 0; i < n_samples; ++i) {
    if (std::isfinite(pcm[i])) continue;
    std::fprintf(stderr,
                 "orvikasr[session]: the audio holds a non-finite sample (%s at sample %d of %d); "
                 "nothing was transcribed\n",
                 std::isnan(pcm[i]) ? "NaN" : "infinity", i, n_samples);
    return false;
  }
  return true;
}

}  // namespace orvikasr_session_detail

extern "C" orvikasr_session_result *orvikasr_session_transcribe_lang(orvikasr_session *session, const float *pcm,
                                                                     int32_t n_samples, const char *language) {
  if (session == nullptr || pcm == nullptr || n_samples <= 0) return nullptr;
  if (!orvikasr_session_detail::refuse_unless_finite(pcm, n_samples)) return nullptr;
  try {
    if (!language_accepted(*session, language)) return nullptr;
    orvikasr_session_result *result = transcribe_with_autochunk(session, pcm, n_samples, language);
    if (result != nullptr) clamp_to_input(*result, n_samples);
    apply_punctuation_pass(*session, result);
    apply_segment_hygiene(result, true);
    return result;
  } catch (...) {
    std::fprintf(stderr, "orvikasr[session]: out of memory during transcription\n");
    return nullptr;
  }
}

extern "C" orvikasr_session_result *orvikasr_session_transcribe(orvikasr_session *session, const float *pcm,
                                                                int32_t n_samples) {
  return orvikasr_session_transcribe_lang(session, pcm, n_samples, nullptr);
}

}  // namespace orvikasr
