#include "models/subtitle_embeddings/vector_memory.hpp"

#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <compare>
#include <cstring>
#include <exception>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "common/cpu_cores.hpp"
#include "common/thread_start.hpp"
#include "models/db/pool.hpp"
#include "models/db/sqlite.hpp"
#include "models/db/vec_db.hpp"

namespace brelvo::models::subtitle_embeddings {

namespace {

constexpr std::size_t kDim = kSubtitleEmbeddingDimension;

struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// Eight rows side by side: the compiler maps the lanes onto whatever vector
// registers the target has. Each lane sums its own row's products in the
// order of the values, one multiply and one add each (no fused form), as
// sqlite-vec's cosine distance sums them, so the distances are the same
// to the bit.
typedef float Lanes __attribute__((vector_size(32)));
constexpr std::size_t kLanes = 8;

// Fewest rows a scan gives each of its threads.
constexpr std::size_t kRowsPerScanThread = 8192;
// Most threads a scan takes (one per physical core of the mask up to it):
// on a quiet machine four read memory about as fast as eight, and beside
// other work each thread gets only its share of a core.
constexpr int kMaxScanThreads = 8;

int scan_threads() {
  static const int n = std::clamp(cpu::physical_cores(), 1, kMaxScanThreads);
  return n;
}

// A row's squared length, summed in order.
__attribute__((optimize("fp-contract=off"))) float squared_length(std::span<const float> v) {
  float sum = 0;
  for (float x : v) sum = sum + x * x;
  return sum;
}

// sqlite-vec's cosine distance from the sums: 1 - dot / (|a| |b|), the
// square roots and the quotient in double.
float cosine_distance(float dot, double query_length, double row_length) {
  return static_cast<float>(1.0 - static_cast<double>(dot) / (query_length * row_length));
}

// Memory for values that are written before they are read: a large copy's
// pages are first touched by the threads that lay its values out, not
// zeroed by one thread beforehand, and they are huge pages where the system
// gives them (a fault per 2 MB rather than per 4 KB).
template <class T>
struct ValuesAllocator {
  using value_type = T;
  static constexpr std::size_t kHuge = std::size_t{2} << 20;

  ValuesAllocator() = default;
  template <class U>
  explicit ValuesAllocator(const ValuesAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHuge) return std::allocator<T>().allocate(n);
    const std::size_t size = (bytes + kHuge - 1) / kHuge * kHuge;
    void* at = ::mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    auto* base = static_cast<std::uint8_t*>(at);
    auto* aligned =
        reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(base) + kHuge - 1) / kHuge * kHuge);
    if (aligned > base) ::munmap(base, static_cast<std::size_t>(aligned - base));
    if (const std::size_t tail = static_cast<std::size_t>(base + size + kHuge - (aligned + size)); tail > 0) {
      ::munmap(aligned + size, tail);
    }
    (void)::madvise(aligned, size, MADV_HUGEPAGE);
    return reinterpret_cast<T*>(aligned);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHuge) return std::allocator<T>().deallocate(p, n);
    ::munmap(p, (bytes + kHuge - 1) / kHuge * kHuge);
  }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
  template <class U>
  bool operator==(const ValuesAllocator<U>&) const noexcept {
    return true;
  }
};

// One file's rows: slot i holds ids[i], media[i] and model[i] (an index
// into `models`, 0 the unknown one), its values in block i / 8 at lane
// i % 8 (block-major: value d of the block's rows together).
struct Copy {
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> media;
  std::vector<std::uint32_t> model;
  std::vector<vec_db::VectorModel> models{vec_db::VectorModel{}};
  std::vector<float, ValuesAllocator<float>> values;  // blocks of kDim x kLanes
  std::vector<double> lengths;  // the square root of each row's squared length
  std::unordered_map<std::int64_t, std::size_t> slot;

  float* block(std::size_t b) { return &values[b * kDim * kLanes]; }
  const float* block(std::size_t b) const { return &values[b * kDim * kLanes]; }
  void set_values(std::size_t i, const float* v) {
    float* at = block(i / kLanes) + i % kLanes;
    for (std::size_t d = 0; d < kDim; ++d) at[d * kLanes] = v[d];
    lengths[i] = std::sqrt(static_cast<double>(squared_length({v, kDim})));
  }
  std::vector<float> values_of(std::size_t i) const {
    std::vector<float> v(kDim);
    const float* at = block(i / kLanes) + i % kLanes;
    for (std::size_t d = 0; d < kDim; ++d) v[d] = at[d * kLanes];
    return v;
  }

  // The index of `m` among the models, added when new; 0 for an unknown one.
  std::uint32_t model_index(const vec_db::VectorModel& m) {
    if (!m.known()) return 0;
    for (std::size_t i = 1; i < models.size(); ++i) {
      if (models[i] == m) return static_cast<std::uint32_t>(i);
    }
    models.push_back(m);
    return static_cast<std::uint32_t>(models.size() - 1);
  }
  // Its index when some row may hold it (never the unknown one).
  std::optional<std::uint32_t> find_model(const vec_db::VectorModel& m) const {
    if (!m.known()) return std::nullopt;
    for (std::size_t i = 1; i < models.size(); ++i) {
      if (models[i] == m) return static_cast<std::uint32_t>(i);
    }
    return std::nullopt;
  }

  // Room for the values, lengths and models of the `ids` read; the reader
  // writes every value (the last block's empty lanes too) and length.
  void resize_for_ids() {
    model.assign(ids.size(), 0);
    lengths.resize(ids.size());
    values.resize((ids.size() + kLanes - 1) / kLanes * kDim * kLanes);
  }

  void put(std::int64_t id, std::int64_t media_file_id, std::uint32_t model_of, std::span<const float> v) {
    auto [it, fresh] = slot.emplace(id, ids.size());
    if (fresh) {
      ids.push_back(id);
      media.push_back(media_file_id);
      model.push_back(0);
      lengths.push_back(0);
      if (ids.size() > values.size() / kDim) values.resize(values.size() + kDim * kLanes, 0.0f);
    }
    media[it->second] = media_file_id;
    model[it->second] = model_of;
    set_values(it->second, v.data());
  }
  void remove(std::int64_t id) {
    auto it = slot.find(id);
    if (it == slot.end()) return;
    const std::size_t i = it->second;
    const std::size_t last = ids.size() - 1;
    slot.erase(it);
    if (i != last) {
      ids[i] = ids[last];
      media[i] = media[last];
      model[i] = model[last];
      set_values(i, values_of(last).data());
      slot[ids[i]] = i;
    }
    ids.pop_back();
    media.pop_back();
    model.pop_back();
    lengths.pop_back();
    if (ids.size() <= values.size() / kDim - kLanes) values.resize(values.size() - kDim * kLanes);
  }

  // The dot products of the query with the rows of block `b`.
  __attribute__((optimize("fp-contract=off"))) void dots(std::size_t b, const float* query,
                                                         float (&out)[kLanes]) const {
    const float* at = block(b);
    Lanes acc = {};
    for (std::size_t d = 0; d < kDim; ++d) {
      Lanes v;
      std::memcpy(&v, at + d * kLanes, sizeof v);
      const Lanes product = query[d] * v;
      acc = acc + product;
    }
    std::memcpy(out, &acc, sizeof out);
  }
};

// The copies by file, so that writers and searches that name one file by
// different paths share its copy.
struct Held {
  std::shared_mutex lock;
  std::map<FileId, std::unique_ptr<Copy>> copies;
  std::map<FileId, std::string> paths;  // where each was read from
};

Held& held() {
  static Held h;
  return h;
}

std::string key_of(const std::filesystem::path& p) { return std::filesystem::absolute(p).lexically_normal().string(); }

// The model each row's vector records, from `subtitle_embedding_models`;
// rows it does not name keep the unknown one, and so do all of a file that
// the schema step has not brought up to date yet.
Status read_models(db::Connection& conn, Copy& copy) {
  BRELVO_TRY(std::int64_t tables, conn.query_one<std::int64_t>(
                                      "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                                      "('vector_models', 'subtitle_embedding_models')"));
  if (tables < 2) return ok_status();
  std::unordered_map<std::int64_t, std::uint32_t> index;
  {
    BRELVO_TRY(db::Statement stmt, conn.prepare("SELECT id, name, dimension FROM vector_models"));
    BRELVO_CHECK(stmt.for_each([&](const db::Row& row) {
      index[row.i64(0)] = copy.model_index(vec_db::model_from_columns(row.text(1), row.i64(2)));
    }));
  }
  BRELVO_TRY(db::Statement stmt, conn.prepare("SELECT segment_id, model_id FROM subtitle_embedding_models"));
  return stmt.for_each([&](const db::Row& row) {
    auto at = copy.slot.find(row.i64(0));
    auto model = index.find(row.i64(1));
    if (at != copy.slot.end() && model != index.end()) copy.model[at->second] = model->second;
  });
}

// The rows through vec0 itself, one vector read per row.
Status read_rows(db::Connection& conn, Copy& copy) {
  BRELVO_TRY(db::Statement stmt, conn.prepare("SELECT rowid, media_file_id, embedding FROM subtitle_embeddings"));
  BRELVO_CHECK(stmt.for_each([&](const db::Row& row) -> Status {
    const std::span<const std::uint8_t> blob = row.blob_view(2);
    if (blob.size() != kDim * sizeof(float)) {
      return err("stored subtitle embedding is not a 384-value float32 vector");
    }
    float v[kDim];
    std::memcpy(v, blob.data(), sizeof v);
    copy.put(row.i64(0), row.i64(1), 0, v);
    return ok_status();
  }));
  return read_models(conn, copy);
}

// One vec0 chunk with live rows: its id, its size in places, and the places
// of its live rows in ascending order, which take the slots from
// `first_slot` on.
struct Chunk {
  std::int64_t id = 0;
  std::int64_t size = 0;
  std::vector<std::uint32_t> places;
  std::size_t first_slot = 0;
};

constexpr std::size_t kRowBytes = kDim * sizeof(float);

// The chunks as vec0's own nearest-neighbour scan reads them: each one's
// partition, the validity bit of each place and the row id the place holds.
// Every live row takes its slot here, in chunk and place order, so neither
// the row-id table nor a sort is needed; the row-id table's row count
// (`rows`) must match, and each vector chunk's row id must be the chunk id
// its blob is opened by.
Result<std::vector<Chunk>> read_chunk_table(db::Connection& conn, Copy& copy, std::int64_t rows) {
  std::vector<Chunk> chunks;
  if (rows > 0) {
    copy.ids.reserve(static_cast<std::size_t>(rows));
    copy.media.reserve(static_cast<std::size_t>(rows));
  }
  BRELVO_TRY(db::Statement stmt, conn.prepare("SELECT chunk_id, size, partition00, validity, rowids "
                                              "FROM subtitle_embeddings_chunks ORDER BY chunk_id"));
  BRELVO_CHECK(stmt.for_each([&](const db::Row& row) -> Status {
    const std::int64_t size = row.i64(1);
    const std::span<const std::uint8_t> validity = row.blob_view(3);
    const std::span<const std::uint8_t> ids = row.blob_view(4);
    if (size <= 0 || static_cast<std::uint64_t>(size) != ids.size() / sizeof(std::int64_t) ||
        ids.size() % sizeof(std::int64_t) != 0 || validity.size() * 8 < ids.size() / sizeof(std::int64_t) ||
        size > std::numeric_limits<std::uint32_t>::max()) {
      return err("a vec0 chunk of another layout");
    }
    Chunk c{row.i64(0), size, {}, copy.ids.size()};
    const std::int64_t partition = row.is_null(2) ? 0 : row.i64(2);
    for (std::size_t at = 0; at < static_cast<std::size_t>(size); ++at) {
      if (((validity[at / 8] >> (at % 8)) & 1) == 0) continue;
      std::int64_t id = 0;
      std::memcpy(&id, ids.data() + at * sizeof id, sizeof id);
      c.places.push_back(static_cast<std::uint32_t>(at));
      copy.ids.push_back(id);
      copy.media.push_back(partition);
    }
    if (!c.places.empty()) chunks.push_back(std::move(c));
    return ok_status();
  }));
  if (rows < 0 || static_cast<std::size_t>(rows) != copy.ids.size()) {
    return err("vec0's row-id table and its chunks do not hold the same rows");
  }
  BRELVO_TRY(std::int64_t misplaced,
             conn.query_one<std::int64_t>(
                 "SELECT count(*) FROM subtitle_embeddings_vector_chunks00 WHERE rowid IS NOT _rowid_"));
  if (misplaced != 0) return err("a vec0 vector chunk of another layout");
  return chunks;
}

typedef float Quad __attribute__((vector_size(16)));
typedef std::int32_t QuadPick __attribute__((vector_size(16)));

// Rows `rows[0..3]` into lanes `lane`..`lane` + 3 of the block at `at`, four
// values of each at a time turned by one transpose of four quads.
void transpose_four(const std::uint8_t* const (&rows)[4], float* at, std::size_t lane) {
  for (std::size_t d = 0; d < kDim; d += 4) {
    Quad r[4];
    for (std::size_t j = 0; j < 4; ++j) std::memcpy(&r[j], rows[j] + d * sizeof(float), sizeof(Quad));
    const Quad t0 = __builtin_shuffle(r[0], r[1], QuadPick{0, 4, 1, 5});
    const Quad t1 = __builtin_shuffle(r[0], r[1], QuadPick{2, 6, 3, 7});
    const Quad t2 = __builtin_shuffle(r[2], r[3], QuadPick{0, 4, 1, 5});
    const Quad t3 = __builtin_shuffle(r[2], r[3], QuadPick{2, 6, 3, 7});
    const Quad c[4] = {
        __builtin_shuffle(t0, t2, QuadPick{0, 1, 4, 5}),
        __builtin_shuffle(t0, t2, QuadPick{2, 3, 6, 7}),
        __builtin_shuffle(t1, t3, QuadPick{0, 1, 4, 5}),
        __builtin_shuffle(t1, t3, QuadPick{2, 3, 6, 7}),
    };
    for (std::size_t k = 0; k < 4; ++k) std::memcpy(at + (d + k) * kLanes + lane, &c[k], sizeof(Quad));
  }
}

// The lanes' squared lengths of the block at `at`, each lane summed in the
// order of its row's values as squared_length sums them (so the same to the
// bit).
__attribute__((optimize("fp-contract=off"))) void squared_lengths(const float* at, float (&out)[kLanes]) {
  Lanes acc = {};
  for (std::size_t d = 0; d < kDim; ++d) {
    Lanes x;
    std::memcpy(&x, at + d * kLanes, sizeof x);
    const Lanes square = x * x;
    acc = acc + square;
  }
  std::memcpy(out, &acc, sizeof out);
}

// Lays out the live rows of chunk `c` from its values (`bytes`, the chunk's
// blob with at least its live places read), block by block of the copy. A
// block shared with the previous or the next chunk is put together in a
// block of its own and gets only this chunk's lanes, so that two chunks
// laid out side by side never write one value; the copy's last block gets
// zeros in the lanes after its last row.
void lay_out(Copy& copy, const Chunk& c, const std::uint8_t* bytes) {
  const std::size_t n = c.places.size(), total = copy.ids.size();
  const auto row = [&](std::size_t r) { return bytes + std::size_t{c.places[r]} * kRowBytes; };
  alignas(32) float local[kDim * kLanes];
  for (std::size_t r = 0; r < n;) {
    const std::size_t slot = c.first_slot + r;
    const std::size_t lane0 = slot % kLanes;
    const std::size_t take = std::min(kLanes - lane0, n - r);
    float* at = copy.block(slot / kLanes);
    if (take == kLanes) {
      for (std::size_t h = 0; h < kLanes; h += 4) {
        const std::uint8_t* const four[4] = {row(r + h), row(r + h + 1), row(r + h + 2), row(r + h + 3)};
        transpose_four(four, at, h);
      }
    } else {
      std::fill(std::begin(local), std::end(local), 0.0f);
      float v[kDim];
      for (std::size_t l = 0; l < take; ++l) {
        std::memcpy(v, row(r + l), kRowBytes);
        for (std::size_t d = 0; d < kDim; ++d) local[d * kLanes + lane0 + l] = v[d];
      }
      const std::size_t to = slot + take == total ? kLanes : lane0 + take;
      for (std::size_t d = 0; d < kDim; ++d) {
        for (std::size_t l = lane0; l < to; ++l) at[d * kLanes + l] = local[d * kLanes + l];
      }
    }
    float squares[kLanes];
    squared_lengths(take == kLanes ? at : local, squares);
    for (std::size_t l = 0; l < take; ++l) copy.lengths[slot + l] = std::sqrt(static_cast<double>(squares[lane0 + l]));
    r += take;
  }
}

struct BlobClose {
  void operator()(sqlite3_blob* b) const { sqlite3_blob_close(b); }
};

// The chunks the readers of one copy take one at a time, so that a reader
// that starts late or runs slowly takes fewer.
class ChunkQueue {
 public:
  explicit ChunkQueue(const std::vector<Chunk>& chunks) : chunks_(chunks) {}
  const Chunk* next() {
    const std::size_t i = next_.fetch_add(1);
    return i < chunks_.size() ? &chunks_[i] : nullptr;
  }
  // No more for anyone: the read has failed.
  void close() { next_.store(chunks_.size()); }

 private:
  const std::vector<Chunk>& chunks_;
  std::atomic<std::size_t> next_{0};
};

// The values of the chunks taken from `queue`, through `conn`: each chunk's
// blob opened (the handle moved on from chunk to chunk) and only its runs of
// live places read from it.
Status read_values(db::Connection& conn, Copy& copy, ChunkQueue& queue) {
  std::unique_ptr<sqlite3_blob, BlobClose> blob;
  std::vector<std::uint8_t> bytes;
  const auto failed = [&](std::string what) -> Status {
    queue.close();
    return err(std::move(what));
  };
  while (const Chunk* c = queue.next()) {
    int rc = SQLITE_OK;
    if (blob) {
      rc = sqlite3_blob_reopen(blob.get(), c->id);
    } else {
      sqlite3_blob* opened = nullptr;
      rc =
          sqlite3_blob_open(conn.handle(), "main", "subtitle_embeddings_vector_chunks00", "vectors", c->id, 0, &opened);
      blob.reset(opened);
    }
    if (rc != SQLITE_OK) return failed("a vec0 chunk's vectors: " + conn.last_error());
    const auto size = static_cast<std::size_t>(c->size);
    if (static_cast<std::size_t>(sqlite3_blob_bytes(blob.get())) != size * kRowBytes) {
      return failed("a vec0 chunk of another layout");
    }
    if (bytes.size() < size * kRowBytes) bytes.resize(size * kRowBytes);
    for (std::size_t r = 0; r < c->places.size();) {
      std::size_t end = r + 1;
      while (end < c->places.size() && c->places[end] == c->places[end - 1] + 1) ++end;
      const std::size_t from = std::size_t{c->places[r]} * kRowBytes;
      rc = sqlite3_blob_read(blob.get(), bytes.data() + from, static_cast<int>((end - r) * kRowBytes),
                             static_cast<int>(from));
      if (rc != SQLITE_OK) return failed("a vec0 chunk's vectors: " + conn.last_error());
      r = end;
    }
    lay_out(copy, *c, bytes.data());
  }
  return ok_status();
}

// Each row's slot by its id, then each row's model.
Status index_rows_and_read_models(db::Connection& conn, Copy& copy) {
  copy.slot.reserve(copy.ids.size());
  for (std::size_t i = 0; i < copy.ids.size(); ++i) {
    if (!copy.slot.emplace(copy.ids[i], i).second) return err("a vec0 row id twice");
  }
  return read_models(conn, copy);
}

// Another read-only connection to `path`. It fails at once rather than wait
// when a writer holds the file's lock: the writer itself waits for the
// first connection's read to end.
Result<db::Connection> side_connection(const std::filesystem::path& path) {
  db::ConnectOptions o;
  o.mode = db::OpenMode::ReadOnly;
  o.foreign_keys = false;
  o.busy_timeout = std::chrono::milliseconds(0);
  BRELVO_TRY(db::Connection conn, db::Connection::open(path, o));
  BRELVO_CHECK(conn.execute_script(fmt::format("PRAGMA mmap_size = {}", db::kBulkReadMapBytes)));
  return conn;
}

// The file the read is of, for readers on connections of their own: the path
// and the file it named before the first connection opened.
struct SideFile {
  std::filesystem::path path;
  FileId before;
};

// Threads that wait, each with a connection it opened meanwhile, until the
// caller has the work they share out (or none), and are joined on every
// way out.
class SideReaders {
 public:
  using Task = std::function<Status(db::Connection&)>;

  SideReaders(const SideFile& file, std::size_t count) : go_(given_.get_future().share()) {
    tasks_.resize(count);
    outcomes_.resize(count, ok_status());
    failed_.resize(count);
    // Room for every thread before the first starts: a list that grew (and
    // threw) while some wait would leave them unjoined.
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      try {
        thread_start::before_start();
        threads_.emplace_back([this, &file, i, go = go_] { run(file, i, go); });
      } catch (const std::exception&) {
        // No thread (or no memory for one): the read is done without them.
        outcomes_[i] = err("no thread for a reader");
      }
    }
  }
  SideReaders(const SideReaders&) = delete;
  SideReaders& operator=(const SideReaders&) = delete;
  ~SideReaders() { finish(false); }

  // The readers' work, one task each, then their start.
  void start(std::vector<Task> tasks) {
    tasks_ = std::move(tasks);
    tasks_.resize(outcomes_.size());
    finish(true, false);
  }
  // Waits for them all; the first failure, if any.
  Status join() {
    finish(false);
    for (const std::exception_ptr& e : failed_) {
      if (e) std::rethrow_exception(e);
    }
    for (const Status& s : outcomes_) BRELVO_CHECK(s);
    return ok_status();
  }

 private:
  void finish(bool go, bool wait = true) {
    if (!started_) {
      started_ = true;
      given_.set_value(go);
    }
    if (!wait) return;
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }
  // The reader's task in a snapshot of its own, once that is known to be
  // of the file the path named before the read: a path that names it still
  // has named it all along unless the file was moved away and back meanwhile.
  void run(const SideFile& file, std::size_t i, const std::shared_future<bool>& go) {
    try {
      Result<db::Connection> own = side_connection(file.path);
      if (!go.get() || !tasks_[i]) return;
      outcomes_[i] = [&]() -> Status {
        if (!own) return std::move(own).take_error();
        BRELVO_TRY(db::Transaction snapshot, db::Transaction::begin(*own, db::Transaction::Kind::Deferred));
        BRELVO_CHECK(own->execute_script("SELECT 1 FROM sqlite_master LIMIT 1"));
        if (file_id(file.path) != std::optional<FileId>(file.before)) return err("the vector database was replaced");
        return tasks_[i](*own);
      }();
    } catch (...) {
      failed_[i] = std::current_exception();
    }
  }

  std::promise<bool> given_;
  bool started_ = false;
  std::shared_future<bool> go_;
  std::vector<Task> tasks_;
  std::vector<Status> outcomes_;
  std::vector<std::exception_ptr> failed_;
  std::vector<std::thread> threads_;
};

// The rows from vec0's own tables, read through `conn`, inside its read
// transaction: the chunk table (ids, places, partitions), then the values
// of the chunks' live places and every row's model. With `side` and a
// large table, the values are read by a few readers side by side, each on a
// connection of its own (opened while `conn` reads the chunk table) taking
// chunk after chunk, and the models beside them. They read the snapshot
// `conn` reads: `conn` holds its shared lock from the row count on, so no
// writer commits until every reader is done. That does not hold in
// write-ahead-log mode, where `conn` reads alone, nor for a reader of
// another file: when the path names another file than it did before the
// read once a connection has its snapshot (the file was replaced), the read
// fails. Anything that does not fit the layout known here (another
// sqlite-vec version) is an error, and the caller reads the rows through
// vec0 instead.
Status read_chunks(db::Connection& conn, Copy& copy, const std::optional<SideFile>& side) {
  BRELVO_TRY(std::int64_t rows, conn.query_one<std::int64_t>("SELECT count(*) FROM subtitle_embeddings_rowids"));
  std::size_t readers =
      rows < static_cast<std::int64_t>(kRowsPerScanThread) ? 1 : static_cast<std::size_t>(scan_threads());
  if (readers > 1) {
    BRELVO_TRY(std::string journal, conn.query_one<std::string>("PRAGMA journal_mode"));
    if (!side || journal == "wal") readers = 1;
  }
  if (readers == 1) {
    BRELVO_TRY(std::vector<Chunk> chunks, read_chunk_table(conn, copy, rows));
    copy.resize_for_ids();
    ChunkQueue queue(chunks);
    BRELVO_CHECK(read_values(conn, copy, queue));
    return index_rows_and_read_models(conn, copy);
  }
  if (file_id(side->path) != std::optional<FileId>(side->before)) {
    return err("the vector database was replaced while it was read");
  }
  // Every reader but the first on a thread of its own, and the models on
  // one more; the first reader is `conn`, here.
  SideReaders others(*side, readers);
  BRELVO_TRY(std::vector<Chunk> chunks, read_chunk_table(conn, copy, rows));
  copy.resize_for_ids();
  ChunkQueue queue(chunks);
  std::vector<SideReaders::Task> tasks(readers - 1,
                                       [&copy, &queue](db::Connection& own) { return read_values(own, copy, queue); });
  tasks.push_back([&copy](db::Connection& own) { return index_rows_and_read_models(own, copy); });
  others.start(std::move(tasks));
  const Status here = read_values(conn, copy, queue);
  BRELVO_CHECK(others.join());
  return here;
}

Result<std::unique_ptr<Copy>> read_file(const std::filesystem::path& database) {
  BRELVO_CHECK(vec_db::ensure_sqlite_vec_extension_registered());
  const std::optional<FileId> before = file_id(database);
  db::PoolOptions o;
  o.max_connections = 1;
  o.connect.mode = db::OpenMode::ReadOnly;
  BRELVO_TRY(db::Pool pool, db::Pool::open(database, o));
  auto copy = std::make_unique<Copy>();
  {
    BRELVO_TRY(db::PooledConnection conn, pool.acquire());
    BRELVO_CHECK(conn->execute_script(fmt::format("PRAGMA mmap_size = {}", db::kBulkReadMapBytes)));
    // One snapshot of the file for every way of reading it.
    BRELVO_TRY(db::Transaction snapshot, db::Transaction::begin(*conn, db::Transaction::Kind::Deferred));
    std::optional<SideFile> side;
    if (before) side = SideFile{database, *before};
    if (!read_chunks(*conn, *copy, side)) {
      // Readers of their own could not be had in this snapshot: this
      // connection reads the chunks alone; failing that, row by row.
      copy = std::make_unique<Copy>();
      if (!side || !read_chunks(*conn, *copy, std::nullopt)) {
        copy = std::make_unique<Copy>();
        BRELVO_CHECK(read_rows(*conn, *copy));
      }
    }
  }
  pool.close();
  return copy;
}

// The copy of `database`, read when missing or when the file was replaced
// (the replaced file's copy goes). Called with the lock held exclusively.
Result<Copy*> current_copy(Held& h, const std::filesystem::path& database) {
  const std::optional<FileId> id = file_id(database);
  if (!id) return err("vector database not found: " + database.string());
  if (auto it = h.copies.find(*id); it != h.copies.end()) return it->second.get();
  BRELVO_TRY(std::unique_ptr<Copy> copy, read_file(database));
  const std::string path = key_of(database);
  for (auto it = h.paths.begin(); it != h.paths.end();) {
    if (it->second == path) {
      h.copies.erase(it->first);
      it = h.paths.erase(it);
    } else {
      ++it;
    }
  }
  Copy* raw = copy.get();
  h.copies[*id] = std::move(copy);
  h.paths[*id] = path;
  return raw;
}

// The copy of the file now at `database`, without reading anything.
Copy* existing_copy(Held& h, const std::filesystem::path& database) {
  const std::optional<FileId> id = file_id(database);
  if (!id) return nullptr;
  auto it = h.copies.find(*id);
  return it == h.copies.end() ? nullptr : it->second.get();
}

}  // namespace

Result<NearestInMemory> nearest_in_memory(const std::filesystem::path& database, std::span<const float> query,
                                          const vec_db::VectorModel& model, std::size_t k, const RowFilter& keep) {
  if (query.size() != kDim) return err("invalid subtitle embedding search request");
  NearestInMemory out;
  auto& hits = out.hits;
  Held& h = held();
  std::shared_lock<std::shared_mutex> reading(h.lock);
  Copy* copy = existing_copy(h, database);
  if (!copy) {
    reading.unlock();
    {
      std::unique_lock<std::shared_mutex> writing(h.lock);
      BRELVO_CHECK(current_copy(h, database));
    }
    reading.lock();
    copy = existing_copy(h, database);
    if (!copy) return err("vector database changed while it was read: " + database.string());
  }
  const double query_length = std::sqrt(static_cast<double>(squared_length(query)));
  const std::size_t rows = copy->ids.size();
  const std::size_t blocks = (rows + kLanes - 1) / kLanes;
  // No row of a model the copy does not hold ranks: -1 matches none.
  const std::int64_t own = copy->find_model(model).value_or(-1);
  struct Part {
    std::vector<SubtitleEmbeddingHit> hits;
    vec_db::ModelCounts models;
  };
  // The blocks from `from` to `to` into `part`.
  auto scan = [&](std::size_t from, std::size_t to, Part& part) {
    if (own >= 0) part.hits.reserve((to - from) * kLanes);
    for (std::size_t b = from; b < to; ++b) {
      const std::size_t first = b * kLanes;
      const std::size_t n = std::min(kLanes, rows - first);
      bool any = false;
      bool ranked[kLanes] = {};
      for (std::size_t j = 0; j < n; ++j) {
        if (keep && !keep(copy->ids[first + j], copy->media[first + j])) continue;
        ranked[j] = copy->model[first + j] == own;
        ++(ranked[j] ? part.models.own : part.models.others);
        any = any || ranked[j];
      }
      if (!any) continue;
      float dots[kLanes];
      copy->dots(b, query.data(), dots);
      for (std::size_t j = 0; j < n; ++j) {
        if (!ranked[j]) continue;
        const std::size_t i = first + j;
        part.hits.push_back({copy->ids[i], cosine_distance(dots[j], query_length, copy->lengths[i])});
      }
    }
  };
  // A large table is read by a few threads at once, each over its own run
  // of blocks: the scan is bound by reading memory, which one thread does
  // not saturate. Every row's sum is the same on any thread.
  const std::size_t parts =
      rows < kRowsPerScanThread ? 1 : std::min<std::size_t>(scan_threads(), rows / kRowsPerScanThread);
  std::vector<Part> found(parts);
  // A part that fails (out of memory) fails the scan once every thread is
  // back.
  std::vector<std::exception_ptr> failed(parts);
  auto scan_part = [&](std::size_t p, std::size_t from, std::size_t to) {
    try {
      scan(from, to, found[p]);
    } catch (...) {
      failed[p] = std::current_exception();
    }
  };
  // Room for every helper before the first starts: a list that grew (and
  // threw) while some run would leave them unjoined.
  std::vector<std::thread> helpers;
  helpers.reserve(parts);
  const std::size_t step = (blocks + parts - 1) / parts;
  for (std::size_t p = 1; p < parts; ++p) {
    const std::size_t from = std::min(blocks, p * step), to = std::min(blocks, (p + 1) * step);
    bool started = false;
    try {
      thread_start::before_start();
      helpers.emplace_back(scan_part, p, from, to);
      started = true;
    } catch (const std::exception&) {
    }
    if (!started) scan_part(p, from, to);  // no thread (or no memory for one): this one reads it
  }
  scan_part(0, 0, std::min(blocks, step));
  for (std::thread& t : helpers) t.join();
  for (const std::exception_ptr& e : failed) {
    if (e) std::rethrow_exception(e);
  }
  for (auto& part : found) {
    hits.insert(hits.end(), part.hits.begin(), part.hits.end());
    out.models.own += part.models.own;
    out.models.others += part.models.others;
  }
  auto nearer = [](const SubtitleEmbeddingHit& a, const SubtitleEmbeddingHit& b) {
    const bool an = std::isnan(a.distance), bn = std::isnan(b.distance);
    if (an != bn) return bn;
    if (!an && a.distance != b.distance) return a.distance < b.distance;
    return a.segment_id < b.segment_id;
  };
  if (hits.size() > k) {
    std::nth_element(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(k), hits.end(), nearer);
    hits.resize(k);
  }
  std::sort(hits.begin(), hits.end(), nearer);
  return out;
}

Status load_vectors_into_memory(const std::filesystem::path& database) {
  Held& h = held();
  std::unique_lock<std::shared_mutex> writing(h.lock);
  BRELVO_CHECK(current_copy(h, database));
  return ok_status();
}

std::size_t vectors_in_memory(const std::filesystem::path& database) {
  Held& h = held();
  std::shared_lock<std::shared_mutex> reading(h.lock);
  Copy* copy = existing_copy(h, database);
  return copy ? copy->ids.size() : 0;
}

Result<std::vector<SubtitleEmbeddingRow>> rows_in_memory(const std::filesystem::path& database) {
  Held& h = held();
  std::unique_lock<std::shared_mutex> writing(h.lock);
  BRELVO_TRY(Copy * copy, current_copy(h, database));
  std::vector<SubtitleEmbeddingRow> rows;
  rows.reserve(copy->ids.size());
  for (std::size_t i = 0; i < copy->ids.size(); ++i) {
    rows.push_back({copy->ids[i], copy->values_of(i), copy->media[i], copy->models[copy->model[i]]});
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.segment_id < b.segment_id; });
  return rows;
}

void release_vectors_in_memory() {
  Held& h = held();
  std::unique_lock<std::shared_mutex> writing(h.lock);
  h.copies.clear();
  h.paths.clear();
}

void remember_written(const std::filesystem::path& database, std::span<const SubtitleEmbeddingRow> rows) {
  Held& h = held();
  std::unique_lock<std::shared_mutex> writing(h.lock);
  if (Copy* copy = existing_copy(h, database)) {
    for (const SubtitleEmbeddingRow& r : rows) {
      copy->put(r.segment_id, r.media_file_id, copy->model_index(r.model), r.embedding);
    }
  }
}

void remember_deleted(const std::filesystem::path& database, std::span<const std::int64_t> segment_ids) {
  Held& h = held();
  std::unique_lock<std::shared_mutex> writing(h.lock);
  if (Copy* copy = existing_copy(h, database)) {
    for (std::int64_t id : segment_ids) copy->remove(id);
  }
}

}  // namespace brelvo::models::subtitle_embeddings
