#include "models/subtitle_embeddings/vector_memory.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "models/db/pool.hpp"
#include "models/db/vec_db.hpp"

namespace brelvo::models::subtitle_embeddings {

namespace {

constexpr std::size_t kDim = kSubtitleEmbeddingDimension;

struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// Eight lanes the compiler maps onto whatever vector registers the target
// has; the sums stay in float32, as sqlite-vec's are.
typedef float Lanes __attribute__((vector_size(32)));

float dot(const float* a, const float* b) {
  Lanes s0 = {}, s1 = {};
  for (std::size_t i = 0; i < kDim; i += 16) {
    Lanes x0, y0, x1, y1;
    std::memcpy(&x0, a + i, sizeof x0);
    std::memcpy(&y0, b + i, sizeof y0);
    std::memcpy(&x1, a + i + 8, sizeof x1);
    std::memcpy(&y1, b + i + 8, sizeof y1);
    s0 += x0 * y0;
    s1 += x1 * y1;
  }
  s0 += s1;
  float sum = 0;
  for (int i = 0; i < 8; ++i) sum += s0[i];
  return sum;
}
static_assert(kDim % 16 == 0);

// One file's rows: slot i holds ids[i], media[i], values[i*kDim ...].
struct Copy {
  FileId file;
  std::vector<std::int64_t> ids;
  std::vector<std::int64_t> media;
  std::vector<float> values;
  std::vector<float> norms;  // sqrt of each row's squared length
  std::unordered_map<std::int64_t, std::size_t> slot;

  void put(std::int64_t id, std::int64_t media_file_id, std::span<const float> v) {
    auto [it, fresh] = slot.emplace(id, ids.size());
    if (fresh) {
      ids.push_back(id);
      media.push_back(media_file_id);
      values.resize(values.size() + kDim);
      norms.push_back(0);
    }
    const std::size_t i = it->second;
    media[i] = media_file_id;
    std::copy(v.begin(), v.end(), values.begin() + static_cast<std::ptrdiff_t>(i * kDim));
    norms[i] = std::sqrt(dot(&values[i * kDim], &values[i * kDim]));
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
      norms[i] = norms[last];
      std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(last * kDim), kDim,
                  values.begin() + static_cast<std::ptrdiff_t>(i * kDim));
      slot[ids[i]] = i;
    }
    ids.pop_back();
    media.pop_back();
    norms.pop_back();
    values.resize(last * kDim);
  }
};

struct Held {
  std::shared_mutex lock;
  std::map<std::string, std::unique_ptr<Copy>> copies;  // by the file's path
};

Held& held() {
  static Held h;
  return h;
}

std::string key_of(const std::filesystem::path& p) { return std::filesystem::absolute(p).lexically_normal().string(); }

Result<std::unique_ptr<Copy>> read_file(const std::filesystem::path& database, FileId id) {
  BRELVO_CHECK(vec_db::ensure_sqlite_vec_extension_registered());
  db::PoolOptions o;
  o.max_connections = 1;
  o.connect.mode = db::OpenMode::ReadOnly;
  BRELVO_TRY(db::Pool pool, db::Pool::open(database, o));
  auto copy = std::make_unique<Copy>();
  copy->file = id;
  {
    BRELVO_TRY(db::PooledConnection conn, pool.acquire());
    BRELVO_TRY(db::Statement stmt, conn->prepare("SELECT rowid, media_file_id, embedding FROM subtitle_embeddings"));
    BRELVO_CHECK(stmt.for_each([&](const db::Row& row) -> Status {
      const db::Blob blob = row.blob(2);
      if (blob.size() != kDim * sizeof(float)) return err("stored subtitle embedding is not a 384-value float32 vector");
      float v[kDim];
      std::memcpy(v, blob.data(), sizeof v);
      copy->put(row.i64(0), row.i64(1), v);
      return ok_status();
    }));
  }
  pool.close();
  return copy;
}

// The copy of `database`, read when missing or when the file was replaced.
// Called with the lock held exclusively.
Result<Copy*> current_copy(Held& h, const std::filesystem::path& database) {
  const std::optional<FileId> id = file_id(database);
  if (!id) return err("vector database not found: " + database.string());
  const std::string key = key_of(database);
  auto it = h.copies.find(key);
  if (it != h.copies.end() && it->second->file == *id) return it->second.get();
  BRELVO_TRY(std::unique_ptr<Copy> copy, read_file(database, *id));
  Copy* raw = copy.get();
  h.copies[key] = std::move(copy);
  return raw;
}

// The copy when it is current, without reading anything.
Copy* existing_copy(Held& h, const std::filesystem::path& database) {
  auto it = h.copies.find(key_of(database));
  if (it == h.copies.end()) return nullptr;
  const std::optional<FileId> id = file_id(database);
  return id && it->second->file == *id ? it->second.get() : nullptr;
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
  const float qn = std::sqrt(dot(query.data(), query.data()));
  hits.reserve(copy->ids.size());
  for (std::size_t i = 0; i < copy->ids.size(); ++i) {
    if (keep && !keep(copy->ids[i], copy->media[i])) continue;
    const float d = 1.0f - dot(query.data(), &copy->values[i * kDim]) / (qn * copy->norms[i]);
    hits.push_back({copy->ids[i], d});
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
