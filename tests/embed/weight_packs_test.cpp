// A model's weights are packed side by side on its threads as it loads; a
// pack that cannot get its memory fails the load in words, on whichever
// thread it falls, instead of ending the process while the other threads
// are still packing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "embed_internal.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "orvikembed.h"

namespace {

using orvikembed::Runner;

TEST(WeightPacks, APackThatCannotGetItsMemoryFailsTheLoadInWords) {
  struct Case {
    const char* name;
    int32_t threads;
    std::vector<bool> huge;  // per weight: rows past any memory, else a plain small weight
    bool packs;
  };
  const Case cases[] = {
      {"every weight plain, four threads", 4, {false, false, false, false, false, false}, true},
      {"one weight too large among plain ones, four threads", 4, {false, false, true, false, false, false}, false},
      {"every weight too large, four threads", 4, {true, true, true, true}, false},
      {"one weight too large, one thread", 1, {false, true, false}, false},
  };
  constexpr int64_t kCols = 32, kRows = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ggml_init_params params{ggml_tensor_overhead() * (c.huge.size() + 1), nullptr, true};
    ggml_context_ptr ctx(ggml_init(params));
    ASSERT_TRUE(ctx);
    std::vector<ggml_tensor*> weights;
    for (size_t i = 0; i < c.huge.size(); ++i) weights.push_back(ggml_new_tensor_2d(ctx.get(), GGML_TYPE_Q8_0, kCols, kRows));
    ggml_backend_buffer_ptr buf(ggml_backend_alloc_ctx_tensors_from_buft(ctx.get(), ggml_backend_cpu_buffer_type()));
    ASSERT_TRUE(buf);
    ggml_backend_buffer_clear(buf.get(), 0);
    for (size_t i = 0; i < c.huge.size(); ++i) {
      if (!c.huge[i]) continue;
      // Its pack would take some 2^55 bytes, past the address space of any
      // machine the build runs on, so its memory is refused under every
      // overcommit setting; its values are never read.
      ggml_tensor* w = weights[i];
      w->ne[1] = int64_t{1} << 50;
      w->nb[2] = w->nb[1] * static_cast<size_t>(w->ne[1]);
      w->nb[3] = w->nb[2];
      ASSERT_TRUE(ggml_is_contiguous(w));
    }
    std::vector<orvikembed::Block> blocks(1);
    orvikembed::Block& b = blocks[0];
    b.q_w = weights[0];
    b.k_w = weights[1];
    b.v_w = weights[2];
    if (weights.size() > 3) b.o_w = weights[3];
    if (weights.size() > 4) b.up_w = weights[4];
    if (weights.size() > 5) b.down_w = weights[5];
    orvikembed::set_error("");
    Runner runner;
    runner.threads = c.threads;
    EXPECT_EQ(runner.pack(blocks), c.packs);
    if (c.packs) {
      EXPECT_GT(runner.packed_bytes(), 0u);
    } else {
      EXPECT_EQ(orvikembed::last_error(), "out of memory while packing the weights");
    }
  }
}

}  // namespace
