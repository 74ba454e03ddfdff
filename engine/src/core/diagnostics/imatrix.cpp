/*
 * Watches tensors as a ggml scheduler computes them, sums squared activations per weight and input
 * column, and can write one chosen tensor to a file. Installing reads the environment, sets the
 * callback and registers a flush at exit. The callback is first asked whether it wants a tensor
 * and is called again once the values exist, when it copies them back. The sums gather in one
 * process-wide State under its mutex until the flush adds those of an existing file and replaces
 * that file.
 */
#include "core/diagnostics/imatrix.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/kernels/gemm.h"
#include "core/kernels/matvec.h"
#include "core/runtime/env.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"
#include "gguf.h"

namespace orvikasr {

namespace core_imatrix {
namespace {

// The flags are atomic because the callback tests them without a lock. Code that needs both
// mutexes takes mu before env_mu.
struct State {
  std::atomic<bool> env_read{false};
  std::atomic<bool> imatrix_on{false};
  std::atomic<bool> dump_on{false};
  std::atomic<bool> dump_done{false};
  std::atomic<bool> flushed{false};
  std::atomic<bool> flush_registered{false};
  std::string out_path;
  std::string dump_path;
  std::string dump_name;
  std::map<std::string, std::vector<double>> sums;
  std::map<std::string, uint64_t> counts;
  std::mutex mu;      // the maps, the dump and the flush
  std::mutex env_mu;  // the one-time environment reading
};

State& state() {
  static State s;
  return s;
}

// Pauses alive on this thread (the scheduler calls the callback on the
// thread that computes the graph).
thread_local int t_paused = 0;

void read_env_once(State& s) {
  if (s.env_read.load()) return;
  std::lock_guard<std::mutex> lock(s.env_mu);
  // Another thread may have finished the reading while this one waited for the lock.
  if (s.env_read.load()) return;
  if (const char* p = orvikasr_env::value("ORVIKASR_IMATRIX_OUT"); p != nullptr && p[0] != '\0') {
    s.out_path = p;
    s.imatrix_on = true;
  }
  if (const char* p = orvikasr_env::value("ORVIKASR_ACTDUMP_OUT"); p != nullptr && p[0] != '\0') {
    s.dump_path = p;
    const char* name = orvikasr_env::value("ORVIKASR_ACTDUMP_TENSOR");
    s.dump_name = name != nullptr && name[0] != '\0' ? name : "logits";
    s.dump_on = true;
  }
  // Stored last, so a thread that sees it set without the lock also sees the paths and switches.
  s.env_read = true;
}

bool dump_match(State& s, const ggml_tensor* t) {
  return s.dump_on.load() && !s.dump_done.load() && t->name[0] != '\0' && s.dump_name == t->name;
}

void dump_step(State& s, ggml_tensor* t) {
  // A matching tensor of another type or layout leaves dump_done unset, so a later evaluation can
  // still be dumped.
  if (!dump_match(s, t) || !ggml_is_contiguous(t) || t->type != GGML_TYPE_F32) return;
  std::lock_guard<std::mutex> lock(s.mu);
  // Two threads can both pass the match above before either holds the lock; the second stops here.
  if (s.dump_done.load()) return;
  const int64_t n = ggml_nelements(t);
  std::vector<float> values(static_cast<size_t>(n));
  ggml_backend_tensor_get(t, values.data(), 0, values.size() * sizeof(float));
  if (FILE* f = std::fopen(s.dump_path.c_str(), "wb")) {
    std::fwrite(&n, sizeof n, 1, f);
    std::fwrite(values.data(), sizeof(float), values.size(), f);
    std::fclose(f);
    std::fprintf(stderr, "actdump: wrote '%s' (%lld floats) to '%s'\n", t->name, static_cast<long long>(n),
                 s.dump_path.c_str());
  }
  // Set even when the file could not be opened, so the dump is attempted once and not at every
  // evaluation.
  s.dump_done = true;
}

// Adds the activation's squares to the weight's column sums. Rows (1, 2) and (3, 4) add 10 and 20
// and raise the count by 2. Values are read back and converted before the lock is taken, so
// threads wait for each other only during the addition.
void record_product(State& s, const ggml_tensor* weight, const ggml_tensor* act) {
  if (act == nullptr || !ggml_is_contiguous(act)) return;
  const int64_t cols = act->ne[0];
  const int64_t n = ggml_nelements(act);
  if (cols < 1 || n < cols) return;
  std::vector<float> x(static_cast<size_t>(n));
  if (act->type == GGML_TYPE_F32) {
    ggml_backend_tensor_get(act, x.data(), 0, x.size() * sizeof(float));
  } else if (act->type == GGML_TYPE_F16) {
    std::vector<ggml_fp16_t> h(static_cast<size_t>(n));
    ggml_backend_tensor_get(act, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    ggml_fp16_to_fp32_row(h.data(), x.data(), n);
  } else {
    return;
  }
  // All higher dimensions fold into rows: an activation of shape [512, 10, 2] has 20.
  const int64_t rows = n / cols;
  std::lock_guard<std::mutex> lock(s.mu);
  std::vector<double>& sum = s.sums[weight->name];
  if (sum.empty()) sum.assign(static_cast<size_t>(cols), 0.0);
  // The first product seen fixes a weight's width. One of another width adds neither sums nor
  // rows, which keeps the two in step.
  if (static_cast<int64_t>(sum.size()) != cols) return;
  for (int64_t r = 0; r < rows; ++r) {
    const float* row = x.data() + r * cols;
    for (int64_t c = 0; c < cols; ++c) sum[static_cast<size_t>(c)] += static_cast<double>(row[c]) * row[c];
  }
  s.counts[weight->name] += static_cast<uint64_t>(rows);
}

// Adds the file's sums and counts to the maps; the caller holds mu. A name found only in the file
// gets a new entry and so is carried over into the rewritten file.
void merge_existing(State& s) {
  // An absent file is the usual first run: do not let the parser complain.
  if (access(s.out_path.c_str(), R_OK) != 0) return;
  ggml_context* ctx_raw = nullptr;
  gguf_init_params params{};
  // The parser then loads the tensor data into the context it creates, which the reads through
  // t->data below rely on.
  params.no_alloc = false;
  params.ctx = &ctx_raw;
  const gguf_context_ptr owner(gguf_init_from_file(s.out_path.c_str(), params));
  const ggml_context_ptr ctx_owner(ctx_raw);
  gguf_context* g = owner.get();
  ggml_context* ctx = ctx_owner.get();
  if (g == nullptr) return;
  const int64_t n_tensors = gguf_get_n_tensors(g);
  for (int64_t i = 0; i < n_tensors; ++i) {
    const char* name = gguf_get_tensor_name(g, i);
    const ggml_tensor* t = ggml_get_tensor(ctx, name);
    // Only vectors of sums are ours; anything else in the file is skipped.
    if (t == nullptr || t->type != GGML_TYPE_F32 || ggml_nelements(t) != t->ne[0]) continue;
    const int64_t n = t->ne[0];
    std::vector<double>& sum = s.sums[name];
    if (sum.empty()) sum.assign(static_cast<size_t>(n), 0.0);
    // On a width mismatch the sums in memory stand, and the file's count is passed over with its
    // sums.
    if (static_cast<int64_t>(sum.size()) != n) continue;
    const auto* v = static_cast<const float*>(t->data);
    for (int64_t c = 0; c < n; ++c) sum[static_cast<size_t>(c)] += v[c];
    const std::string key = std::string("count.") + name;
    const int64_t kid = gguf_find_key(g, key.c_str());
    if (kid >= 0 && gguf_get_kv_type(g, kid) == GGUF_TYPE_UINT64) s.counts[name] += gguf_get_val_u64(g, kid);
  }
}

// The caller must hold mu, which is not recursive.
void flush_locked(State& s) {
  // With nothing recorded yet, `flushed` stays false and a later flush can still write.
  if (s.flushed.load() || !s.imatrix_on.load() || s.sums.empty()) return;
  // Set before the work, so a flush that fails is not tried again at exit.
  s.flushed = true;
  merge_existing(s);

  size_t values = 0;
  for (const auto& [name, sum] : s.sums) values += sum.size();
  ggml_init_params ip{};
  // Room for the float data and a tensor header per weight, plus 1 MiB of headroom.
  ip.mem_size = 1024 * 1024 + values * sizeof(float) + s.sums.size() * ggml_tensor_overhead();
  ip.no_alloc = false;
  const ggml_context_ptr ctx_owner(ggml_init(ip));
  ggml_context* ctx = ctx_owner.get();
  if (ctx == nullptr) {
    std::fprintf(stderr, "imatrix: ggml_init failed\n");
    return;
  }
  const gguf_context_ptr owner(gguf_init_empty());
  gguf_context* g = owner.get();
  gguf_set_val_str(g, "general.architecture", "orvikasr-imatrix");
  gguf_set_val_u32(g, "imatrix.version", 1);
  for (const auto& [name, sum] : s.sums) {
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, static_cast<int64_t>(sum.size()));
    ggml_set_name(t, name.c_str());
    auto* dst = static_cast<float*>(t->data);
    for (size_t c = 0; c < sum.size(); ++c) dst[c] = static_cast<float>(sum[c]);
    // The values stay in ctx's memory, so ctx has to live until the file is written.
    gguf_add_tensor(g, t);
    auto it = s.counts.find(name);
    gguf_set_val_u64(g, (std::string("count.") + name).c_str(), it != s.counts.end() ? it->second : 0);
  }
  // Written beside the target and renamed, so a crash never leaves a torn file.
  const std::string tmp = s.out_path + ".tmp";
  const bool ok = gguf_write_to_file(g, tmp.c_str(), false) && std::rename(tmp.c_str(), s.out_path.c_str()) == 0;
  if (ok) {
    std::fprintf(stderr, "imatrix: wrote %zu tensors to '%s'\n", s.sums.size(), s.out_path.c_str());
  } else {
    std::remove(tmp.c_str());
    std::fprintf(stderr, "imatrix: failed to write '%s'\n", s.out_path.c_str());
  }
}

void flush_at_exit() { orvikasr_imatrix_flush(); }

}  // namespace

namespace detail {

namespace {
// When `ask` is true the result says whether the tensor's data is wanted; when false, whether
// computing goes on, so a false there would stop the graph.
bool eval_callback_impl(ggml_tensor* t, bool ask) {
  // Paused: declines every tensor when asked and lets the graph continue otherwise.
  if (t_paused > 0) return !ask;
  State& s = state();
  const bool match = dump_match(s, t);
  // ggml's products and the engine's product nodes (which stay in the graph
  // while recording, so that it computes what it computes without).
  const bool product = t->op == GGML_OP_MUL_MAT || core_gemm::is_product_node(t) || core_matvec::is_product_node(t);
  if (product && t->src[0] != nullptr) {
    // A weight may be used through a view or reshape; following view_src files the sums under the
    // name of the tensor that owns the data.
    const ggml_tensor* base = t->src[0];
    while (base->view_src != nullptr) base = base->view_src;
    // GGML_OP_NONE marks a tensor that no operation computes. Products of two computed tensors
    // therefore fall through to the dump check.
    if (base->op == GGML_OP_NONE && base->name[0] != '\0') {
      if (ask) return true;
      dump_step(s, t);
      if (!s.imatrix_on.load()) return true;
      record_product(s, base, t->src[1]);
      return true;
    }
  }
  if (!ask && match) dump_step(s, t);
  // `match` was taken before dump_step set dump_done, so it is still true for the tensor just
  // dumped and the graph continues.
  return match;
}
}  // namespace

// Exceptions are caught here because they must not unwind through ggml, which calls this.
bool eval_callback(ggml_tensor* t, bool ask, void*) {
  if (t == nullptr) return true;
  try {
    return eval_callback_impl(t, ask);
  } catch (...) {
    return true;  // out of memory while recording: skip this product, keep computing
  }
}

// flush_registered is kept, since an exit handler cannot be withdrawn and a second one would be
// redundant.
void reset_for_tests() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  std::lock_guard<std::mutex> elock(s.env_mu);
  s.env_read = false;
  s.imatrix_on = false;
  s.dump_on = false;
  s.dump_done = false;
  s.flushed = false;
  s.out_path.clear();
  s.dump_path.clear();
  s.dump_name.clear();
  s.sums.clear();
  s.counts.clear();
}

}  // namespace detail
}  // namespace core_imatrix

// A counter rather than a flag, so pauses can nest. It is thread-local: a Pause must end on the
// thread that began it.
core_imatrix::Pause::Pause() { ++core_imatrix::t_paused; }
core_imatrix::Pause::~Pause() { --core_imatrix::t_paused; }

bool core_imatrix::recording() {
  try {
    State& s = state();
    read_env_once(s);
    return s.imatrix_on.load() || s.dump_on.load();
  } catch (...) {
    return false;
  }
}

extern "C" void orvikasr_imatrix_install(struct ggml_backend_sched* sched) {
  using namespace core_imatrix;
  try {
    State& s = state();
    read_env_once(s);
    if (sched == nullptr || !(s.imatrix_on.load() || s.dump_on.load())) return;
    ggml_backend_sched_set_eval_callback(sched, detail::eval_callback, nullptr);
    bool expected = false;
    // Only the first install registers the handler. state() was constructed before this, so the
    // handler runs before the State is destroyed.
    if (s.flush_registered.compare_exchange_strong(expected, true)) std::atexit(flush_at_exit);
  } catch (...) {
    // A diagnostic must never take the engine down.
  }
}

// Shared by callers and the exit handler; an exception is swallowed because it must not leave a C
// function or an exit handler.
extern "C" void orvikasr_imatrix_flush(void) {
  using namespace core_imatrix;
  try {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    flush_locked(s);
  } catch (...) {
  }
}

}  // namespace orvikasr
