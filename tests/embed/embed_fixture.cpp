/*
 * Builds small models with random weights for the embedding tests, in memory as GgufModel values,
 * and supplies the file, shell and PNG helpers those tests share. A builder starts from an
 * architecture name and a seed, writes the shape keys, adds a tokenizer where the model reads
 * text, and then adds tensors whose sizes follow from those keys. Most builders share one routine
 * for the transformer blocks and differ in the embeddings before them and the heads after them.
 * The tokenizer has to be added before the token table wherever the table's row count is read back
 * from the model's keys. The caller gets the model by value and decides where to write it.
 */
#include "embed_fixture.hpp"

#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

namespace embed_test {

namespace {

// The scale given to most weight matrices here. Biases use 0.1, and norm weights 1.0.
constexpr float kWeightScale = 0.3f;

// Reads the row count back from the token list already stored in the model, so table and tokenizer
// cannot disagree. Without a token list it returns 0 and the table would have no rows, so call it
// after the add_ function of the tokenizer; after add_wordpiece it gives 20.
uint32_t vocab_size(const GgufModel& m) {
  for (const auto& k : m.keys()) {
    if (k.name == "tokenizer.ggml.tokens") return static_cast<uint32_t>(k.strs.size());
  }
  return 0;
}

// Adds the blocks that the BERT, DeBERTa, CLIP and SigLIP builders have in common. Sizes are given
// row length first, so {h, f} maps h values to f. Only the matrices take the type mat; norms and
// biases stay F32. With Q8_0, width and ff must be multiples of 32, the length of a block.
void add_blocks(GgufModel& m, const Shape& s, ggml_type mat) {
  const int64_t h = s.width, f = s.ff;
  for (uint32_t i = 0; i < s.layers; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    for (const char* n : {"attn_q", "attn_k", "attn_v", "attn_output"}) {
      m.add_tensor(p + n + ".weight", {h, h}, mat, kWeightScale);
      m.add_tensor(p + n + ".bias", {h}, GGML_TYPE_F32, 0.1f);
    }
    m.add_tensor(p + "ffn_up.weight", {h, f}, mat, kWeightScale);
    m.add_tensor(p + "ffn_up.bias", {f}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(p + "ffn_down.weight", {f, h}, mat, kWeightScale);
    m.add_tensor(p + "ffn_down.bias", {h}, GGML_TYPE_F32, 0.1f);
    for (const char* n : {"ln1", "ln2"}) {
      m.add_tensor(p + n + ".weight", {h}, GGML_TYPE_F32, 1.0f);
      m.add_tensor(p + n + ".bias", {h}, GGML_TYPE_F32, 0.1f);
    }
  }
}

// k must end in the dot, as in "bert.", because the key names are appended to it directly. The
// context length is not written here: the text models set it themselves, and the vision models
// have none.
void set_shape(GgufModel& m, const std::string& k, const Shape& s) {
  m.set_u32(k + "block_count", s.layers)
      .set_u32(k + "embedding_length", s.width)
      .set_u32(k + "attention.head_count", s.heads)
      .set_u32(k + "feed_forward_length", s.ff);
}

}  // namespace

// A token's id is its place in the list, and the three ids set below point back into it, so new
// pieces belong at the end. WordPiece takes the longest match first and marks continuations with
// ##: "unaffable" becomes un, ##aff, ##able, ids 7, 8 and 9.
GgufModel& add_wordpiece(GgufModel& m) {
  return m.set_str("tokenizer.ggml.model", "wordpiece")
      .set_str_array("tokenizer.ggml.tokens",
                     {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "hello", "world", "##s", "un",  "##aff", "##able",
                      ".",     ",",     "中",    "文",    "élan",  "the",   "##e", "cat", "##ca",  "ca"})
      .set_bool("tokenizer.ggml.lowercase", true)
      .set_u32("tokenizer.ggml.bos_token_id", 2)
      .set_u32("tokenizer.ggml.eos_token_id", 3)
      .set_u32("tokenizer.ggml.unknown_token_id", 1);
}

GgufModel& add_unigram(GgufModel& m, const std::vector<std::string>& words) {
  std::vector<std::string> tokens = {"<pad>", "<s>", "</s>", "<unk>", "\u2581hello", "\u2581", "h", "ello",
                                     "\u2581world", "wor", "ld", "\u2581wor", "d", "s"};
  std::vector<float> scores = {0, 0, 0, 0, -1.0f, -2.0f, -3.0f, -3.0f, -1.5f, -2.5f, -2.5f, -3.0f, -4.0f, -3.5f};
  std::vector<int32_t> types = {3, 3, 3, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  // Extra words follow the 14 fixed pieces, so the first gets id 14. Each is a whole piece with
  // the word-start mark at -1.0.
  for (const std::string& w : words) {
    tokens.push_back("\u2581" + w);
    scores.push_back(-1.0f);
    types.push_back(1);
  }
  return m.set_str("tokenizer.ggml.model", "unigram")
      .set_str_array("tokenizer.ggml.tokens", tokens)
      .set_f32_array("tokenizer.ggml.scores", scores)
      .set_i32_array("tokenizer.ggml.token_type", types)
      .set_u32("tokenizer.ggml.bos_token_id", 1)
      .set_u32("tokenizer.ggml.eos_token_id", 2)
      .set_u32("tokenizer.ggml.unknown_token_id", 3);
}

// Pieces ending in </w> close a word, and the merges apply in list order. "abc" starts as a, b,
// c</w>, joins to ab and then to abc</w>, id 9; "ab" alone takes the third merge to ab</w>, id 10.
// The unknown id is the end token's, as in CLIP's own vocabulary.
GgufModel& add_clip_bpe(GgufModel& m) {
  return m.set_str("tokenizer.ggml.model", "clip-bpe")
      .set_str_array("tokenizer.ggml.tokens",
                     {"<|startoftext|>", "<|endoftext|>", "a", "b", "c", "a</w>", "b</w>", "c</w>", "ab", "abc</w>",
                      "ab</w>", "!</w>", "1</w>", "2</w>", "'s</w>", "'", "s</w>"})
      .set_str_array("tokenizer.ggml.merges", {"a b", "ab c</w>", "a b</w>", "' s</w>"})
      .set_u32("tokenizer.ggml.bos_token_id", 0)
      .set_u32("tokenizer.ggml.eos_token_id", 1)
      .set_u32("tokenizer.ggml.unknown_token_id", 1);
}

// Twelve heads of 32 make the width of 384, and both 384 and 128 are whole numbers of Q8_0 blocks.
// Returns whether the file was written.
bool write_e5_subtitle_model(const std::filesystem::path& path, const std::string& name) {
  Shape s;
  s.layers = 1;
  s.width = 384;
  s.heads = 12;
  s.ff = 128;
  s.context = 64;
  GgufModel m = bert_model("bert", s, GGML_TYPE_Q8_0);
  // An empty name leaves general.name out of the file altogether rather than storing an empty
  // string.
  if (!name.empty()) m.set_str("general.name", name);
  return m.write(path);
}

// arch serves as the key prefix and also decides on the scoring head. The seed is fixed, so equal
// arguments describe the same model each time.
GgufModel bert_model(const std::string& arch, const Shape& s, ggml_type mat) {
  GgufModel m(arch, 4242);
  const std::string k = arch + ".";
  set_shape(m, k, s);
  m.set_u32(k + "context_length", s.context).set_u32(k + "token_type_count", 2);
  m.set_f32(k + "attention.layer_norm_epsilon", 1e-12f);
  // Has to come before token_embd.weight, whose row count is read from this token list.
  add_wordpiece(m);
  const int64_t h = s.width;
  m.add_tensor("token_embd.weight", {h, vocab_size(m)}, mat, 1.0f);
  m.add_tensor("position_embd.weight", {h, s.context}, GGML_TYPE_F32, 0.5f);
  m.add_tensor("token_types.weight", {h, 2}, GGML_TYPE_F32, 0.5f);
  m.add_tensor("token_embd_norm.weight", {h}, GGML_TYPE_F32, 1.0f);
  m.add_tensor("token_embd_norm.bias", {h}, GGML_TYPE_F32, 0.1f);
  add_blocks(m, s, mat);
  // Only this exact name gets the pooler and the output row, which turns the pooled vector into a
  // single score. Any other arch ends after the blocks, as an embedder.
  if (arch == "bert-rerank") {
    m.add_tensor("cls.pooler.weight", {h, h}, mat, kWeightScale);
    m.add_tensor("cls.pooler.bias", {h}, GGML_TYPE_F32, 0.1f);
    m.add_tensor("cls.output.weight", {h, 1}, GGML_TYPE_F32, 1.0f);
    m.add_tensor("cls.output.bias", {1}, GGML_TYPE_F32, 0.1f);
  }
  return m;
}

// Both rerankers come with the same shape and matrix type, so a test can run one check over each.
// The names equal the architecture strings.
std::vector<NamedModel> reranker_models(const Shape& s, ggml_type matrices) {
  std::vector<NamedModel> out;
  out.push_back({"bert-rerank", bert_model("bert-rerank", s, matrices)});
  out.push_back({"deberta-v2-rerank", deberta_model(s, matrices)});
  return out;
}

GgufModel& add_unigram(GgufModel& m) { return add_unigram(m, {}); }

// Unlike bert_model it has no position table: positions enter through rel_embd and the attention.
// words extends the vocabulary, and token_embd grows with it.
GgufModel deberta_model(const Shape& s, ggml_type mat, const std::vector<std::string>& words) {
  GgufModel m("deberta-v2-rerank", 4545);
  const std::string k = "deberta-v2-rerank.";
  set_shape(m, k, s);
  m.set_u32(k + "context_length", s.context).set_f32(k + "attention.layer_norm_epsilon", 1e-7f);
  m.set_u32(k + "attention.position_buckets", 256).set_u32(k + "attention.max_relative_positions", 512);
  // The shared key setting fits the tensors: add_blocks writes one query and one key matrix per
  // layer and no separate ones for positions.
  m.set_bool(k + "attention.share_att_key", true).set_str(k + "attention.pos_att_type", "p2c|c2p");
  m.set_str(k + "pooler.activation", "gelu");
  add_unigram(m, words);
  const int64_t h = s.width;
  m.add_tensor("token_embd.weight", {h, vocab_size(m)}, mat, 1.0f);
  m.add_tensor("token_embd_norm.weight", {h}, GGML_TYPE_F32, 1.0f);
  m.add_tensor("token_embd_norm.bias", {h}, GGML_TYPE_F32, 0.1f);
  // 512 rows are twice the 256 buckets set above, room for distances of both signs. Change the
  // bucket count and this must follow.
  m.add_tensor("rel_embd.weight", {h, 512}, GGML_TYPE_F32, 1.0f);
  m.add_tensor("rel_embd_norm.weight", {h}, GGML_TYPE_F32, 1.0f);
  m.add_tensor("rel_embd_norm.bias", {h}, GGML_TYPE_F32, 0.1f);
  add_blocks(m, s, mat);
  m.add_tensor("cls.pooler.weight", {h, h}, mat, kWeightScale);
  m.add_tensor("cls.pooler.bias", {h}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("cls.output.weight", {h, 1}, GGML_TYPE_F32, 1.0f);
  m.add_tensor("cls.output.bias", {1}, GGML_TYPE_F32, 0.1f);
  return m;
}

// The tensors outside the blocks carry the prefix "t.", while the blocks keep the plain "blk."
// names of add_blocks. The final projection maps the width to projection and has no bias.
GgufModel clip_text_model(const Shape& s, uint32_t projection, ggml_type mat) {
  GgufModel m("clip-text", 777);
  set_shape(m, "clip-text.", s);
  m.set_u32("clip-text.context_length", s.context).set_u32("clip-text.projection_dim", projection);
  m.set_f32("clip-text.attention.layer_norm_epsilon", 1e-5f);
  add_clip_bpe(m);
  const int64_t h = s.width;
  m.add_tensor("t.token_embd.weight", {h, vocab_size(m)}, mat, 1.0f);
  m.add_tensor("t.position_embd.weight", {h, s.context}, GGML_TYPE_F32, 0.5f);
  add_blocks(m, s, mat);
  m.add_tensor("t.final_ln.weight", {h}, GGML_TYPE_F32, 1.0f);
  m.add_tensor("t.final_ln.bias", {h}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("t.proj.weight", {h, projection}, mat, kWeightScale);
  return m;
}

GgufModel clip_vision_model(const Shape& s, uint32_t projection, ggml_type mat) {
  GgufModel m("clip-vision", 999);
  set_shape(m, "clip-vision.", s);
  const uint32_t size = 28, patch = 14;
  m.set_u32("clip-vision.image_size", size).set_u32("clip-vision.patch_size", patch);
  m.set_u32("clip-vision.projection_dim", projection);
  m.set_f32("clip-vision.attention.layer_norm_epsilon", 1e-5f);
  // One mean and one deviation per colour channel. They differ from each other, so a swapped
  // channel changes the encoder's input.
  m.set_f32_array("clip-vision.image_mean", {0.5f, 0.4f, 0.3f})
      .set_f32_array("clip-vision.image_std", {0.2f, 0.3f, 0.25f});
  const int64_t h = s.width;
  // A 28-pixel image in 14-pixel patches gives 2 × 2 = 4 patches, plus one row for the class
  // embedding: 5 positions.
  const int64_t n = (size / patch) * (size / patch) + 1;
  m.add_tensor("v.patch_embd.weight", {3 * patch * patch, h}, mat, 0.05f);
  m.add_tensor("v.class_embd", {h}, GGML_TYPE_F32, 0.5f);
  m.add_tensor("v.position_embd.weight", {h, n}, GGML_TYPE_F32, 0.5f);
  for (const char* ln : {"v.pre_ln", "v.post_ln"}) {
    m.add_tensor(std::string(ln) + ".weight", {h}, GGML_TYPE_F32, 1.0f);
    m.add_tensor(std::string(ln) + ".bias", {h}, GGML_TYPE_F32, 0.1f);
  }
  add_blocks(m, s, mat);
  m.add_tensor("v.proj.weight", {h, projection}, mat, kWeightScale);
  return m;
}

// Turns raw bytes into the spelling that byte-level BPE vocabularies use. A space, 0x20, has 32
// unprintable bytes before it, so it becomes 256 + 32 = 288, written in UTF-8 as C4 A0.
std::string byte_level_token(const std::string& raw) {
  // GPT-2's table: printable Latin-1 bytes stand for themselves, the others
  // for 256, 257, ... in byte order.
  auto code = [](unsigned b) {
    // 0xAD, the soft hyphen, falls between the last two ranges on purpose of the table: it counts
    // as unprintable and maps to 323. The loop below must test the same ranges, or the numbering
    // shifts.
    const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
    if (printable) return b;
    unsigned n = 0;
    for (unsigned c = 0; c < b; ++c) {
      if (!((c >= 0x21 && c <= 0x7E) || (c >= 0xA1 && c <= 0xAC) || (c >= 0xAE && c <= 0xFF))) ++n;
    }
    return 256 + n;
  };
  std::string out;
  // The unsigned loop variable matters: a plain char may be signed, and bytes from 0x80 up would
  // turn into huge code points.
  for (unsigned char b : raw) {
    const unsigned cp = code(b);
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else {
      // Two bytes are enough, since the highest code the table yields is 323, far below the 0x800
      // where UTF-8 needs three.
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// Raw text, not yet in byte-level spelling; lfm2_model converts it. There the order fixes the ids:
// the twelve entries follow the 256 single bytes as 256 to 267.
const std::vector<std::string>& vl_extra_tokens() {
  static const std::vector<std::string> tokens{"\"summary\"", "\"scene\"", "office", "medium", "中", "文字", "{\"", "\":\"",
                                               "\",\"", "\"}", "unknown", " \n"};
  return tokens;
}

// kinds has one entry per layer: 0 makes a short convolution, any other value an attention layer
// with that many key/value heads. {0, 2} gives one of each, the second with keys and values of 2 ×
// 8 = 16.
GgufModel lfm2_model(const std::vector<int32_t>& kinds, uint32_t seed) {
  GgufModel m("lfm2", seed);
  const int64_t d = 32, ff = 48, hd = 8;
  m.set_u32("lfm2.block_count", static_cast<uint32_t>(kinds.size())).set_u32("lfm2.embedding_length", d);
  m.set_u32("lfm2.attention.head_count", 4).set_i32_array("lfm2.attention.head_count_kv", kinds);
  m.set_u32("lfm2.feed_forward_length", ff).set_u32("lfm2.context_length", 4096);
  m.set_u32("lfm2.shortconv.l_cache", 3).set_f32("lfm2.rope.freq_base", 10000.0f);
  m.set_f32("lfm2.attention.layer_norm_rms_epsilon", 1e-5f);
  std::vector<std::string> tokens;
  for (int b = 0; b < 256; ++b) tokens.push_back(byte_level_token(std::string(1, static_cast<char>(b))));
  for (const std::string& raw : vl_extra_tokens()) tokens.push_back(byte_level_token(raw));
  // Taken after the ordinary tokens and before the special ones. It is 268 here, and the types and
  // both token ids below are derived from it.
  const auto first_special = static_cast<int32_t>(tokens.size());
  for (const char* s : {"<|startoftext|>", "<|im_start|>", "<|im_end|>", "<|image_start|>", "<|image_end|>"}) {
    tokens.push_back(s);
  }
  std::vector<int32_t> types(tokens.size(), 1);
  for (size_t i = static_cast<size_t>(first_special); i < types.size(); ++i) types[i] = 3;
  m.set_str("tokenizer.ggml.model", "gpt2").set_str_array("tokenizer.ggml.tokens", tokens);
  m.set_i32_array("tokenizer.ggml.token_type", types).set_str_array("tokenizer.ggml.merges", {});
  m.set_u32("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(first_special));
  // The offset 2 picks <|im_end|> from the list above, id 270, so it depends on that list's order.
  m.set_u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(first_special + 2));
  const auto vocab = static_cast<int64_t>(tokens.size());
  m.add_tensor("token_embd.weight", {d, vocab}, GGML_TYPE_F32, 1.0f);
  m.add_tensor("output.weight", {d, vocab}, GGML_TYPE_F32, 0.5f);
  m.add_tensor("token_embd_norm.weight", {d}, GGML_TYPE_F32, 1.0f);
  for (size_t i = 0; i < kinds.size(); ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    m.add_tensor(p + "attn_norm.weight", {d}, GGML_TYPE_F32, 1.0f);
    m.add_tensor(p + "ffn_norm.weight", {d}, GGML_TYPE_F32, 1.0f);
    m.add_tensor(p + "ffn_gate.weight", {d, ff}, GGML_TYPE_F32, kWeightScale);
    m.add_tensor(p + "ffn_up.weight", {d, ff}, GGML_TYPE_F32, kWeightScale);
    m.add_tensor(p + "ffn_down.weight", {ff, d}, GGML_TYPE_F32, kWeightScale);
    if (kinds[i] == 0) {
      m.add_tensor(p + "shortconv.in_proj.weight", {d, 3 * d}, GGML_TYPE_F32, kWeightScale);
      // Three taps for each channel, the same 3 as shortconv.l_cache above; the two must change
      // together.
      m.add_tensor(p + "shortconv.conv.weight", {3, d}, GGML_TYPE_F32, 0.5f);
      m.add_tensor(p + "shortconv.out_proj.weight", {d, d}, GGML_TYPE_F32, kWeightScale);
    } else {
      m.add_tensor(p + "attn_q.weight", {d, d}, GGML_TYPE_F32, kWeightScale);
      m.add_tensor(p + "attn_k.weight", {d, kinds[i] * hd}, GGML_TYPE_F32, kWeightScale);
      m.add_tensor(p + "attn_v.weight", {d, kinds[i] * hd}, GGML_TYPE_F32, kWeightScale);
      m.add_tensor(p + "attn_output.weight", {d, d}, GGML_TYPE_F32, kWeightScale);
      m.add_tensor(p + "attn_q_norm.weight", {hd}, GGML_TYPE_F32, 1.0f);
      m.add_tensor(p + "attn_k_norm.weight", {hd}, GGML_TYPE_F32, 1.0f);
    }
  }
  return m;
}

GgufModel siglip_projector_model(uint32_t seed) {
  GgufModel m("siglip-vision", seed);
  const Shape s{2, 16, 2, 32, 16};
  // proj equals the width of 32 that lfm2_model uses, so projected image rows have the size of
  // that model's token embeddings.
  const uint32_t size = 28, patch = 7, scale = 2, proj = 32;
  set_shape(m, "siglip-vision.", s);
  m.set_u32("siglip-vision.image_size", size).set_u32("siglip-vision.patch_size", patch);
  m.set_u32("siglip-vision.projector.scale_factor", scale).set_u32("siglip-vision.projection_dim", proj);
  m.set_f32("siglip-vision.attention.layer_norm_epsilon", 1e-6f);
  // 28 / 7 gives a grid of 4 × 4 = 16 patches without a class row. The scale factor joins 2 × 2 of
  // them, so the projector reads rows of four times the width.
  const int64_t h = s.width, grid = size / patch, wide = h * scale * scale;
  m.add_tensor("v.patch_embd.weight", {3 * patch * patch, h}, GGML_TYPE_F32, 0.05f);
  m.add_tensor("v.patch_embd.bias", {h}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("v.position_embd.weight", {h, grid * grid}, GGML_TYPE_F32, 0.5f);
  add_blocks(m, s, GGML_TYPE_F32);
  m.add_tensor("v.post_ln.weight", {h}, GGML_TYPE_F32, 1.0f);
  m.add_tensor("v.post_ln.bias", {h}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("mm.ln.weight", {wide}, GGML_TYPE_F32, 1.0f);
  m.add_tensor("mm.ln.bias", {wide}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("mm.1.weight", {wide, proj}, GGML_TYPE_F32, kWeightScale);
  m.add_tensor("mm.1.bias", {proj}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("mm.2.weight", {proj, proj}, GGML_TYPE_F32, kWeightScale);
  m.add_tensor("mm.2.bias", {proj}, GGML_TYPE_F32, 0.1f);
  return m;
}

// Reads floats in the machine's own byte order. A file that cannot be opened gives an empty
// vector, and leftover bytes at the end are dropped: 10 bytes yield two floats. Callers should
// check the size.
std::vector<float> read_floats(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> v;
  float x;
  while (in.read(reinterpret_cast<char*>(&x), sizeof x)) v.push_back(x);
  return v;
}

// Returns what std::system gives. On POSIX that is a wait status, so a script that exits with 1
// shows up as 256; compare it with zero only.
int run_command(const std::string& command) { return std::system(command.c_str()); }

// Wraps the path in single quotes for the shell. A quote inside closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string quoted(const std::filesystem::path& path) {
  std::string s = "'";
  for (char c : path.string()) s += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return s + "'";
}

// rgb must hold width × height × 3 bytes, top row first; the size is not checked here. The row
// stride of 0 tells libpng that the rows are packed without padding. True means the file was
// written.
bool write_png(const std::filesystem::path& path, int32_t width, int32_t height, const std::vector<uint8_t>& rgb) {
  // Zeroed first because libpng's simplified interface expects its internal pointer to be null at
  // the start.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGB;
  return png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
}

}  // namespace embed_test
