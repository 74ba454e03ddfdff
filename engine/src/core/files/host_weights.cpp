/*
 * Turns stored weights into plain float arrays on the host, and carries such arrays back onto a
 * backend as F32 tensors. Whole-tensor copies go through tensor_floats, which the cache, the
 * lookup by name and floats_or_zeros share, while row_floats applies the same conversion to one
 * row. BoundWeights fills itself through the weight loader and keeps backend, tensor headers and
 * data together until release. Upload works in a fixed order: construct it, add the arrays, upload
 * them, then pass context and buffer on with release.
 */
#include "core/files/host_weights.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/files/gguf_loader.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"

namespace orvikasr {

namespace core_host_weights {

std::vector<int32_t> kv_int_array(const gguf_context* gguf, const char* key) {
  if (gguf == nullptr || key == nullptr) return {};
  const int64_t id = gguf_find_key(gguf, key);
  if (id < 0 || gguf_get_kv_type(gguf, id) != GGUF_TYPE_ARRAY) return {};
  const gguf_type type = gguf_get_arr_type(gguf, id);
  // String and nested arrays have no flat block of numbers to read, and float or bool arrays are
  // refused rather than cast, so only the eight integer types reach the switch.
  if (type == GGUF_TYPE_STRING || type == GGUF_TYPE_ARRAY || type == GGUF_TYPE_FLOAT32 || type == GGUF_TYPE_FLOAT64 ||
      type == GGUF_TYPE_BOOL) {
    return {};
  }
  const size_t n = gguf_get_arr_n(gguf, id);
  const void* data = n > 0 ? gguf_get_arr_data(gguf, id) : nullptr;
  std::vector<int32_t> out;
  out.reserve(n);
  // The argument only selects the element type; its value is never used. Signed types keep their
  // sign: a stored int8 of -1 becomes -1, a stored uint8 of 255 becomes 255.
  const auto read = [&](auto tag) {
    using T = decltype(tag);
    const T* v = static_cast<const T*>(data);
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<int32_t>(v[i]));
  };
  switch (type) {
    case GGUF_TYPE_UINT8:
      read(uint8_t{});
      break;
    case GGUF_TYPE_INT8:
      read(int8_t{});
      break;
    case GGUF_TYPE_UINT16:
      read(uint16_t{});
      break;
    case GGUF_TYPE_INT16:
      read(int16_t{});
      break;
    case GGUF_TYPE_UINT32:
      read(uint32_t{});
      break;
    case GGUF_TYPE_INT32:
      read(int32_t{});
      break;
    case GGUF_TYPE_UINT64:
      read(uint64_t{});
      break;
    case GGUF_TYPE_INT64:
      read(int64_t{});
      break;
    default:
      break;
  }
  return out;
}

bool converts_to_float(ggml_type type) {
  // F32 and F16 are answered before the traits are asked, because widen handles both without a
  // to_float function.
  if (type == GGML_TYPE_F32 || type == GGML_TYPE_F16) return true;
  const ggml_type_traits* tr = ggml_get_type_traits(type);
  return tr != nullptr && tr->to_float != nullptr;
}

namespace {

// `n` values of `type` in `raw` as floats; the caller has checked the type.
void widen(ggml_type type, const uint8_t* raw, float* out, int64_t n) {
  if (type == GGML_TYPE_F32) {
    std::memcpy(out, raw, static_cast<size_t>(n) * sizeof(float));
  } else if (type == GGML_TYPE_F16) {
    ggml_cpu_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t*>(raw), out, n);
  } else {
    // Block types decode only in whole blocks, so callers pass complete rows of ne[0] values.
    ggml_get_type_traits(type)->to_float(raw, out, n);
  }
}

}  // namespace

// An empty result means a null tensor or one without elements. A type without a conversion still
// gives the full element count, all zeros, so the size alone does not show that the values were
// read.
std::vector<float> tensor_floats(const ggml_tensor* t) {
  if (t == nullptr) return {};
  const int64_t n = ggml_nelements(t);
  if (n <= 0) return {};
  std::vector<float> out(static_cast<size_t>(n), 0.0f);
  if (t->type == GGML_TYPE_F32) {
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    return out;
  }
  if (!converts_to_float(t->type) || t->ne[0] <= 0) return out;
  // Rows are read a block at a time into one bounded buffer, so the raw
  // copy stays in cache while it is widened.
  const size_t row = ggml_row_size(t->type, t->ne[0]);
  const int64_t rows = n / t->ne[0];
  // The block is as many rows as fit in 256 KiB, but at least one. An F16 row of 1024 values takes
  // 2048 bytes, so 128 rows are read at a time; a row larger than 256 KiB makes the division 0 and
  // is read alone.
  const int64_t block = std::max<int64_t>(1, static_cast<int64_t>((size_t{1} << 18) / std::max<size_t>(row, 1)));
  std::vector<uint8_t> raw(static_cast<size_t>(std::min(block, rows)) * row);
  for (int64_t r0 = 0; r0 < rows; r0 += block) {
    // The last block may be shorter: 300 rows in blocks of 128 are read as 128, 128 and 44.
    const int64_t nr = std::min(block, rows - r0);
    ggml_backend_tensor_get(t, raw.data(), static_cast<size_t>(r0) * row, static_cast<size_t>(nr) * row);
    for (int64_t r = 0; r < nr; ++r) {
      widen(t->type, raw.data() + static_cast<size_t>(r) * row,
            out.data() + static_cast<size_t>((r0 + r) * t->ne[0]), t->ne[0]);
    }
  }
  return out;
}

std::vector<float> floats_or_zeros(const ggml_tensor* t, const char* tag) {
  if (t != nullptr && t->type != GGML_TYPE_F32 && !converts_to_float(t->type)) {
    std::fprintf(stderr, "%s: no dequantiser for tensor type %s\n", tag, ggml_type_name(t->type));
  }
  return tensor_floats(t);
}

// Entries are keyed by the address of the tensor header, so lookups need the very tensors of this
// context. The totals are added to, not reset.
void F32HostCache::build(const ggml_context* weights) {
  enabled = true;
  if (weights == nullptr) return;
  auto* c = const_cast<ggml_context*>(weights);
  for (ggml_tensor* t = ggml_get_first_tensor(c); t != nullptr; t = ggml_get_next_tensor(c, t)) {
    std::vector<float> v = tensor_floats(t);
    if (v.size() != static_cast<size_t>(std::max<int64_t>(ggml_nelements(t), 0))) {
      v.assign(static_cast<size_t>(std::max<int64_t>(ggml_nelements(t), 0)), 0.0f);
    }
    bytes += v.size() * sizeof(float);
    ++count;
    map[t] = std::move(v);
  }
}

// The pointer refers to the array inside the map and lasts only as long as its entry. A tensor of
// an unconvertible type is found too, with zeros.
const std::vector<float>* F32HostCache::find(const ggml_tensor* t) const {
  auto it = map.find(t);
  return it == map.end() ? nullptr : &it->second;
}

bool row_floats(const ggml_tensor* t, int64_t row, float* out) {
  // Every check comes before the first write, which is what leaves `out` untouched on failure.
  // Refusing ne[0] <= 0 here also protects the division on the next line.
  if (t == nullptr || out == nullptr || row < 0 || t->ne[0] <= 0 || !converts_to_float(t->type)) return false;
  // Rows are counted through the higher dimensions as well: a 4 x 3 x 2 tensor has rows 0 to 5.
  if (row >= ggml_nelements(t) / t->ne[0]) return false;
  const size_t bytes = ggml_row_size(t->type, t->ne[0]);
  const size_t offset = static_cast<size_t>(row) * t->nb[1];
  if (t->type == GGML_TYPE_F32) {
    ggml_backend_tensor_get(t, out, offset, bytes);
    return true;
  }
  std::vector<uint8_t> raw(bytes);
  ggml_backend_tensor_get(t, raw.data(), offset, bytes);
  widen(t->type, raw.data(), out, t->ne[0]);
  return true;
}

// The map is sorted, so the first name in alphabetical order is reported. A null tensor counts as
// empty. The returned text belongs to the map's key and must not outlive that entry.
const char* first_empty_tensor(const std::map<std::string, ggml_tensor*>& tensors) {
  for (const auto& [name, t] : tensors) {
    if (t == nullptr || ggml_nelements(t) == 0) return name.c_str();
  }
  return nullptr;
}

bool no_empty_tensor(const std::map<std::string, ggml_tensor*>& tensors, const char* tag) {
  const char* name = first_empty_tensor(tensors);
  if (name == nullptr) return true;
  std::fprintf(stderr, "%s: tensor '%s' holds no elements\n", tag, name);
  return false;
}

std::vector<float> copy_floats(const std::map<std::string, ggml_tensor*>& tensors, const std::string& name) {
  const auto it = tensors.find(name);
  return it != tensors.end() ? tensor_floats(it->second) : std::vector<float>{};
}

bool BoundWeights::bind(const char* path, ggml_backend_t b, const char* tag) {
  release();
  // Ownership passes before the load, so the backend is freed with this record even when the load
  // fails.
  backend.reset(b);
  if (!core_gguf::load_weights(path, b, tag, load_)) return false;
  tensors = std::move(load_.tensors);
  if (const char* empty = first_empty_tensor(tensors)) {
    std::fprintf(stderr, "%s: tensor '%s' holds no values\n", tag, empty);
    return false;
  }
  return true;
}

void BoundWeights::release() {
  tensors.clear();
  // The weights go before the backend, since their buffers were allocated from it. The map is
  // cleared first because its pointers lead into the headers freed here.
  core_gguf::free_weights(load_);
  backend.reset();
}

Upload::Upload(size_t n_tensors) {
  ggml_init_params p{};
  // The context holds headers only, with one to spare; the data gets its own buffer in upload.
  p.mem_size = ggml_tensor_overhead() * (n_tensors + 1);
  p.no_alloc = true;
  ctx_.reset(ggml_init(p));
}

Upload::~Upload() = default;

ggml_tensor* Upload::add(const std::vector<float>& values, std::initializer_list<int64_t> shape) {
  // An empty array is an absent optional weight: the caller gets null, but upload can still
  // succeed. The mismatches below set failed_, which is never cleared.
  if (ctx_ == nullptr || values.empty()) return nullptr;
  int64_t ne[4] = {1, 1, 1, 1};
  int64_t count = 1;
  int dims = 0;
  for (int64_t d : shape) {
    if (dims == 4 || d < 1) {
      failed_ = true;
      return nullptr;
    }
    ne[dims++] = d;
    count *= d;
  }
  // The room left is checked beforehand because ggml aborts when a context is full. For the shape
  // {80, 512}, `values` must hold 40960 floats.
  if (dims == 0 || count != static_cast<int64_t>(values.size()) ||
      ggml_get_mem_size(ctx_.get()) - ggml_used_mem(ctx_.get()) < ggml_tensor_overhead()) {
    failed_ = true;
    return nullptr;
  }
  ggml_tensor* t = ggml_new_tensor(ctx_.get(), GGML_TYPE_F32, dims, ne);
  pending_.emplace_back(t, &values);
  return t;
}

bool Upload::upload(ggml_backend_t backend) {
  if (ctx_ == nullptr || failed_ || backend == nullptr) return false;
  // Without this return, a set with no arrays would fail, as ggml returns no buffer when there is
  // nothing to allocate.
  if (pending_.empty()) return true;
  buf_.reset(ggml_backend_alloc_ctx_tensors(ctx_.get(), backend));
  if (buf_ == nullptr) return false;
  for (const auto& [t, values] : pending_)
    ggml_backend_tensor_set(t, values->data(), 0, values->size() * sizeof(float));
  pending_.clear();
  return true;
}

void Upload::release(ggml_context_ptr* ctx, ggml_backend_buffer_ptr* buf) {
  *ctx = std::move(ctx_);
  *buf = std::move(buf_);
}

}  // namespace core_host_weights

}  // namespace orvikasr
