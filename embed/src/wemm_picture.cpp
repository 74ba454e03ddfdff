// WeMM's picture preparation: the published reader's and processor's sizes,
// transparency and resampling, to the 8-bit pixel.
#include "wemm_picture.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace orvikembed::wemm_picture {

// Named, not anonymous: the library is built in unity files.
namespace pil {

// PIL's fixed point for 8-bit resampling: 32 bits less the 8 of a pixel and
// 2 of headroom.
constexpr int kPrecisionBits = 32 - 8 - 2;

double bicubic(double x) {
  constexpr double a = -0.5;
  x = std::fabs(x);
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
  if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
  return 0.0;
}

// The taps of every output pixel along one axis: its first source pixel,
// their count and their fixed-point weights (ksize slots each).
struct Taps {
  int32_t ksize = 0;
  std::vector<int32_t> first, count, weight;
};

Taps taps(int32_t in_size, int32_t out_size) {
  const double scale = static_cast<double>(in_size) / out_size;
  const double filterscale = std::max(scale, 1.0);
  const double support = 2.0 * filterscale;
  Taps t;
  t.ksize = static_cast<int32_t>(std::ceil(support)) * 2 + 1;
  t.first.resize(static_cast<size_t>(out_size));
  t.count.resize(static_cast<size_t>(out_size));
  t.weight.assign(static_cast<size_t>(out_size) * t.ksize, 0);
  const double ss = 1.0 / filterscale;
  std::vector<double> k(static_cast<size_t>(t.ksize));
  for (int32_t xx = 0; xx < out_size; ++xx) {
    const double center = (xx + 0.5) * scale;
    // C's truncating casts, as PIL rounds its bounds.
    const int32_t xmin = std::max(static_cast<int32_t>(center - support + 0.5), 0);
    const int32_t xmax = std::min(static_cast<int32_t>(center + support + 0.5), in_size) - xmin;
    double sum = 0.0;
    for (int32_t x = 0; x < xmax; ++x) {
      k[static_cast<size_t>(x)] = bicubic((x + xmin - center + 0.5) * ss);
      sum += k[static_cast<size_t>(x)];
    }
    int32_t* w = t.weight.data() + static_cast<size_t>(xx) * t.ksize;
    for (int32_t x = 0; x < xmax; ++x) {
      const double v = (sum != 0.0 ? k[static_cast<size_t>(x)] / sum : k[static_cast<size_t>(x)]) *
                       static_cast<double>(1 << kPrecisionBits);
      w[x] = static_cast<int32_t>(v < 0 ? v - 0.5 : v + 0.5);
    }
    t.first[static_cast<size_t>(xx)] = xmin;
    t.count[static_cast<size_t>(xx)] = xmax;
  }
  return t;
}

uint8_t clip8(int32_t v) {
  if (v >= (1 << kPrecisionBits << 8)) return 255;
  if (v <= 0) return 0;
  return static_cast<uint8_t>(v >> kPrecisionBits);
}

// One pass along x (horizontal) or y: out has the other axis of `in`.
RgbImage pass(const RgbImage& in, int32_t size, bool horizontal) {
  RgbImage out;
  out.width = horizontal ? size : in.width;
  out.height = horizontal ? in.height : size;
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * 3);
  const Taps t = taps(horizontal ? in.width : in.height, size);
  for (int32_t y = 0; y < out.height; ++y) {
    for (int32_t x = 0; x < out.width; ++x) {
      const int32_t at = horizontal ? x : y;
      const int32_t first = t.first[static_cast<size_t>(at)], n = t.count[static_cast<size_t>(at)];
      const int32_t* w = t.weight.data() + static_cast<size_t>(at) * t.ksize;
      for (int c = 0; c < 3; ++c) {
        int32_t acc = 1 << (kPrecisionBits - 1);
        for (int32_t j = 0; j < n; ++j) {
          const int32_t sx = horizontal ? first + j : x, sy = horizontal ? y : first + j;
          acc += in.pixels[(static_cast<size_t>(sy) * in.width + sx) * 3 + static_cast<size_t>(c)] * w[j];
        }
        out.pixels[(static_cast<size_t>(y) * out.width + x) * 3 + static_cast<size_t>(c)] = clip8(acc);
      }
    }
  }
  return out;
}

}  // namespace pil

bool fit(int32_t width, int32_t height, int32_t side, int64_t min_tokens, int64_t max_tokens, Size& out) {
  if (width < 1 || height < 1 || side < 1) {
    set_error("the picture has no pixels");
    return false;
  }
  if (static_cast<double>(std::max(width, height)) / std::min(width, height) > kMaxAspect) {
    set_error("the picture of " + std::to_string(width) + "x" + std::to_string(height) +
              " pixels is more than 200 times as long as it is wide");
    return false;
  }
  const double f = side, h = height, w = width;
  const double min_pixels = static_cast<double>(min_tokens) * f * f;
  const double max_pixels = static_cast<double>(max_tokens) * f * f;
  // Halves to even, as Python's round does.
  double hb = std::max(f, std::nearbyint(h / f) * f), wb = std::max(f, std::nearbyint(w / f) * f);
  if (hb * wb > max_pixels) {
    const double beta = std::sqrt(h * w / max_pixels);
    hb = std::max(f, std::floor(h / beta / f) * f);
    wb = std::max(f, std::floor(w / beta / f) * f);
  } else if (hb * wb < min_pixels) {
    const double beta = std::sqrt(min_pixels / (h * w));
    hb = std::ceil(h * beta / f) * f;
    wb = std::ceil(w * beta / f) * f;
  }
  out.height = static_cast<int32_t>(hb);
  out.width = static_cast<int32_t>(wb);
  return true;
}

RgbImage resample(const RgbImage& img, int32_t width, int32_t height) {
  RgbImage out = width != img.width ? pil::pass(img, width, true) : img;
  if (height != img.height) out = pil::pass(out, height, false);
  return out;
}

bool prepare(const char* path, int32_t side, RgbImage& out) {
  RgbaImage src;
  if (!read_png_rgba(path, src)) return false;
  // The reader lays an RGBA picture on white with PIL's paste (a rounded
  // division by 255); a grey picture's alpha, a transparent colour or
  // palette entries are dropped, as PIL's conversion to RGB drops them.
  RgbImage img;
  img.width = src.width;
  img.height = src.height;
  img.pixels.resize(static_cast<size_t>(src.width) * src.height * 3);
  const bool on_white = src.colour_type == 6;
  for (size_t i = 0, n = img.pixels.size() / 3; i < n; ++i) {
    const uint8_t* p = src.pixels.data() + 4 * i;
    for (size_t c = 0; c < 3; ++c) {
      uint32_t v = p[c];
      if (on_white) {
        const uint32_t t = 255u * (255u - p[3]) + v * p[3] + 128u;
        v = ((t >> 8) + t) >> 8;
      }
      img.pixels[3 * i + c] = static_cast<uint8_t>(v);
    }
  }
  src.pixels = {};
  Size first, second;
  if (!fit(img.width, img.height, side, kReaderMinTokens, kMaxTokens, first)) return false;
  img = resample(img, first.width, first.height);
  if (!fit(img.width, img.height, side, kProcessorMinTokens, kMaxTokens, second)) return false;
  out = resample(img, second.width, second.height);
  return true;
}

}  // namespace orvikembed::wemm_picture
