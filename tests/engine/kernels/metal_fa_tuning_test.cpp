// Flash-attention vector-kernel variant choice: device ids, buckets,
// baselines, table lookups with their fallbacks, the override, kernel names.
#include <gtest/gtest.h>

#include "ggml.h"
#include "graph-ops/metal_fa_tuning.h"

using namespace orvikasr;

namespace {

using namespace metal_tuning;

// Brace initialisation rejects narrowing an int to uint8_t, hence the casts. The order is nqptg,
// then ne: cfg(1, 4) is the variant named "q1_ne4" in the last test.
fa_vec_cfg_t cfg(int nqptg, int ne) { return fa_vec_cfg_t{static_cast<uint8_t>(nqptg), static_cast<uint8_t>(ne)}; }

TEST(MetalDeviceId, NamesMapToIdsOnlyWhenExact) {
  // The whole string must match, with the "Apple " prefix and in the same case. A known name with
  // text after it, "Apple M3 Max (GPU)", gives the generic id rather than that of the name it
  // begins with, and a null name is accepted as unknown.
  const std::pair<const char*, metal_device_id> cases[] = {
      {"Apple M1", GGML_METAL_DEVICE_M1},           {"Apple M3 Max", GGML_METAL_DEVICE_M3_MAX},
      {"Apple M4 Max", GGML_METAL_DEVICE_M4_MAX},   {"Apple M5 Ultra", GGML_METAL_DEVICE_M5_ULTRA},
      {"Apple A18 Pro", GGML_METAL_DEVICE_A18_PRO}, {"Apple M3 Max (GPU)", GGML_METAL_DEVICE_GENERIC},
      {"M3 Max", GGML_METAL_DEVICE_GENERIC},        {"Apple m3 max", GGML_METAL_DEVICE_GENERIC},
      {"Apple ", GGML_METAL_DEVICE_GENERIC},        {"AMD Radeon Pro 5500M", GGML_METAL_DEVICE_GENERIC},
      {nullptr, GGML_METAL_DEVICE_GENERIC},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(metal_device_id_from_name(name), id) << (name ? name : "null");
}

TEST(MetalDeviceId, Tokens) {
  EXPECT_STREQ(metal_device_id_token(0), "GGML_METAL_DEVICE_GENERIC");
  // Ids on either side of the known range give the generic token, so a caller gets a usable string
  // for any of these.
  EXPECT_STREQ(metal_device_id_token(21), "GGML_METAL_DEVICE_GENERIC");
  EXPECT_STREQ(metal_device_id_token(-1), "GGML_METAL_DEVICE_GENERIC");
  EXPECT_STREQ(metal_device_id_token(1), "GGML_METAL_DEVICE_M1");
  EXPECT_STREQ(metal_device_id_token(11), "GGML_METAL_DEVICE_M3_MAX");
  EXPECT_STREQ(metal_device_id_token(20), "GGML_METAL_DEVICE_A18_PRO");
}

TEST(MetalFaTuning, Buckets) {
  // Each bucket includes its lower limit: 1024, 4096 and 16384 open buckets 1, 2 and 3, and the
  // last has no upper end. The pairs sit on both sides of each limit, so moving one by a single
  // step is caught.
  const std::pair<int64_t, int> ne11[] = {{0, 0},    {1023, 0},  {1024, 1},  {4095, 1},
                                          {4096, 2}, {16383, 2}, {16384, 3}, {1 << 30, 3}};
  for (const auto& [n, b] : ne11) EXPECT_EQ(fa_vec_ne11_bucket(n), b) << n;
  // Small query counts get a bucket each, from 0 for up to one query to 3 for four queries, and
  // five or more share bucket 4.
  const std::pair<int64_t, int> ne01[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {7, 4}};
  for (const auto& [n, b] : ne01) EXPECT_EQ(fa_vec_ne01_bucket(n), b) << n;
}

TEST(MetalFaTuning, BaselineElementsPerThread) {
  struct Case {
    int dk, dv, ne;
  };
  // Both sizes count, not dk alone: 128/128 gives 1 but 128/64 gives 4, and 576/512 gives 2 but
  // 576/256 gives 4.
  const Case cases[] = {{32, 32, 4},   {64, 64, 2},   {96, 96, 4},   {128, 128, 1}, {192, 128, 2},
                        {192, 192, 2}, {256, 256, 1}, {320, 256, 2}, {512, 512, 1}, {576, 512, 2},
                        {576, 256, 4}, {128, 64, 4},  {80, 80, 4}};
  for (const auto& c : cases) {
    EXPECT_EQ(fa_vec_baseline_ne(c.dk, c.dv), c.ne) << c.dk << "/" << c.dv;
    // The baseline configuration has nqptg 1 for every one of these sizes; only ne depends on
    // them.
    EXPECT_EQ(fa_vec_baseline_cfg(c.dk, c.dv), cfg(1, c.ne));
  }
}

TEST(MetalFaTuning, PickUsesTheTableAndItsFallbacks) {
  // ne11 and ne01 are the raw KV length and query count. fa_vec_pick sorts them into the buckets
  // tested above before it looks for a row.
  struct Case {
    const char* name;
    metal_device_id id;
    int family;
    int k_type;
    int dk, dv;
    int64_t ne11, ne01;
    fa_vec_cfg_t expect;
  };
  // A KV length in bucket 0 gives the baseline whatever the other arguments are. 5000 with one
  // query falls in buckets 2 and 0, whose row gives (1, 4) instead of the baseline (1, 1). For
  // 32/32 at 8000, four queries (bucket 3) find a row and five (bucket 4) do not, which leaves the
  // baseline (1, 4). A generic device uses the M4 Max rows in family 9 but not in family 8.
  const Case cases[] = {
      {"short KV is always baseline", GGML_METAL_DEVICE_M1, 7, GGML_TYPE_F16, 128, 128, 1023, 3, cfg(1, 1)},
      {"exact bucket row", GGML_METAL_DEVICE_M1, 7, GGML_TYPE_F16, 128, 128, 1024, 2, cfg(1, 1)},
      {"single query row", GGML_METAL_DEVICE_M1, 7, GGML_TYPE_F16, 128, 128, 5000, 1, cfg(1, 4)},
      {"small heads row", GGML_METAL_DEVICE_M1, 7, GGML_TYPE_F16, 32, 32, 8000, 4, cfg(2, 4)},
      {"no row: baseline", GGML_METAL_DEVICE_M1, 7, GGML_TYPE_F16, 32, 32, 8000, 5, cfg(1, 4)},
      {"any-length row", GGML_METAL_DEVICE_M4_MAX, 9, GGML_TYPE_F16, 128, 128, 20000, 6, cfg(2, 2)},
      {"any-length row needs several queries", GGML_METAL_DEVICE_M4_MAX, 9, GGML_TYPE_F16, 128, 128, 20000, 1,
       cfg(1, 1)},
      {"family 9 borrows the M4 Max rows", GGML_METAL_DEVICE_GENERIC, 9, GGML_TYPE_F16, 128, 128, 2048, 2, cfg(2, 2)},
      {"family 8 does not", GGML_METAL_DEVICE_GENERIC, 8, GGML_TYPE_F16, 128, 128, 2048, 2, cfg(1, 1)},
      {"quantized K row", GGML_METAL_DEVICE_A18_PRO, 9, GGML_TYPE_Q8_0, 576, 512, 1500, 2, cfg(1, 2)},
      {"other K type: baseline", GGML_METAL_DEVICE_A18_PRO, 9, GGML_TYPE_Q4_0, 576, 512, 1500, 2, cfg(1, 2)},
      {"other device: baseline", GGML_METAL_DEVICE_M2, 8, GGML_TYPE_F16, 128, 128, 1024, 2, cfg(1, 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fa_vec_pick(c.id, c.family, c.k_type, c.dk, c.dv, c.ne11, c.ne01), c.expect) << c.name;
  }
}

// The override goes before every other rule, even the short-KV one, as the length of 10 shows. It
// stays in force between calls.
TEST(MetalFaTuning, OverrideWinsUntilCleared) {
  fa_vec_set_override(cfg(4, 1));
  EXPECT_EQ(fa_vec_pick(GGML_METAL_DEVICE_M1, 7, GGML_TYPE_F16, 128, 128, 10, 1), cfg(4, 1));
  EXPECT_EQ(fa_vec_pick(GGML_METAL_DEVICE_M4_MAX, 9, GGML_TYPE_F16, 128, 128, 20000, 6), cfg(4, 1));
  // Without this the forced variant would stay set for later tests in the same process that call
  // fa_vec_pick.
  fa_vec_clear_override();
  EXPECT_EQ(fa_vec_pick(GGML_METAL_DEVICE_M4_MAX, 9, GGML_TYPE_F16, 128, 128, 20000, 6), cfg(2, 2));
}

TEST(MetalFaTuning, EntryPointsThroughTheProcedureLookup) {
  using SetFn = void (*)(uint8_t, uint8_t);
  using ClearFn = void (*)();
  using BucketFn = int (*)(int64_t);
  using BaselineFn = int (*)(int, int);
  // The lookup is by string and its result carries no signature, so these aliases must match the
  // real functions exactly. The compiler cannot check that, and a wrong alias would make the call
  // undefined.
  auto set = reinterpret_cast<SetFn>(get_proc_address("ggml_backend_metal_tuning_set_fa_vec_override"));
  auto clear = reinterpret_cast<ClearFn>(get_proc_address("ggml_backend_metal_tuning_clear_fa_vec_override"));
  auto b11 = reinterpret_cast<BucketFn>(get_proc_address("ggml_backend_metal_tuning_fa_vec_ne11_bucket"));
  auto b01 = reinterpret_cast<BucketFn>(get_proc_address("ggml_backend_metal_tuning_fa_vec_ne01_bucket"));
  auto base = reinterpret_cast<BaselineFn>(get_proc_address("ggml_backend_metal_tuning_fa_vec_baseline_ne"));
  // A fatal check, because the pointers are called below and a null one would crash the test
  // program.
  ASSERT_TRUE(set && clear && b11 && b01 && base);
  EXPECT_EQ(get_proc_address("ggml_backend_metal_tuning_nope"), nullptr);
  EXPECT_EQ(get_proc_address(nullptr), nullptr);
  EXPECT_EQ(b11(4096), 2);
  EXPECT_EQ(b01(3), 2);
  EXPECT_EQ(base(64, 64), 2);
  set(2, 1);
  // fa_vec_pick is called directly here, which shows that the looked-up setter changes the same
  // state that the direct call reads.
  EXPECT_EQ(fa_vec_pick(GGML_METAL_DEVICE_M1, 7, GGML_TYPE_F16, 64, 64, 1, 1), cfg(2, 1));
  clear();
  // After the clear, a KV length of 1 leads back to the baseline, which is ne 2 for 64/64.
  EXPECT_EQ(fa_vec_pick(GGML_METAL_DEVICE_M1, 7, GGML_TYPE_F16, 64, 64, 1, 1), cfg(1, 2));
}

// The suffix depends on the baseline of the given sizes, not on a fixed variant: (1, 1) is the
// baseline for 128/128 and adds nothing, while for 576/512 the baseline is (1, 2), so (2, 2) is
// spelled out as "_q2_ne2".
TEST(MetalFaTuning, KernelNamesCarryTheVariantUnlessBaseline) {
  EXPECT_EQ(fa_vec_kernel_name("f16", 128, 128, cfg(1, 1)), "kernel_flash_attn_ext_vec_f16_dk128_dv128");
  EXPECT_EQ(fa_vec_kernel_name("f16", 128, 128, cfg(1, 4)), "kernel_flash_attn_ext_vec_f16_dk128_dv128_q1_ne4");
  EXPECT_EQ(fa_vec_kernel_name("q8_0", 576, 512, cfg(2, 2)), "kernel_flash_attn_ext_vec_q8_0_dk576_dv512_q2_ne2");
}

}  // namespace
