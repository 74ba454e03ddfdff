// The task handlers' reading of the parameters stored with their row, through
// the real queue: a row without parameters, or parameters that do not read,
// fails the task with the text that handler gives for it, before any work.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/ai_review/duplicate_task.hpp"
#include "core/ai_review/highlight_task.hpp"
#include "core/remote_transcribe/run.hpp"
#include "task_queue_fixture.hpp"

namespace brelvo::task_queue::test {
namespace {

using ::testing::StartsWith;

class StoredParameters : public TaskQueueTest {
 protected:
  void SetUp() override {
    TaskQueueTest::SetUp();
    manager = make_manager();
    ASSERT_TRUE(manager);
    remote_transcribe::register_remote_transcription_task(*manager, &app, db_path);
    ai_review::register_ai_duplicate_detection_task(*manager, &app, db_path);
    ai_review::register_ai_highlight_detection_task(*manager, &app, db_path);
  }
};

TEST_F(StoredParameters, ParametersThatDoNotReadFailWithTheHandlersOwnText) {
  struct Case {
    const char* type;
    std::optional<std::string> params;
    const char* failure;  // the stored error's beginning
    bool whole;           // the failure is the whole text
  };
  const std::string wrong_options = R"({"workspaceId": 1, "mediaFilePath": "/m.wav", "options": 5})";
  const Case cases[] = {
      // The remote task reads a row without parameters as the empty text.
      {"remote_transcription", std::nullopt, "Remote transcription failed: ", false},
      {"remote_transcription", "{", "Remote transcription failed: ", false},
      {"remote_transcription", R"({"workspaceId": "one"})", "Remote transcription failed: ", false},
      {"remote_transcription", wrong_options, "Remote transcription failed: ", false},
      {"ai_duplicate_detection", std::nullopt, "Task parameters are missing", true},
      {"ai_duplicate_detection", "{", "Failed to parse task parameters: ", false},
      {"ai_duplicate_detection", R"({"workspaceId": 1})", "Failed to parse task parameters: missing field", false},
      {"ai_highlight_detection", std::nullopt, "Task parameters are missing", true},
      {"ai_highlight_detection", "[]", "Failed to parse task parameters: ", false},
      {"ai_highlight_detection", R"({"mediaFilePath": 3})", "Failed to parse task parameters: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.params.value_or("(none)"));
    const int64_t id = enqueue(c.type, c.params);
    ASSERT_TRUE(wait_status(id, "failed"));
    const std::string error = row(id).error_message.value_or("");
    if (c.whole) {
      EXPECT_EQ(error, c.failure);
    } else {
      EXPECT_THAT(error, StartsWith(c.failure));
      EXPECT_GT(error.size(), std::string(c.failure).size());
    }
  }
}

}  // namespace
}  // namespace brelvo::task_queue::test
