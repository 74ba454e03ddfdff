// Shared pieces of the database tests: a temporary folder whose SQLite files
// must all pass PRAGMA integrity_check when the test ends, and readers of a
// file's catalogue.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "models/db/sqlite.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::db::test {

// A TempDir checked on tear-down: every "*.sqlite" file below it (and every
// file named in `extra_files`) answers "ok" to PRAGMA integrity_check.
class DbTest : public ::testing::Test {
 protected:
  void TearDown() override;

  testkit::TempDir dir;
  std::vector<std::filesystem::path> extra_files;
};

// Opens an existing file without creating it; fails the test on error.
Connection open_existing(const std::filesystem::path& path);

std::string integrity_check(const std::filesystem::path& path);

// User tables and virtual tables of the file, without SQLite's own tables
// and the shadow tables of virtual tables.
std::vector<std::string> table_names(Connection& c);
// Index names of the file, without SQLite's automatic ones.
std::vector<std::string> index_names(Connection& c);
// Columns of a table in declared order.
std::vector<std::string> column_names(Connection& c, const std::string& table);
// Index name to "table(col, col DESC, ...)".
std::map<std::string, std::string> index_definitions(Connection& c);
// Everything a migration could change: the catalogue's texts and every row of
// every ordinary table, as one text. `with_sequences` false leaves out
// sqlite_sequence, which every INSERT OR IGNORE into an AUTOINCREMENT table
// advances even when it inserts nothing.
std::string snapshot(Connection& c, bool with_sequences = true);

// The first column of the first row, as text ("NULL" for NULL).
std::string scalar(Connection& c, const std::string& sql);

}  // namespace brelvo::db::test
