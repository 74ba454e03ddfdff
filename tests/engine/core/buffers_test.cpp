/*
 * Tests two parts of the decoding state: snapshots of state tensors that can be saved and
 * restored, and a cache of step graphs that can be destroyed. The snapshot fixture owns a CPU
 * backend with two small tensors, one F32 and one F16, which the test fills, saves, overwrites and
 * restores.
 */
#include "core/decoding/decode_state.h"

#include <gtest/gtest.h>

#include "ggml-cpu.h"

using namespace orvikasr;

namespace {

class StateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    cpu_ = ggml_backend_cpu_init();
    ggml_init_params ip{};
    // The context holds tensor descriptors alone, since no_alloc is set; the data memory comes
    // from ggml_backend_alloc_ctx_tensors below.
    ip.mem_size = 4 * ggml_tensor_overhead();
    ip.no_alloc = true;
    ctx_ = ggml_init(ip);
    k_ = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, 4);
    v_ = ggml_new_tensor_1d(ctx_, GGML_TYPE_F16, 6);
    buf_ = ggml_backend_alloc_ctx_tensors(ctx_, cpu_);
    fill(1.0f);
  }
  void TearDown() override {
    ggml_backend_buffer_free(buf_);
    ggml_free(ctx_);
    ggml_backend_free(cpu_);
  }
  void fill(float x) {
    std::vector<float> kv(4, x);
    ggml_backend_tensor_set(k_, kv.data(), 0, sizeof(float) * 4);
    std::vector<ggml_fp16_t> vv(6, ggml_fp32_to_fp16(x));
    ggml_backend_tensor_set(v_, vv.data(), 0, vv.size() * sizeof(ggml_fp16_t));
  }
  float k0() {
    float x = 0;
    ggml_backend_tensor_get(k_, &x, 0, sizeof x);
    return x;
  }
  float v5() {
    ggml_fp16_t h;
    // Reads the last of the six values, at byte offset 10, so a copy that stops short shows up.
    ggml_backend_tensor_get(v_, &h, 5 * sizeof h, sizeof h);
    return ggml_fp16_to_fp32(h);
  }
  ggml_backend_t cpu_ = nullptr;
  ggml_context* ctx_ = nullptr;
  ggml_tensor* k_ = nullptr;
  ggml_tensor* v_ = nullptr;
  ggml_backend_buffer_t buf_ = nullptr;
};

TEST_F(StateFixture, SnapshotsRestoreTheStateInBothCopyModes) {
  for (int mode : {0, 1}) {
    orvikasr::core_buffers::BufferSet set;
    set.state = {k_, v_};
    set.copy_mode = mode;
    fill(1.0f);
    orvikasr::core_buffers::BufferSet::Entry* e = set.take();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(mode == 1, e->buffer != nullptr);
    // The second snapshot holds 7 while the first holds 1, so restoring e must bring back 1 and
    // leave e2 intact, which is restored after e is released.
    fill(7.0f);
    orvikasr::core_buffers::BufferSet::Entry* e2 = set.take();
    ASSERT_TRUE(set.restore(e));
    EXPECT_EQ(k0(), 1.0f) << mode;
    EXPECT_EQ(v5(), 1.0f) << mode;
    set.release(e);
    EXPECT_EQ(set.entries.size(), 1u);
    ASSERT_TRUE(set.restore(e2));
    EXPECT_EQ(k0(), 7.0f);
    EXPECT_FALSE(set.restore(nullptr));
  }  // the destructor frees the rest
}

TEST(StepGraphCache, DestroyFreesMembersAndSkipsNulls) {
  rnnt_step_graph_cache cache;
  ggml_init_params ip{};
  ip.mem_size = ggml_tensor_overhead() + ggml_graph_overhead();
  ip.no_alloc = true;
  cache.first.ctx.reset(ggml_init(ip));
  cache.first.alloc.reset(ggml_gallocr_new(ggml_backend_cpu_buffer_type()));
  rnnt_step_graph_cache_destroy(&cache);
  EXPECT_EQ(cache.first.ctx, nullptr);
  EXPECT_EQ(cache.first.alloc, nullptr);
  // A second call finds both members null and must do nothing, as must a null cache.
  rnnt_step_graph_cache_destroy(&cache);
  rnnt_step_graph_cache_destroy(nullptr);
}

}  // namespace
