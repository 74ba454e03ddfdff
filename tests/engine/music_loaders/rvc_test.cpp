// The RVC/SVC loader: the schedule and feature-rate cases, the arrays at
// their stored width, the content-width check and the session route.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "engine/kit/gguf_model.hpp"
#include "key_sweep.hpp"
#include "families/rvc_svc/rvc_svc.h"
#include "families/rvc_svc/rvc_svc_context.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace rvc_tests {

using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;
namespace rv = orvikasr::rvc_svc;

// A small model that loads, which the tests below then edit. Its rates multiply to 10 * 10 * 2 * 2
// = 400 samples per frame, and with the 40000 Hz the loader falls back on that gives the 100
// frames a second it insists on. content_dim has to equal the first dimension of
// enc_p.emb_phone.weight, 16, or the load is refused.
GgufModel rvc_model() {
  GgufModel m("rvc");
  m.set_u32("rvc.content_dim", 16);
  m.set_i32_array("rvc.upsample_rates", {10, 10, 2, 2}).set_i32_array("rvc.upsample_kernel_sizes", {16, 16, 4, 4});
  // The dilations lie flat in one array, nine values beside three kernel sizes.
  m.set_i32_array("rvc.resblock_kernel_sizes", {3, 7, 11}).set_i32_array("rvc.resblock_dilations", {1, 3, 5, 1, 3, 5, 1, 3, 5});
  m.add_tensor("enc_p.emb_phone.weight", {16, 8}).add_tensor("emb_g.weight", {4, 3});
  return m;
}

// ctx belongs to the test, which hands it to rvc_svc_free; after a refusal it is null and err
// holds the reason.
struct Loaded {
  rvc_svc_context* ctx = nullptr;
  std::string err;
};

// The write is checked with EXPECT_TRUE because gtest's ASSERT macros cannot be used in a function
// that returns a value.
Loaded load_rvc(const GgufModel& m, const TempDir& dir) {
  EXPECT_TRUE(m.write(dir / "m.gguf"));
  rvc_svc_params p = rvc_svc_default_params();
  p.use_gpu = false;
  // gtest allows one stderr capture at a time, so it is opened just before the load and closed
  // right after it.
  testing::internal::CaptureStderr();
  Loaded l;
  l.ctx = rvc_svc_init_from_file((dir / "m.gguf").string().c_str(), p);
  l.err = testing::internal::GetCapturedStderr();
  return l;
}

TEST(RvcRate, Cases) {
  struct Case {
    uint32_t sr;
    std::vector<int32_t> rates;
    int64_t upp;
    bool ok;
  };
  // A rate passes when sr is exactly 100 times the product: 44100 / 440 is about 100.2 and fails,
  // though integer division would give 100. A zero or negative rate turns the product into 0, so
  // {-4, -100} cannot pass as 400; 65536 * 65536 = 2^32 also gives 0 rather than a wrapped value.
  const Case cases[] = {
      {40000, {10, 10, 2, 2}, 400, true}, {48000, {12, 10, 2, 2}, 480, true}, {44100, {441}, 441, true},
      {44100, {440}, 440, false},         {32000, {10, 8, 2, 2}, 320, true},   {40000, {10, 10, 2}, 200, false},
      {40000, {0, 10}, 0, false},         {40000, {-4, -100}, 0, false},       {100, {1}, 1, true},
      {40000, {65536, 65536}, 0, false},  {0, {10}, 10, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rv::samples_per_frame(c.rates), c.upp) << c.sr;
    EXPECT_EQ(rv::feature_rate_ok(c.sr, rv::samples_per_frame(c.rates)), c.ok) << c.sr << " " << c.upp;
  }
}

TEST(Rvc, LoadsAndReportsTheRate) {
  TempDir dir;
  Loaded l = load_rvc(rvc_model(), dir);
  ASSERT_NE(l.ctx, nullptr) << l.err;
  EXPECT_EQ(l.ctx->upp, 400);
  EXPECT_EQ(l.ctx->hp.resblock_dilations.size(), 9u);
  // rvc_model sets no hidden size, layer, head, speaker or sample-rate key, so this line also pins
  // the loader's fallback values.
  EXPECT_NE(l.err.find("rvc: content_dim=16 hidden=192 layers=6 heads=2 speakers=109 sr=40000 upp=400 (100 fps)\n"),
            std::string::npos)
      << l.err;
  rvc_svc_free(l.ctx);
}

TEST(Rvc, ArraysOfOtherIntegerWidthsAreConverted) {
  for (const gguf_type t : {GGUF_TYPE_INT16, GGUF_TYPE_UINT32, GGUF_TYPE_INT64, GGUF_TYPE_UINT8}) {
    TempDir dir;
    GgufModel m = rvc_model();
    // The numbers stay the same and their stored width changes. Four uint8 rates fill 4 bytes
    // where four int32 fill 16, so a reader that took the raw bytes for int32 would get a wrong
    // schedule or run past the array.
    m.key("rvc.upsample_rates")->arr_type = t;
    m.key("rvc.upsample_kernel_sizes")->arr_type = t;
    Loaded l = load_rvc(m, dir);
    ASSERT_NE(l.ctx, nullptr) << t << "\n" << l.err;
    EXPECT_EQ(l.ctx->hp.upsample_rates, (std::vector<int32_t>{10, 10, 2, 2}));
    EXPECT_EQ(l.ctx->upp, 400);
    rvc_svc_free(l.ctx);
  }
}

TEST(Rvc, Refusals) {
  struct Case {
    const char* what;
    std::function<void(GgufModel&)> edit;
    const char* line;
  };
  const Case cases[] = {
      {"architecture", [](GgufModel& m) { m.set_str("general.architecture", "rvc2"); }, "is not an rvc model (arch='rvc2')"},
      {"no rates", [](GgufModel& m) { m.drop_key("rvc.upsample_rates"); }, "rvc: bad/missing upsample schedule in "},
      {"five rates", [](GgufModel& m) { m.set_i32_array("rvc.upsample_rates", {10, 10, 2, 2, 1}); },
       "rvc: bad/missing upsample schedule in "},
      {"440", [](GgufModel& m) {
         // The kernel sizes shrink to one entry together with the rates, so the schedule itself is
         // well formed and the load gets as far as the 100 Hz check.
         m.set_u32("rvc.sample_rate", 44100).set_i32_array("rvc.upsample_rates", {440}).set_i32_array("rvc.upsample_kernel_sizes", {4});
       },
       "rvc: sr/prod(upsample_rates) = 44100/440 is not 100 Hz"},
      {"float rates", [](GgufModel& m) { m.set_f32_array("rvc.upsample_rates", {10, 10, 2, 2}); },
       "rvc: rvc.upsample_rates must be an integer array\n"},
      {"string dilations", [](GgufModel& m) { m.set_str_array("rvc.resblock_dilations", {"1", "3"}); },
       "rvc: rvc.resblock_dilations must be an integer array\n"},
      {"wide rate", [](GgufModel& m) {
         // The element type widens with the value, which a 32-bit element could not hold. Cut to
         // 32 bits the schedule would again be 10, 10, 2, 2 and load without complaint, hence a
         // refusal that names the element.
         m.key("rvc.upsample_rates")->arr_type = GGUF_TYPE_INT64;
         m.key("rvc.upsample_rates")->nums[0] = 4294967306.0;  // 2^32 + 10 read as 32 bits would be 10
       },
       "rvc: rvc.upsample_rates[0] does not fit in 32 bits\n"},
      {"no speakers", [](GgufModel& m) { m.drop_tensor("emb_g.weight"); }, "rvc: missing enc_p.emb_phone.weight / emb_g.weight\n"},
      {"content width", [](GgufModel& m) { m.set_u32("rvc.content_dim", 256); },
       "rvc: content_dim KV says 256 but emb_phone is 16 — refusing a v1/v2 mismatch\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // A fresh model for each case, so that one edit never carries over into the next.
    GgufModel m = rvc_model();
    c.edit(m);
    Loaded l = load_rvc(m, dir);
    EXPECT_EQ(l.ctx, nullptr) << c.what;
    EXPECT_NE(l.err.find(c.line), std::string::npos) << c.what << "\n" << l.err;
    // ctx is null when the case passes, so this also exercises rvc_svc_free on null; if the load
    // wrongly succeeded, it releases the context.
    rvc_svc_free(l.ctx);
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(rvc_svc_init_from_file("/nonexistent/r.gguf", rvc_svc_default_params()), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("rvc: cannot open /nonexistent/r.gguf\n"), std::string::npos);
  rvc_svc_result_free(nullptr);
  // 32 bytes hold the 8 floats. The samples come from malloc and the struct from new, the pairing
  // that rvc_svc_result_free has to match; the calls around it cover a null result and a result
  // without samples.
  auto* r = new rvc_svc_result{static_cast<float*>(std::malloc(32)), 8};
  rvc_svc_result_free(r);
  rvc_svc_result_free(new rvc_svc_result{nullptr, 0});
}

TEST(RvcSession, OpensAndClosesUnderItsNames) {
  TempDir dir;
  ASSERT_TRUE(rvc_model().write(dir / "m.gguf"));
  for (const char* name : {"rvc", "rvc-svc", "svc"}) {
    testing::internal::CaptureStderr();
    orvikasr_session* s = orvikasr_session_open_explicit((dir / "m.gguf").string().c_str(), name, 2);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr) << name << "\n" << err;
    orvikasr_session_close(s);
  }
}

TEST(RvcSweep, EveryKeyAndVectorEditIsRefusedOrOpens) {
  TempDir dir;
  music_reference::sweep_opens_or_refuses(rvc_model(), "rvc", dir.path());
}

TEST(RvcSweep, EachTensorDroppedOrRetypedOpensOrRefuses) {
  TempDir dir;
  music_reference::tensor_sweep_opens_or_refuses(rvc_model(), "rvc", dir.path(),
                                                 {"enc_p.emb_phone.weight", "emb_g.weight"});
}

}  // namespace rvc_tests
