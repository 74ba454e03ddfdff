/*
 * Runs one computation at several thread counts and node by node, and demands results equal to the
 * last bit. A case is a name and a function from a run mode to floats: graph_case() builds it from
 * a small ggml graph, expect_session_same_bits() from a whole session, and
 * expect_same_bits_in_every_mode() compares the modes. BLAS threads, environment variables, the
 * stderr capture and the imatrix recorder belong to the process, so runs must follow one another
 * and not overlap.
 */
#include "engine/kit/thread_table.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "core/diagnostics/imatrix.h"
#include "ggml-cpu.h"
#include "orvikasr.h"

// Declared by hand, so the test binary has to link OpenBLAS and the signature must match the
// library's.
extern "C" void openblas_set_num_threads(int);

namespace thread_table {

const std::vector<RunMode>& run_modes() {
  // The first mode is the reference for the others, and the failure message calls it one thread's,
  // so {1, false} must stay in front.
  static const std::vector<RunMode> modes = {{1, false}, {2, false}, {4, false}, {8, false}, {1, true}, {8, true}};
  return modes;
}

std::string describe(const RunMode& m) {
  return std::to_string(m.threads) + (m.threads == 1 ? " thread" : " threads") +
         (m.node_by_node ? ", node by node" : "");
}

void set_blas_threads(int n) { openblas_set_num_threads(n); }

SwitchScope::SwitchScope(const Switches& s) {
  for (const auto& [name, value] : s) {
    const char* old = std::getenv(name);
    // The old value is copied because setenv may invalidate getenv's pointer. An empty optional
    // means the variable was unset, which differs from set to "".
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    // A null value in the list asks for the variable to be removed while the scope lasts.
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
}

SwitchScope::~SwitchScope() {
  // Backwards, so that a name listed twice ends at its first value: with X=a outside and switches
  // b then c, the saved values are a and b, restored as b and then a.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

std::vector<float> values(uint64_t seed, size_t n, double scale) {
  std::vector<float> out(n);
  uint64_t s = seed;
  for (size_t i = 0; i < n; ++i) {
    // A linear congruential step that relies on uint64_t wrapping around, so a seed gives the same
    // values on each platform.
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top 24 bits become a number from -scale to just under scale: 12582912 / 8388608 - 1 is
    // 0.5, times scale.
    out[i] = static_cast<float>((static_cast<double>(s >> 40) / 8388608.0 - 1.0) * scale);
  }
  return out;
}

void expect_same_bits_in_every_mode(const std::vector<BlockCase>& cases) {
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> first;
    for (const RunMode& m : run_modes()) {
      SCOPED_TRACE(describe(m));
      // BLAS keeps its own thread count, which the ggml setting does not touch, so it is set
      // before each run.
      set_blas_threads(m.threads);
      const std::vector<float> got = c.run(m);
      // An empty result is how session_values() reports a session that did not open.
      ASSERT_FALSE(got.empty());
      if (first.empty()) {
        // The reference must hold finite values that are not all zero; a broken computation could
        // otherwise agree with itself in each mode and pass.
        bool some = false;
        for (float x : got) {
          ASSERT_TRUE(std::isfinite(x));
          some = some || x != 0.0f;
        }
        ASSERT_TRUE(some) << "the case computes only zeros";
        first = got;
        continue;
      }
      ASSERT_EQ(got.size(), first.size());
      size_t differ = 0, at = 0;
      for (size_t i = 0; i < got.size(); ++i) {
        // Compares bytes because == would accept 0.0 for -0.0.
        if (std::memcmp(&got[i], &first[i], sizeof(float)) != 0) {
          if (differ++ == 0) at = i;
        }
      }
      // An EXPECT, so that the remaining modes still run and show which of them differ.
      EXPECT_EQ(differ, 0u) << differ << " of " << got.size() << " values differ from one thread's, the first at " << at
                            << ": " << got[at] << " against " << first[at];
    }
  }
  set_blas_threads(1);
}

FamilyRun::FamilyRun(const RunMode& mode, const Switches& profile) {
  // googletest allows one stderr capture at a time, so two FamilyRun objects cannot be alive
  // together.
  testing::internal::CaptureStderr();
  // The ordinary modes stop here: `profile` and the recording switches apply to node-by-node runs
  // alone.
  if (!mode.node_by_node) return;
  dir_.emplace();
  Switches all = profile;
  const std::string imatrix = (*dir_ / "imatrix.gguf").string();
  const std::string dump = (*dir_ / "dump.f32").string();
  // These pointers are valid until the constructor returns, which is enough because setenv copies
  // the text.
  all.emplace_back("ORVIKASR_IMATRIX_OUT", imatrix.c_str());
  all.emplace_back("ORVIKASR_ACTDUMP_OUT", dump.c_str());
  switches_.emplace(all);
  orvikasr::core_imatrix::detail::reset_for_tests();
  recorder_ = true;
}

FamilyRun::~FamilyRun() {
  if (recorder_) {
    // Undone by hand because members are destroyed only after this body, and the reset has to come
    // after the environment is back.
    switches_.reset();
    orvikasr::core_imatrix::detail::reset_for_tests();
  }
  // Ends the capture begun in the constructor, in each mode, and drops the text.
  testing::internal::GetCapturedStderr();
}

BlockGraph::BlockGraph(const RunMode& mode, size_t max_nodes) : mode_(mode), max_nodes_(max_nodes) {
  backend_ = ggml_backend_cpu_init();
  if (backend_ == nullptr) throw std::runtime_error("no CPU backend");
  ggml_backend_cpu_set_n_threads(backend_, mode.threads);
  ggml_init_params ip{};
  // Room for max_nodes tensor headers plus the graph itself. Inputs and views use up headers as
  // well as operations.
  ip.mem_size = ggml_tensor_overhead() * max_nodes + ggml_graph_overhead_custom(max_nodes, false);
  // Tensors get no memory here; the scheduler places them in compute().
  ip.no_alloc = true;
  ctx_ = ggml_init(ip);
  ggml_init_params wp{};
  // Weights have a context of their own, up to 1024 of them, with data in separate buffers, so the
  // graph allocator never reuses their memory.
  wp.mem_size = ggml_tensor_overhead() * 1024;
  wp.no_alloc = true;
  weights_ctx_ = ggml_init(wp);
  gf_ = ggml_new_graph_custom(ctx_, max_nodes, false);
}

BlockGraph::~BlockGraph() {
  // Null when compute() was not reached. The scheduler refers to the backend, which is therefore
  // freed last.
  if (sched_ != nullptr) ggml_backend_sched_free(sched_);
  for (ggml_backend_buffer_t b : buffers_) ggml_backend_buffer_free(b);
  ggml_free(weights_ctx_);
  ggml_free(ctx_);
  ggml_backend_free(backend_);
}

namespace {

ggml_tensor* new_tensor(ggml_context* ctx, ggml_type type, std::vector<int64_t> ne) {
  // Fills missing dimensions with 1: {512, 1536} becomes {512, 1536, 1, 1}.
  ne.resize(4, 1);
  return ggml_new_tensor_4d(ctx, type, ne[0], ne[1], ne[2], ne[3]);
}

// `v` in the tensor's type, as bytes.
std::vector<char> encoded(const ggml_tensor* t, const std::vector<float>& v) {
  if (static_cast<size_t>(ggml_nelements(t)) != v.size()) throw std::runtime_error("value count mismatch");
  std::vector<char> bytes(ggml_nbytes(t));
  if (t->type == GGML_TYPE_F32) {
    std::memcpy(bytes.data(), v.data(), bytes.size());
  } else {
    // ggml's own conversion, for half floats and quantized types alike.
    ggml_get_type_traits_cpu(t->type)->from_float(v.data(), bytes.data(), static_cast<int64_t>(v.size()));
  }
  return bytes;
}

// Answering yes for each node makes the scheduler compute one node at a time, so ggml cannot fuse
// neighbours; yes after the node lets the run go on.
bool observe_every_node(ggml_tensor*, bool, void*) { return true; }

}  // namespace

ggml_tensor* BlockGraph::weight(ggml_type type, std::vector<int64_t> ne, const std::vector<float>& v) {
  return weight_in(ggml_backend_get_default_buffer_type(backend_), type, std::move(ne), v);
}

ggml_tensor* BlockGraph::weight_in(ggml_backend_buffer_type_t buft, ggml_type type, std::vector<int64_t> ne,
                                   uint64_t seed, double scale) {
  int64_t n = 1;
  for (int64_t d : ne) n *= d;
  return weight_in(buft, type, std::move(ne), values(seed, static_cast<size_t>(n), scale));
}

ggml_tensor* BlockGraph::weight_in(ggml_backend_buffer_type_t buft, ggml_type type, std::vector<int64_t> ne,
                                   const std::vector<float>& v) {
  // Catches the null that cpu_extra_buffer_type() returns for a name this build or machine does
  // not offer.
  if (buft == nullptr) throw std::runtime_error("no buffer type for the weight");
  ggml_tensor* t = new_tensor(weights_ctx_, type, std::move(ne));
  // Each weight has its own buffer. The size comes from the buffer type, which may need more than
  // ggml_nbytes, and the extra alignment leaves room to round the start up.
  ggml_backend_buffer_t buf =
      ggml_backend_buft_alloc_buffer(buft, ggml_backend_buft_get_alloc_size(buft, t) + ggml_backend_buft_get_alignment(buft));
  if (buf == nullptr) throw std::runtime_error("weight buffer allocation failed");
  // Recorded before the checks that may throw, so that the destructor frees it in that case too.
  buffers_.push_back(buf);
  ggml_tallocr alloc = ggml_tallocr_new(buf);
  if (ggml_tallocr_alloc(&alloc, t) != GGML_STATUS_SUCCESS) throw std::runtime_error("weight allocation failed");
  // An extra type marks a weight it takes; setting one it does not take
  // would dereference the missing mark.
  if (buft != ggml_backend_get_default_buffer_type(backend_) && t->extra == nullptr) {
    throw std::runtime_error(std::string(ggml_backend_buft_name(buft)) + " does not take a " + ggml_type_name(type) +
                             " weight of this shape");
  }
  const std::vector<char> bytes = encoded(t, v);
  // Goes through the buffer's own setter and not memcpy, because an extra buffer type may
  // rearrange the values as it stores them.
  ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
  return t;
}

ggml_backend_buffer_type_t cpu_extra_buffer_type(const char* name) {
  ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
  // Fetched by name through the registry, as the CPU backend offers this list only as an optional
  // function; null when it has none.
  auto extra = reg != nullptr ? reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(
                                    ggml_backend_reg_get_proc_address(reg, "ggml_backend_dev_get_extra_bufts"))
                              : nullptr;
  // The list ends with a null entry, and a missing function skips the loop.
  for (ggml_backend_buffer_type_t* p = extra != nullptr ? extra(dev) : nullptr; p != nullptr && *p != nullptr; ++p) {
    if (std::strcmp(ggml_backend_buft_name(*p), name) == 0) return *p;
  }
  return nullptr;
}

ggml_tensor* BlockGraph::weight(ggml_type type, std::vector<int64_t> ne, uint64_t seed, double scale) {
  int64_t n = 1;
  for (int64_t d : ne) n *= d;
  return weight(type, std::move(ne), values(seed, static_cast<size_t>(n), scale));
}

ggml_tensor* BlockGraph::input(ggml_type type, std::vector<int64_t> ne, const std::vector<float>& v) {
  ggml_tensor* t = new_tensor(ctx_, type, std::move(ne));
  ggml_set_input(t);
  // The tensor has no memory yet, so the values are kept until compute() has allocated the graph.
  inputs_.emplace_back(t, v);
  return t;
}

ggml_tensor* BlockGraph::input(std::vector<int64_t> ne, uint64_t seed, double scale) {
  int64_t n = 1;
  for (int64_t d : ne) n *= d;
  return input(GGML_TYPE_F32, std::move(ne), values(seed, static_cast<size_t>(n), scale));
}

ggml_tensor* BlockGraph::indices(std::vector<int64_t> ne, const std::vector<int32_t>& v) {
  ggml_tensor* t = new_tensor(ctx_, GGML_TYPE_I32, std::move(ne));
  ggml_set_input(t);
  // Kept apart from inputs_, whose floats go through encoded(); indices are copied as they are.
  index_inputs_.emplace_back(t, v);
  return t;
}

std::vector<float> BlockGraph::compute(ggml_tensor* out) {
  // Tensors in extra_ join the graph even when `out` does not depend on them.
  for (ggml_tensor* t : extra_) ggml_build_forward_expand(gf_, t);
  // Marks the result so that the allocator does not give its memory to a later node.
  ggml_set_output(out);
  ggml_build_forward_expand(gf_, out);
  ggml_backend_t list[1] = {backend_};
  // One BlockGraph serves one compute(): the scheduler is made here and freed once, in the
  // destructor.
  sched_ = ggml_backend_sched_new(list, nullptr, 1, max_nodes_, false, false);
  if (mode_.node_by_node) ggml_backend_sched_set_eval_callback(sched_, observe_every_node, nullptr);
  if (!ggml_backend_sched_alloc_graph(sched_, gf_)) throw std::runtime_error("graph allocation failed");
  // Only after allocation do inputs have memory to write to. Each must feed `out` or a tensor in
  // extra_, otherwise the scheduler gives it none.
  for (auto& [t, v] : inputs_) {
    const std::vector<char> bytes = encoded(t, v);
    ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
  }
  for (auto& [t, v] : index_inputs_) {
    if (static_cast<size_t>(ggml_nelements(t)) != v.size()) throw std::runtime_error("index count mismatch");
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
  }
  if (ggml_backend_sched_graph_compute(sched_, gf_) != GGML_STATUS_SUCCESS) throw std::runtime_error("compute failed");
  std::vector<float> result(static_cast<size_t>(ggml_nelements(out)));
  // The plain copy below reads the floats in order, which a view with gaps or another type would
  // not allow.
  if (out->type == GGML_TYPE_F32 && ggml_is_contiguous(out)) {
    ggml_backend_tensor_get(out, result.data(), 0, result.size() * sizeof(float));
  } else {
    throw std::runtime_error("the output must be contiguous F32");
  }
  return result;
}

std::vector<float> session_values(const std::string& path, const char* backend, const RunMode& mode,
                                  const std::vector<float>& pcm, const Switches& profile) {
  // Made before the session opens and destroyed after it closes, so that the switches cover the
  // whole run.
  FamilyRun run(mode, profile);
  orvikasr_session_params p{};
  p.version = 2;
  p.n_threads = mode.threads;
  p.use_gpu = 0;
  p.flash_attn = 1;
  p.gpu_device = -1;
  std::vector<float> v;
  orvikasr_session* s = orvikasr_session_open_with_params(path.c_str(), backend, &p);
  if (s == nullptr) return v;
  orvikasr_session_result* r = orvikasr_session_transcribe(s, pcm.data(), static_cast<int32_t>(pcm.size()));
  // Text joins the comparison as one float per byte: "Hi" adds 72 and 105. The unsigned char keeps
  // bytes above 127 positive, and each of them is exact as a float.
  auto text = [&v](const char* t) {
    for (; t != nullptr && *t != '\0'; ++t) v.push_back(static_cast<float>(static_cast<unsigned char>(*t)));
  };
  // A null result adds nothing, so `v` stays empty and the caller's check fails.
  for (int32_t i = 0; r != nullptr && i < orvikasr_session_result_n_segments(r); ++i) {
    v.push_back(static_cast<float>(orvikasr_session_result_segment_t0(r, i)));
    v.push_back(static_cast<float>(orvikasr_session_result_segment_t1(r, i)));
    text(orvikasr_session_result_segment_text(r, i));
    for (int32_t j = 0; j < orvikasr_session_result_n_words(r, i); ++j) {
      v.push_back(static_cast<float>(orvikasr_session_result_word_t0(r, i, j)));
      v.push_back(static_cast<float>(orvikasr_session_result_word_t1(r, i, j)));
      v.push_back(orvikasr_session_result_word_p(r, i, j));
      text(orvikasr_session_result_word_text(r, i, j));
    }
  }
  orvikasr_session_result_free(r);
  orvikasr_session_close(s);
  return v;
}

void expect_session_same_bits(const std::string& path, const char* backend, const std::vector<float>& pcm,
                              const char* name) {
  // Capturing by reference is fine here, since the case runs and ends within this call.
  expect_same_bits_in_every_mode(
      {{name, [&](const RunMode& mode) { return session_values(path, backend, mode, pcm); }}});
}

BlockCase graph_case(std::string name, std::function<ggml_tensor*(BlockGraph&)> build) {
  // `build` is copied into the case, which outlives this call, and each mode builds a fresh graph,
  // so no state passes from one mode to the next.
  return {std::move(name), [build](const RunMode& m) {
            BlockGraph g(m);
            return g.compute(build(g));
          }};
}

}  // namespace thread_table
