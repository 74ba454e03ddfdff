// Small Nemotron and GigaAM model files for this suite: random weights at
// tiny widths, and transducers whose prediction network names the last
// token so that the joint follows a planned chain of tokens whatever the
// audio (the encoder projection is zero).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "families/gigaam/gigaam.h"
#include "families/lfm2_audio/lfm2_audio.h"
#include "families/nemotron/nemotron.h"

namespace nemo_giga_test {

struct NemotronOptions {
  uint32_t n_mels = 16;
  uint32_t d_model = 16;
  uint32_t n_heads = 4;
  uint32_t head_dim = 4;
  uint32_t n_layers = 2;
  uint32_t ff = 24;
  uint32_t channels = 4;
  uint32_t kernel = 5;
  uint32_t pred_hidden = 8;
  uint32_t pred_layers = 2;
  uint32_t joint_hidden = 8;
  uint32_t num_prompts = 8;
  uint32_t prompt_mid = 12;
  bool prompt = true;
  bool conv_ln = true;
  // The layers' projections and the subsampler's, as a converter writes a
  // file's matrices.
  ggml_type matrix_type = GGML_TYPE_F32;
  std::vector<std::string> vocab = {"\xE2\x96\x81he", "llo", "\xE2\x96\x81world", "\xE2\x96\x81the", "s", "."};
  uint32_t seed = 5;
};

struct GigaamOptions {
  uint32_t n_mels = 16;
  uint32_t d_model = 16;
  uint32_t n_heads = 4;
  uint32_t head_dim = 4;
  uint32_t n_layers = 2;
  uint32_t ff = 24;
  uint32_t subs_kernel = 5;
  uint32_t kernel = 5;
  uint32_t pred_hidden = 8;
  uint32_t joint_hidden = 8;
  bool ctc = false;
  bool spm = true;
  ggml_type matrix_type = GGML_TYPE_F32;  // the layers' projections
  // Cyrillic pieces: "▁да", "▁нет", "вай", "▁хорошо"
  std::vector<std::string> vocab = {"\xE2\x96\x81\xD0\xB4\xD0\xB0", "\xE2\x96\x81\xD0\xBD\xD0\xB5\xD1\x82",
                                    "\xD0\xB2\xD0\xB0\xD0\xB9",
                                    "\xE2\x96\x81\xD1\x85\xD0\xBE\xD1\x80\xD0\xBE\xD1\x88\xD0\xBE"};
  uint32_t seed = 9;
};

// LFM2 audio at tiny widths. The embedding table has 48104 rows so that
// every prompt id is a row; the vocabulary holds `n_pieces` pieces ("<tN>"
// for the ids the tests do not name).
struct Lfm2AudioOptions {
  uint32_t n_mels = 16;
  uint32_t hop = 160;
  uint32_t d_model = 16;
  uint32_t n_heads = 4;
  uint32_t enc_layers = 2;
  uint32_t enc_ff = 24;
  uint32_t channels = 4;
  uint32_t kernel = 5;
  uint32_t adapter_mid = 20;
  uint32_t hidden = 16;
  std::string layer_types = "cac";
  uint32_t lm_heads = 4;
  uint32_t lm_kv_heads = 2;
  uint32_t lm_head_dim = 4;
  uint32_t lm_ff = 24;
  uint32_t lm_conv = 3;
  uint32_t embed_rows = 48104;
  uint32_t n_pieces = 128;
  // Pieces by id, put over the "<tN>" defaults.
  std::vector<std::pair<int32_t, std::string>> pieces = {
      {40, "\xC4\xA0hello"}, {41, "\xC4\xA0world"}, {42, "!"}, {43, "<"}, {44, "<|audio|>"}};
  ggml_type matrix_type = GGML_TYPE_F32;
  uint32_t seed = 21;
};
orvikasr_testkit::GgufModel lfm2_audio_model(const Lfm2AudioOptions& o);
// A language model whose next token follows only the last one: every
// mixing layer's output projection is zero and the first layer's
// feed-forward moves the row of token `from` to the row of token `to`, for
// each pair; 708 (the prompt's last id) must start the chain.
orvikasr_testkit::GgufModel lfm2_audio_chain(Lfm2AudioOptions o, const std::vector<std::pair<int32_t, int32_t>>& next);
lfm2_audio_context* open_lfm2_audio(const orvikasr_testkit::GgufModel& m, const std::filesystem::path& file,
                                    bool use_gpu = false, int32_t threads = 2);

struct Lfm2AudioCtx {
  lfm2_audio_context* ctx = nullptr;
  explicit Lfm2AudioCtx(lfm2_audio_context* c) : ctx(c) {}
  ~Lfm2AudioCtx() { lfm2_audio_free(ctx); }
  Lfm2AudioCtx(const Lfm2AudioCtx&) = delete;
  Lfm2AudioCtx& operator=(const Lfm2AudioCtx&) = delete;
  lfm2_audio_context* operator->() const { return ctx; }
  explicit operator bool() const { return ctx != nullptr; }
};

// blank = vocab size; joint outputs blank + 1.
orvikasr_testkit::GgufModel nemotron_model(const NemotronOptions& o);
orvikasr_testkit::GgufModel gigaam_model(const GigaamOptions& o);
// Three layers at width 64 (heads of 16, a feed-forward of 96): rows of whole
// blocks of 32, which the norms round for 8-bit products, with `matrices`
// for the layers' projections.
GigaamOptions gigaam_whole_blocks(ggml_type matrices);

// The prediction network and joint emit `ids` on the first frame and then
// only blanks.
orvikasr_testkit::GgufModel nemotron_chain(NemotronOptions o, const std::vector<int32_t>& ids);
orvikasr_testkit::GgufModel gigaam_chain(GigaamOptions o, const std::vector<int32_t>& ids);

nemotron_context* open_nemotron(const orvikasr_testkit::GgufModel& m, const std::filesystem::path& file,
                                bool use_gpu = false, int32_t threads = 2);
gigaam_context* open_gigaam(const orvikasr_testkit::GgufModel& m, const std::filesystem::path& file,
                            bool use_gpu = false, int32_t threads = 2);

struct NemotronCtx {
  nemotron_context* ctx = nullptr;
  explicit NemotronCtx(nemotron_context* c) : ctx(c) {}
  ~NemotronCtx() { nemotron_free(ctx); }
  NemotronCtx(const NemotronCtx&) = delete;
  NemotronCtx& operator=(const NemotronCtx&) = delete;
  nemotron_context* operator->() const { return ctx; }
  explicit operator bool() const { return ctx != nullptr; }
};

struct GigaamCtx {
  gigaam_context* ctx = nullptr;
  explicit GigaamCtx(gigaam_context* c) : ctx(c) {}
  ~GigaamCtx() { gigaam_free(ctx); }
  GigaamCtx(const GigaamCtx&) = delete;
  GigaamCtx& operator=(const GigaamCtx&) = delete;
  gigaam_context* operator->() const { return ctx; }
  explicit operator bool() const { return ctx != nullptr; }
};

std::vector<float> noise(size_t n, uint32_t seed = 3, float amp = 0.3f);
std::vector<float> uniform(size_t n, float lo, float hi, uint32_t seed);

}  // namespace nemo_giga_test
