/* The engine's speaker-embedding models and its in-memory speaker database.
 *
 * TitaNet (192-float embeddings from its shipped model) and WeSpeaker ResNet34
 * (256 floats) turn 16 kHz mono float PCM into one speaker embedding. A
 * context is loaded once from its GGUF file and only read by the embedding
 * calls, but a context whose graph path is prepared uses its own compute
 * backend: make one call at a time per context. The caller owns a context and
 * frees it with the family's free function (null is allowed). Loading
 * refuses, with the reason on standard error, every file outside the layout
 * the network code handles, so an embedding call never reads past an array.
 *
 * An embedding call writes the embedding into `out`, which holds room for
 * `capacity` floats, and returns its dimension; it returns 0 (writing
 * nothing) on failure, including when the model's dimension exceeds the
 * capacity. The dimension of a loaded model is known before the first call.
 *
 * The speaker database matches one query embedding against named entries by
 * dot product; it normalises nothing, so entries and queries should be unit
 * vectors. */
#ifndef SPEAKER_EMBED_H
#define SPEAKER_EMBED_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct titanet_context titanet_context;
typedef struct wespeaker_context wespeaker_context;
typedef struct speaker_db speaker_db;

/* n_threads below 1 means 4. */
titanet_context* titanet_init(const char* path, int32_t n_threads);
void titanet_free(titanet_context* ctx);
/* The embedding dimension of the loaded model; 0 for null. */
int32_t titanet_embed_dim(const titanet_context* ctx);
/* L2-normalised embedding of n samples (the low 32 bits of n are used). */
int32_t titanet_embed(titanet_context* ctx, const float* pcm, int64_t n, float* out, int32_t capacity);

wespeaker_context* wespeaker_init(const char* path, int32_t n_threads);
void wespeaker_free(wespeaker_context* ctx);
int32_t wespeaker_embed_dim(const wespeaker_context* ctx);
/* The embedding of n samples at the model's sample rate, L2-normalised when
 * the model file asks for it (the default); n must cover one frame. */
int32_t wespeaker_embed(wespeaker_context* ctx, const float* pcm, int64_t n, float* out, int32_t capacity);

/* An empty database; null when memory runs out. */
speaker_db* speaker_db_create(void);
/* Appends a copy of (name, embedding); 0 on success, -1 for a null or empty
 * argument or a dimension below 1. */
int32_t speaker_db_add(speaker_db* db, const char* name, const float* embedding, int32_t dim);
/* The entry with the highest dot product among those of dimension `dim`
 * (the first on ties); its name (owned by the database) when that score is at
 * least `threshold`, else null. `best_score` (may be null) receives the best
 * score, -2 when no entry has that dimension; it is left untouched when the
 * database or query is null, dim is below 1 or the database is empty. */
const char* speaker_db_match(const speaker_db* db, const float* embedding, int32_t dim, float* best_score,
                             float threshold);
int32_t speaker_db_count(const speaker_db* db);
void speaker_db_free(speaker_db* db);

#ifdef __cplusplus
}
#endif

#endif /* SPEAKER_EMBED_H */
