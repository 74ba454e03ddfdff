// Model paths that name something other than a regular file (a FIFO, a
// device, a folder) are refused at once under every backend name, by the
// session's open, the backend detection and the loader, and never block:
// a FIFO with no writer would hang a plain open for ever.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "core/files/gguf_loader.h"
#include "ggml-cpu.h"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace {

using brelvo::testkit::TempDir;

// Splits the engine's comma-separated list and skips empty items, so "a,,b" gives a and b. The
// buffer starts zero-filled, so if the call writes nothing the result is an empty vector, which
// the caller's ASSERT_FALSE stops on.
std::vector<std::string> backend_names() {
  std::vector<char> buf(1 << 16);
  EXPECT_GE(orvikasr_session_available_backends(buf.data(), static_cast<int32_t>(buf.size())), 0);
  std::vector<std::string> out;
  std::stringstream ss(buf.data());
  for (std::string name; std::getline(ss, name, ',');) {
    if (!name.empty()) out.push_back(name);
  }
  return out;
}

// `make` returns the path to test. It may build something inside the given directory, which must
// then outlive the path's use, or ignore the directory, as the device kind does.
struct Irregular {
  const char* kind;
  std::function<std::string(const TempDir&)> make;
};

std::string make_fifo(const TempDir& dir) {
  const std::string p = (dir / "model.gguf").string();
  // Mode 0600 gives the owner both read and write, which the engine's open and the rescuing
  // writer's open need.
  EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
  return p;
}

std::string make_folder(const TempDir& dir) {
  const auto p = dir / "model.gguf";
  std::filesystem::create_directory(p);
  return p.string();
}

// Runs `fn`; should it block (on a FIFO's open), a writer opens and closes
// the FIFO after a generous deadline so the test ends and reports the hang.
bool runs_without_blocking(const std::string& path, const std::function<void()>& fn) {
  // The async policy forces a real thread. A deferred task would never report ready, and the
  // deadline could not be measured.
  auto done = std::async(std::launch::async, fn);
  if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return true;
  struct stat st {};
  // Only a FIFO can be released from outside. For the other kinds control goes straight to the
  // final wait.
  if (stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
    while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      // With O_NONBLOCK a write-only open fails at once while no reader is waiting, so the rescuer
      // cannot hang itself. The loop repeats because `fn` may open the path more than once, as the
      // loader test does.
      const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
    }
  }
  // `fn` writes to the caller's locals by reference, so it must have finished before this returns.
  done.wait();
  return false;
}

class IrregularPath : public ::testing::TestWithParam<Irregular> {};

TEST_P(IrregularPath, EverySessionOpenRefusesItAtOnce) {
  TempDir dir;
  const std::string path = GetParam().make(dir);
  const std::vector<std::string> names = backend_names();
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    orvikasr_session* s = nullptr;
    // Captured afresh for each name, so one backend's message cannot satisfy the check for
    // another.
    testing::internal::CaptureStderr();
    const bool free_run =
        runs_without_blocking(path, [&] { s = orvikasr_session_open_explicit(path.c_str(), name.c_str(), 1); });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(free_run) << name << " blocked on a " << GetParam().kind;
    EXPECT_EQ(s, nullptr) << name;
    orvikasr_session_close(s);
    EXPECT_NE(err.find("is not a regular file"), std::string::npos) << name << ": " << err;
  }
}

TEST_P(IrregularPath, DetectionAndTheAutomaticOpenRefuseIt) {
  TempDir dir;
  const std::string path = GetParam().make(dir);
  // Starts as neither empty nor a name, so the later check for "" proves that detection cleared
  // it.
  char arch[64] = "unset";
  int32_t rc = 0;
  orvikasr_session* s = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(runs_without_blocking(path, [&] { rc = orvikasr_detect_backend_from_gguf(path.c_str(), arch, 64); }));
  EXPECT_TRUE(runs_without_blocking(path, [&] { s = orvikasr_session_open_with_params(path.c_str(), nullptr, nullptr); }));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_LT(rc, 0);
  EXPECT_STREQ(arch, "");
  EXPECT_EQ(s, nullptr);
  orvikasr_session_close(s);
  EXPECT_NE(err.find("is not a regular file"), std::string::npos) << err;
}

TEST_P(IrregularPath, TheLoaderRefusesIt) {
  TempDir dir;
  const std::string path = GetParam().make(dir);
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ASSERT_NE(cpu, nullptr);
  orvikasr::core_gguf::WeightLoad wl;
  // Starts true, so a false afterwards can only come from load_weights.
  bool loaded = true;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(runs_without_blocking(path, [&] {
    EXPECT_EQ(orvikasr::core_gguf::open_metadata(path.c_str()), nullptr);
    loaded = orvikasr::core_gguf::load_weights(path.c_str(), cpu, "t", wl);
  }));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(loaded);
  EXPECT_NE(err.find("is not a regular file"), std::string::npos) << err;
  orvikasr::core_gguf::free_weights(wl);
  ggml_backend_free(cpu);
}

// Each kind runs through the three tests above, nine in all. The kind ends the test's name, as in
// Kinds/IrregularPath.TheLoaderRefusesIt/fifo, so it must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, IrregularPath,
                         ::testing::Values(Irregular{"fifo", make_fifo}, Irregular{"folder", make_folder},
                                           Irregular{"device", [](const TempDir&) { return std::string("/dev/zero"); }}),
                         [](const auto& info) { return std::string(info.param.kind); });

}  // namespace
