#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/task_queue/params.hpp"
#include "locales/locales.hpp"

namespace brelvo::task_queue {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(TaskParameters, WorkspaceIndexIsWrittenCompactlyInTableOrder) {
  EXPECT_EQ(json::write_record(WorkspaceIndexTaskParameters{3, std::string("clips/a.mp4"), false}),
            R"({"workspaceId":3,"relativePath":"clips/a.mp4","lightweight":false})");
  EXPECT_EQ(json::write_record(WorkspaceIndexTaskParameters{3, std::nullopt, true}),
            R"({"workspaceId":3,"relativePath":null,"lightweight":true})");
}

TEST(TaskParameters, AbsentMembersTakeTheirDefaults) {
  auto index = json::read_record<WorkspaceIndexTaskParameters>(R"({"workspaceId":3})");
  ASSERT_TRUE(index) << index.error();
  EXPECT_EQ(index->workspace_id, 3);
  EXPECT_FALSE(index->relative_path);
  EXPECT_FALSE(index->lightweight);

  auto local = json::read_record<LocalTranscriptionTaskParameters>(R"({"workspaceId":1,"mediaFilePath":"/a.wav"})");
  ASSERT_TRUE(local) << local.error();
  EXPECT_TRUE(local->run_post_transcription_audio_analysis);

  auto emotion = json::read_record<SpeakerEmotionRecognitionTaskParameters>(
      R"({"relativePath":"a.wav","workspaceId":1,"mediaFilePath":"/w/a.wav"})");
  ASSERT_TRUE(emotion) << emotion.error();
  EXPECT_TRUE(emotion->recognize_emotions);
  EXPECT_TRUE(emotion->recognize_audio_events);

  auto shot = json::read_record<ShotVisualUnderstandingTaskParameters>(R"({"workspaceId":1,"relativePath":"v.mp4"})");
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->analysis_mode, ShotVisualAnalysisMode::Deep);

  auto duplicate = json::read_record<AiDuplicateDetectionTaskParameters>(R"({"workspaceId":1,"mediaFilePath":"/a"})");
  ASSERT_TRUE(duplicate) << duplicate.error();
  EXPECT_EQ(duplicate->manuscript, "");
  EXPECT_EQ(duplicate->auth_token, "");
}

TEST(TaskParameters, AnalysisModeIsCaseSensitive) {
  auto light = json::read_record<ShotVisualUnderstandingTaskParameters>(
      R"({"workspaceId":1,"relativePath":"v.mp4","analysisMode":"light"})");
  ASSERT_TRUE(light) << light.error();
  EXPECT_EQ(light->analysis_mode, ShotVisualAnalysisMode::Light);
  auto capital = json::read_record<ShotVisualUnderstandingTaskParameters>(
      R"({"workspaceId":1,"relativePath":"v.mp4","analysisMode":"Light"})");
  ASSERT_FALSE(capital);
  EXPECT_THAT(capital.error(), StartsWith("unknown variant `Light`, expected `deep` or `light` at line 1 column "));
}

TEST(TaskParameters, TokenIsReadButNeverWritten) {
  AiHighlightDetectionTaskParameters h{4, "/m.mp4", "secret", "funny bits"};
  EXPECT_EQ(json::write_record(h), R"({"workspaceId":4,"mediaFilePath":"/m.mp4","customHighlightRules":"funny bits"})");
  AiDuplicateDetectionTaskParameters d{"rules", 4, "/m.mp4", "secret"};
  EXPECT_EQ(json::write_record(d), R"({"manuscript":"rules","workspaceId":4,"mediaFilePath":"/m.mp4"})");
  RemoteTranscriptionTaskParameters r;
  r.workspace_id = 4;
  r.media_file_path = "/m.mp4";
  r.options = nlohmann::json::object({{"language", "en"}});
  r.auth_token = "secret";
  EXPECT_EQ(json::write_record(r), R"({"workspaceId":4,"mediaFilePath":"/m.mp4","options":{"language":"en"}})");

  auto without =
      json::read_record<RemoteTranscriptionTaskParameters>(R"({"workspaceId":4,"mediaFilePath":"/m","options":{}})");
  ASSERT_TRUE(without) << without.error();
  EXPECT_EQ(without->auth_token, "");
  auto with = json::read_record<AiHighlightDetectionTaskParameters>(
      R"({"workspaceId":4,"mediaFilePath":"/m","customHighlightRules":"","authToken":"t"})");
  ASSERT_TRUE(with) << with.error();
  EXPECT_EQ(with->auth_token, "t");
}

TEST(TaskParameters, ReaderFaultsNameTheMemberAndThePlace) {
  struct Case {
    const char* text;
    const char* starts;
  };
  for (auto [text, starts] : {
           Case{R"({"workspaceId":3,"workspaceId":4})", "duplicate field `workspaceId` at line 1 column "},
           Case{R"({"relativePath":"a"})", "missing field `workspaceId` at line 1 column "},
           Case{R"({"workspaceId":"3"})", "invalid type: string \"3\", expected i32 at line 1 column "},
           Case{R"({"workspaceId":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column "},
           Case{R"("x")", "invalid type: string \"x\", expected struct WorkspaceIndexTaskParameters at line 1 column "},
           Case{R"([3])",
                "invalid length 1, expected struct WorkspaceIndexTaskParameters with 3 elements at line 1 column "},
       }) {
    auto r = json::read_record<WorkspaceIndexTaskParameters>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_THAT(r.error(), StartsWith(starts)) << text;
  }
}

TEST(TaskParameters, ArrayFormAndStrayMembersRead) {
  auto array = json::read_record<WorkspaceIndexTaskParameters>(R"([3,"a/b.mp4",true])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->relative_path, "a/b.mp4");
  EXPECT_TRUE(array->lightweight);
  auto stray =
      json::read_record<FaceRecognitionTaskParameters>(R"({"taskId":"9","workspaceId":2,"relativePath":"v.mp4"})");
  ASSERT_TRUE(stray) << stray.error();
  EXPECT_EQ(stray->relative_path, "v.mp4");
}

TEST(TaskParameters, ExportRecordsKeepTheRequest) {
  auto r = json::read_record<TranscriptSelectionExportTaskParameters>(
      R"({"workspaceId":1,"request":{"mediaFilePath":"/a.mp4","segments":[]}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->request["mediaFilePath"], "/a.mp4");
  auto missing = json::read_record<MultipleClipExportTaskParameters>(R"({"workspaceId":1})");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), StartsWith("missing field `request`"));
}

TEST(TaskParameters, HandlerReadingUsesTheCatalogueTexts) {
  locales::set_current_locale("en");
  TaskExecutionRecord row;
  row.parameters_json = std::nullopt;
  auto missing = parse_task_parameters<FaceRecognitionTaskParameters>(row);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Task parameters are missing.");
  auto plain_missing = parse_task_parameters_plain<FaceRecognitionTaskParameters>(row);
  ASSERT_FALSE(plain_missing);
  EXPECT_EQ(plain_missing.error(), "Task parameters are missing");

  row.parameters_json = R"({"workspaceId":2})";
  auto invalid = parse_task_parameters<FaceRecognitionTaskParameters>(row);
  ASSERT_FALSE(invalid);
  EXPECT_THAT(invalid.error(), StartsWith("Task parameters are invalid: missing field `relativePath` at line 1"));
  auto plain = parse_task_parameters_plain<FaceRecognitionTaskParameters>(row);
  ASSERT_FALSE(plain);
  EXPECT_THAT(plain.error(), StartsWith("Failed to parse task parameters: missing field `relativePath`"));

  row.parameters_json = R"({"workspaceId":2,"relativePath":"v.mp4"})";
  auto ok = parse_task_parameters<FaceRecognitionTaskParameters>(row);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->workspace_id, 2);
}

TEST(TaskParameters, HandlerReadingFollowsTheCurrentLocale) {
  locales::set_current_locale("zh");
  TaskExecutionRecord row;
  auto missing = parse_task_parameters<FaceRecognitionTaskParameters>(row);
  locales::set_current_locale("en");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), locales::translate("brelvo.task.error.parameters_missing", "zh"));
  EXPECT_NE(missing.error(), "Task parameters are missing.");
}

TEST(StoredSettings, OneBadSupplierMakesTheWholeListUnreadable) {
  auto good = json::read_record<std::vector<StoredModelSupplierConfig>>(
      R"([{"supplier_id":"quornit","enabled":true,"api_url":"https://q","api_key":"k","models":["a","b"]}])");
  ASSERT_TRUE(good) << good.error();
  ASSERT_EQ(good->size(), 1u);
  EXPECT_FALSE((*good)[0].model);
  EXPECT_EQ((*good)[0].models, (std::vector<std::string>{"a", "b"}));
  auto bad = json::read_record<std::vector<StoredModelSupplierConfig>>(
      R"([{"supplier_id":"quornit","enabled":true,"api_url":"https://q","api_key":"k"},
          {"supplier_id":"x","enabled":true,"api_url":"https://x"}])");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), HasSubstr("missing field `api_key`"));
}

TEST(StoredSettings, ActionSettingsIgnoreOtherActions) {
  auto s = json::read_record<StoredActionModelSettings>(
      R"({"remote_transcription":{"supplier_id":"q"},"ai_detect_duplicate":{"supplier_id":"q","model":"m"}})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->ai_highlight_detection);
  ASSERT_TRUE(s->ai_detect_duplicate);
  EXPECT_EQ(s->ai_detect_duplicate->model, "m");
}

TEST(StoredSettings, LocalTranscriptionSwitchesAbsentOrNullAreNotSet) {
  auto s = json::read_record<LocalTranscriptionTaskSettings>(
      R"({"recognizeSpeakers":false,"recognizeEmotions":null,"x":1})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->recognize_speakers, false);
  EXPECT_FALSE(s->recognize_emotions);
  EXPECT_FALSE(s->recognize_audio_events);
}

}  // namespace
}  // namespace brelvo::task_queue
