/*
 * Answers a page's request for an image in a workspace data folder. workspace_data_folders first
 * reduces the granted paths to resolved folders, and serve_workspace_image takes that list with
 * the raw query. It checks the path as text, opens the file, and then judges type, location, size
 * and content through the one descriptor. A request that fails a check gets a short text reply
 * instead of image bytes.
 */
#include "context/workspace_images.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

namespace brelvo::context {
namespace fs = std::filesystem;

namespace {

int image_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form style: "%2F" gives "/" and "+" gives a space, so a real plus sign must arrive as
// "%2B". A cut-off or non-hex escape such as "%4" fails the whole value.
std::optional<std::string> image_percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = image_hex_value(s[i + 1]);
      const int lo = image_hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The first pair with the key wins: "a=1&path=%2Fx" gives "/x" for "path". Keys are compared
// undecoded, and a value that fails to decode looks the same as a missing one.
std::optional<std::string> image_query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) return image_percent_decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

// The origin header goes on refusals too, as a browser would otherwise hide the status and text
// from a page of another origin.
HttpResponse image_text_response(int status, std::string_view text, std::string_view origin) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  r.headers.emplace_back("Content-Type", "text/plain");
  r.body.assign(text.begin(), text.end());
  return r;
}

// Compares whole components, so "/a/bc/x.png" is not within "/a/b", and a folder is not within
// itself. Links are not followed here; both paths must already be resolved.
bool image_within(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (p == path.end() || *p != *d) return false;
  }
  return p != path.end();
}

// Closes the descriptor on every early return. It must not be copied, or the same descriptor would
// be closed twice.
struct ImageFd {
  int fd = -1;
  ~ImageFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::vector<fs::path> workspace_data_folders(std::span<const fs::path> granted) {
  std::vector<fs::path> out;
  for (const auto& g : granted) {
    if (g.filename() != kWorkspaceDataFolderName) continue;
    std::error_code ec;
    fs::path c = fs::canonical(g, ec);
    // The name is tested again after resolving, so a link with the right name that leads to a
    // folder with another name is dropped. Folders that do not exist are dropped as well.
    if (!ec && c.filename() == kWorkspaceDataFolderName && fs::is_directory(c, ec)) out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

HttpResponse serve_workspace_image(std::string_view query, std::span<const fs::path> data_folders,
                                   std::string_view origin) {
  const auto refused = [&](std::string_view why) { return image_text_response(403, why, origin); };
  std::optional<std::string> value = image_query_value(query, "path");
  if (!value || value->empty() || value->find('\0') != std::string::npos) return refused("image path is missing");
  const fs::path path(*value);
  if (!path.is_absolute()) return refused("image path is not absolute");
  for (const auto& part : path) {
    if (part == ".." || part == ".") return refused("image path has relative parts");
  }
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext != ".png" && ext != ".jpg" && ext != ".jpeg") return refused("not an image file");

  // Opened once; every later check reads what that descriptor holds, so a
  // name swapped for a link after the check cannot redirect the read.
  ImageFd f;
  // O_NOFOLLOW refuses a link in the last component only; links in parent folders are caught by
  // the resolved path below. O_NONBLOCK keeps a named pipe from blocking the open before fstat can
  // turn it away.
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (f.fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return image_text_response(404, "image not found", origin);
    return refused("image cannot be opened");
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return refused("not a regular file");
  std::error_code ec;
  // The kernel's link gives the opened file's path with parent links resolved, which makes it
  // comparable with the canonical folders.
  const fs::path real = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(f.fd), ec);
  if (ec) return refused("image path cannot be resolved");
  const bool inside = std::any_of(data_folders.begin(), data_folders.end(),
                                  [&](const fs::path& dir) { return image_within(real, dir); });
  if (!inside) return refused("image lies outside the workspace data folders");
  // The sign is tested before the cast, and the limit itself is still served. This bounds the
  // allocation below.
  if (st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > kMaxWorkspaceImageBytes) {
    return refused("image size is not served");
  }
  std::vector<std::uint8_t> body(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  // One read may return less than asked. If the file has shrunk, read returns 0 and the resize
  // cuts off the unfilled zero bytes.
  while (done < body.size()) {
    const ssize_t n = ::read(f.fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  body.resize(done);
  static constexpr std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
  // The leading bytes, not the extension, choose the content type: a PNG named "x.jpg" is sent as
  // image/png.
  const bool png = body.size() >= sizeof kPng && std::equal(std::begin(kPng), std::end(kPng), body.begin());
  const bool jpeg = body.size() >= 3 && body[0] == 0xff && body[1] == 0xd8 && body[2] == 0xff;
  if (!png && !jpeg) return refused("not an image file");
  HttpResponse r;
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  r.headers.emplace_back("Content-Type", png ? "image/png" : "image/jpeg");
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body = std::move(body);
  return r;
}

}  // namespace brelvo::context
