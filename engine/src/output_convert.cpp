/*
 * Turns what the recogniser families return (plain text, timed or scored tokens, CTC logits, run
 * segments, stream text) into segments appended to a session result. Each converter looks up the
 * operations it needs and returns false, with the result untouched, when they or the output are
 * missing. Otherwise it collects token records, in most cases groups them into words, and appends
 * the segment. Segment times are in centiseconds, and sample counts are taken at 16 kHz. Buffers
 * that a family hands over as raw pointers are released here with std::free.
 */
#include "output_convert.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/decoding/loopfix.h"
#include "core/runtime/env.h"
#include "core/text/bpe.h"
#include "core/text/spm.h"
#include "result_assembly.h"

namespace orvikasr {

using orvikasr::family::CtcLogitsOps;
using orvikasr::family::CtcModelOps;
using orvikasr::family::FamilyOps;
using orvikasr::family::find;
using orvikasr::family::OneCallOps;
using orvikasr::family::ScoredOutput;
using orvikasr::family::SegmentRunOps;
using orvikasr::family::StreamOps;
using orvikasr::family::TimedOutput;
using orvikasr::family::Token;
using orvikasr::family::TokenTexts;

namespace {

// For outputs that carry no segment times of their own: the segment covers the audio from 0 to its
// full length.
orvikasr_session_segment whole_span(int32_t n_samples, std::string text) {
  orvikasr_session_segment seg;
  seg.text = std::move(text);
  seg.t0 = 0;
  seg.t1 = duration_cs(n_samples);
  return seg;
}

}  // namespace

// Multiplying first keeps fractions of a second: 24000 samples give 150, while anything under 160
// samples gives 0. The 64-bit type matters, as a 32-bit product would overflow after about 22
// minutes of audio.
int64_t duration_cs(int64_t n_samples) { return n_samples * 100 / 16000; }

std::string piece_text(const char *piece, PieceRule rule) {
  if (piece == nullptr) return {};
  switch (rule) {
    case PieceRule::kBytes:
      return core_bpe::token_to_bytes(piece);
    case PieceRule::kMark:
      return core_spm::marks_to_spaces(piece);
    case PieceRule::kRaw:
      return piece;
  }
  // Reached only by a rule value outside the enumerators above.
  return {};
}

// Takes ownership of `text`, which must come from malloc: it is copied into the segment and then
// freed, so the caller must not use it again. An empty string still yields a segment.
bool convert_plain_text(orvikasr_session_result &result, int32_t n_samples, char *text) {
  if (text == nullptr) return false;
  orvikasr_session_segment seg = whole_span(n_samples, text);
  std::free(text);
  result.segments.push_back(std::move(seg));
  return true;
}

std::vector<orvikasr_session_word> timed_words(const std::vector<Token> &tokens) {
  std::vector<orvikasr_session_word> words;
  words.reserve(tokens.size());
  // A probability that is zero, negative or NaN counts as not given and becomes 1.0.
  for (const Token &t : tokens) words.push_back({t.text, t.t0, t.t1, t.p > 0.0f ? t.p : 1.0f});
  return words;
}

bool convert_timed_words(orvikasr_session_result &result, const std::optional<TimedOutput> &out) {
  if (!out) return false;
  orvikasr_session_segment seg;
  seg.text = out->text.value_or(std::string());
  // The span runs from the first token's start to the last one's end, so tokens must arrive in
  // time order. Without tokens the segment keeps its default times.
  if (!out->tokens.empty()) {
    seg.t0 = out->tokens.front().t0;
    seg.t1 = out->tokens.back().t1;
  }
  seg.words = timed_words(out->tokens);
  result.segments.push_back(std::move(seg));
  return true;
}

bool convert_timed_tokens(orvikasr_session_result &result, int32_t n_samples, const std::optional<TimedOutput> &out,
                          bool loop_fix) {
  if (!out) return false;
  std::string text = out->text.value_or(std::string());
  // Text and tokens are separate fields of the output, so repeated loops have to be removed from
  // each; cleaning only one would leave the text and the words disagreeing.
  if (loop_fix) text = core_loopfix::remove_word_loops(text, 16);
  std::vector<orvikasr_session_word> records;
  records.reserve(out->tokens.size());
  for (const Token &t : out->tokens) records.push_back({t.text, t.t0, t.t1, t.p});
  orvikasr_session_segment seg = whole_span(n_samples, std::move(text));
  seg.words = group_tokens_into_words(records);
  if (loop_fix) drop_word_loops(seg.words);
  result.segments.push_back(std::move(seg));
  return true;
}

// The tokens' own times are ignored: every record gets the span of the whole audio. Loops are
// always removed here, first among the tokens, then again among the grouped words.
bool convert_untimed_tokens(orvikasr_session_result &result, int32_t n_samples, const std::optional<TimedOutput> &out) {
  if (!out) return false;
  const int64_t dur = duration_cs(n_samples);
  orvikasr_session_segment seg = whole_span(n_samples, core_loopfix::remove_word_loops(out->text.value_or(""), 16));
  std::vector<std::string> texts;
  texts.reserve(out->tokens.size());
  for (const Token &t : out->tokens) texts.push_back(t.text);
  std::vector<orvikasr_session_word> records;
  records.reserve(out->tokens.size());
  for (int32_t i : core_loopfix::keep_indices(texts, 16)) {
    // The index is checked before use, so one outside the token list is skipped instead of read.
    if (i < 0 || static_cast<size_t>(i) >= out->tokens.size()) continue;
    const Token &t = out->tokens[static_cast<size_t>(i)];
    records.push_back({t.text, 0, dur, t.p});
  }
  seg.words = group_tokens_into_words(records);
  drop_word_loops(seg.words);
  result.segments.push_back(std::move(seg));
  return true;
}

bool convert_scored_tokens(orvikasr_session_result &result, int32_t n_samples, const std::optional<ScoredOutput> &out,
                           const FamilyOps &ops, void *ctx, PieceRule rule, bool loop_fix) {
  if (!out || !out->text) return false;
  const TokenTexts *texts = find<TokenTexts>(ops);
  std::vector<orvikasr_session_word> records;
  records.reserve(out->ids.size());
  for (size_t i = 0; i < out->ids.size(); ++i) {
    // Without a token_text function the piece is empty, but the record is still added with its
    // probability.
    const char *piece =
        texts != nullptr && texts->token_text != nullptr ? texts->token_text(ctx, out->ids[i]) : nullptr;
    const float p = i < out->probs.size() ? out->probs[i] : -1.0f;
    // Times of -1 mark a token without timing, as does a probability of -1 for an id beyond the
    // end of `probs`.
    records.push_back({piece_text(piece, rule), -1, -1, p});
  }
  // The loop-free segment is put together here because text and words both need cleaning;
  // otherwise the shared helper builds it from the raw text and records.
  if (loop_fix) {
    orvikasr_session_segment seg = whole_span(n_samples, core_loopfix::remove_word_loops(*out->text, 16));
    seg.words = group_tokens_into_words(records);
    drop_word_loops(seg.words);
    result.segments.push_back(std::move(seg));
    return true;
  }
  orvikasr_session_result *r = &result;
  append_segment_from_text_and_tokens(r, n_samples, out->text->c_str(), records);
  return true;
}

bool convert_ctc_model(orvikasr_session_result &result, int32_t n_samples, const FamilyOps &ops, const void *model,
                       const float *pcm, int32_t n_threads, int32_t beam_width) {
  const CtcModelOps *ctc = find<CtcModelOps>(ops);
  if (ctc == nullptr || ctc->logits == nullptr || ctc->info == nullptr || ctc->decode == nullptr) {
    return false;
  }
  const std::vector<float> logits = ctc->logits(model, pcm, n_samples, n_threads);
  if (logits.empty()) return false;
  // The vocabulary size turns the flat logits into frames: 3200 values over 32 entries are 100
  // frames. A size of zero or less gives 0 frames instead of a division by zero.
  const orvikasr::family::CtcModelInfo info = ctc->info(model);
  const int32_t frames =
      info.vocab_size > 0 ? static_cast<int32_t>(logits.size() / static_cast<size_t>(info.vocab_size)) : 0;
  const std::vector<orvikasr::family::CtcToken> tokens = ctc->decode(model, logits.data(), frames, beam_width);
  int64_t hop = 1;
  // The strides multiply to the samples per frame: 5 and six times 2 make 320, or 0.02 s. An empty
  // list leaves one sample per frame.
  for (int32_t s : info.conv_strides) hop *= s;
  const float frame_seconds = static_cast<float>(hop) / 16000.0f;
  std::string text;
  std::vector<orvikasr_session_word> records;
  records.reserve(tokens.size());
  for (const orvikasr::family::CtcToken &t : tokens) {
    text += t.text;
    const float s0 = static_cast<float>(t.frame_start) * frame_seconds;
    // The end frame is inclusive, hence the + 1: at 0.02 s a frame, frames 50 to 99 become 100 to
    // 200 centiseconds.
    const float s1 = static_cast<float>(t.frame_end + 1) * frame_seconds;
    records.push_back({t.text, static_cast<int64_t>(static_cast<double>(s0) * 100.0),
                       static_cast<int64_t>(static_cast<double>(s1) * 100.0), t.p});
  }
  const size_t b = text.find_first_not_of(' ');
  // Text that is empty or all spaces has to be caught first, since substr would throw on npos.
  // Only the segment text is trimmed; the records keep their spaces.
  text = b == std::string::npos ? std::string() : text.substr(b, text.find_last_not_of(' ') - b + 1);
  orvikasr_session_segment seg = whole_span(n_samples, std::move(text));
  seg.words = std::move(records);  // one word per decoded record
  result.segments.push_back(std::move(seg));
  return true;
}

// The family allocates the logits and this function frees them on every path, once decode no
// longer needs them.
bool convert_ctc_logits(orvikasr_session_result &result, int32_t n_samples, const FamilyOps &ops, void *ctx,
                        const float *pcm) {
  const CtcLogitsOps *ctc = find<CtcLogitsOps>(ops);
  if (ctc == nullptr || ctc->logits == nullptr || ctc->decode == nullptr) return false;
  float *logits = nullptr;
  int32_t frames = 0, vocab = 0;
  if (ctc->logits(ctx, pcm, n_samples, &logits, &frames, &vocab) != 0 || logits == nullptr) {
    // A failing call may already have set the buffer; freeing null does nothing.
    std::free(logits);
    return false;
  }
  // Logits holding a NaN or a +infinity (the model's numbers broke down)
  // have no token to trust: the stretch gives no words.
  const size_t n_logits = static_cast<size_t>(std::max(frames, 0)) * static_cast<size_t>(std::max(vocab, 0));
  // Minus infinity is let through, as it is the logarithm of a zero probability.
  if (std::any_of(logits, logits + n_logits,
                  [](float v) { return std::isnan(v) || v == std::numeric_limits<float>::infinity(); })) {
    std::free(logits);
    std::fprintf(stderr, "orvikasr[session]: the CTC logits are not finite; no words for this stretch\n");
    // True without a segment: the stretch counts as handled, not as a failed conversion.
    return true;
  }
  const std::optional<orvikasr::family::CtcDecodeOutput> dec = ctc->decode(ctx, logits, frames, vocab);
  std::free(logits);
  if (!dec || !dec->text) return false;
  // Without a frame duration every word time comes out as 0.
  const int64_t frame_cs = ctc->frame_dur_cs != nullptr ? ctc->frame_dur_cs(ctx) : 0;
  const std::string &full = *dec->text;
  // The per-token arrays may be shorter than `ids`; a missing entry reads as 0, so a missing
  // length gives an empty piece.
  auto at = [](const std::vector<int32_t> &v, size_t i) { return i < v.size() ? v[i] : 0; };
  std::vector<orvikasr_session_word> records;
  records.reserve(dec->ids.size());
  for (size_t i = 0; i < dec->ids.size(); ++i) {
    // The byte range comes from the family: keep it inside the text.
    const int64_t off = at(dec->byte_offsets, i);
    const int64_t len = at(dec->byte_lengths, i);
    std::string piece;
    if (len > 0 && off >= 0 && static_cast<size_t>(off) < full.size()) {
      // substr cuts a length that runs past the end: offset 8 and length 5 in a 10-byte text give
      // 2 bytes.
      piece = full.substr(static_cast<size_t>(off), static_cast<size_t>(len));
    }
    const float p = i < dec->probs.size() ? dec->probs[i] : -1.0f;
    // The end frame is inclusive: with 8 centiseconds a frame, frames 3 to 4 span 24 to 40.
    records.push_back(
        {std::move(piece), frame_cs * at(dec->start_frames, i), frame_cs * (at(dec->end_frames, i) + 1), p});
  }
  orvikasr_session_segment seg = whole_span(n_samples, full);
  seg.words = group_tokens_into_words(records);
  result.segments.push_back(std::move(seg));
  return true;
}

bool convert_run_segments(orvikasr_session_result &result, const FamilyOps &ops, void *ctx) {
  const SegmentRunOps *runs = find<SegmentRunOps>(ops);
  if (runs == nullptr || runs->segments == nullptr) return false;
  // Tokens with an id at or above this limit are left out of the words. Without token_eot the
  // limit is 0, so no non-negative id passes and the segments carry text only.
  const int32_t eot = runs->token_eot != nullptr ? runs->token_eot(ctx) : 0;
  for (const orvikasr::family::RunSegment &s : runs->segments(ctx)) {
    orvikasr_session_segment seg;
    seg.text = s.text != nullptr ? s.text : "";
    seg.t0 = s.t0;
    seg.t1 = s.t1;
    std::vector<orvikasr_session_word> records;
    records.reserve(s.tokens.size());
    for (const orvikasr::family::RunToken &t : s.tokens) {
      if (t.id >= eot) continue;
      if (t.text == nullptr || t.text[0] == '\0') continue;
      records.push_back({t.text, t.t0, t.t1, t.p});
    }
    seg.words = group_tokens_into_words(records);
    result.segments.push_back(std::move(seg));
  }
  return true;
}

// Runs the whole audio through a fresh stream in one feed. The order is open, feed, flush,
// get_text, close, and the stream is closed on every path once it has been opened.
bool convert_stream_text(orvikasr_session_result &result, const FamilyOps &ops, void *ctx, const float *pcm,
                         int32_t n_samples) {
  const StreamOps *st = find<StreamOps>(ops);
  if (st == nullptr || st->open == nullptr || st->feed == nullptr || st->flush == nullptr || st->get_text == nullptr ||
      st->close == nullptr) {
    return false;
  }
  void *stream = st->open(ctx);
  if (stream == nullptr) return false;
  // The two calls report success differently: feed with 0, flush with 1.
  if (st->feed(stream, pcm, n_samples) != 0 || st->flush(stream) != 1) {
    st->close(stream);
    return false;
  }
  std::vector<char> buf(8192, '\0');
  double start_s = 0.0, end_s = 0.0;
  int64_t counter = 0;
  st->get_text(stream, buf.data(), static_cast<int32_t>(buf.size()), &start_s, &end_s, &counter);
  st->close(stream);
  // Forces a terminator so that reading the buffer as a C string stops inside it, even when it was
  // filled completely. At most 8191 bytes of text are kept.
  buf.back() = '\0';
  orvikasr_session_segment seg;
  seg.text = buf.data();
  // Seconds become centiseconds with the fraction cut off: 1.5 gives 150.
  seg.t0 = static_cast<int64_t>(start_s * 100.0);
  seg.t1 = static_cast<int64_t>(end_s * 100.0);
  result.segments.push_back(std::move(seg));
  return true;
}

}  // namespace orvikasr
