/*
 * Checks the steps that come before a speaker embedding is computed: turning a model setting into
 * a file, a key and an embedder kind, finding that file, and choosing which samples to embed. No
 * model is loaded here, so the expectations are plain strings and sample positions at 16000
 * samples per second.
 */
#include "core/speakers/embedder.hpp"

#include <gtest/gtest.h>

#include "core/speakers/voiceprint.hpp"
#include "testkit/testkit.hpp"

namespace brelvo::speakers {
namespace {

// The file name keeps the case of a custom setting, while the key is the lower-case stem. A blank
// setting falls back to the same default as a missing one, and a full path counts by its last part
// only.
TEST(SpeakerModelChoice, SettingsMapToFilesAndKeys) {
  struct Case {
    std::optional<std::string> setting;
    const char* file;
    const char* key;
  };
  const Case cases[] = {
      {"TITANET-LARGE", "titanet-large.gguf", "titanet-large"},
      {"Custom.GGUF", "Custom.GGUF", "custom"},
      {"MyModel", "MyModel.gguf", "mymodel"},
      {"   ", "wespeaker-resnet34-voxceleb.gguf", "wespeaker-resnet34-voxceleb"},
      {std::nullopt, "wespeaker-resnet34-voxceleb.gguf", "wespeaker-resnet34-voxceleb"},
      {"/models/wespeaker-resnet34-voxceleb.gguf", "wespeaker-resnet34-voxceleb.gguf", "wespeaker-resnet34-voxceleb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(none)"));
    if (c.setting) {
      EXPECT_EQ(speaker_model_file_name(*c.setting), c.file);
    }
    EXPECT_EQ(speaker_model_key_from_option(c.setting), c.key);
  }
  EXPECT_EQ(embedder_kind_for_path("/m/WeSpeaker-ResNet34.gguf"), EmbedderKind::WeSpeaker);
  EXPECT_EQ(embedder_kind_for_path("/m/titanet-large.gguf"), EmbedderKind::TitaNet);
  // A path without a file name falls to the TitaNet kind.
  EXPECT_EQ(embedder_kind_for_path("/m/"), EmbedderKind::TitaNet);
}

TEST(SpeakerModelChoice, MissingModelNamesTheFileToDownload) {
  AppContext app;
  auto path = resolve_speaker_embedder_model_path(&app, std::string("/models/missing-speaker-model.gguf"));
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.error(), "Speaker recognition model was not found. Download missing-speaker-model.gguf first.");
}

// Without an application (a tool or a worker of its own) the model is found
// where every other model is: the default data folder's "models".
TEST(SpeakerModelChoice, WithoutAnApplicationTheDefaultModelFolderIsSearched) {
  testkit::TempDir dir;
  // Must be set before `default_app_data_dir()` is called below and stay set through the lookup,
  // as both have to arrive at the same folder.
  testkit::ScopedEnv data("XDG_DATA_HOME", dir.path().c_str());
  const std::filesystem::path model = default_app_data_dir() / "models" / "titanet-large.gguf";
  // Four bytes are enough, because resolving a path does not load the model.
  testkit::write_file(model, "gguf");
  auto path = resolve_speaker_embedder_model_path(nullptr, std::string("titanet-large"));
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, model);
}

// The 2 s window is centred on the clause and then pushed back inside the audio: 10.0-10.4 has its
// middle at sample 163200, giving 147200 to 179200. For 4.5-5.0 the window would end at 5.75 s, so
// it slides back to 3-5 s and keeps its length. A clause starting after the end has no window.
TEST(SpeakerEmbeddingWindow, ClauseWindows) {
  struct Case {
    std::size_t total;
    double start, end;
    std::optional<SampleRange> range;
  };
  const Case cases[] = {
      {60 * 16000, 10.0, 10.4, SampleRange{147200, 179200}},
      {60 * 16000, 0.1, 0.3, SampleRange{0, 32000}},
      {5 * 16000, 4.5, 5.0, SampleRange{48000, 80000}},
      {5 * 16000, 6.0, 7.0, std::nullopt},
      {0, 0.0, 1.0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << "-" << c.end);
    EXPECT_EQ(build_embedding_sample_range(c.total, c.start, c.end, 2.0), c.range);
  }
}

TEST(SpeakerVectors, NormaliseAndCosine) {
  std::vector<float> zero(4, 0.0f);
  // A zero vector has no direction, so it must come back unchanged instead of as NaN from a
  // division by zero.
  normalize(zero);
  EXPECT_EQ(zero, std::vector<float>(4, 0.0f));
  std::vector<float> v{3, 4};
  normalize(v);
  EXPECT_FLOAT_EQ(v[0], 0.6f);
  EXPECT_NEAR(cosine_similarity(v, v), 1.0f, 1e-6);
  // Vectors of different lengths score 0 and are not compared over their common part.
  EXPECT_EQ(cosine_similarity(v, std::vector<float>{1}), 0.0f);
}

TEST(VoiceprintWindows, EmbeddingAndSampleWindows) {
  const std::size_t ten_s = 160000;
  // 0.5 s at 2.0 s: 0.2 s of context each side, then widened to 1 s.
  EXPECT_EQ(voiceprint_embedding_window(32000, 40000, ten_s), (SampleWindow{28000, 44000}));
  EXPECT_EQ(voiceprint_embedding_window(0, 4800, ten_s), (SampleWindow{0, 16000}));
  // Audio shorter than 1 s cannot be widened, so the window is all of it.
  EXPECT_EQ(voiceprint_embedding_window(0, 9600, 9600), (SampleWindow{0, 9600}));
  EXPECT_EQ(voiceprint_sample_window(32000, 40000, ten_s), (SampleWindow{32000, 40000}));
  // Five seconds are cut to the middle three: the centre is 56000, less and plus 24000. The
  // shorter range above is left as it is, without the context the embedding window adds.
  EXPECT_EQ(voiceprint_sample_window(16000, 96000, ten_s), (SampleWindow{32000, 80000}));
  EXPECT_EQ(speaker_code_for("Anna", 0x18c2f).rfind("speaker-18c2f-", 0), 0u);
  EXPECT_NE(speaker_code_for("Anna", 1), speaker_code_for("Bob", 1));
}

}  // namespace
}  // namespace brelvo::speakers
