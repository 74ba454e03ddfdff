/*
 * Builds three tiny speech models as GGUF content, each from scratch and returned by value. A
 * builder writes the metadata, then the token strings, then the encoder and adapter tensors, and
 * last hands the model to add_llm, which writes a decoder of the same shape for all three. Only
 * the tensor names passed to add_llm differ, because each model has its own naming. The decoder's
 * embedding and head carry the planned token chain, while the other matrices are filled from a
 * single number. Metadata and tensor shapes are written separately, so a width changed in one must
 * be changed in the other.
 */
#include "moss_models.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/kit/successor_chain.hpp"

namespace moss_test {

using orvikasr_testkit::GgufModel;
using orvikasr_testkit::SuccessorChain;

// Starts with a filler for each id and then overwrites the ids the prompts and the planned pieces
// use. The result can hold more strings than asked for, since the size never drops below 1000.
std::vector<std::string> vocabulary(int32_t entries) {
  // The floor of 1000 keeps the fixed writes below in range; the highest unconditional one is 872.
  std::vector<std::string> v(static_cast<size_t>(std::max<int32_t>(entries, 1000)));
  // The id in each filler makes the strings distinct, so a map from string to id keeps one entry
  // per token.
  for (int32_t i = 0; i < static_cast<int32_t>(v.size()); ++i)
    v[static_cast<size_t>(i)] = "<unused_" + std::to_string(i) + ">";
  for (int d = 0; d < 10; ++d) v[static_cast<size_t>(15 + d)] = std::string(1, static_cast<char>('0' + d));
  v[72] = "h";
  v[73] = "i";
  // Byte-level BPE stores a line break as U+010A and a blank as U+0120; these are their UTF-8
  // bytes. A raw "\n" or " " here would not match what a byte-level tokenizer looks up.
  v[198] = "\xC4\x8A";  // "\n" in byte-level form
  v[220] = "\xC4\xA0";  // " "
  v[872] = "user";
  // This id exists only in the full vocabulary; with 1000 entries the write would run past the
  // end, so it is skipped.
  if (v.size() > 77091) v[77091] = "assistant";
  v[300] = "hi";
  v[301] =
      "\xC4\xA0"
      "there";
  // The literal is split because a hex escape takes every hex digit that follows: "\xA0again"
  // would read the "a" as part of the escape. The same holds for "and" below.
  v[302] =
      "\xC4\xA0"
      "again";
  v[303] =
      "\xC4\xA0"
      "and";
  v[304] =
      "\xC4\xA0"
      "more";
  return v;
}

namespace {

// Width of the decoder state, and so the row length of the embedding and the head. The audio rows
// the adapters produce have this width too.
constexpr int64_t kHidden = 8;
// Whole blocks of the quantised cache types.
constexpr int64_t kHeadDim = 32;

// The language model: embedding, final norm, head and one layer of tiny
// attention and feed-forward outputs, so that the last position's state
// stays the one-hot of its token.
void add_llm(GgufModel& m, const Options& o, const std::string& embd, const std::string& norm, const std::string& head,
             const std::string& blk, const char* const names[11]) {
  // The chain starts at the line break that ends the prompt and closes with the end token. With
  // the default plan it is 198, 300, 301, 151645.
  std::vector<int32_t> seq = {kLineBreak};
  seq.insert(seq.end(), o.plan.begin(), o.plan.end());
  seq.push_back(kEos);
  const SuccessorChain chain = SuccessorChain::plan(kVocab, seq, kEos);
  // F16 halves the two largest tensors, 8 by 151680 values each; the row count stays at kVocab
  // even when fewer token strings are written.
  const ggml_type table = o.small_file ? GGML_TYPE_F16 : GGML_TYPE_F32;
  m.add_tensor(embd, {kHidden, kVocab}, table, chain.embedding(kHidden));
  m.add_tensor(norm, {kHidden}, GGML_TYPE_F32, std::vector<float>(kHidden, 1.0f));
  std::vector<float> h = chain.head(kHidden);
  // The head keeps its size and loses its values, so every logit comes out NaN and the decoder has
  // no finite maximum to pick.
  if (o.nan_head) h.assign(h.size(), std::numeric_limits<float>::quiet_NaN());
  // A NaN head is stored as F32 even for a small file, so its values go in without a conversion to
  // half precision.
  m.add_tensor(head, {kHidden, kVocab}, o.nan_head ? GGML_TYPE_F32 : table, h);
  // These repeat the head counts, head width and feed-forward size that each builder writes to its
  // metadata. Two query heads share one key and value head, so queries are 2 * 32 = 64 wide and
  // keys and values 32.
  const int64_t hd = kHeadDim, heads = 2, kv = 1, ffn = 16;
  // Shapes in the order of the names argument: attention norm, q, k, v, output, q norm, k norm,
  // feed-forward norm, gate, up, down. The first dimension is the row length, as in ggml. The q
  // and k norms cover one head, hence 32 and not 64.
  const std::vector<std::vector<int64_t>> shapes = {
      {kHidden}, {kHidden, heads * hd}, {kHidden, kv * hd}, {kHidden, kv * hd}, {heads * hd, kHidden}, {hd}, {hd},
      {kHidden}, {kHidden, ffn},        {kHidden, ffn},     {ffn, kHidden}};
  for (int s = 0; s < 11; ++s) {
    const bool vec = shapes[static_cast<size_t>(s)].size() == 1;
    // Entries 4 and 10, the attention output and the feed-forward down matrix, write back into the
    // 8-wide state. Each caller's name list must keep them at these places, or the small scale
    // below lands on the wrong matrices.
    const bool out = s == 4 || s == 10;
    const std::string name = blk + names[s];
    if (vec && o.live_llm) {
      m.add_tensor(name, shapes[static_cast<size_t>(s)], GGML_TYPE_F32, 1.0f);
    } else if (vec) {
      // Explicit ones make the norm weights exact, so they leave the normalised state unscaled and
      // the chain's token remains readable. The live variant above passes one number instead of a
      // list of values.
      m.add_tensor(name, shapes[static_cast<size_t>(s)], GGML_TYPE_F32,
                   std::vector<float>(static_cast<size_t>(shapes[static_cast<size_t>(s)][0]), 1.0f));
    } else {
      // At 1e-4 what the layer adds is tiny beside the token's own state; at 0.5 it would take
      // part in the result, which live_llm asks for. Rows are 8, 16 or 64 long here, so a matrix
      // type with blocks of 32, such as q8_0, does not divide them all.
      m.add_tensor(name, shapes[static_cast<size_t>(s)], o.matrix_type, out && !o.live_llm ? 1e-4f : 0.5f);
    }
  }
}

}  // namespace

// Encoder with three 2D convolutions and one layer, a gated adapter, then the shared decoder. No
// merges are written here, unlike in the other two models.
GgufModel transcribe_model(const Options& o) {
  GgufModel m("moss_transcribe", 72);
  const int64_t mels = 16, d = 8, C = 4, F = 16, P = 8, out = 8, A = 16;
  m.set_u32("moss_transcribe.enc.num_mel_bins", mels)
      .set_u32("moss_transcribe.enc.encoder_layers", 1)
      .set_u32("moss_transcribe.enc.d_model", d)
      .set_u32("moss_transcribe.enc.encoder_attention_heads", 2)
      .set_u32("moss_transcribe.enc.encoder_ffn_dim", F)
      .set_u32("moss_transcribe.enc.downsample_hidden_size", C)
      .set_u32("moss_transcribe.enc.max_source_positions", 64)
      .set_u32("moss_transcribe.enc.output_dim", out)
      .set_u32("moss_transcribe.adapter.hidden_size", A)
      .set_u32("moss_transcribe.llm.hidden_size", kHidden)
      .set_u32("moss_transcribe.llm.num_layers", 1)
      .set_u32("moss_transcribe.llm.num_heads", 2)
      .set_u32("moss_transcribe.llm.num_kv_heads", 1)
      .set_u32("moss_transcribe.llm.head_dim", kHeadDim)
      .set_u32("moss_transcribe.llm.intermediate_size", 16)
      .set_u32("moss_transcribe.llm.vocab_size", kVocab)
      .set_str_array("tokenizer.ggml.tokens", vocabulary(o.small_file ? 1000 : kVocab));
  const char* convs[3] = {"enc.conv1", "enc.conv2", "enc.conv3"};
  // The spectrogram enters as one channel, so only the first kernel has an input depth of 1; the
  // later ones take the C channels of the one before.
  for (int i = 0; i < 3; ++i) {
    m.add_tensor(std::string(convs[i]) + ".weight", {3, 3, i == 0 ? 1 : C, C}, GGML_TYPE_F32, 0.5f);
    m.add_tensor(std::string(convs[i]) + ".bias", {C}, GGML_TYPE_F32, 0.1f);
  }
  // The input width is channels times the bands left: 16 bands halved three times leave 2, so 4 *
  // 2 = 8. A change to mels must change the factor 2 as well.
  m.add_tensor("enc.conv_out.weight", {C * 2, d}, GGML_TYPE_F32, 0.5f);
  m.add_tensor("enc.ln_post.weight", {d}, GGML_TYPE_F32, 1.0f);
  m.add_tensor("enc.ln_post.bias", {d}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("enc.proj1.weight", {d, P}, GGML_TYPE_F32, 0.5f);
  m.add_tensor("enc.proj1.bias", {P}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("enc.proj2.weight", {P, out}, GGML_TYPE_F32, 0.5f);
  m.add_tensor("enc.proj2.bias", {out}, GGML_TYPE_F32, 0.1f);
  // Names and shapes are paired by index, so an entry added to one list needs its partner in the
  // other. This encoder has a bias on k; the other two have none.
  const char* sfx[16] = {"attn_norm.weight", "attn_norm.bias", "attn.q.weight",   "attn.q.bias",
                         "attn.k.weight",    "attn.k.bias",    "attn.v.weight",   "attn.v.bias",
                         "attn.o.weight",    "attn.o.bias",    "ffn_norm.weight", "ffn_norm.bias",
                         "ffn.fc1.weight",   "ffn.fc1.bias",   "ffn.fc2.weight",  "ffn.fc2.bias"};
  const std::vector<std::vector<int64_t>> shp = {{d},    {d}, {d, d}, {d}, {d, d}, {d}, {d, d}, {d},
                                                 {d, d}, {d}, {d},    {d}, {d, F}, {F}, {F, d}, {d}};
  for (int s = 0; s < 16; ++s) {
    m.add_tensor(std::string("enc.blk.0.") + sfx[s], shp[static_cast<size_t>(s)], GGML_TYPE_F32, 0.5f);
  }
  m.add_tensor("adapter.gate.weight", {out, A}, o.matrix_type, 0.5f);
  m.add_tensor("adapter.up.weight", {out, A}, o.matrix_type, 0.5f);
  // The adapter ends at the decoder's width, whatever the encoder's output width is.
  m.add_tensor("adapter.down.weight", {A, kHidden}, o.matrix_type, 0.5f);
  const char* llm[11] = {"attn_norm.weight", "attn.q.weight",      "attn.k.weight",      "attn.v.weight",
                         "attn.o.weight",    "attn.q_norm.weight", "attn.k_norm.weight", "ffn_norm.weight",
                         "ffn.gate.weight",  "ffn.up.weight",      "ffn.down.weight"};
  add_llm(m, o, "llm.embed.weight", "llm.final_norm.weight", "llm.lm_head.weight", "llm.blk.0.", llm);
  return m;
}

// Encoder with two 1D convolutions over time and a position table, then an adaptor that joins four
// frames into one row. The merge "h i" turns tokens 72 and 73 into "hi", token 300.
GgufModel diarize_model(const Options& o) {
  GgufModel m("moss_diarize", 73);
  const int64_t mels = 16, d = 8, F = 16, X = 16, out = 8, merge = 4;
  m.set_u32("moss_diarize.enc.n_layers", 1)
      .set_u32("moss_diarize.enc.d_model", d)
      .set_u32("moss_diarize.enc.n_heads", 2)
      .set_u32("moss_diarize.enc.n_mels", mels)
      .set_u32("moss_diarize.enc.ffn_dim", F)
      .set_u32("moss_diarize.adaptor.in_dim", merge * d)
      .set_u32("moss_diarize.adaptor.out_dim", out)
      .set_u32("moss_diarize.llm.n_layers", 1)
      .set_u32("moss_diarize.llm.dim", kHidden)
      .set_u32("moss_diarize.llm.n_heads", 2)
      .set_u32("moss_diarize.llm.n_kv_heads", 1)
      .set_u32("moss_diarize.llm.head_dim", kHeadDim)
      .set_u32("moss_diarize.llm.ff_dim", 16)
      .set_u32("moss_diarize.llm.vocab_size", kVocab)
      .set_str_array("tokenizer.ggml.tokens", vocabulary(o.small_file ? 1000 : kVocab))
      .set_str_array("tokenizer.ggml.merges", {"h i"});
  // The bands are the input channels of this 1D convolution, so the kernel is 3 wide, 16 deep and
  // has 8 outputs.
  m.add_tensor("enc.conv1.weight", {3, mels, d}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("enc.conv1.bias", {d}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("enc.conv2.weight", {3, d, d}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("enc.conv2.bias", {d}, GGML_TYPE_F32, 0.1f);
  // This table keeps its full length of 1500 positions, the frame count of a whole diarisation
  // window.
  m.add_tensor("enc.pos_embed.weight", {d, 1500}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("enc.ln_post.weight", {d}, GGML_TYPE_F32, 1.0f);
  m.add_tensor("enc.ln_post.bias", {d}, GGML_TYPE_F32, 0.1f);
  const char* sfx[15] = {"attn_norm.weight", "attn_norm.bias", "attn_q.weight",   "attn_q.bias",     "attn_k.weight",
                         "attn_v.weight",    "attn_v.bias",    "attn_out.weight", "attn_out.bias",   "ffn_norm.weight",
                         "ffn_norm.bias",    "ffn_up.weight",  "ffn_up.bias",     "ffn_down.weight", "ffn_down.bias"};
  const std::vector<std::vector<int64_t>> shp = {{d}, {d}, {d, d}, {d},    {d, d}, {d, d}, {d}, {d, d},
                                                 {d}, {d}, {d},    {d, F}, {F},    {F, d}, {d}};
  for (int s = 0; s < 15; ++s) {
    m.add_tensor(std::string("enc.blk.0.") + sfx[s], shp[static_cast<size_t>(s)], GGML_TYPE_F32, 0.5f);
  }
  // Four encoder frames of width 8 are joined into one input row of 32, the same product as
  // adaptor.in_dim above.
  m.add_tensor("adaptor.fc1.weight", {merge * d, X}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("adaptor.fc1.bias", {X}, GGML_TYPE_F32, 0.1f);
  // The adaptor's last matrix ends at out, which equals kHidden although the two constants are not
  // tied together.
  m.add_tensor("adaptor.fc2.weight", {X, out}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("adaptor.fc2.bias", {out}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("adaptor.norm.weight", {out}, GGML_TYPE_F32, 1.0f);
  m.add_tensor("adaptor.norm.bias", {out}, GGML_TYPE_F32, 0.1f);
  const char* llm[11] = {"attn_norm.weight", "attn_q.weight", "attn_k.weight",  "attn_v.weight",
                         "attn_o.weight",    "q_norm.weight", "k_norm.weight",  "ffn_norm.weight",
                         "ffn_gate.weight",  "ffn_up.weight", "ffn_down.weight"};
  add_llm(m, o, "token_embd.weight", "output_norm.weight", "output.weight", "blk.0.", llm);
  return m;
}

// Like the transcription model, but with two encoder layers and one extra projector per tapped
// layer.
GgufModel audio_model(const Options& o) {
  GgufModel m("moss_audio", 74);
  const int64_t mels = 16, d = 8, C = 4, F = 16, A = 16;
  m.set_u32("moss_audio.enc.num_mel_bins", mels)
      .set_u32("moss_audio.enc.encoder_layers", 2)
      .set_u32("moss_audio.enc.d_model", d)
      .set_u32("moss_audio.enc.encoder_attention_heads", 2)
      .set_u32("moss_audio.enc.encoder_ffn_dim", F)
      .set_u32("moss_audio.enc.downsample_hidden_size", C)
      .set_u32("moss_audio.enc.max_source_positions", 64)
      .set_u32("moss_audio.deepstack.num_taps", static_cast<uint32_t>(o.taps.size()))
      .set_u32("moss_audio.adapter.hidden_size", A)
      .set_u32("moss_audio.llm.hidden_size", kHidden)
      .set_u32("moss_audio.llm.num_layers", 1)
      .set_u32("moss_audio.llm.num_heads", 2)
      .set_u32("moss_audio.llm.num_kv_heads", 1)
      .set_u32("moss_audio.llm.head_dim", kHeadDim)
      .set_u32("moss_audio.llm.intermediate_size", 16)
      .set_u32("moss_audio.llm.vocab_size", kVocab)
      .set_str_array("tokenizer.ggml.tokens", vocabulary(o.small_file ? 1000 : kVocab))
      .set_str_array("tokenizer.ggml.merges", {"h i"});
  // One key per tap, numbered from 0; num_taps above gives the count. The default taps 0, 1, 1
  // name the second layer twice.
  for (size_t t = 0; t < o.taps.size(); ++t) m.set_u32("moss_audio.deepstack.tap." + std::to_string(t), o.taps[t]);
  const char* convs[3] = {"enc.conv1", "enc.conv2", "enc.conv3"};
  for (int i = 0; i < 3; ++i) {
    m.add_tensor(std::string(convs[i]) + ".weight", {3, 3, i == 0 ? 1 : C, C}, GGML_TYPE_F32, 0.5f);
    m.add_tensor(std::string(convs[i]) + ".bias", {C}, GGML_TYPE_F32, 0.1f);
  }
  m.add_tensor("enc.stem_proj.weight", {C * 2, d}, GGML_TYPE_F32, 0.5f);
  m.add_tensor("enc.stem_proj.bias", {d}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("enc.norm.weight", {d}, GGML_TYPE_F32, 1.0f);
  m.add_tensor("enc.norm.bias", {d}, GGML_TYPE_F32, 0.1f);
  const char* sfx[15] = {"attn_norm.weight", "attn_norm.bias", "attn.q.weight", "attn.q.bias",    "attn.k.weight",
                         "attn.v.weight",    "attn.v.bias",    "attn.o.weight", "attn.o.bias",    "ffn_norm.weight",
                         "ffn_norm.bias",    "ffn.fc1.weight", "ffn.fc1.bias",  "ffn.fc2.weight", "ffn.fc2.bias"};
  const std::vector<std::vector<int64_t>> shp = {{d}, {d}, {d, d}, {d},    {d, d}, {d, d}, {d}, {d, d},
                                                 {d}, {d}, {d},    {d, F}, {F},    {F, d}, {d}};
  for (int l = 0; l < 2; ++l) {
    for (int s = 0; s < 15; ++s) {
      m.add_tensor("enc.blk." + std::to_string(l) + "." + sfx[s], shp[static_cast<size_t>(s)], GGML_TYPE_F32, 0.5f);
    }
  }
  // Each tap has its own projector with the adapter's shapes. The list covers three taps, so a
  // longer taps option needs more entries here.
  for (const std::string p : {"adapter.", "deepstack.0.", "deepstack.1.", "deepstack.2."}) {
    // Character 10 of "deepstack.1." is the tap digit. The test for "adapter." has to come first,
    // since that string has only 8 characters. With a single tap only deepstack.0 is written.
    if (p != "adapter." && static_cast<size_t>(p[10] - '0') >= o.taps.size()) continue;
    m.add_tensor(p + "gate.weight", {d, A}, o.matrix_type, 0.5f);
    m.add_tensor(p + "up.weight", {d, A}, o.matrix_type, 0.5f);
    m.add_tensor(p + "down.weight", {A, kHidden}, o.matrix_type, 0.5f);
  }
  const char* llm[11] = {"attn_norm.weight", "attn.q.weight",      "attn.k.weight",      "attn.v.weight",
                         "attn.o.weight",    "attn.q_norm.weight", "attn.k_norm.weight", "ffn_norm.weight",
                         "ffn.gate.weight",  "ffn.up.weight",      "ffn.down.weight"};
  add_llm(m, o, "llm.embed.weight", "llm.final_norm.weight", "llm.lm_head.weight", "llm.blk.0.", llm);
  return m;
}

}  // namespace moss_test
