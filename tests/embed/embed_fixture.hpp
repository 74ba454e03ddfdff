// Small model files of the embedding library's layouts, written with the
// engine kit, and the tokenizer vocabularies the tests' tables are made
// against.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "testkit/testkit.hpp"

namespace embed_test {

using orvikasr_testkit::GgufModel;

struct Shape {
  uint32_t layers = 2, width = 32, heads = 4, ff = 64, context = 16;
};

// WordPiece: [PAD] [UNK] [CLS] [SEP] hello world ##s un ##aff ##able . , 中 文 élan the ##e cat ##ca ca
GgufModel& add_wordpiece(GgufModel& m);
// Unigram: <pad> <s> </s> <unk> ▁hello ▁ h ello ▁world wor ld ▁wor d s
GgufModel& add_unigram(GgufModel& m);
// CLIP BPE: <|startoftext|> <|endoftext|> a b c a</w> b</w> c</w> ab abc</w> ab</w> !</w> 1</w> 2</w> 's</w> ' s</w>
GgufModel& add_clip_bpe(GgufModel& m);

// "bert" or "bert-rerank" with the WordPiece vocabulary (or `tokens` given).
GgufModel bert_model(const std::string& arch, const Shape& s = {}, ggml_type matrices = GGML_TYPE_F32);
// The subtitle embedder's E5 layout at its published width (384) with one
// small layer, in 8-bit matrices.
// With a `name`, the file names its model so ("general.name").
bool write_e5_subtitle_model(const std::filesystem::path& path, const std::string& name = {});
// "deberta-v2-rerank" with the Unigram vocabulary: shared position keys,
// both position terms, 256 buckets over 512 distances, normalised relative
// embeddings, no absolute positions or token types, a GELU pooler.
// `words` become whole-word pieces ("\u2581" + word) after the vocabulary's
// own, so that texts of those words take one token a word as real text
// about does in the published vocabulary.
GgufModel deberta_model(const Shape& s = {}, ggml_type matrices = GGML_TYPE_F32,
                        const std::vector<std::string>& words = {});
// Both rerankers of shape `s`, by architecture: "bert-rerank", then
// "deberta-v2-rerank".
struct NamedModel {
  const char* name;
  GgufModel model;
};
std::vector<NamedModel> reranker_models(const Shape& s = {}, ggml_type matrices = GGML_TYPE_F32);
GgufModel clip_text_model(const Shape& s = {}, uint32_t projection = 16, ggml_type matrices = GGML_TYPE_F32);
// Image size 28, patch 14.
GgufModel clip_vision_model(const Shape& s = {}, uint32_t projection = 16, ggml_type matrices = GGML_TYPE_F32);

// The vision-language pair. The language model ("lfm2"): width 32, 4 heads
// of 8, the layers conv, attention (2 key/value heads), conv, attention,
// feed-forward 48 (the default layer table), a three-tap convolution, context 4096, untied output; a
// byte-level vocabulary (the 256 bytes, then the tokens of `vl_extra_tokens`,
// then <|startoftext|> <|im_start|> <|im_end|> <|image_start|> <|image_end|>
// as control tokens; bos <|startoftext|>, eos <|im_end|>). The projector
// ("siglip-vision"): image 28, patch 7, width 16, 2 heads, 2 layers,
// feed-forward 32, scale factor 2 (4 rows per frame), projection 32.
const std::vector<std::string>& vl_extra_tokens();
// A text in the byte-level vocabulary's form (GPT-2's byte table).
std::string byte_level_token(const std::string& raw);
// `kinds`: per layer 0 for a convolution, else its key/value heads (of 4).
GgufModel lfm2_model(const std::vector<int32_t>& kinds = {0, 2, 0, 2}, uint32_t seed = 4242);
GgufModel siglip_projector_model(uint32_t seed = 4343);

// A private folder removed at the end of the test: one of the test kit's,
// so that a child that ends without unwinding leaves its own to the root of
// them.
struct TempDir {
 private:
  brelvo::testkit::TempDir dir_;

 public:
  std::filesystem::path path = dir_.path();
};

// The little-endian float32 values of a file (empty when it cannot be read).
std::vector<float> read_floats(const std::filesystem::path& path);
// Runs a shell command; its exit status.
int run_command(const std::string& command);
// `path` quoted for the shell.
std::string quoted(const std::filesystem::path& path);

// Writes an 8-bit RGB PNG.
bool write_png(const std::filesystem::path& path, int32_t width, int32_t height, const std::vector<uint8_t>& rgb);

}  // namespace embed_test
