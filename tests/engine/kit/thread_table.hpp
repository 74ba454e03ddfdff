// The thread-count table's harness: a block (a graph built from the engine's
// shared pieces, or a host routine) is run at 1, 2, 4 and 8 threads and node
// by node (what a profile or dump switch makes the scheduler do), and every
// run must give the bits of the single-threaded one.
//
// Each shared block's test is a table of `BlockCase`s: a name and a function
// that runs the case in a `RunMode` and returns its output. A new kernel (a
// new product type, an instruction-set form) joins by adding a row.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "testkit/testkit.hpp"

namespace thread_table {

// How one run computes: its compute threads (ggml's and OpenBLAS's, which a
// kernel that forgets to keep OpenBLAS on its own thread would inherit) and
// whether the scheduler evaluates the graph one node at a time.
struct RunMode {
  int threads = 1;
  bool node_by_node = false;
};

// 1, 2, 4 and 8 threads, then 1 and 8 threads node by node.
const std::vector<RunMode>& run_modes();
std::string describe(const RunMode& m);

// OpenBLAS's process-wide thread count, as a run mode sets it.
void set_blas_threads(int n);

struct BlockCase {
  std::string name;
  std::function<std::vector<float>(const RunMode&)> run;
};

// Environment switches a case runs under (name, value; a null value
// unsets), held for the life of the scope.
using Switches = std::vector<std::pair<const char*, const char*>>;
class SwitchScope {
 public:
  explicit SwitchScope(const Switches& s);
  ~SwitchScope();
  SwitchScope(const SwitchScope&) = delete;
  SwitchScope& operator=(const SwitchScope&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A family's run in `mode`, for the life of the scope: node by node turns
// on the engine's activation recorder and dump (they hook every scheduler a
// family makes and stop it at each product) and the family's own profile,
// timing or dump switches in `profile`. What the run prints on standard
// error is captured and dropped.
class FamilyRun {
 public:
  explicit FamilyRun(const RunMode& mode, const Switches& profile = {});
  ~FamilyRun();
  FamilyRun(const FamilyRun&) = delete;
  FamilyRun& operator=(const FamilyRun&) = delete;

 private:
  std::optional<brelvo::testkit::TempDir> dir_;
  std::optional<SwitchScope> switches_;
  bool recorder_ = false;
};

// Every case in every mode gives the bits of the case at one thread (and
// something finite and not all zero, so that an empty graph does not pass).
void expect_same_bits_in_every_mode(const std::vector<BlockCase>& cases);

// A CPU backend at the mode's thread count and a graph context. Weights
// live in host buffers of their own from the start (the engine's product
// nodes take a weight only when it does, as loaded weights do); inputs are
// allocated with the graph and filled before it runs.
class BlockGraph {
 public:
  explicit BlockGraph(const RunMode& mode, size_t max_nodes = 8192);
  ~BlockGraph();
  BlockGraph(const BlockGraph&) = delete;
  BlockGraph& operator=(const BlockGraph&) = delete;

  ggml_context* ctx() const { return ctx_; }
  ggml_backend_t backend() const { return backend_; }
  const RunMode& mode() const { return mode_; }

  // A weight of `type` ([ne0, ne1, ...]) holding `values` (converted to
  // the type), or n values drawn from `seed` in [-scale, scale).
  ggml_tensor* weight(ggml_type type, std::vector<int64_t> ne, const std::vector<float>& values);
  ggml_tensor* weight(ggml_type type, std::vector<int64_t> ne, uint64_t seed, double scale = 1.0);
  // The same in a buffer of its own of `buft`: one of the CPU's extra
  // types (its repacking type rearranges the weight as it is set) must
  // take the weight, or this throws.
  ggml_tensor* weight_in(ggml_backend_buffer_type_t buft, ggml_type type, std::vector<int64_t> ne,
                         const std::vector<float>& values);
  ggml_tensor* weight_in(ggml_backend_buffer_type_t buft, ggml_type type, std::vector<int64_t> ne, uint64_t seed,
                         double scale = 1.0);
  // An input of `type` filled at compute time.
  ggml_tensor* input(ggml_type type, std::vector<int64_t> ne, const std::vector<float>& values);
  ggml_tensor* input(std::vector<int64_t> ne, uint64_t seed, double scale = 1.0);
  // An I32 input.
  ggml_tensor* indices(std::vector<int64_t> ne, const std::vector<int32_t>& values);

  // Adds a node that must run (a cache write) besides the output's graph.
  void also(ggml_tensor* t) { extra_.push_back(t); }
  // Builds the graph of `out`, allocates, fills the inputs, computes and
  // returns `out` as floats.
  std::vector<float> compute(ggml_tensor* out);

 private:
  RunMode mode_;
  ggml_backend_t backend_ = nullptr;
  ggml_context* ctx_ = nullptr;
  ggml_context* weights_ctx_ = nullptr;
  ggml_cgraph* gf_ = nullptr;
  ggml_backend_sched_t sched_ = nullptr;
  std::vector<ggml_backend_buffer_t> buffers_;
  std::vector<std::pair<ggml_tensor*, std::vector<float>>> inputs_;
  std::vector<std::pair<ggml_tensor*, std::vector<int32_t>>> index_inputs_;
  std::vector<ggml_tensor*> extra_;
  size_t max_nodes_;
};

// A family's whole run through the engine's session: the model file at
// `path` opened under `backend` ("" lets the session choose) with the
// mode's threads inside a FamilyRun, `pcm` transcribed, and every number of
// the result (each segment's times and text bytes, each word's times,
// probability and text bytes) as floats; empty when it does not open or
// gives no result.
std::vector<float> session_values(const std::string& path, const char* backend, const RunMode& mode,
                                  const std::vector<float>& pcm, const Switches& profile = {});

// The family's whole run through the session (session_values) gives the same
// bits in every mode: the one case of a family's thread-count test.
void expect_session_same_bits(const std::string& path, const char* backend, const std::vector<float>& pcm,
                              const char* name = "session");

// The CPU backend's extra buffer type named `name` ("CPU_REPACK", the type
// the repacking loads place weights in), or null.
ggml_backend_buffer_type_t cpu_extra_buffer_type(const char* name);

// A case whose graph `build` makes in a BlockGraph of the mode.
BlockCase graph_case(std::string name, std::function<ggml_tensor*(BlockGraph&)> build);

// `n` values in [-scale, scale) from `seed` (the kernels suite's generator).
std::vector<float> values(uint64_t seed, size_t n, double scale = 1.0);

}  // namespace thread_table
