// The images of the face pass: PNG files read as 8-bit RGB and written from
// it, a crop, and Lanczos (a = 3) scaling (core/image). Blocks.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/result.hpp"
#include "core/image/rgb_image.hpp"

namespace brelvo::face_vec {

using image::crop;
using image::resize_lanczos3;
using image::RgbImage;

// The image as RGB (the format chosen by the extension: ".png" only); the
// error is the decoder's reason.
Result<RgbImage> decode_image(const std::filesystem::path& path);
// A new PNG file at `path`: written under a fresh name beside it (created
// exclusively, never through a link) and renamed onto it.
Status save_png(const RgbImage& image, const std::filesystem::path& path);

}  // namespace brelvo::face_vec
