// The switch that narrows the engine's own kernels, and the check that a
// suite's avx2 variant (cmake/BrelvoCpuPaths.cmake) runs the AVX2 forms of
// every kind of kernel: ggml's, OpenBLAS's and the engine's.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/kernels/simd_math.h"
#include "ggml-cpu.h"

extern "C" char* openblas_get_corename(void);

namespace {

using orvikasr::core_simd_math::capped_isa;
using orvikasr::core_simd_math::Isa;

TEST(CpuPath, TheSwitchOnlyEverNarrowsTheKernels) {
  struct Case {
    const char* value;
    Isa machine;
    Isa want;
  };
  const Case cases[] = {
      {nullptr, Isa::kAvx512, Isa::kAvx512},    {"", Isa::kAvx512, Isa::kAvx512},
      {"avx2", Isa::kAvx512, Isa::kAvx2},       {"avx2", Isa::kAvx2, Isa::kAvx2},
      {"avx2", Isa::kBaseline, Isa::kBaseline}, {"baseline", Isa::kAvx512, Isa::kBaseline},
      {"avx512", Isa::kAvx2, Isa::kAvx2},       {"AVX2", Isa::kAvx512, Isa::kAvx512},
      {"sse", Isa::kAvx2, Isa::kAvx2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    EXPECT_EQ(capped_isa(c.value, c.machine), c.want);
  }
}

std::string lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Run with ORVIKASR_CPU_ISA=avx2 (the variants set it), every kind of
// kernel is the one a plain AVX2 machine runs.
TEST(CpuPath, TheNarrowedRunTakesTheAvx2FormOfEveryKernel) {
  const char* isa = std::getenv("ORVIKASR_CPU_ISA");
  if (isa == nullptr || std::strcmp(isa, "avx2") != 0) {
    // The native run: the engine's kernels may take what the machine has.
    EXPECT_EQ(orvikasr::core_simd_math::kernel_isa(), orvikasr::core_simd_math::machine_isa());
    return;
  }
  EXPECT_LE(static_cast<int>(orvikasr::core_simd_math::kernel_isa()), static_cast<int>(Isa::kAvx2));
  EXPECT_FALSE(orvikasr::core_simd_math::cpu_has_avx512_vnni());
  EXPECT_FALSE(orvikasr::core_simd_math::cpu_has_avx_vnni());
  EXPECT_EQ(ggml_cpu_has_avx512(), 0) << "ggml's CPU backend of this binary has AVX-512 kernels";
  EXPECT_EQ(ggml_cpu_has_avx512_vnni(), 0);
  EXPECT_EQ(ggml_cpu_has_avx512_bf16(), 0);
  EXPECT_EQ(ggml_cpu_has_avx_vnni(), 0);
  EXPECT_EQ(ggml_cpu_has_avx2(), 1);
  const char* core = std::getenv("OPENBLAS_CORETYPE");
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(lower(openblas_get_corename()), lower(core));
}

}  // namespace
