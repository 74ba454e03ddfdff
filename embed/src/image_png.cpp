// PNG files as 8-bit pixels through libpng's simplified reader (any bit
// depth, palette or grey is converted).
#include <png.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "embed_models.h"

namespace orvikembed {

namespace png_read {

constexpr int64_t kMaxImagePixels = int64_t{1} << 26;  // 64 megapixels

// Decodes `path` in libpng's `format` (8 bits a channel) with the reader
// `flags`; false with the thread's error set.
bool decode(const char* path, uint32_t format, uint32_t flags, int32_t& width, int32_t& height,
            std::vector<uint8_t>& pixels) {
  std::error_code ec;
  if (path == nullptr || !std::filesystem::is_regular_file(path, ec)) {
    set_error(std::string("image file not found: ") + (path ? path : ""));
    return false;
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path)) {
    set_error(std::string("cannot read ") + path + " as a PNG image: " + image.message);
    png_image_free(&image);
    return false;
  }
  if (image.width == 0 || image.height == 0 ||
      static_cast<int64_t>(image.width) * static_cast<int64_t>(image.height) > kMaxImagePixels) {
    set_error(std::string("the image ") + path + " has an unsupported size");
    png_image_free(&image);
    return false;
  }
  image.format = format;
  image.flags |= flags;
  width = static_cast<int32_t>(image.width);
  height = static_cast<int32_t>(image.height);
  pixels.assign(PNG_IMAGE_SIZE(image), 0);
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    set_error(std::string("cannot decode ") + path + ": " + image.message);
    png_image_free(&image);
    return false;
  }
  return true;
}

}  // namespace png_read

bool read_png(const char* path, RgbImage& out) {
  // Without an alpha channel in the format, libpng composes alpha onto black.
  return png_read::decode(path, PNG_FORMAT_RGB, 0, out.width, out.height, out.pixels);
}

bool read_png_rgba(const char* path, RgbaImage& out) {
  // 16-bit samples as they are stored (sRGB), not as linear light.
  if (!png_read::decode(path, PNG_FORMAT_RGBA, PNG_IMAGE_FLAG_16BIT_sRGB, out.width, out.height, out.pixels)) {
    return false;
  }
  // The colour type is the 26th byte of the file: the signature (8), the
  // IHDR chunk's length and name (8), the width and height (8), the depth.
  char head[26] = {};
  std::ifstream f(path, std::ios::binary);
  f.read(head, sizeof head);
  out.colour_type = f ? static_cast<unsigned char>(head[25]) : -1;
  return true;
}

}  // namespace orvikembed
