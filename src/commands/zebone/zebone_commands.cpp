/*
 * Finds a hot-word JSON file below the user's home folder and turns it into a flat list of
 * distinct words. Control runs in one line: home folder, first existing candidate file, size and
 * encoding checks, parsing, then trimming and removal of repeats. The first step that fails ends
 * the run with a localized error, so a successful result holds at least one word. Nothing is
 * cached; each load reads the disk again.
 */
#include "commands/zebone/zebone_commands.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

#include "bindings/registry.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "locales/locales.hpp"

namespace brelvo::commands::zebone {
namespace {

constexpr log::Target kZeboneLog{"brelvo::commands::zebone"};
// 16 << 20 is 16,777,216 bytes. The limit is repeated as text in the "larger than 16 MiB" error
// below, so change both together.
constexpr std::uintmax_t kMaxHotwordFileBytes = 16u << 20;

std::string hotword_path_text(const std::filesystem::path& p) { return text::from_utf8_lossy(p.string()); }

Result<std::filesystem::path> zebone_home_folder() {
  // An empty HOME is treated like an unset one; otherwise the candidates would become relative
  // paths, resolved against the working directory.
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  int rc = ::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found);
  // `getpwuid_r` can return 0 and still leave `found` null when the user has no entry. That is why
  // the error text uses `strerror` only for a nonzero `rc`.
  if (rc != 0 || !found || !pw.pw_dir || !*pw.pw_dir) {
    return err(locales::message_with_args("zebone_hotwords.error.home_directory_failed",
                                          {{"error", rc ? std::strerror(rc) : "no home folder is known"}}));
  }
  // `pw_dir` points into the local `buf`, so the path has to be built as a copy before returning.
  return std::filesystem::path(pw.pw_dir);
}

}  // namespace
}  // namespace brelvo::commands::zebone

namespace brelvo::commands::zebone {

std::vector<std::filesystem::path> zebone_hotword_candidates(const std::filesystem::path& home) {
  return {home / "Library" / "Application Support" / "com.zebone" / "hot_words.json",
          home / "AppData" / "Roaming" / "com.zebone" / "hot_words.json",
          home / ".local" / "share" / "com.zebone" / "hot_words.json",
          home / ".config" / "com.zebone" / "hot_words.json"};
}

Result<std::filesystem::path> find_zebone_hotword_file(const std::filesystem::path& home) {
  std::string listed;
  for (const auto& candidate : zebone_hotword_candidates(home)) {
    std::error_code ec;
    // The `error_code` overload does not throw: a candidate that cannot be examined counts as
    // absent, and the search goes on. Each rejected path is added to `listed`, so the final error
    // names every place tried.
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    listed += (listed.empty() ? "" : ", ") + hotword_path_text(candidate);
  }
  return err(locales::message_with_args("zebone_hotwords.error.file_not_found", {{"paths", listed}}));
}

Result<std::vector<std::string>> read_zebone_hotwords_file(const std::filesystem::path& path) {
  auto read_failed = [&](std::string why) {
    return err(locales::message_with_args("zebone_hotwords.error.read_failed",
                                          {{"path", hotword_path_text(path)}, {"error", std::move(why)}}));
  };
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return read_failed(ec.message());
  // The size is tested before any content is read, so an oversized file is refused without being
  // loaded into memory.
  if (size > kMaxHotwordFileBytes) return read_failed("the file is larger than 16 MiB");
  std::ifstream in(path, std::ios::binary);
  if (!in) return read_failed(std::strerror(errno));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return read_failed(std::strerror(errno));
  if (!text::is_valid_utf8(content)) return read_failed("stream did not contain valid UTF-8");
  auto groups = json::read_record<std::vector<ZeboneLanguageHotwords>>(content);
  if (!groups) {
    return err(locales::message_with_args("zebone_hotwords.error.parse_failed",
                                          {{"path", hotword_path_text(path)}, {"error", groups.error()}}));
  }
  std::vector<std::string> words;
  std::set<std::string, std::less<>> seen;
  for (const ZeboneLanguageHotwords& g : *groups) {
    // A language group without a `hot_words` list is skipped and does not fail the file.
    if (!g.hot_words) continue;
    for (const ZeboneHotword& w : *g.hot_words) {
      std::string t(text::trim(w.word));
      // Comparison happens after trimming and is case-sensitive, across all language groups. For
      // example " beta", "alpha", "beta " and "" give beta, alpha.
      if (t.empty() || seen.contains(t)) continue;
      // `seen` takes its copy first, because the next line moves `t` away.
      seen.insert(t);
      words.push_back(std::move(t));
    }
  }
  if (words.empty()) return err(locales::message("zebone_hotwords.error.empty"));
  return words;
}

Result<ZeboneHotwordSyncResult> load_zebone_hotwords() {
  BRELVO_TRY(std::filesystem::path home, zebone_home_folder());
  BRELVO_TRY(std::filesystem::path file, find_zebone_hotword_file(home));
  BRELVO_TRY(std::vector<std::string> words, read_zebone_hotwords_file(file));
  kZeboneLog.info("Loaded ZebOne hotwords: path={} hotword_count={}", hotword_path_text(file), words.size());
  return ZeboneHotwordSyncResult{hotword_path_text(file), std::move(words)};
}

void register_zebone_commands(bindings::Registry& registry) {
  // Loads the hot words of the ZebOne hot-word file in the user's home folder.
  registry.add(
      "load_zebone_hotwords", [](const bindings::CommandContext&) { return load_zebone_hotwords(); });
}

}  // namespace brelvo::commands::zebone
