/*
 * Supplies the kernel tests with fixture arrays, repeatable pseudo-random inputs, double-precision
 * references and small ggml graphs on the CPU backend. A CpuGraph is used in a fixed order: inputs
 * are declared and their values set aside, operations are built on its context, compute() places
 * the tensors, uploads the values and runs, and only then can a result be read. Its context holds
 * tensor headers without data, which is why uploads wait for compute(). Q8Weight differs in owning
 * a buffer filled at construction, so its tensor has data before a graph exists. The FFT keeps its
 * tables per thread.
 */
#include "kernel_support.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace kernels_test {

std::map<std::string, Array> load_fixture(const std::string& name) {
  return load_fixture_at(std::string(KERNELS_FIXTURE_DIR) + "/" + name);
}

// Reads a marker, the word 1 and an array count, then for each array its key length, key, rank,
// dimensions and floats, in the host's byte order. A file that can't be opened, has another header
// or ends early gives an empty map, never a partial one.
std::map<std::string, Array> load_fixture_at(const std::string& path) {
  std::map<std::string, Array> out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  auto u32 = [&in]() {
    uint32_t v = 0;
    in.read(reinterpret_cast<char*>(&v), sizeof(v));
    return v;
  };
  char magic[4];
  in.read(magic, 4);
  // The comparison also consumes the word after the marker, so the next read yields the count.
  if (!in || std::memcmp(magic, "BRKF", 4) != 0 || u32() != 1) return {};
  const uint32_t count = u32();
  for (uint32_t i = 0; i < count && in; ++i) {
    std::string key(u32(), '\0');
    in.read(key.data(), static_cast<std::streamsize>(key.size()));
    Array a;
    a.dims.resize(u32());
    // Starting at 1 gives an array of rank 0 one value; dimensions 2 and 3 give 6 floats, or 24
    // bytes.
    size_t total = 1;
    for (auto& d : a.dims) {
      d = u32();
      total *= d;
    }
    a.values.resize(total);
    in.read(reinterpret_cast<char*>(a.values.data()), static_cast<std::streamsize>(total * sizeof(float)));
    if (!in) return {};
    // emplace keeps the first array if a key occurs twice.
    out.emplace(std::move(key), std::move(a));
  }
  return out;
}

// The same seed gives the same values on each run, and a shorter request is a prefix of a longer
// one. Values lie in [-scale, scale), before rounding to float.
std::vector<float> lcg(uint64_t seed, size_t n, double scale) {
  std::vector<float> out(n);
  uint64_t s = seed;
  for (size_t i = 0; i < n; ++i) {
    // Unsigned overflow wraps modulo 2^64, which is the generator's modulus.
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    // Takes the top 24 bits, as the low bits of such a generator repeat soon. A top part of 0
    // gives -scale, 8388608 gives 0.
    out[i] = static_cast<float>((static_cast<double>(s >> 40) / 8388608.0 - 1.0) * scale);
  }
  return out;
}

std::vector<float> product_rows(int64_t k, int64_t m) {
  std::vector<float> x = lcg(static_cast<uint64_t>(m * 7 + k), static_cast<size_t>(k * m), 3.0);
  // Makes the second row all zeros. A single row is left alone, because the range k to 2k would
  // lie past its end.
  if (m > 1) std::fill(x.begin() + k, x.begin() + 2 * k, 0.0f);
  return x;
}

// Two sawtooths with periods of 256 and 512 samples plus noise, within about ±0.25. The phases
// come from integer arithmetic, so they don't drift, and samples 6000 to 7999 are exact silence.
std::vector<float> test_signal(size_t n) {
  const std::vector<float> noise = lcg(1234, n);
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    const double a = static_cast<double>((i * 37) % 256) / 256.0 - 0.5;
    const double b = static_cast<double>((i * 3) % 512) / 512.0 - 0.5;
    x[i] = static_cast<float>(0.25 * a + 0.125 * b + 0.0625 * static_cast<double>(noise[i]));
    if (i >= 6000 && i < 8000) x[i] = 0.0f;
  }
  return x;
}

namespace {

using cd = std::complex<double>;

// Mixed-radix decimation in time, twiddles and factors cached per length.
struct Plan {
  int n = 0;
  // Prime factors of n in ascending order; each recursion level uses up one.
  std::vector<int> factors;
  std::vector<cd> tw;  // exp(-2 pi i k / n)
  std::vector<cd> buf, scratch;
};

// Splits the input into p interleaved parts, transforms each into its own block of `out`, then
// merges them. For n = 6 with factors 2 and 3, samples 0, 2, 4 go to out[0..2] and samples 1, 3, 5
// to out[3..5]. All levels can share `tmp`, since the inner calls finish before this one fills it.
void fft_rec(const cd* in, cd* out, int n, int stride, const int* factors, const Plan& plan, cd* tmp) {
  if (n == 1) {
    out[0] = in[0];
    return;
  }
  const int p = factors[0];
  const int m = n / p;
  for (int r = 0; r < p; ++r) fft_rec(in + r * stride, out + r * m, m, stride * p, factors + 1, plan, tmp);
  // The table is for the full length, so a shorter transform strides through it: with plan.n = 12
  // and n = 6, r = 1 and k = 2 use tw[4].
  const int step = plan.n / n;
  for (int k = 0; k < m; ++k) {
    // The p inputs are copied first because the loop below writes its results over the same slots
    // of `out`.
    for (int r = 0; r < p; ++r) tmp[r] = out[r * m + k] * plan.tw[static_cast<size_t>(step) * r * k % plan.n];
    for (int q = 0; q < p; ++q) {
      cd acc = 0.0;
      for (int r = 0; r < p; ++r) acc += tmp[r] * plan.tw[static_cast<size_t>(plan.n / p) * ((r * q) % p)];
      out[k + q * m] = acc;
    }
  }
}

}  // namespace

// Writes all n bins as interleaved real and imaginary parts, so `output` needs room for 2n floats.
// Repeated calls of one length on a thread reuse the plan; n must be at least 1.
void fft(const float* input, int n, float* output) {
  thread_local Plan plan;
  if (plan.n != n) {
    // Clears the old factors, which push_back would otherwise extend.
    plan = Plan{};
    plan.n = n;
    int rest = n;
    // Trial division; smaller factors are already divided out, so each hit is prime. 400 gives 2,
    // 2, 2, 2, 5, 5.
    for (int f = 2; rest > 1;) {
      if (rest % f == 0) {
        plan.factors.push_back(f);
        rest /= f;
      } else {
        ++f;
      }
    }
    plan.tw.resize(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) plan.tw[k] = std::polar(1.0, -2.0 * M_PI * k / n);
    plan.buf.resize(static_cast<size_t>(n));
    plan.scratch.resize(static_cast<size_t>(n));
  }
  for (int i = 0; i < n; ++i) plan.buf[i] = input[i];
  static thread_local std::vector<cd> out;
  out.resize(static_cast<size_t>(n));
  fft_rec(plan.buf.data(), out.data(), n, 1, plan.factors.data(), plan, plan.scratch.data());
  for (int k = 0; k < n; ++k) {
    output[2 * k] = static_cast<float>(out[k].real());
    output[2 * k + 1] = static_cast<float>(out[k].imag());
  }
}

double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
  // Infinity fails any "less than" tolerance, so a wrong length can't pass as a match.
  if (a.size() != b.size()) return std::numeric_limits<double>::infinity();
  double m = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = std::fabs(static_cast<double>(a[i]) - static_cast<double>(b[i]));
    if (!(d <= m)) m = d;  // NaN propagates as a failure
  }
  return m;
}

CpuGraph::CpuGraph(int n_threads, size_t max_nodes) {
  backend_ = ggml_backend_cpu_init();
  ggml_backend_cpu_set_n_threads(backend_, n_threads);
  ggml_init_params ip{};
  // Room for headers and the graph only. Inputs and views take headers from max_nodes as well as
  // operations.
  ip.mem_size = ggml_tensor_overhead() * max_nodes + ggml_graph_overhead_custom(max_nodes, false);
  ip.no_alloc = true;
  ctx_ = ggml_init(ip);
  gf_ = ggml_new_graph_custom(ctx_, max_nodes, false);
}

CpuGraph::~CpuGraph() {
  if (galloc_ != nullptr) ggml_gallocr_free(static_cast<ggml_gallocr_t>(galloc_));
  ggml_free(ctx_);
  ggml_backend_free(backend_);
}

// Missing dimensions become 1, so {48, 5} is 48 x 5 x 1 x 1. The number of values is checked in
// compute(), so a graph that is never run may pass none.
ggml_tensor* CpuGraph::input(int type, std::vector<int64_t> ne, std::vector<float> values) {
  ne.resize(4, 1);
  ggml_tensor* t = ggml_new_tensor_4d(ctx_, static_cast<ggml_type>(type), ne[0], ne[1], ne[2], ne[3]);
  ggml_set_input(t);
  inputs_.emplace_back(t, std::move(values));
  return t;
}

void CpuGraph::compute(ggml_tensor* out) {
  ggml_build_forward_expand(gf_, out);
  auto* galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_));
  galloc_ = galloc;
  // Tensors get their memory here, so the uploads below can't come earlier.
  if (!ggml_gallocr_alloc_graph(galloc, gf_)) throw std::runtime_error("graph allocation failed");
  for (auto& [t, v] : inputs_) {
    // Checked before copying, because the copy length comes from the tensor and not from `v`.
    if (static_cast<size_t>(ggml_nelements(t)) != v.size()) throw std::runtime_error("input size mismatch");
    if (t->type == GGML_TYPE_F32) {
      ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    } else if (t->type == GGML_TYPE_I32) {
      // Integers arrive as floats, so they are exact up to 2^24 in magnitude.
      std::vector<int32_t> iv(v.begin(), v.end());
      ggml_backend_tensor_set(t, iv.data(), 0, ggml_nbytes(t));
    } else if (t->type == GGML_TYPE_F16) {
      std::vector<ggml_fp16_t> hv(v.size());
      ggml_fp32_to_fp16_row(v.data(), hv.data(), static_cast<int64_t>(v.size()));
      ggml_backend_tensor_set(t, hv.data(), 0, ggml_nbytes(t));
    } else {
      std::vector<char> bytes(ggml_nbytes(t));
      // Converts all rows in one call, which fits ggml's layout of whole blocks stored back to
      // back.
      ggml_get_type_traits_cpu(t->type)->from_float(v.data(), bytes.data(), static_cast<int64_t>(v.size()));
      ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
    }
  }
  if (ggml_backend_graph_compute(backend_, gf_) != GGML_STATUS_SUCCESS) throw std::runtime_error("compute failed");
}

// Expects a contiguous tensor after compute(). Read the tensor given to compute(), as the
// allocator may reuse the memory of intermediate ones.
std::vector<float> CpuGraph::read(ggml_tensor* t) {
  std::vector<char> bytes(ggml_nbytes(t));
  ggml_backend_tensor_get(t, bytes.data(), 0, bytes.size());
  const int64_t n = ggml_nelements(t);
  std::vector<float> out(static_cast<size_t>(n));
  if (t->type == GGML_TYPE_F32) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
  } else {
    ggml_get_type_traits(t->type)->to_float(bytes.data(), out.data(), n);
  }
  return out;
}

double layer_norm_error(const std::vector<double>& sum, const std::vector<float>& got, const std::vector<float>& w,
                        const std::vector<float>& beta, int64_t n, int64_t rows, double eps) {
  double worst = 0;
  for (int64_t r = 0; r < rows; ++r) {
    const double* x = sum.data() + r * n;
    double mean = 0, var = 0;
    for (int64_t i = 0; i < n; ++i) mean += x[i];
    mean /= static_cast<double>(n);
    for (int64_t i = 0; i < n; ++i) var += (x[i] - mean) * (x[i] - mean);
    var /= static_cast<double>(n);
    for (int64_t i = 0; i < n; ++i) {
      const double want = (x[i] - mean) / std::sqrt(var + eps) * w[static_cast<size_t>(i)] + beta[static_cast<size_t>(i)];
      // The divisor makes the error absolute near zero and relative for large values: 0.01 off at
      // 99 counts as 0.0001.
      worst = std::max(worst, std::fabs(got[static_cast<size_t>(r * n + i)] - want) / (1.0 + std::fabs(want)));
    }
  }
  return worst;
}

std::vector<double> sum_of(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<double> s(a.size());
  // Widening before the addition keeps the sum free of single-precision rounding.
  for (size_t i = 0; i < a.size(); ++i) s[i] = static_cast<double>(a[i]) + b[i];
  return s;
}

Q8Weight::Q8Weight(int64_t k, int64_t n, int type, bool extreme)
    : Q8Weight(type, {k, n, 1, 1}, lcg(static_cast<uint64_t>(k * 31 + n), static_cast<size_t>(k * n)), extreme) {}

Q8Weight::Q8Weight(int type, std::array<int64_t, 4> ne, const std::vector<float>& values, bool extreme) {
  const auto t = static_cast<ggml_type>(type);
  ggml_init_params ip{};
  ip.mem_size = ggml_tensor_overhead() * 2;
  ip.no_alloc = true;
  ctx = ggml_init(ip);
  w = ggml_new_tensor_4d(ctx, t, ne[0], ne[1], ne[2], ne[3]);
  buf = ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_cpu_buffer_type());
  std::vector<uint8_t> bytes(ggml_nbytes(w));
  // The outer dimensions are flattened into rows, so {64, 3, 2, 1} is quantized as 6 rows of 64.
  // ne[0] must be a multiple of the type's block size.
  ggml_quantize_chunk(t, values.data(), bytes.data(), 0, ne[1] * ne[2] * ne[3], ne[0], nullptr);
  if (extreme && t == GGML_TYPE_Q8_0) {
    for (size_t i = 2; i < bytes.size(); i += 34 * 5 + 7) bytes[i] = 0x80;
  }
  ggml_backend_tensor_set(w, bytes.data(), 0, bytes.size());
}

Q8Weight::~Q8Weight() {
  // `w` lives in `ctx` and its data in `buf`, so graphs that use the weight must be done by now.
  ggml_backend_buffer_free(buf);
  ggml_free(ctx);
}

}  // namespace kernels_test
