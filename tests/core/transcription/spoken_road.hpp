// The product road of a spoken text through brelvo-invoke: the synthetic
// recogniser writes the text, espeak-ng speech is the clip, a loopback
// service answers remote transcription with the words a test gives, and the
// stored transcripts are read back after each local or remote run. Speaker
// recognition is on only with its model, as in the application.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "core/text/bpe.h"
#include "qwen3_asr_model.hpp"
#include "road_fixture.hpp"
#include "servers/test_http_server.hpp"

namespace spoken_road {

namespace fs = std::filesystem;
namespace json = brelvo::json;

// The text as pieces of the synthetic recogniser's byte-level vocabulary
// that its decoder writes one after another, each cut after the first byte
// of a character of two or more bytes where the text has such characters, so
// that the decoder must put characters back together across its tokens. The
// pieces are pieces of their own and all differ (the decoder's chain of
// successors has no repeated step); the text is one piece when they would
// not.
inline std::vector<std::string> recogniser_pieces(std::string_view spoken) {
  const auto& bytes = orvikasr::core_bpe::byte_encoder();
  const auto piece_of = [&](std::string_view raw) {
    std::string piece;
    for (char ch : raw)
      orvikasr::core_bpe::append_utf8(piece, static_cast<uint32_t>(bytes[static_cast<unsigned char>(ch)]));
    return piece;
  };
  constexpr std::size_t kMinBytes = 6, kMostPieces = 4;
  // Where the pieces end: after the first byte of a character of two or
  // more bytes; a short rest stays with the piece before it (a piece of one
  // byte would be the vocabulary's byte token).
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0, from = 0; i + 1 < spoken.size() && cuts.size() + 1 < kMostPieces; ++i)
    if (static_cast<unsigned char>(spoken[i]) >= 0xC0 && i + 1 - from >= kMinBytes) cuts.push_back(from = i + 1);
  if (!cuts.empty() && spoken.size() - cuts.back() < kMinBytes) cuts.pop_back();
  std::vector<std::string> pieces;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    pieces.push_back(piece_of(spoken.substr(from, cut - from)));
    from = cut;
  }
  pieces.push_back(piece_of(spoken.substr(from)));
  for (std::size_t i = 0; i < pieces.size(); ++i)
    for (std::size_t j = i + 1; j < pieces.size(); ++j)
      if (pieces[i] == pieces[j]) return {piece_of(spoken)};
  return pieces;
}

// A table's row: one spoken text, with speaker recognition on or off.
template <class Spoken>
struct Row {
  const Spoken* spoken;
  bool speakers;
};

// Every text of a table with speakers off and on.
template <class Spoken, std::size_t N>
std::vector<Row<Spoken>> rows_with_and_without_speakers(const Spoken (&texts)[N]) {
  std::vector<Row<Spoken>> out;
  for (const Spoken& s : texts)
    for (bool speakers : {false, true}) out.push_back({&s, speakers});
  return out;
}

// The text's name and whether speakers are on, as the row's test name.
struct RowName {
  template <class Param>
  std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
    return std::string(info.param.spoken->name) + (info.param.speakers ? "_speakers_on" : "_speakers_off");
  }
};

class SpokenRoad : public road_test::ProductRoad {
 protected:
  // The recogniser writes `said` for every block; speaker recognition runs
  // when `speakers` (its model is removed otherwise).
  void set_up_speech(const std::string& said, bool speakers) {
    if (!speakers)
      for (const std::string& name : road_test::entries(models))
        if (name.rfind("wespeaker", 0) == 0) fs::remove(models / name);
    qwen3_asr_test::TinyOptions options;
    options.transcript = recogniser_pieces(said);
    ASSERT_TRUE(qwen3_asr_test::tiny_model(options).gguf.write(models / "qwen3-asr-0.6b-q8_0.gguf"));
    // One stretch of speech: every block the recogniser hears gives the text.
    auto speech = worker_test::speech_parts({"hello world"}, 1.0, base);
    ASSERT_FALSE(speech.samples.empty()) << "espeak-ng failed";
    ASSERT_TRUE(worker_test::write_wav(root / "talk.wav", speech.samples));
    clip_seconds = static_cast<double>(speech.samples.size()) / 16000.0;
    extra_env = {{"PUBLIC_API_BASE_URL", service.base()}};
  }

  std::string clip() const { return (root / "talk.wav").string(); }

  // The service's replies to one remote run ending in `answer`.
  std::vector<brelvo::testkit::ScriptedReply> service_steps(const std::string& answer) const {
    using brelvo::testkit::json_reply;
    return {json_reply(200, R"({"success":true,"result":{"id":"task-1"}})"),
            json_reply(200, R"({"success":true,"result":{"key":"k","token":"storage-token","url":")" + service.base() +
                                "/storage\"}}"),
            json_reply(200, R"({"key":"uploaded-k"})"), json_reply(200, answer)};
  }

  // The clip indexed (task 1).
  std::string index_request() const {
    return road_test::request("enqueue_workspace_index_task",
                              {{"workspaceId", 1}, {"relativePath", "talk.wav"}, {"lightweight", true}}) +
           road_test::wait_done("1");
  }
  std::string read_request() const {
    return road_test::request("get_media_transcript", {{"workspaceId", 1}, {"mediaFilePath", clip()}});
  }
  // A local run with the speech language of the settings page, then the
  // stored transcript read; `task` is the last task's number.
  std::string local_run(const std::string& language, int& task) const {
    return road_test::request("set_config_value",
                              {{"key", "settings.local_transcription"}, {"value", {{"language", language}}}}) +
           road_test::request("enqueue_local_transcription_task", {{"workspaceId", 1},
                                                                   {"mediaFilePath", clip()},
                                                                   {"replaceExisting", true},
                                                                   {"runPostTranscriptionAudioAnalysis", false}}) +
           road_test::wait_done(std::to_string(++task)) + read_request();
  }
  // A remote run with the form's language, then the stored transcript read.
  std::string remote_run(const std::string& language, bool speakers, int max_line_length, int& task) const {
    return road_test::request("enqueue_remote_transcription_task", {{"workspaceId", 1},
                                                                    {"mediaFilePath", clip()},
                                                                    {"options",
                                                                     {{"language", language},
                                                                      {"maxLineLength", max_line_length},
                                                                      {"hotwordsEnabled", false},
                                                                      {"recognizeSpeakers", speakers},
                                                                      {"startTime", nullptr},
                                                                      {"endTime", nullptr}}},
                                                                    {"authToken", "secret-token"}}) +
           road_test::wait_done(std::to_string(++task)) + read_request();
  }

  // The requests run with the product's own settings only (a private TMPDIR
  // and the service's address as the application reads it); every task must
  // complete. The stored transcripts read, in order.
  std::vector<json::Value> stored_transcripts(const std::string& requests) {
    const std::vector<json::Value> lines = run(requests);
    std::vector<json::Value> transcripts;
    for (const json::Value& v : lines) {
      if (v.contains("event") && v["event"] == "task-execution-failed") ADD_FAILURE() << json::to_string(v);
      if (v.contains("waited")) {
        EXPECT_EQ(v["status"], "completed") << json::to_string(v) << "\n" << last_stderr;
      }
      if (v.contains("ok") && v["ok"].is_object() && v["ok"].contains("segments")) transcripts.push_back(v["ok"]);
    }
    return transcripts;
  }

  brelvo::testkit::TestHttpServer service;
  double clip_seconds = 0;
};

}  // namespace spoken_road
