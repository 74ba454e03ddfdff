// Every recogniser from audio to tokens through the session, on files whose
// every weight is random (the decoder included, nothing zeroed or planted),
// against a numpy pass of the whole recogniser written beside this test
// (reference_recognisers.py): front end, encoder, adapter, the decoder loop
// under the family's own search rule, and the text.
//
// The texts must agree wherever the reference's decisions have room: every
// choice it made (a winning logit over its runner-up, a kept beam score over
// the first one dropped) leads by more than 1e-3 of the largest logit met,
// while single-precision rounding through these few narrow layers moves a
// logit by about 1e-5 of that. A case whose seed decides closer than that
// fails its precondition rather than passing by luck. Where a family reports
// token probabilities they are held to the reference's within the bound the
// case states; where it reports none but exports its audio stage, the audio
// embeddings its decoder reads are held to the reference's instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/text/bpe.h"
#include "engine/kit/block_writers.hpp"
#include "engine/kit/family_files.hpp"
#include "engine/kit/gguf_model.hpp"
#include "families/ark_asr/ark_asr.h"
#include "families/granite_nle/granite_nle.h"
#include "families/higgs_stt/higgs_stt.h"
#include "families/hojo_asr/hojo_asr.h"
#include "families/lfm2_audio/lfm2_audio_impl.h"
#include "families/mini_omni2/mini_omni2.h"
#include "families/moss_audio/moss_audio.h"
#include "families/moss_diarize/moss_diarize.h"
#include "families/moss_transcribe/moss_transcribe.h"
#include "families/omniasr/omniasr.h"
#include "families/whisper/whisper_impl.h"
#include "families/xasr/xasr_impl.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"
#include "w2v_model.hpp"
#include "whisper_file.hpp"

namespace fidelity_refs {
namespace {

namespace fs = std::filesystem;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;
namespace kit = orvikasr_testkit;

using orvikasr_testkit::numpy_present;

// Uniform draws from the writer's own generator, so the values a tensor gets
// do not depend on how many tensors came before it in another family.
class Draw {
 public:
  explicit Draw(uint32_t seed) : rng_(seed) {}
  std::vector<float> operator()(size_t n, float lo, float hi) {
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng_);
    return v;
  }

 private:
  std::mt19937 rng_;
};

// Random weights that keep activations near unit size: a matrix of `in`
// inputs draws from +-sqrt(3 / in), norm weights from 0.8 .. 1.2.
struct Writer {
  GgufModel& m;
  Draw draw;
  void mat(const std::string& name, int64_t in, int64_t out, ggml_type type = GGML_TYPE_F32) {
    const float s = std::sqrt(3.0f / static_cast<float>(in));
    m.add_tensor(name, {in, out}, type, draw(static_cast<size_t>(in * out), -s, s));
  }
  void tensor(const std::string& name, std::vector<int64_t> shape, float lo, float hi) {
    size_t n = 1;
    for (int64_t d : shape) n *= static_cast<size_t>(d);
    m.add_tensor(name, std::move(shape), GGML_TYPE_F32, draw(n, lo, hi));
  }
  void vec(const std::string& name, int64_t n, float lo = -0.2f, float hi = 0.2f) { tensor(name, {n}, lo, hi); }
  // "<p>.weight" and "<p>.bias"
  void norm(const std::string& p, int64_t n) {
    vec(p + ".weight", n, 0.8f, 1.2f);
    vec(p + ".bias", n);
  }
  // The kit's block writers, drawing through this writer: matrices as mat,
  // biases and gains as vec.
  orvikasr_testkit::BlockSink sink() {
    return {[this](const std::string& name, int64_t in, int64_t out) { mat(name, in, out); },
            [this](const std::string& name, int64_t n) { vec(name, n); },
            [this](const std::string& name, int64_t n) { vec(name, n, 0.8f, 1.2f); }};
  }
};

// --- FireRed ASR -------------------------------------------------------------

GgufModel random_firered(uint32_t seed) {
  constexpr int64_t D = 16, heads = 2, inner = 32, V = 300, kernel = 5, pe_maxlen = 64;
  GgufModel m("firered-asr", seed);
  Writer w{m, Draw(seed)};
  m.set_u32("firered.d_model", D).set_u32("firered.n_head", heads).set_u32("firered.d_inner", inner);
  m.set_u32("firered.n_layers_enc", 2).set_u32("firered.n_layers_dec", 2).set_u32("firered.idim", 80);
  m.set_u32("firered.odim", V).set_u32("firered.kernel_size", kernel).set_u32("firered.pe_maxlen", pe_maxlen);
  m.set_u32("firered.sos_id", 3).set_u32("firered.eos_id", 4).set_u32("firered.blank_id", 0);
  m.set_u32("firered.pad_id", 2);
  std::vector<std::string> pieces;
  for (int64_t i = 0; i < V; ++i) pieces.push_back((i % 3 == 0 ? "\xE2\x96\x81" : "") + std::string("t") + std::to_string(i));
  m.set_str_array("tokenizer.ggml.tokens", pieces);
  // The filterbank of this audio sits near 10 .. 16.
  w.vec("cmvn.mean", 80, 11.0f, 14.0f);
  w.vec("cmvn.std", 80, 2.0f, 4.0f);
  w.tensor("enc.preproc.conv.0.weight", {3, 3, 1, 32}, -0.5f, 0.5f);
  w.vec("enc.preproc.conv.0.bias", 32);
  w.tensor("enc.preproc.conv.2.weight", {3, 3, 32, 32}, -0.1f, 0.1f);
  w.vec("enc.preproc.conv.2.bias", 32);
  w.mat("enc.preproc.out.weight", 608, D);
  w.vec("enc.preproc.out.bias", D);
  w.tensor("enc.pe.pe", {D, 2 * pe_maxlen - 1}, -1.0f, 1.0f);
  for (int l = 0; l < 2; ++l) {
    const std::string e = "enc." + std::to_string(l) + ".";
    for (const char* f : {"ffn1", "ffn2"}) {
      w.norm(e + f + ".net.0", D);
      w.mat(e + f + ".net.1.weight", D, inner);
      w.vec(e + f + ".net.1.bias", inner);
      w.mat(e + f + ".net.4.weight", inner, D);
      w.vec(e + f + ".net.4.bias", D);
    }
    for (const char* n : {"ln_q", "ln_k", "ln_v"}) w.norm(e + "mhsa." + n, D);
    for (const char* n : {"w_qs", "w_ks", "w_vs", "fc", "lin_pos"}) w.mat(e + "mhsa." + n + ".weight", D, D);
    w.vec(e + "mhsa.pos_bias_u", D, -0.5f, 0.5f);
    w.vec(e + "mhsa.pos_bias_v", D, -0.5f, 0.5f);
    w.norm(e + "conv.pre_ln", D);
    w.mat(e + "conv.pw1.weight", D, 2 * D);
    w.tensor(e + "conv.dw.weight", {kernel, D}, -0.6f, 0.6f);
    w.norm(e + "conv.bn", D);
    w.mat(e + "conv.pw2.weight", D, D);
    w.norm(e + "ln", D);
  }
  w.tensor("dec.emb.weight", {D, V}, -0.5f, 0.5f);
  w.tensor("dec.pe.pe", {D, 2 * pe_maxlen}, -0.5f, 0.5f);
  w.norm("dec.norm_out", D);
  // Wider output rows spread the logits, so the search has room to decide.
  w.tensor("dec.prj.weight", {D, V}, -1.0f, 1.0f);
  for (int l = 0; l < 2; ++l) {
    const std::string e = "dec." + std::to_string(l) + ".";
    for (const char* n : {"sattn_norm", "xattn_norm", "mlp_norm"}) w.norm(e + n, D);
    for (const char* a : {"sattn", "xattn"}) {
      for (const char* n : {"w_qs", "w_vs", "fc"}) {
        w.mat(e + a + "." + n + ".weight", D, D);
        w.vec(e + a + "." + n + ".bias", D);
      }
      w.mat(e + a + ".w_ks.weight", D, D);
    }
    w.mat(e + "mlp.w_1.weight", D, inner);
    w.vec(e + "mlp.w_1.bias", inner);
    w.mat(e + "mlp.w_2.weight", inner, D);
    w.vec(e + "mlp.w_2.bias", D);
  }
  w.mat("ctc.weight", D, V);
  w.vec("ctc.bias", V);
  return m;
}

// --- Voxtral -------------------------------------------------------------------

// The tekken byte blob: per record a 16-bit little-endian length and the bytes.
std::vector<float> tekken_blob(const std::vector<std::string>& records) {
  std::vector<float> blob;
  for (const std::string& r : records) {
    blob.push_back(static_cast<float>(r.size() & 0xff));
    blob.push_back(static_cast<float>(r.size() >> 8));
    for (unsigned char ch : r) blob.push_back(static_cast<float>(ch));
  }
  return blob;
}

// A Whisper-style front end's window (periodic Hann) and a random
// non-negative filterbank, frequency-major (201 bins x n_mels).
void whisper_style_mel_tensors(Writer& w, const std::string& prefix, int64_t n_mels) {
  std::vector<float> window(400);
  for (size_t i = 0; i < window.size(); ++i) {
    window[i] = 0.5f - 0.5f * std::cos(2.0f * static_cast<float>(M_PI) * static_cast<float>(i) / 400.0f);
  }
  w.m.add_tensor(prefix + "mel_window", {400}, GGML_TYPE_F32, window);
  w.tensor(prefix + "mel_filters", {n_mels, 201}, 0.0f, 0.05f);
}

GgufModel random_voxtral(uint32_t seed) {
  constexpr int64_t n_mels = 128, Da = 16, Ha = 2, Fa = 32, Dl = 32, Hl = 4, KVl = 2, hd = 8, Fl = 64;
  constexpr int64_t n_specials = 16;
  GgufModel m("voxtral", seed);
  Writer w{m, Draw(seed)};
  std::vector<std::string> specials = {"<unk>", "<s>", "</s>", "[INST]", "[/INST]", "[BEGIN_AUDIO]", "[TRANSCRIBE]"};
  while (specials.size() < n_specials) specials.push_back("<SPECIAL_" + std::to_string(specials.size()) + ">");
  std::vector<std::string> records;
  for (char ch = 'a'; ch <= 'z'; ++ch) records.emplace_back(1, ch);
  for (const char* r : {":", " ", "la", "ng", "lang", "en", " ka", " lo", " mi", " nu", " pe", " ra", " so", " ti",
                        " vu", " ze", "ba", "da", "fe", "gi", "âho", "ju", " ki", ".", ",", " ä½ "}) {
    records.emplace_back(r);
  }
  const int64_t V = n_specials + static_cast<int64_t>(records.size());
  m.set_u32("voxtral.n_mels", n_mels).set_u32("voxtral.audio.n_layers", 2).set_u32("voxtral.audio.d_model", Da);
  m.set_u32("voxtral.audio.n_heads", Ha).set_u32("voxtral.audio.head_dim", Da / Ha).set_u32("voxtral.audio.ff_dim", Fa);
  m.set_u32("voxtral.proj.in_dim", 4 * Da).set_u32("voxtral.proj.out_dim", Dl);
  m.set_u32("voxtral.llm.n_layers", 2).set_u32("voxtral.llm.d_model", Dl).set_u32("voxtral.llm.n_heads", Hl);
  m.set_u32("voxtral.llm.n_kv_heads", KVl).set_u32("voxtral.llm.head_dim", hd).set_u32("voxtral.llm.ff_dim", Fl);
  m.set_f32("voxtral.llm.rope_theta", 10000.0f).set_f32("voxtral.llm.rms_norm_eps", 1e-5f);
  m.set_u32("voxtral.llm.vocab_size", V).set_u32("voxtral.llm.max_pos", 4096);
  m.set_str_array("tokenizer.tekken.specials", specials).set_u32("tokenizer.tekken.n_specials", n_specials);
  m.set_u32("tokenizer.tekken.n_vocab", static_cast<uint32_t>(records.size()));
  const std::vector<float> blob = tekken_blob(records);
  m.add_tensor("tokenizer.tekken.vocab_tensor", {static_cast<int64_t>(blob.size())}, GGML_TYPE_F32, blob);
  whisper_style_mel_tensors(w, "audio.", n_mels);
  w.tensor("audio.conv.1.weight", {3, n_mels, Da}, -0.1f, 0.1f);
  w.vec("audio.conv.1.bias", Da);
  w.tensor("audio.conv.2.weight", {3, Da, Da}, -0.25f, 0.25f);
  w.vec("audio.conv.2.bias", Da);
  w.tensor("audio.embed_positions", {Da, 1500}, -0.5f, 0.5f);
  kit::encoder_layers(w.sink(), "audio.blk.", 2, {}, Da, Fa);
  w.norm("audio.ln_post", Da);
  w.mat("proj1.weight", 4 * Da, Dl);
  w.mat("proj2.weight", Dl, Dl);
  w.tensor("token_embd.weight", {Dl, V}, -1.0f, 1.0f);
  kit::gated_decoder_layers(w.sink(), "blk.", 2, kit::llama_layer_names(), {Dl, Hl, KVl, hd, Fl});
  w.vec("output_norm.weight", Dl, 0.8f, 1.2f);
  // The end token's row is drawn wider than the others, so that decoding
  // ends well before its 512-token limit.
  std::vector<float> out = w.draw(static_cast<size_t>(Dl * V), -0.6f, 0.6f);
  for (int64_t i = 0; i < Dl; ++i) out[static_cast<size_t>(2 * Dl + i)] *= 3.0f;
  m.add_tensor("output.weight", {Dl, V}, GGML_TYPE_F32, out);
  return m;
}

// --- Voxtral streaming -------------------------------------------------------

GgufModel random_voxtral4b(uint32_t seed) {
  constexpr int64_t n_mels = 128, Da = 16, Ha = 2, Fa = 32, Dl = 32, Hl = 4, KVl = 2, hd = 8, Fl = 64, ada = 8;
  constexpr int64_t n_specials = 1000;  // ids below it never give text
  GgufModel m("voxtral4b", seed);
  Writer w{m, Draw(seed)};
  std::vector<std::string> specials = {"<unk>", "<s>", "</s>"};
  std::vector<std::string> records;
  for (char ch = 'a'; ch <= 'z'; ++ch) records.emplace_back(1, ch);
  for (const char* r : {" ka", " lo", " mi", "\xE2\x96\x81nu", " pe", ",", ".", " \xE4\xBD\xA0", "ng", " so"}) {
    records.emplace_back(r);
  }
  const int64_t V = n_specials + static_cast<int64_t>(records.size());
  const std::string A = "voxtral4b.audio.", L = "voxtral4b.llm.";
  m.set_u32(A + "n_layers", 2).set_u32(A + "d_model", Da).set_u32(A + "n_heads", Ha).set_u32(A + "head_dim", Da / Ha);
  m.set_u32(A + "ff_dim", Fa).set_f32(A + "rope_theta", 10000.0f).set_u32(A + "sliding_window", 750);
  m.set_u32("voxtral4b.proj.in_dim", 4 * Da).set_u32("voxtral4b.proj.out_dim", Dl);
  m.set_u32(L + "n_layers", 2).set_u32(L + "d_model", Dl).set_u32(L + "n_heads", Hl).set_u32(L + "n_kv_heads", KVl);
  m.set_u32(L + "head_dim", hd).set_u32(L + "ff_dim", Fl).set_f32(L + "rope_theta", 100000.0f);
  m.set_f32(L + "rms_norm_eps", 1e-5f).set_u32(L + "vocab_size", V).set_u32(L + "sliding_window", 8192);
  m.set_u32(L + "ada_norm_dim", ada);
  m.set_str_array("tokenizer.tekken.specials", specials).set_u32("tokenizer.tekken.n_specials", n_specials);
  m.set_u32("tokenizer.tekken.n_vocab", static_cast<uint32_t>(records.size()));
  const std::vector<float> blob = tekken_blob(records);
  m.add_tensor("tokenizer.tekken.vocab_tensor", {static_cast<int64_t>(blob.size())}, GGML_TYPE_F32, blob);
  whisper_style_mel_tensors(w, "audio.", n_mels);
  w.tensor("audio.conv.1.weight", {3, n_mels, Da}, -0.1f, 0.1f);
  w.vec("audio.conv.1.bias", Da);
  w.tensor("audio.conv.2.weight", {3, Da, Da}, -0.25f, 0.25f);
  w.vec("audio.conv.2.bias", Da);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "audio.blk." + std::to_string(l) + ".";
    w.vec(p + "attn_norm.weight", Da, 0.8f, 1.2f);
    w.mat(p + "attn_q.weight", Da, Da);
    w.vec(p + "attn_q.bias", Da);
    w.mat(p + "attn_k.weight", Da, Da);
    w.mat(p + "attn_v.weight", Da, Da);
    w.vec(p + "attn_v.bias", Da);
    w.mat(p + "attn_out.weight", Da, Da);
    w.vec(p + "attn_out.bias", Da);
    w.vec(p + "ffn_norm.weight", Da, 0.8f, 1.2f);
    w.mat(p + "ffn_gate.weight", Da, Fa);
    w.mat(p + "ffn_up.weight", Da, Fa);
    w.mat(p + "ffn_down.weight", Fa, Da);
    w.vec(p + "ffn_down.bias", Da);
  }
  w.vec("audio.ln_post.weight", Da, 0.8f, 1.2f);
  w.mat("proj1.weight", 4 * Da, Dl);
  w.mat("proj2.weight", Dl, Dl);
  // The embedding is the output projection too. The rows of the unused
  // special ids are drawn narrow, so the decoder mostly picks pieces with text.
  std::vector<float> emb = w.draw(static_cast<size_t>(Dl * V), -1.0f, 1.0f);
  for (int64_t id = 3; id < n_specials; ++id) {
    if (id == 32) continue;
    for (int64_t i = 0; i < Dl; ++i) emb[static_cast<size_t>(id * Dl + i)] *= 0.05f;
  }
  m.add_tensor("token_embd.weight", {Dl, V}, GGML_TYPE_F32, emb);
  w.vec("output_norm.weight", Dl, 0.8f, 1.2f);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "blk." + std::to_string(l) + ".";
    w.vec(p + "attn_norm.weight", Dl, 0.8f, 1.2f);
    w.mat(p + "attn_q.weight", Dl, Hl * hd);
    w.mat(p + "attn_k.weight", Dl, KVl * hd);
    w.mat(p + "attn_v.weight", Dl, KVl * hd);
    w.mat(p + "attn_output.weight", Hl * hd, Dl);
    w.vec(p + "ffn_norm.weight", Dl, 0.8f, 1.2f);
    w.mat(p + "ffn_gate.weight", Dl, Fl);
    w.mat(p + "ffn_up.weight", Dl, Fl);
    w.mat(p + "ffn_down.weight", Fl, Dl);
    w.mat(p + "ada_norm_down.weight", Dl, ada);
    w.mat(p + "ada_norm_up.weight", ada, Dl);
  }
  return m;
}

// --- Higgs STT -----------------------------------------------------------------

// A byte-level vocabulary (GPT-2 byte form: "\xC4\xA0" is a space, "\xC4\x8A" a
// line feed) with a few merges, and the chat template's control tokens.
struct ByteVocab {
  std::vector<std::string> tokens;
  std::vector<std::string> merges;
  int32_t id(const std::string& t) const {
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (tokens[i] == t) return static_cast<int32_t>(i);
    }
    return -1;
  }
};

ByteVocab chat_vocab() {
  ByteVocab v;
  for (char ch = 'a'; ch <= 'z'; ++ch) v.tokens.emplace_back(1, ch);
  for (char ch = 'A'; ch <= 'Z'; ++ch) v.tokens.emplace_back(1, ch);
  for (const char* t : {".", "\xC4\xA0", "\xC4\x8A", ","}) v.tokens.emplace_back(t);
  v.merges = {"u s", "e r", "us er", "\xC4\xA0 t", "\xC4\xA0t h", "\xC4\xA0th e", "a s", "s i", "\xC4\xA0 w", "o r"};
  for (const std::string& m : v.merges) {
    const size_t sp = m.find(' ');
    v.tokens.push_back(m.substr(0, sp) + m.substr(sp + 1));
  }
  for (const char* t : {"<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>",
                        "<|endoftext|>"}) {
    v.tokens.emplace_back(t);
  }
  return v;
}

// The two-layer Qwen3 decoder of the chat recognisers: embeddings, the
// output rows and the layers with their query and key norms.
void qwen3_chat_decoder(Writer& w, const ByteVocab& vocab, int64_t Dl, int64_t Hl, int64_t KVl, int64_t hd,
                        int64_t Fl) {
  GgufModel& m = w.m;
  const int64_t V = static_cast<int64_t>(vocab.tokens.size());
  w.tensor("token_embd.weight", {Dl, V}, -1.0f, 1.0f);
  w.vec("output_norm.weight", Dl, 0.8f, 1.2f);
  // The end-of-turn row is drawn wider, so that decoding ends early.
  std::vector<float> out = w.draw(static_cast<size_t>(Dl * V), -0.6f, 0.6f);
  for (int64_t i = 0; i < Dl; ++i) out[static_cast<size_t>(vocab.id("<|im_end|>") * Dl + i)] *= 2.0f;
  m.add_tensor("output.weight", {Dl, V}, GGML_TYPE_F32, out);
  kit::gated_decoder_layers(w.sink(), "blk.", 2, kit::llama_layer_names(true), {Dl, Hl, KVl, hd, Fl});
}

GgufModel random_higgs(uint32_t seed) {
  constexpr int64_t n_mels = 16, Da = 16, Ha = 2, Fa = 32, hidden = 24, Dl = 32, Hl = 4, KVl = 2, hd = 8, Fl = 64;
  const ByteVocab vocab = chat_vocab();
  const int64_t V = static_cast<int64_t>(vocab.tokens.size());
  GgufModel m("higgs-stt", seed);
  Writer w{m, Draw(seed)};
  m.set_u32("higgs.n_mels", n_mels).set_u32("higgs.audio.n_layers", 2).set_u32("higgs.audio.d_model", Da);
  m.set_u32("higgs.audio.n_heads", Ha).set_u32("higgs.audio.head_dim", Da / Ha).set_u32("higgs.audio.ff_dim", Fa);
  m.set_u32("higgs.proj.in_dim", Da).set_u32("higgs.proj.hidden_dim", hidden).set_u32("higgs.proj.out_dim", Dl);
  m.set_u32("higgs.llm.n_layers", 2).set_u32("higgs.llm.d_model", Dl).set_u32("higgs.llm.n_heads", Hl);
  m.set_u32("higgs.llm.n_kv_heads", KVl).set_u32("higgs.llm.head_dim", hd).set_u32("higgs.llm.ff_dim", Fl);
  m.set_f32("higgs.llm.rope_theta", 10000.0f).set_f32("higgs.llm.rms_norm_eps", 1e-6f);
  m.set_u32("higgs.llm.vocab_size", V).set_u32("higgs.llm.max_pos", 4096);
  m.set_u32("higgs.audio_bos_token_id", vocab.id("<|audio_start|>"));
  m.set_u32("higgs.audio_eos_token_id", vocab.id("<|audio_end|>"));
  m.set_u32("higgs.audio_in_token_id", vocab.id("<|audio_pad|>"));
  m.set_u32("higgs.im_start_token_id", vocab.id("<|im_start|>")).set_u32("higgs.im_end_token_id", vocab.id("<|im_end|>"));
  m.set_u32("higgs.eos_token_id", vocab.id("<|im_end|>")).set_u32("higgs.pad_token_id", vocab.id("<|endoftext|>"));
  m.set_str_array("tokenizer.ggml.tokens", vocab.tokens).set_str_array("tokenizer.ggml.merges", vocab.merges);
  std::vector<float> window(400);
  for (size_t i = 0; i < window.size(); ++i) {
    window[i] = 0.5f - 0.5f * std::cos(2.0f * static_cast<float>(M_PI) * static_cast<float>(i) / 400.0f);
  }
  m.add_tensor("audio.mel_window", {400}, GGML_TYPE_F32, window);
  w.tensor("audio.mel_filters", {n_mels, 201}, 0.0f, 0.05f);
  w.tensor("audio.conv.1.weight", {3, n_mels, Da}, -0.25f, 0.25f);
  w.vec("audio.conv.1.bias", Da);
  w.tensor("audio.conv.2.weight", {3, Da, Da}, -0.25f, 0.25f);
  w.vec("audio.conv.2.bias", Da);
  w.tensor("audio.embed_positions", {Da, 200}, -0.5f, 0.5f);  // a 4 s chunk's 200 frames
  kit::encoder_layers(w.sink(), "audio.blk.", 2, {}, Da, Fa);
  w.norm("audio.ln_post", Da);
  w.tensor("proj.temporal.weight", {3, 1, Da}, -0.6f, 0.6f);
  w.vec("proj.temporal.bias", Da);
  w.mat("proj.linear1.weight", Da, hidden);
  w.vec("proj.linear1.bias", hidden);
  w.mat("proj.linear2.weight", hidden, Dl);
  w.vec("proj.linear2.bias", Dl);
  qwen3_chat_decoder(w, vocab, Dl, Hl, KVl, hd, Fl);
  return m;
}

// --- Ark ASR -------------------------------------------------------------------

GgufModel random_ark(uint32_t seed) {
  constexpr int64_t n_mels = 16, Da = 16, Ha = 2, Fa = 32, Dl = 32, Hl = 4, KVl = 2, hd = 8, Fl = 64, merge = 4;
  ByteVocab vocab = chat_vocab();
  for (const char* t : {"<|user|>", "<|begin_of_audio|>", "<|end_of_audio|>", "<|assistant|>", "<|audio|>"}) {
    vocab.tokens.emplace_back(t);
  }
  const int64_t V = static_cast<int64_t>(vocab.tokens.size());
  GgufModel m("arkasr", seed);
  Writer w{m, Draw(seed)};
  const std::string E = "arkasr.whisper.", L = "arkasr.llm.";
  m.set_u32(L + "hidden_size", Dl).set_u32(L + "num_layers", 2).set_u32(L + "num_heads", Hl);
  m.set_u32(L + "num_kv_heads", KVl).set_u32(L + "head_dim", hd).set_u32(L + "intermediate_size", Fl);
  m.set_u32(L + "vocab_size", V).set_u32(L + "max_position_embeddings", 4096).set_f32(L + "rope_theta", 10000.0f);
  m.set_f32(L + "rms_norm_eps", 1e-6f);
  m.set_u32(E + "d_model", Da).set_u32(E + "num_layers", 2).set_u32(E + "num_heads", Ha).set_u32(E + "head_dim", Da / Ha);
  m.set_u32(E + "ffn_dim", Fa).set_u32(E + "num_mel_bins", n_mels).set_u32(E + "rot_dim", 4);
  m.set_f32(E + "rope_theta", 10000.0f).set_f32(E + "ln_eps", 1e-5f).set_u32("arkasr.adapter.merge_factor", merge);
  m.set_u32("arkasr.audio_token_id", vocab.id("<|audio|>")).set_u32("arkasr.eos_token_id", vocab.id("<|im_end|>"));
  m.set_str_array("tokenizer.ggml.tokens", vocab.tokens).set_str_array("tokenizer.ggml.merges", vocab.merges);
  std::vector<float> window(400);
  for (size_t i = 0; i < window.size(); ++i) {
    window[i] = 0.5f - 0.5f * std::cos(2.0f * static_cast<float>(M_PI) * static_cast<float>(i) / 400.0f);
  }
  m.add_tensor("enc.mel_window", {400}, GGML_TYPE_F32, window);
  w.tensor("enc.mel_filters", {n_mels, 201}, 0.0f, 0.05f);
  w.tensor("enc.conv1.weight", {3, n_mels, Da}, -0.25f, 0.25f);
  w.vec("enc.conv1.bias", Da);
  w.tensor("enc.conv2.weight", {3, Da, Da}, -0.25f, 0.25f);
  w.vec("enc.conv2.bias", Da);
  {
    kit::EncoderLayerNames names;
    names.attn_norm = "attn_ln";
    names.q = "attn.q";
    names.k = "attn.k";
    names.v = "attn.v";
    names.o = "attn.o";
    names.ffn_norm = "ffn_ln";
    names.up = "fc1";
    names.down = "fc2";
    kit::encoder_layers(w.sink(), "enc.blk.", 2, names, Da, Fa);
  }
  w.norm("adapter.ln", Da);
  w.mat("adapter.fc1.weight", merge * Da, Dl);
  w.vec("adapter.fc1.bias", Dl);
  w.mat("adapter.fc2.weight", Dl, Dl);
  w.vec("adapter.fc2.bias", Dl);
  // The embedding is the output projection too; the end token's row is
  // drawn wider, so that the answer ends well before its limit.
  std::vector<float> emb = w.draw(static_cast<size_t>(Dl * V), -1.0f, 1.0f);
  for (int64_t i = 0; i < Dl; ++i) emb[static_cast<size_t>(vocab.id("<|im_end|>") * Dl + i)] *= 3.0f;
  m.add_tensor("dec.embed.weight", {Dl, V}, GGML_TYPE_F32, emb);
  w.vec("dec.norm.weight", Dl, 0.8f, 1.2f);
  {
    kit::GatedLayerNames names = kit::dotted_layer_names();
    names.qkv_bias = true;
    kit::gated_decoder_layers(w.sink(), "dec.blk.", 2, names, {Dl, Hl, KVl, hd, Fl});
  }
  return m;
}

// --- Canary-Qwen ---------------------------------------------------------------

// The prompt's control tokens sit at the fixed ids the family uses, so the
// tables span them. Only the first kCanaryQwenPieces ids are pieces of text;
// the output rows of the filler ids between them and the control tokens are
// drawn narrow, so the greedy rule chooses among the pieces and the two
// stop tokens.
constexpr int64_t kCanaryQwenTable = 151677, kCanaryQwenPieces = 300;

// A FastConformer's front end and encoder: a periodic Hann window, a random
// filterbank, the striding subsampler (16 mel bins leave 2 after three
// halvings) and two conformer layers with a batch norm the loader folds into
// the depthwise convolution. A causal encoder pads its subsampler 2 before
// and 1 after (16 bins leave 3) and normalises after its depthwise
// convolution with a layer norm in place of the batch norm.
void fastconformer_tensors(Writer& w, int64_t n_mels, int64_t n_fft, int64_t win, int64_t C, int64_t d, int64_t K,
                           int64_t Fe, bool causal = false) {
  GgufModel& m = w.m;
  std::vector<float> window(static_cast<size_t>(win));
  for (size_t i = 0; i < window.size(); ++i) {
    window[i] = 0.5f - 0.5f * std::cos(2.0f * static_cast<float>(M_PI) * static_cast<float>(i) / static_cast<float>(win));
  }
  m.add_tensor("preprocessor.window", {win}, GGML_TYPE_F32, window);
  w.tensor("preprocessor.fb", {n_fft / 2 + 1, n_mels}, 0.0f, 0.05f);
  const std::string e = "encoder.pre.";
  w.tensor(e + "conv.0.weight", {3, 3, 1, C}, -0.5f, 0.5f);
  w.vec(e + "conv.0.bias", C);
  for (const char* dw : {"conv.2", "conv.5"}) {
    w.tensor(e + dw + ".weight", {3, 3, 1, C}, -0.5f, 0.5f);
    w.vec(e + dw + ".bias", C);
  }
  for (const char* pw : {"conv.3", "conv.6"}) {
    w.tensor(e + pw + ".weight", {1, 1, C, C}, -0.6f, 0.6f);
    w.vec(e + pw + ".bias", C);
  }
  int64_t width = n_mels;
  for (int i = 0; i < 3; ++i) width = causal ? width / 2 + 1 : (width - 1) / 2 + 1;
  w.mat(e + "out.weight", C * width, d);
  w.vec(e + "out.bias", d);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "encoder.layers." + std::to_string(l) + ".";
    for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) w.norm(p + n, d);
    for (const char* f : {"ff1", "ff2"}) {
      w.mat(p + f + ".linear1.weight", d, Fe);
      w.vec(p + f + ".linear1.bias", Fe);
      w.mat(p + f + ".linear2.weight", Fe, d);
      w.vec(p + f + ".linear2.bias", d);
    }
    for (const char* a : {"q", "k", "v", "out"}) {
      w.mat(p + "attn." + a + ".weight", d, d);
      w.vec(p + "attn." + a + ".bias", d);
    }
    w.mat(p + "attn.pos.weight", d, d);
    w.vec(p + "attn.pos_bias_u", d, -0.5f, 0.5f);
    w.vec(p + "attn.pos_bias_v", d, -0.5f, 0.5f);
    w.mat(p + "conv.pw1.weight", d, 2 * d);
    w.vec(p + "conv.pw1.bias", 2 * d);
    w.tensor(p + "conv.dw.weight", {K, d}, -0.6f, 0.6f);
    w.vec(p + "conv.dw.bias", d);
    if (causal) {
      w.norm(p + "conv.ln", d);
    } else {
      w.vec(p + "conv.bn.weight", d, 0.8f, 1.2f);
      w.vec(p + "conv.bn.bias", d);
      w.vec(p + "conv.bn.running_mean", d, -0.3f, 0.3f);
      w.vec(p + "conv.bn.running_var", d, 0.5f, 1.5f);
    }
    w.mat(p + "conv.pw2.weight", d, d);
    w.vec(p + "conv.pw2.bias", d);
  }
}

GgufModel random_canary_qwen(uint32_t seed) {
  constexpr int64_t n_mels = 16, n_fft = 512, win = 400, C = 8, d = 16, H = 2, K = 5, Fe = 32;
  constexpr int64_t D = 16, Hl = 2, KVl = 1, hd = 8, Fl = 32;
  GgufModel m("canary-qwen", seed);
  Writer w{m, Draw(seed)};
  const std::string P = "canary_qwen.";
  m.set_u32(P + "n_mels", n_mels).set_u32(P + "n_fft", n_fft).set_u32(P + "win_length", win);
  m.set_u32(P + "hop_length", 160).set_u32(P + "enc_d_model", d).set_u32(P + "enc_n_layers", 2);
  m.set_u32(P + "enc_n_heads", H).set_u32(P + "enc_head_dim", d / H).set_u32(P + "enc_ff_dim", Fe);
  m.set_u32(P + "subsampling_channels", C).set_u32(P + "conv_kernel", K).set_u32(P + "llm_d_model", D);
  m.set_u32(P + "llm_n_layers", 2).set_u32(P + "llm_n_heads", Hl).set_u32(P + "llm_n_kv_heads", KVl);
  m.set_u32(P + "llm_head_dim", hd).set_u32(P + "llm_ff_dim", Fl).set_f32(P + "llm_rope_theta", 10000.0f);
  m.set_f32(P + "llm_rms_norm_eps", 1e-6f).set_u32(P + "llm_vocab_size", kCanaryQwenTable);
  std::vector<std::string> tokens;
  for (int ch = 33; ch <= 126; ++ch) tokens.emplace_back(1, static_cast<char>(ch));
  tokens.emplace_back("\xC4\xA0");
  tokens.emplace_back("\xC4\x8A");
  const std::vector<std::string> merges = {"u s", "us er", "\xC4\xA0 t", "\xC4\xA0t h", "\xC4\xA0th e", "o w",
                                           "i n", "in g", "\xC4\x8A T", "r a"};
  for (const std::string& mg : merges) {
    const size_t sp = mg.find(' ');
    tokens.push_back(mg.substr(0, sp) + mg.substr(sp + 1));
  }
  while (tokens.size() < static_cast<size_t>(kCanaryQwenPieces)) {
    tokens.push_back("\xC4\xA0w" + std::to_string(tokens.size()));
  }
  tokens.resize(static_cast<size_t>(kCanaryQwenTable));
  for (size_t i = static_cast<size_t>(kCanaryQwenPieces); i < tokens.size(); ++i) {
    tokens[i] = "[" + std::to_string(i) + "]";
  }
  tokens[151643] = "<|endoftext|>";
  tokens[151644] = "<|im_start|>";
  tokens[151645] = "<|im_end|>";
  tokens[151676] = "<|audio_pad|>";
  m.set_str_array("tokenizer.ggml.tokens", tokens).set_str_array("tokenizer.ggml.merges", merges);
  fastconformer_tensors(w, n_mels, n_fft, win, C, d, K, Fe);
  w.mat("proj.weight", d, D);
  w.vec("proj.bias", D);
  w.tensor("token_embd.weight", {D, kCanaryQwenTable}, -1.0f, 1.0f);
  w.vec("output_norm.weight", D, 0.8f, 1.2f);
  std::vector<float> out = w.draw(static_cast<size_t>(D * kCanaryQwenTable), -0.6f, 0.6f);
  for (int64_t id = kCanaryQwenPieces; id < kCanaryQwenTable; ++id) {
    const float scale = id == 151643 || id == 151645 ? 3.0f : 0.02f;  // the stops wide, to end early
    for (int64_t i = 0; i < D; ++i) out[static_cast<size_t>(id * D + i)] *= scale;
  }
  m.add_tensor("output.weight", {D, kCanaryQwenTable}, GGML_TYPE_F32, out);
  kit::gated_decoder_layers(w.sink(), "blk.", 2, kit::llama_layer_names(true), {D, Hl, KVl, hd, Fl});
  return m;
}

// The audio embeddings of the two chat recognisers through their own stage
// functions, for the numeric check their sessions leave out (no token
// probabilities): rows x width floats, empty on failure.
std::vector<float> higgs_audio_rows(const fs::path& model, const std::vector<float>& pcm) {
  higgs_stt_context_params p = kit::cpu_params(higgs_stt_context_default_params());
  higgs_stt_context* ctx = higgs_stt_init_from_file(model.c_str(), p);
  if (ctx == nullptr) return {};
  int32_t rows = 0, dim = 0;
  float* a = higgs_stt_encode_audio(ctx, pcm.data(), static_cast<int32_t>(pcm.size()), &rows, &dim);
  std::vector<float> out;
  out = kit::taken_floats(a, static_cast<size_t>(rows) * static_cast<size_t>(dim));
  higgs_stt_free(ctx);
  return out;
}

std::vector<float> ark_audio_rows(const fs::path& model, const std::vector<float>& pcm) {
  ark_asr_context_params p = kit::cpu_params(ark_asr_context_default_params());
  ark_asr_context* ctx = ark_asr_init_from_file(model.c_str(), &p);
  if (ctx == nullptr) return {};
  int32_t n_mels = 0, n_frames = 0, dim = 0, n_audio = 0;
  std::vector<float> out;
  float* mel = ark_asr_compute_mel(ctx, pcm.data(), static_cast<int32_t>(pcm.size()), &n_mels, &n_frames);
  if (mel != nullptr) {
    float* a = ark_asr_encode(ctx, mel, n_frames, &dim, &n_audio);
    out = kit::taken_floats(a, static_cast<size_t>(dim) * static_cast<size_t>(n_audio));
  }
  std::free(mel);
  ark_asr_free(ctx);
  return out;
}

// --- Parakeet TDT ----------------------------------------------------------------

GgufModel random_parakeet(uint32_t seed) {
  constexpr int64_t n_mels = 16, n_fft = 512, win = 400, C = 8, d = 16, H = 2, K = 5, Fe = 32;
  constexpr int64_t Hp = 8, J = 16, n_dur = 5;
  GgufModel m("parakeet", seed);
  Writer w{m, Draw(seed)};
  std::vector<std::string> vocab = {"<unk>", ".", ",", "s", "ing", "\xE2\x96\x81" "a", "\xE2\x96\x81" "the", "-",
                                    "\xE4\xBD\xA0"};
  while (vocab.size() < 24) vocab.push_back("\xE2\x96\x81w" + std::to_string(vocab.size()));
  const int64_t blank = static_cast<int64_t>(vocab.size()), V = blank + 1 + n_dur;
  const std::string P = "parakeet.";
  m.set_u32(P + "n_mels", n_mels).set_u32(P + "n_fft", n_fft).set_u32(P + "win_length", win);
  m.set_u32(P + "d_model", d).set_u32(P + "n_layers", 2).set_u32(P + "n_heads", H).set_u32(P + "head_dim", d / H);
  m.set_u32(P + "ff_dim", Fe).set_u32(P + "subsampling_channels", C).set_u32(P + "conv_kernel", K);
  m.set_u32(P + "pred_hidden", Hp).set_u32(P + "pred_layers", 2).set_u32(P + "joint_hidden", J);
  m.set_u32(P + "vocab_size", static_cast<uint32_t>(blank)).set_u32(P + "blank_id", static_cast<uint32_t>(blank));
  m.set_u32(P + "n_tdt_durations", n_dur).set_str_array("tokenizer.ggml.tokens", vocab);
  fastconformer_tensors(w, n_mels, n_fft, win, C, d, K, Fe);
  w.tensor("decoder.embed.weight", {Hp, blank + 1}, -1.0f, 1.0f);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "decoder.lstm." + std::to_string(l) + ".";
    w.mat(p + "w_ih", Hp, 4 * Hp);
    w.mat(p + "w_hh", Hp, 4 * Hp);
    w.vec(p + "b_ih", 4 * Hp);
    w.vec(p + "b_hh", 4 * Hp);
  }
  w.mat("joint.enc.weight", d, J);
  w.vec("joint.enc.bias", J);
  w.mat("joint.pred.weight", Hp, J);
  w.vec("joint.pred.bias", J);
  // Wide output rows spread the logits, so the search has room to decide.
  w.tensor("joint.out.weight", {J, V}, -1.5f, 1.5f);
  w.vec("joint.out.bias", V);
  return m;
}

// --- Canary --------------------------------------------------------------------

GgufModel random_canary(uint32_t seed) {
  constexpr int64_t n_mels = 16, n_fft = 512, win = 400, C = 8, d = 16, H = 2, K = 5, Fe = 32, F = 32, ctx = 64;
  GgufModel m("canary", seed);
  Writer w{m, Draw(seed)};
  std::vector<std::string> vocab = {"<unk>", "<|endoftext|>", "<|startofcontext|>", "<|startoftranscript|>",
                                    "<|emo:undefined|>", "<|en|>", "<|de|>", "<|pnc|>", "<|nopnc|>",
                                    "<|notimestamp|>", "<|nodiarize|>", ".", ",", "s", "ing", "\xE2\x96\x81" "a",
                                    "\xE2\x96\x81" "the", "(", "\xE4\xBD\xA0"};
  while (vocab.size() < 40) vocab.push_back("\xE2\x96\x81w" + std::to_string(vocab.size()));
  const int64_t V = static_cast<int64_t>(vocab.size());
  const std::string P = "canary.";
  m.set_u32(P + "n_mels", n_mels).set_u32(P + "n_fft", n_fft).set_u32(P + "win_length", win);
  m.set_u32(P + "hop_length", 160).set_u32(P + "d_model", d).set_u32(P + "enc_n_layers", 2);
  m.set_u32(P + "dec_n_layers", 2).set_u32(P + "n_heads", H).set_u32(P + "head_dim", d / H);
  m.set_u32(P + "ff_dim", Fe).set_u32(P + "subsampling_channels", C).set_u32(P + "conv_kernel", K);
  m.set_u32(P + "vocab_size", static_cast<uint32_t>(V)).set_u32(P + "max_dec_ctx", ctx);
  m.set_str_array("tokenizer.ggml.tokens", vocab);
  fastconformer_tensors(w, n_mels, n_fft, win, C, d, K, Fe);
  w.tensor("decoder.embed.weight", {d, V}, -1.0f, 1.0f);
  w.tensor("decoder.pos_enc", {d, ctx}, -0.5f, 0.5f);
  w.norm("decoder.embed_ln", d);
  w.norm("decoder.final_norm", d);
  // Wide output rows spread the logits; the end token's row is wider still,
  // so that decoding ends well before the context does.
  std::vector<float> head = w.draw(static_cast<size_t>(d * V), -1.0f, 1.0f);
  for (int64_t i = 0; i < d; ++i) head[static_cast<size_t>(1 * d + i)] *= 2.0f;
  m.add_tensor("decoder.head.weight", {d, V}, GGML_TYPE_F32, head);
  w.vec("decoder.head.bias", V);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "decoder.layers." + std::to_string(l) + ".";
    for (const char* n : {"norm_sa", "norm_ca", "norm_ff"}) w.norm(p + n, d);
    for (const char* a : {"sa_q", "sa_k", "sa_v", "sa_out", "ca_q", "ca_k", "ca_v", "ca_out"}) {
      w.mat(p + a + ".weight", d, d);
      w.vec(p + a + ".bias", d);
    }
    w.mat(p + "ff_in.weight", d, F);
    w.vec(p + "ff_in.bias", F);
    w.mat(p + "ff_out.weight", F, d);
    w.vec(p + "ff_out.bias", d);
  }
  return m;
}

// --- wav2vec2 -------------------------------------------------------------------

// The suite's small CTC model with its head drawn anew: wide rows spread the
// frames' logits, so that the word delimiter and the letters win frames.
GgufModel random_wav2vec2(uint32_t seed) {
  const w2v_test::Options o;
  GgufModel m = w2v_test::model(o);
  Writer w{m, Draw(seed)};
  w.tensor("lm_head.weight", {o.hidden, o.vocab}, -1.5f, 1.5f);
  w.vec("lm_head.bias", o.vocab, -0.5f, 0.5f);
  return m;
}

// --- Cohere --------------------------------------------------------------------

GgufModel random_cohere(uint32_t seed) {
  constexpr int64_t n_mels = 16, n_fft = 512, win = 400, C = 256, d = 16, H = 2, K = 5, Fe = 32;
  constexpr int64_t D = 16, Hd = 2, Fd = 32, ctx = 64;
  GgufModel m("cohere", seed);
  Writer w{m, Draw(seed)};
  std::vector<std::string> vocab = {"<unk>", "<|endoftext|>", "\xE2\x96\x81", "<|startofcontext|>",
                                    "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>", "<|pnc|>", "<|noitn|>",
                                    "<|notimestamp|>", "<|nodiarize|>", ".", ",", "s", "ing", "\xE2\x96\x81" "a",
                                    "\xE2\x96\x81" "the", "\xE4\xBD\xA0"};
  while (vocab.size() < 40) vocab.push_back("\xE2\x96\x81w" + std::to_string(vocab.size()));
  const int64_t V = static_cast<int64_t>(vocab.size());
  const std::string P = "cohere_transcribe.";
  m.set_u32(P + "vocab_size", static_cast<uint32_t>(V)).set_u32(P + "encoder.n_layers", 2);
  m.set_u32(P + "encoder.d_model", d).set_u32(P + "encoder.n_heads", H).set_u32(P + "encoder.head_dim", d / H);
  m.set_u32(P + "encoder.ffn_dim", Fe).set_u32(P + "encoder.conv_kernel", K).set_u32(P + "decoder.n_layers", 2);
  m.set_u32(P + "decoder.d_model", D).set_u32(P + "decoder.n_heads", Hd).set_u32(P + "decoder.head_dim", D / Hd);
  m.set_u32(P + "decoder.ffn_dim", Fd).set_u32(P + "decoder.max_ctx", ctx).set_u32(P + "audio.n_mels", n_mels);
  m.set_u32(P + "audio.n_fft", n_fft).set_u32(P + "audio.hop_length", 160).set_u32(P + "audio.win_length", win);
  m.set_u32(P + "audio.max_clip_s", 35).set_str_array("tokenizer.ggml.tokens", vocab);
  std::vector<float> window(static_cast<size_t>(win));
  for (size_t i = 0; i < window.size(); ++i) {
    window[i] = 0.5f - 0.5f * std::cos(2.0f * static_cast<float>(M_PI) * static_cast<float>(i) / static_cast<float>(win));
  }
  m.add_tensor("fe.window", {win}, GGML_TYPE_F32, window);
  w.tensor("fe.mel_fb", {n_fft / 2 + 1, n_mels}, 0.0f, 0.05f);
  w.tensor("enc.pre.conv.0.weight", {3, 3, 1, C}, -0.5f, 0.5f);
  w.vec("enc.pre.conv.0.bias", C);
  for (const char* dw : {"conv.2", "conv.5"}) {
    w.tensor(std::string("enc.pre.") + dw + ".weight", {3, 3, 1, C}, -0.5f, 0.5f);
    w.vec(std::string("enc.pre.") + dw + ".bias", C);
  }
  for (const char* pw : {"conv.3", "conv.6"}) {
    const float r = std::sqrt(3.0f / static_cast<float>(C));
    w.tensor(std::string("enc.pre.") + pw + ".weight", {1, 1, C, C}, -r, r);
    w.vec(std::string("enc.pre.") + pw + ".bias", C);
  }
  w.mat("enc.pre.out.weight", C * 2, d);
  w.vec("enc.pre.out.bias", d);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "enc.blk." + std::to_string(l) + ".";
    for (const char* n : {"ff1.norm", "attn.norm", "conv.norm", "ff2.norm", "out_norm"}) w.norm(p + n, d);
    for (const char* f : {"ff1", "ff2"}) {
      w.mat(p + f + ".up.weight", d, Fe);
      w.vec(p + f + ".up.bias", Fe);
      w.mat(p + f + ".down.weight", Fe, d);
      w.vec(p + f + ".down.bias", d);
    }
    for (const char* a : {"q", "k", "v", "out"}) {
      w.mat(p + "attn." + a + ".weight", d, d);
      w.vec(p + "attn." + a + ".bias", d);
    }
    w.mat(p + "attn.pos.weight", d, d);
    w.vec(p + "attn.pos_bias_u", d, -0.5f, 0.5f);
    w.vec(p + "attn.pos_bias_v", d, -0.5f, 0.5f);
    w.mat(p + "conv.pw1.weight", d, 2 * d);
    w.vec(p + "conv.pw1.bias", 2 * d);
    w.tensor(p + "conv.dw.weight", {K, d}, -0.6f, 0.6f);
    w.vec(p + "conv.dw.bias", d);
    w.vec(p + "conv.bn.weight", d, 0.8f, 1.2f);
    w.vec(p + "conv.bn.bias", d);
    w.vec(p + "conv.bn.mean", d, -0.3f, 0.3f);
    w.vec(p + "conv.bn.var", d, 0.5f, 1.5f);
    w.mat(p + "conv.pw2.weight", d, d);
    w.vec(p + "conv.pw2.bias", d);
  }
  w.mat("enc.proj.weight", d, D);
  w.vec("enc.proj.bias", D);
  w.tensor("dec.emb.weight", {D, V}, -1.0f, 1.0f);
  w.tensor("dec.pos.weight", {D, ctx}, -0.5f, 0.5f);
  w.norm("dec.emb_ln", D);
  w.norm("dec.out_ln", D);
  std::vector<float> head = w.draw(static_cast<size_t>(D * V), -1.0f, 1.0f);
  for (int64_t i = 0; i < D; ++i) head[static_cast<size_t>(1 * D + i)] *= 2.0f;  // the end token, to end early
  m.add_tensor("dec.head.weight", {D, V}, GGML_TYPE_F32, head);
  w.vec("dec.head.bias", V);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "dec.blk." + std::to_string(l) + ".";
    for (const char* n : {"attn_ln", "cross_ln", "ffn_ln"}) w.norm(p + n, D);
    for (const char* a : {"attn_q", "attn_k", "attn_v", "attn_o", "cross_q", "cross_k", "cross_v", "cross_o"}) {
      w.mat(p + a + ".weight", D, D);
      w.vec(p + a + ".bias", D);
    }
    w.mat(p + "ffn_up.weight", D, Fd);
    w.vec(p + "ffn_up.bias", Fd);
    w.mat(p + "ffn_down.weight", Fd, D);
    w.vec(p + "ffn_down.bias", D);
  }
  return m;
}

// --- Moonshine -----------------------------------------------------------------

constexpr int64_t kMoonshineVocab = 40;

GgufModel random_moonshine(uint32_t seed) {
  // Two query heads share one key/value head; half of each head rotates.
  constexpr int64_t d = 16, H = 2, Hkv = 1, hd = d / H, Fe = 32, F = 32, C2 = 2 * d, V = kMoonshineVocab;
  GgufModel m("moonshine", seed);
  Writer w{m, Draw(seed)};
  const std::string P = "moonshine.";
  m.set_u32(P + "encoder.embedding_length", d).set_u32(P + "encoder.block_count", 2);
  m.set_u32(P + "encoder.attention.head_count", H).set_u32(P + "encoder.attention.head_count_kv", Hkv);
  m.set_u32(P + "encoder.feed_forward_length", Fe).set_u32(P + "decoder.block_count", 2);
  m.set_u32(P + "decoder.feed_forward_length", F).set_u32(P + "vocab_size", V);
  m.set_u32(P + "bos_token_id", 1).set_u32(P + "eos_token_id", 2);
  m.set_f32(P + "attention.layer_norm_epsilon", 1e-5f).set_f32(P + "rope.freq_base", 10000.0f);
  m.set_f32(P + "encoder.partial_rotary_factor", 0.5f);
  m.set_u32(P + "encoder.conv1.kernel_size", 127).set_u32(P + "encoder.conv1.stride", 64);
  m.set_u32(P + "encoder.conv2.kernel_size", 7).set_u32(P + "encoder.conv2.stride", 3);
  m.set_u32(P + "encoder.conv3.kernel_size", 3).set_u32(P + "encoder.conv3.stride", 2);
  w.tensor("encoder.conv1.weight", {127, 1, d}, -0.3f, 0.3f);
  w.vec("encoder.groupnorm.weight", d, 0.8f, 1.2f);
  w.vec("encoder.groupnorm.bias", d);
  w.tensor("encoder.conv2.weight", {7, d, C2}, -0.15f, 0.15f);
  w.vec("encoder.conv2.bias", C2);
  w.tensor("encoder.conv3.weight", {3, C2, d}, -0.2f, 0.2f);
  w.vec("encoder.conv3.bias", d);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "encoder.layers." + std::to_string(l) + ".";
    w.vec(p + "attn_norm.weight", d, 0.8f, 1.2f);
    w.mat(p + "attn.q.weight", d, H * hd);
    w.mat(p + "attn.k.weight", d, Hkv * hd);
    w.mat(p + "attn.v.weight", d, Hkv * hd);
    w.mat(p + "attn.o.weight", H * hd, d);
    w.vec(p + "ffn_norm.weight", d, 0.8f, 1.2f);
    w.mat(p + "ffn.fc1.weight", d, Fe);
    w.vec(p + "ffn.fc1.bias", Fe);
    w.mat(p + "ffn.fc2.weight", Fe, d);
    w.vec(p + "ffn.fc2.bias", d);
  }
  w.vec("encoder.output_norm.weight", d, 0.8f, 1.2f);
  w.tensor("decoder.embed_tokens.weight", {d, V}, -1.0f, 1.0f);
  w.vec("decoder.output_norm.weight", d, 0.8f, 1.2f);
  w.tensor("decoder.output.weight", {d, V}, -1.0f, 1.0f);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "decoder.layers." + std::to_string(l) + ".";
    for (const char* a : {"attn", "cross_attn"}) {
      w.vec(p + a + "_norm.weight", d, 0.8f, 1.2f);
      w.mat(p + a + ".q.weight", d, H * hd);
      w.mat(p + a + ".k.weight", d, Hkv * hd);
      w.mat(p + a + ".v.weight", d, Hkv * hd);
      w.mat(p + a + ".o.weight", H * hd, d);
    }
    w.vec(p + "ffn_norm.weight", d, 0.8f, 1.2f);
    w.mat(p + "ffn.fc1.weight", d, 2 * F);
    w.vec(p + "ffn.fc1.bias", 2 * F);
    w.mat(p + "ffn.fc2.weight", F, d);
    w.vec(p + "ffn.fc2.bias", d);
  }
  return m;
}

// "tokenizer.bin" beside the model: a length byte and the piece, per token.
void moonshine_tokens(const fs::path& dir) {
  std::vector<std::string> pieces = {"<unk>", "<s>", "</s>", "<0x0A>"};
  for (const char* p : {"\xE2\x96\x81the", "\xE2\x96\x81" "a", "re", "s", "\xE2\x96\x81go", "ing", "7", ",", "\xE4\xBD\xA0",
                        "\xE2\x96\x81on", "ab", "\xE2\x96\x81", "<>", "ly"}) {
    pieces.emplace_back(p);
  }
  while (pieces.size() < static_cast<size_t>(kMoonshineVocab)) {
    pieces.push_back("\xE2\x96\x81w" + std::to_string(pieces.size()));
  }
  std::ofstream f(dir / "tokenizer.bin", std::ios::binary);
  for (const std::string& p : pieces) {
    f.put(static_cast<char>(p.size()));
    f.write(p.data(), static_cast<std::streamsize>(p.size()));
  }
}

// --- Qwen3-ASR -------------------------------------------------------------------

// The audio tower's keys sit under "qwen3asr.audio." (its mel keys too), the
// context's own under "qwen3asr.": both are written. Sixteen mel bands
// leave two after the three halvings of the convolution stem.
GgufModel random_qwen3_asr(uint32_t seed) {
  constexpr int64_t n_mels = 16, C = 8, Da = 16, Ha = 2, Fa = 32, Pa = 24, Dl = 32, Hl = 4, KVl = 2, hd = 8, Fl = 64;
  const ByteVocab vocab = chat_vocab();
  const int64_t V = static_cast<int64_t>(vocab.tokens.size());
  GgufModel m("qwen3-asr", seed);
  Writer w{m, Draw(seed)};
  const std::string A = "qwen3asr.audio.", L = "qwen3asr.llm.";
  m.set_u32("qwen3asr.n_mels", n_mels).set_u32(A + "n_mels", n_mels).set_u32(A + "n_fft", 400);
  m.set_u32(A + "hop_length", 160).set_u32(A + "n_layers", 2).set_u32(A + "d_model", Da).set_u32(A + "n_heads", Ha);
  m.set_u32(A + "head_dim", Da / Ha).set_u32(A + "ff_dim", Fa).set_u32(A + "conv_channels", C);
  m.set_u32(A + "proj_dim", Dl).set_u32(A + "max_source_pos", 1500);
  m.set_u32(L + "n_layers", 2).set_u32(L + "d_model", Dl).set_u32(L + "n_heads", Hl).set_u32(L + "n_kv_heads", KVl);
  m.set_u32(L + "head_dim", hd).set_u32(L + "ff_dim", Fl).set_f32(L + "rope_theta", 10000.0f);
  m.set_f32(L + "rms_norm_eps", 1e-6f).set_u32(L + "vocab_size", static_cast<uint32_t>(V));
  m.set_str_array("tokenizer.ggml.tokens", vocab.tokens).set_str_array("tokenizer.ggml.merges", vocab.merges);
  whisper_style_mel_tensors(w, "audio.", n_mels);
  w.tensor("audio.conv.1.weight", {3, 3, 1, C}, -0.5f, 0.5f);
  w.vec("audio.conv.1.bias", C);
  w.tensor("audio.conv.2.weight", {3, 3, C, C}, -0.3f, 0.3f);
  w.vec("audio.conv.2.bias", C);
  w.tensor("audio.conv.3.weight", {3, 3, C, C}, -0.3f, 0.3f);
  w.vec("audio.conv.3.bias", C);
  w.mat("audio.conv_out.weight", C * (n_mels / 8), Da);
  w.vec("audio.conv_out.bias", Da);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "audio.blk." + std::to_string(l) + ".";
    w.norm(p + "attn_norm", Da);
    for (const char* a : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
      w.mat(p + a + ".weight", Da, Da);
      w.vec(p + a + ".bias", Da);
    }
    w.norm(p + "ffn_norm", Da);
    w.mat(p + "ffn_up.weight", Da, Fa);
    w.vec(p + "ffn_up.bias", Fa);
    w.mat(p + "ffn_down.weight", Fa, Da);
    w.vec(p + "ffn_down.bias", Da);
  }
  w.norm("audio.ln_post", Da);
  w.mat("audio.proj1.weight", Da, Pa);
  w.vec("audio.proj1.bias", Pa);
  w.mat("audio.proj2.weight", Pa, Dl);
  w.vec("audio.proj2.bias", Dl);
  qwen3_chat_decoder(w, vocab, Dl, Hl, KVl, hd, Fl);
  return m;
}

// --- Dolphin ---------------------------------------------------------------------

// 80 filterbank bins leave 19 after the two unpadded stride-2 convolutions.
GgufModel random_dolphin(uint32_t seed) {
  constexpr int64_t n_mels = 80, C = 8, Fq = 19, d = 16, He = 2, Fe = 32, U = 32, Kc = 5, Km = 5, Hd = 2, Fd = 32;
  constexpr int64_t Pe = 64, Pd = 64;
  std::vector<std::string> vocab = {"<blank>", "<unk>", "<sos>", "<eos>", "<asr>", "<notimestamp>", "<en>", "<zh>",
                                    "<US>", "<CN>", "\xE2\x96\x81ka", "\xE2\x96\x81lo", "mi", "nu", "\xE2\x96\x81pe", ",",
                                    ".", "\xE4\xBD\xA0", "\xE2\x96\x81", "ra"};
  while (vocab.size() < 40) vocab.push_back("\xE2\x96\x81w" + std::to_string(vocab.size()));
  const int64_t V = static_cast<int64_t>(vocab.size());
  GgufModel m("dolphin", seed);
  Writer w{m, Draw(seed)};
  const std::string P = "dolphin.";
  m.set_u32(P + "n_mels", n_mels).set_u32(P + "d_model", d).set_u32(P + "enc_heads", He).set_u32(P + "enc_layers", 2);
  m.set_u32(P + "enc_ffn", Fe).set_u32(P + "cgmlp_units", U).set_u32(P + "cgmlp_kernel", Kc);
  m.set_u32(P + "merge_kernel", Km).set_u32(P + "dec_heads", Hd).set_u32(P + "dec_layers", 2).set_u32(P + "dec_ffn", Fd);
  m.set_u32(P + "vocab", static_cast<uint32_t>(V)).set_u32(P + "blank_id", 0).set_u32(P + "sos_id", 2);
  m.set_u32(P + "eos_id", 3).set_u32(P + "asr_id", 4).set_u32(P + "notimestamp_id", 5);
  m.set_str_array("tokenizer.ggml.tokens", vocab);
  // The filterbank of this audio sits near 10 .. 16.
  w.vec("enc.cmvn.mean", n_mels, 11.0f, 14.0f);
  w.vec("enc.cmvn.istd", n_mels, 0.25f, 0.5f);
  w.tensor("enc.sub.conv0.weight", {3, 3, 1, C}, -0.5f, 0.5f);
  w.vec("enc.sub.conv0.bias", C);
  w.tensor("enc.sub.conv1.weight", {3, 3, C, C}, -0.2f, 0.2f);
  w.vec("enc.sub.conv1.bias", C);
  w.mat("enc.sub.out.weight", C * Fq, d);
  w.vec("enc.sub.out.bias", d);
  w.tensor("enc.pe", {d, Pe}, -0.5f, 0.5f);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "enc.blk." + std::to_string(l) + ".";
    for (const char* n : {"norm_ff_macaron", "norm_mha", "norm_mlp", "norm_ff", "norm_final"}) w.norm(p + n, d);
    for (const char* f : {"ffm", "ff"}) {
      w.mat(p + f + ".w1.weight", d, Fe);
      w.vec(p + f + ".w1.bias", Fe);
      w.mat(p + f + ".w2.weight", Fe, d);
      w.vec(p + f + ".w2.bias", d);
    }
    for (const char* a : {"q", "k", "v", "o"}) {
      w.mat(p + "attn." + a + ".weight", d, d);
      w.vec(p + "attn." + a + ".bias", d);
    }
    w.mat(p + "attn.pos.weight", d, d);
    w.vec(p + "attn.pos_bias_u", d, -0.5f, 0.5f);
    w.vec(p + "attn.pos_bias_v", d, -0.5f, 0.5f);
    w.mat(p + "cgmlp.proj1.weight", d, U);
    w.vec(p + "cgmlp.proj1.bias", U);
    w.norm(p + "cgmlp.csgu_norm", U / 2);
    w.tensor(p + "cgmlp.csgu_conv.weight", {Kc, U / 2}, -0.5f, 0.5f);
    w.vec(p + "cgmlp.csgu_conv.bias", U / 2);
    w.mat(p + "cgmlp.proj2.weight", U / 2, d);
    w.vec(p + "cgmlp.proj2.bias", d);
    w.tensor(p + "merge_conv.weight", {Km, 2 * d}, -0.5f, 0.5f);
    w.vec(p + "merge_conv.bias", 2 * d);
    w.mat(p + "merge_proj.weight", 2 * d, d);
    w.vec(p + "merge_proj.bias", d);
  }
  w.norm("enc.norm_out", d);
  // Wide output rows spread the logits, so the searches have room to decide.
  w.tensor("ctc.weight", {d, V}, -3.0f, 3.0f);
  w.vec("ctc.bias", V, -0.5f, 0.5f);
  w.tensor("dec.embed.weight", {d, V}, -1.0f, 1.0f);
  w.tensor("dec.pe", {d, Pd}, -0.5f, 0.5f);
  w.norm("dec.norm_out", d);
  w.tensor("dec.out.weight", {d, V}, -1.0f, 1.0f);
  w.vec("dec.out.bias", V);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "dec.blk." + std::to_string(l) + ".";
    for (const char* n : {"norm1", "norm2", "norm3"}) w.norm(p + n, d);
    for (const char* a : {"self_attn", "src_attn"}) {
      for (const char* x : {"q", "k", "v", "o"}) {
        w.mat(p + a + "." + x + ".weight", d, d);
        w.vec(p + a + "." + x + ".bias", d);
      }
    }
    w.mat(p + "ff.w1.weight", d, Fd);
    w.vec(p + "ff.w1.bias", Fd);
    w.mat(p + "ff.w2.weight", Fd, d);
    w.vec(p + "ff.w2.bias", d);
  }
  return m;
}

// --- Whisper ---------------------------------------------------------------------

// The family's own file: a multilingual vocabulary found by its texts (a few
// pieces of text, the single space the first step suppresses, the special
// tokens, one token per language and the 1501 timestamps), random weights
// throughout. The encoder's 256 positions fill its attention blocks exactly.
// The token embedding is the output projection too: the rows of the pieces
// are drawn wide and the end token's wider, so that the greedy pass decides
// with confidence and ends early (the family falls back to sampling when its
// average log-probability drops below -1); the rows of the special tokens and
// timestamps are drawn narrow, so that text outweighs the timestamps.
void write_whisper(const fs::path& path, uint32_t seed) {
  std::vector<std::string> vocab = {" ka", " lo", " mi", " nu", " pe", " ra", " so", " ti", " vu", " ze",
                                    "ba",  "da",  "fe",  "gi",  "ju",  "ng",  ",",   ".",   " ",   " \xE4\xBD\xA0",
                                    "la",  "en",  " w",  "or",  "ki",  "a",   "s",   " t",  "he",  " 7"};
  const size_t n_text = vocab.size();
  vocab.emplace_back("<|endoftext|>");
  vocab.emplace_back("<|startoftranscript|>");
  const auto& table = orvikasr::whisper_detail::language_table();
  std::vector<std::string> langs(table.size());
  for (const auto& kv : table) langs[static_cast<size_t>(kv.second.id)] = "<|" + kv.first + "|>";
  vocab.insert(vocab.end(), langs.begin(), langs.end());
  for (const char* sp :
       {"<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>"}) {
    vocab.emplace_back(sp);
  }
  for (int k = 0; k <= 1500; ++k) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "<|%.2f|>", k * 0.02);
    vocab.emplace_back(buf);
  }
  whisper_test::Dims d;
  d.n_vocab = static_cast<int32_t>(vocab.size());
  d.n_audio_ctx = 256;
  d.n_audio_state = 32;
  d.n_audio_head = 2;
  d.n_audio_layer = 2;
  d.n_text_ctx = 64;
  d.n_text_state = 32;
  d.n_text_head = 2;
  d.n_text_layer = 3;  // two would make it a first-release distilled model, decoded without timestamps
  whisper_test::ModelFile f = whisper_test::random_model(d, seed);
  f.vocab = vocab;
  // With the output tied to the input embedding a random decoder tends to
  // repeat its input token; wide position rows and decoder blocks whose
  // outputs outweigh the embedding make each step's choice its own.
  Draw draw(seed);
  for (whisper_test::Tensor& t : f.tensors) {
    const bool block_out = t.name.rfind("decoder.blocks.", 0) == 0 &&
                           (t.name.find("out.weight") != std::string::npos || t.name.find("mlp.2.weight") != std::string::npos);
    if (block_out) {
      for (float& v : t.values) v *= 3.0f;
    } else if (t.name == "decoder.positional_embedding") {
      t.values = draw(t.values.size(), -3.0f, 3.0f);
    } else if (t.name == "decoder.token_embedding.weight") {
      const size_t w = static_cast<size_t>(d.n_text_state);
      t.values = draw(t.values.size(), -1.0f, 1.0f);
      for (size_t id = 0; id < static_cast<size_t>(d.n_vocab); ++id) {
        const float scale = id < n_text ? 1.5f : id == n_text ? 2.0f : 0.02f;
        for (size_t i = 0; i < w; ++i) t.values[id * w + i] *= scale;
      }
    }
  }
  f.write(path);
}

// --- Kyutai STT ------------------------------------------------------------------

// A convolution of the codec: [kernel, C_in, C_out] and its bias.
void codec_conv(Writer& w, const std::string& name, int64_t k, int64_t cin, int64_t cout) {
  const float s = std::sqrt(3.0f / static_cast<float>(k * cin));
  w.tensor(name + ".weight", {k, cin, cout}, -s, s);
  w.vec(name + ".bias", cout);
}

// The codec at small widths (channels 4 doubling to 32 through the four
// downsamplings, a 16-wide transformer of two layers), one semantic and three
// acoustic quantiser stages of 16 codes, and a two-layer text LM of width 32
// over 40 text pieces. The LM reads every code stream; the text output rows
// are drawn wide so that the frames' choices have room.
GgufModel random_kyutai(uint32_t seed) {
  constexpr int64_t C = 16, Fc = 32, cdim = 8, codes = 16, D = 32, Hf = 48, text_card = 40;
  constexpr int64_t n_sem = 1, n_ac = 3, n_q = n_sem + n_ac;
  GgufModel m("kyutai-stt", seed);
  Writer w{m, Draw(seed)};
  m.set_u32("kyutai.dim", D).set_u32("kyutai.num_heads", 4).set_u32("kyutai.num_layers", 2);
  m.set_u32("kyutai.text_card", text_card).set_u32("kyutai.card", codes).set_u32("kyutai.n_q", n_q);
  m.set_u32("kyutai.context", 64).set_f32("kyutai.max_period", 10000.0f);
  m.set_u32("kyutai.existing_text_padding_id", 3).set_f32("kyutai.stt.audio_delay_seconds", 0.5f);
  m.set_f32("kyutai.stt.audio_silence_prefix_seconds", 0.0f);
  m.set_u32("kyutai.mimi.encoder_dim", C).set_u32("kyutai.mimi.encoder_num_heads", 2);
  m.set_u32("kyutai.mimi.encoder_num_layers", 2).set_u32("kyutai.mimi.encoder_context", 8);
  m.set_u32("kyutai.mimi.codebook_dim", cdim).set_u32("kyutai.mimi.n_q_semantic", n_sem);
  m.set_u32("kyutai.mimi.n_q_acoustic", n_ac).set_u32("kyutai.mimi.sample_rate", 24000);
  m.set_f32("kyutai.mimi.frame_rate", 12.5f).set_str_array("kyutai.languages", {"en"});
  std::vector<std::string> pieces = {"<unk>", "<s>", "</s>", "<pad>"};
  for (const char* p : {"\xE2\x96\x81ka", "lo", "\xE2\x96\x81mi", "nu", "\xE2\x96\x81pe", "ra", "\xE2\x96\x81so", "ti",
                        "\xE2\x96\x81vu", "ze", ",", "\xE2\x96\x81", "\xE4\xBD\xA0", "ba"}) {
    pieces.emplace_back(p);
  }
  while (pieces.size() < static_cast<size_t>(text_card)) pieces.push_back("\xE2\x96\x81w" + std::to_string(pieces.size()));
  m.set_str_array("tokenizer.ggml.tokens", pieces);
  codec_conv(w, "mimi.encoder.model.0.conv2", 7, 1, 4);
  const int blocks[4] = {1, 4, 7, 10}, downs[4] = {3, 6, 9, 12}, strides[4] = {4, 5, 6, 8};
  int64_t ch = 4;
  for (int i = 0; i < 4; ++i) {
    const std::string b = "mimi.encoder.model." + std::to_string(blocks[i]);
    codec_conv(w, b + ".blk1", 3, ch, ch / 2);
    codec_conv(w, b + ".blk3", 1, ch / 2, ch);
    codec_conv(w, "mimi.encoder.model." + std::to_string(downs[i]) + ".conv2", 2 * strides[i], ch, 2 * ch);
    ch *= 2;
  }
  codec_conv(w, "mimi.encoder.model.14.conv2", 3, ch, C);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "mimi.enc_tfm.layers." + std::to_string(l) + ".";
    w.norm(p + "norm1", C);
    w.mat(p + "attn.qkv_w", C, 3 * C);
    w.mat(p + "attn.out_w", C, C);
    w.vec(p + "ls1", C, 0.2f, 0.6f);
    w.norm(p + "norm2", C);
    w.mat(p + "ffn_up_w", C, Fc);
    w.mat(p + "ffn_down_w", Fc, C);
    w.vec(p + "ls2", C, 0.2f, 0.6f);
  }
  codec_conv(w, "mimi.downsample.conv3", 4, C, C);
  for (const char* g : {"rvq_first", "rvq_rest"}) {
    codec_conv(w, std::string("mimi.quantizer.") + g + ".input_proj", 1, C, cdim);
    codec_conv(w, std::string("mimi.quantizer.") + g + ".output_proj", 1, cdim, C);
  }
  for (int64_t i = 0; i < n_sem; ++i) {
    w.tensor("mimi.quantizer.rvq_first.vq.layers." + std::to_string(i) + "._codebook.embedding", {cdim, codes}, -1.0f,
             1.0f);
  }
  for (int64_t i = 0; i < n_ac; ++i) {
    w.tensor("mimi.quantizer.rvq_rest.vq.layers." + std::to_string(i) + "._codebook.embedding", {cdim, codes}, -1.0f,
             1.0f);
  }
  for (int64_t i = 0; i < n_q; ++i) w.tensor("lm.emb." + std::to_string(i) + ".weight", {D, codes + 1}, -0.5f, 0.5f);
  w.tensor("lm.text_emb.weight", {D, text_card + 1}, -1.0f, 1.0f);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "lm.transformer.layers." + std::to_string(l) + ".";
    w.vec(p + "norm1.alpha", D, 0.8f, 1.2f);
    w.mat(p + "attn.qkv_w", D, 3 * D);
    w.mat(p + "attn.out_w", D, D);
    w.vec(p + "norm2.alpha", D, 0.8f, 1.2f);
    w.mat(p + "gating_in_w", D, 2 * Hf);
    w.mat(p + "gating_out_w", Hf, D);
  }
  w.vec("lm.out_norm.alpha", D, 0.8f, 1.2f);
  w.tensor("lm.text_linear.weight", {D, text_card}, -1.0f, 1.0f);
  return m;
}

// --- MiMo ASR ------------------------------------------------------------------

// The audio tokenizer, a file of its own beside the recogniser's: the
// convolution stem over 128 log-mel bands, four encoder layers (the third's
// output is added back after the last), the pooling convolution and eight
// quantiser stages of 16 codes.
GgufModel random_mimo_tokenizer(uint32_t seed) {
  constexpr int64_t D = 16, F = 32, n_mels = 128, codes = 16, stages = 8, layers = 4;
  GgufModel m("mimo_tokenizer", seed);
  Writer w{m, Draw(seed)};
  m.set_u32("mimo_tok.d_model", D).set_u32("mimo_tok.encoder_layers", layers).set_u32("mimo_tok.encoder_heads", 2);
  m.set_u32("mimo_tok.num_quantizers", stages).set_u32("mimo_tok.sampling_rate", 24000);
  m.set_u32("mimo_tok.hop_length", 240).set_u32("mimo_tok.avg_pooler", 2).set_u32("mimo_tok.encoder_ffn_dim", F);
  m.set_u32("mimo_tok.stride_size", 2).set_u32("mimo_tok.kernel_size", 3);
  for (int64_t s = 0; s < stages; ++s) m.set_u32("mimo_tok.codebook_size." + std::to_string(s), codes);
  // The log-mel bands sit between ln(1e-7) and a few units.
  w.tensor("encoder.conv1.weight", {3, n_mels, D}, -0.02f, 0.02f);
  w.vec("encoder.conv1.bias", D);
  w.tensor("encoder.conv2.weight", {3, D, D}, -0.25f, 0.25f);
  w.vec("encoder.conv2.bias", D);
  for (int l = 0; l < layers; ++l) {
    const std::string p = "enc.blk." + std::to_string(l) + ".";
    w.norm(p + "attn_norm", D);
    for (const char* n : {"q", "v", "o"}) {
      w.mat(p + "attn." + n + ".weight", D, D);
      w.vec(p + "attn." + n + ".bias", D);
    }
    w.mat(p + "attn.k.weight", D, D);
    w.norm(p + "ffn_norm", D);
    w.mat(p + "fc1.weight", D, F);
    w.vec(p + "fc1.bias", F);
    w.mat(p + "fc2.weight", F, D);
    w.vec(p + "fc2.bias", D);
  }
  w.norm("enc.norm", D);
  w.tensor("encoder.down_sample_layer.0.weight", {2, D, D}, -0.3f, 0.3f);
  w.norm("encoder.down_sample_norm", D);
  for (int64_t s = 0; s < stages; ++s) {
    w.tensor("encoder.quant.vq.layers." + std::to_string(s) + "._codebook.embed", {D, codes}, -1.0f, 1.0f);
  }
  return m;
}

// The chat vocabulary with the stream tokens, the characters of the
// thinking block and a language tag the text drops.
ByteVocab mimo_vocab() {
  ByteVocab v = chat_vocab();
  for (const char* t : {"<", ">", "/", "<|empty|>", "<|sosp|>", "<|eosp|>", "<|eot|>", "<|eostm|>", "<english>"}) {
    v.tokens.emplace_back(t);
  }
  return v;
}

// The recogniser: eight code embeddings (the first two channels' tables
// reach their empty code 1024, the others' 128), a two-layer input local
// transformer over each group of four frames, the group projection and a
// two-layer Qwen2 decoder with 128-wide heads (two query heads over one
// key/value head).
GgufModel random_mimo(uint32_t seed) {
  constexpr int64_t H = 32, hd = 128, nh = 2, nkv = 1, I = 64, A = 16, Ah = 2, Ahd = 8, AI = 32, G = 4;
  const ByteVocab vocab = mimo_vocab();
  const int64_t V = static_cast<int64_t>(vocab.tokens.size());
  GgufModel m("mimo_asr", seed);
  Writer w{m, Draw(seed)};
  const std::string L = "mimo_asr.llm.", Au = "mimo_asr.audio.";
  m.set_u32(L + "hidden_size", H).set_u32(L + "num_layers", 2).set_u32(L + "num_heads", nh);
  m.set_u32(L + "num_kv_heads", nkv).set_u32(L + "intermediate_size", I).set_u32(L + "vocab_size", V);
  m.set_u32(L + "max_position_embeddings", 4096).set_f32(L + "rope_theta", 10000.0f);
  m.set_f32(L + "rms_norm_eps", 1e-6f);
  m.set_u32(Au + "channels", 8).set_u32(Au + "group_size", G).set_u32(Au + "input_layers", 2);
  m.set_u32(Au + "input_dim", A).set_u32(Au + "input_heads", Ah).set_u32(Au + "input_head_dim", Ahd);
  m.set_u32(Au + "input_intermediate", AI);
  m.set_str_array("tokenizer.ggml.tokens", vocab.tokens).set_str_array("tokenizer.ggml.merges", vocab.merges);
  const auto block = [&](const std::string& p, int64_t d, int64_t heads, int64_t kv_heads, int64_t head, int64_t ffn) {
    w.vec(p + ".attn_norm.weight", d, 0.8f, 1.2f);
    w.mat(p + ".attn.q.weight", d, heads * head);
    w.vec(p + ".attn.q.bias", heads * head);
    for (const char* n : {"k", "v"}) {
      w.mat(p + ".attn." + n + ".weight", d, kv_heads * head);
      w.vec(p + ".attn." + n + ".bias", kv_heads * head);
    }
    w.mat(p + ".attn.o.weight", heads * head, d);
    w.vec(p + ".ffn_norm.weight", d, 0.8f, 1.2f);
    w.mat(p + ".ffn.gate.weight", d, ffn);
    w.mat(p + ".ffn.up.weight", d, ffn);
    w.mat(p + ".ffn.down.weight", ffn, d);
  };
  for (int i = 0; i < 2; ++i) block("audio.blk." + std::to_string(i), A, Ah, Ah, Ahd, AI);
  w.vec("audio.norm.weight", A, 0.8f, 1.2f);
  w.mat("audio.group_proj.weight", A * G, H);
  for (int ch = 0; ch < 8; ++ch) {
    w.tensor("audio.emb." + std::to_string(ch) + ".weight", {A, ch < 2 ? 1025 : 129}, -1.0f, 1.0f);
  }
  w.tensor("llm.embed.weight", {H, V}, -1.0f, 1.0f);
  for (int i = 0; i < 2; ++i) block("model.layers." + std::to_string(i), H, nh, nkv, hd, I);
  w.vec("llm.final_norm.weight", H, 0.8f, 1.2f);
  // The end-of-turn row is drawn wider, so that decoding ends early.
  std::vector<float> out = w.draw(static_cast<size_t>(H * V), -0.6f, 0.6f);
  for (int64_t i = 0; i < H; ++i) out[static_cast<size_t>(vocab.id("<|im_end|>") * H + i)] *= 2.0f;
  m.add_tensor("llm.lm_head.weight", {H, V}, GGML_TYPE_F32, out);
  return m;
}

// The tokenizer's file, handed to the session as its side model.
void mimo_tokenizer_file(const fs::path& path, uint32_t seed) { ASSERT_TRUE(random_mimo_tokenizer(seed).write(path)); }

// --- MOSS transcription --------------------------------------------------------

// The prompt's fixed ids ("user" 872, a line break 198, "assistant" 77091)
// and the special tokens up to 151670 make the vocabulary that long. The
// first kMossPieces ids and the end token have wide rows in the tied output
// projection; every other row is drawn narrow, so the greedy rule chooses
// among the pieces and the end token.
constexpr int64_t kMossVocab = 151671, kMossPieces = 40;

GgufModel random_moss_transcribe(uint32_t seed) {
  constexpr int64_t n_mels = 16, C = 8, d = 16, heads = 2, F = 32, P = 24, out_dim = 24, A = 32, H = 16, nh = 2,
                    nkv = 1, hd = 8, I = 32, V = kMossVocab;
  GgufModel m("moss_transcribe", seed);
  Writer w{m, Draw(seed)};
  const std::string E = "moss_transcribe.enc.", L = "moss_transcribe.llm.";
  m.set_u32(E + "num_mel_bins", n_mels).set_u32(E + "encoder_layers", 2).set_u32(E + "d_model", d);
  m.set_u32(E + "encoder_attention_heads", heads).set_u32(E + "encoder_ffn_dim", F);
  m.set_u32(E + "downsample_hidden_size", C).set_u32(E + "max_source_positions", 64);
  m.set_u32(E + "output_dim", out_dim).set_u32(E + "n_window", 50).set_f32(E + "layer_norm_eps", 1e-5f);
  // An attention window of one chunk's 13 tokens, so that longer audio
  // attends in blocks.
  m.set_u32(E + "n_window_infer", 100);
  m.set_u32("moss_transcribe.adapter.hidden_size", A).set_u32(L + "hidden_size", H).set_u32(L + "num_layers", 2);
  m.set_u32(L + "num_heads", nh).set_u32(L + "num_kv_heads", nkv).set_u32(L + "head_dim", hd);
  m.set_u32(L + "intermediate_size", I).set_u32(L + "vocab_size", V).set_u32(L + "max_position_embeddings", 4096);
  m.set_f32(L + "rope_theta", 10000.0f).set_f32(L + "rms_norm_eps", 1e-6f);
  std::vector<std::string> tokens(static_cast<size_t>(V));
  const char* pieces[] = {"!", "\xC4\xA0ka", "lo", "\xC4\xA0mi", "nu", "\xC4\xA0pe", "ra", "\xC4\xA0so", "ti",
                          "\xC4\xA0vu", "ze", ",", "\xC4\xA0", "\xC4\x8A", "ba", "\xC4\xA0" "da", "fe", ".",
                          "\xC4\xA0gi", "ju"};
  for (int64_t i = 0; i < kMossPieces; ++i) {
    tokens[static_cast<size_t>(i)] =
        i < 20 ? pieces[i] : std::string(i % 2 == 0 ? "\xC4\xA0" : "") + "w" + std::to_string(i);
  }
  tokens[198] = "\xC4\x8A";
  tokens[872] = "user";
  tokens[77091] = "assistant";
  m.set_str_array("tokenizer.ggml.tokens", tokens);
  w.tensor("enc.conv1.weight", {3, 3, 1, C}, -0.5f, 0.5f);
  w.vec("enc.conv1.bias", C);
  for (const char* n : {"enc.conv2", "enc.conv3"}) {
    w.tensor(std::string(n) + ".weight", {3, 3, C, C}, -0.2f, 0.2f);
    w.vec(std::string(n) + ".bias", C);
  }
  w.mat("enc.conv_out.weight", C * ((n_mels + 7) / 8), d);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "enc.blk." + std::to_string(l) + ".";
    w.norm(p + "attn_norm", d);
    for (const char* n : {"q", "k", "v", "o"}) {
      w.mat(p + "attn." + n + ".weight", d, d);
      w.vec(p + "attn." + n + ".bias", d);
    }
    w.norm(p + "ffn_norm", d);
    w.mat(p + "ffn.fc1.weight", d, F);
    w.vec(p + "ffn.fc1.bias", F);
    w.mat(p + "ffn.fc2.weight", F, d);
    w.vec(p + "ffn.fc2.bias", d);
  }
  w.norm("enc.ln_post", d);
  w.mat("enc.proj1.weight", d, P);
  w.vec("enc.proj1.bias", P);
  w.mat("enc.proj2.weight", P, out_dim);
  w.vec("enc.proj2.bias", out_dim);
  w.mat("adapter.gate.weight", out_dim, A);
  w.mat("adapter.up.weight", out_dim, A);
  w.mat("adapter.down.weight", A, H);
  std::vector<float> emb = w.draw(static_cast<size_t>(H * V), -0.02f, 0.02f);
  const auto widen = [&](int64_t id, float by) {
    for (int64_t i = 0; i < H; ++i) emb[static_cast<size_t>(id * H + i)] *= by;
  };
  for (int64_t id = 0; id < kMossPieces; ++id) widen(id, 50.0f);
  for (int64_t id : {198, 872, 77091, 151643, 151644, 151669, 151670}) widen(id, 50.0f);
  widen(151645, 200.0f);
  m.add_tensor("llm.embed.weight", {H, V}, GGML_TYPE_F32, emb);
  w.vec("llm.final_norm.weight", H, 0.8f, 1.2f);
  kit::gated_decoder_layers(w.sink(), "llm.blk.", 2, kit::dotted_layer_names(true), {H, nh, nkv, hd, I});
  return m;
}

// The adapter rows the decoder reads, through the family's own stage
// functions (the session reports no probabilities): rows x width floats,
// empty on failure.
std::vector<float> moss_transcribe_audio_rows(const fs::path& model, const std::vector<float>& pcm) {
  moss_transcribe_context_params p = kit::cpu_params(moss_transcribe_context_default_params());
  moss_transcribe_context* ctx = moss_transcribe_init_from_file(model.c_str(), p);
  if (ctx == nullptr) return {};
  std::vector<float> out;
  int32_t n_mels = 0, frames = 0, n = 0, dim = 0, rows = 0, width = 0;
  float* mel = moss_transcribe_compute_mel(ctx, pcm.data(), static_cast<int32_t>(pcm.size()), &n_mels, &frames);
  float* enc = mel != nullptr ? moss_transcribe_run_encoder(ctx, mel, n_mels, frames, &n, &dim) : nullptr;
  float* a = enc != nullptr ? moss_transcribe_run_adapter(ctx, enc, n, dim, &rows, &width) : nullptr;
  out = kit::taken_floats(a, static_cast<size_t>(rows) * static_cast<size_t>(width));
  std::free(enc);
  std::free(mel);
  moss_transcribe_free(ctx);
  return out;
}

// --- MOSS diarisation ----------------------------------------------------------

// Ids 0 .. 255 are the 256 bytes in their byte-level form, so the built-in
// Chinese instruction and the digits of the time markers tokenize byte by
// byte; the prompt's fixed ids and the special tokens up to the audio
// placeholder 151671 make the vocabulary that long. Only the rows of the
// lower-case letters, the space, the digits, the brackets, the colon and the
// end token are wide in the tied output projection, so the text stays ASCII.
GgufModel random_moss_diarize(uint32_t seed) {
  constexpr int64_t n_mels = 16, d = 16, F = 32, merge = 4, X = 32, D = 16, I = 32, nh = 2, nkv = 1, hd = 8;
  constexpr int64_t V = 151672;
  GgufModel m("moss_diarize", seed);
  Writer w{m, Draw(seed)};
  const std::string E = "moss_diarize.enc.", L = "moss_diarize.llm.";
  m.set_u32(E + "n_layers", 2).set_u32(E + "d_model", d).set_u32(E + "n_heads", 2).set_u32(E + "n_mels", n_mels);
  m.set_u32(E + "ffn_dim", F).set_u32(E + "max_pos", 1500);
  m.set_u32("moss_diarize.adaptor.in_dim", merge * d).set_u32("moss_diarize.adaptor.out_dim", D);
  m.set_u32(L + "n_layers", 2).set_u32(L + "dim", D).set_u32(L + "n_heads", nh).set_u32(L + "n_kv_heads", nkv);
  m.set_u32(L + "head_dim", hd).set_u32(L + "ff_dim", I).set_u32(L + "vocab_size", V);
  m.set_f32(L + "rope_theta", 10000.0f).set_f32(L + "rms_eps", 1e-6f);
  m.set_u32("moss_diarize.audio_token_id", 151671).set_u32("moss_diarize.time_marker_every_seconds", 5);
  m.set_f32("moss_diarize.audio_tokens_per_second", 12.5f).set_u32("moss_diarize.audio_merge_size", merge);
  std::vector<std::string> tokens(static_cast<size_t>(V));
  for (int b = 0; b < 256; ++b) {
    orvikasr::core_bpe::append_utf8(tokens[static_cast<size_t>(b)],
                                    static_cast<uint32_t>(orvikasr::core_bpe::byte_encoder()[static_cast<size_t>(b)]));
  }
  tokens[198] = "\xC4\x8A";
  tokens[872] = "user";
  tokens[77091] = "assistant";
  m.set_str_array("tokenizer.ggml.tokens", tokens).set_str_array("tokenizer.ggml.merges", {});
  w.tensor("enc.conv1.weight", {3, n_mels, d}, -0.25f, 0.25f);
  w.vec("enc.conv1.bias", d);
  w.tensor("enc.conv2.weight", {3, d, d}, -0.25f, 0.25f);
  w.vec("enc.conv2.bias", d);
  w.tensor("enc.pos_embed.weight", {d, 1500}, -0.5f, 0.5f);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "enc.blk." + std::to_string(l) + ".";
    w.norm(p + "attn_norm", d);
    for (const char* n : {"attn_q", "attn_v", "attn_out"}) {
      w.mat(p + n + ".weight", d, d);
      w.vec(p + n + ".bias", d);
    }
    w.mat(p + "attn_k.weight", d, d);
    w.norm(p + "ffn_norm", d);
    w.mat(p + "ffn_up.weight", d, F);
    w.vec(p + "ffn_up.bias", F);
    w.mat(p + "ffn_down.weight", F, d);
    w.vec(p + "ffn_down.bias", d);
  }
  w.norm("enc.ln_post", d);
  w.mat("adaptor.fc1.weight", merge * d, X);
  w.vec("adaptor.fc1.bias", X);
  w.mat("adaptor.fc2.weight", X, D);
  w.vec("adaptor.fc2.bias", D);
  w.norm("adaptor.norm", D);
  std::vector<float> emb = w.draw(static_cast<size_t>(D * V), -0.02f, 0.02f);
  const auto widen = [&](int64_t id, float by) {
    for (int64_t i = 0; i < D; ++i) emb[static_cast<size_t>(id * D + i)] *= by;
  };
  for (int64_t b = 'a'; b <= 'z'; ++b) widen(b, 50.0f);
  for (int64_t b = '0'; b <= '9'; ++b) widen(b, 50.0f);
  const int64_t others[] = {' ', '[', ']', ':', 198, 872, 77091, 151644, 151669, 151670};
  for (int64_t b : others) widen(b, 50.0f);
  widen(151645, 200.0f);
  m.add_tensor("token_embd.weight", {D, V}, GGML_TYPE_F32, emb);
  w.vec("output_norm.weight", D, 0.8f, 1.2f);
  {
    kit::GatedLayerNames names = kit::llama_layer_names();
    names.o = "attn_o";
    names.q_norm = "q_norm";
    names.k_norm = "k_norm";
    kit::gated_decoder_layers(w.sink(), "blk.", 2, names, {D, nh, nkv, hd, I});
  }
  return m;
}

// The adaptor rows the decoder reads, through the family's stage functions.
std::vector<float> moss_diarize_audio_rows(const fs::path& model, const std::vector<float>& pcm) {
  moss_diarize_context_params p = kit::cpu_params(moss_diarize_default_params());
  moss_diarize_context* ctx = moss_diarize_init_from_file(model.c_str(), p);
  if (ctx == nullptr) return {};
  std::vector<float> out;
  int32_t frames = 0, dim = 0, rows = 0, width = 0;
  float* enc = moss_diarize_run_encoder(ctx, pcm.data(), static_cast<int32_t>(pcm.size()), &frames, &dim);
  float* a = enc != nullptr ? moss_diarize_run_adaptor(ctx, enc, frames, dim, &rows, &width) : nullptr;
  out = kit::taken_floats(a, static_cast<size_t>(rows) * static_cast<size_t>(width));
  std::free(enc);
  moss_diarize_free(ctx);
  return out;
}

// --- MOSS audio ----------------------------------------------------------------

// The vocabulary of the diarisation file's form (bytes as the first 256
// pieces, the special tokens up to 151670), two encoder layers each tapped
// once, and both decoder layers receiving a projection.
GgufModel random_moss_audio(uint32_t seed) {
  constexpr int64_t n_mels = 16, C = 8, d = 16, F = 32, A = 32, Hd = 16, nh = 2, nkv = 1, hd = 8, I = 32, V = 151671;
  GgufModel m("moss_audio", seed);
  Writer w{m, Draw(seed)};
  const std::string E = "moss_audio.enc.", L = "moss_audio.llm.", S = "moss_audio.deepstack.";
  m.set_u32(E + "num_mel_bins", n_mels).set_u32(E + "encoder_layers", 2).set_u32(E + "d_model", d);
  m.set_u32(E + "encoder_attention_heads", 2).set_u32(E + "encoder_ffn_dim", F);
  m.set_u32(E + "downsample_hidden_size", C).set_u32(E + "max_source_positions", 64);
  m.set_f32(E + "layer_norm_eps", 1e-5f);
  m.set_u32(S + "num_taps", 2).set_u32(S + "tap.0", 0).set_u32(S + "tap.1", 1).set_u32(S + "num_inject_layers", 2);
  m.set_u32("moss_audio.adapter.hidden_size", A).set_u32(L + "hidden_size", Hd).set_u32(L + "num_layers", 2);
  m.set_u32(L + "num_heads", nh).set_u32(L + "num_kv_heads", nkv).set_u32(L + "head_dim", hd);
  m.set_u32(L + "intermediate_size", I).set_u32(L + "vocab_size", V).set_f32(L + "rope_theta", 10000.0f);
  m.set_f32(L + "rms_norm_eps", 1e-6f);
  m.set_u32("moss_audio.eos_token_id", 151645).set_u32("moss_audio.audio_token_id", 151654);
  m.set_u32("moss_audio.audio_start_id", 151669).set_u32("moss_audio.audio_end_id", 151670);
  std::vector<std::string> tokens(static_cast<size_t>(V));
  for (int b = 0; b < 256; ++b) {
    orvikasr::core_bpe::append_utf8(tokens[static_cast<size_t>(b)],
                                    static_cast<uint32_t>(orvikasr::core_bpe::byte_encoder()[static_cast<size_t>(b)]));
  }
  m.set_str_array("tokenizer.ggml.tokens", tokens).set_str_array("tokenizer.ggml.merges", {});
  w.tensor("enc.conv1.weight", {3, 3, 1, C}, -0.5f, 0.5f);
  w.vec("enc.conv1.bias", C);
  for (const char* n : {"enc.conv2", "enc.conv3"}) {
    w.tensor(std::string(n) + ".weight", {3, 3, C, C}, -0.2f, 0.2f);
    w.vec(std::string(n) + ".bias", C);
  }
  w.mat("enc.stem_proj.weight", C * ((n_mels + 7) / 8), d);
  w.vec("enc.stem_proj.bias", d);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "enc.blk." + std::to_string(l) + ".";
    w.norm(p + "attn_norm", d);
    for (const char* n : {"q", "v", "o"}) {
      w.mat(p + "attn." + n + ".weight", d, d);
      w.vec(p + "attn." + n + ".bias", d);
    }
    w.mat(p + "attn.k.weight", d, d);
    w.norm(p + "ffn_norm", d);
    w.mat(p + "ffn.fc1.weight", d, F);
    w.vec(p + "ffn.fc1.bias", F);
    w.mat(p + "ffn.fc2.weight", F, d);
    w.vec(p + "ffn.fc2.bias", d);
  }
  w.norm("enc.norm", d);
  for (const std::string g : {"adapter", "deepstack.0", "deepstack.1"}) {
    w.mat(g + ".gate.weight", d, A);
    w.mat(g + ".up.weight", d, A);
    w.mat(g + ".down.weight", A, Hd);
  }
  w.tensor("llm.embed.weight", {Hd, V}, -1.0f, 1.0f);
  w.vec("llm.final_norm.weight", Hd, 0.8f, 1.2f);
  // Only the output rows of the lower-case letters, a few marks, the
  // special tokens and the end token are wide, so the text stays ASCII.
  std::vector<float> head = w.draw(static_cast<size_t>(Hd * V), -0.02f, 0.02f);
  const auto widen = [&](int64_t id, float by) {
    for (int64_t i = 0; i < Hd; ++i) head[static_cast<size_t>(id * Hd + i)] *= by;
  };
  for (int64_t b = 'a'; b <= 'z'; ++b) widen(b, 50.0f);
  const int64_t others[] = {' ', '.', ',', 151644, 151669, 151670};
  for (int64_t b : others) widen(b, 50.0f);
  widen(151645, 200.0f);
  m.add_tensor("llm.lm_head.weight", {Hd, V}, GGML_TYPE_F32, head);
  kit::gated_decoder_layers(w.sink(), "llm.blk.", 2, kit::dotted_layer_names(true), {Hd, nh, nkv, hd, I});
  return m;
}

// The adapter rows the decoder reads, through the family's stage functions.
std::vector<float> moss_audio_rows(const fs::path& model, const std::vector<float>& pcm) {
  moss_audio_context_params p = kit::cpu_params(moss_audio_context_default_params());
  moss_audio_context* ctx = moss_audio_init_from_file(model.c_str(), p);
  if (ctx == nullptr) return {};
  std::vector<float> out;
  int32_t n_mels = 0, frames = 0, real = 0, n = 0, dim = 0, rows = 0, width = 0;
  float* mel = moss_audio_compute_mel(ctx, pcm.data(), static_cast<int32_t>(pcm.size()), &n_mels, &frames, &real);
  float* enc = mel != nullptr ? moss_audio_run_encoder(ctx, mel, n_mels, frames, frames, nullptr, &n, &dim) : nullptr;
  float* a = enc != nullptr ? moss_audio_run_adapter(ctx, enc, n, dim, &rows, &width) : nullptr;
  out = kit::taken_floats(a, static_cast<size_t>(rows) * static_cast<size_t>(width));
  std::free(enc);
  std::free(mel);
  moss_audio_free(ctx);
  return out;
}

// --- OmniASR ---------------------------------------------------------------------

// The front end and encoder both variants share: seven convolutions on the
// raw waveform at the default strides (no strides key, 320 samples a frame),
// each with its channel norm, the post-extraction norm, the projection, the
// grouped positional convolution of even length (its extra frame dropped)
// and two pre-norm layers. The pieces after the four specials mark word
// starts with U+2581.
constexpr int64_t kOmniD = 16, kOmniPieces = 30;

std::vector<std::string> omniasr_pieces() {
  std::vector<std::string> v = {"<s>", "<pad>", "</s>", "<unk>", "\xE2\x96\x81", "a", "s", "ing", ".", "\xE4\xBD\xA0"};
  while (v.size() < static_cast<size_t>(kOmniPieces)) {
    v.push_back((v.size() % 2 == 0 ? "\xE2\x96\x81w" : "e") + std::to_string(v.size()));
  }
  return v;
}

void omniasr_encoder(Writer& w) {
  constexpr int64_t D = kOmniD, F = 32, C = 16, K = 4, P = 4;
  const int64_t kernels[] = {10, 3, 3, 3, 3, 2, 2};
  GgufModel& m = w.m;
  m.set_u32("omniasr.d_model", D).set_u32("omniasr.d_ffn", F).set_u32("omniasr.n_heads", 2);
  m.set_u32("omniasr.n_enc_layers", 2).set_u32("omniasr.n_cnn_layers", 7);
  m.set_u32("omniasr.vocab_size", kOmniPieces).set_str_array("tokenizer.ggml.tokens", omniasr_pieces());
  int64_t in = 1;
  for (int i = 0; i < 7; ++i) {
    const std::string p = "cnn." + std::to_string(i);
    const float s = std::sqrt(3.0f / static_cast<float>(kernels[i] * in));
    w.tensor(p + ".conv.weight", {kernels[i], in, C}, -s, s);
    w.vec(p + ".conv.bias", C);
    w.norm(p + ".ln", C);
    in = C;
  }
  w.norm("post_extract_ln", C);
  w.mat("proj.weight", C, D);
  w.vec("proj.bias", D);
  w.tensor("pos_conv.weight", {K, P, D}, -0.3f, 0.3f);
  w.vec("pos_conv.bias", D);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "enc." + std::to_string(l);
    w.norm(p + ".attn_ln", D);
    for (const char* a : {".attn.q_proj", ".attn.k_proj", ".attn.v_proj", ".attn.out"}) {
      w.mat(p + a + ".weight", D, D);
      w.vec(p + a + ".bias", D);
    }
    w.norm(p + ".ffn_ln", D);
    w.mat(p + ".ffn.up.weight", D, F);
    w.vec(p + ".ffn.up.bias", F);
    w.mat(p + ".ffn.down.weight", F, D);
    w.vec(p + ".ffn.down.bias", D);
  }
  w.norm("enc_ln", D);
}

GgufModel random_omniasr_ctc(uint32_t seed) {
  GgufModel m("omniasr-ctc", seed);
  Writer w{m, Draw(seed)};
  omniasr_encoder(w);
  // Wide rows spread the frames' logits, so that pieces win frames from the blank.
  w.tensor("ctc.weight", {kOmniD, kOmniPieces}, -1.5f, 1.5f);
  w.vec("ctc.bias", kOmniPieces, -0.5f, 0.5f);
  return m;
}

// The language-model variant: the encoder frames projected into a two-layer
// decoder after the language marker, the language row and BOS. The session
// names no language, so the id is the fallback 417, which the language table
// of 420 rows takes.
GgufModel random_omniasr_llm(uint32_t seed) {
  constexpr int64_t Dd = 32, H = 4, hd = 8, Fd = 64, langs = 420, V = kOmniPieces;
  GgufModel m("omniasr-llm", seed);
  Writer w{m, Draw(seed)};
  omniasr_encoder(w);
  m.set_u32("omniasr.model_type", 1).set_u32("omniasr.d_dec", Dd).set_u32("omniasr.d_ffn_dec", Fd);
  m.set_u32("omniasr.n_heads_dec", H).set_u32("omniasr.n_dec_layers", 2).set_u32("omniasr.head_dim_dec", hd);
  m.set_u32("omniasr.n_langs", langs).set_str_array("omniasr.lang_codes", {"eng_Latn", "deu_Latn"});
  w.mat("enc_proj.weight", kOmniD, Dd);
  w.vec("enc_proj.bias", Dd);
  w.tensor("tok_emb.weight", {Dd, V + 1}, -1.0f, 1.0f);  // the pieces and the language marker
  w.tensor("lang_emb.weight", {Dd, langs}, -1.0f, 1.0f);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "dec." + std::to_string(l);
    w.vec(p + ".attn_ln.weight", Dd, 0.8f, 1.2f);
    for (const char* a : {".attn.q_proj.weight", ".attn.k_proj.weight", ".attn.v_proj.weight"}) {
      w.mat(p + a, Dd, H * hd);
    }
    w.mat(p + ".attn.out.weight", H * hd, Dd);
    w.vec(p + ".ffn_ln.weight", Dd, 0.8f, 1.2f);
    w.mat(p + ".ffn.gate.weight", Dd, Fd);
    w.mat(p + ".ffn.up.weight", Dd, Fd);
    w.mat(p + ".ffn.down.weight", Fd, Dd);
  }
  w.vec("dec_ln.weight", Dd, 0.8f, 1.2f);
  // The end token's row is drawn wider, so that decoding ends well before
  // its budget of 512 tokens.
  std::vector<float> head = w.draw(static_cast<size_t>(Dd * V), -0.6f, 0.6f);
  for (int64_t i = 0; i < Dd; ++i) head[static_cast<size_t>(2 * Dd + i)] *= 3.0f;
  m.add_tensor("lm_head.weight", {Dd, V}, GGML_TYPE_F32, head);
  return m;
}

// The CTC variant's session reports no probabilities; its logits through
// the family's own call are held to the reference's instead.
std::vector<float> omniasr_ctc_logits(const fs::path& model, const std::vector<float>& pcm) {
  omniasr_context_params p = kit::cpu_params(omniasr_context_default_params());
  omniasr_context* ctx = omniasr_init_from_file(model.c_str(), &p);
  if (ctx == nullptr) return {};
  float* logits = nullptr;
  int32_t V = 0, T = 0;
  std::free(omniasr_transcribe_with_logits(ctx, pcm.data(), static_cast<int32_t>(pcm.size()), &logits, &V, &T));
  std::vector<float> out;
  out = kit::taken_floats(logits, static_cast<size_t>(V) * static_cast<size_t>(T));
  omniasr_free(ctx);
  return out;
}

// --- Moonshine streaming -----------------------------------------------------------

// The causal front end on 5 ms frames, two encoder layers with their own
// windows (3 frames back and 1 ahead, then the defaults of 16 and 4, both
// narrower than the 50 frames of a second), grouped key/value heads in the
// encoder and the decoder, the position table and projection of the frames
// before the cross keys, and a rotary count of 5 of 8 head values (odd).
// The token file is Moonshine's.
GgufModel random_moonshine_streaming(uint32_t seed) {
  constexpr int64_t de = 16, He = 2, KVe = 1, Fe = 32, dd = 24, Hd = 3, KVd = 1, hd = 8, Fd = 32;
  constexpr int64_t V = kMoonshineVocab, pos_rows = 64;
  GgufModel m("moonshine_streaming", seed);
  Writer w{m, Draw(seed)};
  const std::string P = "moonshine_streaming.";
  m.set_u32(P + "encoder.embedding_length", de).set_u32(P + "decoder.embedding_length", dd);
  m.set_u32(P + "encoder.block_count", 2).set_u32(P + "decoder.block_count", 2);
  m.set_u32(P + "encoder.attention.head_count", He).set_u32(P + "encoder.attention.head_count_kv", KVe);
  m.set_u32(P + "decoder.attention.head_count", Hd).set_u32(P + "decoder.attention.head_count_kv", KVd);
  m.set_u32(P + "decoder.attention.head_dim", hd).set_u32(P + "encoder.feed_forward_length", Fe);
  m.set_u32(P + "decoder.feed_forward_length", Fd).set_u32(P + "vocab_size", V);
  m.set_u32(P + "bos_token_id", 1).set_u32(P + "eos_token_id", 2).set_f32(P + "rope.freq_base", 10000.0f);
  m.set_f32(P + "decoder.partial_rotary_factor", 0.7f);
  m.set_u32(P + "encoder.layers.0.window_left", 3).set_u32(P + "encoder.layers.0.window_right", 1);
  // The gain's log, then a frame's 80 samples into the width.
  m.add_tensor("encoder.embedder.log_k", {1}, GGML_TYPE_F32, w.draw(1, 0.5f, 1.0f));
  w.mat("encoder.embedder.linear.weight", 80, de);
  w.tensor("encoder.embedder.conv1.weight", {5, de, 2 * de}, -0.2f, 0.2f);
  w.vec("encoder.embedder.conv1.bias", 2 * de);
  w.tensor("encoder.embedder.conv2.weight", {5, 2 * de, de}, -0.15f, 0.15f);
  w.vec("encoder.embedder.conv2.bias", de);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "encoder.layers." + std::to_string(l) + ".";
    w.vec(p + "attn_norm.weight", de, 0.8f, 1.2f);
    w.mat(p + "attn.q.weight", de, He * (de / He));
    w.mat(p + "attn.k.weight", de, KVe * (de / He));
    w.mat(p + "attn.v.weight", de, KVe * (de / He));
    w.mat(p + "attn.o.weight", de, de);
    w.vec(p + "ffn_norm.weight", de, 0.8f, 1.2f);
    w.mat(p + "ffn.fc1.weight", de, Fe);
    w.vec(p + "ffn.fc1.bias", Fe);
    w.mat(p + "ffn.fc2.weight", Fe, de);
    w.vec(p + "ffn.fc2.bias", de);
  }
  w.vec("encoder.output_norm.weight", de, 0.8f, 1.2f);
  w.tensor("decoder.embed_tokens.weight", {dd, V}, -1.0f, 1.0f);
  w.tensor("decoder.pos_emb.weight", {de, pos_rows}, -0.5f, 0.5f);
  w.mat("decoder.enc_proj.weight", de, dd);
  w.vec("decoder.output_norm.weight", dd, 0.8f, 1.2f);
  w.tensor("decoder.output.weight", {dd, V}, -1.0f, 1.0f);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "decoder.layers." + std::to_string(l) + ".";
    for (const char* a : {"attn", "cross_attn"}) {
      w.vec(p + a + "_norm.weight", dd, 0.8f, 1.2f);
      w.mat(p + a + ".q.weight", dd, Hd * hd);
      w.mat(p + a + ".k.weight", dd, KVd * hd);
      w.mat(p + a + ".v.weight", dd, KVd * hd);
      w.mat(p + a + ".o.weight", Hd * hd, dd);
    }
    w.vec(p + "ffn_norm.weight", dd, 0.8f, 1.2f);
    w.mat(p + "ffn.fc1.weight", dd, 2 * Fd);
    w.vec(p + "ffn.fc1.bias", 2 * Fd);
    w.mat(p + "ffn.fc2.weight", Fd, dd);
    w.vec(p + "ffn.fc2.bias", dd);
  }
  return m;
}

// --- XASR ------------------------------------------------------------------------

// Three stacks at the 20 ms, 40 ms and 80 ms rates (widths 16, 24, 16, so
// the merge takes the middle stack's extra channels; the slowest stack's
// 6-frame chunk is shorter than its 7-tap convolutions), one layer each, the
// 480 ms chunk with 16 frames of left context, the output downsampling by
// two and a vocabulary whose pieces exercise the spacing rules (word marks,
// ideographs, punctuation).
GgufModel random_xasr(uint32_t seed) {
  const std::vector<int32_t> dims = {16, 24, 16}, ds = {1, 2, 4}, kernel = {5, 5, 7};
  constexpr int64_t F = 16, Cf = 8, Fp = 3, hidden = 16, H = 2, qd = 8, vd = 8, pd = 4, P = 6, ffn = 32;
  constexpr int64_t J = 24, Dd = 16, ctx = 2, groups_in = 2;
  GgufModel m("xasr", seed);
  Writer w{m, Draw(seed)};
  const auto n = static_cast<int32_t>(dims.size());
  m.set_i32_array("xasr.n_layers", std::vector<int32_t>(n, 1)).set_i32_array("xasr.downsample", ds);
  m.set_i32_array("xasr.ffn_dim", std::vector<int32_t>(n, ffn));
  m.set_i32_array("xasr.n_heads", std::vector<int32_t>(n, H));
  m.set_i32_array("xasr.dims", dims).set_i32_array("xasr.query_head_dim", std::vector<int32_t>(n, qd));
  m.set_i32_array("xasr.value_head_dim", std::vector<int32_t>(n, vd));
  m.set_i32_array("xasr.pos_head_dim", std::vector<int32_t>(n, pd)).set_i32_array("xasr.conv_kernel", kernel);
  m.set_i32_array("xasr.chunk_ms", {320, 480}).set_i32_array("xasr.left_context_frames", {32, 16});
  m.set_u32("xasr.pos_dim", P).set_u32("xasr.decoder_dim", Dd).set_u32("xasr.joiner_dim", J);
  m.set_u32("xasr.context_size", ctx).set_u32("xasr.blank_id", 0).set_u32("xasr.feature_dim", F);
  m.set_i32("xasr.unk_id", 1);
  std::vector<std::string> vocab = {"<blk>", "<unk>", "\xE2\x96\x81the", "\xE2\x96\x81" "a", "s", "ing", ",", ".", "!",
                                    "\xE4\xBD\xA0", "\xE2\x96\x81\xE4\xBD\xA0", "\xE5\xA5\xBD", "\xE3\x80\x82"};
  while (vocab.size() < 32) {
    vocab.push_back((vocab.size() % 2 == 0 ? "\xE2\x96\x81w" : "e") + std::to_string(vocab.size()));
  }
  const int64_t V = static_cast<int64_t>(vocab.size());
  m.set_u32("xasr.vocab_size", static_cast<uint32_t>(V)).set_str_array("tokenizer.ggml.tokens", vocab);
  // Front end: 16 bins keep 16, then 7, then 3; channels 4, 4, 8. The
  // filterbank of this audio lies near -16 .. 2, so the first kernel is narrow.
  const int64_t chans[4] = {1, 4, 4, Cf};
  for (int i = 0; i < 3; ++i) {
    const std::string c = "emb.conv" + std::to_string(i);
    const float s = i == 0 ? 0.1f : std::sqrt(3.0f / static_cast<float>(9 * chans[i]));
    w.tensor(c + ".weight", {3, 3, chans[i], chans[i + 1]}, -s, s);
    w.vec(c + ".bias", chans[i + 1]);
  }
  w.tensor("emb.cnx.dw.weight", {7, 7, 1, Cf}, -0.2f, 0.2f);
  w.vec("emb.cnx.dw.bias", Cf);
  w.mat("emb.cnx.pw1.weight", Cf, hidden);
  w.vec("emb.cnx.pw1.bias", hidden);
  w.mat("emb.cnx.pw2.weight", hidden, Cf);
  w.vec("emb.cnx.pw2.bias", Cf);
  w.mat("emb.out.weight", Fp * Cf, dims[0]);
  w.vec("emb.out.bias", dims[0]);
  w.vec("emb.norm.bias", dims[0]);
  w.vec("emb.norm.log_scale", 1, -0.2f, 0.2f);
  for (int32_t S = 0; S < n; ++S) {
    const int64_t D = dims[static_cast<size_t>(S)], K = kernel[static_cast<size_t>(S)], Dn = 3 * D / 4;
    const std::string zs = "z." + std::to_string(S) + ".";
    if (ds[static_cast<size_t>(S)] > 1) {
      w.vec(zs + "ds_bias", ds[static_cast<size_t>(S)], -1.0f, 1.0f);
      w.vec(zs + "combiner", D, 0.3f, 1.0f);
    }
    const std::string p = zs + "0.";
    auto lin = [&](const std::string& name, int64_t in, int64_t out) {
      w.mat(p + name + ".weight", in, out);
      w.vec(p + name + ".bias", out);
    };
    lin("aw.in", D, 2 * H * qd + H * pd);
    w.mat(p + "aw.pos.weight", P, H * pd);
    for (const char* sa : {"sa1", "sa2"}) {
      lin(std::string(sa) + ".in", D, H * vd);
      lin(std::string(sa) + ".out", H * vd, D);
    }
    for (const char* ff : {"ff1", "ff2", "ff3"}) {
      lin(std::string(ff) + ".in", D, ffn);
      lin(std::string(ff) + ".out", ffn, D);
    }
    lin("na.in", D, 3 * Dn);
    lin("na.out", Dn, D);
    for (const char* cv : {"cv1", "cv2"}) {
      const std::string c = std::string(cv) + ".";
      lin(c + "in", D, 2 * D);
      w.tensor(p + c + "causal.weight", {K / 2 + 1, D}, -0.5f, 0.5f);
      w.vec(p + c + "causal.bias", D);
      w.tensor(p + c + "chunk.weight", {K, D}, -0.5f, 0.5f);
      w.vec(p + c + "chunk.bias", D);
      w.tensor(p + c + "chunk_scale", {K, D, 2}, -0.3f, 0.3f);
      lin(c + "out", D, D);
    }
    w.vec(p + "norm.bias", D);
    w.vec(p + "norm.log_scale", 1, -0.2f, 0.2f);
    w.vec(p + "bypass", D, 0.3f, 1.0f);
    w.vec(p + "bypass_mid", D, 0.3f, 1.0f);
  }
  w.vec("z.out_ds_bias", 2, -1.0f, 1.0f);
  w.mat("join.encoder_proj.weight", 24, J);
  w.vec("join.encoder_proj.bias", J);
  w.tensor("dec.emb.weight", {Dd, V}, -1.0f, 1.0f);
  w.tensor("dec.conv.weight", {ctx, groups_in, Dd}, -0.6f, 0.6f);
  w.mat("join.decoder_proj.weight", Dd, J);
  w.vec("join.decoder_proj.bias", J);
  // Wide rows spread the joiner's logits, so that pieces win frames from the blank.
  w.tensor("join.output_linear.weight", {J, V}, -1.0f, 1.0f);
  w.vec("join.output_linear.bias", V, -0.5f, 0.5f);
  return m;
}

// XASR's session reports only text; the encoder frames its joiner read are
// held to the reference's through the family's own stream.
std::vector<float> xasr_encoder_frames(const fs::path& model, const std::vector<float>& pcm) {
  xasr_context_params p = kit::cpu_params(xasr_context_default_params());
  xasr_context* ctx = xasr_init_from_file(model.c_str(), &p);
  if (ctx == nullptr) return {};
  orvikasr::xasr_detail::Stream s;
  orvikasr::xasr_detail::stream_init(s, ctx);
  orvikasr::xasr_detail::stream_reset(s);
  std::free(orvikasr::xasr_detail::stream_accept(s, pcm.data(), static_cast<int32_t>(pcm.size()), true));
  std::vector<float> out = s.last_enc;
  xasr_free(ctx);
  return out;
}

// --- Granite Speech ------------------------------------------------------------

// The chat vocabulary with Granite's role markers and an audio placeholder
// below 50000, so that the session tokenises its default prompt rather than
// using the fixed ids of the large vocabulary. Block-local attention of four
// frames over a relative-position table of distances up to six; windows of
// four encoder frames give two audio tokens each. The multipliers of the
// decoder are all away from one, so each of them is exercised. With
// `real_ids` the table has the real model's 100353 rows, the end of text at
// 100257 and the audio placeholder at 100352, so the session uses its fixed
// prompt ids; the output rows past the pieces are drawn narrow, so that
// they never win.
GgufModel granite_file(uint32_t seed, bool real_ids) {
  constexpr int64_t D = 16, H = 2, Dh = 8, Fe = 32, K = 3, C = 4, P = 6, Vc = 5, Dp = 16, Hp = 2, Fp = 32, Wn = 4,
                    ds = 2, Dm = 32, Hq = 4, Hkv = 2, hd = 8, Fl = 64;
  ByteVocab vocab = chat_vocab();
  vocab.tokens.emplace_back("<|start_of_role|>");
  vocab.tokens.emplace_back("<|end_of_role|>");
  const int64_t n_pieces = static_cast<int64_t>(vocab.tokens.size());
  if (real_ids) {
    while (vocab.tokens.size() < 100353) vocab.tokens.push_back("[" + std::to_string(vocab.tokens.size()) + "]");
    vocab.tokens[100257] = "<|end_of_text|>";
    vocab.tokens[100352] = "<|audio|>";
  } else {
    vocab.tokens.emplace_back("<|end_of_text|>");
    vocab.tokens.emplace_back("<|audio|>");
  }
  const int64_t V = static_cast<int64_t>(vocab.tokens.size());
  GgufModel m("granite_speech", seed);
  Writer w{m, Draw(seed)};
  const std::string G = "granite_speech.";
  m.set_u32(G + "enc.n_layers", 2).set_u32(G + "enc.d_model", D).set_u32(G + "enc.n_heads", H);
  m.set_u32(G + "enc.head_dim", Dh).set_u32(G + "enc.input_dim", 160).set_u32(G + "enc.conv_kernel", K);
  m.set_u32(G + "enc.ff_dim", Fe).set_u32(G + "enc.context_size", C).set_u32(G + "enc.max_pos_emb", P);
  m.set_u32(G + "proj.n_layers", 1).set_u32(G + "proj.d_model", Dp).set_u32(G + "proj.n_heads", Hp);
  m.set_u32(G + "proj.ff_dim", Fp).set_u32(G + "proj.encoder_hidden_size", D);
  m.set_u32(G + "llm.n_layers", 2).set_u32(G + "llm.d_model", Dm).set_u32(G + "llm.n_heads", Hq);
  m.set_u32(G + "llm.n_kv_heads", Hkv).set_u32(G + "llm.head_dim", hd).set_u32(G + "llm.ff_dim", Fl);
  m.set_f32(G + "llm.rope_theta", 10000.0f).set_f32(G + "llm.rms_norm_eps", 1e-5f);
  m.set_u32(G + "llm.vocab_size", static_cast<uint32_t>(V));
  m.set_f32(G + "llm.embedding_multiplier", 2.0f).set_f32(G + "llm.attention_multiplier", 0.3f);
  m.set_f32(G + "llm.residual_multiplier", 0.5f).set_f32(G + "llm.logits_scaling", 2.0f);
  m.set_u32(G + "downsample_rate", ds).set_u32(G + "window_size", Wn);
  m.set_u32(G + "audio_token_index", vocab.id("<|audio|>"));
  m.set_u32(G + "llm.eos_token_id", vocab.id("<|end_of_text|>"));
  m.set_u32(G + "llm.bos_token_id", vocab.id("<|end_of_text|>"));
  m.set_str_array("tokenizer.ggml.tokens", vocab.tokens).set_str_array("tokenizer.ggml.merges", vocab.merges);
  w.tensor("audio.mel_filters", {80, 257}, 0.0f, 0.05f);
  w.mat("enc.input.weight", 160, D);
  w.vec("enc.input.bias", D);
  w.mat("enc.ctc_out.weight", D, Vc);
  w.vec("enc.ctc_out.bias", Vc);
  w.mat("enc.ctc_mid.weight", Vc, D);
  w.vec("enc.ctc_mid.bias", D);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "enc.blk." + std::to_string(l) + ".";
    for (const char* n : {"attn_norm", "conv_norm", "ff1_norm", "ff2_norm", "post_norm"}) w.norm(p + n, D);
    w.mat(p + "attn_q.weight", D, H * Dh);
    w.mat(p + "attn_kv.weight", D, 2 * H * Dh);
    w.mat(p + "attn_out.weight", H * Dh, D);
    w.vec(p + "attn_out.bias", D);
    w.tensor(p + "attn_rel_pos.weight", {Dh, 2 * P + 1}, -0.5f, 0.5f);
    w.tensor(p + "conv_up.weight", {1, D, 4 * D}, -0.4f, 0.4f);
    w.vec(p + "conv_up.bias", 4 * D);
    w.tensor(p + "conv_dw.weight", {K, 1, 2 * D}, -0.6f, 0.6f);
    w.norm(p + "conv_bn", 2 * D);
    w.vec(p + "conv_bn.running_mean", 2 * D);
    w.vec(p + "conv_bn.running_var", 2 * D, 0.5f, 1.5f);
    w.tensor(p + "conv_down.weight", {1, 2 * D, D}, -0.3f, 0.3f);
    w.vec(p + "conv_down.bias", D);
    for (const char* f : {"ff1", "ff2"}) {
      w.mat(p + f + "_up.weight", D, Fe);
      w.vec(p + f + "_up.bias", Fe);
      w.mat(p + f + "_down.weight", Fe, D);
      w.vec(p + f + "_down.bias", D);
    }
  }
  w.tensor("proj.query", {Dp, Wn / ds}, -1.0f, 1.0f);
  w.norm("proj.ln", Dp);
  w.mat("proj.linear.weight", Dp, Dm);
  w.vec("proj.linear.bias", Dm);
  const std::string q = "proj.blk.0.";
  for (const char* n : {"sa_query", "sa_key", "sa_value", "sa_out", "ca_query", "ca_out"}) {
    w.mat(q + n + ".weight", Dp, Dp);
    w.vec(q + n + ".bias", Dp);
  }
  for (const char* n : {"ca_key", "ca_value"}) {
    w.mat(q + n + ".weight", D, Dp);
    w.vec(q + n + ".bias", Dp);
  }
  for (const char* n : {"sa_norm", "ca_norm", "ffn_norm"}) w.norm(q + n, Dp);
  w.mat(q + "ffn_up.weight", Dp, Fp);
  w.vec(q + "ffn_up.bias", Fp);
  w.mat(q + "ffn_down.weight", Fp, Dp);
  w.vec(q + "ffn_down.bias", Dp);
  w.tensor("token_embd.weight", {Dm, V}, -1.0f, 1.0f);
  w.vec("output_norm.weight", Dm, 0.8f, 1.2f);
  // The end-of-text row is drawn wider, so that decoding ends early.
  std::vector<float> out = w.draw(static_cast<size_t>(Dm * V), -1.0f, 1.0f);
  const int64_t eot = vocab.id("<|end_of_text|>");
  for (int64_t i = 0; i < Dm; ++i) out[static_cast<size_t>(eot * Dm + i)] *= 2.0f;
  for (int64_t id = n_pieces; real_ids && id < V; ++id) {
    if (id == eot) continue;
    for (int64_t i = 0; i < Dm; ++i) out[static_cast<size_t>(id * Dm + i)] *= 0.02f;
  }
  m.add_tensor("output.weight", {Dm, V}, GGML_TYPE_F32, out);
  kit::gated_decoder_layers(w.sink(), "blk.", 2, kit::llama_layer_names(), {Dm, Hq, Hkv, hd, Fl});
  return m;
}

GgufModel random_granite(uint32_t seed) { return granite_file(seed, false); }

GgufModel random_granite_real_ids(uint32_t seed) { return granite_file(seed, true); }

// --- Hojo ASR --------------------------------------------------------------------

// Chunks of 100 mel frames (n_window 50) over 1.5 s of audio, so the second
// chunk is short and its positions restart; 16 mel bands leave two after the
// stem's three halvings. The file asks for greedy decoding (one beam) or for
// its beam search, under a repetition penalty of 1.5, with an output
// projection of its own.
GgufModel hojo_file(uint32_t seed, uint32_t beams, float length_penalty) {
  constexpr int64_t n_mels = 16, C = 8, Da = 16, Ha = 2, Fa = 32, Oa = 24, Dl = 32, Hd = 2, Fd = 32, K = 5, Pe = 40;
  constexpr int64_t Hl = 4, KVl = 2, hd = 8, Fl = 64;
  const ByteVocab vocab = chat_vocab();
  const int64_t V = static_cast<int64_t>(vocab.tokens.size());
  GgufModel m("hojo_asr", seed);
  Writer w{m, Draw(seed)};
  const std::string E = "hojo_asr.enc.", A = "hojo_asr.adapter.", L = "hojo_asr.llm.";
  m.set_u32(E + "num_mel_bins", n_mels).set_u32("hojo_asr.mel.n_fft", 400).set_u32("hojo_asr.mel.hop_length", 160);
  m.set_u32(E + "encoder_layers", 2).set_u32(E + "d_model", Da).set_u32(E + "encoder_attention_heads", Ha);
  m.set_u32(E + "encoder_ffn_dim", Fa).set_u32(E + "downsample_hidden_size", C);
  m.set_u32(E + "max_source_positions", 20).set_u32(E + "output_dim", Oa).set_u32(E + "n_window", 50);
  m.set_u32(E + "n_window_infer", 100).set_f32(E + "layer_norm_eps", 1e-5f);
  m.set_u32(A + "num_blocks", 1).set_u32(A + "hidden_size", Dl).set_u32(A + "linear_units", Fd);
  m.set_u32(A + "attention_heads", Hd).set_u32(A + "cnn_module_kernel", K).set_f32(A + "layer_norm_eps", 1e-5f);
  m.set_f32(A + "ff_scale", 0.5f);
  m.set_u32(L + "hidden_size", Dl).set_u32(L + "num_layers", 2).set_u32(L + "num_heads", Hl);
  m.set_u32(L + "num_kv_heads", KVl).set_u32(L + "head_dim", hd).set_u32(L + "intermediate_size", Fl);
  m.set_u32(L + "vocab_size", static_cast<uint32_t>(V)).set_f32(L + "rope_theta", 10000.0f);
  m.set_f32(L + "rms_norm_eps", 1e-6f);
  m.set_u32("hojo_asr.bos_token_id", vocab.id("<|im_start|>"));
  m.set_u32("hojo_asr.eos_token_id", vocab.id("<|im_end|>"));
  m.set_u32("hojo_asr.gen.max_new_tokens", 20).set_u32("hojo_asr.gen.num_beams", beams);
  m.set_f32("hojo_asr.gen.repetition_penalty", 1.5f).set_f32("hojo_asr.gen.length_penalty", length_penalty);
  m.set_str_array("tokenizer.ggml.tokens", vocab.tokens).set_str_array("tokenizer.ggml.merges", vocab.merges);
  // The window and a mel-major filterbank (n_mels rows of 201 bins).
  std::vector<float> window(400);
  for (size_t i = 0; i < window.size(); ++i) {
    window[i] = 0.5f - 0.5f * std::cos(2.0f * static_cast<float>(M_PI) * static_cast<float>(i) / 400.0f);
  }
  m.add_tensor("audio.mel_window", {400}, GGML_TYPE_F32, window);
  w.tensor("audio.mel_filters", {201, n_mels}, 0.0f, 0.05f);
  // Kernels in the (time, band) order of the file: the graph swaps them back.
  w.tensor("enc.conv1.weight", {3, 3, 1, C}, -0.5f, 0.5f);
  w.vec("enc.conv1.bias", C);
  w.tensor("enc.conv2.weight", {3, 3, C, C}, -0.3f, 0.3f);
  w.vec("enc.conv2.bias", C);
  w.tensor("enc.conv3.weight", {3, 3, C, C}, -0.3f, 0.3f);
  w.vec("enc.conv3.bias", C);
  w.mat("enc.conv_out.weight", C * (n_mels / 8), Da);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "enc.blk." + std::to_string(l) + ".";
    w.norm(p + "attn_norm", Da);
    for (const char* a : {"attn.q", "attn.k", "attn.v", "attn.o"}) {
      w.mat(p + a + ".weight", Da, Da);
      w.vec(p + a + ".bias", Da);
    }
    w.norm(p + "ffn_norm", Da);
    w.mat(p + "ffn.fc1.weight", Da, Fa);
    w.vec(p + "ffn.fc1.bias", Fa);
    w.mat(p + "ffn.fc2.weight", Fa, Da);
    w.vec(p + "ffn.fc2.bias", Da);
  }
  w.norm("enc.ln_post", Da);
  w.mat("enc.proj1.weight", Da, Da);
  w.vec("enc.proj1.bias", Da);
  w.mat("enc.proj2.weight", Da, Oa);
  w.vec("enc.proj2.bias", Oa);
  w.mat("adapter.embed.proj.weight", Oa, Dl);
  w.vec("adapter.embed.proj.bias", Dl);
  w.norm("adapter.embed.norm", Dl);
  w.tensor("adapter.pe", {Dl, Pe}, -1.0f, 1.0f);
  {
    const std::string p = "adapter.blk.0.";
    for (const char* n : {"norm_ff_macaron", "norm_mha", "norm_conv", "norm_ff", "norm_final"}) w.norm(p + n, Dl);
    for (const char* f : {"ff_macaron", "ff"}) {
      w.mat(p + f + ".w1.weight", Dl, Fd);
      w.vec(p + f + ".w1.bias", Fd);
      w.mat(p + f + ".w2.weight", Fd, Dl);
      w.vec(p + f + ".w2.bias", Dl);
    }
    for (const char* a : {"attn.q", "attn.k", "attn.v", "attn.o"}) {
      w.mat(p + a + ".weight", Dl, Dl);
      w.vec(p + a + ".bias", Dl);
    }
    w.mat(p + "attn.pos.weight", Dl, Dl);
    w.tensor(p + "attn.pos_bias_u", {Dl / Hd, Hd}, -0.5f, 0.5f);
    w.tensor(p + "attn.pos_bias_v", {Dl / Hd, Hd}, -0.5f, 0.5f);
    w.tensor(p + "conv.pw1.weight", {1, Dl, 2 * Dl}, -0.3f, 0.3f);
    w.vec(p + "conv.pw1.bias", 2 * Dl);
    w.tensor(p + "conv.dw.weight", {K, Dl}, -0.5f, 0.5f);
    w.vec(p + "conv.dw.bias", Dl);
    w.vec(p + "conv.norm.scale", Dl, 0.8f, 1.2f);
    w.vec(p + "conv.norm.shift", Dl);
    w.tensor(p + "conv.pw2.weight", {1, Dl, Dl}, -0.3f, 0.3f);
    w.vec(p + "conv.pw2.bias", Dl);
  }
  w.norm("adapter.after_norm", Dl);
  w.norm("ln_speech", Dl);
  w.tensor("llm.embed.weight", {Dl, V}, -1.0f, 1.0f);
  w.vec("llm.final_norm.weight", Dl, 0.8f, 1.2f);
  // The end-of-turn row is drawn wider, so that decoding ends early.
  std::vector<float> out = w.draw(static_cast<size_t>(Dl * V), -0.6f, 0.6f);
  for (int64_t i = 0; i < Dl; ++i) out[static_cast<size_t>(vocab.id("<|im_end|>") * Dl + i)] *= 2.0f;
  m.add_tensor("llm.lm_head.weight", {Dl, V}, GGML_TYPE_F32, out);
  kit::gated_decoder_layers(w.sink(), "llm.blk.", 2, kit::dotted_layer_names(true), {Dl, Hl, KVl, hd, Fl});
  return m;
}

GgufModel random_hojo(uint32_t seed) { return hojo_file(seed, 1, 1.0f); }

// Four beams, and a length penalty whose exponent is not one.
GgufModel random_hojo_beam(uint32_t seed) { return hojo_file(seed, 4, 0.8f); }

// The speech embeddings the decoder reads, through the family's own stages.
std::vector<float> hojo_audio_rows(const fs::path& model, const std::vector<float>& pcm) {
  hojo_asr_context_params p = kit::cpu_params(hojo_asr_context_default_params());
  hojo_asr_context* ctx = hojo_asr_init_from_file(model.c_str(), p);
  if (ctx == nullptr) return {};
  std::vector<float> out;
  int32_t n_mels = 0, n_frames = 0, T = 0, width = 0, n = 0, dim = 0;
  float* mel = hojo_asr_compute_mel(ctx, pcm.data(), static_cast<int32_t>(pcm.size()), &n_mels, &n_frames);
  float* enc = mel != nullptr ? hojo_asr_run_encoder(ctx, mel, n_mels, n_frames, &T, &width) : nullptr;
  float* a = enc != nullptr ? hojo_asr_run_adapter(ctx, enc, T, width, &n, &dim, nullptr) : nullptr;
  out = kit::taken_floats(a, static_cast<size_t>(n) * static_cast<size_t>(dim));
  std::free(enc);
  std::free(mel);
  hojo_asr_free(ctx);
  return out;
}

// --- LFM2 audio ------------------------------------------------------------------

// The fixed prompt reaches id 48103, so the table has 48104 rows: the first
// 64 are the pieces the model may write (control tokens 0 to 7, the stops 2
// and 7 drawn wider to end early), the rest are drawn narrow so that they
// never win. The FastConformer carries no batch norm in this family. One
// convolution layer and one attention layer.
constexpr int64_t kLfm2Vocab = 48104, kLfm2Pieces = 64;

GgufModel random_lfm2_audio(uint32_t seed) {
  constexpr int64_t n_mels = 16, n_fft = 512, win = 400, C = 8, d = 16, H = 2, K = 5, Fe = 32, Fa = 24;
  constexpr int64_t D = 32, Hl = 4, KVl = 2, hd = 8, Fl = 64, Kc = 3;
  GgufModel m("lfm2audio", seed);
  Writer w{m, Draw(seed)};
  const std::string P = "lfm2audio.";
  m.set_u32(P + "n_mels", n_mels).set_u32(P + "n_fft", n_fft).set_u32(P + "win_length", win);
  m.set_u32(P + "hop_length", 160).set_u32(P + "enc_n_layers", 2).set_u32(P + "enc_d_model", d);
  m.set_u32(P + "enc_n_heads", H).set_u32(P + "enc_conv_kernel", K).set_u32(P + "enc_subsampling_channels", C);
  m.set_u32(P + "lfm_hidden_size", D).set_u32(P + "lfm_n_layers", 2).set_u32(P + "lfm_n_heads", Hl);
  m.set_u32(P + "lfm_n_kv_heads", KVl).set_u32(P + "lfm_head_dim", hd).set_u32(P + "lfm_ff_dim", Fl);
  m.set_u32(P + "lfm_conv_kernel", Kc).set_f32(P + "lfm_rope_theta", 10000.0f).set_str(P + "lfm_layer_types", "ca");
  m.set_u32(P + "codebooks", 0).set_u32(P + "depth_n_layers", 0);
  std::vector<std::string> tokens = {"<|pad|>", "<|startoftext|>", "<|endoftext|>", "<|r3|>",
                                     "<|r4|>",  "<|r5|>",          "<|im_start|>",  "<|im_end|>"};
  for (char ch = 'a'; ch <= 'z'; ++ch) tokens.emplace_back(1, ch);
  for (char ch = 'a'; ch <= 'z'; ++ch) tokens.push_back("\xC4\xA0" + std::string(1, ch));
  for (const char* t : {".", ",", "\xC4\xA0", "\xC4\x8A"}) tokens.emplace_back(t);
  while (tokens.size() < static_cast<size_t>(kLfm2Vocab)) {
    tokens.push_back("<|r" + std::to_string(tokens.size()) + "|>");
  }
  m.set_str_array("tokenizer.ggml.tokens", tokens);
  fastconformer_tensors(w, n_mels, n_fft, win, C, d, K, Fe);
  for (int l = 0; l < 2; ++l) {
    for (const char* b : {"weight", "bias", "running_mean", "running_var"}) {
      m.drop_tensor("encoder.layers." + std::to_string(l) + ".conv.bn." + b);
    }
  }
  w.norm("adapter.norm", d);
  w.mat("adapter.linear0.weight", d, Fa);
  w.vec("adapter.linear0.bias", Fa);
  w.mat("adapter.linear1.weight", Fa, D);
  w.vec("adapter.linear1.bias", D);
  std::vector<float> embd = w.draw(static_cast<size_t>(D * kLfm2Vocab), -1.0f, 1.0f);
  for (int64_t id = 0; id < kLfm2Vocab; ++id) {
    const float scale = id == 2 || id == 7 ? 2.0f : id < kLfm2Pieces ? 1.0f : 0.02f;
    for (int64_t i = 0; i < D; ++i) embd[static_cast<size_t>(id * D + i)] *= scale;
  }
  m.add_tensor("lfm.embed_tokens.weight", {D, kLfm2Vocab}, GGML_TYPE_F32, embd);
  w.vec("lfm.embedding_norm.weight", D, 0.8f, 1.2f);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "lfm.layers." + std::to_string(l) + ".";
    w.vec(p + "operator_norm.weight", D, 0.8f, 1.2f);
    w.vec(p + "ffn_norm.weight", D, 0.8f, 1.2f);
    w.mat(p + "ff.w1.weight", D, Fl);
    w.mat(p + "ff.w3.weight", D, Fl);
    w.mat(p + "ff.w2.weight", Fl, D);
    if (l == 0) {
      w.tensor(p + "conv.conv.weight", {Kc, D}, -0.8f, 0.8f);
      w.mat(p + "conv.in_proj.weight", D, 3 * D);
      w.mat(p + "conv.out_proj.weight", D, D);
    } else {
      w.mat(p + "attn.q_proj.weight", D, Hl * hd);
      w.mat(p + "attn.k_proj.weight", D, KVl * hd);
      w.mat(p + "attn.v_proj.weight", D, KVl * hd);
      w.mat(p + "attn.out_proj.weight", Hl * hd, D);
      w.vec(p + "attn.q_layernorm.weight", hd, 0.8f, 1.2f);
      w.vec(p + "attn.k_layernorm.weight", hd, 0.8f, 1.2f);
    }
  }
  return m;
}

// The audio rows the language model reads, through the family's own stages.
std::vector<float> lfm2_audio_rows(const fs::path& model, const std::vector<float>& pcm) {
  lfm2_audio_context_params p = kit::cpu_params(lfm2_audio_context_default_params());
  lfm2_audio_context* ctx = lfm2_audio_init_from_file(model.c_str(), p);
  if (ctx == nullptr) return {};
  std::vector<float> out;
  int32_t n_frames = 0;
  const std::vector<float> mel =
      orvikasr::lfm2_audio_compute_mel(ctx, pcm.data(), static_cast<int32_t>(pcm.size()), n_frames);
  int T = 0, d = 0, dim = 0;
  float* enc = mel.empty() ? nullptr : lfm2_audio_run_encoder(ctx, mel.data(), n_frames, 16, &T, &d);
  float* a = enc != nullptr ? lfm2_audio_run_adapter(ctx, enc, T, d, &dim) : nullptr;
  out = kit::taken_floats(a, static_cast<size_t>(T) * static_cast<size_t>(dim));
  std::free(enc);
  lfm2_audio_free(ctx);
  return out;
}

// --- Mini-Omni2 -------------------------------------------------------------------

// The fixed prompt ids reach 181058 and the text stop is 151936, so the table
// has the real model's 181120 rows and a text head of 151937: only the first
// 64 rows (with the file's few pieces) and the stop (drawn wider, to end
// early) are drawn wide, the rest narrow so that they never win. The encoder
// keeps 64 of the 1500 frames of its 30 s window; one second of audio gives
// 51 prompt frames.
constexpr int64_t kMiniOmni2Vocab = 181120, kMiniOmni2Text = 151937, kMiniOmni2Stop = 151936;

GgufModel random_mini_omni2(uint32_t seed) {
  constexpr int64_t n_mels = 16, Da = 16, Ha = 2, Fa = 32, Pa = 64, Ia = 24, Dl = 16, Hl = 2, KVl = 1, Fl = 32;
  GgufModel m("mini_omni2", seed);
  Writer w{m, Draw(seed)};
  const std::string P = "mini_omni2.";
  m.set_u32(P + "audio.hidden_size", Da).set_u32(P + "audio.num_layers", 2).set_u32(P + "audio.num_heads", Ha);
  m.set_u32(P + "audio.intermediate_size", Fa).set_u32(P + "audio.num_mel_bins", n_mels);
  m.set_u32(P + "audio.max_position_embeddings", Pa).set_u32(P + "adapter.input_dim", Da);
  m.set_u32(P + "adapter.intermediate_size", Ia).set_u32(P + "adapter.output_dim", Dl);
  m.set_u32(P + "llm.hidden_size", Dl).set_u32(P + "llm.num_layers", 2).set_u32(P + "llm.num_heads", Hl);
  m.set_u32(P + "llm.num_kv_heads", KVl).set_u32(P + "llm.intermediate_size", Fl);
  m.set_u32(P + "llm.vocab_size", kMiniOmni2Vocab).set_u32(P + "llm.max_position_embeddings", 2048);
  m.set_f32(P + "llm.rms_norm_eps", 1e-6f).set_u32(P + "llm.rope_base", 10000);
  m.set_bool(P + "tie_word_embeddings", true);
  m.set_u32(P + "text_vocab_size", kMiniOmni2Text).set_u32(P + "audio_vocab_size", 4160);
  const ByteVocab vocab = chat_vocab();  // the first ids' pieces; the rest stay empty
  m.set_str_array("tokenizer.ggml.tokens", vocab.tokens).set_str_array("tokenizer.ggml.merges", vocab.merges);
  // The window and a mel-major filterbank (n_mels rows of 201 bins).
  std::vector<float> window(400);
  for (size_t i = 0; i < window.size(); ++i) {
    window[i] = 0.5f - 0.5f * std::cos(2.0f * static_cast<float>(M_PI) * static_cast<float>(i) / 400.0f);
  }
  m.add_tensor("audio.mel_window", {400}, GGML_TYPE_F32, window);
  w.tensor("audio.mel_filters", {201, n_mels}, 0.0f, 0.05f);
  w.tensor("audio.conv1.weight", {3, n_mels, Da}, -0.25f, 0.25f);
  w.vec("audio.conv1.bias", Da);
  w.tensor("audio.conv2.weight", {3, Da, Da}, -0.25f, 0.25f);
  w.vec("audio.conv2.bias", Da);
  w.tensor("audio.positional_embedding", {Da, Pa}, -0.5f, 0.5f);
  w.norm("audio.norm", Da);
  {
    kit::EncoderLayerNames names;
    names.up = "ffn.up";
    names.down = "ffn.down";
    kit::encoder_layers(w.sink(), "audio.blk.", 2, names, Da, Fa);
  }
  w.mat("adapter.fc_1.weight", Da, Ia);
  w.mat("adapter.fc_2.weight", Da, Ia);
  w.mat("adapter.proj.weight", Ia, Dl);
  std::vector<float> embd = w.draw(static_cast<size_t>(Dl * kMiniOmni2Vocab), -1.0f, 1.0f);
  for (int64_t id = 64; id < kMiniOmni2Vocab; ++id) {
    const float scale = id == kMiniOmni2Stop ? 4.0f : 0.02f;
    for (int64_t i = 0; i < Dl; ++i) embd[static_cast<size_t>(id * Dl + i)] *= scale;
  }
  m.add_tensor("llm.token_embd.weight", {Dl, kMiniOmni2Vocab}, GGML_TYPE_F32, embd);
  w.vec("llm.output_norm.weight", Dl, 0.8f, 1.2f);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "llm.blk." + std::to_string(l) + ".";
    w.vec(p + "attn_norm.weight", Dl, 0.8f, 1.2f);
    w.vec(p + "ffn_norm.weight", Dl, 0.8f, 1.2f);
    w.mat(p + "attn_q.weight", Dl, Dl);
    w.vec(p + "attn_q.bias", Dl);
    w.mat(p + "attn_k.weight", Dl, KVl * Dl / Hl);
    w.vec(p + "attn_k.bias", KVl * Dl / Hl);
    w.mat(p + "attn_v.weight", Dl, KVl * Dl / Hl);
    w.vec(p + "attn_v.bias", KVl * Dl / Hl);
    w.mat(p + "attn_out.weight", Dl, Dl);
    w.mat(p + "ffn.gate.weight", Dl, Fl);
    w.mat(p + "ffn.up.weight", Dl, Fl);
    w.mat(p + "ffn.down.weight", Fl, Dl);
  }
  return m;
}

// The adapter rows the prompt's audio streams carry, through the family's
// own stages over the same 30 s window the transcription hears.
std::vector<float> mini_omni2_audio_rows(const fs::path& model, const std::vector<float>& pcm) {
  mini_omni2_context_params p = kit::cpu_params(mini_omni2_context_default_params());
  mini_omni2_context* ctx = mini_omni2_init_from_file(model.c_str(), p);
  if (ctx == nullptr) return {};
  std::vector<float> window(480000, 0.0f);
  std::copy(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(std::min(pcm.size(), window.size())),
            window.begin());
  std::vector<float> out;
  int32_t n_mels = 0, n_frames = 0, E = 0, W = 0, n = 0, dim = 0;
  float* mel = mini_omni2_compute_mel(ctx, window.data(), 480000, &n_mels, &n_frames);
  float* enc = mel != nullptr ? mini_omni2_run_encoder(ctx, mel, n_mels, n_frames, &E, &W) : nullptr;
  const double ms = static_cast<double>(pcm.size()) / 16000.0 * 1000.0;
  const int32_t T = std::min<int32_t>(E, static_cast<int32_t>(ms / 20.0) + 1);
  float* a = enc != nullptr ? mini_omni2_run_adapter(ctx, enc, T, W, &n, &dim) : nullptr;
  out = kit::taken_floats(a, static_cast<size_t>(n) * static_cast<size_t>(dim));
  std::free(enc);
  std::free(mel);
  mini_omni2_free(ctx);
  return out;
}

// --- Nemotron ------------------------------------------------------------------

// A cache-aware FastConformer (causal subsampler and convolutions, the
// chunked attention window of the default context), the language prompt
// kernel and an RNN-T transducer over an LSTM prediction network.
GgufModel random_nemotron(uint32_t seed) {
  constexpr int64_t n_mels = 16, n_fft = 512, win = 400, C = 8, d = 16, H = 2, K = 5, Fe = 32;
  constexpr int64_t Hp = 8, J = 16, n_prompts = 8, mid = 16;
  GgufModel m("nemotron", seed);
  Writer w{m, Draw(seed)};
  std::vector<std::string> vocab = {"<unk>", ".", ",", "s", "ing", "\xE2\x96\x81" "a", "\xE2\x96\x81" "the", "-",
                                    "\xE4\xBD\xA0"};
  while (vocab.size() < 24) vocab.push_back("\xE2\x96\x81w" + std::to_string(vocab.size()));
  const int64_t blank = static_cast<int64_t>(vocab.size());
  const std::string P = "nemotron.";
  m.set_u32(P + "n_mels", n_mels).set_u32(P + "n_fft", n_fft).set_u32(P + "win_length", win);
  m.set_u32(P + "hop_length", 160).set_u32(P + "d_model", d).set_u32(P + "n_layers", 2).set_u32(P + "n_heads", H);
  m.set_u32(P + "head_dim", d / H).set_u32(P + "ff_dim", Fe).set_u32(P + "subsampling_channels", C);
  m.set_u32(P + "conv_kernel", K).set_u32(P + "pred_hidden", Hp).set_u32(P + "pred_layers", 2);
  m.set_u32(P + "joint_hidden", J).set_u32(P + "vocab_size", static_cast<uint32_t>(blank));
  m.set_u32(P + "blank_id", static_cast<uint32_t>(blank)).set_u32(P + "num_prompts", n_prompts);
  m.set_u32(P + "prompt_kernel_mid", mid).set_str_array("tokenizer.ggml.tokens", vocab);
  fastconformer_tensors(w, n_mels, n_fft, win, C, d, K, Fe, true);
  w.mat("prompt_kernel.0.weight", d + n_prompts, mid);
  w.vec("prompt_kernel.0.bias", mid);
  w.mat("prompt_kernel.2.weight", mid, d);
  w.vec("prompt_kernel.2.bias", d);
  w.tensor("decoder.embed.weight", {Hp, blank + 1}, -1.0f, 1.0f);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "decoder.lstm." + std::to_string(l) + ".";
    w.mat(p + "w_ih", Hp, 4 * Hp);
    w.mat(p + "w_hh", Hp, 4 * Hp);
    w.vec(p + "b_ih", 4 * Hp);
    w.vec(p + "b_hh", 4 * Hp);
  }
  w.mat("joint.enc.weight", d, J);
  w.vec("joint.enc.bias", J);
  w.mat("joint.pred.weight", Hp, J);
  w.vec("joint.pred.bias", J);
  // Wide output rows spread the logits, so the search has room to decide.
  w.tensor("joint.out.weight", {J, blank + 1}, -1.5f, 1.5f);
  w.vec("joint.out.bias", blank + 1);
  return m;
}

// --- GigaAM --------------------------------------------------------------------

// Its own log-mel (no centring, no normalisation), two strided 1-D
// convolutions, conformer layers that rotate the normalised input before the
// query and key projections, and a transducer (one LSTM layer) or CTC head.
GgufModel random_gigaam_head(uint32_t seed, bool ctc) {
  constexpr int64_t n_mels = 16, n_fft = 320, d = 16, H = 2, Fe = 32, Ks = 5, K = 5, Hp = 8, J = 16;
  GgufModel m("gigaam", seed);
  Writer w{m, Draw(seed)};
  std::vector<std::string> vocab = {"\xE2\x96\x81\xD0\xB4\xD0\xB0", "\xE2\x96\x81\xD0\xBD\xD0\xB5\xD1\x82",
                                    "\xD0\xB2\xD0\xB0\xD0\xB9", "\xE2\x96\x81", ".", ",", "s", "-"};
  while (vocab.size() < 24) {
    vocab.push_back((vocab.size() % 3 == 0 ? "\xE2\x96\x81w" : "e") + std::to_string(vocab.size()));
  }
  const int64_t V = static_cast<int64_t>(vocab.size()) + 1;  // the blank last
  const std::string P = "gigaam.";
  m.set_u32(P + "n_mels", n_mels).set_u32(P + "n_fft", n_fft).set_u32(P + "win_length", n_fft);
  m.set_u32(P + "hop_length", 160).set_u32(P + "d_model", d).set_u32(P + "n_layers", 2).set_u32(P + "n_heads", H);
  m.set_u32(P + "head_dim", d / H).set_u32(P + "ff_dim", Fe).set_u32(P + "subs_kernel", Ks);
  m.set_u32(P + "conv_kernel", K).set_f32(P + "rope_base", 5000.0f).set_u32(P + "num_classes", V);
  m.set_u32(P + "pred_hidden", Hp).set_u32(P + "joint_hidden", J).set_str(P + "head_type", ctc ? "ctc" : "rnnt");
  m.set_str(P + "tokenizer_type", "spm").set_str_array("tokenizer.ggml.tokens", vocab);
  std::vector<float> window(static_cast<size_t>(n_fft));
  const float step = 2.0f * static_cast<float>(M_PI) / static_cast<float>(n_fft);
  for (size_t i = 0; i < window.size(); ++i) window[i] = 0.5f - 0.5f * std::cos(step * static_cast<float>(i));
  m.add_tensor("preprocessor.window", {n_fft}, GGML_TYPE_F32, window);
  w.tensor("preprocessor.fb", {n_fft / 2 + 1, n_mels}, 0.0f, 0.05f);
  m.add_tensor("encoder.pre.conv.0.weight", {Ks, n_mels, d}, GGML_TYPE_F32,
               w.draw(static_cast<size_t>(Ks * n_mels * d), -0.1f, 0.1f));
  w.vec("encoder.pre.conv.0.bias", d);
  m.add_tensor("encoder.pre.conv.2.weight", {Ks, d, d}, GGML_TYPE_F32,
               w.draw(static_cast<size_t>(Ks * d * d), -0.2f, 0.2f));
  w.vec("encoder.pre.conv.2.bias", d);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "encoder.layers." + std::to_string(l) + ".";
    for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out", "conv.ln"}) w.norm(p + n, d);
    for (const char* f : {"ff1", "ff2"}) {
      w.mat(p + f + ".linear1.weight", d, Fe);
      w.vec(p + f + ".linear1.bias", Fe);
      w.mat(p + f + ".linear2.weight", Fe, d);
      w.vec(p + f + ".linear2.bias", d);
    }
    for (const char* a : {"q", "k", "v", "out"}) {
      w.mat(p + "attn." + a + ".weight", d, d);
      w.vec(p + "attn." + a + ".bias", d);
    }
    w.mat(p + "conv.pw1.weight", d, 2 * d);
    w.vec(p + "conv.pw1.bias", 2 * d);
    w.tensor(p + "conv.dw.weight", {K, d}, -0.6f, 0.6f);
    w.vec(p + "conv.dw.bias", d);
    w.mat(p + "conv.pw2.weight", d, d);
    w.vec(p + "conv.pw2.bias", d);
  }
  if (ctc) {
    w.tensor("head.ctc.weight", {1, d, V}, -1.5f, 1.5f);
    w.vec("head.ctc.bias", V, -0.5f, 0.5f);
    return m;
  }
  w.tensor("decoder.embed.weight", {Hp, V}, -1.0f, 1.0f);
  w.mat("decoder.lstm.0.w_ih", Hp, 4 * Hp);
  w.mat("decoder.lstm.0.w_hh", Hp, 4 * Hp);
  w.vec("decoder.lstm.0.b_ih", 4 * Hp);
  w.vec("decoder.lstm.0.b_hh", 4 * Hp);
  w.mat("joint.enc.weight", d, J);
  w.vec("joint.enc.bias", J);
  w.mat("joint.pred.weight", Hp, J);
  w.vec("joint.pred.bias", J);
  w.tensor("joint.out.weight", {J, V}, -1.5f, 1.5f);
  w.vec("joint.out.bias", V);
  return m;
}

GgufModel random_gigaam(uint32_t seed) { return random_gigaam_head(seed, false); }
GgufModel random_gigaam_ctc(uint32_t seed) { return random_gigaam_head(seed, true); }

// --- Canary-CTC ----------------------------------------------------------------

// The FastConformer under a linear CTC head, with its batch norm folded into
// the depthwise convolution or, in the layer-norm variant, the "conv.bn"
// weight and bias applied as a layer norm after it (the running statistics
// then unread); the layer-norm file also scales the subsampled features.
GgufModel random_canary_ctc_variant(uint32_t seed, bool layer_norm) {
  constexpr int64_t n_mels = 16, n_fft = 512, win = 400, C = 8, d = 16, H = 2, K = 5, Fe = 32;
  GgufModel m("canary-ctc", seed);
  Writer w{m, Draw(seed)};
  std::vector<std::string> vocab = {"<unk>", "<|nospeech|>", ".", ",", "s", "ing", "\xE2\x96\x81" "a",
                                    "\xE2\x96\x81" "the", "\xE2\x96\x81", "<", "\xE4\xBD\xA0"};
  while (vocab.size() < 24) vocab.push_back("\xE2\x96\x81w" + std::to_string(vocab.size()));
  const int64_t blank = static_cast<int64_t>(vocab.size()), V = blank + 1;
  const std::string P = "canary_ctc.";
  m.set_u32(P + "n_mels", n_mels).set_u32(P + "n_fft", n_fft).set_u32(P + "win_length", win);
  m.set_u32(P + "hop_length", 160).set_u32(P + "d_model", d).set_u32(P + "n_layers", 2).set_u32(P + "n_heads", H);
  m.set_u32(P + "head_dim", d / H).set_u32(P + "ff_dim", Fe).set_u32(P + "subsampling_channels", C);
  m.set_u32(P + "conv_kernel", K).set_u32(P + "vocab_size", static_cast<uint32_t>(blank));
  m.set_u32(P + "blank_id", static_cast<uint32_t>(blank)).set_u32(P + "xscaling", layer_norm ? 1 : 0);
  m.set_u32(P + "conv_norm_layer", layer_norm ? 1 : 0).set_str_array("tokenizer.ggml.tokens", vocab);
  fastconformer_tensors(w, n_mels, n_fft, win, C, d, K, Fe);
  // Wide rows spread the frames' logits, so that pieces win frames from the blank.
  w.tensor("ctc.weight", {d, V}, -1.5f, 1.5f);
  w.vec("ctc.bias", V, -0.5f, 0.5f);
  return m;
}

GgufModel random_canary_ctc(uint32_t seed) { return random_canary_ctc_variant(seed, false); }
GgufModel random_canary_ctc_ln(uint32_t seed) { return random_canary_ctc_variant(seed, true); }

// --- FunASR --------------------------------------------------------------------

// The chat vocabulary with every byte of the byte-level alphabet as a piece
// of its own, so that the prompt's Chinese words and full-width colon encode
// without gaps. Returns the number of pieces before the added bytes.
size_t with_all_bytes(ByteVocab& v) {
  const size_t before = v.tokens.size();
  auto utf8 = [](uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
  };
  uint32_t extra = 256;
  for (uint32_t b = 0; b < 256; ++b) {
    const bool kept = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
    const std::string piece = utf8(kept ? b : extra++);
    if (v.id(piece) < 0) v.tokens.push_back(piece);
  }
  return before;
}

// Kaldi filterbank and low-frame-rate rows, two SANM blocks (one per stack)
// with their norms, the adaptor's projections and transformer block, and the
// Qwen3 decoder behind the chat prompt.
GgufModel random_funasr(uint32_t seed) {
  constexpr int64_t n_mels = 16, lfr_m = 7, lfr_n = 6, d = 16, heads = 2, ffn = 32, K = 5, ada_mid = 32, inner = 32;
  constexpr int64_t Dl = 32, Hl = 4, KVl = 2, hd = 8, Fl = 64, D_lfr = n_mels * lfr_m;
  ByteVocab vocab = chat_vocab();
  const size_t plain = with_all_bytes(vocab);
  const int64_t V = static_cast<int64_t>(vocab.tokens.size());
  GgufModel m("funasr", seed);
  Writer w{m, Draw(seed)};
  const std::string P = "funasr.";
  auto norm = [&w](const std::string& p, int64_t n) {  // this family's norms end in ".w" and ".b"
    w.vec(p + ".w", n, 0.8f, 1.2f);
    w.vec(p + ".b", n);
  };
  m.set_u32(P + "n_mels", n_mels).set_u32(P + "lfr_m", lfr_m).set_u32(P + "lfr_n", lfr_n).set_u32(P + "d_model", d);
  m.set_u32(P + "n_heads", heads).set_u32(P + "ffn_dim", ffn).set_u32(P + "n_blocks_base", 1);
  m.set_u32(P + "n_blocks_tp", 1).set_u32(P + "sanm_kernel", K).set_u32(P + "ada_d_in", d);
  m.set_u32(P + "ada_ffn", ada_mid).set_u32(P + "ada_d_out", Dl).set_u32(P + "ada_n_layers", 1);
  m.set_u32(P + "ada_ffn_inner", inner).set_bool(P + "use_low_frame_rate", true);
  m.set_u32(P + "llm.n_layers", 2).set_u32(P + "llm.d_model", Dl).set_u32(P + "llm.n_heads", Hl);
  m.set_u32(P + "llm.n_kv_heads", KVl).set_u32(P + "llm.head_dim", hd).set_u32(P + "llm.ff_dim", Fl);
  m.set_f32(P + "llm.rope_theta", 10000.0f).set_f32(P + "llm.rms_norm_eps", 1e-6f);
  m.set_u32(P + "llm.vocab_size", V).set_u32(P + "llm.max_pos", 4096);
  m.set_u32(P + "eos_token_id", vocab.id("<|im_end|>")).set_u32(P + "pad_token_id", vocab.id("<|endoftext|>"));
  m.set_str_array("tokenizer.ggml.tokens", vocab.tokens).set_str_array("tokenizer.ggml.merges", vocab.merges);
  for (int b = 0; b < 2; ++b) {
    const std::string p = P + "enc.blk." + std::to_string(b) + ".";
    const int64_t in = b == 0 ? D_lfr : d;
    norm(p + "norm1", in);
    // The first block reads the scaled filterbank rows (about 50 in size).
    if (b == 0) {
      w.tensor(p + "attn.qkv.w", {in, 3 * d}, -0.05f, 0.05f);
    } else {
      w.mat(p + "attn.qkv.w", in, 3 * d);
    }
    w.vec(p + "attn.qkv.b", 3 * d);
    w.mat(p + "attn.out.w", d, d);
    w.vec(p + "attn.out.b", d);
    w.tensor(p + "attn.fsmn.w", {K, 1, d}, -0.5f, 0.5f);
    norm(p + "norm2", d);
    w.mat(p + "ffn.l1.w", d, ffn);
    w.vec(p + "ffn.l1.b", ffn);
    w.mat(p + "ffn.l2.w", ffn, d);
    w.vec(p + "ffn.l2.b", d);
  }
  norm(P + "enc.after_norm", d);
  norm(P + "enc.tp_norm", d);
  w.mat(P + "adaptor.linear1.w", d, ada_mid);
  w.vec(P + "adaptor.linear1.b", ada_mid);
  w.mat(P + "adaptor.linear2.w", ada_mid, Dl);
  w.vec(P + "adaptor.linear2.b", Dl);
  const std::string a = P + "adaptor.blk.0.";
  norm(a + "norm1", Dl);
  norm(a + "norm2", Dl);
  for (const char* n : {"attn.q", "attn.k", "attn.v", "attn.out"}) {
    w.mat(a + n + ".w", Dl, Dl);
    w.vec(a + n + ".b", Dl);
  }
  w.mat(a + "ffn.l1.w", Dl, inner);
  w.vec(a + "ffn.l1.b", inner);
  w.mat(a + "ffn.l2.w", inner, Dl);
  w.vec(a + "ffn.l2.b", Dl);
  qwen3_chat_decoder(w, vocab, Dl, Hl, KVl, hd, Fl);
  // The added byte pieces' output rows are narrow, so the decoder mostly
  // picks whole characters and the text stays valid UTF-8.
  std::vector<float>& out = m.tensor("output.weight")->values;
  for (size_t i = plain * static_cast<size_t>(Dl); i < out.size(); ++i) out[i] *= 0.05f;
  return m;
}

// --- GLM-ASR -------------------------------------------------------------------

// The prompt's control ids are fixed, so the vocabulary spans 59264 rows; the
// file lists pieces only for the first few (chat_vocab()), the rest decode to
// nothing. Their output rows are drawn narrow, so the decoder mostly picks
// listed pieces, and the one end id's row is drawn wider, so decoding ends.
GgufModel random_glm_asr(uint32_t seed) {
  constexpr int64_t n_mels = 16, Da = 16, Ha = 2, Fa = 32, Pa = 24, Dl = 32, Hl = 4, KVl = 2, hd = 8, Fl = 64;
  constexpr int64_t V = 59264;
  const ByteVocab vocab = chat_vocab();
  const int64_t listed = static_cast<int64_t>(vocab.tokens.size());
  const int64_t end = vocab.id("<|endoftext|>");
  GgufModel m("glmasr", seed);
  Writer w{m, Draw(seed)};
  const std::string A = "glmasr.audio.", L = "glmasr.llm.";
  m.set_u32(A + "hidden_size", Da).set_u32(A + "num_layers", 2).set_u32(A + "num_heads", Ha);
  m.set_u32(A + "num_kv_heads", Ha).set_u32(A + "intermediate_size", Fa).set_u32(A + "num_mel_bins", n_mels);
  m.set_f32(A + "partial_rotary_factor", 0.5f);
  m.set_u32(L + "hidden_size", Dl).set_u32(L + "num_layers", 2).set_u32(L + "num_heads", Hl);
  m.set_u32(L + "num_kv_heads", KVl).set_u32(L + "intermediate_size", Fl).set_u32(L + "vocab_size", V);
  m.set_f32(L + "rms_norm_eps", 1e-5f);
  m.set_u32("glmasr.num_eos_tokens", 1).set_u32("glmasr.eos_token_id_0", static_cast<uint32_t>(end));
  m.set_str_array("tokenizer.ggml.tokens", vocab.tokens).set_str_array("tokenizer.ggml.merges", vocab.merges);
  whisper_style_mel_tensors(w, "audio.", n_mels);
  w.tensor("audio.conv1.weight", {3, n_mels, Da}, -0.25f, 0.25f);
  w.vec("audio.conv1.bias", Da);
  w.tensor("audio.conv2.weight", {3, Da, Da}, -0.25f, 0.25f);
  w.vec("audio.conv2.bias", Da);
  {
    kit::EncoderLayerNames names;
    names.up = "ffn.up";
    names.down = "ffn.down";
    kit::encoder_layers(w.sink(), "audio.blk.", 2, names, Da, Fa);
  }
  w.norm("audio.norm", Da);
  w.mat("proj.linear_1.weight", 4 * Da, Pa);
  w.vec("proj.linear_1.bias", Pa);
  w.mat("proj.linear_2.weight", Pa, Dl);
  w.vec("proj.linear_2.bias", Dl);
  w.tensor("llm.token_embd.weight", {Dl, V}, -1.0f, 1.0f);
  {
    kit::GatedLayerNames names = kit::llama_layer_names();
    names.o = "attn_out";
    names.gate = "ffn.gate";
    names.up = "ffn.up";
    names.down = "ffn.down";
    kit::gated_decoder_layers(w.sink(), "llm.blk.", 2, names, {Dl, Hl, KVl, hd, Fl});
  }
  w.vec("llm.norm.weight", Dl, 0.8f, 1.2f);
  std::vector<float> out = w.draw(static_cast<size_t>(Dl * V), -0.6f, 0.6f);
  for (int64_t id = 0; id < V; ++id) {
    const float s = id == end ? 2.0f : id < listed ? 1.0f : 0.01f;
    for (int64_t i = 0; i < Dl; ++i) out[static_cast<size_t>(id * Dl + i)] *= s;
  }
  m.add_tensor("lm_head.weight", {Dl, V}, GGML_TYPE_F32, out);
  return m;
}

// --- Gemma-4 E2B ---------------------------------------------------------------

// The chat vocabulary with Gemma's turn, audio and end pieces, a literal line
// feed and word-start pieces for the text.
ByteVocab gemma_vocab() {
  ByteVocab v = chat_vocab();
  for (const char* t : {"<pad>", "<eos>", "<bos>", "<|turn>", "<turn|>", "<|audio|>", "<|audio>", "<audio|>", "model",
                        "\n", "\xE2\x96\x81ka", "\xE2\x96\x81lo", "\xE2\x96\x81mi", "\xE2\x96\x81nu", "\xE2\x96\x81pe",
                        "\xE2\x96\x81ra", "\xE2\x96\x81so", "\xE2\x96\x81ti"}) {
    v.tokens.emplace_back(t);
  }
  return v;
}

// Three decoder layers: a local one, a full one with the wider heads and a
// partly rotated head, and a local one that reads the first layer's keys and
// values. The encoder's clamps are set where they bite.
GgufModel random_gemma4_e2b(uint32_t seed) {
  constexpr int64_t C = 16, He = 2, Fe = 32, Ch = 4, Co = 24, D = 32, Hq = 2, Hkv = 1, hd = 16, ghd = 32, F = 64;
  constexpr int64_t layers = 3, ple = 256;
  const ByteVocab vocab = gemma_vocab();
  const int64_t V = static_cast<int64_t>(vocab.tokens.size());
  GgufModel m("gemma4e2b", seed);
  Writer w{m, Draw(seed)};
  const std::string A = "gemma4e2b.audio.", L = "gemma4e2b.llm.";
  m.set_u32(A + "hidden_size", C).set_u32(A + "num_layers", 1).set_u32(A + "num_heads", He);
  m.set_u32(A + "chunk_size", 12).set_u32(A + "context_left", 13).set_f32(A + "residual_weight", 0.5f);
  m.set_f32(A + "attention_logit_cap", 50.0f);
  m.set_u32(L + "hidden_size", D).set_u32(L + "num_layers", layers).set_u32(L + "num_heads", Hq);
  m.set_u32(L + "num_kv_heads", Hkv).set_u32(L + "head_dim", hd).set_u32(L + "global_head_dim", ghd);
  m.set_u32(L + "vocab_size", static_cast<uint32_t>(V)).set_u32(L + "num_kv_shared_layers", 1);
  m.set_f32(L + "rope_theta", 10000.0f).set_f32(L + "rope_theta_full", 1000000.0f);
  m.set_f32(L + "partial_rotary_factor", 0.25f).set_f32(L + "final_logit_softcapping", 30.0f);
  m.set_f32(L + "rms_norm_eps", 1e-6f).set_i32_array(L + "layer_full_mask", {0, 1, 0});
  m.set_str_array("tokenizer.ggml.tokens", vocab.tokens).set_str_array("tokenizer.ggml.merges", vocab.merges);
  w.tensor("audio.subsample.conv0.weight", {3, 3, 1, Ch}, -0.5f, 0.5f);
  w.vec("audio.subsample.norm0.weight", Ch, 0.8f, 1.2f);
  w.tensor("audio.subsample.conv1.weight", {3, 3, Ch, Ch}, -0.3f, 0.3f);
  w.vec("audio.subsample.norm1.weight", Ch, 0.8f, 1.2f);
  w.mat("audio.subsample.input_proj.weight", Ch * 32, C);
  const std::string e = "audio.layers.0.";
  for (const char* f : {"ffn1", "ffn2"}) {
    const std::string p = e + f;
    w.vec(p + ".pre_ln.weight", C, 0.8f, 1.2f);
    w.mat(p + ".up.weight", C, Fe);
    w.mat(p + ".down.weight", Fe, C);
    w.vec(p + ".post_ln.weight", C, 0.8f, 1.2f);
  }
  for (const char* n : {"attn_pre_ln.weight", "attn_post_ln.weight", "conv.pre_ln.weight", "conv.conv_ln.weight",
                        "out_ln.weight"}) {
    w.vec(e + n, C, 0.8f, 1.2f);
  }
  for (const char* n : {"attn.q.weight", "attn.k.weight", "attn.v.weight", "attn.o.weight", "attn.rel_k.weight",
                        "conv.out_proj.weight"}) {
    w.mat(e + n, C, C);
  }
  w.vec(e + "attn.per_dim_scale", C / He, -0.5f, 0.5f);
  w.mat(e + "conv.gate_proj.weight", C, 2 * C);
  w.tensor(e + "conv.dw_conv.weight", {5, C}, -0.5f, 0.5f);
  m.add_tensor(e + "ffn1.up.input_min", {1}, GGML_TYPE_F32, std::vector<float>{-1.5f});
  m.add_tensor(e + "ffn1.up.input_max", {1}, GGML_TYPE_F32, std::vector<float>{1.5f});
  m.add_tensor(e + "attn.q.output_max", {1}, GGML_TYPE_F32, std::vector<float>{0.8f});
  m.add_tensor(e + "conv.gate_proj.output_min", {1}, GGML_TYPE_F32, std::vector<float>{-0.6f});
  w.mat("audio.output_proj.weight", C, Co);
  w.vec("audio.output_proj.bias", Co);
  w.mat("audio.embed_proj.weight", Co, D);
  // The embedding is the output projection too; the end of turn's row is
  // drawn wider, so that decoding ends well before its 256-token limit.
  std::vector<float> emb = w.draw(static_cast<size_t>(D * V), -0.3f, 0.3f);
  for (int64_t i = 0; i < D; ++i) emb[static_cast<size_t>(vocab.id("<turn|>") * D + i)] *= 2.0f;
  m.add_tensor("llm.embed_tokens.weight", {D, V}, GGML_TYPE_F32, emb);
  w.tensor("llm.embed_tokens_per_layer.weight", {ple * layers, V}, -0.05f, 0.05f);
  w.mat("llm.per_layer_model_projection.weight", D, ple * layers);
  w.vec("llm.per_layer_projection_norm.weight", ple, 0.8f, 1.2f);
  w.vec("llm.norm.weight", D, 0.8f, 1.2f);
  for (int l = 0; l < layers; ++l) {
    const std::string b = "llm.layers." + std::to_string(l) + ".";
    const int64_t a = l == 1 ? ghd : hd;
    for (const char* n : {"attn_norm.weight", "post_attn_norm.weight", "pre_ffn_norm.weight", "post_ffn_norm.weight",
                          "post_ple_norm.weight"}) {
      w.vec(b + n, D, 0.8f, 1.2f);
    }
    w.mat(b + "attn.q.weight", D, Hq * a);
    w.vec(b + "attn.q_norm.weight", a, 0.8f, 1.2f);
    if (l != 2) {
      w.mat(b + "attn.k.weight", D, Hkv * a);
      w.mat(b + "attn.v.weight", D, Hkv * a);
      w.vec(b + "attn.k_norm.weight", a, 0.8f, 1.2f);
    }
    w.mat(b + "attn.o_proj.weight", Hq * a, D);
    w.mat(b + "ffn.gate.weight", D, F);
    w.mat(b + "ffn.up.weight", D, F);
    w.mat(b + "ffn.down.weight", F, D);
    w.mat(b + "ple_gate.weight", D, ple);
    w.mat(b + "ple_proj.weight", ple, D);
    w.vec(b + "layer_scalar", 1, 0.7f, 0.9f);
  }
  return m;
}

// --- Granite NLE ----------------------------------------------------------------

// Two conformer layers in blocks of 8 frames, the self-conditioning CTC after
// the first, both layers tapped for the projector, a one-block windowed
// projector and a two-layer bidirectional editing model over the chat
// vocabulary, whose end-of-text piece is the filler.
GgufModel random_granite_nle(uint32_t seed) {
  constexpr int64_t D = 16, He = 2, Dh = 8, Fe = 32, K = 5, Ctx = 8, Mp = 10, Cv = 12, Hp = 32, Fp = 64, Dl = 32;
  constexpr int64_t Hl = 4, KVl = 2, hd = 8, Fl = 64, block = 15, down = 5;
  const ByteVocab vocab = chat_vocab();
  const int64_t V = static_cast<int64_t>(vocab.tokens.size());
  GgufModel m("granite_nle", seed);
  Writer w{m, Draw(seed)};
  const std::string N = "granite_nle.", E = N + "enc.", P = N + "proj.", L = N + "llm.";
  m.set_u32(E + "n_layers", 2).set_u32(E + "d_model", D).set_u32(E + "n_heads", He).set_u32(E + "head_dim", Dh);
  m.set_u32(E + "conv_kernel", K).set_u32(E + "ff_dim", Fe).set_u32(E + "context_size", Ctx);
  m.set_u32(E + "max_pos_emb", Mp).set_u32(E + "ctc_vocab", Cv).set_u32(E + "bpe_vocab", static_cast<uint32_t>(V + 1));
  m.set_u32(E + "bpe_pooling_window", 2).set_u32(E + "self_conditioning_layer", 1);
  m.set_u32(P + "num_encoder_layers", 2).set_u32(P + "encoder_dim", D).set_u32(P + "hidden_size", Hp);
  m.set_u32(P + "llm_dim", Dl).set_u32(P + "n_layers", 1).set_u32(P + "n_heads", 2).set_u32(P + "block_size", block);
  m.set_u32(P + "downsample_rate", down).set_u32(L + "n_layers", 2).set_u32(L + "d_model", Dl);
  m.set_u32(L + "n_heads", Hl).set_u32(L + "n_kv_heads", KVl).set_u32(L + "head_dim", hd).set_u32(L + "ff_dim", Fl);
  m.set_u32(L + "vocab_size", static_cast<uint32_t>(V));
  m.set_u32(L + "eos_token_id", static_cast<uint32_t>(vocab.id("<|endoftext|>")));
  m.set_str("granite_nle.proj.encoder_layer_indices", "1,-1");
  m.set_f32("granite_nle.proj.layernorm_eps", 1e-6f).set_f32("granite_nle.llm.rope_theta", 10000.0f);
  m.set_f32("granite_nle.llm.rms_norm_eps", 1e-5f).set_f32("granite_nle.llm.embedding_multiplier", 2.0f);
  m.set_f32("granite_nle.llm.attention_multiplier", 0.35f).set_f32("granite_nle.llm.residual_multiplier", 0.5f);
  std::string ctc;
  for (int64_t i = 0; i < Cv; ++i) ctc += (i > 0 ? "\n" : "") + std::string(1, static_cast<char>('a' + i));
  m.set_str("granite_nle.ctc.vocab", ctc);
  m.set_str_array("tokenizer.ggml.tokens", vocab.tokens).set_str_array("tokenizer.ggml.merges", vocab.merges);
  // Narrow bands of three bins each over the lowest 3.75 kHz follow the
  // harmonics of the test sound as its pitch moves, so frames differ.
  std::vector<float> bank = w.draw(257 * 80, 0.5f, 1.0f);
  for (int64_t f = 0; f < 257; ++f) {
    for (int64_t b = 0; b < 80; ++b) {
      if (f / 3 != b) bank[static_cast<size_t>(f * 80 + b)] = 0.0f;
    }
  }
  m.add_tensor("audio.mel_filters", {80, 257}, GGML_TYPE_F32, bank);
  w.mat("enc.input.weight", 160, D);
  w.vec("enc.input.bias", D);
  w.tensor("enc.ctc_out.weight", {D, Cv}, -1.0f, 1.0f);
  w.vec("enc.ctc_out.bias", Cv, -0.5f, 0.5f);
  w.mat("enc.ctc_mid.weight", Cv, D);
  w.vec("enc.ctc_mid.bias", D);
  // Wide draft rows, so that frames leave the blank and the draft has words.
  w.tensor("enc.bpe_out.weight", {D, V + 1}, -4.0f, 4.0f);
  w.vec("enc.bpe_out.bias", V + 1, -0.1f, 0.1f);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "enc.blk." + std::to_string(l) + ".";
    for (const char* n : {"ff1_norm", "attn_norm", "conv_norm", "ff2_norm", "post_norm"}) w.norm(p + n, D);
    for (const char* f : {"ff1", "ff2"}) {
      w.mat(p + f + "_up.weight", D, Fe);
      w.vec(p + f + "_up.bias", Fe);
      w.mat(p + f + "_down.weight", Fe, D);
      w.vec(p + f + "_down.bias", D);
    }
    w.mat(p + "attn_q.weight", D, He * Dh);
    w.mat(p + "attn_kv.weight", D, 2 * He * Dh);
    w.mat(p + "attn_out.weight", He * Dh, D);
    w.vec(p + "attn_out.bias", D);
    w.tensor(p + "attn_rel_pos.weight", {Dh, 2 * Mp + 1}, -0.5f, 0.5f);
    w.tensor(p + "conv_up.weight", {1, D, 4 * D}, -0.4f, 0.4f);
    w.vec(p + "conv_up.bias", 4 * D);
    w.tensor(p + "conv_dw.weight", {K, 1, 2 * D}, -0.4f, 0.4f);
    w.vec(p + "conv_bn.weight", 2 * D, 0.8f, 1.2f);
    w.vec(p + "conv_bn.bias", 2 * D);
    w.vec(p + "conv_bn.running_mean", 2 * D);
    w.vec(p + "conv_bn.running_var", 2 * D, 0.5f, 1.5f);
    w.tensor(p + "conv_down.weight", {1, 2 * D, D}, -0.25f, 0.25f);
    w.vec(p + "conv_down.bias", D);
  }
  for (int k = 0; k < 2; ++k) w.norm("proj.layer_norm." + std::to_string(k), D);
  w.mat("proj.layer_proj.weight", 2 * D, Hp);
  w.vec("proj.layer_proj.bias", Hp);
  w.tensor("proj.query", {Hp, block / down}, -0.5f, 0.5f);
  w.tensor("proj.window_positions", {Hp, block}, -0.5f, 0.5f);
  const std::string q = "proj.blk.0.";
  w.norm(q + "attn_norm", Hp);
  w.norm(q + "mlp_norm", Hp);
  for (const char* n : {"attn_q", "attn_k", "attn_v", "attn_o"}) {
    w.mat(q + n + ".weight", Hp, Hp);
    w.vec(q + n + ".bias", Hp);
  }
  w.mat(q + "mlp_fc1.weight", Hp, Fp);
  w.vec(q + "mlp_fc1.bias", Fp);
  w.mat(q + "mlp_fc2.weight", Fp, Hp);
  w.vec(q + "mlp_fc2.bias", Hp);
  w.norm("proj.out_norm", Hp);
  w.mat("proj.out_linear.weight", Hp, Dl);
  w.vec("proj.out_linear.bias", Dl);
  w.tensor("llm.token_embd.weight", {Dl, V}, -0.5f, 0.5f);
  w.vec("llm.norm.weight", Dl, 0.8f, 1.2f);
  {
    kit::GatedLayerNames names = kit::llama_layer_names();
    names.o = "attn_o";
    names.norms_first = true;
    kit::gated_decoder_layers(w.sink(), "llm.blk.", 2, names, {Dl, Hl, KVl, hd, Fl});
  }
  return m;
}

// Granite NLE's session reports only text; the projector's rows (the audio
// embeddings the editing pass reads) are held to the reference's through
// the family's own stages.
std::vector<float> granite_nle_audio_rows(const fs::path& model, const std::vector<float>& pcm) {
  granite_nle_context_params p = kit::cpu_params(granite_nle_context_default_params());
  granite_nle_context* ctx = granite_nle_init_from_file(model.c_str(), p);
  if (ctx == nullptr) return {};
  std::vector<float> out;
  int32_t width = 0, rows = 0, t = 0, d = 0, n = 0, dim = 0;
  float* feats = granite_nle_compute_mel(ctx, pcm.data(), static_cast<int32_t>(pcm.size()), &width, &rows);
  float* enc = feats != nullptr ? granite_nle_run_encoder(ctx, feats, width, rows, &t, &d) : nullptr;
  float* audio = enc != nullptr ? granite_nle_run_projector(ctx, enc, t, d, &n, &dim) : nullptr;
  out = kit::taken_floats(audio, static_cast<size_t>(n) * static_cast<size_t>(dim));
  std::free(enc);
  std::free(feats);
  granite_nle_free(ctx);
  return out;
}

// --- VibeVoice -----------------------------------------------------------------

// VibeVoice ASR: two causal convolution encoders (acoustic and semantic) over
// the 24 kHz samples with the real model's strides (one frame per 3200
// samples), their connectors summed into the speech rows, the fixed-id chat
// prompt around them, and a Qwen2-style decoder whose output projection is
// its embedding. Its pieces spell loosely JSON-like records (openers that
// carry the times in the spellings the parser accepts, closers, words, a
// silence marker, an escaped quote), so that whatever the greedy rule picks
// the session parses into timed segments or keeps as raw text. The input
// embedding is drawn whole; in the output projection the pieces' rows and
// the end-of-turn row are drawn wide and every other row (the prompt's fixed
// ids included) narrow, so the greedy rule chooses among the pieces and the
// end of the turn.
constexpr int64_t kVibeVoiceVocab = 151650, kVibeVoicePieces = 100;

std::string byte_encoded(const std::string& s) {
  std::string out;
  for (char ch : s) out += ch == ' ' ? std::string("\xC4\xA0") : std::string(1, ch);
  return out;
}

void vibevoice_encoder(Writer& w, const std::string& prefix, const std::string& conn, int64_t out_dim, int64_t D) {
  const int64_t C[7] = {4, 8, 8, 8, 16, 16, 16};
  const int64_t stride[7] = {1, 2, 2, 4, 5, 5, 8};
  const int depth[7] = {1, 0, 1, 0, 0, 0, 2};
  for (int s = 0; s < 7; ++s) {
    const int64_t in = s == 0 ? 1 : C[s - 1], K = s == 0 ? 7 : 2 * stride[s];
    // The samples reach the first kernel at -25 dBFS: it is drawn wide
    // enough to lift them over the biases.
    const float r = std::sqrt(3.0f / static_cast<float>(K * in)) * (s == 0 ? 18.0f : 1.0f);
    const std::string ds = prefix + ".ds." + std::to_string(s) + ".0.conv.";
    w.tensor(ds + "weight", {K, in, C[s]}, -r, r);
    w.vec(ds + "bias", C[s]);
    for (int j = 0; j < depth[s]; ++j) {
      const std::string b = prefix + ".s." + std::to_string(s) + "." + std::to_string(j);
      // The last stage's second block has none of the optional tensors.
      const bool full = !(s == 6 && j == 1);
      if (full) {
        w.vec(b + ".norm.weight", C[s], 0.8f, 1.2f);
        w.tensor(b + ".dw_conv.weight", {7, 1, C[s]}, -0.65f, 0.65f);
        w.vec(b + ".dw_conv.bias", C[s]);
        w.vec(b + ".gamma", C[s], 0.3f, 0.8f);
        w.vec(b + ".ffn_ln.weight", C[s], 0.8f, 1.2f);
      }
      w.mat(b + ".ffn.up.weight", C[s], 2 * C[s]);
      if (full) w.vec(b + ".ffn.up.bias", 2 * C[s]);
      w.mat(b + ".ffn.down.weight", 2 * C[s], C[s]);
      if (full) {
        w.vec(b + ".ffn.down.bias", C[s]);
        w.vec(b + ".ffn_gamma", C[s], 0.3f, 0.8f);
      }
    }
  }
  w.vec(prefix + ".norm.weight", C[6], 0.8f, 1.2f);
  const float r = std::sqrt(3.0f / static_cast<float>(3 * C[6]));
  w.tensor(prefix + ".head.weight", {3, C[6], out_dim}, -r, r);
  w.vec(prefix + ".head.bias", out_dim);
  w.mat(conn + ".fc1.weight", out_dim, 24);
  w.vec(conn + ".fc1.bias", 24);
  w.vec(conn + ".norm.weight", 24, 0.8f, 1.2f);
  w.mat(conn + ".fc2.weight", 24, D);
  w.vec(conn + ".fc2.bias", D);
}

GgufModel random_vibevoice(uint32_t seed) {
  constexpr int64_t D = 16, heads = 2, kv_heads = 1, hd = 8, F = 32, V = kVibeVoiceVocab;
  GgufModel m("vibevoice", seed);
  Writer w{m, Draw(seed)};
  m.set_u32("vibevoice.d_lm", D).set_u32("vibevoice.n_lm_layers", 2).set_u32("vibevoice.n_heads", heads);
  m.set_u32("vibevoice.n_kv_heads", kv_heads).set_u32("vibevoice.head_dim", hd).set_u32("vibevoice.d_ffn", F);
  m.set_u32("vibevoice.vocab_size", V).set_f32("vibevoice.rope_theta", 10000.0f);
  m.set_u32("vibevoice.n_encoder_stages", 7).set_u32("vibevoice.total_downsample", 3200);
  m.set_i32_array("vibevoice.encoder_ratios", {8, 5, 5, 4, 2, 2});
  m.set_i32_array("vibevoice.encoder_depths", {1, 0, 1, 0, 0, 0, 2});
  const char* pieces[] = {"{\"Start\":0.00,\"End\":0.48,\"Speaker\":0,\"Content\":\"",
                          "{\"start time\": \"0.52\", \"END TIME\": \"1.25\", \"text\": \"",
                          "{\"StartTime\":0.3,\"EndTime\":9,\"Speaker\":\"Speaker 1\",\"Content\":\"",
                          "{\"End\":0.61,\"Content\":\"",
                          "\"}", "\"},", "\"}]", " ka", " lo", "mi", " nu", "pe", " ra", ".", ",", " ",
                          "[Silence.]", " so", "ti", "\\\"", " vu", "ze"};
  std::vector<std::string> tokens(static_cast<size_t>(V));
  const int64_t n_pieces = static_cast<int64_t>(std::size(pieces));
  for (int64_t i = 0; i < n_pieces; ++i) tokens[static_cast<size_t>(kVibeVoicePieces + i)] = byte_encoded(pieces[i]);
  tokens[151643] = "<|endoftext|>";
  tokens[151644] = "<|im_start|>";
  tokens[151645] = "<|im_end|>";
  tokens[151646] = "<|speech_start|>";
  tokens[151647] = "<|speech_end|>";
  tokens[151648] = "<|speech_pad|>";
  m.set_str_array("tokenizer.ggml.tokens", tokens);
  vibevoice_encoder(w, "at_enc", "at_conn", 6, D);
  vibevoice_encoder(w, "st_enc", "se_conn", 10, D);
  w.tensor("lm.tok_emb.weight", {D, V}, -1.0f, 1.0f);
  std::vector<float> head = w.draw(static_cast<size_t>(D * V), -0.02f, 0.02f);
  const auto widen = [&](int64_t id, float by) {
    for (int64_t i = 0; i < D; ++i) head[static_cast<size_t>(id * D + i)] *= by;
  };
  for (int64_t i = 0; i < n_pieces; ++i) widen(kVibeVoicePieces + i, 50.0f);
  widen(151645, 75.0f);
  m.add_tensor("lm_head.weight", {D, V}, GGML_TYPE_F32, head);
  w.vec("lm.norm.weight", D, 0.8f, 1.2f);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "lm.layers." + std::to_string(l);
    w.vec(p + ".attn_ln.weight", D, 0.8f, 1.2f);
    w.mat(p + ".attn.q_proj.weight", D, heads * hd);
    w.vec(p + ".attn.q_proj.bias", heads * hd);
    w.mat(p + ".attn.k_proj.weight", D, kv_heads * hd);
    w.vec(p + ".attn.k_proj.bias", kv_heads * hd);
    w.mat(p + ".attn.v_proj.weight", D, kv_heads * hd);
    w.vec(p + ".attn.v_proj.bias", kv_heads * hd);
    w.mat(p + ".attn.o_proj.weight", heads * hd, D);
    w.vec(p + ".ffn_ln.weight", D, 0.8f, 1.2f);
    w.mat(p + ".ffn.gate.weight", D, F);
    w.mat(p + ".ffn.up.weight", D, F);
    w.mat(p + ".ffn.down.weight", F, D);
  }
  return m;
}

// --- the table -----------------------------------------------------------------

struct Reference {
  std::string text;
  std::vector<double> probs;
  double gap = 0.0, scale = 0.0;
  // Each segment's start and end in centiseconds, for a family whose
  // segments the session makes from its transcript (empty: not compared).
  std::vector<int64_t> times;
};

bool run_reference(const char* family, const fs::path& model, const fs::path& pcm, const fs::path& out,
                   Reference& r) {
  const std::string cmd = std::string("/usr/bin/python3 '") + FIDELITY_TEST_DIR + "/reference_recognisers.py' '" +
                          family + "' '" + model.string() + "' '" + pcm.string() + "' '" + out.string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << "the reference failed: " << cmd;
    return false;
  }
  std::ifstream f(out);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string key;
    in >> key;
    if (key == "text") {
      // A backslash escapes itself and a line feed ("\\n").
      for (size_t i = 5; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
          r.text += line[i + 1] == 'n' ? '\n' : line[i + 1];
          ++i;
        } else {
          r.text += line[i];
        }
      }
    } else if (key == "probs") {
      for (double p; in >> p;) r.probs.push_back(p);
    } else if (key == "margin") {
      in >> r.gap >> r.scale;
    } else if (key == "times") {
      for (int64_t v; in >> v;) r.times.push_back(v);
    }
  }
  return true;
}

struct Transcript {
  std::string text;
  std::vector<double> probs;
  std::vector<int64_t> times;  // t0 and t1 of every segment
  bool ok = false;
};

Transcript transcribe(const fs::path& model, const char* backend, const std::vector<float>& pcm,
                      const fs::path& codec = {}) {
  Transcript t;
  const orvikasr_session_params p{2, 2, 0, 0, 1, -1};
  orvikasr_session* s = orvikasr_session_open_with_params(model.c_str(), backend, &p);
  if (s == nullptr) {
    ADD_FAILURE() << "the session did not open " << model;
    return t;
  }
  if (!codec.empty() && orvikasr_session_set_codec_path(s, codec.c_str()) != 0) {
    ADD_FAILURE() << "the session did not take its side model " << codec;
  }
  orvikasr_session_result* r = orvikasr_session_transcribe(s, pcm.data(), static_cast<int32_t>(pcm.size()));
  if (r != nullptr) {
    t.ok = true;
    for (int32_t i = 0; i < orvikasr_session_result_n_segments(r); ++i) {
      t.text += orvikasr_session_result_segment_text(r, i);
      t.times.push_back(orvikasr_session_result_segment_t0(r, i));
      t.times.push_back(orvikasr_session_result_segment_t1(r, i));
      for (int32_t j = 0; j < orvikasr_session_result_n_words(r, i); ++j) {
        t.probs.push_back(orvikasr_session_result_word_p(r, i, j));
      }
    }
  }
  orvikasr_session_result_free(r);
  orvikasr_session_close(s);
  return t;
}

// A voiced sound with noise: every filterbank band well above its floor.
std::vector<float> test_audio(size_t n, uint32_t seed) {
  std::vector<float> x(n);
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (size_t i = 0; i < n; ++i) {
    const float s = static_cast<float>(i) / 16000.0f;
    const float f0 = 140.0f + 40.0f * std::sin(2.0f * static_cast<float>(M_PI) * 3.0f * s);
    float v = 0.0f;
    for (int h = 1; h <= 6; ++h) v += std::sin(2.0f * static_cast<float>(M_PI) * f0 * static_cast<float>(h) * s) / h;
    x[i] = 0.15f * v + noise(rng);
  }
  return x;
}

struct FamilyCase {
  const char* family;  // the reference's name for the pass
  const char* backend;
  std::function<GgufModel(uint32_t)> model;
  uint32_t seed;
  size_t samples;
  // Largest distance of a reported word probability from the reference's,
  // relative to it (negative: the family reports none worth comparing).
  double prob_bound;
  // The room every decision of the reference must have, as a share of the
  // largest logit: what the case's arithmetic can move a logit by, and more.
  double room = 1e-3;
  // Writes the side files the family reads beside its model (null: none).
  void (*side_files)(const fs::path& dir) = nullptr;
  // A switch the case runs under (null: none), such as the cache type.
  const char* env = nullptr;
  const char* env_value = nullptr;
  // The engine's audio embeddings (or the logits or encoder frames of a
  // family that reports no probabilities) through the family's own stage
  // functions, held to the reference's "audio.f32" (null: none).
  std::vector<float> (*audio_rows)(const fs::path& model, const std::vector<float>& pcm) = nullptr;
  // Writes a model file of the family's own format, for a family that
  // reads no GGUF file (`model` then empty).
  void (*write_file)(const fs::path& path, uint32_t seed) = nullptr;
  // Writes the side model ("codec.gguf" beside the model) that the session
  // receives through orvikasr_session_set_codec_path (null: none).
  void (*codec_file)(const fs::path& path, uint32_t seed) = nullptr;
  // Largest distance of an audio row value from the reference's, as a share
  // of the rows' largest value: single precision through a few small layers,
  // poolings and products stays within 1e-5.
  double rows_bound = 1e-5;
};

void PrintTo(const FamilyCase& c, std::ostream* os) {
  *os << c.family << " seed " << c.seed;
  if (c.env != nullptr) *os << " " << c.env << "=" << c.env_value;
}

class AudioToTokens : public testing::TestWithParam<FamilyCase> {};

TEST_P(AudioToTokens, MatchesTheNumpyPipeline) {
  if (!numpy_present()) GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  const FamilyCase& c = GetParam();
  TempDir dir;
  const fs::path model = dir / (c.write_file != nullptr ? "m.bin" : "m.gguf");
  if (c.write_file != nullptr) {
    c.write_file(model, c.seed);
  } else {
    ASSERT_TRUE(c.model(c.seed).write(model));
  }
  if (c.side_files != nullptr) c.side_files(dir.path());
  const fs::path codec = c.codec_file != nullptr ? dir / "codec.gguf" : fs::path();
  if (c.codec_file != nullptr) c.codec_file(codec, c.seed);
  const std::vector<float> pcm = test_audio(c.samples, c.seed);
  kit::write_floats(dir / "pcm.f32", pcm);
  Reference ref;
  ASSERT_TRUE(run_reference(c.family, model, dir / "pcm.f32", dir / "ref.txt", ref));
  ASSERT_FALSE(ref.text.empty()) << "the reference decoded nothing: pick another seed";
  ASSERT_GT(ref.gap, c.room * ref.scale) << "the reference's closest decision is too close to call";
  std::optional<brelvo::testkit::ScopedEnv> env;
  if (c.env != nullptr) env.emplace(c.env, c.env_value);
  testing::internal::CaptureStderr();
  const Transcript got = transcribe(model, c.backend, pcm, codec);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got.ok) << log;
  EXPECT_EQ(got.text, ref.text) << log;
  if (!ref.times.empty()) {
    EXPECT_EQ(got.times, ref.times) << log;
  }
  if (c.prob_bound >= 0.0) {
    ASSERT_EQ(got.probs.size(), ref.probs.size());
    for (size_t i = 0; i < ref.probs.size(); ++i) {
      EXPECT_NEAR(got.probs[i], ref.probs[i], c.prob_bound * ref.probs[i]) << "word " << i;
    }
  }
  if (c.audio_rows != nullptr) {
    const std::vector<float> rows = c.audio_rows(model, pcm);
    ASSERT_TRUE(fs::exists(dir / "audio.f32")) << "the reference wrote no audio rows";
    const std::vector<float> want = kit::read_floats(dir / "audio.f32");
    ASSERT_EQ(rows.size(), want.size());
    double top = 0.0, worst = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
      top = std::max(top, std::fabs(static_cast<double>(want[i])));
      worst = std::max(worst, std::fabs(static_cast<double>(rows[i]) - static_cast<double>(want[i])));
    }
    EXPECT_LT(worst, c.rows_bound * top) << "largest audio row value " << top;
  }
}

// A word's probability is the mean of its tokens' softmax probabilities, so
// its relative error is about the absolute error of the logits: 1e-4 holds
// single-precision paths to logits within 1e-5 of their size (about 7 here).
//
// FireRed decodes under its context's beam of 3 (the session sets no
// width). Voxtral runs once with a single-precision key/value cache and once
// with its default half-precision one: keys and values rounded to 11-bit
// mantissas (and the flash attention's half-precision sums over them) move a
// logit by up to about 1e-3 of its size, so that case asks its decisions for
// ten times the room and its probabilities to hold within 1e-2. The
// streaming Voxtral reports no probabilities; its cases hold the tokens of
// the whole stream (lead-in silence, chunked causal encoder, the 39-position
// prompt, one audio embedding per step) under both caches, and so do Higgs
// STT (chunked mel, pooling, temporal projector, chat prompt, loop fix) and
// Ark ASR (rotary encoder, stacking adapter, suppressed control tokens,
// repeat collapse). Canary-Qwen (normalised log-mel, striding subsampling,
// relative-position conformer with a folded batch norm, chat prompt, echo
// strip, token-level loop fix) runs under both caches as well. Moonshine
// decodes greedily within its budget of 6.5 tokens a second and stops on a
// repeated tail; its tokenizer file drops the marker pieces from the text.
// Parakeet runs its TDT search (token and duration arg-maxes, the symbol
// limit per frame) over an LSTM prediction network, and its words follow the
// result's grouping; wav2vec2 collapses its frames' arg-maxes. Canary and
// Cohere keep their cross-attention keys and values in half precision
// whatever the self-attention cache is, so both their cases (one per cache)
// ask for the half-precision room and bound; Cohere's session drops the
// word loops after grouping, not token loops. Whisper (its own log-mel and
// file, convolution stem, encoder, cross-attention decoder after the
// start-of-transcript, language and task tokens, the suppressions and
// timestamp rules of every step, greedy at temperature 0, accepted without
// fallback) keeps its keys and values in half precision and attends through
// the flash kernel, so it asks for the half-precision room and bound.
// Qwen3-ASR (mirrored-border log-mel, chunks of 100 frames through the
// convolution tower with positions restarted per chunk and only the outputs
// over real frames kept, the encoder, the chat prompt with its audio
// placeholders, the Qwen3 decoder, special pieces and loops dropped) runs
// 2.5 s of audio, three chunks, under both caches. Dolphin (Kaldi filterbank
// and CMVN, convolution subsampling, E-Branchformer blocks, the CTC prefix
// beam of 10 whose every cut must have room too, language and region chosen
// by the attention decoder, the candidates rescored by it) reports no word
// probabilities; its case holds the text, the detected tokens included.
//
// OmniASR's two variants share the front end on the raw waveform (its
// normalisation, seven strided convolutions with their channel norms, the
// grouped positional convolution whose even kernel drops a frame) and the
// encoder. The CTC variant reports only its text through the session, so
// its logits through the family's own call are held to the reference's as
// well. The language-model variant (the fallback language's marker and row,
// BOS, the adjacent-pair rotary decoder, greedy to its end token) runs under
// both caches, with the half-precision room and bound for its default one.
// Moonshine streaming (frame normalisation, asinh and the causal
// convolutions on the host, the encoder's per-layer windows, the position
// rows and projection before the cross keys, an odd rotary count, greedy
// within 6.5 tokens a second) keeps its caches in single precision.
// XASR (the unsnipped Kaldi filterbank over the audio and its tail of
// silence, the 480 ms chunks of the convolutional front end with its cache,
// the multi-rate stacks with their masks, positional rows and layer caches
// carried from chunk to chunk, the merge and output downsampling, the
// stateless decoder and greedy joiner on the host, the spacing rules of the
// text) reports only text; the encoder frames its joiner reads are held to
// the reference's through the family's own stream.
// Granite Speech (stacked log-mel pairs, the conformer with block-local
// relative-position attention, a folded batch norm and the middle CTC step,
// the windowed query transformer, the role-marker prompt around the audio
// placeholders, the decoder's embedding, residual, attention and logit
// multipliers, greedy to the end-of-text id) runs under both caches, with a
// small vocabulary (the role-marker prompt tokenised) and with the real
// model's ids (the fixed prompt ids around the audio).
// Hojo ASR (mirrored-border log-mel normalised before its last frame is cut,
// chunks of 100 frames through the stem with positions restarted, chunk-local
// encoder layers, the conformer adapter with its position biases, the
// begin-of-sequence token and the speech rows, greedy under the file's
// repetition penalty within the limit the audio length sets, end markers
// removed) reports no probabilities: its speech embeddings are held instead.
// Its beam search (four beams with a slot each, the penalty on the beams'
// log-probabilities, the pool ranked under a length exponent of 0.8, the
// early stop) decides too closely for the half-precision room on every seed
// tried, so it runs under the single-precision cache only.
// LFM2 audio (the FastConformer without batch norm, the adapter, the fixed
// prompt around the audio rows, the hybrid of a gated short convolution and
// grouped-query attention, greedy to a stop id, control pieces dropped)
// reports no probabilities either. Its adapter's tanh GELU goes through
// ggml's half-precision table, so its audio rows hold within 2e-3 of their
// largest value (11-bit mantissas, about 5e-4) and both its cases ask for the
// half-precision room. Mini-Omni2 (the 30 s window's log-mel, a Whisper-style
// encoder cut to its position table, the gated adapter, eight token streams
// averaged into one prompt with the adapter rows in the seven audio streams,
// each step fed the audio pads and the last text token, greedy over the text
// head to the stop id) reports no probabilities: its adapter rows are held.
// Nemotron (the centred NeMo log-mel without normalisation, the causal
// subsampler and depthwise convolutions with their layer norm, the default
// attention context of chunks of 4 frames seeing 14 chunks back, the
// language prompt kernel, greedy RNN-T over a two-layer LSTM with at most
// ten symbols a frame) and GigaAM (its uncentred log-mel, two strided 1-D
// convolutions, layers rotating the normalised input before the query and
// key projections; a one-layer transducer started from a zero input, or a
// CTC head collapsing repeats) report the probabilities of their words.
// Canary-CTC (the FastConformer with one mel frame more, full attention, a
// linear head; runs collapsed, control pieces dropped, the text trimmed of
// spaces and its words grouped from the tokens' byte ranges) runs once with
// its batch norm folded and once with the layer-norm variant and scaled
// features.
// FunASR (Kaldi filterbank and low-frame-rate rows without CMVN, the scaled
// rows plus positions from one, SANM blocks with their FSMN memory and the
// norms after each stack, the adaptor's projections and transformer block,
// one audio row per eight frames spliced into the chat prompt, the Qwen3
// decoder greedy to its end token with the repetition stop, special pieces
// dropped from the text) reports only its text; it runs under both caches,
// the default one with the half-precision room.
// GLM-ASR (its 30-second window of 3000 frames over a mirrored border, the
// zero-filled tail after normalisation, the convolution stem, the encoder
// whose attention rotates half of every head, the four-frame adapter and
// only the rows over real audio, the fixed-id prompt with the default
// instruction, the GLM decoder, greedy to its end id, the preamble, full
// stop and quote clean-up) runs under both caches, with the half-precision
// room and bound for its default one.
// Gemma-4 E2B (the HTK log-mel of magnitudes, the convolution stem with its
// channel norms, the conformer layer with its clamps, block-local attention
// with relative positions, soft cap and padding mask, the gated causal
// convolution, both output projections, the turn prompt with the default
// instruction through the byte-level tokenizer, the decoder's local, full
// and shared layers with their per-layer embeddings, the soft-capped tied
// output, greedy to the end of turn) runs under both caches. Its decoder's
// tanh GELU is ggml's CPU table over half-precision inputs and outputs, a
// rounding of up to 5e-4 of each value, which moves its probabilities by up
// to about 6e-4 of themselves; the single-precision cache case allows 1e-3
// for it, the half-precision one keeps the room and bound of that cache.
// Granite NLE (the stacked log-mel, the conformer layers with block-local
// relative positions, the folded batch norm and the self-conditioning CTC,
// the pooled draft head and its collapsed, trimmed, lower-cased text
// re-tokenised into the slots between fillers, the windowed projector over
// two tapped layers, one bidirectional editing pass and its collapsed
// arg-maxes) reports only text; every arg-max of the draft and of the edit
// must have the room, and the projector's rows are held to the reference's
// through the family's own stages.
// VibeVoice (linear resampling to 24 kHz and loudness normalisation, the
// acoustic and semantic causal convolution encoders with the real model's
// strides, depthwise convolutions and exact GELU in their blocks, the
// connectors summed into one row per 3200 samples, the fixed-id chat prompt
// with the duration spelled out, the Qwen2-style decoder with query, key and
// value biases and an output projection of its own, greedy to the end of
// the turn; then the session's records parsed from the text, their times
// clamped to the audio, silence markers dropped and each record's words
// taken from the tokens its content covers) also holds every segment's start
// and end. Its cache is half precision unless the switch asks for single
// precision: it runs under both, the default one with the half-precision
// room and bound.
INSTANTIATE_TEST_SUITE_P(Families, AudioToTokens,
                         testing::Values(FamilyCase{"firered-asr", "firered-asr", random_firered, 4, 16000, 1e-4},
                                         FamilyCase{"voxtral", "voxtral", random_voxtral, 18, 16000, 1e-4, 1e-3,
                                                    nullptr, "ORVIKASR_KV_QUANT", "f32"},
                                         FamilyCase{"voxtral", "voxtral", random_voxtral, 12, 16000, 1e-2, 1e-2},
                                         FamilyCase{"voxtral4b", "voxtral4b", random_voxtral4b, 4, 16000, -1.0, 1e-3,
                                                    nullptr, "ORVIKASR_KV_QUANT", "f32"},
                                         FamilyCase{"voxtral4b", "voxtral4b", random_voxtral4b, 8, 16000, -1.0, 1e-2},
                                         FamilyCase{"higgs-stt", "higgs-stt", random_higgs, 4, 16000, -1.0, 1e-3,
                                                    nullptr, "ORVIKASR_KV_QUANT", "f32", higgs_audio_rows},
                                         FamilyCase{"higgs-stt", "higgs-stt", random_higgs, 7, 16000, -1.0, 1e-2},
                                         FamilyCase{"ark-asr", "ark-asr", random_ark, 11, 16000, -1.0, 1e-3, nullptr,
                                                    "ORVIKASR_KV_QUANT", "f32", ark_audio_rows},
                                         FamilyCase{"ark-asr", "ark-asr", random_ark, 6, 16000, -1.0, 1e-2},
                                         FamilyCase{"canary-qwen", "canary-qwen", random_canary_qwen, 3, 16000, 1e-4, 1e-3,
                                                    nullptr, "ORVIKASR_KV_QUANT", "f32"},
                                         FamilyCase{"canary-qwen", "canary-qwen", random_canary_qwen, 3, 16000, 1e-2, 1e-2},
                                         FamilyCase{"moonshine", "moonshine", random_moonshine, 1, 16000, 1e-4, 1e-3,
                                                    moonshine_tokens},
                                         FamilyCase{"parakeet", "parakeet", random_parakeet, 2, 16000, 1e-4},
                                         FamilyCase{"canary", "canary", random_canary, 22, 16000, 1e-2, 1e-2, nullptr,
                                                    "ORVIKASR_KV_QUANT", "f32"},
                                         FamilyCase{"canary", "canary", random_canary, 22, 16000, 1e-2, 1e-2},
                                         FamilyCase{"wav2vec2", "wav2vec2", random_wav2vec2, 11, 16000, 1e-4},
                                         FamilyCase{"cohere", "cohere", random_cohere, 15, 16000, 1e-2, 1e-2, nullptr,
                                                    "ORVIKASR_KV_QUANT", "f32"},
                                         FamilyCase{"cohere", "cohere", random_cohere, 15, 16000, 1e-2, 1e-2},
                                         FamilyCase{"whisper", "whisper", nullptr, 72, 16000, 1e-2, 1e-2, nullptr,
                                                    nullptr, nullptr, nullptr, write_whisper},
                                         FamilyCase{"qwen3-asr", "qwen3", random_qwen3_asr, 1, 40000, 1e-4, 1e-3,
                                                    nullptr, "ORVIKASR_KV_QUANT", "f32"},
                                         FamilyCase{"qwen3-asr", "qwen3", random_qwen3_asr, 30, 40000, 1e-2, 1e-2},
                                         FamilyCase{"dolphin", "dolphin", random_dolphin, 30, 16000, -1.0},
                                         FamilyCase{"omniasr-ctc", "omniasr", random_omniasr_ctc, 2, 16000, -1.0, 1e-3,
                                                    nullptr, nullptr, nullptr, omniasr_ctc_logits},
                                         FamilyCase{"omniasr-llm", "omniasr-llm", random_omniasr_llm, 34, 16000, 1e-4,
                                                    1e-3, nullptr, "ORVIKASR_KV_QUANT", "f32"},
                                         FamilyCase{"omniasr-llm", "omniasr-llm", random_omniasr_llm, 31, 16000, 1e-2,
                                                    1e-2},
                                         FamilyCase{"moonshine-streaming", "moonshine-streaming",
                                                    random_moonshine_streaming, 8, 16000, 1e-4, 1e-3, moonshine_tokens},
                                         FamilyCase{"xasr", "xasr", random_xasr, 16, 16000, -1.0, 1e-3, nullptr,
                                                    nullptr, nullptr, xasr_encoder_frames},
                                         // Kyutai STT (linear resampling to 24 kHz, the causal codec
                                         // encoder and its windowed transformer, the two residual
                                         // quantiser groups, one LM step a frame over the frame's codes
                                         // and the last text token, greedy, padding never emitted) runs
                                         // under both caches; every code's nearest-neighbour choice
                                         // needs the room of a logit, relative to the distances.
                                         FamilyCase{"kyutai-stt", "kyutai-stt", random_kyutai, 2, 16000, 1e-4, 1e-3,
                                                    nullptr, "ORVIKASR_KV_QUANT", "f32"},
                                         FamilyCase{"kyutai-stt", "kyutai-stt", random_kyutai, 31, 16000, 1e-2, 1e-2},
                                         // MiMo ASR (its audio tokenizer from the side model: windowed-sinc
                                         // resampling, the 960-point log-mel, convolution stem, encoder
                                         // with the third layer added back, pooling and eight quantiser
                                         // stages; the groups of four frames through the input local
                                         // transformer, the chat prompt, the Qwen2 decoder, whose steps
                                         // take a generated placeholder through the masked audio path,
                                         // the placeholder and tags dropped from the text) runs under
                                         // both caches.
                                         FamilyCase{"mimo-asr", "mimo-asr", random_mimo, 33, 16000, 1e-4, 1e-3, nullptr,
                                                    "ORVIKASR_KV_QUANT", "f32", nullptr, nullptr,
                                                    mimo_tokenizer_file},
                                         FamilyCase{"mimo-asr", "mimo-asr", random_mimo, 20, 16000, 1e-2, 1e-2, nullptr,
                                                    nullptr, nullptr, nullptr, nullptr, mimo_tokenizer_file},
                                         // MOSS transcription (Whisper-style log-mel over a mirrored border,
                                         // chunks of 100 frames through the convolution tower with
                                         // positions restarted per chunk, the encoder attending in blocks
                                         // of one chunk's tokens, the gated adapter, the fixed prompt, the
                                         // Qwen3-style decoder over the whole vocabulary, the loop fix)
                                         // reports no probabilities: its cases hold the text of 2.5 s
                                         // under both caches and the adapter rows under the f32 one.
                                         FamilyCase{"moss-transcribe", "moss-transcribe", random_moss_transcribe, 3,
                                                    40000, -1.0, 1e-3, nullptr, "ORVIKASR_KV_QUANT", "f32",
                                                    moss_transcribe_audio_rows},
                                         FamilyCase{"moss-transcribe", "moss-transcribe", random_moss_transcribe, 9,
                                                    40000, -1.0, 1e-2},
                                         // MOSS diarisation (the same front end over a 30 s window, the
                                         // convolution stem, learned positions and full attention, the
                                         // adaptor over groups of four frames, the placeholders with the
                                         // seconds spoken out after the fifth, the built-in instruction
                                         // byte by byte, the same decoder) reports no probabilities: 6 s
                                         // under both caches, the adaptor rows under the f32 one. Its
                                         // window always holds 1500 encoder frames, so the reference
                                         // takes a few seconds.
                                         FamilyCase{"moss-diarize", "moss-diarize", random_moss_diarize, 13, 96000,
                                                    -1.0, 1e-3, nullptr, "ORVIKASR_KV_QUANT", "f32",
                                                    moss_diarize_audio_rows},
                                         FamilyCase{"moss-diarize", "moss-diarize", random_moss_diarize, 15, 96000,
                                                    -1.0, 1e-2},
                                         // MOSS audio (the same log-mel, all its frames kept and padded to
                                         // 3000, 400-frame chunks through the stem and encoder with the
                                         // padding keys masked, two deepstack taps, the adapter and the tap
                                         // projections, the system and user turns with a time marker every
                                         // 25 placeholders, the projections added after the attention of
                                         // both decoder layers in the prompt pass, no loop fix) reports no
                                         // probabilities: the text under both caches, the adapter rows
                                         // under the f32 one.
                                         FamilyCase{"moss-audio", "moss-audio", random_moss_audio, 24, 16000, -1.0,
                                                    1e-3, nullptr, "ORVIKASR_KV_QUANT", "f32", moss_audio_rows},
                                         FamilyCase{"moss-audio", "moss-audio", random_moss_audio, 26, 16000, -1.0,
                                                    1e-2},
                                         FamilyCase{"granite", "granite", random_granite, 15, 16000, 1e-4, 1e-3,
                                                    nullptr, "ORVIKASR_KV_QUANT", "f32"},
                                         FamilyCase{"granite", "granite", random_granite, 34, 16000, 1e-2, 1e-2},
                                         FamilyCase{"granite-real-ids", "granite", random_granite_real_ids, 37, 16000,
                                                    1e-4, 1e-3, nullptr, "ORVIKASR_KV_QUANT", "f32"},
                                         FamilyCase{"granite-real-ids", "granite", random_granite_real_ids, 36, 16000,
                                                    1e-2, 1e-2},
                                         FamilyCase{"hojo-asr", "hojo-asr", random_hojo, 4, 24000, -1.0, 1e-3, nullptr,
                                                    "ORVIKASR_KV_QUANT", "f32", hojo_audio_rows},
                                         FamilyCase{"hojo-asr", "hojo-asr", random_hojo, 38, 24000, -1.0, 1e-2},
                                         FamilyCase{"hojo-asr-beam", "hojo-asr", random_hojo_beam, 5, 24000, -1.0,
                                                    1e-3, nullptr, "ORVIKASR_KV_QUANT", "f32"},
                                         FamilyCase{"lfm2-audio", "lfm2-audio", random_lfm2_audio, 1, 16000, -1.0, 1e-2,
                                                    nullptr, "ORVIKASR_KV_QUANT", "f32", lfm2_audio_rows, nullptr,
                                                    nullptr, 2e-3},
                                         FamilyCase{"lfm2-audio", "lfm2-audio", random_lfm2_audio, 24, 16000, -1.0,
                                                    1e-2},
                                         FamilyCase{"mini-omni2", "mini-omni2", random_mini_omni2, 26, 16000, -1.0,
                                                    1e-3, nullptr, "ORVIKASR_KV_QUANT", "f32", mini_omni2_audio_rows},
                                         FamilyCase{"mini-omni2", "mini-omni2", random_mini_omni2, 4, 16000, -1.0,
                                                    1e-2},
                                         FamilyCase{"nemotron", "nemotron", random_nemotron, 4, 16000, 1e-4},
                                         FamilyCase{"gigaam", "gigaam", random_gigaam, 1, 16000, 1e-4},
                                         FamilyCase{"gigaam-ctc", "gigaam", random_gigaam_ctc, 1, 16000, 1e-4},
                                         FamilyCase{"canary-ctc", "canary-ctc", random_canary_ctc, 5, 16000, 1e-4},
                                         FamilyCase{"canary-ctc-ln", "canary-ctc", random_canary_ctc_ln, 4, 16000,
                                                    1e-4},
                                         FamilyCase{"funasr", "funasr", random_funasr, 3, 16000, -1.0, 1e-3, nullptr,
                                                    "ORVIKASR_KV_QUANT", "f32"},
                                         FamilyCase{"funasr", "funasr", random_funasr, 7, 16000, -1.0, 1e-2},
                                         FamilyCase{"glm-asr", "glm-asr", random_glm_asr, 36, 16000, 1e-4, 1e-3,
                                                    nullptr, "ORVIKASR_KV_QUANT", "f32"},
                                         FamilyCase{"glm-asr", "glm-asr", random_glm_asr, 29, 16000, 1e-2, 1e-2},
                                         FamilyCase{"gemma4-e2b", "gemma4-e2b", random_gemma4_e2b, 35, 16000, 1e-3,
                                                    1e-3, nullptr, "ORVIKASR_KV_QUANT", "f32"},
                                         FamilyCase{"gemma4-e2b", "gemma4-e2b", random_gemma4_e2b, 23, 16000, 1e-2,
                                                    1e-2},
                                         FamilyCase{"granite-nle", "granite-4.1-nar", random_granite_nle, 25, 16000,
                                                    -1.0, 1e-3, nullptr, nullptr, nullptr, granite_nle_audio_rows},
                                         FamilyCase{"vibevoice", "vibevoice", random_vibevoice, 11, 16000, 1e-4,
                                                    1e-3, nullptr, "ORVIKASR_KV_QUANT", "f32"},
                                         FamilyCase{"vibevoice", "vibevoice", random_vibevoice, 60, 16000, 1e-2,
                                                    1e-2}),
                         [](const testing::TestParamInfo<FamilyCase>& i) {
                           std::string n = i.param.family;
                           if (i.param.env != nullptr) n += std::string("_") + i.param.env_value;
                           for (char& ch : n) {
                             if (ch == '-') ch = '_';
                           }
                           return n;
                         });

}  // namespace
}  // namespace fidelity_refs
