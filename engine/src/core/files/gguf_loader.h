// GGUF weight loader shared by every model family.
//
// A family reads its settings with `open_metadata` and the typed key getters,
// loads all (or some) tensors of the file onto a ggml backend with one of the
// loaders and binds its tensors with `require` / `try_get`. The record
// releases what it holds when it goes (`free_weights` empties it earlier).
//
// The loaders bind tensors straight into a private mapping of the file on CPU
// backends, into one device buffer over the mapping on devices that accept
// host memory, and otherwise allocate and copy. Every tensor's file range is
// checked against the file before it is used: a truncated or malformed file
// fails its load with a message, it is never read past its end.
//
// All loaders take a log tag (null means "core_gguf") that prefixes their
// messages on standard error, return true on success, and on failure leave
// the record empty (no buffers, context or tensors). The record passed in must
// be empty. Loads may run on any thread; nothing throws.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpp.h"

struct gguf_context;

namespace orvikasr {

namespace core_gguf {

// Frees a weight buffer with the buffers chained to it and the file mapping
// behind it; sets the handle to null. Null is a no-op.
void release_weight_buffer(ggml_backend_buffer_t& buf);

struct WeightBufferRelease {
  void operator()(ggml_backend_buffer_t buf) const { release_weight_buffer(buf); }
};
// A weight buffer as the loaders hand it out: released with its chain and
// mapping.
using WeightBuffer = std::unique_ptr<ggml_backend_buffer, WeightBufferRelease>;

// What a load leaves behind. Owns its buffers and tensor headers (the
// buffers are released first); `free_weights` empties it early. Move-only.
struct WeightLoad {
  ggml_context_ptr ctx;  // tensor headers of the loaded tensors (no data)
  WeightBuffer buf;      // primary weight buffer (GPU part of a split, repacked part)
  WeightBuffer buf_cpu;  // CPU part of a split or repack load, or null
  // Second and later chunks of a split. Listed only: they are freed through
  // the chain of buf or buf_cpu.
  std::vector<ggml_backend_buffer_t> extra_bufs;
  std::map<std::string, ggml_tensor*> tensors;
};

// Tensor predicates get the tensor name and the caller's pointer.
using TensorPredicate = bool (*)(const char* name, void* user);

// Model files must be regular files: a FIFO would block the open, a device
// or a folder would be read without end or fail late. `open_regular` opens
// `path` for reading without blocking, refuses anything but a regular file
// and hands back a blocking stream (null after "<tag>: '<path>' is not a
// regular file" or "<tag>: cannot open '<path>'"). `is_regular_file` asks
// the same of the file system, quietly; `exists_irregular` is true only for
// a path that exists and is no regular file.
std::FILE* open_regular(const char* path, const char* tag);
bool is_regular_file(const char* path);
bool exists_irregular(const char* path);
// A side file of a model (a tokenizer, a codebook, a speaker embedding, a
// developer's reference features) read whole through open_regular, so that
// a FIFO or a device in its place is refused at once: false after a line
// naming it when it cannot be opened so or holds more than `max_bytes`
// ("<tag>: '<path>' holds <n> bytes, more than the <max> a <what> may").
bool read_regular(const char* path, uint64_t max_bytes, const char* what, const char* tag, std::string& out);
// gguf_init_from_file through open_regular (null after its message, or
// when ggml cannot parse the file).
gguf_context_ptr init_gguf(const char* path, bool no_alloc, ggml_context** ctx, const char* tag);

// Key/value and tensor-info sections only. Null (after a message) on failure.
gguf_context_ptr open_metadata(const char* path);

// The one integer reader under every getter and key table of the engine:
// the key's value at its stored width (8 to 64 bits, signed or unsigned),
// exact in `v`. False, `v` untouched, for a missing key or one of another
// type.
bool kv_integer(const gguf_context* gguf, const char* key, long double& v);

// A value read by kv_integer narrowed into [lo, hi], compared at its full
// width: itself when it lies there, otherwise "<tag>: key '<key>' = <v> does
// not fit <what>" and `refused` (a value the caller's range check refuses,
// never the value's low bits: 4294967297 is no 1).
int64_t narrow_integer(long double v, int64_t lo, int64_t hi, int64_t refused, const char* key, const char* what,
                       const char* tag);

// Typed getters: a missing key or a stored type the getter does not accept
// gives the default. A 64-bit integer beyond the getter's 32 bits gives all
// ones for kv_u32 (any range refuses it) and the nearer end of the int32
// range for kv_i32, each after a line naming the key, never its low bits;
// a negative value of 32 bits converts to uint32 as C++ does.
uint32_t kv_u32(const gguf_context* gguf, const char* key, uint32_t def);  // any 8..64-bit integer
int32_t kv_i32(const gguf_context* gguf, const char* key, int32_t def);    // 32- and 64-bit integers only
float kv_f32(const gguf_context* gguf, const char* key, float def);        // FLOAT32 or FLOAT64
bool kv_bool(const gguf_context* gguf, const char* key, bool def);
std::string kv_str(const gguf_context* gguf, const char* key, const char* def);  // null default: ""
std::vector<std::string> kv_str_array(const gguf_context* gguf, const char* key);
std::vector<float> kv_f32_array(const gguf_context* gguf, const char* key);

// Every tensor of the file on `backend`. On a non-CPU backend the tensors it
// cannot hold are kept on a CPU backend of the loader's own (automatic fit)
// unless ORVIKASR_GGUF_NO_FIT is present; their buffer is then chained to buf.
bool load_weights(const char* path, ggml_backend_t backend, const char* tag, WeightLoad& wl);

// Tensors for which `is_gpu` answers true on `gpu`, the others on `cpu`, each
// list in chunks of at most ORVIKASR_GGUF_MAX_ALLOC_CHUNK bytes (1.5 GiB).
// With `keep`, only the tensors it answers true for are loaded at all.
bool load_weights_split(const char* path, ggml_backend_t gpu, ggml_backend_t cpu, TensorPredicate is_gpu, void* user,
                        const char* tag, WeightLoad& wl, TensorPredicate keep = nullptr, void* keep_user = nullptr);

// Like the automatic fit, but with the caller's CPU backend and buf / buf_cpu
// kept apart. `n_cpu` (may be null) receives the number of tensors kept off
// the GPU.
bool load_weights_fit(const char* path, ggml_backend_t gpu, ggml_backend_t cpu, const char* tag, WeightLoad& wl,
                      int32_t* n_cpu);

// Only the tensors `keep` answers true for.
bool load_weights_filtered(const char* path, ggml_backend_t backend, TensorPredicate keep, void* user, const char* tag,
                           WeightLoad& wl);

// 2-D tensors accepted by `pred` and by the CPU's repacking buffer type go to
// that type (buf), the rest to the backend's default type (buf_cpu). Falls
// back to `load_weights` when repacking does not apply. `n_repacked` may be null.
bool load_weights_repack(const char* path, ggml_backend_t backend, TensorPredicate pred, void* user, const char* tag,
                         WeightLoad& wl, int32_t* n_repacked);

// The CPU's repacking buffer type (ORVIKASR_GGUF_EXTRA_BUFT names another
// of the CPU's extra types), or null. The only extra type weights go to: the
// others (a matrix-tile buffer, say) are no host memory, which the engine's
// own kernels need.
ggml_backend_buffer_type_t repack_buft();

// Whether the repacking buffer type rearranges a 2-D tensor of this type and shape.
bool repack_buft_accepts(ggml_type type, int64_t ne0, int64_t ne1);

// Releases everything the record holds and returns it to the empty state.
void free_weights(WeightLoad& wl);

// Advises random access on the file mapping behind a weight buffer (if any).
void mmap_advise_random(ggml_backend_buffer_t buf);

ggml_tensor* try_get(const std::map<std::string, ggml_tensor*>& tensors, const char* name);
// As try_get, with a message naming the missing tensor.
ggml_tensor* require(const std::map<std::string, ggml_tensor*>& tensors, const char* name, const char* tag);
// As require, and the tensor's dimensions must be exactly `ne` (missing
// trailing dimensions are 1). Families check the sizes they read from keys
// against the tensors with it before using them as bounds.
ggml_tensor* require_shape(const std::map<std::string, ggml_tensor*>& tensors, const char* name,
                           std::initializer_list<int64_t> ne, const char* tag);

// True when `t` is null or its dimensions are exactly `ne` (missing trailing
// dimensions are 1); otherwise a message "<tag>: tensor '<name>' has shape
// [ne0, ne1] but [w0, w1] was expected" (each up to its last dimension that
// is not 1) and false. Families check the tensors they have already looked
// up with it: every dimension in order, so that a transposed matrix, whose
// element count is right, is refused too.
bool check_tensor_shape(const ggml_tensor* t, std::initializer_list<int64_t> ne, const char* tag);

// What a graph does with a tensor, for the element-type check at load: ggml
// aborts on an operation whose operand types it has no kernel for, so a
// family checks every tensor its graphs use before building one.
enum class TensorUse {
  kElementwise,  // multiplied or added element by element into F32 values (norm weights, biases): F32
  kMatrix,       // first operand of a matrix product or a row lookup: F32, F16, BF16 or a block type
  kConvKernel,   // read as F32 by a convolution stem or cast to F32: F32, F16 or BF16
  kHostFloats,   // converted to floats on the host: any type with a float conversion
};

// True when `t` (not null) is stored in a type `use` accepts; otherwise a
// message "<tag>: tensor '<name>' is stored as <type>, but ..." and false.
bool check_tensor_type(const ggml_tensor* t, TensorUse use, const char* tag);

// Range checks of values read from a file, with a message naming `key`:
// lo <= v <= hi; a finite float above `lo` (or equal when `lo_inclusive`)
// and below `hi`.
bool check_range(const char* tag, const char* key, uint64_t v, uint64_t lo, uint64_t hi);
bool check_float_range(const char* tag, const char* key, float v, float lo, bool lo_inclusive, float hi);

// `pattern` with its one integer conversion (%d, %i or %u, optional flags and
// width) filled with `layer`, cut to 255 bytes. A pattern with any other
// conversion gives an empty text.
std::string format_layer_name(const char* pattern, int32_t layer);

// Layer-offload predicates. `is_gpu_tensor_blk` takes a pointer to an int32
// layer limit: "blk.N." tensors go to the GPU only when N is below it.
bool is_gpu_tensor_blk(const char* name, void* limit);
struct PrefixLimit {
  const char* prefix = nullptr;
  int32_t limit = 0;
};
// Takes a PrefixLimit*: "<prefix>N." tensors with N at least the limit stay on the CPU.
bool is_gpu_tensor_with_prefix(const char* name, void* rec);

namespace detail {
// Test hook: make every file mapping fail, so the read-based paths run.
void set_mapping_disabled_for_tests(bool disabled);
// True when `buf` is a buffer over a private file mapping.
bool is_private_mmap_buffer(ggml_backend_buffer_t buf);
// Number of buffers chained to `buf` (for tests).
size_t chain_length(ggml_backend_buffer_t buf);
}  // namespace detail

}  // namespace core_gguf

}  // namespace orvikasr
