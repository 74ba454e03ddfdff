// What a killed process leaves in the temporary folder, for every kind of
// folder a task makes there (the worker's run, the normalised and decoded
// audio, the remote transcription's upload, the index's face frames and
// CLIP inputs, the Resolve export's scripts): a process that made one of
// each is killed with SIGKILL, and the next start's sweep removes them all,
// while the folders of a process that still runs, and other names, stay.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/process.hpp"
#include "core/worker/run_folder.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::worker {
namespace {

namespace fs = std::filesystem;

TEST(StartSweep, TheFoldersOfAKilledProcessGoAtTheNextStart) {
  testkit::TempDir tmp;
  testkit::ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  const std::string_view prefixes[] = {kRunFolderPrefix,   kNormalizedAudioPrefix, kSpeakerAudioPrefix,
                                       kRemoteAudioPrefix, kFaceFramesPrefix,      kClipInputPrefix,
                                       kResolveExportPrefix};
  // A process that makes one folder of each kind, named as the application
  // names them after its own pid, then waits to be killed.
  std::string script = "cd \"$TMPDIR\" || exit 1";
  for (std::string_view p : prefixes) script += fmt::format(" && mkdir -m 700 {0}$$_k1 && echo x > {0}$$_k1/f", p);
  script += " && touch ready && exec sleep 60";
  process::Options options;
  options.stdout_mode = process::Stdio::Null;
  auto child = process::Child::spawn({"/bin/sh", "-c", script}, options);
  ASSERT_TRUE(child) << child.error();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(tmp.path() / "ready") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(tmp.path() / "ready")) << child->stderr_tail();
  const int pid = child->pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  (void)child->wait();
  // A process that still runs (this one's parent) keeps its folders.
  const fs::path alive = tmp.path() / fmt::format("{}{}_k2", kRemoteAudioPrefix, ::getppid());
  fs::create_directories(alive);
  const fs::path other = tmp.path() / "someone-elses";
  fs::create_directories(other);

  EXPECT_EQ(remove_stale_temporary_folders(), std::size(prefixes));
  for (std::string_view p : prefixes) EXPECT_FALSE(fs::exists(tmp.path() / fmt::format("{}{}_k1", p, pid))) << p;
  EXPECT_TRUE(fs::exists(alive));
  EXPECT_TRUE(fs::exists(other));
}

}  // namespace
}  // namespace brelvo::worker
