// Model files of the SANM suite, written with the kit: tiny Paraformer,
// SenseVoice and FunASR files whose weights are random or set so that a
// test knows what the pass must give.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"

namespace sanm_test {

// The thirteen tensors of one SANM block under `prefix` ("x.enc.blk.0.").
// `zero` writes zero matrices and unit norms, so the block passes its
// input through when it has the attention residual.
void add_sanm_block(orvikasr_testkit::GgufModel& m, const std::string& prefix, int64_t in_dim, int64_t d,
                    int64_t ffn, int64_t kernel, bool zero, bool biases = true, ggml_type type = GGML_TYPE_F32);

// Paraformer with 80 mel bins, lfr 7/6, d_model 8, two heads, FSMN width 3,
// one block in each encoder stack and one decoder block. The CIF weights
// are zero with output bias `cif_logit`, so every frame weighs
// sigmoid(cif_logit); the output projection is zero with its bias on one
// piece ("ok" by default), so every token reads that piece.
struct ParaformerOptions {
  float cif_logit = 0.0f;  // 0: every frame weighs exactly 0.5
  int32_t piece = 4;  // the vocabulary id every token reads (4: "ok", 3: "ab@@")
  bool post = true;
  bool cmvn = true;
  uint32_t seed = 11;
};
orvikasr_testkit::GgufModel paraformer(const ParaformerOptions& o);
// Its vocabulary: <blank> <s> </s> ab@@ ok c de 7 <unk>.
std::vector<std::string> paraformer_vocab();

// SenseVoice whose encoder passes its input through (8 mel bins, lfr 2/2,
// d_model = D_lfr = 16, one base and one tp block, zero weights), CMVN
// that zeroes the features, and query rows that are one-hot (row r at
// feature r, magnitude 10). The CTC layer maps feature r to the tag of
// query id r and every audio frame to "▁hi", so the text answers the four
// query rows with their tags and then says "hi".
orvikasr_testkit::GgufModel sensevoice_tags();
// The tag the CTC layer writes for query id r ("<|en|>" for 4, ...).
std::string sensevoice_tag(int32_t id);

// FunASR: 8 mel bins, lfr 2/2, d_model 16, one base and one tp block, a
// one-block adaptor to a language model of width 16 (two query heads, one
// key/value head of 8) with `llm_layers` layers. The vocabulary holds the
// 256 byte pieces, the chat's special tokens and the words of the script;
// the language model is a successor chain from the prompt's last token
// (the line feed) through `script` (vocabulary ids) to the end token.
struct FunasrOptions {
  std::vector<int32_t> script;  // empty: "hello", " world"
  bool end = true;              // the script ends with the end token
  // The language model's sizes (the benchmark's are larger); the vocabulary
  // is padded with "<|pad|>" pieces to `vocab`.
  int64_t llm_d = 16, llm_heads = 2, llm_kv_heads = 1, head_dim = 8, ff = 24, vocab = 0;
  ggml_type type = GGML_TYPE_F32;  // of the language model's matrices
  uint32_t llm_layers = 2;
  uint32_t seed = 21;
};
orvikasr_testkit::GgufModel funasr(const FunasrOptions& o);
constexpr int32_t kFunasrImStart = 256, kFunasrImEnd = 257, kFunasrEos = 258, kFunasrHello = 259,
                  kFunasrWorld = 260, kFunasrOther = 261, kFunasrNewline = 10;
// The piece of byte b (the byte-level BPE code point as UTF-8).
std::string byte_piece(int b);

// Deterministic speech-like noise.
std::vector<float> noise(size_t n, uint32_t seed = 3, float amp = 0.3f);

}  // namespace sanm_test
