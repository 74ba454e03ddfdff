// Checks of the message catalogue as data: which keys exist, in which area,
// with which placeholders, in both languages, and the exact LLM prompts.
//
// The expected key lists and prompt texts live in fixtures/ so that a change
// to the catalogue that drops, renames or rewords an entry fails here.
#include "locales/locales.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace brelvo::locales {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = BRELVO_CATALOGUE_FIXTURES;

// Fixtures list keys without the common prefix. Nothing is inserted between the two parts, so any
// separator has to be part of kKeyPrefix.
std::string full_key(std::string_view short_key) { return std::string(kKeyPrefix) + std::string(short_key); }

// Binary mode keeps line endings as they are, which the prompt comparison needs. An unreadable
// file records a failure and reading goes on with no text.
std::string read_exact(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::istringstream in(read_exact(path));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.front() == '#') continue;
    lines.push_back(line);
  }
  return lines;
}

// One "[prefix] count" section of a key list.
struct Section {
  std::string prefix;
  // The count written in the section header, kept apart from keys so that a test can compare the
  // two.
  size_t stated = 0;
  std::vector<std::string> keys;
};

// A key list fixture: sections of keys, and each key's placeholder names.
struct KeyList {
  std::vector<Section> sections;
  std::map<std::string, std::set<std::string>> placeholders;
};

KeyList read_key_list(const std::string& group) {
  KeyList list;
  for (const auto& line : lines_of(kFixtures / "keys" / (group + ".txt"))) {
    std::istringstream words(line);
    if (line.front() == '[') {
      Section s;
      std::string head;
      words >> head >> s.stated;
      // Strips the brackets: "[cuda.error]" has 12 characters, and substr(1, 10) leaves
      // "cuda.error".
      s.prefix = head.substr(1, head.size() - 2);
      list.sections.push_back(std::move(s));
      continue;
    }
    std::string key, name;
    // The first word is the key and the rest are its placeholder names, so "agent_bridge.error
    // error" lists one name, error.
    words >> key;
    std::set<std::string> names;
    while (words >> name) names.insert(name);
    EXPECT_FALSE(list.sections.empty()) << "key before any section: " << key;
    // EXPECT does not stop the function, so this guard keeps back() off an empty vector.
    if (list.sections.empty()) continue;
    list.sections.back().keys.push_back(key);
    // A repeated key keeps its first placeholder set, but was already added to the section's keys
    // and so still counts there.
    EXPECT_TRUE(list.placeholders.emplace(key, std::move(names)).second) << "listed twice: " << key;
  }
  return list;
}

// The size of each group is stated here as well as in the fixtures, so dropping a key together
// with its header count still fails a test.
struct Group {
  const char* name;
  size_t keys;
};

constexpr Group kGroups[] = {
    {"workspace_indexing_tasks", 137}, {"transcription_pipeline", 122}, {"transcription_services", 58},
    {"media_analysis", 111},           {"ai_assistants", 88},           {"export_editors_player", 113},
    {"models_and_ai_actions", 51},
};
// The sum of the seven group sizes above; both have to change when a key is added.
constexpr size_t kTotalKeys = 680;

// Every listed key with its placeholder names, over all groups.
const std::map<std::string, std::set<std::string>>& all_listed() {
  // Built on first use and kept for the whole process, so the fixture checks made while reading
  // run within whichever test asks first.
  static const auto* all = [] {
    auto* m = new std::map<std::string, std::set<std::string>>();
    // The inner loop binds to a member of a temporary KeyList, which keeps that list alive until
    // the loop ends. A key already present from another group is dropped silently here; the size
    // check in EveryAreaHoldsItsStatedNumberOfKeys reveals it.
    for (const auto& g : kGroups)
      for (auto& [key, names] : read_key_list(g.name).placeholders) m->emplace(full_key(key), names);
    return m;
  }();
  return *all;
}

// The placeholder names of `text`, counting repeats.
std::multiset<std::string> placeholders_in(std::string_view text) {
  std::multiset<std::string> names;
  // The search resumes one character further on, so "{{{a}}}" finds nothing at position 0 and then
  // the name a at position 1.
  for (size_t at = text.find("{{"); at != std::string_view::npos; at = text.find("{{", at + 1)) {
    size_t end = at + 2;
    while (end < text.size() &&
           ((text[end] >= 'a' && text[end] <= 'z') || (text[end] >= '0' && text[end] <= '9') || text[end] == '_'))
      ++end;
    // Only closed names of lowercase letters, digits and underscores count: "{{Name}}" and "{{
    // count }}" are passed over.
    if (end > at + 2 && text.substr(end, 2) == "}}") names.insert(std::string(text.substr(at + 2, end - at - 2)));
  }
  return names;
}

std::map<std::string, std::string> entries_of(std::string_view locale) {
  std::map<std::string, std::string> m;
  for (const auto& [key, text] : catalogue_entries(locale)) {
    EXPECT_TRUE(m.emplace(key, text).second) << locale << " holds twice: " << key;
  }
  return m;
}

constexpr std::string_view kLocales[] = {"en", "zh"};

TEST(CatalogueKeys, EveryAreaHoldsItsStatedNumberOfKeys) {
  size_t total = 0;
  for (const auto& g : kGroups) {
    SCOPED_TRACE(g.name);
    KeyList list = read_key_list(g.name);
    size_t in_group = 0;
    for (const auto& s : list.sections) {
      EXPECT_EQ(s.keys.size(), s.stated) << s.prefix;
      // A match at position 0 means the key starts with the prefix, and the added dot makes it end
      // at a whole part: under cuda.error, cuda.errors.x is refused.
      for (const auto& key : s.keys) EXPECT_EQ(key.rfind(s.prefix + ".", 0), 0u) << key << " outside " << s.prefix;
      in_group += s.keys.size();
    }
    EXPECT_EQ(in_group, g.keys);
    total += in_group;
  }
  EXPECT_EQ(total, kTotalKeys);
  EXPECT_EQ(all_listed().size(), kTotalKeys) << "a key is listed in two groups";
}

TEST(CatalogueKeys, BothLocalesHoldExactlyTheListedKeys) {
  for (auto locale : kLocales) {
    SCOPED_TRACE(locale);
    auto entries = entries_of(locale);
    EXPECT_EQ(entries.size(), kTotalKeys);
    // The two loops check both directions, so a failure names the key that is missing or unlisted
    // where the size check gives only a number.
    for (const auto& [key, names] : all_listed()) EXPECT_TRUE(entries.count(key)) << "missing " << key;
    for (const auto& [key, text] : entries) {
      EXPECT_TRUE(all_listed().count(key)) << "not listed: " << key;
      EXPECT_FALSE(text.empty()) << key;
    }
  }
}

TEST(CatalogueKeys, ChineseTextsAreTranslations) {
  auto en = entries_of("en");
  for (const auto& [key, text] : entries_of("zh")) {
    // Indexing adds an empty text for a key English lacks, so a missing key passes here and is
    // left to BothLocalesHoldExactlyTheListedKeys.
    EXPECT_NE(text, en[key]) << key;
    // The numbered correction details keep the ASCII colon of their English source.
    if (key.find(".ai_correction.detail_") != std::string::npos) {
      EXPECT_EQ(text.find("："), std::string::npos) << key;
    }
  }
}

TEST(CataloguePlaceholders, BothTextsUseExactlyTheListedNamesOnce) {
  for (auto locale : kLocales) {
    SCOPED_TRACE(locale);
    auto entries = entries_of(locale);
    for (const auto& [key, names] : all_listed()) {
      auto found = placeholders_in(entries[key]);
      // Comparing as sets ignores repeats: a text using {{a}} twice still equals {a}. The size
      // comparison below catches it, with 2 found against 1 listed.
      EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), names) << key;
      EXPECT_EQ(found.size(), names.size()) << key << " repeats a placeholder";
    }
  }
}

TEST(CataloguePlaceholders, ArgumentsFillEveryPlaceholder) {
  for (auto locale : kLocales) {
    SCOPED_TRACE(locale);
    for (const auto& [key, names] : all_listed()) {
      Args args;
      // The angle brackets keep one value from being found inside another: count occurs within
      // count_total, but "<count>" does not occur within "<count_total>".
      for (const auto& name : names) args.emplace_back(name, "<" + name + ">");
      std::string text = translate_with_args(key, locale, args);
      EXPECT_TRUE(placeholders_in(text).empty()) << key << ": " << text;
      for (const auto& [name, value] : args) {
        size_t at = text.find(value);
        EXPECT_NE(at, std::string::npos) << key << " lost " << name;
        EXPECT_EQ(text.find(value, at + 1), std::string::npos) << key << " shows " << name << " twice";
      }
    }
  }
}

TEST(CataloguePlaceholders, DetailArgumentOfCorrectionResultsAndAgentErrors) {
  struct Case {
    const char* key;
    const char* name;
  } cases[] = {
      {"agent_bridge.error", "error"},
      {"agent_highlights.error", "error"},
      {"ai_correction.result_json", "detail"},
      {"ai_correction.result_range", "detail"},
      {"ai_correction.result_replacement", "detail"},
      {"ai_correction.result_segment", "detail"},
  };
  for (auto locale : kLocales) {
    for (const auto& c : cases) {
      std::string bare = translate(full_key(c.key), locale);
      std::string filled = translate_with_args(full_key(c.key), locale, {{c.name, "42"}});
      std::string pattern = std::string("{{") + c.name + "}}";
      ASSERT_NE(bare.find(pattern), std::string::npos) << c.key;
      // The expected text is the unfilled one with its first placeholder replaced by 42, so the
      // fill must leave everything around it unchanged.
      EXPECT_EQ(filled, bare.replace(bare.find(pattern), pattern.size(), "42")) << locale << " " << c.key;
    }
  }
}

// The prompts are sent to a language model and compared by peers, so they
// must match byte for byte.
TEST(CataloguePrompts, EqualTheFixtures) {
  std::set<std::string> with_fixture;
  for (const auto& file : fs::directory_iterator(kFixtures / "prompts")) {
    std::string name = file.path().filename().string();  // <key>.<locale>.txt
    ASSERT_GT(name.size(), 7u);
    // The ending ".en.txt" is 7 characters long: in ai_duplicates.prompt.user.en.txt, 32
    // characters, the locale is at 26 and the key is the first 25. This works only for two-letter
    // locales.
    std::string locale = name.substr(name.size() - 6, 2);
    std::string key = name.substr(0, name.size() - 7);
    EXPECT_EQ(translate(full_key(key), locale), read_exact(file.path())) << name;
    with_fixture.insert(full_key(key) + "/" + locale);
  }
  EXPECT_EQ(with_fixture.size(), 14u);
  // The loop above sees only files that exist, so this one goes from the listed prompt keys back
  // to the fixtures and finds a prompt that has none.
  for (const auto& [key, names] : all_listed()) {
    if (key.find(".prompt.") == std::string::npos && key.find("_prompt") == std::string::npos) continue;
    for (auto locale : kLocales) EXPECT_TRUE(with_fixture.count(key + "/" + std::string(locale))) << key;
  }
}

TEST(CataloguePrompts, DuplicateUserPromptWithEmptyInputEndsWithTwoLineBreaks) {
  for (auto locale : kLocales) {
    std::string text = translate_with_args(full_key("ai_duplicates.prompt.user"), locale, {{"input", ""}});
    // Guards the index below: with fewer than three characters, the unsigned size() - 3 would wrap
    // around.
    ASSERT_GE(text.size(), 3u);
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n") << locale;
    EXPECT_NE(text[text.size() - 3], '\n') << locale;
  }
}

TEST(CatalogueKeys, EngineErrorKindsHaveTextsAndOthersDoNot) {
  KeyList list = read_key_list("transcription_services");
  // Points into list.sections, so list must stay alive and unchanged while cuda is in use.
  const Section* cuda = nullptr;
  for (const auto& s : list.sections)
    if (s.prefix == "cuda.error") cuda = &s;
  ASSERT_NE(cuda, nullptr);
  EXPECT_EQ(cuda->keys.size(), 24u);
  // A key without a text is returned as it is, so a result that differs from the key means that a
  // text exists.
  for (const auto& key : cuda->keys)
    for (auto locale : kLocales) EXPECT_NE(translate(full_key(key), locale), full_key(key)) << key;
  for (auto locale : kLocales)
    EXPECT_EQ(translate(full_key("cuda.error.NotAnErrorKind"), locale), full_key("cuda.error.NotAnErrorKind"));
}

TEST(CatalogueKeys, DeliberatelyAbsentKeysComeBackThemselves) {
  auto absent = lines_of(kFixtures / "absent_keys.txt");
  // Without this an empty list would let the loop run zero times and the test pass.
  ASSERT_FALSE(absent.empty());
  auto en = entries_of("en");
  auto zh = entries_of("zh");
  for (const auto& key : absent) {
    std::string full = full_key(key);
    EXPECT_FALSE(en.count(full) || zh.count(full)) << key;
    for (auto locale : kLocales) {
      EXPECT_EQ(translate(full, locale), full);
      // The arguments are supplied to show that the fallback returns the bare key with nothing
      // added.
      EXPECT_EQ(translate_with_args(full, locale, {{"error", "x"}, {"count", "11"}}), full);
    }
  }
}

// The texts a duplicate-detection run fails with, word for word in both
// languages: the run shows them to the user as they are.
TEST(CatalogueTexts, DuplicateDetectionRunFailures) {
  struct Case {
    const char* key;
    const char* locale;
    const char* text;
  };
  const Case cases[] = {
      {"ai_duplicates.error.chunk_timeout", "en",
       "AI duplicate detection chunk timed out. Retry later or choose another model."},
      {"ai_duplicates.error.chunk_timeout", "zh", "AI 识别重复分块请求超时，请稍后重试或更换模型。"},
      {"ai_duplicates.error.chunk_task_failed", "en", "A duplicate detection chunk task failed: {{error}}"},
      {"ai_duplicates.error.chunk_task_failed", "zh", "重复识别分段任务执行失败：{{error}}"},
  };
  for (const Case& c : cases) {
    // Reads the stored entry rather than a translation, so {{error}} is compared as written. The
    // map is rebuilt for each case, and a missing key gives an empty text that fails the
    // comparison.
    EXPECT_EQ(entries_of(c.locale)[full_key(c.key)], c.text) << c.key << " (" << c.locale << ")";
  }
}

}  // namespace
}  // namespace brelvo::locales
