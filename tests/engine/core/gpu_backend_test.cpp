/*
 * Checks how the size of the largest pipeline-cache archive decides whether
 * GGML_METAL_PIPELINE_CACHE_DISABLE gets set, how the cache directory is derived, and which
 * backend starts without a GPU. The guard tests steer the code only through environment variables
 * and files in a temporary directory, so each one creates its archive before calling evaluate().
 * The remaining tests need no archive.
 */
#include "core/runtime/gpu_backend.h"

#include <gtest/gtest.h>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "testkit/testkit.hpp"

namespace {

using brelvo::testkit::ScopedEnv;

class MetalGuardTest : public ::testing::Test {
 protected:
  void archive(const std::string& name, uintmax_t bytes) {
    brelvo::testkit::write_file(dir_ / name, "");
    std::filesystem::resize_file(dir_ / name, bytes);  // sparse: no real disk use
  }
  brelvo::testkit::TempDir dir_;
  // Members are built in declaration order, so dir_ must stay above cache_, which takes its path.
  ScopedEnv cache_{"GGML_METAL_PIPELINE_CACHE", dir_.path().c_str()};
  ScopedEnv disable_{"GGML_METAL_PIPELINE_CACHE_DISABLE", nullptr};
  ScopedEnv cap_{"ORVIKASR_METAL_PIPELINE_CACHE_MAX_MB", nullptr};
};

constexpr uintmax_t kMB = 1048576;

TEST_F(MetalGuardTest, LargestArchiveIgnoresOtherFilesAndTheBareSuffix) {
  archive("a.archive", 10);
  archive("b.archive", 30);
  // At 99 bytes this is the largest file here, so the expected 30 shows that a name consisting of
  // the suffix alone is not counted.
  archive(".archive", 99);
  archive("c.archive.bak", 50);
  std::string path;
  EXPECT_EQ(orvikasr::core_metal_cache::largest_archive(&path), 30);
  EXPECT_EQ(path, (dir_ / "b.archive").string());
  EXPECT_EQ(orvikasr::core_metal_cache::detail::largest_archive_in("", nullptr), 0);
  EXPECT_EQ(orvikasr::core_metal_cache::detail::largest_archive_in((dir_ / "missing").string(), nullptr), 0);
}

TEST_F(MetalGuardTest, ArchiveOfExactlyTheCapIsKept) {
  archive("dev.archive", 64 * kMB);
  // The comparison is strict: 64 * 1048576 bytes equals the default cap and does not exceed it.
  EXPECT_FALSE(orvikasr::core_metal_cache::detail::evaluate());
  EXPECT_EQ(std::getenv("GGML_METAL_PIPELINE_CACHE_DISABLE"), nullptr);
}

TEST_F(MetalGuardTest, LargerArchiveIsSkippedWithAMessage) {
  archive("dev.archive", 64 * kMB + 1);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(orvikasr::core_metal_cache::detail::evaluate());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_STREQ(std::getenv("GGML_METAL_PIPELINE_CACHE_DISABLE"), "1");
  // The size is printed in whole megabytes: 67108865 bytes is one byte over the cap and still
  // reads as 64 MB.
  EXPECT_NE(err.find("orvikasr: Metal pipeline-cache archive is 64 MB (> 64 MB cap)"), std::string::npos) << err;
  EXPECT_NE(err.find((dir_ / "dev.archive").string()), std::string::npos);
}

struct CapCase {
  const char* cap;
  const char* disable;
  // Expected result of evaluate(), not the final state of the cache: with disable "1" the cache is
  // already off and the result is false.
  bool disabled;
};

class MetalCapTest : public MetalGuardTest, public ::testing::WithParamInterface<CapCase> {};

TEST_P(MetalCapTest, CapAndDisableSwitches) {
  archive("dev.archive", 100 * kMB);
  // Set after the fixture's own cap_ and disable_, so these values are in force during evaluate();
  // null leaves the variable unset.
  ScopedEnv cap("ORVIKASR_METAL_PIPELINE_CACHE_MAX_MB", GetParam().cap);
  ScopedEnv off("GGML_METAL_PIPELINE_CACHE_DISABLE", GetParam().disable);
  testing::internal::CaptureStderr();
  EXPECT_EQ(orvikasr::core_metal_cache::detail::evaluate(), GetParam().disabled);
  testing::internal::GetCapturedStderr();
}

INSTANTIATE_TEST_SUITE_P(Table, MetalCapTest,
                         ::testing::Values(CapCase{"0", nullptr, false},   // no cap
                                           CapCase{"abc", nullptr, true},  // default 64 MB
                                           CapCase{"-5", nullptr, true},   // default 64 MB
                                           CapCase{"200", nullptr, false}, CapCase{"99", nullptr, true},
                                           CapCase{nullptr, "1", false},  // already off
                                           CapCase{nullptr, "0", true},   // still measured
                                           CapCase{nullptr, "", true}));

TEST(CacheDir, FromTheEnvironment) {
  {
    ScopedEnv c("GGML_METAL_PIPELINE_CACHE", "/x/cache");
    EXPECT_EQ(orvikasr::core_metal_cache::cache_dir(), "/x/cache");
  }
  {
    // An empty variable counts as unset, so the path is built from HOME.
    ScopedEnv c("GGML_METAL_PIPELINE_CACHE", "");
    ScopedEnv h("HOME", "/home/u");
    EXPECT_EQ(orvikasr::core_metal_cache::cache_dir(), "/home/u/Library/Caches/ggml-metal");
  }
  {
    ScopedEnv c("GGML_METAL_PIPELINE_CACHE", nullptr);
    ScopedEnv h("HOME", nullptr);
    EXPECT_EQ(orvikasr::core_metal_cache::cache_dir(), "");
  }
}

TEST(GpuBackend, WithoutAGpuTheCpuBackendIsChosen) {
  ggml_backend_t b = orvikasr_init_gpu_backend();
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(ggml_backend_is_cpu(b));
  ggml_backend_free(b);
  EXPECT_EQ(orvikasr::core_metal_cache::apply(), orvikasr::core_metal_cache::apply());  // decided once
}

}  // namespace
