// Inside the embedding library: the error slot, the checked reads of a
// model file, the compute runner shared by every model, and the transformer
// pieces the encoders are built from.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/blocks/text_encoder.h"
#include "core/text/utf8.h"
#include "core/files/gguf_loader.h"
#include "core/kernels/gemm_q8.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"
#include "gguf.h"

namespace orvikembed {

// The calling thread's last failure text.
void set_error(std::string text);
const std::string& last_error();

// min(hardware parallelism, 8), or 4 when unknown, for 0; else the value.
int32_t resolve_threads(int32_t threads);
// Automatic threads for a model file: one per 8 MiB of its weights up to
// resolve_threads(0); a small model's graphs are done before more threads
// could meet at each operation's barrier.
int32_t threads_for_file(const char* path);
// The threads a graph of `product_flops` (its matrix products' operations)
// is worth, at most `threads`: one per kFlopsPerThread. Every operation of
// a graph ends at a barrier where all its threads meet; a short text's
// operations are a few microseconds of work each, so on many threads they
// wait more than they compute (a 32-token query took 3 to 5 times as long
// on 8 threads as on 2), while a reranker's batch of pairs keeps them all
// busy. The results do not depend on the count.
inline constexpr double kFlopsPerThread = 0.75e9;
int32_t threads_for_products(double product_flops, int32_t threads);
// While one lives, the graphs the calling thread computes run on at most
// `threads` of their runner's (0: no bound), so that a handle opened with
// every core can run a call on fewer. Scopes nest; the inner one holds.
class ThreadBound {
 public:
  explicit ThreadBound(int32_t threads);
  ~ThreadBound();
  ThreadBound(const ThreadBound&) = delete;
  ThreadBound& operator=(const ThreadBound&) = delete;

 private:
  int32_t outer_;
};
// `threads` within the calling thread's bound (at least 1).
int32_t bounded_threads(int32_t threads);
// The operations of a graph's matrix products (ggml's and the engine's
// 8-bit product nodes): 2 k n m for a [k, n] weight and m rows.
double product_flops(const ggml_cgraph* graph);

// Checked reads of one file's metadata and tensors. Every failure sets the
// thread's error text (naming the key or tensor) and answers false / null.
class ModelFile {
 public:
  // Opens the metadata; false for a missing, unreadable or non-GGUF file.
  bool open(const char* path);
  const gguf_context* gguf() const { return meta_.get(); }
  std::string architecture() const;

  // A required unsigned key within lo..hi.
  bool u32(const std::string& key, uint32_t lo, uint32_t hi, uint32_t& out) const;
  // An optional unsigned key within lo..hi (def when absent).
  bool u32_or(const std::string& key, uint32_t def, uint32_t lo, uint32_t hi, uint32_t& out) const;
  // An optional float key in (lo, hi) (def when absent).
  bool f32_or(const std::string& key, float def, float lo, float hi, float& out) const;
  bool has_key(const std::string& key) const;
  // The length of an array key (0 when absent or not an array).
  int64_t array_length(const std::string& key) const;

  // Binds every tensor of the file on `backend`.
  bool load(ggml_backend_t backend);
  // A tensor of exactly this shape, stored in a type its use accepts.
  ggml_tensor* tensor(const std::string& name, std::initializer_list<int64_t> ne, orvikasr::core_gguf::TensorUse use);
  // Dimension d of a loaded tensor as stored (0 when it is missing), for
  // shapes whose width the file decides.
  int64_t stored_dim(const std::string& name, int d) const;

 private:
  std::string path_;
  gguf_context_ptr meta_;
  orvikasr::core_gguf::WeightLoad weights_;

  friend struct Runner;
};

// A CPU backend with the model's weights and the graph allocator of its
// calls.
struct Runner {
  ggml_backend_ptr backend;
  ModelFile file;
  ggml_gallocr_ptr alloc;
  int32_t threads = 1;

  bool start(const char* path, int32_t threads);
  // Allocates a graph's tensors (inputs are set after this), then runs it;
  // false with the thread's error set.
  bool allocate(ggml_cgraph* graph);
  // Runs on `threads` threads, or with by_products on
  // threads_for_products(product_flops(graph), threads); either within the
  // calling thread's ThreadBound.
  bool compute(ggml_cgraph* graph);
  // Set by the text encoders, whose calls range from a few tokens of a
  // query to a batch of pairs; graphs of one row a step (a decoder's,
  // bound by reading the weights) keep every thread.
  bool by_products = false;
  // Makes the work memory of a graph of the largest input a model takes
  // (allocated, written, the weights' pages read) without running it, so
  // that the first call runs as fast as the ones after it; false with the
  // thread's error set.
  bool warm(ggml_cgraph* graph);
  // Packs the layers' Q8_0 product weights once (the joined projections
  // where fuse_qkv made them), and the heads' (null ones skipped), for a
  // model whose products are a few rows to a few hundred each (a text
  // query, a reranker's batch), so that its products do not pack them in
  // every call. A packed weight also keeps its products in one form at
  // every count of rows, so a score keeps its bits however its pairs are
  // batched. The weights are packed side by side on the model's threads
  // (a pack's bytes do not depend on the thread that makes it): one after
  // another they were a good part of a reranker's opening, which a search
  // that comes first waits for. False with the thread's error set when a
  // pack cannot be made (out of memory).
  bool pack(const std::vector<struct Block>& blocks, std::initializer_list<const ggml_tensor*> heads = {});
  // The bytes of the packs.
  size_t packed_bytes() const;
  // Joins each layer's query, key and value projections into one weight
  // of three times the rows (and their biases), so that a layer's three
  // products of the same rows run as one node (one rounding of the rows,
  // one pass of the tiles, one barrier) whose outputs are the three
  // products' values (on Q8_0 weights bit for bit: each output sums its
  // blocks alone). Layers whose three weights differ in type or width keep
  // them apart; false only when the joined tensors' memory cannot be had.
  // The three weights stay loaded beside the joined one.
  bool fuse_qkv(std::vector<struct Block>& blocks);

  // The joined projections (fuse_qkv).
  ggml_context_ptr fused_ctx;
  ggml_backend_buffer_ptr fused_buf;
  // Destroyed before the weights they were made from: one for each thread
  // that packed.
  std::vector<std::unique_ptr<orvikasr::core_gemm_q8::Packs>> packs;
};

// A scratch context for one graph (tensor headers only). Its memory, a few
// megabytes, comes from the ones this thread released before (a fresh
// allocation of that size is mapped anew and faulted in page by page in
// every call), and goes back to them when the scratch is destroyed.
struct GraphScratch {
  // The operations one graph holds.
  static constexpr size_t kNodes = 8192;
  GraphScratch() = default;
  GraphScratch(const GraphScratch&) = delete;
  GraphScratch& operator=(const GraphScratch&) = delete;
  ~GraphScratch();
  std::unique_ptr<uint8_t[]> memory;  // (outlives ctx)
  ggml_context_ptr ctx;
  ggml_cgraph* graph = nullptr;
  bool init();
};

// y = W x + b (b may be null).
ggml_tensor* linear(ggml_context* g, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);
// 0.5 x (1 + tanh(√(2/π) (x + 0.044715 x³))), written out: ggml's own GELU
// reads a half-precision table.
ggml_tensor* gelu_tanh(ggml_context* g, ggml_tensor* x);
// Layer normalisation over the first dimension, then scale and shift.
ggml_tensor* layer_norm(ggml_context* g, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps);

// One encoder layer's weights (every projection with its bias).
struct Block {
  ggml_tensor *q_w, *q_b, *k_w, *k_b, *v_w, *v_b, *o_w, *o_b;
  ggml_tensor *ln1_w, *ln1_b, *ln2_w, *ln2_b;
  ggml_tensor *up_w, *up_b, *down_w, *down_b;
  // q, k and v joined ([h, 3h] and [3h]), or null (Runner::fuse_qkv).
  ggml_tensor* qkv_w = nullptr;
  ggml_tensor* qkv_b = nullptr;
};
enum class Activation { kGeluErf, kQuickGelu };

// Reads blk.<i>.* with width h and feed-forward width f; false on the first
// refused tensor.
bool read_block(ModelFile& f, int i, int64_t h, int64_t ff, Block& b);
// The engine's text-encoder layer record over a block's tensors.
orvikasr::core_text_encoder::PostNormLayer as_layer(const Block& b);
// Multi-head self-attention of x [h, t] (no mask, or causal): the engine's
// text-encoder attention, as one node over every head.
ggml_tensor* self_attention(ggml_context* g, ggml_tensor* x, const Block& b, int64_t heads, bool causal);
ggml_tensor* feed_forward(ggml_context* g, ggml_tensor* x, const Block& b, Activation act);

// Reads a NUL-terminated UTF-8 text into code points (invalid bytes become
// U+FFFD).
std::vector<uint32_t> utf8_code_points(const std::string& text);
using orvikasr::core_utf8::append_utf8;

}  // namespace orvikembed
