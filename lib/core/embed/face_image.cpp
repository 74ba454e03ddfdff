#include "core/embed/face_image.hpp"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>

#include <fmt/format.h>

#include "common/text.hpp"
#include "common/uuid.hpp"

namespace brelvo::face_vec {

namespace {

constexpr std::uint64_t kMaxFacePixels = std::uint64_t{1} << 26;  // 64 megapixels

double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// The weights of one output position along an axis of `in` samples.
struct Taps {
  std::int64_t first = 0;
  std::vector<double> w;
};

std::vector<Taps> lanczos_taps(std::uint32_t in, std::uint32_t out) {
  const double scale = static_cast<double>(in) / out;
  const double support = 3.0 * std::max(scale, 1.0);
  const double stretch = std::max(scale, 1.0);
  std::vector<Taps> taps(out);
  for (std::uint32_t o = 0; o < out; ++o) {
    const double centre = (o + 0.5) * scale;
    const auto lo = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(centre - support)));
    const auto hi = std::min<std::int64_t>(in, static_cast<std::int64_t>(std::ceil(centre + support)));
    Taps& t = taps[o];
    t.first = lo;
    double sum = 0;
    for (std::int64_t i = lo; i < hi; ++i) {
      const double w = lanczos3((i + 0.5 - centre) / stretch);
      t.w.push_back(w);
      sum += w;
    }
    if (sum != 0) {
      for (double& w : t.w) w /= sum;
    }
  }
  return taps;
}

}  // namespace

Result<RgbImage> decode_image(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext != ".png") return err(fmt::format("unsupported image format {}", ext.empty() ? "(none)" : ext));
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    std::string why = image.message;
    png_image_free(&image);
    return err(why);
  }
  if (image.width == 0 || image.height == 0 ||
      static_cast<std::uint64_t>(image.width) * image.height > kMaxFacePixels) {
    png_image_free(&image);
    return err(fmt::format("unsupported image size {}x{}", image.width, image.height));
  }
  image.format = PNG_FORMAT_RGB;
  RgbImage out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.assign(PNG_IMAGE_SIZE(image), 0);
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return err(why);
  }
  return out;
}

RgbImage crop(const RgbImage& image, std::uint32_t left, std::uint32_t top, std::uint32_t width, std::uint32_t height) {
  RgbImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto* src = &image.pixels[(static_cast<std::size_t>(top + y) * image.width + left) * 3];
    std::copy(src, src + static_cast<std::size_t>(width) * 3, &out.pixels[static_cast<std::size_t>(y) * width * 3]);
  }
  return out;
}

RgbImage resize_lanczos(const RgbImage& in, std::uint32_t width, std::uint32_t height) {
  const auto tx = lanczos_taps(in.width, width);
  const auto ty = lanczos_taps(in.height, height);
  // Horizontal pass into floats, then vertical.
  std::vector<double> mid(static_cast<std::size_t>(width) * in.height * 3, 0.0);
  for (std::uint32_t y = 0; y < in.height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const Taps& t = tx[x];
      for (int c = 0; c < 3; ++c) {
        double acc = 0;
        for (std::size_t k = 0; k < t.w.size(); ++k) {
          acc += t.w[k] * in.pixels[(static_cast<std::size_t>(y) * in.width + static_cast<std::size_t>(t.first) + k) * 3 +
                                    static_cast<std::size_t>(c)];
        }
        mid[(static_cast<std::size_t>(y) * width + x) * 3 + static_cast<std::size_t>(c)] = acc;
      }
    }
  }
  RgbImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    const Taps& t = ty[y];
    for (std::uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        double acc = 0;
        for (std::size_t k = 0; k < t.w.size(); ++k) {
          acc += t.w[k] * mid[((static_cast<std::size_t>(t.first) + k) * width + x) * 3 + static_cast<std::size_t>(c)];
        }
        out.pixels[(static_cast<std::size_t>(y) * width + x) * 3 + static_cast<std::size_t>(c)] =
            static_cast<std::uint8_t>(std::clamp(std::lround(acc), 0L, 255L));
      }
    }
  }
  return out;
}

Status save_png(const RgbImage& image, const std::filesystem::path& path) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr)) {
    return err(std::string(png.message));
  }
  std::vector<unsigned char> bytes(size);
  if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, image.pixels.data(), 0, nullptr)) {
    return err(std::string(png.message));
  }
  const std::filesystem::path tmp = path.parent_path() / fmt::format(".{}.{}.tmp", path.filename().string(), uuid::new_v4());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return err(std::string(std::strerror(errno)));
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes.data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return err(why);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return err(why);
  }
  return ok_status();
}

}  // namespace brelvo::face_vec
