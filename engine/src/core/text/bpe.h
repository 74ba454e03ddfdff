// Byte-level BPE helpers for the recognisers whose decoders are GPT-style
// language models. Each family keeps its own vocabulary, merge table and
// special-token handling and calls these pieces: the GPT-2 byte-to-code-point
// table and its inverse, the merge loop for one pre-token, a whitespace word
// splitter, a Qwen-style pre-tokenizer and the decoding of ids to text.
//
// Nothing here fails loudly: unknown characters, ids out of range and
// malformed UTF-8 are dropped. The tables are built once; every function may
// run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/text/utf8.h"

namespace orvikasr {

namespace core_bpe {

using Vocab = std::unordered_map<std::string, int32_t>;   // byte-encoder text -> id
using Merges = std::unordered_map<std::string, int32_t>;  // "left right" -> rank (lower merges first)

const std::vector<int32_t>& byte_encoder();                  // byte -> code point
const std::unordered_map<int32_t, uint8_t>& byte_decoder();  // code point -> byte

// Appends the ids of one pre-token (already in byte-encoder form) to `out`.
void encode_word(const Vocab& vocab, const Merges& merges, const std::string& word, std::vector<int32_t>& out);

// Splits raw text at spaces, tabs and line feeds; every word after the first
// gets one leading space; maps bytes through the byte encoder and merges.
std::vector<int32_t> encode_words(const Vocab& vocab, const Merges& merges, const std::string& text);

// Qwen-style pre-tokenizer: pieces of raw bytes whose concatenation is `text`.
std::vector<std::string> qwen_pretokenize(const std::string& text);

// Raw bytes of one vocabulary text (byte-encoder form).
std::string token_to_bytes(const std::string& token);

// Raw bytes of a sequence of ids; ids outside the vocabulary are skipped.
std::string detokenize(const std::vector<std::string>& vocab, const int32_t* ids, size_t n);

using core_utf8::append_utf8;

}  // namespace core_bpe

}  // namespace orvikasr
