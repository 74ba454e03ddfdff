// The busy pass (core_busy::Pool) against ggml's own compute of the same
// graph: a decoder step's shape (products of F16, Q8_0 and F32 weights over
// one and three activation rows, the engine's single-row Q8_0 node, the
// step attention over a cache, norms,
// GELU and residual sums), the same bits on any number of the pool's
// threads, and still the same while twice as many busy processes as CPUs
// take the threads away from it in the middle of its chunks.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "core/kernels/attention.h"
#include "core/kernels/busy_pass.h"
#include "core/kernels/matvec.h"
#include "engine/kit/busy_processes.hpp"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "graph-ops/extra_ops.h"
#include "kernel_support.hpp"

namespace busy_pass_test {
namespace {

using kernels_test::CpuGraph;
using kernels_test::lcg;
using kernels_test::Q8Weight;
namespace core_busy = orvikasr::core_busy;
namespace core_attention = orvikasr::core_attention;
namespace core_matvec = orvikasr::core_matvec;

// The vocabulary's rows are not a multiple of 4 (ggml's product then sums
// row by row, not in its tiles), nor are those of the side product; the
// vocabulary's last chunk would be one, were it not made longer.
constexpr int64_t kWidth = 512, kHidden = 2048, kVocab = 5009, kSide = 1021, kHeadDim = 64, kHeads = 8, kKeys = 1500;

struct Weights {
  explicit Weights(uint64_t seed)
      : q(GGML_TYPE_F16, {kWidth, kWidth, 1, 1}, lcg(seed + 1, kWidth * kWidth, 0.05)),
        o(GGML_TYPE_Q8_0, {kWidth, kWidth, 1, 1}, lcg(seed + 2, kWidth * kWidth, 0.05)),
        up(GGML_TYPE_F16, {kWidth, kHidden, 1, 1}, lcg(seed + 3, kWidth * kHidden, 0.05)),
        down(GGML_TYPE_F32, {kHidden, kWidth, 1, 1}, lcg(seed + 4, kHidden * kWidth, 0.03)),
        k(GGML_TYPE_F32, {kHeadDim * kHeads, kKeys, 1, 1}, lcg(seed + 5, kHeadDim * kHeads * kKeys)),
        v(GGML_TYPE_F32, {kHeadDim * kHeads, kKeys, 1, 1}, lcg(seed + 6, kHeadDim * kHeads * kKeys)) {}
  Q8Weight q, o, up, down, k, v;
};

// A decoder step of two layers, the vocabulary's product and an F32 side
// product over `rows` activation rows (the step attention takes the first
// row's queries); the logits and the side product in one output.
ggml_tensor* step_graph(CpuGraph& g, const Weights& l0, const Weights& l1, const Q8Weight& vocab, const Q8Weight& side,
                        int64_t rows, ggml_tensor** x_in) {
  ggml_context* c = g.ctx();
  ggml_tensor* x = g.input(GGML_TYPE_F32, {kWidth, rows}, lcg(90, static_cast<size_t>(kWidth * rows)));
  ggml_set_output(x);
  *x_in = x;
  for (const Weights* l : {&l0, &l1}) {
    ggml_tensor* h = ggml_norm(c, x, 1e-5f);
    ggml_tensor* q = ggml_mul_mat(c, l->q.w, h);
    ggml_tensor* q1 = ggml_view_3d(c, q, kHeadDim, 1, kHeads, q->nb[1], kHeadDim * sizeof(float), 0);
    const size_t el = sizeof(float);
    ggml_tensor* kv = ggml_view_3d(c, l->k.w, kHeadDim, kKeys, kHeads, el * kHeadDim * kHeads, el * kHeadDim, 0);
    ggml_tensor* vv = ggml_view_3d(c, l->v.w, kHeadDim, kKeys, kHeads, el * kHeadDim * kHeads, el * kHeadDim, 0);
    EXPECT_TRUE(core_attention::step_attention_applies(q1, kv, vv));
    ggml_tensor* att = core_attention::step_attention(c, q1, kv, vv, 0.125f);  // [512, 1]
    ggml_tensor* mixed = ggml_add(c, q, ggml_repeat(c, att, q));
    // The engine's single-row node for one row, ggml's product for more.
    x = ggml_add(c, x, core_matvec::mul_mat(c, l->o.w, mixed));
    ggml_tensor* ff = ggml_gelu(c, ggml_mul_mat(c, l->up.w, ggml_norm(c, x, 1e-5f)));
    x = ggml_add(c, x, ggml_mul_mat(c, l->down.w, ff));
  }
  ggml_tensor* last = ggml_norm(c, x, 1e-5f);
  ggml_tensor* logits = ggml_concat(c, ggml_mul_mat(c, vocab.w, last), ggml_mul_mat(c, side.w, last), 0);
  ggml_set_output(logits);
  return logits;
}

void recompute_with_backend(CpuGraph& g, int threads) {
  ggml_backend_cpu_set_n_threads(g.backend(), threads);
  ASSERT_EQ(ggml_backend_graph_compute(g.backend(), g.graph()), GGML_STATUS_SUCCESS);
}

TEST(BusyPass, GivesGgmlsBitsOnAnyThreadCountAndOnABusyMachine) {
  const Weights l0(10), l1(20);
  const Q8Weight vocab(GGML_TYPE_F16, {kWidth, kVocab, 1, 1}, lcg(30, kWidth * kVocab, 0.05));
  const Q8Weight side(GGML_TYPE_F32, {kWidth, kSide, 1, 1}, lcg(31, kWidth * kSide, 0.05));
  for (const int64_t rows : {1, 3}) {
    SCOPED_TRACE(testing::Message() << rows << " activation rows");
    CpuGraph g(1);
    ggml_tensor* x = nullptr;
    ggml_tensor* logits = step_graph(g, l0, l1, vocab, side, rows, &x);
    g.compute(logits);
    const std::vector<float> want = CpuGraph::read(logits);
    const std::vector<float> input = CpuGraph::read(x);
    recompute_with_backend(g, 4);
    ASSERT_EQ(0, std::memcmp(want.data(), CpuGraph::read(logits).data(), want.size() * sizeof(float)));

    const core_busy::Counts before = core_busy::counts();
    // One pool's threads, all of them or fewer a pass.
    core_busy::Pool pool(8);
    for (const int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      for (int pass = 0; pass < 3; ++pass) {
        std::vector<float> zeros(want.size(), 0.0f);
        ggml_backend_tensor_set(logits, zeros.data(), 0, zeros.size() * sizeof(float));
        ASSERT_TRUE(pool.compute(g.graph(), threads));
        ASSERT_EQ(0, std::memcmp(want.data(), CpuGraph::read(logits).data(), want.size() * sizeof(float)));
      }
    }
    const core_busy::Counts after = core_busy::counts();
    EXPECT_EQ(after.passes - before.passes, 12u);
    // Each pass shares out the four products and the attention of each of
    // its two layers, the vocabulary's product and the side product.
    EXPECT_EQ(after.shared_nodes - before.shared_nodes, 12u * 12u);

    // Threads put aside in the middle of their chunks: the passes still
    // give the same bits, and each leaves its input as it was.
    engine_bench::BusyProcesses busy(2 * engine_bench::mask_cpus());
    for (int pass = 0; pass < 20; ++pass) {
      ASSERT_TRUE(pool.compute(g.graph(), 8));
      ASSERT_EQ(0, std::memcmp(want.data(), CpuGraph::read(logits).data(), want.size() * sizeof(float))) << pass;
      ASSERT_EQ(0, std::memcmp(input.data(), CpuGraph::read(x).data(), input.size() * sizeof(float))) << pass;
    }
  }
}

// ggml's fused attention of one query over planes of key/value heads (the
// form core_attention::flash_attn gives a decoder's step over an F16 cache):
// the pool computes it a plane a chunk, with the bits of ggml's node, over
// caches shorter and longer than the length from which ggml would cut a
// lone query's keys into shares (a plane is computed alone as such a query).
TEST(BusyPass, SharesTheFusedAttentionOfAStepByPlanesWithGgmlsBits) {
  constexpr int64_t kDim = 128, kQueryHeads = 8;
  const Q8Weight wq(GGML_TYPE_Q8_0, {kWidth, kDim * kQueryHeads, 1, 1}, lcg(70, kWidth * kDim * kQueryHeads, 0.05));
  // A mask: a decoder's self-attention over the cache's first `open` keys
  // (the rest masked out), made in the pass from an input as a decoder
  // makes it, or none; queries: a step's one, or two, whose rows ggml's
  // node computes side by side in one plane (not split); heads next to
  // each other in memory, or apart (a decoder's row of heads permuted).
  struct Case {
    int64_t keys, kv_heads, open, queries;
    bool permuted, split;
  };
  const int64_t kNoMask = -1;
  for (const Case& cs : {Case{300, 2, kNoMask, 1, false, true}, Case{700, 4, kNoMask, 1, false, true},
                         Case{1100, 8, kNoMask, 1, false, true}, Case{300, 8, 300, 1, true, true},
                         Case{448, 8, 37, 1, true, true}, Case{700, 2, 500, 1, false, true},
                         Case{448, 8, 37, 2, true, false}}) {
    SCOPED_TRACE(testing::Message() << cs.keys << " keys, " << cs.kv_heads << " key/value heads, " << cs.open
                                    << " keys open, " << cs.queries << " queries");
    const Q8Weight k(GGML_TYPE_F16, {kDim, cs.keys, cs.kv_heads, 1}, lcg(71, kDim * cs.keys * cs.kv_heads));
    const Q8Weight v(GGML_TYPE_F16, {kDim, cs.keys, cs.kv_heads, 1}, lcg(72, kDim * cs.keys * cs.kv_heads));
    CpuGraph g(1);
    ggml_context* c = g.ctx();
    ggml_tensor* x = g.input(GGML_TYPE_F32, {kWidth, cs.queries}, lcg(73, kWidth * cs.queries));
    ggml_set_output(x);  // kept for the passes after the first
    ggml_tensor* rows = ggml_mul_mat(c, wq.w, x);
    ggml_tensor* q = cs.permuted
                         ? ggml_permute(c, ggml_reshape_3d(c, rows, kDim, kQueryHeads, cs.queries), 0, 2, 1, 3)
                         : ggml_reshape_3d(c, rows, kDim, 1, kQueryHeads);
    ggml_tensor* mask = nullptr;
    if (cs.open != kNoMask) {
      std::vector<float> m(static_cast<size_t>(cs.keys * cs.queries), 0.0f);
      for (int64_t r = 0; r < cs.queries; ++r) {
        for (int64_t j = cs.open + r; j < cs.keys; ++j) m[static_cast<size_t>(r * cs.keys + j)] = -INFINITY;
      }
      ggml_tensor* open = g.input(GGML_TYPE_F32, {cs.keys, cs.queries}, m);
      ggml_set_output(open);  // kept, as the query's input is
      mask = ggml_cast(c, open, GGML_TYPE_F16);
    }
    ggml_tensor* att = core_attention::flash_attn(c, q, k.w, v.w, mask, 0.088f, GGML_PREC_F32);
    ggml_tensor* out = ggml_scale(c, ggml_reshape_1d(c, att, kDim * kQueryHeads * cs.queries), 2.0f);
    ggml_set_output(out);
    g.compute(out);
    const std::vector<float> want = CpuGraph::read(out);
    recompute_with_backend(g, 4);
    ASSERT_EQ(0, std::memcmp(want.data(), CpuGraph::read(out).data(), want.size() * sizeof(float)));

    core_busy::Pool pool(8);
    const core_busy::Counts before = core_busy::counts();
    for (const int threads : {1, 2, 3, 8}) {
      std::vector<float> zeros(want.size(), 0.0f);
      ggml_backend_tensor_set(out, zeros.data(), 0, zeros.size() * sizeof(float));
      ASSERT_TRUE(pool.compute(g.graph(), threads));
      ASSERT_EQ(0, std::memcmp(want.data(), CpuGraph::read(out).data(), want.size() * sizeof(float))) << threads;
    }
    // The query's product and the attention went in chunks, or the product alone.
    EXPECT_EQ(core_busy::counts().shared_nodes - before.shared_nodes, 4u * (cs.split ? 2u : 1u));
    engine_bench::BusyProcesses busy(2 * engine_bench::mask_cpus());
    for (int pass = 0; pass < 10; ++pass) {
      ASSERT_TRUE(pool.compute(g.graph(), pass % 2 == 0 ? 2 : 8));
      ASSERT_EQ(0, std::memcmp(want.data(), CpuGraph::read(out).data(), want.size() * sizeof(float))) << pass;
    }
  }
}

// A vocabulary of so many rows that the chunk count's cap sets the chunks'
// rows, which ggml's tiles then want a multiple of 4 (or one more than a
// multiple, for a row count that is none): the rounding keeps the chunks
// within the cap, and the pass gives ggml's bits.
TEST(BusyPass, AProductOfManyRowsStaysWithinTheChunkCap) {
  constexpr int64_t kK = 512, kRows = 68099;
  const Q8Weight w(GGML_TYPE_F16, {kK, kRows, 1, 1}, lcg(80, kK * kRows, 0.05));
  for (const int64_t n : {int64_t{66000}, kRows}) {
    SCOPED_TRACE(testing::Message() << n << " rows");
    CpuGraph g(1);
    ggml_context* c = g.ctx();
    ggml_tensor* x = g.input(GGML_TYPE_F32, {kK, 1}, lcg(81, kK));
    ggml_set_output(x);
    ggml_tensor* out = ggml_mul_mat(c, ggml_view_2d(c, w.w, kK, n, w.w->nb[1], 0), x);
    ggml_set_output(out);
    g.compute(out);
    const std::vector<float> want = CpuGraph::read(out);
    core_busy::Pool pool(4);
    const core_busy::Counts before = core_busy::counts();
    for (const int threads : {1, 4}) {
      std::vector<float> zeros(want.size(), 0.0f);
      ggml_backend_tensor_set(out, zeros.data(), 0, zeros.size() * sizeof(float));
      ASSERT_TRUE(pool.compute(g.graph(), threads));
      ASSERT_EQ(0, std::memcmp(want.data(), CpuGraph::read(out).data(), want.size() * sizeof(float))) << threads;
    }
    EXPECT_EQ(core_busy::counts().shared_nodes - before.shared_nodes, 2u);
  }
}

// A decoder step's products over one activation row: the engine's
// single-row Q8_0 node over a feed-forward's widths both ways, and ggml's
// products of F16 and F32 weights whose row counts are and are not a
// multiple of 4 (which take ggml's tiles or its row-by-row sums). A pass
// cuts each into chunks that follow its threads, fewer and longer on two
// than on eight and still several for each thread; it quantises the single
// row of the engine's node once for all of that node's chunks; and every
// count gives ggml's bits.
TEST(BusyPass, AProductsChunksFollowThePassesThreadsWithGgmlsBits) {
  struct Shape {
    ggml_type type;
    int64_t k, n;
    bool engine_node;
  };
  for (const Shape& sh : {Shape{GGML_TYPE_Q8_0, 1024, 3072, true}, Shape{GGML_TYPE_Q8_0, 3072, 1024, true},
                          Shape{GGML_TYPE_F16, 1024, 2050, false}, Shape{GGML_TYPE_F32, 512, 4096, false}}) {
    SCOPED_TRACE(testing::Message() << ggml_type_name(sh.type) << " " << sh.k << " x " << sh.n);
    const Q8Weight w(sh.type, {sh.k, sh.n, 1, 1}, lcg(120 + static_cast<uint64_t>(sh.n), sh.k * sh.n, 0.05));
    CpuGraph g(1);
    ggml_tensor* x = g.input(GGML_TYPE_F32, {sh.k, 1}, lcg(121, static_cast<size_t>(sh.k)));
    ggml_set_output(x);
    ggml_tensor* out = sh.engine_node ? core_matvec::mul_mat(g.ctx(), w.w, x) : ggml_mul_mat(g.ctx(), w.w, x);
    ASSERT_EQ(sh.engine_node, core_matvec::is_product_node(out));
    ggml_set_output(out);
    g.compute(out);
    const std::vector<float> want = CpuGraph::read(out);
    core_busy::Pool pool(8);
    std::map<int, uint64_t> chunks;
    for (const int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      std::vector<float> zeros(want.size(), 0.0f);
      ggml_backend_tensor_set(out, zeros.data(), 0, zeros.size() * sizeof(float));
      const core_busy::Counts before = core_busy::counts();
      ASSERT_TRUE(pool.compute(g.graph(), threads));
      const core_busy::Counts after = core_busy::counts();
      ASSERT_EQ(0, std::memcmp(want.data(), CpuGraph::read(out).data(), want.size() * sizeof(float)));
      ASSERT_EQ(after.shared_nodes - before.shared_nodes, 1u);
      chunks[threads] = after.chunks - before.chunks;
      EXPECT_GE(chunks[threads], 2u * static_cast<uint64_t>(threads));
      EXPECT_EQ(after.quantised_rows - before.quantised_rows, sh.engine_node ? 1u : 0u);
    }
    EXPECT_LT(chunks[2], chunks[8]);
    EXPECT_LE(chunks[1], chunks[2]);
  }
}

// A step graph of one activation row over weights from `seed` on (its
// layers' seed and seed + 10, its vocabulary's seed + 20, the side
// product's seed + 21), computed once by ggml.
struct ComputedStep {
  explicit ComputedStep(uint64_t seed)
      : l0(seed),
        l1(seed + 10),
        vocab(GGML_TYPE_F16, {kWidth, kVocab, 1, 1}, lcg(seed + 20, kWidth * kVocab, 0.05)),
        side(GGML_TYPE_F32, {kWidth, kSide, 1, 1}, lcg(seed + 21, kWidth * kSide, 0.05)) {
    logits = step_graph(g, l0, l1, vocab, side, 1, &x);
    g.compute(logits);
    want = CpuGraph::read(logits);
  }
  const Weights l0, l1;
  const Q8Weight vocab, side;
  CpuGraph g{1};
  ggml_tensor* x = nullptr;
  ggml_tensor* logits = nullptr;
  std::vector<float> want;  // the logits ggml computed
  // pool.ready over the graph (which zeroes its input), then the input again.
  void ready(core_busy::Pool& pool) {
    const std::vector<float> input = CpuGraph::read(x);
    pool.ready(g.graph());
    ggml_backend_tensor_set(x, input.data(), 0, input.size() * sizeof(float));
  }
};

// The first chunk a thread begins holds it there, as the scheduler may: the
// pass still ends (another thread computes that chunk again), but a settle
// after it returns only once the held thread has left its chunk, so that
// the owner may then free what the pass read.
// The first thread to come is held until let go (`held` 1 while held, 2
// once let go); the others pass.
struct HoldOne {
  std::atomic<bool> hold{false};
  std::atomic<int> held{0};
  void arm() {
    hold = true;
    held = 0;
  }
  void come() {
    int none = 0;
    if (!held.compare_exchange_strong(none, 1)) return;
    while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    held.store(2);
  }
};
HoldOne g_chunk_hold;

// Arms `hold` and, whatever fails later, lets its thread go and takes the
// pool's test hooks away before the pool joins its threads.
struct Armed {
  explicit Armed(HoldOne& h) : hold(h) { hold.arm(); }
  ~Armed() {
    hold.hold = false;
    core_busy::detail::set_chunk_hook(nullptr);
    core_busy::detail::set_run_hook(nullptr);
  }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
  HoldOne& hold;
};

void hold_first_chunk() { g_chunk_hold.come(); }

TEST(BusyPass, ASettleWaitsForAThreadHeldInsideAChunkOfAPastPass) {
  ComputedStep step(40);
  CpuGraph& g = step.g;
  ggml_tensor* logits = step.logits;
  const std::vector<float>& want = step.want;
  core_busy::Pool pool(2);
  const Armed armed(g_chunk_hold);
  core_busy::detail::set_chunk_hook(hold_first_chunk);
  ASSERT_TRUE(pool.compute(g.graph(), 2));
  EXPECT_EQ(0, std::memcmp(want.data(), CpuGraph::read(logits).data(), want.size() * sizeof(float)));
  ASSERT_EQ(g_chunk_hold.held.load(), 1) << "a thread is held inside its chunk";
  std::future<void> settled = std::async(std::launch::async, [&] { pool.settle(); });
  EXPECT_EQ(settled.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  g_chunk_hold.hold = false;
  settled.wait();
  EXPECT_EQ(g_chunk_hold.held.load(), 2);
  // The held thread's late chunk wrote nothing over the pass's results.
  EXPECT_EQ(0, std::memcmp(want.data(), CpuGraph::read(logits).data(), want.size() * sizeof(float)));
  ASSERT_TRUE(pool.compute(g.graph(), 2));
  EXPECT_EQ(0, std::memcmp(want.data(), CpuGraph::read(logits).data(), want.size() * sizeof(float)));
}

// Every node's own memory in `graph` (not a view, not the graph's inputs)
// set to a pattern no compute writes, and whether it still holds it.
constexpr uint8_t kUnwritten = 0xA7;
void mark_nodes(ggml_cgraph* graph) {
  for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
    ggml_tensor* t = ggml_graph_node(graph, i);
    if (t->view_src == nullptr && t->data != nullptr) std::memset(t->data, kUnwritten, ggml_nbytes(t));
  }
}
bool nodes_marked(ggml_cgraph* graph) {
  for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
    const ggml_tensor* t = ggml_graph_node(graph, i);
    if (t->view_src != nullptr || t->data == nullptr) continue;
    const auto* p = static_cast<const uint8_t*>(t->data);
    for (size_t b = 0; b < ggml_nbytes(t); ++b) {
      if (p[b] != kUnwritten) return false;
    }
  }
  return true;
}

// A decoder's self-attention under its mask, the only node of its pass in
// chunks, one of whose planes' thread is held: the other thread computes
// that plane again from the slot's copies of the queries and the mask, the
// pass gives ggml's bits, and the held thread, let go, writes nothing.
TEST(BusyPass, AMaskedAttentionsPlaneWhoseThreadIsHeldIsComputedAgainByTheOther) {
  constexpr int64_t kDim = 64, kKvHeads = 8, kKeys = 448, kOpen = 101;
  const Q8Weight k(GGML_TYPE_F16, {kDim, kKeys, kKvHeads, 1}, lcg(170, kDim * kKeys * kKvHeads));
  const Q8Weight v(GGML_TYPE_F16, {kDim, kKeys, kKvHeads, 1}, lcg(171, kDim * kKeys * kKvHeads));
  CpuGraph g(1);
  ggml_context* c = g.ctx();
  ggml_tensor* q = g.input(GGML_TYPE_F32, {kDim, 1, kKvHeads}, lcg(172, kDim * kKvHeads));
  ggml_set_output(q);
  std::vector<float> open(static_cast<size_t>(kKeys), -INFINITY);
  std::fill(open.begin(), open.begin() + kOpen, 0.0f);
  ggml_tensor* mask_in = g.input(GGML_TYPE_F32, {kKeys, 1}, open);
  ggml_set_output(mask_in);
  ggml_tensor* att = core_attention::flash_attn(c, q, k.w, v.w, ggml_cast(c, mask_in, GGML_TYPE_F16), 0.125f,
                                                GGML_PREC_F32);
  ggml_tensor* out = ggml_scale(c, ggml_reshape_1d(c, att, kDim * kKvHeads), 2.0f);
  ggml_set_output(out);
  g.compute(out);
  const std::vector<float> want = CpuGraph::read(out);
  core_busy::Pool pool(2);
  const Armed armed(g_chunk_hold);
  core_busy::detail::set_chunk_hook(hold_first_chunk);
  const core_busy::Counts before = core_busy::counts();
  std::vector<float> zeros(want.size(), 0.0f);
  ggml_backend_tensor_set(out, zeros.data(), 0, zeros.size() * sizeof(float));
  ASSERT_TRUE(pool.compute(g.graph(), 2));
  EXPECT_EQ(core_busy::counts().shared_nodes - before.shared_nodes, 1u);
  ASSERT_EQ(g_chunk_hold.held.load(), 1) << "a thread is held inside a plane";
  EXPECT_EQ(0, std::memcmp(want.data(), CpuGraph::read(out).data(), want.size() * sizeof(float)));
  mark_nodes(g.graph());
  g_chunk_hold.hold = false;
  pool.settle();
  EXPECT_EQ(g_chunk_hold.held.load(), 2);
  EXPECT_TRUE(nodes_marked(g.graph()));
  ASSERT_TRUE(pool.compute(g.graph(), 2));
  EXPECT_EQ(0, std::memcmp(want.data(), CpuGraph::read(out).data(), want.size() * sizeof(float)));
}


// A pool thread (not the caller, whose pass must return) that begins a run
// in its own memory is held there until let go, as the scheduler may hold
// it; once, until `g_run_hold` is armed again.
HoldOne g_run_hold;
std::atomic<long> g_run_caller{0};

void hold_a_pool_threads_run(uint64_t, bool again) {
  if (!again && syscall(SYS_gettid) != g_run_caller.load()) g_run_hold.come();
}

// From the calling thread's next pass on, the first pool thread that begins
// a run is held there (g_run_hold, armed by the caller): the counts before.
core_busy::Counts hold_a_pool_thread_in_a_run() {
  g_run_caller = syscall(SYS_gettid);
  core_busy::detail::set_run_hook(hold_a_pool_threads_run);
  return core_busy::counts();
}

// `out` as ggml computes it, with the graph's input `x` set back to what it
// was and the graph ready on `pool`.
std::vector<float> computed_and_ready(CpuGraph& g, ggml_tensor* x, ggml_tensor* out, core_busy::Pool& pool) {
  g.compute(out);
  std::vector<float> want = CpuGraph::read(out);
  const std::vector<float> input = CpuGraph::read(x);
  pool.ready(g.graph());
  ggml_backend_tensor_set(x, input.data(), 0, input.size() * sizeof(float));
  return want;
}

// The stretch between two products that a thread computes alone, when the
// thread that took it is held back, is computed again by the other thread
// of a pass of two, which ends with ggml's bits; the held thread, let go
// after the pass, writes nothing of what it computed late.
TEST(BusyPass, ARunWhoseThreadIsHeldBackIsComputedAgainByTheOtherWithTheSameBits) {
  ComputedStep step(120);
  CpuGraph& g = step.g;
  core_busy::Pool pool(2);
  step.ready(pool);
  const Armed armed(g_run_hold);
  const core_busy::Counts before = hold_a_pool_thread_in_a_run();
  // The caller may take every run of a pass before the pool's thread comes:
  // the passes go on until the pool's thread has been held in one.
  for (int pass = 0; pass < 200 && g_run_hold.held.load() == 0; ++pass) {
    ASSERT_TRUE(pool.compute(g.graph(), 2));
    ASSERT_EQ(0, std::memcmp(step.want.data(), CpuGraph::read(step.logits).data(), step.want.size() * sizeof(float)))
        << pass;
  }
  ASSERT_EQ(g_run_hold.held.load(), 1) << "a pool thread is held in a run";
  const core_busy::Counts after = core_busy::counts();
  EXPECT_GT(after.private_runs, before.private_runs);
  EXPECT_GE(after.runs_redone - before.runs_redone, 1u);
  EXPECT_GE(after.redone_written - before.redone_written, 1u);
  // What the held thread might write late would land in the nodes' memory.
  mark_nodes(g.graph());
  g_run_hold.hold = false;
  pool.settle();
  EXPECT_EQ(g_run_hold.held.load(), 2);
  EXPECT_TRUE(nodes_marked(g.graph()));
  for (const int threads : {1, 2}) {
    ASSERT_TRUE(pool.compute(g.graph(), threads));
    EXPECT_EQ(0, std::memcmp(step.want.data(), CpuGraph::read(step.logits).data(), step.want.size() * sizeof(float)));
  }
}

// A run that writes a cache's rows, its thread held back: the other thread
// of the pass computes it again and writes the cache, and the held one,
// let go once the cache has been set anew (as a later step would), writes
// nothing into it.
TEST(BusyPass, ARunThatWritesACacheIsComputedAgainAndItsHeldThreadWritesNoCacheLate) {
  const Q8Weight w1(GGML_TYPE_F16, {kWidth, kWidth, 1, 1}, lcg(150, kWidth * kWidth, 0.05));
  const Q8Weight w2(GGML_TYPE_F16, {kWidth, kWidth, 1, 1}, lcg(151, kWidth * kWidth, 0.05));
  const Q8Weight cache(GGML_TYPE_F32, {kWidth, 4, 1, 1}, std::vector<float>(kWidth * 4, 0.0f));
  CpuGraph g(1);
  ggml_context* ctx = g.ctx();
  ggml_tensor* x = g.input(GGML_TYPE_F32, {kWidth, 1}, lcg(152, kWidth));
  ggml_set_output(x);
  ggml_tensor* row = ggml_view_1d(ctx, cache.w, kWidth, 2 * kWidth * sizeof(float));
  ggml_tensor* out = ggml_mul_mat(ctx, w2.w, ggml_cpy(ctx, ggml_norm(ctx, ggml_mul_mat(ctx, w1.w, x), 1e-5f), row));
  ggml_set_output(out);
  g.compute(out);
  const std::vector<float> want = CpuGraph::read(out);
  const std::vector<float> cached = CpuGraph::read(row);
  const std::vector<float> input = CpuGraph::read(x);
  core_busy::Pool pool(2);
  pool.ready(g.graph());
  ggml_backend_tensor_set(x, input.data(), 0, input.size() * sizeof(float));
  const Armed armed(g_run_hold);
  const core_busy::Counts before = hold_a_pool_thread_in_a_run();
  for (int pass = 0; pass < 200 && g_run_hold.held.load() == 0; ++pass) {
    std::vector<float> zeros(static_cast<size_t>(kWidth), 0.0f);
    ggml_backend_tensor_set(row, zeros.data(), 0, zeros.size() * sizeof(float));
    ASSERT_TRUE(pool.compute(g.graph(), 2));
    ASSERT_EQ(0, std::memcmp(want.data(), CpuGraph::read(out).data(), want.size() * sizeof(float))) << pass;
    ASSERT_EQ(0, std::memcmp(cached.data(), CpuGraph::read(row).data(), cached.size() * sizeof(float))) << pass;
  }
  ASSERT_EQ(g_run_hold.held.load(), 1) << "a pool thread is held in the run";
  EXPECT_GE(core_busy::counts().redone_written - before.redone_written, 1u);
  const std::vector<float> later(static_cast<size_t>(kWidth), 7.0f);
  ggml_backend_tensor_set(row, later.data(), 0, later.size() * sizeof(float));
  g_run_hold.hold = false;
  pool.settle();
  EXPECT_EQ(g_run_hold.held.load(), 2);
  EXPECT_EQ(0, std::memcmp(later.data(), CpuGraph::read(row).data(), later.size() * sizeof(float)));
}

// The step attention over a cache of several blocks of keys, whose second
// node adds the blocks up between the attention's chunks and the output's
// product: a pool thread held as it begins that sum is taken over by the
// other thread of the pass, which computes it from the slot's copy of the
// blocks and ends the pass with ggml's bits; the held thread, let go after
// the pass, writes nothing.
TEST(BusyPass, TheSumOfTheStepAttentionsBlocksWhoseThreadIsHeldIsComputedAgain) {
  const Weights l(200);
  CpuGraph g(1);
  ggml_context* c = g.ctx();
  ggml_tensor* x = g.input(GGML_TYPE_F32, {kWidth, 1}, lcg(201, kWidth));
  ggml_set_output(x);
  ggml_tensor* q = ggml_mul_mat(c, l.q.w, x);
  ggml_tensor* q1 = ggml_view_3d(c, q, kHeadDim, 1, kHeads, q->nb[1], kHeadDim * sizeof(float), 0);
  const size_t el = sizeof(float);
  ggml_tensor* kv = ggml_view_3d(c, l.k.w, kHeadDim, kKeys, kHeads, el * kHeadDim * kHeads, el * kHeadDim, 0);
  ggml_tensor* vv = ggml_view_3d(c, l.v.w, kHeadDim, kKeys, kHeads, el * kHeadDim * kHeads, el * kHeadDim, 0);
  ggml_tensor* att = core_attention::step_attention(c, q1, kv, vv, 0.125f);
  ASSERT_TRUE(core_attention::step_sum_of(att)) << "the cache makes more than one block";
  ggml_tensor* out = ggml_mul_mat(c, l.up.w, att);
  ggml_set_output(out);
  core_busy::Pool pool(2);
  const std::vector<float> want = computed_and_ready(g, x, out, pool);
  const Armed armed(g_run_hold);
  const core_busy::Counts before = hold_a_pool_thread_in_a_run();
  // The sum is the pass's one run between nodes in chunks.
  for (int pass = 0; pass < 200 && g_run_hold.held.load() == 0; ++pass) {
    ASSERT_TRUE(pool.compute(g.graph(), 2));
    ASSERT_EQ(0, std::memcmp(want.data(), CpuGraph::read(out).data(), want.size() * sizeof(float))) << pass;
  }
  ASSERT_EQ(g_run_hold.held.load(), 1) << "a pool thread is held in the sum";
  EXPECT_GE(core_busy::counts().redone_written - before.redone_written, 1u);
  mark_nodes(g.graph());
  g_run_hold.hold = false;
  pool.settle();
  EXPECT_EQ(g_run_hold.held.load(), 2);
  EXPECT_TRUE(nodes_marked(g.graph()));
}

// The thread that has a run waits at its start until the other thread of
// the pass begins computing it again, and that one waits for it: the two
// compute each run side by side and finish it about together. (Each waits
// for the other's number to reach its run's: a later run lets an earlier
// wait go.)
std::atomic<bool> g_meet{false};
std::atomic<uint64_t> g_first_at{0}, g_again_at{0};
std::atomic<int> g_met{0};

void raise_to(std::atomic<uint64_t>& at, uint64_t run) {
  for (uint64_t was = at.load(); was < run && !at.compare_exchange_weak(was, run);) {
  }
}

void meet_at_each_run(uint64_t run, bool again) {
  if (!g_meet.load()) return;
  raise_to(again ? g_again_at : g_first_at, run);
  const std::atomic<uint64_t>& other = again ? g_first_at : g_again_at;
  while (g_meet.load() && other.load() < run) std::this_thread::yield();
  if (again) g_met.fetch_add(1);
}
// Two threads that compute a run at once and finish it together: one
// writes it, the pass goes on, and every pass ends with ggml's bits.
TEST(BusyPass, TwoThreadsThatFinishARunTogetherWriteItOnceAndThePassGoesOn) {
  ComputedStep step(130);
  CpuGraph& g = step.g;
  core_busy::Pool pool(2);
  step.ready(pool);
  g_first_at = 0;
  g_again_at = 0;
  g_met = 0;
  g_meet = true;
  core_busy::detail::set_run_hook(meet_at_each_run);
  struct Unhook {
    explicit Unhook(core_busy::Pool& p) : pool(p) {}
    ~Unhook() {
      g_meet = false;
      pool.settle();
      core_busy::detail::set_run_hook(nullptr);
    }
    core_busy::Pool& pool;
  } unhook(pool);
  const core_busy::Counts before = core_busy::counts();
  for (int pass = 0; pass < 8; ++pass) {
    ASSERT_TRUE(pool.compute(g.graph(), 2));
    ASSERT_EQ(0, std::memcmp(step.want.data(), CpuGraph::read(step.logits).data(), step.want.size() * sizeof(float)))
        << pass;
  }
  const core_busy::Counts after = core_busy::counts();
  EXPECT_GT(after.runs_redone - before.runs_redone, 8u);
  EXPECT_GT(g_met.load(), 8);
  // Each run is written once, by its first thread or by the second.
  EXPECT_GE(after.private_runs - before.private_runs, after.redone_written - before.redone_written);
}

// The shapes of the stretch between two products: values computed from
// values (by ggml's nodes, or the engine's layer norm and GELU) go in a
// thread's own memory and may be computed again; rows looked up by index,
// a node in place over the first product's rows or another of the engine's
// nodes keep the stretch on the graph's own tensors; a cache's rows written
// whole by a copy go out with the values before them, and the values after
// them (which read the cache) make a run of their own, each in a thread's
// own memory; a cache written rows apart (a transposed view) is computed on
// the graph alone, between the two. Every form gives ggml's bits on 1, 2,
// 3 and 8 threads.
TEST(BusyPass, OnlyStretchesOfValuesAreComputedInAThreadsOwnMemory) {
  const Q8Weight w1(GGML_TYPE_F16, {kWidth, kWidth, 1, 1}, lcg(140, kWidth * kWidth, 0.05));
  const Q8Weight w2(GGML_TYPE_F16, {kWidth, kWidth, 1, 1}, lcg(141, kWidth * kWidth, 0.05));
  const Q8Weight table(GGML_TYPE_F32, {kWidth, 16, 1, 1}, lcg(142, kWidth * 16));
  const Q8Weight cache(GGML_TYPE_F32, {kWidth, 4, 1, 1}, std::vector<float>(kWidth * 4, 0.0f));
  const Q8Weight gain(GGML_TYPE_F32, {kWidth, 1, 1, 1}, lcg(144, kWidth));
  const Q8Weight shift(GGML_TYPE_F32, {kWidth, 1, 1, 1}, lcg(145, kWidth));
  enum class Stretch {
    kValues,
    kEngineValues,
    kRowsByIndex,
    kCacheWritten,
    kCacheWrittenApart,
    kInPlaceOverAnInput,
    kOtherEngineNode
  };
  const struct {
    const char* name;
    Stretch stretch;
    uint64_t own_memory_runs, graph_runs;  // of a pass
  } cases[] = {
      {"values", Stretch::kValues, 1, 0},
      {"the engine's layer norm and GELU", Stretch::kEngineValues, 1, 0},
      {"rows looked up by index", Stretch::kRowsByIndex, 0, 1},
      {"a cache's rows written", Stretch::kCacheWritten, 2, 0},
      {"a cache written rows apart", Stretch::kCacheWrittenApart, 2, 1},
      {"in place over the product's rows", Stretch::kInPlaceOverAnInput, 0, 1},
      {"another of the engine's nodes", Stretch::kOtherEngineNode, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CpuGraph g(1);
    ggml_context* ctx = g.ctx();
    ggml_tensor* x = g.input(GGML_TYPE_F32, {kWidth, 1}, lcg(143, kWidth));
    ggml_set_output(x);  // kept, to be set again after Pool::ready
    ggml_tensor* ids = nullptr;
    ggml_tensor* y = ggml_mul_mat(ctx, w1.w, x);
    ggml_tensor* h = nullptr;
    switch (c.stretch) {
      case Stretch::kValues:
        h = ggml_gelu(ctx, ggml_add(ctx, y, ggml_scale(ctx, ggml_norm(ctx, y, 1e-5f), 0.5f)));
        break;
      case Stretch::kRowsByIndex:
        ids = g.input(GGML_TYPE_I32, {1}, {5.0f});
        h = ggml_gelu(ctx, ggml_add(ctx, y, ggml_get_rows(ctx, table.w, ids)));
        break;
      case Stretch::kCacheWritten: {
        ggml_tensor* row = ggml_view_1d(ctx, cache.w, kWidth, kWidth * sizeof(float));
        // The cache's row read back after it is written.
        h = ggml_gelu(ctx, ggml_add(ctx, ggml_norm(ctx, y, 1e-5f), ggml_scale(ctx, ggml_cpy(ctx, y, row), 0.5f)));
        break;
      }
      case Stretch::kCacheWrittenApart: {
        // Half a row in each of the cache's first two rows.
        ggml_tensor* halves = ggml_view_2d(ctx, cache.w, kWidth / 2, 2, cache.w->nb[1], 0);
        ggml_tensor* back =
            ggml_reshape_2d(ctx, ggml_scale(ctx, ggml_cont(ctx, ggml_cpy(ctx, y, halves)), 0.5f), kWidth, 1);
        h = ggml_gelu(ctx, ggml_add(ctx, ggml_norm(ctx, y, 1e-5f), back));
        break;
      }
      case Stretch::kInPlaceOverAnInput:
        h = ggml_gelu(ctx, ggml_scale_inplace(ctx, y, 0.5f));
        break;
      case Stretch::kEngineValues:
        h = orvikasr::op_gelu_tanh(ctx, ggml_add(ctx, y, orvikasr::op_norm_affine(ctx, y, gain.w, shift.w, 1e-5f)));
        break;
      case Stretch::kOtherEngineNode:
        // Half the rows gated by the other half, twice over: as wide again.
        h = ggml_concat(ctx, orvikasr::op_siglu_swapped(ctx, y), orvikasr::op_siglu_swapped(ctx, y), 0);
        break;
    }
    ggml_tensor* out = ggml_mul_mat(ctx, w2.w, h);
    ggml_set_output(out);
    g.compute(out);
    const std::vector<float> want = CpuGraph::read(out);
    const std::vector<float> input = CpuGraph::read(x);
    core_busy::Pool pool(8);
    pool.ready(g.graph());
    for (const int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      ggml_backend_tensor_set(x, input.data(), 0, input.size() * sizeof(float));
      if (ids != nullptr) {
        const int32_t id = 5;
        ggml_backend_tensor_set(ids, &id, 0, sizeof id);
      }
      const core_busy::Counts before = core_busy::counts();
      ASSERT_TRUE(pool.compute(g.graph(), threads));
      const core_busy::Counts after = core_busy::counts();
      EXPECT_EQ(after.private_runs - before.private_runs, c.own_memory_runs);
      EXPECT_EQ(after.runs - before.runs - (after.private_runs - before.private_runs), c.graph_runs);
      ASSERT_EQ(0, std::memcmp(want.data(), CpuGraph::read(out).data(), want.size() * sizeof(float)));
    }
  }
}

// The pool's threads take 20 us longer over each chunk than the caller.
std::atomic<long> g_caller_tid{0};

void slow_pool_threads() {
  if (syscall(SYS_gettid) != g_caller_tid.load()) std::this_thread::sleep_for(std::chrono::microseconds(20));
}

// Once a pool is ready, a pass's caller computes chunks of its last node
// that goes in chunks beside the pool's threads (so that it is on a core
// when the pass ends), with the same bits.
TEST(BusyPass, TheCallerComputesChunksOfThePassesLastSharedNode) {
  ComputedStep step(100);
  CpuGraph& g = step.g;
  ggml_tensor* x = step.x;
  ggml_tensor* logits = step.logits;
  const std::vector<float>& want = step.want;
  const std::vector<float> input = CpuGraph::read(x);
  core_busy::Pool pool(2);
  pool.ready(g.graph());
  ggml_backend_tensor_set(x, input.data(), 0, input.size() * sizeof(float));
  g_caller_tid = syscall(SYS_gettid);
  core_busy::detail::set_chunk_hook(slow_pool_threads);
  struct Unhook {
    ~Unhook() { core_busy::detail::set_chunk_hook(nullptr); }
  } unhook;
  // A caller that a loaded machine wakes late may find a pass's last node
  // done: the passes go on, on one and two threads, until it took a chunk.
  const uint64_t before = core_busy::counts().caller_chunks;
  for (int pass = 0; pass < 50 && core_busy::counts().caller_chunks == before; ++pass) {
    ASSERT_TRUE(pool.compute(g.graph(), 1 + pass % 2));
    ASSERT_EQ(0, std::memcmp(want.data(), CpuGraph::read(logits).data(), want.size() * sizeof(float))) << pass;
  }
  EXPECT_GT(core_busy::counts().caller_chunks, before);
}


// A pass of two threads or one takes its caller as one of them from its
// first node: alone, the caller computes every chunk of a decoder step (the
// layers' products and attention, the vocabulary's product), where a pool
// thread would otherwise take all but those of its last shared node, the
// side product; on two threads it shares them with one pool thread; every
// pass gives ggml's bits.
TEST(BusyPass, OnTwoThreadsOrOneTheCallerComputesFromTheFirstNode) {
  ComputedStep step(110);
  CpuGraph& g = step.g;
  const std::vector<float> input = CpuGraph::read(step.x);
  core_busy::Pool pool(2);
  pool.ready(g.graph());  // (over zeroed inputs)
  ggml_backend_tensor_set(step.x, input.data(), 0, input.size() * sizeof(float));
  const auto pass = [&](int threads) {
    ASSERT_TRUE(pool.compute(g.graph(), threads));
    ASSERT_EQ(0, std::memcmp(step.want.data(), CpuGraph::read(step.logits).data(), step.want.size() * sizeof(float)))
        << threads << " threads";
  };
  constexpr uint64_t kPasses = 4;
  const core_busy::Counts before = core_busy::counts();
  for (uint64_t i = 0; i < kPasses; ++i) pass(1);
  const core_busy::Counts alone = core_busy::counts();
  EXPECT_GT(alone.shared_nodes - before.shared_nodes, kPasses);
  EXPECT_EQ(alone.caller_chunks - before.caller_chunks, alone.chunks - before.chunks);
  for (uint64_t i = 0; i < kPasses; ++i) pass(2);
  EXPECT_EQ(core_busy::counts().passes - before.passes, 2 * kPasses);
}

// Pins the calling thread to one CPU until the guard goes, then gives it back
// the mask it had.
class PinnedTo {
 public:
  explicit PinnedTo(int cpu) {
    CPU_ZERO(&was_);
    sched_getaffinity(0, sizeof was_, &was_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~PinnedTo() { sched_setaffinity(0, sizeof was_, &was_); }
  PinnedTo(const PinnedTo&) = delete;
  PinnedTo& operator=(const PinnedTo&) = delete;
  bool pinned() const { return pinned_; }

 private:
  cpu_set_t was_;
  bool pinned_ = false;
};

// The first two CPUs of the process's mask (one where it has only one).
std::vector<int> first_two_cpus() {
  std::vector<int> cpus;
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c) {
    if (CPU_ISSET(c, &mask)) cpus.push_back(c);
  }
  return cpus;
}

// A pool of two threads started from a thread pinned to `cpu`, whose
// threads inherit that mask; null when the pin failed.
std::unique_ptr<core_busy::Pool> pool_started_on(int cpu) {
  std::unique_ptr<core_busy::Pool> pool;
  std::thread([&] {
    PinnedTo on(cpu);
    if (on.pinned()) pool = std::make_unique<core_busy::Pool>(2);
  }).join();
  return pool;
}

// Where a pool's threads ran and how they were woken, as the decoding
// benchmarks report it beside a busy machine: with the pool's threads made
// on one CPU and the caller on the same or another one, every pass that a
// pool thread took part in counts as begun on the caller's CPU exactly when
// the two CPUs are the same; a pass that finds the pool's threads asleep
// counts each one it wakes; the passes keep ggml's bits.
// Where a pass's time went: the nodes that went in chunks and the runs
// between them, each from its set-up to its end, within the passes' time;
// a graph of values alone has no node in chunks, and its runs are computed
// in a thread's own memory.
TEST(BusyPass, CountsTheTimeOfAPassInChunksAndInRuns) {
  ComputedStep step(160);
  CpuGraph values(1);
  ggml_tensor* in = values.input(GGML_TYPE_F32, {kWidth, 1}, lcg(161, kWidth));
  ggml_set_output(in);
  ggml_tensor* out = ggml_gelu(values.ctx(), ggml_scale(values.ctx(), ggml_norm(values.ctx(), in, 1e-5f), 0.5f));
  ggml_set_output(out);
  values.compute(out);
  const struct {
    const char* name;
    ggml_cgraph* graph;
    bool shared, all_private;
  } cases[] = {{"a decoder's step", step.g.graph(), true, false}, {"values alone", values.graph(), false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core_busy::Pool pool(2);
    for (const int threads : {1, 2}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      const core_busy::Counts before = core_busy::counts();
      const auto began = std::chrono::steady_clock::now();
      for (int pass = 0; pass < 3; ++pass) ASSERT_TRUE(pool.compute(c.graph, threads));
      const uint64_t wall = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began).count());
      const core_busy::Counts after = core_busy::counts();
      const uint64_t shared = after.shared_ns - before.shared_ns;
      const uint64_t runs = after.run_ns - before.run_ns;
      const uint64_t own = after.private_run_ns - before.private_run_ns;
      EXPECT_EQ(shared > 0, c.shared);
      EXPECT_GT(runs, 0u);
      EXPECT_LE(own, runs);
      if (c.all_private) {
        EXPECT_EQ(own, runs);
      }
      EXPECT_LE(shared + runs, wall);
    }
  }
}

TEST(BusyPass, CountsWhereAndWhenThePoolsThreadsJoinAPass) {
  const std::vector<int> cpus = first_two_cpus();
  ASSERT_FALSE(cpus.empty());
  ComputedStep step(120);
  CpuGraph& g = step.g;
  struct Case {
    const char* name;
    bool same_cpu;
  };
  for (const Case& k : {Case{"the caller's CPU", true}, Case{"another CPU", false}}) {
    SCOPED_TRACE(k.name);
    if (!k.same_cpu && cpus.size() < 2) GTEST_SKIP() << "one CPU in the mask";
    const int pool_cpu = cpus[0];
    const int caller_cpu = k.same_cpu ? cpus[0] : cpus[1];
    // The pool's threads take the mask of the thread that makes them.
    std::unique_ptr<core_busy::Pool> pool;
    std::thread([&] {
      PinnedTo on(pool_cpu);
      ASSERT_TRUE(on.pinned());
      pool = std::make_unique<core_busy::Pool>(2);
    }).join();
    ASSERT_NE(pool, nullptr);
    PinnedTo on(caller_cpu);
    ASSERT_TRUE(on.pinned());
    // Without Pool::ready the caller sleeps to each pass's end: the pool's
    // two threads compute all of it, and one of them takes part in each.
    constexpr uint64_t kPasses = 6;
    const core_busy::Counts before = core_busy::counts();
    for (uint64_t i = 0; i < kPasses; ++i) {
      ASSERT_TRUE(pool->compute(g.graph(), 2));
      ASSERT_EQ(0, std::memcmp(step.want.data(), CpuGraph::read(step.logits).data(), step.want.size() * sizeof(float)));
    }
    const core_busy::Counts after = core_busy::counts();
    EXPECT_EQ(after.joined - before.joined, kPasses);
    EXPECT_EQ(after.joined_on_caller_cpu - before.joined_on_caller_cpu, k.same_cpu ? kPasses : 0u);
    EXPECT_GT(after.join_wait_ns, before.join_wait_ns);

    // Both threads go to sleep once no pass comes; the next pass wakes both.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pool->sleeping() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(pool->sleeping(), 2) << "the pool's threads sleep when idle";
    EXPECT_GE(core_busy::counts().sleeps - before.sleeps, 2u);
    const uint64_t woken = core_busy::counts().woken;
    ASSERT_TRUE(pool->compute(g.graph(), 2));
    EXPECT_EQ(core_busy::counts().woken - woken, 2u);
    EXPECT_EQ(0, std::memcmp(step.want.data(), CpuGraph::read(step.logits).data(), step.want.size() * sizeof(float)));
  }
}

// The CPU time of the calling thread.
std::chrono::nanoseconds thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// On two threads a pass's caller begins it alone and the pool's thread
// joins it when it comes: between two steps of a decoding (its sampling,
// longer than a few milliseconds beside a busy machine) that thread keeps
// looking for the next pass, which then finds it awake rather than waking
// it. The pool's threads and the caller on CPUs of their own, as the
// scheduler mostly puts them.
TEST(BusyPass, OnTwoThreadsThePoolsThreadIsStillLookingWhenTheNextStepComes) {
  const std::vector<int> cpus = first_two_cpus();
  if (cpus.size() < 2) GTEST_SKIP() << "one CPU in the mask";
  ComputedStep step(180);
  std::unique_ptr<core_busy::Pool> pool = pool_started_on(cpus[0]);
  ASSERT_NE(pool, nullptr);
  PinnedTo on(cpus[1]);
  ASSERT_TRUE(on.pinned());
  step.ready(*pool);
  // Whether the pool's thread took part in the pass: only then does it
  // keep looking as long as a decoding's gaps need (on a busy machine the
  // caller may finish a pass alone before that thread comes). And the
  // caller's clock just after the pass ended, and whether the caller ran
  // through it: then the pass ended no more than 2 ms before that clock
  // says (the caller computes every node of a pass of two threads, from
  // the first), where a caller kept off its CPU can come back to a pass
  // the pool's thread finished long before, and the gap it measures then
  // is shorter than the one that thread saw.
  auto ended = std::chrono::steady_clock::now();
  bool ran_through = false;
  const auto computed_joined = [&] {
    const uint64_t joined = core_busy::counts().joined;
    const auto wall_from = std::chrono::steady_clock::now();
    const auto cpu_from = thread_cpu();
    EXPECT_TRUE(pool->compute(step.g.graph(), 2));
    ended = std::chrono::steady_clock::now();
    ran_through = (ended - wall_from) - (thread_cpu() - cpu_from) < std::chrono::milliseconds(2);
    EXPECT_EQ(0, std::memcmp(step.want.data(), CpuGraph::read(step.logits).data(), step.want.size() * sizeof(float)));
    return core_busy::counts().joined > joined;
  };
  bool joined = computed_joined();
  // A gap of 6 ms between two passes; one that the machine made much
  // longer than that, or that followed a pass the pool's thread had no
  // part in or the caller did not run through, is tried again.
  bool looked = false;
  for (int round = 0; round < 40 && !looked; ++round) {
    const uint64_t woken = core_busy::counts().woken;
    const auto last_ended = ended;
    const bool after_joined = joined && ran_through;
    std::this_thread::sleep_for(std::chrono::milliseconds(6));
    const bool short_gap = std::chrono::steady_clock::now() - last_ended < std::chrono::milliseconds(15);
    joined = computed_joined();
    if (!short_gap || !after_joined) continue;
    looked = true;
    EXPECT_EQ(core_busy::counts().woken - woken, 0u) << "the pass woke the pool's thread";
  }
  EXPECT_TRUE(looked) << "no gap between two passes the pool's thread took part in stayed short";
}

// Pins the calling thread to `cpus` (as PinnedTo) and then, once it runs
// there, widens its mask to `wider`: it stays on the CPU it is on until the
// scheduler moves it.
void pin_then_widen(const std::vector<int>& cpus, const std::vector<int>& wider) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
  CPU_ZERO(&set);
  for (int c : wider) CPU_SET(c, &set);
  ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
}

// Two threads of a pass on one CPU, as a busy machine's scheduler at times
// puts them: the one that finds nothing to take while the other computes
// there gives the CPU up where its mask holds no other CPU, and moves to
// another one where it does, after which its mask is whole again; the
// passes keep ggml's bits.
TEST(BusyPass, TwoThreadsOfAPassOnOneCpuMoveApartOrGiveTheCpuUp) {
  const std::vector<int> cpus = first_two_cpus();
  ASSERT_FALSE(cpus.empty());
  ComputedStep step(130);
  const std::vector<float> input = CpuGraph::read(step.x);
  struct Case {
    const char* name;
    bool caller_may_move;  // the caller's mask holds a second CPU
  };
  for (const Case& k : {Case{"one CPU for both", false}, Case{"a second CPU for the caller", true}}) {
    SCOPED_TRACE(k.name);
    if (k.caller_may_move && cpus.size() < 2) GTEST_SKIP() << "one CPU in the mask";
    std::unique_ptr<core_busy::Pool> pool = pool_started_on(cpus[0]);
    ASSERT_NE(pool, nullptr);
    std::vector<float> got;
    std::thread([&] {
      pin_then_widen({cpus[0]}, k.caller_may_move ? cpus : std::vector<int>{cpus[0]});
      pool->ready(step.g.graph());
      ggml_backend_tensor_set(step.x, input.data(), 0, input.size() * sizeof(float));
      const core_busy::Counts before = core_busy::counts();
      const auto happened = [&] {
        const core_busy::Counts now = core_busy::counts();
        return k.caller_may_move ? now.moved > before.moved : now.yielded > before.yielded;
      };
      // The two meet on the CPU once one of them is put aside while it
      // computes: the passes go on until that happened.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!happened() && std::chrono::steady_clock::now() < deadline) {
        // Back where the pool's thread is, should the scheduler have moved it.
        if (sched_getcpu() != cpus[0]) pin_then_widen({cpus[0]}, k.caller_may_move ? cpus : std::vector<int>{cpus[0]});
        ASSERT_TRUE(pool->compute(step.g.graph(), 2));
        got = CpuGraph::read(step.logits);
        ASSERT_EQ(0, std::memcmp(step.want.data(), got.data(), got.size() * sizeof(float)));
      }
      EXPECT_TRUE(happened());
      cpu_set_t now;
      CPU_ZERO(&now);
      ASSERT_EQ(sched_getaffinity(0, sizeof now, &now), 0);
      EXPECT_EQ(CPU_COUNT(&now), k.caller_may_move ? 2 : 1) << "the mask is whole again";
      ASSERT_TRUE(pool->compute(step.g.graph(), 2));
      got = CpuGraph::read(step.logits);
    }).join();
    ASSERT_EQ(got.size(), step.want.size());
    EXPECT_EQ(0, std::memcmp(step.want.data(), got.data(), got.size() * sizeof(float)));
    pool.reset();
  }
}

}  // namespace
}  // namespace busy_pass_test
