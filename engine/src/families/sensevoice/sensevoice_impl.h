// SenseVoice's host steps, for the family's code and its tests: CTC
// decoding of the logits, the token text and the removal of the leading
// answer tags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct sensevoice_context;

namespace orvikasr::sensevoice_impl {

// Greedy CTC (core_ctc_beam::greedy): per position the lowest id of the
// largest logit, runs collapsed, blanks removed.
std::vector<int32_t> greedy(const float* logits, int32_t T, int32_t V, int32_t blank);

// The CTC prefix beam search (beam_size 2 or more) with the margin pruning.
std::vector<int32_t> beam(const float* logits, int32_t T, int32_t V, int32_t blank, int32_t beam_size,
                          float prune_margin);

// Pieces with U+2581 as spaces, ids without a piece skipped, leading spaces
// removed.
std::string token_text(const std::vector<int32_t>& ids, const std::vector<std::string>& vocab);

// Offset past up to four leading "<|...|>" tags (spaces and tabs skipped
// before each).
size_t strip_tags(const std::string& raw);

// The decoded text with the model's answer tags still in front; "" when no
// feature row fits or the graph fails.
std::string transcribe_raw(sensevoice_context& c, const float* pcm, int32_t n, const char* language, int use_itn);

// The text after the tags and the spaces and tabs that follow them.
std::string plain_text(const std::string& raw);

}  // namespace orvikasr::sensevoice_impl
