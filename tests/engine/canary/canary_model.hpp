// Canary and Canary-CTC model files for the canary suite: small
// FastConformer encoders with random weights, a CTC head, and a transformer
// decoder either random (for the numpy comparison) or scripted: a decoder
// whose logits name the successor of the last token fed, so that it writes a
// planned token chain whatever the audio.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "families/canary/canary.h"
#include "families/canary_ctc/canary_ctc.h"
#include "families/canary_qwen/canary_qwen.h"

namespace canary_test {

struct Options {
  uint32_t n_mels = 16;
  uint32_t d_model = 32;
  uint32_t n_heads = 4;
  uint32_t head_dim = 8;
  uint32_t enc_layers = 1;
  uint32_t dec_layers = 1;
  uint32_t ff = 24;
  uint32_t channels = 4;
  uint32_t kernel = 3;
  uint32_t max_dec_ctx = 64;
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type dw_type = GGML_TYPE_F32;
  uint32_t seed = 7;
  uint32_t vocab_size = 32;  // above 32: filler pieces after the suite's own
  bool end_of_text = true;   // false: no "<|endoftext|>" piece, decoding never ends by itself
};

// The suite's vocabulary grown or trimmed as the options ask.
std::vector<std::string> vocab_of(const Options& o);

// The vocabulary of every Canary file of the suite (32 pieces).
const std::vector<std::string>& vocab();
// Ids of the suite's vocabulary.
enum Id : int32_t {
  kEot = 0,
  kNoDiarize = 9,
  kHello = 10,
  kComma = 11,
  kWorld = 12,
  kStop = 13,
  kParen = 14,
  kA = 15,
  kThe = 16,
  kCat = 17,
  kSat = 18,
  kOn = 19,
  kS = 20,
  kMat = 21,
  kLong = 22,   // a piece of 81 bytes of two-byte characters
  kLower = 23,  // "▁hello"
  kDupe = 24,   // "▁the" again
};

// The encoder part of a file whose keys start with `prefix` ("canary" or
// "canary_ctc"); layer-count key `layers_key`.
void add_encoder(orvikasr_testkit::GgufModel& m, const Options& o, const std::string& prefix,
                 const std::string& layers_key);

// Canary-CTC: encoder and a CTC head over `pieces` plus the blank (the last id).
orvikasr_testkit::GgufModel ctc_model(const Options& o, const std::vector<std::string>& pieces);

// Canary with a random decoder.
orvikasr_testkit::GgufModel model(const Options& o);

// Canary whose decoder, after the prompt, writes `chain` and then the end of
// text (when `end` is set); a token repeated in the chain continues as its
// last occurrence says, so a chain can cycle.
orvikasr_testkit::GgufModel scripted(const Options& o, const std::vector<int32_t>& chain, bool end = true);

// Canary-Qwen: the suite's encoder, a projection and a one-block language
// model over a vocabulary of 151677 tokens (the 256 byte tokens first, then
// fillers, the chat template's special tokens at their fixed ids, and
// kQwenHello.. below). The language model decodes `chain` from the prompt's
// final line feed (a successor chain; the blocks' outputs are near zero).
enum QwenId : int32_t {
  kQwenHello = 300,          // "Ġhello"
  kQwenWorld = 301,          // "Ġworld"
  kQwenStop = 302,           // "."
  kQwenTranscription = 303,  // "Transcription"
  kQwenColon = 304,          // ":"
  kQwenLong = 305,           // 40 two-byte characters
  kQwenImEnd = 151645,
};
orvikasr_testkit::GgufModel qwen_model(const Options& o, const std::vector<int32_t>& chain);
canary_qwen_context* open_qwen(const orvikasr_testkit::GgufModel& m, const std::filesystem::path& file);

// Writes and opens on the CPU with two threads (or `threads`); null on
// failure.
canary_context* open(const orvikasr_testkit::GgufModel& m, const std::filesystem::path& file, int32_t verbosity = 1,
                     int32_t threads = 2);
canary_ctc_context* open_ctc(const orvikasr_testkit::GgufModel& m, const std::filesystem::path& file,
                             int32_t threads = 2);

struct Ctx {
  canary_context* ctx = nullptr;
  Ctx() = default;
  explicit Ctx(canary_context* c) : ctx(c) {}
  ~Ctx() { canary_free(ctx); }
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
  canary_context* operator->() const { return ctx; }
  explicit operator bool() const { return ctx != nullptr; }
};

struct CtcCtx {
  canary_ctc_context* ctx = nullptr;
  CtcCtx() = default;
  explicit CtcCtx(canary_ctc_context* c) : ctx(c) {}
  ~CtcCtx() { canary_ctc_free(ctx); }
  CtcCtx(const CtcCtx&) = delete;
  CtcCtx& operator=(const CtcCtx&) = delete;
  explicit operator bool() const { return ctx != nullptr; }
};

// Deterministic speech-like noise.
std::vector<float> noise(size_t n, uint32_t seed = 3, float amp = 0.3f);

}  // namespace canary_test
