// Cohere on small GGUF files written here: the loader's refusals and the
// kit's sweep, the setters, language resolution and the prompt, the frame
// counts, the encoder (batch norm folded at load) and a decoder pass against
// numpy, prefill against single steps, greedy and beam decoding of a
// scripted chain, pieces with byte runs and speaker marks, token times, the
// silence gate, long audio in slices and the session route with a planted
// audio probe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "cohere_model.hpp"
#include "engine/kit/capped_child.hpp"
#include "engine/kit/gguf_model.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "engine/kit/speech.hpp"
#include "engine/kit/trace_lines.hpp"
#include "families/cohere/cohere_impl.h"
#include "orvikasr.h"
#include "engine/kit/thread_table.hpp"
#include "testkit/testkit.hpp"

namespace {
namespace cohere_case {

using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

using cohere_test::kMark;
using cohere_test::Id;
using enum cohere_test::Id;
using cohere_test::vocab;
using cohere_test::Opt;
using cohere_test::uniform;
using cohere_test::zeros;
using cohere_test::ones;
using cohere_test::model;
using cohere_test::scripted;

// CPU and two threads unless a test says otherwise. The thread count matters beyond speed: the
// load switch test expects 2 back when the environment holds an unusable number.
cohere_context_params quiet(int32_t verbosity = 0, int32_t threads = 2) {
  cohere_context_params p = cohere_context_default_params();
  p.use_gpu = false;
  p.n_threads = threads;
  p.verbosity = verbosity;
  return p;
}

// Owns one context and frees it at the end of the scope, also when an ASSERT leaves the test
// early. Copying is deleted because two owners would free the same context twice. A null context
// is fine, since cohere_free accepts null. Tests declare the TempDir first, so the context is gone
// before the directory object is destroyed.
struct Ctx {
  cohere_context* c = nullptr;
  Ctx() = default;
  explicit Ctx(cohere_context* x) : c(x) {}
  ~Ctx() { cohere_free(c); }
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
};

// Null means either that the file could not be written or that the loader refused it; tests of a
// refusal therefore also look for the loader's message. The file name is fixed, so a second model
// in the same directory replaces the first.
cohere_context* open(const GgufModel& m, const TempDir& dir, int32_t verbosity = 0, int32_t threads = 2) {
  if (!m.write(dir / "m.gguf")) return nullptr;
  return cohere_init_from_file((dir / "m.gguf").c_str(), quiet(verbosity, threads));
}

// Speech-like noise.
std::vector<float> noise(size_t n, uint32_t seed = 3, float amp = 0.3f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> v(n);
  float prev = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    // A one-pole low-pass filter over white noise: 0.7 of the last value plus 0.3 of a new draw,
    // which makes neighbouring samples resemble each other.
    prev = 0.7f * prev + 0.3f * nd(rng);
    // The sine advances 0.05 radians a sample, about 127 Hz at 16 kHz. With the default amplitude
    // the signal stays far above the level the silence gate reacts to.
    v[i] = amp * (prev + 0.5f * std::sin(static_cast<float>(i) * 0.05f));
  }
  return v;
}

// A copy of one transcription that outlives the library's result. `ok` separates a failed call
// from a successful one with empty text, which silence and an immediate end token both give.
struct Out {
  bool ok = false;
  std::string text;
  std::vector<cohere_token_data> tokens;
};

// The offset is in centiseconds and is added to the token times. A null result gives the default
// Out with `ok` false. Text and tokens are copied before the result is freed; a token's text is an
// array inside the struct, so the copied tokens keep theirs.
Out run(cohere_context* c, const std::vector<float>& pcm, const char* lang = "en", int64_t off = 0) {
  Out o;
  cohere_result* r = cohere_transcribe_ex(c, pcm.data(), static_cast<int32_t>(pcm.size()), lang, off);
  if (r == nullptr) return o;
  o.ok = true;
  o.text = r->text;
  o.tokens.assign(r->tokens, r->tokens + r->n_tokens);
  cohere_result_free(r);
  return o;
}

// --- loading -------------------------------------------------------------------

TEST(CohereLoad, RefusesFilesNoGraphCanRun) {
  // `edit` breaks one thing in a good model, and `says` is text the loader must print on stderr.
  // Checking the text matters because a null context alone would not show that the model was
  // refused for the intended cause.
  struct Case {
    const char* name;
    std::function<void(GgufModel&)> edit;
    const char* says;
  };
  const std::string k = "cohere_transcribe.";
  std::vector<Case> cases;
  // The structural keys are dropped one at a time, and the message has to contain the short name
  // of the missing key. The clip length and the language list are not part of this sweep.
  for (const char* key : {"vocab_size", "encoder.n_layers", "encoder.d_model", "encoder.n_heads", "encoder.head_dim",
                          "encoder.ffn_dim", "encoder.conv_kernel", "decoder.n_layers", "decoder.d_model",
                          "decoder.n_heads", "decoder.head_dim", "decoder.ffn_dim", "decoder.max_ctx", "audio.n_mels",
                          "audio.n_fft", "audio.hop_length", "audio.win_length"}) {
    // The lambda keeps its own copy of the full name because it runs after this loop has ended.
    // The short `key` can be stored as a pointer, since it is a string literal.
    const std::string full = k + key;
    cases.push_back({key, [full](GgufModel& m) { m.drop_key(full); }, key});
  }
  cases.push_back({"a structural key of 0", [k](GgufModel& m) { m.set_u32(k + "decoder.n_heads", 0); }, "decoder.n_heads"});
  // 14 positions would hold the ten-token prompt, yet the loader must still refuse: it asks for
  // room beyond the prompt itself.
  cases.push_back({"a context too short for the prompt", [k](GgufModel& m) { m.set_u32(k + "decoder.max_ctx", 14); },
                   "decoder.max_ctx"});
  cases.push_back({"n_fft not a power of two", [k](GgufModel& m) { m.set_u32(k + "audio.n_fft", 500); }, "n_fft"});
  // Three heads of width 8 make 24, while the model is 16 wide, and 16 does not divide by 3
  // either. The message names the width, not the head count.
  cases.push_back({"heads that do not divide the width", [k](GgufModel& m) { m.set_u32(k + "encoder.n_heads", 3); },
                   "encoder.d_model"});
  cases.push_back({"a layer tensor missing", [](GgufModel& m) { m.drop_tensor("enc.blk.0.conv.bn.var"); }, "conv.bn.var"});
  cases.push_back({"a decoder tensor missing", [](GgufModel& m) { m.drop_tensor("dec.blk.0.cross_v.weight"); },
                   "dec.blk.0.cross_v.weight"});
  cases.push_back({"the projection missing", [](GgufModel& m) { m.drop_tensor("enc.proj.weight"); }, "enc.proj.weight"});
  cases.push_back({"a stem of 128 channels",
                   [](GgufModel& m) { m.reshape_tensor("enc.pre.conv.0.weight", {3, 3, 1, 128}); }, "enc.pre.conv.0"});
  // Shapes that miss by one row: 95 positions for a context of 96, and below it 63 head rows for
  // 64 tokens. Both must stop the load rather than be read past their end later.
  cases.push_back({"a position table shorter than the context",
                   [](GgufModel& m) { m.reshape_tensor("dec.pos.weight", {80, 95}); }, "dec.pos.weight"});
  cases.push_back({"a head narrower than the vocabulary", [](GgufModel& m) { m.reshape_tensor("dec.head.weight", {80, 63}); },
                   "dec.head"});
  // 256 bins where n_fft = 512 needs 257.
  cases.push_back({"a filterbank of the wrong size", [](GgufModel& m) { m.reshape_tensor("fe.mel_fb", {256, 16}); },
                   "fe.mel_fb"});
  cases.push_back({"a depthwise kernel of another length",
                   [](GgufModel& m) { m.reshape_tensor("enc.blk.0.conv.dw.weight", {5, 16}); }, "conv.dw.weight"});
  // Each case starts from a new model in a new directory, so one edit cannot hide behind another.
  // Stderr is captured before the open because the refusal is printed while loading.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    GgufModel m = model(Opt{});
    c.edit(m);
    testing::internal::CaptureStderr();
    Ctx x(open(m, dir));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(x.c, nullptr);
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
  // Null at the edges of the API: opening a null path gives null, and both free functions accept
  // null. The helpers in this suite rely on that.
  EXPECT_EQ(cohere_init_from_file(nullptr, quiet()), nullptr);
  cohere_free(nullptr);
  cohere_result_free(nullptr);
}

TEST(CohereLoad, SemanticEditsAreRefusedOrRunWithoutAbort) {
  const GgufModel base = scripted(Opt{}, {kHello});
  // The norm and bias tensors are picked by parts of their names; "_ln" is needed besides "norm"
  // because the decoder's norms are called attn_ln, emb_ln and so on.
  const auto norms = orvikasr_testkit::tensors_matching(base, {"norm", "bias", "_ln"});
  const auto table = orvikasr_testkit::join({orvikasr_testkit::retyped(base, norms, {GGML_TYPE_F16, GGML_TYPE_Q8_0}),
                                             orvikasr_testkit::bad_layer_count("cohere_transcribe.encoder.n_layers"),
                                             orvikasr_testkit::bad_layer_count("cohere_transcribe.decoder.n_layers"),
                                             orvikasr_testkit::kit_edits(base)});
  const std::vector<float> pcm = noise(8000);
  // An edit that carries `names` has to be refused with that text on stderr. One without it may
  // load or not; if it loads, a short transcription runs as well, because a bad type or shape
  // could pass the loader and still abort in the graph. The transcription may fail, as its result
  // is not checked and freeing null is allowed.
  for (const auto& e : table) {
    SCOPED_TRACE(e.name);
    TempDir dir;
    GgufModel m = base;
    e.apply(m);
    testing::internal::CaptureStderr();
    Ctx x(open(m, dir));
    if (x.c != nullptr) cohere_result_free(cohere_transcribe_ex(x.c, pcm.data(), static_cast<int32_t>(pcm.size()), "en", 0));
    const std::string err = testing::internal::GetCapturedStderr();
    if (!e.names.empty()) {
      EXPECT_EQ(x.c, nullptr);
      EXPECT_NE(err.find(e.names), std::string::npos) << err;
    }
  }
}

TEST(CohereLoad, OpensWithItsSummaryAndFoldsTheBatchNorm) {
  // Verbosity 0 opens silently: none of the summary lines, the fold's
  // included; from 1 on each of them.
  const char* const summary[] = {"cohere: BN folded into conv_dw weights for 1 layers\n", "cohere: backend: CPU (CPU-only)\n",
                                 "cohere: kv cache     = ", "cohere: model weights = ", "cohere: compute_meta  = "};
  // The file is opened at three verbosities with both kernel types, since the batch norm is folded
  // into a depthwise kernel that may be F32 or F16.
  for (int32_t verbosity : {0, 1, 2}) {
    for (ggml_type dw : {GGML_TYPE_F32, GGML_TYPE_F16}) {
      SCOPED_TRACE(std::string(ggml_type_name(dw)) + " at " + std::to_string(verbosity));
      TempDir dir;
      Opt o;
      o.dw_type = dw;
      testing::internal::CaptureStderr();
      Ctx x(open(model(o), dir, verbosity));
      const std::string err = testing::internal::GetCapturedStderr();
      ASSERT_NE(x.c, nullptr) << err;
      for (const char* line : summary) {
        // Comparing two booleans checks both directions at once: the line must be there from
        // verbosity 1 on and must be missing at 0.
        EXPECT_EQ(err.find(line) != std::string::npos, verbosity >= 1) << line << "\n" << err;
      }
      // The file holds "en" and "FR"; the loaded list is in lower case.
      EXPECT_EQ(x.c->supported_languages, (std::vector<std::string>{"en", "fr"}));
      EXPECT_EQ(x.c->max_clip_s, 35u);
    }
  }
}

TEST(CohereLoad, SwitchesAtLoad) {
  TempDir dir;
  Opt o;  // heads of 32, whole blocks of a quantised cache
  o.D = 64;
  o.dheads = 2;
  o.dhead_dim = 32;
  ASSERT_TRUE(model(o).write(dir / "m.gguf"));
  struct Case {
    const char* langs;
    std::vector<std::string> want;
    bool note;
  };
  // ",," contains no code, so the file's own list stays and no note is printed. "EN-gb, fr" loses
  // its region, its capitals and the space. "de_AT" shows that an underscore also ends the code,
  // and that the override may name a language the file's list does not have.
  const Case cases[] = {
      {nullptr, {"en", "fr"}, false},
      {",,", {"en", "fr"}, false},
      {"EN-gb, fr", {"en", "fr"}, true},
      {"de_AT", {"de"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.langs != nullptr ? c.langs : "unset");
    // A null value stands for the variable being unset, so the first case also holds when the
    // shell running the tests has set it.
    ScopedEnv env("ORVIKASR_COHERE_LANGS", c.langs);
    testing::internal::CaptureStderr();
    Ctx x(cohere_init_from_file((dir / "m.gguf").c_str(), quiet()));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(x.c, nullptr);
    EXPECT_EQ(x.c->supported_languages, c.want);
    EXPECT_EQ(err.find("supported languages overridden") != std::string::npos, c.note) << err;
  }
  // "0" and "many" are not usable counts, so the 2 from the parameters stays; "3" replaces it.
  for (const char* threads : {"0", "many", "3"}) {
    SCOPED_TRACE(threads);
    ScopedEnv env("ORVIKASR_COHERE_THREADS", threads);
    Ctx x(cohere_init_from_file((dir / "m.gguf").c_str(), quiet()));
    ASSERT_NE(x.c, nullptr);
    EXPECT_EQ(x.c->n_threads, std::strcmp(threads, "3") == 0 ? 3 : 2);
  }
  {
    ScopedEnv legacy("COHERE_THREADS", "3");  // the old name still works, with a warning
    // Keeps the warning about the old name out of the test output; the value must take effect all
    // the same.
    ScopedEnv quiet_env("ORVIKASR_SUPPRESS_ENV_DEPRECATION", "1");
    Ctx x(cohere_init_from_file((dir / "m.gguf").c_str(), quiet()));
    ASSERT_NE(x.c, nullptr);
    EXPECT_EQ(x.c->n_threads, 3);
  }
  {
    // An unknown device is no reason to refuse the model: the load goes on with a fallback and
    // says so on stderr.
    ScopedEnv device("ORVIKASR_COHERE_DEVICE", "NoSuchDevice");
    testing::internal::CaptureStderr();
    Ctx x(cohere_init_from_file((dir / "m.gguf").c_str(), quiet()));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(x.c, nullptr);
    EXPECT_NE(err.find("cohere: WARNING: COHERE_DEVICE='NoSuchDevice' not available, falling back"), std::string::npos)
        << err;
  }
  {
    // Keys and values of the self-attention cache take their types from separate variables. Q8_0
    // packs 32 values to a block, which is why this model has heads of 32: the default width of 16
    // would not fill one.
    ScopedEnv k("ORVIKASR_KV_QUANT", "q8_0");
    ScopedEnv v("ORVIKASR_KV_QUANT_V", "f16");
    Ctx x(cohere_init_from_file((dir / "m.gguf").c_str(), quiet()));
    ASSERT_NE(x.c, nullptr);
    EXPECT_EQ(x.c->self_cache.k->type, GGML_TYPE_Q8_0);
    EXPECT_EQ(x.c->self_cache.v->type, GGML_TYPE_F16);
  }
}

TEST(CohereLoad, Setters) {
  TempDir dir;
  Ctx x(open(model(Opt{}), dir));
  ASSERT_NE(x.c, nullptr);
  // Pairs of input and stored value. A beam below 1 becomes 1, which is greedy decoding, so later
  // code can count on at least one hypothesis.
  const std::pair<int32_t, int32_t> beams[] = {{0, 1}, {1, 1}, {-4, 1}, {2, 2}, {5, 5}};
  for (const auto& [in, want] : beams) {
    cohere_set_beam_size(x.c, in);
    EXPECT_EQ(x.c->beam_size, want) << in;
  }
  // Negative limits become 0, and 0 stands for no limit from the caller: the budget table below
  // turns it into whatever the context leaves.
  const std::pair<int32_t, int32_t> maxes[] = {{-3, 0}, {0, 0}, {50, 50}};
  for (const auto& [in, want] : maxes) {
    cohere_set_max_new_tokens(x.c, in);
    EXPECT_EQ(x.c->max_new_tokens, want) << in;
  }
  // NaN needs a case of its own because it compares false with everything; a plain "less than
  // zero" check would let it through into the logits.
  const std::pair<float, float> pens[] = {{-0.5f, 0.0f}, {std::nanf(""), 0.0f}, {0.5f, 0.5f}};
  for (const auto& [in, want] : pens) {
    cohere_set_frequency_penalty(x.c, in);
    EXPECT_EQ(x.c->frequency_penalty, want) << in;
  }
  // With no context there is nothing to set; the calls just have to return.
  cohere_set_beam_size(nullptr, 3);
  cohere_set_max_new_tokens(nullptr, 3);
  cohere_set_frequency_penalty(nullptr, 1.0f);
}

// --- language, prompt and budget ---------------------------------------------

TEST(CohereLanguage, ResolutionTable) {
  const std::vector<std::string> en_fr = {"en", "fr"}, de_fr = {"de", "fr"}, none;
  // The two lengths sit on either side of the limit: 27 characters are taken as they are when the
  // model lists no languages, and 28 are refused with or without a list.
  const std::string long_code(28, 'x');
  const std::string longest(27, 'y');
  struct Case {
    const std::vector<std::string>* list;
    const char* requested;
    std::string language;
    std::string note_start;  // empty: no note
  };
  // Matching ignores case, surrounding space and the region, so " Fr_CA" finds "fr". With no
  // request, or "auto", the choice is English for {en, fr} but "de" for {de, fr}, with a note. An
  // unlisted "ja" becomes "en". With an empty list a short code passes unchecked and a missing one
  // stays empty, both without a note.
  const Case cases[] = {
      {&en_fr, "EN-gb", "en", ""},
      {&en_fr, "fr", "fr", ""},
      {&en_fr, " Fr_CA", "fr", ""},
      {&en_fr, "auto", "en", "no language was resolved; this model does not detect one. Using 'en'. Supported: en, fr"},
      {&en_fr, "", "en", "no language was resolved"},
      {&en_fr, nullptr, "en", "no language was resolved"},
      {&de_fr, "auto", "de", "no language was resolved; this model does not detect one. Using 'de'. Supported: de, fr"},
      {&en_fr, "ja", "en", "language 'ja' is not supported by this model — using 'en' instead. Supported: en, fr"},
      {&none, "xx", "xx", ""},
      {&none, nullptr, "", ""},
      {&none, long_code.c_str(), "en", "language '" + long_code + "' is not supported"},
      {&en_fr, long_code.c_str(), "en", "language '" + long_code + "' is not supported"},
      {&none, longest.c_str(), longest, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested != nullptr ? c.requested : "null");
    const orvikasr::cohere_language r = orvikasr::cohere_resolve_language(*c.list, c.requested);
    EXPECT_EQ(r.language, c.language);
    if (c.note_start.empty()) {
      EXPECT_EQ(r.note, "");
    } else {
      // rfind from position 0 is a prefix test, so a case can give just the start of its note.
      EXPECT_EQ(r.note.rfind(c.note_start, 0), 0u) << r.note;
    }
  }
}

TEST(CohereLanguage, PromptAndFallbackToken) {
  TempDir dir;
  Opt o;
  // Without a language list in the file, "xx" is not turned away by the resolver and reaches the
  // lookup of its token, the step this test is about.
  o.languages = false;
  GgufModel m = scripted(o, {kHello});
  Ctx x(open(m, dir));
  ASSERT_NE(x.c, nullptr);
  // The language token appears twice in a row. 8, 10 and 11 are <|pnc|>, <|noitn|> and
  // <|notimestamp|>, and the last id is the one the scripted chain starts from.
  EXPECT_EQ(orvikasr::cohere_prompt(x.c, kFr), (std::vector<int32_t>{kSpace, 2, 3, 4, kFr, kFr, 8, 10, 11, kNoDiarize}));
  // The prompt is built from the parameters at the time of the call: no punctuation turns 8 into
  // 9, and diarize turns 12 into 13.
  x.c->params.no_punctuation = true;
  x.c->params.diarize = true;
  EXPECT_EQ(orvikasr::cohere_prompt(x.c, kEn), (std::vector<int32_t>{kSpace, 2, 3, 4, kEn, kEn, 9, 10, 11, 13}));
  // Both have to be switched back before the runs below. With diarize on, the prompt would end in
  // 13, which has no successor in the scripted head, and "hello" would not come out.
  x.c->params.no_punctuation = false;
  x.c->params.diarize = false;
  // A language the vocabulary has no token for falls back to English.
  const std::vector<float> pcm = noise(8000);
  testing::internal::CaptureStderr();
  const Out r = run(x.c, pcm, "xx");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.text, "hello");
  EXPECT_NE(err.find("cohere: no '<|xx|>' token in this model's vocab — falling back to '<|en|>'"), std::string::npos)
      << err;
  // An over-long code never reaches the token text: the fallback note instead.
  testing::internal::CaptureStderr();
  // 60 characters are over the resolver's limit, so English is chosen there and the token lookup
  // never sees the long code. The temporary string lives until the call returns.
  const Out l = run(x.c, pcm, std::string(60, 'q').c_str());
  const std::string err2 = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(l.ok);
  EXPECT_EQ(l.text, "hello");
  EXPECT_NE(err2.find("is not supported by this model — using 'en'"), std::string::npos) << err2;
}

TEST(CohereLanguage, PromptWithoutStartOfContextAndNoLanguageTokens) {
  TempDir dir;
  GgufModel m = scripted(Opt{}, {kHello});
  std::vector<std::string> v = vocab();
  // Renaming the entry removes the start-of-context token while the other ids stay where they are.
  // The prompt then leaves it out, giving nine tokens instead of ten.
  v[2] = "<|unused2|>";
  m.set_str_array("tokenizer.ggml.tokens", v);
  Ctx x(open(m, dir));
  ASSERT_NE(x.c, nullptr);
  EXPECT_EQ(orvikasr::cohere_prompt(x.c, kEn).size(), 9u);
  // open() uses a fixed file name and x still has the first model open, so the second goes to
  // another directory.
  TempDir dir2;
  // With the English token gone too there is no fallback left, and the transcription must fail
  // with a message instead of prompting with a wrong id.
  for (int id : {kEn, kFr, kDe}) v[static_cast<size_t>(id)] = "<|nolang" + std::to_string(id) + "|>";
  m.set_str_array("tokenizer.ggml.tokens", v);
  Ctx y(open(m, dir2));
  ASSERT_NE(y.c, nullptr);
  const std::vector<float> pcm = noise(8000);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(run(y.c, pcm, "en").ok);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("has no language tokens at all"), std::string::npos);
}

TEST(CohereDecode, BudgetAndGreedyPickTables) {
  // Columns: the caller's limit, context size, prompt length, expected budget. A context of 1024
  // less a prompt of 10 leaves 1014, and four more positions are held back, giving 1010. A limit
  // of 0 means that full amount, 50 is below it and stays, and 5000 is cut to it.
  const int32_t budgets[][4] = {{0, 1024, 10, 1010}, {50, 1024, 10, 50}, {5000, 1024, 10, 1010}, {1010, 1024, 10, 1010}};
  for (const auto& b : budgets) EXPECT_EQ(orvikasr::cohere_budget(b[0], b[1], b[2]), b[3]) << b[0];
  float p = 0.0f;
  // Equal maxima: the lower id.
  EXPECT_EQ(orvikasr::cohere_greedy_pick({1.0f, 3.0f, 3.0f}, {0, 0, 0}, 0.0f, p), 1);
  // The softmax over 1, 3, 3 gives the winner 1 / (1 + 1 + e^-2), about 0.468.
  EXPECT_NEAR(p, 1.0 / (2.0 + std::exp(-2.0)), 1e-6);
  // A token emitted twice loses 2 x 0.5 before the choice; its probability
  // comes from the lowered logits.
  EXPECT_EQ(orvikasr::cohere_greedy_pick({2.0f, 1.5f}, {2, 0}, 0.5f, p), 1);
  // The penalty lowers 2.0 by 2 x 0.5 to 1.0, so 1.5 wins with 1 / (1 + e^-0.5), about 0.622.
  // Without a penalty the next line picks id 0 from the same row.
  EXPECT_NEAR(p, 1.0 / (1.0 + std::exp(-0.5)), 1e-6);
  EXPECT_EQ(orvikasr::cohere_greedy_pick({2.0f, 1.5f}, {2, 0}, 0.0f, p), 0);
  // An empty row gives -1, the same answer as the broken rows below, so a caller has one value to
  // test before it uses the id.
  EXPECT_EQ(orvikasr::cohere_greedy_pick({}, {}, 0.0f, p), -1);
  // A row the model's numbers broke down in has no pick: no id from a NaN,
  // a +infinity or a row where every token is masked.
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(orvikasr::cohere_greedy_pick({std::nanf(""), 1.0f}, {0, 0}, 0.0f, p), -1);
  EXPECT_EQ(orvikasr::cohere_greedy_pick({1.0f, inf}, {0, 0}, 0.0f, p), -1);
  EXPECT_EQ(orvikasr::cohere_greedy_pick({-inf, -inf}, {0, 0}, 0.0f, p), -1);
}

// --- features and encoder -----------------------------------------------------

// The encoder, a prompt as one decoder pass and as single steps, at every
// thread count.
TEST(CohereThreads, TheFamilyGivesTheSameBitsAtEveryThreadCount) {
  std::vector<thread_table::BlockCase> cases;
  // 0.4 s and 3 s of audio, which come to 6 and 38 encoder frames: work split among threads has a
  // short and a long case.
  for (int32_t samples : {6400, 48000}) {
    Opt o;
    o.enc_layers = 2;
    o.dw_type = GGML_TYPE_F16;
    const GgufModel m = model(o);
    // The lambda holds its own copy of the model and sample count because the cases run after the
    // loop is over. The results of the encoder, the prompt pass and the single steps are joined
    // into one vector, so one comparison covers the three.
    cases.push_back({std::to_string(samples) + " samples", [m, samples](const thread_table::RunMode& mode) {
                       thread_table::FamilyRun run(mode);
                       TempDir dir;
                       Ctx x(open(m, dir, 0, mode.threads));
                       std::vector<float> out;
                       if (x.c == nullptr) return out;
                       const std::vector<float> pcm = noise(static_cast<size_t>(samples), 9);
                       int32_t t_mel = 0, t_enc = 0;
                       const std::vector<float> mel = orvikasr::cohere_compute_mel(x.c, pcm.data(), samples, t_mel);
                       out = orvikasr::cohere_run_encoder(x.c, mel.data(), t_mel, t_enc);
                       const std::vector<int32_t> prompt = orvikasr::cohere_prompt(x.c, kEn);
                       const std::vector<float> whole =
                           orvikasr::cohere_run_decoder(x.c, prompt.data(), static_cast<int32_t>(prompt.size()), 0);
                       out.insert(out.end(), whole.begin(), whole.end());
                       // The first three prompt tokens are fed once more at positions 10, 11 and
                       // 12, behind the cached prompt. What they mean does not matter here; they
                       // make the decoder extend its cache one token at a time.
                       for (int32_t i = 0; i < 3; ++i) {
                         const std::vector<float> s = orvikasr::cohere_run_decoder(
                             x.c, &prompt[static_cast<size_t>(i)], 1, static_cast<int32_t>(prompt.size()) + i);
                         out.insert(out.end(), s.begin(), s.end());
                       }
                       return out;
                     }});
  }
  thread_table::expect_same_bits_in_every_mode(cases);
}

TEST(CohereEncoder, FrameCounts) {
  TempDir dir;
  Ctx x(open(model(Opt{}), dir));
  ASSERT_NE(x.c, nullptr);
  struct Case {
    int32_t samples;
    int32_t t_mel;
    int32_t t_enc;
  };
  // A hop of 160 samples gives samples / 160 + 1 mel frames, so 16000 samples make 101. Three
  // halvings that round up then give 51, 26 and 13. One sample still makes one frame at both
  // stages, so the encoder is never handed zero frames here.
  const Case cases[] = {{30 * 16000, 3001, 376}, {16000, 101, 13}, {1, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    const std::vector<float> pcm = noise(static_cast<size_t>(c.samples));
    int32_t t_mel = 0;
    const std::vector<float> mel = orvikasr::cohere_compute_mel(x.c, pcm.data(), c.samples, t_mel);
    EXPECT_EQ(t_mel, c.t_mel);
    ASSERT_EQ(mel.size(), static_cast<size_t>(t_mel) * 16);
    if (c.samples == 1) {
      for (float v : mel) EXPECT_EQ(v, 0.0f);  // one frame: every bin is its own mean
    }
    // Encoding also fills the cross cache. It has one key tensor for the model's single decoder
    // layer, and its second dimension must match the frame count the decoder will attend over.
    ASSERT_TRUE(orvikasr::cohere_encode(x.c, pcm.data(), c.samples));
    EXPECT_EQ(x.c->T_enc, c.t_enc);
    EXPECT_EQ(x.c->cross_cache.n_frames, c.t_enc);
    ASSERT_EQ(x.c->cross_cache.k.size(), 1u);
    EXPECT_EQ(x.c->cross_cache.k[0]->ne[1], c.t_enc);
    EXPECT_EQ(x.c->cross_cache.k[0]->type, GGML_TYPE_F16);
  }
}

// The exit status of a one-line import tells whether the reference script can run; its output is
// thrown away. Tests skip their numpy part when this is false.
bool python_has_numpy() { return std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0; }

// Raw floats in the machine's byte order with no header; the reference script gets the frame count
// on its command line. The stream closes when the function returns, so the file is complete before
// python starts.
void write_f32(const std::filesystem::path& p, const std::vector<float>& v) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

// A file shorter than n floats yields an empty vector, so callers check for empty before comparing
// instead of reading zeros as results.
std::vector<float> read_f32(const std::filesystem::path& p, size_t n) {
  std::ifstream f(p, std::ios::binary);
  std::vector<float> v(n);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * sizeof(float)));
  if (f.gcount() != static_cast<std::streamsize>(n * sizeof(float))) v.clear();
  return v;
}

TEST(CohereNumerics, EncoderMatchesNumpyWithTheBatchNormUnfolded) {
  if (!python_has_numpy()) GTEST_SKIP() << "python3-numpy is not installed";
  struct Case {
    uint32_t layers;
    ggml_type dw;
    int32_t samples;
  };
  // The second case adds a layer and an F16 kernel, so the fold is compared with numpy for both
  // kernel types and for more than one layer. The seed changes with the layer count as well.
  const Case cases[] = {{1, GGML_TYPE_F32, 4800}, {2, GGML_TYPE_F16, 6400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layers);
    TempDir dir;
    Opt o;
    o.enc_layers = c.layers;
    o.dw_type = c.dw;
    o.seed = 17 + c.layers;
    Ctx x(open(model(o), dir));
    ASSERT_NE(x.c, nullptr);
    const std::vector<float> pcm = noise(static_cast<size_t>(c.samples), 9);
    int32_t t_mel = 0;
    const std::vector<float> mel = orvikasr::cohere_compute_mel(x.c, pcm.data(), c.samples, t_mel);
    ASSERT_GT(t_mel, 0);
    int32_t t_enc = 0;
    // `pre` receives the encoder output before the projection, 16 values a frame against 80 after
    // it. Checking it separately tells an error in the layers from one in the projection.
    std::vector<float> pre;
    const std::vector<float> out = orvikasr::cohere_run_encoder(x.c, mel.data(), t_mel, t_enc, &pre);
    ASSERT_EQ(out.size(), static_cast<size_t>(t_enc) * o.D);
    ASSERT_EQ(pre.size(), static_cast<size_t>(t_enc) * o.d);
    write_f32(dir / "mel.f32", mel);
    // The script reads the same GGUF file, where the batch norm tensors are still separate, so the
    // comparison shows that folding them into the kernel did not change the result. The directory
    // macro is a string literal and joins its neighbours at compile time.
    const std::string cmd = "/usr/bin/python3 '" ENC_DEC_TEST_DIR "/reference_cohere.py' encoder '" +
                            (dir / "m.gguf").string() + "' '" + (dir / "mel.f32").string() + "' " +
                            std::to_string(t_mel) + " '" + (dir / "out.f32").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // The script writes the frames before the projection first and the projected ones after them,
    // in one file.
    const std::vector<float> want = read_f32(dir / "out.f32", pre.size() + out.size());
    ASSERT_FALSE(want.empty());
    // The bound is absolute near zero and relative for large values: 0.002 around 0, about 0.2
    // around 100.
    for (size_t i = 0; i < pre.size(); ++i) ASSERT_NEAR(pre[i], want[i], 2e-3f * (1.0f + std::fabs(want[i]))) << i;
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_NEAR(out[i], want[pre.size() + i], 2e-3f * (1.0f + std::fabs(want[pre.size() + i]))) << i;
    }
  }
}

TEST(CohereNumerics, PromptPassMatchesNumpyAndSingleSteps) {
  TempDir dir;
  Opt o;
  o.dec_layers = 2;
  Ctx x(open(model(o), dir));
  ASSERT_NE(x.c, nullptr);
  const std::vector<float> pcm = noise(8000, 4);
  ASSERT_TRUE(orvikasr::cohere_encode(x.c, pcm.data(), static_cast<int32_t>(pcm.size())));
  const std::vector<int32_t> prompt = orvikasr::cohere_prompt(x.c, kEn);
  ASSERT_EQ(prompt.size(), 10u);
  // Ten tokens go in and one row of 64 logits comes back, the one for the last position.
  const std::vector<float> whole = orvikasr::cohere_run_decoder(x.c, prompt.data(), 10, 0);
  ASSERT_EQ(whole.size(), static_cast<size_t>(kVocab));
  std::vector<float> stepped;
  // The same context starts over at position 0, so the steps overwrite the cache entries of the
  // whole pass. `stepped` keeps the last row, the one comparable with `whole`.
  for (int32_t i = 0; i < 10; ++i) stepped = orvikasr::cohere_run_decoder(x.c, &prompt[static_cast<size_t>(i)], 1, i);
  ASSERT_EQ(stepped.size(), whole.size());
  for (size_t i = 0; i < whole.size(); ++i) EXPECT_NEAR(stepped[i], whole[i], 2e-3f * (1.0f + std::fabs(whole[i]))) << i;
  // The skip comes after the comparison with single steps, which therefore also runs on machines
  // without numpy.
  if (!python_has_numpy()) GTEST_SKIP() << "python3-numpy is not installed";
  // The numpy pass reads the same projected encoder frames.
  int32_t t_mel = 0, t_enc = 0;
  // The encoder is run again to get its frames as a vector; cohere_encode above left them just in
  // the cross cache.
  const std::vector<float> mel = orvikasr::cohere_compute_mel(x.c, pcm.data(), static_cast<int32_t>(pcm.size()), t_mel);
  const std::vector<float> enc = orvikasr::cohere_run_encoder(x.c, mel.data(), t_mel, t_enc);
  write_f32(dir / "enc.f32", enc);
  std::string ids;
  // Joins the ids with commas, no comma before the first: 1,2,3,4,5,5,8,10,11,12. This keeps the
  // prompt a single command-line argument.
  for (int32_t id : prompt) ids += (ids.empty() ? "" : ",") + std::to_string(id);
  const std::string cmd = "/usr/bin/python3 '" ENC_DEC_TEST_DIR "/reference_cohere.py' decoder '" +
                          (dir / "m.gguf").string() + "' '" + (dir / "enc.f32").string() + "' " + std::to_string(t_enc) +
                          " " + ids + " '" + (dir / "logits.f32").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::vector<float> want = read_f32(dir / "logits.f32", whole.size());
  ASSERT_FALSE(want.empty());
  // The cross keys and values are kept as F16.
  for (size_t i = 0; i < whole.size(); ++i) EXPECT_NEAR(whole[i], want[i], 2e-2f * (1.0f + std::fabs(want[i]))) << i;

  // The explicit self-attention reads the same F16 cache with F32 queries;
  // the fused kernel rounds the queries to F16 for its products (11 bits,
  // 4.9e-4 relative per term), which moves the logits by about 1e-4 of their
  // scale. So the two agree within 1e-3 of it, and they do differ: the
  // switch reaches the graph.
  ScopedEnv legacy("ORVIKASR_COHERE_LEGACY_SA", "1");
  Ctx y(open(model(o), dir));
  ASSERT_NE(y.c, nullptr);
  ASSERT_TRUE(orvikasr::cohere_encode(y.c, pcm.data(), static_cast<int32_t>(pcm.size())));
  const std::vector<float> explicit_whole = orvikasr::cohere_run_decoder(y.c, prompt.data(), 10, 0);
  ASSERT_EQ(explicit_whole.size(), whole.size());
  std::vector<float> explicit_stepped;
  for (int32_t i = 0; i < 10; ++i) {
    explicit_stepped = orvikasr::cohere_run_decoder(y.c, &prompt[static_cast<size_t>(i)], 1, i);
  }
  // The largest logit sets the scale for the bound, since the rounding error follows the size of
  // the terms that were summed, not the size of the one logit they end in.
  float scale = 0.0f;
  for (float v : whole) scale = std::max(scale, std::fabs(v));
  for (size_t i = 0; i < whole.size(); ++i) {
    EXPECT_NEAR(explicit_whole[i], whole[i], 1e-3f * scale) << i;
    EXPECT_NEAR(explicit_stepped[i], stepped[i], 1e-3f * scale) << i;
  }
  EXPECT_NE(explicit_whole, whole);
}

// --- decoding -------------------------------------------------------------------

// A decoder pass whose graph cannot be allocated fails with the family's own
// line: in a child whose address space is capped a little above what the open
// model has mapped, the prompt pass's causal mask alone (16384 x 16384 F16
// values) does not fit.
TEST(CohereDecode, APassThatCannotBeAllocatedSaysSo) {
  // The address sanitizer reserves a huge address range for itself, so a cap on the address space
  // cannot work there.
  if (orvikasr_testkit::kAddressCapUnavailable) GTEST_SKIP() << "no address cap under the address sanitizer";
  constexpr int32_t kRows = 16384;
  TempDir dir;
  Opt o;
  // The context has to hold the 16384 tokens, or the pass could be turned down for its length
  // before it tries to allocate. The mask at two bytes a value is 16384 x 16384 x 2 bytes, 512
  // MiB.
  o.max_ctx = kRows + 1;
  ASSERT_TRUE(model(o).write(dir / "m.gguf"));
  // Only the child opens the model; it exits with the context still open.
  cohere_context* c = nullptr;
  const std::vector<int32_t> ids(kRows, 0);
  // The first lambda prepares: it opens the model and encodes, which must succeed. The second is
  // the pass under the cap and is true when the decoder returns no logits. An allocation failure
  // has to come back as an empty row, not as a crash.
  const orvikasr_testkit::ChildEnd end = orvikasr_testkit::run_pass_past_the_cap(
      dir / "child.err",
      [&] {
        c = cohere_init_from_file((dir / "m.gguf").c_str(), quiet(0, 1));
        const std::vector<float> pcm = noise(8000, 4);
        return c != nullptr && orvikasr::cohere_encode(c, pcm.data(), static_cast<int32_t>(pcm.size()));
      },
      [&] { return orvikasr::cohere_run_decoder(c, ids.data(), kRows, 0).empty(); });
  // First that the child ended by itself and not by a signal, then that its code reports both
  // lambdas true, and last that the family's message was printed.
  ASSERT_TRUE(end.exited) << "signal " << end.signal << "\n" << end.err;
  ASSERT_EQ(end.code, 0) << end.err;
  EXPECT_TRUE(orvikasr_testkit::has_line(end.err, "cohere: failed to allocate decoder graph")) << end.err;
}

TEST(CohereDecode, GreedyAndBeamDecodeTheChain) {
  TempDir dir;
  ASSERT_TRUE(scripted(Opt{}, {kHello, kWorld, kStop}).write(dir / "m.gguf"));
  const std::vector<float> pcm = noise(16000);
  std::vector<Out> outs;
  for (int32_t beam : {1, 3}) {
    SCOPED_TRACE(beam);
    // A new context for each beam size, because the reserve count checked below adds up over the
    // life of a context.
    Ctx x(cohere_init_from_file((dir / "m.gguf").c_str(), quiet()));
    ASSERT_NE(x.c, nullptr);
    cohere_set_beam_size(x.c, beam);
    outs.push_back(run(x.c, pcm));
    const Out& r = outs.back();
    ASSERT_TRUE(r.ok);
    // The text starts without a space although the first piece is " hello": the transcript is
    // trimmed at the front.
    EXPECT_EQ(r.text, "hello world.");
    // The scheduler was reserved once, for the step at the last position.
    EXPECT_EQ(x.c->timings.reserves, 1);
    EXPECT_GT(x.c->timings.reserve_ms, 0.0);
    ASSERT_EQ(r.tokens.size(), 3u);
    const int32_t want_ids[] = {kHello, kWorld, kStop};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(r.tokens[i].id, want_ids[i]);
      // The scripted successor leads by a logit margin of almost 90, so its softmax share is
      // practically 1. The upper bound catches a value that is not a probability, such as a log or
      // a raw score.
      EXPECT_GT(r.tokens[i].p, 0.99f);
      EXPECT_LE(r.tokens[i].p, 1.0f);
    }
  }
  for (size_t i = 0; i < 3; ++i) EXPECT_STREQ(outs[0].tokens[i].text, outs[1].tokens[i].text);
  // Greedy rows cover every token: times by the attention path, each entry
  // ending where the next begins and the last at the end of the audio.
  const Out& g = outs[0];
  for (size_t i = 0; i + 1 < g.tokens.size(); ++i) {
    EXPECT_EQ(g.tokens[i].t1, g.tokens[i + 1].t0);
    EXPECT_LE(g.tokens[i].t0, g.tokens[i].t1);
    // One encoder frame is eight hops of 10 ms, or 8 centiseconds, so start times taken from the
    // attention path are multiples of 8.
    EXPECT_EQ(g.tokens[i].t0 % 8, 0);
  }
  // 16000 samples are one second, 100 centiseconds.
  EXPECT_EQ(g.tokens.back().t1, 100);
  // Three hypotheses per step collect more rows than tokens: character share.
  const Out& b = outs[1];
  EXPECT_EQ(b.tokens[0].t0, 0);
  // " hello" has 6 characters of the 13 in " hello", " world" and ".", and 600 / 13 = 46.15 is cut
  // to 46.
  EXPECT_EQ(b.tokens[0].t1, static_cast<int64_t>(6.0 / 13.0 * 100.0));
  EXPECT_EQ(b.tokens[2].t1, 100);
}

TEST(CohereDecode, EndAtOnceAndTokenBudget) {
  TempDir dir;
  // An empty chain links the last prompt token straight to the end token. The run must succeed
  // with no tokens; empty text is not an error.
  Ctx x(open(scripted(Opt{}, {}), dir));
  ASSERT_NE(x.c, nullptr);
  const std::vector<float> pcm = noise(8000);
  for (int32_t beam : {1, 3}) {
    SCOPED_TRACE(beam);
    cohere_set_beam_size(x.c, beam);
    const Out r = run(x.c, pcm);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.text, "");
    EXPECT_TRUE(r.tokens.empty());
  }
  TempDir dir2;
  // Six tokens are scripted and the limit is two, so it is the budget that ends the decoding and
  // not the end token, for greedy and beam search alike.
  Ctx y(open(scripted(Opt{}, {kHello, kWorld, kStop, 40, 41, 42}), dir2));
  ASSERT_NE(y.c, nullptr);
  for (int32_t beam : {1, 2}) {
    SCOPED_TRACE(beam);
    y.c->beam_size = beam;
    cohere_set_max_new_tokens(y.c, 2);
    const Out r = run(y.c, pcm);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.text, "hello world");
  }
}

TEST(CohereDecode, FrequencyPenaltyBreaksARepeat) {
  // hello -> hello -> ... without an end: the budget stops it; a penalty of
  // 50 a repeat (the chain's margin is about 89) lets the end token, the
  // lowest of the equal rest, through at the third step.
  TempDir dir;
  Opt o;
  // The last argument leaves out the link to the end token, and the repeated id makes "hello" its
  // own successor.
  Ctx x(open(scripted(o, {kHello, kHello}, false), dir));
  ASSERT_NE(x.c, nullptr);
  const std::vector<float> pcm = noise(8000);
  cohere_set_max_new_tokens(x.c, 6);
  const Out plain = run(x.c, pcm);
  ASSERT_TRUE(plain.ok);
  EXPECT_EQ(plain.tokens.size(), 6u);
  cohere_set_frequency_penalty(x.c, 50.0f);
  const Out pen = run(x.c, pcm);
  ASSERT_TRUE(pen.ok);
  // The logit of "hello" falls from about 88 to 38 to -12 as its count grows from 0 to 2. The
  // tokens that no link reaches stay at 0, and the tie among them goes to id 0, the end of text,
  // so two tokens remain.
  ASSERT_EQ(pen.tokens.size(), 2u);
  EXPECT_EQ(pen.text, "hello hello");
}

// --- pieces and times -----------------------------------------------------------

TEST(CoherePieces, Table) {
  TempDir dir;
  Ctx x(open(model(Opt{}), dir));
  ASSERT_NE(x.c, nullptr);
  // `ids` and `probs` go in; the rest is expected. `index` gives for each entry the position of
  // the generated token that completed it, which the timing code later uses to find an attention
  // row.
  struct Case {
    const char* name;
    std::vector<int32_t> ids;
    std::vector<float> probs;
    std::vector<std::string> texts;
    std::vector<int32_t> entry_ids;
    std::vector<int32_t> index;
    std::string transcript;
    std::vector<float> entry_p;
  };
  std::string long_text = " ";
  for (int i = 0; i < 40; ++i) long_text += "\xC3\xA9";
  const std::string long_cut = long_text.substr(0, 63);  // 1 + 31 x 2 bytes
  // Three byte pieces become one entry with the first byte's id, the lowest of the three
  // probabilities, 0.5, and the position of the last byte, 2. Bytes that never complete a
  // character are dropped, and their positions are still counted: "hello" after two of them has
  // index 2. In the speaker case the language token leaves no entry, so the indices jump from 1 to
  // 3.
  const std::vector<Case> cases = {
      {"E2 82 AC merge into one euro sign",
       {kE2, k82, kAC},
       {0.9f, 0.5f, 0.7f},
       {"\xE2\x82\xAC"},
       {kE2},
       {2},
       "\xE2\x82\xAC",
       {0.5f}},
      {"an interrupted byte run is lost",
       {kE2, k82, kHello},
       {0.9f, 0.9f, 0.8f},
       {" hello"},
       {kHello},
       {2},
       " hello",
       {0.8f}},
      {"a one-byte character, then a word", {kByteA, kWorld}, {0.6f, 0.7f}, {"A", " world"}, {kByteA, kWorld}, {0, 1}, "A world", {0.6f, 0.7f}},
      {"speaker marks and other control pieces",
       {kSpkChange, kSpk0 + 3, kEn, kHello},
       {1.0f, 1.0f, 1.0f, 1.0f},
       {" [SPEAKER_TURN]", " [Speaker 3]", " hello"},
       {kSpkChange, kSpk0 + 3, kHello},
       {0, 1, 3},
       " [SPEAKER_TURN] [Speaker 3] hello",
       {1.0f, 1.0f, 1.0f}},
      {"ids outside the vocabulary are skipped", {-1, kVocab + 5, kStop}, {1.0f, 1.0f, 0.3f}, {"."}, {kStop}, {2}, ".", {0.3f}},
      {"a long piece is cut in its entry, whole in the text", {kLong}, {1.0f}, {long_cut}, {kLong}, {0}, long_text, {1.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const orvikasr::cohere_pieces p = orvikasr::cohere_tokens_to_pieces(x.c, c.ids, c.probs);
    ASSERT_EQ(p.entries.size(), c.texts.size());
    for (size_t i = 0; i < c.texts.size(); ++i) {
      EXPECT_EQ(std::string(p.entries[i].text), c.texts[i]);
      EXPECT_EQ(p.entries[i].id, c.entry_ids[i]);
      // Exact comparison is right here: the probabilities are picked from the input, not computed.
      EXPECT_EQ(p.entries[i].p, c.entry_p[i]);
    }
    EXPECT_EQ(p.token_index, c.index);
    EXPECT_EQ(p.text, c.transcript);
  }
}

TEST(CoherePieces, TimesByCharacterShareAndByAttention) {
  orvikasr::cohere_pieces p;
  for (const char* t : {"ab", "cde"}) {
    cohere_token_data e{};
    std::strcpy(e.text, t);
    p.entries.push_back(e);
    p.token_index.push_back(static_cast<int32_t>(p.token_index.size()));
  }
  // With no attention rows the audio is shared out by characters: "ab" has 2 of 5, so it gets 0 to
  // 40 of the 100 centiseconds and "cde" the rest.
  orvikasr::core_xdec::AttentionRecord none;
  orvikasr::cohere_time_entries(p, none, 2, 100, 0);
  EXPECT_EQ(p.entries[0].t0, 0);
  EXPECT_EQ(p.entries[0].t1, 40);
  EXPECT_EQ(p.entries[1].t0, 40);
  EXPECT_EQ(p.entries[1].t1, 100);
  // Rows that peak at frames 1 and 3 of four: 8 centiseconds a frame, the
  // offset added, the last entry ending at the end of the audio.
  orvikasr::core_xdec::AttentionRecord rec;
  rec.n_frames = 4;
  rec.n_heads = 1;
  rec.rows = {{0.0f, 1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 1.0f}};
  // The second entry's index, 2, lies beyond the two rows, and it must still get the last row's
  // time: frame 3 x 8 + 500 = 524. The first starts at 1 x 8 + 500 = 508.
  p.token_index = {0, 2};
  orvikasr::cohere_time_entries(p, rec, 2, 100, 500);
  EXPECT_EQ(p.entries[0].t0, 508);
  EXPECT_EQ(p.entries[0].t1, 524);
  EXPECT_EQ(p.entries[1].t0, 524);
  EXPECT_EQ(p.entries[1].t1, 600);
  // More rows than generated tokens: the character share again.
  orvikasr::cohere_time_entries(p, rec, 1, 100, 0);
  // One generated token against two rows means the rows cannot be matched to tokens, so the start
  // is 40 again and not a frame time.
  EXPECT_EQ(p.entries[1].t0, 40);
}

// --- the pass ---------------------------------------------------------------------

TEST(CohereTranscribe, SilenceGate) {
  TempDir dir;
  Ctx x(open(scripted(Opt{}, {kHello}), dir, 1));
  ASSERT_NE(x.c, nullptr);
  struct Case {
    const char* gate;
    float level;
    int32_t n;
    bool silent;
  };
  // The limit lies between the levels 0.000005 and 0.00002. Unset, empty and "yes" leave the gate
  // on; "no", "0" and "false" turn it off, and then even pure zeros reach the decoder. The
  // scripted model writes "hello" whatever it hears, so the text shows whether the decoder ran. No
  // samples at all count as silence.
  const Case cases[] = {
      {nullptr, 0.0f, 0, true},          {nullptr, 0.000005f, 8000, true}, {nullptr, 0.00002f, 8000, false},
      {"yes", 0.0f, 8000, true},         {"", 0.0f, 8000, true},           {"no", 0.0f, 8000, false},
      {"0", 0.000005f, 8000, false},     {"false", 0.0f, 8000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.gate != nullptr ? c.gate : "unset") + " " + std::to_string(c.level));
    ScopedEnv env("ORVIKASR_COHERE_SILENCE_GATE", c.gate);
    // At least one element, so that data() is a real pointer in the case of 0 samples; the count
    // passed on is still 0.
    const std::vector<float> pcm(static_cast<size_t>(std::max(c.n, 1)), c.level);
    testing::internal::CaptureStderr();
    cohere_result* r = cohere_transcribe_ex(x.c, pcm.data(), c.n, "en", 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // Silence is a result with empty text, not a null one. Null is kept for errors, as the calls
    // after the loop show.
    ASSERT_NE(r, nullptr) << err;
    EXPECT_EQ(std::string(r->text), c.silent ? "" : "hello");
    EXPECT_EQ(err.find("of digital silence") != std::string::npos, c.silent) << err;
    if (c.n == 0) {
      EXPECT_NE(err.find("cohere: 0.00s of digital silence"), std::string::npos) << err;
    }
    cohere_result_free(r);
  }
  // Errors that must give null: no context, a null buffer with a positive length, and a negative
  // length.
  EXPECT_EQ(cohere_transcribe_ex(nullptr, nullptr, 0, "en", 0), nullptr);
  EXPECT_EQ(cohere_transcribe_ex(x.c, nullptr, 100, "en", 0), nullptr);
  EXPECT_EQ(cohere_transcribe_ex(x.c, nullptr, -1, "en", 0), nullptr);
}

TEST(CohereTranscribe, SliceLengthTable) {
  // The slice is the clip length less 5 seconds, kept between 5 and 30: 8 would give 3 and is
  // raised to 5, 34 gives 29, and 120 is cut to 30.
  const std::pair<uint32_t, int32_t> cases[] = {{8, 5}, {10, 5}, {11, 6}, {20, 15}, {34, 29}, {35, 30}, {120, 30}};
  for (const auto& [clip, want] : cases) EXPECT_EQ(orvikasr::cohere_slice_seconds(clip), want) << clip;
}

TEST(CohereTranscribe, LongAudioInTwoSlicesWithOrderedTimes) {
  TempDir dir;
  Ctx x(open(scripted(Opt{}, {kHello, kWorld, kStop}), dir, 1));
  ASSERT_NE(x.c, nullptr);
  // 40 s with a quiet stretch at 27.0 .. 27.1 s: the cut lands there.
  std::vector<float> pcm = noise(40 * 16000);
  // The default clip length of 35 s gives slices of up to 30 s. A tenth of a second at one
  // hundredth of the level just before that point gives the cut a clear quietest place, sample 27
  // x 16000 = 432000.
  for (size_t i = 27 * 16000; i < 27 * 16000 + 1600; ++i) pcm[i] *= 0.01f;
  testing::internal::CaptureStderr();
  const Out r = run(x.c, pcm, "en", 1000);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok) << err;
  EXPECT_NE(err.find("cohere: chunk 1/2  samples [0, 432000)"), std::string::npos) << err;
  // The start shown includes the caller's offset: 1000 centiseconds are 10 s, and 10 + 27 = 37.
  EXPECT_NE(err.find("cohere: chunk 2/2  samples [432000, 640000)  t0=37.0s"), std::string::npos) << err;
  // The scripted model writes its chain once per slice, and the two texts are joined with one
  // space.
  EXPECT_EQ(r.text, "hello world. hello world.");
  ASSERT_EQ(r.tokens.size(), 6u);
  for (size_t i = 0; i + 1 < r.tokens.size(); ++i) {
    EXPECT_LE(r.tokens[i].t0, r.tokens[i].t1);
    EXPECT_LE(r.tokens[i].t1, r.tokens[i + 1].t0);
  }
  EXPECT_GE(r.tokens[0].t0, 1000);
  // The first slice ends at 10 + 27 s, so its last token ends at 3700. The last token of the
  // second slice ends at 5000, the offset plus the full 40 s.
  EXPECT_EQ(r.tokens[2].t1, 1000 + 2700);
  EXPECT_GE(r.tokens[3].t0, 1000 + 2700);
  EXPECT_EQ(r.tokens[5].t1, 1000 + 2700 + 1300);
}

TEST(CohereTranscribe, SilentSliceAddsNoSpace) {
  TempDir dir;
  Opt o;
  o.max_clip_s = 8;  // 5 s slices
  Ctx x(open(scripted(o, {kHello}), dir));
  ASSERT_NE(x.c, nullptr);
  std::vector<float> pcm = noise(12 * 16000);
  // Six seconds of zeros cover a first slice of 5 s completely, so the gate gives it no text.
  // Joining must not put a space in front of the next slice or double one between slices.
  for (size_t i = 0; i < 6 * 16000; ++i) pcm[i] = 0.0f;  // the first slice is digital silence
  const Out r = run(x.c, pcm);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.text.rfind("hello", 0), 0u) << r.text;
  EXPECT_EQ(r.text.find("  "), std::string::npos) << r.text;
}

// --- the session -------------------------------------------------------------------

std::string session_text(const std::filesystem::path& model, const std::vector<float>& pcm, bool* ok = nullptr) {
  const orvikasr_session_params p{2, 2, 0, 0, 0, -1};
  orvikasr_session* s = orvikasr_session_open_with_params(model.c_str(), "cohere", &p);
  if (ok != nullptr) *ok = false;
  if (s == nullptr) return "<no session>";
  std::string all;
  orvikasr_session_result* r = orvikasr_session_transcribe(s, pcm.data(), static_cast<int32_t>(pcm.size()));
  if (r != nullptr) {
    if (ok != nullptr) *ok = true;
    for (int32_t i = 0; i < orvikasr_session_result_n_segments(r); ++i) all += orvikasr_session_result_segment_text(r, i);
    orvikasr_session_result_free(r);
  }
  orvikasr_session_close(s);
  return all;
}

TEST(CohereSession, TranscribesThroughTheSession) {
  TempDir dir;
  const auto path = dir / "m.gguf";
  ASSERT_TRUE(scripted(Opt{}, {kHello, kWorld, kStop}).write(path));
  char backend[32] = {0};
  // The backend is recognised from the file alone, before a session exists; the return value must
  // be positive and the name is written to the buffer.
  ASSERT_GT(orvikasr_detect_backend_from_gguf(path.c_str(), backend, sizeof(backend)), 0);
  EXPECT_STREQ(backend, "cohere");
  bool ok = false;
  const std::string text = session_text(path, noise(16000), &ok);
  ASSERT_TRUE(ok);
  EXPECT_NE(text.find("hello world."), std::string::npos) << text;
}

TEST(CohereSession, PlantedProbeTellsSpeechFromSilence) {
  // The probe reads the decoder's cross attention: with zero queries it sees
  // the mean of the encoder frames, and one unit of the first layer's output
  // holds that mean's component along speech minus silence, which the head
  // turns into the token "speech". Silence leaves that unit at zero, so the
  // chain decodes as planned.
  TempDir dir;
  const std::vector<float> speech = orvikasr_testkit::espeak_pcm("hello there", dir.path());
  if (speech.empty()) GTEST_SKIP() << "espeak-ng or sox is not installed";
  const std::vector<float> silence(speech.size(), 0.0f);
  const Opt o;
  GgufModel m = scripted(o, {kHello, kWorld});
  std::vector<float> means[2];
  {
    Ctx x(open(m, dir));
    ASSERT_NE(x.c, nullptr);
    const std::vector<float>* clips[2] = {&speech, &silence};
    for (int i = 0; i < 2; ++i) {
      int32_t t_mel = 0, t_enc = 0;
      const std::vector<float> mel =
          orvikasr::cohere_compute_mel(x.c, clips[i]->data(), static_cast<int32_t>(clips[i]->size()), t_mel);
      const std::vector<float> enc = orvikasr::cohere_run_encoder(x.c, mel.data(), t_mel, t_enc);
      ASSERT_EQ(enc.size(), static_cast<size_t>(t_enc) * o.D);
      // Averages the encoder frames of a clip, index 0 for speech and 1 for silence. This is the
      // same mean that cross attention yields with equal weights on the frames.
      means[i].assign(o.D, 0.0f);
      for (int32_t t = 0; t < t_enc; ++t) {
        for (uint32_t j = 0; j < o.D; ++j) means[i][j] += enc[static_cast<size_t>(t) * o.D + j] / static_cast<float>(t_enc);
      }
    }
  }
  const int64_t D = o.D;
  std::vector<float> w(static_cast<size_t>(D));
  double norm2 = 0.0, at_silence = 0.0;
  for (int64_t j = 0; j < D; ++j) norm2 += std::pow(means[0][j] - means[1][j], 2);
  // The difference is divided by this value below, so it must not be near zero; a failure here
  // means the random encoder does not tell the two clips apart.
  ASSERT_GT(norm2, 1e-3);
  for (int64_t j = 0; j < D; ++j) {
    // Dividing the difference by its squared length makes w x speech mean exactly 1 more than w x
    // silence mean. With the silence value subtracted as a bias, the projection reads 1 for speech
    // and 0 for silence.
    w[j] = static_cast<float>((means[0][j] - means[1][j]) / norm2);
    at_silence += w[j] * means[1][j];
  }
  const int64_t unit = D - 1;  // no token lights it
  const float gain = 30.0f;
  const std::string p = "dec.blk.0.";
  // Zero queries give every frame the same score, so the softmax weighs the frames equally and the
  // attention returns their mean. The identity used for the values below passes that mean on
  // unchanged.
  m.add_tensor(p + "cross_q.weight", {D, D}, GGML_TYPE_F32, zeros(D * D));
  m.add_tensor(p + "cross_q.bias", {D}, GGML_TYPE_F32, zeros(D));
  std::vector<float> eye(static_cast<size_t>(D * D), 0.0f);
  for (int64_t j = 0; j < D; ++j) eye[static_cast<size_t>(j * D + j)] = 1.0f;
  m.add_tensor(p + "cross_v.weight", {D, D}, GGML_TYPE_F32, eye);
  m.add_tensor(p + "cross_v.bias", {D}, GGML_TYPE_F32, zeros(D));
  std::vector<float> co(static_cast<size_t>(D * D), 0.0f), cb(static_cast<size_t>(D), 0.0f);
  // Fills a single row, so the layer adds to one unit and leaves the others alone. The unit gets
  // 30 x (w x mean) less 30 x the silence value: 30 for the speech clip, 0 for silence.
  for (int64_t j = 0; j < D; ++j) co[static_cast<size_t>(unit * D + j)] = gain * w[j];
  cb[static_cast<size_t>(unit)] = static_cast<float>(-gain * at_silence);
  m.add_tensor(p + "cross_o.weight", {D, D}, GGML_TYPE_F32, co);
  m.add_tensor(p + "cross_o.bias", {D}, GGML_TYPE_F32, cb);
  // Starts from the scripted head so that the links of the chain stay in place; a new table would
  // lose "hello world" for the silent clip.
  std::vector<float> head = m.values("dec.head.weight");
  // With 30 on the unit, the final norm leaves it near 8.5 and the token's own unit near 2.5, so
  // "speech" scores about 170 against 25 for the scripted successor. With nothing added the unit
  // is slightly negative and the chain wins.
  head[static_cast<size_t>(kSpeech * D + unit)] = 20.0f;
  m.add_tensor("dec.head.weight", {D, kVocab}, GGML_TYPE_F32, head);
  const auto path = dir / "probe.gguf";
  ASSERT_TRUE(m.write(path));
  // With the gate on, the silent clip would return empty text without reaching the decoder, and
  // the probe would not be read.
  ScopedEnv gate("ORVIKASR_COHERE_SILENCE_GATE", "0");
  bool ok_speech = false, ok_silence = false;
  const std::string a = session_text(path, speech, &ok_speech);
  const std::string b = session_text(path, silence, &ok_silence);
  ASSERT_TRUE(ok_speech);
  ASSERT_TRUE(ok_silence);
  EXPECT_NE(a, b);
  EXPECT_NE(a.find("speech"), std::string::npos) << a;
  EXPECT_NE(b.find("hello world"), std::string::npos) << b;
}

// --- developer switches ----------------------------------------------------------

std::vector<char> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A dump file: its int32 header and the floats after it.
struct Dump {
  std::vector<int32_t> header;
  std::vector<float> values;
};

// The caller says how many int32 values lead the file: two for a matrix, three for the attention.
// A missing file, or one whose size is not the header plus whole floats, gives an empty Dump,
// which then fails the header comparison. Copying with memcpy avoids reading ints and floats
// through a char pointer.
Dump read_dump(const std::filesystem::path& path, size_t n_header) {
  const std::vector<char> bytes = file_bytes(path);
  Dump d;
  if (bytes.size() < n_header * 4 || (bytes.size() - n_header * 4) % 4 != 0) return d;
  d.header.resize(n_header);
  std::memcpy(d.header.data(), bytes.data(), n_header * 4);
  d.values.resize((bytes.size() - n_header * 4) / 4);
  std::memcpy(d.values.data(), bytes.data() + n_header * 4, d.values.size() * 4);
  return d;
}

// The ASSERTs leave this helper, not the calling test, but they mark it as failed. The size check
// has to come before the loop, which indexes both token lists.
void expect_same_result(const Out& a, const Out& b) {
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_EQ(a.text, b.text);
  ASSERT_EQ(a.tokens.size(), b.tokens.size());
  for (size_t i = 0; i < a.tokens.size(); ++i) {
    EXPECT_EQ(a.tokens[i].id, b.tokens[i].id) << i;
    EXPECT_STREQ(a.tokens[i].text, b.tokens[i].text) << i;
    EXPECT_FLOAT_EQ(a.tokens[i].p, b.tokens[i].p) << i;
    EXPECT_EQ(a.tokens[i].t0, b.tokens[i].t0) << i;
    EXPECT_EQ(a.tokens[i].t1, b.tokens[i].t1) << i;
  }
}

TEST(CohereSwitches, DumpsWriteTheirFilesAndChangeNothingElse) {
  TempDir dir;
  Opt o;
  // Two layers, so that block 0 is not also the last block and its dump can be told from the final
  // one.
  o.enc_layers = 2;
  ASSERT_TRUE(scripted(o, {kHello, kWorld, kStop}).write(dir / "m.gguf"));
  const std::vector<float> pcm = noise(16000);  // 101 mel frames, 13 encoder frames
  Ctx x(cohere_init_from_file((dir / "m.gguf").c_str(), quiet()));
  ASSERT_NE(x.c, nullptr);
  testing::internal::CaptureStderr();
  const Out plain = run(x.c, pcm);
  // A run with no dump variable set comes first: it shows that nothing is written about dumps by
  // default and gives the result the dumped run must repeat.
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("cohere: dump"), std::string::npos) << "never on by default";
  ASSERT_EQ(plain.text, "hello world.");

  const auto stages = dir / "stages";
  // The stage dump takes a directory and the other switches take file paths; the directory is made
  // before the run.
  std::filesystem::create_directory(stages);
  const std::string mel_path = (dir / "mel.bin").string(), enc_path = (dir / "enc.bin").string(),
                    attn_path = (dir / "attn.bin").string();
  Out dumped;
  std::string err;
  {
    // The variables are set after the model was opened and still take effect, so one context
    // serves the plain run and the dumped one. They are restored at the end of the block.
    ScopedEnv mel("ORVIKASR_COHERE_DUMP_MEL", mel_path.c_str());
    ScopedEnv enc("ORVIKASR_COHERE_DUMP_ENCOUT", enc_path.c_str());
    ScopedEnv st("ORVIKASR_COHERE_DUMP_STAGES", stages.c_str());
    ScopedEnv attn("ORVIKASR_COHERE_DUMP_ATTN", attn_path.c_str());
    testing::internal::CaptureStderr();
    dumped = run(x.c, pcm);
    err = testing::internal::GetCapturedStderr();
  }
  expect_same_result(plain, dumped);
  EXPECT_NE(err.find("cohere: dumped mel [n_mels=16, T=101] to " + mel_path + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("cohere: dumped enc_out [80, 13] to " + enc_path + "\n"), std::string::npos) << err;
  EXPECT_NE(err.find("cohere: dumped mel [16,101] -> " + (stages / "orvik.mel.bin").string() + "\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("cohere: dumped enc_final_preproj [16,13] -> " + (stages / "orvik.enc_final.bin").string()),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("cohere: dumped enc_block_0 [16,13] -> "), std::string::npos) << err;
  EXPECT_EQ(err.find("cohere: dumped enc_block_1 "), std::string::npos) << "only blocks 0 and 23 are announced";
  EXPECT_NE(err.find("cohere: attention dump written to " + attn_path + " (3 tok \xC3\x97 5 heads \xC3\x97 13 frames)\n"),
            std::string::npos)
      << err;

  // The files hold what the stages compute.
  int32_t t_mel = 0, t_enc = 0;
  // Running the stages again on the same audio gives the expected contents. The comparisons are
  // exact, because a dump must hold the very floats the stage produced.
  const std::vector<float> mel = orvikasr::cohere_compute_mel(x.c, pcm.data(), static_cast<int32_t>(pcm.size()), t_mel);
  std::vector<float> preproj;
  const std::vector<float> enc = orvikasr::cohere_run_encoder(x.c, mel.data(), t_mel, t_enc, &preproj);
  const Dump mel_dump = read_dump(mel_path, 2);
  // Values per frame first, then the number of frames.
  EXPECT_EQ(mel_dump.header, (std::vector<int32_t>{16, 101}));
  EXPECT_EQ(mel_dump.values, mel);
  EXPECT_EQ(file_bytes(stages / "orvik.mel.bin"), file_bytes(mel_path));
  const Dump enc_dump = read_dump(enc_path, 2);
  EXPECT_EQ(enc_dump.header, (std::vector<int32_t>{80, 13}));
  EXPECT_EQ(enc_dump.values, enc);
  const Dump final_dump = read_dump(stages / "orvik.enc_final.bin", 2);
  EXPECT_EQ(final_dump.header, (std::vector<int32_t>{16, 13}));
  EXPECT_EQ(final_dump.values, preproj);
  // The last layer's output is the encoder's output before the projection.
  EXPECT_EQ(read_dump(stages / "orvik.block1.bin", 2).values, preproj);
  const Dump block0 = read_dump(stages / "orvik.block0.bin", 2);
  EXPECT_EQ(block0.header, (std::vector<int32_t>{16, 13}));
  EXPECT_EQ(block0.values.size(), 16u * 13u);
  // Guards against a dump that wrote the last block's values under the first block's name.
  EXPECT_NE(block0.values, preproj);
  const Dump attn = read_dump(attn_path, 3);
  EXPECT_EQ(attn.header, (std::vector<int32_t>{3, 5, 13}));
  ASSERT_EQ(attn.values.size(), 3u * 5u * 13u);
  // 3 tokens x 5 heads make 15 rows of 13 weights, with the frame index running fastest.
  for (size_t row = 0; row < 15; ++row) {  // each head's weights over the frames sum to one
    double sum = 0.0;
    for (size_t f = 0; f < 13; ++f) sum += attn.values[row * 13 + f];
    EXPECT_NEAR(sum, 1.0, 1e-4) << row;
  }

  // Beam search with three hypotheses times by character share: no
  // attention to dump, and a dump path that is a link is never written through.
  std::filesystem::remove(attn_path);
  // The link's target does not exist, so if the dump followed the link it would create
  // elsewhere.bin, and the check below would see it.
  std::filesystem::create_symlink(dir / "elsewhere.bin", mel_path + ".link");
  cohere_set_beam_size(x.c, 3);
  {
    ScopedEnv attn_env("ORVIKASR_COHERE_DUMP_ATTN", attn_path.c_str());
    ScopedEnv mel_env("ORVIKASR_COHERE_DUMP_MEL", (mel_path + ".link").c_str());
    testing::internal::CaptureStderr();
    const Out beam = run(x.c, pcm);
    err = testing::internal::GetCapturedStderr();
    // A dump that cannot be opened is reported and the transcription goes on.
    EXPECT_EQ(beam.text, "hello world.");
  }
  EXPECT_FALSE(std::filesystem::exists(attn_path));
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.bin"));
  EXPECT_NE(err.find("cohere: cannot open the dump file"), std::string::npos) << err;
}

TEST(CohereSwitches, GapsAddTheirSectionToTheReportOnly) {
  TempDir dir;
  ASSERT_TRUE(scripted(Opt{}, {kHello, kWorld, kStop}).write(dir / "m.gguf"));
  const std::vector<float> pcm = noise(16000);
  // Both the current and the old name are cleared, so that a setting in the shell cannot switch
  // the report on and upset the silent case.
  ScopedEnv bench("ORVIKASR_COHERE_BENCH", nullptr);
  ScopedEnv legacy_bench("COHERE_BENCH", nullptr);
  struct Case {
    int32_t verbosity;
    const char* gaps;
    bool report, section;
  };
  // An empty value counts as set, so the section appears for "" as for "1". At verbosity 0 the
  // variable alone does not bring up the report.
  const Case cases[] = {{2, nullptr, true, false}, {2, "1", true, true}, {2, "", true, true}, {0, "1", false, false}};
  std::vector<Out> outs;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.verbosity) + " " + (k.gaps != nullptr ? k.gaps : "unset"));
    ScopedEnv gaps("ORVIKASR_COHERE_GAPS", k.gaps);
    // The capture starts before the open and covers loading and the pass, so the searches below
    // see the output of both.
    testing::internal::CaptureStderr();
    Ctx x(cohere_init_from_file((dir / "m.gguf").c_str(), quiet(k.verbosity)));
    ASSERT_NE(x.c, nullptr);
    outs.push_back(run(x.c, pcm));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("cohere: =========== performance report ===========\n") != std::string::npos, k.report) << err;
    EXPECT_EQ(err.find("cohere: ----- untimed gaps (#161) -----\n") != std::string::npos, k.section) << err;
    EXPECT_EQ(err.find("cohere:   sched reserve       ") != std::string::npos, k.section) << err;
    if (k.report) {
      // The prompt pass and one step after each of the three tokens.
      EXPECT_NE(err.find("cohere: ----- decoder (4 steps) -----\n"), std::string::npos) << err;
      // The prompt pass says its graph's size and times; the decoder section
      // adds up the runs' build, allocation, compute and read-back.
      EXPECT_NE(err.find("cohere: prompt pass done      nodes="), std::string::npos) << err;
      EXPECT_NE(err.find(" alloc="), std::string::npos) << err;
      EXPECT_NE(err.find("cohere:   graph build "), std::string::npos) << err;
      EXPECT_NE(err.find(" nodes, step "), std::string::npos) << err;
      EXPECT_NE(err.find("cohere:   logits read-back "), std::string::npos) << err;
      EXPECT_NE(err.find("cohere: ----- memory -----\n"), std::string::npos) << err;
      EXPECT_NE(err.find("cohere: timestamps via DTW alignment (3 tokens, T_enc=13)\n"), std::string::npos) << err;
    }
    // The first case compares with itself; the later ones show that neither the section nor the
    // verbosity changes the transcript, the probabilities or the times.
    expect_same_result(outs.front(), outs.back());
  }
}

// The debug log and the operation profile are read once per process, so a
// child process started with them set runs the pass; it exits 0 when the
// transcript is the one the plain run gives.
TEST(CohereSwitchesDeathTest, DebugLogAndProfileOnlyPrint) {
  // In this style the child starts the test binary anew instead of forking in place, so the two
  // switches have not been read yet when the child sets them. The lines of this test before
  // EXPECT_EXIT run in the child too, which is why they have to repeat exactly.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  ASSERT_TRUE(scripted(Opt{}, {kHello, kWorld, kStop}).write(dir / "m.gguf"));
  const std::string path = (dir / "m.gguf").string();
  const std::vector<float> pcm = noise(16000);
  using testing::AllOf;
  using testing::HasSubstr;
  EXPECT_EXIT(
      {
        setenv("ORVIKASR_COHERE_DEBUG", "1", 1);
        setenv("ORVIKASR_COHERE_PROF", "1", 1);
        cohere_context* c = cohere_init_from_file(path.c_str(), quiet());
        const Out r = c != nullptr ? run(c, pcm) : Out{};
        cohere_free(c);
        std::fflush(stderr);
        std::_Exit(r.ok && r.text == "hello world." && r.tokens.size() == 3 ? 0 : 1);
      },
      testing::ExitedWithCode(0),
      AllOf(HasSubstr("cohere: loading 64 tokens from GGUF\n"), HasSubstr("cohere: token '<|en|>' -> ID 5\n"),
            HasSubstr("cohere: token '<|startoftranscript|>' -> ID "), HasSubstr("cohere: enc.proj.weight [0] (F32): "),
            HasSubstr("cohere: mel m=0, t=0..4: ["), HasSubstr("cohere: mel t=0, m=0..4: ["),
            HasSubstr("cohere: after_flatten ["), HasSubstr("cohere: -------- encoder op profile (COHERE_PROF) --------\n"),
            HasSubstr("cohere:  mul_mat       "), HasSubstr("cohere:  conv_2d_dw    "),
            HasSubstr("cohere:  TOTAL         "), HasSubstr("cohere: prompt IDs: "),
            HasSubstr("\n--- cohere_build_graph_decoder: n_tokens=10, offset=0 ---\n"),
            HasSubstr("--- cohere_build_graph_decoder: n_tokens=1, offset=10 ---\n"),
            HasSubstr("cohere: step 0 (prompt) top_tok: ")));
  // Off by default: the same pass prints none of it.
  ScopedEnv debug("ORVIKASR_COHERE_DEBUG", nullptr);
  ScopedEnv prof("ORVIKASR_COHERE_PROF", nullptr);
  // The old names are cleared as well, since they could still switch the output on.
  ScopedEnv legacy_debug("COHERE_DEBUG", nullptr);
  ScopedEnv legacy_prof("COHERE_PROF", nullptr);
  testing::internal::CaptureStderr();
  // This run is in the parent process, which the child's setenv calls do not affect.
  Ctx x(cohere_init_from_file(path.c_str(), quiet()));
  ASSERT_NE(x.c, nullptr);
  EXPECT_EQ(run(x.c, pcm).text, "hello world.");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("cohere: loading"), std::string::npos) << err;
  EXPECT_EQ(err.find("op profile"), std::string::npos) << err;
}

}  // namespace cohere_case
}  // namespace
