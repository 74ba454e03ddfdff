/*
 * Builds GGUF models in memory for the qwen3-asr tests and benchmark, and loads the arrays that
 * one of them is made from. The reference model is assembled from entries of a binary fixture that
 * is parsed once and then shared by its callers. The tiny model first builds a byte-level
 * vocabulary, then an audio tower, then a decoder whose embedding and head encode a planned chain
 * of tokens, so the vocabulary has to be complete before token ids are looked up. The full-size
 * model repeats the tensor layout at large dimensions without such a chain. Two small helpers
 * measure differences for relative tolerances.
 */
#include "qwen3_asr_model.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "core/audio/mel.h"
#include "core/text/bpe.h"
#include "engine/kit/successor_chain.hpp"

namespace qwen3_asr_test {
namespace {

using orvikasr_testkit::GgufModel;

// Layout: four magic bytes, a 32-bit entry count, then per entry the name length, name, rank, one
// 32-bit size per dimension and the float values. Integers and floats are read in the machine's
// own byte order.
std::map<std::string, Array> load_reference() {
  std::map<std::string, Array> out;
  std::ifstream f(std::string(QWEN3_ASR_FIXTURE_DIR) + "/reference.bin", std::ios::binary);
  char magic[4] = {};
  uint32_t count = 0;
  // A missing file fails the first read and takes the same way out as a wrong magic: an empty map,
  // which the reference test fixture turns into a failure.
  if (!f.read(magic, 4) || std::memcmp(magic, "Q3AF", 4) != 0 || !f.read(reinterpret_cast<char*>(&count), 4)) {
    return out;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t len = 0;
    uint32_t rank = 0;
    if (!f.read(reinterpret_cast<char*>(&len), 4)) return {};
    std::string name(len, '\0');
    if (!f.read(name.data(), len) || !f.read(reinterpret_cast<char*>(&rank), 4) || rank > 4) return {};
    Array a;
    // Starting from 1 makes a rank 0 entry a scalar with one float; a {3, 4} entry reads 3 * 4 =
    // 12 floats.
    size_t n = 1;
    for (uint32_t d = 0; d < rank; ++d) {
      uint32_t v = 0;
      if (!f.read(reinterpret_cast<char*>(&v), 4)) return {};
      a.dims.push_back(v);
      n *= v;
    }
    a.values.resize(n);
    // A short read drops the entries parsed so far as well, so a truncated fixture looks absent
    // instead of half filled.
    if (!f.read(reinterpret_cast<char*>(a.values.data()), static_cast<std::streamsize>(n * sizeof(float)))) return {};
    out.emplace(std::move(name), std::move(a));
  }
  return out;
}

// Periodic Hann window: the divisor is n, not n - 1. For n = 400, w[0] is 0 and w[200] is 1, while
// w[399] stays just above 0 because the next period would start at index 400.
std::vector<float> hann(int n) {
  std::vector<float> w(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) w[static_cast<size_t>(i)] = 0.5f - 0.5f * std::cos(2.0f * 3.14159265358979f * i / n);
  return w;
}

std::string byte_piece(unsigned char b) {
  std::string s;
  orvikasr::core_bpe::append_utf8(s, static_cast<uint32_t>(orvikasr::core_bpe::byte_encoder()[b]));
  return s;
}

// A byte-level vocabulary: the 256 byte pieces, special texts, then each
// word with its chain of merges (left to right).
struct VocabBuilder {
  // The position in this list is the token id.
  std::vector<std::string> tokens;
  // Each entry is "left right"; the order of the list is the merge priority the tokenizer sees.
  std::vector<std::string> merges;
  // Text to id, kept in step with `tokens` so that no text gets two ids.
  std::map<std::string, int32_t> index;

  // Returns the existing id for a text already present, so callers may add the same piece twice
  // without shifting later ids.
  int32_t add(const std::string& t) {
    auto it = index.find(t);
    if (it != index.end()) return it->second;
    index[t] = static_cast<int32_t>(tokens.size());
    tokens.push_back(t);
    return index[t];
  }
  // `raw` in plain bytes.
  void add_word(const std::string& raw) {
    // Needs a non-empty word. " hello" starts from the space piece and adds five longer prefixes
    // with five merges, the last one being the whole word.
    std::string cur = byte_piece(static_cast<unsigned char>(raw[0]));
    for (size_t i = 1; i < raw.size(); ++i) {
      const std::string next = byte_piece(static_cast<unsigned char>(raw[i]));
      // A prefix that is already a token brings no second merge. The test has to run before
      // add(cur) below, which would otherwise make each prefix look known and leave the merge list
      // empty.
      if (index.find(cur + next) == index.end()) merges.push_back(cur + " " + next);
      cur += next;
      add(cur);
    }
  }
};

// Writes the keys and tensors of a two-layer encoder. Dimensions are in ggml order, so a matrix is
// {inputs, outputs}. `mt` applies to the projection matrices only; the stem kernels stay F16, and
// norms and biases stay F32.
void add_audio_tower(GgufModel& m, ggml_type mt, uint32_t n_mels, uint32_t out_dim, uint32_t kC) {
  // The width of 64 is 4 heads of 16, matching the keys set below.
  constexpr uint32_t kD = 64, kFF = 128, kLayers = 2;
  m.set_u32("qwen3asr.n_mels", n_mels)
      .set_u32("qwen3asr.audio.n_layers", kLayers)
      .set_u32("qwen3asr.audio.d_model", kD)
      .set_u32("qwen3asr.audio.n_heads", 4)
      .set_u32("qwen3asr.audio.head_dim", 16)
      .set_u32("qwen3asr.audio.ff_dim", kFF)
      .set_u32("qwen3asr.audio.conv_channels", kC)
      .set_u32("qwen3asr.audio.proj_dim", out_dim)
      .set_u32("qwen3asr.audio.max_source_pos", 1500);
  m.add_tensor("audio.mel_window", {400}, GGML_TYPE_F32, hann(400));
  // A 400-point transform has 400 / 2 + 1 = 201 bins, and the filters reach 8000 Hz, half the 16
  // kHz sample rate. The bands come first in the dimensions, in line with the FreqsMels layout.
  m.add_tensor("audio.mel_filters", {n_mels, 201}, GGML_TYPE_F32,
               orvikasr::core_mel::build_slaney_fb(16000, 400, static_cast<int>(n_mels), 0.0f, 8000.0f,
                                                   orvikasr::core_mel::FbLayout::FreqsMels));
  m.add_tensor("audio.conv.1.weight", {3, 3, 1, kC}, GGML_TYPE_F16, 0.5f);
  m.add_tensor("audio.conv.2.weight", {3, 3, kC, kC}, GGML_TYPE_F16, 0.3f);
  m.add_tensor("audio.conv.3.weight", {3, 3, kC, kC}, GGML_TYPE_F16, 0.3f);
  for (const char* b : {"audio.conv.1.bias", "audio.conv.2.bias", "audio.conv.3.bias"}) {
    m.add_tensor(b, {kC}, GGML_TYPE_F32, 0.1f);
  }
  // The stem shrinks the mel axis eightfold and its channels are flattened: 128 bands and 8
  // channels give 8 * 16 = 128 inputs.
  m.add_tensor("audio.conv_out.weight", {kC * (n_mels / 8), kD}, mt, 0.2f);
  for (uint32_t i = 0; i < kLayers; ++i) {
    auto n = [&](const char* s) { return "audio.blk." + std::to_string(i) + "." + s; };
    // Weights of one leave the normalised activations at unit scale.
    m.add_tensor(n("attn_norm.weight"), {kD}, GGML_TYPE_F32, std::vector<float>(kD, 1.0f));
    m.add_tensor(n("ffn_norm.weight"), {kD}, GGML_TYPE_F32, std::vector<float>(kD, 1.0f));
    for (const char* s : {"attn_norm.bias", "ffn_norm.bias", "attn_q.bias", "attn_k.bias", "attn_v.bias",
                          "attn_out.bias", "ffn_down.bias"}) {
      m.add_tensor(n(s), {kD}, GGML_TYPE_F32, 0.05f);
    }
    for (const char* s : {"attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_out.weight"}) {
      m.add_tensor(n(s), {kD, kD}, mt, 0.2f);
    }
    // The feed-forward block widens 64 to 128 and comes back, so its up bias is the one bias here
    // with kFF entries.
    m.add_tensor(n("ffn_up.weight"), {kD, kFF}, mt, 0.2f);
    m.add_tensor(n("ffn_up.bias"), {kFF}, GGML_TYPE_F32, 0.05f);
    m.add_tensor(n("ffn_down.weight"), {kFF, kD}, mt, 0.2f);
  }
  m.add_tensor("audio.ln_post.weight", {kD}, GGML_TYPE_F32, std::vector<float>(kD, 1.0f));
  m.add_tensor("audio.ln_post.bias", {kD}, GGML_TYPE_F32, 0.05f);
  m.add_tensor("audio.proj1.weight", {kD, kD}, mt, 0.2f);
  m.add_tensor("audio.proj1.bias", {kD}, GGML_TYPE_F32, 0.05f);
  // The last projection sets the width of the audio rows. In the standard variant a width other
  // than the decoder's is refused at open.
  m.add_tensor("audio.proj2.weight", {kD, out_dim}, mt, 0.2f);
  m.add_tensor("audio.proj2.bias", {out_dim}, GGML_TYPE_F32, 0.05f);
}

}  // namespace

const std::map<std::string, Array>& reference() {
  // Read on the first call only. A failed load is remembered too, so later calls return the same
  // empty map.
  static const std::map<std::string, Array> ref = load_reference();
  return ref;
}

// The name prefix says what an entry becomes: "ku:" an integer key, "kf:" a float key, "w:" a
// tensor. Other entries, such as the "in:" and "out:" arrays the tests compare with, are not
// written to the model.
GgufModel reference_model(bool tower_keys) {
  GgufModel m("qwen3-asr");
  for (const auto& [name, a] : reference()) {
    // The fixture stores floats only, so integer keys are cast back; a float holds integers
    // exactly up to 16777216.
    if (name.rfind("ku:", 0) == 0) m.set_u32(name.substr(3), static_cast<uint32_t>(a.values[0]));
    if (name.rfind("kf:", 0) == 0) m.set_f32(name.substr(3), a.values[0]);
    if (name.rfind("w:", 0) == 0) m.add_tensor(name.substr(2), a.dims, GGML_TYPE_F32, a.values);
  }
  if (tower_keys) {
    m.set_u32("qwen3asr.audio.n_mels", 16)
        .set_u32("qwen3asr.audio.n_fft", 400)
        .set_u32("qwen3asr.audio.hop_length", 160);
  }
  std::vector<std::string> vocab;
  // Forty placeholder texts, one for each of the 40 logits the decoder tests expect.
  for (int i = 0; i < 40; ++i) vocab.push_back("t" + std::to_string(i));
  m.set_str_array("tokenizer.ggml.tokens", vocab);
  return m;
}

// Linear scan for the first match, which is the only one because VocabBuilder keeps texts unique.
int32_t TinyModel::id(const std::string& text) const {
  for (size_t i = 0; i < vocab.size(); ++i) {
    if (vocab[i] == text) return static_cast<int32_t>(i);
  }
  return -1;
}

// The vocabulary size equals the decoder width (320), which makes embedding and head square and
// lets each token own one unit of the hidden state.
TinyModel tiny_model(const TinyOptions& o) {
  constexpr int32_t kD = kTinyDecoderWidth;
  constexpr int32_t kHeads = 4, kKv = 2, kHd = 32, kFF = 256, kLayers = 2;
  VocabBuilder vb;
  // Added first and in byte order, so the id of a byte piece is the byte's own value, 0 to 255.
  for (int b = 0; b < 256; ++b) vb.add(byte_piece(static_cast<unsigned char>(b)));
  // These take ids 256 to 263: <|im_end|> is 258 and <|audio_pad|> is 261.
  for (const char* s : {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>",
                        "<|audio_pad|>", "<asr_text>", "<think>"}) {
    vb.add(s);
  }
  vb.add("<" + std::string(23, 'x') + ">");  // too long to be matched as a special token
  // These eight words add 49 prefixes to the 265 entries so far, which makes 314.
  for (const char* w : {"system", "user", "assistant", "language", " English", " hello", " world", "Transcribe"}) {
    vb.add_word(w);
  }
  // Added whole and without merges, since the decoder only has to emit them by id. The default
  // pieces exist already as words, so the loop below then fills ids 314 to 319 with <unused...>
  // texts. Custom transcripts use up part of that room.
  for (const std::string& piece : o.transcript) vb.add(piece);
  while (vb.tokens.size() < static_cast<size_t>(kD)) vb.add("<unused" + std::to_string(vb.tokens.size()) + ">");

  TinyModel t;
  t.vocab = vb.tokens;
  // A reference into the returned struct: whatever is set through `m` ends up in t.gguf.
  GgufModel& m = t.gguf;
  m = GgufModel("qwen3-asr");
  // The head size is given explicitly because it does not follow from the width: 4 * 32 = 128, not
  // 320.
  m.set_u32("qwen3asr.llm.n_layers", kLayers)
      .set_u32("qwen3asr.llm.d_model", kD)
      .set_u32("qwen3asr.llm.n_heads", kHeads)
      .set_u32("qwen3asr.llm.n_kv_heads", kKv)
      .set_u32("qwen3asr.llm.head_dim", kHd)
      .set_u32("qwen3asr.llm.ff_dim", kFF)
      .set_u32("qwen3asr.llm.vocab_size", static_cast<uint32_t>(kD))
      .set_f32("qwen3asr.llm.rope_theta", 1000000.0f)
      .set_str_array("tokenizer.ggml.tokens", vb.tokens)
      .set_str_array("tokenizer.ggml.merges", vb.merges);
  if (o.raon) {
    m.set_str("qwen3asr.variant", "raon-speech");
    // The last id, 319, is an <unused...> entry by default, so blocking it in the output does not
    // touch the transcript.
    m.set_u32("qwen3asr.raon.audio_output_pad_id", static_cast<uint32_t>(kD - 1));
  }
  // The raon path puts an adaptor between the encoder and the decoder; the
  // encoder keeps the decoder width so that either variant name loads.
  const uint32_t enc_out = kD;
  add_audio_tower(m, o.matrix_type, 128, enc_out, o.conv_channels);
  if (o.raon) {
    // The adaptor narrows 320 to 64 and returns to 320, so its rows fit the decoder embeddings.
    m.add_tensor("adaptor.fc1.weight", {enc_out, 64}, o.matrix_type, 0.2f);
    m.add_tensor("adaptor.fc2.weight", {64, kD}, o.matrix_type, 0.2f);
    m.add_tensor("adaptor.norm.weight", {kD}, GGML_TYPE_F32, std::vector<float>(kD, 1.0f));
  }

  // Every prompt ends on a token outside the transcript, and all of them
  // lead to the transcript's first piece.
  std::vector<int32_t> seq;
  // These ids exist because the pieces were added to the vocabulary above.
  for (const std::string& piece : o.transcript) seq.push_back(t.id(piece));
  // Closes the chain with the token on which the decoding loops stop. With an empty transcript it
  // would also be the first token.
  seq.push_back(t.id("<|im_end|>"));
  // By default " hello" leads to " world" and that to <|im_end|>, while tokens outside the chain
  // lead to " hello".
  const auto chain = orvikasr_testkit::SuccessorChain::plan(kD, seq, seq.front());
  m.add_tensor("token_embd.weight", {kD, kD}, o.matrix_type, chain.embedding(kD));
  m.add_tensor("output.weight", {kD, kD}, o.matrix_type, chain.head(kD));
  m.add_tensor("output_norm.weight", {kD}, GGML_TYPE_F32, std::vector<float>(kD, 1.0f));
  for (int32_t i = 0; i < kLayers; ++i) {
    auto n = [&](const char* s) { return "blk." + std::to_string(i) + "." + s; };
    m.add_tensor(n("attn_norm.weight"), {kD}, GGML_TYPE_F32, std::vector<float>(kD, 1.0f));
    m.add_tensor(n("ffn_norm.weight"), {kD}, GGML_TYPE_F32, std::vector<float>(kD, 1.0f));
    m.add_tensor(n("attn_q_norm.weight"), {kHd}, GGML_TYPE_F32, std::vector<float>(kHd, 1.0f));
    m.add_tensor(n("attn_k_norm.weight"), {kHd}, GGML_TYPE_F32, std::vector<float>(kHd, 1.0f));
    // Four query heads share two key/value heads: 320 to 128 for queries, 320 to 64 for keys and
    // for values.
    m.add_tensor(n("attn_q.weight"), {kD, kHeads * kHd}, o.matrix_type, 0.1f);
    m.add_tensor(n("attn_k.weight"), {kD, kKv * kHd}, o.matrix_type, 0.1f);
    m.add_tensor(n("attn_v.weight"), {kD, kKv * kHd}, o.matrix_type, 0.1f);
    // This and ffn_down write back into the residual stream. At 1e-4 against 0.1 elsewhere they
    // barely move the token's own embedding, so the planted head decides the next token. Larger
    // values could break the chain.
    m.add_tensor(n("attn_output.weight"), {kHeads * kHd, kD}, o.matrix_type, 1e-4f);
    m.add_tensor(n("ffn_gate.weight"), {kD, kFF}, o.matrix_type, 0.1f);
    m.add_tensor(n("ffn_up.weight"), {kD, kFF}, o.matrix_type, 0.1f);
    m.add_tensor(n("ffn_down.weight"), {kFF, kD}, o.matrix_type, 1e-4f);
  }
  return t;
}

// Writes the architecture name and the tensors, but no hyperparameter keys and no vocabulary. No
// chain is planted either, so decoded tokens mean nothing.
GgufModel full_size_model(ggml_type mt) {
  constexpr uint32_t kAD = 896, kAFF = 3584, kC = 480, kALayers = 18, kMels = 128, kOut = 1024;
  // Embedding and head hold 1024 * 151936 values each, about 622 MB apiece as F32, so the matrix
  // type decides how much memory this takes.
  constexpr uint32_t kD = 1024, kHeads = 16, kKv = 8, kHd = 128, kFF = 3072, kLayers = 28, kVocab = 151936;
  GgufModel m("qwen3-asr");
  m.add_tensor("audio.mel_window", {400}, GGML_TYPE_F32, hann(400));
  m.add_tensor(
      "audio.mel_filters", {kMels, 201}, GGML_TYPE_F32,
      orvikasr::core_mel::build_slaney_fb(16000, 400, kMels, 0.0f, 8000.0f, orvikasr::core_mel::FbLayout::FreqsMels));
  m.add_tensor("audio.conv.1.weight", {3, 3, 1, kC}, GGML_TYPE_F16, 0.3f);
  m.add_tensor("audio.conv.2.weight", {3, 3, kC, kC}, GGML_TYPE_F16, 0.02f);
  m.add_tensor("audio.conv.3.weight", {3, 3, kC, kC}, GGML_TYPE_F16, 0.02f);
  for (const char* b : {"audio.conv.1.bias", "audio.conv.2.bias", "audio.conv.3.bias"}) {
    m.add_tensor(b, {kC}, GGML_TYPE_F32, 0.02f);
  }
  // 480 channels times 128 / 8 bands is 7680 inputs.
  m.add_tensor("audio.conv_out.weight", {kC * (kMels / 8), kAD}, mt, 0.02f);
  for (uint32_t i = 0; i < kALayers; ++i) {
    auto n = [&](const char* s) { return "audio.blk." + std::to_string(i) + "." + s; };
    for (const char* s : {"attn_norm.weight", "ffn_norm.weight"}) {
      m.add_tensor(n(s), {kAD}, GGML_TYPE_F32, std::vector<float>(kAD, 1.0f));
    }
    for (const char* s : {"attn_norm.bias", "ffn_norm.bias", "attn_q.bias", "attn_k.bias", "attn_v.bias",
                          "attn_out.bias", "ffn_down.bias"}) {
      m.add_tensor(n(s), {kAD}, GGML_TYPE_F32, 0.02f);
    }
    for (const char* s : {"attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_out.weight"}) {
      m.add_tensor(n(s), {kAD, kAD}, mt, 0.02f);
    }
    m.add_tensor(n("ffn_up.weight"), {kAD, kAFF}, mt, 0.02f);
    m.add_tensor(n("ffn_up.bias"), {kAFF}, GGML_TYPE_F32, 0.02f);
    m.add_tensor(n("ffn_down.weight"), {kAFF, kAD}, mt, 0.02f);
  }
  m.add_tensor("audio.ln_post.weight", {kAD}, GGML_TYPE_F32, std::vector<float>(kAD, 1.0f));
  m.add_tensor("audio.ln_post.bias", {kAD}, GGML_TYPE_F32, 0.02f);
  m.add_tensor("audio.proj1.weight", {kAD, kAD}, mt, 0.02f);
  m.add_tensor("audio.proj1.bias", {kAD}, GGML_TYPE_F32, 0.02f);
  m.add_tensor("audio.proj2.weight", {kAD, kOut}, mt, 0.02f);
  m.add_tensor("audio.proj2.bias", {kOut}, GGML_TYPE_F32, 0.02f);

  m.add_tensor("token_embd.weight", {kD, kVocab}, mt, 0.02f);
  m.add_tensor("output.weight", {kD, kVocab}, mt, 0.02f);
  m.add_tensor("output_norm.weight", {kD}, GGML_TYPE_F32, std::vector<float>(kD, 1.0f));
  for (uint32_t i = 0; i < kLayers; ++i) {
    auto n = [&](const char* s) { return "blk." + std::to_string(i) + "." + s; };
    for (const char* s : {"attn_norm.weight", "ffn_norm.weight"}) {
      m.add_tensor(n(s), {kD}, GGML_TYPE_F32, std::vector<float>(kD, 1.0f));
    }
    for (const char* s : {"attn_q_norm.weight", "attn_k_norm.weight"}) {
      m.add_tensor(n(s), {kHd}, GGML_TYPE_F32, std::vector<float>(kHd, 1.0f));
    }
    m.add_tensor(n("attn_q.weight"), {kD, kHeads * kHd}, mt, 0.02f);
    m.add_tensor(n("attn_k.weight"), {kD, kKv * kHd}, mt, 0.02f);
    m.add_tensor(n("attn_v.weight"), {kD, kKv * kHd}, mt, 0.02f);
    // 16 heads of 128 make 2048 inputs, twice the decoder width; keys and values use 8 * 128 =
    // 1024.
    m.add_tensor(n("attn_output.weight"), {kHeads * kHd, kD}, mt, 0.02f);
    m.add_tensor(n("ffn_gate.weight"), {kD, kFF}, mt, 0.02f);
    m.add_tensor(n("ffn_up.weight"), {kD, kFF}, mt, 0.02f);
    m.add_tensor(n("ffn_down.weight"), {kFF, kD}, mt, 0.02f);
  }
  return m;
}

double max_abs_diff(const float* a, const std::vector<float>& b, size_t n) {
  // Infinity makes a caller's EXPECT_LT fail on a null result or a wrong length, and returns
  // before `a` is read.
  if (a == nullptr || n != b.size()) return INFINITY;
  double m = 0.0;
  for (size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(static_cast<double>(a[i]) - b[i]));
  return m;
}

// Returns 0 for an empty vector. Callers use 1 + max_abs(v) as a scale, so that a tolerance is
// relative for large values and absolute near zero.
double max_abs(const std::vector<float>& v) {
  double m = 0.0;
  for (float x : v) m = std::max(m, std::fabs(static_cast<double>(x)));
  return m;
}

}  // namespace qwen3_asr_test
