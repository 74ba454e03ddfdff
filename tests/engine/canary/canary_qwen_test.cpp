// Canary-Qwen: the loader's refusals and the special-token overlay, the
// encoder's attention forms and fused projections against each other, the
// chain model's text with probabilities, the token limit, the echo table and
// the session route.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "canary_model.hpp"
#include "engine/kit/audio_probe.hpp"
#include "engine/kit/capped_child.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "engine/kit/speech.hpp"
#include "engine/kit/successor_chain.hpp"
#include "families/canary_qwen/canary_qwen_impl.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace canary_qwen_suite {
namespace {

using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;
using canary_test::Options;
using orvikasr_testkit::GgufModel;
namespace ct = canary_test;

// Owns the context, so an ASSERT that leaves a test early still frees it. A refused load stores
// null, which the destructor passes to canary_qwen_free as well. Copying is off because two owners
// would free it twice.
struct QCtx {
  canary_qwen_context* ctx = nullptr;
  explicit QCtx(canary_qwen_context* c) : ctx(c) {}
  ~QCtx() { canary_qwen_free(ctx); }
  QCtx(const QCtx&) = delete;
  QCtx& operator=(const QCtx&) = delete;
  explicit operator bool() const { return ctx != nullptr; }
  canary_qwen_context* operator->() const { return ctx; }
};

// The last token ends the decoding and does not show in the results, so this chain reads "hello
// world." with three tokens.
const std::vector<int32_t> kChain = {ct::kQwenHello, ct::kQwenWorld, ct::kQwenStop, ct::kQwenImEnd};

TEST(CanaryQwenLoad, RefusalsAndTheSpecialTokens) {
  TempDir dir;
  {
    // Capturing starts before the load and ends before the first assertion, so the loader's
    // messages can be both checked and printed on failure.
    testing::internal::CaptureStderr();
    QCtx ctx(ct::open_qwen(ct::qwen_model(Options{}, kChain), dir / "a.gguf"));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ctx) << err;
    // The literal is split after the arrow's last byte because a hex escape takes in all hex
    // digits that follow; joined, the "32" would become part of it.
    EXPECT_NE(err.find("canary_qwen: enc=1L d=32 | proj 32\xE2\x86\x92"
                       "32 | llm=1L d=32 vocab=151677"),
              std::string::npos)
        << err;
    // The model file has the filler "[151676]" at this id, so the text shows that the loader puts
    // its special tokens over the file's list, in both directions of the lookup.
    EXPECT_EQ(ctx->tokens[151676], "<|audio_pad|>");
    EXPECT_EQ(ctx->token_to_id.at("<|im_end|>"), 151645);
    // The filler the overlay replaced is gone from the map.
    EXPECT_EQ(ctx->token_to_id.count("[151676]"), 0u);
    // Values out of range are replaced, not stored: a limit of 0 becomes 256, and a beam of -3
    // becomes 1.
    canary_qwen_set_max_new_tokens(ctx.ctx, 0);
    EXPECT_EQ(ctx->max_new_tokens, 256);
    canary_qwen_set_beam_size(ctx.ctx, -3);
    EXPECT_EQ(ctx->beam_size, 1);
    canary_qwen_free(nullptr);
  }
  // `edit` spoils a good model in one way, and each string in `says` must occur in the loader's
  // message.
  struct Case {
    const char* name;
    std::function<void(GgufModel&)> edit;
    std::vector<std::string> says;
  };
  // The first case drops a tensor from the language model and one from the encoder, so it also
  // shows that the loader gathers all missing names before it refuses.
  const std::vector<Case> cases = {
      {"missing tensors listed",
       [](GgufModel& m) { m.drop_tensor("blk.0.attn_k_norm.weight").drop_tensor("encoder.pre.conv.3.weight"); },
       {"'blk.0.attn_k_norm.weight'", "'encoder.pre.conv.3.weight'", "2 required tensor(s) missing"}},
      {"no window", [](GgufModel& m) { m.drop_tensor("preprocessor.window"); }, {"'preprocessor.window'"}},
      {"vocabulary without the placeholder id",
       [](GgufModel& m) {
         // Both tensors shrink together, so they still agree with each other, and what fails is
         // the placeholder id 151676, beyond the last row 151599.
         m.add_tensor("token_embd.weight", {32, 151600}, GGML_TYPE_F16, 0.1f)
             .add_tensor("output.weight", {32, 151600}, GGML_TYPE_F16, 0.1f);
       },
       {"outside the 151600 embedding rows"}},
      {"projection of the wrong width",
       [](GgufModel& m) {
         // Projects to 16 values where the language model is 32 wide.
         m.add_tensor("proj.weight", {32, 16}, GGML_TYPE_F32, 0.1f);
       },
       {"proj.weight"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh model per case keeps one edit from leaking into the next.
    GgufModel m = ct::qwen_model(Options{}, kChain);
    c.edit(m);
    testing::internal::CaptureStderr();
    QCtx ctx(ct::open_qwen(m, dir / "b.gguf"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ctx);
    for (const std::string& s : c.says) EXPECT_NE(err.find(s), std::string::npos) << s << "\n" << err;
  }
}

TEST(CanaryQwenLoad, SemanticEditsAreRefusedWithoutAbort) {
  const GgufModel base = ct::qwen_model(Options{}, kChain);
  // Each entry leaves a file that is well formed but makes no sense: three key/value heads cannot
  // divide two query heads, and millions of layers have no tensors behind them. NaN needs its own
  // case, since a test such as "x <= 0" is false for it.
  const auto table = orvikasr_testkit::join(
      {orvikasr_testkit::retyped(base, {"output_norm.weight", "blk.0.attn_q_norm.weight", "proj.bias"},
                                 {GGML_TYPE_F16}),
       orvikasr_testkit::u32_values("canary_qwen.llm_n_kv_heads", {0u, 3u}),
       orvikasr_testkit::u32_values("canary_qwen.llm_n_layers", {0u, 3000000u}),
       orvikasr_testkit::u32_values("canary_qwen.enc_n_layers", {3000000u}),
       orvikasr_testkit::f32_values("canary_qwen.llm_rope_theta", {std::numeric_limits<float>::quiet_NaN()}),
       orvikasr_testkit::bad_norm_eps("canary_qwen.llm_rms_norm_eps")});
  for (const auto& e : table) {
    SCOPED_TRACE(e.name);
    TempDir dir;
    // Copying the base avoids building the list of 151677 tokens again for each entry.
    GgufModel m = base;
    e.apply(m);
    testing::internal::CaptureStderr();
    QCtx ctx(ct::open_qwen(m, dir / "m.gguf"));
    const std::string err = testing::internal::GetCapturedStderr();
    // The refusal has to come back as null: an abort in the loader would end the whole test
    // program.
    EXPECT_FALSE(ctx);
    EXPECT_NE(err.find(e.names), std::string::npos) << e.names << "\n" << err;
  }
}

// Runs the front end and the encoder without the language model. The 16 is the mel count of the
// default Options and must match the loaded model; t_enc receives the number of encoder frames.
std::vector<float> encode(canary_qwen_context* ctx, const std::vector<float>& pcm, int32_t& t_enc) {
  int32_t t_mel = 0;
  const std::vector<float> mel =
      orvikasr::canary_qwen_compute_mel(ctx, pcm.data(), static_cast<int32_t>(pcm.size()), t_mel);
  return orvikasr::canary_qwen_run_encoder(ctx, mel.data(), 16, t_mel, t_enc);
}

float max_diff(const std::vector<float>& a, const std::vector<float>& b) {
  // Different lengths give a huge value, so a comparison fails instead of reading past the shorter
  // vector. Two empty vectors give 0, which is why the reference's size is asserted before use.
  if (a.size() != b.size()) return 1e30f;
  float m = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

TEST(CanaryQwenEncoder, AttentionFormsAndFusedProjectionsAgree) {
  TempDir dir;
  Options o;
  // With two layers, a deviation in the first also passes through the second.
  o.enc_layers = 2;
  const GgufModel m = ct::qwen_model(o, kChain);
  QCtx ctx(ct::open_qwen(m, dir / "a.gguf"));
  ASSERT_TRUE(ctx);
  // The reference must really use the fused projection, or the last comparison of this test would
  // compare a form with itself.
  ASSERT_NE(ctx->enc_layers[0].qkv_weight, nullptr);
  const std::vector<float> pcm = ct::noise(16000);
  int32_t t_enc = 0;
  const std::vector<float> flash = encode(ctx.ctx, pcm, t_enc);
  // 16000 samples: 100 mel frames, 13 encoder frames.
  ASSERT_EQ(t_enc, 13);
  // Three halvings that round up take 100 mel frames to 50, 25 and 13, and each frame holds
  // d_model = 32 values.
  ASSERT_EQ(flash.size(), 13u * 32u);
  // One way to compute attention, given by its three switches; null marks a switch that the form
  // gives no value.
  struct Form {
    const char* name;
    const char* no_flash;
    const char* tiled;
    const char* block;
  };
  // 13 frames are a multiple of neither 4 nor 5, so the tiled forms also meet a shorter last
  // block: 13 = 4 + 4 + 4 + 1 and 5 + 5 + 3.
  for (const Form& f : std::vector<Form>{
           {"manual", "1", nullptr, nullptr}, {"tiled by 4", nullptr, "1", "4"}, {"tiled by 5", nullptr, "1", "5"}}) {
    SCOPED_TRACE(f.name);
    // The context is already open, so these switches have to act when the encoder runs. They end
    // with each round's scope.
    ScopedEnv a("ORVIKASR_FC_NO_FLASH", f.no_flash);
    ScopedEnv b("ORVIKASR_FC_TILED_ATTN", f.tiled);
    ScopedEnv c("ORVIKASR_FC_TILED_BLOCK", f.block);
    int32_t t = 0;
    EXPECT_LT(max_diff(encode(ctx.ctx, pcm, t), flash), 3e-3f);
  }
  // This switch acts at load time, so it is set before a second context is opened from the same
  // model. The missing qkv_weight proves that it took effect.
  ScopedEnv unfused("ORVIKASR_FC_FUSED_QKV", "0");
  QCtx separate(ct::open_qwen(m, dir / "b.gguf"));
  ASSERT_TRUE(separate);
  ASSERT_EQ(separate->enc_layers[0].qkv_weight, nullptr);
  int32_t t = 0;
  // The bound is much tighter than for the attention forms: the same weights are applied, just in
  // separate products.
  EXPECT_LT(max_diff(encode(separate.ctx, pcm, t), flash), 1e-5f);
}

std::vector<int32_t> ids_of(const canary_qwen_result* r) {
  std::vector<int32_t> v;
  for (int32_t i = 0; i < r->n_tokens; ++i) v.push_back(r->tokens[i].id);
  return v;
}

TEST(CanaryQwenDecode, ChainTextProbabilitiesAndLimits) {
  TempDir dir;
  const std::vector<float> pcm = ct::noise(16000);
  {
    // The temporary model is needed just for the call; the context is loaded from the file.
    QCtx ctx(ct::open_qwen(ct::qwen_model(Options{}, kChain), dir / "a.gguf"));
    ASSERT_TRUE(ctx);
    canary_qwen_result* r = canary_qwen_transcribe_ex(ctx.ctx, pcm.data(), 16000);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->text, "hello world.");
    EXPECT_EQ(ids_of(r), (std::vector<int32_t>{ct::kQwenHello, ct::kQwenWorld, ct::kQwenStop}));
    // The token keeps its leading space, while the whole text above has lost it.
    EXPECT_STREQ(r->tokens[0].text, " hello");
    // The planned head puts the successor far ahead of the other tokens, so its probability must
    // be close to one.
    for (int32_t i = 0; i < r->n_tokens; ++i) EXPECT_GT(r->tokens[i].p, 0.9f);
    canary_qwen_result_free(r);
    // A window of fewer than six encoder frames gives an empty result; with
    // the guard off it is decoded.
    r = canary_qwen_transcribe_ex(ctx.ctx, pcm.data(), 4000);
    // 4000 samples make 25 mel frames, halved to 13, 7 and 4 encoder frames, which is below six.
    // That is no error: the result exists, is empty and still has to be freed.
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->text, "");
    EXPECT_EQ(r->n_tokens, 0);
    canary_qwen_result_free(r);
    // Set while the context stays open, so the limit is looked up per call and not at load.
    ScopedEnv off("ORVIKASR_CANARY_QWEN_MIN_ENC_FRAMES", "0");
    r = canary_qwen_transcribe_ex(ctx.ctx, pcm.data(), 4000);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->text, "hello world.");
    canary_qwen_result_free(r);
    // At 160 samples a mel frame, 159 fall one short of a frame. Unlike the short window above,
    // this gives null.
    EXPECT_EQ(canary_qwen_transcribe_ex(ctx.ctx, pcm.data(), 159), nullptr);
  }
}

// A prompt pass whose graph the address space cannot hold ends with the
// family's own line and no result. At a feed-forward width of 65536 the
// prompt's fifty-odd rows need some 13 MB a tensor, the encoder's few frames
// far less; a first call too short for the prompt makes the scheduler, then
// the cap holds the encoder's pass but not the prompt's.
TEST(CanaryQwenDecode, APromptPassThatCannotBeAllocatedSaysSo) {
  if (orvikasr_testkit::kAddressCapUnavailable) GTEST_SKIP() << "no address cap under the address sanitizer";
  TempDir dir;
  constexpr int64_t kD = 32, kF = 65536;
  GgufModel m = ct::qwen_model(Options{}, kChain);
  // The key and the three tensors change together; a width that disagreed with the shapes would
  // test the loader instead.
  m.set_u32("canary_qwen.llm_ff_dim", static_cast<uint32_t>(kF));
  for (const char* t : {"blk.0.ffn_gate.weight", "blk.0.ffn_up.weight", "blk.0.ffn_down.weight"}) m.drop_tensor(t);
  m.add_tensor("blk.0.ffn_gate.weight", {kD, kF}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("blk.0.ffn_up.weight", {kD, kF}, GGML_TYPE_F32, 0.3f);
  m.add_tensor("blk.0.ffn_down.weight", {kF, kD}, GGML_TYPE_F32, 1e-4f);
  ASSERT_TRUE(m.write(dir / "wide.gguf"));
  const std::vector<float> pcm = ct::noise(8000);
  // The cap stays with the process that sets it, so the work runs in a child. Its exit code names
  // the step that went wrong: 11 load, 12 first call, 14 front end, 13 cap, 1 a result where none
  // was expected.
  const orvikasr_testkit::ChildEnd end = orvikasr_testkit::run_in_child(dir / "child.err", [&] {
    canary_qwen_context_params p = canary_qwen_context_default_params();
    p.use_gpu = false;
    p.n_threads = 1;
    QCtx ctx(canary_qwen_init_from_file((dir / "wide.gguf").string().c_str(), p));
    if (!ctx) return 11;
    // 3200 samples give 20 mel frames and then 10, 5 and 3 encoder frames, fewer than six, so the
    // encoder runs but no prompt does.
    canary_qwen_result* first = canary_qwen_transcribe_ex(ctx.ctx, pcm.data(), 3200);
    if (first == nullptr || first->n_tokens != 0) return 12;
    canary_qwen_result_free(first);
    // The front end over the capped call's length too, so that its products
    // have taken the work memory they keep (OpenBLAS's buffer, which it
    // would wait for in a loop when it cannot be mapped): what the capped
    // call then lacks is its longer prompt pass.
    int32_t t_mel = 0;
    if (orvikasr::canary_qwen_compute_mel(ctx.ctx, pcm.data(), 8000, t_mel).empty()) return 14;
    // 8 MiB is less than one feed-forward tensor of the prompt: 50 rows * 65536 * 4 bytes are
    // about 13 MB. The 8000 samples below give 7 encoder frames, enough to reach the prompt pass.
    if (!orvikasr_testkit::cap_address_space(8u << 20)) return 13;
    return canary_qwen_transcribe_ex(ctx.ctx, pcm.data(), 8000) == nullptr ? 0 : 1;
  });
  // A crash is reported with its signal here, before the exit code is looked at.
  ASSERT_TRUE(end.exited) << "signal " << end.signal << "\n" << end.err;
  ASSERT_EQ(end.code, 0) << end.err;
  EXPECT_NE(end.err.find("canary_qwen: LLM alloc failed\n"), std::string::npos) << end.err;
  // The failure has to be caught at allocation, without this other message appearing as well.
  EXPECT_EQ(end.err.find("llm_kv graph"), std::string::npos) << end.err;
}

TEST(CanaryQwenDecode, TokenLimitAndLongTokenTexts) {
  TempDir dir;
  const std::vector<float> pcm = ct::noise(16000);
  {
    // No stop token: max_new_tokens 3 gives exactly 3; a long token's text
    // is cut at a character boundary.
    QCtx ctx(ct::open_qwen(
        ct::qwen_model(Options{}, {ct::kQwenLong, ct::kQwenHello, ct::kQwenWorld, ct::kQwenStop, ct::kQwenColon}),
        dir / "b.gguf"));
    ASSERT_TRUE(ctx);
    // The chain has five tokens and no stop among them, so the limit is what ends the decoding.
    canary_qwen_set_max_new_tokens(ctx.ctx, 3);
    canary_qwen_result* r = canary_qwen_transcribe_ex(ctx.ctx, pcm.data(), 16000);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->n_tokens, 3);
    std::string cut;
    // 31 characters of two bytes make 62 bytes. The token has 40, so the full text below adds the
    // other nine before " hello world".
    for (int i = 0; i < 31; ++i) cut += "\xC3\xA9";
    EXPECT_EQ(std::string(r->tokens[0].text), cut);
    // The full text keeps every byte.
    EXPECT_EQ(std::string(r->text),
              cut + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 hello world");
    canary_qwen_result_free(r);
  }
}

TEST(CanaryQwenDecode, EchoedInstructionIsRemoved) {
  TempDir dir;
  const std::vector<float> pcm = ct::noise(16000);
  {
    // An echoed instruction word is removed, unless the switch is present.
    QCtx ctx(ct::open_qwen(
        ct::qwen_model(Options{}, {ct::kQwenTranscription, ct::kQwenColon, ct::kQwenHello, ct::kQwenImEnd}),
        dir / "c.gguf"));
    ASSERT_TRUE(ctx);
    canary_qwen_result* r = canary_qwen_transcribe_ex(ctx.ctx, pcm.data(), 16000);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->text, "hello");
    // The two tokens of the echo, "Transcription" and ":", leave the token list as well as the
    // text.
    EXPECT_EQ(r->n_tokens, 1);
    canary_qwen_result_free(r);
    // The value is "0" and the echo is kept all the same: what counts is that the variable is set,
    // not what it holds.
    ScopedEnv keep("ORVIKASR_CANARY_QWEN_NO_ECHO_STRIP", "0");
    r = canary_qwen_transcribe_ex(ctx.ctx, pcm.data(), 16000);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->text, "Transcription: hello");
    canary_qwen_result_free(r);
  }
}

TEST(CanaryQwenDecode, EchoTable) {
  struct Case {
    const char* text;
    bool echo;
  };
  // Case and surrounding white space do not matter, and a colon may follow the word directly. A
  // space before the colon, further words, a different word or no word at all make it ordinary
  // text.
  for (const Case& c : std::vector<Case>{{"Transcription:", true},
                                         {"  transcript\n", true},
                                         {"PASS", true},
                                         {"transcript :", false},
                                         {"Transcription: hello", false},
                                         {"transcribe", false},
                                         {"::", false},
                                         {"", false}}) {
    EXPECT_EQ(orvikasr::canary_qwen_is_instruction_echo(c.text), c.echo) << "'" << c.text << "'";
  }
}

// The chain model writes its text whatever the audio, so it cannot show that audio reaches the
// language model. Here one attention path is planted by hand so that speech, but not silence,
// changes the first word.
TEST(CanaryQwenDecode, PlantedProbeMakesSpeechAndSilenceDecodeDifferently) {
  TempDir dir;
  const std::vector<float> speech = orvikasr_testkit::espeak_pcm("hello world", dir.path());
  ASSERT_GT(speech.size(), 8000u) << "espeak-ng or sox failed";
  // Equal lengths give equal frame counts and prompts, so the content of the audio is the one
  // difference.
  const std::vector<float> silence(speech.size(), 0.0f);
  GgufModel m = ct::qwen_model(Options{}, kChain);
  const int32_t D = 32;
  std::vector<float> sp_rows, si_rows;
  int32_t T = 0, n_prompt = 0;
  {
    QCtx plain(ct::open_qwen(m, dir / "a.gguf"));
    ASSERT_TRUE(plain);
    // Baseline: before the planting both inputs give the same text, so a later difference comes
    // from the planted weights.
    for (const std::vector<float>* pcm : {&speech, &silence}) {
      canary_qwen_result* r = canary_qwen_transcribe_ex(plain.ctx, pcm->data(), static_cast<int32_t>(pcm->size()));
      ASSERT_NE(r, nullptr);
      EXPECT_STREQ(r->text, "hello world.");
      canary_qwen_result_free(r);
    }
    for (auto [pcm, rows] : {std::pair{&speech, &sp_rows}, std::pair{&silence, &si_rows}}) {
      *rows = encode(plain.ctx, *pcm, T);
      ASSERT_FALSE(rows->empty());
    }
    // The probe has to know the prompt's length because uniform attention spreads its weight over
    // all those positions and so dilutes the audio rows.
    n_prompt = static_cast<int32_t>(orvikasr::canary_qwen_prompt_ids(plain.ctx, T).size());
  }
  // Repeats the sequence and the plan arguments of qwen_model. The free units hold just if this
  // plan equals the one inside the model.
  std::vector<int32_t> seq = {'\n'};
  seq.insert(seq.end(), kChain.begin(), kChain.end());
  const auto chain = orvikasr_testkit::SuccessorChain::plan(151677, seq, 0);
  // Looks for a direction that separates speech rows from silence rows, and for a unit the
  // successor chain leaves free to carry the signal.
  const orvikasr_testkit::AudioProbe probe =
      orvikasr_testkit::plan_audio_probe(sp_rows, si_rows, T, D, chain.free_units(D), n_prompt);
  ASSERT_TRUE(probe.ok) << "speech and silence rows do not differ in the free units";
  // Layer 0: no query (uniform attention), value unit 0 of the one key/value
  // head reads the probe direction, and the output projection writes it
  // into the probe's unit, which the head adds to the logit of "world".
  m.add_tensor("blk.0.attn_q.weight", {D, 2 * 16}, GGML_TYPE_F32,
               std::vector<float>(static_cast<size_t>(D) * 32, 0.0f));
  std::vector<float> v(static_cast<size_t>(D) * 16, 0.0f);
  // Fills the first row, value unit 0; the other 15 units stay zero.
  std::copy(probe.direction.begin(), probe.direction.end(), v.begin());
  m.add_tensor("blk.0.attn_v.weight", {D, 16}, GGML_TYPE_F32, v);
  std::vector<float> out(static_cast<size_t>(32) * D, 0.0f);
  // Rows are 32 long, two heads of 16 each. Index 0 of the row takes value unit 0 from the first
  // head; the second head's copy at index 16 stays at zero, so the signal counts once.
  out[static_cast<size_t>(probe.unit) * 32] = 1.0f;
  m.add_tensor("blk.0.attn_output.weight", {32, D}, GGML_TYPE_F32, out);
  // Read back and added to, since replacing the head would erase the chain's own entries.
  std::vector<float> head = m.values("output.weight");
  head[static_cast<size_t>(ct::kQwenWorld) * D + static_cast<size_t>(probe.unit)] += probe.gain;
  m.add_tensor("output.weight", {D, 151677}, GGML_TYPE_F16, head);
  QCtx probed(ct::open_qwen(m, dir / "b.gguf"));
  ASSERT_TRUE(probed);
  canary_qwen_result* a = canary_qwen_transcribe_ex(probed.ctx, speech.data(), static_cast<int32_t>(speech.size()));
  canary_qwen_result* b = canary_qwen_transcribe_ex(probed.ctx, silence.data(), static_cast<int32_t>(silence.size()));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->text, "hello world.") << "silence adds nothing along the probe";
  // rfind from position 0 tests how the text begins. The rest is left open, because the planted
  // path goes on acting at later steps.
  EXPECT_EQ(std::string(a->text).rfind("world", 0), 0u) << a->text;
  canary_qwen_result_free(a);
  canary_qwen_result_free(b);
}

TEST(CanaryQwenSession, TranscribesUnderItsName) {
  TempDir dir;
  ASSERT_TRUE(ct::qwen_model(Options{}, kChain).write(dir / "q.gguf"));
  // Opens by explicit name, so this covers the route through the general session interface instead
  // of the family's own functions.
  orvikasr_session* s = orvikasr_session_open_explicit((dir / "q.gguf").string().c_str(), "canary-qwen", 2);
  ASSERT_NE(s, nullptr);
  const std::vector<float> pcm = ct::noise(16000);
  orvikasr_session_result* r = orvikasr_session_transcribe(s, pcm.data(), static_cast<int32_t>(pcm.size()));
  ASSERT_NE(r, nullptr);
  std::string text;
  // Segments are joined before the search, so the check does not depend on how the session divides
  // the text.
  for (int32_t i = 0; i < orvikasr_session_result_n_segments(r); ++i)
    text += orvikasr_session_result_segment_text(r, i);
  EXPECT_NE(text.find("hello world."), std::string::npos) << text;
  orvikasr_session_result_free(r);
  orvikasr_session_close(s);
}

}  // namespace
}  // namespace canary_qwen_suite
