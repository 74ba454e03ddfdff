// Nemotron, GigaAM and LFM2 audio give the same bits at every thread count
// and with the activation recorder on: the encoders (both Nemotron presets,
// GigaAM's rotary encoder, LFM2 audio's encoder and adapter) and the
// decoders' tokens and probabilities.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/kit/thread_table.hpp"
#include "families/gigaam/gigaam_impl.h"
#include "families/nemotron/nemotron_impl.h"
#include "models.hpp"
#include "testkit/testkit.hpp"

namespace nemo_giga_threads {
namespace {

using brelvo::testkit::TempDir;
using thread_table::BlockCase;
using thread_table::RunMode;
namespace ng = nemo_giga_test;

// Appends three floats for each token behind what v already holds: id, start time and probability.
// Ids and times convert to float exactly up to 2^24, so in that range equal floats mean equal
// integers. A null result appends nothing, which leaves v with the encoder's values alone and
// therefore shorter than in a run whose transcription gave tokens.
template <typename Result>
void append_tokens(const Result* r, std::vector<float>& v) {
  for (int32_t i = 0; r != nullptr && i < r->n_tokens; ++i) {
    v.push_back(static_cast<float>(r->tokens[i].id));
    v.push_back(static_cast<float>(r->tokens[i].t0));
    v.push_back(r->tokens[i].p);
  }
}

TEST(NemotronGigaamThreads, TheFamiliesGiveTheSameBitsAtEveryThreadCount) {
  const std::vector<float> pcm = ng::noise(19200, 7);
  std::vector<BlockCase> cases;
  for (int preset : {0, 1}) {
    ng::NemotronOptions o;
    const auto m = ng::nemotron_model(o);
    // The lambda runs after this loop has ended, when the case list is handed over in the last
    // statement, so it holds its model, samples and preset by value. References to the loop's own
    // variables would dangle by then.
    cases.push_back({"Nemotron, preset " + std::to_string(preset), [m, pcm, preset](const RunMode& mode) {
                       // Made before the directory and the context, so it is destroyed after both
                       // and spans the whole life of the model.
                       thread_table::FamilyRun run(mode, {{"ORVIKASR_NEMOTRON_BENCH", "1"}});
                       TempDir dir;
                       ng::NemotronCtx ctx(ng::open_nemotron(m, dir / "n.gguf", false, mode.threads));
                       std::vector<float> v;
                       if (!ctx) return v;
                       ctx->preset = preset;
                       int32_t t_mel = 0, T = 0, W = 0;
                       const std::vector<float> mel = orvikasr::nemotron_compute_mel(ctx.ctx, pcm.data(), 19200, t_mel);
                       // The encoder fills v first and the tokens go behind it, so one vector
                       // carries both stages and a difference in either shows. A failed encode
                       // returns v without running the decoder.
                       if (!orvikasr::nemotron_encode_full(ctx.ctx, mel.data(), 16, t_mel, v, T, W)) return v;
                       nemotron_result* r = nemotron_transcribe_ex(ctx.ctx, pcm.data(), 19200, 0);
                       append_tokens(r, v);
                       nemotron_result_free(r);
                       return v;
                     }});
  }
  // The 8-bit file is wide enough for the norms to round their rows for the
  // products (whole blocks of 32).
  struct GigaamCase {
    bool ctc;
    ggml_type matrices;
  };
  // Both heads run on F32 matrices, while the 8-bit matrices run with the transducer.
  for (const GigaamCase& c :
       {GigaamCase{false, GGML_TYPE_F32}, GigaamCase{true, GGML_TYPE_F32}, GigaamCase{false, GGML_TYPE_Q8_0}}) {
    ng::GigaamOptions o = c.matrices == GGML_TYPE_Q8_0 ? ng::gigaam_whole_blocks(c.matrices) : ng::GigaamOptions{};
    o.ctc = c.ctc;
    const auto m = ng::gigaam_model(o);
    const std::string name =
        std::string("GigaAM, ") + (c.ctc ? "CTC" : "transducer") + ", " + ggml_type_name(c.matrices);
    cases.push_back({name, [m, pcm](const RunMode& mode) {
                       thread_table::FamilyRun run(mode, {{"ORVIKASR_GIGAAM_BENCH", "1"}});
                       TempDir dir;
                       ng::GigaamCtx ctx(ng::open_gigaam(m, dir / "g.gguf", false, mode.threads));
                       std::vector<float> v;
                       if (!ctx) return v;
                       int32_t t_mel = 0, T = 0, W = 0;
                       const std::vector<float> mel = orvikasr::gigaam_compute_mel(ctx.ctx, pcm.data(), 19200, t_mel);
                       if (!orvikasr::gigaam_encode(ctx.ctx, mel.data(), 16, t_mel, v, T, W)) return v;
                       gigaam_result* r = gigaam_transcribe_ex(ctx.ctx, pcm.data(), 19200, 0);
                       append_tokens(r, v);
                       gigaam_result_free(r);
                       return v;
                     }});
  }
  const auto lfm2 = ng::lfm2_audio_model(ng::Lfm2AudioOptions{});
  cases.push_back({"LFM2 audio encoder and adapter", [lfm2](const RunMode& mode) {
                     thread_table::FamilyRun run(mode, {{"ORVIKASR_LFM2_AUDIO_BENCH", "1"}});
                     TempDir dir;
                     ng::Lfm2AudioCtx ctx(ng::open_lfm2_audio(lfm2, dir / "l.gguf", false, mode.threads));
                     std::vector<float> v;
                     if (!ctx) return v;
                     // The encoder gets 200 generated frames of 16 bands, 3200 values, in place of
                     // a computed mel, so this case leaves the front end out. Three halvings take
                     // 200 frames to 100, 50 and 25.
                     const int frames = 200;
                     const std::vector<float> mel = ng::uniform(static_cast<size_t>(frames) * 16, -1.0f, 1.0f, 3);
                     int T = 0, d = 0, dim = 0;
                     float* enc = lfm2_audio_run_encoder(ctx.ctx, mel.data(), frames, 16, &T, &d);
                     if (enc == nullptr) return v;
                     // Copies T * d encoder values, then appends T * dim adapter values. The
                     // adapter reads enc, so enc is freed after that call; both buffers belong to
                     // the caller, and freeing a null adapted does nothing.
                     v.assign(enc, enc + static_cast<size_t>(T) * d);
                     float* adapted = lfm2_audio_run_adapter(ctx.ctx, enc, T, d, &dim);
                     if (adapted != nullptr) v.insert(v.end(), adapted, adapted + static_cast<size_t>(T) * dim);
                     std::free(adapted);
                     std::free(enc);
                     return v;
                   }});
  thread_table::expect_same_bits_in_every_mode(cases);
}

}  // namespace
}  // namespace nemo_giga_threads
