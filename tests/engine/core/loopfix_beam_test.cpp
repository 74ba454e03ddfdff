/*
 * Runs the loop repair for repeated words and CJK characters, the top-k log-softmax and the beam
 * search on small inputs whose answers can be worked out by hand. The loop tests set their
 * environment switch themselves. The beam tests plug lambdas into the search and feed it a toy
 * decoder whose logits depend on the last token alone. One search hands the lambda the whole token
 * sequence, the other saves and restores the state of a single shared decoder, and both must reach
 * the same tokens.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "core/decoding/beam_decode.h"
#include "core/decoding/loopfix.h"
#include "testkit/testkit.hpp"

namespace {

using brelvo::testkit::ScopedEnv;

struct LoopCase {
  const char* in;
  const char* out;
};

class WordLoopTest : public ::testing::TestWithParam<LoopCase> {
 protected:
  // A null value clears the switch, so the repair is active for each row whatever the shell has
  // exported.
  ScopedEnv off_{"ORVIKASR_NGRAM_LOOPFIX_OFF", nullptr};
};

TEST_P(WordLoopTest, Repairs) {
  EXPECT_EQ(orvikasr::core_loopfix::remove_word_loops(GetParam().in, 16), GetParam().out);
}

// In these rows a single word may stand three times in a row, a phrase of two or three words
// twice: five "the" become three, while "go home" goes from three copies to two.
INSTANTIATE_TEST_SUITE_P(Table, WordLoopTest,
                         ::testing::Values(LoopCase{"the the the the the", "the the the"},
                                           LoopCase{"go home go home go home", "go home go home"},
                                           LoopCase{"  a   b \n c ", "a b c"}, LoopCase{"yes yes yes", "yes yes yes"},
                                           LoopCase{"a b c a b c a b c x", "a b c a b c x"},
                                           // ten identical CJK characters: three kept
                                           LoopCase{"好好好好好好好好好好", "好好好"},
                                           // seven: fewer than eight characters, left alone
                                           LoopCase{"好好好好好好好", "好好好好好好好"},
                                           // four CJK and four Latin: 50 %, left alone
                                           LoopCase{"你你你你aaaa", "你你你你aaaa"}, LoopCase{"", ""}));

TEST(WordLoop, SwitchOffOnlyNormalisesWhiteSpace) {
  ScopedEnv off("ORVIKASR_NGRAM_LOOPFIX_OFF", "1");
  EXPECT_EQ(orvikasr::core_loopfix::remove_word_loops(" x  x x x x ", 16), "x x x x x");
  EXPECT_EQ(orvikasr::core_loopfix::fix_cjk_word("好好好好好好好好好好", 8), "好好好好好好好好好好");
}

TEST(WordLoop, SwitchWordsDoNotTurnItOff) {
  // "yes" leaves the repair on, so five x still shrink to three; "1" is the value that stops it
  // above.
  ScopedEnv off("ORVIKASR_NGRAM_LOOPFIX_OFF", "yes");
  EXPECT_EQ(orvikasr::core_loopfix::remove_word_loops("x x x x x", 16), "x x x");
}

TEST(KeepIndices, IndicesOfSurvivors) {
  ScopedEnv off("ORVIKASR_NGRAM_LOOPFIX_OFF", nullptr);
  // The result holds positions in the input list: the fourth "a" at index 3 goes, and "b" keeps
  // its index 4.
  EXPECT_EQ(orvikasr::core_loopfix::keep_indices({"a", "a", "a", "a", "b"}, 16), (std::vector<int32_t>{0, 1, 2, 4}));
  EXPECT_TRUE(orvikasr::core_loopfix::keep_indices({}, 16).empty());
}

// --- top-k and beam search ---------------------------------------------------

TEST(TopK, LogSoftmaxOfTheBestEntries) {
  const float logits[] = {1.0f, 3.0f, 2.0f, 0.5f};
  std::vector<int32_t> ids;
  std::vector<double> lp;
  orvikasr::core_beam_decode::detail::top_k_log_softmax(logits, 4, 2, ids, lp);
  ASSERT_EQ(ids, (std::vector<int32_t>{1, 2}));
  // The divisor sums all four logits, not just the two that were kept, so the results are
  // log-probabilities over the full vocabulary.
  double z = 0;
  for (float l : logits) z += std::exp(l);
  EXPECT_NEAR(lp[0], 3.0 - std::log(z), 1e-9);
  EXPECT_NEAR(lp[1], 2.0 - std::log(z), 1e-9);
  // ids still holds two entries from the call above; a size of 4 also shows that the outputs are
  // replaced, not appended to.
  orvikasr::core_beam_decode::detail::top_k_log_softmax(logits, 4, 9, ids, lp);
  EXPECT_EQ(ids.size(), 4u);  // k > n: k becomes n
  const float ties[] = {5.0f, 1.0f, 5.0f};
  orvikasr::core_beam_decode::detail::top_k_log_softmax(ties, 3, 2, ids, lp);
  // Equal logits may come back in either order, so the ids are sorted before the comparison.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int32_t>{0, 2}));
}

// A toy decoder: the logits after a token sequence come from a table keyed
// by the last token (vocabulary of 4, token 3 ends).
struct Toy {
  std::vector<std::vector<float>> next;  // next[last token]
  int calls = 0;
  int last = 0;  // branched state
};

// exp(-20) is about 2e-9, which all but rules a token out and keeps the rounding below the 1e-6
// tolerance used for probs.
constexpr float kLow = -20.0f;

Toy make_toy() {
  Toy t;
  // Summed log-probabilities after the first 0: 1, 2, end gives about -0.79, 1, end about -1.29
  // and 2, end about -1.31. The best path also takes the best token at each step, so greedy and
  // wider searches agree.
  t.next = {{kLow, 0.0f, -1.0f, kLow},  // after 0
            {kLow, kLow, 0.0f, -0.5f},  // after 1
            {kLow, kLow, kLow, 0.0f},   // after 2
            {kLow, kLow, kLow, 0.0f}};  // after 3
  return t;
}

orvikasr::core_beam_decode::Config toy_config(int beam) {
  orvikasr::core_beam_decode::Config c;
  // Six leaves room for the three tokens and the end token, so the search stops on token 3 and not
  // on this limit.
  c.max_new_tokens = 6;
  c.eos_id = 3;
  c.n_vocab = 4;
  c.beam_size = beam;
  return c;
}

TEST(BeamSearch, PlainSearchFollowsTheBestPathAndStopsAtEos) {
  Toy toy = make_toy();
  const float first[] = {0.0f, kLow, kLow, kLow};
  auto logits_after = [](Toy* t, const std::vector<int32_t>& tokens) -> const float* {
    ++t->calls;
    // The pointer leads into the Toy's own table, so it stays valid after the lambda returns.
    return t->next[static_cast<size_t>(tokens.back())].data();
  };
  for (int beam : {0, 1, 3}) {
    const auto r = orvikasr::core_beam_decode::run_with_probs(&toy, first, logits_after, toy_config(beam));
    // 0 -> 1 -> (3 at -0.5 vs 2 at 0 then 3 at 0): 0 1 2, then eos (not appended)
    EXPECT_EQ(r.tokens, (std::vector<int32_t>{0, 1, 2})) << "beam " << beam;
    ASSERT_EQ(r.probs.size(), r.tokens.size());
    EXPECT_NEAR(r.probs[0], 1.0f, 1e-6f);
  }
}

TEST(BeamSearch, MissingLogitsEndTheHypothesis) {
  Toy toy = make_toy();
  const float first[] = {0.0f, kLow, kLow, kLow};
  auto none = [](Toy*, const std::vector<int32_t>&) -> const float* { return nullptr; };
  const auto r = orvikasr::core_beam_decode::run_with_probs(&toy, first, none, toy_config(2));
  EXPECT_EQ(r.tokens.front(), 0);
  // A default Config yields no tokens, although the first logits are there to pick from.
  EXPECT_TRUE(orvikasr::core_beam_decode::run_with_probs(&toy, first, none, orvikasr::core_beam_decode::Config{})
                  .tokens.empty());
}

TEST(BeamSearch, BranchedSearchRestoresEachBeamsState) {
  Toy toy = make_toy();
  const float first[] = {0.0f, kLow, kLow, kLow};
  // Counts the snapshots in existence: take adds one, the destructor removes one. Zero after the
  // search, with the result still in scope, means that each was released.
  int live = 0;
  struct Snap {
    int last;
    int* live;
    ~Snap() { --*live; }
  };
  auto take = [&live](Toy* t) {
    ++live;
    // The Snap is built in place because a copied temporary would run the destructor too and bring
    // live one too low.
    return std::shared_ptr<Snap>(new Snap{t->last, &live});
  };
  auto restore = [](Toy* t, const Snap& s) {
    t->last = s.last;
    return true;
  };
  auto step = [](Toy* t, int32_t token) {
    t->last = token;
    return true;
  };
  auto logits = [](Toy* t) -> const float* { return t->next[static_cast<size_t>(t->last)].data(); };
  const auto r =
      orvikasr::core_beam_decode::run_with_probs_branched(&toy, first, take, restore, step, logits, toy_config(2));
  EXPECT_EQ(r.tokens, (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(live, 0) << "snapshots leaked";
}

}  // namespace
