// The wav2vec2 beam decoder's placement and pruning on hand-set frames, and
// the session's rows: each decoded record one word, greedy by default and the
// beam search when the session's beam width is 2 or more.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "families/wav2vec2/wav2vec2.h"
#include "kernel_support.hpp"
#include "orvikasr.h"
#include "session.h"
#include "testkit/testkit.hpp"
#include "w2v_model.hpp"

namespace fidelity_w2v {
namespace {

using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;

// Frames of probabilities over the kit's vocabulary ("<pad>" the blank, then
// "<s>", "</s>", "<unk>", "|", "a", "b", "c"); ids not given get 1e-6. The
// logits are their logarithms.
std::vector<float> frames(const std::vector<std::vector<std::pair<int, double>>>& probs) {
  std::vector<float> l;
  for (const auto& f : probs) {
    std::vector<double> p(8, 1e-6);
    for (const auto& [id, v] : f) p[static_cast<size_t>(id)] = v;
    for (double v : p) l.push_back(static_cast<float>(std::log(v)));
  }
  return l;
}

// A model record holding only what the decoders read.
struct VocabularyOnly : orvikasr::wav2vec2_model {
  VocabularyOnly() {
    vocab_size = 8;
    pad_token_id = 0;
    tokens = w2v_test::kTokens;
  }
};

constexpr int kBlank = 0, kA = 5, kB = 6;

// Blank is the argmax of the first two frames, yet "a" holds more of their
// paths than the empty prefix; the third frame is "b". The winner "ab" has a
// token no frame after the cursor has as its argmax: "a" gets no record and
// "b" is placed from the same cursor, on frame 2.
TEST(W2vBeamPlacement, AnUnplacedTokenKeepsTheCursorForTheNext) {
  const VocabularyOnly m;
  const std::vector<float> l = frames(
      {{{kBlank, 0.4}, {kA, 0.35}, {kB, 0.25}}, {{kBlank, 0.4}, {kA, 0.35}, {kB, 0.25}}, {{kB, 0.99}, {kBlank, 0.01}}});
  const auto greedy = orvikasr::wav2vec2_greedy_decode_with_probs(m, l.data(), 3);
  ASSERT_EQ(greedy.size(), 1u);
  EXPECT_EQ(greedy[0].text, "b");
  const auto beam = orvikasr::wav2vec2_beam_decode_with_probs(m, l.data(), 3, 8, 0.0f);
  ASSERT_EQ(beam.size(), 1u);
  EXPECT_EQ(beam[0].text, "b");
  EXPECT_EQ(beam[0].id, kB);
  EXPECT_EQ(beam[0].first_frame, 2);
  EXPECT_EQ(beam[0].last_frame, 2);
  EXPECT_NEAR(beam[0].p, 0.99, 1e-4);

  // The first two frames alone: the winner "a" is placed nowhere.
  EXPECT_TRUE(orvikasr::wav2vec2_beam_decode_with_probs(m, l.data(), 2, 8, 0.0f).empty());
  // Width 0 leaves no hypothesis after the first frame.
  EXPECT_TRUE(orvikasr::wav2vec2_beam_decode_with_probs(m, l.data(), 3, 0, 2.3f).empty());
}

// Frame 0: blank 0.905, "a" 0.09 (2.31 below blank in log terms), "b" 0.005.
// Frame 1: "a" 0.49, "b" 0.51. Kept, the paths through "a" on frame 0 make
// "a" the winner (0.4876 against 0.4641), and "a" is no frame's argmax: no
// record. With the margin 2.3 "a" is pruned on frame 0 and "b" wins, placed
// on frame 1. The width (8) never cuts here: only the margin differs.
TEST(W2vBeamPruning, TheMarginRemovesCandidatesBeforeTheWidth) {
  const VocabularyOnly m;
  const std::vector<float> l = frames({{{kBlank, 0.905}, {kA, 0.09}, {kB, 0.005}}, {{kA, 0.49}, {kB, 0.51}}});
  EXPECT_TRUE(orvikasr::wav2vec2_beam_decode_with_probs(m, l.data(), 2, 8, 0.0f).empty());
  const auto pruned = orvikasr::wav2vec2_beam_decode_with_probs(m, l.data(), 2, 8, 2.3f);
  ASSERT_EQ(pruned.size(), 1u);
  EXPECT_EQ(pruned[0].text, "b");
  EXPECT_EQ(pruned[0].first_frame, 1);
  // A margin wider than the gap keeps "a".
  EXPECT_TRUE(orvikasr::wav2vec2_beam_decode_with_probs(m, l.data(), 2, 8, 2.4f).empty());
}

struct SessionClose {
  void operator()(orvikasr_session* s) const { orvikasr_session_close(s); }
};
struct ResultFree {
  void operator()(orvikasr_session_result* r) const { orvikasr_session_result_free(r); }
};

// The session's words are the decoder's records, one each, with centisecond
// times from the frame duration; the segment's text is their texts joined
// and trimmed, from 0 to the input's length.
TEST(W2vSessionRows, EachRecordIsOneWordWithTheDecoderOfTheBeamWidth) {
  TempDir dir;
  const auto path = dir / "w2v.gguf";
  w2v_test::Options o;
  o.vocab = 8;
  ASSERT_TRUE(w2v_test::model(o).write(path));
  const std::vector<float> pcm = kernels_test::test_signal(24011);
  const int32_t n = static_cast<int32_t>(pcm.size());
  orvikasr_session_params p{2, 2, 0, 0, 1, -1};
  testing::internal::CaptureStderr();
  std::unique_ptr<orvikasr_session, SessionClose> s(orvikasr_session_open_with_params(path.c_str(), "wav2vec2", &p));
  orvikasr::wav2vec2_model m;
  const bool loaded = orvikasr::wav2vec2_load(path.c_str(), m);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_NE(s, nullptr) << log;
  ASSERT_TRUE(loaded) << log;
  EXPECT_EQ(s->beam_size, 1);
  const std::vector<float> logits = orvikasr::wav2vec2_compute_logits(m, pcm.data(), n, 2);
  const int T = static_cast<int>(logits.size() / 8);
  ASSERT_GT(T, 10);
  for (const int width : {1, 4}) {
    SCOPED_TRACE(width);
    s->beam_size = width;
    const std::vector<orvikasr::wav2vec2_decoded_token> records =
        width < 2 ? orvikasr::wav2vec2_greedy_decode_with_probs(m, logits.data(), T)
                  : orvikasr::wav2vec2_beam_decode_with_probs(m, logits.data(), T, width, 2.3f);
    ASSERT_FALSE(records.empty());
    std::unique_ptr<orvikasr_session_result, ResultFree> r(orvikasr_session_transcribe(s.get(), pcm.data(), n));
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(orvikasr_session_result_n_segments(r.get()), 1);
    EXPECT_EQ(orvikasr_session_result_segment_t0(r.get(), 0), 0);
    EXPECT_EQ(orvikasr_session_result_segment_t1(r.get(), 0), static_cast<int64_t>(n) * 100 / 16000);
    ASSERT_EQ(orvikasr_session_result_n_words(r.get(), 0), static_cast<int32_t>(records.size()));
    std::string text;
    for (size_t j = 0; j < records.size(); ++j) {
      const auto& rec = records[j];
      const auto i = static_cast<int32_t>(j);
      text += rec.text;
      EXPECT_EQ(orvikasr_session_result_word_text(r.get(), 0, i), rec.text) << j;
      EXPECT_FLOAT_EQ(orvikasr_session_result_word_p(r.get(), 0, i), rec.p) << j;
      const float dur = 320.0f / 16000.0f;
      EXPECT_EQ(orvikasr_session_result_word_t0(r.get(), 0, i),
                static_cast<int64_t>(static_cast<double>(static_cast<float>(rec.first_frame) * dur) * 100.0))
          << j;
      EXPECT_EQ(orvikasr_session_result_word_t1(r.get(), 0, i),
                static_cast<int64_t>(static_cast<double>(static_cast<float>(rec.last_frame + 1) * dur) * 100.0))
          << j;
    }
    const size_t b = text.find_first_not_of(' ');
    text = b == std::string::npos ? "" : text.substr(b, text.find_last_not_of(' ') - b + 1);
    EXPECT_EQ(orvikasr_session_result_segment_text(r.get(), 0), text);
  }
}

// The graph route's progress lines, the feature extractor's scheduler among
// them, in the order the stages run.
TEST(W2vDiagnostics, VerboseLinesNameTheFeatureExtractorScheduler) {
  TempDir dir;
  const auto path = dir / "w2v.gguf";
  ASSERT_TRUE(w2v_test::model().write(path));
  orvikasr::wav2vec2_model m;
  testing::internal::CaptureStderr();
  const bool loaded = orvikasr::wav2vec2_load(path.c_str(), m);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded);
  const std::vector<float> pcm = kernels_test::test_signal(16000);
  ScopedEnv verbose("ORVIKASR_WAV2VEC2_VERBOSE", "1");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(orvikasr::wav2vec2_compute_logits_graph(m, pcm.data(), 16000, 2).empty());
  const std::string err = testing::internal::GetCapturedStderr();
  size_t at = 0;
  for (const char* line :
       {"wav2vec2: backend=CPU, gpu=no, hidden=32, layers=2, heads=4\n", "wav2vec2: audio=16000 samples (1.0s)\n",
        "wav2vec2: CNN scheduler: 1 backend(s) [CPU]\n", "wav2vec2: CNN done: T=49 C=8 ("}) {
    const size_t found = err.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << err;
    at = found;
  }
}

}  // namespace
}  // namespace fidelity_w2v
