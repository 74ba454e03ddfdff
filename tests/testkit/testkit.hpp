// Fixtures shared by the test suites.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brelvo::testkit {

// A private temporary folder (mode 0700) removed with everything in it when
// the object goes out of scope; whatever is left at exit (a folder kept for
// the whole process, a child's that never unwound) goes with the process's
// root of them. Its name begins with kTempDirPrefix.
inline constexpr std::string_view kTempDirPrefix = "kit-";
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

// The root of the test folders of this process and its children, which is
// also their TMPDIR; the first test process makes it and removes it with
// everything in it when it exits.
const std::filesystem::path& test_root();
// True in the process that made the root.
bool owns_test_root();
// What lies in the root besides the kit's folders: what a test, a program it
// started or a child of theirs put in the temporary folder and left there.
std::vector<std::filesystem::path> strays_in_test_root();

// Writes `content` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& content);

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Checks `done` every few milliseconds until it holds or `deadline` passes;
// true when it held. The deadline is generous: a loaded machine can take
// many seconds to start a process or load a model.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds deadline = std::chrono::seconds(60));

// This test binary started again, with `env` before it (words for env(1):
// "-u NAME", "NAME=value") and `args` after it: what the run printed on its
// standard output. `status`, when given, takes the shell's exit status.
std::string run_this_binary_again(const std::string& env, const std::string& args, int* status = nullptr);

// A loopback TCP port nothing listens on now, for a server that another
// process of the test binds. It lies below the kernel's range of ephemeral
// ports (ip_local_port_range), from which outgoing connections and binds to
// port 0 take theirs, so that the connections of tests running beside it
// cannot take it before the server binds it; it is drawn at random, so
// that two tests picking at once rarely meet.
std::uint16_t unused_loopback_port();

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

// A lock every test process on this machine shares by name, held for the
// life of the object. Tests that start processes the application ends
// machine-wide (the DaVinci plug-in's, say) and tests that end them take the
// same one, so that one test's close never ends another's processes. Within
// one process it is shared: a second holder does not wait for the first.
class MachineLock {
 public:
  explicit MachineLock(std::string_view name);
  ~MachineLock();
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  std::string name_;
};

// The lock of the tests that start processes looking like the DaVinci
// plug-in or close the plug-in's processes (every such process of the user).
inline constexpr std::string_view kPluginProcessesLock = "davinci-plugin-processes";

}  // namespace brelvo::testkit
