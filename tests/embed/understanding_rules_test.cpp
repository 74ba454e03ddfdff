// Shot and file understanding above the library: the strict and lenient
// readings, the label and list normalisation and the text cleaning on tables
// of replies, the session's checks, files and progress, and the worker that
// describes a video's shots, with a scripted stand-in for the model's
// replies (and once with the tiny model files themselves).
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <map>
#include <thread>

#include "core/indexing/analysis/video_understanding.hpp"
#include "core/shot_comprehend/file_understander.hpp"
#include "core/shot_comprehend/shot_comprehend.hpp"
#include "core/shot_comprehend/shot_comprehend_to_vec.hpp"
#include "embed_fixture.hpp"
#include "locales/locales.hpp"

namespace {

namespace fs = std::filesystem;
namespace sc = brelvo::shot_comprehend;
namespace sv = brelvo::shot_comprehend_to_vec;
using embed_test::TempDir;

// Raw labels, as a model might write them, must end as an entry of the vocabulary or as "unknown".
// Case, spaces, hyphens and punctuation are evened out first, and for shot sizes an alias table
// maps other wordings.
TEST(ShotLabels, NormaliseThroughAliasesSlugsAndTheVocabulary) {
  struct Case {
    std::string raw;
    // Chooses the shot sizes with their aliases when true, the scenes without an alias table when
    // false.
    bool sizes;
    std::string want;
  };
  // "--sports field!!" loses its outer punctuation and gets an underscore for the space; "办公室
  // office" keeps only its Latin part. "中景" has no Latin letters at all and is found through the
  // aliases. "vehicle_interior" stays unknown although it begins with a known scene, since a label
  // has to match as a whole.
  const std::vector<Case> cases{
      {"Meeting Room", false, "meeting_room"},  {"Medium Shot", true, "medium"},
      {"中景", true, "medium"},                 {"close up", true, "close_up"},
      {"big close-up", true, "unknown"},        {"Medium Close-Up", true, "medium_close_up"},
      {"  MEDIUMSHOT ", true, "medium"},        {"closeup", true, "close_up"},
      {"--sports field!!", false, "sports_field"}, {"办公室 office", false, "office"},
      {"", false, "unknown"},                   {"Unknown", false, "unknown"},
      {"vehicle", false, "vehicle"},            {"vehicle_interior", false, "unknown"},
  };
  for (const Case& c : cases) {
    const std::string got = c.sizes ? sc::normalize_label(c.raw, sc::shot_sizes(), sc::shot_size_aliases())
                                    : sc::normalize_label(c.raw, sc::shot_scenes());
    EXPECT_EQ(got, c.want) << c.raw;
  }
  // Without the alias table a shot size slug stays unknown.
  EXPECT_EQ(sc::normalize_label("Medium Shot", sc::shot_sizes()), "unknown");
}

// Parsing decides whether a reply has the right shape, and normalising then repairs its values
// without failing. A reply with an unknown scene is therefore accepted, while one with a missing,
// extra or repeated key is refused.
TEST(ShotReplies, TheStrictReadingAndTheNormalisedForm) {
  struct Case {
    const char* name;
    std::string reply;
    bool ok;
    // The keys come out in a fixed order, so the whole text can be compared. It stays empty for
    // replies that must not parse.
    std::string normalized;  // serialised
  };
  // An empty action becomes "unknown", but an empty summary stays empty. Screen text is dropped
  // when it looks like leaked prompt, either a brace together with field names or a code fence;
  // "{ok}" alone stays. An array is read by position and needs exactly five texts. The fenced
  // reply holds a valid object and is refused all the same, because this reader does not unwrap
  // anything.
  const std::vector<Case> cases{
      {"meeting room",
       R"({"summary":"两人在会议室交谈","scene":"Meeting Room","primary_action":"交谈","shot_size":"Medium Shot","ocr_text":""})",
       true, R"({"summary":"两人在会议室交谈","scene":"meeting_room","primary_action":"交谈","shot_size":"medium","ocr_text":""})"},
      {"empty action, empty summary",
       R"({"summary":"  ","scene":"street","primary_action":"","shot_size":"中景","ocr_text":"STOP"})", true,
       R"({"summary":"","scene":"street","primary_action":"unknown","shot_size":"medium","ocr_text":"STOP"})"},
      {"leaked schema in ocr",
       R"({"summary":"a","scene":"x","primary_action":"b","shot_size":"close up","ocr_text":"summary and scene {"})", true,
       R"({"summary":"a","scene":"unknown","primary_action":"b","shot_size":"close_up","ocr_text":""})"},
      {"brace without field names stays",
       R"({"summary":"a","scene":"office","primary_action":"b","shot_size":"wide","ocr_text":"{ok}"})", true,
       R"({"summary":"a","scene":"office","primary_action":"b","shot_size":"wide","ocr_text":"{ok}"})"},
      {"an array of five",
       R"(["s","kitchen","cooking","big close-up","```code"])", true,
       R"({"summary":"s","scene":"kitchen","primary_action":"cooking","shot_size":"unknown","ocr_text":""})"},
      {"missing ocr_text", R"({"summary":"a","scene":"office","primary_action":"b","shot_size":"wide"})", false, ""},
      {"a sixth key",
       R"({"summary":"a","scene":"office","primary_action":"b","shot_size":"wide","ocr_text":"","mood":"x"})", false, ""},
      {"a repeated key",
       R"({"summary":"a","summary":"b","scene":"office","primary_action":"b","shot_size":"wide","ocr_text":""})", false,
       ""},
      {"an array of four", R"(["a","b","c","d"])", false, ""},
      {"a number for a text", R"({"summary":1,"scene":"office","primary_action":"b","shot_size":"wide","ocr_text":""})",
       false, ""},
      {"prose", "The shot shows a kitchen.", false, ""},
      {"fenced", "```json\n{\"summary\":\"a\",\"scene\":\"office\",\"primary_action\":\"b\",\"shot_size\":\"wide\",\"ocr_text\":\"\"}\n```",
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = sc::parse_understanding(c.reply);
    ASSERT_EQ(parsed.ok(), c.ok) << (parsed.ok() ? std::string() : parsed.error());
    // A refused reply has no value to take out, so the steps below must not run for it.
    if (!c.ok) continue;
    auto text = sc::serialize_understanding(sc::normalize_understanding(*parsed));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.normalized);
  }
  // Cuts count characters: 60 Chinese characters keep 50, an action 12.
  std::string long_text;
  // The character takes three bytes in UTF-8, so counting bytes and counting characters give
  // different cuts.
  for (int i = 0; i < 60; ++i) long_text += "字";
  sc::VideoUnderstanding u{long_text, "office", long_text, "wide", ""};
  const sc::VideoUnderstanding n = sc::normalize_understanding(u);
  EXPECT_EQ(n.summary, sc::cut_chars(long_text, 50));
  // Byte lengths that do not depend on cut_chars: 50 * 3 = 150 for the summary and 12 * 3 = 36 for
  // the action.
  EXPECT_EQ(n.summary.size(), 150u);
  EXPECT_EQ(n.primary_action.size(), 36u);
}

// The reader for whole files forgives more than the one for shots: it finds the object inside
// fences or prose, fills absent fields with empty values and ignores unknown keys. Repeated keys
// and values of the wrong type are still refused.
TEST(FileReplies, ExtractionLenientReadingAndVocabularies) {
  struct Case {
    const char* name;
    std::string reply;
    bool ok;
    sc::FileVideoUnderstanding want;
  };
  const std::string body = R"({"summary":"会议","content_type":"Talking Head","categories":["business"],"scenes":["office"]})";
  // In the list rules case the three spellings around technology leave a single entry, and
  // "Office" and "office" fold into one. The result holds three categories and five scenes in the
  // order of their first appearance. A short array fills the fields from the front and leaves the
  // rest empty. A closing brace that comes before the opening one encloses no object.
  const std::vector<Case> cases{
      {"fenced", "```json\n" + body + "\n```", true, {"会议", "talking_head", {"business"}, {"office"}}},
      {"prose around", "Here it is: " + body + " Hope this helps.", true,
       {"会议", "talking_head", {"business"}, {"office"}}},
      {"closing brace first", "} nothing {", false, {}},
      {"no categories, extra mood", R"({"summary":"s","content_type":"vlog","scenes":[],"mood":"calm"})", true,
       {"s", "vlog", {}, {}}},
      {"list rules",
       R"({"summary":"s","content_type":"访谈","categories":["Technology","tech","technology","food","sports","travel"],"scenes":["Office","office","Meeting Room","beach","forest","mountain","river","lake"]})",
       true, {"s", "unknown", {"technology", "food", "sports"}, {"office", "meeting_room", "beach", "forest", "mountain"}}},
      {"array form, short", R"(["s","news"])", true, {"s", "news", {}, {}}},
      {"repeated key", R"({"summary":"a","summary":"b"})", false, {}},
      {"wrong type", R"({"categories":"business"})", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = sc::parse_file_video_understanding(c.reply);
    ASSERT_EQ(parsed.ok(), c.ok) << (parsed.ok() ? std::string() : parsed.error());
    if (c.ok) {
      EXPECT_EQ(sc::normalize_file_understanding(*parsed), c.want);
    }
  }
  std::string s150;
  // Alternates characters of three bytes and one byte, so a cut that counted bytes would end at
  // the wrong place or inside a character.
  for (int i = 0; i < 150; ++i) s150 += (i % 2) ? "a" : "视";
  sc::FileVideoUnderstanding u;
  // The surrounding spaces have to go before the cut; otherwise the two in front would use up two
  // of the 100 characters.
  u.summary = "  " + s150 + " ";
  EXPECT_EQ(sc::normalize_file_understanding(u).summary, sc::cut_chars(s150, 100));
  // Fences are peeled off repeatedly: two opening lines and one closing line around the x leave
  // just the x.
  EXPECT_EQ(sc::extract_reply_json("  ```\n  ```json\nx\n```  "), "x");
}

// Replies given in order, and what the model was asked.
class ScriptedDescriber final : public sc::Describer {
 public:
  // Held through a shared pointer, because the session owns the describer and the test still has
  // to read what was asked, even after both are gone.
  struct Log {
    std::vector<std::size_t> frame_counts;
    std::vector<std::optional<std::string>> grammars;
    std::vector<std::string> schemas;
  };
  ScriptedDescriber(std::deque<std::string> replies, std::shared_ptr<Log> log) : replies_(std::move(replies)), log_(log) {}
  // Records the question before looking for a reply, so a call that finds none left is counted as
  // well. The token limit is ignored.
  brelvo::Result<std::string> describe(std::span<const sc::NativeFrame> frames, std::string_view schema,
                                       const std::optional<std::string>& grammar, std::int32_t) override {
    log_->frame_counts.push_back(frames.size());
    log_->grammars.push_back(grammar);
    log_->schemas.emplace_back(schema);
    // Running out of replies is an ordinary error, which lets a test stage a model failure by
    // scripting fewer replies than there are shots.
    if (replies_.empty()) return brelvo::err("no reply scripted");
    std::string r = replies_.front();
    replies_.pop_front();
    return r;
  }

 private:
  std::deque<std::string> replies_;
  std::shared_ptr<Log> log_;
};

// Provides readable model files, four small images and one shared log. The model files are needed
// even with scripted replies, because the session checks that both paths exist before it is
// loaded.
class Understanding : public testing::Test {
 protected:
  void SetUp() override {
    // The tests compare progress and error texts word for word, and those depend on the current
    // language.
    brelvo::locales::set_current_locale("en");
    model_ = dir_.path / "lm.gguf";
    mmproj_ = dir_.path / "mmproj.gguf";
    ASSERT_TRUE(embed_test::lfm2_model().write(model_));
    ASSERT_TRUE(embed_test::siglip_projector_model().write(mmproj_));
    for (int i = 0; i < 4; ++i) {
      frames_.push_back(dir_.path / ("f" + std::to_string(i) + ".png"));
      // A plain grey image per frame, with the values 0, 40, 80 and 120.
      std::vector<uint8_t> px(28 * 30 * 3, static_cast<uint8_t>(40 * i));
      ASSERT_TRUE(embed_test::write_png(frames_.back(), 28, 30, px));
    }
  }
  // Returned by value, so a test can change one field without affecting another.
  sc::ShotComprehendOptions options() const {
    sc::ShotComprehendOptions o;
    o.model_path = model_;
    o.mmproj_path = mmproj_;
    o.threads = 1;
    return o;
  }
  // Each call of the loader hands out a new describer with the full list of replies again, while
  // the log is the same for all of them. The paths and the thread count are ignored.
  sc::DescriberLoader scripted(std::deque<std::string> replies) {
    return [replies, log = log_](const fs::path&, const fs::path&, std::int32_t) -> brelvo::Result<std::unique_ptr<sc::Describer>> {
      return std::unique_ptr<sc::Describer>(new ScriptedDescriber(replies, log));
    };
  }
  // The scene is inserted as it stands, so it must not hold characters that JSON would need
  // escaped. The mixed-case scenes used by the tests show whether the result was normalised.
  static std::string reply(const std::string& scene) {
    return R"({"summary":"s","scene":")" + scene + R"(","primary_action":"走","shot_size":"wide","ocr_text":""})";
  }

  TempDir dir_;
  fs::path model_, mmproj_;
  std::vector<fs::path> frames_;
  // Grows over the whole test and is never reset, so tests look at the last entry or at the
  // difference in size.
  std::shared_ptr<ScriptedDescriber::Log> log_ = std::make_shared<ScriptedDescriber::Log>();
};

// Follows one session from loading to a finished shot, then checks how it refuses bad frames and
// options. Loading takes the progress from 0 to 50 and the shot continues from there to 100, so a
// caller can show both as one bar.
TEST_F(Understanding, SessionChecksFilesAndTheProgressOfAShot) {
  std::vector<sc::ShotComprehendProgress> seen;
  auto record = [&](const sc::ShotComprehendProgress& p) { seen.push_back(p); };
  auto session = sc::ShotComprehendSession::load_with_progress(options(), record, nullptr, scripted({reply("Office")}));
  ASSERT_TRUE(session.ok()) << session.error();
  std::vector<int> load_percents;
  for (const auto& p : seen) load_percents.push_back(p.percent);
  EXPECT_EQ(load_percents, (std::vector<int>{0, 10, 35, 50}));
  // The same callback also recorded the loading steps; clearing makes seen[0] the first step of
  // the shot.
  seen.clear();
  const std::vector<fs::path> three(frames_.begin(), frames_.begin() + 3);
  auto result = session->comprehend_frames_with_progress(three, record);
  ASSERT_TRUE(result.ok()) << result.error();
  std::vector<int> percents;
  for (const auto& p : seen) percents.push_back(p.percent);
  // Reading the frames covers 50 to 60, shared out in whole numbers: 50 + 10 / 3 gives 53, 50 + 20
  // / 3 gives 56 and the third frame gives 60. The second 60 announces the model's work, and the
  // later values belong to the steps after its reply.
  EXPECT_EQ(percents, (std::vector<int>{53, 56, 60, 60, 90, 94, 97, 100}));
  EXPECT_EQ(seen[0].message, "Loading key frame 1 / 3");
  EXPECT_EQ(seen[3].message, "Understanding 3 key frames as one video");
  EXPECT_EQ(result->understanding.scene, "office");
  EXPECT_EQ(result->frame_count, 3u);
  EXPECT_EQ(result->normalized_json,
            R"({"summary":"s","scene":"office","primary_action":"走","shot_size":"wide","ocr_text":""})");
  // The three frames went to the model in a single request, not one request each.
  EXPECT_EQ(log_->frame_counts.back(), 3u);
  // The options did not set a grammar or a schema, so these are the defaults for shots.
  EXPECT_EQ(log_->grammars.back(), std::string(sc::shot_json_grammar()));
  EXPECT_EQ(log_->schemas.back(), sc::shot_fields_yaml());

  // Frame counts are checked before any file is read.
  std::vector<fs::path> many(65, dir_.path / "missing.png");
  EXPECT_EQ(session->comprehend_frames_with_progress(many, {}).error(),
            "LFM2.5-VL 3B accepts at most 64 key frames per request");
  EXPECT_EQ(session->comprehend_frames_with_progress({}, {}).error(),
            "At least one key frame is required for video understanding");
  // Only the beginning of the message is compared, as the rest is the image reader's own reason.
  const fs::path missing = dir_.path / "missing.png";
  const std::vector<fs::path> one_missing{missing};
  EXPECT_EQ(session->comprehend_frames_with_progress(one_missing, {}).error().rfind(
                "Failed to load key frame " + missing.string() + ": ", 0),
            0u);

  struct Bad {
    const char* name;
    // Spoils one field of options that are otherwise valid, so the error can come from that field
    // alone.
    std::function<void(sc::ShotComprehendOptions&)> edit;
    std::string error;
  };
  // The first three share one message, since they are checked together. The last two name the path
  // that was not found and capture by reference to reach the test's folder.
  const std::vector<Bad> bad{
      {"blank schema", [](auto& o) { o.fields_yaml = " \n"; },
       "LFM2.5-VL requires a YAML field schema, non-negative threads, and positive max_tokens"},
      {"negative threads", [](auto& o) { o.threads = -1; },
       "LFM2.5-VL requires a YAML field schema, non-negative threads, and positive max_tokens"},
      {"no tokens", [](auto& o) { o.max_tokens = 0; },
       "LFM2.5-VL requires a YAML field schema, non-negative threads, and positive max_tokens"},
      {"model missing", [&](auto& o) { o.model_path = dir_.path / "nope.gguf"; },
       "LFM2.5-VL model not found: " + (dir_.path / "nope.gguf").string()},
      {"projector missing", [&](auto& o) { o.mmproj_path = dir_.path / "nope.gguf"; },
       "LFM2.5-VL vision projector not found: " + (dir_.path / "nope.gguf").string()},
  };
  for (const Bad& b : bad) {
    // Fresh options in each round keep the edits from adding up.
    sc::ShotComprehendOptions o = options();
    b.edit(o);
    auto s = sc::ShotComprehendSession::load_with_progress(o, {}, nullptr, scripted({}));
    ASSERT_FALSE(s.ok()) << b.name;
    EXPECT_EQ(s.error(), b.error) << b.name;
  }
}

// Covers finding the projector without being told its path, then loads through the real library
// instead of a scripted describer. No loader is passed in this test, so the default one is used.
TEST_F(Understanding, AProjectorBesideAnExplicitModelIsFoundAndTheRealModelLoads) {
  const fs::path folder = dir_.path / "beside";
  fs::create_directories(folder);
  ASSERT_TRUE(embed_test::lfm2_model().write(folder / "model.gguf"));
  ASSERT_TRUE(embed_test::siglip_projector_model().write(folder / "mmproj-LFM2.5-VL-3B-Q8_0.gguf"));
  // Both variables can name a projector; with them removed, it can only come from the folder of
  // the model.
  unsetenv("BRELVO_LFM25VL_MMPROJ");
  unsetenv("LFM25VL_MMPROJ");
  auto found = sc::resolve_mmproj_path(nullptr, std::nullopt, folder / "model.gguf");
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, folder / "mmproj-LFM2.5-VL-3B-Q8_0.gguf");

  // The real library, a blank grammar counting as none, and a model file of
  // the wrong kind.
  sc::ShotComprehendOptions o;
  // The projector path is left unset, so the session has to find the file beside the model as
  // above.
  o.model_path = folder / "model.gguf";
  o.json_grammar = "  \n ";
  // Enough to run the model but not to finish an object. Only the success of the call is checked,
  // not the text.
  o.max_tokens = 6;
  auto session = sc::ShotComprehendSession::load_with_progress(o, {});
  ASSERT_TRUE(session.ok()) << session.error();
  auto described = session->describe_file_frames_with_progress(std::span(frames_.data(), 2), {});
  EXPECT_TRUE(described.ok()) << described.error();
  // A projector in the place of the language model exists as a file, so the path check passes and
  // the library itself has to refuse it. The message names the path and not the library's reason.
  o.model_path = folder / "mmproj-LFM2.5-VL-3B-Q8_0.gguf";
  auto wrong = sc::ShotComprehendSession::load_with_progress(o, {});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "Failed to load the LFM2.5-VL model at " + o.model_path->string());
}

TEST_F(Understanding, FileUnderstandingTakesOneToTenFramesAndReadsTheReplyLeniently) {
  // One frame more than the ten allowed. The frames are readable, so only their number can be the
  // cause of the error.
  std::vector<fs::path> eleven(11, frames_[0]);
  auto r = sc::comprehend_file_video_frames_with_progress(eleven, {}, nullptr, scripted({}));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("shot_comprehend.error.invalid_frame_count"), std::string::npos) << r.error();
  // The count was refused before the model was asked anything.
  EXPECT_TRUE(log_->frame_counts.empty());

  // This function takes no options, so the model and projector paths reach it through the
  // environment.
  setenv("BRELVO_LFM25VL_MODEL", model_.c_str(), 1);
  setenv("BRELVO_LFM25VL_MMPROJ", mmproj_.c_str(), 1);
  std::vector<int> percents;
  auto ok = sc::comprehend_file_video_frames_with_progress(
      std::span(frames_.data(), 2), [&](const sc::ShotComprehendProgress& p) { percents.push_back(p.percent); },
      nullptr,
      scripted({"```json\n{\"summary\":\"讲解\",\"content_type\":\"Tutorial\",\"categories\":[\"Education\",\"x\"]}\n```"}));
  ASSERT_TRUE(ok.ok()) << ok.error();
  // "x" is not a known category and drops out, and the absent scenes become an empty list.
  EXPECT_EQ(*ok, (sc::FileVideoUnderstanding{"讲解", "tutorial", {"education"}, {}}));
  // Two frames share the span from 50 to 60 as 55 and 60. A file has fewer steps after the model's
  // reply than a shot, so 95 and 100 follow directly.
  EXPECT_EQ(percents, (std::vector<int>{0, 10, 35, 50, 55, 60, 60, 95, 100}));
  // Files are described without a grammar, which is why their replies need the lenient reader.
  EXPECT_FALSE(log_->grammars.back().has_value());
  EXPECT_EQ(log_->schemas.back(), sc::file_fields_yaml());

  auto bad = sc::comprehend_file_video_frames_with_progress(std::span(frames_.data(), 1), {}, nullptr,
                                                            scripted({"} no object {"}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("LFM2.5-VL returned an invalid file video understanding result: ", 0), 0u) << bad.error();
  unsetenv("BRELVO_LFM25VL_MODEL");
  unsetenv("BRELVO_LFM25VL_MMPROJ");
}

// Goes through the interface that the index pipeline uses, which reports bare percentages instead
// of progress records, with the tiny model in place of scripted replies.
TEST_F(Understanding, TheIndexPipelinesUnderstanderRunsTheRealModelAndReportsItsProgress) {
  setenv("BRELVO_LFM25VL_MODEL", model_.c_str(), 1);
  setenv("BRELVO_LFM25VL_MMPROJ", mmproj_.c_str(), 1);
  auto understander = sc::make_video_understander(nullptr);
  std::vector<std::uint32_t> percents;
  // The tiny model's free text is no JSON object: the lenient reading fails
  // after the model ran, with the reader's reason.
  auto r = understander->comprehend_file_video_frames_with_progress(
      std::span(frames_.data(), 3), [&](std::uint32_t p) { percents.push_back(p); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("LFM2.5-VL returned an invalid file video understanding result: ", 0), 0u) << r.error();
  // The steps run to 100 although the result is an error, so a caller must take success from the
  // result and not from the last percentage.
  EXPECT_EQ(percents, (std::vector<std::uint32_t>{0, 10, 35, 50, 53, 56, 60, 60, 95, 100}));
  std::vector<fs::path> none;
  // An empty callback is accepted, and no frames at all is refused with the same error as too
  // many.
  auto empty = understander->comprehend_file_video_frames_with_progress(none, {});
  ASSERT_FALSE(empty.ok());
  EXPECT_NE(empty.error().find("shot_comprehend.error.invalid_frame_count"), std::string::npos);
  unsetenv("BRELVO_LFM25VL_MODEL");
  unsetenv("BRELVO_LFM25VL_MMPROJ");
}

// Five runs of the worker over the same three shots, each in its own block with a new channel and
// abort flag, because a run leaves its channel finished. Only the first uses a second thread; the
// others call the worker directly and look at the channel afterwards.
TEST_F(Understanding, TheWorkerSkipsUnreadableRepliesAndStopsOnAbortOrAGoneReceiver) {
  // Shot id, position and key frames. The ids differ from the positions so that a mix-up of the
  // two would show.
  const std::vector<sv::ShotFrames> shots{{11, 0, {frames_[0]}}, {12, 1, {frames_[1], frames_[2]}}, {13, 2, {frames_[3]}}};
  {
    sv::ResultChannel channel;
    std::atomic<bool> abort{false};
    std::vector<sv::WorkerProgress> progress;
    brelvo::Status done = brelvo::ok_status();
    // The worker writes done and progress without a lock. This thread touches neither until after
    // the join, and only the channel is used by both sides in between.
    std::thread worker([&] {
      done = sv::run_deep_understanding_worker(shots, options(), abort,
                                               [&](const sv::WorkerProgress& p) { progress.push_back(p); }, channel,
                                               nullptr, scripted({reply("Kitchen"), "not json", reply("beach")}));
    });
    // Receives until the channel reports its end, which happens when the worker has finished and
    // no message is left. Joining first would not exercise sending and receiving side by side.
    std::vector<sv::ShotMessage> got;
    while (auto m = channel.receive()) got.push_back(std::move(*m));
    worker.join();
    ASSERT_TRUE(done.ok()) << done.error();
    // The second reply is no JSON. That shot is left out without ending the run, and the third
    // keeps its position 2 instead of moving up.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].position, 0u);
    EXPECT_EQ(got[0].shot_id, 11);
    EXPECT_EQ(got[0].result.understanding.scene, "kitchen");
    EXPECT_EQ(got[1].position, 2u);
    EXPECT_EQ(got[1].shot_id, 13);
    const sv::ShotVisualUpdate u = sv::visual_update_from_result(13, got[1].result);
    EXPECT_EQ(u.scene_primary, "beach");
    EXPECT_EQ(u.schema_version, "4.0");
    // The file name of the model alone, without its folder.
    EXPECT_EQ(u.visual_model, "lm.gguf");
    EXPECT_EQ(u.shot_id, 13);
    // Loading counts for the first shot's share; shot k starts at k × 100 / 3.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().overall_percent, 0u);
    EXPECT_EQ(progress.front().total, 3u);
    // Later reports overwrite earlier ones, so each entry keeps the last overall percentage sent
    // while that many shots were completed. An absent count would read as 0 and fail below. That
    // an entry for 2 exists shows that the skipped shot counts as completed too.
    std::map<std::uint64_t, std::uint32_t> last;
    for (const auto& p : progress) last[p.completed] = p.overall_percent;
    EXPECT_EQ(last[0], 31u);
    EXPECT_EQ(last[1], 63u);  // its reply did not read: the last report is the check at 94 %
    EXPECT_EQ(last[2], 98u);
  }
  {
    sv::ResultChannel channel;
    // The flag is set before the start, so the worker must notice it before it asks the model; the
    // empty script would otherwise give a different error.
    std::atomic<bool> abort{true};
    auto s = sv::run_deep_understanding_worker(shots, options(), abort, {}, channel, nullptr, scripted({}));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "__task_execution_aborted__");
    EXPECT_FALSE(channel.receive().has_value());
  }
  {
    // Aborted while the first shot is described: nothing is sent.
    sv::ResultChannel channel;
    std::atomic<bool> abort{false};
    auto s = sv::run_deep_understanding_worker(
        shots, options(), abort,
        [&](const sv::WorkerProgress& p) {
          // At 100 the first shot has been described but its result is not sent yet, so the worker
          // has to look at the flag once more between the two. The second scripted reply makes
          // sure that a worker running on would not stop for lack of replies.
          if (p.shot_id == 11 && p.shot_percent == 100) abort = true;
        },
        channel, nullptr, scripted({reply("office"), reply("office")}));
    EXPECT_EQ(s.error(), "__task_execution_aborted__");
    EXPECT_FALSE(channel.receive().has_value());
  }
  {
    // The receiver leaves: the worker ends quietly at its next send.
    sv::ResultChannel channel;
    std::atomic<bool> abort{false};
    channel.close_receiver();
    // The log still holds the calls of the blocks above, so only the difference belongs to this
    // run.
    const std::size_t before = log_->frame_counts.size();
    auto s = sv::run_deep_understanding_worker(shots, options(), abort, {}, channel, nullptr,
                                               scripted({reply("office"), reply("office"), reply("office")}));
    EXPECT_TRUE(s.ok());
    // The first shot is still described, as the worker learns of the closed receiver only when it
    // sends. It then stops without an error and leaves the other two replies unused.
    EXPECT_EQ(log_->frame_counts.size() - before, 1u);
  }
  {
    // A model failure ends the worker with its text.
    sv::ResultChannel channel;
    std::atomic<bool> abort{false};
    // One reply for three shots, so the second call to the model fails. The result of the first
    // waits in the channel, since nobody receives while the worker runs on this thread.
    auto s = sv::run_deep_understanding_worker(shots, options(), abort, {}, channel, nullptr, scripted({reply("office")}));
    EXPECT_EQ(s.error(), "no reply scripted");
    // What was finished before the failure is still delivered, and only then does the channel
    // report its end.
    ASSERT_TRUE(channel.receive().has_value());
    EXPECT_FALSE(channel.receive().has_value());
  }
}

}  // namespace
