/*
 * Asks the desktop to show a folder or an item by running small helper programs. Paths are first
 * turned into file URIs, then passed as separate arguments to a shared runner, which waits for the
 * child and turns a failed start or a bad exit into an error status.
 */
#include "commands/workspace/file_manager.hpp"

#include <fmt/format.h>

#include "common/process.hpp"

namespace brelvo::commands::workspace {
namespace {

// A child that could not be run and a child that ended badly both come back as errors, so
// `reveal_item` can treat either as the cue for its fallback.
Status run(const std::vector<std::string>& argv) {
  process::Options options;
  options.stdout_mode = process::Stdio::Null;
  auto out = process::run_capture(argv, options);
  if (!out) return err(out.error());
  if (!out->status.success()) {
    // The child's own error text makes the best message; trailing line breaks are cut so it fits
    // into a longer sentence. If nothing is left, the program name and exit status are used
    // instead.
    std::string detail = out->stderr_text;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    return err(detail.empty() ? argv.front() + " ended with " + out->status.text() : detail);
  }
  return ok_status();
}

}  // namespace

std::string file_uri(const std::filesystem::path& path) {
  std::string out = "file://";
  // Works on bytes, not characters: a space becomes %20, and "é" in UTF-8 becomes %C3%A9. The
  // unsigned type matters, since a signed byte above 127 would be formatted as a negative number.
  for (unsigned char c : path.native()) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Status SystemFileManager::open_directory(const std::filesystem::path& directory) {
  return run({"xdg-open", file_uri(directory)});
}

Status SystemFileManager::reveal_item(const std::filesystem::path& item) {
  // The URI holds no quote or bracket, so the GVariant text is well formed
  // whatever the path contains.
  auto shown = run({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                    "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                    "['" + file_uri(item) + "']", "''"});
  // Success ends here; any failure of the call leads on to opening the parent folder, and the
  // first error is dropped in favour of that attempt's result.
  if (shown) return shown;
  return open_directory(item.parent_path());
}

}  // namespace brelvo::commands::workspace
