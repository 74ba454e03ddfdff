/*
 * Tests the recorder that sums squared activations per weight tensor and writes them to a GGUF
 * file, and the dump of one named tensor. Most tests set an environment variable, call start(),
 * hand hand-filled products to the evaluation callback, flush, and read the file back. The last
 * two tests run real graphs through a scheduler with the recorder installed. The recorder keeps
 * its state outside the fixture, so it has to be reset between tests.
 */
#include "core/diagnostics/imatrix.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "core/kernels/gemm.h"
#include "core/kernels/matvec.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "engine/kit/gguf_model.hpp"
#include "ggml-cpu.h"
#include "gguf.h"
#include "testkit/testkit.hpp"

namespace {

using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;

// Tensors allocated on the CPU, for driving the evaluation callback directly.
class Tensors {
 public:
  Tensors() {
    ggml_init_params ip{};
    // With no_alloc the context holds only tensor headers, so this is room for 64 tensors whatever
    // their size.
    ip.mem_size = 64 * ggml_tensor_overhead();
    ip.no_alloc = true;
    ctx_ = ggml_init(ip);
  }
  ~Tensors() {
    ggml_backend_buffer_free(buf_);
    ggml_free(ctx_);
  }
  ggml_context* ctx() { return ctx_; }
  // Allocates the tensors that exist in the context at this moment, so create all of them first
  // and call set() only afterwards.
  void alloc() { buf_ = ggml_backend_alloc_ctx_tensors_from_buft(ctx_, ggml_backend_cpu_buffer_type()); }
  void set(ggml_tensor* t, const std::vector<float>& v) {
    if (ggml_is_quantized(t->type)) return;  // left as allocated: only its type matters
    // The values arrive as floats and are converted here, so callers write the same numbers for
    // F16 and F32 tensors.
    if (t->type == GGML_TYPE_F16) {
      std::vector<ggml_fp16_t> h(v.size());
      ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
      ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    } else {
      ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    }
  }

 private:
  ggml_context* ctx_ = nullptr;
  ggml_backend_buffer_t buf_ = nullptr;
};

struct Imatrix {
  std::map<std::string, std::vector<float>> sums;
  std::map<std::string, uint64_t> counts;
  std::string arch;
};

Imatrix read_imatrix(const std::filesystem::path& p) {
  Imatrix r;
  const orvikasr_testkit::LoadedGguf file(p);
  gguf_context* g = file.g;
  // A file that cannot be loaded gives an empty result, so later lookups with [] yield empty sums
  // and zero counts.
  if (g == nullptr) return r;
  r.arch = gguf_get_val_str(g, gguf_find_key(g, "general.architecture"));
  for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
    const char* name = gguf_get_tensor_name(g, i);
    ggml_tensor* t = ggml_get_tensor(file.ctx, name);
    const auto* v = static_cast<const float*>(t->data);
    // Copies the values, because the tensor data belongs to file, which is gone when this function
    // returns. Each entry has one sum per activation column, hence ne[0] values.
    r.sums[name] = std::vector<float>(v, v + t->ne[0]);
    r.counts[name] = gguf_get_val_u64(g, gguf_find_key(g, (std::string("count.") + name).c_str()));
  }
  return r;
}

class ImatrixTest : public ::testing::Test {
 protected:
  // Resetting on both sides keeps totals and settings of one test out of the next, including tests
  // that run after this fixture.
  void SetUp() override { orvikasr::core_imatrix::detail::reset_for_tests(); }
  void TearDown() override { orvikasr::core_imatrix::detail::reset_for_tests(); }

  // Reads the environment now (install with no scheduler does only that).
  void start() { orvikasr_imatrix_install(nullptr); }

  // Feeds one weight product w (cols x 4) * a (cols x rows) to the callback.
  void feed(const char* weight, int64_t cols, const std::vector<float>& act, ggml_type type = GGML_TYPE_F32) {
    Tensors ts;
    ggml_tensor* w = ggml_new_tensor_2d(ts.ctx(), GGML_TYPE_F32, cols, 4);
    ggml_set_name(w, weight);
    // The row count is derived from the data, so act.size() must be a multiple of cols: four
    // values with cols 2 make two rows.
    ggml_tensor* a = ggml_new_tensor_2d(ts.ctx(), type, cols, static_cast<int64_t>(act.size()) / cols);
    // The product reads the weight through a view, yet the tests look up the sums under the
    // weight's own name, so the recorder has to trace the view back to its source.
    ggml_tensor* view = ggml_view_2d(ts.ctx(), w, cols, 4, w->nb[1], 0);
    ggml_tensor* y = ggml_mul_mat(ts.ctx(), view, a);
    ts.alloc();
    ts.set(a, act);
    // The callback is called twice per node, as a scheduler does: first to ask whether the node is
    // wanted, then with its data ready. The product itself is never computed; only the activations
    // need values.
    EXPECT_TRUE(orvikasr::core_imatrix::detail::eval_callback(y, true, nullptr));
    EXPECT_TRUE(orvikasr::core_imatrix::detail::eval_callback(y, false, nullptr));
  }

  TempDir dir_;
  std::filesystem::path out_ = dir_ / "imatrix.gguf";
};

TEST_F(ImatrixTest, SumsOfSquaresAndRowCountsAccumulateAcrossRuns) {
  ScopedEnv env("ORVIKASR_IMATRIX_OUT", out_.c_str());
  // The variable must be set before this call, since the output path is picked up here.
  start();
  feed("blk.0.w", 2, {1, 2, 3, 4});  // two rows
  feed("blk.0.w", 2, {1, 1});        // one row
  orvikasr_imatrix_flush();
  Imatrix r = read_imatrix(out_);
  EXPECT_EQ(r.arch, "orvikasr-imatrix");
  // Column by column: 1 + 9 + 1 = 11 and 4 + 16 + 1 = 21, over 2 + 1 = 3 rows.
  EXPECT_EQ(r.sums["blk.0.w"], (std::vector<float>{11, 21}));
  EXPECT_EQ(r.counts["blk.0.w"], 3u);

  orvikasr::core_imatrix::detail::reset_for_tests();  // a second run with the same output file
  start();
  feed("blk.0.w", 2, {1, 2, 3, 4});
  feed("blk.1.w", 3, {2, 0, 1});
  orvikasr_imatrix_flush();
  r = read_imatrix(out_);
  // The reset cleared the totals in memory, so the earlier 11 and 21 come from the existing file:
  // 11 + 10 = 21, 21 + 20 = 41, and 3 + 2 = 5 rows.
  EXPECT_EQ(r.sums["blk.0.w"], (std::vector<float>{21, 41}));
  EXPECT_EQ(r.counts["blk.0.w"], 5u);
  EXPECT_EQ(r.sums["blk.1.w"], (std::vector<float>{4, 0, 1}));
  EXPECT_EQ(r.counts["blk.1.w"], 1u);
}

TEST_F(ImatrixTest, ChangedWidthAndQuantisedActivationsAreSkippedF16IsConverted) {
  ScopedEnv env("ORVIKASR_IMATRIX_OUT", out_.c_str());
  start();
  feed("w", 2, {1, 2});
  feed("w", 4, {1, 1, 1, 1});           // width changed: ignored
  feed("w", 2, {3, 0}, GGML_TYPE_F16);  // converted
  // Q8_0 packs 32 values to a block, so the width must be a multiple of 32.
  feed("q", 32, std::vector<float>(32, 1.0f), GGML_TYPE_Q8_0);
  orvikasr_imatrix_flush();
  Imatrix r = read_imatrix(out_);
  // The first product fixes the width at 2. Then 1 + 9 = 10 and 4 + 0 = 4 over two rows; the row
  // of width 4 adds to neither the sums nor the count.
  EXPECT_EQ(r.sums["w"], (std::vector<float>{10, 4}));
  EXPECT_EQ(r.counts["w"], 2u);
  EXPECT_EQ(r.sums.count("q"), 0u);
}

TEST_F(ImatrixTest, ProductsFromSeveralThreadsAreAllCounted) {
  ScopedEnv env("ORVIKASR_IMATRIX_OUT", out_.c_str());
  start();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([this] {
      // Every feed builds its own tensors, so the recorder is all that the threads share. A lost
      // update would leave fewer than 4 * 25 = 100 rows.
      for (int k = 0; k < 25; ++k) feed("shared.w", 2, {1, 1});
    });
  }
  for (auto& t : threads) t.join();
  orvikasr_imatrix_flush();
  Imatrix r = read_imatrix(out_);
  EXPECT_EQ(r.counts["shared.w"], 100u);
  EXPECT_EQ(r.sums["shared.w"], (std::vector<float>{100, 100}));
}

TEST_F(ImatrixTest, NothingRecordedWritesNoFile) {
  ScopedEnv env("ORVIKASR_IMATRIX_OUT", out_.c_str());
  start();
  testing::internal::CaptureStderr();
  orvikasr_imatrix_flush();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(std::filesystem::exists(out_));
}

TEST_F(ImatrixTest, DumpWritesTheFirstEvaluationOfTheNamedTensor) {
  const auto dump = dir_ / "act.bin";
  ScopedEnv env("ORVIKASR_ACTDUMP_OUT", dump.c_str());
  ScopedEnv name("ORVIKASR_ACTDUMP_TENSOR", "");  // empty: "logits"
  start();
  Tensors ts;
  ggml_tensor* a = ggml_new_tensor_2d(ts.ctx(), GGML_TYPE_F32, 2, 3);
  ggml_tensor* logits = ggml_scale(ts.ctx(), a, 1.0f);
  ggml_set_name(logits, "logits");
  ts.alloc();
  // No graph runs here: the result tensor is filled by hand, as if it had just been evaluated.
  ts.set(logits, {1, 2, 3, 4, 5, 6});
  EXPECT_TRUE(orvikasr::core_imatrix::detail::eval_callback(logits, true, nullptr));
  // Answering false for other nodes tells the scheduler that their data is not needed.
  EXPECT_FALSE(orvikasr::core_imatrix::detail::eval_callback(a, true, nullptr));
  testing::internal::CaptureStderr();
  orvikasr::core_imatrix::detail::eval_callback(logits, false, nullptr);
  ts.set(logits, {9, 9, 9, 9, 9, 9});
  orvikasr::core_imatrix::detail::eval_callback(logits, false, nullptr);  // only the first is dumped
  EXPECT_NE(testing::internal::GetCapturedStderr().find("actdump: wrote 'logits' (6 floats)"), std::string::npos);
  std::ifstream f(dump, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), {});
  // The dump is an int64 element count followed by the raw floats: 8 bytes, then 6 * 4 = 24.
  ASSERT_EQ(bytes.size(), 8u + 24u);
  int64_t n = 0;
  std::memcpy(&n, bytes.data(), 8);
  EXPECT_EQ(n, 6);
  float v[6];
  std::memcpy(v, bytes.data() + 8, 24);
  // The values from before the overwrite with nines show that the second evaluation left the file
  // alone.
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_EQ(v[5], 6.0f);
  // Products are still observed but no importance matrix is written.
  orvikasr_imatrix_flush();
}

TEST_F(ImatrixTest, InstalledOnASchedulerRecordsItsGraphs) {
  ScopedEnv env("ORVIKASR_IMATRIX_OUT", out_.c_str());
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 64, false, true);
  // Installing has to come before the compute call, since the scheduler reports nodes to the
  // callback while it runs the graph.
  orvikasr_imatrix_install(sched);

  ggml_init_params wp{};
  wp.mem_size = 4 * ggml_tensor_overhead();
  wp.no_alloc = true;
  // Weights get a context and buffer of their own, apart from the graph, whose tensors are placed
  // by the scheduler.
  ggml_context* wctx = ggml_init(wp);
  ggml_tensor* w = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, 3, 2);
  ggml_set_name(w, "enc.w");
  ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors(wctx, cpu);
  std::vector<float> wv = {1, 0, 0, 0, 1, 0};
  ggml_backend_tensor_set(w, wv.data(), 0, sizeof(float) * 6);

  ggml_init_params gp{};
  gp.mem_size = 8 * ggml_tensor_overhead() + ggml_graph_overhead();
  gp.no_alloc = true;
  ggml_context* gctx = ggml_init(gp);
  ggml_tensor* x = ggml_new_tensor_2d(gctx, GGML_TYPE_F32, 3, 2);
  ggml_set_name(x, "x");
  ggml_set_input(x);
  ggml_tensor* y = ggml_mul_mat(gctx, w, x);
  ggml_cgraph* g = ggml_new_graph(gctx);
  ggml_build_forward_expand(g, y);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g));
  std::vector<float> xv = {1, 2, 2, 0, 1, 1};
  // The input has no storage until the scheduler has allocated the graph, so it can be filled only
  // now.
  ggml_backend_tensor_set(x, xv.data(), 0, sizeof(float) * 6);
  ASSERT_EQ(ggml_backend_sched_graph_compute(sched, g), GGML_STATUS_SUCCESS);
  orvikasr_imatrix_flush();
  Imatrix r = read_imatrix(out_);
  // The rows of x are {1, 2, 2} and {0, 1, 1}, which gives 1 + 0, 4 + 1 and 4 + 1 over two rows.
  // The weight values play no part.
  EXPECT_EQ(r.sums["enc.w"], (std::vector<float>{1, 5, 5}));
  EXPECT_EQ(r.counts["enc.w"], 2u);

  // The scheduler uses the backend, so it is released first and the backend last.
  ggml_backend_sched_free(sched);
  ggml_free(gctx);
  ggml_backend_buffer_free(wbuf);
  ggml_free(wctx);
  ggml_backend_free(cpu);
}

// Recording reads the engine's product nodes where they stand: a graph
// computes the same bits with the recorder on as without it, and every
// product's activations are counted.
class ImatrixThreads : public ImatrixTest {};

TEST_F(ImatrixThreads, RecordingKeepsTheProductNodesAndTheirBits) {
  ScopedEnv env("ORVIKASR_IMATRIX_OUT", out_.c_str());
  start();
  // Recording is already on for both runs below; they differ only in whether the callback is
  // installed on their scheduler.
  ASSERT_TRUE(orvikasr::core_imatrix::recording());
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_backend_cpu_set_n_threads(cpu, 4);
  ggml_init_params wp{};
  wp.mem_size = 4 * ggml_tensor_overhead();
  wp.no_alloc = true;
  ggml_context* wctx = ggml_init(wp);
  ggml_tensor* w = ggml_new_tensor_2d(wctx, GGML_TYPE_Q8_0, 64, 40);
  ggml_set_name(w, "blk.w");
  ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors(wctx, cpu);
  std::vector<float> wv(64 * 40);
  for (size_t i = 0; i < wv.size(); ++i) wv[i] = static_cast<float>((i * 7) % 13) / 13.0f - 0.5f;
  std::vector<char> wq(ggml_nbytes(w));
  // Quantises all 40 rows in one call, which works because the row width 64 is a whole number of
  // 32-value blocks, so no block spans two rows.
  ggml_get_type_traits_cpu(GGML_TYPE_Q8_0)->from_float(wv.data(), wq.data(), static_cast<int64_t>(wv.size()));
  ggml_backend_tensor_set(w, wq.data(), 0, wq.size());
  // Holds 21 rows of 64: the first 20 feed the matrix product and the last one feeds the
  // single-row product.
  std::vector<float> xv(64 * 21);
  for (size_t i = 0; i < xv.size(); ++i) xv[i] = static_cast<float>((i * 5) % 17) / 17.0f - 0.3f;

  // Builds a fresh scheduler and graph each time over the same weights and inputs, so the recorder
  // is the only difference between the two outputs.
  auto run = [&](bool recorder) {
    ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, 64, false, true);
    if (recorder) orvikasr_imatrix_install(sched);
    ggml_init_params gp{};
    gp.mem_size = 16 * ggml_tensor_overhead() + ggml_graph_overhead();
    gp.no_alloc = true;
    ggml_context* gctx = ggml_init(gp);
    ggml_tensor* rows = ggml_new_tensor_2d(gctx, GGML_TYPE_F32, 64, 20);
    ggml_tensor* row = ggml_new_tensor_2d(gctx, GGML_TYPE_F32, 64, 1);
    ggml_set_input(rows);
    ggml_set_input(row);
    ggml_tensor* many = orvikasr::core_gemm::mul_mat(gctx, w, rows);
    ggml_tensor* one = orvikasr::core_matvec::mul_mat(gctx, w, row);
    EXPECT_TRUE(orvikasr::core_gemm::is_product_node(many));
    EXPECT_TRUE(orvikasr::core_matvec::is_product_node(one));
    // Joins the results along the rows, 20 + 1 rows of 40 values, so one graph output covers both
    // kernels and a single comparison checks 840 floats.
    ggml_tensor* both = ggml_concat(gctx, many, one, 1);
    ggml_cgraph* g = ggml_new_graph(gctx);
    ggml_build_forward_expand(g, both);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, g));
    ggml_backend_tensor_set(rows, xv.data(), 0, 64 * 20 * sizeof(float));
    ggml_backend_tensor_set(row, xv.data() + 64 * 20, 0, 64 * sizeof(float));
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g), GGML_STATUS_SUCCESS);
    std::vector<float> out(static_cast<size_t>(ggml_nelements(both)));
    ggml_backend_tensor_get(both, out.data(), 0, out.size() * sizeof(float));
    ggml_backend_sched_free(sched);
    ggml_free(gctx);
    return out;
  };
  const std::vector<float> plain = run(false);
  const std::vector<float> recorded = run(true);
  ASSERT_EQ(plain.size(), recorded.size());
  // Compares bytes rather than values within a tolerance, so even a last-bit difference fails.
  EXPECT_EQ(0, std::memcmp(plain.data(), recorded.data(), plain.size() * sizeof(float)));
  orvikasr_imatrix_flush();
  const Imatrix r = read_imatrix(out_);
  ASSERT_EQ(r.counts.count("blk.w"), 1u);
  // Both runs multiply 21 rows, so 21 rather than 42 shows that the run without the callback added
  // nothing, and that the 20-row and the single-row product were both counted.
  EXPECT_EQ(r.counts.at("blk.w"), 21u);
  double first = 0;
  for (int j = 0; j < 21; ++j)
    first += static_cast<double>(xv[static_cast<size_t>(j) * 64]) * xv[static_cast<size_t>(j) * 64];
  // Column 0 is summed again here in double, while the file stores floats, hence the small
  // tolerance.
  EXPECT_NEAR(r.sums.at("blk.w")[0], first, 1e-5);
  ggml_backend_buffer_free(wbuf);
  ggml_free(wctx);
  ggml_backend_free(cpu);
}

}  // namespace
