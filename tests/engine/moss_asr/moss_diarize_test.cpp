// MOSS diarisation on tiny model files: the window and adaptor frame counts,
// the chain model's text behind the time-marked prompt, the instruction and
// its markers, the stage timer, load refusals, and the session route.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/kit/edit_refusals.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "engine/kit/session_run.hpp"
#include "engine/kit/thread_table.hpp"
#include "families/moss_diarize/moss_diarize.h"
#include "family_registry.h"
#include "moss_models.hpp"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace {

using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

// Sums two sines of amplitude 0.4 and 0.1, so samples stay within 0.5 of zero. The result depends
// only on n, and a shorter buffer is a prefix of a longer one, which lets separate calls be
// compared.
std::vector<float> speechlike(int32_t n) {
  std::vector<float> pcm(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) pcm[static_cast<size_t>(i)] = 0.4f * std::sin(0.02f * i) + 0.1f * std::sin(0.5f * i);
  return pcm;
}

// googletest builds a new fixture for each test, so every test gets its own directory. Contexts
// are raw pointers that the test body frees itself.
class MossDiarize : public ::testing::Test {
 protected:
  // Writes the model to disk and loads it through the public C entry point. Null means either a
  // failed write or a refused load, so a test that expects a refusal must also look at the
  // message. Each call in a test reuses the same file name.
  moss_diarize_context* open(const GgufModel& m) {
    const auto path = dir_ / "moss-diarize.gguf";
    if (!m.write(path)) return nullptr;
    moss_diarize_context_params p = moss_diarize_default_params();
    p.n_threads = 2;
    p.verbosity = 0;
    return moss_diarize_init_from_file(path.string().c_str(), p);
  }
  // Copies the C string and releases it with std::free. A null result becomes "<null>", so a
  // failed call can be told from a transcript that is empty.
  std::string transcribe(moss_diarize_context* c, int32_t n) {
    const std::vector<float> pcm = speechlike(n);
    char* t = moss_diarize_transcribe(c, pcm.data(), n);
    if (t == nullptr) return "<null>";
    std::string s(t);
    std::free(t);
    return s;
  }
  TempDir dir_;
};

TEST_F(MossDiarize, WindowAndAdaptorFrames) {
  moss_diarize_context* c = open(moss_test::diarize_model());
  ASSERT_NE(c, nullptr);
  struct Case {
    int32_t samples, frames, rows;
  };
  // The frame count is 4 * ceil(samples / 1280), and a row covers four frames. 160000 samples give
  // 125 * 4 = 500 frames. 480001 is one sample past a 480000-sample window: 1500 frames from the
  // first and 4 from the second, so 1504 frames and 376 rows. 1000 samples still round up to one
  // row.
  for (const Case& k : {Case{160000, 500, 125}, Case{480001, 1504, 376}, Case{1000, 4, 1}}) {
    const std::vector<float> pcm = speechlike(k.samples);
    int32_t G = 0, d = 0, rows = 0, width = 0;
    float* enc = moss_diarize_run_encoder(c, pcm.data(), k.samples, &G, &d);
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(G, k.frames) << k.samples;
    EXPECT_EQ(d, 8);
    // ASSERT stops at the first bad value, where EXPECT could print thousands of failures.
    for (int32_t i = 0; i < G * d; ++i) ASSERT_TRUE(std::isfinite(enc[i]));
    // The adaptor takes the encoder's own buffer with its G and d, so enc has to stay allocated
    // until this call returns.
    float* ad = moss_diarize_run_adaptor(c, enc, G, d, &rows, &width);
    ASSERT_NE(ad, nullptr);
    EXPECT_EQ(rows, k.rows) << k.samples;
    EXPECT_EQ(width, 8);
    std::free(enc);
    std::free(ad);
  }
  moss_diarize_free(c);
}

TEST_F(MossDiarize, ChainModelWritesItsTextBehindTheMarkers) {
  moss_diarize_context* c = open(moss_test::diarize_model());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(transcribe(c, 160000), "hi there");
  moss_diarize_set_ask(c, "<|im_start|>hi");
  EXPECT_EQ(transcribe(c, 16000), "hi there");
  moss_diarize_set_ask(c, nullptr);
  // The limit counts generated tokens. "hi" is the single id 300 in this vocabulary, so a limit of
  // 1 cuts "hi there" to "hi". The setting stays on the context, which is why it comes after the
  // full-length transcripts.
  moss_diarize_set_max_new_tokens(c, 1);
  EXPECT_EQ(transcribe(c, 16000), "hi");
  moss_diarize_free(c);
}

// The stage timer's switch is read once per process: each case runs in a
// child process, which exits 0 when the transcript is the plain one.
class MossDiarizeDeathTest : public MossDiarize {};

TEST_F(MossDiarizeDeathTest, BenchSwitchOnlyPrintsStageTimes) {
  // The threadsafe style starts the test binary again for each death test instead of only forking.
  // Each case therefore reads the switch in a new process, with no value kept from the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using testing::AllOf;
  using testing::HasSubstr;
  using testing::Not;
  struct Case {
    const char* name;
    const char* value;
    bool on;
  };
  const Case cases[] = {{"ORVIKASR_MOSS_DIARIZE_BENCH", "1", true}, {"MOSS_DIARIZE_BENCH", "1", true}, {"ORVIKASR_MOSS_DIARIZE_BENCH", "0", false}, {"ORVIKASR_MOSS_DIARIZE_BENCH", "", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name) + "=" + k.value);
    // All three stage lines must appear when the timer is on. The off cases look for the bare
    // prefix instead, so a single stray line of any stage fails them.
    const auto lines = AllOf(HasSubstr("  moss_diarize_bench: encoder "), HasSubstr("  moss_diarize_bench: adaptor "), HasSubstr("  moss_diarize_bench: total "));
    // The variables are set inside the child, so they can't reach the parent or the next case. The
    // matcher sees the child's stderr, while the exit code carries the transcript check.
    // std::_Exit skips normal shutdown, hence the explicit flush before it.
    EXPECT_EXIT(
        {
          setenv(k.name, k.value, 1);
          setenv("ORVIKASR_SUPPRESS_ENV_DEPRECATION", "1", 1);
          auto* c = open(moss_test::diarize_model());
          const std::string text = c != nullptr ? transcribe(c, 16000) : std::string("<null>");
          moss_diarize_free(c);
          std::fflush(stderr);
          std::_Exit(text == "hi there" ? 0 : 1);
        },
        testing::ExitedWithCode(0), k.on ? testing::Matcher<const std::string&>(lines)
                                         : testing::Matcher<const std::string&>(Not(HasSubstr("moss_diarize_bench"))));
  }
}

// The convolution-stem switch: on, each window's graph holds the stem's
// tensors and each is printed once per window, and the encoder frames are
// the bits the plain graph gives; "0" or unset prints nothing. Its printing
// is decided once per process, so each case runs in a child process, which
// exits 0 when everything holds (1: other bits, 2: other lines).
TEST_F(MossDiarizeDeathTest, DumpConvSwitchPrintsTheStemPerWindowAndChangesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* kSwitch = "ORVIKASR_MOSS_DIARIZE_DUMP_CONV";
  // 480000 samples fill one window and the extra one opens a second, so a line printed per window
  // must be counted twice, not once.
  const int32_t n = 480001;  // two windows
  // Returns a copy of the encoder frames, or an empty vector when the encoder gives null; the
  // callers treat empty as failure.
  auto encode = [&](moss_diarize_context* c) {
    const std::vector<float> pcm = speechlike(n);
    int32_t G = 0, d = 0;
    float* enc = moss_diarize_run_encoder(c, pcm.data(), n, &G, &d);
    std::vector<float> out;
    if (enc != nullptr) out.assign(enc, enc + static_cast<size_t>(G) * d);
    std::free(enc);
    return out;
  };
  // Counts occurrences of piece, resuming one character after each hit, so overlapping matches
  // count too.
  auto count = [](const std::string& text, const std::string& piece) {
    size_t k = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++k;
    return k;
  };
  // Name, the dimensions printed (16 bands, width 8, 3000 frames a window).
  const std::pair<const char*, const char*> lines[4] = {{"mel_in_graph", "ne=[3000,16,1] first5=["},
                                                        {"conv1_raw", "ne=[3000,8,1] first5=["},
                                                        {"conv1_out", "ne=[3000,8,1] first5=["},
                                                        {"conv_stem_out", "ne=[8,1500,1] first5=["}};
  // The switch is set before the model opens. Stderr is captured around the first encode only, so
  // the transcript that follows can't add lines to the count. The second encode uses the same
  // context with the switch unset and supplies the frames to compare with.
  EXPECT_EXIT(
      {
        setenv(kSwitch, "1", 1);
        auto* c = open(moss_test::diarize_model());
        testing::internal::CaptureStderr();
        const std::vector<float> dumped = encode(c);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string text = c != nullptr ? transcribe(c, 16000) : std::string("<null>");
        unsetenv(kSwitch);
        const std::vector<float> plain = encode(c);
        moss_diarize_free(c);
        int bad = 0;
        if (dumped.empty() || dumped.size() != plain.size() ||
            std::memcmp(dumped.data(), plain.data(), plain.size() * sizeof(float)) != 0 || text != "hi there") {
          // The check for empty frames keeps two failed encodes from passing as equal, and the
          // size check comes before memcmp so that it reads within both buffers. memcmp compares
          // bits, which is stricter than a float comparison. The codes are flags: exit 3 means
          // both checks failed.
          bad |= 1;
        }
        for (const auto& [name, dims] : lines) {
          // One line per window over two windows makes exactly 2; a missing or repeated line fails
          // alike.
          if (count(err, std::string("moss_diarize: ") + name + " " + dims) != 2) bad |= 2;
        }
        std::_Exit(bad);
      },
      testing::ExitedWithCode(0), "");
  for (const char* value : {"0", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(value != nullptr ? value : "(unset)");
    // Exit 1 means the encoder gave no frames, so silence from a failed run doesn't pass; 2 means
    // something was dumped. The search piece is just " ne=[", which catches any of the four tensor
    // lines whatever its name or size.
    EXPECT_EXIT(
        {
          if (value != nullptr) {
            setenv(kSwitch, value, 1);
          } else {
            // A child inherits the parent's environment, so the variable is removed explicitly in
            // case the shell running the tests has it set.
            unsetenv(kSwitch);
          }
          auto* c = open(moss_test::diarize_model());
          testing::internal::CaptureStderr();
          const std::vector<float> frames = encode(c);
          const std::string err = testing::internal::GetCapturedStderr();
          moss_diarize_free(c);
          std::_Exit(frames.empty() ? 1 : count(err, " ne=[") != 0 ? 2 : 0);
        },
        testing::ExitedWithCode(0), "");
  }
}

TEST_F(MossDiarize, NonFiniteLogitsGiveEmptyText) {
  moss_test::Options o;
  o.nan_head = true;
  moss_diarize_context* c = open(moss_test::diarize_model(o));
  ASSERT_NE(c, nullptr);
  // transcribe() would give "<null>" for a null pointer, so this demands an allocated empty
  // string, not a failed call.
  EXPECT_EQ(transcribe(c, 16000), "");
  moss_diarize_free(c);
}

TEST_F(MossDiarize, TokenizerMatchesMarkersAndMergesText) {
  moss_diarize_context* c = open(moss_test::diarize_model());
  ASSERT_NE(c, nullptr);
  struct Case {
    const char* text;
    std::vector<int32_t> ids;
  };
  // A marker becomes one id even with text directly behind it: "<|im_end|>hi" gives 151645 and
  // then 300, the merged id of "hi". The other rows cover a digit after a marker and a newline,
  // which keeps its own id.
  for (const Case& k :
       {Case{"<|im_end|>hi", {151645, 300}}, Case{"<|audio_pad|>5", {151671, 20}}, Case{"hi\n", {300, 198}}}) {
    std::vector<int32_t> ids(16);
    const int32_t n = moss_diarize_tokenize(c, k.text, ids.data(), 16);
    ids.resize(static_cast<size_t>(n));
    EXPECT_EQ(ids, k.ids) << k.text;
  }
  // With too little room the return value is the number of ids written, not the number needed: the
  // two-id text gives 1 and leaves the marker's id in the buffer. Room for zero ids returns 0.
  int32_t one[1] = {0};
  EXPECT_EQ(moss_diarize_tokenize(c, "<|im_end|>hi", one, 1), 1);
  EXPECT_EQ(one[0], 151645);
  EXPECT_EQ(moss_diarize_tokenize(c, "hi", one, 0), 0);
  moss_diarize_free(c);
}

TEST_F(MossDiarize, FilesNoGraphCanRunAreRefused) {
  struct Refusal {
    // name labels failures, edit changes one thing in a valid model, and says is text that the
    // loader's stderr must contain.
    const char* name;
    std::function<void(GgufModel&)> edit;
    const char* says;
  };
  const std::vector<Refusal> table = {
      {"adaptor width", [](GgufModel& m) { m.set_u32("moss_diarize.adaptor.out_dim", 6); }, "out_dim"},
      {"adaptor tensor width",
       [](GgufModel& m) {
         // The row above changes the declared width and leaves the tensors alone; this one does
         // the reverse. Together they require metadata and tensor shape to agree.
         m.reshape_tensor("adaptor.fc2.weight", {16, 6});
       },
       "adaptor.fc2.weight"},
      {"short positions",
       [](GgufModel& m) {
         // A full window leaves the convolution stem with 1500 positions, so a table of 100 can't
         // cover it.
         m.reshape_tensor("enc.pos_embed.weight", {8, 100});
       },
       "pos_embed"},
      {"audio id past the rows", [](GgufModel& m) { m.set_u32("moss_diarize.audio_token_id", moss_test::kVocab + 1); },
       "audio_token_id"},
      {"vocab past the head", [](GgufModel& m) { m.set_u32("moss_diarize.llm.vocab_size", moss_test::kVocab + 1); },
       "vocab_size"},
      {"no merge", [](GgufModel& m) { m.set_u32("moss_diarize.audio_merge_size", 0); }, "audio_merge_size"},
      {"missing tensor", [](GgufModel& m) { m.drop_tensor("adaptor.norm.bias"); }, "adaptor.norm.bias"},
  };
  for (const Refusal& r : table) {
    // The model is built anew for each row, so edits don't pile up and each refusal has a single
    // cause.
    GgufModel m = moss_test::diarize_model();
    r.edit(m);
    testing::internal::CaptureStderr();
    moss_diarize_context* c = open(m);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c, nullptr) << r.name;
    moss_diarize_free(c);
    // The message has to name the offending field. A null context alone would also result from a
    // failed write or from a refusal for some other reason.
    EXPECT_NE(err.find(r.says), std::string::npos) << r.name << ": " << err;
  }
}

TEST_F(MossDiarize, SemanticEditsAreRefusedOrRunWithoutAbort) {
  moss_test::Options small;
  small.small_file = true;
  const GgufModel base = moss_test::diarize_model(small);
  // The helper gets the base model and three callbacks: open, run and free. The transcript is
  // released unchecked, since an edited model may give any text. Two new tokens and 1600 samples
  // (8 encoder frames) keep each run short.
  orvikasr_testkit::run_kit_edits(
      base, [&](const GgufModel& m) { return open(m); },
      [&](moss_diarize_context* c) {
        moss_diarize_set_max_new_tokens(c, 2);
        const std::vector<float> pcm = speechlike(1600);
        std::free(moss_diarize_transcribe(c, pcm.data(), 1600));
      },
      moss_diarize_free);
}

// One 30 s window through the encoder against the numpy pass of
// reference_moss.py (the log-mel of the padded window as its input).
TEST_F(MossDiarize, EncoderMatchesNumpy) {
  // The same interpreter path runs the reference below, so this probe shows whether that script
  // can import numpy. Without it the test is skipped, not failed.
  if (std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-numpy is not installed (scripts/setup installs it)";
  }
  const GgufModel m = moss_test::diarize_model();
  moss_diarize_context* c = open(m);
  ASSERT_NE(c, nullptr);
  const int32_t n = 48000;  // 3 s: 4 * ceil(48000 / 1280) = 152 frames kept
  std::vector<float> window(480000, 0.0f);
  const std::vector<float> pcm = speechlike(n);
  std::copy(pcm.begin(), pcm.end(), window.begin());
  int32_t n_mels = 0, T = 0;
  // The reference gets the mel of the zero-padded window, while the encoder below gets only the
  // 48000 raw samples. A match therefore also checks how the encoder fills the rest of its window.
  float* mel = moss_diarize_compute_mel(c, window.data(), static_cast<int32_t>(window.size()), &n_mels, &T);
  ASSERT_NE(mel, nullptr);
  ASSERT_EQ(T, 3000);
  int32_t G = 0, d = 0;
  float* enc = moss_diarize_run_encoder(c, pcm.data(), n, &G, &d);
  ASSERT_NE(enc, nullptr);
  ASSERT_EQ(G, 152);
  {
    // The inner block closes the stream, so the mel is fully on disk before Python starts.
    std::ofstream f((dir_ / "mel.f32").string(), std::ios::binary);
    f.write(reinterpret_cast<const char*>(mel), static_cast<std::streamsize>(sizeof(float) * 16 * T));
  }
  std::ofstream shapes((dir_ / "shapes.txt").string());
  for (const auto& t : m.tensors()) {
    // rfind with position 0 is a prefix test: only encoder tensors are exported. Each gets a line
    // in shapes.txt with its name and dimensions, and a raw float file of the same name.
    if (t.name.rfind("enc.", 0) != 0) continue;
    shapes << t.name;
    for (int64_t ne : t.shape) shapes << ' ' << ne;
    shapes << '\n';
    const std::vector<float> v = m.values(t.name);
    std::ofstream f((dir_ / (t.name + ".f32")).string(), std::ios::binary);
    f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  }
  // Closed by hand because this stream is still in scope when the script runs; buffered lines
  // could otherwise be absent from the file.
  shapes.close();
  const std::string cmd = std::string("/usr/bin/python3 ") + MOSS_ASR_TEST_DIR + "/reference_moss.py " +
                          dir_.path().string() + " diarize_encoder " + std::to_string(T);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in((dir_ / "expected.f32").string(), std::ios::binary);
  // The reference writes the whole window, 1500 frames, while the encoder keeps only the first G.
  // With G = 152 and d = 8 the loop compares the first 1216 values. A file that is too short makes
  // the read fail and the stream check stop the test.
  std::vector<float> want(static_cast<size_t>(1500) * d);
  in.read(reinterpret_cast<char*>(want.data()), static_cast<std::streamsize>(want.size() * sizeof(float)));
  ASSERT_TRUE(in.good());
  for (size_t i = 0; i < static_cast<size_t>(G) * d; ++i) ASSERT_NEAR(enc[i], want[i], 2e-3f) << i;
  std::free(mel);
  std::free(enc);
  moss_diarize_free(c);
}

class MossDiarizeSession : public MossDiarize {
 protected:
  // Runs once before the first test of a suite, and also for the derived thread suite, which
  // inherits it. It puts the built-in operations into the family's slot before any session is
  // opened.
  static void SetUpTestSuite() {
    using orvikasr::family::Slot;
    orvikasr::family::install(Slot::moss_diarize, orvikasr::family::builtin_ops(Slot::moss_diarize));
  }
};

TEST_F(MossDiarizeSession, EachNameTranscribes) {
  // The model is only written here, not loaded through open(), because the session helper takes a
  // path.
  const auto path = dir_ / "moss-diarize.gguf";
  ASSERT_TRUE(moss_test::diarize_model().write(path));
  const std::vector<float> pcm = speechlike(16000);
  // Four spellings, with hyphens or underscores and with or without "transcribe", must all lead to
  // the same transcript that the direct C calls give.
  orvikasr_testkit::expect_each_name_answers(
      path, {"moss-diarize", "moss_diarize", "moss-transcribe-diarize", "moss_transcribe_diarize"}, "moss-diarize",
      "hi there", pcm, {.flash_attn = 1});
}

// The family through the session at every thread count and with the
// activation recorder on.
class MossDiarizeSessionThreads : public MossDiarizeSession {};

TEST_F(MossDiarizeSessionThreads, TheFamilyGivesTheSameBitsAtEveryThreadCount) {
  const std::filesystem::path path = dir_ / "threads.gguf";
  ASSERT_TRUE(moss_test::diarize_model().write(path));
  const std::vector<float> pcm = speechlike(16000);
  thread_table::expect_session_same_bits(path.string(), "moss-diarize", pcm);
}

}  // namespace
