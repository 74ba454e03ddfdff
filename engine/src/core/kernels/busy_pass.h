// A graph's pass for a machine whose cores other work keeps busy.
//
// ggml's compute threads meet at a barrier after every node, so a pass
// waits, node after node, for whichever of them the scheduler put aside. A
// decoding step of hundreds of short nodes beside a machine full of other
// work therefore runs fastest on one thread (core_threads' floor), which
// gets half a core or less. A Pool runs the same nodes on threads of its
// own, none of which waits for a thread that is not running:
//  - whichever thread finishes a node sets up the next one, and any thread
//    takes it, so the pass moves on while any one of them runs;
//  - the weight products over a few activation rows (a decoder's
//    projections and its vocabulary), the step attention and ggml's fused
//    attention of a step over planes of key/value heads (a decoder's
//    self-attention over its cache under its mask too) go in chunks that
//    the threads take one at a time; once none is left to take, a thread
//    computes again any chunk that has been out for much longer than the
//    node's fastest took (its thread held back), and the first of the two
//    to finish writes it;
//  - a chunk reads the weights (or the caches) and a copy of the node's
//    activation rows that the pool keeps, computes into the thread's own
//    rows and writes them out only after winning the chunk. A thread that
//    resumes after its node is done reads memory the pool still owns and
//    drops what it computed, so it never writes into a later node;
//  - the nodes between two such nodes run on one thread as a run. Where a
//    run's nodes only compute values into memory of their own (no rows
//    looked up by index, no cache written but whole rows by a copy, no
//    node of the engine's own), the thread that sets it up copies what it
//    reads from the pass's other nodes into the slot, and a run's thread
//    computes it into memory of its own and writes it out (the cache's
//    rows too) only after winning the run: a run whose thread has had it
//    for much longer than it took last time (its thread held back) is
//    computed again by a thread with nothing to take, the first of the two
//    to finish writes it, and the other drops its rows;
//  - a thread with nothing to take spins, ready for the next node, unless
//    one that computes began on its own CPU (where the scheduler put two
//    threads of the pass): it then moves to another CPU of its mask, or
//    gives the CPU up where the mask holds no other, rather than spin away
//    the slices the other needs;
//  - the caller sleeps until the last node that goes in chunks is set up,
//    and then computes beside the pool's threads to the pass's end: the
//    scheduler gives it a core again while that node is computed, and the
//    step goes on from the pass at once. A pass of two threads or one takes
//    the caller as one of them from its first node instead, and wakes one
//    pool thread fewer.
// Every run is ggml's own compute on one thread, and each chunk ggml's own
// product on a view of the weight's rows (of a count that takes the same
// kernel as the whole weight) or the step attention's task: a pass gives
// the bits of ggml's compute on any number of threads.
//
// The weights and caches a pass reads must outlive the Pool: its
// destructor joins its threads, and a thread may still be reading them
// until then. A cache made again between passes waits for `settle` first.
#pragma once

#include <cstdint>
#include <memory>

struct ggml_cgraph;
struct ggml_backend;
struct ggml_backend_sched;

namespace orvikasr::core_busy {

class Pool {
 public:
  // `threads` threads of the pool's own, started here; they sleep between
  // passes (after looking for the next one for 2 ms, 20 ms after a pass of
  // two threads or one, or at once on the CPU the caller computes on
  // between them).
  explicit Pool(int threads);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  int threads() const;
  // The pool's threads asleep now, waiting for a pass to wake them.
  int sleeping() const;

  // For a warm-up: returns once every thread of the pool has started,
  // holds the work memory the nodes of `graph` (allocated) need and, at
  // the pool's first call, has computed a pass of it alone over zeroed
  // inputs, so that its kernels have made their rows (the caller's
  // too: before this call a pass's caller sleeps to its end). Called at
  // the open over the largest graph, no later pass allocates. The passes
  // write what the graph writes, as a compute of it does; its inputs are
  // then undefined.
  void ready(ggml_cgraph* graph);

  // Computes graph's nodes in order on `threads` of the pool's threads (at
  // most threads()) while the caller sleeps: the graph allocated, its
  // tensors in host memory, its ops those of ggml's CPU backend or CPU
  // nodes of the engine. Returns false when a node fails. One pass at a
  // time.
  bool compute(ggml_cgraph* graph, int threads);

  // Returns once no thread of the pool is computing a chunk of a past
  // pass (one the scheduler held back until after its pass ended): what
  // the owner frees or makes again after this (a cache) is read by no
  // thread. Null-safe through settle(pool) below.
  void settle();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// A pool of `n_threads` for the decoding passes of a model whose main
// backend is `main`: null for a device backend or a single thread, where no
// pass would take it. Its owner keeps it after the weights and caches its
// passes read, so that it goes first.
std::unique_ptr<Pool> pool_for(ggml_backend* main, int n_threads);

// True when the scheduler computes its allocated graph as one split on its
// CPU backend, so that a Pool may compute the graph in its place.
// ORVIKASR_BUSY_PASS=0 (read once) makes it false.
bool takes(ggml_backend_sched* sched);

// True when a decoding pass asked for `requested` threads and given `given`
// by the machine's load (core_threads::for_compute) goes through a pool:
// fewer given than asked, `takes(sched)`, and no importance matrix
// recording (a pool calls no scheduler callback).
bool takes_capped(ggml_backend_sched* sched, int requested, int given);

// A pass of `graph`, allocated on `sched`, asked for `requested` threads
// with the thread floor `floor` (core_threads): a decoding pass that
// takes_capped through `pool` (which may be null) on as many of its
// threads, anything else on the scheduler with the threads the load leaves
// it. False when the compute fails.
bool compute_pass(Pool* pool, ggml_backend_sched* sched, ggml_cgraph* graph, int requested, int floor);

// pool->settle() where there is a pool.
inline void settle(Pool* pool) {
  if (pool != nullptr) pool->settle();
}

// What the pools of this process did so far, for tests and benchmarks.
struct Counts {
  uint64_t passes = 0;
  uint64_t shared_nodes = 0;   // nodes that went in chunks
  uint64_t caller_chunks = 0;  // chunks a pass's caller computed
  uint64_t chunks = 0;         // chunks the shared nodes went in
  uint64_t quantised_rows = 0;  // activation rows quantised for the single-row Q8_0 products' chunks
  // Of the passes a pool's threads took part in (Pool::ready's left out):
  // how many, in how many the first of them to come ran on the CPU its
  // caller began the pass on, and how long after the pass began it came
  // (summed). A pass whose caller finished it alone is in none of them.
  uint64_t joined = 0;
  uint64_t joined_on_caller_cpu = 0;
  uint64_t join_wait_ns = 0;
  uint64_t sleeps = 0;  // times a pool thread went to sleep after looking for the next pass
  uint64_t woken = 0;   // of them, the ones a pass had to wake (Pool::ready's and the destructor's left out)
  // Times a thread with nothing to take found one that computes on its CPU
  // and moved to another CPU of its mask, or gave the CPU up where the mask
  // held no other.
  uint64_t moved = 0;
  uint64_t yielded = 0;
  // Runs set up, of them the ones computed in a thread's own memory, the
  // times a thread computed one again because its first thread had it for
  // too long, and of those, the ones whose second computing was written.
  uint64_t runs = 0;
  uint64_t private_runs = 0;
  uint64_t runs_redone = 0;
  uint64_t redone_written = 0;
  // How long the threads of the passes found nothing to take (summed over
  // the threads, from the first turn with nothing to the next node or the
  // pass's end): while another thread computed a run, and while the last
  // chunks of a node that goes in chunks were out; and how many such waits
  // took a millisecond or more; and of those waits, the CPU time the
  // waiting threads had (the rest they were put aside).
  uint64_t wait_on_run_ns = 0;
  uint64_t wait_on_chunks_ns = 0;
  uint64_t wait_on_run_cpu_ns = 0;
  uint64_t wait_on_chunks_cpu_ns = 0;
  uint64_t long_waits_on_run = 0;
  uint64_t long_waits_on_chunks = 0;
  // The time the passes' nodes were being run (from the set-up of a node
  // to the end of its last chunk or of its run, summed over the passes):
  // nodes that went in chunks, and runs, those computed in a thread's own
  // memory among them.
  uint64_t shared_ns = 0;
  uint64_t run_ns = 0;
  uint64_t private_run_ns = 0;
};
Counts counts();

namespace detail {
// Test hook: called by a pool thread as it begins a chunk, once it has
// checked that the chunk's node is still being run (null: none). A hook
// that blocks stands for a thread the scheduler holds back there.
void set_chunk_hook(void (*hook)());
// Test hook: called by a thread as it begins run number `run` (its first
// node's; they grow from pass to pass) in its own memory, with `again` true
// where it computes a run another thread has (null: none).
void set_run_hook(void (*hook)(uint64_t run, bool again));
}  // namespace detail

}  // namespace orvikasr::core_busy
