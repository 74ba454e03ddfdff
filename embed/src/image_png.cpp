// PNG files as 8-bit RGB through libpng's simplified reader (any bit depth,
// palette, grey or alpha is converted; alpha is composed onto black).
#include <png.h>

#include <cstring>
#include <filesystem>

#include "embed_models.h"

namespace orvikembed {

namespace {
constexpr int64_t kMaxImagePixels = int64_t{1} << 26;  // 64 megapixels
}

bool read_png(const char* path, RgbImage& out) {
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
  image.format = PNG_FORMAT_RGB;
  out.width = static_cast<int32_t>(image.width);
  out.height = static_cast<int32_t>(image.height);
  out.pixels.assign(PNG_IMAGE_SIZE(image), 0);
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    set_error(std::string("cannot decode ") + path + ": " + image.message);
    png_image_free(&image);
    return false;
  }
  return true;
}

}  // namespace orvikembed
