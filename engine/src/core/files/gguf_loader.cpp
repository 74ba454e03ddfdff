/*
 * Loads GGUF weights into ggml backend buffers and reads typed metadata keys. A load on one
 * backend first tries to bind the tensors straight to a copy-on-write mapping of the file, and
 * otherwise allocates memory and copies the bytes in. Split and repack loads sort the tensors into
 * two lists, allocate each and share the same copy routine. The results belong to a `WeightLoad`;
 * buffers that need more than a plain free are listed in two process-wide registries, which
 * `release_weight_buffer` consults. The remaining functions look tensors up, check shapes, types
 * and ranges, and decide by name which layers go to the GPU.
 */
#include "core/files/gguf_loader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <tuple>

#include "core/runtime/env.h"
#include "ggml-backend-impl.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "gguf.h"

namespace orvikasr {

namespace core_gguf {
namespace {

// Used by `chunk_limit` when the environment gives no usable number; it bounds one buffer of a
// split load.
constexpr size_t kDefaultChunkBytes = 1610612736;  // 1.5 GiB
constexpr double kMiB = 1048576.0;

// Gives messages a printable tag, as a null must not reach a `%s` conversion.
const char* tag_of(const char* tag) { return tag != nullptr ? tag : "core_gguf"; }

// While set, `map_file` fails at once, so loads take the paths that allocate and read.
std::atomic<bool> g_mapping_disabled{false};

// ---------------------------------------------------------------------------
// Registries. Leaked on purpose: a family context released from a static
// destructor at exit must still find them.

struct Mapping {
  // A null address or zero length means there is nothing to unmap.
  void* addr = nullptr;
  size_t len = 0;
};

// Guards `mapping_registry`; hold it for each access to the map, including the lookup that
// precedes an erase.
std::mutex& mapping_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
// Holds only mappings wrapped by a device buffer. The CPU mapping buffer unmaps in its own free
// callback, so listing it here as well would unmap the range twice.
std::map<ggml_backend_buffer_t, Mapping>& mapping_registry() {
  static auto* r = new std::map<ggml_backend_buffer_t, Mapping>;
  return *r;
}
std::mutex& chain_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
// Maps a head buffer to further buffers that are freed with it. A listed buffer can be a head
// itself, so chains nest.
std::map<ggml_backend_buffer_t, std::vector<ggml_backend_buffer_t>>& chain_registry() {
  static auto* r = new std::map<ggml_backend_buffer_t, std::vector<ggml_backend_buffer_t>>;
  return *r;
}

// Hands `buf` over to `head`: from now on releasing the head frees it, and nobody else may.
void chain_append(ggml_backend_buffer_t head, ggml_backend_buffer_t buf) {
  std::lock_guard<std::mutex> lock(chain_mutex());
  chain_registry()[head].push_back(buf);
}

// Like `chain_append`, but `buf` goes to the front and is thus released before the buffers already
// chained.
void chain_prepend(ggml_backend_buffer_t head, ggml_backend_buffer_t buf) {
  std::lock_guard<std::mutex> lock(chain_mutex());
  auto& v = chain_registry()[head];
  v.insert(v.begin(), buf);
}

// ---------------------------------------------------------------------------
// Buffer over a private (copy-on-write) mapping of the whole file.

struct MmapBufferContext {
  // `addr` and `len` are what munmap needs, while tensor offsets count from `base`, which lies the
  // GGUF data offset further on.
  void* addr = nullptr;  // mapping start
  size_t len = 0;        // mapping length
  void* base = nullptr;  // mapping + GGUF data offset
};

// Ends the mapping and the context together. Code that drops a finished mapping buffer must
// therefore not unmap the range itself.
void mmap_buffer_free(ggml_backend_buffer_t buffer) {
  GGML_ASSERT(buffer);
  auto* c = static_cast<MmapBufferContext*>(buffer->context);
  if (c->addr != nullptr && c->len != 0) munmap(c->addr, c->len);
  delete c;
}

void* mmap_buffer_get_base(ggml_backend_buffer_t buffer) {
  GGML_ASSERT(buffer);
  return static_cast<MmapBufferContext*>(buffer->context)->base;
}

// `tensor->data` is an ordinary host address inside the mapping, so plain memory calls are enough
// here and in the next two callbacks.
void mmap_buffer_memset_tensor(ggml_backend_buffer_t, ggml_tensor* tensor, uint8_t value, size_t offset, size_t size) {
  GGML_ASSERT(tensor);
  std::memset(static_cast<char*>(tensor->data) + offset, value, size);
}

// The mapping is private, so a write changes this process's copy of the page and leaves the file
// on disk as it was.
void mmap_buffer_set_tensor(ggml_backend_buffer_t, ggml_tensor* tensor, const void* data, size_t offset, size_t size) {
  GGML_ASSERT(tensor);
  std::memcpy(static_cast<char*>(tensor->data) + offset, data, size);
}

void mmap_buffer_get_tensor(ggml_backend_buffer_t, const ggml_tensor* tensor, void* data, size_t offset, size_t size) {
  GGML_ASSERT(tensor);
  std::memcpy(data, static_cast<const char*>(tensor->data) + offset, size);
}

// Copies directly only when the source bytes are in host memory. False tells ggml that it has to
// move the data by another way.
bool mmap_buffer_cpy_tensor(ggml_backend_buffer_t, const ggml_tensor* src, ggml_tensor* dst) {
  GGML_ASSERT(src);
  // A view may carry no buffer of its own, so the tensor it looks into is asked instead.
  ggml_backend_buffer_t sb = src->view_src != nullptr ? src->view_src->buffer : src->buffer;
  if (sb != nullptr && ggml_backend_buffer_is_host(sb)) {
    std::memcpy(dst->data, src->data, ggml_nbytes(src));
    return true;
  }
  return false;
}

// Starts at `base`, not `addr`: the buffer size is the mapping length less the data offset, so the
// fill ends at the mapping's end and spares the header.
void mmap_buffer_clear(ggml_backend_buffer_t buffer, uint8_t value) {
  GGML_ASSERT(buffer);
  std::memset(static_cast<MmapBufferContext*>(buffer->context)->base, value, buffer->size);
}

// The null entries are operations this buffer does not offer. The address of `mmap_buffer_free`
// doubles as the mark by which `is_private_mmap_buffer` knows these buffers.
const ggml_backend_buffer_i kMmapBufferInterface = {
    /* .free_buffer   = */ mmap_buffer_free,
    /* .get_base      = */ mmap_buffer_get_base,
    /* .init_tensor   = */ nullptr,
    /* .memset_tensor = */ mmap_buffer_memset_tensor,
    /* .set_tensor    = */ mmap_buffer_set_tensor,
    /* .get_tensor    = */ mmap_buffer_get_tensor,
    /* .set_tensor_2d = */ nullptr,
    /* .get_tensor_2d = */ nullptr,
    /* .cpy_tensor    = */ mmap_buffer_cpy_tensor,
    /* .clear         = */ mmap_buffer_clear,
    /* .reset         = */ nullptr,
};

// ---------------------------------------------------------------------------
// File helpers.

struct FileMap {
  // Filled only when `map_file` succeeds. The holder must then call `unmap` or pass the range to a
  // buffer that ends it.
  void* addr = nullptr;
  size_t len = 0;
};

// Maps the whole file. `private_rw`: readable and writable copy-on-write,
// else read-only shared. The descriptor is closed after mapping.
bool map_file(const char* path, bool private_rw, FileMap& out) {
  // Relaxed order is enough, since no other data is published through this flag.
  if (g_mapping_disabled.load(std::memory_order_relaxed)) return false;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // An empty file is refused here because mmap does not accept a length of zero.
  if (fstat(fd, &st) != 0 || st.st_size <= 0) {
    close(fd);
    return false;
  }
  const size_t len = static_cast<size_t>(st.st_size);
  // Bound weights live in the private mapping and may be written, whereas the shared one only
  // serves as a source for copying.
  void* addr = private_rw ? mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0)
                          : mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  // A mapping outlives its descriptor, so nothing has to keep the file open.
  close(fd);
  if (addr == MAP_FAILED) return false;
  out.addr = addr;
  out.len = len;
  return true;
}

// Resetting the struct makes a second call harmless.
void unmap(FileMap& m) {
  if (m.addr != nullptr && m.len != 0) munmap(m.addr, m.len);
  m = {};
}

// a + b <= limit without overflow.
bool fits(size_t a, size_t b, size_t limit) { return a <= limit && b <= limit - a; }

// Gives 0 when the file cannot be examined. The bounds checks then refuse tensors, because no data
// offset above zero fits into a size of 0.
size_t file_size_of(const char* path) {
  struct stat st {};
  if (stat(path, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<size_t>(st.st_size);
}

// `off` is counted from the start of the file, so callers pass the data offset plus the tensor's
// own offset.
void print_bounds(const char* tag, const char* path_kind, const char* name, size_t off, size_t nbytes, size_t size) {
  std::fprintf(stderr,
               "%s: %s: tensor '%s' exceeds file bounds (off=%zu + nbytes=%zu > file_size=%zu) \xE2\x80\x94 "
               "file truncated?\n",
               tag, path_kind, name, off, nbytes, size);
}

// Every tensor's range must lie inside the file before anything is allocated
// for it: sizes come from the file and a lying header must not make the
// loader allocate (or read) more than the file holds.
bool check_file_bounds(const char* path, const gguf_context* g, const std::vector<ggml_tensor*>& list, const char* tag,
                       const char* path_kind) {
  const size_t size = file_size_of(path);
  const size_t data_off = gguf_get_data_offset(g);
  for (ggml_tensor* t : list) {
    const int64_t id = gguf_find_tensor(g, ggml_get_name(t));
    // A tensor whose name the file does not list has no range to test; `copy_tensor_data` skips it
    // in the same way.
    if (id < 0) continue;
    const size_t off = gguf_get_tensor_offset(g, id);
    const size_t nbytes = ggml_nbytes(t);
    // The first test must pass before the second may form `data_off + off`. With a size of 1000, a
    // data offset of 200, an offset of 300 and 600 bytes, 500 fits but 500 + 600 does not, so the
    // file is refused.
    if (!fits(data_off, off, size) || !fits(data_off + off, nbytes, size)) {
      print_bounds(tag, path_kind, ggml_get_name(t), data_off + off, nbytes, size);
      return false;
    }
  }
  return true;
}

// Works in up to three steps: ask the kernel to read ahead, touch each page, pin the pages. A step
// that fails does not fail the load; weights are then paged in on first use.
void apply_residency(void* addr, size_t len, const char* tag) {
  posix_madvise(addr, len, POSIX_MADV_WILLNEED);
  if (orvikasr_env::flag("ORVIKASR_GGUF_PRELOAD", orvikasr_env::Rule::kFirstCharNotZero)) {
    const long page = sysconf(_SC_PAGESIZE);
    const size_t step = page > 0 ? static_cast<size_t>(page) : 4096;
    // One read per page is enough to bring it in. Volatile keeps the compiler from dropping reads
    // whose result is unused.
    volatile const char* p = static_cast<const char*>(addr);
    char sink = 0;
    for (size_t off = 0; off < len; off += step) sink ^= p[off];
    (void)sink;
  }
  if (orvikasr_env::flag("ORVIKASR_MLOCK", orvikasr_env::Rule::kFirstCharNotZero)) {
    if (mlock(addr, len) != 0) {
      // Saved before fprintf, which may itself change errno.
      const int err = errno;
      std::fprintf(stderr,
                   "%s: mlock(%zu MiB) failed (errno=%d) \xE2\x80\x94 pages may still be evicted under memory "
                   "pressure. Raise RLIMIT_MEMLOCK (`ulimit -l unlimited`) if you want the pin to take effect.\n",
                   tag, len / 1048576, err);
    }
  }
}

// Tensor headers of the file, in file order.
std::vector<ggml_tensor*> tensors_of(ggml_context* ctx) {
  // The pointers belong to `ctx`, so the list must not be used after that context is freed.
  std::vector<ggml_tensor*> out;
  for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) out.push_back(t);
  return out;
}

// Reads headers without data. The caller must take ownership of the context stored in `*ctx`,
// which is separate from the returned metadata.
gguf_context_ptr read_metadata(const char* path, ggml_context** ctx) { return init_gguf(path, true, ctx, nullptr); }

enum class CopyStatus { kOk, kFailed };

// Copies the file data of `list` into their (allocated) tensors: from a
// read-only shared mapping when possible, else with reads. `path_kind` names
// the path in the bounds message.
CopyStatus copy_tensor_data(const char* path, const gguf_context* g, const std::vector<ggml_tensor*>& list,
                            const char* tag, const char* path_kind, bool advise_willneed) {
  // Tensors must already have memory. The list may span several buffers and backends, since each
  // tensor is written through its own buffer.
  const size_t data_off = gguf_get_data_offset(g);
  FileMap m;
  if (map_file(path, false, m)) {
    // Reading ahead covers the whole mapping, so it is asked for only when the caller wants all
    // tensors.
    if (advise_willneed) posix_madvise(m.addr, m.len, POSIX_MADV_WILLNEED);
    for (ggml_tensor* t : list) {
      const int64_t id = gguf_find_tensor(g, ggml_get_name(t));
      if (id < 0) continue;
      const size_t off = gguf_get_tensor_offset(g, id);
      const size_t nbytes = ggml_nbytes(t);
      // Tested against the length just mapped, not the size an earlier check saw: the file may
      // have shrunk since, and touching pages past its end would kill the process with a bus
      // error.
      if (!fits(data_off, off, m.len) || !fits(data_off + off, nbytes, m.len)) {
        print_bounds(tag, path_kind, ggml_get_name(t), data_off + off, nbytes, m.len);
        unmap(m);
        return CopyStatus::kFailed;
      }
      // Each tensor goes over in one call covering all its bytes. A repacking buffer rearranges
      // the data during this call and needs the complete tensor for it.
      ggml_backend_tensor_set(t, static_cast<const char*>(m.addr) + data_off + off, 0, nbytes);
    }
    unmap(m);
    return CopyStatus::kOk;
  }

  // Reached when mapping is disabled or failed; the same data is then read with ordinary file
  // calls.
  FILE* f = open_regular(path, tag);
  if (f == nullptr) {
    std::fprintf(stderr, "%s: cannot open '%s' for fread fallback\n", tag, path);
    return CopyStatus::kFailed;
  }
  const size_t size = file_size_of(path);
  std::vector<uint8_t> staging;
  for (ggml_tensor* t : list) {
    const int64_t id = gguf_find_tensor(g, ggml_get_name(t));
    if (id < 0) continue;
    const size_t off = gguf_get_tensor_offset(g, id);
    const size_t nbytes = ggml_nbytes(t);
    // Keeps the sum from wrapping and within the signed range that a file position can express.
    bool ok = fits(data_off, off, static_cast<size_t>(INT64_MAX));
    if (ok) ok = fseeko(f, static_cast<off_t>(data_off + off), SEEK_SET) == 0;
    if (!ok) {
      std::fprintf(stderr, "%s: fseek failed for tensor '%s' \xE2\x80\x94 file truncated?\n", tag, ggml_get_name(t));
      std::fprintf(stderr, "%s: legacy loader failed \xE2\x80\x94 model file may be truncated or corrupt\n", tag);
      std::fclose(f);
      return CopyStatus::kFailed;
    }
    // A range past the end of the file is a short read; never grow the
    // staging vector beyond what the file can hold.
    const bool in_file = fits(data_off + off, nbytes, size);
    // The vector only grows, so it ends at the size of the largest tensor and is reused for
    // smaller ones.
    if (in_file && staging.size() < nbytes) staging.resize(nbytes);
    // The order matters: for a range outside the file the staging vector was not enlarged, and the
    // first condition keeps fread from writing into it.
    if (!in_file || std::fread(staging.data(), 1, nbytes, f) != nbytes) {
      std::fprintf(stderr, "%s: short read for tensor '%s' (%zu bytes expected) \xE2\x80\x94 file truncated?\n", tag,
                   ggml_get_name(t), nbytes);
      std::fprintf(stderr, "%s: legacy loader failed \xE2\x80\x94 model file may be truncated or corrupt\n", tag);
      std::fclose(f);
      return CopyStatus::kFailed;
    }
    ggml_backend_tensor_set(t, staging.data(), 0, nbytes);
  }
  std::fclose(f);
  return CopyStatus::kOk;
}

// The map keeps plain pointers into `wl.ctx`. If two tensors share a name, the later one replaces
// the earlier.
void record_tensors(WeightLoad& wl, const std::vector<ggml_tensor*>& list) {
  for (ggml_tensor* t : list) wl.tensors[ggml_get_name(t)] = t;
}

// Tells ggml that the buffer holds weights, which its scheduler uses when it chooses the backend
// for an operation.
void set_weight_usage(ggml_backend_buffer_t buf) {
  if (buf != nullptr) ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
}

// Failure cleanup shared by every loader (the metadata frees itself).
void fail_cleanup(WeightLoad& wl) { free_weights(wl); }

// `fn` returns true for a tensor to keep; `user` is handed back to it untouched.
struct Filter {
  TensorPredicate fn = nullptr;
  void* user = nullptr;
};

// Zero-copy CPU path. Returns true when the tensors were bound; `fatal` is
// set when the load must fail instead of falling back.
bool bind_cpu_mapping(const char* path, const gguf_context* g, const std::vector<ggml_tensor*>& list, bool unfiltered,
                      const char* tag, WeightLoad& wl, bool& fatal) {
  FileMap m;
  // False without `fatal` sends `core_load` on to the copying path.
  if (!map_file(path, true, m)) return false;
  const size_t data_off = gguf_get_data_offset(g);
  // Fatal, because with the data section starting past the end of the file no other path could
  // read a tensor either.
  if (data_off > m.len) {
    std::fprintf(stderr, "%s: GGUF data offset %zu exceeds file size %zu - file truncated?\n", tag, data_off, m.len);
    unmap(m);
    fatal = true;
    return false;
  }
  // Until the buffer exists, the context and the mapping must be released by hand, as in the
  // failure branch below. Afterwards the buffer owns both.
  auto* bctx = new MmapBufferContext{m.addr, m.len, static_cast<char*>(m.addr) + data_off};
  ggml_backend_buffer_ptr buf(
      ggml_backend_buffer_init(ggml_backend_cpu_buffer_type(), kMmapBufferInterface, bctx, m.len - data_off));
  if (buf == nullptr) {
    std::fprintf(stderr, "%s: failed to wrap mmap in backend buffer\n", tag);
    delete bctx;
    unmap(m);
    fatal = true;
    return false;
  }
  // Skipped for a filtered load, which would otherwise pull the whole file into memory for the
  // sake of a few tensors.
  if (unfiltered) apply_residency(m.addr, m.len, tag);
  const size_t buf_size = m.len - data_off;
  // All ranges are checked before the first tensor is bound. A fallback thus starts from untouched
  // headers, which matters because ggml's context allocation passes over tensors that already have
  // data.
  std::vector<std::pair<ggml_tensor*, size_t>> binds;
  for (ggml_tensor* t : list) {
    const int64_t id = gguf_find_tensor(g, ggml_get_name(t));
    const size_t off = id >= 0 ? gguf_get_tensor_offset(g, id) : 0;
    const size_t nbytes = ggml_nbytes(t);
    // Offsets count from the data section and the buffer leaves the header out, so one test is
    // enough. For a file of 1000 bytes with data at 200, an offset of 500 leaves room for 300
    // bytes and not for 301.
    if (id < 0 || !fits(off, nbytes, buf_size)) {
      std::fprintf(stderr,
                   "%s: mmap bounds check failed for tensor '%s' (off=%zu + nbytes=%zu > buf_size=%zu) - falling "
                   "back to legacy loader\n",
                   tag, ggml_get_name(t), off, nbytes, buf_size);
      return false;  // freeing the buffer unmaps
    }
    binds.emplace_back(t, off);
  }
  for (auto& [t, off] : binds) {
    if (ggml_backend_tensor_alloc(buf.get(), t, static_cast<char*>(bctx->base) + off) != GGML_STATUS_SUCCESS) {
      // Cannot happen for a plain host buffer; treat as fatal rather than
      // leave half-bound tensors behind.
      fatal = true;
      return false;
    }
  }
  set_weight_usage(buf.get());
  // No registry entry is needed: the buffer's own free callback unmaps the file.
  wl.buf.reset(buf.release());
  return true;
}

// Zero-copy path for devices that make buffers over host memory.
bool bind_device_mapping(const char* path, ggml_backend_t backend, const gguf_context* g,
                         const std::vector<ggml_tensor*>& list, bool unfiltered, const char* tag, WeightLoad& wl,
                         bool& fatal) {
  // A missing device, one that cannot wrap host memory, or a failed mapping all give false with
  // `fatal` unset, so the load goes on by copying.
  ggml_backend_dev_t dev = ggml_backend_get_device(backend);
  if (dev == nullptr) return false;
  ggml_backend_dev_props props{};
  ggml_backend_dev_get_props(dev, &props);
  if (!props.caps.buffer_from_host_ptr) return false;
  FileMap m;
  if (!map_file(path, true, m)) return false;
  const size_t data_off = gguf_get_data_offset(g);
  if (data_off > m.len) {
    std::fprintf(stderr, "%s: GGUF data offset %zu exceeds file size %zu - file truncated?\n", tag, data_off, m.len);
    unmap(m);
    fatal = true;
    return false;
  }
  // The largest size is handed to the device, which may cover the range by several views and must
  // then fit each tensor whole into one of them.
  size_t max_tensor = 0;
  for (ggml_tensor* t : list) max_tensor = std::max(max_tensor, ggml_nbytes(t));
  // Wraps the mapping from its start, which is page aligned, instead of from the data section,
  // which need not be.
  WeightBuffer buf(ggml_backend_dev_buffer_from_host_ptr(dev, m.addr, m.len, max_tensor));
  if (buf == nullptr) {
    // The range is not registered yet, so dropping `buf` would not unmap it.
    unmap(m);
    return false;
  }
  if (unfiltered) apply_residency(m.addr, m.len, tag);
  {
    // From here on releasing the buffer also unmaps the file.
    std::lock_guard<std::mutex> lock(mapping_mutex());
    mapping_registry()[buf.get()] = Mapping{m.addr, m.len};
  }
  std::vector<std::pair<ggml_tensor*, size_t>> binds;
  for (ggml_tensor* t : list) {
    const int64_t id = gguf_find_tensor(g, ggml_get_name(t));
    const size_t off = id >= 0 ? gguf_get_tensor_offset(g, id) : 0;
    const size_t nbytes = ggml_nbytes(t);
    // A tensor bound in place has only its own bytes in the file. Padding demanded by the backend
    // would fall on whatever follows, so such a device gets copies instead.
    if (ggml_backend_buffer_get_alloc_size(buf.get(), t) != nbytes) {
      std::fprintf(stderr,
                   "%s: backend pads '%s' beyond its packed size \xE2\x80\x94 mmap binding impossible, using legacy "
                   "loader\n",
                   tag, ggml_get_name(t));
      return false;
    }
    if (id < 0 || !fits(data_off, off, m.len) || !fits(data_off + off, nbytes, m.len)) {
      std::fprintf(stderr,
                   "%s: GPU mmap bounds check failed for tensor '%s' (data_off=%zu + off=%zu + nbytes=%zu > "
                   "file_size=%zu) \xE2\x80\x94 falling back to legacy loader\n",
                   tag, ggml_get_name(t), data_off, off, nbytes, m.len);
      return false;
    }
    binds.emplace_back(t, off);
  }
  for (auto& [t, off] : binds) {
    // The buffer starts at the file header here, unlike in the CPU path, so the data offset has to
    // be added to each address.
    if (ggml_backend_tensor_alloc(buf.get(), t, static_cast<char*>(m.addr) + data_off + off) != GGML_STATUS_SUCCESS) {
      fatal = true;
      return false;
    }
  }
  set_weight_usage(buf.get());
  wl.buf = std::move(buf);
  return true;
}

// Loads all tensors, or those `filter` keeps, on one backend: headers first, then a mapping, else
// bounds check, allocation and copy. Failures before `wl.ctx` is set leave `wl` as it was; later
// ones empty it.
bool core_load(const char* path, ggml_backend_t backend, const char* tag, WeightLoad& wl, const Filter* filter) {
  if (backend == nullptr) {
    std::fprintf(stderr,
                 "%s: no ggml backend available to load '%s' into.\n"
                 "%s: if this is a packaged (dynamic-backend) build, the shipped libggml-cpu\n"
                 "%s: modules may all require CPU features this host lacks \xE2\x80\x94 use the\n"
                 "%s: orvikasr-*-cpu-legacy artifact or build from source on this machine.\n",
                 tag, path, tag, tag, tag);
    return false;
  }
  ggml_context* meta_raw = nullptr;
  const gguf_context_ptr gp = read_metadata(path, &meta_raw);
  ggml_context_ptr meta(meta_raw);
  gguf_context* g = gp.get();
  if (g == nullptr) {
    std::fprintf(stderr, "%s: failed to load tensor metadata from '%s'\n", tag, path);
    return false;
  }

  // The kept headers are duplicated into a context of their own because the allocation below walks
  // a whole context. With the full one it would reserve memory for the unwanted tensors too.
  if (filter != nullptr) {
    size_t kept = 0;
    for (ggml_tensor* t : tensors_of(meta.get())) kept += filter->fn(ggml_get_name(t), filter->user) ? 1 : 0;
    if (kept == 0) {
      std::fprintf(stderr, "%s: tensor filter selected no weights from '%s'\n", tag, path);
      return false;
    }
    const size_t overhead = ggml_tensor_overhead();
    // Keeps the size computed below from wrapping; 1024 is the slack added there.
    if (kept > (SIZE_MAX - 1024) / overhead) {
      std::fprintf(stderr, "%s: filtered tensor metadata size overflow\n", tag);
      return false;
    }
    ggml_init_params ip{};
    ip.mem_size = kept * overhead + 1024;
    ip.no_alloc = true;
    ggml_context_ptr ctx(ggml_init(ip));
    if (ctx == nullptr) {
      std::fprintf(stderr, "%s: failed to create filtered tensor context\n", tag);
      return false;
    }
    for (ggml_tensor* t : tensors_of(meta.get())) {
      if (!filter->fn(ggml_get_name(t), filter->user)) continue;
      ggml_tensor* d = ggml_dup_tensor(ctx.get(), t);
      if (d == nullptr) {
        std::fprintf(stderr, "%s: failed to duplicate filtered tensor metadata for '%s'\n", tag, ggml_get_name(t));
        return false;
      }
      // The duplicate does not take over the name, and every later lookup of an offset in the file
      // goes by name.
      ggml_set_name(d, ggml_get_name(t));
    }
    wl.ctx = std::move(ctx);
  } else {
    wl.ctx = std::move(meta);
  }

  const bool unfiltered = filter == nullptr;
  const std::vector<ggml_tensor*> list = tensors_of(wl.ctx.get());
  // Tensors that hold no bytes leave nothing to map or allocate (and an empty
  // data section has no base address): refuse such a file on either path.
  size_t total_bytes = 0;
  for (ggml_tensor* t : list) total_bytes += ggml_nbytes(t);
  if (total_bytes == 0) {
    std::fprintf(stderr, "%s: the model's %zu tensors hold no data - refusing '%s'\n", tag, list.size(), path);
    fail_cleanup(wl);
    return false;
  }
  const bool mmap_on = orvikasr_env::flag("ORVIKASR_GGUF_MMAP", orvikasr_env::Rule::kOnUnlessFirstCharZero);
  if (mmap_on) {
    bool fatal = false;
    const bool bound = ggml_backend_is_cpu(backend)
                           ? bind_cpu_mapping(path, g, list, unfiltered, tag, wl, fatal)
                           : bind_device_mapping(path, backend, g, list, unfiltered, tag, wl, fatal);
    // Tested before `bound`, since both cases return false: a fatal failure ends the load, while
    // any other goes on to the copying path.
    if (fatal) {
      fail_cleanup(wl);
      return false;
    }
    if (bound) {
      // The tensors already point at their bytes in the mapping, so nothing is copied.
      record_tensors(wl, list);
      return true;
    }
  }

  // Comes before the allocation, so a header that claims huge tensors is refused without reserving
  // memory for them.
  if (!check_file_bounds(path, g, list, tag, "mmap legacy path")) {
    fail_cleanup(wl);
    return false;
  }
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(wl.ctx.get(), backend);
  if (buf == nullptr) {
    // Only for the message. The sum uses the backend's allocation sizes, which may exceed the
    // tensors' own bytes.
    ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(backend);
    double total = 0;
    for (ggml_tensor* t : list) total += static_cast<double>(ggml_backend_buft_get_alloc_size(buft, t));
    std::fprintf(stderr,
                 "%s: failed to allocate %.2f GB on '%s' for the model weights.\n"
                 "  If this is a GPU, the model does not fit in VRAM. Try a smaller quantization\n"
                 "  (--model-quant q4_k), or run on CPU with --no-gpu.\n",
                 tag, total / 1e9, ggml_backend_name(backend));
    fail_cleanup(wl);
    return false;
  }
  set_weight_usage(buf);
  wl.buf.reset(buf);
  record_tensors(wl, list);
  if (copy_tensor_data(path, g, list, tag, "mmap legacy path", unfiltered) != CopyStatus::kOk) {
    fail_cleanup(wl);
    return false;
  }
  return true;
}

// Allocates `list` on `backend` in chunks of at most `limit` bytes (a tensor
// larger than the limit gets a chunk of its own).
bool alloc_in_chunks(ggml_backend_t backend, const std::vector<ggml_tensor*>& list, size_t limit, const char* tag,
                     std::vector<ggml_backend_buffer_ptr>& out) {
  // The code below always opens a first chunk, so an empty list returns here and asks for no
  // buffer.
  if (list.empty()) return true;
  ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(backend);
  const size_t align = ggml_backend_buft_get_alignment(buft);
  struct Chunk {
    size_t size = 0;
    std::vector<std::pair<ggml_tensor*, size_t>> members;
  };
  // Fills chunks in list order and does not go back to an earlier one. With a limit of 100 and
  // alignment 32, sizes 40, 30 and 50 go to offset 0, offset 64 (ending at 94) and, as 96 + 50 is
  // over the limit, offset 0 of a second chunk.
  std::vector<Chunk> chunks(1);
  for (ggml_tensor* t : list) {
    const size_t size = ggml_backend_buft_get_alloc_size(buft, t);
    Chunk* c = &chunks.back();
    size_t off = GGML_PAD(c->size, align);
    // An empty chunk takes its first tensor whatever the size, so an oversized tensor does not
    // open chunks forever. `off < c->size` catches padding that wrapped.
    if (!c->members.empty() && (off < c->size || !fits(off, size, limit))) {
      chunks.emplace_back();
      c = &chunks.back();
      off = 0;
    }
    c->members.emplace_back(t, off);
    c->size = off + size;
  }
  for (const Chunk& c : chunks) {
    ggml_backend_buffer_ptr buf(ggml_backend_buft_alloc_buffer(buft, c.size));
    bool placed = buf != nullptr;
    if (placed) {
      set_weight_usage(buf.get());
      char* base = static_cast<char*>(ggml_backend_buffer_get_base(buf.get()));
      for (const auto& [t, off] : c.members) {
        if (ggml_backend_tensor_alloc(buf.get(), t, base + off) != GGML_STATUS_SUCCESS) {
          placed = false;
          break;
        }
      }
    }
    if (!placed) {
      std::fprintf(stderr, "%s: failed to allocate %zu MiB backend buffer\n", tag, c.size / 1048576);
      // Frees the chunks already made. Tensors placed in them keep stale addresses, so the caller
      // has to drop their context as well.
      out.clear();
      return false;
    }
    out.push_back(std::move(buf));
  }
  return true;
}

// The value is a decimal byte count. Text without a leading number, zero and negative values fall
// back to the default; characters after the number are ignored, so "500x" gives 500.
size_t chunk_limit() {
  const char* v = orvikasr_env::value("ORVIKASR_GGUF_MAX_ALLOC_CHUNK");
  if (v != nullptr && v[0] != '\0') {
    char* end = nullptr;
    const long long n = std::strtoll(v, &end, 10);
    if (end != v && n > 0) return static_cast<size_t>(n);
  }
  return kDefaultChunkBytes;
}

// Names of the file's tensors that `backend` cannot hold, in name order.
bool collect_unfit(const char* path, ggml_backend_t backend, const char* tag, std::set<std::string>& names) {
  // Names are collected, not pointers, because these headers are freed on return and the load that
  // follows reads its own.
  ggml_context* meta_raw = nullptr;
  const gguf_context_ptr g = read_metadata(path, &meta_raw);
  const ggml_context_ptr meta(meta_raw);
  if (g == nullptr) {
    std::fprintf(stderr, "%s: failed to load tensor metadata from '%s'\n", tag, path);
    return false;
  }
  for (ggml_tensor* t : tensors_of(meta.get())) {
    // A header fresh from the file has no operation, so the backend answers for the tensor itself
    // and not for a computation on it.
    if (!ggml_backend_supports_op(backend, t)) names.insert(ggml_get_name(t));
  }
  return true;
}

// Predicate for `load_weights_split`: true, meaning GPU, for names outside the set of unfit
// tensors that `user` points to.
bool not_in_set(const char* name, void* user) {
  return static_cast<const std::set<std::string>*>(user)->count(name) == 0;
}

void print_unfit(const std::set<std::string>& names, ggml_backend_t backend, const char* tag) {
  for (const std::string& n : names) {
    std::fprintf(stderr, "%s: '%s' exceeds what %s can bind; keeping it on the CPU\n", tag, n.c_str(),
                 ggml_backend_name(backend));
  }
}

ggml_backend_buffer_type_t find_repack_buft() {
  // Runs once per process, and a null result is kept too. Changing the variable after the first
  // call therefore has no effect.
  static ggml_backend_buffer_type_t buft = []() -> ggml_backend_buffer_type_t {
    const char* want = orvikasr_env::value("ORVIKASR_GGUF_EXTRA_BUFT");
    if (want == nullptr || want[0] == '\0') want = "CPU_REPACK";
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (dev == nullptr) return nullptr;
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
    if (reg == nullptr) return nullptr;
    // Looked up by name because a backend need not offer this function; without it there is no
    // extra buffer type to use.
    auto get_extra = reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_dev_get_extra_bufts"));
    if (get_extra == nullptr) return nullptr;
    // The list ends with a null entry, and the name has to match exactly.
    for (ggml_backend_buffer_type_t* p = get_extra(dev); p != nullptr && *p != nullptr; ++p) {
      if (std::strcmp(ggml_backend_buft_name(*p), want) == 0) return *p;
    }
    return nullptr;
  }();
  return buft;
}

bool repack_accepts_with(ggml_backend_buffer_type_t buft, ggml_type type, int64_t ne0, int64_t ne1) {
  // These tests come before the tensor is made: the type must be a known one with a size, and a
  // row must be whole blocks.
  if (buft == nullptr || ne0 <= 0 || ne1 <= 0) return false;
  if (static_cast<int>(type) < 0 || type >= GGML_TYPE_COUNT || ggml_type_size(type) == 0) return false;
  if (ne0 % ggml_blck_size(type) != 0) return false;
  ggml_init_params ip{};
  ip.mem_size = ggml_tensor_overhead() + 256;
  ip.no_alloc = true;
  const ggml_context_ptr ctx(ggml_init(ip));
  if (ctx == nullptr) return false;
  ggml_tensor* t = ggml_new_tensor_2d(ctx.get(), type, ne0, ne1);
  // The type decides in its tensor initialisation whether it rearranges the
  // tensor; a small buffer of that type answers without allocating the
  // tensor's full size.
  const ggml_backend_buffer_ptr buf(ggml_backend_buft_alloc_buffer(buft, ggml_backend_buft_get_alignment(buft)));
  bool accepted = false;
  if (buf != nullptr) {
    t->buffer = buf.get();
    // Such a buffer type stores its chosen layout in `extra`. A null there after a successful
    // initialisation means that it would leave a tensor of this shape as it is.
    accepted = ggml_backend_buffer_init_tensor(buf.get(), t) == GGML_STATUS_SUCCESS && t->extra != nullptr;
    t->buffer = nullptr;
    t->extra = nullptr;
  }
  return accepted;
}

// Wants a number followed by a dot: "12.attn" gives 12, while "12", "x.1" and "-1.a" are refused.
bool parse_layer_after(const char* s, int64_t& layer) {
  char* end = nullptr;
  // strtoll sets errno only on overflow and does not clear it, so an old value would be mistaken
  // for one.
  errno = 0;
  const long long n = std::strtoll(s, &end, 10);
  if (end == s || *end != '.' || n < 0 || errno == ERANGE) return false;
  layer = n;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

std::FILE* open_regular(const char* path, const char* tag) {
  if (path == nullptr) return nullptr;
  // Opening a pipe that has no writer would block forever; the non-blocking flag lets the open
  // return so that the type can be examined.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "%s: cannot open '%s'\n", tag_of(tag), path);
    return nullptr;
  }
  struct stat st {};
  const int flags = fcntl(fd, F_GETFL);
  // Examines the open descriptor instead of the path, so the file tested is the one that is read.
  // The non-blocking flag is then taken off again for normal reading.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    std::fprintf(stderr, "%s: '%s' is not a regular file\n", tag_of(tag), path);
    close(fd);
    return nullptr;
  }
  // On success the stream owns the descriptor and closing the stream closes it. Only a failure
  // leaves it to be closed here.
  std::FILE* f = fdopen(fd, "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "%s: cannot open '%s'\n", tag_of(tag), path);
    close(fd);
  }
  return f;
}

// On success `out` holds the whole content, and on failure it is empty. A file of exactly
// `max_bytes` is accepted.
bool read_regular(const char* path, uint64_t max_bytes, const char* what, const char* tag, std::string& out) {
  out.clear();
  std::FILE* f = open_regular(path, tag);
  if (f == nullptr) return false;
  struct stat st {};
  // Refuses an oversized file from its reported size, before any of it is read.
  if (fstat(fileno(f), &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max_bytes) {
    std::fprintf(stderr, "%s: '%s' holds %lld bytes, more than the %llu a %s may\n", tag_of(tag), path,
                 static_cast<long long>(st.st_size), static_cast<unsigned long long>(max_bytes),
                 what != nullptr ? what : "side file");
    std::fclose(f);
    return false;
  }
  // Read to the end, never past the bound: the file may grow meanwhile.
  char buf[65536];
  size_t n = 0;
  bool too_big = false;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    if (out.size() + n > max_bytes) {
      too_big = true;
      break;
    }
    out.append(buf, n);
  }
  // The error state has to be fetched while the stream is still open; a short read alone does not
  // tell an error from the end.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (too_big || failed) {
    std::fprintf(stderr, "%s: '%s' could not be read whole within %llu bytes\n", tag_of(tag), path,
                 static_cast<unsigned long long>(max_bytes));
    out.clear();
    return false;
  }
  return true;
}

// stat follows links, so a link to a regular file counts as one.
bool is_regular_file(const char* path) {
  struct stat st {};
  return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Not the opposite of `is_regular_file`: both are false for a path where nothing exists.
bool exists_irregular(const char* path) {
  struct stat st {};
  return path != nullptr && stat(path, &st) == 0 && !S_ISREG(st.st_mode);
}

// The stream can be closed at once because the metadata has been read into the returned object. If
// `ctx` is not null, the caller must free the context it receives.
gguf_context_ptr init_gguf(const char* path, bool no_alloc, ggml_context** ctx, const char* tag) {
  std::FILE* f = open_regular(path, tag);
  if (f == nullptr) return nullptr;
  gguf_init_params params{};
  params.no_alloc = no_alloc;
  params.ctx = ctx;
  gguf_context_ptr g(gguf_init_from_file_ptr(f, params));
  std::fclose(f);
  return g;
}

// Reads keys only; no tensor headers are built.
gguf_context_ptr open_metadata(const char* path) {
  gguf_context_ptr g(path != nullptr ? init_gguf(path, true, nullptr, nullptr) : nullptr);
  if (g == nullptr) std::fprintf(stderr, "core_gguf: failed to open '%s' for metadata read\n", path ? path : "");
  return g;
}

namespace {
// Treats a null file or key as a missing key, so the typed readers below return their defaults
// without tests of their own.
int64_t find_key(const gguf_context* g, const char* key) {
  if (g == nullptr || key == nullptr) return -1;
  return gguf_find_key(g, key);
}
}  // namespace

// Widens each stored integer type to long double, so signed and unsigned 64-bit values can be
// compared with limits without sign conversion. A missing key or a type that is no integer gives
// false and leaves `v` alone.
bool kv_integer(const gguf_context* g, const char* key, long double& v) {
  const int64_t id = find_key(g, key);
  if (id < 0) return false;
  switch (gguf_get_kv_type(g, id)) {
    case GGUF_TYPE_UINT8:
      v = gguf_get_val_u8(g, id);
      return true;
    case GGUF_TYPE_INT8:
      v = gguf_get_val_i8(g, id);
      return true;
    case GGUF_TYPE_UINT16:
      v = gguf_get_val_u16(g, id);
      return true;
    case GGUF_TYPE_INT16:
      v = gguf_get_val_i16(g, id);
      return true;
    case GGUF_TYPE_UINT32:
      v = gguf_get_val_u32(g, id);
      return true;
    case GGUF_TYPE_INT32:
      v = gguf_get_val_i32(g, id);
      return true;
    case GGUF_TYPE_UINT64:
      v = static_cast<long double>(gguf_get_val_u64(g, id));
      return true;
    case GGUF_TYPE_INT64:
      v = static_cast<long double>(gguf_get_val_i64(g, id));
      return true;
    default:
      return false;
  }
}

// A value outside the range is reported and replaced by `refused`; the caller gets no other sign
// of it.
int64_t narrow_integer(long double v, int64_t lo, int64_t hi, int64_t refused, const char* key, const char* what,
                       const char* tag) {
  if (v >= static_cast<long double>(lo) && v <= static_cast<long double>(hi)) return static_cast<int64_t>(v);
  std::fprintf(stderr, "%s: key '%s' = %.0Lf does not fit %s\n", tag_of(tag), key != nullptr ? key : "", v,
               what != nullptr ? what : "its member");
  return refused;
}

// The default covers a missing key and a stored type that is no integer; a value out of reach
// gives UINT32_MAX after a message.
uint32_t kv_u32(const gguf_context* g, const char* key, uint32_t def) {
  long double v = 0;
  if (!kv_integer(g, key, v)) return def;
  // A value of 32 bits, signed or not, converts as a uint32 would; only
  // one beyond them (a 64-bit key) is out of reach.
  if (v < 0 && v >= INT32_MIN) return static_cast<uint32_t>(static_cast<int32_t>(v));
  return static_cast<uint32_t>(narrow_integer(v, 0, UINT32_MAX, UINT32_MAX, key, "32 bits", nullptr));
}

// Only 32-bit and 64-bit integers are read; other stored types give `def`.
int32_t kv_i32(const gguf_context* g, const char* key, int32_t def) {
  const int64_t id = find_key(g, key);
  if (id < 0) return def;
  switch (gguf_get_kv_type(g, id)) {
    case GGUF_TYPE_UINT32:
      // The 32-bit unsigned form of a signed value keeps its reading.
      return static_cast<int32_t>(gguf_get_val_u32(g, id));
    case GGUF_TYPE_INT32:
    case GGUF_TYPE_UINT64:
    case GGUF_TYPE_INT64: {
      long double v = 0;
      kv_integer(g, key, v);
      // Clamps to the nearer end: a 64-bit 3000000000 is reported and gives 2147483647, and
      // -3000000000 gives INT32_MIN.
      return static_cast<int32_t>(
          narrow_integer(v, INT32_MIN, INT32_MAX, v < 0 ? INT32_MIN : INT32_MAX, key, "32 bits", nullptr));
    }
    default:
      return def;
  }
}

// Integer keys are not converted: they give `def` like any other type that is no float.
float kv_f32(const gguf_context* g, const char* key, float def) {
  const int64_t id = find_key(g, key);
  if (id < 0) return def;
  switch (gguf_get_kv_type(g, id)) {
    case GGUF_TYPE_FLOAT32:
      return gguf_get_val_f32(g, id);
    case GGUF_TYPE_FLOAT64:
      return static_cast<float>(gguf_get_val_f64(g, id));
    default:
      return def;
  }
}

bool kv_bool(const gguf_context* g, const char* key, bool def) {
  const int64_t id = find_key(g, key);
  if (id < 0 || gguf_get_kv_type(g, id) != GGUF_TYPE_BOOL) return def;
  return gguf_get_val_bool(g, id);
}

std::string kv_str(const gguf_context* g, const char* key, const char* def) {
  const int64_t id = find_key(g, key);
  // A null default becomes an empty string, because a std::string must not be built from null.
  if (id < 0 || gguf_get_kv_type(g, id) != GGUF_TYPE_STRING) return def != nullptr ? def : "";
  return gguf_get_val_str(g, id);
}

// A missing key and one of another type both give an empty list. The element type is tested first,
// as ggml aborts when strings are asked of another array.
std::vector<std::string> kv_str_array(const gguf_context* g, const char* key) {
  std::vector<std::string> out;
  const int64_t id = find_key(g, key);
  if (id < 0 || gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(g, id) != GGUF_TYPE_STRING) {
    return out;
  }
  const size_t n = gguf_get_arr_n(g, id);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.emplace_back(gguf_get_arr_str(g, id, i));
  return out;
}

// The elements are copied, so the result stays valid after the metadata is freed.
std::vector<float> kv_f32_array(const gguf_context* g, const char* key) {
  const int64_t id = find_key(g, key);
  if (id < 0 || gguf_get_kv_type(g, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(g, id) != GGUF_TYPE_FLOAT32) {
    return {};
  }
  const size_t n = gguf_get_arr_n(g, id);
  const auto* p = static_cast<const float*>(gguf_get_arr_data(g, id));
  return std::vector<float>(p, p + n);
}

// Loads on one backend, but moves tensors that a GPU cannot hold to the CPU. The result still
// hangs on `wl.buf` alone.
bool load_weights(const char* path, ggml_backend_t backend, const char* tag_in, WeightLoad& wl) {
  const char* tag = tag_of(tag_in);
  // Any non-null value of the variable turns the fit check off, whatever its text.
  if (backend != nullptr && !ggml_backend_is_cpu(backend) && orvikasr_env::value("ORVIKASR_GGUF_NO_FIT") == nullptr) {
    std::set<std::string> unfit;
    if (!collect_unfit(path, backend, tag, unfit)) return false;
    if (!unfit.empty()) {
      print_unfit(unfit, backend, tag);
      // Needed only during the split load, which asks it for its buffer type; the buffers
      // themselves stay with `wl`.
      const ggml_backend_ptr cpu(ggml_backend_cpu_init());
      if (cpu == nullptr) return false;
      const bool ok = load_weights_split(path, backend, cpu.get(), not_in_set, &unfit, tag, wl);
      // Folds the CPU part away for callers that know one buffer. It becomes `wl.buf` if nothing
      // fitted the GPU, and otherwise joins the GPU buffer's chain to be released with it.
      if (ok && wl.buf_cpu != nullptr) {
        if (wl.buf == nullptr) {
          wl.buf = std::move(wl.buf_cpu);
        } else {
          chain_prepend(wl.buf.get(), wl.buf_cpu.release());
        }
      }
      return ok;
    }
  }
  return core_load(path, backend, tag, wl, nullptr);
}

bool load_weights_split(const char* path, ggml_backend_t gpu, ggml_backend_t cpu, TensorPredicate is_gpu, void* user,
                        const char* tag_in, WeightLoad& wl, TensorPredicate keep, void* keep_user) {
  const char* tag = tag_of(tag_in);
  if (gpu == nullptr || cpu == nullptr) {
    std::fprintf(stderr, "%s: load_weights_split requires both gpu and cpu backends\n", tag);
    return false;
  }
  if (is_gpu == nullptr) {
    std::fprintf(stderr, "%s: load_weights_split requires a non-null is_gpu predicate\n", tag);
    return false;
  }
  // Order of work: headers, split by predicate, bounds check, allocation on both sides, handover
  // to `wl`, then one copy pass over all tensors.
  ggml_context* meta = nullptr;
  const gguf_context_ptr gp = read_metadata(path, &meta);
  wl.ctx.reset(meta);
  gguf_context* g = gp.get();
  if (g == nullptr) {
    std::fprintf(stderr, "%s: failed to load tensor metadata from '%s'\n", tag, path);
    wl.ctx.reset();
    return false;
  }
  std::vector<ggml_tensor*> gpu_list, cpu_list;
  size_t gpu_bytes = 0, cpu_bytes = 0;
  std::vector<ggml_tensor*> all = tensors_of(wl.ctx.get());
  if (keep != nullptr) {
    // Skipped tensors keep their headers in the context but get no memory.
    std::erase_if(all, [&](ggml_tensor* t) { return !keep(ggml_get_name(t), keep_user); });
    if (all.empty()) {
      std::fprintf(stderr, "%s: tensor filter selected no weights from '%s'\n", tag, path);
      fail_cleanup(wl);
      return false;
    }
  }
  // Both lists keep the file order, and so do the chunks made from them.
  for (ggml_tensor* t : all) {
    if (is_gpu(ggml_get_name(t), user)) {
      gpu_list.push_back(t);
      gpu_bytes += ggml_nbytes(t);
    } else {
      cpu_list.push_back(t);
      cpu_bytes += ggml_nbytes(t);
    }
  }
  // Only kept tensors are recorded, so a lookup of a skipped one finds nothing. On a later failure
  // `fail_cleanup` empties the map again.
  record_tensors(wl, all);

  if (!check_file_bounds(path, g, all, tag, "split mmap path")) {
    fail_cleanup(wl);
    return false;
  }
  const size_t limit = chunk_limit();
  // The local vectors own the buffers until both allocations have succeeded, so a failure on the
  // CPU side also frees the GPU chunks.
  std::vector<ggml_backend_buffer_ptr> gpu_bufs, cpu_bufs;
  if (!alloc_in_chunks(gpu, gpu_list, limit, tag, gpu_bufs)) {
    fail_cleanup(wl);
    return false;
  }
  if (!alloc_in_chunks(cpu, cpu_list, limit, tag, cpu_bufs)) {
    fail_cleanup(wl);
    return false;
  }
  // From here on the weight load owns the buffers (the head frees its chain).
  auto adopt = [&wl](std::vector<ggml_backend_buffer_ptr>& bufs, WeightBuffer& head) {
    // A side without tensors leaves its head null.
    if (bufs.empty()) return;
    // The head must be set before the loop, as the chain is filed under its address. With three
    // chunks, the first becomes the head, and the other two go into its chain and into
    // `extra_bufs`.
    head.reset(bufs[0].release());
    for (size_t i = 1; i < bufs.size(); ++i) {
      ggml_backend_buffer_t b = bufs[i].release();
      chain_append(head.get(), b);
      // A list for lookup only: the head's release frees these buffers, so freeing them from here
      // would do it twice.
      wl.extra_bufs.push_back(b);
    }
  };
  adopt(gpu_bufs, wl.buf);
  adopt(cpu_bufs, wl.buf_cpu);

  if (copy_tensor_data(path, g, all, tag, "split mmap path", false) != CopyStatus::kOk) {
    fail_cleanup(wl);
    return false;
  }
  std::fprintf(stderr, "%s: weight residency: gpu=%zu MiB (%zu tensors), cpu=%zu MiB (%zu tensors)\n", tag,
               gpu_bytes / 1048576, gpu_list.size(), cpu_bytes / 1048576, cpu_list.size());
  return true;
}

// Like `load_weights`, but with the caller's CPU backend, and the CPU tensors stay visible in
// `wl.buf_cpu`.
bool load_weights_fit(const char* path, ggml_backend_t gpu, ggml_backend_t cpu, const char* tag_in, WeightLoad& wl,
                      int32_t* n_cpu) {
  const char* tag = tag_of(tag_in);
  if (n_cpu != nullptr) *n_cpu = 0;
  // Without two different backends there is nothing to split. If both are null, `core_load` prints
  // its message and fails.
  if (gpu == nullptr || cpu == nullptr || gpu == cpu) {
    return core_load(path, gpu != nullptr ? gpu : cpu, tag, wl, nullptr);
  }
  std::set<std::string> unfit;
  if (!collect_unfit(path, gpu, tag, unfit)) return false;
  if (unfit.empty()) return core_load(path, gpu, tag, wl, nullptr);
  print_unfit(unfit, gpu, tag);
  // Set before the load runs, so the count may be above zero even when the result is false.
  if (n_cpu != nullptr) *n_cpu = static_cast<int32_t>(unfit.size());
  return load_weights_split(path, gpu, cpu, not_in_set, &unfit, tag, wl);
}

bool load_weights_filtered(const char* path, ggml_backend_t backend, TensorPredicate keep, void* user,
                           const char* tag_in, WeightLoad& wl) {
  const char* tag = tag_of(tag_in);
  if (keep == nullptr) {
    std::fprintf(stderr, "%s: load_weights_filtered requires a non-null tensor predicate\n", tag);
    return false;
  }
  // Lives on the stack, which is enough because `core_load` uses it only during the call.
  Filter f{keep, user};
  return core_load(path, backend, tag, wl, &f);
}

ggml_backend_buffer_type_t repack_buft() { return find_repack_buft(); }

bool repack_buft_accepts(ggml_type type, int64_t ne0, int64_t ne1) {
  return repack_accepts_with(find_repack_buft(), type, ne0, ne1);
}

// Places the matrices that `pred` picks, and that the extra buffer type would rearrange, in a
// buffer of that type and the rest in a default one. `n_repacked` stays 0 unless the whole load
// succeeds this way.
bool load_weights_repack(const char* path, ggml_backend_t backend, TensorPredicate pred, void* user, const char* tag_in,
                         WeightLoad& wl, int32_t* n_repacked) {
  const char* tag = tag_of(tag_in);
  if (n_repacked != nullptr) *n_repacked = 0;
  if (backend == nullptr) {
    std::fprintf(stderr, "%s: load_weights_repack requires a backend\n", tag);
    return false;
  }
  ggml_backend_buffer_type_t rbuft = find_repack_buft();
  // Without a predicate, the type or a CPU backend, or when switched off, this is an ordinary
  // load.
  if (pred == nullptr || !orvikasr_env::flag("ORVIKASR_GGUF_REPACK", orvikasr_env::Rule::kOnUnlessFirstCharZeroOrNo) ||
      rbuft == nullptr || !ggml_backend_is_cpu(backend)) {
    return load_weights(path, backend, tag, wl);
  }
  ggml_context* meta = nullptr;
  const gguf_context_ptr gp = read_metadata(path, &meta);
  wl.ctx.reset(meta);
  gguf_context* g = gp.get();
  if (g == nullptr) {
    std::fprintf(stderr, "%s: failed to load tensor metadata from '%s'\n", tag, path);
    wl.ctx.reset();
    return false;
  }
  // Remembers the answer for each type and shape. A probe makes a context and a buffer, and the
  // layers of a model tend to repeat the same shapes.
  std::map<std::tuple<int, int64_t, int64_t>, bool> accepts;
  std::vector<ggml_tensor*> repack_list, default_list;
  const std::vector<ggml_tensor*> all = tensors_of(wl.ctx.get());
  for (ggml_tensor* t : all) {
    bool to_repack = false;
    // Only tensors with two dimensions are candidates, since the probe describes a tensor by `ne0`
    // and `ne1` alone.
    if (ggml_n_dims(t) == 2 && pred(ggml_get_name(t), user)) {
      const auto key = std::make_tuple(static_cast<int>(t->type), t->ne[0], t->ne[1]);
      auto it = accepts.find(key);
      if (it == accepts.end()) it = accepts.emplace(key, repack_accepts_with(rbuft, t->type, t->ne[0], t->ne[1])).first;
      to_repack = it->second;
    }
    (to_repack ? repack_list : default_list).push_back(t);
  }
  if (repack_list.empty()) {
    // Drops the headers read here, since the ordinary load reads its own.
    free_weights(wl);
    return load_weights(path, backend, tag, wl);
  }
  record_tensors(wl, all);

  // Lays one list out in a single buffer, with no chunk limit. Offsets are worked out first
  // because the buffer needs its full size up front.
  auto place = [&](ggml_backend_buffer_type_t buft, const std::vector<ggml_tensor*>& list, WeightBuffer& out,
                   size_t& bytes) -> bool {
    if (list.empty()) return true;
    const size_t align = ggml_backend_buft_get_alignment(buft);
    std::vector<size_t> offs;
    size_t size = 0;
    for (ggml_tensor* t : list) {
      // With alignment 64, tensors of 100 and 50 bytes get offsets 0 and 128, and the buffer takes
      // 178 bytes.
      const size_t off = GGML_PAD(size, align);
      offs.push_back(off);
      size = off + ggml_backend_buft_get_alloc_size(buft, t);
    }
    bytes = size;
    out.reset(ggml_backend_buft_alloc_buffer(buft, size));
    if (out == nullptr) {
      std::fprintf(stderr, "%s: failed to allocate %zu MiB %s buffer\n", tag, size / 1048576,
                   ggml_backend_buft_name(buft));
      return false;
    }
    set_weight_usage(out.get());
    char* base = static_cast<char*>(ggml_backend_buffer_get_base(out.get()));
    for (size_t i = 0; i < list.size(); ++i) {
      // This runs the buffer type's tensor initialisation, which selects the rearranged layout. It
      // must therefore come before the copy, which writes the data in that layout.
      if (ggml_backend_tensor_alloc(out.get(), list[i], base + offs[i]) != GGML_STATUS_SUCCESS) {
        std::fprintf(stderr, "%s: failed to allocate %zu MiB %s buffer\n", tag, size / 1048576,
                     ggml_backend_buft_name(buft));
        return false;
      }
    }
    return true;
  };
  if (!check_file_bounds(path, g, all, tag, "repack path")) {
    fail_cleanup(wl);
    return false;
  }
  size_t repack_bytes = 0, default_bytes = 0;
  // The repacked tensors go to `wl.buf` and the others to `wl.buf_cpu`, although both are CPU
  // memory here.
  if (!place(rbuft, repack_list, wl.buf, repack_bytes) ||
      !place(ggml_backend_get_default_buffer_type(backend), default_list, wl.buf_cpu, default_bytes)) {
    fail_cleanup(wl);
    return false;
  }
  if (copy_tensor_data(path, g, all, tag, "repack path", false) != CopyStatus::kOk) {
    fail_cleanup(wl);
    return false;
  }
  if (n_repacked != nullptr) *n_repacked = static_cast<int32_t>(repack_list.size());
  std::fprintf(stderr, "%s: extra buffer type '%s': %zu MiB (%zu tensors) repacked, %zu MiB (%zu tensors) default\n",
               tag, ggml_backend_buft_name(rbuft), repack_bytes / 1048576, repack_list.size(), default_bytes / 1048576,
               default_list.size());
  return true;
}

// Frees a buffer with everything filed under it and nulls the caller's handle. Registry entries
// are taken out before the free, since a new buffer could get the same address and would inherit
// them.
void release_weight_buffer(ggml_backend_buffer_t& buf) {
  if (buf == nullptr) return;
  Mapping m;
  {
    std::lock_guard<std::mutex> lock(mapping_mutex());
    auto it = mapping_registry().find(buf);
    if (it != mapping_registry().end()) {
      m = it->second;
      mapping_registry().erase(it);
    }
  }
  // The chain is moved out and the lock dropped before the loop: the recursive call takes the same
  // mutex, which is not recursive, and would deadlock.
  std::vector<ggml_backend_buffer_t> chain;
  {
    std::lock_guard<std::mutex> lock(chain_mutex());
    auto it = chain_registry().find(buf);
    if (it != chain_registry().end()) {
      chain = std::move(it->second);
      chain_registry().erase(it);
    }
  }
  // A chained buffer may head a chain of its own (the CPU part of an
  // automatic fit carries its further chunks).
  for (ggml_backend_buffer_t c : chain) release_weight_buffer(c);
  ggml_backend_buffer_free(buf);
  buf = nullptr;
  // Last, because the device buffer refers to this memory until it is freed. For a CPU mapping
  // buffer `m` is empty and its own callback has already unmapped.
  if (m.addr != nullptr && m.len != 0) munmap(m.addr, m.len);
}

// Buffers go before the context whose tensors point into them. `extra_bufs` is only cleared, as
// the heads have freed those buffers. An empty `wl` passes through unchanged.
void free_weights(WeightLoad& wl) {
  wl.buf.reset();
  wl.buf_cpu.reset();
  wl.extra_bufs.clear();
  wl.ctx.reset();
  wl.tensors.clear();
}

// Asks the kernel not to read ahead on the weight mapping. It does nothing for a buffer that is
// not backed by one, and it does not follow chains.
void mmap_advise_random(ggml_backend_buffer_t buf) {
  if (buf == nullptr) return;
  Mapping m;
  // The two kinds of mapping keep their range in different places: the CPU one in the buffer's
  // context, the device one in the registry.
  if (detail::is_private_mmap_buffer(buf)) {
    auto* c = static_cast<MmapBufferContext*>(buf->context);
    m = Mapping{c->addr, c->len};
  } else {
    std::lock_guard<std::mutex> lock(mapping_mutex());
    auto it = mapping_registry().find(buf);
    if (it != mapping_registry().end()) m = it->second;
  }
  if (m.addr != nullptr && m.len != 0) posix_madvise(m.addr, m.len, POSIX_MADV_RANDOM);
}

// The null test comes first because the lookup builds a std::string from the name.
ggml_tensor* try_get(const std::map<std::string, ggml_tensor*>& tensors, const char* name) {
  if (name == nullptr) return nullptr;
  auto it = tensors.find(name);
  return it != tensors.end() ? it->second : nullptr;
}

// Only reports the missing tensor; the caller still has to act on the null.
ggml_tensor* require(const std::map<std::string, ggml_tensor*>& tensors, const char* name, const char* tag) {
  ggml_tensor* t = try_get(tensors, name);
  if (t == nullptr) std::fprintf(stderr, "%s: required tensor '%s' not found in GGUF\n", tag_of(tag), name ? name : "");
  return t;
}

ggml_tensor* require_shape(const std::map<std::string, ggml_tensor*>& tensors, const char* name,
                           std::initializer_list<int64_t> ne, const char* tag) {
  ggml_tensor* t = require(tensors, name, tag);
  if (t == nullptr) return nullptr;
  // Dimensions left out count as 1, so {512, 80} matches [512, 80, 1, 1] and nothing else.
  int64_t want[GGML_MAX_DIMS] = {1, 1, 1, 1};
  size_t i = 0;
  for (int64_t v : ne) {
    if (i < GGML_MAX_DIMS) want[i] = v;
    ++i;
  }
  // `i` also counts values that did not fit into `want`, so a list longer than ggml's dimension
  // limit fails instead of being cut.
  bool ok = i <= GGML_MAX_DIMS;
  for (int d = 0; ok && d < GGML_MAX_DIMS; ++d) ok = t->ne[d] == want[d];
  if (!ok) {
    std::fprintf(stderr,
                 "%s: tensor '%s' has shape [%lld, %lld, %lld, %lld] but [%lld, %lld, %lld, %lld] was expected\n",
                 tag_of(tag), name, (long long)t->ne[0], (long long)t->ne[1], (long long)t->ne[2], (long long)t->ne[3],
                 (long long)want[0], (long long)want[1], (long long)want[2], (long long)want[3]);
    return nullptr;
  }
  return t;
}

namespace {

// "[a, b, c]": the dimensions up to the last one that is not 1 (at least one).
std::string shape_text(const int64_t* ne, int n) {
  // [512, 1, 80, 1] prints as "[512, 1, 80]" and a shape of ones as "[1]"; a 1 in the middle is
  // kept.
  int last = 0;
  for (int d = 0; d < n; ++d) {
    if (ne[d] != 1) last = d;
  }
  std::string s = "[";
  for (int d = 0; d <= last; ++d) {
    if (d > 0) s += ", ";
    s += std::to_string(ne[d]);
  }
  return s + "]";
}

}  // namespace

bool check_tensor_shape(const ggml_tensor* t, std::initializer_list<int64_t> ne, const char* tag) {
  // A null passes, so a missing tensor has to be handled by the caller; `require_shape` reports it
  // instead.
  if (t == nullptr) return true;
  int64_t want[GGML_MAX_DIMS] = {1, 1, 1, 1};
  size_t i = 0;
  for (int64_t w : ne) {
    if (i < GGML_MAX_DIMS) want[i] = w;
    ++i;
  }
  bool ok = i <= GGML_MAX_DIMS;
  for (int d = 0; ok && d < GGML_MAX_DIMS; ++d) ok = t->ne[d] == want[d];
  if (!ok) {
    std::fprintf(stderr, "%s: tensor '%s' has shape %s but %s was expected\n", tag_of(tag), ggml_get_name(t),
                 shape_text(t->ne, GGML_MAX_DIMS).c_str(), shape_text(want, GGML_MAX_DIMS).c_str());
  }
  return ok;
}

// Reads the tensor's type at once, so unlike `check_tensor_shape` it must not be given null.
// `needs` becomes the end of the message.
bool check_tensor_type(const ggml_tensor* t, TensorUse use, const char* tag) {
  const ggml_type type = t->type;
  const bool float_half = type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16;
  bool ok = false;
  const char* needs = "";
  switch (use) {
    case TensorUse::kElementwise:
      ok = type == GGML_TYPE_F32;
      needs = "its operation takes F32 only";
      break;
    case TensorUse::kMatrix:
      ok = float_half || ggml_is_quantized(type);
      needs = "a matrix product takes F32, F16, BF16 or a block type";
      break;
    case TensorUse::kConvKernel:
      ok = float_half;
      needs = "the convolution reads F32, F16 or BF16";
      break;
    case TensorUse::kHostFloats: {
      const ggml_type_traits* tr = ggml_get_type_traits(type);
      // A block type is accepted only if ggml has a conversion to float for it, since the host has
      // to unpack the values.
      ok = float_half || (ggml_is_quantized(type) && tr != nullptr && tr->to_float != nullptr);
      needs = "it is read as floats";
      break;
    }
  }
  if (!ok) {
    std::fprintf(stderr, "%s: tensor '%s' is stored as %s, but %s\n", tag_of(tag), ggml_get_name(t),
                 ggml_type_name(type), needs);
  }
  return ok;
}

// Both ends belong to the range.
bool check_range(const char* tag, const char* key, uint64_t v, uint64_t lo, uint64_t hi) {
  if (v >= lo && v <= hi) return true;
  std::fprintf(stderr, "%s: %s = %llu is outside the supported range %llu .. %llu\n", tag_of(tag), key,
               static_cast<unsigned long long>(v), static_cast<unsigned long long>(lo),
               static_cast<unsigned long long>(hi));
  return false;
}

// The upper end is excluded, and the lower one counts only with `lo_inclusive`. With 0 exclusive
// and 1 as limits, 0.5 passes while 0 and 1 fail.
bool check_float_range(const char* tag, const char* key, float v, float lo, bool lo_inclusive, float hi) {
  const bool above = lo_inclusive ? v >= lo : v > lo;
  // The finite test also refuses NaN and infinity, so later arithmetic does not meet them.
  if (std::isfinite(v) && above && v < hi) return true;
  std::fprintf(stderr, "%s: %s = %g is outside the supported range %c%g, %g)\n", tag_of(tag), key,
               static_cast<double>(v), lo_inclusive ? '[' : '(', static_cast<double>(lo), static_cast<double>(hi));
  return false;
}

// "blk.%d.w" with layer 7 gives "blk.7.w". A pattern with no conversion, with two, or with a `%s`
// gives an empty string.
std::string format_layer_name(const char* pattern, int32_t layer) {
  if (pattern == nullptr) return {};
  // Accept exactly one integer conversion so that a careless pattern can
  // never make the formatter read arguments that were not passed.
  int conversions = 0;
  for (const char* p = pattern; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    // A doubled percent sign prints one and takes no argument, so it is not counted.
    if (*p == '%') continue;
    while (*p == '-' || *p == '+' || *p == ' ' || *p == '0' || *p == '#') ++p;
    while (*p >= '0' && *p <= '9') ++p;
    // Length modifiers and precision end up here as well, since only flags and width were skipped;
    // so does a percent sign at the end of the pattern.
    if (*p != 'd' && *p != 'i' && *p != 'u') return {};
    ++conversions;
  }
  if (conversions != 1) return {};
  // A longer result is cut to 255 characters.
  char buf[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(buf, sizeof buf, pattern, layer);
#pragma GCC diagnostic pop
  return buf;
}

// Split predicate for names of the form "blk.N.": with a limit of 20, layer 19 goes to the GPU and
// layer 20 to the CPU. Names without a layer number go to the GPU, and a null limit stands for
// INT32_MAX.
bool is_gpu_tensor_blk(const char* name, void* limit) {
  if (name == nullptr || std::strncmp(name, "blk.", 4) != 0) return true;
  int64_t layer = 0;
  if (!parse_layer_after(name + 4, layer)) return true;
  const int32_t lim = limit != nullptr ? *static_cast<const int32_t*>(limit) : INT32_MAX;
  return layer < lim;
}

// The same rule for a prefix of the caller's choice. The layer number is read right after the
// prefix, so a separating dot must be part of it. A null record or prefix sends everything to the
// GPU.
bool is_gpu_tensor_with_prefix(const char* name, void* rec) {
  const auto* r = static_cast<const PrefixLimit*>(rec);
  if (name == nullptr || r == nullptr || r->prefix == nullptr) return true;
  const size_t n = std::strlen(r->prefix);
  if (std::strncmp(name, r->prefix, n) != 0) return true;
  int64_t layer = 0;
  if (!parse_layer_after(name + n, layer)) return true;
  return layer < r->limit;
}

namespace detail {

void set_mapping_disabled_for_tests(bool disabled) { g_mapping_disabled.store(disabled); }

// Recognises the buffer by its free callback, so its context may be read as a `MmapBufferContext`
// only when this is true.
bool is_private_mmap_buffer(ggml_backend_buffer_t buf) {
  return buf != nullptr && buf->iface.free_buffer == mmap_buffer_free;
}

// Counts the buffers filed directly under `buf`, without the buffer itself and without chains
// nested below them.
size_t chain_length(ggml_backend_buffer_t buf) {
  std::lock_guard<std::mutex> lock(chain_mutex());
  auto it = chain_registry().find(buf);
  return it != chain_registry().end() ? it->second.size() : 0;
}

}  // namespace detail

}  // namespace core_gguf

}  // namespace orvikasr
