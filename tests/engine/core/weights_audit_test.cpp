/*
 * Checks three kinds of code that inspect or copy ggml weights: an audit of quantized matrix
 * products, a cache of F32 copies and the conversion of weights to host floats. The fixture's
 * context holds tensor descriptors without data. The audit case needs no more, as it looks at a
 * graph that is never computed. The other two create their tensors first, allocate them together
 * on a CPU backend and then fill them; they free the buffer and backend themselves before TearDown
 * frees the context.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/diagnostics/audit.h"
#include "core/files/f32_shadows.h"
#include "core/files/host_weights.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "testkit/testkit.hpp"

namespace {

using brelvo::testkit::ScopedEnv;

class GraphFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ggml_init_params ip{};
    // Room for 32 tensors and 3 graphs; a test that needs more must raise this.
    ip.mem_size = 32 * ggml_tensor_overhead() + 3 * ggml_graph_overhead();
    ip.no_alloc = true;
    ctx_ = ggml_init(ip);
  }
  void TearDown() override { ggml_free(ctx_); }
  ggml_context* ctx_ = nullptr;
};

TEST_F(GraphFixture, AuditListsBroadcastQuantizedProductsOnly) {
  ggml_tensor* wq = ggml_new_tensor_3d(ctx_, GGML_TYPE_Q8_0, 32, 8, 1);
  ggml_set_name(wq, "blk.0.k");
  ggml_tensor* x = ggml_new_tensor_3d(ctx_, GGML_TYPE_F32, 32, 4, 4);
  // The weight has 1 in its third dimension where x has 4, so it is repeated four times, which the
  // report shows as r2=4.
  ggml_tensor* y = ggml_mul_mat(ctx_, wq, x);
  ggml_set_name(y, "kq");
  ggml_tensor* wq2 = ggml_new_tensor_2d(ctx_, GGML_TYPE_Q8_0, 32, 8);
  ggml_tensor* x2 = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 32, 3);
  ggml_tensor* y2 = ggml_mul_mat(ctx_, wq2, x2);  // matching batch dims
  ggml_tensor* wf = ggml_new_tensor_3d(ctx_, GGML_TYPE_F32, 32, 8, 1);
  ggml_tensor* y3 = ggml_mul_mat(ctx_, wf, x);  // broadcast but not quantized
  ggml_cgraph* g = ggml_new_graph(ctx_);
  ggml_build_forward_expand(g, y);
  ggml_build_forward_expand(g, y2);
  ggml_build_forward_expand(g, y3);

  {
    // Without the variable the audit returns 0 even though the graph holds a broadcast product.
    // The block ends this setting before the next one starts.
    ScopedEnv off("ORVIKASR_AUDIT_QUANT_BCAST", nullptr);
    EXPECT_EQ(orvikasr::core_audit::quant_broadcast_report(g, "enc"), 0);
  }
  ScopedEnv on("ORVIKASR_AUDIT_QUANT_BCAST", "0");  // presence is enough
  testing::internal::CaptureStderr();
  EXPECT_EQ(orvikasr::core_audit::quant_broadcast_report(g, "enc"), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("quant-bcast[enc]: kq  src0=q8_0blk.0.k [32,8,1,1]  src1 [32,4,4,1]  (r2=4 r3=1)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("quant-bcast[enc]: 1 broadcasting quantized matmul(s)"), std::string::npos);
  EXPECT_EQ(orvikasr::core_audit::quant_broadcast_report(nullptr, "enc"), 0);

  ggml_cgraph* clean = ggml_new_graph(ctx_);
  // With nothing to report, even the summary line is left out.
  ggml_build_forward_expand(clean, y2);
  testing::internal::CaptureStderr();
  EXPECT_EQ(orvikasr::core_audit::quant_broadcast_report(clean, "enc"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(GraphFixture, ShadowCacheCopiesF16WeightsToF32Once) {
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_tensor* h = ggml_new_tensor_2d(ctx_, GGML_TYPE_F16, 4, 2);
  ggml_tensor* f = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, 4);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx_, cpu);
  // Each value is exact in half precision, so the copies can be compared with plain equality
  // further down.
  const float v[8] = {0.5f, -1, 2, 3.25f, 0, 1, -2, 8};
  ggml_fp16_t hv[8];
  ggml_fp32_to_fp16_row(v, hv, 8);
  ggml_backend_tensor_set(h, hv, 0, sizeof hv);

  {
    // The block destroys the cache, and the buffer it holds, before the backend is freed.
    orvikasr::core_weights::F32ShadowCache cache;
    cache.build(cpu, {h, f, nullptr, h}, false);
    EXPECT_FALSE(cache.enabled);
    EXPECT_EQ(cache.ctx, nullptr);
    // A build that finds no F16 tensor doesn't count as the single build: the next call with h
    // still makes a copy.
    cache.build(cpu, {f, nullptr}, true);
    EXPECT_TRUE(cache.enabled);
    EXPECT_EQ(cache.ctx, nullptr);  // nothing F16: nothing built
    EXPECT_EQ(cache.buffer, nullptr);
    cache.build(cpu, {h, f, nullptr, h}, true);
    // h is listed twice but gets one entry; the F32 tensor and the null get none.
    ASSERT_EQ(cache.map.size(), 1u);
    ggml_tensor* c = cache.map.at(h);
    EXPECT_EQ(c->type, GGML_TYPE_F32);
    EXPECT_EQ(c->ne[0], 4);
    EXPECT_EQ(c->ne[1], 2);
    float got[8];
    ggml_backend_tensor_get(c, got, 0, sizeof got);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], v[i]);
    ggml_context* first = cache.ctx.get();
    cache.build(cpu, {h}, true);  // built once
    EXPECT_EQ(cache.ctx.get(), first);
  }
  ggml_backend_buffer_free(buf);
  ggml_backend_free(cpu);
}

// Every host copy of a weight reads it by one rule: whole tensors and single
// rows agree, and a type without a conversion is refused, not guessed.
TEST_F(GraphFixture, HostCopiesOfWholeTensorsAndRowsAgreeForEveryType) {
  struct Case {
    ggml_type type;
    bool converts;
  };
  const Case cases[] = {
      {GGML_TYPE_F32, true},  {GGML_TYPE_F16, true},  {GGML_TYPE_Q8_0, true},
      {GGML_TYPE_Q4_0, true}, {GGML_TYPE_I32, false},
  };
  std::vector<float> values(64);
  // Cycles through the whole numbers -3 to 3.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 7) - 3.0f;
  ggml_backend_t cpu = ggml_backend_cpu_init();
  std::vector<ggml_tensor*> tensors;
  for (const Case& c : cases) tensors.push_back(ggml_new_tensor_2d(ctx_, c.type, 32, 2));
  // Allocates the tensors present in the context at this moment, so all five must be created
  // before it.
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx_, cpu);
  for (size_t k = 0; k < std::size(cases); ++k) {
    ggml_tensor* t = tensors[k];
    std::vector<uint8_t> raw(ggml_nbytes(t));
    // ggml_quantize_chunk doesn't handle I32, so these values are written as raw integers.
    if (cases[k].type == GGML_TYPE_I32) {
      for (size_t i = 0; i < values.size(); ++i) {
        const int32_t v = static_cast<int32_t>(values[i]);
        std::memcpy(raw.data() + i * sizeof v, &v, sizeof v);
      }
    } else {
      ggml_quantize_chunk(cases[k].type, values.data(), raw.data(), 0, 2, 32, nullptr);
    }
    ggml_backend_tensor_set(t, raw.data(), 0, raw.size());
  }
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    ggml_tensor* t = tensors[k];
    SCOPED_TRACE(ggml_type_name(c.type));
    EXPECT_EQ(orvikasr::core_host_weights::converts_to_float(c.type), c.converts);
    const std::vector<float> all = orvikasr::core_host_weights::tensor_floats(t);
    ASSERT_EQ(all.size(), 64u);
    float row[32];
    // 99 lies outside the range of the test values, so a write to the row would show.
    std::fill(std::begin(row), std::end(row), 99.0f);
    EXPECT_EQ(orvikasr::core_host_weights::row_floats(t, 1, row), c.converts);
    // The tensor has rows 0 and 1, so 2 and -1 fall just outside. Both refusals must leave the
    // buffer alone, because row 1 is compared after them.
    EXPECT_FALSE(orvikasr::core_host_weights::row_floats(t, 2, row));
    EXPECT_FALSE(orvikasr::core_host_weights::row_floats(t, -1, row));
    if (!c.converts) {
      EXPECT_EQ(row[0], 99.0f);  // untouched
      // The stored value at index 5 is 2, so a zero here can't come from the data.
      EXPECT_EQ(all[5], 0.0f);   // the whole-tensor copy leaves such a type zero-filled
      continue;
    }
    for (int i = 0; i < 32; ++i) EXPECT_EQ(row[i], all[32 + i]) << i;
    // Small integers survive every one of these types exactly.
    if (c.type == GGML_TYPE_F32 || c.type == GGML_TYPE_F16 || c.type == GGML_TYPE_Q8_0) {
      for (size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(all[i], values[i], 0.03f) << i;
    }
  }
  ggml_backend_buffer_free(buf);
  ggml_backend_free(cpu);
}

}  // namespace
