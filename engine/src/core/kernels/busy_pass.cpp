// The pass of core_busy::Pool (busy_pass.h).
//
// The nodes of a pass are numbered on from the last pass's (a gap of one
// between passes, and none numbered 0), and `at` holds the number of the
// node being run. Its work lies in one of a few slots, the slot of number n
// being n % kSlots: a description (a seqlock: `seq` is 0 while it is
// written, then n), the copy of the activation rows its chunks read, and a
// word per chunk holding the node's number and whether the chunk is free,
// being written or done. A thread takes a chunk from `next`, computes it,
// and writes it only if the chunk's word still holds (n, free), which it
// turns to (n, writing) and then (n, done). A thread held back by the
// scheduler finds a later number there and drops its rows. A node that
// does not go in chunks starts a run of them up to the next one that does,
// which the thread that wins `single` computes through ggml. A run that
// may be computed again has its records in the slot: the fields of its
// nodes and of what they read, and where each one's memory is (memory that
// lasts, the slot's copy of what the pass's other nodes wrote, or the
// computing thread's own); a thread computes the run from them into its
// own memory and, once the run's word still holds (n, free) and it turns it
// to (n, writing), writes the nodes' rows out in their order. The thread
// that turns the last chunk done, or ends a run, sets up the next node and
// moves `at` on; after the last node it wakes the caller.
#include "core/kernels/busy_pass.h"

#include "core/kernels/intrinsics.h"
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "core/diagnostics/imatrix.h"
#include "core/kernels/attention.h"
#include "core/kernels/gemm.h"
#include "core/kernels/matvec.h"
#include "core/runtime/compute_threads.h"
#include "core/runtime/compute_warm.h"
#include "core/runtime/env.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "graph-ops/extra_ops.h"

namespace orvikasr::core_busy {
namespace {

constexpr int kSlots = 4;
constexpr int kMaxChunks = 1024;
// The weight bytes a chunk reads: about a kChunksPerThread-th of a
// thread's share of the product, within these bounds. A pass of few
// threads takes long chunks, so that a thread streams its rows with few
// restarts (a Qwen3-ASR step on two threads took a twentieth more CPU time
// in chunks of the least size), and still several for each thread, so that
// one that runs takes over the share of one put aside.
constexpr size_t kChunkBytes = size_t{64} << 10;
constexpr size_t kMaxChunkBytes = size_t{256} << 10;
constexpr size_t kChunksPerThread = 8;
constexpr int64_t kMaxChunkRows = 4096;
constexpr int64_t kMaxRows = 8;      // activation rows of a shared product
constexpr int64_t kMaxCopy = 32768;  // floats of a node's copied rows
constexpr int64_t kMaxOut = kMaxChunkRows * kMaxRows;
// Bytes of a copied row quantised for the single-row node (its blocks and
// their scales; core_matvec::quantised_bytes).
constexpr size_t kMaxQuantised = kMaxCopy / 32 * (34 + sizeof(float)) + 4;
constexpr int kDescWords = 51;
constexpr int kMaxRun = 32;  // nodes of a run that one thread computes in one go
// Records of a run computed in a thread's own memory (its nodes and what
// they read), and that memory's size: a larger run goes the other way.
constexpr int kMaxRunRecords = 128;
constexpr size_t kRunBytes = size_t{1} << 20;
// The runs' last times (time stamp counter ticks), by the run's first node
// in its graph.
constexpr size_t kRunCosts = 4096;
// A wait for the next node this long or longer is counted as a long one.
constexpr uint64_t kLongWaitNs = 1000000;
// How long an idle thread keeps looking for the next pass before it sleeps.
constexpr auto kLinger = std::chrono::milliseconds(2);
// The same after a pass of kCallerFirst threads or fewer, whose caller
// begins it alone while the pool's thread comes: the steps of a decoding lie
// apart by its sampling, which beside a busy machine takes longer than
// kLinger. Beside twice as many busy processes as cores a Whisper base
// step on two threads found its pool thread asleep in 0.3 to 0.6 of the
// steps after 2 ms, and in under a tenth after 20 ms, where the steps took
// a fifth less time (medians of 20 runs each, interleaved).
constexpr auto kLingerBesideCaller = std::chrono::milliseconds(20);

// The most threads of a pass that the caller is one of from its first node.
constexpr int kCallerFirst = 2;
// The turns of a thread with nothing to take between two looks at whether a
// thread of the pass that is computing shares its CPU (a few microseconds).
constexpr unsigned kLookEvery = 64;

constexpr uint64_t kFree = 0, kWriting = 1, kDone = 2;
// A chunk is computed again only once it has been out for four times as
// long as the fastest of its node's chunks took, and at least this long
// (time stamp counter ticks, 10 to 15 us at 2 to 3 GHz): a thread that is
// only computing it is not held back, and a copy would take memory traffic
// from the threads that are.
constexpr uint64_t kOverdueFloor = 30000;
// Before any chunk of the node has been written (a third to half a
// millisecond).
constexpr uint64_t kOverdueUnknown = 1000000;

std::atomic<void (*)()> g_chunk_hook{nullptr};
std::atomic<void (*)(uint64_t, bool)> g_run_hook{nullptr};

}  // namespace

// The slot's types, named for Pool::State.
namespace pass_slot {

enum class Kind : int { kSingle, kProduct, kMatvec, kAttend, kFlash };

// What a node's chunks read and where they go; plain values only, so that a
// thread may copy it out of the slot while it is being replaced and tell so
// from `seq`.
struct Desc {
  Kind kind = Kind::kSingle;
  int chunks = 0;
  // A run of nodes that one thread computes, numbered from this one's to
  // run_end - 1; `records` of it in the slot where it may be computed again
  // (0: it is computed through ggml on the graph's own tensors).
  uint64_t run_end = 0;
  int records = 0;
  // A product: w's `n` rows of `row_bytes` each (`chunk_rows` a chunk, see
  // rows_of) times `cols` activation rows of `k` values from the slot's
  // copy, into dst's `cols` columns of `n` floats.
  ggml_type type = GGML_TYPE_F32;
  const char* w = nullptr;
  size_t row_bytes = 0;
  int64_t k = 0, n = 0, cols = 0, chunk_rows = 0, last_back = 0;
  float* dst = nullptr;
  // The step attention (its queries copied into the slot).
  core_attention::StepTasks att;
  // ggml's fused attention of a step's queries over planes of key/value
  // heads (core_attention::flash_attn): a chunk is a plane. Its queries
  // are copied into the slot as q_ne, contiguous; keys and values are
  // [k_ne0, keys] rows of their plane at k (v) + plane x k_nb[3] (v_nb[3]);
  // a plane's output is plane_out floats of dst. A mask, where there is
  // one (mask_rows > 0), is the same [keys, mask_rows] F16 rows for every
  // plane, copied into the slot after the queries at mask_at floats.
  struct Flash {
    int64_t q_ne[4] = {};
    const char* k = nullptr;
    const char* v = nullptr;
    ggml_type k_type = GGML_TYPE_F16, v_type = GGML_TYPE_F16;
    int64_t k_ne0 = 0, v_ne0 = 0, keys = 0;
    size_t k_nb[4] = {}, v_nb[4] = {};
    int64_t plane_out = 0;
    int64_t mask_rows = 0, mask_at = 0;
    int32_t params[4] = {};  // scale, bias, soft cap, precision
  } flash;
};
static_assert(sizeof(Desc) <= kDescWords * sizeof(uint64_t));

// Where a run's record has its memory.
enum class Where : uint8_t { kLasting, kCopied, kOwn };

// A tensor a run computes or reads: its fields as the run was set up, its
// sources by record, and where its memory is: as it is (kLasting), at
// `offset` bytes into the slot's copy (kCopied) or into the computing
// thread's own memory (kOwn). A node of its own memory writes `bytes` to
// `out` once its thread wins the run.
struct RunRecord {
  ggml_tensor t;
  int16_t src[GGML_MAX_SRC];
  Where where;
  bool node;
  size_t offset;
  void* out;
  size_t bytes;
};

struct Slot {
  std::atomic<uint64_t> seq{0};
  std::atomic<uint64_t> word[kDescWords] = {};
  std::atomic<int> next{0};
  std::atomic<int> done{0};
  std::atomic<uint64_t> single{0};
  std::atomic<uint64_t> chunk[kMaxChunks] = {};
  std::atomic<uint64_t> taken[kMaxChunks] = {};  // when each chunk was taken (time stamp counter)
  std::atomic<uint64_t> fastest{0};              // the fastest written chunk's ticks
  std::atomic<uint64_t> single_at{0};            // when the run's first thread took it
  alignas(64) float copy[kMaxCopy] = {};
  RunRecord run[kMaxRunRecords];
  // The single-row node's copy quantised once for all its chunks.
  alignas(64) uint8_t quantised[kMaxQuantised] = {};
};

}  // namespace pass_slot

namespace {

using pass_slot::Desc;
using pass_slot::Kind;
using pass_slot::RunRecord;
using pass_slot::Slot;
using pass_slot::Where;

std::atomic<uint64_t> g_passes{0}, g_shared{0}, g_caller_chunks{0}, g_chunks{0}, g_quantised{0};
std::atomic<uint64_t> g_joined{0}, g_joined_on_caller_cpu{0}, g_join_wait_ns{0}, g_sleeps{0}, g_woken{0};
std::atomic<uint64_t> g_moved{0}, g_yielded{0};
std::atomic<uint64_t> g_runs{0}, g_private_runs{0}, g_runs_redone{0}, g_redone_written{0};
std::atomic<uint64_t> g_wait_run_ns{0}, g_wait_chunks_ns{0}, g_long_run{0}, g_long_chunks{0};
std::atomic<uint64_t> g_wait_run_cpu_ns{0}, g_wait_chunks_cpu_ns{0};
std::atomic<uint64_t> g_shared_ns{0}, g_run_ns{0}, g_private_run_ns{0};

// The calling thread's CPU time.
uint64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t steady_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

bool empty_op(ggml_op op) {
  switch (op) {
    case GGML_OP_NONE:
    case GGML_OP_RESHAPE:
    case GGML_OP_TRANSPOSE:
    case GGML_OP_VIEW:
    case GGML_OP_PERMUTE:
      return true;
    default:
      return false;
  }
}

// A buffer whose memory stays put from pass to pass (weights, caches), not
// one the scheduler hands out anew for each graph.
bool lasting(const ggml_tensor* t) {
  const ggml_tensor* base = t->view_src != nullptr ? t->view_src : t;
  return base->buffer != nullptr && ggml_backend_buffer_is_host(base->buffer) &&
         ggml_backend_buffer_get_usage(base->buffer) != GGML_BACKEND_BUFFER_USAGE_COMPUTE;
}

bool host(const ggml_tensor* t) {
  const ggml_tensor* base = t->view_src != nullptr ? t->view_src : t;
  return base->buffer != nullptr && ggml_backend_buffer_is_host(base->buffer);
}

// ggml's product hands a float weight (F32, F16, BF16) whose row count is a
// multiple of 4 to its tiled kernels and any other to its row-by-row dot
// products, and the two sum in different orders: a chunk's row count must
// be a multiple of 4 exactly when the whole weight's is. Its other types
// take the same kernel at any row count.
bool tiled_by_row_count(ggml_type t) { return t == GGML_TYPE_F32 || t == GGML_TYPE_F16 || t == GGML_TYPE_BF16; }

// The chunks' rows: `chunk_rows` each, the last the rest, except that the
// last starts `last_back` rows early.
void rows_of(const Desc& d, int c, int64_t& r0, int64_t& rows) {
  r0 = c * d.chunk_rows;
  int64_t r1 = r0 + d.chunk_rows;
  if (c == d.chunks - 2) r1 -= d.last_back;
  if (c == d.chunks - 1) {
    r0 -= d.last_back;
    r1 = d.n;
  }
  rows = r1 - r0;
}

// The product node `t` as chunks, when it is one: ggml's product or the
// engine's single-row node (core_matvec) of a plain host weight that lasts,
// a few contiguous F32 activation rows, and enough weight rows.
bool product_of(ggml_tensor* t, int threads, Desc& d) {
  core_matvec::Rows matvec;
  const bool engine_node = core_matvec::rows_of(t, matvec);
  if (t->op != GGML_OP_MUL_MAT && !engine_node) return false;
  const ggml_tensor* w = t->src[0];
  const ggml_tensor* x = t->src[1];
  if (w->ne[2] != 1 || w->ne[3] != 1 || !ggml_is_contiguous(w) || !core_gemm::plain_host_weight(w) || !lasting(w)) {
    return false;
  }
  if (x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || x->ne[2] != 1 || x->ne[3] != 1 || !host(x)) return false;
  if (t->type != GGML_TYPE_F32 || !ggml_is_contiguous(t) || !host(t)) return false;
  const int64_t cols = x->ne[1];
  if (cols > kMaxRows || x->ne[0] * cols > kMaxCopy) return false;
  if (engine_node && core_matvec::quantised_bytes(x->ne[0]) > kMaxQuantised) return false;
  const size_t row_bytes = w->nb[1];
  const int64_t n = w->ne[1];
  const size_t share =
      row_bytes * static_cast<size_t>(n) / (static_cast<size_t>(std::max(1, threads)) * kChunksPerThread);
  // Longer chunks than the least size leave the node's other limits as
  // they were: at most half the rows the chunk cap allows, at most an
  // eighth of the weight.
  const size_t most = std::max(kChunkBytes, std::min(kMaxChunkBytes, row_bytes * (kMaxChunkRows / 2)));
  const size_t bytes = std::clamp(share, kChunkBytes, most);
  int64_t rows = std::max<int64_t>(8, static_cast<int64_t>(bytes / row_bytes));
  rows = std::max(rows, (n + kMaxChunks - 1) / kMaxChunks);
  int64_t back = 0;
  if (!engine_node && tiled_by_row_count(w->type)) {
    // Rounded up, so that the chunks stay as few as the cap above allows.
    if (n % 4 == 0) {
      rows += (4 - rows % 4) % 4;  // every chunk, the last too, a multiple of 4
    } else {
      // Every chunk one more than a multiple of 4; a last one that would
      // be a multiple starts two rows early (the one before it then has
      // one less than a multiple, itself two more).
      rows += (5 - rows % 4) % 4;
      const int64_t whole = (n + rows - 1) / rows;
      if ((n - (whole - 1) * rows) % 4 == 0) back = 2;
    }
  }
  if (rows + 2 > kMaxChunkRows || n < 2 * rows || (n + rows - 1) / rows > kMaxChunks) return false;
  d.kind = engine_node ? Kind::kMatvec : Kind::kProduct;
  d.type = w->type;
  d.w = static_cast<const char*>(w->data);
  d.row_bytes = row_bytes;
  d.k = w->ne[0];
  d.n = n;
  d.cols = cols;
  d.chunk_rows = rows;
  d.last_back = back;
  d.chunks = static_cast<int>((n + rows - 1) / rows);
  d.dst = static_cast<float*>(t->data);
  return true;
}

bool attention_of(ggml_tensor* t, Desc& d) {
  core_attention::StepTasks s;
  if (!core_attention::step_tasks_of(t, s)) return false;
  if (!lasting(t->src[1]) || !lasting(t->src[2]) || !host(t)) return false;
  if (s.tasks() < 2 || s.tasks() > kMaxChunks || s.out_floats() > kMaxOut || s.queries * s.heads * s.d > kMaxCopy) {
    return false;
  }
  d.kind = Kind::kAttend;
  d.att = s;
  d.chunks = static_cast<int>(s.tasks());
  d.dst = static_cast<float*>(t->data);
  return true;
}

// ggml's fused attention node `t` as chunks of one plane each, when it is
// the single-query form of core_attention::flash_attn: F32 queries
// [d, T, heads, planes] (at least two planes), keys and values of one head
// a plane from memory that lasts, no sinks, and no mask or one F16 mask
// that every plane shares (a decoder's self-attention over its cache).
// ggml computes each row of the whole node over all keys, and so does a
// chunk's node of one plane on one thread (a lone query's keys then make a
// single share): the bits of the whole node.
bool flash_of(ggml_tensor* t, Desc& d) {
  if (t->op != GGML_OP_FLASH_ATTN_EXT || t->src[4] != nullptr) return false;
  const ggml_tensor* mask = t->src[3];
  const ggml_tensor* q = t->src[0];
  const ggml_tensor* k = t->src[1];
  const ggml_tensor* v = t->src[2];
  const int64_t planes = q->ne[3];
  if (q->type != GGML_TYPE_F32 || q->nb[0] != sizeof(float) || !host(q) || planes < 2 || planes > kMaxChunks) {
    return false;
  }
  for (const ggml_tensor* kv : {k, v}) {
    if (kv->ne[2] != 1 || kv->ne[3] != planes || kv->ne[1] != k->ne[1] || !lasting(kv) ||
        kv->nb[0] != ggml_type_size(kv->type) || ggml_is_quantized(kv->type)) {
      return false;
    }
  }
  const int64_t plane_out = t->ne[0] * t->ne[1] * t->ne[2];
  if (t->type != GGML_TYPE_F32 || !ggml_is_contiguous(t) || !host(t) || t->ne[3] != planes || plane_out > kMaxOut ||
      ggml_nelements(q) > kMaxCopy) {
    return false;
  }
  // The mask's rows go after the queries, on a float's boundary.
  const int64_t mask_floats = mask == nullptr ? 0 : (mask->ne[0] * mask->ne[1] + 1) / 2;
  if (mask != nullptr &&
      (mask->type != GGML_TYPE_F16 || mask->ne[2] != 1 || mask->ne[3] != 1 || mask->ne[0] != k->ne[1] ||
       mask->ne[1] < q->ne[1] || mask->nb[0] != sizeof(ggml_fp16_t) || !host(mask) || mask->data == nullptr ||
       ggml_nelements(q) + mask_floats > kMaxCopy)) {
    return false;
  }
  Desc::Flash& f = d.flash;
  f.mask_rows = mask == nullptr ? 0 : mask->ne[1];
  f.mask_at = ggml_nelements(q);
  for (int i = 0; i < 4; ++i) {
    f.q_ne[i] = q->ne[i];
    f.k_nb[i] = k->nb[i];
    f.v_nb[i] = v->nb[i];
  }
  f.k = static_cast<const char*>(k->data);
  f.v = static_cast<const char*>(v->data);
  f.k_type = k->type;
  f.v_type = v->type;
  f.k_ne0 = k->ne[0];
  f.v_ne0 = v->ne[0];
  f.keys = k->ne[1];
  f.plane_out = plane_out;
  std::memcpy(f.params, t->op_params, sizeof f.params);
  d.kind = Kind::kFlash;
  d.chunks = static_cast<int>(planes);
  d.dst = static_cast<float*>(t->data);
  return true;
}

// A node whose work goes in chunks: a product, the step attention or
// ggml's fused attention over planes.
// `threads`: the pass's.
bool shared_of(ggml_tensor* t, int threads, Desc& d) {
  return product_of(t, threads, d) || attention_of(t, d) || flash_of(t, d);
}

// An op a run may compute again from copies of what it reads: it computes
// values alone, from values (no rows looked up by index, no callback of
// the engine's but those of op_values_only and the step attention's sum of
// its blocks), and writes only its own tensor.
bool value_op(const ggml_tensor* t) {
  switch (t->op) {
    case GGML_OP_MAP_CUSTOM1:
    case GGML_OP_MAP_CUSTOM3:
      return op_values_only(t);
    case GGML_OP_CUSTOM:
      return core_attention::step_sum_of(t);
    case GGML_OP_DUP:
    case GGML_OP_ADD:
    case GGML_OP_ADD1:
    case GGML_OP_SUB:
    case GGML_OP_MUL:
    case GGML_OP_DIV:
    case GGML_OP_SQR:
    case GGML_OP_SQRT:
    case GGML_OP_LOG:
    case GGML_OP_SIN:
    case GGML_OP_COS:
    case GGML_OP_SUM:
    case GGML_OP_SUM_ROWS:
    case GGML_OP_MEAN:
    case GGML_OP_REPEAT:
    case GGML_OP_CONCAT:
    case GGML_OP_NORM:
    case GGML_OP_RMS_NORM:
    case GGML_OP_GROUP_NORM:
    case GGML_OP_L2_NORM:
    case GGML_OP_MUL_MAT:
    case GGML_OP_SCALE:
    case GGML_OP_CPY:
    case GGML_OP_CONT:
    case GGML_OP_DIAG_MASK_INF:
    case GGML_OP_SOFT_MAX:
    case GGML_OP_ROPE:
    case GGML_OP_CLAMP:
    case GGML_OP_LEAKY_RELU:
    case GGML_OP_PAD:
    case GGML_OP_FLASH_ATTN_EXT:
    case GGML_OP_UNARY:
    case GGML_OP_GLU:
      return true;
    default:
      return false;
  }
}

// Moves the calling thread off CPU `cpu` to another one of its mask, which
// it then has again whole (the kernel moves a thread at once when its mask
// leaves out the CPU it is on, and a later mask that holds both leaves it
// where it went). False where the mask holds no other CPU.
bool move_off(int cpu) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (cpu < 0 || cpu >= CPU_SETSIZE || sched_getaffinity(0, sizeof mask, &mask) != 0 || !CPU_ISSET(cpu, &mask) ||
      CPU_COUNT(&mask) < 2) {
    return false;
  }
  cpu_set_t others = mask;
  CPU_CLR(cpu, &others);
  if (sched_setaffinity(0, sizeof others, &others) != 0) return false;
  sched_setaffinity(0, sizeof mask, &mask);
  return true;
}

void futex_wait(std::atomic<uint32_t>& word, uint32_t seen) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}
void futex_wake_all(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

}  // namespace

struct Pool::State {
  explicit State(int n)
      : threads(std::max(1, n)),
        slots(new Slot[kSlots]),
        wakers(static_cast<size_t>(threads)),
        computing_on(new std::atomic<int>[static_cast<size_t>(threads) + 1]) {
    for (int i = 0; i <= threads; ++i) computing_on[i].store(-1, std::memory_order_relaxed);
  }

  struct Waker {
    std::atomic<uint32_t> word{0};
    std::atomic<bool> asleep{false};
  };

  // What each thread computes with: a ggml thread pool of one (so that
  // ggml runs the nodes on the calling thread), a graph for a run, a context
  // for a chunk's tensors, its work buffer and its output rows.
  struct Worker {
    Worker() {
      ggml_threadpool_params p = ggml_threadpool_params_default(1);
      pool = ggml_threadpool_new(&p);
      const size_t graph_mem = ggml_graph_overhead_custom(kMaxRun, false) + ggml_tensor_overhead();
      ggml_init_params gp = {graph_mem, nullptr, true};
      graph_ctx.reset(ggml_init(gp));
      run = ggml_new_graph_custom(graph_ctx.get(), kMaxRun, false);
      const size_t chunk_mem = ggml_graph_overhead_custom(4, false) + 5 * ggml_tensor_overhead();
      ggml_init_params cp = {chunk_mem, nullptr, true};
      chunk_ctx.reset(ggml_init(cp));
      out.resize(static_cast<size_t>(kMaxOut));
      records.reset(new RunRecord[kMaxRunRecords]);
      own.reset(new (std::align_val_t{64}) uint8_t[kRunBytes]);
    }
    ~Worker() { ggml_threadpool_free(pool); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ggml_threadpool* pool = nullptr;
    ggml_context_ptr graph_ctx;
    ggml_context_ptr chunk_ctx;
    ggml_cgraph* run = nullptr;
    // The work memory, at least `need` bytes; a move of it drops the
    // product made over the old one.
    uint8_t* work_for(size_t need) {
      if (work.size() < need) {
        work.resize(need);
        product_of = 0;
      }
      return work.data();
    }
    std::vector<uint8_t> work;
    std::vector<float> out;
    // The product this thread last computed chunks of (its node's number).
    uint64_t product_of = 0;
    ggml_tensor* w = nullptr;
    ggml_tensor* y = nullptr;
    ggml_tensor* fq = nullptr;  // a fused attention's plane: its queries, keys and values
    ggml_tensor* fk = nullptr;
    ggml_tensor* fv = nullptr;
    ggml_cgraph* product = nullptr;
    ggml_cplan plan = {};
    size_t start = 0;        // where this thread starts looking for chunks to compute again
    int place = 0;           // its entry of State::computing_on
    unsigned idle_turns = 0;
    uint64_t joined = 0;     // the number of node 0 of the last pass it took part in
    bool is_caller = false;  // the worker of a pass's caller
    // A run's records as this thread computes it, and its nodes' memory.
    std::unique_ptr<RunRecord[]> records;
    struct Aligned {
      void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t{64}); }
    };
    std::unique_ptr<uint8_t[], Aligned> own;
    uint64_t again = 0;  // the run it last computed again in another's place
    // What it found at its last turn with nothing to take (kWaitRun,
    // kWaitChunks, or kWaitNone between nodes), and the wait it is in:
    // since when (0: none), on which node, for which.
    int seen = 0;
    uint64_t wait_from = 0;
    uint64_t wait_cpu_from = 0;  // its CPU time then
    uint64_t wait_on = 0;
    int wait_kind = 0;
  };
  static constexpr int kWaitNone = 0, kWaitRun = 1, kWaitChunks = 2;

  int threads;
  std::unique_ptr<Slot[]> slots;
  std::vector<Waker> wakers;
  std::vector<std::thread> pool;
  std::atomic<uint64_t> at{0};
  // The pass being run: its graph, the number of its node 0 and one past
  // its last (written before `at` enters the pass).
  std::atomic<ggml_cgraph*> graph{nullptr};
  std::atomic<uint64_t> base{0}, end{0};
  std::atomic<int> failed{0};
  std::atomic<int> active{0};        // the pool threads the pass takes
  std::atomic<int> pass_threads{1};  // and all its threads, the caller's too
  std::atomic<int> solo{-1};         // else the one thread it takes (Pool::ready)
  std::atomic<size_t> work_size{0};  // the work memory its nodes need on one thread
  std::atomic<uint32_t> caller_word{0};  // the caller sleeps on it; moved on at join_at and at a pass's end
  std::atomic<uint64_t> join_at{UINT64_MAX};           // the node at whose set-up the caller joins the pass
  std::unique_ptr<Worker> caller;                      // what the caller computes with (made by Pool::ready)
  std::atomic<uint32_t> readies{0}, ready_threads{0};  // Pool::ready's rounds, and its threads' answers
  std::atomic<bool> stop{false};
  std::atomic<int> in_chunk{0};  // threads computing a chunk (Pool::settle)
  // Where and when the pass being run began on its caller, and the number
  // of its node 0 once one of the pool's threads has taken part in it.
  std::atomic<uint64_t> began_ns{0};
  std::atomic<int> began_cpu{-1};
  std::atomic<uint64_t> joined_base{0};
  // When the node being run was set up and what it is (kNodeShared,
  // kNodeRun, kNodePrivateRun; kNodeNone before a pass's first), for the
  // counts of where a pass's time goes; written by the thread that sets it up.
  static constexpr int kNodeNone = -1, kNodeShared = 0, kNodeRun = 1, kNodePrivateRun = 2;
  std::atomic<uint64_t> node_began{0};
  std::atomic<int> node_kind{kNodeNone};
  // The CPU each thread (the pool's by index, then the caller) began the
  // chunk or run it computes now on, -1 while it computes none.
  std::unique_ptr<std::atomic<int>[]> computing_on;
  bool met_every_node = false;  // Pool::ready's passes on each thread alone have run
  // The last time each run took the thread that wrote it, by its first node's index.
  std::unique_ptr<std::atomic<uint64_t>[]> run_cost = std::make_unique<std::atomic<uint64_t>[]>(kRunCosts);

  // While it lives, the thread counts as computing a chunk or run of a
  // pass that Pool::settle waits for.
  struct Inside {
    std::atomic<int>& n;
    explicit Inside(std::atomic<int>& count) : n(count) { n.fetch_add(1, std::memory_order_seq_cst); }
    ~Inside() { n.fetch_sub(1, std::memory_order_release); }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
  };

  // The thread's turn at node `num` found something to do (`did`) or not.
  // A wait runs from the first turn with nothing to the first that finds
  // something, a later node or the pass's end (end_wait).
  void note_turn(Worker& wk, uint64_t num, bool did) {
    if (did || (wk.wait_from != 0 && wk.wait_on != num)) end_wait(wk);
    if (!did && wk.wait_from == 0 && wk.seen != kWaitNone) {
      wk.wait_from = steady_ns();
      wk.wait_cpu_from = thread_cpu_ns();
      wk.wait_on = num;
      wk.wait_kind = wk.seen;
    }
  }
  void end_wait(Worker& wk) {
    if (wk.wait_from == 0) return;
    const uint64_t ns = steady_ns() - wk.wait_from;
    const uint64_t ran = thread_cpu_ns() - wk.wait_cpu_from;
    wk.wait_from = 0;
    const bool run = wk.wait_kind == kWaitRun;
    (run ? g_wait_run_ns : g_wait_chunks_ns).fetch_add(ns, std::memory_order_relaxed);
    (run ? g_wait_run_cpu_ns : g_wait_chunks_cpu_ns).fetch_add(ran, std::memory_order_relaxed);
    if (ns >= kLongWaitNs) (run ? g_long_run : g_long_chunks).fetch_add(1, std::memory_order_relaxed);
  }

  // While it lives, the thread of `wk` is computing, on the CPU it is on now.
  struct Computing {
    std::atomic<int>& on;
    Computing(State& s, const Worker& wk) : on(s.computing_on[wk.place]) {
      on.store(sched_getcpu(), std::memory_order_relaxed);
    }
    ~Computing() { on.store(-1, std::memory_order_relaxed); }
    Computing(const Computing&) = delete;
    Computing& operator=(const Computing&) = delete;
  };

  // One turn of a thread of a pass that found nothing to take. Most turns
  // spin, ready for the next node. Beside a busy machine the scheduler at
  // times runs two threads of a pass on one CPU, and then the one that
  // waits spins away the time slices the one that computes needs: a pass
  // of two threads, where the other has the only work there is, then runs
  // at half the speed of one thread. So every few microseconds the thread
  // looks whether one that computes began on its CPU, and moves to
  // another CPU of its mask, or gives the CPU up where it has no other.
  void idle(Worker& wk) {
    _mm_pause();
    if (++wk.idle_turns % kLookEvery != 0) return;
    const int here = sched_getcpu();
    if (here < 0) return;
    bool shared = false;
    for (int i = 0; i <= threads && !shared; ++i) {
      shared = i != wk.place && computing_on[i].load(std::memory_order_relaxed) == here;
    }
    if (!shared) return;
    if (move_off(here)) {
      g_moved.fetch_add(1, std::memory_order_relaxed);
    } else {
      g_yielded.fetch_add(1, std::memory_order_relaxed);
      sched_yield();
    }
  }

  bool compute_with(Worker& wk, ggml_cgraph* g) {
    ggml_cplan plan = ggml_graph_plan(g, 1, wk.pool);
    plan.work_data = wk.work_for(plan.work_size);
    return ggml_graph_compute(g, &plan) == GGML_STATUS_SUCCESS;
  }

  // The records of the run of nodes `num` to `end` - 1 in slot `sl`, and in
  // its copy what they read of the pass's other nodes as it is now; their
  // count, or 0 where its first node may not be computed from them: a node
  // that is no value_op, writes memory that lasts (a cache) other than by a
  // copy of whole rows or writes another node's memory, reads memory
  // outside the host's, or more than the records, the copy or a thread's
  // own memory hold. A later node that may not ends the records, and
  // `planned` is its number. Nodes before their consumers, a node's
  // sources before it.
  int plan_run(Slot& sl, uint64_t num, uint64_t end, uint64_t& planned) {
    ggml_cgraph* g = graph.load(std::memory_order_relaxed);
    const uint64_t b = base.load(std::memory_order_relaxed);
    const ggml_tensor* of[kMaxRunRecords];
    int count = 0;
    const ggml_tensor* copied[kMaxRunRecords];
    size_t copied_at[kMaxRunRecords];
    int copies = 0;
    size_t copy_bytes = 0, own_bytes = 0;
    const auto aligned = [](size_t n) { return (n + 63) & ~size_t{63}; };
    const auto find = [&](const ggml_tensor* t) {
      for (int i = 0; i < count; ++i) {
        if (of[i] == t) return i;
      }
      return -1;
    };
    const auto add = [&](const ggml_tensor* t) -> RunRecord* {
      if (count == kMaxRunRecords) return nullptr;
      of[count] = t;
      RunRecord& r = sl.run[count++];
      std::memcpy(&r.t, t, sizeof *t);
      std::fill(std::begin(r.src), std::end(r.src), int16_t{-1});
      r.where = Where::kLasting;
      r.node = false;
      r.offset = 0;
      r.out = nullptr;
      r.bytes = 0;
      return &r;
    };
    // A record of what a node reads; -1 where the run may not read it.
    const auto source = [&](const ggml_tensor* t) -> int {
      const int known = find(t);
      if (known >= 0) return known;
      if (t->data == nullptr || !host(t)) return -1;
      const ggml_tensor* from = t->view_src != nullptr ? t->view_src : t;
      const size_t into = static_cast<size_t>(static_cast<const char*>(t->data) - static_cast<const char*>(from->data));
      Where where = Where::kLasting;
      size_t offset = 0;
      if (!lasting(t)) {
        const int made = find(from);
        if (made >= 0 && sl.run[made].node) {
          where = Where::kOwn;
          offset = sl.run[made].offset + into;
        } else {
          int c = 0;
          while (c < copies && copied[c] != from) ++c;
          if (c == copies) {
            const size_t bytes = ggml_nbytes(from);
            if (from->data == nullptr || copy_bytes + bytes > sizeof sl.copy) return -1;
            std::memcpy(reinterpret_cast<char*>(sl.copy) + copy_bytes, from->data, bytes);
            copied[copies] = from;
            copied_at[copies++] = copy_bytes;
            copy_bytes += aligned(bytes);
          }
          where = Where::kCopied;
          offset = copied_at[c] + into;
        }
      }
      RunRecord* r = add(t);
      if (r == nullptr) return -1;
      r->where = where;
      r->offset = offset;
      return count - 1;
    };
    int nodes = 0;
    // The records made for node j's sources stay unused where it fails.
    const auto stop = [&](uint64_t j) {
      planned = j;
      return nodes > 0 ? count : 0;
    };
    for (uint64_t j = num; j < end; ++j) {
      ggml_tensor* u = ggml_graph_node(g, static_cast<int>(j - b));
      if (empty_op(u->op)) continue;
      // A cache written whole by a copy takes its rows out as a node of its
      // own memory does; a cache written otherwise stays on the graph.
      const bool cache_rows = lasting(u) && u->op == GGML_OP_CPY && ggml_is_contiguous(u);
      if (!value_op(u) || !host(u) || (lasting(u) && !cache_rows) || u->data == nullptr) return stop(j);
      // A node may name itself as a source (ggml_cast's destination): its
      // record, made below.
      int16_t src[GGML_MAX_SRC];
      bool itself[GGML_MAX_SRC] = {};
      for (int k = 0; k < GGML_MAX_SRC; ++k) {
        src[k] = -1;
        if (u->src[k] == nullptr) continue;
        if (u->src[k] == u) {
          itself[k] = true;
          continue;
        }
        const int r = source(u->src[k]);
        if (r < 0) return stop(j);
        src[k] = static_cast<int16_t>(r);
      }
      for (int k = 0; k < GGML_MAX_SRC; ++k) {
        if (itself[k]) src[k] = static_cast<int16_t>(count);
      }
      size_t offset = 0, bytes = 0;
      if (u->view_src != nullptr && !cache_rows) {
        // In place over a node of the run: its rows go out with that node's.
        const int made = find(u->view_src);
        if (made < 0 || !sl.run[made].node || sl.run[made].out == nullptr) return stop(j);
        offset = sl.run[made].offset +
                 static_cast<size_t>(static_cast<const char*>(u->data) - static_cast<const char*>(u->view_src->data));
      } else {
        bytes = ggml_nbytes(u);
        if (own_bytes + bytes > kRunBytes) return stop(j);
        offset = own_bytes;
        own_bytes += aligned(bytes);
      }
      RunRecord* r = add(u);
      if (r == nullptr) return stop(j);
      ++nodes;
      std::copy(std::begin(src), std::end(src), std::begin(r->src));
      r->where = Where::kOwn;
      r->node = true;
      r->offset = offset;
      if (bytes > 0) {
        r->out = u->data;
        r->bytes = bytes;
      }
    }
    planned = end;
    return count;
  }

  // Run `num` (from slot `sl` as `d` describes it) computed from its records
  // into this thread's own memory, and written out if the run is still
  // unwritten; `again`: in the place of the thread that has it.
  void run_private(Worker& wk, Slot& sl, uint64_t num, const Desc& d, bool again) {
    const Inside inside(in_chunk);
    // Counted before this check, as a chunk is.
    if (at.load(std::memory_order_seq_cst) != num) return;
    const int n = d.records;
    RunRecord* recs = wk.records.get();
    std::memcpy(static_cast<void*>(recs), static_cast<const void*>(sl.run), static_cast<size_t>(n) * sizeof(RunRecord));
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sl.seq.load(std::memory_order_relaxed) != num) return;
    ggml_graph_clear(wk.run);
    for (int i = 0; i < n; ++i) {
      RunRecord& r = recs[i];
      ggml_tensor& t = r.t;
      if (r.where == Where::kCopied) t.data = reinterpret_cast<char*>(sl.copy) + r.offset;
      if (r.where == Where::kOwn) t.data = wk.own.get() + r.offset;
      for (int k = 0; k < GGML_MAX_SRC; ++k) t.src[k] = r.src[k] >= 0 ? &recs[r.src[k]].t : nullptr;
      t.view_src = nullptr;
      if (r.node) ggml_graph_add_node(wk.run, &t);
    }
    const Computing computing(*this, wk);
    if (void (*hook)(uint64_t, bool) = g_run_hook.load(std::memory_order_acquire)) hook(num, again);
    const uint64_t began = __rdtsc();
    const bool ok = compute_with(wk, wk.run);
    uint64_t want = num << 2 | kFree;
    if (!sl.chunk[0].compare_exchange_strong(want, num << 2 | kWriting, std::memory_order_acq_rel)) return;
    if (!ok) failed.store(1, std::memory_order_relaxed);
    run_cost[(num - base.load(std::memory_order_relaxed)) % kRunCosts].store(__rdtsc() - began,
                                                                             std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) {
      if (recs[i].out != nullptr) std::memcpy(recs[i].out, wk.own.get() + recs[i].offset, recs[i].bytes);
    }
    g_private_runs.fetch_add(1, std::memory_order_relaxed);
    if (again) g_redone_written.fetch_add(1, std::memory_order_relaxed);
    sl.chunk[0].store(num << 2 | kDone, std::memory_order_release);
    advance(d.run_end - 1);
  }

  // Sets up node number `num` (index num - base of the pass's graph) in its
  // slot; only the thread that moves `at` to it calls this.
  void set_up(uint64_t num, ggml_tensor* t) {
    Slot& sl = slots[num % kSlots];
    Desc d;
    if (shared_of(t, pass_threads.load(std::memory_order_relaxed), d)) {
      g_shared.fetch_add(1, std::memory_order_relaxed);
      g_chunks.fetch_add(static_cast<uint64_t>(d.chunks), std::memory_order_relaxed);
    } else {
      // The nodes up to the next one that goes in chunks make one run, which
      // ends after a node that writes memory that lasts (a cache), so that
      // what reads the cache after it may be computed again (plan_run).
      ggml_cgraph* g = graph.load(std::memory_order_relaxed);
      const uint64_t b = base.load(std::memory_order_relaxed);
      const uint64_t e = end.load(std::memory_order_relaxed);
      uint64_t j = num + 1;
      for (int count = 1; !lasting(t) && j < e && count < kMaxRun; ++j) {
        ggml_tensor* u = ggml_graph_node(g, static_cast<int>(j - b));
        if (empty_op(u->op)) continue;
        Desc probe;
        if (shared_of(u, 1, probe)) break;
        ++count;
        if (lasting(u)) {
          ++j;
          break;
        }
      }
      d.run_end = j;
    }
    sl.seq.store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    if (d.kind == Kind::kSingle) {
      g_runs.fetch_add(1, std::memory_order_relaxed);
      // A run whose first nodes may be computed again ends before the first
      // that may not, which starts the next.
      uint64_t planned = d.run_end;
      d.records = plan_run(sl, num, d.run_end, planned);
      if (d.records > 0) d.run_end = planned;
    }
    if (d.kind == Kind::kProduct || d.kind == Kind::kMatvec) {
      std::memcpy(sl.copy, t->src[1]->data, static_cast<size_t>(d.k * d.cols) * sizeof(float));
      // Once here rather than in each of its chunks: a Qwen3-ASR step
      // beside busy processes took a twelfth more CPU time quantising its
      // row again for every chunk.
      if (d.kind == Kind::kMatvec) {
        core_matvec::quantise_row(sl.copy, d.k, sl.quantised);
        g_quantised.fetch_add(1, std::memory_order_relaxed);
      }
    } else if (d.kind == Kind::kFlash) {
      // The queries packed [d][T][heads][plane].
      const ggml_tensor* q = t->src[0];
      float* out = sl.copy;
      for (int64_t i3 = 0; i3 < q->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < q->ne[2]; ++i2) {
          for (int64_t i1 = 0; i1 < q->ne[1]; ++i1) {
            std::memcpy(out, static_cast<const char*>(q->data) + i1 * q->nb[1] + i2 * q->nb[2] + i3 * q->nb[3],
                        static_cast<size_t>(q->ne[0]) * sizeof(float));
            out += q->ne[0];
          }
        }
      }
      if (const ggml_tensor* mask = t->src[3]) {
        // Row by row: the mask's rows may lie apart.
        auto* m = reinterpret_cast<ggml_fp16_t*>(sl.copy + d.flash.mask_at);
        for (int64_t r = 0; r < mask->ne[1]; ++r) {
          std::memcpy(m + r * mask->ne[0], static_cast<const char*>(mask->data) + r * mask->nb[1],
                      static_cast<size_t>(mask->ne[0]) * sizeof(ggml_fp16_t));
        }
      }
    } else if (d.kind == Kind::kAttend) {
      // The queries packed [query][head][d], the copy's strides in their place.
      core_attention::StepTasks& s = d.att;
      float* q = sl.copy;
      for (int64_t tq = 0; tq < s.queries; ++tq) {
        for (int64_t h = 0; h < s.heads; ++h) {
          std::memcpy(q + (tq * s.heads + h) * s.d, s.q + tq * s.q_row + h * s.q_head,
                      static_cast<size_t>(s.d) * sizeof(float));
        }
      }
      s.q = q;
      s.q_row = s.heads * s.d;
      s.q_head = s.d;
    }
    const uint64_t now = __rdtsc();
    for (int c = 0; c < d.chunks; ++c) {
      sl.chunk[c].store(num << 2 | kFree, std::memory_order_relaxed);
      sl.taken[c].store(now, std::memory_order_relaxed);
    }
    sl.fastest.store(UINT64_MAX, std::memory_order_relaxed);
    sl.next.store(0, std::memory_order_relaxed);
    sl.done.store(0, std::memory_order_relaxed);
    sl.single.store(num << 1, std::memory_order_relaxed);
    sl.single_at.store(now, std::memory_order_relaxed);
    if (d.records > 0) sl.chunk[0].store(num << 2 | kFree, std::memory_order_relaxed);
    uint64_t words[kDescWords] = {};
    std::memcpy(words, &d, sizeof d);
    for (int i = 0; i < kDescWords; ++i) sl.word[i].store(words[i], std::memory_order_relaxed);
    node_kind.store(d.kind != Kind::kSingle ? kNodeShared : d.records > 0 ? kNodePrivateRun : kNodeRun,
                    std::memory_order_relaxed);
    sl.seq.store(num, std::memory_order_release);
  }

  // Node `num` is done: set up the next one that computes anything and
  // move `at` there (to the pass's end after its last node).
  void advance(uint64_t num) {
    ggml_cgraph* g = graph.load(std::memory_order_relaxed);
    const uint64_t b = base.load(std::memory_order_relaxed);
    const uint64_t e = end.load(std::memory_order_relaxed);
    uint64_t next = num + 1;
    const uint64_t now = steady_ns();
    const int kind = node_kind.exchange(kNodeNone, std::memory_order_relaxed);
    const uint64_t took = now - node_began.load(std::memory_order_relaxed);
    if (kind != kNodeNone) (kind == kNodeShared ? g_shared_ns : g_run_ns).fetch_add(took, std::memory_order_relaxed);
    if (kind == kNodePrivateRun) g_private_run_ns.fetch_add(took, std::memory_order_relaxed);
    node_began.store(now, std::memory_order_relaxed);
    while (next < e && empty_op(ggml_graph_node(g, static_cast<int>(next - b))->op)) ++next;
    if (next < e) set_up(next, ggml_graph_node(g, static_cast<int>(next - b)));
    at.store(next, std::memory_order_release);
    if (next >= e || next == join_at.load(std::memory_order_relaxed)) {
      caller_word.fetch_add(1, std::memory_order_release);
      futex_wake_all(caller_word);
    }
  }

  // Chunk c of node `num` into the thread's rows; written out if the chunk
  // is still free.
  void run_chunk(Worker& wk, Slot& sl, uint64_t num, const Desc& d, int c) {
    const Inside inside(in_chunk);
    // Counted before this check, so that a settle after the pass either
    // waits for this chunk or is seen here and the chunk not begun (the
    // count's update is a full barrier on x86).
    if (at.load(std::memory_order_seq_cst) != num) return;
    const Computing computing(*this, wk);
    if (void (*hook)() = g_chunk_hook.load(std::memory_order_acquire)) hook();
    const uint64_t began = __rdtsc();
    float* out = wk.out.data();
    int64_t r0 = 0, rows = 0;
    if (d.kind == Kind::kProduct) {
      rows_of(d, c, r0, rows);
      if (wk.product_of != num) {
        // The node's product once for this thread: a chunk sets its rows.
        ggml_reset(wk.chunk_ctx.get());
        wk.w = ggml_new_tensor_2d(wk.chunk_ctx.get(), d.type, d.k, d.chunk_rows + d.last_back);
        ggml_tensor* x = ggml_new_tensor_2d(wk.chunk_ctx.get(), GGML_TYPE_F32, d.k, d.cols);
        x->data = sl.copy;
        wk.y = ggml_mul_mat(wk.chunk_ctx.get(), wk.w, x);
        wk.product = ggml_new_graph_custom(wk.chunk_ctx.get(), 4, false);
        ggml_build_forward_expand(wk.product, wk.y);
        wk.plan = ggml_graph_plan(wk.product, 1, wk.pool);
        wk.plan.work_data = wk.work_for(wk.plan.work_size);
        wk.product_of = num;
      }
      ggml_tensor* w = wk.w;
      ggml_tensor* y = wk.y;
      w->ne[1] = rows;
      w->nb[2] = w->nb[3] = w->nb[1] * static_cast<size_t>(rows);
      w->data = const_cast<char*>(d.w) + static_cast<size_t>(r0) * d.row_bytes;
      y->ne[0] = rows;
      y->nb[1] = sizeof(float) * static_cast<size_t>(rows);
      y->nb[2] = y->nb[3] = y->nb[1] * static_cast<size_t>(d.cols);
      y->data = out;
      ggml_graph_compute(wk.product, &wk.plan);
    } else if (d.kind == Kind::kFlash) {
      const Desc::Flash& f = d.flash;
      if (wk.product_of != num) {
        // The node over one plane once for this thread: a chunk sets its plane.
        ggml_context* ctx = wk.chunk_ctx.get();
        ggml_reset(ctx);
        wk.fq = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, f.q_ne[0], f.q_ne[1], f.q_ne[2], 1);
        wk.fk = ggml_new_tensor_4d(ctx, f.k_type, f.k_ne0, f.keys, 1, 1);
        wk.fv = ggml_new_tensor_4d(ctx, f.v_type, f.v_ne0, f.keys, 1, 1);
        for (int i = 1; i < 4; ++i) {
          wk.fk->nb[i] = f.k_nb[i];
          wk.fv->nb[i] = f.v_nb[i];
        }
        wk.y = core_attention::flash_attn_with_params(ctx, wk.fq, wk.fk, wk.fv, f.params);
        if (f.mask_rows > 0) {
          // The node's mask in the slot's copy, in the place ggml's node
          // takes it (its shape checked by flash_of).
          ggml_tensor* m = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, f.keys, f.mask_rows);
          m->data = sl.copy + f.mask_at;
          wk.y->src[3] = m;
        }
        wk.product = ggml_new_graph_custom(ctx, 4, false);
        ggml_build_forward_expand(wk.product, wk.y);
        wk.plan = ggml_graph_plan(wk.product, 1, wk.pool);
        wk.plan.work_data = wk.work_for(wk.plan.work_size);
        wk.product_of = num;
      }
      wk.fq->data = sl.copy + static_cast<size_t>(c) * static_cast<size_t>(f.q_ne[0] * f.q_ne[1] * f.q_ne[2]);
      wk.fk->data = const_cast<char*>(f.k) + static_cast<size_t>(c) * f.k_nb[3];
      wk.fv->data = const_cast<char*>(f.v) + static_cast<size_t>(c) * f.v_nb[3];
      wk.y->data = out;
      ggml_graph_compute(wk.product, &wk.plan);
    } else if (d.kind == Kind::kMatvec) {
      rows_of(d, c, r0, rows);
      core_matvec::Rows m;
      m.w = reinterpret_cast<const uint8_t*>(d.w);
      m.row_bytes = d.row_bytes;
      m.k = d.k;
      m.n = d.n;
      core_matvec::rows(m, sl.quantised, r0, r0 + rows, out);
    } else {
      core_attention::step_task(d.att, c, out);
    }
    uint64_t want = num << 2 | kFree;
    if (!sl.chunk[c].compare_exchange_strong(want, num << 2 | kWriting, std::memory_order_acq_rel)) return;
    if (wk.is_caller) g_caller_chunks.fetch_add(1, std::memory_order_relaxed);
    const uint64_t took = __rdtsc() - began;
    for (uint64_t f = sl.fastest.load(std::memory_order_relaxed);
         took < f && !sl.fastest.compare_exchange_weak(f, took, std::memory_order_relaxed);) {
    }
    if (d.kind == Kind::kFlash) {
      const int64_t n = d.flash.plane_out;
      std::memcpy(d.dst + c * n, out, static_cast<size_t>(n) * sizeof(float));
    } else if (d.kind != Kind::kAttend) {
      for (int64_t j = 0; j < d.cols; ++j) {
        std::memcpy(d.dst + j * d.n + r0, out + j * rows, static_cast<size_t>(rows) * sizeof(float));
      }
    } else {
      std::memcpy(d.dst + d.att.out_at(c), out, static_cast<size_t>(d.att.out_floats()) * sizeof(float));
    }
    sl.chunk[c].store(num << 2 | kDone, std::memory_order_release);
    if (sl.done.fetch_add(1, std::memory_order_acq_rel) + 1 == d.chunks) advance(num);
  }

  // Does what node `num` has left for this thread; false when it found
  // nothing (the node not yet or no longer in its slot, or all taken).
  bool step(Worker& wk, uint64_t num) {
    // No node has number 0: a slot's `seq` is 0 while it is written.
    Slot& sl = slots[num % kSlots];
    wk.seen = kWaitNone;
    if (num == 0 || sl.seq.load(std::memory_order_acquire) != num) return false;
    uint64_t words[kDescWords];
    for (int i = 0; i < kDescWords; ++i) words[i] = sl.word[i].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sl.seq.load(std::memory_order_relaxed) != num) return false;
    Desc d;
    std::memcpy(&d, words, sizeof d);
    if (d.kind == Kind::kSingle) {
      uint64_t want = num << 1;
      if (!sl.single.compare_exchange_strong(want, num << 1 | 1, std::memory_order_acq_rel)) {
        // Another thread has the run: computed again in its place once it
        // has had it for four times as long as it took last time.
        wk.seen = kWaitRun;
        if (d.records == 0 || wk.again == num) return false;
        const uint64_t cost =
            run_cost[(num - base.load(std::memory_order_relaxed)) % kRunCosts].load(std::memory_order_relaxed);
        const uint64_t overdue = cost == 0 ? kOverdueUnknown : std::max(kOverdueFloor, 4 * cost);
        if (__rdtsc() - sl.single_at.load(std::memory_order_relaxed) < overdue) return false;
        wk.again = num;
        g_runs_redone.fetch_add(1, std::memory_order_relaxed);
        run_private(wk, sl, num, d, true);
        return true;
      }
      if (d.records > 0) {
        sl.single_at.store(__rdtsc(), std::memory_order_relaxed);
        run_private(wk, sl, num, d, false);
        return true;
      }
      ggml_cgraph* g = graph.load(std::memory_order_relaxed);
      const uint64_t b = base.load(std::memory_order_relaxed);
      ggml_graph_clear(wk.run);
      for (uint64_t j = num; j < d.run_end; ++j) {
        ggml_tensor* u = ggml_graph_node(g, static_cast<int>(j - b));
        if (!empty_op(u->op)) ggml_graph_add_node(wk.run, u);
      }
      {
        const Computing computing(*this, wk);
        if (!compute_with(wk, wk.run)) failed.store(1, std::memory_order_relaxed);
      }
      advance(d.run_end - 1);
      return true;
    }
    bool did = false;
    // Looked at before it is taken, so that threads with nothing left to
    // take do not contend for the counter's line.
    while (sl.next.load(std::memory_order_relaxed) < d.chunks) {
      const int c = sl.next.fetch_add(1, std::memory_order_relaxed);
      if (c >= d.chunks) break;
      sl.taken[c].store(__rdtsc(), std::memory_order_relaxed);
      run_chunk(wk, sl, num, d, c);
      did = true;
      if (at.load(std::memory_order_relaxed) != num) return true;
    }
    // None left to take: compute again what is still out and overdue, each
    // thread from a place of its own.
    const uint64_t fastest = sl.fastest.load(std::memory_order_relaxed);
    const uint64_t overdue = fastest == UINT64_MAX ? kOverdueUnknown : std::max(kOverdueFloor, 4 * fastest);
    const size_t n = static_cast<size_t>(d.chunks);
    for (size_t i = 0; i < n && at.load(std::memory_order_relaxed) == num; ++i) {
      const int c = static_cast<int>((wk.start + i) % n);
      if ((sl.chunk[c].load(std::memory_order_acquire) & 3) == kFree &&
          __rdtsc() - sl.taken[c].load(std::memory_order_relaxed) >= overdue) {
        run_chunk(wk, sl, num, d, c);
        did = true;
      }
    }
    wk.seen = kWaitChunks;
    return did;
  }

  // Pool thread `index`: takes part in the passes that ask for more than
  // `index` threads, keeps looking for the next one for a while after each,
  // and then sleeps on its own word until a pass wakes it.
  void pool_thread(int index) {
    Worker wk;
    wk.start = static_cast<size_t>(index) * 7919;
    wk.place = index;
    Waker& me = wakers[static_cast<size_t>(index)];
    auto idle_since = std::chrono::steady_clock::now();
    auto linger = kLinger;  // after the last pass it took part in
    bool in_pass = false;
    unsigned spins = 0;
    uint32_t readied = 0;
    while (!stop.load(std::memory_order_acquire)) {
      const uint32_t seen = me.word.load(std::memory_order_acquire);
      const uint32_t ready = readies.load(std::memory_order_acquire);
      if (ready != readied) {
        wk.work_for(work_size.load(std::memory_order_relaxed));
        readied = ready;
        ready_threads.fetch_add(1, std::memory_order_release);
        futex_wake_all(ready_threads);
      }
      const uint64_t num = at.load(std::memory_order_acquire);
      const int only = solo.load(std::memory_order_relaxed);
      const bool takes_part = only >= 0 ? index == only : index < active.load(std::memory_order_relaxed);
      if (takes_part && num < end.load(std::memory_order_acquire)) {
        // The work memory the pass's nodes need, sized before any is taken.
        wk.work_for(work_size.load(std::memory_order_relaxed));
        in_pass = true;
        if (only < 0) {
          note_join(wk);
          linger = pass_threads.load(std::memory_order_relaxed) <= kCallerFirst ? kLingerBesideCaller : kLinger;
        }
        const bool did = step(wk, num);
        note_turn(wk, num, did);
        if (did) {
          spins = 0;
          idle_since = std::chrono::steady_clock::now();
        } else {
          idle(wk);
        }
        continue;
      }
      end_wait(wk);
      if (in_pass) {
        // It looks for the next pass from the end of this one, however
        // long ago it last found something to do in it.
        in_pass = false;
        idle_since = std::chrono::steady_clock::now();
      }
      _mm_pause();
      if (++spins % 256 != 0) continue;
      // Between passes the caller computes on the CPU it began the last
      // one on: a thread there sleeps at once rather than take its slices.
      const bool on_callers_cpu = sched_getcpu() == began_cpu.load(std::memory_order_relaxed);
      if (!on_callers_cpu && std::chrono::steady_clock::now() - idle_since < linger) continue;
      me.asleep.store(true, std::memory_order_seq_cst);
      g_sleeps.fetch_add(1, std::memory_order_relaxed);
      futex_wait(me.word, seen);
      me.asleep.store(false, std::memory_order_relaxed);
      idle_since = std::chrono::steady_clock::now();
    }
  }

  // The first pool thread to take part in the pass being run tells how long
  // after its start it came and whether it came on the CPU the caller began
  // the pass on (where a thread woken on a busy machine may be put first).
  void note_join(Worker& wk) {
    const uint64_t b = base.load(std::memory_order_acquire);
    if (wk.joined == b) return;
    wk.joined = b;
    if (joined_base.exchange(b, std::memory_order_acq_rel) == b) return;
    g_joined.fetch_add(1, std::memory_order_relaxed);
    g_join_wait_ns.fetch_add(steady_ns() - began_ns.load(std::memory_order_relaxed), std::memory_order_relaxed);
    if (sched_getcpu() == began_cpu.load(std::memory_order_relaxed)) {
      g_joined_on_caller_cpu.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // A pass of `graph` on the first `count` pool threads, or on thread
  // `only` alone.
  bool pass(ggml_cgraph* g, int count, int only) {
    const int n = ggml_graph_n_nodes(g);
    const uint64_t b = at.load(std::memory_order_relaxed) + 2;
    began_ns.store(steady_ns(), std::memory_order_relaxed);
    began_cpu.store(sched_getcpu(), std::memory_order_relaxed);
    // On two threads or one the caller is one of them from the first node
    // on, in place of a pool thread that would have to be woken: beside a
    // busy machine a woken thread waits for a core, and a pass of two
    // threads loses half its threads while it does.
    const bool caller_first = only < 0 && caller != nullptr && count <= kCallerFirst;
    const int woken = caller_first ? count - 1 : count;
    failed.store(0, std::memory_order_relaxed);
    graph.store(g, std::memory_order_relaxed);
    base.store(b, std::memory_order_relaxed);
    end.store(b + static_cast<uint64_t>(n), std::memory_order_relaxed);
    active.store(woken, std::memory_order_relaxed);
    pass_threads.store(only >= 0 ? 1 : count, std::memory_order_relaxed);
    solo.store(only, std::memory_order_relaxed);
    work_size.store(std::max(work_size.load(std::memory_order_relaxed), ggml_graph_plan(g, 1, nullptr).work_size),
                    std::memory_order_relaxed);
    if (caller_first) {
      join_at.store(b, std::memory_order_relaxed);
    } else if (only < 0 && caller != nullptr) {
      // The caller joins at the last node that goes in chunks.
      for (int i = n - 1; i >= 0; --i) {
        Desc probe;
        if (shared_of(ggml_graph_node(g, i), 1, probe)) {
          join_at.store(b + static_cast<uint64_t>(i), std::memory_order_relaxed);
          break;
        }
      }
    }
    // The pass enters at node -1's place, as if a node before its first
    // were done.
    node_kind.store(State::kNodeNone, std::memory_order_relaxed);
    advance(b - 1);
    if (only >= 0) {
      wake(only);
    } else {
      for (int i = 0; i < woken; ++i) wake(i, true);
    }
    // The caller sleeps until the pass sets up its last node that goes in
    // chunks, and then computes chunks of it and whatever follows beside
    // the pool's threads: the scheduler's delay in giving it a core again
    // passes while that node is computed, and it is on a core when the
    // pass ends. Woken only by the pass's end instead, it took its core
    // 1.5 to 2 ms after the last node beside twice as many busy processes
    // as cores (a fifth of a Whisper base step there).
    const uint64_t until = b + static_cast<uint64_t>(n);
    for (;;) {
      const uint32_t seen = caller_word.load(std::memory_order_acquire);
      const uint64_t now = at.load(std::memory_order_acquire);
      if (now >= until) break;
      if (now >= join_at.load(std::memory_order_relaxed)) {
        caller->work_for(work_size.load(std::memory_order_relaxed));
        for (uint64_t at_now; (at_now = at.load(std::memory_order_acquire)) < until;) {
          const bool did = step(*caller, at_now);
          note_turn(*caller, at_now, did);
          if (!did) idle(*caller);
        }
        end_wait(*caller);
        break;
      }
      futex_wait(caller_word, seen);
    }
    join_at.store(UINT64_MAX, std::memory_order_relaxed);
    solo.store(-1, std::memory_order_relaxed);
    return failed.load(std::memory_order_relaxed) == 0;
  }

  // Wakes pool thread i if it sleeps (its word moves on either way, so a
  // thread about to sleep finds it changed); `for_pass`: to take part in a
  // pass of Pool::compute.
  void wake(int i, bool for_pass = false) {
    Waker& w = wakers[static_cast<size_t>(i)];
    w.word.fetch_add(1, std::memory_order_seq_cst);
    if (w.asleep.load(std::memory_order_seq_cst)) {
      if (for_pass) g_woken.fetch_add(1, std::memory_order_relaxed);
      futex_wake_all(w.word);
    }
  }
};

Pool::Pool(int threads) : s_(std::make_unique<State>(threads)) {
  for (int i = 0; i < s_->threads; ++i) s_->pool.emplace_back([this, i] { s_->pool_thread(i); });
}

Pool::~Pool() {
  s_->stop.store(true, std::memory_order_release);
  for (int i = 0; i < s_->threads; ++i) s_->wake(i);
  for (std::thread& t : s_->pool) t.join();
}

int Pool::threads() const { return s_->threads; }

int Pool::sleeping() const {
  int n = 0;
  for (const State::Waker& w : s_->wakers) n += w.asleep.load(std::memory_order_acquire) ? 1 : 0;
  return n;
}

void Pool::ready(ggml_cgraph* graph) {
  State& s = *s_;
  size_t need = ggml_graph_plan(graph, 1, nullptr).work_size;
  need = std::max(need, s.work_size.load(std::memory_order_relaxed));
  s.work_size.store(need, std::memory_order_relaxed);
  const uint32_t answers = s.ready_threads.load(std::memory_order_acquire) + static_cast<uint32_t>(s.threads);
  s.readies.fetch_add(1, std::memory_order_release);
  for (int i = 0; i < s.threads; ++i) s.wake(i);
  for (;;) {
    const uint32_t got = s.ready_threads.load(std::memory_order_acquire);
    if (static_cast<int32_t>(got - answers) >= 0) break;
    futex_wait(s.ready_threads, got);
  }
  // What the caller computes with when it joins a pass.
  if (s.caller == nullptr) {
    s.caller = std::make_unique<State::Worker>();
    s.caller->is_caller = true;
    s.caller->place = s.threads;
  }
  s.caller->work_for(need);
  // A pass on each thread alone, the caller's too, so that each has met
  // every node once and the kernels have made its rows; once for the pool.
  if (s.met_every_node) return;
  for (int i = 0; i < s.threads; ++i) {
    // A pass may reuse an input's memory for a later node: each one starts
    // from zeros again.
    core_warm::zero_inputs(graph);
    g_passes.fetch_add(1, std::memory_order_relaxed);
    s.pass(graph, 1, i);
  }
  core_warm::zero_inputs(graph);
  s.compute_with(*s.caller, graph);
  s.met_every_node = true;
}

bool Pool::compute(ggml_cgraph* graph, int threads) {
  g_passes.fetch_add(1, std::memory_order_relaxed);
  return s_->pass(graph, std::clamp(threads, 1, s_->threads), -1);
}

void detail::set_chunk_hook(void (*hook)()) { g_chunk_hook.store(hook, std::memory_order_release); }
void detail::set_run_hook(void (*hook)(uint64_t run, bool again)) { g_run_hook.store(hook, std::memory_order_release); }

void Pool::settle() {
  // A held-back thread runs again within a slice of the scheduler's.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (int i = 0; s_->in_chunk.load(std::memory_order_seq_cst) != 0; ++i) {
    if (i < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
}

bool takes(ggml_backend_sched* sched) {
  static const bool on = orvikasr_env::flag("ORVIKASR_BUSY_PASS", orvikasr_env::Rule::kOnUnlessFirstCharZero);
  if (!on || sched == nullptr || ggml_backend_sched_get_n_splits(sched) != 1 ||
      ggml_backend_sched_get_n_copies(sched) != 1) {
    return false;
  }
  for (int i = 0; i < ggml_backend_sched_get_n_backends(sched); ++i) {
    if (!ggml_backend_is_cpu(ggml_backend_sched_get_backend(sched, i))) return false;
  }
  return true;
}

std::unique_ptr<Pool> pool_for(ggml_backend* main, int n_threads) {
  if (main == nullptr || n_threads < 2 || !ggml_backend_is_cpu(main)) return nullptr;
  return std::make_unique<Pool>(n_threads);
}

bool takes_capped(ggml_backend_sched* sched, int requested, int given) {
  return given < requested && !core_imatrix::recording() && takes(sched);
}

bool compute_pass(Pool* pool, ggml_backend_sched* sched, ggml_cgraph* graph, int requested, int floor) {
  const int given = core_threads::for_compute(requested, floor);
  if (pool != nullptr && floor == core_threads::kDecodeFloor && takes_capped(sched, requested, given)) {
    return pool->compute(graph, std::min(requested, pool->threads()));
  }
  for (int i = 0; i < ggml_backend_sched_get_n_backends(sched); ++i) {
    ggml_backend_t b = ggml_backend_sched_get_backend(sched, i);
    if (ggml_backend_is_cpu(b)) ggml_backend_cpu_set_n_threads(b, given);
  }
  return ggml_backend_sched_graph_compute(sched, graph) == GGML_STATUS_SUCCESS;
}

Counts counts() {
  Counts c;
  c.passes = g_passes.load(std::memory_order_relaxed);
  c.shared_nodes = g_shared.load(std::memory_order_relaxed);
  c.caller_chunks = g_caller_chunks.load(std::memory_order_relaxed);
  c.chunks = g_chunks.load(std::memory_order_relaxed);
  c.quantised_rows = g_quantised.load(std::memory_order_relaxed);
  c.joined = g_joined.load(std::memory_order_relaxed);
  c.joined_on_caller_cpu = g_joined_on_caller_cpu.load(std::memory_order_relaxed);
  c.join_wait_ns = g_join_wait_ns.load(std::memory_order_relaxed);
  c.sleeps = g_sleeps.load(std::memory_order_relaxed);
  c.woken = g_woken.load(std::memory_order_relaxed);
  c.moved = g_moved.load(std::memory_order_relaxed);
  c.yielded = g_yielded.load(std::memory_order_relaxed);
  c.runs = g_runs.load(std::memory_order_relaxed);
  c.private_runs = g_private_runs.load(std::memory_order_relaxed);
  c.runs_redone = g_runs_redone.load(std::memory_order_relaxed);
  c.redone_written = g_redone_written.load(std::memory_order_relaxed);
  c.wait_on_run_ns = g_wait_run_ns.load(std::memory_order_relaxed);
  c.wait_on_chunks_ns = g_wait_chunks_ns.load(std::memory_order_relaxed);
  c.long_waits_on_run = g_long_run.load(std::memory_order_relaxed);
  c.wait_on_run_cpu_ns = g_wait_run_cpu_ns.load(std::memory_order_relaxed);
  c.wait_on_chunks_cpu_ns = g_wait_chunks_cpu_ns.load(std::memory_order_relaxed);
  c.long_waits_on_chunks = g_long_chunks.load(std::memory_order_relaxed);
  c.shared_ns = g_shared_ns.load(std::memory_order_relaxed);
  c.run_ns = g_run_ns.load(std::memory_order_relaxed);
  c.private_run_ns = g_private_run_ns.load(std::memory_order_relaxed);
  return c;
}

}  // namespace orvikasr::core_busy
