// The Mel-Band RoFormer loader: architecture refusals, the band layout at
// any integer width (and refused when it is not integers or does not add
// up), band widths, stem names, the gates in the context through a stand-in
// accelerator, the result record and the session route.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "key_sweep.hpp"
#include "engine/kit/standin_backend.hpp"
#include "families/mel_band_roformer/mel_band_roformer.h"
#include "families/mel_band_roformer/mel_band_roformer_context.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace mel_band_tests {

using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;

// 2 bands over a 16-point STFT (9 bins): band 0 bins 0..4, band 1 bins 3..8.
GgufModel mbr_model(ggml_type layout_type = GGML_TYPE_I32) {
  // The three tables have to agree with each other. A 16-point STFT has 16 / 2 + 1 = 9 bins; the
  // bands take 5 + 6 = 11 entries of freq_indices; and bins 3 and 4 lie in both bands, so their
  // per-bin count is 2 and those counts also add up to 11. A change to one table needs the
  // matching change in the others.
  GgufModel m("mel-band-roformer");
  m.set_u32("mel-band-roformer.num_bands", 2).set_u32("mel-band-roformer.stft_n_fft", 16);
  m.add_tensor("aux.freq_indices", {11}, layout_type, {0, 1, 2, 3, 4, 3, 4, 5, 6, 7, 8});
  m.add_tensor("aux.num_bands_per_freq", {9}, layout_type, {1, 1, 1, 2, 2, 1, 1, 1, 1});
  m.add_tensor("aux.num_freqs_per_band", {2}, layout_type, {5, 6});
  m.add_tensor("band_split.0.weight", {20, 8});
  return m;
}

// ctx is null after a refusal; otherwise the test must free it with mel_band_roformer_free. err
// keeps the captured output for the message checks.
struct Loaded {
  mel_band_roformer_context* ctx = nullptr;
  std::string err;
};

Loaded load_mbr(const GgufModel& m, const TempDir& dir) {
  EXPECT_TRUE(m.write(dir / "m.gguf"));
  // The default parameters go in unchanged, so the tests that use this helper see what a caller
  // gets without setting anything.
  mel_band_roformer_params p = mel_band_roformer_default_params();
  testing::internal::CaptureStderr();
  Loaded l;
  l.ctx = mel_band_roformer_init_from_file((dir / "m.gguf").string().c_str(), &p);
  l.err = testing::internal::GetCapturedStderr();
  return l;
}

TEST(MelBand, LoadsTheLayoutAtEveryIntegerWidth) {
  // Float storage is accepted as well, as long as the values are whole numbers; the three tables
  // must come out the same from each type.
  for (const ggml_type t : {GGML_TYPE_I32, GGML_TYPE_I16, GGML_TYPE_I8, GGML_TYPE_F32, GGML_TYPE_F16}) {
    TempDir dir;
    Loaded l = load_mbr(mbr_model(t), dir);
    ASSERT_NE(l.ctx, nullptr) << ggml_type_name(t) << "\n" << l.err;
    EXPECT_EQ(l.ctx->freq_indices, (std::vector<int32_t>{0, 1, 2, 3, 4, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(l.ctx->num_bands_per_freq, (std::vector<int32_t>{1, 1, 1, 2, 2, 1, 1, 1, 1}));
    // A width is four values per bin: 5 bins give 20 and 6 give 24. The first matches the row
    // length of band_split.0.weight in the model.
    EXPECT_EQ(l.ctx->band_widths, (std::vector<int32_t>{20, 24}));
    EXPECT_EQ(l.ctx->stems, (std::vector<std::string>{"vocals", "other"}));
    // stem_ptrs offers the same names as C strings in the same order, so the two lists must keep
    // equal length.
    ASSERT_EQ(l.ctx->stem_ptrs.size(), 2u);
    EXPECT_STREQ(l.ctx->stem_ptrs[1], "other");
    // The model has no chunk_size key, and its absence reads as 0.
    EXPECT_EQ(l.ctx->hp.chunk_size, 0u);
    EXPECT_NE(l.err.find("mel_band_roformer: gates graph=0 fused=0 gpu=0 (real_gpu_present=0)\n"), std::string::npos);
    EXPECT_NE(l.err.find("mel_band_roformer: backend = CPU"), std::string::npos);
    mel_band_roformer_free(l.ctx);
  }
}

// A count of 1 still gives two names, the separated vocals and the rest. A count of 4 gives
// numbered names from stem0, and zero or a negative count gives an empty list instead of failing.
TEST(MelBand, StemNames) {
  EXPECT_EQ(orvikasr::mel_band_roformer::stem_names(1), (std::vector<std::string>{"vocals", "other"}));
  EXPECT_EQ(orvikasr::mel_band_roformer::stem_names(4),
            (std::vector<std::string>{"stem0", "stem1", "stem2", "stem3"}));
  EXPECT_TRUE(orvikasr::mel_band_roformer::stem_names(0).empty());
  EXPECT_TRUE(orvikasr::mel_band_roformer::stem_names(-3).empty());
}

TEST(MelBand, Refusals) {
  struct Case {
    const char* what;
    std::function<void(GgufModel&)> edit;
    const char* line;
  };
  // Each row breaks one agreement and leaves the rest intact, so the message shows which check
  // caught it. For "sum", widths of 5 and 7 cover 12 bins against 11 stored indices; for "index
  // range", bin 9 is one past the last of the 9 bins.
  const Case cases[] = {
      {"underscores", [](GgufModel& m) { m.set_str("general.architecture", "mel_band_roformer"); },
       "mel_band_roformer: GGUF arch is 'mel_band_roformer', expected 'mel-band-roformer'\n"},
      {"no architecture", [](GgufModel& m) { m.drop_key("general.architecture"); },
       "mel_band_roformer: GGUF arch is '', expected 'mel-band-roformer'\n"},
      {"no bands per band", [](GgufModel& m) { m.drop_tensor("aux.num_freqs_per_band"); },
       "mel_band_roformer: GGUF missing baked aux.* band-layout arrays\n"},
      {"no indices", [](GgufModel& m) { m.drop_tensor("aux.freq_indices"); }, "missing baked aux.* band-layout arrays"},
      {"fractional", [](GgufModel& m) { m.tensor("aux.num_freqs_per_band")->values = {5.5f, 6.0f}; },
       "aux.num_freqs_per_band[0] = 5.5 is not a band index or count"},
      {"bf16", [](GgufModel& m) { m.retype_tensor("aux.freq_indices", GGML_TYPE_BF16); },
       "the band layout must be integers"},
      {"band count", [](GgufModel& m) { m.set_u32("mel-band-roformer.num_bands", 3); },
       "aux.num_freqs_per_band has 2 bands but num_bands is 3"},
      {"sum", [](GgufModel& m) { m.tensor("aux.num_freqs_per_band")->values = {5.0f, 7.0f}; },
       "the bands cover 12 bins but aux.freq_indices holds 11"},
      {"index range", [](GgufModel& m) { m.tensor("aux.freq_indices")->values[10] = 9.0f; },
       "aux.freq_indices holds bin 9, outside [0, 9)"},
      {"per-bin count", [](GgufModel& m) { m.set_u32("mel-band-roformer.stft_n_fft", 32); },
       "aux.freq_indices"},  // bin indices stay in range; the per-bin table is short
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The fractional row starts from an F32 layout because 5.5 could not be kept in an integer
    // tensor.
    GgufModel m = mbr_model(c.what == std::string("fractional") ? GGML_TYPE_F32 : GGML_TYPE_I32);
    c.edit(m);
    Loaded l = load_mbr(m, dir);
    EXPECT_EQ(l.ctx, nullptr) << c.what;
    // Normally null here; if a row did open by mistake, this releases the context after the failed
    // expectation.
    mel_band_roformer_free(l.ctx);
    if (c.what != std::string("per-bin count")) {
      EXPECT_NE(l.err.find(c.line), std::string::npos) << c.what << "\n" << l.err;
    } else {
      // An n_fft of 32 calls for 32 / 2 + 1 = 17 bins. The indices, at most 8, are still in range,
      // so the short per-bin table is what refuses the file. This row is checked against the text
      // here and not against its table entry.
      EXPECT_NE(l.err.find("aux.num_bands_per_freq has 9 entries, expected 17"), std::string::npos) << l.err;
    }
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(mel_band_roformer_init_from_file("/nonexistent/m.gguf", nullptr), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("mel_band_roformer: cannot open GGUF '/nonexistent/m.gguf'"),
            std::string::npos);
  mel_band_roformer_free(nullptr);
}

// The source function has no parameter for the device, so each child sets this pointer to its own
// device before it opens the model.
orvikasr_testkit::StandinDevice* g_device = nullptr;
ggml_backend_t standin_source() { return g_device->make_backend(); }

// Here the resolved gates are read from the context itself, so they must be compared before it is
// freed. Each case runs in a child because the environment and the GPU source belong to the whole
// process.
TEST(MelBandDeathTest, GatesAreKeptInTheContext) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  ASSERT_TRUE(mbr_model().write(dir / "m.gguf"));
  const std::string path = (dir / "m.gguf").string();
  struct Case {
    const char* gpu;
    const char* fused;
    bool use_gpu, graph, fused_out, on_gpu;
  };
  // The gpu string wins over use_gpu in both directions: "0" leaves everything off despite
  // use_gpu, and "1" selects the device without it. In the last row fused "1" turns the graph on
  // by itself, but the backend stays the CPU.
  const Case cases[] = {{nullptr, nullptr, true, true, true, true},
                        {nullptr, "0", true, true, false, true},
                        {"0", nullptr, true, false, false, false},
                        {"1", nullptr, false, true, true, true},
                        {nullptr, "1", false, true, true, false}};
  for (const Case& c : cases) {
    // The child must both exit with 0 and print the gates line, so an init that resolves the gates
    // correctly but no longer reports them fails too.
    EXPECT_EXIT(
        {
          if (c.gpu) setenv("ORVIKASR_MELBAND_GPU", c.gpu, 1); else unsetenv("ORVIKASR_MELBAND_GPU");
          if (c.fused) setenv("ORVIKASR_MELBAND_FUSED", c.fused, 1); else unsetenv("ORVIKASR_MELBAND_FUSED");
          unsetenv("ORVIKASR_MELBAND_GGML");
          orvikasr_testkit::StandinDevice dev;
          g_device = &dev;
          orvikasr::mel_band_roformer::set_gpu_source(standin_source);
          mel_band_roformer_params p = mel_band_roformer_default_params();
          p.use_gpu = c.use_gpu;
          mel_band_roformer_context* ctx = mel_band_roformer_init_from_file(path.c_str(), &p);
          const bool ok = ctx != nullptr && ctx->graph == c.graph && ctx->fused == c.fused_out &&
                          ctx->on_gpu == c.on_gpu;
          mel_band_roformer_free(ctx);
          orvikasr::mel_band_roformer::set_gpu_source(nullptr);
          std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "mel_band_roformer: gates graph=")
        << (c.gpu ? c.gpu : "-") << " " << (c.fused ? c.fused : "-") << " " << c.use_gpu;
  }
}

// The record, its stem array, each stem and extra come from malloc, so the free function must
// release them with free and not with delete. The null second stem has to be tolerated.
TEST(MelBand, ResultFreeTakesMallocParts) {
  mel_band_roformer_result_free(nullptr);
  auto* r = static_cast<mel_band_roformer_result*>(std::malloc(sizeof(mel_band_roformer_result)));
  r->n_stems = 2;
  r->stems = static_cast<float**>(std::malloc(2 * sizeof(float*)));
  r->stems[0] = static_cast<float*>(std::malloc(16));
  r->stems[1] = nullptr;
  r->extra = static_cast<float*>(std::malloc(8));
  mel_band_roformer_result_free(r);
}

TEST(MelBandSession, OpensAndClosesUnderItsNames) {
  TempDir dir;
  ASSERT_TRUE(mbr_model().write(dir / "m.gguf"));
  // The underscore spelling is accepted as a session name, although the same spelling as the
  // architecture inside a file is refused.
  for (const char* name : {"mel-band-roformer", "mel_band_roformer", "melbandroformer", "mbr"}) {
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), name, 2);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr) << name << "\n" << err;
    orvikasr_session_close(s);
  }
}

// Edits the keys and the 1-D tensors, which here include the three layout tables; a file may open
// or be refused, but it must not bring the process down.
TEST(MelBandSweep, EveryKeyAndVectorEditIsRefusedOrOpens) {
  TempDir dir;
  music_reference::sweep_opens_or_refuses(mbr_model(), "mel-band-roformer", dir.path());
}

// Without any one of the three layout tables the session must be null, while dropping
// band_split.0.weight may go either way. The tables are 1-D, so this sweep does not retype them;
// that weight, with rows of 20, can become F16 but not Q8_0.
TEST(MelBandSweep, EachTensorDroppedOrRetypedOpensOrRefuses) {
  TempDir dir;
  music_reference::tensor_sweep_opens_or_refuses(
      mbr_model(), "mel-band-roformer", dir.path(),
      {"aux.freq_indices", "aux.num_bands_per_freq", "aux.num_freqs_per_band"});
}

}  // namespace mel_band_tests
