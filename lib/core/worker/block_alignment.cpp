/*
 * Turns a block's text and WAV file into a segment with word times, then repairs such times in
 * place. Speech spans go to the aligner relative to the block, and the words that come back are
 * shifted by the job's offset into absolute seconds, which the repair steps expect. Segments
 * without words must be filled before the tails are stretched, because the stretch leaves a
 * segment without words alone. The aligner is reached only through the port's callbacks, which
 * hold no state of their own.
 */
#include "core/worker/block_alignment.hpp"

#include <pthread.h>

#include <cmath>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/text.hpp"
#include "core/alignment/ctc_align.hpp"
#include "core/alignment/ctc_resegment.hpp"
#include "core/alignment/wav2vec2_resources.hpp"
#include "core/worker/session.hpp"

namespace brelvo::worker {
using transcript::Segment;
using transcript::VadSegment;
using transcript::WordTimestamp;
namespace {

// One letter or digit is enough, so "3%" is a word while "，" or "..." is only punctuation that
// follows one.
bool is_real_word(std::string_view t) {
  for (char32_t c : text::decode(t)) {
    if (c < 128 ? std::isalnum(static_cast<int>(c)) != 0 : text::is_alphanumeric(c)) return true;
  }
  return false;
}

}  // namespace

BlockAligner no_alignment() {
  BlockAligner a;
  a.align_words = [](std::string_view, std::span<const float>, const std::filesystem::path&, bool,
                     const std::vector<VadSegment>&) -> Result<std::vector<WordTimestamp>> {
    return std::vector<WordTimestamp>{};
  };
  a.resegment = [](const Segment& s, std::string_view) { return std::vector<Segment>{s}; };
  a.release = [] {};
  return a;
}

BlockAligner ctc_alignment() {
  BlockAligner a;
  a.align_words = [](std::string_view text, std::span<const float> samples, const std::filesystem::path& model,
                     bool use_gpu, const std::vector<VadSegment>& spans) {
    std::vector<alignment::SpeechRange> ranges;
    ranges.reserve(spans.size());
    for (const auto& s : spans) ranges.emplace_back(s.start, s.end);
    return alignment::align_words_with_wav2vec2(text, samples, model, use_gpu, ranges);
  };
  a.resegment = [](const Segment& s, std::string_view language) {
    return alignment::resegment_segment_at_ctc_breaks(s, language);
  };
  a.release = [] { alignment::clear_cached_wav2vec2_sessions(); };
  return a;
}

Result<Segment> align_block_with_ctc(const BlockAlignmentJob& job, const BlockAligner& aligner) {
  auto samples = load_audio_as_mono_16k_f32(job.block_file);
  if (!samples) return err(fmt::format("读取切段音频样本失败：{}", samples.error()));
  // The length comes from the sample count, not from the spans: 48000 samples are 3.00 s.
  const double d = static_cast<double>(samples->size()) / 16000.0;
  std::fprintf(stderr, "[CTC] 开始对齐分段 #%zu, offset=%.2fs, duration=%.2fs, file=%s\n[CTC] wav2vec2 请求加速: %s\n",
               job.index, job.offset, d, job.block_file.c_str(), job.use_gpu ? "GPU" : "CPU");
  Segment result;
  result.text = job.text;
  result.start = job.offset;
  result.end = job.offset + d;
  // Returns before the model check, so a silent block succeeds without a model. It keeps the
  // block's times and leaves `words` unset.
  if (samples->empty() || text::trim(job.text).empty()) return result;
  if (d < 0.1) {
    std::fprintf(stderr,
                 "[CTC] 跳过超短分段 #%zu, offset=%.2fs, duration=%.3fs，保留原始文本，避免 wav2vec2/Metal 崩溃\n",
                 job.index, job.offset, d);
    return result;
  }
  // Checked before the port is called, so a model path is needed with any BlockAligner,
  // no_alignment() included.
  if (!job.model) return err(std::string("对齐模型未找到，请先在 zebone 下载对齐模型"));
  std::vector<VadSegment> relative;
  // With an offset of 30, a span 31.2-33.0 becomes 1.2-3.0. Nothing is clamped, so a span that
  // begins before the block gets a negative start.
  for (const auto& s : job.spans) relative.push_back({s.start - job.offset, s.end - job.offset});
  auto words = aligner.align_words(job.text, *samples, *job.model, job.use_gpu, relative);
  if (!words) return err(fmt::format("CTC 对齐失败：{}", words.error()));
  for (auto& w : *words) {
    w.start += job.offset;
    // Uses the start already shifted above, so an end never lies before its start: 2.0-1.9 at
    // offset 30 becomes 32.0-32.0.
    w.end = std::max(w.end + job.offset, w.start);
  }
  // The segment shrinks from the whole block to its first and last word. Both times must be read
  // before the list is moved away.
  if (!words->empty()) {
    result.start = words->front().start;
    result.end = words->back().end;
    result.words = std::move(*words);
  }
  std::fprintf(stderr, "[CTC] 完成对齐分段 #%zu, offset=%.2fs, duration=%.2fs\n", job.index, job.offset, d);
  return result;
}

void ensure_ctc_word_timestamps(std::vector<Segment>& segments) {
  for (auto& seg : segments) {
    if (seg.words && !seg.words->empty()) continue;
    if (seg.text.empty()) continue;
    // Timed by its characters, but in words: a word of Russian or Korean is
    // not a row of letters.
    const double s = std::max(seg.start, 0.0);
    // Negative times are raised to zero and the end to at least the start, so -0.2 to -0.1 becomes
    // 0-0.
    seg.words = alignment::words_timed_by_characters(seg.text, s, std::max(seg.end, s));
  }
}

// Each span stretches at most one word. A word 1.0-1.8 in a span 0.9-2.0 has its middle at 1.4,
// inside the span, and ends 0.2 s short of it, within the 0.35 s limit, so its end moves to 2.0.
Segment& extend_ctc_word_tails_to_vad_ends(Segment& segment, const std::vector<VadSegment>& spans) {
  if (!segment.words || segment.words->empty()) return segment;
  auto& words = *segment.words;
  for (const auto& span : spans) {
    const double a = span.start, b = span.end;
    if (!(a < b) || !std::isfinite(a) || !std::isfinite(b)) continue;
    std::optional<size_t> found;
    // Runs from the back to find the last fitting word; one that fails the test does not end the
    // search.
    for (size_t i = words.size(); i-- > 0;) {
      const auto& w = words[i];
      if (!is_real_word(w.word) || !std::isfinite(w.start) || !std::isfinite(w.end)) continue;
      const double m = (w.start + w.end) / 2;
      const double g = b - std::max(w.end, w.start);
      if (m >= a - 0.15 && m <= b + 0.15 && g > 0 && g <= 0.35) {
        found = i;
        break;
      }
    }
    if (!found) continue;
    const size_t wi = *found;
    // The new end stops at the next real word's start, so words do not overlap: if that word
    // starts at 1.9, the example above ends at 1.9 instead of 2.0.
    double t = b;
    for (size_t j = wi + 1; j < words.size(); ++j) {
      if (is_real_word(words[j].word) && std::isfinite(words[j].start)) {
        t = std::min(words[j].start, b);
        break;
      }
    }
    // The old end is kept because the punctuation loop below still compares with it after the word
    // has changed.
    const double e = std::max(words[wi].end, words[wi].start);
    if (t <= e) continue;
    words[wi].end = t;
    // Punctuation close behind the old end moves along as a zero-length mark, so it does not sit
    // inside the stretched word. The next real word ends the loop.
    for (size_t j = wi + 1; j < words.size(); ++j) {
      if (is_real_word(words[j].word)) break;
      if (words[j].start <= e + 0.15) words[j].start = words[j].end = t;
    }
  }
  segment.end = std::max(words.back().end, words.back().start);
  return segment;
}

std::string os_thread_name(std::string_view name) {
  if (name.size() <= 15) return std::string(name);
  // name[cut] is the first byte dropped; while it is a UTF-8 continuation byte, the cut is inside
  // a character. Two ASCII letters and five 3-byte characters make 17 bytes, and the cut moves
  // from 15 to 14.
  size_t cut = 15;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

Result<std::thread> start_named_thread(const std::string& name, std::function<void()> work) {
  try {
    // The closure owns its copy of the name and the work, so the caller's may go away. The caller
    // must join or detach the returned thread, since destroying a joinable one ends the process.
    return std::thread([os_name = os_thread_name(name), work = std::move(work)] {
      pthread_setname_np(pthread_self(), os_name.c_str());
      work();
    });
  } catch (const std::system_error& e) {
    return err(fmt::format("创建 CTC 线程失败：{}", e.what()));
  }
}

}  // namespace brelvo::worker
