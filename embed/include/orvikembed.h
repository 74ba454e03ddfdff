/* The embedding library: sentence embeddings of short texts, cross-encoder
 * reranking, and CLIP image and text embeddings, each model read from one
 * GGUF file (layouts in embed/README.md).
 *
 * Handles are opaque pointers, strings NUL-terminated UTF-8, counts and
 * dimensions int32; a thread count of 0 means automatic (the hardware's
 * parallelism, at most 8). Null is failure; the reason is then the calling
 * thread's `orvikembed_last_error()`. A file that is missing, truncated, of
 * another architecture or outside the supported sizes is refused at init,
 * never aborted on.
 *
 * Returned floats belong to the handle and stay valid until the calling
 * thread's next call on it: copy them first. A handle serves one call at a
 * time (calls on one handle from several threads wait for each other, and
 * each thread keeps its own last result); different handles run in
 * parallel. Free functions accept null. */
#ifndef ORVIKEMBED_H
#define ORVIKEMBED_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct orvikembed_ctx orvikembed_ctx;
typedef struct orvikembed_vit orvikembed_vit;

/* The text of the calling thread's last failure ("" when none). Valid until
 * the thread's next call into the library. */
const char* orvikembed_last_error(void);

/* A text embedder (architecture "bert") or a cross-encoder reranker
 * ("bert-rerank"), or a CLIP text tower ("clip-text"), from a GGUF file. */
orvikembed_ctx* orvikembed_init(const char* model_path, int32_t threads);
/* 1 for a reranker, 0 otherwise (null included). */
int32_t orvikembed_is_reranker(const orvikembed_ctx* ctx);
/* The unit-length embedding of `text`; its length in *out_dim. Null (and 0)
 * on failure, including on a reranker. */
const float* orvikembed_encode(orvikembed_ctx* ctx, const char* text, int32_t* out_dim);
/* Relevance of each of the n documents to the query into scores[0..n-1]
 * (higher is more relevant); returns the number of scores written (n), or -1
 * on failure, including on an embedder. */
int32_t orvikembed_rerank_batch(orvikembed_ctx* ctx, const char* query, const char* const* documents, int32_t n,
                                float* scores);
void orvikembed_free(orvikembed_ctx* ctx);

/* A CLIP image tower ("clip-vision") from a GGUF file. */
orvikembed_vit* orvikembed_vit_init(const char* model_path, int32_t threads);
/* The embedding length (the projection width); 0 for null. */
int32_t orvikembed_vit_dim(const orvikembed_vit* ctx);
/* The unit-length embedding of a PNG image file (resized so that its shorter
 * side is the model's image size, then centre-cropped). */
const float* orvikembed_vit_encode_file(orvikembed_vit* ctx, const char* image_path, int32_t* out_dim);
void orvikembed_vit_free(orvikembed_vit* ctx);

#ifdef __cplusplus
}
#endif

#endif
