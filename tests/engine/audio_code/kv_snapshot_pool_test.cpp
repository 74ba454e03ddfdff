// The beam-search snapshot pool over cache tensors in a real backend buffer:
// round trips of several slots, reuse of released slots, trimming, and the
// refusals that must not touch the caches.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/decoding/kv_snapshot_pool.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace kv_snapshot_pool_test {

using orvikasr::core_kv_snapshot_pool::Mode;
using orvikasr::core_kv_snapshot_pool::Pool;

class SnapshotPool : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_.reset(ggml_backend_cpu_init());
    ASSERT_NE(backend_, nullptr);
    ggml_init_params ip{};
    // The context holds tensor headers only: with no_alloc set, the cache data goes into the
    // backend buffer made at the end of the set-up.
    ip.mem_size = 8 * ggml_tensor_overhead();
    ip.no_alloc = true;
    ctx_.reset(ggml_init(ip));
    k_ = ggml_new_tensor_2d(ctx_.get(), GGML_TYPE_F32, 8, 4);
    v_ = ggml_new_tensor_2d(ctx_.get(), GGML_TYPE_F16, 8, 4);
    ggml_init_params ip2 = ip;
    // ggml_backend_alloc_ctx_tensors covers the tensors of one context, so a tensor that must stay
    // without a buffer needs a context of its own.
    loose_ctx_.reset(ggml_init(ip2));
    loose_ = ggml_new_tensor_1d(loose_ctx_.get(), GGML_TYPE_F32, 4);  // never allocated
    buf_.reset(ggml_backend_alloc_ctx_tensors(ctx_.get(), backend_.get()));
    ASSERT_NE(buf_, nullptr);
  }
  void fill(float base) {
    std::vector<float> kv(32);
    std::vector<ggml_fp16_t> vv(32);
    for (int i = 0; i < 32; ++i) {
      kv[static_cast<size_t>(i)] = base + static_cast<float>(i);
      // The last V value is -base - 15.5: fill(1) leaves -16.5 and fill(100) leaves -115.5. A half
      // float holds both exactly, so the F16 round trip costs no precision.
      vv[static_cast<size_t>(i)] = ggml_fp32_to_fp16(-base - static_cast<float>(i) * 0.5f);
    }
    ggml_backend_tensor_set(k_, kv.data(), 0, sizeof(float) * 32);
    ggml_backend_tensor_set(v_, vv.data(), 0, sizeof(ggml_fp16_t) * 32);
  }
  // The first K value and the last V value identify a fill.
  std::pair<float, float> probe() const {
    float k0 = 0.0f;
    ggml_fp16_t v31{};
    ggml_backend_tensor_get(k_, &k0, 0, sizeof(float));
    ggml_backend_tensor_get(v_, &v31, 31 * sizeof(ggml_fp16_t), sizeof(ggml_fp16_t));
    return {k0, ggml_fp16_to_fp32(v31)};
  }
  // Members are destroyed in reverse order, so the buffer goes before the contexts, and the
  // backend it was allocated from goes last.
  ggml_backend_ptr backend_;
  ggml_context_ptr ctx_, loose_ctx_;
  ggml_backend_buffer_ptr buf_;
  ggml_tensor *k_ = nullptr, *v_ = nullptr, *loose_ = nullptr;
};

TEST_F(SnapshotPool, SlotsRoundTripIndependently) {
  Pool pool({k_, v_});
  EXPECT_EQ(pool.mode(), Mode::kUndecided);
  fill(1.0f);
  const int32_t a = pool.save();
  fill(100.0f);
  const int32_t b = pool.save();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_NE(a, b);
  EXPECT_EQ(pool.mode(), Mode::kDevice);  // the CPU buffer can hold copies beside the caches
  fill(7.0f);
  struct Case {
    int32_t slot;
    float k0, v31;
  };
  // Slot a comes up twice: a restore must not use up its slot, and restoring b in between must not
  // disturb it. The fill(7) above ensures that the first values found here come from the pool.
  for (const Case& c : {Case{a, 1.0f, -16.5f}, Case{b, 100.0f, -115.5f}, Case{a, 1.0f, -16.5f}}) {
    ASSERT_TRUE(pool.restore(c.slot));
    const auto [k0, v31] = probe();
    EXPECT_FLOAT_EQ(k0, c.k0) << c.slot;
    EXPECT_FLOAT_EQ(v31, c.v31) << c.slot;
  }
  EXPECT_EQ(pool.n_in_use(), 2u);
}

TEST_F(SnapshotPool, ReleasedSlotsAreReusedAndTrimmed) {
  Pool pool({k_, v_});
  fill(1.0f);
  const int32_t a = pool.save();
  const int32_t b = pool.save();
  const size_t held = pool.bytes_held();
  // One copy takes 32 * 4 bytes for K and 32 * 2 for V, 192 together, so two slots hold at least
  // 384. The bound is one-sided because a buffer may be padded.
  EXPECT_GE(held, 2 * (ggml_nbytes(k_) + ggml_nbytes(v_)));
  pool.release(a);
  EXPECT_FALSE(pool.restore(a));  // a released slot restores nothing
  fill(50.0f);
  EXPECT_EQ(pool.save(), a);  // its memory is taken again
  EXPECT_EQ(pool.n_slots(), 2u);
  EXPECT_EQ(pool.bytes_held(), held);
  fill(0.0f);
  ASSERT_TRUE(pool.restore(a));
  EXPECT_FLOAT_EQ(probe().first, 50.0f);
  // Trimming frees free slots only.
  pool.release(b);
  pool.trim();
  EXPECT_LT(pool.bytes_held(), held);
  EXPECT_TRUE(pool.restore(a));
  // Trimming gave up the memory of b but not its number, which the next save hands out again.
  EXPECT_EQ(pool.save(), b);
  EXPECT_EQ(pool.n_in_use(), 2u);
}

TEST_F(SnapshotPool, RefusalsLeaveTheCachesAlone) {
  fill(3.0f);
  Pool none({});
  EXPECT_EQ(none.save(), -1);
  Pool unallocated({k_, loose_});
  EXPECT_EQ(unallocated.save(), -1);
  EXPECT_EQ(unallocated.mode(), Mode::kUndecided);
  Pool pool({k_, v_});
  // Nothing has been saved in this pool, so even index 0 is out of range; -1 is the value a
  // refused save returns.
  for (int32_t bad : {-1, 0, 5}) EXPECT_FALSE(pool.restore(bad)) << bad;
  pool.release(-3);
  pool.release(9);
  EXPECT_FLOAT_EQ(probe().first, 3.0f);
}

}  // namespace kv_snapshot_pool_test
