// The token list ("tokenizer.ggml.tokens") of a GGUF model file, read from
// the metadata section alone: the reader walks the header and the key/value
// entries up to that key and never touches the tensor data, so a model of
// hundreds of megabytes costs a few kilobytes of reading. Every read and
// skip is checked against the end of the input; keys and texts must be
// UTF-8. The layout is the published GGUF one (little-endian).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "core/alignment/char_vocabulary.hpp"

namespace brelvo::alignment {

// From a file, reading only the metadata up to the token list.
Result<std::vector<std::string>> read_gguf_tokens_from_file(const std::filesystem::path& path);

// From the bytes of a whole file already in memory.
Result<std::vector<std::string>> read_gguf_tokens_from_bytes(std::string_view bytes);

// The character vocabulary of a CTC model's token list (token i has index i):
// empty tokens and "<...>" special tokens are skipped, "|" and "▁" stand for
// the space, other tokens must be one character; the first token of a
// character wins. None when no character remains.
std::optional<CharVocabulary> build_char_vocabulary(const std::vector<std::string>& tokens);

}  // namespace brelvo::alignment
