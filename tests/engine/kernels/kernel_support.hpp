// Shared pieces of the engine-kernels suite and its benchmarks: the committed
// reference fixtures, the integer generator both sides derive inputs from, an
// FFT for any frame length, and a small CPU graph runner.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct ggml_backend;
struct ggml_cgraph;
struct ggml_context;
struct ggml_tensor;
struct ggml_backend_buffer;

namespace kernels_test {

// One array of a fixture file: dims outermost first, values in C order.
struct Array {
  std::vector<uint32_t> dims;
  std::vector<float> values;
};

// Loads tests/engine/kernels/fixtures/<name>; empty when it cannot be read.
std::map<std::string, Array> load_fixture(const std::string& name);
// A fixture file of the same layout anywhere (other suites' references).
std::map<std::string, Array> load_fixture_at(const std::string& path);

// n values in [-scale, scale), the same sequence make_fixtures.py draws.
std::vector<float> lcg(uint64_t seed, size_t n, double scale = 1.0);

// The activation rows of a product's tests: m rows of k values in [-3, 3)
// (lcg's, seeded by the shape), row 1 all zeros.
std::vector<float> product_rows(int64_t k, int64_t m);

// The fixtures' test signal: two sawtooth tones and noise, silent 6000..7999.
std::vector<float> test_signal(size_t n);

// Complex DFT of n real samples into 2n interleaved floats, any n; scratch is
// per thread, so it may run on several threads at once.
void fft(const float* input, int n, float* output);

// Largest |a - b| over two equally long arrays (infinity when sizes differ).
double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b);

// The largest difference of `got` from the float64 LayerNorm of the rows of
// `sum` ([n, rows], rows of n) times w plus beta, relative to 1 + |value|.
double layer_norm_error(const std::vector<double>& sum, const std::vector<float>& got, const std::vector<float>& w,
                        const std::vector<float>& beta, int64_t n, int64_t rows, double eps);
// The rows of a + b in float64, for layer_norm_error.
std::vector<double> sum_of(const std::vector<float>& a, const std::vector<float>& b);

// A CPU backend with its own graph context; tensors made with `input` are
// uploaded from host data before `compute`.
class CpuGraph {
 public:
  explicit CpuGraph(int n_threads = 3, size_t max_nodes = 4096);
  ~CpuGraph();
  CpuGraph(const CpuGraph&) = delete;
  CpuGraph& operator=(const CpuGraph&) = delete;

  ggml_context* ctx() const { return ctx_; }
  ggml_cgraph* graph() const { return gf_; }
  ggml_backend* backend() const { return backend_; }

  // A new F32/I32/F16 input tensor whose values are uploaded at compute time.
  ggml_tensor* input(int type, std::vector<int64_t> ne, std::vector<float> values);
  // Allocates the graph ending in `out`, uploads the inputs, computes.
  void compute(ggml_tensor* out);
  static std::vector<float> read(ggml_tensor* t);  // any float type, as F32

 private:
  ggml_backend* backend_ = nullptr;
  ggml_context* ctx_ = nullptr;
  ggml_cgraph* gf_ = nullptr;
  void* galloc_ = nullptr;
  std::vector<std::pair<ggml_tensor*, std::vector<float>>> inputs_;
};

// A weight in a CPU buffer of its own: Q8_0 [k, n] from values in [-1, 1);
// `extreme` stores -128 in some quants (a file may hold them, ggml's
// quantiser never writes them). The second form holds `values` in a tensor
// of any shape and float or block type, as a model's weights are held.
struct Q8Weight {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer* buf = nullptr;
  ggml_tensor* w = nullptr;
  Q8Weight(int64_t k, int64_t n, int type, bool extreme);
  Q8Weight(int type, std::array<int64_t, 4> ne, const std::vector<float>& values, bool extreme = false);
  ~Q8Weight();
  Q8Weight(const Q8Weight&) = delete;
  Q8Weight& operator=(const Q8Weight&) = delete;
};

}  // namespace kernels_test
