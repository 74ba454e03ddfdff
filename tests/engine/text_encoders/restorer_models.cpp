// Tiny punctuation-restorer files whose classes the tests choose: each
// token's embedding is a one-hot flag vector, the layer passes it through
// (zero attention and feed-forward outputs), and the heads read the flags
// back.
#include "restorer_models.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "text_fixtures.hpp"

namespace restorer_models {

// Rows of a [h, rows] embedding: 4 at each flagged dimension (dimension 0 for rows without flags).
std::vector<float> flag_rows(int64_t h, int64_t rows, const std::map<int64_t, std::vector<int64_t>>& flags) {
  // The first dimension varies fastest, so row r fills v[r * h] to v[r * h + h - 1] and holds the
  // embedding of token id r. With h = 8, the flag {1, {1}} lands at index 9.
  std::vector<float> v(static_cast<size_t>(h * rows), 0.0f);
  for (int64_t r = 0; r < rows; ++r) {
    auto it = flags.find(r);
    if (it == flags.end()) {
      // A row left at zero would stay zero through the layer norms and give a head equal scores
      // for its classes. Dimension 0 is read as class 0, "no mark", by the classifier and post
      // heads, so an unflagged token gets a clear winner.
      v[static_cast<size_t>(r * h)] = 4.0f;
      continue;
    }
    for (int64_t d : it->second) v[static_cast<size_t>(r * h + d)] = 4.0f;
  }
  return v;
}

// A [in, out] matrix with 1 at (i, o) for each pair.
std::vector<float> picks(int64_t in, int64_t out, const std::vector<std::pair<int64_t, int64_t>>& ones) {
  // The input index varies fastest, so each output owns a run of in weights and the pair (i, o)
  // sits at o * in + i. With in = 16, the pair (4, 0) is index 4 and (1, 1) is index 17. Outputs
  // without a pair stay zero and depend on their bias alone.
  std::vector<float> v(static_cast<size_t>(in * out), 0.0f);
  for (const auto& [i, o] : ones) v[static_cast<size_t>(o * in + i)] = 1.0f;
  return v;
}

// The pass-through encoder of the post-norm layout.
void add_encoder(GgufModel& m, int64_t h, int64_t rows, int64_t positions,
                 const std::map<int64_t, std::vector<int64_t>>& flags) {
  // Position and token-type embeddings are zero, so a token's vector depends on its id alone and
  // not on where it stands. The norms have scale 1 and bias 0: they shift and scale a row but keep
  // its flagged dimensions the largest. With h = 8, a single 4 becomes about 2.65 and the seven
  // zeros about -0.38, and normalising that again changes next to nothing.
  const std::vector<float> zeros_h(static_cast<size_t>(h), 0.0f);
  const std::vector<float> ones_h(static_cast<size_t>(h), 1.0f);
  m.add_tensor("token_embd.weight", {h, rows}, GGML_TYPE_F32, flag_rows(h, rows, flags));
  m.add_tensor("position_embd.weight", {h, positions}, GGML_TYPE_F32,
               std::vector<float>(static_cast<size_t>(h * positions), 0.0f));
  m.add_tensor("token_types.weight", {h, 2}, GGML_TYPE_F32, std::vector<float>(static_cast<size_t>(h * 2), 0.0f));
  m.add_tensor("token_embd_norm.weight", {h}, GGML_TYPE_F32, ones_h);
  m.add_tensor("token_embd_norm.bias", {h}, GGML_TYPE_F32, zeros_h);
  const int64_t ff = 2 * h;
  // The query, key and value weights can be any non-zero filler, because the zero output
  // projection below cancels whatever the attention computes.
  for (const char* p : {"attn_q", "attn_k", "attn_v"}) {
    m.add_tensor(std::string("blk.0.") + p + ".weight", {h, h}, GGML_TYPE_F16, 0.3f);
    m.add_tensor(std::string("blk.0.") + p + ".bias", {h}, GGML_TYPE_F32, 0.1f);
  }
  // With weight and bias both zero, attention adds nothing to the residual, so no token influences
  // another. The chunking tests rely on this: a token's class must not depend on its neighbours.
  m.add_tensor("blk.0.attn_output.weight", {h, h}, GGML_TYPE_F16, std::vector<float>(static_cast<size_t>(h * h), 0));
  m.add_tensor("blk.0.attn_output.bias", {h}, GGML_TYPE_F32, zeros_h);
  m.add_tensor("blk.0.ln1.weight", {h}, GGML_TYPE_F32, ones_h);
  m.add_tensor("blk.0.ln1.bias", {h}, GGML_TYPE_F32, zeros_h);
  m.add_tensor("blk.0.ffn_up.weight", {h, ff}, GGML_TYPE_F16, 0.3f);
  m.add_tensor("blk.0.ffn_up.bias", {ff}, GGML_TYPE_F32, 0.1f);
  // The same trick for the feed-forward block: ffn_up holds filler, and the zero ffn_down leaves
  // the residual as it was.
  m.add_tensor("blk.0.ffn_down.weight", {ff, h}, GGML_TYPE_F16, std::vector<float>(static_cast<size_t>(ff * h), 0));
  m.add_tensor("blk.0.ffn_down.bias", {h}, GGML_TYPE_F32, zeros_h);
  m.add_tensor("blk.0.ln2.weight", {h}, GGML_TYPE_F32, ones_h);
  m.add_tensor("blk.0.ln2.bias", {h}, GGML_TYPE_F32, zeros_h);
}

GgufModel fireredpunc_model(uint32_t max_seq_len) {
  GgufModel m("fireredpunc");
  // Pairs of token id and piece. The ids are also the embedding rows flagged below, so moving a
  // word means moving its flag too. The highest id is 102, which fits in kFrRows = 110.
  const std::vector<std::pair<size_t, std::string>> words = {
      {0, "[PAD]"}, {100, "[UNK]"}, {101, "[CLS]"}, {102, "[SEP]"}, {1, "hello"}, {2, "world"},
      {3, "\xE4\xBD\xA0"}, {4, "\xE5\xA5\xBD"}, {5, "\xE4\xB8\x96"}, {6, "\xE7\x95\x8C"}, {7, "i"},
      {8, "think"}, {9, "so"}, {10, "ok"}, {11, "##s"}, {12, "cafe"}, {13, ","}};
  // The encoder gets 600 position rows whatever max_seq_len says, so a test can ask for more
  // positions than the file has. The labels are full-width marks in class order, class 0 being the
  // empty one.
  m.set_u32("fireredpunc.hidden_size", kFrH)
      .set_u32("fireredpunc.n_heads", 2)
      .set_u32("fireredpunc.n_layers", 1)
      .set_u32("fireredpunc.max_seq_len", max_seq_len)
      .set_u32("fireredpunc.n_classes", 4)
      .set_u32("fireredpunc.cls_id", 101)
      .set_u32("fireredpunc.pad_id", 0)
      .set_u32("fireredpunc.unk_id", 100)
      .set_bool("fireredpunc.use_sentencepiece", false)
      .set_str_array("fireredpunc.labels", {"", "\xEF\xBC\x8C", "\xE3\x80\x82", "\xEF\xBC\x9F"})
      .set_str_array("tokenizer.ggml.tokens", text_fixtures::pieces(kFrRows, words));
  // hello and cafe take "，", 界 takes "。", so takes "？"; everything else no mark.
  add_encoder(m, kFrH, kFrRows, 600, {{1, {1}}, {12, {1}}, {6, {2}}, {9, {3}}});
  // Score k is simply dimension k of the token's vector, so a token flagged at dimension 2 gets
  // class 2. Dimensions 4 to 7 are not read.
  m.add_tensor("cls.weight", {kFrH, 4}, GGML_TYPE_F32, picks(kFrH, 4, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}));
  m.add_tensor("cls.bias", {4}, GGML_TYPE_F32, std::vector<float>(4, 0.0f));
  return m;
}

GgufModel pcs_model(uint32_t max_seq_len) {
  GgufModel m("pcs");
  // A piece's index is its token id, so the order must agree with the special ids set below and
  // with the flags given to add_encoder. The list must keep kPcsRows = 16 entries, one for each
  // embedding row; the unused pieces fill it up.
  std::vector<std::string> pieces = {"<s>",
                                     "<pad>",
                                     "</s>",
                                     "<unk>",
                                     kPieceMark + "hello",
                                     kPieceMark + "world",
                                     kPieceMark + "nasa",
                                     kPieceMark + "que",
                                     kPieceMark + "abcdefghijklmnopqrst",
                                     kPieceMark + "\xC3\xA9lan",
                                     kPieceMark,
                                     "s",
                                     kPieceMark + "paris",
                                     "[unused13]",
                                     "[unused14]",
                                     "[unused15]"};
  // One score per piece, all equal, so the scores alone favour no piece over another.
  std::vector<float> scores(pieces.size(), -1.0f);
  m.set_u32("pcs.hidden_size", kPcsH)
      .set_u32("pcs.n_heads", 2)
      .set_u32("pcs.n_layers", 1)
      .set_u32("pcs.max_seq_len", max_seq_len)
      .set_u32("pcs.n_post", 4)
      .set_u32("pcs.n_pre", 3)
      .set_u32("pcs.pad_id", 1)
      .set_u32("pcs.bos_id", 0)
      .set_u32("pcs.eos_id", 2)
      .set_u32("pcs.unk_id", 3)
      .set_str_array("pcs.post_labels", {"<NULL>", ",", ".", "<ACRONYM>"})
      .set_str_array("pcs.pre_labels", {"<NULL>", "\xC2\xBF", "never"})
      .set_str_array("tokenizer.ggml.tokens", pieces)
      .set_f32_array("tokenizer.ggml.scores", scores);
  // A row may carry several flags: id 6 (nasa) has post class 3 and all capitals, id 7 (que) has
  // the pre mark and a capital first letter. Ids 8, 9 and 12 carry casing flags alone, so their
  // post class is left to the bias of post.1.
  add_encoder(m, kPcsH, kPcsRows, 600,
              {{4, {1}}, {5, {2}}, {6, {3, 6}}, {7, {4, 5}}, {8, {6}}, {9, {6}}, {12, {5}}, {10, {0}}, {11, {0}}});
  const int64_t h = kPcsH;
  // Copies the four post-class flags and drops the rest, so pre and casing flags cannot reach the
  // post scores.
  m.add_tensor("post.0.weight", {h, h}, GGML_TYPE_F32, picks(h, h, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}));
  m.add_tensor("post.1.weight", {h, 4}, GGML_TYPE_F32, picks(h, 4, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}));
  // Breaks the tie for tokens without a post flag. For que, dimensions 0 to 3 are equal after the
  // norm, and the 0.01 makes class 0 win; a flagged class leads by far more than that.
  m.add_tensor("post.1.bias", {4}, GGML_TYPE_F32, std::vector<float>{0.01f, 0.0f, 0.0f, 0.0f});
  // Unit 0 carries the pre-mark flag. Unit 1 has no input weights, and the bias of 1 on the next
  // line makes it a constant.
  m.add_tensor("pre.0.weight", {h, 2}, GGML_TYPE_F32, picks(h, 2, {{4, 0}}));
  m.add_tensor("pre.0.bias", {2}, GGML_TYPE_F32, std::vector<float>{0.0f, 1.0f});
  // logit 0 = 0.5, logit 1 = the pre flag, logit 2 = always 10 (never chosen).
  m.add_tensor("pre.1.weight", {2, 3}, GGML_TYPE_F32, picks(2, 3, {{0, 1}, {1, 2}}));
  m.add_tensor("pre.1.bias", {3}, GGML_TYPE_F32, std::vector<float>{0.5f, 0.0f, 9.0f});
  // Both sbd weight matrices are zero, so the two scores are the bias for every token: 0 against
  // -10, a boundary probability of about 0.00005. Tests that need a boundary replace these
  // tensors.
  m.add_tensor("sbd.0.weight", {h, 2}, GGML_TYPE_F32, std::vector<float>(static_cast<size_t>(h * 2), 0.0f));
  m.add_tensor("sbd.1.weight", {2, 2}, GGML_TYPE_F32, std::vector<float>(4, 0.0f));
  m.add_tensor("sbd.1.bias", {2}, GGML_TYPE_F32, std::vector<float>{0.0f, -10.0f});
  // Units: the capital flag, the all-capitals flag, the chunk-start input.
  m.add_tensor("cap.0.weight", {h + 1, 3}, GGML_TYPE_F32, picks(h + 1, 3, {{5, 0}, {6, 1}, {h, 2}}));
  // Output k is the capital bit of a piece's character k. A word's piece begins with the piece
  // mark as character 0, so its first letter is bit 1, which is where the capital flag and the
  // start input go. The all-capitals unit feeds all 16 bits.
  std::vector<std::pair<int64_t, int64_t>> cap = {{0, 1}, {2, 1}};
  for (int64_t k = 0; k < 16; ++k) cap.push_back({1, k});
  m.add_tensor("cap.1.weight", {3, 16}, GGML_TYPE_F32, picks(3, 16, cap));
  // Puts the switch point between 0 and 1: a bit whose units are all 0 scores -0.5 and stays
  // clear, while one unit at 1 gives 0.5 and sets it.
  m.add_tensor("cap.1.bias", {16}, GGML_TYPE_F32, std::vector<float>(16, -0.5f));
  return m;
}

}  // namespace restorer_models
