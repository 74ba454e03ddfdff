// Model files added offline, through brelvo-invoke as the page adds them:
// the harness's file chooser answers the file the test wrote, the command
// checks it in a child (the engine, the speaker model, the analysis helper)
// and installs it into the data folder's "models"; the lists of the
// installed recognisers and of the models the features need show it at
// once. Broken files, files that are no model and kinds that do not fit are
// refused with their reasons, and nothing of them lands in the folder.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio_analysis/analysis_fixture.hpp"
#include "common/json.hpp"
#include "engine/kit/capped_child.hpp"
#include "core/model_files/gguf_header.hpp"
#include "core/model_files/model_probe.hpp"
#include "invoke_client.hpp"
#include "orvikasr.h"
#include "qwen3_asr_model.hpp"
#include "speech_fixture.hpp"
#include "testkit/testkit.hpp"

namespace {

namespace fs = std::filesystem;
using brelvo::json::Value;

std::string cmd(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
  return nlohmann::json{{"cmd", name}, {"args", args}}.dump() + "\n";
}
std::string choose(const fs::path& p) { return nlohmann::json{{"choose", p.string()}}.dump() + "\n"; }

// The names of a folder's entries.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class AddModelFile : public ::testing::Test {
 protected:
  void SetUp() override {
    data = tmp / "data";
    downloads = tmp / "downloads";
    fs::create_directories(downloads);
  }

  // Answer lines and events, without the tree changes.
  std::vector<Value> run(const std::string& requests) {
    auto r = brelvo::testkit::run_brelvo_invoke(data, requests, {{"TMPDIR", tmp.path().string()}});
    EXPECT_TRUE(r) << r.error();
    if (!r) return {};
    EXPECT_EQ(r->exit_code, 0) << r->stderr_text;
    stderr_text = r->stderr_text;
    std::vector<Value> out;
    for (const auto& line : r->lines) {
      auto v = brelvo::json::parse(line);
      EXPECT_TRUE(v) << line;
      if (v && !v->contains("event")) out.push_back(*v);
    }
    return out;
  }

  // The answers of the commands only (not the chooser's lines).
  static std::vector<Value> answers(const std::vector<Value>& lines) {
    std::vector<Value> out;
    for (const auto& l : lines) {
      if (l.contains("ok") || l.contains("error")) out.push_back(l);
    }
    return out;
  }

  fs::path recognizer(const std::string& name) {
    const fs::path p = downloads / name;
    EXPECT_TRUE(qwen3_asr_test::tiny_model().gguf.write(p));
    return p;
  }

  brelvo::testkit::TempDir tmp;
  fs::path data, downloads;
  std::string stderr_text;
};

TEST_F(AddModelFile, ARecognizerIsCheckedInstalledAndListedAtOnce) {
  const fs::path file = recognizer("my-asr.gguf");
  auto lines = run(cmd("list_local_speech_models") + choose(file) + cmd("add_local_model_file") +
                   cmd("list_local_speech_models") +
                   cmd("set_config_value", {{"key", "settings.local_transcription"}, {"value", {{"model", "my-asr"}}}}) +
                   cmd("list_required_models") + choose(file) + cmd("add_local_model_file"));
  // The dialog the command opened.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[2]["shell"], "choose-file") << lines[2];
  auto a = answers(lines);
  ASSERT_EQ(a.size(), 6u) << stderr_text;
  EXPECT_EQ(a[0]["ok"], Value::array());
  ASSERT_TRUE(a[1].contains("ok")) << a[1] << stderr_text;
  EXPECT_EQ(a[1]["ok"]["fileName"], "my-asr.gguf");
  EXPECT_EQ(a[1]["ok"]["kind"], "recognizer");
  EXPECT_EQ(a[1]["ok"]["family"], "qwen3");
  EXPECT_EQ(a[1]["ok"]["alreadyInstalled"], false);
  EXPECT_EQ(a[1]["ok"]["path"], (data / "models" / "my-asr.gguf").string());
  // A byte-for-byte copy, and no temporary file beside it.
  EXPECT_EQ(brelvo::testkit::read_file(data / "models" / "my-asr.gguf"), brelvo::testkit::read_file(file));
  EXPECT_EQ(names_in(data / "models"), (std::vector<std::string>{"my-asr.gguf"}));
  // The speech model list has it by name; the transcription's row finds it.
  ASSERT_EQ(a[2]["ok"].size(), 1u) << a[2];
  EXPECT_EQ(a[2]["ok"][0]["name"], "my-asr");
  EXPECT_EQ(a[2]["ok"][0]["family"], "qwen3");
  const Value& rows = a[4]["ok"];
  ASSERT_TRUE(rows.is_array()) << a[4];
  EXPECT_EQ(rows[0]["feature"], "transcription");
  EXPECT_EQ(rows[0]["kind"], "recognizer");
  EXPECT_EQ(rows[0]["path"], (data / "models" / "my-asr.gguf").string()) << rows[0];
  // The same file again is there already.
  EXPECT_EQ(a[5]["ok"]["alreadyInstalled"], true) << a[5];
}

TEST_F(AddModelFile, RefusalsSayWhyAndLeaveTheFolderAsItWas) {
  // A different file under a name that is taken.
  const fs::path first = recognizer("taken.gguf");
  fs::create_directories(downloads / "other");
  const fs::path other = downloads / "other" / "taken.gguf";
  auto tiny = qwen3_asr_test::tiny_model();
  tiny.gguf.set_str("general.name", "another build");
  ASSERT_TRUE(tiny.gguf.write(other));

  // Broken: cut inside the tensor data; a tensor missing.
  const fs::path cut = downloads / "cut.gguf";
  {
    std::string bytes = brelvo::testkit::read_file(first);
    brelvo::testkit::write_file(cut, bytes.substr(0, bytes.size() - 4096));
  }
  const fs::path missing = downloads / "missing.gguf";
  auto holed = qwen3_asr_test::tiny_model();
  const std::string dropped = holed.gguf.tensors().back().name;
  holed.gguf.drop_tensor(dropped);
  ASSERT_TRUE(holed.gguf.write(missing));
  // No model: text named .gguf, a GGUF of an architecture nothing runs, a
  // synthesis model the engine only loads, and a text file.
  const fs::path text = downloads / "notes.gguf";
  brelvo::testkit::write_file(text, "these are notes, not a model\n");
  const fs::path llama = downloads / "llama.gguf";
  orvikasr_testkit::GgufModel other_arch;
  other_arch.set_str("general.architecture", "llama").add_tensor("w", {4, 4});
  ASSERT_TRUE(other_arch.write(llama));
  const fs::path tts = downloads / "voice.gguf";
  orvikasr_testkit::GgufModel kokoro;
  kokoro.set_str("general.architecture", "kokoro").add_tensor("w", {4, 4});
  ASSERT_TRUE(kokoro.write(tts));
  const fs::path readme = downloads / "README.txt";
  brelvo::testkit::write_file(readme, "read me");

  auto lines = run(choose(first) + cmd("add_local_model_file") + choose(other) + cmd("add_local_model_file") +
                   choose(cut) + cmd("add_local_model_file") + choose(missing) + cmd("add_local_model_file") +
                   choose(text) + cmd("add_local_model_file") + choose(llama) + cmd("add_local_model_file") +
                   choose(tts) + cmd("add_local_model_file") + choose(readme) + cmd("add_local_model_file") +
                   nlohmann::json{{"choose", nullptr}}.dump() + "\n" + cmd("add_local_model_file"));
  auto a = answers(lines);
  ASSERT_EQ(a.size(), 9u) << stderr_text;
  ASSERT_TRUE(a[0].contains("ok")) << a[0];
  auto error_of = [](const Value& v) { return v.contains("error") ? v["error"].get<std::string>() : v.dump(); };
  EXPECT_EQ(error_of(a[1]), "A different file named taken.gguf is already in " + (data / "models").string() +
                                "; remove it first to add this one");
  EXPECT_TRUE(error_of(a[2]).starts_with("cut.gguf does not open as a qwen3 model: ")) << error_of(a[2]);
  // The engine's own reason names the tensor it did not find.
  EXPECT_TRUE(error_of(a[3]).starts_with("missing.gguf does not open as a qwen3 model: ")) << error_of(a[3]);
  EXPECT_NE(error_of(a[3]).find(dropped), std::string::npos) << error_of(a[3]);
  EXPECT_EQ(error_of(a[4]), "notes.gguf is not a GGUF model file");
  EXPECT_EQ(error_of(a[5]), "llama.gguf holds a model of the architecture llama, which Brelvo does not run");
  EXPECT_EQ(error_of(a[6]), "voice.gguf is a kokoro model, which Brelvo opens but does not run");
  EXPECT_EQ(error_of(a[7]), "README.txt is not a model file name Brelvo can use (a .gguf name)");
  EXPECT_TRUE(a[8]["ok"].is_null()) << a[8];  // cancelled
  // Only the first file, untouched, and no temporary left behind.
  EXPECT_EQ(names_in(data / "models"), (std::vector<std::string>{"taken.gguf"}));
  EXPECT_EQ(brelvo::testkit::read_file(data / "models" / "taken.gguf"), brelvo::testkit::read_file(first));
}

TEST_F(AddModelFile, AFileForANeededModelTakesItsNameWhenItIsThatKind) {
  const fs::path asr = recognizer("some-model.gguf");
  fs::create_directories(downloads / "speaker");
  const fs::path speaker = brelvo::speakers_test::write_wespeaker_model(downloads / "speaker");
  fs::rename(speaker, downloads / "voices.gguf");
  const fs::path tagger = downloads / "tagger.gguf";
  ASSERT_TRUE(analysis_test::tagger_model().write(tagger));
  auto lines = run(choose(asr) + cmd("add_local_model_file", {{"fileName", "wespeaker-resnet34-voxceleb.gguf"}}) +
                   choose(downloads / "voices.gguf") +
                   cmd("add_local_model_file", {{"fileName", "wespeaker-resnet34-voxceleb.gguf"}}) + choose(tagger) +
                   cmd("add_local_model_file", {{"fileName", "ced-base.gguf"}}) +
                   cmd("add_local_model_file", {{"fileName", "../elsewhere.gguf"}}) + cmd("list_required_models"));
  auto a = answers(lines);
  ASSERT_EQ(a.size(), 5u) << stderr_text;
  ASSERT_TRUE(a[0].contains("error")) << a[0];
  EXPECT_EQ(a[0]["error"], "some-model.gguf is a speech recognition model; this place needs a "
                           "speaker recognition model");
  ASSERT_TRUE(a[1].contains("ok")) << a[1] << stderr_text;
  EXPECT_EQ(a[1]["ok"]["fileName"], "wespeaker-resnet34-voxceleb.gguf");
  EXPECT_EQ(a[1]["ok"]["kind"], "speaker_embedding");
  ASSERT_TRUE(a[2].contains("ok")) << a[2] << stderr_text;
  EXPECT_EQ(a[2]["ok"]["kind"], "sound_events");
  EXPECT_EQ(a[3]["error"], "../elsewhere.gguf is not a model file name Brelvo can use (a .gguf name)");
  std::map<std::string, bool> found;
  for (const auto& row : a[4]["ok"]) found[row["fileName"].get<std::string>()] = !row["path"].is_null();
  EXPECT_TRUE(found["wespeaker-resnet34-voxceleb.gguf"]);
  EXPECT_TRUE(found["ced-base.gguf"]);
  EXPECT_EQ(names_in(data / "models"), (std::vector<std::string>{"ced-base.gguf", "wespeaker-resnet34-voxceleb.gguf"}));
}

// Every model the features need is listed, each with the kind an added file
// is checked against.
TEST(RequiredModels, EveryFeatureNamesItsFilesAndTheirKinds) {
  brelvo::testkit::TempDir tmp;
  auto r = brelvo::testkit::run_brelvo_invoke(tmp / "data", cmd("list_required_models"));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->lines.size(), 1u) << r->stderr_text;
  auto v = brelvo::json::parse(r->lines[0]);
  ASSERT_TRUE(v);
  std::vector<std::string> rows;
  for (const auto& row : (*v)["ok"]) {
    rows.push_back(row["feature"].get<std::string>() + " " + row["kind"].get<std::string>() + " " +
                   row["fileName"].get<std::string>());
  }
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "transcription recognizer qwen3-asr-0.6b-q8_0.gguf",
                      "alignment alignment wav2vec2-large-xlsr-53-chinese-zh-cn-q8_0.gguf",
                      "voice_activity voice_activity firered-vad.gguf",
                      "speakers speaker_embedding wespeaker-resnet34-voxceleb.gguf",
                      "video_understanding vision_language LFM2.5-VL-3B-Q4_K_M.gguf",
                      "video_understanding vision_projector mmproj-LFM2.5-VL-3B-Q8_0.gguf",
                      "faces face_detector scrfd-det-10g.gguf",
                      "faces face_recognizer auraface-v1-f16.gguf",
                      "emotions emotions wav2vec2-base-superb-er.gguf",
                      "sound_events sound_events ced-base.gguf",
                      "semantic_search text_embedding multilingual-e5-small-q8_0.gguf",
                      "search_rerank reranker mxbai-rerank-xsmall-v1-q8_0-g7c.gguf",
                      "video_scenes clip_image clip-vit-large-patch14.gguf",
                      "shot_search clip_text clip-text-large-q8_0.gguf",
                      "video_scenes multimodal_embedding WeMM-Embedding-2B-Q4_K_M.gguf",
                      "video_scenes multimodal_projector mmproj-WeMM-Embedding-2B-BF16.gguf",
                  }));
}

// What the engine tells of a backend without opening anything.
TEST(BackendCapabilities, RecognisersAlignersAndLoaders) {
  struct Row {
    const char* backend;
    std::int32_t caps;
  } rows[] = {
      {"qwen3", ORVIKASR_BACKEND_TRANSCRIBES},
      {"whisper", ORVIKASR_BACKEND_TRANSCRIBES},
      {"wav2vec2", ORVIKASR_BACKEND_TRANSCRIBES | ORVIKASR_BACKEND_CTC_LOGITS},
      {"kokoro", 0},
      {"no-such-backend", 0},
  };
  for (const Row& r : rows) EXPECT_EQ(orvikasr_backend_capabilities(r.backend), r.caps) << r.backend;
  EXPECT_EQ(orvikasr_backend_capabilities(nullptr), -1);
}

TEST(GgufHeader, ArchitectureKeysAndRefusals) {
  brelvo::testkit::TempDir tmp;
  orvikasr_testkit::GgufModel m;
  m.set_str("general.architecture", "bert").set_u32("bert.block_count", 2).add_tensor("w", {2, 2});
  ASSERT_TRUE(m.write(tmp / "m.gguf"));
  auto h = brelvo::model_files::read_gguf_header(tmp / "m.gguf");
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->architecture, std::optional<std::string>("bert"));
  EXPECT_TRUE(h->has_key("bert.block_count"));
  EXPECT_EQ(h->counts.tensors, 1u);
  const std::string bytes = brelvo::testkit::read_file(tmp / "m.gguf");
  brelvo::testkit::write_file(tmp / "short.gguf", bytes.substr(0, 30));
  EXPECT_FALSE(brelvo::model_files::read_gguf_header(tmp / "short.gguf"));
  brelvo::testkit::write_file(tmp / "text.gguf", "hello");
  EXPECT_EQ(brelvo::model_files::read_gguf_header(tmp / "text.gguf").error(), "not a GGUF file");
}

}  // namespace

// The multimodal embedder's two files, like the vision-language model's,
// open only as a pair: each is known by its architecture.
TEST(ModelProbe, TheMultimodalEmbeddersFilesAreKnownByTheirArchitectures) {
  brelvo::testkit::TempDir tmp;
  const struct {
    const char* architecture;
    std::string_view kind;
  } rows[] = {{"qwen35", brelvo::model_files::kMultimodalEmbedding},
              {"qwen35-vision", brelvo::model_files::kMultimodalProjector}};
  for (const auto& row : rows) {
    const fs::path path = tmp / (std::string(row.architecture) + ".gguf");
    ASSERT_TRUE(orvikasr_testkit::GgufModel(row.architecture).add_tensor("token_embd.weight", {8, 4}).write(path));
    auto probe = brelvo::model_files::probe_model_file_here(path);
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(probe->kind, row.kind) << row.architecture;
    EXPECT_EQ(probe->family, row.architecture);
  }
}

// A check whose child answers with a line that never ends: the check fails
// in words once the line is longer than any answer, its watchdog thread
// joined, without holding the line or ending the process. In a child
// process whose address space is capped far below what reading the whole
// line would take.
TEST(ModelProbe, AnAnswerTooLargeToHoldFailsTheCheck) {
  if (orvikasr_testkit::kAddressCapUnavailable) GTEST_SKIP() << "no address cap under AddressSanitizer";
  brelvo::testkit::TempDir tmp;
  const fs::path endless = tmp / "endless-child";
  brelvo::testkit::write_file(endless, "#!/bin/sh\nexec cat /dev/zero\n");
  fs::permissions(endless, fs::perms::owner_all);
  const fs::path model = tmp / "model.gguf";
  ASSERT_TRUE(orvikasr_testkit::GgufModel("bert").add_tensor("token_embd.weight", {8, 4}).write(model));
  brelvo::model_files::ProbeLaunch launch;
  launch.executable = endless;
  const orvikasr_testkit::ChildEnd end = orvikasr_testkit::run_in_child(tmp / "stderr", [&] {
    if (!orvikasr_testkit::cap_address_space(std::uint64_t{512} << 20)) return 14;
    const auto probe = brelvo::model_files::probe_model_file(model, "endless", launch);
    if (probe) return 1;
    std::fprintf(stderr, "%s\n", probe.error().c_str());
    return probe.error().find("longer than 1048576 bytes") != std::string::npos ? 0 : 2;
  });
  ASSERT_TRUE(end.exited) << "signal " << end.signal << ": " << end.err;
  EXPECT_EQ(end.code, 0) << end.err;
}
