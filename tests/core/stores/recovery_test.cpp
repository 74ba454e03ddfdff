/*
 * Checks the emergency copies kept as JSON files in the recovery folder: their names, their size
 * limit, the form of their errors and the two ways they are removed. A name is validated first and
 * then becomes a file with ".json" added, which loading finds again and parses. Removal happens at
 * the clean end of a run, for the copies that run saved, or by age, for files older than seven
 * days. What a run has saved is remembered outside the context and separately for each data
 * folder, so the tests keep apart by using folders of their own.
 */
#include "core/stores/recovery.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testkit/testkit.hpp"

namespace brelvo::recovery {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;
using types::RecoveryError;

AppContext context_for(const TempDir& dir) {
  AppContext ctx;
  ctx.app_data_dir = dir.path() / "data";
  return ctx;
}

fs::path recovery_dir(const AppContext& ctx) { return ctx.app_data_dir / "recovery"; }

std::string error_json(const RecoveryError& e) { return e.to_json_text(); }

TEST(RecoveryFilename, AcceptsAndRefusesWithTheRuleTexts) {
  const std::string pattern = "Invalid filename: only alphanumeric characters, dashes, underscores, and dots allowed";
  // An empty text means the name is accepted. One dot inside a name is allowed, but not at either
  // end and not twice. The row of 101 dots breaks both the length and the character rule and
  // expects the length text, so length is checked first.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"notes", ""},
      {"backup-2", ""},
      {"user_1.bak", ""},
      {"x", ""},
      {std::string(100, 'n'), ""},
      {"", "Filename cannot be empty"},
      {std::string(101, 'n'), "Filename too long (max 100 characters)"},
      {std::string(101, '.'), "Filename too long (max 100 characters)"},
      {".hidden", pattern},
      {"name.", pattern},
      {"a.b.c", pattern},
      {"my notes", pattern},
      {"笔记", pattern},
      {"../escape", pattern},
      {"a/b", pattern},
  };
  for (const auto& [name, error] : cases) {
    Status st = types::validate_filename(name);
    if (error.empty()) {
      EXPECT_TRUE(st.ok()) << name;
    } else {
      ASSERT_FALSE(st.ok()) << name;
      EXPECT_EQ(st.error(), error) << name;
    }
  }
}

// Each kind carries only the fields it needs: FileNotFound has nothing but its tag, and
// DataTooLarge gives the limit as a number, 10 * 1024 * 1024 = 10485760, in place of a message.
TEST(RecoveryError, JsonIsTaggedByType) {
  EXPECT_EQ(error_json(RecoveryError::file_not_found()), R"({"type":"FileNotFound"})");
  EXPECT_EQ(error_json(RecoveryError::validation("bad")), R"({"type":"ValidationError","message":"bad"})");
  EXPECT_EQ(error_json(RecoveryError::data_too_large()), R"({"type":"DataTooLarge","max_bytes":10485760})");
  EXPECT_EQ(error_json(RecoveryError::io("disk")), R"({"type":"IoError","message":"disk"})");
  EXPECT_EQ(error_json(RecoveryError::parse("eof")), R"({"type":"ParseError","message":"eof"})");
}

TEST(Recovery, SavesSortedPrettyJsonAndLoadsIt) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  const json::Value data = json::Value::parse(R"({"zeta": [1, {"b": true, "a": null}], "alpha": "x"})");
  ASSERT_TRUE(save_emergency_data(ctx, "user_1.bak", data).ok());
  // ".json" is appended to the name, so ".bak" survives. Object keys come out sorted at both
  // levels although the input had "zeta" and "b" first; the array keeps its order.
  EXPECT_EQ(
      testkit::read_file(recovery_dir(ctx) / "user_1.bak.json"),
      "{\n  \"alpha\": \"x\",\n  \"zeta\": [\n    1,\n    {\n      \"a\": null,\n      \"b\": true\n    }\n  ]\n}");
  auto loaded = load_emergency_data(ctx, "user_1.bak");
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded.value(), data);
}

TEST(Recovery, SavingTwiceKeepsTheSecondValue) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  ASSERT_TRUE(save_emergency_data(ctx, "notes", json::Value("first")).ok());
  ASSERT_TRUE(save_emergency_data(ctx, "notes", json::Value("second")).ok());
  EXPECT_EQ(load_emergency_data(ctx, "notes").value(), "second");
}

TEST(Recovery, SizeLimitIsExactlyTenMebibytes) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  // A string's pretty text is the string plus its two quotes.
  const std::string fits(types::kMaxRecoveryBytes - 2, 'a');
  ASSERT_TRUE(save_emergency_data(ctx, "big", json::Value(fits)).ok());
  EXPECT_EQ(fs::file_size(recovery_dir(ctx) / "big.json"), types::kMaxRecoveryBytes);

  // One more letter takes the text to 10485761 bytes, a single byte over the limit.
  auto refused = save_emergency_data(ctx, "bigger", json::Value(fits + "a"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(error_json(refused.error()), R"({"type":"DataTooLarge","max_bytes":10485760})");
  // The refused copy must not leave a file under its name.
  EXPECT_FALSE(fs::exists(recovery_dir(ctx) / "bigger.json"));
}

TEST(Recovery, InvalidNameIsAValidationError) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  // Used as it stands, this name would lead out of the recovery folder.
  auto saved = save_emergency_data(ctx, "../notes", json::Value(1));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().kind, RecoveryError::Kind::ValidationError);
  auto loaded = load_emergency_data(ctx, "");
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(error_json(loaded.error()), R"({"type":"ValidationError","message":"Filename cannot be empty"})");
}

TEST(Recovery, MissingFileIsFileNotFound) {
  TempDir dir;
  // Not even the data folder exists here, and that too counts as a missing file rather than an
  // IoError.
  auto loaded = load_emergency_data(context_for(dir), "never");
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(error_json(loaded.error()), R"({"type":"FileNotFound"})");
}

TEST(Recovery, ContentThatIsNotJsonIsAParseError) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  testkit::write_file(recovery_dir(ctx) / "broken.json", "{\"a\": ");
  auto loaded = load_emergency_data(ctx, "broken");
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().kind, RecoveryError::Kind::ParseError);
  // The content is six characters long, counting the final blank, hence column 6.
  EXPECT_EQ(loaded.error().message, "EOF while parsing a value at line 1 column 6");
}

// Having no folder to look in is kept apart from finding no file in it.
TEST(Recovery, NoDataFolderIsAnIoError) {
  auto loaded = load_emergency_data(AppContext{}, "notes");
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().kind, RecoveryError::Kind::IoError);
}

// Moves the modification time into the past, so the age rule can be tested without waiting.
void age(const fs::path& path, std::chrono::hours by) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - by);
}

// A copy outlives a crash, not a clean end: the end takes away what this
// run saved, leaves an earlier run's copy (still to be offered) and another
// folder's copies, and a save that comes after it writes nothing.
TEST(RecoveryCleanEnd, RemovesTheCopiesOfThisRunOnly) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  AppContext other;
  other.app_data_dir = dir.path() / "other";
  ASSERT_TRUE(save_emergency_data(other, "editor-session", json::Value("other")).ok());
  ASSERT_TRUE(get_recovery_dir(ctx));
  // Written straight to disk, so the module has no record of saving it, just as with a copy from
  // an earlier run.
  testkit::write_file(recovery_dir(ctx) / "crashed-run.json", "\"before\"");
  ASSERT_TRUE(save_emergency_data(ctx, "editor-session", json::Value("edits")).ok());
  ASSERT_TRUE(save_emergency_data(ctx, "notes", json::Value("n")).ok());

  // Two copies go: editor-session and notes. The one saved under the other data folder shares a
  // name with the first and still stays.
  EXPECT_EQ(end_run_cleanly(ctx), 2u);
  EXPECT_FALSE(fs::exists(recovery_dir(ctx) / "editor-session.json"));
  EXPECT_FALSE(fs::exists(recovery_dir(ctx) / "notes.json"));
  EXPECT_EQ(load_emergency_data(ctx, "crashed-run").value(), "before");
  EXPECT_EQ(load_emergency_data(other, "editor-session").value(), "other");

  // The late save reports success although it writes nothing, so code still saving during shutdown
  // sees no error.
  ASSERT_TRUE(save_emergency_data(ctx, "editor-session", json::Value("late")).ok());
  EXPECT_FALSE(fs::exists(recovery_dir(ctx) / "editor-session.json"));
  EXPECT_EQ(end_run_cleanly(ctx), 0u);
}

TEST(RecoveryCleanup, RemovesOnlyJsonOlderThanSevenDays) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  const fs::path rec = recovery_dir(ctx);
  const auto day = std::chrono::hours(24);
  // Two of these should go: old.json and old.bak.json. The others are too young (six days or new),
  // have a different extension, or have it in capitals, which does not match ".json".
  for (const char* name : {"recent.json", "old.json", "old.tmp", "OLD.JSON", "fresh.json", "old.bak.json"}) {
    testkit::write_file(rec / name, "{}");
  }
  age(rec / "recent.json", 6 * day);
  age(rec / "old.json", 8 * day);
  age(rec / "old.bak.json", 8 * day);
  age(rec / "old.tmp", 8 * day);
  age(rec / "OLD.JSON", 8 * day);
  // The folder has both a matching name and a matching age, so only its being a folder keeps it.
  fs::create_directories(rec / "folder.json");
  age(rec / "folder.json", 8 * day);

  auto removed = cleanup_old_recovery_files(ctx);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed.value(), 2u);
  EXPECT_TRUE(fs::exists(rec / "recent.json"));
  EXPECT_TRUE(fs::exists(rec / "fresh.json"));
  EXPECT_TRUE(fs::exists(rec / "old.tmp"));
  EXPECT_TRUE(fs::exists(rec / "OLD.JSON"));
  EXPECT_TRUE(fs::exists(rec / "folder.json"));
  EXPECT_FALSE(fs::exists(rec / "old.json"));
  EXPECT_FALSE(fs::exists(rec / "old.bak.json"));
  // A second pass finds nothing left to remove and still succeeds.
  EXPECT_EQ(cleanup_old_recovery_files(ctx).value(), 0u);
}

TEST(Recovery, ParallelSavesOfOneNameNeverShowATornFile) {
  TempDir dir;
  const AppContext ctx = context_for(dir);
  constexpr int kWriters = 6;
  std::vector<json::Value> values;
  for (int t = 0; t < kWriters; ++t) {
    json::Value v = json::Value::object();
    // The writer's number lets the reader look up which complete value it should be seeing; the
    // long payload gives a partial write room to show.
    v["writer"] = t;
    v["payload"] = std::string(200000, static_cast<char>('a' + t));
    values.push_back(v);
  }
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto loaded = load_emergency_data(ctx, "draft");
      // FileNotFound is normal until the first save has finished. Any other error means the reader
      // met a half-written file.
      if (!loaded.ok() && loaded.error().kind != RecoveryError::Kind::FileNotFound) ++torn;
      // `values` is filled before the threads start and not changed afterwards, so reader and
      // writers may share it without a lock.
      if (loaded.ok() && loaded.value() != values.at(loaded.value()["writer"].get<size_t>())) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(save_emergency_data(ctx, "draft", values[t]).ok());
    });
  }
  // Writers finish first and the flag is set after them, so the reader covers the whole time in
  // which saves happen.
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // Only the finished copy may remain after 60 saves of the same name.
  for (const auto& entry : fs::directory_iterator(recovery_dir(ctx))) {
    EXPECT_EQ(entry.path().filename(), "draft.json") << "left behind: " << entry.path();
  }
}

}  // namespace
}  // namespace brelvo::recovery
