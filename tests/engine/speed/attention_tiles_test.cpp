// The F32 tiles of the fused attention (core_bf16's float overloads) in each
// of their forms, AVX-512 and AVX2: every output is the ordered chain of
// single-rounding FMAs over its row and column (the same bits in both forms,
// and those of a scalar chain), and near a numpy pass in float64 within the
// rounding such a chain allows. A form this machine cannot run is reported
// and left out (the AVX-512 one is compiled everywhere).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/kernels/bf16_products.h"
#include "core/kernels/simd_math.h"
#include "engine/kit/family_files.hpp"
#include "kernel_support.hpp"
#include "testkit/testkit.hpp"

namespace {

namespace bf = orvikasr::core_bf16;
using bf::detail::F32Form;
using kernels_test::lcg;

struct TileCase {
  int64_t rows, width, keys;  // query rows, their width, key rows (scores), or value rows (values)
  int64_t b0, b1;             // key blocks of the scores
  int64_t first, count;       // value rows the weights take
};

// Row widths of one and of odd sizes, key counts that leave a block part
// full, score blocks from inside the pack, rows of more than one tile and a
// remainder, value widths a block part full.
const TileCase kCases[] = {
    {1, 1, 1, 0, 1, 0, 1},      {6, 128, 375, 0, 24, 0, 375},   {7, 48, 750, 3, 47, 5, 700},
    {13, 37, 53, 1, 4, 17, 36}, {64, 128, 562, 2, 36, 60, 437}, {5, 16, 16, 0, 1, 0, 16},
};

const char* name_of(F32Form f) { return f == F32Form::kAvx512 ? "AVX-512" : "AVX2"; }

// fn(form) for each form this machine runs, the others reported as compiled
// only; at least one runs wherever AVX2 and FMA are.
template <class Fn>
void for_each_form(Fn fn) {
  int forms_run = 0;
  for (const F32Form form : {F32Form::kAvx512, F32Form::kAvx2}) {
    if (!bf::detail::f32_form_runs(form)) {
      std::fprintf(stderr, "the %s form does not run on this machine (compiled only)\n", name_of(form));
      continue;
    }
    ++forms_run;
    fn(form);
  }
  if (orvikasr::core_simd_math::cpu_has_avx2_fma()) {
    EXPECT_GT(forms_run, 0);
  }
}

std::vector<float> run_scores(F32Form form, const TileCase& c, const std::vector<float>& q,
                              const std::vector<float>& keys, float scale, int64_t ldo) {
  bf::Pack32 pack;
  bf::pack_keys(keys.data(), c.width, c.keys, c.width, pack);
  std::vector<float> out(static_cast<size_t>(c.rows * ldo), -7.0f);
  bf::detail::scores_in(form, q.data(), c.width, c.rows, c.width, pack, c.b0, c.b1, scale, out.data(), ldo);
  return out;
}

std::vector<float> run_values(F32Form form, const TileCase& c, const std::vector<float>& p,
                              const std::vector<float>& values, int64_t ldp, int64_t ldo) {
  bf::Pack32 pack;
  bf::pack_values(values.data(), c.width, c.keys, c.width, pack);
  std::vector<float> out(static_cast<size_t>(c.rows * ldo), -7.0f);
  bf::detail::weighted_values_in(form, p.data(), ldp, c.rows, c.first, c.count, pack, c.width, out.data(), ldo);
  return out;
}

// The numpy pass: scale * q @ keys.T and p @ values in float64, from the
// same float32 values, into the files the test reads back.
std::vector<double> numpy_products(const brelvo::testkit::TempDir& dir, const TileCase& c, const std::vector<float>& q,
                                   const std::vector<float>& keys, const std::vector<float>& p,
                                   const std::vector<float>& values, int64_t ldp, float scale) {
  orvikasr_testkit::write_floats(dir / "q.f32", q);
  orvikasr_testkit::write_floats(dir / "k.f32", keys);
  orvikasr_testkit::write_floats(dir / "p.f32", p);
  orvikasr_testkit::write_floats(dir / "v.f32", values);
  const std::string script =
      "import numpy as np, sys\n"
      "d, r, w, n, ldp, first, count, scale = sys.argv[1], *map(int, sys.argv[2:8]), float(sys.argv[8])\n"
      "f = lambda x: np.fromfile(d + '/' + x + '.f32', dtype=np.float32).astype(np.float64)\n"
      "q = f('q').reshape(r, w); k = f('k').reshape(n, w)\n"
      "p = f('p').reshape(r, ldp)[:, :count]; v = f('v').reshape(n, w)[first:first + count]\n"
      "s = np.float64(np.float32(scale)) * (q @ k.T)\n"
      "np.concatenate([s.ravel(), (p @ v).ravel()]).tofile(d + '/out.f64')\n";
  brelvo::testkit::write_file(dir / "tiles.py", script);
  const std::string cmd = "/usr/bin/python3 '" + (dir / "tiles.py").string() + "' '" + dir.path().string() + "' " +
                          std::to_string(c.rows) + " " + std::to_string(c.width) + " " + std::to_string(c.keys) + " " +
                          std::to_string(ldp) + " " + std::to_string(c.first) + " " + std::to_string(c.count) + " " +
                          std::to_string(scale);
  EXPECT_EQ(0, std::system(cmd.c_str()));
  const std::string raw = brelvo::testkit::read_file(dir / "out.f64");
  std::vector<double> out(raw.size() / sizeof(double));
  std::memcpy(out.data(), raw.data(), out.size() * sizeof(double));
  return out;
}

TEST(AttentionF32Tiles, RunWhereverTheMachineHasAvx2AndFma) {
  if (!orvikasr::core_simd_math::cpu_has_avx2_fma()) GTEST_SKIP() << "no AVX2 and FMA here";
  EXPECT_TRUE(bf::f32_tiles());
  EXPECT_TRUE(bf::detail::f32_form_runs(F32Form::kAvx2));
  // The AVX-512 form wherever the kernels may take AVX-512, with BF16 or
  // without it (a Cascade Lake or Ice Lake server).
  namespace sm = orvikasr::core_simd_math;
  EXPECT_EQ(bf::detail::f32_form_runs(F32Form::kAvx512), sm::kernels_may_use(sm::Isa::kAvx512));
}

TEST(AttentionF32Tiles, EachFormGivesTheOrderedFmaChainAndNumpysProductsWithinItsRounding) {
  const bool numpy = orvikasr_testkit::numpy_present();
  if (!numpy) std::fprintf(stderr, "python3-numpy is not installed: the numpy pass is left out\n");
  for_each_form([&](F32Form form) {
    for (const TileCase& c : kCases) {
      SCOPED_TRACE(testing::Message() << name_of(form) << " rows " << c.rows << " width " << c.width << " keys "
                                      << c.keys << " blocks " << c.b0 << ".." << c.b1 << " values " << c.first << "+"
                                      << c.count);
      const std::vector<float> q = lcg(static_cast<uint64_t>(c.rows * 31 + c.width), c.rows * c.width);
      const std::vector<float> keys = lcg(static_cast<uint64_t>(c.keys * 7 + 3), c.keys * c.width);
      const int64_t ldp = c.count + 3;  // the weights' rows wider than what a tile reads
      std::vector<float> p = lcg(static_cast<uint64_t>(c.count + 11), c.rows * ldp);
      for (float& x : p) x = std::fabs(x);  // softmax weights
      const float scale = 1.0f / std::sqrt(static_cast<float>(c.width));
      const int64_t lds = (c.b1 - c.b0) * bf::kKeyBlock + 5;
      const int64_t ldo = c.width + 9;  // columns past the width stay as they were
      const std::vector<float> s = run_scores(form, c, q, keys, scale, lds);
      const std::vector<float> o = run_values(form, c, p, keys, ldp, ldo);
      std::vector<double> want;
      if (numpy) {
        brelvo::testkit::TempDir dir;
        want = numpy_products(dir, c, q, keys, p, keys, ldp, scale);
        ASSERT_EQ(want.size(), static_cast<size_t>(c.rows * c.keys + c.rows * c.width));
      }
      for (int64_t r = 0; r < c.rows; ++r) {
        for (int64_t j = 0; j < (c.b1 - c.b0) * bf::kKeyBlock; ++j) {
          const int64_t key = c.b0 * bf::kKeyBlock + j;
          // Keys past the pack's rows are its zero rows.
          float chain = 0.0f;
          double bound = 0.0;
          for (int64_t t = 0; t < c.width; ++t) {
            const float kv = key < c.keys ? keys[static_cast<size_t>(key * c.width + t)] : 0.0f;
            chain = std::fma(q[static_cast<size_t>(r * c.width + t)], kv, chain);
            bound += std::fabs(static_cast<double>(q[static_cast<size_t>(r * c.width + t)]) * kv);
          }
          const float got = s[static_cast<size_t>(r * lds + j)];
          ASSERT_EQ(chain * scale, got) << "row " << r << " key " << key;
          if (numpy && key < c.keys) {
            // A chain of n single roundings, then the scale's.
            const double tol = (static_cast<double>(c.width) + 2) * 0x1p-24 * bound * scale;
            EXPECT_NEAR(want[static_cast<size_t>(r * c.keys + key)], got, tol) << "row " << r << " key " << key;
          }
        }
        for (int64_t col = 0; col < ldo; ++col) {
          const float got = o[static_cast<size_t>(r * ldo + col)];
          if (col >= c.width) {
            ASSERT_EQ(-7.0f, got) << "row " << r << " column " << col << " past the width";
            continue;
          }
          float chain = 0.0f;
          double bound = 0.0;
          for (int64_t j = 0; j < c.count; ++j) {
            const float w = p[static_cast<size_t>(r * ldp + j)];
            const float x = keys[static_cast<size_t>((c.first + j) * c.width + col)];
            chain = std::fma(w, x, chain);
            bound += std::fabs(static_cast<double>(w) * x);
          }
          ASSERT_EQ(chain, got) << "row " << r << " column " << col;
          if (numpy) {
            const double tol = (static_cast<double>(c.count) + 1) * 0x1p-24 * bound;
            EXPECT_NEAR(want[static_cast<size_t>(c.rows * c.keys + r * c.width + col)], got, tol)
                << "row " << r << " column " << col;
          }
        }
      }
    }
  });
}

}  // namespace

