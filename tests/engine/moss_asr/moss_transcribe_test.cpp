// MOSS transcription on tiny model files: load refusals (never an abort),
// the chain model's transcript, the token budget, non-finite logits, the
// cache types, the encoder against a numpy pass, the stage timer and the
// session route.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/kit/audio_probe.hpp"
#include "engine/kit/capped_child.hpp"
#include "engine/kit/edit_refusals.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "engine/kit/session_run.hpp"
#include "engine/kit/speech.hpp"
#include "engine/kit/successor_chain.hpp"
#include "engine/kit/thread_table.hpp"
#include "core/diagnostics/imatrix.h"
#include "families/moss_transcribe/moss_transcribe.h"
#include "family_registry.h"
#include "moss_llm_check.hpp"
#include "moss_models.hpp"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace {

using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

std::vector<float> tone(int32_t n) {
  std::vector<float> pcm(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) pcm[static_cast<size_t>(i)] = 0.4f * std::sin(0.03f * i) + 0.1f * std::sin(0.31f * i);
  return pcm;
}

moss_transcribe_context_params quiet() {
  moss_transcribe_context_params p = moss_transcribe_context_default_params();
  p.n_threads = 2;
  p.verbosity = 0;
  return p;
}

class MossTranscribe : public ::testing::Test {
 protected:
  moss_transcribe_context* open(const GgufModel& m) {
    const auto path = dir_ / "moss-transcribe.gguf";
    if (!m.write(path)) return nullptr;
    return moss_transcribe_init_from_file(path.string().c_str(), quiet());
  }
  std::string transcribe(moss_transcribe_context* c, int32_t n = 16000) {
    const std::vector<float> pcm = tone(n);
    char* t = moss_transcribe_transcribe(c, pcm.data(), n);
    if (t == nullptr) return "<null>";
    std::string s(t);
    std::free(t);
    return s;
  }
  TempDir dir_;
};

TEST_F(MossTranscribe, ChainModelWritesItsTranscript) {
  moss_transcribe_context* c = open(moss_test::transcribe_model());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(transcribe(c), "hi there");
  EXPECT_EQ(transcribe(c, 48000), "hi there");  // the cache grows and is reused
  moss_transcribe_free(c);
}

// The stage timer's switch is read once per process: each case runs in a
// child process, which exits 0 when the transcript is the plain one.
class MossTranscribeDeathTest : public MossTranscribe {};

TEST_F(MossTranscribeDeathTest, BenchSwitchOnlyPrintsStageTimes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using testing::AllOf;
  using testing::HasSubstr;
  using testing::Not;
  struct Case {
    const char* name;
    const char* value;
    bool on;
  };
  const Case cases[] = {{"ORVIKASR_MOSS_TRANSCRIBE_BENCH", "1", true}, {"MOSS_TRANSCRIBE_BENCH", "1", true}, {"ORVIKASR_MOSS_TRANSCRIBE_BENCH", "0", false}, {"ORVIKASR_MOSS_TRANSCRIBE_BENCH", "", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name) + "=" + k.value);
    const auto lines = AllOf(HasSubstr("  moss_transcribe_bench: mel "), HasSubstr("  moss_transcribe_bench: encoder "), HasSubstr("  moss_transcribe_bench: adapter "), HasSubstr("  moss_transcribe_bench: total "));
    EXPECT_EXIT(
        {
          setenv(k.name, k.value, 1);
          setenv("ORVIKASR_SUPPRESS_ENV_DEPRECATION", "1", 1);
          auto* c = open(moss_test::transcribe_model());
          const std::string text = c != nullptr ? transcribe(c) : std::string("<null>");
          moss_transcribe_free(c);
          std::fflush(stderr);
          std::_Exit(text == "hi there" ? 0 : 1);
        },
        testing::ExitedWithCode(0), k.on ? testing::Matcher<const std::string&>(lines)
                                         : testing::Matcher<const std::string&>(Not(HasSubstr("moss_transcribe_bench"))));
  }
}

TEST_F(MossTranscribe, QuantisedCacheGivesTheSameTranscript) {
  for (const char* type : {"q8_0", "f32"}) {
    ::setenv("ORVIKASR_KV_QUANT", type, 1);
    moss_transcribe_context* c = open(moss_test::transcribe_model());
    ASSERT_NE(c, nullptr) << type;
    EXPECT_EQ(transcribe(c), "hi there") << type;
    moss_transcribe_free(c);
  }
  ::unsetenv("ORVIKASR_KV_QUANT");
}

TEST_F(MossTranscribe, BudgetEndsTheTranscript) {
  moss_test::Options o;
  o.plan = {300, 301, 302, 303, 304};
  moss_transcribe_context* c = open(moss_test::transcribe_model(o));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(transcribe(c), "hi there again and more");
  moss_transcribe_set_max_new_tokens(c, 3);
  EXPECT_EQ(transcribe(c), "hi there again");
  moss_transcribe_set_max_new_tokens(c, 0);  // ignored
  EXPECT_EQ(transcribe(c), "hi there again");
  moss_transcribe_free(c);
}

TEST_F(MossTranscribe, EndTokenFirstAndNonFiniteLogitsGiveEmptyText) {
  moss_test::Options first_end;
  first_end.plan = {};
  moss_test::Options nan;
  nan.nan_head = true;
  for (const moss_test::Options& o : {first_end, nan}) {
    moss_transcribe_context* c = open(moss_test::transcribe_model(o));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(transcribe(c), "");
    moss_transcribe_free(c);
  }
}

TEST_F(MossTranscribe, NullArgumentsAndShortAudio) {
  moss_transcribe_context* c = open(moss_test::transcribe_model());
  ASSERT_NE(c, nullptr);
  const std::vector<float> pcm = tone(100);
  EXPECT_EQ(moss_transcribe_transcribe(nullptr, pcm.data(), 100), nullptr);
  EXPECT_EQ(moss_transcribe_transcribe(c, nullptr, 100), nullptr);
  EXPECT_EQ(moss_transcribe_transcribe(c, pcm.data(), 0), nullptr);
  EXPECT_EQ(transcribe(c, 100), "hi there");  // one frame, one token
  moss_transcribe_free(nullptr);
  moss_transcribe_free(c);
}

TEST_F(MossTranscribe, EncoderTokenCounts) {
  moss_transcribe_context* c = open(moss_test::transcribe_model());
  ASSERT_NE(c, nullptr);
  struct Case {
    int32_t samples, frames, tokens;
  };
  for (const Case& k : {Case{16000, 100, 13}, Case{16001, 100, 13}, Case{100, 1, 1}, Case{160000, 1000, 130}}) {
    const std::vector<float> pcm = tone(k.samples);
    int32_t n_mels = 0, T = 0, N = 0, dim = 0;
    float* mel = moss_transcribe_compute_mel(c, pcm.data(), k.samples, &n_mels, &T);
    ASSERT_NE(mel, nullptr);
    EXPECT_EQ(T, k.frames) << k.samples;
    float* enc = moss_transcribe_run_encoder(c, mel, n_mels, T, &N, &dim);
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(N, k.tokens) << k.samples;
    EXPECT_EQ(dim, 8);
    std::free(mel);
    std::free(enc);
  }
  moss_transcribe_free(c);
}

// A prompt pass over p + k rows equals p rows then k single steps.
TEST_F(MossTranscribe, PromptPassEqualsSingleSteps) {
  moss_test::expect_prompt_pass_equals_single_steps<moss_transcribe_context>(
      {[this] { return open(moss_test::transcribe_model()); }, moss_transcribe_free, moss_transcribe_embed_tokens,
       moss_transcribe_kv_init, moss_transcribe_run_llm_kv},
      {151644, 872, 198, 300, 301, 198});
}

// A prompt pass whose graph the address space cannot hold ends with the
// family's own line and no logits. The pass runs in a child whose address
// space is capped a little above what the open model has mapped.
TEST_F(MossTranscribe, APassThatCannotBeAllocatedSaysSo) {
  if (orvikasr_testkit::kAddressCapUnavailable) GTEST_SKIP() << "no address cap under the address sanitizer";
  ASSERT_TRUE(moss_test::transcribe_model().write(dir_ / "m.gguf"));
  const orvikasr_testkit::ChildEnd end = orvikasr_testkit::run_in_child(dir_ / "child.err", [&] {
    moss_transcribe_context_params p = moss_transcribe_context_default_params();
    p.n_threads = 1;
    p.verbosity = 0;
    moss_transcribe_context* c = moss_transcribe_init_from_file((dir_ / "m.gguf").string().c_str(), p);
    if (c == nullptr) return 11;
    // The pass's causal mask alone is 128 MB of F16 values, on the host and
    // again in the graph's buffers.
    constexpr int32_t kRows = 8192;
    if (moss_transcribe_kv_init(c, kRows + 1) != 1) return 12;
    const std::vector<float> rows(static_cast<size_t>(kRows) * 8, 0.01f);
    // Room for the pass's own host arrays but not for its graph's buffers.
    if (!orvikasr_testkit::cap_address_space(192u << 20)) return 14;
    float* logits = moss_transcribe_run_llm_kv(c, rows.data(), kRows, 0, nullptr, nullptr);
    return logits == nullptr ? 0 : 1;
  });
  ASSERT_TRUE(end.exited) << "signal " << end.signal << "\n" << end.err;
  ASSERT_EQ(end.code, 0) << end.err;
  EXPECT_NE(end.err.find("moss_transcribe: llm alloc failed\n"), std::string::npos) << end.err;
  EXPECT_EQ(end.err.find("llm_kv graph"), std::string::npos) << end.err;
}

struct Refusal {
  const char* name;
  std::function<void(GgufModel&)> edit;
  const char* says;
};

TEST_F(MossTranscribe, FilesNoGraphCanRunAreRefused) {
  const std::vector<Refusal> table = {
      {"adapter width",
       [](GgufModel& m) {
         m.reshape_tensor("adapter.down.weight", {16, 6});
       },
       "adapter.down.weight"},
      {"narrow encoder", [](GgufModel& m) { m.set_u32("moss_transcribe.enc.d_model", 2); }, "d_model"},
      {"vocab past the head", [](GgufModel& m) { m.set_u32("moss_transcribe.llm.vocab_size", moss_test::kVocab + 10); },
       "vocab_size"},
      {"start id past the rows",
       [](GgufModel& m) { m.set_u32("moss_transcribe.start_token_id", moss_test::kVocab + 5); }, "start_token_id"},
      {"short embedding",
       [](GgufModel& m) {
         m.reshape_tensor("llm.embed.weight", {8, 1000});
         m.reshape_tensor("llm.lm_head.weight", {8, 1000});
         m.set_u32("moss_transcribe.llm.vocab_size", 1000);
       },
       "embedding rows"},
      {"missing layer tensor", [](GgufModel& m) { m.drop_tensor("enc.blk.0.attn.k.weight"); }, "attn.k.weight"},
      {"no layers", [](GgufModel& m) { m.set_u32("moss_transcribe.llm.num_layers", 0); }, "num_layers"},
      {"huge layer count", [](GgufModel& m) { m.set_u32("moss_transcribe.enc.encoder_layers", 3000000); },
       "encoder_layers"},
      {"heads not dividing", [](GgufModel& m) { m.set_u32("moss_transcribe.enc.encoder_attention_heads", 3); },
       "heads"},
      {"nan rope", [](GgufModel& m) { m.set_f32("moss_transcribe.llm.rope_theta", NAN); }, "rope_theta"},
      {"norm in a block type", [](GgufModel& m) { m.retype_tensor("enc.ln_post.weight", GGML_TYPE_F16); },
       "enc.ln_post.weight"},
      {"few position rows", [](GgufModel& m) { m.set_u32("moss_transcribe.enc.max_source_positions", 5); },
       "max_source_positions"},
  };
  for (const Refusal& r : table) {
    GgufModel m = moss_test::transcribe_model();
    r.edit(m);
    testing::internal::CaptureStderr();
    moss_transcribe_context* c = open(m);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c, nullptr) << r.name;
    moss_transcribe_free(c);
    EXPECT_NE(err.find(r.says), std::string::npos) << r.name << ": " << err;
    EXPECT_NE(err.find("moss_transcribe: failed to load model"), std::string::npos) << r.name;
  }
}

TEST_F(MossTranscribe, SemanticEditsAreRefusedOrRunWithoutAbort) {
  moss_test::Options small;
  small.small_file = true;
  const GgufModel base = moss_test::transcribe_model(small);
  orvikasr_testkit::run_kit_edits(
      base, [&](const GgufModel& m) { return open(m); },
      [&](moss_transcribe_context* c) {
        moss_transcribe_set_max_new_tokens(c, 2);
        const std::vector<float> pcm = tone(1600);
        std::free(moss_transcribe_transcribe(c, pcm.data(), 1600));
      },
      moss_transcribe_free);
}

TEST_F(MossTranscribe, TheFileWithoutAHeadUsesTheEmbedding) {
  GgufModel m = moss_test::transcribe_model();
  m.drop_tensor("llm.lm_head.weight");
  moss_transcribe_context* c = open(m);
  ASSERT_NE(c, nullptr);
  moss_transcribe_set_max_new_tokens(c, 4);
  const std::string t = transcribe(c);  // tied logits: whatever the embedding picks, no crash
  EXPECT_NE(t, "<null>");
  moss_transcribe_free(c);
}

// The encoder of one layer against the numpy pass of reference_moss.py.
TEST_F(MossTranscribe, EncoderMatchesNumpy) {
  if (std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  }
  const GgufModel m = moss_test::transcribe_model();
  moss_transcribe_context* c = open(m);
  ASSERT_NE(c, nullptr);
  // 137 frames: a full chunk and a chunk of 37.
  const int32_t mels = 16, T = 137;
  std::vector<float> mel(static_cast<size_t>(mels * T));
  for (size_t i = 0; i < mel.size(); ++i) mel[i] = std::sin(0.37f * static_cast<float>(i)) * 0.8f;
  int32_t N = 0, dim = 0;
  float* enc = moss_transcribe_run_encoder(c, mel.data(), mels, T, &N, &dim);
  ASSERT_NE(enc, nullptr);
  ASSERT_EQ(N, 18);
  // Weights and input for the reference.
  {
    std::ofstream f((dir_ / "mel.f32").string(), std::ios::binary);
    f.write(reinterpret_cast<const char*>(mel.data()), static_cast<std::streamsize>(mel.size() * sizeof(float)));
  }
  std::ofstream shapes((dir_ / "shapes.txt").string());
  for (const auto& t : m.tensors()) {
    if (t.name.rfind("enc.", 0) != 0) continue;
    shapes << t.name;
    for (int64_t ne : t.shape) shapes << ' ' << ne;
    shapes << '\n';
    const std::vector<float> v = m.values(t.name);
    std::ofstream f((dir_ / (t.name + ".f32")).string(), std::ios::binary);
    f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  }
  shapes.close();
  const std::string cmd = std::string("/usr/bin/python3 ") + MOSS_ASR_TEST_DIR + "/reference_moss.py " +
                          dir_.path().string() + " transcribe_encoder " + std::to_string(T);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in((dir_ / "expected.f32").string(), std::ios::binary);
  std::vector<float> want(static_cast<size_t>(N) * dim);
  in.read(reinterpret_cast<char*>(want.data()), static_cast<std::streamsize>(want.size() * sizeof(float)));
  ASSERT_TRUE(in.good());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(enc[i], want[i], 2e-3f) << i;
  std::free(enc);
  moss_transcribe_free(c);
}

// One language-model layer over five rows (rotary positions, Q/K norms,
// grouped heads, causal attention) against the numpy pass.
TEST_F(MossTranscribe, LanguageModelLayerMatchesNumpy) {
  if (std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  }
  moss_test::Options o;
  o.live_llm = true;
  const GgufModel m = moss_test::transcribe_model(o);
  ::setenv("ORVIKASR_KV_QUANT", "f32", 1);  // the default F16 cache rounds the keys and values
  moss_transcribe_context* c = open(m);
  ASSERT_NE(c, nullptr);
  const int32_t n = 5;
  std::vector<float> rows(static_cast<size_t>(n) * 8);
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = std::cos(0.7f * static_cast<float>(i)) * 1.5f;
  ASSERT_EQ(moss_transcribe_kv_init(c, 8), 1);
  ::unsetenv("ORVIKASR_KV_QUANT");
  int32_t nv = 0;
  float* logits = moss_transcribe_run_llm_kv(c, rows.data(), n, 0, nullptr, &nv);
  ASSERT_NE(logits, nullptr);
  ASSERT_EQ(nv, moss_test::kVocab);
  {
    std::ofstream f((dir_ / "rows.f32").string(), std::ios::binary);
    f.write(reinterpret_cast<const char*>(rows.data()), static_cast<std::streamsize>(rows.size() * sizeof(float)));
  }
  std::ofstream shapes((dir_ / "shapes.txt").string());
  for (const auto& t : m.tensors()) {
    if (t.name.rfind("llm.", 0) != 0 || t.name == "llm.embed.weight") continue;
    shapes << t.name;
    for (int64_t ne : t.shape) shapes << ' ' << ne;
    shapes << '\n';
    const std::vector<float> v = m.values(t.name);
    std::ofstream f((dir_ / (t.name + ".f32")).string(), std::ios::binary);
    f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  }
  shapes.close();
  const std::string cmd = std::string("/usr/bin/python3 ") + MOSS_ASR_TEST_DIR + "/reference_moss.py " +
                          dir_.path().string() + " llm_layer " + std::to_string(n);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in((dir_ / "expected.f32").string(), std::ios::binary);
  std::vector<float> want(static_cast<size_t>(nv));
  in.read(reinterpret_cast<char*>(want.data()), static_cast<std::streamsize>(want.size() * sizeof(float)));
  ASSERT_TRUE(in.good());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(logits[i], want[i], 2e-3f) << i;
  std::free(logits);
  moss_transcribe_free(c);
}

// The developer dump switches write raw floats to a regular file and never
// through a symbolic link.
TEST_F(MossTranscribe, DumpSwitchesWriteOnlyRegularFiles) {
  moss_transcribe_context* c = open(moss_test::transcribe_model());
  ASSERT_NE(c, nullptr);
  const std::string target = (dir_ / "target.bin").string();
  { std::ofstream(target) << "keep"; }
  const std::string link = (dir_ / "link.bin").string();
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string plain = (dir_ / "mel.bin").string();
  const std::vector<float> pcm = tone(16000);
  for (const std::string& path : {link, plain}) {
    ::setenv("ORVIKASR_MOSS_TRANSCRIBE_MEL_DUMP", path.c_str(), 1);
    int32_t n_mels = 0, T = 0;
    float* mel = moss_transcribe_compute_mel(c, pcm.data(), 16000, &n_mels, &T);
    ::unsetenv("ORVIKASR_MOSS_TRANSCRIBE_MEL_DUMP");
    ASSERT_NE(mel, nullptr);
    std::free(mel);
  }
  std::ifstream kept(target);
  std::string word;
  kept >> word;
  EXPECT_EQ(word, "keep");
  EXPECT_EQ(std::filesystem::file_size(plain), 16u * 100u * sizeof(float));
  moss_transcribe_free(c);
}

// Each dump is told on every call that writes it: the features with the
// file they went to, the first layer and the encoder's output with their
// shapes (and the attention window).
TEST_F(MossTranscribe, DumpSwitchesSayEachWrite) {
  moss_transcribe_context* c = open(moss_test::transcribe_model());
  ASSERT_NE(c, nullptr);
  struct Dump {
    const char* name;
    std::string path;
    std::string line;
    uintmax_t bytes;
  };
  const std::string mel = (dir_ / "mel.bin").string();
  const std::vector<Dump> dumps = {
      {"ORVIKASR_MOSS_TRANSCRIBE_MEL_DUMP", mel, "moss_transcribe: dumped mel (16,100) to " + mel + "\n",
       16u * 100u * sizeof(float)},
      {"ORVIKASR_MOSS_TRANSCRIBE_L0_DUMP", (dir_ / "l0.bin").string(), "moss_transcribe: dumped enc_layer_0 (8,13)\n",
       8u * 13u * sizeof(float)},
      {"ORVIKASR_MOSS_TRANSCRIBE_ENC_DUMP", (dir_ / "enc.bin").string(),
       "moss_transcribe: dumped encoder_output (8,13) win=104\n", 8u * 13u * sizeof(float)},
  };
  for (const Dump& d : dumps) ::setenv(d.name, d.path.c_str(), 1);
  testing::internal::CaptureStderr();
  const std::string first = transcribe(c);
  const std::string second = transcribe(c);
  const std::string err = testing::internal::GetCapturedStderr();
  for (const Dump& d : dumps) ::unsetenv(d.name);
  EXPECT_EQ(first, "hi there");
  EXPECT_EQ(second, "hi there");
  for (const Dump& d : dumps) {
    SCOPED_TRACE(d.name);
    const size_t at = err.find(d.line);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_NE(err.find(d.line, at + d.line.size()), std::string::npos) << "told on each call: " << err;
    EXPECT_EQ(std::filesystem::file_size(d.path), d.bytes);
  }
  moss_transcribe_free(c);
}

// The importance-matrix tool is hooked into the family's scheduler: with
// its dump switch on, the first logits a transcription computes are written.
TEST_F(MossTranscribe, TheSchedulerCarriesTheImportanceMatrixTool) {
  namespace imx = orvikasr::core_imatrix::detail;
  const std::string dump = (dir_ / "logits.bin").string();
  imx::reset_for_tests();
  {
    brelvo::testkit::ScopedEnv out("ORVIKASR_ACTDUMP_OUT", dump.c_str());
    moss_transcribe_context* c = open(moss_test::transcribe_model());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(transcribe(c), "hi there");
    moss_transcribe_free(c);
  }
  imx::reset_for_tests();
  std::ifstream in(dump, std::ios::binary);
  ASSERT_TRUE(in) << "no dump at " << dump;
  int64_t count = 0;
  in.read(reinterpret_cast<char*>(&count), sizeof count);
  EXPECT_EQ(count, moss_test::kVocab);
  EXPECT_EQ(std::filesystem::file_size(dump), sizeof count + static_cast<uintmax_t>(moss_test::kVocab) * sizeof(float));
}

// A probe planted in the language model's layer makes the first token
// depend on the adapter rows: speech and silence of the same length decode
// differently only when the front end, the encoder, the adapter and the
// splice carry the audio through.
TEST_F(MossTranscribe, PlantedProbeMakesSpeechAndSilenceDiffer) {
  const std::vector<float> speech = orvikasr_testkit::espeak_pcm("hello world", dir_.path());
  ASSERT_GT(speech.size(), 8000u) << "espeak-ng or sox failed";
  const std::vector<float> silence(speech.size(), 0.0f);
  GgufModel m = moss_test::transcribe_model();
  std::vector<float> sp_rows, si_rows;
  int32_t n_rows = 0;
  {
    moss_transcribe_context* c = open(m);
    ASSERT_NE(c, nullptr);
    for (auto [pcm, rows] : {std::pair{&speech, &sp_rows}, std::pair{&silence, &si_rows}}) {
      int32_t n_mels = 0, T = 0, N = 0, dim = 0, width = 0;
      float* mel = moss_transcribe_compute_mel(c, pcm->data(), static_cast<int32_t>(pcm->size()), &n_mels, &T);
      ASSERT_NE(mel, nullptr);
      float* enc = moss_transcribe_run_encoder(c, mel, n_mels, T, &N, &dim);
      ASSERT_NE(enc, nullptr);
      float* ad = moss_transcribe_run_adapter(c, enc, N, dim, &n_rows, &width);
      ASSERT_NE(ad, nullptr);
      rows->assign(ad, ad + static_cast<size_t>(n_rows) * width);
      std::free(mel);
      std::free(enc);
      std::free(ad);
    }
    moss_transcribe_free(c);
  }
  const int32_t width = 8, hd = 32, heads = 2;
  std::vector<int32_t> plan = {moss_test::kLineBreak, 300, 301, moss_test::kEos};
  const auto chain = orvikasr_testkit::SuccessorChain::plan(moss_test::kVocab, plan, moss_test::kEos);
  const orvikasr_testkit::AudioProbe probe =
      orvikasr_testkit::plan_audio_probe(sp_rows, si_rows, n_rows, width, chain.free_units(width), n_rows + 10);
  ASSERT_TRUE(probe.ok) << "speech and silence rows do not differ in the free units";
  m.add_tensor("llm.blk.0.attn.q.weight", {width, heads * hd}, GGML_TYPE_F32,
               std::vector<float>(static_cast<size_t>(width) * heads * hd, 0.0f));
  std::vector<float> v(static_cast<size_t>(width) * hd, 0.0f);
  std::copy(probe.direction.begin(), probe.direction.end(), v.begin());
  m.add_tensor("llm.blk.0.attn.v.weight", {width, hd}, GGML_TYPE_F32, v);
  std::vector<float> out(static_cast<size_t>(heads * hd) * width, 0.0f);
  out[static_cast<size_t>(probe.unit) * heads * hd] = 1.0f;
  m.add_tensor("llm.blk.0.attn.o.weight", {heads * hd, width}, GGML_TYPE_F32, out);
  std::vector<float> head = m.values("llm.lm_head.weight");
  head[static_cast<size_t>(301) * width + static_cast<size_t>(probe.unit)] += probe.gain;
  m.add_tensor("llm.lm_head.weight", {width, moss_test::kVocab}, GGML_TYPE_F32, head);
  moss_transcribe_context* c = open(m);
  ASSERT_NE(c, nullptr);
  const auto run = [&](const std::vector<float>& pcm) {
    char* t = moss_transcribe_transcribe(c, pcm.data(), static_cast<int32_t>(pcm.size()));
    std::string text = t != nullptr ? t : "<null>";
    std::free(t);
    return text;
  };
  const std::string a = run(speech);
  const std::string b = run(silence);
  EXPECT_EQ(b, "hi there") << "silence adds nothing along the probe";
  EXPECT_NE(a, b);
  EXPECT_NE(a.find("there"), std::string::npos) << a;
  moss_transcribe_free(c);
}

class MossTranscribeSession : public MossTranscribe {
 protected:
  static void SetUpTestSuite() {
    using orvikasr::family::Slot;
    orvikasr::family::install(Slot::moss_transcribe, orvikasr::family::builtin_ops(Slot::moss_transcribe));
  }
};

TEST_F(MossTranscribeSession, EachNameTranscribes) {
  const auto path = dir_ / "moss-transcribe.gguf";
  ASSERT_TRUE(moss_test::transcribe_model().write(path));
  const std::vector<float> pcm = tone(16000);
  orvikasr_testkit::expect_each_name_answers(path, {"moss-transcribe", "moss_transcribe", "mosstranscribe"},
                                             "moss-transcribe", "hi there", pcm, {.flash_attn = 1});
}

// The family through the session at every thread count and with the
// activation recorder on.
class MossTranscribeSessionThreads : public MossTranscribeSession {};

TEST_F(MossTranscribeSessionThreads, TheFamilyGivesTheSameBitsAtEveryThreadCount) {
  const std::filesystem::path path = dir_ / "threads.gguf";
  ASSERT_TRUE(moss_test::transcribe_model().write(path));
  const std::vector<float> pcm = tone(16000);
  thread_table::expect_session_same_bits(path.string(), "moss-transcribe", pcm);
}

}  // namespace
