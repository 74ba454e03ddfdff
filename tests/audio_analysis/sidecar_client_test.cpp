// The helper client against a scripted helper that misbehaves on purpose
// (scripted_helper.py): replies out of order, wrong and non-text ids, lines
// that are not replies, partial lines, exits, silence, helper errors, and a
// model change while a request waits. Each case checks the caller's text and
// how many helper children it took.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "core/audio_analysis/emotion_to_vec.hpp"
#include "core/audio_analysis/soundevents_to_vec.hpp"
#include "engine/kit/capped_child.hpp"
#include "testkit/testkit.hpp"

namespace {
namespace fs = std::filesystem;
using namespace brelvo;
using namespace std::chrono_literals;

audio_analysis::SidecarSettings scripted(std::chrono::milliseconds timeout = 20s) {
  audio_analysis::SidecarSettings s;
  s.locate_program = []() -> Result<fs::path> { return fs::path(AUDIO_ANALYSIS_TEST_DIR "/scripted_helper.py"); };
  s.timeout = timeout;
  return s;
}

class SidecarClient : public ::testing::Test {
 protected:
  // The model path whose name picks the helper's behaviour.
  fs::path model(const std::string& mode) const { return dir.path() / mode; }
  std::size_t starts(const std::string& mode) const {
    std::ifstream in(model(mode).string() + ".starts");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  std::vector<emotion_to_vec::VadWire> vads(std::initializer_list<std::int64_t> ids) const {
    std::vector<emotion_to_vec::VadWire> out;
    for (auto id : ids) out.push_back({id, 3, static_cast<std::int32_t>(id), 1.0, 2.0, {}, 0.9, {}, {}, {}, {}, {}, {}});
    return out;
  }
  testkit::TempDir dir;
  fs::path audio = "/workspace/clip.wav";
  soundevents_to_vec::RecognitionOptions options;
};

TEST_F(SidecarClient, AReplyIsTheCallersEventsAndTheChildServesTheNextRequestToo) {
  soundevents_to_vec::Sidecar sidecar(scripted());
  auto events = sidecar.recognize(audio, options, model("echo"));
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].event_id, "/m/04rlf");
  EXPECT_EQ((*events)[0].event_index, 137);
  EXPECT_DOUBLE_EQ((*events)[0].confidence, 0.9);
  const auto pid = sidecar.client().running_pid();
  ASSERT_TRUE(sidecar.recognize(audio, options, model("echo")));
  EXPECT_EQ(sidecar.client().running_pid(), pid);
  EXPECT_EQ(starts("echo"), 1u);
  std::ifstream in(model("echo").string() + ".starts");
  std::string line;
  std::getline(in, line);
  EXPECT_NE(line.find("--model " + model("echo").string() + " --concurrency 2 serve"), std::string::npos) << line;
}

struct Case {
  const char* mode;
  std::chrono::milliseconds timeout;
  const char* text;  // the caller's error, or "" for success
  std::size_t children;
};

TEST_F(SidecarClient, EveryMisbehaviourEndsWithItsTextAndAtMostOneNewChild) {
  const Case cases[] = {
      {"garbage-once", 20s, "", 2},
      {"crash-once", 20s, "", 2},
      {"partial-once", 20s, "", 2},
      {"silent-once", 2s, "The sound-event recognition process timed out.", 1},
      {"empty", 20s, "", 1},
      {"garbage", 20s,
       "The sound-event recognition process stopped unexpectedly: invalid response: expected ident at line 1 column 2",
       2},
      {"crash", 20s, "The sound-event recognition process stopped unexpectedly: exit code Some(1), signal None", 2},
      {"wrong-id", 2s, "The sound-event recognition process timed out.", 1},
      {"number-id", 2s, "The sound-event recognition process timed out.", 1},
      {"error", 20s, "Sound-event recognition failed for window 1 / 1: model exploded", 1},
      {"both", 20s, "Sound-event recognition failed for window 1 / 1: model exploded", 1},
      {"neither", 20s,
       "The sound-event recognition process returned an invalid response: response has neither result nor error", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    soundevents_to_vec::Sidecar sidecar(scripted(c.timeout));
    auto events = sidecar.recognize(audio, options, model(c.mode));
    if (std::string(c.text).empty()) {
      EXPECT_TRUE(events) << events.error();
    } else {
      ASSERT_FALSE(events);
      EXPECT_EQ(events.error(), c.text);
    }
    // A helper killed on a short timeout may not have lived long enough on
    // a loaded machine to note its start: at most the one child then.
    if (c.timeout < 20s) {
      EXPECT_LE(starts(c.mode), c.children);
    } else {
      EXPECT_EQ(starts(c.mode), c.children);
    }
  }
}

// A helper whose reply never ends fails the request in words once the line
// is longer than any reply, both attempts, without holding the line: in a
// child process whose address space is capped far below what reading it
// whole would take.
TEST_F(SidecarClient, AReplyWithoutEndFailsTheRequestWithoutFillingTheMemory) {
  if (orvikasr_testkit::kAddressCapUnavailable) GTEST_SKIP() << "no address cap under AddressSanitizer";
  const orvikasr_testkit::ChildEnd end = orvikasr_testkit::run_in_child(dir.path() / "stderr", [&] {
    if (!orvikasr_testkit::cap_address_space(std::uint64_t{384} << 20)) return 14;
    soundevents_to_vec::Sidecar sidecar(scripted());
    auto events = sidecar.recognize(audio, options, model("endless"));
    if (events) return 1;
    std::fprintf(stderr, "%s\n", events.error().c_str());
    const std::string& e = events.error();
    return e.starts_with("The sound-event recognition process stopped unexpectedly: invalid response: ") &&
                   e.find("longer than 67108864 bytes") != std::string::npos
               ? 0
               : 2;
  });
  ASSERT_TRUE(end.exited) << "signal " << end.signal << ": " << end.err;
  EXPECT_EQ(end.code, 0) << end.err;
  EXPECT_EQ(starts("endless"), 2u);
}

TEST_F(SidecarClient, APartialLineAndABadEventIndexAreNotReplies) {
  for (const char* mode : {"partial", "bad-index"}) {
    SCOPED_TRACE(mode);
    soundevents_to_vec::Sidecar sidecar(scripted());
    auto events = sidecar.recognize(audio, options, model(mode));
    ASSERT_FALSE(events);
    EXPECT_EQ(events.error().rfind("The sound-event recognition process stopped unexpectedly: invalid response: ", 0),
              0u)
        << events.error();
    EXPECT_EQ(starts(mode), 2u);
  }
}

// The suite's generous timeout, although the first request waits it out: the
// first child must live long enough to note its start (else the second
// takes itself for the first and stays silent too), and the second must
// start and answer within it, which a loaded machine can take seconds for.
TEST_F(SidecarClient, ASilentHelperIsKilledAndTheNextRequestStartsANewOne) {
  soundevents_to_vec::Sidecar sidecar(scripted());
  auto first = sidecar.recognize(audio, options, model("silent-once"));
  ASSERT_FALSE(first);
  EXPECT_FALSE(sidecar.client().running_pid());
  auto second = sidecar.recognize(audio, options, model("silent-once"));
  EXPECT_TRUE(second) << second.error();
  EXPECT_EQ(starts("silent-once"), 2u);
}

TEST_F(SidecarClient, AMissingProgramFailsBothAttemptsWithTheStartText) {
  audio_analysis::SidecarSettings s;
  s.locate_program = [this]() -> Result<fs::path> { return dir.path() / "no-such-helper"; };
  soundevents_to_vec::Sidecar sidecar(s);
  auto events = sidecar.recognize(audio, options, model("echo"));
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().rfind("Failed to start the sound-event recognition process: ", 0), 0u) << events.error();
}

TEST_F(SidecarClient, RepliesInTheOtherOrderReachTheirOwnCallers) {
  emotion_to_vec::EmotionSidecar sidecar(scripted());
  auto a = std::async(std::launch::async, [&] { return sidecar.recognize(vads({1}), audio, model("swap")); });
  auto b = std::async(std::launch::async, [&] { return sidecar.recognize(vads({2, 3}), audio, model("swap")); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error();
  ASSERT_TRUE(rb) << rb.error();
  ASSERT_EQ(ra->size(), 1u);
  EXPECT_EQ((*ra)[0].id, 1);
  ASSERT_EQ(rb->size(), 2u);
  EXPECT_EQ((*rb)[1].id, 3);
  EXPECT_EQ((*rb)[1].emotion, "eu");
  EXPECT_EQ((*rb)[1].emotion_confidence, 0.8);
  EXPECT_EQ(starts("swap"), 1u);
}

TEST_F(SidecarClient, AnExitWhileTwoRequestsWaitRetriesBothOnOneNewChild) {
  emotion_to_vec::EmotionSidecar sidecar(scripted());
  auto a = std::async(std::launch::async, [&] { return sidecar.recognize(vads({1}), audio, model("crash-after-two-once")); });
  auto b = std::async(std::launch::async, [&] { return sidecar.recognize(vads({2}), audio, model("crash-after-two-once")); });
  auto ra = a.get();
  auto rb = b.get();
  EXPECT_TRUE(ra) << ra.error();
  EXPECT_TRUE(rb) << rb.error();
  EXPECT_EQ(starts("crash-after-two-once"), 2u);
}

TEST_F(SidecarClient, AnotherModelReplacesTheChildAndTheWaitingRequestRetries) {
  soundevents_to_vec::Sidecar sidecar(scripted());
  auto held = std::async(std::launch::async, [&] { return sidecar.recognize(audio, options, model("hold-once")); });
  ASSERT_TRUE(brelvo::testkit::wait_until([&] { return starts("hold-once") != 0; }));
  std::this_thread::sleep_for(100ms);  // its request line is written
  // Each side retries once, so the two may replace each other's child in
  // turn; a failure then names the model change.
  const std::string changed = "The sound-event recognition process stopped unexpectedly: model path changed";
  auto other = sidecar.recognize(audio, options, model("echo"));
  if (!other) {
    EXPECT_EQ(other.error(), changed);
  }
  auto retried = held.get();
  if (!retried) {
    EXPECT_EQ(retried.error(), changed);
  }
  EXPECT_TRUE(other || retried);
  if (retried) {
    EXPECT_EQ(starts("hold-once"), 2u);  // its retry started the model's second child
  }
}

TEST_F(SidecarClient, TheEmotionReplyIsNormalisedAndItsErrorNamesTheSegment) {
  emotion_to_vec::EmotionSidecar sidecar(scripted());
  auto r = sidecar.recognize(vads({1, 2, 3, 4}), audio, model("emotions"));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].emotion, "eu");
  EXPECT_EQ((*r)[0].emotion_confidence, 0.8);
  for (int i = 1; i < 4; ++i) {
    EXPECT_FALSE((*r)[i].emotion) << i;
    EXPECT_FALSE((*r)[i].emotion_confidence) << i;
  }
  EXPECT_EQ((*r)[3].valence, 0.25);
  EXPECT_EQ((*r)[3].dominance, 0.75);

  auto one = sidecar.recognize(vads({42}), audio, model("error"));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error(), "Emotion recognition failed for voice segment 42: model exploded");
  auto several = sidecar.recognize(vads({42, 43}), audio, model("error"));
  ASSERT_FALSE(several);
  EXPECT_EQ(several.error(), "Emotion recognition failed for voice segment *: model exploded");
}

}  // namespace
