/*
 * Pulls the token list out of GGUF metadata and turns it into a character map. Both readers hand
 * the same visitor to a metadata walk, one over a file and one over bytes; the visitor leaves its
 * result in a local of the reader, which is then merged with the outcome of the walk.
 */
#include "core/alignment/gguf_tokens.hpp"

#include <cstdint>

#include "common/text.hpp"
#include "core/model_files/gguf_header.hpp"

namespace brelvo::alignment {

namespace {

// A failed walk is reported first; an empty `found` after a good walk means the key never came up.
Result<std::vector<std::string>> tokens_of(const Result<model_files::GgufCounts>& walked,
                                           std::optional<Result<std::vector<std::string>>>& found) {
  if (!walked) return err(walked.error());
  if (!found) return err("no tokenizer.ggml.tokens");
  return std::move(*found);
}

// The returned visitor holds a reference to `found`, which must therefore outlive the walk.
model_files::GgufVisitor token_visitor(std::optional<Result<std::vector<std::string>>>& found) {
  return [&found](std::string_view key, std::uint32_t, model_files::GgufValueReader& value)
             -> Result<model_files::GgufWalk> {
    if (key != "tokenizer.ggml.tokens") return model_files::GgufWalk::kNext;
    found = value.texts();
    if (!*found) return err(found->error());
    return model_files::GgufWalk::kStop;
  };
}

}  // namespace

Result<std::vector<std::string>> read_gguf_tokens_from_file(const std::filesystem::path& path) {
  std::optional<Result<std::vector<std::string>>> found;
  auto walked = model_files::walk_gguf_metadata_file(path, token_visitor(found));
  return tokens_of(walked, found);
}

Result<std::vector<std::string>> read_gguf_tokens_from_bytes(std::string_view bytes) {
  std::optional<Result<std::vector<std::string>>> found;
  auto walked = model_files::walk_gguf_metadata_bytes(bytes, token_visitor(found));
  return tokens_of(walked, found);
}

std::optional<CharVocabulary> build_char_vocabulary(const std::vector<std::string>& tokens) {
  CharVocabulary vocab;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (t.empty()) continue;
    if (t.size() >= 2 && t.front() == '<' && t.back() == '>') continue;
    char32_t c;
    if (t == "|" || t == "\u2581") {
      c = U' ';
    } else {
      const text::Decoded d = text::decode_at(t, 0);
      // Rejects malformed bytes and tokens longer than one character, such as "ab".
      if (!d.valid || d.len != t.size()) continue;
      c = d.cp;
    }
    // Indices count skipped tokens too: "<pad>", "|", "a", "▁" gives space 1 and a 2, and the
    // later "▁" changes nothing.
    vocab.try_emplace(c, static_cast<std::uint32_t>(i));
  }
  if (vocab.empty()) return std::nullopt;
  return vocab;
}

}  // namespace brelvo::alignment
