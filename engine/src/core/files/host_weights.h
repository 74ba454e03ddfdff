// Host float copies of a model's weights, and the way back onto a compute
// backend, for the families that compute on plain host arrays and build
// their optional graphs from those same arrays (the speaker models).
//
// The copy rule, shared by every host copy of the engine: a tensor becomes a
// float array of its element count; F32 is read as is, F16 widened, other
// types converted with ggml's row conversion for that type (left zero-filled
// when ggml has none, see `converts_to_float`). A missing tensor gives an
// empty array.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/files/gguf_loader.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"

struct gguf_context;

namespace orvikasr {

namespace core_host_weights {

// The key's array of integers (any integer element type) as 32-bit values,
// or, when the key is missing or holds no integer array, an empty list.
std::vector<int32_t> kv_int_array(const gguf_context* gguf, const char* key);

// Whether the copy rule can read this element type.
bool converts_to_float(ggml_type type);
std::vector<float> tensor_floats(const ggml_tensor* t);
// The same copy, with a type the rule cannot read named on standard error
// as "<tag>: no dequantiser for tensor type <type>" (its array stays
// zero-filled, and the load goes on).
std::vector<float> floats_or_zeros(const ggml_tensor* t, const char* tag);
// Row `row` of a weight (its ne[0] values, rows nb[1] apart) into `out`;
// false, with `out` untouched, when the type has no conversion or the row is
// outside the tensor.
bool row_floats(const ggml_tensor* t, int64_t row, float* out);
// The name of the first tensor of zero elements, or null when none has.
// Families refuse such files: an empty weight would read as a missing one.
const char* first_empty_tensor(const std::map<std::string, ggml_tensor*>& tensors);
// False after "<tag>: tensor '<name>' holds no elements" when a tensor of
// the map is empty.
bool no_empty_tensor(const std::map<std::string, ggml_tensor*>& tensors, const char* tag);
std::vector<float> copy_floats(const std::map<std::string, ggml_tensor*>& tensors, const std::string& name);

// A float copy of every weight of a ggml context (the tensors of a weight
// load, in their order) by the copy rule above, for a CPU path that reads
// weights without converting them again. Four bytes per element.
struct F32HostCache {
  std::unordered_map<const ggml_tensor*, std::vector<float>> map;
  bool enabled = false;
  int32_t count = 0;  // tensors copied
  size_t bytes = 0;   // bytes of the copies
  void build(const ggml_context* weights);
  const std::vector<float>* find(const ggml_tensor* t) const;
};

// F32 graph tensors made from host arrays, allocated in one buffer of a
// compute backend. An empty array gives no tensor (null). The arrays must
// stay alive until `upload` has copied them.
class Upload {
 public:
  // Room for `n_tensors` descriptors; false from ok() when that fails.
  explicit Upload(size_t n_tensors);
  ~Upload();
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  bool ok() const { return ctx_ != nullptr; }
  // A tensor of the given shape (fastest dimension first) over `values`,
  // whose size must equal the shape's element count (else null, and
  // upload() fails).
  ggml_tensor* add(const std::vector<float>& values, std::initializer_list<int64_t> shape);
  // Allocates every tensor on `backend` and copies the values in; false when
  // a tensor could not be made or the buffer cannot be allocated.
  bool upload(ggml_backend_t backend);
  // Hands the context and buffer over to the caller (both null afterwards).
  void release(ggml_context_ptr* ctx, ggml_backend_buffer_ptr* buf);

 private:
  ggml_context_ptr ctx_;
  ggml_backend_buffer_ptr buf_;
  bool failed_ = false;
  std::vector<std::pair<ggml_tensor*, const std::vector<float>*>> pending_;
};

// The file's tensors bound on a weight backend for a context's lifetime.
// Owns the backend and the weights (released with it, or early by
// `release`).
struct BoundWeights {
  ggml_backend_ptr backend;  // the weight backend, released after the weights
  std::map<std::string, ggml_tensor*> tensors;

  // Takes `backend` over and binds every tensor of the file on it; a file
  // with a tensor of zero elements is refused too. False after a message
  // under `tag`.
  bool bind(const char* path, ggml_backend_t backend, const char* tag);
  void release();

 private:
  core_gguf::WeightLoad load_;
};

// A new context filled by `load` (bool(Ctx&)), or null after `release`
// (void(Ctx*)) freed the half-built one; running out of memory fails the
// load with a message under `tag` instead of escaping.
template <typename Ctx, typename Load, typename Release>
Ctx* load_guarded(const char* tag, const char* path, int32_t n_threads, Load load, Release release) {
  if (path == nullptr) return nullptr;
  auto* c = new (std::nothrow) Ctx();
  if (c == nullptr) return nullptr;
  c->n_threads = n_threads < 1 ? 4 : n_threads;
  bool ok = false;
  try {
    ok = load(*c, path);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: out of memory while loading '%s'\n", tag, path);
  }
  if (!ok) {
    release(c);
    return nullptr;
  }
  return c;
}

}  // namespace core_host_weights

}  // namespace orvikasr
