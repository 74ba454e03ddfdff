// The same bits at every thread count and with the profile switch on: the
// FastConformer block (through Canary-CTC, the smallest family built on it)
// in every form its switches and files select, the cross-attention decoder
// step (through Canary's decoder) over short and long caches and windows,
// and the three Canary families end to end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "canary_model.hpp"
#include "engine/kit/thread_table.hpp"
#include "families/canary/canary_impl.h"
#include "testkit/testkit.hpp"

namespace canary_threads {
namespace {

using brelvo::testkit::TempDir;
using canary_test::Options;
using orvikasr_testkit::GgufModel;
using thread_table::BlockCase;
using thread_table::RunMode;
using thread_table::Switches;
namespace ct = canary_test;

// The vocabulary given to the Canary-CTC models built here. The static makes it a single object,
// so the returned reference stays valid for the whole program.
const std::vector<std::string>& pieces() {
  static const std::vector<std::string> p = {"\xE2\x96\x81he", "llo", "\xE2\x96\x81wor", "ld", ".", ",", "a"};
  return p;
}

// Canary-CTC's logits of `pcm`; node by node adds the family's profile.
std::vector<float> ctc_logits(const GgufModel& m, const RunMode& mode, const std::vector<float>& pcm,
                              const Switches& switches) {
  // The switches come first and the context last because locals are destroyed in reverse order:
  // the context closes, its directory goes, the run ends, and only then do the switches leave the
  // environment. Opening the context above this line would build it without them.
  thread_table::SwitchScope env(switches);
  thread_table::FamilyRun run(mode, {{"ORVIKASR_FC_PROFILE", "1"}});
  TempDir dir;
  ct::CtcCtx ctx(ct::open_ctc(m, dir / "m.gguf", mode.threads));
  std::vector<float> out;
  // A model that does not open, or a call that returns nonzero, gives an empty vector instead of
  // stopping the test here.
  if (ctx) {
    float* p = nullptr;
    int t = 0, v = 0;
    if (canary_ctc_compute_logits(ctx.ctx, pcm.data(), static_cast<int>(pcm.size()), &p, &t, &v) == 0) {
      // Widening t before the product makes the multiplication run in size_t, so a long input
      // cannot overflow int.
      out.assign(p, p + static_cast<size_t>(t) * v);
    }
    // The buffer is released with free by the caller, after its values were copied into out. If
    // the call left p null, free does nothing.
    std::free(p);
  }
  return out;
}

TEST(FastConformerThreads, EveryFormGivesTheSameBitsAtEveryThreadCount) {
  // One form of the block under test. The options act before the model is built, the edit changes
  // the built model's metadata, and the switches hold only while a run of that form lasts.
  struct Form {
    const char* name;
    std::function<void(Options&)> options;
    std::function<void(GgufModel&)> edit;
    Switches switches;
    size_t samples;
  };
  const auto none = [](Options&) {};
  const auto keep = [](GgufModel&) {};
  const auto two_layers = [](Options& o) { o.enc_layers = 2; };
  const std::vector<Form> forms = {
      {"default", two_layers, keep, {}, 16000},
      {"long input (several attention tiles)", two_layers, keep, {}, 160000},
      {"Q8_0 matrices",
       [](Options& o) {
         o.enc_layers = 2;
         o.ff = 64;
         o.channels = 16;  // whole Q8_0 blocks in the subsampler's output rows
         o.matrix_type = GGML_TYPE_Q8_0;
       },
       keep,
       {},
       16000},
      {"F16 depthwise weights", [](Options& o) { o.dw_type = GGML_TYPE_F16; }, keep, {}, 16000},
      {"layer norm in the convolution module",
       none,
       [](GgufModel& m) { m.set_u32("canary_ctc.conv_norm_layer", 1); },
       {},
       16000},
      {"scaled input", none, [](GgufModel& m) { m.set_u32("canary_ctc.xscaling", 2); }, {}, 16000},
      {"ggml's flash kernel over the position scores", two_layers, keep, {{"ORVIKASR_FC_FUSED_ATTN", "0"}}, 16000},
      {"subsampler stages as separate nodes", none, keep, {{"ORVIKASR_FC_FUSED_STAGES", "0"}}, 16000},
      {"separate Q/K/V products", none, keep, {{"ORVIKASR_FC_FUSED_QKV", "0"}}, 16000},
      {"bucketed frames", two_layers, keep, {{"ORVIKASR_FC_BUCKET", "64"}}, 14300},
      {"ggml's own products", none, keep, {{"ORVIKASR_CORE_GEMM", "0"}}, 16000},
  };
  std::vector<BlockCase> cases;
  for (const Form& f : forms) {
    Options o;
    f.options(o);
    GgufModel m = ct::ctc_model(o, pieces());
    f.edit(m);
    // The sample count doubles as the seed, so forms of equal length hear the same noise and
    // differ only in what the form changes.
    const std::vector<float> pcm = ct::noise(f.samples, static_cast<uint32_t>(f.samples));
    // The model, samples and switches are captured by value, because the cases run after the loop,
    // when m and pcm no longer exist. Every mode of a case therefore reads the same model and
    // input.
    cases.push_back(
        {f.name, [m, pcm, switches = f.switches](const RunMode& mode) { return ctc_logits(m, mode, pcm, switches); }});
  }
  thread_table::expect_same_bits_in_every_mode(cases);
}

// Canary's decoder: the cross cache from `n_enc` frames, a prompt of
// `prompt` tokens in one step, then three single-token steps; the logits of
// every step in order.
std::vector<float> decoder_logits(const GgufModel& m, const RunMode& mode, int32_t n_enc, int32_t prompt,
                                  const Switches& switches) {
  thread_table::SwitchScope env(switches);
  thread_table::FamilyRun run(mode);
  TempDir dir;
  ct::Ctx ctx(ct::open(m, dir / "m.gguf", 0, mode.threads));
  if (!ctx) return {};
  // Each encoder frame is 32 floats, so 7 frames make 224 values. The fixed seed gives every mode
  // the same frames.
  const std::vector<float> enc = ct::noise(static_cast<size_t>(n_enc) * 32, 5, 1.0f);
  // The cross cache has to be filled before the first decoder step, which attends to it.
  if (!orvikasr::canary_build_cross_cache(ctx.ctx, enc.data(), n_enc)) return {};
  std::vector<int32_t> ids(static_cast<size_t>(prompt) + 3);
  // Ids stay within 1 to 30: i = 0, 1, 4, 5 give 1, 8, 29, 6. The sequence repeats after 30
  // tokens, and id 0 is not used.
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int32_t>(1 + (i * 7) % 30);
  std::vector<float> out = orvikasr::canary_decoder_step(ctx.ctx, ids.data(), prompt, 0);
  for (int32_t s = 0; s < 3; ++s) {
    // The last argument is the number of tokens already decoded. With a prompt of 8 the single
    // steps run at offsets 8, 9 and 10, so the context must hold prompt + 3 tokens; the 600-token
    // forms need 603 of their 1024.
    const std::vector<float> l = orvikasr::canary_decoder_step(ctx.ctx, ids.data() + prompt + s, 1, prompt + s);
    if (l.empty()) return {};
    out.insert(out.end(), l.begin(), l.end());
  }
  return out;
}

TEST(CrossDecoderThreads, EveryStepGivesTheSameBitsAtEveryThreadCount) {
  struct Form {
    const char* name;
    int32_t n_enc, prompt;
    uint32_t max_ctx;
    Switches switches;
    uint32_t head_dim = 8;  // Q8_0 cache rows need whole blocks of 32
  };
  const std::vector<Form> forms = {
      {"short window and prompt", 7, 8, 64, {}},
      {"a 40 s window of frames", 700, 8, 64, {}},
      {"a prompt of 600 tokens (long self cache)", 20, 600, 1024, {}},
      {"Q8_0 self cache", 20, 600, 1024, {{"ORVIKASR_KV_QUANT", "q8_0"}}, 32},
      {"F32 reads of the cache", 20, 40, 64, {{"ORVIKASR_KV_READ_F32", "1"}}},
  };
  std::vector<BlockCase> cases;
  for (const Form& f : forms) {
    Options o;
    o.dec_layers = 2;
    o.max_dec_ctx = f.max_ctx;
    o.head_dim = f.head_dim;
    // Heads times head size stays 32, the frame width that decoder_logits feeds: 4 heads of 8 by
    // default, 1 head of 32 for the Q8_0 cache.
    o.n_heads = 32 / f.head_dim;
    const GgufModel m = ct::model(o);
    // Capturing f by value copies the whole form, although f is a reference in the loop.
    cases.push_back(
        {f.name, [m, f](const RunMode& mode) { return decoder_logits(m, mode, f.n_enc, f.prompt, f.switches); }});
  }
  thread_table::expect_same_bits_in_every_mode(cases);
}

// A result's token ids and probabilities, then its text's bytes.
std::vector<float> result_values(const canary_result* r) {
  std::vector<float> v;
  if (r == nullptr) return v;
  for (int32_t i = 0; i < r->n_tokens; ++i) {
    v.push_back(static_cast<float>(r->tokens[i].id));
    v.push_back(r->tokens[i].p);
    // Each token adds three floats, so three tokens fill nine places before the first text byte.
    v.push_back(static_cast<float>(r->tokens[i].t0));
  }
  for (const char* c = r->text; c != nullptr && *c != '\0'; ++c) v.push_back(static_cast<float>(*c));
  return v;
}

TEST(CanaryThreads, TheFamiliesGiveTheSameBitsAtEveryThreadCount) {
  std::vector<BlockCase> cases;
  // The transcription calls below pass the literal 32000 as the sample count, so it must change
  // together with this size.
  const std::vector<float> pcm = ct::noise(32000, 9);
  for (int32_t beam : {1, 4}) {
    Options o;
    o.enc_layers = 2;
    o.dec_layers = 2;
    const GgufModel m = ct::model(o);
    cases.push_back(
        {std::string("Canary, ") + (beam > 1 ? "beam of 4" : "greedy"), [m, pcm, beam](const RunMode& mode) {
           thread_table::FamilyRun run(mode);
           TempDir dir;
           ct::Ctx ctx(ct::open(m, dir / "m.gguf", 0, mode.threads));
           // The type is spelled out because the lambda's return type is deduced: a bare {} has no
           // type to deduce from.
           if (!ctx) return std::vector<float>{};
           canary_set_beam_size(ctx.ctx, beam);
           // The cap of 12 tokens bounds the decoding of noise, which need not reach an end token
           // by itself.
           canary_set_max_new_tokens(ctx.ctx, 12);
           canary_result* r = canary_transcribe_ex(ctx.ctx, pcm.data(), 32000, "en", "en", true, 0);
           std::vector<float> v = result_values(r);
           // The values were copied out above, so the result can be freed before they are
           // compared.
           canary_result_free(r);
           return v;
         }});
  }
  // Only the samples are captured here; the model is built again from the same options in each
  // run.
  cases.push_back({"Canary-CTC", [pcm](const RunMode& mode) {
                     Options o;
                     o.enc_layers = 2;
                     return ctc_logits(ct::ctc_model(o, pieces()), mode, pcm, {});
                   }});
  // Canary-Qwen's file (a vocabulary of 151677 tokens) is written once.
  auto qwen_dir = std::make_shared<TempDir>();
  // A failed write ends the test here, before any case has run.
  ASSERT_TRUE(ct::qwen_model(Options{}, {ct::kQwenHello, ct::kQwenWorld, ct::kQwenStop}).write(*qwen_dir / "q.gguf"));
  // The shared pointer keeps the lambda copyable, as std::function requires, while all copies
  // refer to one directory. That directory lives until the last copy is gone.
  cases.push_back({"Canary-Qwen", [pcm, qwen_dir](const RunMode& mode) {
                     canary_qwen_context_params p = canary_qwen_context_default_params();
                     p.use_gpu = false;
                     p.n_threads = mode.threads;
                     std::vector<float> v;
                     thread_table::FamilyRun run(mode);
                     // The temporary path string lives until the end of this full expression, so
                     // its c_str() is valid for the length of the call.
                     canary_qwen_context* c = canary_qwen_init_from_file((*qwen_dir / "q.gguf").string().c_str(), p);
                     if (c != nullptr) {
                       canary_qwen_result* r = canary_qwen_transcribe_ex(c, pcm.data(), 32000);
                       for (int32_t i = 0; r != nullptr && i < r->n_tokens; ++i) {
                         // A float holds whole numbers exactly up to 2^24, so even the largest of
                         // the 151677 ids survives the cast unchanged.
                         v.push_back(static_cast<float>(r->tokens[i].id));
                         v.push_back(r->tokens[i].p);
                       }
                       canary_qwen_result_free(r);
                       canary_qwen_free(c);
                     }
                     return v;
                   }});
  thread_table::expect_same_bits_in_every_mode(cases);
}

}  // namespace
}  // namespace canary_threads
