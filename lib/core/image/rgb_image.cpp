/*
 * Reads and writes PNG files as packed 8-bit RGB, and scales and crops such images in memory.
 * Pixels are rows from top to bottom, three bytes each with no padding, and all offsets here rely
 * on that. Scaling computes its weights once per axis and then runs two passes, across and down.
 * PNG failures come back as errors with a reason, while scaling and cropping have no error result.
 */
#include "core/image/rgb_image.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include <fmt/format.h>

namespace brelvo::image {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMaxPngPixels = std::int64_t{1} << 26;  // 64 megapixels

// The Lanczos window of three lobes, zero from 3 outwards. Near zero the formula would be 0/0, so
// its limit 1 is returned.
double lanczos3(double x) {
  x = std::abs(x);
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// One axis of the separable resampling: for each output position, the input
// indexes and normalised weights.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::vector<float>> weights;
};

// Shrinking widens the kernel by the ratio so that every input pixel contributes; enlarging keeps
// it at 3. For 100 to 50, output 10 has its centre at 21 and support 6, so it reads inputs 15 to
// 26. `in` and `out` must not be zero.
Taps taps_for(std::uint32_t in, std::uint32_t out) {
  Taps t;
  const double ratio = static_cast<double>(in) / out;
  const double sratio = std::max(ratio, 1.0);
  const double support = 3.0 * sratio;
  for (std::uint32_t o = 0; o < out; ++o) {
    const double centre = (o + 0.5) * ratio;
    auto left = static_cast<std::int64_t>(std::floor(centre - support));
    auto right = static_cast<std::int64_t>(std::ceil(centre + support));
    left = std::clamp<std::int64_t>(left, 0, in - 1);
    // Leaves at least one input, even at the border.
    right = std::clamp<std::int64_t>(right, left + 1, in);
    std::vector<float> w;
    double sum = 0.0;
    for (std::int64_t i = left; i < right; ++i) {
      const double v = lanczos3((static_cast<double>(i) - (centre - 0.5)) / sratio);
      w.push_back(static_cast<float>(v));
      sum += v;
    }
    // Windows cut off at a border, and sampling itself, make the sum differ from 1; dividing by it
    // keeps a flat colour flat.
    if (sum != 0.0) {
      for (float& v : w) v = static_cast<float>(v / sum);
    }
    t.first.push_back(static_cast<std::uint32_t>(left));
    t.weights.push_back(std::move(w));
  }
  return t;
}

}  // namespace

Result<std::string> encode_png_rgb(const RgbImage& image) {
  png_image png;
  // libpng's simplified interface needs a zeroed structure with the version set before its first
  // call.
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With no buffer this call only reports the size needed; the second one encodes. The stride of 0
  // means tightly packed rows.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.rgb.data(), 0, nullptr)) {
    std::string why = png.message;
    png_image_free(&png);
    return err(why);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgb.data(), 0, nullptr)) {
    std::string why = png.message;
    png_image_free(&png);
    return err(why);
  }
  // `size` now holds the bytes really written.
  out.resize(size);
  return out;
}

Result<RgbImage> read_png_rgb(const fs::path& path) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) {
    std::string why = png.message;
    png_image_free(&png);
    return err(why);
  }
  // Checked from the header alone, before memory is reserved for the pixels. The product is taken
  // in 64 bits so it cannot wrap.
  if (png.width == 0 || png.height == 0 ||
      static_cast<std::int64_t>(png.width) * static_cast<std::int64_t>(png.height) > kMaxPngPixels) {
    png_image_free(&png);
    return err(fmt::format("unsupported image size {}x{}", png.width, png.height));
  }
  // Replaces the file's own format, making libpng convert to 8-bit RGB. It must precede
  // PNG_IMAGE_SIZE, which depends on it.
  png.format = PNG_FORMAT_RGB;
  RgbImage out{png.width, png.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(png))};
  // Without a background colour, transparency is blended onto the buffer's content, here zeros, so
  // it turns black.
  if (!png_image_finish_read(&png, nullptr, out.rgb.data(), 0, nullptr)) {
    std::string why = png.message;
    png_image_free(&png);
    return err(why);
  }
  return out;
}

RgbImage resize_lanczos3(const RgbImage& image, std::uint32_t width, std::uint32_t height) {
  RgbImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  // An empty source or target skips the weights, which would divide by zero; the result is black
  // or has no pixels.
  if (image.width == 0 || image.height == 0 || width == 0 || height == 0) return out;
  const Taps h = taps_for(image.width, width);
  const Taps v = taps_for(image.height, height);
  // Has the new width but still the old height. Floats keep values below 0 or above 255, which the
  // kernel's negative lobes produce, until the second pass.
  std::vector<float> across(std::size_t{width} * image.height * 3);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.rgb.data() + std::size_t{y} * image.width * 3;
    for (std::uint32_t x = 0; x < width; ++x) {
      float acc[3] = {0, 0, 0};
      const auto& w = h.weights[x];
      for (std::size_t k = 0; k < w.size(); ++k) {
        const std::uint8_t* p = row + (std::size_t{h.first[x]} + k) * 3;
        for (int c = 0; c < 3; ++c) acc[c] += w[k] * p[c];
      }
      float* dst = across.data() + (std::size_t{y} * width + x) * 3;
      for (int c = 0; c < 3; ++c) dst[c] = acc[c];
    }
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto& w = v.weights[y];
    for (std::uint32_t x = 0; x < width; ++x) {
      float acc[3] = {0, 0, 0};
      for (std::size_t k = 0; k < w.size(); ++k) {
        const float* p = across.data() + ((std::size_t{v.first[y]} + k) * width + x) * 3;
        for (int c = 0; c < 3; ++c) acc[c] += w[k] * p[c];
      }
      std::uint8_t* dst = out.rgb.data() + (std::size_t{y} * width + x) * 3;
      // Rounds, then clamps: -3.2 becomes 0 and 255.6 becomes 255.
      for (int c = 0; c < 3; ++c) dst[c] = static_cast<std::uint8_t>(std::clamp(std::lround(acc[c]), 0L, 255L));
    }
  }
  return out;
}

// The rectangle must lie inside the image, which the caller has to ensure.
RgbImage crop(const RgbImage& image, std::uint32_t left, std::uint32_t top, std::uint32_t width, std::uint32_t height) {
  RgbImage out{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* src = image.rgb.data() + (std::size_t{top + y} * image.width + left) * 3;
    std::copy(src, src + std::size_t{width} * 3, out.rgb.data() + std::size_t{y} * width * 3);
  }
  return out;
}

}  // namespace brelvo::image
