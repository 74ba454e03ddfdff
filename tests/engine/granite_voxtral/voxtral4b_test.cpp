// Voxtral streaming on tiny models written by the test: loading and its
// refusals, the delay scales and the causal encoder against numpy, the
// stream's encoder (ring cache) against the whole-buffer encoder, feeds of
// any size, the default, live and decoder-thread modes, failures and early
// closes that end without a hang, and the session route.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "engine/kit/edit_refusals.hpp"
#include "engine/kit/family_files.hpp"
#include "engine/kit/gguf_model.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "engine/kit/session_run.hpp"
#include "engine/kit/thread_table.hpp"
#include "families/voxtral4b/voxtral4b.h"
#include "family_registry.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"
#include "voxtral4b_model.hpp"

namespace voxtral4b_tests {

namespace {

namespace fs = std::filesystem;
using orvikasr_testkit::GgufModel;
using orvikasr_testkit::numpy_present;
using orvikasr_testkit::read_floats;
using orvikasr_testkit::write_raw;
using Floats = std::unique_ptr<float, decltype(&std::free)>;

using voxtral4b_test::kD;
using voxtral4b_test::kAda;
using voxtral4b_test::kLayers;
using voxtral4b_test::kWindow;
using voxtral4b_test::kVocab;
using voxtral4b_test::pieces;
using voxtral4b_test::stream_file;

// Lets a unique_ptr own the context, so a failed ASSERT that leaves the test early still frees it.
struct Free {
  void operator()(voxtral4b_context* c) const { voxtral4b_free(c); }
};
using Ctx = std::unique_ptr<voxtral4b_context, Free>;
// Streams are declared after their context in these tests, so they are destroyed first and a
// stream never outlives the context it was opened on.
struct Close {
  void operator()(voxtral4b_stream* s) const { voxtral4b_stream_close(s); }
};
using Stream = std::unique_ptr<voxtral4b_stream, Close>;

// A voiced tone under a slow envelope: speech-like energy in the mel bands.
std::vector<float> tone(size_t n, uint32_t seed) {
  // The seed changes only the noise; the tone and its envelope are the same for every call. Equal
  // arguments give equal samples, which the tests that compare runs rely on.
  std::vector<float> v(n);
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps by definition, so the sequence is the same on every platform.
    x = x * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / 16000.0;
    // The envelope swings between 0 and 1 three times a second, so the tone peaks near 0.3. The
    // noise term takes the top 24 bits of x as a fraction from 0 to 1, giving about -0.01 to 0.01.
    const double env = 0.5 + 0.5 * std::sin(2.0 * M_PI * 3.0 * t);
    v[i] = static_cast<float>(0.3 * env * std::sin(2.0 * M_PI * 220.0 * t) +
                              0.02 * (static_cast<double>(x >> 8) / 16777216.0 - 0.5));
  }
  return v;
}

double cosine(const float* a, const float* b, size_t n) {
  double ab = 0.0, aa = 0.0, bb = 0.0;
  for (size_t i = 0; i < n; ++i) {
    ab += static_cast<double>(a[i]) * b[i];
    aa += static_cast<double>(a[i]) * a[i];
    bb += static_cast<double>(b[i]) * b[i];
  }
  // The small term keeps a zero vector from dividing by zero: the result is then 0 and not NaN, so
  // a row of zeros fails a "greater than 0.999" check.
  return ab / std::sqrt(aa * bb + 1e-30);
}

// The stream switches of one mode, set for the life of the object.
class Mode {
 public:
  // Both switches are cleared first, so a value from the caller's environment cannot leak into a
  // run. A name other than "live" or "thread", such as "default", leaves both unset.
  explicit Mode(const char* name) {
    unset();
    if (std::string(name) == "live") setenv("ORVIKASR_VOXTRAL4B_STREAM_LIVE", "0", 1);
    if (std::string(name) == "thread") setenv("ORVIKASR_VOXTRAL4B_STREAM_DECODER_THREAD", "", 1);
  }
  // Clears the switches and does not put back earlier values. The environment belongs to the whole
  // process, so two Mode objects must not overlap in time.
  ~Mode() { unset(); }
  // A copy's destructor would clear the switches while the first object still counts on them.
  Mode(const Mode&) = delete;
  Mode& operator=(const Mode&) = delete;

 private:
  static void unset() {
    unsetenv("ORVIKASR_VOXTRAL4B_STREAM_LIVE");
    unsetenv("ORVIKASR_VOXTRAL4B_STREAM_DECODER_THREAD");
  }
};

// Results of one stream_run. A feed of -100 means the stream did not open, and times of -1 mean
// that none were reported. The embeddings are audio rows of kD floats laid end to end.
struct StreamRun {
  int32_t feed = 0;
  int32_t flush = 0;
  std::string text;
  double t0 = -1.0, t1 = -1.0;
  std::vector<float> embeddings;
};

}  // namespace

// Shared ground for the tests: open() writes a model to a file and loads it, stream_run() takes
// audio through a whole stream, and run_reference() has a Python script compute the expected
// values from the same tensors. Each test gets a fresh temporary directory and file counter, while
// the family's operations are installed once for the suite.
class Voxtral4b : public ::testing::Test {
 protected:
  // The session tests find the family through this slot, so it has to be filled before the first
  // of them runs.
  static void SetUpTestSuite() {
    using orvikasr::family::Slot;
    orvikasr::family::install(Slot::voxtral4b, orvikasr::family::builtin_ops(Slot::voxtral4b));
  }
  Ctx open(const GgufModel& m, std::string* log = nullptr, int verbosity = 0) {
    // The counter gives each model its own file, so a context opened earlier in the test does not
    // see its file overwritten by a later one.
    const auto path = dir_.path() / ("v4b-" + std::to_string(files_++) + ".gguf");
    return Ctx(orvikasr_testkit::open_captured(m, path, voxtral4b_context_default_params(), voxtral4b_init_from_file,
                                               log, verbosity));
  }
  fs::path fresh_dir() {
    const fs::path d = dir_.path() / ("ref-" + std::to_string(files_++));
    fs::create_directories(d);
    return d;
  }
  // Hands the script its input as files: one raw float file per tensor whose name starts with one
  // of the prefixes, their shapes in config.json, and `in` as in.bin. `extra` is pasted in as bare
  // JSON members and must not be empty, as a comma follows it. If the script fails the result is
  // empty, which the callers' size checks catch.
  std::vector<float> run_reference(const GgufModel& m, const char* mode, std::initializer_list<const char*> prefixes,
                                   const std::string& extra, const std::vector<float>& in) {
    const fs::path dir = fresh_dir();
    std::string shapes;
    for (const auto& tensor : m.tensors()) {
      bool take = false;
      // rfind with position 0 can match only at the start of the name, which makes it a prefix
      // test.
      for (const char* p : prefixes) take = take || tensor.name.rfind(p, 0) == 0;
      if (!take) continue;
      const std::vector<float> v = m.values(tensor.name);
      write_raw(dir / (tensor.name + ".bin"), v.data(), v.size());
      std::string dims;
      // Dimensions keep the model's order, innermost first: a {32, 4} tensor is written as 32,4,
      // and the script has to read it that way round.
      for (int64_t d : tensor.shape) dims += (dims.empty() ? "" : ",") + std::to_string(d);
      shapes += (shapes.empty() ? "" : ",") + ("\"" + tensor.name + "\":[" + dims + "]");
    }
    // The stream is a temporary, closed at the end of this statement, so the file is complete on
    // disk before the script starts.
    std::ofstream(dir / "config.json") << "{" << extra << ",\"shapes\":{" << shapes << "}}";
    write_raw(dir / "in.bin", in.data(), in.size());
    const std::string cmd = std::string("/usr/bin/python3 ") + GRANITE_VOXTRAL_TEST_DIR + "/reference_voxtral.py " +
                            mode + " " + dir.string();
    if (std::system(cmd.c_str()) != 0) return {};
    return read_floats(dir / "out.bin");
  }
  // One stream over `pcm` fed in pieces of `piece` samples (0: one call).
  StreamRun stream_run(voxtral4b_context* c, const std::vector<float>& pcm, size_t piece = 0,
                       std::string* err = nullptr) {
    StreamRun r;
    // GoogleTest allows one stderr capture at a time, so each way out of this function has to end
    // it, including the early return when the stream does not open. Callers must not hold a
    // capture of their own.
    testing::internal::CaptureStderr();
    Stream s(voxtral4b_stream_open(c));
    if (s == nullptr) {
      testing::internal::GetCapturedStderr();
      r.feed = -100;
      return r;
    }
    const size_t step = piece == 0 ? pcm.size() : piece;
    // Stops at the first feed that returns nonzero and keeps that code in r.feed. The last piece
    // is cut to what is left: 16000 samples in pieces of 4097 end with one of 3709.
    for (size_t at = 0; at < pcm.size() && r.feed == 0; at += step) {
      r.feed = voxtral4b_stream_feed(s.get(), pcm.data() + at, static_cast<int32_t>(std::min(step, pcm.size() - at)));
    }
    // Flush runs even after a failed feed, so its own code is recorded as well.
    r.flush = voxtral4b_stream_flush(s.get());
    char buf[256];
    int64_t count = 0;
    voxtral4b_stream_get_text(s.get(), buf, sizeof(buf), &r.t0, &r.t1, &count);
    r.text = buf;
    // Read while the stream is still open, since the embeddings are taken from the stream itself.
    r.embeddings = orvikasr::voxtral4b_detail::stream_embeddings(s.get());
    // Closing before the capture ends puts whatever the close prints into the log as well.
    s.reset();
    const std::string log = testing::internal::GetCapturedStderr();
    if (err != nullptr) *err = log;
    return r;
  }
  brelvo::testkit::TempDir dir_;
  int files_ = 0;
};

TEST_F(Voxtral4b, LoadsAndRefusesFilesNoGraphCanRun) {
  std::string log;
  Ctx c = open(stream_file(), &log, 1);
  ASSERT_NE(c, nullptr) << log;
  // The delay counts audio rows of 80 ms: 6 x 80 = 480 ms.
  EXPECT_NE(log.find("ada_scales computed for delay=6 (480 ms)"), std::string::npos) << log;
  EXPECT_NE(log.find("fused QKV for 2 LLM layers"), std::string::npos) << log;
  EXPECT_NE(log.find(" specials + 150000 BPE)\n"), std::string::npos) << log;
  EXPECT_EQ(orvikasr::voxtral4b_detail::fused_layers(c.get()), 2);
  // Each case makes one change to a good model and names a piece of the message the refusal must
  // print. The width cases set one number against tensors that stay as they were, such as
  // proj.in_dim 33 where proj1.weight has 4 x 8 = 32, or a vocabulary of 1041 against 1040
  // embedding rows.
  const struct {
    const char* what;
    std::function<void(GgufModel&)> edit;
    const char* message;
  } cases[] = {
      {"missing decoder weight", [](GgufModel& m) { m.drop_tensor("blk.0.ffn_up.weight"); },
       "1 required tensors missing"},
      {"two missing decoder weights",
       [](GgufModel& m) {
         m.drop_tensor("blk.0.ffn_up.weight");
         m.drop_tensor("output_norm.weight");
       },
       "voxtral4b: ERROR: 2 required tensors missing \xE2\x80\x94 GGUF file is corrupt or truncated.\n"
       "           If the file is > 2 GB, this may be a Windows fseek overflow bug.\n"
       "           Re-download the model or update OrvikASR to the latest version.\n"},
      {"missing adapter", [](GgufModel& m) { m.drop_tensor("proj2.weight"); }, "missing tensor 'proj2.weight'"},
      {"short delay tensor", [](GgufModel& m) { m.reshape_tensor("blk.1.ada_norm_up.weight", {kAda, kD - 1}); },
       "blk.1.ada_norm_up.weight"},
      {"delay tensor in F16", [](GgufModel& m) { m.retype_tensor("blk.0.ada_norm_down.weight", GGML_TYPE_F16); },
       "blk.0.ada_norm_down.weight"},
      {"short mel bank", [](GgufModel& m) { m.reshape_tensor("audio.mel_filters", {128, 200}); }, "mel_filters"},
      {"short window", [](GgufModel& m) { m.reshape_tensor("audio.mel_window", {399}); }, "mel_window"},
      {"adapter width", [](GgufModel& m) { m.set_u32("voxtral4b.proj.in_dim", 33); }, "proj.in_dim"},
      {"audio rows", [](GgufModel& m) { m.set_u32("voxtral4b.proj.out_dim", 16); }, "proj.out_dim"},
      {"vocabulary", [](GgufModel& m) { m.set_u32("voxtral4b.llm.vocab_size", kVocab + 1); }, "vocab_size"},
      {"decoder window", [](GgufModel& m) { m.set_u32("voxtral4b.llm.sliding_window", 100); }, "sliding_window"},
      {"odd encoder heads", [](GgufModel& m) { m.set_u32("voxtral4b.audio.head_dim", 3); }, "audio.head_dim"},
      {"blob of two rows",
       [](GgufModel& m) {
         // The element type is right here, so only the second dimension can be the reason for the
         // refusal.
         m.add_tensor("tokenizer.tekken.vocab_tensor", {4, 2}, GGML_TYPE_F32, std::vector<float>(8, 65.0f));
       },
       "'tokenizer.tekken.vocab_tensor' is not a 1-D F32 tensor"},
  };
  for (const auto& k : cases) {
    // Every case starts from a new model, so edits do not add up.
    GgufModel m = stream_file();
    k.edit(m);
    std::string err;
    EXPECT_EQ(open(m, &err), nullptr) << k.what;
    EXPECT_NE(err.find(k.message), std::string::npos) << k.what << ": " << err;
  }
  // A missing encoder tensor is reported; the file opens, its streams do not.
  GgufModel m = stream_file();
  m.drop_tensor("audio.conv.1.weight");
  Ctx partial = open(m, &log);
  ASSERT_NE(partial, nullptr) << log;
  EXPECT_NE(log.find("missing tensor 'audio.conv.1.weight'"), std::string::npos) << log;
  // The capture is ended without looking at the text: the null stream is what counts here.
  testing::internal::CaptureStderr();
  EXPECT_EQ(voxtral4b_stream_open(partial.get()), nullptr);
  testing::internal::GetCapturedStderr();
  // No fused weights when asked not to.
  setenv("ORVIKASR_VOXTRAL4B_FUSED_QKV", "0", 1);
  // The switch is in force only while this model loads. The count is read after it is cleared and
  // must still be 0, so the choice is fixed at load.
  Ctx plain = open(stream_file());
  unsetenv("ORVIKASR_VOXTRAL4B_FUSED_QKV");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(orvikasr::voxtral4b_detail::fused_layers(plain.get()), 0);

  namespace kit = orvikasr_testkit;
  const GgufModel base = stream_file();
  const auto named = kit::join({kit::bad_norm_eps("voxtral4b.llm.rms_norm_eps"),
                                kit::bad_rope_theta("voxtral4b.audio.rope_theta"),
                                kit::bad_rope_theta("voxtral4b.llm.rope_theta"),
                                kit::bad_layer_count("voxtral4b.audio.n_layers"),
                                kit::bad_layer_count("voxtral4b.llm.n_layers")});
  // The refusals go through the same open() as the table above, so each edited model is written to
  // a file and read back.
  kit::expect_edits_refused(base, named, [&](const GgufModel& m, std::string* err) { return open(m, err); });
  const std::vector<float> pcm = tone(4000, 3);
  // These edits may be refused or accepted, and either is fine. A model that does open has to
  // survive a whole stream over 0.25 s of audio; the result is not checked, only that the run
  // comes back.
  for (const auto& e : kit::kit_edits(base)) {
    GgufModel edited = base;
    e.apply(edited);
    Ctx ctx = open(edited);
    if (ctx == nullptr) continue;
    stream_run(ctx.get(), pcm);
  }
}

TEST_F(Voxtral4b, DelayScalesMatchTheNumpyReferenceAndDefaultToOne) {
  if (!numpy_present()) GTEST_SKIP() << "no numpy";
  GgufModel m = stream_file();
  // Layer 1 loses one of its two delay tensors, so this one model covers a layer with scales and a
  // layer without.
  m.drop_tensor("blk.1.ada_norm_up.weight");
  Ctx c = open(m);
  ASSERT_NE(c, nullptr);
  const std::vector<float> ref =
      run_reference(m, "ada", {"blk."}, "\"layers\":2,\"d\":32,\"delay\":6", std::vector<float>{0.0f});
  ASSERT_EQ(ref.size(), static_cast<size_t>(kLayers * kD));
  for (int l = 0; l < kLayers; ++l) {
    const std::vector<float> got = orvikasr::voxtral4b_detail::ada_scales(c.get(), l);
    ASSERT_EQ(got.size(), static_cast<size_t>(kD));
    // The reference holds the layers one after the other, so layer l starts at l * kD: layer 1 at
    // 32 of 64 values.
    for (int i = 0; i < kD; ++i) EXPECT_NEAR(got[static_cast<size_t>(i)], ref[static_cast<size_t>(l * kD + i)], 1e-5f);
  }
  // The layer without its tensors keeps its feed-forward input as it is.
  for (float v : orvikasr::voxtral4b_detail::ada_scales(c.get(), 1)) EXPECT_EQ(v, 1.0f);
  bool differs = false;
  // Shows that layer 0 really uses its tensors; without this, ones on both sides would pass the
  // comparison above.
  for (float v : orvikasr::voxtral4b_detail::ada_scales(c.get(), 0)) differs = differs || std::abs(v - 1.0f) > 1e-3f;
  EXPECT_TRUE(differs);
}

TEST_F(Voxtral4b, FeaturesAndTheCausalEncoderMatchTheNumpyReference) {
  Ctx c = open(stream_file());
  ASSERT_NE(c, nullptr);
  const struct {
    // A frame is one hop of 160 samples, and an odd count loses a frame: 159 samples make none,
    // 16000 make 100, 16160 make 101 and keep 100, and 1280 make 8.
    int32_t samples, frames;  // 0: null
  } cases[] = {{159, 0}, {16000, 100}, {16160, 100}, {1280, 8}};
  for (const auto& k : cases) {
    const std::vector<float> pcm = tone(static_cast<size_t>(k.samples), 1);
    int32_t n_mels = 0, frames = 0;
    // The library returns malloc'd memory, hence std::free as the deleter. The result has to be
    // taken over even where null is expected.
    Floats mel(voxtral4b_compute_mel(c.get(), pcm.data(), k.samples, &n_mels, &frames), &std::free);
    if (k.frames == 0) {
      EXPECT_EQ(mel, nullptr) << k.samples;
      continue;
    }
    ASSERT_NE(mel, nullptr) << k.samples;
    EXPECT_EQ(n_mels, 128);
    EXPECT_EQ(frames, k.frames) << k.samples;
  }
  // 16160 samples: the odd first frame is dropped, the rest equal 16000's
  // shifted by one hop.
  const std::vector<float> pcm = tone(12800, 2);
  int32_t n_mels = 0, frames = 0;
  Floats mel(voxtral4b_compute_mel(c.get(), pcm.data(), 12800, &n_mels, &frames), &std::free);
  ASSERT_NE(mel, nullptr);
  ASSERT_EQ(frames, 80);
  int32_t rows = 0, dim = 0;
  Floats enc(voxtral4b_run_encoder(c.get(), mel.get(), 128, frames, &rows, &dim), &std::free);
  ASSERT_NE(enc, nullptr);
  // One audio row covers eight mel frames, or 80 ms: 80 / 8 = 10.
  ASSERT_EQ(rows, 10);
  ASSERT_EQ(dim, kD);
  // Refused shapes: 80 mel bands in place of 128, no frames, and 6 and 12 frames, which are not
  // multiples of eight. The refused calls get the same rows and dim variables, so both are checked
  // before this loop.
  for (const auto& [mels, n] : {std::pair{80, 80}, std::pair{128, 0}, std::pair{128, 6}, std::pair{128, 12}}) {
    EXPECT_EQ(voxtral4b_run_encoder(c.get(), mel.get(), mels, n, &rows, &dim), nullptr) << mels << " " << n;
  }
  // The skip comes this late so that the checks above still run on a machine without numpy.
  if (!numpy_present()) GTEST_SKIP() << "no numpy";
  // The reference starts from the library's own mel frames, so a difference further down comes
  // from the encoder and not from the features.
  const std::vector<float> in(mel.get(), mel.get() + static_cast<size_t>(128) * frames);
  const std::vector<float> ref =
      run_reference(stream_file(), "causal_encoder", {"audio.", "proj"},
                    "\"heads\":2,\"layers\":2,\"window\":16,\"theta\":10000", in);
  ASSERT_EQ(ref.size(), static_cast<size_t>(10 * kD));
  // The projection weights make the audio rows small, so the largest error is measured against the
  // largest reference value and not against a fixed bound. The check on scale rules out a
  // reference that is all but zero.
  float diff = 0.0f, scale = 0.0f;
  for (size_t i = 0; i < ref.size(); ++i) {
    diff = std::max(diff, std::abs(ref[i] - enc.get()[i]));
    scale = std::max(scale, std::abs(ref[i]));
  }
  ASSERT_GT(scale, 1e-4f);
  EXPECT_LT(diff, 1e-3f * scale);
}

TEST_F(Voxtral4b, StreamEncoderEqualsTheWholeBufferEncoderPastTheWindow) {
  Ctx c = open(stream_file());
  ASSERT_NE(c, nullptr);
  // 2 s of audio after the 2.56 s lead-in: far past the 16-frame window, so
  // the ring cache wraps many times.
  const std::vector<float> pcm = tone(32000, 5);
  testing::internal::CaptureStderr();
  Stream s(voxtral4b_stream_open(c.get()));
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(voxtral4b_stream_feed(s.get(), pcm.data(), static_cast<int32_t>(pcm.size())), 0);
  ASSERT_EQ(voxtral4b_stream_flush(s.get()), 1);
  testing::internal::GetCapturedStderr();
  const std::vector<float> audio = orvikasr::voxtral4b_detail::stream_audio(s.get());
  const std::vector<float> rows = orvikasr::voxtral4b_detail::stream_embeddings(s.get());
  // More than 160 encoder frames, ten times the window; with fewer, the ring might hardly wrap and
  // the comparison would say little.
  EXPECT_GT(orvikasr::voxtral4b_detail::stream_encoder_frames(s.get()), 10 * kWindow);
  // Also guards the subtraction below: with fewer than 200 samples the unsigned difference would
  // wrap to a huge count.
  ASSERT_GT(audio.size(), 200u);
  int32_t n_mels = 0, frames = 0;
  // The whole-buffer pass runs on the audio the stream itself collected, lead-in and tail padding
  // included, from sample 200 on, which is half of the 400-sample window. Starting elsewhere would
  // shift the frames against the stream's.
  Floats mel(voxtral4b_compute_mel(c.get(), audio.data() + 200, static_cast<int32_t>(audio.size() - 200), &n_mels, &frames),
             &std::free);
  ASSERT_NE(mel, nullptr);
  int32_t n = 0, dim = 0;
  Floats whole(voxtral4b_run_encoder(c.get(), mel.get(), n_mels, frames, &n, &dim), &std::free);
  ASSERT_NE(whole, nullptr);
  // Both encoders must give the same number of rows before the loop below may index them side by
  // side.
  ASSERT_EQ(rows.size(), static_cast<size_t>(n) * kD);
  double worst = 1.0;
  for (int32_t i = 0; i < n; ++i) {
    const double cs = cosine(rows.data() + static_cast<size_t>(i) * kD, whole.get() + static_cast<size_t>(i) * kD, kD);
    // Keeps the lowest cosine over all rows, so a single bad row, say just after the ring wraps,
    // fails the test where an average could hide it.
    worst = std::min(worst, cs);
  }
  EXPECT_GT(worst, 0.999);
  // Silence gives other audio rows than the tone, past the lead-in.
  const std::vector<float> silence(pcm.size(), 0.0f);
  testing::internal::CaptureStderr();
  Stream quiet(voxtral4b_stream_open(c.get()));
  ASSERT_NE(quiet, nullptr);
  ASSERT_EQ(voxtral4b_stream_feed(quiet.get(), silence.data(), static_cast<int32_t>(silence.size())), 0);
  ASSERT_EQ(voxtral4b_stream_flush(quiet.get()), 1);
  testing::internal::GetCapturedStderr();
  const std::vector<float> quiet_rows = orvikasr::voxtral4b_detail::stream_embeddings(quiet.get());
  ASSERT_EQ(quiet_rows.size(), rows.size());
  // The lead-in is 2.56 / 0.08 = 32 rows. Stopping at 30 keeps clear of its edge, where the first
  // frames of the tone may already reach in.
  const size_t lead_rows = 30;  // 2.56 s of silence before the caller's audio
  double closest = 1.0;
  // Covers the rows from 32 on and leaves out the last 12, where both streams hold tail padding.
  for (size_t i = lead_rows + 2; i < static_cast<size_t>(n) - 12; ++i) {
    // This is the lowest cosine of the range, so one clearly different row is enough for the check
    // below. It shows that the rows follow the audio and that the agreement above is not between
    // constants.
    closest = std::min(closest, cosine(rows.data() + i * kD, quiet_rows.data() + i * kD, kD));
  }
  EXPECT_LT(closest, 0.99);
  // Rows 0 to 28 lie in the lead-in, the same in both streams. A causal encoder must give them
  // alike whatever audio comes later.
  for (size_t i = 0; i + 1 < lead_rows; ++i) {
    EXPECT_GT(cosine(rows.data() + i * kD, quiet_rows.data() + i * kD, kD), 0.9999) << i;
  }
}

TEST_F(Voxtral4b, FeedsOfAnySizeAndEveryModeAgree) {
  Ctx c = open(stream_file());
  ASSERT_NE(c, nullptr);
  const std::vector<float> pcm = tone(16000, 9);
  StreamRun one;
  {
    // The block ends the mode before the loop below sets its own. This run, default mode and one
    // call, is the yardstick for all the others.
    Mode mode("default");
    one = stream_run(c.get(), pcm);
  }
  ASSERT_EQ(one.feed, 0);
  ASSERT_EQ(one.flush, 1);
  // The padding picks hello, hello picks world and world picks the end token, so this text shows
  // that the decoder ran the whole chain and stopped.
  EXPECT_EQ(one.text, " hello world");
  EXPECT_DOUBLE_EQ(one.t0, 0.0);
  // 16000 samples at 16 kHz.
  EXPECT_DOUBLE_EQ(one.t1, 1.0);
  for (const char* name : {"default", "live", "thread"}) {
    // One call, single hops of 160 samples, and 4097 samples, which is no multiple of a hop, so
    // that frames straddle two feeds.
    for (size_t piece : {size_t{0}, size_t{160}, size_t{4097}}) {
      Mode mode(name);
      const StreamRun r = stream_run(c.get(), pcm, piece);
      EXPECT_EQ(r.feed, 0) << name << " " << piece;
      EXPECT_EQ(r.flush, 1) << name << " " << piece;
      EXPECT_EQ(r.text, one.text) << name << " " << piece;
      // Must stop the test on a mismatch, as the loop below indexes both vectors.
      ASSERT_EQ(r.embeddings.size(), one.embeddings.size()) << name << " " << piece;
      float diff = 0.0f;
      for (size_t i = 0; i < r.embeddings.size(); ++i) diff = std::max(diff, std::abs(r.embeddings[i] - one.embeddings[i]));
      EXPECT_LT(diff, 1e-5f) << name << " " << piece;
    }
  }
  // The tail padding reaches the next 80 ms and 0.8 s more; t1 is the
  // caller's audio only.
  const struct {
    size_t samples;
    double t1;
  } tails[] = {{1000, 0.0625}, {1280, 0.08}};
  for (const auto& k : tails) {
    Mode mode("default");
    const StreamRun r = stream_run(c.get(), tone(k.samples, 4));
    EXPECT_EQ(r.flush, 1);
    EXPECT_DOUBLE_EQ(r.t1, k.t1);
  }
}

TEST_F(Voxtral4b, StreamDiffSwitchOnlyPrintsTheComparison) {
  Ctx c = open(stream_file());
  ASSERT_NE(c, nullptr);
  const std::vector<float> pcm = tone(16000, 9);
  std::string err;
  const StreamRun plain = stream_run(c.get(), pcm, 0, &err);
  EXPECT_EQ(err.find("diff:"), std::string::npos) << "never on by default";
  ASSERT_EQ(plain.flush, 1);
  StreamRun diffed;
  {
    brelvo::testkit::ScopedEnv diff("ORVIKASR_VOXTRAL4B_STREAM_DIFF", "");  // presence is enough
    diffed = stream_run(c.get(), pcm, 0, &err);
  }
  EXPECT_EQ(diffed.flush, 1);
  EXPECT_EQ(diffed.text, plain.text);
  EXPECT_EQ(diffed.t1, plain.t1);
  // Compared for exact equality: the switch may add output but must not change a single bit of the
  // stream's result.
  EXPECT_EQ(diffed.embeddings, plain.embeddings);
  // As many embeddings either way, the first eight compared, and the stream
  // agreeing with the whole buffer everywhere.
  const size_t n = plain.embeddings.size() / kD;
  EXPECT_NE(err.find("voxtral4b_stream diff: stream N=" + std::to_string(n) + " enc_T="), std::string::npos) << err;
  EXPECT_NE(err.find(", whole N=" + std::to_string(n) + " mel_T="), std::string::npos) << err;
  for (int i = 0; i < 8; ++i) {
    EXPECT_NE(err.find("voxtral4b_stream diff: [" + std::to_string(i) + "] cos="), std::string::npos) << i << err;
  }
  EXPECT_EQ(err.find("voxtral4b_stream diff: [8] "), std::string::npos) << err;
  // -1 means that no row fell below a cosine of 0.999.
  EXPECT_NE(err.find("voxtral4b_stream diff: first below 0.999: -1\n"), std::string::npos) << err;
  // The batch encoder has nothing to compare against.
  {
    brelvo::testkit::ScopedEnv diff("ORVIKASR_VOXTRAL4B_STREAM_DIFF", "1");
    // Both switches are set here, and the log must still hold no comparison while the text stays
    // the same.
    brelvo::testkit::ScopedEnv batch("ORVIKASR_VOXTRAL4B_STREAM_BATCH_ENCODER", "1");
    const StreamRun b = stream_run(c.get(), pcm, 0, &err);
    EXPECT_EQ(b.text, plain.text);
  }
  EXPECT_EQ(err.find("diff:"), std::string::npos) << err;
}

TEST_F(Voxtral4b, FailuresAndEarlyClosesEndWithoutAHang) {
  Ctx c = open(stream_file());
  ASSERT_NE(c, nullptr);
  const std::vector<float> pcm = tone(16000, 11);
  for (const char* name : {"default", "live", "thread"}) {
    Mode mode(name);
    // Closed mid-stream, without a flush: the decoder thread leaves and the
    // close returns.
    auto closed = std::async(std::launch::async, [&] {
      testing::internal::CaptureStderr();
      voxtral4b_stream* s = voxtral4b_stream_open(c.get());
      if (s == nullptr) return false;
      // Half of the audio, so the stream is closed with its work unfinished.
      const int32_t r = voxtral4b_stream_feed(s, pcm.data(), 8000);
      voxtral4b_stream_close(s);
      testing::internal::GetCapturedStderr();
      return r == 0;
    });
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
    EXPECT_TRUE(closed.get()) << name;
    // A decoder that fails: flush reports it, whichever thread decodes.
    auto failed = std::async(std::launch::async, [&] {
      testing::internal::CaptureStderr();
      voxtral4b_stream* s = voxtral4b_stream_open(c.get());
      if (s == nullptr) return -100;
      // Set before the first feed, so that decoding fails from its very first step.
      orvikasr::voxtral4b_detail::stream_fail_decoding(s);
      const int32_t fed = voxtral4b_stream_feed(s, pcm.data(), static_cast<int32_t>(pcm.size()));
      const int32_t flushed = voxtral4b_stream_flush(s);
      voxtral4b_stream_close(s);
      testing::internal::GetCapturedStderr();
      // A feed may meet the failure itself and return -5, or return 0 when decoding happens
      // elsewhere or later; both are accepted and flush's code is passed on. Any other feed code
      // is moved up by 100 so that it shows in the failure message.
      return fed == 0 || fed == -5 ? flushed : 100 + fed;
    });
    ASSERT_EQ(failed.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
    EXPECT_EQ(failed.get(), -9) << name;
  }
  // Bad arguments.
  testing::internal::CaptureStderr();
  Stream s(voxtral4b_stream_open(c.get()));
  testing::internal::GetCapturedStderr();
  ASSERT_NE(s, nullptr);
  // A length of zero is fine with a valid pointer and returns 0, but a null sample pointer is
  // refused even then. A null stream is refused whatever the other arguments are.
  const struct {
    voxtral4b_stream* stream;
    const float* samples;
    int32_t n;
    int32_t want;
  } feeds[] = {{s.get(), nullptr, 5, -1},   {s.get(), nullptr, 0, -1},    {s.get(), pcm.data(), -1, -1},
               {s.get(), pcm.data(), 0, 0}, {nullptr, pcm.data(), 5, -1}, {nullptr, nullptr, 0, -1}};
  for (const auto& f : feeds) {
    EXPECT_EQ(voxtral4b_stream_feed(f.stream, f.samples, f.n), f.want)
        << (f.stream != nullptr ? "stream" : "null stream") << ", "
        << (f.samples != nullptr ? "samples" : "null samples") << ", n " << f.n;
  }
  EXPECT_EQ(voxtral4b_stream_flush(nullptr), -1);
  char buf[4];
  // With a size of 0 there is no room even for the terminating zero, so the call is refused.
  EXPECT_EQ(voxtral4b_stream_get_text(s.get(), buf, 0, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(voxtral4b_stream_open(nullptr), nullptr);
  // These two return nothing; the check is that a null argument comes back without a crash.
  voxtral4b_stream_close(nullptr);
  voxtral4b_free(nullptr);
}

// Scores with no best token end the stream's text where they stand, saying
// so, as the end token would: no step is taken on them, and the flush still
// ends (also with the decoder thread's drain).
TEST_F(Voxtral4b, ScoresWithoutABestTokenEndTheText) {
  GgufModel m = stream_file();
  // The final norm multiplies the hidden state by these weights, so every score becomes NaN.
  // Comparisons with NaN are false, so no token can win.
  m.tensor("output_norm.weight")->values.assign(static_cast<size_t>(kD), std::nanf(""));
  Ctx c = open(m);
  ASSERT_NE(c, nullptr);
  const std::vector<float> pcm = tone(16000, 9);
  for (const char* name : {"default", "thread"}) {
    Mode mode(name);
    testing::internal::CaptureStderr();
    Stream s(voxtral4b_stream_open(c.get()));
    ASSERT_NE(s, nullptr) << name;
    // Feed and flush still report success: this case ends the text and is no error, unlike the
    // failing decoder in the test above.
    EXPECT_EQ(voxtral4b_stream_feed(s.get(), pcm.data(), static_cast<int32_t>(pcm.size())), 0) << name;
    EXPECT_EQ(voxtral4b_stream_flush(s.get()), 1) << name;
    // The step count and the text are read before the reset, and the log after it, so that
    // messages from the close are in it too.
    const int steps = orvikasr::voxtral4b_detail::stream_steps(s.get());
    char buf[64];
    EXPECT_EQ(voxtral4b_stream_get_text(s.get(), buf, sizeof(buf), nullptr, nullptr, nullptr), 0) << name;
    s.reset();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(steps, 0) << name;
    EXPECT_NE(err.find("voxtral4b: the decoder's scores are not finite; the transcript ends after 0 tokens"),
              std::string::npos)
        << name << "\n"
        << err;
  }
}

TEST_F(Voxtral4b, TextIsHandedOutInPiecesAndTheCacheKeepsItsSize) {
  Ctx c = open(stream_file());
  ASSERT_NE(c, nullptr);
  const std::vector<float> pcm = tone(16000, 9);
  testing::internal::CaptureStderr();
  Stream s(voxtral4b_stream_open(c.get()));
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(voxtral4b_stream_feed(s.get(), pcm.data(), 16000), 0);
  ASSERT_EQ(voxtral4b_stream_flush(s.get()), 1);
  testing::internal::GetCapturedStderr();
  char one[1], five[5], rest[64];
  int64_t count = 0;
  // Each call hands out what fits, less one byte for the terminator, and the next goes on from
  // there. The 12 bytes of " hello world" come as 0, 4 and 8 for buffers of 1, 5 and 64.
  EXPECT_EQ(voxtral4b_stream_get_text(s.get(), one, 1, nullptr, nullptr, &count), 0);
  EXPECT_EQ(one[0], '\0');
  // The counter is already 1 although no text has been handed out yet.
  EXPECT_EQ(count, 1);
  EXPECT_EQ(voxtral4b_stream_get_text(s.get(), five, 5, nullptr, nullptr, nullptr), 4);
  EXPECT_STREQ(five, " hel");
  EXPECT_EQ(voxtral4b_stream_get_text(s.get(), rest, sizeof(rest), nullptr, nullptr, nullptr), 8);
  EXPECT_STREQ(rest, "lo world");
  EXPECT_EQ(orvikasr::voxtral4b_detail::kv_capacity(c.get()), 567);
  // The cache exists by now. Asking for more succeeds but leaves its size alone, and a size of 0
  // is refused with 0.
  EXPECT_EQ(voxtral4b_kv_init(c.get(), 900), 1);
  EXPECT_EQ(orvikasr::voxtral4b_detail::kv_capacity(c.get()), 567);
  EXPECT_EQ(voxtral4b_kv_init(c.get(), 0), 0);
}

TEST_F(Voxtral4b, ReachableThroughTheSession) {
  const auto path = dir_.path() / "v4b-session.gguf";
  ASSERT_TRUE(stream_file().write(path));
  const std::vector<float> pcm = tone(16000, 9);
  // Both backend values have to lead to this family and give the same text.
  for (const char* backend : {"", "voxtral4b"}) {
    const orvikasr_testkit::SessionRun run = orvikasr_testkit::transcribe_once(path, backend, pcm);
    // The stream's text as the session hands it on, its leading blank kept.
    EXPECT_EQ(run.text, " hello world") << "'" << backend << "': " << run.log;
  }
}

// The family through the session at every thread count and with the
// activation recorder on.
class Voxtral4bThreads : public Voxtral4b {};

// The derived fixture puts this test in a suite of its own. It inherits SetUpTestSuite, so the
// slot is filled even when this suite is run alone.
TEST_F(Voxtral4bThreads, TheFamilyGivesTheSameBitsAtEveryThreadCount) {
  const std::filesystem::path path = dir_ / "threads.gguf";
  // Written once and handed over by path, so every thread count is compared on the same file and
  // the same audio.
  ASSERT_TRUE(stream_file().write(path));
  const std::vector<float> pcm = tone(16000, 9);
  thread_table::expect_session_same_bits(path.string(), "", pcm);
}

}  // namespace voxtral4b_tests
