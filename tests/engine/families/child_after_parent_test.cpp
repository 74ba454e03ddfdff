// A recogniser runs in a forked child after one ran in its parent: the
// child's compute threads start afresh instead of waiting for the parent's,
// which the child does not have.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "orvikasr.h"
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

// 0: a result, 1: no result, 2: not opened.
int transcribe(const Recogniser& r, const std::filesystem::path& model, int32_t threads) {
  const orvikasr_session_params p{threads, 1, 0, 0, 1, -1};
  orvikasr_session* s = orvikasr_session_open_with_params(model.c_str(), r.backend, &p);
  if (s == nullptr) return 2;
  std::vector<float> pcm(16000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  orvikasr_session_result* res = orvikasr_session_transcribe(s, pcm.data(), static_cast<int32_t>(pcm.size()));
  const int code = res == nullptr ? 1 : 0;
  orvikasr_session_result_free(res);
  orvikasr_session_close(s);
  return code;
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
