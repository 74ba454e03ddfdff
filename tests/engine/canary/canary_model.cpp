/*
 * Builds small GGUF models in memory and opens them through the C interfaces of three model
 * families. add_encoder writes the encoder that all of them share, and ctc_model, model and
 * qwen_model put their own head or decoder behind it. scripted starts from model and adds decoder
 * tensors again under the same names, so it relies on a later add_tensor taking the place of an
 * earlier one. Token ids are positions in the vocabulary lists, and the enums in the header must
 * stay in step with them. The open functions write the file first and then load it.
 */
#include "canary_model.hpp"

#include <cmath>
#include <random>

#include "core/text/bpe.h"
#include "engine/kit/block_writers.hpp"
#include "engine/kit/successor_chain.hpp"

namespace canary_test {

using orvikasr_testkit::GgufModel;

namespace {

// The generator is seeded anew on each call, so equal arguments give equal values. Callers use it
// where the range matters: norm weights from 0.8 to 1.2 stay close to one and cannot vanish.
std::vector<float> uniform(size_t n, float lo, float hi, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

std::vector<float> zeros(int64_t n) { return std::vector<float>(static_cast<size_t>(n), 0.0f); }

void add_decoder(GgufModel& m, const Options& o) {
  // The row count comes from the same vocab_of list that model() writes as tokens, so embedding,
  // head and token list agree in length.
  const int64_t d = o.d_model, V = static_cast<int64_t>(vocab_of(o).size());
  // Shapes put the fastest-moving dimension first: {d, V} is V rows of d values, and token t
  // starts at element t * d.
  m.add_tensor("decoder.embed.weight", {d, V}, o.matrix_type, 1.0f);
  m.add_tensor("decoder.pos_enc", {d, o.max_dec_ctx}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("decoder.embed_ln.weight", {d}, GGML_TYPE_F32, uniform(d, 0.8f, 1.2f, 41));
  m.add_tensor("decoder.embed_ln.bias", {d}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("decoder.final_norm.weight", {d}, GGML_TYPE_F32, uniform(d, 0.8f, 1.2f, 42));
  m.add_tensor("decoder.final_norm.bias", {d}, GGML_TYPE_F32, 0.1f);
  m.add_tensor("decoder.head.weight", {d, V}, o.matrix_type, 0.5f);
  m.add_tensor("decoder.head.bias", {V}, GGML_TYPE_F32, 0.1f);
  for (uint32_t l = 0; l < o.dec_layers; ++l) {
    const std::string p = "decoder.layers." + std::to_string(l) + ".";
    for (const char* n : {"norm_sa", "norm_ca", "norm_ff"}) {
      // The seed depends on the layer alone, so the three norms of one layer share their weights
      // while two layers differ.
      m.add_tensor(p + n + ".weight", {d}, GGML_TYPE_F32, uniform(d, 0.8f, 1.2f, 50 + l));
      m.add_tensor(p + n + ".bias", {d}, GGML_TYPE_F32, 0.1f);
    }
    for (const char* n : {"sa_q", "sa_k", "sa_v", "sa_out", "ca_q", "ca_k", "ca_v", "ca_out"}) {
      m.add_tensor(p + n + ".weight", {d, d}, o.matrix_type, 0.4f);
      m.add_tensor(p + n + ".bias", {d}, GGML_TYPE_F32, 0.1f);
    }
    m.add_tensor(p + "ff_in.weight", {d, o.ff}, o.matrix_type, 0.3f);
    m.add_tensor(p + "ff_in.bias", {o.ff}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(p + "ff_out.weight", {o.ff, d}, o.matrix_type, 0.3f);
    m.add_tensor(p + "ff_out.bias", {d}, GGML_TYPE_F32, 0.1f);
  }
}

}  // namespace

const std::vector<std::string>& vocab() {
  // Built once, on the first call. A piece's position is its id, so inserting or moving one here
  // shifts the ids that enum Id names.
  static const std::vector<std::string> kVocab = [] {
    // U+2581 in UTF-8, three bytes, the SentencePiece sign for a space before the word.
    const std::string mark = "\xE2\x96\x81";
    std::string lng = mark;
    // With the mark the piece has 3 + 40 * 2 = 83 bytes; with the mark turned into one space it is
    // 81.
    for (int i = 0; i < 40; ++i) lng += "\xC3\xA9";  // é
    std::vector<std::string> v = {"<|endoftext|>",
                                  "<|startofcontext|>",
                                  "<|startoftranscript|>",
                                  "<|emo:undefined|>",
                                  "<|en|>",
                                  "<|de|>",
                                  "<|pnc|>",
                                  "<|nopnc|>",
                                  "<|notimestamp|>",
                                  "<|nodiarize|>",
                                  mark + "Hello",
                                  ",",
                                  mark + "world",
                                  ".",
                                  mark + "(",
                                  "a",
                                  mark + "the",
                                  mark + "cat",
                                  mark + "sat",
                                  mark + "on",
                                  "s",
                                  mark + "mat",
                                  lng,
                                  mark + "hello",
                                  mark + "the"};
    // These seven bring the 25 pieces above to 32, the default Options::vocab_size, so vocab_of
    // adds no filler by default.
    for (const char* c : {"b", "c", "d", "e", "f", "g", "h"}) v.push_back(mark + c);
    return v;
  }();
  return kVocab;
}

std::vector<std::string> vocab_of(const Options& o) {
  std::vector<std::string> v = vocab();
  // Each filler carries its own id in its name: a vocab_size of 34 appends t32 and t33, each after
  // the mark. A size of 32 or less leaves the list at 32 pieces.
  for (size_t i = v.size(); i < o.vocab_size; ++i) v.push_back("\xE2\x96\x81t" + std::to_string(i));
  // The piece is renamed in place rather than erased, so the ids after it keep their values.
  if (!o.end_of_text) v[kEot] = "<|unused|>";
  return v;
}

// The layer-count key is passed whole because the families name it differently:
// "canary.enc_n_layers" but "canary_ctc.n_layers". The other keys follow from the prefix.
void add_encoder(GgufModel& m, const Options& o, const std::string& prefix, const std::string& layers_key) {
  const int64_t d = o.d_model, C = o.channels;
  m.set_u32(prefix + ".n_mels", o.n_mels)
      .set_u32(prefix + ".d_model", o.d_model)
      .set_u32(layers_key, o.enc_layers)
      .set_u32(prefix + ".n_heads", o.n_heads)
      .set_u32(prefix + ".head_dim", o.head_dim)
      .set_u32(prefix + ".ff_dim", o.ff)
      .set_u32(prefix + ".subsampling_channels", o.channels)
      .set_u32(prefix + ".conv_kernel", o.kernel)
      .set_u32(prefix + ".n_fft", 512)
      .set_u32(prefix + ".win_length", 400);
  // A real FFT of 512 points has 512 / 2 + 1 = 257 bins, so this must change together with the
  // n_fft key above.
  const int64_t n_freq = 257;
  m.add_tensor("preprocessor.fb", {n_freq, o.n_mels}, GGML_TYPE_F32, uniform(n_freq * o.n_mels, 0.0f, 0.05f, 11));
  std::vector<float> win(400);
  for (size_t i = 0; i < win.size(); ++i) {
    // A symmetric Hann window: dividing by 399, one less than the length, brings both ends to
    // about zero.
    win[i] = 0.5f - 0.5f * std::cos(2.0f * 3.14159265f * static_cast<float>(i) / 399.0f);
  }
  m.add_tensor("preprocessor.window", {400}, GGML_TYPE_F32, win);
  int64_t F = o.n_mels;
  // Each of the three steps halves the mel axis and rounds up, so 16 bands become 8, 4 and then 2.
  // The stem needs this remaining height to size its output layer.
  for (int i = 0; i < 3; ++i) F = (F - 1) / 2 + 1;
  orvikasr_testkit::fastconformer_stem(m, C, F, d, o.matrix_type);
  for (uint32_t l = 0; l < o.enc_layers; ++l) {
    const std::string p = "encoder.layers." + std::to_string(l) + ".";
    for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
      m.add_tensor(p + n + ".weight", {d}, GGML_TYPE_F32, uniform(d, 0.8f, 1.2f, 100 + l));
      m.add_tensor(p + n + ".bias", {d}, GGML_TYPE_F32, 0.1f);
    }
    for (const char* ff : {"ff1", "ff2"}) {
      m.add_tensor(p + ff + ".linear1.weight", {d, o.ff}, o.matrix_type, 0.3f);
      m.add_tensor(p + ff + ".linear1.bias", {o.ff}, GGML_TYPE_F32, 0.1f);
      m.add_tensor(p + ff + ".linear2.weight", {o.ff, d}, o.matrix_type, 0.3f);
      m.add_tensor(p + ff + ".linear2.bias", {d}, GGML_TYPE_F32, 0.1f);
    }
    for (const char* a : {"q", "k", "v", "out"}) {
      m.add_tensor(p + "attn." + a + ".weight", {d, d}, o.matrix_type, 0.4f);
      m.add_tensor(p + "attn." + a + ".bias", {d}, GGML_TYPE_F32, 0.1f);
    }
    m.add_tensor(p + "attn.pos.weight", {d, d}, o.matrix_type, 0.4f);
    // One bias vector of head_dim values per head. The projections above are d by d, so n_heads *
    // head_dim has to equal d_model, as 4 * 8 = 32 does by default.
    m.add_tensor(p + "attn.pos_bias_u", {o.head_dim, o.n_heads}, GGML_TYPE_F32, 0.2f);
    m.add_tensor(p + "attn.pos_bias_v", {o.head_dim, o.n_heads}, GGML_TYPE_F32, 0.2f);
    // The first pointwise convolution doubles the channels because the Conformer's gated unit uses
    // one half to gate the other; pw2 therefore takes d channels again.
    m.add_tensor(p + "conv.pw1.weight", {d, 2 * d}, o.matrix_type, 0.3f);
    m.add_tensor(p + "conv.pw1.bias", {2 * d}, GGML_TYPE_F32, 0.1f);
    // Depthwise: d filters of one input channel each. Its type is an option of its own, apart from
    // matrix_type.
    m.add_tensor(p + "conv.dw.weight", {o.kernel, 1, d}, o.dw_type, 0.5f);
    m.add_tensor(p + "conv.dw.bias", {d}, GGML_TYPE_F32, 0.1f);
    m.add_tensor(p + "conv.bn.weight", {d}, GGML_TYPE_F32, uniform(d, 0.5f, 1.5f, 200 + l));
    m.add_tensor(p + "conv.bn.bias", {d}, GGML_TYPE_F32, 0.2f);
    m.add_tensor(p + "conv.bn.running_mean", {d}, GGML_TYPE_F32, 0.3f);
    // Batch normalisation divides by the root of this variance, so the range stays well above
    // zero.
    m.add_tensor(p + "conv.bn.running_var", {d}, GGML_TYPE_F32, uniform(d, 0.5f, 2.0f, 300 + l));
    m.add_tensor(p + "conv.pw2.weight", {d, d}, o.matrix_type, 0.3f);
    m.add_tensor(p + "conv.pw2.bias", {d}, GGML_TYPE_F32, 0.1f);
  }
}

GgufModel ctc_model(const Options& o, const std::vector<std::string>& pieces) {
  GgufModel m("canary-ctc", o.seed);
  add_encoder(m, o, "canary_ctc", "canary_ctc.n_layers");
  // The extra row is the blank. With 32 pieces the head has 33 rows, the pieces take ids 0 to 31
  // and blank_id is 32, while the vocab_size key stays 32.
  const int64_t V = static_cast<int64_t>(pieces.size()) + 1;
  m.set_u32("canary_ctc.vocab_size", static_cast<uint32_t>(pieces.size()))
      .set_u32("canary_ctc.blank_id", static_cast<uint32_t>(pieces.size()));
  // An empty list leaves the token key out of the file altogether; the head then has the blank row
  // alone.
  if (!pieces.empty()) m.set_str_array("tokenizer.ggml.tokens", pieces);
  m.add_tensor("ctc.weight", {o.d_model, V}, o.matrix_type, 0.6f);
  m.add_tensor("ctc.bias", {V}, GGML_TYPE_F32, 0.1f);
  return m;
}

GgufModel model(const Options& o) {
  GgufModel m("canary", o.seed);
  add_encoder(m, o, "canary", "canary.enc_n_layers");
  m.set_u32("canary.dec_n_layers", o.dec_layers)
      .set_u32("canary.max_dec_ctx", o.max_dec_ctx)
      .set_u32("canary.vocab_size", static_cast<uint32_t>(vocab_of(o).size()))
      .set_str_array("tokenizer.ggml.tokens", vocab_of(o));
  add_decoder(m, o);
  return m;
}

GgufModel scripted(const Options& o, const std::vector<int32_t>& chain, bool end) {
  GgufModel m = model(o);
  // Embedding and head are rebuilt for the 32 pieces of vocab(), so o.vocab_size must not exceed
  // 32 here, or the count that model() stored no longer matches them.
  const int64_t d = o.d_model, V = static_cast<int64_t>(vocab().size());
  // One-hot embeddings and no positions: every layer's attention and
  // feed-forward outputs are zero, so the last row is the normalised
  // embedding of the last token fed, and the head maps token t to its
  // successor with a margin of about 50 logits.
  std::vector<float> emb(static_cast<size_t>(d * V), 0.0f);
  // Token t owns unit t. The width must reach the vocabulary size, as 32 does for 32 pieces, for
  // each token to have a unit.
  for (int64_t t = 0; t < V && t < d; ++t) emb[static_cast<size_t>(t * d + t)] = 1.0f;
  m.add_tensor("decoder.embed.weight", {d, V}, GGML_TYPE_F32, emb);
  m.add_tensor("decoder.pos_enc", {d, o.max_dec_ctx}, GGML_TYPE_F32, zeros(d * o.max_dec_ctx));
  // Unit weight and zero bias leave plain normalisation. At width 32 a one-hot row has mean 1/32
  // and deviation about 0.174, so its hot unit becomes about 5.57 and the rest about -0.18;
  // normalising again changes nothing.
  for (const char* n : {"decoder.embed_ln", "decoder.final_norm"}) {
    m.add_tensor(std::string(n) + ".weight", {d}, GGML_TYPE_F32, std::vector<float>(static_cast<size_t>(d), 1.0f));
    m.add_tensor(std::string(n) + ".bias", {d}, GGML_TYPE_F32, zeros(d));
  }
  for (uint32_t l = 0; l < o.dec_layers; ++l) {
    const std::string p = "decoder.layers." + std::to_string(l) + ".";
    // Zero output projections are enough to silence a block: the random query, key and value
    // weights stay, but nothing of theirs reaches the residual sum.
    for (const char* n : {"sa_out", "ca_out"}) {
      m.add_tensor(p + n + ".weight", {d, d}, GGML_TYPE_F32, zeros(d * d));
      m.add_tensor(p + n + ".bias", {d}, GGML_TYPE_F32, zeros(d));
    }
    m.add_tensor(p + "ff_out.weight", {o.ff, d}, GGML_TYPE_F32, zeros(o.ff * d));
    m.add_tensor(p + "ff_out.bias", {d}, GGML_TYPE_F32, zeros(d));
  }
  std::vector<float> head(static_cast<size_t>(d * V), 0.0f);
  // Clears the column of `from` in all rows before setting its successor, so the last link wins.
  // For the chain 16, 17, 16, 18 the link 16 to 17 is dropped and 16 leads to 18. The weight 10
  // times a hot unit of 5.57 gives a logit near 56.
  auto link = [&](int32_t from, int32_t to) {
    for (int64_t j = 0; j < V; ++j) head[static_cast<size_t>(j * d + from)] = 0.0f;
    head[static_cast<size_t>(to * d + from)] = 10.0f;
  };
  // The chain hangs on kNoDiarize, which has to be the last prompt token for the first link to
  // fire.
  if (!chain.empty()) link(kNoDiarize, chain[0]);
  for (size_t i = 0; i + 1 < chain.size(); ++i) link(chain[i], chain[i + 1]);
  if (!chain.empty() && end) link(chain.back(), kEot);
  // An empty chain with `end` goes from the prompt straight to kEot. Without `end` the head stays
  // zero and all logits are equal.
  if (chain.empty() && end) link(kNoDiarize, kEot);
  m.add_tensor("decoder.head.weight", {d, V}, GGML_TYPE_F32, head);
  m.add_tensor("decoder.head.bias", {V}, GGML_TYPE_F32, zeros(V));
  return m;
}

GgufModel qwen_model(const Options& o, const std::vector<int32_t>& chain) {
  GgufModel m("canary-qwen", o.seed);
  add_encoder(m, o, "canary_qwen", "canary_qwen.enc_n_layers");
  // The highest id is V - 1 = 151676. H * hd = 32 matches D, and the single key/value head serves
  // both query heads.
  const int64_t D = 32, H = 2, KV = 1, hd = 16, F = 48, V = 151677;
  // The encoder's width and head sizes are stored again under enc_ names, beside those add_encoder
  // wrote.
  m.set_u32("canary_qwen.enc_d_model", o.d_model)
      .set_u32("canary_qwen.enc_n_heads", o.n_heads)
      .set_u32("canary_qwen.enc_head_dim", o.head_dim)
      .set_u32("canary_qwen.llm_d_model", D)
      .set_u32("canary_qwen.llm_n_layers", 1)
      .set_u32("canary_qwen.llm_n_heads", H)
      .set_u32("canary_qwen.llm_n_kv_heads", KV)
      .set_u32("canary_qwen.llm_head_dim", hd)
      .set_u32("canary_qwen.llm_ff_dim", F)
      .set_u32("canary_qwen.llm_vocab_size", V)
      .set_f32("canary_qwen.llm_rope_theta", 10000.0f);
  std::vector<std::string> toks;
  toks.reserve(static_cast<size_t>(V));
  // Tokens 0 to 255 stand for single bytes with the id equal to the byte value. byte_encoder turns
  // each into a printable character, as GPT-2 style vocabularies do.
  for (int b = 0; b < 256; ++b) {
    std::string s;
    orvikasr::core_bpe::append_utf8(s, static_cast<uint32_t>(orvikasr::core_bpe::byte_encoder()[b]));
    toks.push_back(s);
  }
  // Distinct texts keep the fillers from colliding in a text-to-id map, and starting at 256 keeps
  // index and id equal.
  for (int64_t i = 256; i < V; ++i) toks.push_back("[" + std::to_string(i) + "]");
  const std::string sp = "\xC4\xA0";  // the byte-level form of a space
  // Named tokens overwrite fillers after the list is complete, so no id moves.
  toks[kQwenHello] = sp + "hello";
  toks[kQwenWorld] = sp + "world";
  toks[kQwenStop] = ".";
  toks[kQwenTranscription] = "Transcription";
  toks[kQwenColon] = ":";
  std::string lng;  // "é" forty times, in the byte-level form of its two bytes
  for (int i = 0; i < 40; ++i) {
    for (int b : {0xC3, 0xA9}) {
      orvikasr::core_bpe::append_utf8(lng, static_cast<uint32_t>(orvikasr::core_bpe::byte_encoder()[b]));
    }
  }
  toks[kQwenLong] = lng;
  m.set_str_array("tokenizer.ggml.tokens", toks);
  m.add_tensor("proj.weight", {o.d_model, D}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("proj.bias", {D}, GGML_TYPE_F32, 0.1f);
  // The character constant is 10, which is also the id of that byte's token.
  std::vector<int32_t> seq = {'\n'};  // the byte token of the prompt's last line feed
  seq.insert(seq.end(), chain.begin(), chain.end());
  // Embedding and head must come from one plan, since the head looks for the codes the embedding
  // assigns.
  const auto plan = orvikasr_testkit::SuccessorChain::plan(static_cast<int32_t>(V), seq, 0);
  // Half precision keeps this at 151677 * 32 * 2 bytes, about 9.7 MB, instead of twice that.
  m.add_tensor("token_embd.weight", {D, V}, GGML_TYPE_F16, plan.embedding(static_cast<int32_t>(D)));
  m.add_tensor("output.weight", {D, V}, GGML_TYPE_F16, plan.head(static_cast<int32_t>(D)));
  m.add_tensor("output_norm.weight", {D}, GGML_TYPE_F32, std::vector<float>(static_cast<size_t>(D), 1.0f));
  const std::string p = "blk.0.";
  m.add_tensor(p + "attn_norm.weight", {D}, GGML_TYPE_F32, std::vector<float>(static_cast<size_t>(D), 1.0f));
  m.add_tensor(p + "ffn_norm.weight", {D}, GGML_TYPE_F32, std::vector<float>(static_cast<size_t>(D), 1.0f));
  m.add_tensor(p + "attn_q.weight", {D, H * hd}, GGML_TYPE_F32, 0.3f);
  m.add_tensor(p + "attn_k.weight", {D, KV * hd}, GGML_TYPE_F32, 0.3f);
  m.add_tensor(p + "attn_v.weight", {D, KV * hd}, GGML_TYPE_F32, 0.3f);
  // Such a small scale here and in ffn_down keeps the block's additions too weak to disturb the
  // planned embeddings.
  m.add_tensor(p + "attn_output.weight", {H * hd, D}, GGML_TYPE_F32, 1e-4f);
  m.add_tensor(p + "attn_q_norm.weight", {hd}, GGML_TYPE_F32, std::vector<float>(static_cast<size_t>(hd), 1.0f));
  m.add_tensor(p + "attn_k_norm.weight", {hd}, GGML_TYPE_F32, std::vector<float>(static_cast<size_t>(hd), 1.0f));
  m.add_tensor(p + "ffn_gate.weight", {D, F}, GGML_TYPE_F32, 0.3f);
  m.add_tensor(p + "ffn_up.weight", {D, F}, GGML_TYPE_F32, 0.3f);
  m.add_tensor(p + "ffn_down.weight", {F, D}, GGML_TYPE_F32, 1e-4f);
  return m;
}

// Returns null when writing or loading fails. The caller owns the context and has to free it.
canary_qwen_context* open_qwen(const GgufModel& m, const std::filesystem::path& file) {
  if (!m.write(file)) return nullptr;
  canary_qwen_context_params p = canary_qwen_context_default_params();
  p.use_gpu = false;
  p.n_threads = 2;
  return canary_qwen_init_from_file(file.string().c_str(), p);
}

canary_context* open(const GgufModel& m, const std::filesystem::path& file, int32_t verbosity, int32_t threads) {
  if (!m.write(file)) return nullptr;
  canary_context_params p = canary_context_default_params();
  p.use_gpu = false;
  p.n_threads = threads;
  p.verbosity = verbosity;
  return canary_init_from_file(file.string().c_str(), p);
}

// The thread count is the one setting that departs from the defaults here.
canary_ctc_context* open_ctc(const GgufModel& m, const std::filesystem::path& file, int32_t threads) {
  if (!m.write(file)) return nullptr;
  canary_ctc_context_params p = canary_ctc_context_default_params();
  p.n_threads = threads;
  return canary_ctc_init_from_file(file.string().c_str(), p);
}

std::vector<float> noise(size_t n, uint32_t seed, float amp) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  float prev = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    // Smoothing white noise with its own past favours low frequencies. The sine added below turns
    // 0.05 radians per sample, about 127 Hz at 16 kHz.
    prev = 0.7f * prev + 0.3f * d(rng);
    v[i] = amp * (prev + 0.5f * std::sin(static_cast<float>(i) * 0.05f));
  }
  return v;
}

}  // namespace canary_test
