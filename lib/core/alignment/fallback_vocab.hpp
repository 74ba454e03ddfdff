// The process-wide fallback character vocabulary of the forced aligner, read
// once from a "vocab.json" file (an object of token texts to indices; each
// non-empty key's first character maps to its index, a later key winning
// over an earlier one with the same first character). Used when an
// alignment model carries no vocabulary of its own.
//
// The file is the first of: the environment variables
// ZEBONE_WAV2VEC2_VOCAB_PATH, ZEBONE_VOCAB_PATH and VOCAB_JSON_PATH that name
// a regular file; then, on a developer machine, BRELVO_PROJECT_DIR/resources;
// src/resources and resources under the current folder; and the resource
// folders beside and above the executable.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "core/alignment/char_vocabulary.hpp"

namespace brelvo::alignment {

// The candidate files after the environment variables, in search order.
std::vector<std::filesystem::path> fallback_vocab_candidates();

// The file to read, or none.
std::optional<std::filesystem::path> locate_fallback_vocab_file();

// Reads and maps one vocab.json. Errors: "读取词汇表失败：…", "解析词汇表 JSON 失败：…".
Result<CharVocabulary> read_fallback_vocab_file(const std::filesystem::path& path);

// Locates and reads the file; on any failure prints
// "⚠️ 加载词汇表失败：<reason>, 使用空映射" on standard error and returns an
// empty map ("vocab.json 未找到" when no file exists).
CharVocabulary load_fallback_vocab_json();

// The fallback of this process: load_fallback_vocab_json() run once, on first
// use, however many threads ask at the same time.
const CharVocabulary& fallback_vocabulary();

}  // namespace brelvo::alignment
