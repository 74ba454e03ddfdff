#include <gtest/gtest.h>

#include "core/core_audit.h"
#include "core/core_weights.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "testkit/testkit.hpp"

namespace {

using brelvo::testkit::ScopedEnv;

class GraphFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ggml_init_params ip{};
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
  const float v[8] = {0.5f, -1, 2, 3.25f, 0, 1, -2, 8};
  ggml_fp16_t hv[8];
  ggml_fp32_to_fp16_row(v, hv, 8);
  ggml_backend_tensor_set(h, hv, 0, sizeof hv);

  {
    orvikasr::core_weights::F32ShadowCache cache;
    cache.build(cpu, {h, f, nullptr, h}, false);
    EXPECT_FALSE(cache.enabled);
    EXPECT_EQ(cache.ctx, nullptr);
    cache.build(cpu, {f, nullptr}, true);
    EXPECT_TRUE(cache.enabled);
    EXPECT_EQ(cache.ctx, nullptr);  // nothing F16: nothing built
    EXPECT_EQ(cache.buffer, nullptr);
    cache.build(cpu, {h, f, nullptr, h}, true);
    ASSERT_EQ(cache.map.size(), 1u);
    ggml_tensor* c = cache.map.at(h);
    EXPECT_EQ(c->type, GGML_TYPE_F32);
    EXPECT_EQ(c->ne[0], 4);
    EXPECT_EQ(c->ne[1], 2);
    float got[8];
    ggml_backend_tensor_get(c, got, 0, sizeof got);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], v[i]);
    ggml_context* first = cache.ctx;
    cache.build(cpu, {h}, true);  // built once
    EXPECT_EQ(cache.ctx, first);
  }
  ggml_backend_buffer_free(buf);
  ggml_backend_free(cpu);
}

}  // namespace
