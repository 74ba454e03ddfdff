#include "core/core_fft.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace core_fft {
namespace {

constexpr float kTwoPi = 6.28318530717958647692f;

// Tables of one transform length: per radix-2 level (n, n/2, ...) the
// twiddles of its first half, and the cos/sin of the odd length it ends in.
struct Plan {
  int n = 0;
  int odd = 1;
  std::vector<std::vector<float>> tw_re, tw_im;  // level 0: length n
  std::vector<float> odd_cos, odd_sin;           // index (k * j) mod odd
  std::vector<float> scratch_in, scratch_out;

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
