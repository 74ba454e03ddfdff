/*
 * Checks how preferences are loaded, validated and saved as one JSON file in the app data folder,
 * and adds short tests of the greeting and the text-length helper. Two readers are compared
 * throughout: load_preferences reports what went wrong, while read_preferences gives the stored
 * shortcut, or nullopt when the file is absent or unusable. Theme and width are judged when
 * saving, not when loading. A last preferences test runs several savers against a reader to show
 * that the file is replaced as a whole.
 */
#include "core/stores/preferences.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "core/stores/types.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::preferences {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;
using types::AppPreferences;

AppContext context_for(const TempDir& dir) {
  AppContext ctx;
  ctx.app_data_dir = dir.path() / "data";
  return ctx;
}

// Tests plant and inspect the file directly through this path, so it has to match the one the
// module uses.
fs::path file_of(const AppContext& ctx) { return ctx.app_data_dir / "preferences.json"; }

TEST(Preferences, NoFileGivesDefaultsAndCreatesNothing) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  auto prefs = load_preferences(ctx);
  ASSERT_TRUE(prefs.ok()) << prefs.error();
  EXPECT_EQ(prefs->theme, "dark");
  EXPECT_EQ(prefs->compact_window_width, 500u);
  EXPECT_EQ(prefs->quick_pane_shortcut, std::nullopt);
  EXPECT_EQ(prefs->language, std::nullopt);
  // Loading hands out defaults without writing them to disk.
  EXPECT_FALSE(fs::exists(file_of(ctx)));
  EXPECT_EQ(read_preferences(ctx), std::nullopt);
}

TEST(Preferences, AbsentOptionalKeysTakeTheirDefaults) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  // The unknown key is ignored. The theme has to be present, as the missing-field case further
  // down shows; the other keys may be left out.
  testkit::write_file(file_of(ctx), R"({"theme": "light", "extra": 1})");
  auto prefs = load_preferences(ctx);
  ASSERT_TRUE(prefs.ok()) << prefs.error();
  EXPECT_EQ(prefs->theme, "light");
  EXPECT_EQ(prefs->compact_window_width, 500u);
  EXPECT_EQ(prefs->quick_pane_shortcut, std::nullopt);
  EXPECT_EQ(prefs->language, std::nullopt);
}

TEST(Preferences, StoredValuesLoadUncheckedButDoNotSave) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  testkit::write_file(file_of(ctx), R"({"theme": "blue"})");
  auto prefs = load_preferences(ctx);
  ASSERT_TRUE(prefs.ok());
  EXPECT_EQ(prefs->theme, "blue");
  Status st = save_preferences(ctx, *prefs);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Invalid theme: must be 'light', 'dark', or 'system'");
  // The file is unchanged to the byte, so the check comes before any writing.
  EXPECT_EQ(testkit::read_file(file_of(ctx)), R"({"theme": "blue"})");
}

TEST(Preferences, UnparsableFilesFailLoadButNotStartUp) {
  struct Case {
    std::string content;
    std::string reason;
  };
  // The second row is refused rather than letting one of the two themes win. The third is
  // well-formed JSON whose number does not fit an unsigned field.
  const std::vector<Case> cases = {
      {R"({"compact_window_width": 500})", "missing field `theme`"},
      {R"({"theme": "dark", "theme": "light"})", "duplicate field `theme`"},
      {R"({"theme": "dark", "compact_window_width": -1})", "invalid value: integer `-1`, expected u32"},
      {"not json", "expected"},
  };
  for (const auto& c : cases) {
    // A new folder for each row, so no row sees the file of the one before.
    TempDir dir;
    const AppContext ctx = context_for(dir);
    testkit::write_file(file_of(ctx), c.content);
    auto prefs = load_preferences(ctx);
    ASSERT_FALSE(prefs.ok()) << c.content;
    EXPECT_EQ(prefs.error().rfind("Failed to parse preferences: ", 0), 0u) << prefs.error();
    EXPECT_NE(prefs.error().find(c.reason), std::string::npos) << prefs.error();
    // The same broken file yields just "no shortcut" here, which lets start-up carry on.
    EXPECT_EQ(read_preferences(ctx), std::nullopt);
  }
}

TEST(Preferences, InvalidUtf8IsAReadError) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  // The byte 0xff cannot occur in UTF-8. The text is checked while being read, so the failure is
  // reported as a read error and not as a parse error.
  testkit::write_file(file_of(ctx), "{\"theme\": \"\xff\"}");
  auto prefs = load_preferences(ctx);
  ASSERT_FALSE(prefs.ok());
  EXPECT_EQ(prefs.error(), "Failed to read preferences file: stream did not contain valid UTF-8");
}

// A preferences file larger than any preferences is refused unread (sparse
// files: they cost no disk).
TEST(Preferences, AFileTooLargeIsAReadError) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  testkit::write_file(file_of(ctx), "");
  // 16 << 20 is 16777216, the largest size accepted, so one byte more is the smallest file to be
  // refused.
  fs::resize_file(file_of(ctx), (std::uintmax_t{16} << 20) + 1);
  auto prefs = load_preferences(ctx);
  ASSERT_FALSE(prefs.ok());
  EXPECT_EQ(prefs.error(), "Failed to read preferences file: cannot read " + file_of(ctx).string() +
                               ": the file is larger than 16777216 bytes");
  EXPECT_EQ(read_preferences(ctx), std::nullopt);
}

TEST(Preferences, SaveChecksThemeAndWidth) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  const std::string width_text = "Compact window width must be between 400 and 1000 pixels";
  struct Case {
    std::string theme;
    uint32_t width;
    std::string error;  // empty: saved
  };
  // Both ends of the width range, 400 and 1000, are allowed. Themes are compared exactly, with no
  // change of case and no trimming. The last row breaks both rules and expects the theme's text,
  // so the theme is checked first.
  const std::vector<Case> cases = {
      {"light", 400, ""},
      {"system", 1000, ""},
      {"dark", 399, width_text},
      {"dark", 1001, width_text},
      {"Dark", 500, "Invalid theme: must be 'light', 'dark', or 'system'"},
      {" dark", 500, "Invalid theme: must be 'light', 'dark', or 'system'"},
      {"blue", 0, "Invalid theme: must be 'light', 'dark', or 'system'"},
  };
  for (const auto& c : cases) {
    AppPreferences prefs;
    prefs.theme = c.theme;
    prefs.compact_window_width = c.width;
    Status st = save_preferences(ctx, prefs);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.theme << " " << c.width;
    } else {
      ASSERT_FALSE(st.ok()) << c.theme << " " << c.width;
      EXPECT_EQ(st.error(), c.error);
    }
  }
}

TEST(Preferences, SavedFileIsPrettySnakeCaseAndRoundTrips) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  AppPreferences prefs;
  ASSERT_TRUE(save_preferences(ctx, prefs).ok());
  // The whole text is compared, which fixes the order of the fields, the two-space indent, the
  // nulls written for unset options and the lack of a final newline.
  EXPECT_EQ(testkit::read_file(file_of(ctx)),
            "{\n  \"theme\": \"dark\",\n  \"compact_window_width\": 500,\n  \"quick_pane_shortcut\": null,\n"
            "  \"language\": null\n}");

  prefs.theme = "system";
  prefs.compact_window_width = 720;
  prefs.quick_pane_shortcut = "CommandOrControl+Shift+K";
  prefs.language = "zh";
  ASSERT_TRUE(save_preferences(ctx, prefs).ok());
  auto loaded = load_preferences(ctx);
  ASSERT_TRUE(loaded.ok());
  // Comparing the written JSON checks the fields together, with no need to name them one by one.
  EXPECT_EQ(json::write_record(*loaded), json::write_record(prefs));
  EXPECT_EQ(read_preferences(ctx), "CommandOrControl+Shift+K");
}

TEST(Preferences, DebugRenderingNamesEveryField) {
  AppPreferences prefs;
  prefs.language = "en";
  EXPECT_EQ(types::debug_string(prefs),
            "AppPreferences { theme: \"dark\", compact_window_width: 500, quick_pane_shortcut: None, "
            "language: Some(\"en\") }");
}

TEST(Preferences, ParallelSavesLeaveOneWholeFile) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  constexpr int kThreads = 8;
  std::set<std::string> written;
  std::vector<AppPreferences> records;
  for (int t = 0; t < kThreads; ++t) {
    AppPreferences prefs;
    // Widths run from 400 to 407 and stay inside the allowed range; outside it the saves would be
    // refused.
    prefs.compact_window_width = 400 + static_cast<uint32_t>(t);
    // The long run of one letter, different for each record, makes the file large enough for a
    // partial write to show, and a mixture of two records would match no entry in `written`.
    prefs.quick_pane_shortcut = "Alt+" + std::string(100000, static_cast<char>('A' + t));
    written.insert(json::write_record(prefs));
    records.push_back(prefs);
  }
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      // Before the first save, loading would return the defaults. They are not in `written` and
      // would be miscounted as a torn file.
      if (!fs::exists(file_of(ctx))) continue;
      auto loaded = load_preferences(ctx);
      if (!loaded.ok() || written.count(json::write_record(*loaded)) != 1) ++torn;
    }
  });
  std::vector<std::thread> savers;
  for (const auto& prefs : records) {
    // Each thread keeps its own copy of the record, because the loop variable refers to a
    // different element on each turn.
    savers.emplace_back([&ctx, prefs] {
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(save_preferences(ctx, prefs).ok());
    });
  }
  // The savers are joined before the flag is set, so the reader keeps loading for as long as
  // anyone writes.
  for (auto& s : savers) s.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  auto loaded = load_preferences(ctx);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(written.count(json::write_record(*loaded)), 1u);
  // Any helper file used while saving must be gone by now.
  for (const auto& entry : fs::directory_iterator(ctx.app_data_dir)) {
    EXPECT_EQ(entry.path().filename(), "preferences.json") << "left behind: " << entry.path();
  }
}

TEST(Greet, CountsCharactersNotBytes) {
  std::string hundred;
  // This character takes three bytes in UTF-8: the name has 300 bytes but exactly the 100
  // characters allowed, and the "a" added below makes it 101.
  for (int i = 0; i < 100; ++i) hundred += "名";
  auto ok = greet(hundred);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->rfind("Hello, " + hundred + "! ", 0), 0u);

  auto too_long = greet(hundred + "a");
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), "Name too long (max 100 characters)");
  EXPECT_TRUE(greet(std::string(100, 'a')).ok());
}

TEST(TextLength, UsesTheLabelAndMaximum) {
  // The message is put together from the label and the maximum passed in; 121 is the first length
  // refused and 120 still passes.
  Status st = types::validate_text_length(std::string(121, 'w'), 120, "Workspace name");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Workspace name too long (max 120 characters)");
  EXPECT_TRUE(types::validate_text_length(std::string(120, 'w'), 120, "Workspace name").ok());
}

}  // namespace
}  // namespace brelvo::preferences
