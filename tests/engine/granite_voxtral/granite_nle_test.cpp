// Granite NLE on tiny models written by the test: the stacked features'
// row counts, the load-time preparation (encoder taps, CTC vocabulary,
// relative-position rows) and refusals, the encoder with its draft head, the
// projector and the editing pass against numpy, the transcript recomputed
// from the dumped editing logits, and the session route under each name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/kit/capped_child.hpp"
#include "engine/kit/edit_refusals.hpp"
#include "engine/kit/family_files.hpp"
#include "engine/kit/gguf_model.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "engine/kit/session_run.hpp"
#include "engine/kit/speech.hpp"
#include "engine/kit/thread_table.hpp"
#include "engine/kit/trace_lines.hpp"
#include "families/granite_nle/granite_nle.h"
#include "family_registry.h"
#include "granite_nle_model.hpp"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace granite_nle_tests {

namespace {

namespace fs = std::filesystem;
using orvikasr_testkit::GgufModel;
using orvikasr_testkit::lcg_noise;
using orvikasr_testkit::min_max_mean;
using orvikasr_testkit::numpy_present;
using orvikasr_testkit::printf_text;
using orvikasr_testkit::read_floats;
using orvikasr_testkit::write_raw;
using Floats = std::unique_ptr<float, decltype(&std::free)>;

using granite_nle_test::kEncD;
using granite_nle_test::kEncHd;
using granite_nle_test::kInner;
using granite_nle_test::kD;
using granite_nle_test::kVocab;
using granite_nle_test::kEos;
using granite_nle_test::vocabulary;
using granite_nle_test::Shape;
using granite_nle_test::nle_file;

// Deleter for Ctx. std::unique_ptr skips it for a null pointer, so a refused open, which gives a
// null Ctx, frees nothing.
struct Free {
  void operator()(granite_nle_context* c) const { granite_nle_free(c); }
};
using Ctx = std::unique_ptr<granite_nle_context, Free>;

// The tensors whose names start with one of `prefixes`, written beside a
// config whose sizes come from `extra`; the reference's output read back.
std::vector<float> run_reference(const GgufModel& m, const fs::path& dir, const char* mode,
                                 std::initializer_list<const char*> prefixes, const std::string& extra) {
  // The filter runs on tensor names, and the text that comes back is spliced into the config as
  // the JSON value of "shapes".
  const std::string shapes = orvikasr_testkit::write_tensor_files(m, dir, [&](const std::string& name) {
    bool take = false;
    // rfind with start 0 can match at position 0 alone, so this is a prefix test: "enc." takes
    // "enc.blk.0..." but not a name that holds "enc." further in.
    for (const char* p : prefixes) take = take || name.rfind(p, 0) == 0;
    return take;
  });
  // The stream is a temporary, closed at the end of this statement, so the config is complete on
  // disk before the script starts.
  std::ofstream(dir / "config.json") << "{" << extra << ",\"shapes\":" << shapes << "}";
  const std::string cmd =
      std::string("/usr/bin/python3 ") + GRANITE_VOXTRAL_TEST_DIR + "/reference_granite.py " + mode + " " + dir.string();
  // A failed script gives an empty vector. Callers assert the exact size first, so the failure
  // shows up there and not as a comparison over zero elements.
  if (std::system(cmd.c_str()) != 0) return {};
  return read_floats(dir / "out.bin");
}

// Largest absolute difference over the largest absolute reference value, not an element-by-element
// ratio, so entries near zero do not blow it up. With ref {2, -4} and got {2, -3} the difference
// is 1, scale is 4 and the result 0.25. `got` must hold at least ref.size() floats. `scale` goes
// back to the caller, which checks that the reference was not close to zero throughout. An
// all-zero reference gives the plain difference, so nothing is divided by zero.
float max_rel_diff(const std::vector<float>& ref, const float* got, float& scale) {
  float diff = 0.0f;
  scale = 0.0f;
  for (size_t i = 0; i < ref.size(); ++i) {
    diff = std::max(diff, std::abs(ref[i] - got[i]));
    scale = std::max(scale, std::abs(ref[i]));
  }
  return scale > 0.0f ? diff / scale : diff;
}

}  // namespace

class GraniteNle : public ::testing::Test {
 protected:
  // The session tests reach the family through its slot, so the built-in operations go in before
  // the first test of the suite. GraniteNleThreads inherits this and gets its own call.
  static void SetUpTestSuite() {
    using orvikasr::family::Slot;
    orvikasr::family::install(Slot::granite_nle, orvikasr::family::builtin_ops(Slot::granite_nle));
  }
  // Gives each model a path of its own, so a second open in the same test cannot overwrite the
  // file behind a context that is still alive. A refusal comes back as a null Ctx, with the reason
  // in `log` when one is passed.
  Ctx open(const GgufModel& m, std::string* log = nullptr, int verbosity = 0) {
    const auto path = dir_.path() / ("nle-" + std::to_string(files_++) + ".gguf");
    return Ctx(orvikasr_testkit::open_captured(m, path, granite_nle_context_default_params(),
                                               granite_nle_init_from_file, log, verbosity));
  }
  // A new directory for each reference run. Without it an out.bin left by an earlier run could be
  // read as the result of the next one.
  fs::path fresh_dir() {
    const fs::path d = dir_.path() / ("ref-" + std::to_string(files_++));
    fs::create_directories(d);
    return d;
  }
  // googletest builds a new fixture object for each test, so the directory and the counter start
  // afresh each time.
  brelvo::testkit::TempDir dir_;
  // Shared by open() and fresh_dir(): the number goes up on each call to either.
  int files_ = 0;
};

// Fixes the row count at the edges. 159 samples are too few and give null, while 160 already give
// one row. The longer inputs come to one row per 320 samples: 16000 / 320 = 50 and 480000 / 320 =
// 1500.
TEST_F(GraniteNle, FeatureRowsPerSampleCount) {
  Ctx c = open(nle_file());
  ASSERT_NE(c, nullptr);
  const struct {
    int32_t samples;
    int32_t rows;  // 0: null
  } cases[] = {{159, 0}, {160, 1}, {16000, 50}, {480000, 1500}};
  for (const auto& k : cases) {
    const std::vector<float> pcm = lcg_noise(static_cast<size_t>(k.samples), 4, 0.3f);
    int32_t width = 0, rows = 0;
    Floats f(granite_nle_compute_mel(c.get(), pcm.data(), k.samples, &width, &rows), &std::free);
    if (k.rows == 0) {
      EXPECT_EQ(f, nullptr) << k.samples;
      // With a null result, width and rows have no meaning to check.
      continue;
    }
    ASSERT_NE(f, nullptr) << k.samples;
    // Twice the 80 bands of the mel bank, the width the encoder runs below are fed.
    EXPECT_EQ(width, 160);
    EXPECT_EQ(rows, k.rows) << k.samples;
  }
  // Pure silence sits on the relative floor everywhere.
  const std::vector<float> silence(16000, 0.0f);
  // Zero samples give no band more energy than another, so all width * rows values must be the
  // same constant, and one stray cell fails the test.
  int32_t width = 0, rows = 0;
  Floats f(granite_nle_compute_mel(c.get(), silence.data(), 16000, &width, &rows), &std::free);
  ASSERT_NE(f, nullptr);
  for (int32_t i = 0; i < width * rows; ++i) ASSERT_NEAR(f.get()[i], -1.5f, 1e-6f) << i;
}

// Tap entries count hidden states 0..2 for two encoder layers, and a negative one counts back from
// the end: -1 is 2 and -2 is 1. Blanks around an entry and empty entries are dropped, while order
// and repeats are kept, so " 1 ,2,,-1" gives {1, 2, 2}. "1abc" reads as 1. An entry with no
// leading number is skipped with a message and the load goes on.
TEST_F(GraniteNle, TapsVocabularyAndPositionRows) {
  const struct {
    const char* taps;
    std::vector<int32_t> want;
    const char* line;  // a message the load prints, or ""
  } cases[] = {
      {" 1 ,2,,-1", {1, 2, 2}, ""},
      {"-2,0", {1, 0}, ""},
      {"x3,1", {1}, "ignoring unparseable encoder_layer_indices entry 'x3'"},
      {"1abc, -1", {1, 2}, ""},
  };
  for (const auto& k : cases) {
    GgufModel m = nle_file();
    m.set_str("granite_nle.proj.encoder_layer_indices", k.taps);
    std::string log;
    // Verbosity 1 is needed for the message about the skipped entry to be printed.
    Ctx c = open(m, &log, 1);
    ASSERT_NE(c, nullptr) << k.taps << ": " << log;
    EXPECT_EQ(orvikasr::granite_nle_detail::encoder_layer_indices(c.get()), k.want) << k.taps;
    if (k.line[0] != '\0') {
      EXPECT_NE(log.find(k.line), std::string::npos) << log;
    }
    EXPECT_EQ(orvikasr::granite_nle_detail::ctc_vocab_size(c.get()), 3u);
  }
  // Entries no layer can serve are refused at open.
  for (const char* taps : {"3", "-4", "1,5"}) {
    GgufModel m = nle_file();
    m.set_str("granite_nle.proj.encoder_layer_indices", taps);
    std::string log;
    EXPECT_EQ(open(m, &log), nullptr) << taps;
    EXPECT_NE(log.find("outside the encoder's layers 0..2"), std::string::npos) << taps << ": " << log;
  }
  // With C 200 and M 512 query 0 and key 2 read row 510.
  Shape s;
  s.context = 200;
  s.max_pos = 512;
  GgufModel m = nle_file(s);
  // 1025 rows are 2 * 512 + 1, one for each clamped offset from -512 to 512.
  std::vector<float> table(static_cast<size_t>(kEncHd * 1025));
  // The integer division writes the row number into all kEncHd values of a row, so a value found
  // in the lookup tells which row it was copied from. Numbers up to 1024 are exact in a float,
  // which allows the equality check below.
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i / kEncHd);
  m.add_tensor("enc.blk.0.attn_rel_pos.weight", {kEncHd, 1025}, GGML_TYPE_F32, table);
  std::string log;
  Ctx c = open(m, &log, 1);
  ASSERT_NE(c, nullptr) << log;
  const std::vector<float>* r = orvikasr::granite_nle_detail::rpe_lookup(c.get(), 0);
  ASSERT_NE(r, nullptr);
  // One vector of kEncHd floats for each pair of query i and key j inside a block, with j running
  // faster than i.
  ASSERT_EQ(r->size(), static_cast<size_t>(200 * 200 * kEncHd));
  // The row is i - j + 512. (0, 199) gives 313, (199, 0) gives 711 and the diagonal gives 512.
  // Swapped indices would turn 313 into 711, so the pairs also fix the sign of the offset.
  const struct {
    int i, j, row;
  } rows[] = {{0, 2, 510}, {0, 199, 313}, {199, 0, 711}, {7, 7, 512}};
  for (const auto& k : rows) {
    EXPECT_EQ((*r)[static_cast<size_t>((k.i * 200 + k.j) * kEncHd)], static_cast<float>(k.row)) << k.i << "," << k.j;
  }
  EXPECT_NE(log.find("BN folded for 2 encoder layers"), std::string::npos) << log;
  // The file holds "1,-1". The printed list shows the resolved indices, not the text.
  EXPECT_NE(log.find("encoder_layer_indices=[1,2]"), std::string::npos) << log;
}

TEST_F(GraniteNle, FilesNoGraphCanRunAreRefusedWithoutAborting) {
  // Each edit breaks one agreement. A table for max_pos 6 has 2 * 6 + 1 = 13 rows, so 12 is one
  // short, and blocks of 8 reach offset 7, past 6. A window of 4 frames does not divide into
  // groups of 3. A window of 6 asks for 6 / 2 = 3 queries where the file has two. kVocab as filler
  // id is one past the last token, 63. The draft head has kVocab + 1 classes because of the blank,
  // so a bias of kVocab is too short.
  const struct {
    const char* what;
    std::function<void(GgufModel&)> edit;
    const char* message;
  } cases[] = {
      {"missing encoder weight", [](GgufModel& m) { m.drop_tensor("enc.blk.1.attn_kv.weight"); },
       "missing 'enc.blk.1.attn_kv.weight'"},
      {"missing projector weight", [](GgufModel& m) { m.drop_tensor("proj.blk.0.attn_k.weight"); },
       "missing 'proj.blk.0.attn_k.weight'"},
      {"missing editing weight", [](GgufModel& m) { m.drop_tensor("llm.blk.1.ffn_up.weight"); },
       "missing 'llm.blk.1.ffn_up.weight'"},
      {"short batch-norm vector", [](GgufModel& m) { m.reshape_tensor("enc.blk.0.conv_bn.running_var", {kInner - 1}); },
       "conv_bn.running_var"},
      {"batch norm in F16",
       [](GgufModel& m) { m.retype_tensor("enc.blk.1.conv_bn.weight", GGML_TYPE_F16); }, "conv_bn.weight"},
      {"short position table",
       [](GgufModel& m) { m.reshape_tensor("enc.blk.0.attn_rel_pos.weight", {kEncHd, 12}); }, "attn_rel_pos"},
      {"blocks past the positions", [](GgufModel& m) { m.set_u32("granite_nle.enc.context_size", 8); },
       "enc.context_size"},
      {"short mel bank", [](GgufModel& m) { m.reshape_tensor("audio.mel_filters", {80, 200}); }, "mel_filters"},
      {"projector width", [](GgufModel& m) { m.set_u32("granite_nle.proj.llm_dim", 16); }, "proj.llm_dim"},
      {"window not whole groups", [](GgufModel& m) { m.set_u32("granite_nle.proj.downsample_rate", 3); },
       "proj.block_size"},
      {"queries", [](GgufModel& m) { m.set_u32("granite_nle.proj.block_size", 6); }, "proj.query"},
      {"vocabulary", [](GgufModel& m) { m.set_u32("granite_nle.llm.vocab_size", kVocab + 1); }, "vocab_size"},
      {"filler id", [](GgufModel& m) { m.set_u32("granite_nle.llm.eos_token_id", kVocab); }, "eos_token_id"},
      {"embedding multiplier", [](GgufModel& m) { m.set_f32("granite_nle.llm.embedding_multiplier", 0.0f); },
       "embedding_multiplier"},
      {"input width", [](GgufModel& m) { m.set_u32("granite_nle.enc.input_dim", 80); }, "input_dim"},
      {"draft head width", [](GgufModel& m) { m.reshape_tensor("enc.bpe_out.bias", {kVocab}); }, "enc.bpe_out.bias"},
  };
  for (const auto& k : cases) {
    // A fresh model for each case, so edits do not add up and the refusal belongs to this edit
    // alone.
    GgufModel m = nle_file();
    k.edit(m);
    std::string err;
    EXPECT_EQ(open(m, &err), nullptr) << k.what;
    // Null alone could come from some other check. The message ties the refusal to the field that
    // was edited.
    EXPECT_NE(err.find(k.message), std::string::npos) << k.what << ": " << err;
  }
  namespace kit = orvikasr_testkit;
  const GgufModel base = nle_file();
  // Values that no tensor shape can expose: epsilons, the rope base and layer counts, edited
  // through the kit's shared helpers.
  const auto named = kit::join({kit::bad_norm_eps("granite_nle.llm.rms_norm_eps"),
                                kit::bad_norm_eps("granite_nle.proj.layernorm_eps"),
                                kit::bad_rope_theta("granite_nle.llm.rope_theta"),
                                kit::bad_layer_count("granite_nle.enc.n_layers"),
                                kit::bad_layer_count("granite_nle.llm.n_layers")});
  orvikasr_testkit::expect_edits_refused(
      base, named, [&](const orvikasr_testkit::GgufModel& m, std::string* log) { return open(m, log); });
  // The kit's sweep: each file opens and transcribes, or is refused.
  const std::vector<float> pcm = lcg_noise(3200, 5, 0.2f);
  // Both outcomes pass, so what this loop catches is a crash or an abort, in the open or in the
  // transcription that follows it.
  for (const auto& e : kit::kit_edits(base)) {
    GgufModel m = base;
    e.apply(m);
    Ctx c = open(m);
    if (c == nullptr) continue;
    testing::internal::CaptureStderr();
    // std::free accepts null, so a transcription that gives up on an edited file is allowed too.
    std::free(granite_nle_transcribe(c.get(), pcm.data(), static_cast<int32_t>(pcm.size())));
    testing::internal::GetCapturedStderr();
  }
}

// Runs the encoder alone on noise features and compares it with the script. The draft is then
// rebuilt from the script's own logits, which checks the head and the decoding together.
TEST_F(GraniteNle, EncoderAndDraftHeadMatchTheNumpyReference) {
  if (!numpy_present()) GTEST_SKIP() << "no numpy";
  const GgufModel m = nle_file();
  Ctx c = open(m);
  ASSERT_NE(c, nullptr);
  // 10 frames in blocks of 4 (the last holds two), groups of 2 for the draft.
  const int32_t T = 10;
  const std::vector<float> feats = lcg_noise(static_cast<size_t>(T) * 160, 13, 1.0f);
  int32_t t = 0, d = 0;
  Floats enc(granite_nle_run_encoder(c.get(), feats.data(), 160, T, &t, &d), &std::free);
  ASSERT_NE(enc, nullptr);
  ASSERT_EQ(t, T);
  // Two taps of kEncD = 8 lie side by side in each frame, so the width is 16.
  ASSERT_EQ(d, 2 * kEncD);
  ASSERT_EQ(orvikasr::granite_nle_detail::n_draft_frames(c.get()), 5);
  // Features of width 80 are refused. The call sits between the good run and decode_draft() below,
  // so a refusal must also leave the draft held by the context as it was.
  EXPECT_EQ(granite_nle_run_encoder(c.get(), feats.data(), 80, T, &t, &d), nullptr);
  const fs::path dir = fresh_dir();
  write_raw(dir / "in.bin", feats.data(), feats.size());
  // These sizes repeat the constants and the Shape defaults by hand, with the taps already
  // resolved from "1,-1" to [1,2]. A change to the model must be made here as well.
  const std::vector<float> ref = run_reference(
      m, dir, "nle_encoder", {"enc."},
      "\"heads\":2,\"head_dim\":4,\"context\":4,\"max_pos\":6,\"layers\":2,\"self_cond\":1,\"taps\":[1,2],\"pool\":2");
  ASSERT_EQ(ref.size(), static_cast<size_t>(T) * 2 * kEncD);
  float scale = 0.0f;
  EXPECT_LT(max_rel_diff(ref, enc.get(), scale), 1e-3f);
  // Guards the relative check: a reference near zero would say little about the encoder.
  ASSERT_GT(scale, 0.1f);
  // The draft's classes follow the reference's logits.
  const std::vector<float> draft = read_floats(dir / "draft.bin");
  // Five groups of kVocab + 1 classes. Class 0 is the blank, and class k stands for token k - 1.
  ASSERT_EQ(draft.size(), static_cast<size_t>(5 * (kVocab + 1)));
  std::vector<int32_t> ids;
  // -1 matches no class, so the first group is kept unless it is the blank.
  int32_t prev = -1;
  for (int g = 0; g < 5; ++g) {
    const float* row = draft.data() + g * (kVocab + 1);
    const int32_t cls = static_cast<int32_t>(std::max_element(row, row + kVocab + 1) - row);
    // CTC collapse: a class equal to the one before is dropped, and so is the blank. `prev` is
    // updated for blanks too, so a blank between two equal classes keeps both: 5, 5, 0, 5 gives
    // tokens 4, 4.
    if (cls != prev && cls != 0) ids.push_back(cls - 1);
    prev = cls;
  }
  const std::vector<std::string> vocab = vocabulary();
  std::string text;
  for (int32_t id : ids) text += vocab[static_cast<size_t>(id)];
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
  // above 127 can be.
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // An empty draft is expected as one space, the input for which edit_slots() yields nothing but
  // fillers.
  EXPECT_EQ(orvikasr::granite_nle_detail::decode_draft(c.get()), text.empty() ? " " : text);
  EXPECT_FALSE(text.empty()) << "every group chose the blank: the draft is not exercised";
}

// The encoder has two routes, one ggml graph and a layer-by-layer fallback, and both must give the
// same frames and the same draft. The tap lists cover two taps, state 0 alone and an empty list,
// which is sized here as one tap.
TEST_F(GraniteNle, GraphPathEqualsTheHostFallback) {
  for (const char* taps : {"1,-1", "0", ""}) {
    Shape s;
    s.taps = taps;
    s.n_taps = std::string(taps) == "1,-1" ? 2 : 1;
    // Verbosity 1 makes the encoder print which route it took, which the checks below depend on.
    Ctx c = open(nle_file(s), nullptr, 1);
    ASSERT_NE(c, nullptr) << taps;
    const int32_t T = 10;
    const std::vector<float> feats = lcg_noise(static_cast<size_t>(T) * 160, 21, 1.0f);
    int32_t t1 = 0, d1 = 0, t2 = 0, d2 = 0;
    testing::internal::CaptureStderr();
    Floats graph(granite_nle_run_encoder(c.get(), feats.data(), 160, T, &t1, &d1), &std::free);
    // Must be read before the second run, because the context holds the draft of its latest
    // encoder run.
    const std::string graph_draft = orvikasr::granite_nle_detail::decode_draft(c.get());
    // Set after the open and still effective: the switch is looked up when the encoder runs, so
    // one context can take both routes.
    setenv("ORVIKASR_GRANITE_DISABLE_ENCODER_GRAPH", "1", 1);
    Floats host(granite_nle_run_encoder(c.get(), feats.data(), 160, T, &t2, &d2), &std::free);
    // Cleared before the first assertion, since a failed ASSERT leaves the test at once and the
    // variable would stay set for later tests.
    unsetenv("ORVIKASR_GRANITE_DISABLE_ENCODER_GRAPH");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(graph, nullptr) << taps;
    ASSERT_NE(host, nullptr) << taps;
    // Both lines together show that each route ran. Otherwise the comparison could be the graph
    // against itself.
    EXPECT_NE(err.find("encoder: using ggml graph path"), std::string::npos) << err;
    EXPECT_NE(err.find("encoder: per-layer T=10"), std::string::npos) << err;
    ASSERT_EQ(t1, t2);
    ASSERT_EQ(d1, d2);
    float diff = 0.0f;
    for (size_t i = 0; i < static_cast<size_t>(t1) * d1; ++i) diff = std::max(diff, std::abs(graph.get()[i] - host.get()[i]));
    EXPECT_LT(diff, 1e-4f) << taps;
    EXPECT_EQ(orvikasr::granite_nle_detail::decode_draft(c.get()), graph_draft) << taps;
  }
}

// Each stage is fed noise in place of the output of the stage before it, so a mismatch points to
// the projector or to the editing pass and not to the encoder.
TEST_F(GraniteNle, ProjectorAndEditingPassMatchTheNumpyReference) {
  if (!numpy_present()) GTEST_SKIP() << "no numpy";
  const GgufModel m = nle_file();
  Ctx c = open(m);
  ASSERT_NE(c, nullptr);
  // Windows of 4 frames: 6 frames give two windows, two rows each.
  const int32_t T = 6;
  const std::vector<float> enc = lcg_noise(static_cast<size_t>(T) * 2 * kEncD, 7, 1.0f);
  int32_t rows = 0, dim = 0;
  Floats proj(granite_nle_run_projector(c.get(), enc.data(), T, 2 * kEncD, &rows, &dim), &std::free);
  ASSERT_NE(proj, nullptr);
  // Two windows times 4 / 2 = 2 queries make four rows; the second window has just two real
  // frames.
  ASSERT_EQ(rows, 4);
  ASSERT_EQ(dim, kD);
  fs::path dir = fresh_dir();
  write_raw(dir / "in.bin", enc.data(), enc.size());
  std::vector<float> ref = run_reference(m, dir, "nle_projector", {"proj."},
                                         "\"taps\":2,\"enc_dim\":8,\"block\":4,\"down\":2,\"heads\":2,\"eps\":1e-6,"
                                         "\"layers\":1");
  ASSERT_EQ(ref.size(), static_cast<size_t>(rows * kD));
  float scale = 0.0f;
  EXPECT_LT(max_rel_diff(ref, proj.get(), scale), 1e-3f);
  ASSERT_GT(scale, 0.1f);
  testing::internal::CaptureStderr();
  // One tap's width where the projector needs both: 8 against 2 * 8 = 16. The call returns null
  // and leaves two lines, the cause and the pass that gave up.
  EXPECT_EQ(granite_nle_run_projector(c.get(), enc.data(), T, kEncD, &rows, &dim), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("proj input dim 8 != K*D=16"), std::string::npos) << err;
  EXPECT_NE(err.find("projector pass A failed"), std::string::npos) << err;

  // The editing pass over three audio rows and eight slots.
  const std::vector<float> audio = lcg_noise(static_cast<size_t>(3) * kD, 9, 1.0f);
  // Fillers around three tokens, with one more at the end to reach eight slots.
  const std::vector<int32_t> slots = {kEos, 12, kEos, 37, kEos, 20, kEos, kEos};
  int32_t n_rows = 0, vocab = 0;
  Floats logits(granite_nle_run_llm_editing(c.get(), audio.data(), 3, slots.data(), 8, &n_rows, &vocab), &std::free);
  ASSERT_NE(logits, nullptr);
  // Rows come back for the eight slots alone, not for the three audio rows in front of them.
  ASSERT_EQ(n_rows, 8);
  ASSERT_EQ(vocab, kVocab);
  // A second directory, so the projector's in.bin and out.bin cannot be mixed up with the editing
  // pass's.
  dir = fresh_dir();
  write_raw(dir / "in.bin", audio.data(), audio.size());
  write_raw(dir / "ids.bin", slots.data(), slots.size());
  ref = run_reference(m, dir, "nle_editing", {"llm."},
                      "\"d\":32,\"heads\":2,\"kv_heads\":1,\"head_dim\":16,\"layers\":2,\"eps\":1e-5,\"theta\":10000,"
                      "\"emb_mult\":2,\"resid_mult\":0.5,\"attn_mult\":0.25");
  ASSERT_EQ(ref.size(), static_cast<size_t>(8 * kVocab));
  EXPECT_LT(max_rel_diff(ref, logits.get(), scale), 2e-3f);
  ASSERT_GT(scale, 0.1f);
  // Valid ids run from 0 to 63, so 64 is the first that would read past the embedding table.
  const int32_t bad[] = {kEos, kVocab};
  testing::internal::CaptureStderr();
  EXPECT_EQ(granite_nle_run_llm_editing(c.get(), audio.data(), 3, bad, 2, &n_rows, &vocab), nullptr);
  testing::internal::GetCapturedStderr();
}

// The load, the front end, the projector and the editing pass print their
// lines from the verbosity that asks for them, with the values they gave.
TEST_F(GraniteNle, StagesTraceFromTheVerbosityThatAsksForThem) {
  for (const int verbosity : {0, 1, 2}) {
    SCOPED_TRACE(testing::Message() << "verbosity " << verbosity);
    std::string log;
    Ctx c = open(nle_file(), &log, verbosity);
    ASSERT_NE(c, nullptr) << log;
    const std::vector<float> pcm = lcg_noise(3200, 5, 0.1f);
    const std::vector<float> enc = lcg_noise(static_cast<size_t>(6) * 2 * kEncD, 7, 1.0f);
    const std::vector<float> audio = lcg_noise(static_cast<size_t>(3) * kD, 9, 1.0f);
    const std::vector<int32_t> slots = {kEos, 12, kEos, 37, kEos, 20, kEos, kEos};
    int32_t width = 0, rows = 0, n_tok = 0, dim = 0, n_rows = 0, vocab = 0;
    // Covers the three stage calls; what the load printed is already in `log`.
    testing::internal::CaptureStderr();
    Floats mel(granite_nle_compute_mel(c.get(), pcm.data(), 3200, &width, &rows), &std::free);
    Floats proj(granite_nle_run_projector(c.get(), enc.data(), 6, 2 * kEncD, &n_tok, &dim), &std::free);
    Floats logits(granite_nle_run_llm_editing(c.get(), audio.data(), 3, slots.data(), 8, &n_rows, &vocab), &std::free);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(mel, nullptr) << err;
    ASSERT_NE(proj, nullptr) << err;
    ASSERT_NE(logits, nullptr) << err;
    // The statistics are recomputed from the returned buffers, so the trace has to describe the
    // very values the caller got.
    const auto m = min_max_mean(mel.get(), static_cast<size_t>(rows) * width);
    const auto p = min_max_mean(proj.get(), static_cast<size_t>(n_tok) * dim);
    const auto e = min_max_mean(logits.get(), static_cast<size_t>(n_rows) * vocab);
    const struct {
      // A reference, so `log` and `err` must outlive the table.
      const std::string& text;
      std::string line;
      int from;
    } lines[] = {
        {log, "granite_nle: RPE lookup precomputed (2 layers \xC3\x97 4 \xC3\x97 4 \xC3\x97 4)\n", 1},
        {err, printf_text("  granite_nle mel: (%d, 160) min=%.4f max=%.4f mean=%.6f\n", rows, m.lo, m.hi, m.mean), 2},
        {err, printf_text("  projector out: (%d, %d) min=%.6f max=%.6f mean=%.6f\n", n_tok, dim, p.lo, p.hi, p.mean),
         2},
        {err,
         printf_text("  editing logits: (%d, %d) min=%.4f max=%.4f mean=%.6f\n", n_rows, vocab, e.lo, e.hi, e.mean), 2},
    };
    for (const auto& l : lines) {
      // Checks both directions: the line must be there from its verbosity on and absent below it.
      // At verbosity 1 the load line is required and the three stage lines are forbidden.
      EXPECT_EQ(l.text.find(l.line) != std::string::npos, verbosity >= l.from) << l.line << "--\n" << l.text;
    }
  }
}

// Weights the address space cannot hold end the open with the family's
// line, the path bare. The open runs in a child capped below the 32 MB of a
// tensor the file adds.
TEST_F(GraniteNle, WeightsThatCannotBePlacedNameTheFile) {
  if (orvikasr_testkit::kAddressCapUnavailable) GTEST_SKIP() << "no address cap under the address sanitizer";
  GgufModel m = nle_file();
  // 1024 * 8192 floats of 4 bytes are 33554432 bytes, the 32 MB that do not fit under the cap.
  m.add_tensor("pad.weight", {1024, 8192}, GGML_TYPE_F32, 0.01f);
  const std::string path = (dir_.path() / "big.gguf").string();
  ASSERT_TRUE(m.write(path));
  // The cap applies to a whole process, so it is set in a child and later tests keep their memory.
  // The exit code carries the outcome: 0 for the expected refusal, 1 if the file opened and 12 if
  // the cap could not be set.
  const orvikasr_testkit::ChildEnd end = orvikasr_testkit::run_in_child(dir_.path() / "child.err", [&] {
    granite_nle_context_params p = granite_nle_context_default_params();
    p.verbosity = 0;
    p.use_gpu = false;
    p.n_threads = 1;
    if (!orvikasr_testkit::cap_address_space(16u << 20)) return 12;
    granite_nle_context* c = granite_nle_init_from_file(path.c_str(), p);
    return c == nullptr ? 0 : 1;
  });
  // Checked before the code, which means nothing for a child ended by a signal.
  ASSERT_TRUE(end.exited) << "signal " << end.signal << "\n" << end.err;
  ASSERT_EQ(end.code, 0) << end.err;
  // The line ends right after the path and is printed even at verbosity 0.
  EXPECT_NE(end.err.find("granite_nle: failed to load weights from " + path + "\n"), std::string::npos) << end.err;
}

TEST_F(GraniteNle, SlotsAndTheirCollapse) {
  Ctx c = open(nle_file());
  ASSERT_NE(c, nullptr);
  namespace d = orvikasr::granite_nle_detail;
  const int32_t F = kEos;
  // An empty draft still gets eight slots, all fillers, so the editing pass has places to insert
  // into.
  EXPECT_EQ(d::edit_slots(c.get(), " "), std::vector<int32_t>(8, F));
  // "a b c" is three tokens: a, " "+b would merge only with a merge rule, so
  // each letter and each blank piece is a token of its own here.
  EXPECT_EQ(d::edit_slots(c.get(), "he"), (std::vector<int32_t>{F, 37, F, F, F, F, F, F}));
  // n tokens take 2n + 1 slots, a filler on both sides of each, with eight as the minimum. Ten
  // letters give 21, and the token at odd slot i is 10 + i / 2: slot 1 holds 10 and slot 19 holds
  // 19. "he" is a single token, so its three slots are padded to eight.
  const std::vector<int32_t> ten = d::edit_slots(c.get(), "abcdefghij");
  ASSERT_EQ(ten.size(), 21u);
  for (size_t i = 0; i < ten.size(); ++i) EXPECT_EQ(ten[i], i % 2 == 1 ? static_cast<int32_t>(10 + i / 2) : F) << i;
  // Argmax rows [F, x, x, F, y, F, x, F] give x, y, x; all fillers give none.
  const int32_t V = 4;
  // Builds logits with a single 1 per row, at the id that row should choose.
  auto rows = [&](const std::vector<int32_t>& best) {
    std::vector<float> l(best.size() * V, 0.0f);
    for (size_t r = 0; r < best.size(); ++r) l[r * V + static_cast<size_t>(best[r])] = 1.0f;
    return l;
  };
  std::vector<float> l = rows({F, 2, 2, F, 3, F, 2, F});
  EXPECT_EQ(d::collapse_edits(l.data(), 8, V, F), (std::vector<int32_t>{2, 3, 2}));
  l = rows({F, F, F});
  EXPECT_TRUE(d::collapse_edits(l.data(), 3, V, F).empty());
  // Ties go to the lowest id.
  const float tie[] = {0.0f, 1.0f, 0.0f, 1.0f};
  EXPECT_EQ(d::collapse_edits(tie, 1, V, F), (std::vector<int32_t>{1}));
}

// Recomputes the transcript outside granite_nle_transcribe(), from the logits it dumps, so the
// text must follow from those logits and from nothing else.
TEST_F(GraniteNle, TranscriptEqualsTheOneRecomputedFromItsEditLogits) {
  Ctx c = open(nle_file());
  ASSERT_NE(c, nullptr);
  const std::vector<float> speech = orvikasr_testkit::espeak_pcm("hello world", dir_.path());
  ASSERT_GT(speech.size(), 8000u) << "espeak-ng or sox failed";
  const fs::path dump = dir_.path() / "edit.f32";
  setenv("ORVIKASR_GRANITE_NLE_EDIT_DUMP", dump.c_str(), 1);
  testing::internal::CaptureStderr();
  char* text = granite_nle_transcribe(c.get(), speech.data(), static_cast<int32_t>(speech.size()));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(text, nullptr) << err;
  const std::string got = text;
  std::free(text);
  const std::vector<float> logits = read_floats(dump);
  ASSERT_FALSE(logits.empty()) << err;
  // The dump is raw floats without a header, so the row count has to come from its size.
  ASSERT_EQ(logits.size() % kVocab, 0u);
  const int32_t n_rows = static_cast<int32_t>(logits.size() / kVocab);
  EXPECT_GE(n_rows, 8);
  const std::vector<std::string> vocab = vocabulary();
  std::string want;
  for (int32_t id : orvikasr::granite_nle_detail::collapse_edits(logits.data(), n_rows, kVocab, kEos)) {
    want += vocab[static_cast<size_t>(id)];
  }
  EXPECT_EQ(got, want);
  EXPECT_FALSE(got.empty());
  // An existing file is left alone; a path into a missing folder is skipped.
  const auto size = fs::file_size(dump);
  std::ofstream(dump, std::ios::trunc) << "keep";
  // A dump that cannot be written must not disturb the transcription: the text has to be the same
  // for both paths.
  for (const fs::path& p : {dump, dir_.path() / "missing" / "edit.f32"}) {
    setenv("ORVIKASR_GRANITE_NLE_EDIT_DUMP", p.c_str(), 1);
    testing::internal::CaptureStderr();
    char* again = granite_nle_transcribe(c.get(), speech.data(), static_cast<int32_t>(speech.size()));
    testing::internal::GetCapturedStderr();
    ASSERT_NE(again, nullptr) << p;
    EXPECT_EQ(std::string(again), got) << p;
    std::free(again);
  }
  unsetenv("ORVIKASR_GRANITE_NLE_EDIT_DUMP");
  EXPECT_EQ(fs::file_size(dump), 4u);
  EXPECT_GT(size, 4u);
  EXPECT_FALSE(fs::exists(dir_.path() / "missing"));

  // Speech and silence reach the editing pass as different audio rows.
  const std::vector<float> silence(speech.size(), 0.0f);
  // Both inputs have the same sample count, so w, r, t and d come out equal for the two and can be
  // shared.
  int32_t w = 0, r = 0, t = 0, d = 0;
  Floats fs_speech(granite_nle_compute_mel(c.get(), speech.data(), static_cast<int32_t>(speech.size()), &w, &r), &std::free);
  Floats fs_silence(granite_nle_compute_mel(c.get(), silence.data(), static_cast<int32_t>(silence.size()), &w, &r), &std::free);
  ASSERT_NE(fs_speech, nullptr);
  ASSERT_NE(fs_silence, nullptr);
  Floats e_speech(granite_nle_run_encoder(c.get(), fs_speech.get(), w, r, &t, &d), &std::free);
  Floats e_silence(granite_nle_run_encoder(c.get(), fs_silence.get(), w, r, &t, &d), &std::free);
  ASSERT_NE(e_speech, nullptr);
  ASSERT_NE(e_silence, nullptr);
  float diff = 0.0f;
  for (int32_t i = 0; i < t * d; ++i) diff = std::max(diff, std::abs(e_speech.get()[i] - e_silence.get()[i]));
  // Random weights could wash out the input. This shows that the audio still makes a difference at
  // the encoder's output.
  EXPECT_GT(diff, 1e-2f);
}

// The direct call gives the expected text. The empty name leaves the choice of family to the
// session, and the other three name it outright.
TEST_F(GraniteNle, ReachableThroughTheSessionUnderEachName) {
  Ctx c = open(nle_file());
  ASSERT_NE(c, nullptr);
  const std::vector<float> speech = orvikasr_testkit::espeak_pcm("hello world", dir_.path());
  ASSERT_GT(speech.size(), 8000u) << "espeak-ng or sox failed";
  testing::internal::CaptureStderr();
  char* direct = granite_nle_transcribe(c.get(), speech.data(), static_cast<int32_t>(speech.size()));
  testing::internal::GetCapturedStderr();
  ASSERT_NE(direct, nullptr);
  const std::string want = direct;
  std::free(direct);
  const auto path = dir_.path() / "nle-session.gguf";
  // A second file from the same defaults: the seed is fixed, so its weights equal those behind
  // `want`.
  ASSERT_TRUE(nle_file().write(path));
  for (const char* backend : {"", "granite-4.1-nar", "granite-nle", "granite_nle"}) {
    const orvikasr_testkit::SessionRun run = orvikasr_testkit::transcribe_once(path, backend, speech);
    EXPECT_EQ(run.text, want) << "'" << backend << "': " << run.log;
  }
}

// The family through the session at every thread count and with the
// activation recorder on.
class GraniteNleThreads : public GraniteNle {};

TEST_F(GraniteNleThreads, TheFamilyGivesTheSameBitsAtEveryThreadCount) {
  const std::filesystem::path path = dir_ / "threads.gguf";
  ASSERT_TRUE(nle_file().write(path));
  const std::vector<float> pcm = orvikasr_testkit::espeak_pcm("hello world", path.parent_path());
  ASSERT_GT(pcm.size(), 8000u) << "espeak-ng or sox failed";
  thread_table::expect_session_same_bits(path.string(), "", pcm);
}

}  // namespace granite_nle_tests
