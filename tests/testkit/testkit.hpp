// Fixtures shared by the test suites.
#pragma once

#include <filesystem>
#include <string>

namespace brelvo::testkit {

// A private temporary folder (mode 0700) removed with everything in it when
// the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& content);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Sets an environment variable for the life of the object and restores the
// previous state afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);  // null unsets
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace brelvo::testkit
