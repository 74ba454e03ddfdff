/*
 * Opens a GGUF model file, runs graphs over its weights and supplies the transformer pieces those
 * graphs are built from. The order is start (metadata, CPU backend, tensors, allocator), then
 * read_block for each layer, then optionally fuse_qkv and after it pack. A call then builds its
 * graph in a GraphScratch, allocates it, sets the inputs and computes. Failures come back as false
 * or null, with the reason in a per-thread text. The thread bound and the released scratch memory
 * are per thread too, so none of the three needs a lock.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "core/kernels/gemm.h"
#include "core/runtime/compute_warm.h"
#include "embed_internal.h"
#include "ggml-cpu.h"

namespace orvikembed {

namespace {

// Success does not clear it, so it means something only right after a call that failed. A text set
// on a helper thread would not be seen by the caller, which is why pack carries its failure back
// by hand.
thread_local std::string t_last_error;
thread_local int32_t t_thread_bound = 0;
constexpr const char* kRunnerTag = "orvikembed";

std::string shape_text(std::initializer_list<int64_t> ne) {
  std::string s = "[";
  bool first = true;
  for (int64_t v : ne) {
    if (!first) s += ", ";
    s += std::to_string(v);
    first = false;
  }
  return s + "]";
}

// ggml_n_dims drops trailing dimensions of 1, so a stored [768, 1] prints as [768], while the
// overload above prints every entry it is given.
std::string shape_text(const ggml_tensor* t) {
  const int n = ggml_n_dims(t);
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ", ";
    s += std::to_string(t->ne[i]);
  }
  return s + "]";
}

}  // namespace

void set_error(std::string text) { t_last_error = std::move(text); }
// The reference is to the thread's own slot: the next set_error on that thread changes the text
// behind it.
const std::string& last_error() { return t_last_error; }

// Negative counts are treated like 0. The cap of 8 holds only for the automatic choice: 16
// hardware threads give 8, but an explicit 16 stays 16.
int32_t resolve_threads(int32_t threads) {
  if (threads > 0) return threads;
  const unsigned hw = std::thread::hardware_concurrency();
  if (hw == 0) return 4;
  return static_cast<int32_t>(hw < 8 ? hw : 8);
}

// Keeps the path, since load reads the tensors from it later. A null path becomes an empty one and
// is reported as not found; the error_code overload keeps a failing file query from throwing.
bool ModelFile::open(const char* path) {
  path_ = path ? path : "";
  std::error_code ec;
  if (path_.empty() || !std::filesystem::is_regular_file(path_, ec)) {
    set_error("model file not found: " + path_);
    return false;
  }
  meta_ = orvikasr::core_gguf::open_metadata(path_.c_str());
  if (!meta_) {
    set_error("not a readable GGUF file: " + path_);
    return false;
  }
  return true;
}

std::string ModelFile::architecture() const {
  return orvikasr::core_gguf::kv_str(meta_.get(), "general.architecture", "");
}

bool ModelFile::has_key(const std::string& key) const { return gguf_find_key(meta_.get(), key.c_str()) >= 0; }

int64_t ModelFile::array_length(const std::string& key) const {
  const int64_t id = gguf_find_key(meta_.get(), key.c_str());
  // The type is tested first because gguf_get_arr_n asserts on a key that is not an array.
  if (id < 0 || gguf_get_kv_type(meta_.get(), id) != GGUF_TYPE_ARRAY) return 0;
  return static_cast<int64_t>(gguf_get_arr_n(meta_.get(), id));
}

bool ModelFile::u32(const std::string& key, uint32_t lo, uint32_t hi, uint32_t& out) const {
  if (!has_key(key)) {
    set_error("missing key " + key);
    return false;
  }
  // The key is known to exist here, so the default of 0 is never used.
  return u32_or(key, 0, lo, hi, out);
}

// Takes an integer of any width or sign, since writers of GGUF files differ in the type they
// choose. The default is returned without a range check, and out is left alone on failure.
bool ModelFile::u32_or(const std::string& key, uint32_t def, uint32_t lo, uint32_t hi, uint32_t& out) const {
  const int64_t id = gguf_find_key(meta_.get(), key.c_str());
  if (id < 0) {
    out = def;
    return true;
  }
  const gguf_type t = gguf_get_kv_type(meta_.get(), id);
  uint64_t v = 0;
  bool negative = false;
  // Each getter has to match the stored type, because gguf asserts on a mismatch. Signed values
  // record their sign before the cast: an int8 of -1 would otherwise turn into
  // 18446744073709551615 and be reported as that.
  switch (t) {
    case GGUF_TYPE_UINT8:
      v = gguf_get_val_u8(meta_.get(), id);
      break;
    case GGUF_TYPE_UINT16:
      v = gguf_get_val_u16(meta_.get(), id);
      break;
    case GGUF_TYPE_UINT32:
      v = gguf_get_val_u32(meta_.get(), id);
      break;
    case GGUF_TYPE_UINT64:
      v = gguf_get_val_u64(meta_.get(), id);
      break;
    case GGUF_TYPE_INT8:
      negative = gguf_get_val_i8(meta_.get(), id) < 0;
      v = static_cast<uint64_t>(gguf_get_val_i8(meta_.get(), id));
      break;
    case GGUF_TYPE_INT16:
      negative = gguf_get_val_i16(meta_.get(), id) < 0;
      v = static_cast<uint64_t>(gguf_get_val_i16(meta_.get(), id));
      break;
    case GGUF_TYPE_INT32:
      negative = gguf_get_val_i32(meta_.get(), id) < 0;
      v = static_cast<uint64_t>(gguf_get_val_i32(meta_.get(), id));
      break;
    case GGUF_TYPE_INT64:
      negative = gguf_get_val_i64(meta_.get(), id) < 0;
      v = static_cast<uint64_t>(gguf_get_val_i64(meta_.get(), id));
      break;
    default:
      set_error("key " + key + " is not an integer");
      return false;
  }
  if (negative || !orvikasr::core_gguf::check_range(kRunnerTag, key.c_str(), v, lo, hi)) {
    set_error("key " + key + " = " + (negative ? std::string("a negative value") : std::to_string(v)) +
              " is outside the supported range " + std::to_string(lo) + " .. " + std::to_string(hi));
    return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

// Unlike u32_or, the default goes through the range check as well. A key stored as an integer is
// refused rather than converted, and a double is narrowed to float before it is checked.
bool ModelFile::f32_or(const std::string& key, float def, float lo, float hi, float& out) const {
  const int64_t id = gguf_find_key(meta_.get(), key.c_str());
  float v = def;
  if (id >= 0) {
    const gguf_type t = gguf_get_kv_type(meta_.get(), id);
    if (t == GGUF_TYPE_FLOAT32) {
      v = gguf_get_val_f32(meta_.get(), id);
    } else if (t == GGUF_TYPE_FLOAT64) {
      v = static_cast<float>(gguf_get_val_f64(meta_.get(), id));
    } else {
      set_error("key " + key + " is not a float");
      return false;
    }
  }
  if (!orvikasr::core_gguf::check_float_range(kRunnerTag, key.c_str(), v, lo, false, hi)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
    set_error("key " + key + " = " + buf + " is outside the supported range");
    return false;
  }
  out = v;
  return true;
}

// Needs a successful open before it, and fills the tensor map that tensor and stored_dim look
// into.
bool ModelFile::load(ggml_backend_t backend) {
  if (!orvikasr::core_gguf::load_weights(path_.c_str(), backend, kRunnerTag, weights_)) {
    set_error("cannot read the tensors of " + path_ + " (truncated or malformed file)");
    return false;
  }
  return true;
}

// Checks presence, then shape, then type. Presence has to come first, as both later messages read
// the tensor they describe.
ggml_tensor* ModelFile::tensor(const std::string& name, std::initializer_list<int64_t> ne,
                               orvikasr::core_gguf::TensorUse use) {
  ggml_tensor* t = orvikasr::core_gguf::try_get(weights_.tensors, name.c_str());
  if (t == nullptr) {
    set_error("missing tensor " + name);
    return nullptr;
  }
  if (!orvikasr::core_gguf::require_shape(weights_.tensors, name.c_str(), ne, kRunnerTag)) {
    set_error("tensor " + name + " has shape " + shape_text(t) + ", expected " + shape_text(ne));
    return nullptr;
  }
  if (!orvikasr::core_gguf::check_tensor_type(t, use, kRunnerTag)) {
    set_error("tensor " + name + " is stored as " + ggml_type_name(t->type) + ", which its use does not accept");
    return nullptr;
  }
  return t;
}

int64_t ModelFile::stored_dim(const std::string& name, int d) const {
  const ggml_tensor* t = orvikasr::core_gguf::try_get(weights_.tensors, name.c_str());
  return t != nullptr && d >= 0 && d < GGML_MAX_DIMS ? t->ne[d] : 0;
}

int32_t threads_for_file(const char* path) {
  std::error_code ec;
  const auto bytes = static_cast<int64_t>(std::filesystem::file_size(path, ec));
  // Uses the size of the whole file. 20 MiB gives 20 / 8 + 1 = 3 threads, and 100 MiB gives 13,
  // cut to what resolve_threads(0) allows. A file whose size cannot be read gets 1.
  return static_cast<int32_t>(std::clamp<int64_t>(ec ? 1 : bytes / (int64_t{8} << 20) + 1, 1, resolve_threads(0)));
}

int32_t threads_for_products(double product_flops, int32_t threads) {
  // With 2.0e9 operations, 2.0 / 0.75 = 2.67 rounds up to 3 threads, if that many are offered.
  const double worth = std::ceil(product_flops / kFlopsPerThread);
  if (!(worth >= 1)) return 1;  // also NaN
  // Compared as doubles before the cast, since a huge quotient would not fit in an int32_t.
  return worth >= static_cast<double>(threads) ? std::max<int32_t>(threads, 1) : static_cast<int32_t>(worth);
}

// The inner scope replaces the outer bound instead of tightening it, so a nested 0 lifts the bound
// until that scope ends. Scopes must end in reverse order, on the thread that opened them, for
// outer_ to restore the right value.
ThreadBound::ThreadBound(int32_t threads) : outer_(t_thread_bound) { t_thread_bound = std::max<int32_t>(threads, 0); }
ThreadBound::~ThreadBound() { t_thread_bound = outer_; }

int32_t bounded_threads(int32_t threads) {
  threads = std::max<int32_t>(threads, 1);
  return t_thread_bound > 0 ? std::min(threads, t_thread_bound) : threads;
}

// Counts rows as all of x's elements over its width, so batch dimensions are included. A [768,
// 3072] weight with 32 rows adds 2 * 768 * 3072 * 32, about 1.5e8, a fifth of one thread's worth.
// The const_casts are there because ggml's accessors take a non-const graph; nothing is modified.
double product_flops(const ggml_cgraph* graph) {
  double flops = 0;
  const int n = ggml_graph_n_nodes(const_cast<ggml_cgraph*>(graph));
  for (int i = 0; i < n; ++i) {
    const ggml_tensor* t = ggml_graph_node(const_cast<ggml_cgraph*>(graph), i);
    if (t->op != GGML_OP_MUL_MAT && !orvikasr::core_gemm_q8::is_product_node(t)) continue;
    const ggml_tensor* w = t->src[0];
    const ggml_tensor* x = t->src[1];
    if (w == nullptr || x == nullptr || x->ne[0] <= 0) continue;
    const double rows = static_cast<double>(ggml_nelements(x)) / static_cast<double>(x->ne[0]);
    flops += 2.0 * static_cast<double>(w->ne[0]) * static_cast<double>(w->ne[1]) * rows;
  }
  return flops;
}

// Opens the metadata before creating the backend, so a wrong path fails cheaply. The tensors need
// the backend to be bound on, and the allocator takes its buffer type from it. After false the
// runner may be half set up and must not be used.
bool Runner::start(const char* path, int32_t n_threads) {
  threads = resolve_threads(n_threads);
  if (!file.open(path)) return false;
  backend.reset(ggml_backend_cpu_init());
  if (!backend) {
    set_error("cannot start the CPU backend");
    return false;
  }
  ggml_backend_cpu_set_n_threads(backend.get(), threads);
  if (!file.load(backend.get())) return false;
  alloc.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend.get())));
  if (!alloc) {
    set_error("cannot create the graph allocator");
    return false;
  }
  return true;
}

// The allocator's memory is reused by the next graph, so a graph's outputs have to be read before
// another is allocated.
bool Runner::allocate(ggml_cgraph* graph) {
  if (!ggml_gallocr_alloc_graph(alloc.get(), graph)) {
    set_error("cannot allocate the graph's work memory");
    return false;
  }
  return true;
}

// Reserves through the same allocator that allocate uses, so later graphs find their memory
// already made.
bool Runner::warm(ggml_cgraph* graph) {
  if (!orvikasr::core_warm::reserve_and_touch(alloc.get(), graph)) {
    set_error("cannot allocate the graph's work memory");
    return false;
  }
  return true;
}

bool Runner::compute(ggml_cgraph* graph) {
  const int32_t most = bounded_threads(threads);
  // Set anew before each run because the backend keeps the count of the run before. The count and
  // the allocator are shared by the whole runner, so its graphs have to run one at a time.
  ggml_backend_cpu_set_n_threads(backend.get(), by_products ? threads_for_products(product_flops(graph), most) : most);
  if (ggml_backend_graph_compute(backend.get(), graph) != GGML_STATUS_SUCCESS) {
    set_error("the graph computation failed");
    return false;
  }
  return true;
}

// Each thread draws the next weight's index from a shared counter and packs into its own Packs, so
// adding needs no lock. Run it after fuse_qkv: a layer with a joined weight gets that one packed,
// not its three separate ones. Null heads are skipped, but a layer's weights must all be present.
bool Runner::pack(const std::vector<Block>& blocks, std::initializer_list<const ggml_tensor*> heads) {
  std::vector<const ggml_tensor*> weights;
  for (const ggml_tensor* w : heads) {
    if (w != nullptr) weights.push_back(w);
  }
  for (const Block& b : blocks) {
    if (b.qkv_w != nullptr) {
      weights.push_back(b.qkv_w);
    } else {
      for (const ggml_tensor* w : {b.q_w, b.k_w, b.v_w}) weights.push_back(w);
    }
    for (const ggml_tensor* w : {b.o_w, b.up_w, b.down_w}) weights.push_back(w);
  }
  // Weights the machine cannot pack stay with the products' own packing.
  const size_t n = std::min(weights.size(), static_cast<size_t>(std::max<int32_t>(threads, 1)));
  // Drops the packs of an earlier call, so calling again replaces them rather than adding to them.
  packs.clear();
  for (size_t i = 0; i < n; ++i) packs.push_back(std::make_unique<orvikasr::core_gemm_q8::Packs>());
  std::atomic<size_t> next{0};
  // A pack that throws (out of memory) fails the load like a refusal: let
  // out here it would unwind past the helpers still packing, and on a
  // helper's own thread end the process. The others stop taking weights.
  std::mutex failed_lock;
  std::string failure;
  auto work = [&](size_t part) {
    std::string why;
    try {
      // Relaxed order is enough, as only the uniqueness of each index matters; the joins below
      // make the packs visible to the caller.
      for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < weights.size();) packs[part]->add(weights[i]);
      return;
    } catch (const std::bad_alloc&) {
      why = "out of memory while packing the weights";
    } catch (const std::exception& e) {
      why = std::string("packing the weights failed: ") + e.what();
    }
    // Moves the counter to the end, so every later fetch_add yields an index past the last weight
    // and its thread stops.
    next.store(weights.size(), std::memory_order_relaxed);
    std::lock_guard<std::mutex> hold(failed_lock);
    // Keeps the first failure only. The text is gathered here because set_error on a helper would
    // fill the helper's own slot.
    if (failure.empty()) failure = std::move(why);
  };
  // Room for every helper first: a vector that grew while some run could
  // throw past them.
  std::vector<std::thread> helpers;
  helpers.reserve(n);
  try {
    for (size_t i = 1; i < n; ++i) helpers.emplace_back(work, i);
  } catch (const std::system_error&) {
    // Fewer threads than asked: the others take their weights.
  }
  // The calling thread takes part 0, so all weights get packed even if no helper could start.
  if (n > 0) work(0);
  for (std::thread& t : helpers) t.join();
  if (failure.empty()) return true;
  set_error(failure);
  return false;
}

size_t Runner::packed_bytes() const {
  size_t bytes = 0;
  for (const auto& p : packs) bytes += p->bytes();
  return bytes;
}

// Stacks the rows of q, k and v in that order. With a width of 768 the joined weight is [768,
// 2304], and of its 2304 outputs per row 0..767 are q, 768..1535 are k and 1536..2303 are v.
bool Runner::fuse_qkv(std::vector<Block>& blocks) {
  auto joinable = [](const Block& b) {
    const ggml_tensor* w[3] = {b.q_w, b.k_w, b.v_w};
    const ggml_tensor* bias[3] = {b.q_b, b.k_b, b.v_b};
    for (int i = 0; i < 3; ++i) {
      // The join copies raw bytes, so it is right only when the three share type and shape and
      // have no gaps between rows. Quantised rows consist of whole blocks, so they can be stacked
      // the same way.
      if (w[i] == nullptr || bias[i] == nullptr || w[i]->type != w[0]->type || w[i]->ne[0] != w[0]->ne[0] ||
          w[i]->ne[1] != w[0]->ne[1] || w[i]->ne[2] != 1 || w[i]->ne[3] != 1 || !ggml_is_contiguous(w[i]) ||
          bias[i]->type != GGML_TYPE_F32 || bias[i]->ne[0] != w[0]->ne[1] || !ggml_is_contiguous(bias[i])) {
        return false;
      }
    }
    return true;
  };
  size_t count = 0;
  for (const Block& b : blocks) count += joinable(b) ? 1 : 0;
  if (count == 0) return true;
  ggml_init_params ip{};
  // Room for two tensor headers per joined layer and a little slack; with no_alloc the data itself
  // goes into fused_buf.
  ip.mem_size = ggml_tensor_overhead() * 2 * count + 256;
  ip.no_alloc = true;
  fused_ctx.reset(ggml_init(ip));
  if (!fused_ctx) {
    set_error("cannot create the context of the joined projections");
    return false;
  }
  std::vector<Block*> joined;
  for (Block& b : blocks) {
    if (!joinable(b)) continue;
    b.qkv_w = ggml_new_tensor_2d(fused_ctx.get(), b.q_w->type, b.q_w->ne[0], 3 * b.q_w->ne[1]);
    b.qkv_b = ggml_new_tensor_1d(fused_ctx.get(), GGML_TYPE_F32, 3 * b.q_w->ne[1]);
    joined.push_back(&b);
  }
  fused_buf.reset(ggml_backend_alloc_ctx_tensors_from_buft(fused_ctx.get(),
                                                           ggml_backend_get_default_buffer_type(backend.get())));
  if (!fused_buf) {
    // The joined tensors' headers live in fused_ctx, so the blocks must let go of them before it
    // is freed. They then look like layers that were never joined.
    for (Block* b : joined) b->qkv_w = b->qkv_b = nullptr;
    fused_ctx.reset();
    set_error("cannot allocate the joined projections");
    return false;
  }
  ggml_backend_buffer_set_usage(fused_buf.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  std::vector<uint8_t> bytes;
  // Writes the parts one after another, each starting where the last one ended. The byte buffer is
  // shared by all joins, so it grows to the largest part and is then reused.
  auto join = [&bytes](ggml_tensor* dst, std::initializer_list<const ggml_tensor*> parts) {
    size_t offset = 0;
    for (const ggml_tensor* src : parts) {
      bytes.resize(ggml_nbytes(src));
      ggml_backend_tensor_get(src, bytes.data(), 0, bytes.size());
      ggml_backend_tensor_set(dst, bytes.data(), offset, bytes.size());
      offset += bytes.size();
    }
  };
  for (Block* b : joined) {
    join(b->qkv_w, {b->q_w, b->k_w, b->v_w});
    join(b->qkv_b, {b->q_b, b->k_b, b->v_b});
  }
  return true;
}

namespace {

// Every scratch has this one size, which is what lets init take any released buffer without
// checking its length.
size_t scratch_bytes() {
  return ggml_tensor_overhead() * GraphScratch::kNodes + ggml_graph_overhead_custom(GraphScratch::kNodes, false);
}

// The scratch memory this thread's finished graphs left, at most two (a
// model's warm-up holds one graph while it runs another).
std::vector<std::unique_ptr<uint8_t[]>>& released_scratch() {
  thread_local std::vector<std::unique_ptr<uint8_t[]>> released;
  return released;
}

}  // namespace

GraphScratch::~GraphScratch() {
  // The context lives inside the memory, so it has to go before the memory is handed on. A buffer
  // that finds two already kept is simply freed.
  ctx.reset();
  auto& released = released_scratch();
  if (memory && released.size() < 2) released.push_back(std::move(memory));
}

// May be called again on the same scratch: it keeps its memory, but the earlier graph and its
// tensors are gone.
bool GraphScratch::init() {
  ctx.reset();
  auto& released = released_scratch();
  if (!memory && !released.empty()) {
    memory = std::move(released.back());
    released.pop_back();
  }
  // The nothrow form turns a lack of memory into an error text and false instead of an exception.
  if (!memory) memory.reset(new (std::nothrow) uint8_t[scratch_bytes()]);
  if (!memory) {
    set_error("cannot allocate a graph context");
    return false;
  }
  ggml_init_params p{};
  p.mem_size = scratch_bytes();
  // ggml does not free a buffer it was given, so the memory survives the context and can be
  // reused.
  p.mem_buffer = memory.get();
  p.no_alloc = true;
  ctx.reset(ggml_init(p));
  if (!ctx) {
    set_error("cannot create a graph context");
    return false;
  }
  // The node count must match the one in scratch_bytes, or the graph would not fit. The false
  // leaves out room for gradients.
  graph = ggml_new_graph_custom(ctx.get(), GraphScratch::kNodes, false);
  return true;
}

// The engine's product node: its tiles run on ggml's threads, add the bias
// while the rows are in cache, take 8-bit products for Q8_0 weights, and give
// the same bits at every thread count; ggml's own product for the shapes it
// does not take (a few rows).
ggml_tensor* linear(ggml_context* g, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  return b ? orvikasr::core_gemm::mul_mat_bias(g, w, b, x) : orvikasr::core_gemm::mul_mat(g, w, x);
}

ggml_tensor* gelu_tanh(ggml_context* g, ggml_tensor* x) {
  ggml_tensor* cube = ggml_mul(g, ggml_sqr(g, x), x);
  // 0.79788 is √(2/π). For x = 1 the inner value is 0.79788 * 1.044715 = 0.8336, its tanh is
  // 0.6824, and the result is 0.5 * 1.6824 = 0.8412.
  ggml_tensor* inner = ggml_scale(g, ggml_add(g, x, ggml_scale(g, cube, 0.044715f)), 0.7978845608028654f);
  // ggml_scale_bias adds the 1 without a constant tensor, which would have to be filled after each
  // allocation.
  return ggml_mul(g, ggml_scale(g, x, 0.5f), ggml_scale_bias(g, ggml_tanh(g, inner), 1.0f, 1.0f));
}

ggml_tensor* layer_norm(ggml_context* g, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  // ggml repeats the second operand to fit the first, so w and b, one value per feature, have to
  // stand second to apply to every row.
  return ggml_add(g, ggml_mul(g, ggml_norm(g, x, eps), w), b);
}

bool read_block(ModelFile& f, int i, int64_t h, int64_t ff, Block& b) {
  using orvikasr::core_gguf::TensorUse;
  const std::string p = "blk." + std::to_string(i) + ".";
  auto mat = [&](const char* n, int64_t in, int64_t out) { return f.tensor(p + n, {in, out}, TensorUse::kMatrix); };
  auto vec = [&](const char* n, int64_t len) { return f.tensor(p + n, {len}, TensorUse::kElementwise); };
  // The chain stops at the first tensor refused, so the error text names that one. The fields
  // after it are not assigned, so a block must not be used after false. Shapes are [inputs,
  // outputs], as ggml stores them: ffn_up is [h, ff] and ffn_down is [ff, h].
  return (b.q_w = mat("attn_q.weight", h, h)) && (b.q_b = vec("attn_q.bias", h)) &&
         (b.k_w = mat("attn_k.weight", h, h)) && (b.k_b = vec("attn_k.bias", h)) &&
         (b.v_w = mat("attn_v.weight", h, h)) && (b.v_b = vec("attn_v.bias", h)) &&
         (b.o_w = mat("attn_output.weight", h, h)) && (b.o_b = vec("attn_output.bias", h)) &&
         (b.ln1_w = vec("ln1.weight", h)) && (b.ln1_b = vec("ln1.bias", h)) && (b.ln2_w = vec("ln2.weight", h)) &&
         (b.ln2_b = vec("ln2.bias", h)) && (b.up_w = mat("ffn_up.weight", h, ff)) &&
         (b.up_b = vec("ffn_up.bias", ff)) && (b.down_w = mat("ffn_down.weight", ff, h)) &&
         (b.down_b = vec("ffn_down.bias", h));
}

// Copies pointers only, so the record is cheap to make for each graph and owns nothing. ln1
// becomes the attention norm and ln2 the feed-forward norm. It carries the three separate
// projections; qkv_w and qkv_b stay in the Block.
orvikasr::core_text_encoder::PostNormLayer as_layer(const Block& b) {
  orvikasr::core_text_encoder::PostNormLayer l;
  l.q_w = b.q_w;
  l.q_b = b.q_b;
  l.k_w = b.k_w;
  l.k_b = b.k_b;
  l.v_w = b.v_w;
  l.v_b = b.v_b;
  l.o_w = b.o_w;
  l.o_b = b.o_b;
  l.attn_norm_w = b.ln1_w;
  l.attn_norm_b = b.ln1_b;
  l.up_w = b.up_w;
  l.up_b = b.up_b;
  l.down_w = b.down_w;
  l.down_b = b.down_b;
  l.ffn_norm_w = b.ln2_w;
  l.ffn_norm_b = b.ln2_b;
  return l;
}

ggml_tensor* self_attention(ggml_context* g, ggml_tensor* x, const Block& b, int64_t heads, bool causal) {
  namespace text_encoder = orvikasr::core_text_encoder;
  return text_encoder::self_attention(g, x, as_layer(b), heads, text_encoder::Attention::kFusedCpu, causal);
}

// Builds only the two projections and the activation between them; the layer norm and the residual
// sum are left to the caller. For kGeluErf the activation is part of the first product's node.
ggml_tensor* feed_forward(ggml_context* g, ggml_tensor* x, const Block& b, Activation act) {
  ggml_tensor* up = nullptr;
  if (act == Activation::kGeluErf) {
    up = orvikasr::core_gemm::mul_mat_bias_gelu(g, b.up_w, b.up_b, x);
  } else {
    up = linear(g, x, b.up_w, b.up_b);
    // Computes x * sigmoid(1.702 x) on the projected values: 1 becomes 1 * 0.846.
    up = ggml_mul(g, up, ggml_sigmoid(g, ggml_scale(g, up, 1.702f)));
  }
  return linear(g, up, b.down_w, b.down_b);
}

// Goes by the string's size, so a zero byte inside it becomes code point 0. Each step uses at
// least one byte for one code point, so the reserve is always enough. C3 A9 decodes as (0x03 << 6)
// | 0x29 = 0xE9.
std::vector<uint32_t> utf8_code_points(const std::string& s) {
  std::vector<uint32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      n = 1;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      cp = c & 0x07;
    }
    // n is still 0 for a stray continuation byte or a lead byte of F8 and above. The length test
    // comes before the loop so that it never reads past the end.
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms (C0 80 would give 0), values above U+10FFFF and surrogates (ED A0 80
    // would give U+D800).
    if (ok && ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF))) {
      ok = false;
    }
    if (!ok) {
      out.push_back(0xFFFD);
      // Skips only the one bad byte, so a valid character right after it is kept: E2 41 gives
      // U+FFFD and then A. A cut-off E2 82 at the end gives two U+FFFD.
      i += 1;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

}  // namespace orvikembed
