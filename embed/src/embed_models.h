// The models behind the library's handles.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "embed_internal.h"
#include "text_tokenizer.h"

namespace orvikembed {

// A model that takes text: an embedder or a reranker.
class TextModel {
 public:
  virtual ~TextModel() = default;
  virtual bool is_reranker() const { return false; }
  // A unit-length embedding; false with the thread's error set.
  virtual bool encode(const std::string& text, std::vector<float>& out);
  // One score per document; false with the thread's error set.
  virtual bool rerank(const std::string& query, const std::vector<std::string>& docs, std::vector<float>& out);
  // The bytes of work memory its calls run in (made when it loads).
  virtual size_t work_bytes() const { return 0; }
  // The bytes of its weights packed at load for products of few rows.
  virtual size_t packed_bytes() const { return 0; }
  // The bytes it keeps computed from its weights for its calls (a DeBERTa
  // reranker's projected relative positions).
  virtual size_t kept_bytes() const { return 0; }
};

// "bert" and "bert-rerank" files.
std::unique_ptr<TextModel> load_bert(const char* path, int32_t threads, const std::string& arch);
// "deberta-v2-rerank" files.
std::unique_ptr<TextModel> load_deberta(const char* path, int32_t threads);
// DeBERTa's relative-position bucket of distance d: d itself within half the
// buckets, then logarithmic up to max_positions (d itself without buckets).
int32_t deberta_relative_bucket(int32_t d, int32_t buckets, int32_t max_positions);
// "clip-text" files.
std::unique_ptr<TextModel> load_clip_text(const char* path, int32_t threads);

// "clip-vision" files.
class ImageModel {
 public:
  virtual ~ImageModel() = default;
  virtual int32_t dim() const = 0;
  virtual bool encode_file(const char* path, std::vector<float>& out) = 0;
};
std::unique_ptr<ImageModel> load_clip_vision(const char* path, int32_t threads);

// Scales `v` to unit length; false when it is zero or not finite.
bool normalize_l2(std::vector<float>& v);

// An 8-bit RGB image, rows top to bottom.
struct RgbImage {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
};
// The image scaled so that its shorter side is `size` (bilinear, pixel
// centres aligned), centre-cropped, scaled to 0..1, normalised with the mean
// and spread, cut into patches: one column per patch (row-major over the
// grid), its values channel, row, column. Shared by the image towers.
std::vector<float> patch_matrix(const RgbImage& img, uint32_t size, uint32_t patch, const float mean[3],
                                const float std[3]);
// Reads a PNG file (alpha composed onto black); false with the thread's
// error set.
bool read_png(const char* path, RgbImage& out);
// An 8-bit RGBA picture, rows top to bottom, with the PNG colour type it was
// stored in (6 for colour with an alpha channel; a transparent colour or
// palette entries give alpha to other types).
struct RgbaImage {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
  int32_t colour_type = -1;
};
// Reads a PNG file as RGBA; false with the thread's error set.
bool read_png_rgba(const char* path, RgbaImage& out);

}  // namespace orvikembed
