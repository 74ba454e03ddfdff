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
  ggml_type matrix_type = GGML_TYPE_F32;  // the layers' projections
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

// blank = vocab size; joint outputs blank + 1.
orvikasr_testkit::GgufModel nemotron_model(const NemotronOptions& o);
orvikasr_testkit::GgufModel gigaam_model(const GigaamOptions& o);

// The prediction network and joint emit `ids` on the first frame and then
// only blanks.
orvikasr_testkit::GgufModel nemotron_chain(NemotronOptions o, const std::vector<int32_t>& ids);
orvikasr_testkit::GgufModel gigaam_chain(GigaamOptions o, const std::vector<int32_t>& ids);

nemotron_context* open_nemotron(const orvikasr_testkit::GgufModel& m, const std::filesystem::path& file,
                                bool use_gpu = false);
gigaam_context* open_gigaam(const orvikasr_testkit::GgufModel& m, const std::filesystem::path& file,
                            bool use_gpu = false);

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
