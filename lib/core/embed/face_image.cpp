/*
 * Reads PNG files into RGB images and writes them back, turning codec and file errors into short
 * texts the face code can show.
 */
#include "core/embed/face_image.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include <fmt/format.h>

#include "common/fs.hpp"

namespace brelvo::face_vec {

Result<RgbImage> decode_image(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // The cast to unsigned char matters because tolower is undefined for negative char values;
  // ".PNG" becomes ".png" and passes.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext != ".png") return err(fmt::format("unsupported image format {}", ext.empty() ? "(none)" : ext));
  return image::read_png_rgb(path);
}

Status save_png(const RgbImage& image, const std::filesystem::path& path) {
  auto bytes = image::encode_png_rgb(image);
  if (!bytes) return err(bytes.error());
  if (auto failure = files::replace_file(path, *bytes, 0644)) return err(failure->message);
  return ok_status();
}

}  // namespace brelvo::face_vec
