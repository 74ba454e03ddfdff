// Granite Speech on tiny models written by the test: the stacked features'
// row counts, the load-time preparation (relative-position rows, folded
// batch norm, concatenated layers) and refusals, the conformer encoder
// against numpy, the projector's windows, the tokenizer's markers, and a
// successor-chain decoder through the step interface and the session.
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

#include "engine/kit/edit_refusals.hpp"
#include "engine/kit/family_files.hpp"
#include "engine/kit/gguf_model.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "engine/kit/session_run.hpp"
#include "engine/kit/speech.hpp"
#include "engine/kit/successor_chain.hpp"
#include "engine/kit/thread_table.hpp"
#include "engine/kit/trace_lines.hpp"
#include "families/granite_speech/granite_speech.h"
#include "family_registry.h"
#include "granite_speech_model.hpp"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace granite_speech_tests {

namespace {

namespace fs = std::filesystem;
using orvikasr_testkit::GgufModel;
using orvikasr_testkit::lcg_noise;
using orvikasr_testkit::min_max_mean;
using orvikasr_testkit::printf_text;
using orvikasr_testkit::read_floats;
using orvikasr_testkit::SuccessorChain;
using orvikasr_testkit::write_raw;
using Floats = std::unique_ptr<float, decltype(&std::free)>;
using Ids = std::unique_ptr<int32_t, decltype(&std::free)>;

using granite_speech_test::kEncD;
using granite_speech_test::kEncHeads;
using granite_speech_test::kEncHd;
using granite_speech_test::kInner;
using granite_speech_test::kD;
using granite_speech_test::kHeads;
using granite_speech_test::kKvHeads;
using granite_speech_test::kHd;
using granite_speech_test::kFf;
using granite_speech_test::kEncLayers;
using granite_speech_test::kLayers;
using granite_speech_test::kEot;
using granite_speech_test::kStartRole;
using granite_speech_test::kEndRole;
using granite_speech_test::kHello;
using granite_speech_test::kWorld;
using granite_speech_test::kVocab;
using granite_speech_test::Shape;
using granite_speech_test::granite_file;

// Lets unique_ptr release a context through granite_speech_free. unique_ptr does not call its
// deleter on null, so a Ctx left empty by a refused load needs no special case.
struct Free {
  void operator()(granite_speech_context* c) const { granite_speech_free(c); }
};
using Ctx = std::unique_ptr<granite_speech_context, Free>;

}  // namespace

// gtest builds a new fixture object for each test, so the directory and the file counter start
// afresh every time, while the installed operations stay in place for the whole suite.
class GraniteSpeech : public ::testing::Test {
 protected:
  // Runs once per suite, before its first test. GraniteSpeechThreads inherits it and counts as a
  // suite of its own, so the install happens again there.
  static void SetUpTestSuite() {
    using orvikasr::family::Slot;
    orvikasr::family::install(Slot::granite_speech, orvikasr::family::builtin_ops(Slot::granite_speech));
  }
  // Takes the model by const reference and loads it through a real file, so edits to m must be
  // finished before the call. The result is null when the load is refused, which the refusal tests
  // compare against; log, if given, receives the messages they search.
  Ctx open(const GgufModel& m, std::string* log = nullptr, int verbosity = 0) {
    const auto path = dir_.path() / ("granite-" + std::to_string(files_++) + ".gguf");
    return Ctx(orvikasr_testkit::open_captured(m, path, granite_speech_context_default_params(),
                                               granite_speech_init_from_file, log, verbosity));
  }
  brelvo::testkit::TempDir dir_;
  // Numbers the files within one test: the first open uses granite-0.gguf, the next
  // granite-1.gguf. Tests that open models in a loop therefore never write over a file an earlier
  // context was loaded from.
  int files_ = 0;
};

// The expected rows follow (samples / 160 + 1) / 2 with whole-number division. 480 samples give 3
// steps and (3 + 1) / 2 = 2 rows; 16000 give 100 steps and 101 / 2 = 50; 159 give no step and so
// no row, which is reported as null.
TEST_F(GraniteSpeech, FeatureRowsPerSampleCount) {
  Ctx c = open(granite_file());
  ASSERT_NE(c, nullptr);
  const struct {
    int32_t samples;
    int32_t rows;  // 0: null
  } cases[] = {{159, 0}, {160, 1}, {480, 2}, {16000, 50}, {480000, 1500}};
  for (const auto& k : cases) {
    const std::vector<float> pcm = lcg_noise(static_cast<size_t>(k.samples), 4, 0.3f);
    int32_t width = 0, rows = 0;
    // The returned buffer belongs to the caller and is released with std::free, hence the deleter.
    // The same holds for the encoder, projector, embedding and logits buffers in the tests below.
    Floats f(granite_speech_compute_mel(c.get(), pcm.data(), k.samples, &width, &rows), &std::free);
    if (k.rows == 0) {
      EXPECT_EQ(f, nullptr) << k.samples;
      continue;
    }
    ASSERT_NE(f, nullptr) << k.samples;
    EXPECT_EQ(width, 160);
    EXPECT_EQ(rows, k.rows) << k.samples;
  }
}

TEST_F(GraniteSpeech, RelativePositionRowsAndFoldedBatchNorm) {
  // The table needs 2 * max_pos + 1 rows, one for each distance from -512 to 512, which makes
  // 1025. A context of 200 reaches distances up to 199 only, so no looked-up row is clamped at the
  // ends of the table.
  Shape s;
  s.context = 200;
  s.max_pos = 512;
  GgufModel m = granite_file(s);
  // Row r of the table holds r in every value.
  std::vector<float> table(static_cast<size_t>(kEncHd * 1025));
  // Whole-number division: entries 0 to 3 hold 0, entries 4 to 7 hold 1, and the last four hold
  // 1024. Such small integers are exact in a float, so the lookups below can be compared for
  // equality.
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i / kEncHd);
  m.add_tensor("enc.blk.0.attn_rel_pos.weight", {kEncHd, 1025}, GGML_TYPE_F32, table);
  // A missing statistic is tolerated and only leaves the layer unfolded, whereas one of the wrong
  // length is refused at load, as the refusal table in the next test shows.
  m.drop_tensor("enc.blk.1.conv_bn.running_var");
  std::string log;
  Ctx c = open(m, &log, 1);
  ASSERT_NE(c, nullptr) << log;
  const std::vector<float>* r = orvikasr::granite_speech_detail::rpe_lookup(c.get(), 0);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->size(), static_cast<size_t>(200 * 200 * kEncHd));
  // The row is 512 + i - j: (0, 2) gives 510 and (2, 0) gives 514, so swapping the two indices
  // would fail. (0, 199) and (199, 0) are the farthest pairs in a context of 200, at rows 313 and
  // 711.
  const struct {
    int i, j, row;
  } cases[] = {{0, 2, 510}, {2, 0, 514}, {0, 0, 512}, {0, 199, 313}, {199, 0, 711}, {150, 149, 513}};
  for (const auto& k : cases) {
    for (int e = 0; e < kEncHd; ++e) {
      // The lookup is flat, with i outermost, then j, then the kEncHd values of the row. Pair (2,
      // 0) starts at (2 * 200 + 0) * 4 = 1600.
      EXPECT_EQ((*r)[static_cast<size_t>((k.i * 200 + k.j) * kEncHd + e)], static_cast<float>(k.row))
          << k.i << "," << k.j;
    }
  }
  EXPECT_NE(log.find("RPE lookups precomputed"), std::string::npos) << log;
  // Layer 0 folded against its own statistics; layer 1 lacks one and stays as it is.
  const std::vector<float> w = m.values("enc.blk.0.conv_bn.weight"), b = m.values("enc.blk.0.conv_bn.bias"),
                           mean = m.values("enc.blk.0.conv_bn.running_mean"),
                           var = m.values("enc.blk.0.conv_bn.running_var");
  // Folding turns batch norm into scale * x + shift, with scale = weight / sqrt(var + 1e-5) and
  // shift = bias - mean * scale. With weight 2, variance 4, mean 1 and bias 0.5, the scale is
  // about 1 and the shift about -0.5.
  const std::vector<float> scale = orvikasr::granite_speech_detail::bn_scale(c.get(), 0);
  const std::vector<float> shift = orvikasr::granite_speech_detail::bn_shift(c.get(), 0);
  ASSERT_EQ(scale.size(), static_cast<size_t>(kInner));
  for (size_t i = 0; i < scale.size(); ++i) {
    const double sc = w[i] / std::sqrt(static_cast<double>(var[i]) + 1e-5);
    EXPECT_NEAR(scale[i], sc, 1e-5);
    EXPECT_NEAR(shift[i], b[i] - mean[i] * sc, 1e-5);
  }
  // An empty vector is how a layer reports that it was not folded, and the logged count covers
  // folded layers only: 1 of the 2 here.
  EXPECT_TRUE(orvikasr::granite_speech_detail::bn_scale(c.get(), 1).empty());
  EXPECT_NE(log.find("BN folded for 1 encoder layers"), std::string::npos) << log;
}

TEST_F(GraniteSpeech, ConcatenatedLayersAndRefusals) {
  Shape s;
  // The commas make five pieces. Blanks around a number are dropped, 'x' is skipped with a
  // warning, and the empty piece is skipped too. The order of the list is kept, so the result is
  // 1, 2, 0 and not a sorted list.
  s.cat_layers = " 1, 2 ,x,,0";
  // Counts the entries that survive parsing, not the pieces between commas. It has to agree with
  // cat_layers, since the width of the encoder output follows from it: (3 + 1) * 8 = 32 values a
  // frame.
  s.n_cat = 3;
  std::string log;
  Ctx plus = open(granite_file(s), &log, 1);
  ASSERT_NE(plus, nullptr) << log;
  EXPECT_EQ(orvikasr::granite_speech_detail::cat_layers(plus.get()), (std::vector<int32_t>{1, 2, 0}));
  EXPECT_NE(log.find("ignoring unparseable cat_layers entry 'x'"), std::string::npos) << log;
  // The PLUS encoder gives the three kept frames and the final ones side by side.
  const std::vector<float> feats = lcg_noise(static_cast<size_t>(6) * 160, 8, 1.0f);
  int32_t t = 0, w = 0;
  Floats enc(granite_speech_run_encoder(plus.get(), feats.data(), 160, 6, &t, &w), &std::free);
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(t, 6);
  EXPECT_EQ(w, 4 * kEncD);
  // Layer 2 is the last: its slot equals the final frames.
  for (int32_t row = 0; row < t; ++row) {
    // Each frame is four slots of 8 values in list order: layer 1 at 0, layer 2 at 8, layer 0 at
    // 16 and the final frames at 24. Slots 1 and 3 hold the same frames, so they are compared for
    // exact equality.
    for (int64_t e = 0; e < kEncD; ++e) {
      EXPECT_EQ(enc.get()[row * w + kEncD * 1 + e], enc.get()[row * w + kEncD * 3 + e]);
    }
  }

  // Each edit breaks one thing, and message is a part of the text the refusal must print. Layer
  // entries may run from 0 to kEncLayers, so 3 is the first one too high. A window of 6 would call
  // for 6 / 2 = 3 queries where the file holds 2. Token ids end at 63, so an audio id of kVocab is
  // one too many.
  const struct {
    const char* what;
    std::function<void(GgufModel&)> edit;
    const char* message;
  } cases[] = {
      {"missing query weight", [](GgufModel& m) { m.drop_tensor("enc.blk.1.attn_q.weight"); },
       "missing 'enc.blk.1.attn_q.weight'"},
      {"missing decoder weight", [](GgufModel& m) { m.drop_tensor("blk.0.ffn_up.weight"); },
       "missing 'blk.0.ffn_up.weight'"},
      {"short batch-norm vector",
       [](GgufModel& m) { m.reshape_tensor("enc.blk.0.conv_bn.running_var", {kInner - 1}); }, "conv_bn.running_var"},
      {"short position table",
       [](GgufModel& m) { m.reshape_tensor("enc.blk.0.attn_rel_pos.weight", {kEncHd, 12}); }, "attn_rel_pos"},
      {"short mel bank", [](GgufModel& m) { m.reshape_tensor("audio.mel_filters", {80, 200}); }, "mel_filters"},
      {"layer past the encoder", [](GgufModel& m) { m.set_str("granite_speech.proj.cat_layers", "3"); },
       "cat_layers entry 3"},
      {"negative layer", [](GgufModel& m) { m.set_str("granite_speech.proj.cat_layers", "-1"); },
       "cat_layers entry -1"},
      {"projector width", [](GgufModel& m) { m.set_u32("granite_speech.proj.encoder_hidden_size", 9); },
       "encoder_hidden_size"},
      {"queries", [](GgufModel& m) { m.set_u32("granite_speech.window_size", 6); }, "proj.query"},
      {"audio id", [](GgufModel& m) { m.set_u32("granite_speech.audio_token_index", kVocab); }, "audio_token_index"},
      {"input width", [](GgufModel& m) { m.set_u32("granite_speech.enc.input_dim", 80); }, "input_dim"},
  };
  for (const auto& k : cases) {
    // Starts from an unedited model every time, so a refusal can only come from this case's edit.
    // The checks are EXPECT, which lets the remaining cases run after one fails.
    GgufModel m = granite_file();
    k.edit(m);
    std::string err;
    EXPECT_EQ(open(m, &err), nullptr) << k.what;
    EXPECT_NE(err.find(k.message), std::string::npos) << k.what << ": " << err;
  }
}

TEST_F(GraniteSpeech, SemanticEditsAreRefusedOrRunWithoutAborting) {
  namespace kit = orvikasr_testkit;
  const GgufModel base = granite_file();
  // These edits must all be refused at load. The general ones further down may also load, and then
  // have to get through every stage.
  const auto named =
      kit::join({kit::retyped(base, kit::tensors_matching(base, {"conv_bn"}), {GGML_TYPE_F16}),
                 kit::bad_norm_eps("granite_speech.llm.rms_norm_eps"),
                 kit::bad_layer_count("granite_speech.enc.n_layers"),
                 kit::bad_layer_count("granite_speech.llm.n_layers")});
  orvikasr_testkit::expect_edits_refused(
      base, named, [&](const orvikasr_testkit::GgufModel& m, std::string* log) { return open(m, log); });
  const std::vector<float> pcm = lcg_noise(3200, 5, 0.2f);
  // There are no expectations on the results in this loop: a null from any stage is acceptable,
  // and the test passes as long as the process survives. Each stage therefore runs only if the one
  // before it gave something to work on.
  for (const auto& e : kit::kit_edits(base)) {
    GgufModel m = base;
    e.apply(m);
    Ctx c = open(m);
    // Leaves the iteration before the capture starts. gtest allows one stderr capture at a time,
    // so skipping out after CaptureStderr would break the next round.
    if (c == nullptr) continue;
    testing::internal::CaptureStderr();
    int32_t width = 0, rows = 0, t = 0, w = 0, n_tok = 0, dim = 0;
    Floats f(granite_speech_compute_mel(c.get(), pcm.data(), static_cast<int32_t>(pcm.size()), &width, &rows), &std::free);
    if (f != nullptr) {
      Floats enc(granite_speech_run_encoder(c.get(), f.get(), width, rows, &t, &w), &std::free);
      if (enc != nullptr) std::free(granite_speech_run_projector(c.get(), enc.get(), t, w, &n_tok, &dim));
    }
    const int32_t ids[2] = {kStartRole, kHello};
    Floats emb(granite_speech_embed_tokens(c.get(), ids, 2), &std::free);
    // The cache has 8 positions for the 2 tokens fed at position 0. The step is run only if both
    // the embeddings and the cache exist.
    if (emb != nullptr && granite_speech_kv_init(c.get(), 8)) {
      std::free(granite_speech_run_llm_kv(c.get(), emb.get(), 2, 0, nullptr, nullptr));
    }
    testing::internal::GetCapturedStderr();
  }
}

TEST_F(GraniteSpeech, EncoderMatchesTheNumpyReference) {
  // Without numpy the reference script cannot run, so the test is reported as skipped rather than
  // failed.
  if (std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no numpy";
  const GgufModel m = granite_file();
  Ctx c = open(m);
  ASSERT_NE(c, nullptr);
  // 10 frames in blocks of 4: the last block holds two.
  const int32_t T = 10;
  const std::vector<float> feats = lcg_noise(static_cast<size_t>(T) * 160, 13, 1.0f);
  int32_t t = 0, w = 0;
  Floats enc(granite_speech_run_encoder(c.get(), feats.data(), 160, T, &t, &w), &std::free);
  ASSERT_NE(enc, nullptr);
  ASSERT_EQ(t, T);
  ASSERT_EQ(w, kEncD);
  // A feature width other than 160 is refused with null. This comes after t and w have been
  // checked, because the call is handed the same two variables.
  EXPECT_EQ(granite_speech_run_encoder(c.get(), feats.data(), 80, T, &t, &w), nullptr);
  const fs::path dir = dir_.path();
  std::string shapes;
  for (const auto& tensor : m.tensors()) {
    // rfind with position 0 can match only at the start, which makes this a starts-with test. The
    // reference needs the encoder's tensors alone.
    if (tensor.name.rfind("enc.", 0) != 0) continue;
    write_raw(dir / (tensor.name + ".bin"), m.values(tensor.name));
    std::string dims;
    // Dimensions are listed fastest-varying first, as in the model file, so a table of 1025 rows
    // of 4 values would read [4,1025]. The script must read the raw values in that order.
    for (int64_t d : tensor.shape) dims += (dims.empty() ? "" : ",") + std::to_string(d);
    shapes += (shapes.empty() ? "" : ",") + ("\"" + tensor.name + "\":[" + dims + "]");
  }
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the script opens it. The context of 4 and max_pos of 6 repeat the defaults of Shape and
  // have to change along with them.
  std::ofstream(dir / "config.json") << "{\"heads\":" << kEncHeads << ",\"head_dim\":" << kEncHd
                                     << ",\"context\":4,\"max_pos\":6,\"layers\":" << kEncLayers << ",\"shapes\":{"
                                     << shapes << "}}";
  write_raw(dir / "in.bin", feats);
  const std::string cmd =
      std::string("/usr/bin/python3 ") + GRANITE_VOXTRAL_TEST_DIR + "/reference_granite.py encoder " + dir.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::vector<float> ref = read_floats(dir / "out.bin");
  ASSERT_EQ(ref.size(), static_cast<size_t>(T) * kEncD);
  float diff = 0.0f, scale = 0.0f;
  for (size_t i = 0; i < ref.size(); ++i) {
    diff = std::max(diff, std::abs(ref[i] - enc.get()[i]));
    scale = std::max(scale, std::abs(ref[i]));
  }
  // Guards the comparison itself: if the reference were close to zero everywhere, the relative
  // bound below would say little. With a largest value of 0.5, the allowed difference is 0.0005.
  ASSERT_GT(scale, 0.1f);
  EXPECT_LT(diff, 1e-3f * scale);
}

TEST_F(GraniteSpeech, DecoderStepWithMultipliersMatchesTheNumpyReference) {
  if (std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no numpy";
  GgufModel m = granite_file();
  // None of the four multipliers is 1, so leaving one out changes the logits. The attention
  // multiplier of 0.2 also differs from the usual 1 / sqrt(16) = 0.25 for heads of 16, so a
  // decoder that kept the usual factor would be caught.
  m.set_f32("granite_speech.llm.embedding_multiplier", 2.0f).set_f32("granite_speech.llm.residual_multiplier", 0.5f);
  m.set_f32("granite_speech.llm.attention_multiplier", 0.2f).set_f32("granite_speech.llm.logits_scaling", 4.0f);
  m.set_f32("granite_speech.llm.rope_theta", 10000.0f);
  // The new tensors have to be in m before open writes it. The export loop below reads its values
  // from the same m, so the decoder and the reference work on the same weights.
  m.add_tensor("token_embd.weight", {kD, kVocab}, GGML_TYPE_F32, 0.5f);
  m.add_tensor("output.weight", {kD, kVocab}, GGML_TYPE_F32, 0.5f);
  for (int il = 0; il < kLayers; ++il) {
    const std::string b = "blk." + std::to_string(il) + ".";
    m.add_tensor(b + "attn_output.weight", {kHeads * kHd, kD}, GGML_TYPE_F32, 0.3f);
    m.add_tensor(b + "ffn_down.weight", {kFf, kD}, GGML_TYPE_F32, 0.3f);
  }
  Ctx c = open(m);
  ASSERT_NE(c, nullptr);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(granite_speech_kv_init(c.get(), 16));
  const int32_t n = 5;
  // Noise rows stand in for token embeddings and skip the embedding table. The decoder step
  // applies the embedding multiplier itself, so the rows are passed, and written to in.bin,
  // unscaled.
  const std::vector<float> rows = lcg_noise(static_cast<size_t>(n) * kD, 17, 1.0f);
  int32_t vocab = 0;
  Floats logits(granite_speech_run_llm_kv(c.get(), rows.data(), n, 0, nullptr, &vocab), &std::free);
  testing::internal::GetCapturedStderr();
  ASSERT_NE(logits, nullptr);
  ASSERT_EQ(vocab, kVocab);
  const fs::path dir = dir_.path();
  std::string shapes;
  for (const auto& tensor : m.tensors()) {
    // Keeps the decoder layers and the output tensors. "blk." must be at the start, which leaves
    // out the encoder's "enc.blk." names; token_embd is not needed because the input is already
    // rows.
    if (tensor.name.rfind("blk.", 0) != 0 && tensor.name.rfind("output", 0) != 0) continue;
    write_raw(dir / (tensor.name + ".bin"), m.values(tensor.name));
    std::string dims;
    for (int64_t d : tensor.shape) dims += (dims.empty() ? "" : ",") + std::to_string(d);
    shapes += (shapes.empty() ? "" : ",") + ("\"" + tensor.name + "\":[" + dims + "]");
  }
  std::ofstream(dir / "config.json") << "{\"d\":" << kD << ",\"heads\":" << kHeads << ",\"kv_heads\":" << kKvHeads
                                     << ",\"head_dim\":" << kHd << ",\"layers\":" << kLayers
                                     << ",\"eps\":1e-5,\"theta\":10000,\"emb_mult\":2,\"resid_mult\":0.5,"
                                        "\"attn_mult\":0.2,\"logits_scaling\":4,\"shapes\":{"
                                     << shapes << "}}";
  write_raw(dir / "in.bin", rows);
  const std::string cmd =
      std::string("/usr/bin/python3 ") + GRANITE_VOXTRAL_TEST_DIR + "/reference_granite.py decoder " + dir.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::vector<float> ref = read_floats(dir / "out.bin");
  // Five positions go in, but logits come back for the last one only: 64 values, not 5 * 64.
  ASSERT_EQ(ref.size(), static_cast<size_t>(kVocab));
  float diff = 0.0f, scale = 0.0f;
  for (size_t i = 0; i < ref.size(); ++i) {
    diff = std::max(diff, std::abs(ref[i] - logits.get()[i]));
    scale = std::max(scale, std::abs(ref[i]));
  }
  ASSERT_GT(scale, 0.1f);
  EXPECT_LT(diff, 5e-3f * scale);
}

TEST_F(GraniteSpeech, GraphPathEqualsTheHostFallback) {
  for (const char* cat : {"", "0,1"}) {
    Shape s;
    s.cat_layers = cat;
    // Two entries widen each frame to 8 * (1 + 2) = 24 values; with no list it stays at 8. Both
    // widths are compared, since the two paths each have to join the layers.
    s.n_cat = cat[0] != '\0' ? 2 : 0;
    std::string log;
    Ctx c = open(granite_file(s), &log, 1);
    ASSERT_NE(c, nullptr) << log;
    const int32_t T = 10;
    const std::vector<float> feats = lcg_noise(static_cast<size_t>(T) * 160, 21, 1.0f);
    int32_t t1 = 0, w1 = 0, t2 = 0, w2 = 0;
    testing::internal::CaptureStderr();
    Floats graph(granite_speech_run_encoder(c.get(), feats.data(), 160, T, &t1, &w1), &std::free);
    // The same context switches paths between two calls, so the variable is read at each encoder
    // run and not at load. It is removed again before any ASSERT can return and leave it set for
    // later tests.
    setenv("ORVIKASR_GRANITE_DISABLE_ENCODER_GRAPH", "1", 1);
    Floats host(granite_speech_run_encoder(c.get(), feats.data(), 160, T, &t2, &w2), &std::free);
    unsetenv("ORVIKASR_GRANITE_DISABLE_ENCODER_GRAPH");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(graph, nullptr) << cat;
    ASSERT_NE(host, nullptr) << cat;
    // Shows that the second run really took the fallback; without this the test could compare the
    // graph path with itself. The line is printed from verbosity 1, which is why the model is
    // opened with it.
    EXPECT_NE(err.find("per-layer processing T=10"), std::string::npos) << err;
    ASSERT_EQ(t1, t2);
    ASSERT_EQ(w1, w2);
    EXPECT_EQ(w1, static_cast<int32_t>(kEncD * (1 + s.n_cat)));
    float diff = 0.0f;
    for (size_t i = 0; i < static_cast<size_t>(t1) * w1; ++i) diff = std::max(diff, std::abs(graph.get()[i] - host.get()[i]));
    EXPECT_LT(diff, 1e-4f) << cat;
  }
  // Which values select the fallback.
  Ctx c = open(granite_file(), nullptr, 1);
  ASSERT_NE(c, nullptr);
  const std::vector<float> feats = lcg_noise(static_cast<size_t>(5) * 160, 2, 1.0f);
  // Only the first character counts: an empty value or one starting with '0' keeps the graph, so
  // "0yes" does too, and anything else selects the fallback.
  const struct {
    const char* value;
    bool host;
  } cases[] = {{"", false}, {"0", false}, {"0yes", false}, {"1", true}, {"yes", true}};
  for (const auto& k : cases) {
    setenv("ORVIKASR_GRANITE_DISABLE_ENCODER_GRAPH", k.value, 1);
    int32_t t = 0, w = 0;
    testing::internal::CaptureStderr();
    Floats out(granite_speech_run_encoder(c.get(), feats.data(), 160, 5, &t, &w), &std::free);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(out, nullptr) << k.value;
    EXPECT_EQ(err.find("per-layer processing") != std::string::npos, k.host) << "'" << k.value << "': " << err;
  }
  unsetenv("ORVIKASR_GRANITE_DISABLE_ENCODER_GRAPH");
}

// Each stage prints its trace lines from the verbosity that asks for them,
// with the values it returned; below that verbosity none of them.
TEST_F(GraniteSpeech, StagesTraceFromTheVerbosityThatAsksForThem) {
  Shape plus;
  plus.cat_layers = "0,1";
  plus.n_cat = 2;
  const struct {
    int verbosity;
    bool plus;
  } cases[] = {{0, false}, {1, false}, {2, false}, {0, true}, {1, true}, {2, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << "verbosity " << k.verbosity << (k.plus ? ", concatenated layers" : ""));
    GgufModel m = granite_file(k.plus ? plus : Shape{});
    // A multiplier other than 1 makes the scaled embeddings in the trace differ from the input
    // rows, so printing the unscaled ones would not match.
    m.set_f32("granite_speech.llm.embedding_multiplier", 2.0f);
    std::string log;
    Ctx c = open(m, &log, k.verbosity);
    ASSERT_NE(c, nullptr) << log;
    const std::vector<float> pcm = lcg_noise(3200, 5, 0.1f);
    const std::vector<float> rows = lcg_noise(static_cast<size_t>(2) * kD, 17, 1.0f);
    int32_t n_mels = 0, n_rows = 0, T = 0, W = 0, host_t = 0, host_w = 0, n_tok = 0, dim = 0;
    testing::internal::CaptureStderr();
    Floats feats(granite_speech_compute_mel(c.get(), pcm.data(), 3200, &n_mels, &n_rows), &std::free);
    // A failed stage passes null along instead of asserting. An ASSERT here would return with the
    // stderr capture still open, so all the checks wait until the captured text has been fetched.
    Floats enc(feats != nullptr ? granite_speech_run_encoder(c.get(), feats.get(), 160, n_rows, &T, &W) : nullptr,
               &std::free);
    setenv("ORVIKASR_GRANITE_DISABLE_ENCODER_GRAPH", "1", 1);
    Floats host(
        feats != nullptr ? granite_speech_run_encoder(c.get(), feats.get(), 160, n_rows, &host_t, &host_w) : nullptr,
        &std::free);
    unsetenv("ORVIKASR_GRANITE_DISABLE_ENCODER_GRAPH");
    Floats proj(enc != nullptr ? granite_speech_run_projector(c.get(), enc.get(), T, W, &n_tok, &dim) : nullptr,
                &std::free);
    const bool cache = granite_speech_kv_init(c.get(), 16);
    Floats logits(granite_speech_run_llm_kv(c.get(), rows.data(), 2, 0, nullptr, nullptr), &std::free);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(feats, nullptr) << err;
    ASSERT_NE(enc, nullptr) << err;
    ASSERT_NE(host, nullptr) << err;
    ASSERT_NE(proj, nullptr) << err;
    ASSERT_TRUE(cache) << err;
    ASSERT_NE(logits, nullptr) << err;
    // The figures are computed again from the returned buffers and printed with the same formats,
    // so a trace line matches only if it describes the data the caller got.
    const auto mel = min_max_mean(feats.get(), static_cast<size_t>(n_rows) * 160);
    const auto out = min_max_mean(proj.get(), static_cast<size_t>(n_tok) * dim);
    const float* p = proj.get();
    // Rounds up to whole windows: 3200 samples give 10 rows, and (10 + 3) / 4 = 3 windows, or 6
    // audio tokens at 2 queries each.
    const int32_t nb = (T + 3) / 4;
    const float* a = rows.data();
    const float* z = rows.data() + kD;
    // The number is the lowest verbosity that prints the line. The "PLUS concat output" line
    // carries the sizes of the host run, which is why the encoder runs twice above.
    const struct {
      std::string line;
      int from;
      bool only_plus;
    } lines[] = {
        {printf_text("  mel: (%d, 160) min=%.4f max=%.4f mean=%.6f\n", n_rows, mel.lo, mel.hi, mel.mean), 2, false},
        {printf_text("  encoder: using ggml graph path%s\n", k.plus ? " (PLUS in-graph concat)" : ""), 1, false},
        {printf_text("  encoder: PLUS concat output (%d, %d)\n", host_t, host_w), 1, true},
        {printf_text("  projector: enc_len=%d window=4 nblocks=%d n_query=2 total_tokens=%d\n", T, nb, 2 * nb), 2,
         false},
        {printf_text("  projector: %d windows \xC3\x97 2 queries = %d audio tokens (dim=%d)\n", nb, 2 * nb,
                     static_cast<int>(kD)),
         1, false},
        {printf_text("  projector out: min=%.6f max=%.6f mean=%.6f first_4=[%.6f,%.6f,%.6f,%.6f]\n", out.lo, out.hi,
                     out.mean, p[0], p[1], p[2], p[3]),
         2, false},
        {printf_text("  emb_scaled: [0,:4]=[%.4f,%.4f,%.4f,%.4f] [-1,:4]=[%.4f,%.4f,%.4f,%.4f]\n", a[0] * 2.0f,
                     a[1] * 2.0f, a[2] * 2.0f, a[3] * 2.0f, z[0] * 2.0f, z[1] * 2.0f, z[2] * 2.0f, z[3] * 2.0f),
         2, false},
    };
    for (const auto& l : lines) {
      // Checked both ways: a line must appear when it is due and must be absent otherwise, so a
      // trace printed at too low a verbosity fails as well.
      const bool want = k.verbosity >= l.from && (!l.only_plus || k.plus);
      EXPECT_EQ(err.find(l.line) != std::string::npos, want) << l.line << "--\n" << err;
    }
  }
}

TEST_F(GraniteSpeech, ProjectorWindows) {
  Ctx c = open(granite_file());
  ASSERT_NE(c, nullptr);
  // Each started window of 4 frames gives 2 rows, so rows = 2 * ceil(frames / 4). One frame
  // already gives 2, and 5 frames open a second window and give 4.
  const struct {
    int32_t frames, rows;
  } cases[] = {{1, 2}, {4, 2}, {5, 4}, {9, 6}, {16, 8}};
  for (const auto& k : cases) {
    const std::vector<float> enc = lcg_noise(static_cast<size_t>(k.frames) * kEncD, 3, 1.0f);
    int32_t rows = 0, dim = 0;
    Floats out(granite_speech_run_projector(c.get(), enc.data(), k.frames, kEncD, &rows, &dim), &std::free);
    ASSERT_NE(out, nullptr) << k.frames;
    EXPECT_EQ(rows, k.rows) << k.frames;
    EXPECT_EQ(dim, kD);
  }
  // A window's rows depend only on its own frames.
  const std::vector<float> enc = lcg_noise(static_cast<size_t>(8) * kEncD, 3, 1.0f);
  int32_t rows = 0, dim = 0;
  Floats both(granite_speech_run_projector(c.get(), enc.data(), 8, kEncD, &rows, &dim), &std::free);
  Floats first(granite_speech_run_projector(c.get(), enc.data(), 4, kEncD, &rows, &dim), &std::free);
  ASSERT_NE(both, nullptr);
  ASSERT_NE(first, nullptr);
  // The first 2 * 32 values are the two rows of the first window. They must come out the same
  // whether or not a second window follows.
  for (int64_t i = 0; i < 2 * kD; ++i) EXPECT_NEAR(both.get()[i], first.get()[i], 1e-5f);
  testing::internal::CaptureStderr();
  EXPECT_EQ(granite_speech_run_projector(c.get(), enc.data(), 8, kEncD - 1, &rows, &dim), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("projector expected enc_dim=8, got 7"), std::string::npos);
}

TEST_F(GraniteSpeech, TokenizerMarkersAndDecoding) {
  Ctx c = open(granite_file());
  ASSERT_NE(c, nullptr);
  // Known markers become their own ids, the newline between two markers gives nothing, and a
  // double blank counts like a single one. "<|start|>x|>" comes out as the one id 9, not as 8
  // followed by ids for the rest.
  const struct {
    const char* text;
    std::vector<int32_t> ids;
  } cases[] = {
      {"<|start_of_role|>user<|end_of_role|>", {kStartRole, 3, kEndRole}},
      {"<|end_of_text|>\n<|start_of_role|>", {kEot, kStartRole}},
      {"can you", {38, 37}},
      {"can  you", {38, 37}},
      {"<|start|>x|>", {9}},
      {"<|start|>", {8}},
      {"", {}},
  };
  for (const auto& k : cases) {
    // Starts at -1 so that a count left unset would show. Empty text has to set it to 0, and the
    // range compared below is then empty.
    int32_t n = -1;
    Ids ids(granite_speech_tokenize(c.get(), k.text, &n), &std::free);
    ASSERT_EQ(n, static_cast<int32_t>(k.ids.size())) << k.text;
    EXPECT_EQ(std::vector<int32_t>(ids.get(), ids.get() + n), k.ids) << k.text;
  }
  int32_t n = 0;
  Ids plain(granite_speech_tokenize_plain(c.get(), "<|end_of_text|>", &n), &std::free);
  for (int32_t i = 0; i < n; ++i) EXPECT_NE(plain.get()[i], kEot);
  // Ids outside the vocabulary, here -5 and 64, are skipped without ending the text, so the token
  // after -5 still appears.
  const int32_t ids[] = {kHello, -5, kWorld, kVocab};
  char* text = granite_speech_decode_tokens(c.get(), ids, 4);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "hello world");
  std::free(text);
  // For an id out of range this returns an empty string, not null. Unlike the decoded text above,
  // the result is not freed.
  EXPECT_STREQ(granite_speech_token_text(c.get(), -1), "");
  EXPECT_STREQ(granite_speech_token_text(c.get(), kVocab), "");
}

TEST_F(GraniteSpeech, ChainDecodesThroughTheStepsAndTheSession) {
  Ctx c = open(granite_file());
  ASSERT_NE(c, nullptr);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(granite_speech_kv_init(c.get(), 64));
  granite_speech_kv_reset(c.get());
  const int32_t prompt[] = {kStartRole, 3, kEndRole};
  Floats emb(granite_speech_embed_tokens(c.get(), prompt, 3), &std::free);
  ASSERT_NE(emb, nullptr);
  int32_t vocab = 0;
  Floats logits(granite_speech_run_llm_kv(c.get(), emb.get(), 3, 0, nullptr, &vocab), &std::free);
  ASSERT_NE(logits, nullptr);
  ASSERT_EQ(vocab, kVocab);
  std::vector<int32_t> got;
  int32_t n_past = 3;
  // Greedy decoding: the largest logit picks the token, which is then fed back to get the next
  // logits. The prompt filled positions 0 to 2, so hello goes in at 3 and world at 4, and the
  // third pick is kEot. The limit of 6 ends the loop if the chain never stops.
  for (int step = 0; step < 6; ++step) {
    const int32_t tok = static_cast<int32_t>(std::max_element(logits.get(), logits.get() + kVocab) - logits.get());
    got.push_back(tok);
    if (tok == kEot) break;
    Floats e(granite_speech_embed_tokens(c.get(), &tok, 1), &std::free);
    logits.reset(granite_speech_run_llm_kv(c.get(), e.get(), 1, n_past++, nullptr, nullptr));
    ASSERT_NE(logits, nullptr);
  }
  // Past the cache: refused, nothing written.
  EXPECT_EQ(granite_speech_run_llm_kv(c.get(), emb.get(), 3, 62, nullptr, nullptr), nullptr);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, (std::vector<int32_t>{kHello, kWorld, kEot}));

  const std::vector<float> speech = orvikasr_testkit::espeak_pcm("hello world", dir_.path());
  ASSERT_GT(speech.size(), 8000u) << "espeak-ng or sox failed";
  const auto path = dir_.path() / "granite-session.gguf";
  ASSERT_TRUE(granite_file().write(path));
  // Every backend name has to reach the same family and produce the text that the chain in the
  // decoder's weights spells out.
  for (const char* backend : {"", "granite", "granite-4.1"}) {
    EXPECT_EQ(orvikasr_testkit::transcribe_once(path, backend, speech).text, "hello world") << backend;
  }
}

// The family through the session at every thread count and with the
// activation recorder on.
class GraniteSpeechThreads : public GraniteSpeech {};

TEST_F(GraniteSpeechThreads, TheFamilyGivesTheSameBitsAtEveryThreadCount) {
  const std::filesystem::path path = dir_ / "threads.gguf";
  ASSERT_TRUE(granite_file().write(path));
  const std::vector<float> pcm = orvikasr_testkit::espeak_pcm("hello world", path.parent_path());
  // Stops here if the speech tools produced too little audio, so that a missing tool is not
  // mistaken for a difference between thread counts.
  ASSERT_GT(pcm.size(), 8000u) << "espeak-ng or sox failed";
  thread_table::expect_session_same_bits(path.string(), "", pcm);
}

}  // namespace granite_speech_tests
