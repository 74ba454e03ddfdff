// Two stores of the loader frame for families that keep their weights and
// caches themselves instead of in a `core_gguf::WeightLoad`:
//
// - `OwnFile`, the own-reader mode: ggml's GGUF reader makes the tensor
//   headers, one buffer on a backend holds them all and every tensor's bytes
//   are read from the file by offset. A tensor whose bytes end past the file
//   fails the load: a cut file is never bound with zero-filled weights.
// - `KvPair`, the KV allocator: two zeroed 4-D cache tensors "kv_k" and
//   "kv_v" [head_dim, n_ctx, n_kv_heads, n_layers] in one buffer, whose size
//   is computed without overflow and refused above a bound before anything
//   is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"

struct gguf_context;

namespace orvikasr {

namespace core_frame {

// The family's lines for the own reader, each a printf format after "<tag>: ".
struct OwnWords {
  const char* open_failed = "failed to load '%s'";                // the path
  const char* alloc_failed = "failed to allocate weight buffer";  // no argument
  const char* reopen_failed = "cannot open '%s'";                 // the path
  const char* short_read = "short read on tensor '%s'";           // the tensor name
};

struct OwnFile {
  gguf_context_ptr gguf;  // the metadata (the family reads its keys from it)
  ggml_context_ptr ctx;   // the tensor headers
  ggml_backend_buffer_ptr buf;
  std::map<std::string, ggml_tensor*> tensors;  // by name, for the frame's binding

  // Metadata and headers, no data. False after the open line.
  bool open(const char* path, const char* tag, const OwnWords& words = {});
  // One buffer on `backend` for every header, then each tensor's bytes in
  // file order. False after the family's line; a short read names the
  // tensor and fails.
  bool load(const char* path, ggml_backend_t backend, const char* tag, const OwnWords& words = {});
  // A tensor by name, or null.
  ggml_tensor* get(const char* name) const;
  size_t size() const { return buf ? ggml_backend_buffer_get_size(buf.get()) : 0; }
  void close_metadata() { gguf.reset(); }
};

// An array of int32 stored exactly as such. A missing key leaves `out` and
// gives true with `present` false; another stored type gives false after
// "<tag>: key '<key>' is stored as <type>, expected array of i32".
bool read_i32_array(const gguf_context* g, const char* key, std::vector<int32_t>& out, bool& present, const char* tag);

// The GPU backend a family of these stores asks for: the engine's choice,
// or, in tests, the source set here (null restores the engine's choice).
using GpuSource = ggml_backend_t (*)();
void set_gpu_source(GpuSource source);
ggml_backend_t gpu_backend();

// Bytes of a [head_dim, n_ctx, n_kv_heads, n_layers] tensor of `type`, or 0
// when a count is not positive or the product overflows.
uint64_t kv_bytes(ggml_type type, int64_t head_dim, int64_t n_ctx, int64_t n_kv_heads, int64_t n_layers);

// A cache bigger than this is refused before any allocation.
inline constexpr uint64_t kMaxKvBytes = uint64_t{16} << 30;
// The longest context a cache is made for, whatever a key or a caller asks.
inline constexpr int64_t kMaxKvContext = int64_t{1} << 17;

struct KvPair {
  ggml_context_ptr ctx;
  ggml_backend_buffer_ptr buf;
  ggml_tensor* k = nullptr;
  ggml_tensor* v = nullptr;
  int32_t n_ctx = 0;

  // K of `k_type`, V of `v_type`, zeroed, on `backend`. False (nothing kept)
  // when a count is not positive, the context is above kMaxKvContext, the
  // size is above kMaxKvBytes or the allocation fails; the caller prints its
  // own line.
  bool alloc(ggml_backend_t backend, ggml_type k_type, ggml_type v_type, int64_t head_dim, int64_t n_ctx,
             int64_t n_kv_heads, int64_t n_layers, const char* k_name = "kv_k", const char* v_name = "kv_v");
  void release();
  size_t size() const { return buf ? ggml_backend_buffer_get_size(buf.get()) : 0; }
};

}  // namespace core_frame

}  // namespace orvikasr
