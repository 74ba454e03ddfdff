// CTC forced alignment of one recognised block against a wav2vec2-style
// character model.
//
// `align_words_with_wav2vec2` maps the block text onto the model's character
// vocabulary, runs the model over the block samples (16 kHz mono float), finds
// the most probable monotonic CTC path (Viterbi), and turns it into word
// timings in seconds from the block start; word starts and phrase-final word
// ends are then moved onto the block's energy envelope. The characters are
// grouped into words by their script: a word of a script written with spaces
// stays whole (accents, vowel signs and other marks, apostrophes and hyphens
// inside it), a letter of a script without spaces is a word with its marks,
// and punctuation is a word of its own. An empty list is a success: nothing
// of the text could be aligned. Errors are texts
// ("音频样本为空", "Wav2Vec2 推理失败：…", "CTC 回溯失败",
// "wav2vec2 未返回有效的 frame duration").
//
// `spawn_ctc_align_thread` runs one block's alignment on a thread of its own
// ("zebone-ctc-align-<index>") and waits for it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "core/alignment/char_vocabulary.hpp"
#include "core/alignment/ctc_text.hpp"
#include "models/transcripts/transcript.hpp"

namespace brelvo::alignment {

// A speech range (start, end) in seconds from the block start.
using SpeechRange = std::pair<double, double>;

Result<std::vector<transcript::WordTimestamp>> align_words_with_wav2vec2(std::string_view text,
                                                                         std::span<const float> samples,
                                                                         const std::filesystem::path& model_path,
                                                                         bool use_gpu,
                                                                         std::span<const SpeechRange> speech_ranges);

// The words of `text` timed by their characters alone, for a text the
// aligner could not time: the span [start, end] shared evenly among the
// characters, blanks included, and the characters grouped into words as the
// aligner groups them (a word of a script with spaces whole, with its blank;
// each character of a script without spaces a word of its own, with its
// marks).
std::vector<transcript::WordTimestamp> words_timed_by_characters(std::string_view text, double start, double end);

// The alignment proper, once the vocabulary and the logits are known (the
// model's vocabulary or, when it has none, the fallback).
Result<std::vector<transcript::WordTimestamp>> align_words_with_logits(std::string_view text,
                                                                       std::span<const float> samples,
                                                                       const CharVocabulary& vocabulary,
                                                                       const Wav2vec2Logits& logits,
                                                                       std::span<const SpeechRange> speech_ranges);

// One block's alignment, run on its own thread by spawn_ctc_align_thread:
// `align` is the block aligner (it loads the block audio, aligns and shifts
// the words onto the source time line) and its result is the block result.
struct CtcAlignJob {
  std::size_t block_index = 0;
  std::function<Result<transcript::Segment>()> align;
};

// Runs `job.align` on a new named thread and joins it. Errors: "创建 CTC 线程失败：…"
// when the thread cannot start, "CTC 线程异常退出" when the aligner throws.
Result<transcript::Segment> spawn_ctc_align_thread(CtcAlignJob job);

}  // namespace brelvo::alignment
