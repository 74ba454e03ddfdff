// 8-bit RGB pictures as the image passes handle them (scene key frames,
// CLIP's input, face thumbnails): PNG read and written through libpng, a
// crop and Lanczos (radius 3) resampling.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace brelvo::image {

struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;  // rows top to bottom, RGB
};

// A PNG file as RGB; refused above 64 megapixels or with a side of zero.
Result<RgbImage> read_png_rgb(const std::filesystem::path& path);
// The PNG encoding of the image.
Result<std::string> encode_png_rgb(const RgbImage& image);
// `width` x `height` pixels from (`left`, `top`); the caller keeps the box inside the image.
RgbImage crop(const RgbImage& image, std::uint32_t left, std::uint32_t top, std::uint32_t width, std::uint32_t height);
// Lanczos (radius 3) resampling to width x height.
RgbImage resize_lanczos3(const RgbImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace brelvo::image
