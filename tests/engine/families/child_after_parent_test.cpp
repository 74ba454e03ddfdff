// A recogniser runs in a forked child after one ran in its parent: the
// child's compute threads start afresh instead of waiting for the parent's,
// which the child does not have.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/kit/session_run.hpp"
#include "recognisers.hpp"
#include "testkit/testkit.hpp"

namespace {

using brelvo::testkit::TempDir;
using recogniser_table::Recogniser;

const Recogniser& named(const std::string& name) {
  for (const Recogniser& r : recogniser_table::recognisers()) {
    if (name == r.name) return r;
  }
  ADD_FAILURE() << "no recogniser " << name;
  return recogniser_table::recognisers().front();
}

int transcribe(const Recogniser& r, const std::filesystem::path& model, int32_t threads) {
  return orvikasr_testkit::transcription_code(model, r.backend, threads, orvikasr_testkit::tone_pcm());
}

TEST(ChildAfterParent, ARecogniserRunsInAChildAfterOneRanInItsParent) {
  const struct {
    const char* parent;
    int32_t parent_threads;
    const char* child;
    int32_t child_threads;
  } cases[] = {
      {"wav2vec2", 2, "whisper", 2},
      {"whisper", 4, "whisper", 2},
      {"wav2vec2", 1, "wav2vec2", 4},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.parent) + " then " + k.child);
    TempDir dir;
    const Recogniser& parent = named(k.parent);
    const Recogniser& child = named(k.child);
    std::filesystem::create_directories(dir.path() / "p");
    std::filesystem::create_directories(dir.path() / "c");
    const auto parent_model = recogniser_table::write_model(parent, dir.path() / "p", nullptr, nullptr);
    const auto child_model = recogniser_table::write_model(child, dir.path() / "c", nullptr, nullptr);
    ASSERT_NE(transcribe(parent, parent_model, k.parent_threads), 2);
    const recogniser_table::Outcome o = recogniser_table::run_in_child(dir / "child.err", [&] {
      // A child that waits for threads it does not have ends here, and its
      // case fails, instead of waiting for ever.
      ::alarm(120);
      return transcribe(child, child_model, k.child_threads);
    });
    ASSERT_TRUE(o.exited) << "killed by signal " << o.code << "\n" << o.err;
    EXPECT_NE(o.code, 2) << o.err;
  }
}

}  // namespace
