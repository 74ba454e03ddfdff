/*
 * Scans the model search folders for GGUF files and keeps those that the engine identifies as
 * transcribing backends. File names are filtered first, so a header is read just for plausible
 * candidates, and the engine is asked last. The search order of the folders decides which copy of
 * a repeated file name is kept; the result is then sorted by name.
 */
#include "core/model_files/speech_models.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "common/text.hpp"
#include "core/model_files/gguf_header.hpp"
#include "core/worker/model_resolution.hpp"
#include "orvikasr.h"

namespace brelvo::model_files {
namespace fs = std::filesystem;

namespace {

// The length test refuses a bare ".gguf", which would leave an empty model name; "Small.GGUF"
// passes because case is ignored.
bool gguf_file_name(const std::string& name) {
  return name.size() > 5 && !name.starts_with('.') && text::to_lower(name.substr(name.size() - 5)) == ".gguf";
}

// The engine backend of a recogniser file, or "" when it is none.
std::string recognizer_backend(const fs::path& path) {
  auto header = read_gguf_header(path);
  // Files carrying emotion labels are turned away before the engine's detection is consulted.
  if (!header || header->has_key("emotion.labels")) return {};
  std::array<char, 128> backend{};
  if (orvikasr_detect_backend_from_gguf(path.c_str(), backend.data(), static_cast<std::int32_t>(backend.size())) <= 0) {
    return {};
  }
  const std::int32_t caps = orvikasr_backend_capabilities(backend.data());
  if (caps <= 0 || !(caps & ORVIKASR_BACKEND_TRANSCRIBES) || (caps & ORVIKASR_BACKEND_CTC_LOGITS)) return {};
  return backend.data();
}

}  // namespace

std::vector<LocalSpeechModel> list_local_speech_models(const AppContext& app) {
  std::vector<LocalSpeechModel> out;
  std::set<std::string> seen;
  for (const fs::path& root : worker::orvikasr_model_search_roots(&app)) {
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      // A separate error code keeps one unreadable entry from ending the folder's loop.
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec)) continue;
      const std::string name = text::from_utf8_lossy(it->path().filename().native());
      if (gguf_file_name(name)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      const std::string file_name = text::from_utf8_lossy(f.filename().native());
      if (seen.contains(file_name)) continue;
      std::string backend = recognizer_backend(f);
      if (backend.empty()) continue;
      // Recorded after recognition succeeds, so an unusable file in an earlier folder does not
      // hide a usable namesake in a later one.
      seen.insert(file_name);
      out.push_back({file_name.substr(0, file_name.size() - 5), file_name, text::from_utf8_lossy(f.native()),
                     std::move(backend)});
    }
  }
  std::sort(out.begin(), out.end(), [](const LocalSpeechModel& a, const LocalSpeechModel& b) { return a.name < b.name; });
  return out;
}

}  // namespace brelvo::model_files
