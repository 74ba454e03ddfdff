// SpeechT5, KugelAudio, BananaMind and FastPitch: their keys, lists and
// vocabularies, the integer lists checked for type and count, the
// upsampling re-layouts against numpy, the vocoder convolution lists of 74
// entries and their F32 copies, the backend counts, the switches, the kit's
// edits, and each family through the session under its names.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "families/bananamind_tts/bananamind_tts_tables.h"
#include "families/fastpitch_tts/fastpitch_tts_tables.h"
#include "families/kugelaudio/kugelaudio_tables.h"
#include "families/speecht5_tts/speecht5_tts_tables.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"
#include "vocoder_kit.hpp"

namespace hifigan_families_test {

namespace fs = std::filesystem;
using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;
using vocoder_kit::captured;
using vocoder_kit::has;
using vocoder_kit::session_names;
using vocoder_kit::sweep_kit_edits;

// A HiFi-GAN vocoder under "voc.": upsampling weights [32, 3, 2], the
// input and output convolutions and the residual blocks' kernels.
void vocoder(GgufModel& m, int stages, int kernels, int dilations, ggml_type conv_type = GGML_TYPE_F16,
             ggml_type ups_type = GGML_TYPE_F16) {
  // A width of 32 is one whole Q8_0 block, so this shape also serves FastPitch, which stores its
  // upsampling weights in that type. The sides differ (32, 3, 2), so a re-layout that swaps axes
  // gives another shape or order and is noticed.
  for (int s = 0; s < stages; ++s) m.add_tensor("voc.ups." + std::to_string(s) + ".weight", {32, 3, 2}, ups_type);
  m.add_tensor("voc.conv_pre.weight", {4, 2, 2}, conv_type).add_tensor("voc.conv_post.weight", {4, 2, 2}, conv_type);
  // With 4 stages, 3 kernels and 3 dilations this makes 12 blocks of 3 dilations and 2
  // convolutions, 72 weights. With conv_pre and conv_post that is 74, the count the tests expect,
  // so a change of the arguments changes those numbers too.
  for (int b = 0; b < stages * kernels; ++b) {
    for (int k = 0; k < dilations; ++k) {
      for (const char* c : {".convs1.", ".convs2."}) {
        m.add_tensor("voc.resblocks." + std::to_string(b) + c + std::to_string(k) + ".weight", {4, 2, 2}, conv_type);
      }
    }
  }
  // A bias is not a kernel: it is in the file but not among the 74 entries.
  m.add_tensor("voc.conv_pre.bias", {2});
}

// Owns one context for the length of a test, together with the text written while it was opened.
// Free is a function type, taken by decltype from the family's free function, so a Free* is a
// plain function pointer.
template <typename Ctx, typename Open, typename Free>
struct Loaded {
  // Stays null until open() succeeds, and this is how a test tells a refused file from a loaded
  // one.
  Ctx* c = nullptr;
  std::string err;
  Free* free_fn;
  explicit Loaded(Free* f) : free_fn(f) {}
  // Runs after a failed open as well, so the family's free function is called with null and has to
  // accept it.
  ~Loaded() { free_fn(c); }
  // Kept apart from the constructor because ASSERT_TRUE returns from the function it stands in and
  // needs one that returns void. If the write fails, c stays null and the caller's own check on c
  // reports it.
  void open(const fs::path& p, const GgufModel& m, Open open_fn) {
    ASSERT_TRUE(m.write(p));
    // Only the open call is captured, so err holds the loader's messages and nothing from writing
    // the model.
    err = captured([&] { c = open_fn(p.string().c_str()); });
  }
};

// Compares a baked upsampling kernel with one computed by the numpy reference from the same source
// values. The type argument has to name the type the weight was stored in: "f16" for the default
// models, "q8_0" for FastPitch.
void expect_relayout(const GgufModel& m, const std::string& name, const ggml_tensor* baked, const char* type,
                     const fs::path& dir) {
  // Without numpy the function returns before any check, so a pass on such a machine says nothing
  // about the layout.
  if (!vocoder_kit::numpy_available()) return;
  ASSERT_NE(baked, nullptr) << name;
  // The values go to the reference as raw floats without a shape, which is why 32 3 2 is repeated
  // on its command line. It has to follow the shape that vocoder() writes.
  vocoder_kit::write_floats(dir / "src.f32", m.values(name));
  ASSERT_TRUE(vocoder_kit::reference("upsample " + (dir / "src.f32").string() + " 32 3 2 " + type + " " +
                                     (dir / "want.f32").string()));
  // The source is [32, 3, 2]. The baked copy has the 2 input channels along its first axis and the
  // other two joined into the second, 32 * 3 = 96.
  EXPECT_EQ(baked->ne[0], 2);
  EXPECT_EQ(baked->ne[1], 96);
  vocoder_kit::expect_near_all(vocoder_kit::tensor_f32(baked), vocoder_kit::read_floats(dir / "want.f32"), 1e-6f, name);
}

// -------------------------------------------------------------- SpeechT5

GgufModel speecht5_model(ggml_type conv = GGML_TYPE_F16) {
  // The token "a" stands at positions 1 and 3, which makes the handling of duplicates visible.
  // Most header values are left out on purpose, so the tests also see the loader's defaults.
  GgufModel m("speecht5");
  m.set_u32("speecht5.hidden_size", 16).set_u32("speecht5.reduction_factor", 2);
  m.set_str_array("speecht5.vocab", {"<s>", "a", "b", "a"});
  vocoder(m, 4, 3, 3, conv);
  return m;
}

using T5 = Loaded<speecht5_tts_context, std::function<speecht5_tts_context*(const char*)>, decltype(speecht5_tts_free)>;

T5 open_t5(const fs::path& p, const GgufModel& m, speecht5_tts_params prm) {
  T5 l(speecht5_tts_free);
  // The parameters are captured by value, so the stored callable does not depend on the caller's
  // copy, which the tests go on changing between loads.
  l.open(p, m, [prm](const char* path) { return speecht5_tts_init(path, prm); });
  return l;
}

TEST(SpeechT5, VocabularyLayoutMaxLenAndTwoBackends) {
  TempDir dir;
  speecht5_tts_params p = speecht5_tts_default_params();
  EXPECT_TRUE(p.use_gpu);
  p.n_threads = 1;
  // The first load turns the GPU off and the second, further down, turns it on. The scheduler is
  // expected to have 2 backends in both cases.
  p.use_gpu = false;
  T5 l = open_t5(dir / "m.gguf", speecht5_model(), p);
  ASSERT_NE(l.c, nullptr) << l.err;
  const speecht5_tts_context& c = *l.c;
  EXPECT_EQ(c.token_ids.at("a"), 3) << "a repeated token maps to its last position";
  EXPECT_TRUE(has(l.err, "speecht5: loaded vocab with 4 tokens\n")) << l.err;
  // Only hidden=16 comes from the file. The 81 is the default of the vocabulary size key: the 4
  // tokens just loaded do not replace it here, unlike in BananaMind.
  EXPECT_TRUE(has(l.err, "speecht5: loaded model — hidden=16 mel=80 enc=12 dec=6 vocab=81\n")) << l.err;
  EXPECT_TRUE(has(l.err, "speecht5: vocoder — init_ch=512 rates=[4,4,4,4] kernels=[3,7,11]\n")) << l.err;
  // No limit was set by the test, so this is the loader's own value at a reduction factor of 2.
  // The limit of 500 given to the second load is taken as it is.
  EXPECT_EQ(c.max_len, 2000);
  EXPECT_NE(c.frame.main, c.frame.cpu.get()) << "two distinct CPU backends";
  EXPECT_EQ(ggml_backend_sched_get_n_backends(c.frame.sched.get()), 2);
  // The first number counts the listed convolutions, the second the F32 copies made from them.
  // They agree here because the 74 weights are all present and stored as F16; the next test
  // separates them.
  EXPECT_EQ(c.fastconv_entries, 74u);
  EXPECT_EQ(c.shadow.map.size(), 74u);
  for (size_t s = 0; s < 4; ++s) EXPECT_NE(c.ups.copies[s], nullptr);
  p.max_len = 500;
  p.use_gpu = true;
  T5 l2 = open_t5(dir / "m.gguf", speecht5_model(), p);
  ASSERT_NE(l2.c, nullptr) << l2.err;
  EXPECT_EQ(l2.c->max_len, 500);
  EXPECT_EQ(ggml_backend_sched_get_n_backends(l2.c->frame.sched.get()), 2);
}

TEST(SpeechT5, FastConvSwitchAndItsDebugLine) {
  struct Case {
    const char* value;
    ggml_type conv;
    const char* line;
  };
  // An unset switch means on, and "0" turns the copies off. With F32 weights the switch stays on
  // but nothing is baked, as the kernels already have the wanted type. The entry count is 74 in
  // all four cases.
  const Case cases[] = {
      {nullptr, GGML_TYPE_F16, "speecht5: FASTCONV ON — baked 74 F32 kernels from 74 voc convs\n"},
      {"1", GGML_TYPE_F16, "speecht5: FASTCONV ON — baked 74 F32 kernels from 74 voc convs\n"},
      {"0", GGML_TYPE_F16, "speecht5: FASTCONV OFF — baked 0 F32 kernels from 74 voc convs\n"},
      {nullptr, GGML_TYPE_F32, "speecht5: FASTCONV ON — baked 0 F32 kernels from 74 voc convs\n"},
  };
  for (const Case& k : cases) {
    TempDir dir;
    ScopedEnv sw("ORVIKASR_SPEECHT5_FASTCONV", k.value);
    // An empty value is enough to get the debug line: the variable only has to be present.
    ScopedEnv dbg("ORVIKASR_SPEECHT5_FASTCONV_DEBUG", "");
    speecht5_tts_params p = speecht5_tts_default_params();
    // With verbosity 0 the debug line is the loader's whole output, which lets the test compare
    // the full text instead of searching in it.
    p.verbosity = 0;
    p.use_gpu = false;
    T5 l = open_t5(dir / "m.gguf", speecht5_model(k.conv), p);
    ASSERT_NE(l.c, nullptr) << l.err;
    EXPECT_EQ(l.err, k.line);
  }
  // Absent kernels still count as entries.
  TempDir dir;
  GgufModel m = speecht5_model();
  // Block 11 is the last of the 12, and convs2.2 its last convolution. Two of the 74 weights are
  // gone, so 72 copies are left while the entry count stays.
  m.drop_tensor("voc.resblocks.11.convs2.2.weight").drop_tensor("voc.conv_post.weight");
  ScopedEnv dbg("ORVIKASR_SPEECHT5_FASTCONV_DEBUG", "1");
  speecht5_tts_params p = speecht5_tts_default_params();
  p.verbosity = 0;
  T5 l = open_t5(dir / "m.gguf", m, p);
  ASSERT_NE(l.c, nullptr);
  EXPECT_EQ(l.err, "speecht5: FASTCONV ON — baked 72 F32 kernels from 74 voc convs\n");
}

TEST(SpeechT5, UpsamplingKernelsMatchNumpyAndFailuresAreNamed) {
  TempDir dir;
  GgufModel m = speecht5_model();
  speecht5_tts_params p = speecht5_tts_default_params();
  p.verbosity = 0;
  T5 l = open_t5(dir / "m.gguf", m, p);
  ASSERT_NE(l.c, nullptr) << l.err;
  expect_relayout(m, "voc.ups.2.weight", l.c->ups.copies[2], "f16", dir.path());
  const std::string none = (dir / "none.gguf").string();
  // Verbosity is 0 here, and the message about a file that cannot be opened is still expected.
  const std::string err = captured([&] { EXPECT_EQ(speecht5_tts_init(none.c_str(), p), nullptr); });
  EXPECT_TRUE(has(err, "speecht5: failed to open GGUF '" + none + "'\n")) << err;
  EXPECT_EQ(speecht5_tts_init(nullptr, p), nullptr);
  speecht5_tts_free(nullptr);
  GgufModel z = speecht5_model();
  // A zero factor must not stop the load: the context is expected to exist, with a length limit of
  // 0.
  z.set_u32("speecht5.reduction_factor", 0);
  T5 lz = open_t5(dir / "z.gguf", z, p);
  ASSERT_NE(lz.c, nullptr);
  EXPECT_EQ(lz.c->max_len, 0) << "a factor of 0 gives 0";
}

// ------------------------------------------------------------ KugelAudio

GgufModel kugel_model() {
  GgufModel m("kugelaudio");
  // Four ratios are given and the encoder depths are left out, so a single load shows both a list
  // read from the file and a default one.
  m.set_u32("kugelaudio.d_lm", 16).set_i32_array("kugelaudio.decoder_ratios", {4, 2, 2, 2});
  m.set_str_array("tokenizer.ggml.tokens", {"a", "b"});
  // Both values differ from the defaults of 1 and 0, which proves they were read. They are exact
  // in binary, so the tests can compare them without a tolerance.
  m.add_tensor("model.speech_scaling_factor", {1}, GGML_TYPE_F32, std::vector<float>{0.25f});
  m.add_tensor("model.speech_bias_factor", {1}, GGML_TYPE_F32, std::vector<float>{-0.5f});
  return m;
}

using Kugel =
    Loaded<kugelaudio_context, std::function<kugelaudio_context*(const char*)>, decltype(kugelaudio_free)>;

Kugel open_kugel(const fs::path& p, const GgufModel& m, kugelaudio_context_params prm) {
  Kugel l(kugelaudio_free);
  l.open(p, m, [prm](const char* path) { return kugelaudio_init_from_file(path, prm); });
  return l;
}

TEST(KugelAudio, ListsScalarsKernelsThreadsAndSeed) {
  TempDir dir;
  kugelaudio_context_params p = kugelaudio_context_default_params();
  p.use_gpu = false;
  // Zero asks for the lower bound of the thread count. The last load of this test asks for 6 and
  // gets 6.
  p.n_threads = 0;
  p.seed = 5;
  GgufModel m = kugel_model();
  Kugel l = open_kugel(dir / "m.gguf", m, p);
  ASSERT_NE(l.c, nullptr) << l.err;
  const kugelaudio_context& c = *l.c;
  EXPECT_EQ(c.decoder_ratios, (std::vector<int32_t>{4, 2, 2, 2}));
  EXPECT_EQ(c.encoder_depths, (std::vector<int32_t>{3, 3, 3, 3, 3, 3, 8})) << "an absent list keeps its default";
  EXPECT_EQ(c.speech_scaling_factor, 0.25f);
  EXPECT_EQ(c.speech_bias_factor, -0.5f);
  EXPECT_EQ(c.tokens.size(), 2u);
  // One slot per decoder ratio. The kernels' names are longer than a ggml
  // tensor name can be, so no file written here holds them.
  ASSERT_EQ(c.ups.copies.size(), 4u) << l.err;
  for (auto* t : c.ups.copies) EXPECT_EQ(t, nullptr);
  EXPECT_EQ(c.frame.n_threads, 1) << "below 2 gives 1";
  EXPECT_EQ(ggml_backend_sched_get_n_backends(c.frame.sched.get()), 2);
  EXPECT_TRUE(has(l.err, "kugelaudio: scaling=0.250000 bias=-0.500000\n")) << l.err;
  Kugel again = open_kugel(dir / "m.gguf", m, p);
  ASSERT_NE(again.c, nullptr);
  // Each generator is drawn from once, so both move on by one step. An extra draw on one side
  // before this line would make the comparison fail.
  EXPECT_EQ(l.c->rng(), again.c->rng()) << "the same seed, the same state";
  GgufModel one = kugel_model();
  // The scaling factor is still in the file as 0.25, but is expected to read 1.0: the two scalars
  // are taken as a pair or not at all.
  one.drop_tensor("model.speech_bias_factor");
  Kugel lo = open_kugel(dir / "o.gguf", one, p);
  ASSERT_NE(lo.c, nullptr);
  EXPECT_EQ(lo.c->speech_scaling_factor, 1.0f) << "one scalar alone keeps both defaults";
  EXPECT_EQ(lo.c->speech_bias_factor, 0.0f);
  p.verbosity = 0;
  p.n_threads = 6;
  Kugel quiet = open_kugel(dir / "m.gguf", m, p);
  ASSERT_NE(quiet.c, nullptr);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(quiet.c->frame.n_threads, 6);
}

TEST(KugelAudio, ListsOfAnotherTypeOrTooLongAreRefused) {
  struct Case {
    const char* what;
    std::function<void(GgufModel&)> edit;
    bool loads;
    const char* line;
  };
  // A wrong element type stops the load whether the list holds floats or texts. 65 entries is the
  // first length above the limit of 64. An empty list is no error, and its null line means that no
  // message is looked for.
  const Case cases[] = {
      {"ratios as floats", [](GgufModel& m) { m.set_f32_array("kugelaudio.decoder_ratios", {8, 5}); }, false,
       "kugelaudio.decoder_ratios must be an integer array"},
      {"depths as texts", [](GgufModel& m) { m.set_str_array("kugelaudio.encoder_depths", {"3"}); }, false,
       "kugelaudio.encoder_depths must be an integer array"},
      {"65 ratios", [](GgufModel& m) { m.set_i32_array("kugelaudio.decoder_ratios", std::vector<int32_t>(65, 2)); },
       false, "holds 65 entries, more than 64"},
      {"an empty list", [](GgufModel& m) { m.set_i32_array("kugelaudio.decoder_ratios", {}); }, true, nullptr},
  };
  for (const Case& k : cases) {
    TempDir dir;
    GgufModel m = kugel_model();
    k.edit(m);
    kugelaudio_context_params p = kugelaudio_context_default_params();
    p.verbosity = 0;
    Kugel l = open_kugel(dir / "m.gguf", m, p);
    EXPECT_EQ(l.c != nullptr, k.loads) << k.what << "\n" << l.err;
    if (k.line != nullptr) {
      EXPECT_TRUE(has(l.err, k.line)) << k.what << "\n" << l.err;
    }
  }
}

// ------------------------------------------------------------ BananaMind

GgufModel banana_model() {
  GgufModel m("bananamind_tts");
  // The size of 100 contradicts the five tokens on purpose, to show which of the two wins. The
  // deviation of 2.5 turns the mel normalisation on.
  m.set_u32("bananamind_tts.vocab_size", 100).set_f32("bananamind_tts.mel_std", 2.5f);
  // There is no <bos>, and "a" stands at 1 and 4, so the last position again wins for the
  // duplicate.
  m.set_str_array("tokenizer.ggml.tokens", {"<pad>", "a", "<unk>", "<eos>", "a"});
  vocoder(m, 4, 3, 3);
  return m;
}

using Banana = Loaded<bananamind_tts_context, std::function<bananamind_tts_context*(const char*)>,
                      decltype(bananamind_tts_free)>;

Banana open_banana(const fs::path& p, const GgufModel& m, int32_t verbosity = 0) {
  Banana l(bananamind_tts_free);
  bananamind_tts_params prm = bananamind_tts_default_params();
  prm.verbosity = verbosity;
  // Zero threads is passed so that the test can see this loader keep the number, where KugelAudio
  // raises it to 1.
  prm.n_threads = 0;
  l.open(p, m, [prm](const char* path) { return bananamind_tts_init_from_file(path, prm); });
  return l;
}

TEST(BananaMind, TokensListsAndTheVocoderPreparation) {
  // The legacy switch is kept in one value for the whole process. Setting it to -1 makes the next
  // load read the environment again, so this must come before the open, or the result of an
  // earlier test would apply.
  orvikasr::bananamind_tts::legacy_state() = -1;
  // Both spellings of the variable are cleared, so a setting in the developer's shell cannot move
  // this test to the legacy path, which makes no copies.
  ScopedEnv legacy("ORVIKASR_BANANAMIND_VOC_LEGACY", nullptr);
  ScopedEnv bare("BANANAMIND_VOC_LEGACY", nullptr);
  TempDir dir;
  GgufModel m = banana_model();
  Banana l = open_banana(dir / "m.gguf", m, 1);
  ASSERT_NE(l.c, nullptr) << l.err;
  const bananamind_tts_context& c = *l.c;
  EXPECT_EQ(c.tok.pad, 0);
  EXPECT_EQ(c.tok.unk, 2);
  EXPECT_EQ(c.tok.bos, 2) << "no <bos>: the default";
  EXPECT_EQ(c.tok.eos, 3);
  EXPECT_EQ(c.tok.ids.at("a"), 4);
  EXPECT_EQ(c.hp.vocab_size, 5u) << "the token count replaces the key";
  EXPECT_TRUE(c.mel_norm);
  // Only the deviation is set in the file; the mean and the two limits shown are defaults.
  EXPECT_TRUE(has(l.err, "  mel_norm: mean=0.0000 std=2.5000 min=-12.0 max=8.0\n")) << l.err;
  EXPECT_EQ(c.frame.n_threads, 0) << "handed on unchanged";
  EXPECT_EQ(c.fastconv_entries, 74u);
  EXPECT_EQ(c.shadow.map.size(), 74u);
  expect_relayout(m, "voc.ups.3.weight", c.ups.copies[3], "f16", dir.path());
}

TEST(BananaMind, KeyAndListCases) {
  // Zero fixes the switch to off without reading the environment, so the cases below run on the
  // path that bakes the kernels.
  orvikasr::bananamind_tts::legacy_state() = 0;
  struct Case {
    const char* what;
    std::function<void(GgufModel&)> edit;
    bool loads;
    const char* line;
    std::function<void(const bananamind_tts_context&)> check;
  };
  // The first two cases bracket the normalisation: a deviation of 1.0 and one as small as 0.005
  // both leave it off, while the model's own 2.5 turns it on.
  const Case cases[] = {
      {"mel_std 1.0", [](GgufModel& m) { m.set_f32("bananamind_tts.mel_std", 1.0f); }, true, nullptr,
       [](const bananamind_tts_context& c) { EXPECT_FALSE(c.mel_norm); }},
      {"mel_std 0.005", [](GgufModel& m) { m.set_f32("bananamind_tts.mel_std", 0.005f); }, true, nullptr,
       [](const bananamind_tts_context& c) { EXPECT_FALSE(c.mel_norm); }},
      {"flat dilations over two", [](GgufModel& m) {
         // Five values cut into rows of two give three rows, and the last is filled up with 0 to
         // {5, 0}. FastPitch leaves the same row short, as {5}.
         m.set_i32_array("bananamind_tts.voc_resblock_dilations", {1, 2, 3, 4, 5});
         m.set_u32("bananamind_tts.voc_n_dilations", 2);
       },
       true, nullptr,
       [](const bananamind_tts_context& c) {
         EXPECT_EQ(c.voc.resblock_dilations, (std::vector<std::vector<int32_t>>{{1, 2}, {3, 4}, {5, 0}}));
       }},
      {"empty rates", [](GgufModel& m) { m.set_i32_array("bananamind_tts.voc_upsample_rates", {}); }, true, nullptr,
       [](const bananamind_tts_context& c) {
         // An empty list is kept as empty, so there are no stages and no slots for baked kernels.
         // FastPitch puts its default rates in this place.
         EXPECT_TRUE(c.voc.upsample_rates.empty());
         EXPECT_TRUE(c.ups.copies.empty());
       }},
      {"no tokens", [](GgufModel& m) { m.drop_key("tokenizer.ggml.tokens"); }, false,
       "bananamind_tts: no tokenizer vocabulary found in GGUF\n", nullptr},
      {"rates as floats", [](GgufModel& m) { m.set_f32_array("bananamind_tts.voc_upsample_rates", {8, 8}); }, false,
       "bananamind_tts.voc_upsample_rates must be an integer array", nullptr},
      {"dilations as 64-bit values", [](GgufModel& m) {
         // The list is set as 32-bit values and then retyped, so the file holds INT64 entries.
         // Nine values at three per kernel give three rows, and the last one is checked because a
         // wrong element width would shift it.
         m.set_i32_array("bananamind_tts.voc_resblock_dilations", {1, 3, 5, 1, 3, 5, 1, 3, 5});
         m.retype_key("bananamind_tts.voc_resblock_dilations", GGUF_TYPE_INT64);
       },
       true, nullptr,
       [](const bananamind_tts_context& c) { EXPECT_EQ(c.voc.resblock_dilations[2], (std::vector<int32_t>{1, 3, 5})); }},
      {"a dilation past 32 bits", [](GgufModel& m) {
         m.set_i32_array("bananamind_tts.voc_resblock_dilations", {1});
         m.retype_key("bananamind_tts.voc_resblock_dilations", GGUF_TYPE_INT64);
         // The value is put in after the retyping, since it is above 2147483647, the largest
         // 32-bit integer. It must be refused, not cut down to its low bits.
         m.key("bananamind_tts.voc_resblock_dilations")->nums = {5e9};
       },
       false, "does not fit in 32 bits", nullptr},
      {"three million dilations", [](GgufModel& m) {
         m.set_i32_array("bananamind_tts.voc_resblock_dilations", {1});
         // The list has a single value, so only the count itself is out of bounds. It has to be
         // checked before rows of that length are built.
         m.set_u32("bananamind_tts.voc_n_dilations", 3000000);
       },
       false, "voc_n_dilations = 3000000 is more than 64", nullptr},
  };
  for (const Case& k : cases) {
    TempDir dir;
    GgufModel m = banana_model();
    k.edit(m);
    Banana l = open_banana(dir / "m.gguf", m);
    EXPECT_EQ(l.c != nullptr, k.loads) << k.what << "\n" << l.err;
    if (k.line != nullptr) {
      EXPECT_TRUE(has(l.err, k.line)) << k.what << "\n" << l.err;
    }
    // A refused file has no context to look at, and some cases only test the message, so both
    // conditions are needed.
    if (l.c != nullptr && k.check) k.check(*l.c);
  }
}

TEST(BananaMind, LegacySwitchIsReadOncePerProcess) {
  struct Case {
    const char* value;
    bool on;
  };
  // The word "false" counts as on, like "1". Only "0", an empty value and an unset variable are
  // off.
  const Case cases[] = {{"false", true}, {"1", true}, {"0", false}, {"", false}, {nullptr, false}};
  TempDir dir;
  ASSERT_TRUE(banana_model().write(dir / "m.gguf"));
  for (const Case& k : cases) {
    // Without this reset the value read for the first case would hold for the other four.
    orvikasr::bananamind_tts::legacy_state() = -1;
    ScopedEnv legacy("ORVIKASR_BANANAMIND_VOC_LEGACY", k.value);
    ScopedEnv bare("BANANAMIND_VOC_LEGACY", nullptr);
    Banana l = open_banana(dir / "m.gguf", banana_model(), 1);
    ASSERT_NE(l.c, nullptr) << l.err;
    // On the legacy path both kinds of copies are missing, the baked upsampling kernels and the
    // F32 convolutions. The model could supply both, so their absence comes from the switch.
    EXPECT_EQ(l.c->ups.copies.empty() && l.c->shadow.map.empty(), k.on) << (k.value ? k.value : "unset");
    EXPECT_EQ(has(l.err, "legacy vocoder path"), k.on);
  }
  // Once read, the environment is not consulted again.
  orvikasr::bananamind_tts::legacy_state() = -1;
  {
    // The variable is set only inside this block. The load reads it and stores the result, which
    // has to outlive the block for the check below.
    ScopedEnv legacy("ORVIKASR_BANANAMIND_VOC_LEGACY", "1");
    Banana first = open_banana(dir / "m.gguf", banana_model());
    ASSERT_NE(first.c, nullptr);
  }
  ScopedEnv off("ORVIKASR_BANANAMIND_VOC_LEGACY", "0");
  Banana second = open_banana(dir / "m.gguf", banana_model());
  ASSERT_NE(second.c, nullptr);
  EXPECT_TRUE(second.c->shadow.map.empty()) << "the first read holds";
  // Leaves the switch unread, so the "on" state of this test does not reach tests that run later
  // in the same process.
  orvikasr::bananamind_tts::legacy_state() = -1;
}

// ------------------------------------------------------------- FastPitch

TEST(FastPitch, VocabularySplit) {
  namespace fp = orvikasr::fastpitch_tts;
  struct Case {
    const char* text;
    std::vector<std::string> symbols;
    int32_t pad, blank, space;
  };
  // A semicolon ends a symbol: an empty one between two semicolons is kept, but nothing is added
  // after the last, so "a;b;;c;" gives four symbols and ";" gives one. A missing pad or space
  // falls back to 0, a missing blank to -1. In the second case the space is the third symbol,
  // index 2.
  const Case cases[] = {
      {"a;b;;c;", {"a", "b", "", "c"}, 0, -1, 0},
      {"<pad>;x; ", {"<pad>", "x", " "}, 0, -1, 2},
      {"x;<blank>;<pad>", {"x", "<blank>", "<pad>"}, 2, 1, 0},
      {"", {}, 0, -1, 0},
      {";", {""}, 0, -1, 0},
      {"a;a", {"a", "a"}, 0, -1, 0},
  };
  for (const Case& k : cases) {
    // A fresh object for each case keeps symbols and special positions of the previous text out of
    // the comparison.
    fp::Vocabulary v;
    fp::split_vocabulary(k.text, v);
    EXPECT_EQ(v.symbols, k.symbols) << k.text;
    EXPECT_EQ(v.size, static_cast<int32_t>(k.symbols.size())) << k.text;
    EXPECT_EQ(v.pad, k.pad) << k.text;
    EXPECT_EQ(v.blank, k.blank) << k.text;
    EXPECT_EQ(v.space, k.space) << k.text;
  }
  fp::Vocabulary v;
  fp::split_vocabulary("a;b;a", v);
  EXPECT_EQ(v.ids.at("a"), 2);
}

GgufModel fastpitch_model(ggml_type ups = GGML_TYPE_Q8_0) {
  GgufModel m("fastpitch");
  m.set_str("fastpitch.tokenizer_vocab", "a;b;c");
  // The 148 rows disagree with the three symbols on purpose, so a test can tell which one sets the
  // vocabulary size.
  m.add_tensor("enc.emb.weight", {4, 148});
  vocoder(m, 4, 3, 3, GGML_TYPE_F16, ups);
  return m;
}

using Pitch =
    Loaded<fastpitch_tts_context, std::function<fastpitch_tts_context*(const char*)>, decltype(fastpitch_tts_free)>;

Pitch open_pitch(const fs::path& p, const GgufModel& m, int32_t verbosity = 0) {
  Pitch l(fastpitch_tts_free);
  fastpitch_tts_params prm = fastpitch_tts_default_params();
  prm.verbosity = verbosity;
  l.open(p, m, [prm](const char* path) { return fastpitch_tts_init_from_file(path, prm); });
  return l;
}

TEST(FastPitch, LoadsItsListsAndTheEmbeddingSetsTheVocabulary) {
  TempDir dir;
  GgufModel m = fastpitch_model();
  Pitch l = open_pitch(dir / "m.gguf", m, 1);
  ASSERT_NE(l.c, nullptr) << l.err;
  EXPECT_EQ(l.c->vocab.size, 148) << "the embedding's rows";
  EXPECT_EQ(l.c->vocab.symbols.size(), 3u);
  EXPECT_EQ(l.c->hp.enc_d_inner, 1024u);
  // The tensor count is taken from the model, so adding a tensor to the builder does not break
  // this line. The other numbers, except the 148, are defaults.
  EXPECT_TRUE(has(l.err, "fastpitch: loaded " + std::to_string(m.tensors().size()) +
                             " tensors, 148 vocab, 5 speakers, d_model=384, enc=6 layers, dec=6 layers, mel=80, "
                             "sr=22050\n"))
      << l.err;
  // This is the check of a quantised source: the values have to be decoded from Q8_0 before they
  // are laid out anew.
  expect_relayout(m, "voc.ups.1.weight", l.c->ups.copies[1], "q8_0", dir.path());
  struct Case {
    const char* what;
    std::function<void(GgufModel&)> edit;
    bool loads;
    std::function<void(const fastpitch_tts_context&)> check;
  };
  const Case cases[] = {
      {"empty rates get the default", [](GgufModel& g) { g.set_i32_array("fastpitch.voc_upsample_rates", {}); }, true,
       [](const fastpitch_tts_context& c) { EXPECT_EQ(c.voc.upsample_rates, (std::vector<int32_t>{8, 8, 2, 2})); }},
      {"flat dilations over two", [](GgufModel& g) {
         g.set_i32_array("fastpitch.voc_resblock_dilations", {1, 2, 3, 4, 5});
         g.set_u32("fastpitch.voc_n_dilations", 2);
       },
       true,
       [](const fastpitch_tts_context& c) {
         EXPECT_EQ(c.voc.resblock_dilations, (std::vector<std::vector<int32_t>>{{1, 2}, {3, 4}, {5}}));
       }},
      {"zero dilations per kernel", [](GgufModel& g) {
         // Zero values per kernel cannot cut a list into rows, so the {2, 2} of the file is
         // dropped and the default row {1, 3, 5} is expected.
         g.set_i32_array("fastpitch.voc_resblock_dilations", {2, 2});
         g.set_u32("fastpitch.voc_n_dilations", 0);
       },
       true,
       [](const fastpitch_tts_context& c) { EXPECT_EQ(c.voc.resblock_dilations[0], (std::vector<int32_t>{1, 3, 5})); }},
      {"kernels as floats", [](GgufModel& g) { g.set_f32_array("fastpitch.voc_resblock_kernel_sizes", {3}); }, false,
       nullptr},
      {"no embedding", [](GgufModel& g) { g.drop_tensor("enc.emb.weight"); }, true,
       [](const fastpitch_tts_context& c) { EXPECT_EQ(c.vocab.size, 3); }},
  };
  for (const Case& k : cases) {
    GgufModel g = fastpitch_model();
    k.edit(g);
    // The cases share one path, and each iteration writes the file again before it is opened.
    Pitch lk = open_pitch(dir / "k.gguf", g);
    EXPECT_EQ(lk.c != nullptr, k.loads) << k.what << "\n" << lk.err;
    if (lk.c != nullptr && k.check) k.check(*lk.c);
  }
  const std::string none = (dir / "none.gguf").string();
  // The file is written and opened once and then removed, so the failure below comes from the
  // missing file and not from a bad path.
  Pitch ln = open_pitch(none, fastpitch_model());
  std::filesystem::remove(none);
  fastpitch_tts_params prm = fastpitch_tts_default_params();
  const std::string err = captured([&] { EXPECT_EQ(fastpitch_tts_init_from_file(none.c_str(), prm), nullptr); });
  EXPECT_TRUE(has(err, "fastpitch: failed to open GGUF: " + none + "\n")) << err;
  EXPECT_EQ(fastpitch_tts_init_from_file(nullptr, prm), nullptr);
}

// ------------------------------------------------ edits and the session

TEST(HifiganFamilies, KitEditsAreRefusedOrLoadedNeverAborted) {
  orvikasr::bananamind_tts::legacy_state() = 0;
  GgufModel t5 = speecht5_model();
  // These keys are absent from the base model. Adding an integer and a float key gives the sweep
  // header values to work on; the same is done for the other three families.
  t5.set_u32("speecht5.vocab_size", 4).set_f32("speecht5.layer_norm_eps", 1e-5f);
  sweep_kit_edits(t5, "speecht5");
  GgufModel kugel = kugel_model();
  kugel.set_u32("kugelaudio.n_lm_layers", 2).set_f32("kugelaudio.rope_theta", 1e4f);
  sweep_kit_edits(kugel, "kugelaudio");
  GgufModel banana = banana_model();
  banana.set_u32("bananamind_tts.voc_n_dilations", 3).set_u32("bananamind_tts.n_mels", 8);
  // Nine values match the three per kernel set above, so the unedited model is consistent and a
  // refusal comes from an edit.
  banana.set_i32_array("bananamind_tts.voc_resblock_dilations", {1, 3, 5, 1, 3, 5, 1, 3, 5});
  sweep_kit_edits(banana, "bananamind");
  GgufModel pitch = fastpitch_model();
  pitch.set_u32("fastpitch.voc_n_dilations", 3).set_f32("fastpitch.pitch_std", 2.0f);
  sweep_kit_edits(pitch, "fastpitch");
}

TEST(HifiganFamilies, FrameSweepEveryTensorDroppedOpensOrIsNamed) {
  orvikasr::bananamind_tts::legacy_state() = 0;
  TempDir dir;
  // Answers false for any name, so the four sweeps run with no tensor singled out.
  auto none = [](const std::string&) { return false; };
  vocoder_kit::drop_sweep(speecht5_model(), "speecht5", none, dir.path());
  vocoder_kit::drop_sweep(kugel_model(), "kugelaudio", none, dir.path());
  vocoder_kit::drop_sweep(banana_model(), "bananamind", none, dir.path());
  vocoder_kit::drop_sweep(fastpitch_model(), "fastpitch", none, dir.path());
}

TEST(HifiganFamilies, EachOpensThroughTheSessionUnderItsNames) {
  orvikasr::bananamind_tts::legacy_state() = 0;
  session_names(speecht5_model(), {"speecht5", "speecht5-tts", "speecht5_tts"}, "speecht5");
  session_names(kugel_model(), {"kugelaudio", "kugelaudio-tts"}, "kugelaudio");
  // The last argument is the hyphenated form here, while the sweeps above use "bananamind", the
  // prefix without a suffix.
  session_names(banana_model(), {"bananamind-tts", "bananamind_tts", "bananamind", "banana-tts"}, "bananamind-tts");
  session_names(fastpitch_model(), {"fastpitch", "fastpitch-tts", "fastpitch_tts"}, "fastpitch");
}

}  // namespace hifigan_families_test
