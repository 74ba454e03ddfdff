#include "core/kernels/fft.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace orvikasr {

namespace core_fft {
namespace {

constexpr float kTwoPi = 6.28318530717958647692f;
constexpr int kLanes = 8;
// Longer odd lengths keep one cos/sin table of `odd` values: the term tables
// grow with the square of the length.
constexpr int kMaxTermTableOdd = 127;

using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));

// The direct sum of an odd length s, kLanes bins at a time. Each bin's sum
// takes its terms in the same order, with a separate multiply and add, as a
// one-bin-at-a-time loop does, so the values are the same bit for bit; only
// independent bins share a vector. Built for AVX2 where the machine has it
// (without FMA: a fused multiply-add would round differently) and for the
// baseline otherwise.
inline __attribute__((always_inline)) void odd_dft_lanes(const float* x, int s, int pad, const float* tc,
                                                         const float* ts, float* out) {
  for (int k0 = 0; k0 < s; k0 += kLanes) {
    Lanes re = {};
    Lanes im = {};
    for (int j = 0; j < s; ++j) {
      Lanes c;
      Lanes sn;
      std::memcpy(&c, tc + static_cast<size_t>(j) * pad + k0, sizeof(Lanes));
      std::memcpy(&sn, ts + static_cast<size_t>(j) * pad + k0, sizeof(Lanes));
      const float xj = x[j];
      re = re + xj * c;
      im = im - xj * sn;
    }
    const int n = std::min(kLanes, s - k0);
    for (int i = 0; i < n; ++i) {
      out[2 * (k0 + i)] = re[i];
      out[2 * (k0 + i) + 1] = im[i];
    }
  }
}

__attribute__((target("avx2"))) void odd_dft_avx2(const float* x, int s, int pad, const float* tc, const float* ts,
                                                  float* out) {
  odd_dft_lanes(x, s, pad, tc, ts, out);
}

void odd_dft_baseline(const float* x, int s, int pad, const float* tc, const float* ts, float* out) {
  odd_dft_lanes(x, s, pad, tc, ts, out);
}

using OddDft = void (*)(const float*, int, int, const float*, const float*, float*);

OddDft pick_odd_dft() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? odd_dft_avx2 : odd_dft_baseline;
}

// Tables of one transform length: per radix-2 level (n, n/2, ...) the
// twiddles of its first half, and the cos/sin of every term of the odd
// length it ends in.
struct Plan {
  int n = 0;
  int odd = 1;
  int odd_pad = 0;                               // row length of the term tables (a multiple of kLanes), 0 without them
  std::vector<std::vector<float>> tw_re, tw_im;  // level 0: length n
  std::vector<float> odd_cos, odd_sin;           // index (k * j) mod odd
  // Up to kMaxTermTableOdd: cos/sin of term j of bin k at [j * odd_pad + k],
  // zero past the last bin.
  std::vector<float> term_cos, term_sin;
  std::vector<float> scratch_in, scratch_out;
  OddDft odd_dft = pick_odd_dft();

  explicit Plan(int len) : n(len) {
    int s = n;
    while (s % 2 == 0) {
      const int h = s / 2;
      std::vector<float> re(static_cast<size_t>(h)), im(static_cast<size_t>(h));
      for (int k = 0; k < h; ++k) {
        const float theta = -kTwoPi * static_cast<float>(k) / static_cast<float>(s);
        re[static_cast<size_t>(k)] = std::cos(theta);
        im[static_cast<size_t>(k)] = std::sin(theta);
      }
      tw_re.push_back(std::move(re));
      tw_im.push_back(std::move(im));
      s = h;
    }
    odd = s;
    odd_cos.resize(static_cast<size_t>(odd));
    odd_sin.resize(static_cast<size_t>(odd));
    for (int r = 0; r < odd; ++r) {
      // The reduced angle, as the direct sum has always computed it.
      const float theta = kTwoPi * static_cast<float>(r) / static_cast<float>(odd);
      odd_cos[static_cast<size_t>(r)] = std::cos(theta);
      odd_sin[static_cast<size_t>(r)] = std::sin(theta);
    }
    odd_pad = (odd + kLanes - 1) / kLanes * kLanes;
    if (odd > kMaxTermTableOdd) odd_pad = 0;
    term_cos.assign(static_cast<size_t>(odd) * static_cast<size_t>(odd_pad), 0.0f);
    term_sin.assign(term_cos.size(), 0.0f);
    for (int j = 0; j < odd && odd_pad > 0; ++j) {
      for (int k = 0; k < odd; ++k) {
        const size_t r = static_cast<size_t>((static_cast<int64_t>(k) * j) % odd);
        term_cos[static_cast<size_t>(j) * odd_pad + k] = odd_cos[r];
        term_sin[static_cast<size_t>(j) * odd_pad + k] = odd_sin[r];
      }
    }
    scratch_in.resize(4 * static_cast<size_t>(n));
    scratch_out.resize(8 * static_cast<size_t>(n));
  }

  // The same recursion (and order of operations) as the per-term form:
  // input holds 4s floats and output 8s, the space past s and 2s being the
  // halves' scratch.
  void run(float* input, int s, int level, float* output) const {
    if (s == 1) {
      output[0] = input[0];
      output[1] = 0.0f;
      return;
    }
    if (s % 2 == 1 && odd_pad > 0) {
      odd_dft(input, s, odd_pad, term_cos.data(), term_sin.data(), output);
      return;
    }
    if (s % 2 == 1) {
      const float* c = odd_cos.data();
      const float* sn = odd_sin.data();
      for (int k = 0; k < s; ++k) {
        float re = 0.0f;
        float im = 0.0f;
        int idx = 0;
        for (int j = 0; j < s; ++j) {
          re += input[j] * c[idx];
          im -= input[j] * sn[idx];
          idx += k;
          if (idx >= s) idx -= s;
        }
        output[2 * k] = re;
        output[2 * k + 1] = im;
      }
      return;
    }
    const int h = s / 2;
    float* half_in = input + s;
    for (int i = 0; i < h; ++i) half_in[i] = input[2 * i];
    float* even = output + 2 * s;
    run(half_in, h, level + 1, even);
    for (int i = 0; i < h; ++i) half_in[i] = input[2 * i + 1];
    float* oddp = output + 3 * s;
    run(half_in, h, level + 1, oddp);
    const float* wr = tw_re[static_cast<size_t>(level)].data();
    const float* wi = tw_im[static_cast<size_t>(level)].data();
    for (int k = 0; k < h; ++k) {
      const float ore = oddp[2 * k];
      const float oim = oddp[2 * k + 1];
      const float tr = wr[k] * ore - wi[k] * oim;
      const float ti = wr[k] * oim + wi[k] * ore;
      output[2 * k] = even[2 * k] + tr;
      output[2 * k + 1] = even[2 * k + 1] + ti;
      output[2 * (k + h)] = even[2 * k] - tr;
      output[2 * (k + h) + 1] = even[2 * k + 1] - ti;
    }
  }
};

Plan& plan_for(int n) {
  thread_local std::map<int, std::unique_ptr<Plan>> plans;
  std::unique_ptr<Plan>& p = plans[n];
  if (p == nullptr) p = std::make_unique<Plan>(n);
  return *p;
}

}  // namespace

void real_dft(const float* input, int n, float* output) {
  if (n < 1) return;
  Plan& p = plan_for(n);
  std::memcpy(p.scratch_in.data(), input, sizeof(float) * static_cast<size_t>(n));
  p.run(p.scratch_in.data(), n, 0, p.scratch_out.data());
  std::memcpy(output, p.scratch_out.data(), sizeof(float) * 2 * static_cast<size_t>(n));
}

}  // namespace core_fft

}  // namespace orvikasr
