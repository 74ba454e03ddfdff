// The own-reader weight store and the KV allocator of the loader frame.
#include "core/files/frame_store.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "core/files/gguf_loader.h"
#include "core/runtime/gpu_backend.h"
#include "gguf.h"

namespace orvikasr {

namespace core_frame {

namespace {

// Prints one line in three writes. `arg` is passed even when the format has no conversion, as with
// `alloc_failed`; printf ignores surplus arguments.
void say(const char* tag, const char* format, const char* arg) {
  std::fprintf(stderr, "%s: ", tag);
  std::fprintf(stderr, format, arg);  // NOLINT: the family's own format
  std::fputc('\n', stderr);
}

// Lets the unique_ptr in `load` close the stream on each of its return paths.
struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

// Drops the old buffer before the headers that describe it, then reads headers only. `load` must
// follow before tensor data can be used.
bool OwnFile::open(const char* path, const char* tag, const OwnWords& words) {
  buf.reset();
  ctx.reset();
  ggml_context* meta = nullptr;
  gguf = path != nullptr ? core_gguf::init_gguf(path, true, &meta, tag) : nullptr;
  if (!gguf) {
    say(tag, words.open_failed, path != nullptr ? path : "(null)");
    return false;
  }
  // `ctx` now owns the headers. The pointers in `tensors` point into it and die with it.
  ctx.reset(meta);
  tensors.clear();
  for (ggml_tensor* t = ggml_get_first_tensor(meta); t != nullptr; t = ggml_get_next_tensor(meta, t)) {
    tensors[ggml_get_name(t)] = t;
  }
  return true;
}

// Needs the metadata from `open`, so it must run before `close_metadata`. The offsets come from
// that metadata, so `path` has to name the same file.
bool OwnFile::load(const char* path, ggml_backend_t backend, const char* tag, const OwnWords& words) {
  if (!gguf || !ctx || backend == nullptr) return false;
  const int64_t n = gguf_get_n_tensors(gguf.get());
  // With no tensors the allocation is skipped: `buf` stays null, `size()` gives 0 and the load can
  // still succeed.
  if (n > 0) {
    buf.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), backend));
    if (!buf) {
      say(tag, words.alloc_failed, "");
      return false;
    }
    ggml_backend_buffer_set_usage(buf.get(), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  }
  std::unique_ptr<std::FILE, FileClose> f(core_gguf::open_regular(path, tag));
  if (!f) {
    say(tag, words.reopen_failed, path);
    return false;
  }
  const size_t base = gguf_get_data_offset(gguf.get());
  // One reused host buffer of at most 64 MiB: a large tensor goes over in
  // pieces instead of needing its whole size twice.
  constexpr size_t kChunk = size_t{64} << 20;
  std::vector<uint8_t> host;
  for (int64_t i = 0; i < n; ++i) {
    const char* name = gguf_get_tensor_name(gguf.get(), i);
    ggml_tensor* t = ggml_get_tensor(ctx.get(), name);
    if (t == nullptr) continue;
    const size_t bytes = ggml_nbytes(t);
    const size_t off = gguf_get_tensor_offset(gguf.get(), i);
    // The first test keeps `off + base` from wrapping in the second, which exists because fseek
    // takes a long.
    if (off > std::numeric_limits<size_t>::max() - base ||
        off + base > static_cast<size_t>(std::numeric_limits<long>::max())) {
      say(tag, words.short_read, name);
      return false;
    }
    if (std::fseek(f.get(), static_cast<long>(base + off), SEEK_SET) != 0) {
      say(tag, words.short_read, name);
      return false;
    }
    host.resize(std::min(bytes, kChunk));
    // `done` is the offset inside the tensor. A 150 MiB tensor goes over as 64, 64 and 22 MiB; one
    // of zero bytes skips the loop.
    for (size_t done = 0; done < bytes;) {
      const size_t part = std::min(kChunk, bytes - done);
      if (std::fread(host.data(), 1, part, f.get()) != part) {
        say(tag, words.short_read, name);
        return false;
      }
      ggml_backend_tensor_set(t, host.data(), done, part);
      done += part;
    }
  }
  return true;
}

ggml_tensor* OwnFile::get(const char* name) const { return ctx ? ggml_get_tensor(ctx.get(), name) : nullptr; }

// `out` is replaced only on success. `present` tells a missing key (or null `g`) from a stored
// empty array.
bool read_i32_array(const gguf_context* g, const char* key, std::vector<int32_t>& out, bool& present, const char* tag) {
  present = false;
  if (g == nullptr) return true;
  const int64_t id = gguf_find_key(g, key);
  if (id < 0) return true;
  const gguf_type t = gguf_get_kv_type(g, id);
  if (t != GGUF_TYPE_ARRAY || gguf_get_arr_type(g, id) != GGUF_TYPE_INT32) {
    if (t == GGUF_TYPE_ARRAY) {
      std::fprintf(stderr, "%s: key '%s' is stored as array of %s, expected array of i32\n", tag, key,
                   gguf_type_name(gguf_get_arr_type(g, id)));
    } else {
      std::fprintf(stderr, "%s: key '%s' is stored as %s, expected array of i32\n", tag, key, gguf_type_name(t));
    }
    return false;
  }
  const size_t n = gguf_get_arr_n(g, id);
  const auto* v = static_cast<const int32_t*>(n > 0 ? gguf_get_arr_data(g, id) : nullptr);
  out.assign(v, v + n);
  present = true;
  return true;
}

namespace {
GpuSource g_gpu_source = nullptr;
}  // namespace

void set_gpu_source(GpuSource source) { g_gpu_source = source; }

ggml_backend_t gpu_backend() { return g_gpu_source != nullptr ? g_gpu_source() : orvikasr_init_gpu_backend(); }

// Example: F16 with head_dim 64, context 1024, 8 heads and 4 layers has a row of 128 bytes, then
// 131072, 1048576 and 4194304 in total.
uint64_t kv_bytes(ggml_type type, int64_t head_dim, int64_t n_ctx, int64_t n_kv_heads, int64_t n_layers) {
  if (head_dim < 1 || n_ctx < 1 || n_kv_heads < 1 || n_layers < 1) return 0;
  // A row must be whole blocks of the type for its byte size to be defined.
  if (head_dim % ggml_blck_size(type) != 0) return 0;
  const uint64_t row = ggml_row_size(type, head_dim);
  uint64_t total = row;
  for (const int64_t m : {n_ctx, n_kv_heads, n_layers}) {
    // Dividing the maximum first finds the overflow before the multiplication can wrap.
    if (total > std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(m)) return 0;
    total *= static_cast<uint64_t>(m);
  }
  return total;
}

bool KvPair::alloc(ggml_backend_t backend, ggml_type k_type, ggml_type v_type, int64_t head_dim, int64_t ctx_len,
                   int64_t n_kv_heads, int64_t n_layers, const char* k_name, const char* v_name) {
  // Frees an earlier cache first, so the old and new ones are not held together and a refusal
  // leaves the pair empty.
  release();
  const uint64_t kb = kv_bytes(k_type, head_dim, ctx_len, n_kv_heads, n_layers);
  const uint64_t vb = kv_bytes(v_type, head_dim, ctx_len, n_kv_heads, n_layers);
  // The bound covers K and V together: 10 GiB of K leaves 6 GiB for V. Testing `kb` first keeps
  // the subtraction from wrapping.
  if (backend == nullptr || kb == 0 || vb == 0 || kb > kMaxKvBytes || vb > kMaxKvBytes - kb) return false;
  // This bound also makes the later narrowing of `ctx_len` to int32 lossless.
  if (ctx_len > kMaxKvContext) return false;
  // Room for two tensor headers; the data goes into the backend buffer.
  ggml_init_params ip{2 * ggml_tensor_overhead() + 64, nullptr, true};
  ctx.reset(ggml_init(ip));
  if (!ctx) return false;
  k = ggml_new_tensor_4d(ctx.get(), k_type, head_dim, ctx_len, n_kv_heads, n_layers);
  v = ggml_new_tensor_4d(ctx.get(), v_type, head_dim, ctx_len, n_kv_heads, n_layers);
  ggml_set_name(k, k_name);
  ggml_set_name(v, v_name);
  buf.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), backend));
  if (!buf) {
    release();
    return false;
  }
  ggml_backend_buffer_clear(buf.get(), 0);
  n_ctx = static_cast<int32_t>(ctx_len);
  return true;
}

// Tensors point into `ctx`, so they are nulled with it. Calling this on an empty pair does
// nothing.
void KvPair::release() {
  buf.reset();
  ctx.reset();
  k = nullptr;
  v = nullptr;
  n_ctx = 0;
}

}  // namespace core_frame

}  // namespace orvikasr
