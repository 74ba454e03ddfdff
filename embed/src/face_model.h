// The face models: a convolutional network described node by node in its
// GGUF file, run on ggml; the SCRFD-style detector over it (anchor decoding,
// score threshold, non-maximum suppression, five landmarks) and the
// ArcFace-style recogniser (the face aligned to 112 × 112 by its five
// landmarks, a unit-length embedding). Layout in embed/README.md.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "embed_models.h"

namespace orvikembed {

// A planar float image: value (x, y, c) at x + w·(y + h·c), which is ggml's
// [w, h, c] order.
struct PlanarImage {
  int32_t width = 0, height = 0, channels = 0;
  std::vector<float> values;
};

// One output of the network: its values in [w, h, c] order (a vector node
// has w = h = 1).
struct NodeOutput {
  int64_t w = 0, h = 0, c = 0;
  std::vector<float> values;
};

// One face before embedding, in image pixels.
struct FaceBox {
  float x1 = 0, y1 = 0, x2 = 0, y2 = 0, score = 0;
  std::array<float, 10> landmarks{};
};

// The raw head outputs of one stride as the decoder reads them.
struct StrideHeads {
  int32_t stride = 0;
  const NodeOutput* score = nullptr;  // [W, H, A]
  const NodeOutput* bbox = nullptr;   // [W, H, 4·A]
  const NodeOutput* kps = nullptr;    // [W, H, 10·A]
};

// Anchor decoding: anchor (y, x, a) of a stride sits at (x·stride,
// y·stride); a score at or above the threshold keeps it; its box is the
// centre minus/plus the four distances × stride, its landmarks the centre
// plus the offsets × stride; everything divided by `scale`. Candidates come
// out in (stride, y, x, anchor) order.
std::vector<FaceBox> decode_anchors(const std::vector<StrideHeads>& heads, int32_t anchors, float threshold,
                                    float scale);
// Greedy suppression: by descending score (ties keep the earlier one), a
// box whose intersection over union with a kept box exceeds `iou` goes.
std::vector<FaceBox> suppress(std::vector<FaceBox> boxes, float iou);

// The similarity transform (2 × 3, row-major) that maps the five landmarks
// onto ArcFace's reference points in 112 × 112 (least squares, Umeyama).
std::array<float, 6> alignment_transform(const std::array<float, 10>& landmarks);
// The 112 × 112 RGB crop under that transform (bilinear, black outside).
RgbImage warp_face(const RgbImage& image, const std::array<float, 6>& m);

class FaceModel {
 public:
  virtual ~FaceModel() = default;
  // 0 for a detector, the embedding length for a recogniser.
  virtual int32_t dim() const = 0;
  // The network on a prepared input (tests compare it with a reference).
  virtual bool forward(const PlanarImage& input, std::vector<NodeOutput>& outputs) = 0;
};

class FaceDetector : public FaceModel {
 public:
  int32_t dim() const override { return 0; }
  // Faces of an image, suppressed, in descending score.
  virtual bool detect(const RgbImage& image, int32_t size, float threshold, std::vector<FaceBox>& out) = 0;
};

class FaceRecognizer : public FaceModel {
 public:
  // The unit-length embedding of an aligned 112 × 112 crop.
  virtual bool embed(const RgbImage& crop, std::vector<float>& out) = 0;
};

// "scrfd" or "arcface" files; null with the thread's error set.
std::unique_ptr<FaceModel> load_face_model(const char* path, int32_t threads);

}  // namespace orvikembed
