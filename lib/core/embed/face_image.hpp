// The images of the face pass: PNG files read as 8-bit RGB and written from
// it, a crop, and Lanczos (a = 3) scaling. Blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/result.hpp"

namespace brelvo::face_vec {

struct RgbImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // rows top to bottom, RGB
};

// The image as RGB (the format chosen by the extension: ".png" only); the
// error is the decoder's reason.
Result<RgbImage> decode_image(const std::filesystem::path& path);
// `left`, `top`, `width`, `height` inside the image.
RgbImage crop(const RgbImage& image, std::uint32_t left, std::uint32_t top, std::uint32_t width, std::uint32_t height);
RgbImage resize_lanczos(const RgbImage& image, std::uint32_t width, std::uint32_t height);
// A new PNG file at `path`: written under a fresh name beside it (created
// exclusively, never through a link) and renamed onto it.
Status save_png(const RgbImage& image, const std::filesystem::path& path);

}  // namespace brelvo::face_vec
