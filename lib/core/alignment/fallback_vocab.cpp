/*
 * Finds a JSON vocabulary on disk and reduces it to a map from characters to indices, kept for the
 * life of the process. Environment variables are tried first, then a list of candidate paths built
 * from the current folder and the executable's surroundings. The reading step reports errors to
 * its caller, while the loading step above it turns each failure into a warning and an empty map.
 */
#include "core/alignment/fallback_vocab.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <system_error>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/resources.hpp"
#include "common/text.hpp"

namespace brelvo::alignment {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "vocab.json";
constexpr const char* kShellSourceFolder = "src";

// The error_code overload makes an unreadable path count as "no" instead of throwing.
bool is_regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

std::vector<fs::path> fallback_vocab_candidates() {
  std::vector<fs::path> out;
  if (const char* dev = std::getenv("BRELVO_PROJECT_DIR"); dev != nullptr && *dev != '\0') {
    out.push_back(fs::path(dev) / "resources" / kFileName);
  }
  out.push_back(fs::path(kShellSourceFolder) / "resources" / kFileName);
  out.push_back(fs::path("resources") / kFileName);
  if (std::optional<fs::path> exe = bundled_resource_dir()) {
    std::error_code ec;
    fs::path d = fs::canonical(*exe, ec);
    // When the path cannot be resolved, the search goes on with the folder as given.
    if (ec) d = *exe;
    out.push_back(d / "resources" / kFileName);
    out.push_back(d / ".." / "Resources" / "resources" / kFileName);
    out.push_back(d / ".." / "resources" / kFileName);
    out.push_back(d / kFileName);
    out.push_back(d / ".." / kFileName);
    out.push_back(d / ".." / ".." / kFileName);
    fs::path p = d;
    // Climbs at most three levels and stops early at the root, whose parent is itself:
    // /opt/app/bin adds /opt/app, /opt and /.
    for (int i = 0; i < 3 && p.has_parent_path() && p.parent_path() != p; ++i) {
      p = p.parent_path();
      out.push_back(p / "resources" / kFileName);
      out.push_back(p / kShellSourceFolder / "resources" / kFileName);
    }
  }
  return out;
}

std::optional<fs::path> locate_fallback_vocab_file() {
  for (const char* var : {"ZEBONE_WAV2VEC2_VOCAB_PATH", "ZEBONE_VOCAB_PATH", "VOCAB_JSON_PATH"}) {
    const char* v = std::getenv(var);
    // A variable that is unset, empty or names no regular file is passed over silently, and the
    // next one is tried.
    if (v != nullptr && *v != '\0' && is_regular_file(v)) return fs::path(v);
  }
  for (const fs::path& p : fallback_vocab_candidates()) {
    if (path_exists(p)) return p;
  }
  return std::nullopt;
}

Result<CharVocabulary> read_fallback_vocab_file(const fs::path& path) {
  // A character vocabulary of a few thousand entries; a model folder's file
  // far larger than that is not one.
  auto text = files::read_file(path, std::size_t{16} << 20);
  if (!text) return err(fmt::format("读取词汇表失败：{}", text.error()));
  auto tokens = json::read_record<std::map<std::string, std::uint32_t>>(*text);
  if (!tokens) return err(fmt::format("解析词汇表 JSON 失败：{}", tokens.error()));
  CharVocabulary vocab;
  for (const auto& [key, index] : *tokens) {
    if (key.empty()) continue;
    // The map iterates in byte order of the keys, not file order, so with "ab": 9 and "a": 5 the
    // character a ends up as 9.
    vocab[text::decode_at(key, 0).cp] = index;
  }
  return vocab;
}

CharVocabulary load_fallback_vocab_json() {
  auto fail = [](const std::string& why) {
    std::fputs(fmt::format("⚠️ 加载词汇表失败：{}, 使用空映射\n", why).c_str(), stderr);
    return CharVocabulary{};
  };
  const std::optional<fs::path> path = locate_fallback_vocab_file();
  if (!path) return fail("vocab.json 未找到");
  auto vocab = read_fallback_vocab_file(*path);
  if (!vocab) return fail(vocab.error());
  return std::move(*vocab);
}

const CharVocabulary& fallback_vocabulary() {
  // Initialisation of a local static runs once, with other threads waiting for it. An empty map
  // from a failed load is kept as well, so a file added later is not noticed until restart.
  static const CharVocabulary vocab = load_fallback_vocab_json();
  return vocab;
}

}  // namespace brelvo::alignment
