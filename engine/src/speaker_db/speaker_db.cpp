// The in-memory speaker database: named embeddings in insertion order,
// matched by dot product.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "speaker_embed.h"

// Entries may have different dimensions, and names need not be unique: adding a name twice keeps
// two entries that compete in a match.
struct speaker_db {
  struct Entry {
    std::string name;
    std::vector<float> embedding;
  };
  std::vector<Entry> entries;
};

namespace orvikasr {

extern "C" {

speaker_db* speaker_db_create(void) { return new (std::nothrow) speaker_db(); }

int32_t speaker_db_add(speaker_db* db, const char* name, const float* embedding, int32_t dim) {
  if (db == nullptr || name == nullptr || *name == '\0' || embedding == nullptr || dim < 1) return -1;
  try {
    db->entries.push_back({name, std::vector<float>(embedding, embedding + dim)});
    return 0;
  } catch (...) {
    return -1;
  }
}

const char* speaker_db_match(const speaker_db* db, const float* embedding, int32_t dim, float* best_score,
                             float threshold) {
  if (db == nullptr || embedding == nullptr || dim <= 0 || db->entries.empty()) return nullptr;
  // Below the range of -1 to 1 that unit-length vectors can reach. Nothing is normalised here, so
  // the dot product is a cosine only if the vectors have length 1.
  float best = -2.0f;
  const speaker_db::Entry* found = nullptr;
  for (const speaker_db::Entry& e : db->entries) {
    if (e.embedding.size() != static_cast<size_t>(dim)) continue;
    float dot = 0.0f;
    for (int32_t i = 0; i < dim; ++i) dot += embedding[i] * e.embedding[static_cast<size_t>(i)];
    // The strict comparison lets the earliest entry win a tie.
    if (dot > best) {
      best = dot;
      found = &e;
    }
  }
  // The score is written even when it misses the threshold; it is -2 if no entry had the right
  // dimension.
  if (best_score != nullptr) *best_score = best;
  // The name still belongs to the entry, so it must be used before the database is changed or
  // freed.
  return found != nullptr && threshold <= best ? found->name.c_str() : nullptr;
}

int32_t speaker_db_count(const speaker_db* db) { return db != nullptr ? static_cast<int32_t>(db->entries.size()) : 0; }

void speaker_db_free(speaker_db* db) { delete db; }

}  // extern "C"

}  // namespace orvikasr
