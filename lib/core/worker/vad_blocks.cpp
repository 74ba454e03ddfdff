/*
 * Turns audio and speech spans into recognised text in stages: spans come from the request or the
 * detector, are merged into blocks and cut to files, and later help to re-recognise a block that
 * came back empty. Span times are seconds of the whole recording, while samples handed to a
 * recognition session count from the start of their slice, so the code shifts between the two
 * clocks at 16000 samples a second. Detector contexts and streams are opened for one run and freed
 * on every return path. Failures travel back as `Result` values, and the public detection entry
 * point tries twice before giving up.
 */
#include "core/worker/vad_blocks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "common/text.hpp"
#include "core/utils/cn_format.hpp"
#include "core/worker/hallucination.hpp"
#include "core/worker/model_resolution.hpp"
#include "core/worker/protocol.hpp"
#include "core/worker/segment_hygiene.hpp"
#include "firered_vad.h"

namespace brelvo::worker {
namespace fs = std::filesystem;
using transcript::Segment;
using transcript::VadSegment;

Result<fs::path> find_firered_vad_model_file(const AppContext* app) {
  return find_model_file(app, kFireRedVadModelFile, "[VAD]",
                         {std::string(kFireRedVadModelEnv), "ZEBONE_VAD_MODEL_PATH", "VAD_MODEL_PATH"});
}

namespace {

// The detector takes a 32-bit count: a longer input is refused before the
// model is looked for, so the user reads what is wrong with the audio.
Status check_vad_sample_count(std::span<const float> samples) {
  // `kMaxVadSamples` is the largest 32-bit signed value, so passing this check is what makes the
  // later cast of the sample count to `int` lossless.
  if (static_cast<uint64_t>(samples.size()) > static_cast<uint64_t>(kMaxVadSamples)) {
    return err(fmt::format("输入样本过长：{}，超过 firered_vad i32 长度上限", samples.size()));
  }
  return ok_status();
}

}  // namespace

namespace {

// The detector's span parameters: speech from a probability of 0.4, spans
// open after 0.2 s of speech and close after 0.2 s of silence.
constexpr float kVadThreshold = 0.4f, kVadMinSpeech = 0.2f, kVadMinSilence = 0.2f;

// The same limit for a count known before anything is read. No block read exceeds `total`, so the
// cast of each block's count to `int` fits as well.
Status check_vad_total(std::uint64_t total) {
  if (total > static_cast<uint64_t>(kMaxVadSamples)) {
    return err(fmt::format("输入样本过长：{}，超过 firered_vad i32 长度上限", total));
  }
  return ok_status();
}

struct VadCtxFree {
  void operator()(firered_vad_context* c) const { firered_vad_free(c); }
};
using VadCtx = std::unique_ptr<firered_vad_context, VadCtxFree>;

// Looks the model file up again rather than taking a path, so callers can do their own lookup
// first just to report a missing model early. The context is owned from the moment it is created;
// `unique_ptr` skips the deleter on null, so a failed load needs no release.
Result<VadCtx> load_vad_model(const AppContext* app) {
  BRELVO_TRY(const fs::path model, find_firered_vad_model_file(app));
  const std::string path = model.string();
  if (!text::is_valid_utf8(path)) return err(fmt::format("VAD 模型路径无法转换为 UTF-8：{}", path));
  // `c_str()` hands over a C string that ends at the first NUL, so a path with one inside would
  // name a different file.
  if (path.find('\0') != std::string::npos) return err(fmt::format("VAD 模型路径包含非法字符：{}", path));
  VadCtx ctx(firered_vad_init(path.c_str()));
  if (!ctx) return err(std::string("firered_vad_init returned null"));
  return ctx;
}

// The detector's array as spans (released here), with the log lines.
std::vector<VadSegment> take_vad_spans(firered_vad_segment* segs, int n) {
  std::vector<VadSegment> spans;
  for (int i = 0; i < n; ++i) spans.push_back({static_cast<double>(segs[i].start), static_cast<double>(segs[i].end)});
  std::free(segs);
  // The lines are gathered in one string and written by a single call, so other stdio output of
  // this process cannot fall between them.
  std::string lines = fmt::format("[VAD] 检测到 {} 个语音段落\n", spans.size());
  for (size_t i = 0; i < spans.size(); ++i) {
    lines += fmt::format("[VAD]   段落 {}: {:.2f}s - {:.2f}s (时长: {:.2f}s)\n", i + 1, spans[i].start, spans[i].end,
                         spans[i].end - spans[i].start);
  }
  std::fputs(lines.c_str(), stderr);
  return spans;
}

struct VadStreamFree {
  void operator()(firered_vad_stream* s) const { firered_vad_stream_free(s); }
};

}  // namespace

// The order of the checks decides what the caller reads: an oversized input first, then a missing
// model, even for a sound too short to hold speech. Only after these is the model loaded.
Result<std::vector<VadSegment>> run_firered_vad(std::span<const float> samples, const AppContext* app) {
  BRELVO_CHECK(check_vad_sample_count(samples));
  BRELVO_TRY(const fs::path model, find_firered_vad_model_file(app));
  // The detector's first frame needs kFireRedVadFirstFrameSamples: a shorter
  // sound (a blip of a few milliseconds) holds no speech, where the detector
  // would refuse it as a failure.
  if (samples.size() < kFireRedVadFirstFrameSamples) return std::vector<VadSegment>{};
  BRELVO_TRY(const VadCtx ctx, load_vad_model(app));
  firered_vad_segment* segs = nullptr;
  int n = 0;
  const int rc = firered_vad_detect(ctx.get(), samples.data(), static_cast<int>(samples.size()), &segs, &n,
                                    kVadThreshold, kVadMinSpeech, kVadMinSilence);
  if (rc != 0) return err(fmt::format("firered_vad_detect failed with rc={}", rc));
  return take_vad_spans(segs, n);
}

// Gives the detector the samples in pieces through one stream, so memory holds one buffer instead
// of the whole recording. `next` must never report more samples than the span it was given,
// because that count is pushed from the buffer unchecked.
Result<std::vector<VadSegment>> run_firered_vad_blocks(std::uint64_t total, const SampleBlocks& next,
                                                       const AppContext* app, std::size_t block) {
  BRELVO_CHECK(check_vad_total(total));
  BRELVO_CHECK(find_firered_vad_model_file(app));
  if (total < kFireRedVadFirstFrameSamples) return std::vector<VadSegment>{};
  BRELVO_TRY(const VadCtx ctx, load_vad_model(app));
  // Declared after `ctx`, so it is destroyed first: the stream is closed while the context it was
  // opened from still exists.
  std::unique_ptr<firered_vad_stream, VadStreamFree> stream(
      firered_vad_stream_open(ctx.get(), kVadThreshold, kVadMinSpeech, kVadMinSilence));
  if (!stream) return err(std::string("firered_vad_stream_open returned null"));
  // At least one sample, even for a `block` of 0, and no larger than the input. `total` cannot be
  // 0 here, since short inputs have already returned.
  std::vector<float> buf(static_cast<size_t>(std::min<std::uint64_t>(std::max<std::size_t>(block, 1), total)));
  std::uint64_t read = 0;
  while (read < total) {
    // The last request shrinks to what is left: with a total of 5,000,000 and blocks of 2,880,000,
    // the second asks for 2,120,000.
    BRELVO_TRY(const std::size_t n, next(std::span<float>(buf.data(), std::min<std::uint64_t>(buf.size(), total - read))));
    // A source that ends before `total` is no error; the spans are taken from what was read.
    if (n == 0) break;
    if (firered_vad_stream_push(stream.get(), buf.data(), static_cast<int>(n)) != 0) {
      return err(fmt::format("firered_vad_stream_push failed after {} samples", read));
    }
    read += n;
  }
  firered_vad_segment* segs = nullptr;
  int n = 0;
  if (const int rc = firered_vad_stream_finish(stream.get(), &segs, &n); rc != 0) {
    return err(fmt::format("firered_vad_detect failed with rc={}", rc));
  }
  return take_vad_spans(segs, n);
}

// `run` may be called twice, so it has to be repeatable from the start; a run that reads from a
// stream must rewind it itself. The first failure is only logged, and the caller sees the second
// result.
Result<std::vector<VadSegment>> detect_with_one_retry(
    const AppContext* app, const std::function<Result<std::vector<VadSegment>>()>& run) {
  BRELVO_CHECK(find_firered_vad_model_file(app));  // a missing model is no engine fault: no retry
  auto guarded = [&]() -> Result<std::vector<VadSegment>> {
    try {
      return run();
    } catch (const std::exception& e) {
      // The "panic:" prefix marks an exception apart from an ordinary error for the log below. It
      // is six characters long, hence the `substr(6)` calls, and is taken off again before the
      // second error is returned.
      return err(fmt::format("panic:{}", e.what()));
    } catch (...) {
      return err(std::string("panic:unknown panic"));
    }
  };
  auto first = guarded();
  if (first) return first;
  const std::string& e = first.error();
  if (e.rfind("panic:", 0) == 0) {
    std::fprintf(stderr, "[VAD] firered_vad panic：%s，降级到 adjust_timestamp_by_vad\n", e.substr(6).c_str());
  } else {
    std::fprintf(stderr, "[VAD] firered_vad 执行异常：%s，降级到 adjust_timestamp_by_vad\n", e.c_str());
  }
  auto second = guarded();
  if (!second && second.error().rfind("panic:", 0) == 0) return err(second.error().substr(6));
  return second;
}

Result<std::vector<VadSegment>> detect_firered_vad_segments(std::span<const float> samples, const AppContext* app) {
  BRELVO_CHECK(check_vad_sample_count(samples));
  return detect_with_one_retry(app, [&] { return run_firered_vad(samples, app); });
}

// Spans in the request are used as they are, without reading the audio. An empty list counts as
// given too: it does not start a detection, and `ensure_vad_segments_present` then refuses it.
Result<std::vector<VadSegment>> resolve_vad_time_segments(const std::optional<std::vector<VadSegment>>& request_spans,
                                                          const fs::path& audio) {
  if (request_spans) return *request_spans;
  BRELVO_TRY(const auto samples, load_audio_as_mono_16k_f32(audio));
  return detect_firered_vad_segments(samples);
}

Status ensure_vad_segments_present(const std::vector<VadSegment>& spans) {
  if (spans.empty()) return err(std::string("没有检测到人声片段"));
  return ok_status();
}

// Joins a span to the current block when the gap is under 2 s and the block stays within
// `max_block`. With a limit of 25, spans 0-10, 11-20 and 21-30 give blocks 0-20 and 21-30, as the
// third would make 30 s. Spans must be in time order, because the block's end is taken from the
// latest one. The limit is tested only when joining: a single longer span stays one block.
std::vector<VadSegment> merge_vad_segments_for_alignment(const std::vector<VadSegment>& spans, double max_block) {
  std::vector<VadSegment> blocks;
  if (spans.empty()) return blocks;
  VadSegment cur = spans.front();
  for (size_t i = 1; i < spans.size(); ++i) {
    const auto& s = spans[i];
    if (s.start - cur.end < 2.0 && s.end - cur.start <= max_block) {
      cur.end = s.end;
    } else {
      blocks.push_back(cur);
      cur = s;
    }
  }
  blocks.push_back(cur);
  return blocks;
}

std::string format_vad_boundaries(const std::vector<VadSegment>& spans) {
  std::string out;
  for (size_t i = 0; i < spans.size(); ++i) {
    if (i) out += '\n';
    out += fmt::format("{}. [{:.3f}-{:.3f}] duration={:.3f}", i + 1, spans[i].start, spans[i].end,
                       spans[i].end - spans[i].start);
  }
  return out;
}

// Returns the spans as they were before merging, next to the files of the merged blocks, so that a
// block can still be cut between the spans inside it.
Result<std::pair<BlockFiles, std::vector<VadSegment>>> split_audio_by_vad_for_alignment(
    const AppContext* app, const fs::path& audio, const std::optional<std::vector<VadSegment>>& request_spans,
    double max_block, const fs::path& out_dir) {
  BRELVO_TRY(auto spans, resolve_vad_time_segments(request_spans, audio));
  BRELVO_CHECK(ensure_vad_segments_present(spans));
  emit_log(app, "info", fmt::format("VAD 原始分段，共 {} 段：\n{}", spans.size(), format_vad_boundaries(spans)));
  std::vector<TimeRange> ranges;
  for (const auto& b : merge_vad_segments_for_alignment(spans, max_block)) ranges.push_back({b.start, b.end});
  BRELVO_TRY(auto files, split_audio_file_batch(audio, ranges, out_dir));
  return std::pair<BlockFiles, std::vector<VadSegment>>{std::move(files), std::move(spans)};
}

void cleanup_temp_audio_segments(const BlockFiles& files, const fs::path& source_audio) {
  for (const auto& [path, start] : files) {
    // A block entry may name the source audio itself, which must survive the clean-up. Removal
    // errors are ignored, so a file that is already gone does no harm.
    if (path == source_audio || path.native() == source_audio.native()) continue;
    std::error_code ec;
    fs::remove(path, ec);
  }
}

// Both ends must fit, so a span crossing a block's edge by more than the tolerance is left out.
// For a block 10-20, a span 9.9-12 belongs and 9.8-12 does not.
std::vector<VadSegment> member_spans(const std::vector<VadSegment>& spans, double start, double end) {
  std::vector<VadSegment> out;
  for (const auto& s : spans) {
    if (s.start >= start - 0.15 && s.end <= end + 0.15) out.push_back(s);
  }
  return out;
}

// Drops speaker tags (S or s and digits) and time tags (a plain number) and keeps other brackets
// as text. "[S1]你好[1.5][S2]再见" becomes "你好，再见": the first tag has no text before it and adds no
// comma, the second marks a change of speaker with one.
std::string strip_moss_diarize_tags(std::string_view t) {
  std::string out;
  size_t i = 0;
  while (i < t.size()) {
    if (t[i] != '[') {
      out += t[i++];
      continue;
    }
    const size_t close = t.find(']', i + 1);
    // Without a closing bracket the rest is plain text, kept whole.
    if (close == std::string_view::npos) {
      out += t.substr(i);
      break;
    }
    const std::string_view content = text::trim(t.substr(i + 1, close - i - 1));
    bool speaker = content.size() >= 2 && (content[0] == 'S' || content[0] == 's');
    for (size_t k = 1; speaker && k < content.size(); ++k) speaker = content[k] >= '0' && content[k] <= '9';
    bool time_tag = !content.empty();
    bool has_digit = false;
    for (char c : content) {
      if (c >= '0' && c <= '9') {
        has_digit = true;
      } else if (c != '.') {
        time_tag = false;
      }
    }
    // Digits and dots alone are not yet a number: "1.2.3" stops `strtod` at the second dot, so
    // that bracket stays. The copy in `num` supplies the terminating NUL `strtod` needs.
    if (time_tag && has_digit) {
      char* endp = nullptr;
      const std::string num(content);
      const double v = std::strtod(num.c_str(), &endp);
      time_tag = endp && *endp == '\0' && std::isfinite(v);
    } else {
      time_tag = false;
    }
    if (speaker) {
      out = std::string(text::trim_end(out));
      if (!out.empty()) {
        // Decoded to code points, because the full-width marks take several bytes in UTF-8 and the
        // last byte alone would not identify them.
        const char32_t last = text::decode(out).back();
        const std::u32string_view marks = U"!,.:;?！，：；？、。";
        if (marks.find(last) == std::u32string_view::npos) out += "，";
      }
    } else if (!time_tag) {
      out += t.substr(i, close - i + 1);
    }
    i = close + 1;
  }
  return std::string(text::trim(out));
}

// Tags go first, so the later steps work on the spoken text alone. The result may be empty, which
// the split fallback treats as nothing recognised.
std::string normalize_orvikasr_block_text(std::string_view t, std::string_view backend, std::string_view language,
                                          const std::vector<std::string>& hotwords) {
  std::string s = backend == "moss-diarize" ? strip_moss_diarize_tags(t) : std::string(t);
  s = utils::cn_format(s, language);
  s = clear_illusion_text(s, hotwords);
  return remove_whitespace_between_cjk(s);
}

// A segment whose text is cleaned away stays in the list with its times, so indexes do not shift;
// its words go with the text. A segment that keeps text keeps its words unchanged.
void clear_illusion_native_segments(std::vector<Segment>& segments, std::string_view language,
                                    const std::vector<std::string>& hotwords) {
  for (auto& s : segments) {
    std::string cleaned = clear_illusion_text(utils::cn_format(s.text, language), hotwords);
    if (cleaned.empty()) {
      s.text.clear();
      s.words.reset();
    } else {
      s.text = remove_whitespace_between_cjk(cleaned);
    }
  }
}

// Halves the block's spans, recognises each half, and halves again whatever stays empty until
// single spans are left. With three spans the pieces are (0,1) and (1,3); if the second is empty,
// (1,2) and (2,3) follow. A block of one span gets one more try as a whole. An error from the
// session ends the fallback and discards the text kept so far.
Result<FallbackOutcome> transcribe_empty_vad_block_with_split_fallback(
    RecognitionSession& session, std::span<const float> samples, const std::vector<VadSegment>& spans,
    std::string_view language, std::string_view backend, double a, double b, const std::vector<std::string>& hotwords) {
  FallbackOutcome outcome;
  const auto inner = member_spans(spans, a, b);
  const size_t c = inner.size();
  const size_t l = samples.size();
  if (l == 0 || c == 0) return outcome;
  std::deque<std::pair<size_t, size_t>> queue;
  if (c >= 2) {
    queue.emplace_back(0, c / 2);
    queue.emplace_back(c / 2, c);
  } else {
    queue.emplace_back(0, 1);
  }
  std::vector<std::pair<double, std::string>> kept;
  const double len_s = static_cast<double>(l) / 16000.0;
  while (!queue.empty()) {
    const auto [lo, hi] = queue.front();
    queue.pop_front();
    // Cuts fall in the middle of the gap between neighbouring spans, and the outer pieces reach to
    // the block's edges. With a block from 3.0 and spans ending at 4.0 and starting at 5.0, the
    // cut is at 4.5, that is 1.5 s or sample 24000 of the block.
    const double u = lo == 0 ? a : (inner[lo - 1].end + inner[lo].start) / 2;
    const double v = hi == c ? b : (inner[hi - 1].end + inner[hi].start) / 2;
    // The samples can be shorter than the block's nominal length, so both ends are held inside
    // them and the end never falls before the start.
    const double s0 = std::clamp(u - a, 0.0, len_s);
    const double s1 = std::min(std::max(v - a, s0), len_s);
    const auto first = static_cast<size_t>(std::llround(s0 * 16000));
    const auto last = static_cast<size_t>(std::llround(s1 * 16000));
    if (first >= l || first >= last) continue;
    // 3200 zeros are 0.2 s of silence, placed before and after each piece.
    std::vector<float> piece(3200, 0.0f);
    piece.insert(piece.end(), samples.begin() + static_cast<std::ptrdiff_t>(first),
                 samples.begin() + static_cast<std::ptrdiff_t>(std::min(l, last)));
    piece.insert(piece.end(), 3200, 0.0f);
    BRELVO_TRY(const std::string raw, session.transcribe_text(piece, language));
    ++outcome.recognitions;
    std::string cleaned = normalize_orvikasr_block_text(raw, backend, language, hotwords);
    // Judged after the clean-up, so a piece whose text was entirely removed is split again as
    // well.
    if (!text::trim(cleaned).empty()) {
      kept.emplace_back(inner[lo].start, std::move(cleaned));
    } else if (hi - lo >= 2) {
      const size_t mid = lo + (hi - lo) / 2;
      queue.emplace_back(lo, mid);
      queue.emplace_back(mid, hi);
    }
  }
  // The queue works breadth first, so later halves of an early piece finish after pieces that
  // follow them in time. Sorting by the first span's start restores the spoken order.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) outcome.text += '\n';
    outcome.text += kept[i].second;
  }
  return outcome;
}

// Recognises each span on its own, with no merging and no `clear_illusion_text` step. Spans that
// are empty or lie outside the samples give no record, so the result can be shorter than `spans`
// and must be matched by time, not by index.
Result<std::vector<SingleSpanRecord>> collect_single_vad_transcripts(const AppContext* app, RecognitionSession& session,
                                                                     std::span<const float> samples,
                                                                     const std::vector<VadSegment>& spans,
                                                                     std::string_view language, bool native_timings) {
  emit_log(app, "info", fmt::format("开始输出单个 VAD 逐段转录结果，共 {} 段", spans.size()));
  std::vector<SingleSpanRecord> out;
  const auto count = static_cast<long long>(samples.size());
  for (size_t i = 1; i <= spans.size(); ++i) {
    const auto& span = spans[i - 1];
    // Written as a negation so that a NaN time is skipped too.
    if (!(span.start < span.end)) continue;
    const long long first = std::max<long long>(std::llround(span.start * 16000), 0);
    const long long last = std::min<long long>(std::max<long long>(std::llround(span.end * 16000), 0), count);
    if (first >= last) continue;
    const auto slice = samples.subspan(static_cast<size_t>(first), static_cast<size_t>(last - first));
    auto clean = [&](std::string_view t) { return remove_whitespace_between_cjk(utils::cn_format(t, language)); };
    SingleSpanRecord rec;
    rec.start = span.start;
    rec.end = span.end;
    if (native_timings) {
      BRELVO_TRY(auto segs, session.transcribe_segments(slice, language));
      // Joined from the raw texts and cleaned as a whole, so that white space where two segments
      // meet is also handled.
      std::string joined;
      for (auto& s : segs) {
        joined += s.text;
        // The session's times count from the start of the slice; adding the span's start puts them
        // on the recording's clock.
        s.start += span.start;
        s.end += span.start;
        if (s.words) {
          for (auto& w : *s.words) {
            // A word the recogniser gave no time keeps none.
            if (w.start >= 0) w.start += span.start;
            if (w.end >= 0) w.end += span.start;
          }
        }
        s.text = clean(s.text);
      }
      rec.text = clean(joined);
      rec.segments = std::move(segs);
    } else {
      BRELVO_TRY(const std::string raw, session.transcribe_text(slice, language));
      rec.text = clean(raw);
      if (!text::trim(rec.text).empty()) {
        Segment s;
        s.text = rec.text;
        s.start = span.start;
        s.end = span.end;
        rec.segments.push_back(std::move(s));
      }
    }
    const std::string_view shown = text::trim(rec.text);
    emit_log(app, "info",
             fmt::format("[单VAD对比] {} [{:.2f}-{:.2f}] {}", i, span.start, span.end, shown.empty() ? "(空)" : shown));
    out.push_back(std::move(rec));
    // Runs from 20 to 60: three spans give 33, 46 and 60. `i` counts skipped spans as well, so the
    // value jumps over them.
    const int progress =
        std::min<int>(20 + static_cast<int>(i) * 40 / std::max<int>(static_cast<int>(spans.size()), 1), 60);
    std::fprintf(stderr, "====转录中 %d%%====\n", progress);
    emit_progress(app, progress);
  }
  return out;
}

}  // namespace brelvo::worker
