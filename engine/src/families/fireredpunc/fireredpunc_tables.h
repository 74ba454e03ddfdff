// The FireRed punctuation context, its tables and its steps, for the
// restorer and its tests.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/blocks/text_encoder.h"
#include "core/files/loader_frame.h"
#include "families/fireredpunc/fireredpunc.h"

namespace orvikasr::fireredpunc {

struct Hparams {
  uint32_t hidden_size = 768;
  uint32_t n_heads = 12;
  uint32_t n_layers = 12;
  uint32_t max_seq_len = 512;
  uint32_t n_classes = 5;
  uint32_t cls_id = 101;
  uint32_t pad_id = 0;
  uint32_t unk_id = 100;
  bool use_sentencepiece = false;
  uint32_t max_piece_bytes = 0;
  std::vector<std::string> labels;
  std::vector<std::string> pieces;
  std::vector<float> scores;
};

struct Head {
  ggml_tensor* w = nullptr;
  ggml_tensor* b = nullptr;
};

const std::vector<core_frame::KeyRow<Hparams>>& key_table();
const std::vector<core_frame::TensorRow<Head>>& head_table();

// How the text is cut into words and tokens.
struct Mode {
  bool pretokenize = true;   // the pre-tokenizer with word records (else plain word pieces)
  bool end_token = false;    // an end token after every chunk also for word-piece models
};

struct Word {
  std::string text;  // as written
  int32_t n_tokens = 0;
};

struct Tokens {
  std::vector<int32_t> ids;
  std::vector<Word> words;  // the pre-tokenizing mode only
  bool has_words = false;
};

Tokens tokenize(const fireredpunc_context& c, const std::string& text, const Mode& mode);
// One class per token, chunk by chunk; a chunk that cannot be computed
// gives class 0 to each of its tokens.
std::vector<int32_t> classify(fireredpunc_context& c, const std::vector<int32_t>& ids, const Mode& mode);
// The text from its words and the token classes, marks converted and case fixed.
std::string rebuild(const fireredpunc_context& c, const std::string& input, const Tokens& t,
                    const std::vector<int32_t>& classes, const Mode& mode);
// The whole call with an explicit mode.
std::string process(fireredpunc_context& c, const std::string& text, const Mode& mode);

// The case pass alone (sentence starts and the pronoun).
std::string fix_case(const std::string& text, bool pretokenize);
// Full-width marks to ASCII in texts with more ASCII letters than wide characters.
std::string latin_marks(const std::string& text, bool pretokenize);

}  // namespace orvikasr::fireredpunc

struct fireredpunc_context {
  orvikasr::fireredpunc::Hparams hp;
  std::unordered_map<std::string, int32_t> piece_to_id;
  orvikasr::core_text_encoder::Embeddings emb;
  std::vector<orvikasr::core_text_encoder::PostNormLayer> layers;
  orvikasr::fireredpunc::Head head;
  int32_t n_threads = 4;
  orvikasr::core_frame::FrameCore frame;
};
