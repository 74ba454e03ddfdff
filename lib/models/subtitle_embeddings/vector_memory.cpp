#include "models/subtitle_embeddings/vector_memory.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "common/cpu_cores.hpp"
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

// One file's rows: slot i holds ids[i], media[i] and model[i] (an index
// into `models`, 0 the unknown one), its values in block i / 8 at lane
// i % 8 (block-major: value d of the block's rows together).
struct Copy {
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> media;
  std::vector<std::uint32_t> model;
  std::vector<vec_db::VectorModel> models{vec_db::VectorModel{}};
  std::vector<float> values;    // blocks of kDim x kLanes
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

  // Room for `n` rows, the slots filled in order from 0 by the reader.
  void resize(std::size_t n) {
    ids.resize(n);
    media.resize(n);
    model.resize(n, 0);
    lengths.resize(n);
    values.assign((n + kLanes - 1) / kLanes * kDim * kLanes, 0.0f);
    slot.reserve(n);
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

// One vec0 chunk as its tables hold it, and the run of slots its rows take.
struct Chunk {
  std::int64_t size = 0;
  std::int64_t partition = 0;
  db::Blob validity;
  std::size_t first_slot = 0;
  std::size_t rows = 0;
};

// Lays out the values of chunks handed to it on threads of its own while
// the caller steps on to the next chunk: the one connection (so one
// snapshot) reads the blobs, the strided spreading of each row's values over
// its block runs beside it.
class ChunkLayout {
 public:
  ChunkLayout(Copy& copy, const std::vector<std::int64_t>& offsets, int threads) : copy_(copy), offsets_(offsets) {
    for (int i = 0; i < threads; ++i) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;  // fewer threads; with none the caller lays out each chunk itself
      }
    }
  }
  ChunkLayout(const ChunkLayout&) = delete;
  ChunkLayout& operator=(const ChunkLayout&) = delete;
  ~ChunkLayout() { stop(); }

  // The values of slots [first, first + rows), row r's at offsets[first + r]
  // of the chunk's blob.
  void add(std::span<const std::uint8_t> vectors, std::size_t first, std::size_t rows) {
    if (workers_.empty()) return lay_out(vectors.data(), first, rows);
    Job job{db::Blob(vectors.begin(), vectors.end()), first, rows};
    std::unique_lock<std::mutex> hold(lock_);
    room_.wait(hold, [&] { return jobs_.size() < 2 * workers_.size(); });
    jobs_.push_back(std::move(job));
    ready_.notify_one();
  }
  // Waits for every chunk handed in; rethrows what a worker threw.
  void finish() {
    stop();
    if (failed_) std::rethrow_exception(std::exchange(failed_, nullptr));
  }

 private:
  void stop() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      done_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

  struct Job {
    db::Blob vectors;
    std::size_t first = 0;
    std::size_t rows = 0;
  };

  void lay_out(const std::uint8_t* vectors, std::size_t first, std::size_t rows) {
    float v[kDim];
    for (std::size_t r = 0; r < rows; ++r) {
      const auto at = static_cast<std::size_t>(offsets_[first + r]);
      std::memcpy(v, vectors + at * kDim * sizeof(float), sizeof v);
      copy_.set_values(first + r, v);
    }
  }

  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> hold(lock_);
        ready_.wait(hold, [&] { return done_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      room_.notify_one();
      try {
        lay_out(job.vectors.data(), job.first, job.rows);
      } catch (...) {
        std::lock_guard<std::mutex> hold(lock_);
        if (!failed_) failed_ = std::current_exception();
      }
    }
  }

  Copy& copy_;
  const std::vector<std::int64_t>& offsets_;
  std::vector<std::thread> workers_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<Job> jobs_;
  bool done_ = false;
  std::exception_ptr failed_;
};

// The rows from vec0's own tables: the chunks (partition, validity bits),
// every row's chunk and place from the row-id table, then the chunks'
// values, a blob of a whole chunk per step. Anything that does not fit that
// layout (another sqlite-vec version) is an error, and the caller reads the
// rows through vec0 instead.
Status read_chunks(db::Connection& conn, Copy& copy) {
  std::map<std::int64_t, Chunk> chunks;
  {
    BRELVO_TRY(db::Statement stmt,
               conn.prepare("SELECT chunk_id, size, partition00, validity FROM subtitle_embeddings_chunks"));
    BRELVO_CHECK(stmt.for_each([&](const db::Row& row) -> Status {
      Chunk c;
      c.size = row.i64(1);
      c.partition = row.is_null(2) ? 0 : row.i64(2);
      c.validity = row.blob(3);
      if (c.size <= 0 || c.validity.size() * 8 < static_cast<std::size_t>(c.size)) {
        return err("a vec0 chunk of another layout");
      }
      chunks[row.i64(0)] = std::move(c);
      return ok_status();
    }));
  }
  // Sorted by chunk, so that each chunk's rows take one run of slots.
  std::vector<std::int64_t> chunk_of, offsets;
  {
    BRELVO_TRY(db::Statement stmt, conn.prepare("SELECT rowid, chunk_id, chunk_offset FROM subtitle_embeddings_rowids "
                                                "ORDER BY chunk_id, chunk_offset"));
    BRELVO_CHECK(stmt.for_each([&](const db::Row& row) -> Status {
      if (row.is_null(0) || row.is_null(1) || row.is_null(2)) return err("a vec0 row without its place");
      copy.ids.push_back(row.i64(0));
      chunk_of.push_back(row.i64(1));
      offsets.push_back(row.i64(2));
      return ok_status();
    }));
  }
  const std::size_t n = copy.ids.size();
  copy.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto c = chunks.find(chunk_of[i]);
    if (c == chunks.end()) return err("a vec0 chunk is missing");
    Chunk& chunk = c->second;
    const std::int64_t offset = offsets[i];
    if (offset < 0 || offset >= chunk.size) return err("a vec0 row outside its chunk");
    const auto at = static_cast<std::size_t>(offset);
    if (((chunk.validity[at / 8] >> (at % 8)) & 1) == 0) return err("a vec0 row in a free slot");
    if (chunk.rows++ == 0) chunk.first_slot = i;
    copy.media[i] = chunk.partition;
    if (!copy.slot.emplace(copy.ids[i], i).second) return err("a vec0 row id twice");
  }
  {
    ChunkLayout layout(copy, offsets, n < kRowsPerScanThread ? 0 : scan_threads());
    BRELVO_TRY(db::Statement stmt, conn.prepare("SELECT rowid, vectors FROM subtitle_embeddings_vector_chunks00"));
    std::size_t laid = 0;
    BRELVO_CHECK(stmt.for_each([&](const db::Row& row) -> Status {
      auto c = chunks.find(row.i64(0));
      if (c == chunks.end() || c->second.rows == 0) return ok_status();
      const std::span<const std::uint8_t> vectors = row.blob_view(1);
      if (vectors.size() != static_cast<std::size_t>(c->second.size) * kDim * sizeof(float)) {
        return err("a vec0 chunk of another layout");
      }
      layout.add(vectors, c->second.first_slot, c->second.rows);
      laid += c->second.rows;
      return ok_status();
    }));
    layout.finish();
    if (laid != n) return err("vec0's chunks do not hold its rows");
  }
  return read_models(conn, copy);
}

Result<std::unique_ptr<Copy>> read_file(const std::filesystem::path& database) {
  BRELVO_CHECK(vec_db::ensure_sqlite_vec_extension_registered());
  db::PoolOptions o;
  o.max_connections = 1;
  o.connect.mode = db::OpenMode::ReadOnly;
  BRELVO_TRY(db::Pool pool, db::Pool::open(database, o));
  auto copy = std::make_unique<Copy>();
  {
    BRELVO_TRY(db::PooledConnection conn, pool.acquire());
    BRELVO_CHECK(conn->execute_script(fmt::format("PRAGMA mmap_size = {}", db::kBulkReadMapBytes)));
    // One snapshot of the file for both ways of reading it.
    BRELVO_TRY(db::Transaction snapshot, db::Transaction::begin(*conn, db::Transaction::Kind::Deferred));
    if (!read_chunks(*conn, *copy)) {
      copy = std::make_unique<Copy>();
      BRELVO_CHECK(read_rows(*conn, *copy));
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
  std::vector<std::thread> helpers;
  const std::size_t step = (blocks + parts - 1) / parts;
  for (std::size_t p = 1; p < parts; ++p) {
    const std::size_t from = std::min(blocks, p * step), to = std::min(blocks, (p + 1) * step);
    try {
      helpers.emplace_back(scan_part, p, from, to);
    } catch (const std::system_error&) {
      scan_part(p, from, to);  // no thread to be had: this one reads it
    }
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
