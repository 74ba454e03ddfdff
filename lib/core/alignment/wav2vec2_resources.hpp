// What the forced aligner needs of a wav2vec2-style alignment model file:
// its character vocabulary and the CTC logits of a block, each behind a
// process-wide cache.
//
// - load_char_vocabulary: read once per model path from the GGUF metadata
//   (the tensor data is never read) and cached, an unusable file included
//   (it is cached as none and never read again; the aligner then uses the
//   fallback vocabulary). Never fails visibly.
// - wav2vec2_logits: one engine session per (model path, use_gpu), opened on
//   first use and shared by every thread; calls on one session are
//   serialised by its own lock, different keys run in parallel. Samples are
//   16 kHz mono float and are peak-normalised when their peak exceeds 1.
// - clear_cached_wav2vec2_sessions: forgets every cached session; a block
//   still holding one keeps it open until it finishes, the next call opens
//   a fresh one.
#pragma once

#include <filesystem>
#include <optional>
#include <span>

#include "common/result.hpp"
#include "core/alignment/char_vocabulary.hpp"

namespace brelvo::alignment {

std::optional<CharVocabulary> load_char_vocabulary(const std::filesystem::path& model_path);

Result<Wav2vec2Logits> wav2vec2_logits(const std::filesystem::path& model_path, bool use_gpu,
                                       std::span<const float> samples);

void clear_cached_wav2vec2_sessions();

}  // namespace brelvo::alignment
