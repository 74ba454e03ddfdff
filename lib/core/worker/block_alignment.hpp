// Word timings of the recognition blocks: the block alignment job (one
// block's text aligned against its WAV file), the fixes applied after all
// blocks (per-character words for segments without words, the last real word
// stretched towards the end of its speech span), and the narrow port through
// which the worker reaches the CTC forced aligner and the re-segmenter.
//
// `BlockAligner` is that port. Its members mirror the aligner's calls:
// `align_words` takes the block text, the block's 16 kHz mono samples, the
// alignment model, the GPU flag and the speech spans relative to the block,
// and gives the words relative to the block (an empty list means nothing
// could be aligned); `resegment` cuts one aligned segment into
// subtitle-sized ones for a language; `release` drops the aligner's cached
// model sessions. `no_alignment()` aligns nothing: segments keep the timing
// of their block and get per-character words, and are never re-cut.
// `ctc_alignment()` is the real one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "models/transcripts/transcript.hpp"

namespace brelvo::worker {

struct BlockAligner {
  std::function<Result<std::vector<transcript::WordTimestamp>>(std::string_view text, std::span<const float> samples,
                                                               const std::filesystem::path& model, bool use_gpu,
                                                               const std::vector<transcript::VadSegment>& spans)>
      align_words;
  std::function<std::vector<transcript::Segment>(const transcript::Segment& segment, std::string_view language)>
      resegment;
  std::function<void()> release;
};

BlockAligner no_alignment();
// The CTC forced aligner and re-segmenter of core/alignment, with their
// cached wav2vec2 sessions.
BlockAligner ctc_alignment();

struct BlockAlignmentJob {
  std::string text;
  std::filesystem::path block_file;
  std::optional<std::filesystem::path> model;
  size_t index = 0;
  bool use_gpu = false;
  std::vector<transcript::VadSegment> spans;  // absolute seconds
  double offset = 0.0;
};

Result<transcript::Segment> align_block_with_ctc(const BlockAlignmentJob& job, const BlockAligner& aligner);
// A segment left without words gets the words of its text timed by their
// characters (`alignment::words_timed_by_characters`).
void ensure_ctc_word_timestamps(std::vector<transcript::Segment>& segments);
transcript::Segment& extend_ctc_word_tails_to_vad_ends(transcript::Segment& segment,
                                                       const std::vector<transcript::VadSegment>& spans);

// Starts `work` on a new thread named `name` (cut to the 15 bytes Linux
// allows); "创建 CTC 线程失败：{}" when no thread starts.
Result<std::thread> start_named_thread(const std::string& name, std::function<void()> work);
// The first 15 bytes of `name`, cut at a character boundary.
std::string os_thread_name(std::string_view name);

}  // namespace brelvo::worker
