// The same bits at every thread count and with the profile and dump
// switches on: the transducer block (through Parakeet's decoders: greedy and
// beam, TDT and RNN-T, host steps and step graphs, the projection of all
// frames) and Parakeet end to end (encoder forms, CTC head, long input).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/kit/thread_table.hpp"
#include "families/parakeet/parakeet_impl.h"
#include "parakeet_model.hpp"
#include "testkit/testkit.hpp"

namespace parakeet_threads {
namespace {

using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;
using parakeet_test::Options;
using thread_table::BlockCase;
using thread_table::RunMode;
using thread_table::Switches;

// Encoder frames the decoders run over: enough for several emissions and
// beam merges. The step graphs run one small graph per step, whose threads
// meet at a barrier each time (slow on a loaded machine), over fewer.
constexpr int32_t kFrames = 40;
constexpr int32_t kGraphFrames = 12;

// These go to each FamilyRun along with the run mode, apart from a form's own switches, which a
// SwitchScope holds for the length of the run.
const Switches kProfile = {{"ORVIKASR_PARAKEET_BENCH", "1"}, {"ORVIKASR_PARAKEET_DECODE_TIMING", "1"}};

// Lays the tokens out flat, four floats each, so ids, both frame bounds and the probability all
// enter the comparison: two tokens give eight values. Ids and frame numbers here are far below
// 2^24, so the cast to float keeps them exact.
std::vector<float> token_values(const std::vector<orvikasr::decoded_token>& tokens) {
  std::vector<float> v;
  for (const auto& t : tokens) {
    v.push_back(static_cast<float>(t.id));
    v.push_back(static_cast<float>(t.f0));
    v.push_back(static_cast<float>(t.f1));
    v.push_back(t.p);
  }
  return v;
}

// Three floats per token. A null result gives an empty vector: the loop condition tests the
// pointer before it reads n_tokens.
std::vector<float> result_values(const parakeet_result* r) {
  std::vector<float> v;
  for (int32_t i = 0; r != nullptr && i < r->n_tokens; ++i) {
    v.push_back(static_cast<float>(r->tokens[i].id));
    v.push_back(static_cast<float>(r->tokens[i].t0));
    v.push_back(r->tokens[i].p);
  }
  return v;
}

TEST(TransducerThreads, EveryDecoderGivesTheSameBitsAtEveryThreadCount) {
  struct Form {
    const char* name;
    uint32_t durations;
    Switches switches;
    std::function<std::vector<orvikasr::decoded_token>(parakeet_context*, const float*, int32_t)> decode;
  };
  using orvikasr::decoded_token;
  // The loaded model picks the decoder: 5 durations lead to the TDT one, 0 to the RNN-T one, so
  // one lambda serves both kinds of form.
  const auto greedy = [](parakeet_context* c, const float* f, int32_t T) {
    return c->n_tdt_durations > 0 ? orvikasr::decode_tdt_greedy(c, f, T, 16) : orvikasr::decode_rnnt_greedy(c, f, T, 16);
  };
  const auto beam = [](parakeet_context* c, const float* f, int32_t T) {
    return c->n_tdt_durations > 0 ? orvikasr::tdt_beam_decode(c, f, T, 16, 4) : orvikasr::rnnt_beam_decode(c, f, T, 16, 4);
  };
  const auto expansion = [](parakeet_context* c, const float* f, int32_t T) {
    return c->n_tdt_durations > 0 ? orvikasr::tdt_expansion_beam_decode(c, f, T, 16, 4, 2, 2, 2.0f)
                                  : orvikasr::rnnt_expansion_beam_decode(c, f, T, 16, 4, 2, 2, 2.0f);
  };
  const Switches graphs = {{"ORVIKASR_PARAKEET_GGML_DECODE", "1"}};
  const std::vector<Form> forms = {
      {"TDT greedy, host steps", 5, {}, greedy},
      {"TDT greedy, step graphs", 5, graphs, greedy},
      {"RNN-T greedy, host steps", 0, {}, greedy},
      {"RNN-T greedy, step graphs", 0, graphs, greedy},
      {"RNN-T greedy, a graph per step", 0, {{"ORVIKASR_PARAKEET_GGML_DECODE", "1"}, {"ORVIKASR_RNNT_GGML_PERSTEP", "1"}},
       greedy},
      {"TDT beam of 4", 5, {}, beam},
      {"RNN-T beam of 4", 0, {}, beam},
      {"TDT beam with expansions", 5, {}, expansion},
      {"RNN-T beam with expansions", 0, {}, expansion},
  };
  std::vector<BlockCase> cases;
  for (const Form& f : forms) {
    Options o;
    o.n_durations = f.durations;
    o.pred_hidden = 16;
    o.joint_hidden = 16;
    const GgufModel m = parakeet_test::model(o);
    // 40 frames of 16 values, 640 in all. The 16 is the default d_model, which this test leaves
    // alone; a change to one needs the other.
    const std::vector<float> frames = parakeet_test::noise(static_cast<size_t>(kFrames) * 16, 9, 1.0f);
    // The model, frames and form are captured by value because the case runs only after the loop,
    // when this pass's locals are gone.
    cases.push_back({f.name, [m, frames, f](const RunMode& mode) {
                       // Declared first so that it is destroyed last: the switches are in place
                       // before the model opens and stay until the context is freed. The directory
                       // likewise outlives the context that was opened from it.
                       thread_table::SwitchScope env(f.switches);
                       thread_table::FamilyRun run(mode, kProfile);
                       TempDir dir;
                       parakeet_test::Ctx ctx(parakeet_test::open(m, dir / "m.gguf", mode.threads));
                       if (!ctx) return std::vector<float>{};
                       // Any switch on a form marks it as step graphs, so a switch added to a
                       // host-step form would also cut its run from 40 frames to 12.
                       const bool graph_steps = !f.switches.empty();
                       return token_values(f.decode(ctx.ctx, frames.data(), graph_steps ? kGraphFrames : kFrames));
                     }});
  }
  thread_table::expect_same_bits_in_every_mode(cases);
}

TEST(ParakeetThreads, TheFamilyGivesTheSameBitsAtEveryThreadCount) {
  struct Form {
    const char* name;
    std::function<void(Options&)> options;
    Switches switches;
    size_t samples;
    // Used for both the left and the right context; -1 leaves the model's own setting.
    int32_t att_left = -1;
  };
  const std::vector<Form> forms = {
      {"TDT", [](Options&) {}, {}, 32000},
      {"RNN-T with a CTC head", [](Options& o) { o.n_durations = 0, o.ctc = true; }, {}, 32000},
      {"Q8_0 matrices",
       [](Options& o) {
         // Q8_0 packs rows in blocks of 32 values, which the default widths of 16 and 24 do not
         // fill. The head size follows the width: 4 heads of 8 make 32.
         o.d_model = 32;
         o.head_dim = 8;
         o.ff = 64;
         o.channels = 16;
         o.matrix_type = GGML_TYPE_Q8_0;
       },
       {},
       32000},
      {"limited attention context", [](Options&) {}, {}, 96000, 8},
      {"a minute of audio", [](Options&) {}, {}, 960000},
  };
  std::vector<BlockCase> cases;
  for (const Form& f : forms) {
    Options o;
    f.options(o);
    const GgufModel m = parakeet_test::model(o);
    const std::vector<float> pcm = parakeet_test::noise(f.samples, 5);
    cases.push_back({f.name, [m, pcm, f](const RunMode& mode) {
                       thread_table::SwitchScope env(f.switches);
                       thread_table::FamilyRun run(mode, kProfile);
                       TempDir dir;
                       parakeet_test::Ctx ctx(parakeet_test::open(m, dir / "m.gguf", mode.threads));
                       if (!ctx) return std::vector<float>{};
                       // Must come before both the encode and the transcription, so that both run
                       // with the limited context.
                       if (f.att_left > 0) parakeet_set_att_context(ctx.ctx, f.att_left, f.att_left);
                       int t = 0, w = 0;
                       float* enc = parakeet_encode(ctx.ctx, pcm.data(), static_cast<int>(pcm.size()), &t, &w);
                       std::vector<float> v;
                       // The values are copied out before the buffer is freed. The cast comes
                       // first so that t * w is computed in size_t.
                       if (enc != nullptr) v.assign(enc, enc + static_cast<size_t>(t) * w);
                       std::free(enc);
                       // Runs the same audio again from the samples, independently of the encoder
                       // output taken above.
                       parakeet_result* r =
                           parakeet_transcribe_ex(ctx.ctx, pcm.data(), static_cast<int32_t>(pcm.size()), 0);
                       const std::vector<float> tokens = result_values(r);
                       parakeet_result_free(r);
                       // Encoder values come first, then tokens: a difference at an index below t
                       // * w lies in the encoder, a later one in the decoded tokens.
                       v.insert(v.end(), tokens.begin(), tokens.end());
                       return v;
                     }});
  }
  thread_table::expect_same_bits_in_every_mode(cases);
}

}  // namespace
}  // namespace parakeet_threads
