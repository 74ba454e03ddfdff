// The hot words of the maker's sibling product ZebOne, read from its
// "hot_words.json" under the user's home folder so that the user can take
// them into this application's hot words. Reads only; writes nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "types/named_types.hpp"

namespace brelvo::bindings {
class Registry;
}

namespace brelvo::commands::zebone {

struct ZeboneHotword {
  std::string word;
};
BRELVO_JSON_RECORD(ZeboneHotword, json::field<&Self::word>("word"));

struct ZeboneLanguageHotwords {
  std::optional<std::vector<ZeboneHotword>> hot_words;
};
BRELVO_JSON_RECORD(ZeboneLanguageHotwords, json::field<&Self::hot_words>("hot_words"));

struct ZeboneHotwordSyncResult {
  std::string file_path;
  std::vector<std::string> hotwords;
};
BRELVO_JSON_RECORD(ZeboneHotwordSyncResult, json::field<&Self::file_path>("filePath"),
                   json::field<&Self::hotwords>("hotwords"));
BRELVO_NAMED_TYPE(ZeboneHotwordSyncResult, types::describe_record<ZeboneHotwordSyncResult>);

// The four places ZebOne keeps the file, in the order they are tried.
std::vector<std::filesystem::path> zebone_hotword_candidates(const std::filesystem::path& home);
// The first candidate that is a regular file.
Result<std::filesystem::path> find_zebone_hotword_file(const std::filesystem::path& home);
// The hot words, trimmed, without blank and repeated ones, in file order.
Result<std::vector<std::string>> read_zebone_hotwords_file(const std::filesystem::path& path);
// Home folder from HOME, else the password database.
Result<ZeboneHotwordSyncResult> load_zebone_hotwords();

// load_zebone_hotwords.
void register_zebone_commands(bindings::Registry& registry);

}  // namespace brelvo::commands::zebone
