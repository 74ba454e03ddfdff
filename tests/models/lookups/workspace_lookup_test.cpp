// A workspace id or folder that no active row has: every look-up of one row
// answers as a query that found nothing, under its own prefix.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include <fmt/core.h>

#include "../db/db_fixture.hpp"
#include "models/db/database.hpp"
#include "models/workspace/workspace.hpp"

namespace brelvo::models::workspace {
namespace {

namespace fs = std::filesystem;

// The tail shared by the look-up errors below. Messages are compared in full, so a change of
// wording here or in a prefix fails the test.
constexpr const char* kNoRow = "no rows returned by a query that expected to return at least one row";

class WorkspaceLookupTest : public db::test::DbTest {
 protected:
  // The initialiser reads dir, which is ready by then because base classes are constructed before
  // members.
  fs::path app_db = dir.path() / "app" / "db.sqlite";
};

TEST_F(WorkspaceLookupTest, MissingAndArchivedRowsFailAsAnEmptyQuery) {
  const fs::path kept = dir.path() / "kept";
  const fs::path gone = dir.path() / "gone";
  // Both folders must really exist: fs::canonical below throws for a missing path.
  fs::create_directories(kept);
  fs::create_directories(gone);
  auto active = register_workspace(app_db, kept.string());
  auto archived = register_workspace(app_db, gone.string());
  ASSERT_TRUE(active && archived);
  ASSERT_TRUE(archive_workspace(app_db, archived->id));
  const std::string gone_path = fs::canonical(gone).string();

  struct Case {
    const char* name;
    std::function<Result<WorkspaceRecord>()> lookup;
    std::string error;  // empty: the row is found
  };
  // Wraps the path look-up, which takes an open pool, in the same argument-free form as the id
  // look-ups. The path is captured by value since the parameter is gone once by_path returns. The
  // result is kept in r so that the pool can be closed first.
  auto by_path = [&](std::string path) {
    return [this, path]() -> Result<WorkspaceRecord> {
      auto pool = open_workspace_database(app_db);
      if (!pool) return err(pool.error());
      auto r = find_workspace_by_path(*pool, path);
      pool->close();
      return r;
    };
  };
  // Archived and unknown rows must give the same wording, so a caller cannot tell them apart; only
  // the active id succeeds.
  const Case cases[] = {
      {"active id", [&] { return load_workspace(app_db, active->id); }, ""},
      {"archived id", [&] { return load_workspace(app_db, archived->id); },
       fmt::format("Failed to load workspace {}: {}", archived->id, kNoRow)},
      {"unknown id", [&] { return load_workspace(app_db, 4242); },
       fmt::format("Failed to load workspace 4242: {}", kNoRow)},
      {"activating an unknown id", [&] { return activate_workspace(app_db, 4242); },
       fmt::format("Failed to load workspace 4242: {}", kNoRow)},
      {"archived folder", by_path(gone_path),
       fmt::format("Failed to load workspace for path {}: {}", gone_path, kNoRow)},
      {"unknown folder", by_path("/no/such/folder"),
       fmt::format("Failed to load workspace for path /no/such/folder: {}", kNoRow)},
  };
  for (const Case& c : cases) {
    auto r = c.lookup();
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    } else {
      // Fatal, so that error() is not read from a result that succeeded.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
  // Renaming and archiving look nothing up first: they say the id was not found.
  EXPECT_EQ(rename_workspace(app_db, 4242, "x").error(), "Workspace 4242 was not found");
  EXPECT_EQ(archive_workspace(app_db, 4242).error(), "Workspace 4242 was not found");
}

}  // namespace
}  // namespace brelvo::models::workspace
