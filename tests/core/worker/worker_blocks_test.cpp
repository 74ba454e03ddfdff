// The worker's building blocks in process: model names and backends, spans
// and blocks, block text clean-up, the empty-block fallback and a whole
// block run on a scripted recogniser, the hallucination filter, the
// sentence-end split, the segment passes, the timing fixes and the event
// lines.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include "core/worker/block_alignment.hpp"
#include "core/worker/ffmpeg.hpp"
#include "core/worker/hallucination.hpp"
#include "core/worker/model_resolution.hpp"
#include "core/worker/protocol.hpp"
#include "core/worker/segment_hygiene.hpp"
#include "core/worker/sentence_split.hpp"
#include "core/worker/session.hpp"
#include "core/worker/transcribe.hpp"
#include "core/worker/vad_blocks.hpp"
#include "testkit/testkit.hpp"
#include "worker_fixture.hpp"

namespace brelvo::worker {
namespace {
namespace fs = std::filesystem;
using transcript::Segment;
using transcript::VadSegment;
using transcript::WordTimestamp;

WordTimestamp word(std::string t, double s, double e) { return WordTimestamp{std::move(t), s, e, std::nullopt}; }

std::vector<std::string> texts(const std::vector<Segment>& segs) {
  std::vector<std::string> out;
  for (const auto& s : segs) out.push_back(s.text);
  return out;
}

// Answers each recognition with the next scripted text (by the piece's
// length in samples when a table is given), counting the calls.
class ScriptedSession final : public RecognitionSession {
 public:
  explicit ScriptedSession(std::function<std::string(size_t)> answer) : answer_(std::move(answer)) {}
  const std::string& backend() const override { return backend_; }
  Result<std::string> transcribe_text(std::span<const float> samples, std::string_view) override {
    // Blocks of one wave are recognised at the same time, so the lock guards the counters and also
    // runs the scripted answers one after another. The tests read the counters without it, once
    // the run has returned.
    std::lock_guard lock(m_);
    ++calls;
    lengths.push_back(samples.size());
    return answer_(samples.size());
  }
  // The interface demands this method, but the scripted texts come through transcribe_text alone.
  Result<std::vector<Segment>> transcribe_segments(std::span<const float>, std::string_view) override {
    return std::vector<Segment>{};
  }
  Status set_hotwords(const std::vector<std::string>& h) override {
    hotwords = h;
    return ok_status();
  }
  int calls = 0;
  std::vector<size_t> lengths;
  std::vector<std::string> hotwords;

 private:
  std::mutex m_;
  // A member rather than a literal in backend(), because that method returns a reference.
  std::string backend_ = "qwen3";
  std::function<std::string(size_t)> answer_;
};

TEST(ModelNames, StemsCandidatesAndBackends) {
  EXPECT_EQ(model_file_stem("/m/ggml-Qwen3-ASR-0.6B-Q8_0.gguf"), "qwen3-asr-0.6b-q8_0");
  // The extension is removed only when written in lower case, and lower-casing comes after that,
  // so .GGUF survives as .gguf.
  EXPECT_EQ(model_file_stem("x.GGUF"), "x.gguf");
  // A name without an extension grows into several spellings, tried in this order with the given
  // name first. A name that already ends in .gguf stands for itself alone.
  EXPECT_EQ(model_filename_candidates("qwen3-asr-0.6b-q8_0"),
            (std::vector<std::string>{"qwen3-asr-0.6b-q8_0", "qwen3-asr-0.6b-q8_0.gguf", "Qwen3-ASR-0.6B",
                                      "Qwen3-ASR-0.6B.gguf", "qwen3-asr-0.6b.gguf", "ggml-qwen3-asr-0.6b-q8_0.bin"}));
  EXPECT_EQ(model_filename_candidates("qwen3-asr-0.6b-q8_0.gguf"),
            (std::vector<std::string>{"qwen3-asr-0.6b-q8_0.gguf"}));
  EXPECT_EQ(model_filename_candidates("PARAKEET-TDT-0.6B-JA").size(), 4u);
  struct Case {
    const char* name;
    // The whisper name matches no known family and falls back to qwen3. The two Voxtral rows show
    // that 4B in a name is not enough for voxtral4b: Voxtral-Mini-4B is still plain voxtral.
    const char* backend;
  } cases[] = {{"mimo_asr_7b.gguf", "mimo-asr"},
               {"Voxtral-Mini-4B.gguf", "voxtral"},
               {"whisper-large-v3.gguf", "qwen3"},
               {"parakeet-tdt-0.6b-v2.gguf", "parakeet"},
               {"moss-transcribe-diarize-q8.gguf", "moss-diarize"},
               {"voxtral-4b-q8.gguf", "voxtral4b"}};
  for (const auto& c : cases) EXPECT_EQ(infer_orvikasr_backend_from_name(c.name), c.backend) << c.name;
  EXPECT_TRUE(is_parakeet_tdt_0_6b_ja_model("/x/nvidia-parakeet-tdt-0.6b-ja-q8_0.gguf"));
  // The language part must match as a whole: jax begins with ja but is another name.
  EXPECT_FALSE(is_parakeet_tdt_0_6b_ja_model("parakeet-tdt-0.6b-jax"));
  // Blanks around the code, its case and a region suffix do not matter.
  EXPECT_TRUE(is_japanese_language(" JA-jp "));
  EXPECT_TRUE(is_english_language("英文"));
}

TEST(ModelNames, FolderWinsOverFileInAnyRoot) {
  testkit::TempDir a, b;
  fs::create_directory(a / "Qwen3-ASR-0.6B");
  testkit::write_file(b / "qwen3-asr-0.6b-q8_0.gguf", "x");
  // The root with the plain file comes first in the list, yet the folder in the second root is
  // chosen. Folders are thus looked for in all roots before any file is accepted.
  auto found = find_orvikasr_model_path_in_roots("qwen3-asr-0.6b-q8_0", {b.path(), a.path()});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, a / "Qwen3-ASR-0.6B");
  auto missing = find_orvikasr_model_path_in_roots("nothing", {a.path()});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "模型未找到：nothing，已搜索目录：" + a.path().string());
}

TEST(ModelNames, AlignmentModelByLanguage) {
  testkit::TempDir root;
  // Points the model search at an empty folder, so the lookups below fail until the test writes a
  // model there.
  testkit::ScopedEnv env("BRELVO_MODEL_DIR", root.path().c_str());
  EXPECT_EQ(specialized_alignment_model_for_language("pt_BR")->second, "Portuguese");
  EXPECT_FALSE(specialized_alignment_model_for_language("ZH_cn"));
  EXPECT_FALSE(specialized_alignment_model_for_language("Español"));
  // The error depends on the language: German names its specialised model, Japanese has a text of
  // its own, and auto gets the general one.
  EXPECT_EQ(resolve_alignment_model_kind(nullptr, "de").error(), "Missing German alignment model");
  EXPECT_EQ(resolve_alignment_model_kind(nullptr, "ja").error(), "请先下载日语对齐模型");
  EXPECT_EQ(resolve_alignment_model_kind(nullptr, "auto").error(), "对齐模型未找到，请先在软件中下载对齐模型");
  testkit::write_file(root / "wav2vec2-large-xlsr-53-chinese-zh-cn-q8_0.gguf", "x");
  // English has no file of its own here and is served by the Chinese alignment model.
  EXPECT_EQ(*resolve_alignment_model_kind(nullptr, "en"), root / "wav2vec2-large-xlsr-53-chinese-zh-cn-q8_0.gguf");
}

TEST(Spans, MergeIntoBlocks) {
  struct Case {
    // With a 25 s limit, a gap of 1.5 s joins two spans and a gap of 2 s does not. The limit
    // counts from the block's start to the new span's end and includes 25 itself: {0, 20} takes in
    // {21, 25} but not {21, 26}. In the first row {21, 30} would make 30 s, so it opens a new
    // block.
    std::vector<VadSegment> spans;
    std::vector<std::pair<double, double>> blocks;
  } cases[] = {
      {{{0, 10}, {11.5, 20}, {21, 30}}, {{0, 20}, {21, 30}}},
      {{{0, 5}, {7, 9}}, {{0, 5}, {7, 9}}},
      {{{0, 3}, {4.5, 6}, {9, 10}}, {{0, 6}, {9, 10}}},
      {{{0, 20}, {21, 26}}, {{0, 20}, {21, 26}}},
      {{{0, 20}, {21, 25}}, {{0, 25}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<double, double>> got;
    for (const auto& b : merge_vad_segments_for_alignment(c.spans, 25.0)) got.emplace_back(b.start, b.end);
    EXPECT_EQ(got, c.blocks);
  }
}

TEST(BlockText, MossTagsAndCleanUp) {
  // A speaker tag between two texts becomes a Chinese comma, while the leading tag and the time
  // tag at the end leave nothing behind.
  EXPECT_EQ(strip_moss_diarize_tags("[S1]你好 [S2]谢谢[12.5]"), "你好，谢谢");
  // No comma is added where the text before the tag already ends in punctuation.
  EXPECT_EQ(strip_moss_diarize_tags("好。[S2]再见"), "好。再见");
  // Only S with a number in closed brackets is a tag; everything else in brackets stays as text.
  EXPECT_EQ(strip_moss_diarize_tags("[S]a[Sx]b[open"), "[S]a[Sx]b[open");
  // Two steps show here: the second line is dropped as a known hallucination, then the blank
  // between Chinese characters goes.
  EXPECT_EQ(normalize_orvikasr_block_text("你好 世界\n谢谢观看", "qwen3", "auto", {}), "你好世界");
  // Only a single blank with CJK on both sides is removed. The run of two blanks stays, and so
  // does the blank before a Latin letter.
  EXPECT_EQ(remove_whitespace_between_cjk("中  文 字 a b"), "中  文字 a b");
}

TEST(Hallucination, Lines) {
  EXPECT_EQ(clear_illusion_text("谢谢观看", {}), "");
  // The phrase is removed only when it is the entire line, so real speech that contains it is
  // kept.
  EXPECT_EQ(clear_illusion_text("今天谢谢观看的朋友", {}), "今天谢谢观看的朋友");
  // The match ignores case, and the other lines of the text survive.
  EXPECT_EQ(clear_illusion_text("字幕由 AMARA.ORG 社群提供\nok", {}), "ok");
  // Builds `total` words of which the first `same` are equal and the rest distinct. 7 of 12 (58%)
  // counts as repetitive and 6 of 12 (exactly half) does not.
  auto repeat = [](int same, int total) {
    std::string s;
    for (int i = 0; i < total; ++i) s += (i < same ? std::string("abcd") : "w" + std::to_string(1000 + i)) + " ";
    return s;
  };
  EXPECT_TRUE(is_repetitive_illusion(repeat(7, 12)));
  EXPECT_FALSE(is_repetitive_illusion(repeat(6, 12)));
  EXPECT_FALSE(is_repetitive_illusion("no no no no no no no no no no no no no"));  // under 40 characters
  const std::vector<std::string> hot = {"alpha", "beta", "gamma", "delta", "omega"};
  // A line made up of nothing but hotwords is taken as the recogniser echoing its prompt list and
  // dropped. With only three of its five words in the list it is kept.
  EXPECT_FALSE(keep_non_illusion_line("alpha, beta, gamma, delta, omega", hot));
  EXPECT_TRUE(keep_non_illusion_line("alpha, beta, gamma, delta, omega", {"alpha", "beta", "gamma"}));
}

TEST(EmptyBlock, FallbackSplitsBetweenSpans) {
  // Five spans in a 10 s block; only pieces made of one span answer.
  std::vector<VadSegment> spans = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 9}};
  std::vector<float> samples(160000, 0.1f);
  // The limit of 60000 samples lies between one span and two. The shortest two-span piece is 3.5
  // s, 56000 samples, which padding lifts to 62400; the longest one-span piece runs from 7.5 to 10
  // s, 40000 samples before padding.
  ScriptedSession session([](size_t n) { return n < 60000 ? std::string("片") : std::string(); });
  auto out = transcribe_empty_vad_block_with_split_fallback(session, samples, spans, "auto", "qwen3", 0, 10, {});
  ASSERT_TRUE(out.ok());
  // [0,2) [2,5) -> [0,1) [1,2) [2,3) [3,5) -> [3,4) [4,5)
  EXPECT_EQ(out->recognitions, 8u);
  // The texts are joined in time order, one line per span, although the pieces were answered at
  // different depths of the splitting.
  EXPECT_EQ(out->text, "片\n片\n片\n片\n片");
  EXPECT_EQ(session.lengths.front(), 3200u + 56000u + 3200u);  // 0 .. midpoint 3.5 s, padded
  ScriptedSession none([](size_t) { return std::string(); });
  // Without samples there is nothing to cut, so the recogniser is not called at all.
  EXPECT_EQ(transcribe_empty_vad_block_with_split_fallback(none, {}, spans, "auto", "qwen3", 0, 10, {})->recognitions,
            0u);
}

// Runs transcribe_with_vad_blocks on real speech audio with a scripted recogniser and no aligner.
// SetUp fills run_ with one span per spoken word, services() supplies the fakes, and the counters
// show how often a session was opened and cleared.
class BlockRun : public ::testing::Test {
 protected:
  void SetUp() override {
    speech_ = worker_test::speech_parts({"one", "two", "three"}, 3.0, dir_.path());
    // A fatal failure in SetUp makes gtest skip the test body, so a missing speech tool does not
    // show up as a wrong transcript.
    ASSERT_EQ(speech_.spans.size(), 3u) << "espeak-ng or sox failed";
    ASSERT_TRUE(worker_test::write_wav(audio_, speech_.samples));
    run_.audio = audio_;
    run_.language = "auto";
    run_.model = "/model.gguf";
    run_.model_name = "model";
    run_.backend = "qwen3";
    run_.alignment_model = "/align.gguf";
    run_.hotwords = {"hot"};
    std::vector<VadSegment> spans;
    for (auto [a, b] : speech_.spans) spans.push_back({a, b});
    run_.request_spans = spans;
    run_.started = std::chrono::steady_clock::now();
  }

  // Starts from the real services and replaces what would need a model. The lambdas hold the
  // session by value but the fixture by pointer, so the result must not outlive the test.
  WorkerServices services(std::shared_ptr<ScriptedSession> s) {
    WorkerServices out = default_worker_services();
    out.sessions.get = [s, this](const fs::path&, const std::string&,
                                 bool) -> Result<std::shared_ptr<RecognitionSession>> {
      ++opened_;
      return std::shared_ptr<RecognitionSession>(s);
    };
    out.sessions.clear = [this](const fs::path&, const std::string&, bool) { ++cleared_; };
    // Passes the segments through unchanged, so the tests can compare the scripted texts exactly.
    out.normalize_numbers = [](std::vector<Segment> s, std::string_view) -> Result<std::vector<Segment>> { return s; };
    // The scripted texts name no real alignment model: segments keep their
    // block timing.
    out.aligner = no_alignment();
    return out;
  }

  testkit::TempDir dir_;
  testkit::TempDir tmp_;
  // Sends the run's temporary files to tmp_, where the tests check that none are left. It must be
  // declared after tmp_: it needs that path when built, and on destruction the variable is
  // restored before the folder goes.
  testkit::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().c_str()};
  fs::path audio_ = dir_ / "a.wav";
  worker_test::Speech speech_;
  VadBlocksRun run_;
  int opened_ = 0, cleared_ = 0;
};

TEST_F(BlockRun, EmptyMiddleBlockFallsBackAndTheRunAssemblesThreeSegments) {
  // Calls 1 and 2 (first wave, either order) answer; the third block stays
  // empty twice and then answers in its one fallback piece.
  std::atomic<int> n{0};
  auto session = std::make_shared<ScriptedSession>([&](size_t) {
    // The answer depends on the call's number, not on the block, because the first two blocks may
    // arrive in either order. Call 3 is the third block, call 4 its second try and call 5 the
    // fallback piece.
    const int i = ++n;
    if (i <= 2) return std::string(i == 1 ? "第一。" : "第二");
    if (i <= 4) return std::string("  ");
    return std::string("第三句。 结束");
  });
  auto t = transcribe_with_vad_blocks(run_, services(session));
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(session->calls, 5);
  EXPECT_EQ(session->hotwords, (std::vector<std::string>{"hot"}));
  // All blocks share one session, which is cleared once at the end.
  EXPECT_EQ(opened_, 1);
  EXPECT_EQ(cleared_, 1);
  // Three blocks give four segments: the third block's text is split after its full stop. The full
  // stop that ends 第一。 adds no empty segment.
  ASSERT_EQ(t->segments.size(), 4u);
  EXPECT_EQ(t->segments[2].text, "第三句。");
  EXPECT_EQ(t->segments[3].text, "结束");
  EXPECT_EQ(t->vad_segments.size(), 3u);
  for (const auto& s : t->segments) {
    // No aligner ran, yet each segment has words, because missing ones are filled in from the
    // block timing.
    ASSERT_TRUE(s.words);
    EXPECT_LE(s.start, s.end);
  }
  // Times inside a block count from its start; this shows that they were moved to the position in
  // the recording, with 0.2 s of leeway.
  EXPECT_GE(t->segments[2].start, speech_.spans[2].first - 0.2);
  EXPECT_TRUE(worker_test::folder_entries(tmp_.path()).empty());
}

TEST_F(BlockRun, AllBlocksBlankFailsAndCleansUp) {
  // The recogniser does answer, but the answer is a known hallucination line. Clean-up empties it,
  // so each block counts as blank and the run has no result.
  auto session = std::make_shared<ScriptedSession>([](size_t) { return std::string("谢谢观看"); });
  auto t = transcribe_with_vad_blocks(run_, services(session));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), "无转录结果");
  EXPECT_TRUE(worker_test::folder_entries(tmp_.path()).empty());
}

// A block whose recognition answers an error ends the run with that error; a
// block task that throws ends it with the task's failure text. Either way
// after its wave.
TEST_F(BlockRun, RecognitionErrorEndsTheRunAfterItsWave) {
  struct Failing final : RecognitionSession {
    explicit Failing(bool throws) : throws(throws) {}
    bool throws;
    std::string b = "qwen3";
    // Atomic because the two tasks of a wave call this session at once and, unlike in
    // ScriptedSession, no lock protects the count.
    std::atomic<int> calls{0};
    const std::string& backend() const override { return b; }
    Result<std::string> transcribe_text(std::span<const float>, std::string_view) override {
      ++calls;
      if (throws) throw std::runtime_error("out of memory");
      return err(std::string("session 转录失败，后端：qwen3"));
    }
    Result<std::vector<Segment>> transcribe_segments(std::span<const float>, std::string_view) override {
      return std::vector<Segment>{};
    }
    Status set_hotwords(const std::vector<std::string>&) override { return ok_status(); }
  };
  struct Case {
    bool throws;
    std::string error;
  };
  for (const Case& c :
       {Case{false, "session 转录失败，后端：qwen3"}, Case{true, "zebASR 分段任务执行失败：out of memory"}}) {
    SCOPED_TRACE(c.error);
    auto failing = std::make_shared<Failing>(c.throws);
    // The null session is never handed out: the getter is replaced on the next line, and only the
    // other fakes are kept.
    WorkerServices s = services(nullptr);
    s.sessions.get = [failing](const fs::path&, const std::string&,
                               bool) -> Result<std::shared_ptr<RecognitionSession>> {
      return std::shared_ptr<RecognitionSession>(failing);
    };
    auto t = transcribe_with_vad_blocks(run_, s);
    ASSERT_FALSE(t.ok());
    // An error result comes through word for word, while an exception's text gets the task prefix
    // in front.
    EXPECT_EQ(t.error(), c.error);
    EXPECT_EQ(failing->calls.load(), 2);  // the second wave never starts
    EXPECT_TRUE(worker_test::folder_entries(tmp_.path()).empty());
  }
}

TEST(SentenceSplit, Cases) {
  Segment s{std::nullopt, 0.0, 1.0, "你好。再见",
            std::vector<WordTimestamp>{word("你好。", 0.0, 0.6), word("再见", 0.6, 1.0)}};
  auto out = split_segments_at_sentence_ends({s});
  // The cut falls on the word boundary at 0.6 s, and the second segment takes its start from its
  // own first word.
  ASSERT_EQ(texts(out), (std::vector<std::string>{"你好。", "再见"}));
  EXPECT_DOUBLE_EQ(out[1].start, 0.6);
  EXPECT_DOUBLE_EQ(out[1].end, 1.0);

  auto pieces = split_word_at_sentence_ends(word("好。再", 0.0, 0.9), std::nullopt, std::nullopt);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].word.word, "好。");
  // Time is shared out evenly by character: three characters over 0.9 s are 0.3 s each, so the
  // first two end at 0.6.
  EXPECT_NEAR(pieces[0].word.end, 0.6, 1e-9);
  EXPECT_TRUE(pieces[0].ends_sentence);
  EXPECT_FALSE(pieces[1].ends_sentence);

  // A dot between digits is a decimal point. The last two arguments are the characters before and
  // after the word, so the rule also holds when the number is spread over several words, as in the
  // second and fourth checks.
  EXPECT_FALSE(split_word_at_sentence_ends(word("3.5", 0, 1), std::nullopt, std::nullopt).back().ends_sentence);
  EXPECT_FALSE(split_word_at_sentence_ends(word("3.", 0, 1), std::nullopt, U'5').back().ends_sentence);
  EXPECT_TRUE(split_word_at_sentence_ends(word("。", 0, 1), std::nullopt, std::nullopt).back().ends_sentence);
  EXPECT_FALSE(split_word_at_sentence_ends(word(".", 0, 1), U'1', U'2').back().ends_sentence);

  // A sentence end on the last word leaves nothing after it, so no empty segment is made.
  Segment last{std::nullopt, 0, 1, "a b.", std::vector<WordTimestamp>{word("a", 0, .5), word("b.", .5, 1)}};
  EXPECT_EQ(split_segments_at_sentence_ends({last}).size(), 1u);
  // The words spell another text than the segment, so no cut can be placed in it and the segment
  // stays whole, although the word a. ends a sentence.
  Segment mismatch{std::nullopt, 0, 1, "x. y", std::vector<WordTimestamp>{word("a.", 0, .5), word("b", .5, 1)}};
  EXPECT_EQ(texts(split_segments_at_sentence_ends({mismatch})), (std::vector<std::string>{"x. y"}));
}

TEST(SegmentPasses, HygieneAndJapanese) {
  std::vector<Segment> segs = {
      {std::nullopt, 0, 1, "  a \t b  c ", std::vector<WordTimestamp>{word("  ", 0, 1), word("", 0, 1)}}};
  sanitize_transcript_segments(segs);
  EXPECT_EQ(segs[0].text, "a b c");
  // Runs of blanks in a word shrink to one but are not trimmed away, unlike at the ends of the
  // segment's text. An empty word is kept, so the word count does not change.
  EXPECT_EQ((*segs[0].words)[0].word, " ");
  EXPECT_EQ((*segs[0].words)[1].word, "");

  Segment ja{std::nullopt, 0, 3, "今日は、晴れ。明日",
             std::vector<WordTimestamp>{word("今日", 0, .5), word("は", .5, .7), word("、", .7, .8),
                                        word("晴れ", .8, 1.5), word("。", 1.5, 1.6), word("明日", 2, 3)}};
  // Only the full stop splits the segment; the comma does not. The mark stays with the text before
  // it.
  EXPECT_EQ(texts(split_japanese_segment_at_punctuation(ja, "ja")),
            (std::vector<std::string>{"今日は、晴れ。", "明日"}));
  auto parts = split_word_at_japanese_punctuation(word("了解。OK", 0, 1));
  ASSERT_EQ(parts.size(), 3u);
  // The mark becomes a piece of its own. Five characters share 1 s, 0.2 s each, so 。 as the third
  // runs from 0.4 to 0.6.
  EXPECT_NEAR(parts[1].start, 0.4, 1e-9);
  EXPECT_NEAR(parts[1].end, 0.6, 1e-9);

  Segment latin{
      std::nullopt, 0, 1, "AI",
      std::vector<WordTimestamp>{word("A", 0, .1), word("I", .12, .2), word("AB", .5, .6), word("12", .65, .7)}};
  auto merged = split_japanese_segments_by_vad_boundaries({latin}, {}, "ja");
  ASSERT_EQ(merged.size(), 1u);
  ASSERT_EQ(merged[0].words->size(), 3u);
  EXPECT_EQ((*merged[0].words)[0].word, "AI");
}

TEST(Timing, PerCharacterWordsAndTails) {
  // A segment the aligner left without words is timed by its characters
  // (blanks count), in the words of its script.
  struct Case {
    const char* text;
    std::vector<std::string> words;
    std::vector<std::pair<double, double>> times;
  };
  // Latin, Cyrillic and Korean words stay whole, Chinese is timed per character and the Thai text
  // is one word. A blank stays in the word before it and takes up time, but that word ends before
  // it: in 안녕 ok five characters get 0.2 s each, so the first word ends at 2.4 and the next starts
  // at 2.6.
  const Case cases[] = {
      {"abcd", {"abcd"}, {{2.0, 3.0}}},
      {"中文", {"中", "文"}, {{2.0, 2.5}, {2.5, 3.0}}},
      {"Мы идём", {"Мы ", "идём"}, {{2.0, 2.0 + 2.0 / 7}, {2.0 + 3.0 / 7, 3.0}}},
      {"안녕 ok", {"안녕 ", "ok"}, {{2.0, 2.4}, {2.6, 3.0}}},
      {"ดี", {"ดี"}, {{2.0, 3.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<Segment> segs = {{std::nullopt, 2.0, 3.0, c.text, std::nullopt}};
    ensure_ctc_word_timestamps(segs);
    ASSERT_TRUE(segs[0].words.has_value());
    ASSERT_EQ(segs[0].words->size(), c.words.size());
    for (std::size_t i = 0; i < c.words.size(); ++i) {
      EXPECT_EQ((*segs[0].words)[i].word, c.words[i]);
      EXPECT_NEAR((*segs[0].words)[i].start, c.times[i].first, 1e-9);
      EXPECT_NEAR((*segs[0].words)[i].end, c.times[i].second, 1e-9);
    }
  }

  Segment s{std::nullopt, 10, 11.9, "x。", std::vector<WordTimestamp>{word("x", 11.2, 11.8), word("。", 11.85, 11.9)}};
  // The last spoken word ends 0.2 s before the speech span does and is stretched to 12.0. The
  // punctuation after it moves along, so that the words do not overlap.
  extend_ctc_word_tails_to_vad_ends(s, {{10.0, 12.0}});
  EXPECT_DOUBLE_EQ((*s.words)[0].end, 12.0);
  EXPECT_DOUBLE_EQ((*s.words)[1].start, 12.0);
  EXPECT_DOUBLE_EQ(s.end, 12.0);

  Segment far{std::nullopt, 9, 10, "x", std::vector<WordTimestamp>{word("x", 9.0, 9.5)}};
  extend_ctc_word_tails_to_vad_ends(far, {{9.0, 10.0}});
  // Here the span ends 0.5 s after the word, too far to stretch. The segment's end is pulled back
  // from 10 to the word's end instead.
  EXPECT_DOUBLE_EQ((*far.words)[0].end, 9.5);
  EXPECT_DOUBLE_EQ(far.end, 9.5);
}

TEST(AlignmentJob, ShortBlocksAndMissingModel) {
  testkit::TempDir dir;
  ASSERT_TRUE(worker_test::write_wav(dir / "short.wav", std::vector<float>(1280, 0.1f)));
  ASSERT_TRUE(worker_test::write_wav(dir / "long.wav", std::vector<float>(16000, 0.1f)));
  int calls = 0;
  BlockAligner aligner = no_alignment();
  // Checks that the spans arrive relative to the block: 10.5 in the recording less the block start
  // of 10.0 is 0.5. The word it returns ends before it starts, to test the repair.
  aligner.align_words = [&](std::string_view, std::span<const float>, const fs::path&, bool,
                            const std::vector<VadSegment>& spans) -> Result<std::vector<WordTimestamp>> {
    ++calls;
    EXPECT_DOUBLE_EQ(spans[0].start, 0.5);
    return std::vector<WordTimestamp>{word("w", 0.1, 0.05)};
  };
  BlockAlignmentJob job{"文本", dir / "short.wav", fs::path("/a.gguf"), 0, false, {{10.5, 11}}, 10.0};
  auto r = align_block_with_ctc(job, aligner);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->words);
  // 1280 samples are 0.08 s, too short to align: the aligner is not called, and the segment covers
  // the block from 10.0 to 10.08 without words.
  EXPECT_DOUBLE_EQ(r->end, 10.08);
  EXPECT_EQ(calls, 0);
  job.block_file = dir / "long.wav";
  r = align_block_with_ctc(job, aligner);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->words);
  EXPECT_DOUBLE_EQ(r->start, 10.1);
  EXPECT_DOUBLE_EQ(r->end, 10.1);  // an end before the start is raised to it
  job.model.reset();
  EXPECT_EQ(align_block_with_ctc(job, aligner).error(), "对齐模型未找到，请先在 zebone 下载对齐模型");
  // Linux allows 15 bytes for a thread name, so the longer one is cut there.
  EXPECT_EQ(os_thread_name("zebone-ctc-align-12"), "zebone-ctc-alig");
  EXPECT_EQ(os_thread_name("短名"), "短名");
}

TEST(Protocol, EventLinesAndExitText) {
  EXPECT_EQ(progress_event_json(20), R"({"type":"progress","value":20})");
  EXPECT_EQ(log_event_json("info", "x"), R"({"type":"log","level":"info","message":"x"})");
  EXPECT_EQ(result_event_json(err(std::string("bad"))),
            R"({"type":"result","ok":false,"transcript":null,"error":"bad"})");
  // An exit code of -1 with signal 9 stands for a killed process; the signal is added to the text
  // only when there is one.
  process::ExitStatus killed{-1, 9};
  EXPECT_EQ(format_worker_exit_status(killed), "status=" + killed.text() + ", signal=9");
  const process::ExitStatus exited{1, 0};
  EXPECT_EQ(format_worker_exit_status(exited), "status=" + exited.text());
  auto req = json::read_record<OrvikAsrWorkerRequest>(
      R"({"audio_path":"a","model_path":"m","alignment_model_path":null,"backend":"b","language":"auto","use_gpu":true,"hotwords":[" a ","a","b,c",""],"extra":1})");
  // The unknown key is ignored, and the missing span list reads as unset rather than empty.
  ASSERT_TRUE(req.ok());
  EXPECT_FALSE(req->vad_segments);
  // Blanks are trimmed first, which makes the second a a duplicate. The entry with a comma and the
  // empty one are dropped.
  EXPECT_EQ(normalize_orvikasr_hotwords(req->hotwords), (std::vector<std::string>{"a"}));
}

TEST(Audio, WavLoaderAndSplitting) {
  testkit::TempDir dir;
  // 44.1 kHz stereo, 16-bit: 44100 frames become 16000 mono samples.
  std::string wav = "RIFF";
  // WAV numbers are little-endian, so the lowest byte is written first on any machine.
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) wav.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto u16 = [&](uint16_t v) {
    wav.push_back(static_cast<char>(v));
    wav.push_back(static_cast<char>(v >> 8));
  };
  const uint32_t bytes = 44100 * 4;
  // The RIFF size counts everything after itself: 36 bytes of header and the sample data.
  u32(36 + bytes);
  wav += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(2);
  u32(44100);
  u32(44100 * 4);
  u16(4);
  u16(16);
  wav += "data";
  u32(bytes);
  for (int i = 0; i < 44100; ++i) {
    u16(16384);
    u16(0);
  }
  testkit::write_file(dir / "st.wav", wav);
  auto samples = load_audio_as_mono_16k_f32(dir / "st.wav");
  ASSERT_TRUE(samples.ok()) << samples.error();
  ASSERT_EQ(samples->size(), 16000u);
  // The left channel is 16384 / 32768 = 0.5 and the right is 0, so the mono mix is 0.25.
  EXPECT_NEAR((*samples)[100], 0.25f, 1e-4);
  testkit::write_file(dir / "bad.wav", "nope");
  EXPECT_FALSE(load_audio_as_mono_16k_f32(dir / "bad.wav").ok());

  ASSERT_TRUE(worker_test::write_wav(dir / "-i.wav", std::vector<float>(16000 * 8, 0.1f)));
  auto parts = split_audio_file_batch(dir / "-i.wav", {{0.0, 2.5}, {3.0, 7.25}}, dir.path());
  ASSERT_TRUE(parts.ok()) << parts.error();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[1].first, dir / "segment_0001.wav");
  EXPECT_DOUBLE_EQ((*parts)[1].second, 3.0);
  // 3.0 to 7.25 s is 4.25 s, or 68000 samples at 16 kHz. Each part carries its start time, so
  // later steps can move block times back to the recording.
  EXPECT_EQ(load_audio_as_mono_16k_f32((*parts)[1].first)->size(), 68000u);
  // One range of zero length fails the entire batch, although the first range is valid.
  auto bad = split_audio_file_batch(dir / "-i.wav", {{0.0, 1.0}, {2.0, 2.0}}, dir.path());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "无效音频切段范围：2.000-2.000");
  // An empty list returns before the audio or the folder is touched, so paths that do not exist do
  // no harm.
  EXPECT_TRUE(split_audio_file_batch("/no/such", {}, "/no/such/dir")->empty());
}

TEST(Ffmpeg, FoundBesideTheExecutableFirst) {
  testkit::TempDir dir;
  fs::create_directories(dir / "bin");
  testkit::write_file(dir / "bin" / "ffmpeg", "");  // not executable: skipped
  testkit::write_file(dir / "bin" / "ffmpeg-x86_64-unknown-linux-gnu", "");
  fs::permissions(dir / "bin" / "ffmpeg-x86_64-unknown-linux-gnu", fs::perms::owner_exec, fs::perm_options::add);
  // The plain name would be preferred but cannot be executed, so the name with the platform suffix
  // is taken.
  EXPECT_EQ(*find_ffmpeg_binary_near(dir / "bin", std::nullopt), dir / "bin" / "ffmpeg-x86_64-unknown-linux-gnu");
  fs::create_directories(dir / "empty" / "ffmpeg");  // a folder is no candidate
  auto none = find_ffmpeg_binary_near(dir / "empty", std::nullopt);
  ASSERT_FALSE(none.ok());
  // The error names the folder that was searched.
  EXPECT_NE(none.error().find((dir / "empty").string()), std::string::npos) << none.error();
}

}  // namespace
}  // namespace brelvo::worker
