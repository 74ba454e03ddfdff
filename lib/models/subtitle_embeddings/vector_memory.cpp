#include "models/subtitle_embeddings/vector_memory.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "common/cpu_cores.hpp"
#include "models/db/pool.hpp"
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

// One file's rows: slot i holds ids[i] and media[i], its values in block
// i / 8 at lane i % 8 (block-major: value d of the block's rows together).
struct Copy {
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> media;
  std::vector<float> values;    // blocks of kDim x kLanes
  std::vector<double> lengths;  // the square root of each row's squared length
  std::unordered_map<std::int64_t, std::size_t> slot;

  float* block(std::size_t b) { return &values[b * kDim * kLanes]; }
  const float* block(std::size_t b) const { return &values[b * kDim * kLanes]; }
  void set_values(std::size_t i, std::span<const float> v) {
    float* at = block(i / kLanes) + i % kLanes;
    for (std::size_t d = 0; d < kDim; ++d) at[d * kLanes] = v[d];
    lengths[i] = std::sqrt(static_cast<double>(squared_length(v)));
  }
  std::vector<float> values_of(std::size_t i) const {
    std::vector<float> v(kDim);
    const float* at = block(i / kLanes) + i % kLanes;
    for (std::size_t d = 0; d < kDim; ++d) v[d] = at[d * kLanes];
    return v;
  }

  void put(std::int64_t id, std::int64_t media_file_id, std::span<const float> v) {
    auto [it, fresh] = slot.emplace(id, ids.size());
    if (fresh) {
      ids.push_back(id);
      media.push_back(media_file_id);
      lengths.push_back(0);
      if (ids.size() > values.size() / kDim) values.resize(values.size() + kDim * kLanes, 0.0f);
    }
    media[it->second] = media_file_id;
    set_values(it->second, v);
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
      set_values(i, values_of(last));
      slot[ids[i]] = i;
    }
    ids.pop_back();
    media.pop_back();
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

// The rows through vec0 itself, one vector read per row.
Status read_rows(db::Connection& conn, Copy& copy) {
  BRELVO_TRY(db::Statement stmt, conn.prepare("SELECT rowid, media_file_id, embedding FROM subtitle_embeddings"));
  return stmt.for_each([&](const db::Row& row) -> Status {
    const db::Blob blob = row.blob(2);
    if (blob.size() != kDim * sizeof(float)) {
      return err("stored subtitle embedding is not a 384-value float32 vector");
    }
    float v[kDim];
    std::memcpy(v, blob.data(), sizeof v);
    copy.put(row.i64(0), row.i64(1), v);
    return ok_status();
  });
}

// The rows from vec0's own tables, a chunk of vectors per read: each row's
// chunk and place from the row-id table, the chunk's partition, validity
// bits and values. Anything that does not fit that layout (another sqlite-vec
// version) is an error, and the caller reads the rows through vec0 instead.
Status read_chunks(db::Connection& conn, Copy& copy) {
  BRELVO_TRY(db::Statement places, conn.prepare("SELECT rowid, chunk_id, chunk_offset FROM subtitle_embeddings_rowids "
                                                "ORDER BY chunk_id, chunk_offset"));
  BRELVO_TRY(db::Statement chunk,
             conn.prepare("SELECT c.size, c.partition00, c.validity, v.vectors FROM subtitle_embeddings_chunks c "
                          "JOIN subtitle_embeddings_vector_chunks00 v ON v.rowid = c.chunk_id WHERE c.chunk_id = ?1"));
  std::optional<std::int64_t> current;
  std::int64_t size = 0, partition = 0;
  db::Blob validity, vectors;
  BRELVO_CHECK(places.for_each([&](const db::Row& row) -> Status {
    if (row.is_null(0) || row.is_null(1) || row.is_null(2)) return err("a vec0 row without its place");
    const std::int64_t id = row.i64(0), chunk_id = row.i64(1), offset = row.i64(2);
    if (current != chunk_id) {
      chunk.reset();
      BRELVO_CHECK(chunk.bind_all(chunk_id));
      BRELVO_TRY(bool found, chunk.step());
      if (!found) return err("a vec0 chunk is missing");
      const db::Row& c = chunk.row();
      size = c.i64(0);
      partition = c.is_null(1) ? 0 : c.i64(1);
      validity = c.blob(2);
      vectors = c.blob(3);
      if (size <= 0 || vectors.size() != static_cast<std::size_t>(size) * kDim * sizeof(float) ||
          validity.size() * 8 < static_cast<std::size_t>(size)) {
        return err("a vec0 chunk of another layout");
      }
      current = chunk_id;
    }
    if (offset < 0 || offset >= size) return err("a vec0 row outside its chunk");
    const auto at = static_cast<std::size_t>(offset);
    if (((validity[at / 8] >> (at % 8)) & 1) == 0) return err("a vec0 row in a free slot");
    float v[kDim];
    std::memcpy(v, vectors.data() + at * kDim * sizeof(float), sizeof v);
    copy.put(id, partition, v);
    return ok_status();
  }));
  // Every row of the table, once.
  BRELVO_TRY(std::int64_t rows, conn.query_one<std::int64_t>("SELECT count(*) FROM subtitle_embeddings"));
  if (rows != static_cast<std::int64_t>(copy.ids.size())) return err("vec0's chunks do not hold its rows");
  return ok_status();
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

Result<std::vector<SubtitleEmbeddingHit>> nearest_in_memory(const std::filesystem::path& database,
                                                            std::span<const float> query, std::size_t k,
                                                            const RowFilter& keep) {
  if (query.size() != kDim) return err("invalid subtitle embedding search request");
  std::vector<SubtitleEmbeddingHit> hits;
  if (k == 0) return hits;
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
  // The blocks from `from` to `to` into `out`.
  auto scan = [&](std::size_t from, std::size_t to, std::vector<SubtitleEmbeddingHit>& out) {
    out.reserve((to - from) * kLanes);
    for (std::size_t b = from; b < to; ++b) {
      const std::size_t first = b * kLanes;
      const std::size_t n = std::min(kLanes, rows - first);
      bool any = !keep;
      bool kept[kLanes] = {};
      for (std::size_t j = 0; j < n && keep; ++j) {
        kept[j] = keep(copy->ids[first + j], copy->media[first + j]);
        any = any || kept[j];
      }
      if (!any) continue;
      float dots[kLanes];
      copy->dots(b, query.data(), dots);
      for (std::size_t j = 0; j < n; ++j) {
        if (keep && !kept[j]) continue;
        const std::size_t i = first + j;
        out.push_back({copy->ids[i], cosine_distance(dots[j], query_length, copy->lengths[i])});
      }
    }
  };
  // A large table is read by a few threads at once, each over its own run
  // of blocks: the scan is bound by reading memory, which one thread does
  // not saturate. Every row's sum is the same on any thread.
  const std::size_t parts =
      rows < kRowsPerScanThread ? 1 : std::min<std::size_t>(scan_threads(), rows / kRowsPerScanThread);
  std::vector<std::vector<SubtitleEmbeddingHit>> found(parts);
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
  for (auto& part : found) hits.insert(hits.end(), part.begin(), part.end());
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
  return hits;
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
    for (const SubtitleEmbeddingRow& r : rows) copy->put(r.segment_id, r.media_file_id, r.embedding);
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
