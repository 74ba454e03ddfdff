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
/* The threads each later call on the handle runs on: at most `threads`, and
 * never more than it was opened with (0: the count it was opened with, as
 * at init). Returns 0, or -1 for null or a negative count. The results do
 * not depend on it. */
int32_t orvikembed_set_threads(orvikembed_ctx* ctx, int32_t threads);
void orvikembed_free(orvikembed_ctx* ctx);

/* A CLIP image tower ("clip-vision") from a GGUF file. */
orvikembed_vit* orvikembed_vit_init(const char* model_path, int32_t threads);
/* The embedding length (the projection width); 0 for null. */
int32_t orvikembed_vit_dim(const orvikembed_vit* ctx);
/* The unit-length embedding of a PNG image file (resized so that its shorter
 * side is the model's image size, then centre-cropped). */
const float* orvikembed_vit_encode_file(orvikembed_vit* ctx, const char* image_path, int32_t* out_dim);
void orvikembed_vit_free(orvikembed_vit* ctx);

/* Faces: an SCRFD-style detector ("scrfd") or an ArcFace-style recogniser
 * ("arcface") from a GGUF file. The pipeline embeds faces only after
 * orvikembed_accept_biometric_use() has been called in the process. */
typedef struct orvikembed_face_model orvikembed_face_model;

/* One face of a pipeline call: 80 bytes. The box and landmarks are pixels of
 * the image (x, y the box's top-left corner; landmarks as five x, y pairs:
 * the eyes, the nose, the mouth's corners); `embedding` points at
 * `embedding_dim` unit-length floats owned by the detector handle. */
typedef struct orvikembed_face {
  float x, y, width, height, score;
  float landmarks[10];
  const float* embedding;
  int32_t embedding_dim;
  uint8_t reserved[4];
} orvikembed_face;

orvikembed_face_model* orvikembed_face_init(const char* model_path, int32_t threads);
/* 0 for a detector (and null), the embedding length for a recogniser. */
int32_t orvikembed_face_dim(const orvikembed_face_model* model);
void orvikembed_face_free(orvikembed_face_model* model);
/* Records the application's acceptance that faces are embedded (biometric
 * data); returns 1. */
int32_t orvikembed_accept_biometric_use(void);
/* Detects the faces of a PNG image (the image fitted into a square of
 * `detector_size` pixels, 0 = the model's own), keeps those scoring at
 * least `confidence_threshold` after suppression, aligns each to 112 × 112 by
 * its landmarks and embeds it. Returns *out_count records by descending
 * score: null with *out_count 0 when there is no face, null with *out_count
 * -1 on failure. The records and their embeddings stay valid until the
 * calling thread's next pipeline call on the same detector. */
const orvikembed_face* orvikembed_face_pipeline(orvikembed_face_model* detector, orvikembed_face_model* recognizer,
                                                const char* image_path, int32_t detector_size, int32_t* out_count,
                                                float confidence_threshold);

/* A vision-language model: an LFM2-style language model ("lfm2") and its
 * SigLIP-style vision encoder with projector ("siglip-vision"), from two GGUF
 * files. Null on failure, the reason in orvikembed_last_error(). */
typedef struct orvikembed_lfm25vl orvikembed_lfm25vl;

/* One frame of 8-bit RGB rows: `stride` bytes from one row to the next (at
 * least 3 × width), `channels` 3. */
typedef struct orvikembed_frame {
  const uint8_t* pixels;
  int32_t width, height, stride, channels;
} orvikembed_frame;

orvikembed_lfm25vl* orvikembed_lfm25vl_init(const char* model_path, const char* mmproj_path, int32_t threads);
/* Describes the n frames (1..64) as one video under the field schema (YAML
 * text naming the reply's fields), decoding greedily at most max_tokens
 * tokens. A grammar (GBNF notation; null or blank for none) is checked first:
 * one that does not read fails with its reason. The reply (UTF-8) stays valid
 * until the next call on the context; null on failure, the reason then in
 * orvikembed_lfm25vl_last_error(ctx). */
const char* orvikembed_lfm25vl_describe_frames(orvikembed_lfm25vl* ctx, const orvikembed_frame* frames,
                                               int32_t frame_count, const char* fields_yaml, const char* json_grammar,
                                               int32_t max_tokens);
/* The context's last failure, or null when there was none (for a null
 * context: the thread's last failure, null when empty). */
const char* orvikembed_lfm25vl_last_error(const orvikembed_lfm25vl* ctx);
void orvikembed_lfm25vl_free(orvikembed_lfm25vl* ctx);

/* WeMM multimodal embeddings: the Qwen3.5 language model of a "qwen35" file
 * (scripts/convert_wemm.py) and its vision projector file. A text is one
 * user turn closed by <embedding>; the result is the final hidden state
 * there, at unit length, truncated to the file's embedding dimension and
 * renormalised. Calls on one handle run one at a time; a result lives until
 * the handle's next call. The functions answer null, 0 or their failure for
 * a null handle. */
typedef struct orvikembed_wemm orvikembed_wemm;
orvikembed_wemm* orvikembed_wemm_init(const char* model_path, const char* mmproj_path, int32_t threads);
int32_t orvikembed_wemm_embedding_dim(const orvikembed_wemm* ctx);
const float* orvikembed_wemm_encode_text(orvikembed_wemm* ctx, const char* text, int32_t* out_dim);
const float* orvikembed_wemm_encode_image(orvikembed_wemm* ctx, const char* image_path, const char* instruction,
                                          int32_t* out_dim);
const char* orvikembed_wemm_last_error(const orvikembed_wemm* ctx);
void orvikembed_wemm_free(orvikembed_wemm* ctx);

#ifdef __cplusplus
}
#endif

#endif
