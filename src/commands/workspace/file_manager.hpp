// Opening a folder with the desktop's default handler and revealing an item
// in the system file manager. `SystemFileManager` runs `xdg-open` and the
// org.freedesktop.FileManager1 ShowItems call (through `gdbus`), each as an
// argv-only child process; tests put a recording implementation in its
// place.
#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace brelvo::commands::workspace {

class FileManager {
 public:
  virtual ~FileManager() = default;
  virtual Status open_directory(const std::filesystem::path& directory) = 0;
  virtual Status reveal_item(const std::filesystem::path& item) = 0;
};

class SystemFileManager final : public FileManager {
 public:
  Status open_directory(const std::filesystem::path& directory) override;
  // Falls back to opening the item's folder when no file manager answers
  // the ShowItems call.
  Status reveal_item(const std::filesystem::path& item) override;
};

// A file:// URI with every byte outside the unreserved set and "/"
// percent-encoded, so it is inert inside any quoting.
std::string file_uri(const std::filesystem::path& path);

}  // namespace brelvo::commands::workspace
