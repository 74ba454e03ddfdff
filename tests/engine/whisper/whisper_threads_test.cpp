// Whisper gives the same bits at every thread count: the log-mel, the
// encoder and the decoder's passes (a batch, then single tokens over the
// self cache and a cross cache of 16 and of 600 frames), on both attention
// paths, with F32 and F16 weights.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/kit/thread_table.hpp"
#include "families/whisper/whisper.h"
#include "families/whisper/whisper_impl.h"
#include "testkit/testkit.hpp"
#include "whisper_file.hpp"

namespace whisper_threads {
namespace {

using brelvo::testkit::TempDir;
using thread_table::BlockCase;
using thread_table::RunMode;

// The mel of `seconds` of a tone with noise, the encoder over it and four
// decoder passes; every pass's logits of the last token, and the mel.
std::vector<float> run(const std::string& model, bool flash, int32_t seconds, const RunMode& mode) {
  thread_table::FamilyRun scope(mode);
  whisper_context_params p = whisper_context_default_params();
  p.use_gpu = false;
  p.flash_attn = flash;
  whisper_context* ctx = whisper_init_from_file_with_params(model.c_str(), p);
  if (ctx == nullptr) return {};
  whisper_state* st = ctx->state;
  const int n = 16000 * seconds;
  std::vector<float> pcm(static_cast<size_t>(n));
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (int i = 0; i < n; ++i) pcm[static_cast<size_t>(i)] = 0.3f * std::sin(2 * M_PI * 300.0 * i / 16000.0) + noise(rng);
  std::vector<float> out;
  if (whisper_pcm_to_mel_with_state(ctx, st, pcm.data(), n, mode.threads) == 0 &&
      whisper_encode_with_state(ctx, st, 0, mode.threads) == 0) {
    out.assign(st->mel.data.begin(), st->mel.data.end());
    const int n_vocab = whisper_n_vocab(ctx);
    const std::vector<int32_t> tokens = {whisper_token_sot(ctx), 11, 220, 50000, 7, 300, 12};
    auto keep = [&] {
      const float* l = whisper_get_logits_from_state(st);
      out.insert(out.end(), l, l + n_vocab);
    };
    if (whisper_decode_with_state(ctx, st, tokens.data(), 4, 0, mode.threads) == 0) keep();
    for (int i = 4; i < 7; ++i) {
      if (whisper_decode_with_state(ctx, st, tokens.data() + i, 1, i, mode.threads) == 0) keep();
    }
  }
  whisper_free(ctx);
  return out;
}

TEST(WhisperThreads, TheFamilyGivesTheSameBitsAtEveryThreadCount) {
  struct Form {
    const char* name;
    int32_t audio_ctx, ftype, seconds;
  };
  const Form forms[] = {{"16 frames, F32", 16, 0, 1},
                        {"16 frames, F16", 16, 1, 1},
                        {"600 frames, F16", 600, 1, 12},
                        {"600 frames, Q8_0", 600, 7, 12}};
  auto dir = std::make_shared<TempDir>();
  std::vector<BlockCase> cases;
  for (const Form& f : forms) {
    whisper_test::Dims d;
    d.n_audio_ctx = f.audio_ctx;
    d.ftype = f.ftype;
    const std::string model = (*dir / (std::to_string(f.audio_ctx) + "-" + std::to_string(f.ftype) + ".bin")).string();
    whisper_test::random_model(d, 7).write(model);
    for (bool flash : {false, true}) {
      cases.push_back({std::string(f.name) + (flash ? ", fused attention" : ", explicit attention"),
                       [dir, model, flash, f](const RunMode& mode) { return run(model, flash, f.seconds, mode); }});
    }
  }
  thread_table::expect_same_bits_in_every_mode(cases);
}

}  // namespace
}  // namespace whisper_threads
