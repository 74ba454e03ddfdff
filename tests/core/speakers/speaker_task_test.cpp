/*
 * Runs the speaker recognition task handler on hand-built contexts and compares the error text it
 * returns. The flags belong to the fixture and go into each context, so a test raises them before
 * calling the handler.
 */
#include "core/speakers/speaker_task.hpp"

#include <gtest/gtest.h>

#include "common/app_context.hpp"
#include "models/db/pool.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::speakers {
namespace {

namespace tq = task_queue;

class SpeakerTask : public ::testing::Test {
 protected:
  tq::TaskExecutionContext context(std::optional<std::string> params) {
    tq::TaskExecutionRecord record;
    record.id = 7;
    record.parameters_json = std::move(params);
    return {record, tq::TaskExecutionStore(*db::Pool::open(dir.path() / "tasks.sqlite")), flags, nullptr};
  }
  std::string run(std::optional<std::string> params) {
    auto r = speaker_recognition_task_handler(&app)(context(std::move(params)));
    return r ? std::string("ok") : r.error();
  }

  testkit::TempDir dir;
  AppContext app;
  tq::RunningTaskFlags flags;
};

TEST_F(SpeakerTask, ParametersAndFlagsAreCheckedBeforeAnyWork) {
  EXPECT_EQ(run(std::nullopt), "Task parameters are missing");
  // Only the prefix is pinned; the parser's own wording after it may change.
  EXPECT_EQ(run(R"({"workspaceId": "one"})").rfind("Failed to parse task parameters: ", 0), 0u);
  // Getting the abort marker, not a file error, shows the flags are read before the media path
  // matters.
  const std::string params = R"({"workspaceId": 1, "mediaFilePath": "/nowhere/a.wav"})";
  flags.abort->store(true);
  EXPECT_EQ(run(params), "__task_execution_aborted__");
  // Abort is still set here, so pause must win when both are raised.
  flags.pause->store(true);
  EXPECT_EQ(run(params), "__task_execution_paused__");
}

}  // namespace
}  // namespace brelvo::speakers
