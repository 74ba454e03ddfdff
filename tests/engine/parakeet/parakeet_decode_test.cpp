// Parakeet's decoders on scripted joints (the encoder frames are the
// logits), the hot-word automaton, results and words, the BLAS and plain
// loop products, the step graphs against the host steps and the beams
// against the greedy decoders.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "families/parakeet/parakeet_impl.h"
#include "parakeet_model.hpp"
#include "testkit/testkit.hpp"

namespace {

using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;
using orvikasr::decoded_token;
using parakeet_test::Ctx;
using parakeet_test::Options;

// Piece ids run from 0 to 5, so the blank is the first id after them, and in a TDT row the
// duration logits start one place later, at index 7.
constexpr int32_t kBlank = 6;  // the default vocabulary has six pieces

// Frames of a pass-through model: one row of `width` logits per frame, all
// low except the given token and duration position.
struct Script {
  // Must be set before the first frame, since each row is cut to this length and T() divides by
  // it.
  int32_t width;
  std::vector<float> rows;
  // `dur_pos` is an index among the duration logits; at -1 they all stay at 0.01, as the RNN-T and
  // CTC scripts want. `second` is written after `v`, so a `second_tok` equal to `tok` would
  // replace the main score.
  void frame(int32_t tok, float v, int32_t dur_pos = -1, float second = -1.0f, int32_t second_tok = -1) {
    std::vector<float> r(static_cast<size_t>(width), 0.01f);
    r[static_cast<size_t>(tok)] = v;
    if (second_tok >= 0) r[static_cast<size_t>(second_tok)] = second;
    // Needs a width that holds durations: with none the row has 7 entries, and position 0 would
    // already write to index 7, past its end.
    if (dur_pos >= 0) r[static_cast<size_t>(kBlank + 1 + dur_pos)] = 3.0f;
    rows.insert(rows.end(), r.begin(), r.end());
  }
  int32_t T() const { return static_cast<int32_t>(rows.size()) / width; }
};

struct PassThrough {
  // A failed open leaves `ctx` empty and a constructor can't assert, so every test checks `m.ctx`
  // first. Five durations give a width of 6 + 1 + 5 = 12, none give 7.
  explicit PassThrough(Options o = Options{}) {
    ctx.ctx = parakeet_test::open(parakeet_test::pass_through(o), dir / "m.gguf");
    width = static_cast<int32_t>(kBlank + 1 + o.n_durations);
  }
  // Declared before `ctx`, so it is destroyed after it and the model's file outlives the context.
  TempDir dir;
  Ctx ctx;
  int32_t width = 0;
};

std::vector<int32_t> ids(const std::vector<decoded_token>& t) {
  std::vector<int32_t> v;
  for (const auto& x : t) v.push_back(x.id);
  return v;
}

// The path is frame 0, then 0 + 2 = 2, 3, 4, and the blank's four frames reach 8, which is T.
// Frames 1 and 5 to 7 hold strong tokens, so a decoder that ignored a duration would emit extra
// ones.
TEST(ParakeetDecode, TdtScriptGivesExactTokensTimesAndWords) {
  PassThrough m;
  ASSERT_TRUE(m.ctx);
  Script s{m.width, {}};
  s.frame(0, 5.0f, 2);       // "▁the", two frames
  s.frame(3, 5.0f, 1);       // skipped
  s.frame(1, 5.0f, 1);       // "▁cat"
  s.frame(2, 5.0f, 1);       // "."
  s.frame(kBlank, 5.0f, 4);  // blank, four frames: the end
  s.frame(0, 5.0f, 1);
  s.frame(0, 5.0f, 1);
  s.frame(0, 5.0f, 1);
  parakeet_result* r = parakeet_decode_frames(m.ctx.ctx, s.rows.data(), s.T(), m.width, 1000);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->n_tokens, 3);
  EXPECT_STREQ(r->text, "the cat.");
  // Each frame is 8 time units and the call's last argument is added to every time: "▁the" covers
  // frames 0 to 2, so 1000 to 1016.
  const int64_t want[3][3] = {{0, 1000, 1016}, {1, 1016, 1024}, {2, 1024, 1032}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r->tokens[i].id, want[i][0]);
    EXPECT_EQ(r->tokens[i].t0, want[i][1]);
    EXPECT_EQ(r->tokens[i].t1, want[i][2]);
  }
  // The token's text keeps its word marker as a space, while the whole text above has lost the
  // leading one.
  EXPECT_STREQ(r->tokens[0].text, " the");
  // The probability is a softmax over the six pieces and the blank alone: 1 / (1 + 6 *
  // exp(-4.99)), about 0.961. Counting the duration logits too would lower it beyond the
  // tolerance.
  const double share = 1.0 / (std::exp(0.0) + 6 * std::exp(0.01 - 5.0));
  EXPECT_NEAR(r->tokens[0].p, share, 1e-5);
  ASSERT_EQ(r->n_words, 2);
  EXPECT_STREQ(r->words[0].text, "the");
  // "." carries no word marker, so it joins "cat" and the word's end moves to the end of the full
  // stop, 1032.
  EXPECT_STREQ(r->words[1].text, "cat.");
  EXPECT_EQ(r->words[1].t0, 1016);
  EXPECT_EQ(r->words[1].t1, 1032);
  parakeet_result_free(r);
}

TEST(ParakeetDecode, DecoderEdgeTable) {
  struct Case {
    const char* name;
    // 0 makes an RNN-T model and picks its decoder below.
    uint32_t durations;
    // When set, this switch is "1" during the decode and the case goes to the batch decoder.
    const char* env;
    std::function<void(Script&)> script;
    std::vector<std::array<int32_t, 3>> want;  // id, f0, f1
  };
  const std::vector<Case> cases = {
      {"RNN-T caps ten tokens per frame", 0, nullptr,
       [](Script& s) {
         // The logits come from the frame alone, so token 4 wins again after each emission. The
         // cap is what ends frame 0, with ten tokens that all start and end there.
         s.frame(4, 5.0f);
         s.frame(kBlank, 5.0f);
       },
       std::vector<std::array<int32_t, 3>>(10, {4, 0, 0})},
      {"TDT blank of duration 0 retries then moves one frame",
       5,
       nullptr,
       [](Script& s) {
         // A blank that moves zero frames would see the same logits for ever; token 1 is reached
         // because the decoder steps to frame 1 by itself.
         s.frame(kBlank, 5.0f, 0);
         s.frame(1, 5.0f, 1);
       },
       {{1, 1, 2}}},
      {"TDT end frame capped at the frame count",
       5,
       nullptr,
       [](Script& s) {
         // Seven blanks bring the decoder to frame 7 of 8. The token's two frames would end at 9,
         // and the expected end is 8.
         for (int i = 0; i < 7; ++i) s.frame(kBlank, 5.0f, 1);
         s.frame(3, 5.0f, 2);
       },
       {{3, 7, 8}}},
      {"TDT batch: duration 0 still moves a frame",
       5,
       "ORVIKASR_TDT_BATCH",
       [](Script& s) {
         // The forced step changes the position but not the token's span: each token still ends on
         // the frame where it began.
         s.frame(0, 5.0f, 0);
         s.frame(1, 5.0f, 0);
       },
       {{0, 0, 0}, {1, 1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.n_durations = c.durations;
    PassThrough m(o);
    ASSERT_TRUE(m.ctx);
    // The object has to exist in every case to share the iteration's scope, so a case without a
    // switch names a variable that stands for none and gives it no value.
    ScopedEnv env(c.env != nullptr ? c.env : "ORVIKASR_PARAKEET_UNUSED_SWITCH", c.env != nullptr ? "1" : nullptr);
    Script s{m.width, {}};
    c.script(s);
    const std::vector<decoded_token> got =
        c.durations == 0   ? orvikasr::decode_rnnt_greedy(m.ctx.ctx, s.rows.data(), s.T(), m.width)
        : c.env != nullptr ? orvikasr::decode_tdt_greedy_batch(m.ctx.ctx, s.rows.data(), s.T())
                           : orvikasr::decode_tdt_greedy(m.ctx.ctx, s.rows.data(), s.T(), m.width);
    // Stops here on a wrong count, because the loop indexes `want` by the result's size.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, c.want[i][0]);
      EXPECT_EQ(got[i].f0, c.want[i][1]);
      EXPECT_EQ(got[i].f1, c.want[i][2]);
    }
  }
}

TEST(ParakeetDecode, CtcGreedyAndBeamCollapse) {
  Options o;
  o.ctc = true;
  PassThrough m(o);
  ASSERT_TRUE(m.ctx);
  m.ctx->use_ctc = true;
  struct Case {
    std::vector<int32_t> argmaxes;
    std::vector<int32_t> greedy;
    std::vector<int32_t> beam;
  };
  // Equal neighbours merge unless a blank parts them: 1, 1, blank, 1 gives two tokens, 1, 1, 1
  // gives one, and blanks alone give an empty result.
  const std::vector<Case> cases = {
      {{1, 1, kBlank, 1}, {1, 1}, {1, 1}},
      {{1, 1, 1}, {1}, {1}},
      {{kBlank, kBlank}, {}, {}},
  };
  for (const Case& c : cases) {
    Script s{m.width, {}};
    for (int32_t a : c.argmaxes) s.frame(a, 6.0f);
    // decode_ctc has no beam argument; it reads the width from the context, so one script runs
    // both ways by changing this field.
    m.ctx->beam_size = 1;
    EXPECT_EQ(ids(orvikasr::decode_ctc(m.ctx.ctx, s.rows.data(), s.T(), m.width)), c.greedy);
    m.ctx->beam_size = 3;
    const auto beam = orvikasr::decode_ctc(m.ctx.ctx, s.rows.data(), s.T(), m.width);
    EXPECT_EQ(ids(beam), c.beam);
    // The beam's tokens carry no probability; callers get exactly 0 there, not an estimate.
    for (const auto& t : beam) EXPECT_EQ(t.p, 0.0f);
  }
}

TEST(ParakeetHotwords, AutomatonWeightsAndBias) {
  // Each piece is one character and its index is its id: w, o, r, d are 3 to 6 and "^" is 8. There
  // is no "c", which is why "word^abc" ends at b, 9.
  const std::vector<std::string> vocab = {"x", "y", "z", "w", "o", "r", "d", "a", "^", "b"};
  auto tok = [&](const std::string& s) { return orvikasr::hotword_tokenize(vocab, s); };
  struct Case {
    const char* entry;
    std::vector<int32_t> tokens;  // empty: skipped
    float weight;
  };
  // The last "^" starts a weight if a number follows it, with leading spaces and trailing letters
  // allowed. Otherwise the whole entry is the phrase, "^" included, and takes the default 2.0
  // passed to the builder. "^2" has no phrase left and adds nothing.
  const std::vector<Case> cases = {
      {"word^3", {3, 4, 5, 6}, 3.0f},
      {"word^", {3, 4, 5, 6, 8}, 2.0f},
      {"word^abc", {3, 4, 5, 6, 8, 7, 9}, 2.0f},
      {"a^b^2", {7, 8, 9}, 2.0f},
      {"^2", {}, 0.0f},
      {"word^ 2.5x", {3, 4, 5, 6}, 2.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto nodes = orvikasr::build_hotword_automaton({c.entry}, tok, 2.0f);
    if (c.tokens.empty()) {
      EXPECT_EQ(nodes.size(), 1u);
      continue;
    }
    // A single phrase is a plain chain, one node per token after the root at index 0; its weight
    // sits on the last node.
    ASSERT_EQ(nodes.size(), c.tokens.size() + 1);
    int32_t at = 0;
    for (int32_t t : c.tokens) at = nodes[static_cast<size_t>(at)].children.at(t);
    EXPECT_FLOAT_EQ(nodes[static_cast<size_t>(at)].weight, c.weight);
  }
  // [x, y, z] and [y, z]: after x, y the token z gets two boosts and 3w.
  const float w = 1.0f, boost = 0.5f;
  // After x, y the matches still open are "xy", its suffix "y" and the start. z continues the
  // first two and completes both phrases, 2 * 0.5 + 3 * 1 = 4, while x and y can each open a
  // phrase and get one boost.
  const auto nodes = orvikasr::build_hotword_automaton({"xyz", "yz"}, tok, w);
  int32_t st = 0;
  st = orvikasr::hotword_advance(nodes, st, 0);
  st = orvikasr::hotword_advance(nodes, st, 1);
  std::vector<float> logits(10, 0.0f);
  orvikasr::hotword_bias_logits(nodes, boost, st, logits.data(), 9);
  EXPECT_FLOAT_EQ(logits[2], 2 * boost + 3 * w);
  EXPECT_FLOAT_EQ(logits[0], boost);
  EXPECT_FLOAT_EQ(logits[1], boost);
  // The same phrase twice shares its nodes, root 0, x 1 and xy 2, and the weights add up to 2
  // instead of the repeat being dropped.
  const auto twice = orvikasr::build_hotword_automaton({"xy", "xy"}, tok, w);
  EXPECT_FLOAT_EQ(twice[2].weight, 2 * w);
  // Biasing stops at the highest biasable id.
  std::vector<float> l2(10, 0.0f);
  orvikasr::hotword_bias_logits(nodes, boost, st, l2.data(), 1);
  EXPECT_FLOAT_EQ(l2[2], 0.0f);
}

TEST(ParakeetHotwords, HotWordFlipsANearTieInGreedyAndBeam) {
  PassThrough m;
  ASSERT_TRUE(m.ctx);
  Script s{m.width, {}};
  // The gap is 0.1, far below the 1.5 given to the hot word, so the bias alone decides the winner.
  s.frame(0, 5.0f, 1, 4.9f, 1);  // "▁the" just ahead of "▁cat"
  s.frame(kBlank, 5.0f, 4);
  // The literal is split because "c" and "a" are hex digits: written in one piece, the escape \x81
  // would run on into "cat".
  const std::string cat =
      "\xE2\x96\x81"
      "cat";
  const char* words[] = {cat.c_str()};
  for (int beam : {1, 2}) {
    SCOPED_TRACE(beam);
    // Hot words stay on the context between decodes, so the ones from the previous turn are
    // cleared before the plain run.
    parakeet_set_hotwords(m.ctx.ctx, nullptr, 0, 0.0f);
    auto plain = beam == 1 ? orvikasr::decode_tdt_greedy(m.ctx.ctx, s.rows.data(), s.T(), m.width)
                           : orvikasr::tdt_beam_decode(m.ctx.ctx, s.rows.data(), s.T(), m.width, beam);
    EXPECT_EQ(ids(plain), std::vector<int32_t>{0});
    parakeet_set_hotwords(m.ctx.ctx, words, 1, 1.5f);
    auto biased = beam == 1 ? orvikasr::decode_tdt_greedy(m.ctx.ctx, s.rows.data(), s.T(), m.width)
                            : orvikasr::tdt_beam_decode(m.ctx.ctx, s.rows.data(), s.T(), m.width, beam);
    EXPECT_EQ(ids(biased), std::vector<int32_t>{1});
  }
  // The expansion beams take no hot words.
  auto exp = orvikasr::tdt_expansion_beam_decode(m.ctx.ctx, s.rows.data(), s.T(), m.width, 2, 2, 2, 2.3f);
  ASSERT_FALSE(exp.empty());
  EXPECT_EQ(exp[0].id, 0);
  EXPECT_LE(exp.size(), 2u);  // at most two tokens per frame, then a blank
}

TEST(ParakeetResults, WordsTextAndCuts) {
  PassThrough m;
  ASSERT_TRUE(m.ctx);
  // The result builder takes its pieces from the context, so replacing them lets hand-made tokens
  // test the text without a decode.
  m.ctx->vocab = {
      "\xE2\x96\x81"
      "the",
      "\xE2\x96\x81"
      "cat",
      ".",
      std::string("\xE2\x96\x81") + std::string(20, 'a') + std::string(13, 'b') +
          "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" + std::string(10, 'c'),
      "\xE3\x81\x82",
      "\xE3\x80\x82"};
  // Fields are id, first frame, end frame and probability. "cat" and "." form one word with the
  // mean (1.0 + 0.5) / 2 = 0.75. It runs from 8 to 24, where the next word starts, so its end
  // drops by one frame to 16.
  const std::vector<decoded_token> spaced = {{0, 0, 1, 0.5f}, {1, 1, 3, 1.0f}, {2, 3, 3, 0.5f}, {0, 3, 4, 1.0f}};
  parakeet_result* r = orvikasr::parakeet_build_result(m.ctx.ctx, spaced, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->text, "the cat. the");
  ASSERT_EQ(r->n_words, 3);
  EXPECT_STREQ(r->words[1].text, "cat.");
  EXPECT_FLOAT_EQ(r->words[1].p, 0.75f);
  EXPECT_EQ(r->words[1].t1, 24 - 8);  // reaches the next word and lasts longer than a frame: pulled back
  parakeet_result_free(r);

  const std::vector<decoded_token> longpiece = {{3, 0, 1, 1.0f}};
  r = orvikasr::parakeet_build_result(m.ctx.ctx, longpiece, 0);
  ASSERT_NE(r, nullptr);
  // 34 bytes, then seven two-byte characters (the seventh at bytes 46-47),
  // then ten more: the record stops before the character the cut would split.
  EXPECT_EQ(std::string(r->tokens[0].text).size(), 46u);
  // The piece is 34 + 14 + 10 = 58 bytes with its leading space, which the transcript drops.
  EXPECT_EQ(std::string(r->text).size(), 57u);  // the transcript keeps the whole piece
  parakeet_result_free(r);

  // These pieces have no word marker: each kana starts a word of its own, and the ideographic full
  // stop joins the one before it.
  const std::vector<decoded_token> ja = {{4, 0, 1, 1.0f}, {4, 1, 2, 1.0f}, {5, 2, 3, 1.0f}};
  r = orvikasr::parakeet_build_result(m.ctx.ctx, ja, 0);
  ASSERT_EQ(r->n_words, 2);
  EXPECT_STREQ(r->words[1].text, "\xE3\x81\x82\xE3\x80\x82");
  parakeet_result_free(r);

  // No tokens is still a result: the text is empty and `words` is a valid pointer with a count of
  // 0, so null stays the sign of failure.
  r = orvikasr::parakeet_build_result(m.ctx.ctx, {}, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->text, "");
  EXPECT_EQ(r->n_words, 0);
  EXPECT_NE(r->words, nullptr);
  parakeet_result_free(r);
}

// A random model and random frames for the comparisons of step paths.
struct Random {
  explicit Random(uint32_t durations = 5) {
    Options o;
    o.n_durations = durations;
    o.pred_hidden = 16;
    o.joint_hidden = 16;
    ctx.ctx = parakeet_test::open(parakeet_test::model(o), dir / "m.gguf");
    frames = parakeet_test::noise(static_cast<size_t>(T) * 16, 9, 1.0f);
  }
  TempDir dir;
  Ctx ctx;
  // Initialised before the constructor's body runs, which uses it to size `frames` as 40 rows of
  // 16.
  int32_t T = 40;
  std::vector<float> frames;
};

// Ids and frames must be equal and only the probability has a tolerance. The assertion on the ids
// also keeps the index into `b` in range; it leaves this helper, not the calling test.
void expect_same(const std::vector<decoded_token>& a, const std::vector<decoded_token>& b, float ptol) {
  ASSERT_EQ(ids(a), ids(b));
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].f0, b[i].f0);
    EXPECT_EQ(a[i].f1, b[i].f1);
    EXPECT_NEAR(a[i].p, b[i].p, ptol);
  }
}

TEST(ParakeetSteps, BlasEqualsPlainLoops) {
  Random m;
  ASSERT_TRUE(m.ctx);
  orvikasr::core_transducer::detail::set_force_scalar_for_tests(0);
  const auto blas = orvikasr::decode_tdt_greedy(m.ctx.ctx, m.frames.data(), m.T, 16);
  orvikasr::core_transducer::detail::set_force_scalar_for_tests(1);
  const auto loops = orvikasr::decode_tdt_greedy(m.ctx.ctx, m.frames.data(), m.T, 16);
  // The choice is process-wide, not part of the model, so it must not stay forced for the tests
  // that follow.
  orvikasr::core_transducer::detail::set_force_scalar_for_tests(-1);
  // Two empty results would also compare equal.
  EXPECT_FALSE(blas.empty());
  expect_same(blas, loops, 1e-4f);
}

TEST(ParakeetSteps, GraphStepsEqualHostSteps) {
  for (uint32_t durations : {5u, 0u}) {
    SCOPED_TRACE(durations);
    Random m(durations);
    ASSERT_TRUE(m.ctx);
    auto decode = [&]() {
      return durations ? orvikasr::decode_tdt_greedy(m.ctx.ctx, m.frames.data(), m.T, 16)
                       : orvikasr::decode_rnnt_greedy(m.ctx.ctx, m.frames.data(), m.T, 16);
    };
    // Decoded before any switch is set, as the reference for both graph runs below.
    const auto host = decode();
    EXPECT_FALSE(host.empty());
    ScopedEnv on("ORVIKASR_PARAKEET_GGML_DECODE", "1");
    // The model was opened before the switch was set, so the switch has to be read at the call and
    // not at load.
    EXPECT_EQ(parakeet_decode_uses_backend(m.ctx.ctx), 1);
    {
      orvikasr::parakeet_stepper step(m.ctx.ctx);
      EXPECT_TRUE(step.graphs());
      orvikasr::core_transducer::pred_state a, b;
      a.reset(16);
      b.reset(16);
      std::vector<float> pa, pb;
      // Three steps in a row, because each starts from the state the last one left: an error in
      // carrying that state shows by the second token. Blank serves as the first input.
      for (int32_t tok : {kBlank, 2, 4}) {
        step.pred(tok, a, pa);
        orvikasr::core_transducer::pred_step(m.ctx->pred_c, tok, b, pb);
      }
      for (size_t i = 0; i < pa.size(); ++i) EXPECT_NEAR(pa[i], pb[i], 1e-5f);
      for (size_t i = 0; i < a.c1.size(); ++i) EXPECT_NEAR(a.c1[i], b.c1[i], 1e-5f);
    }
    expect_same(host, decode(), 1e-4f);
    // Added while the first switch is still in force, so this compares another graph path with the
    // same host result.
    ScopedEnv per("ORVIKASR_RNNT_GGML_PERSTEP", "1");
    expect_same(host, decode(), 1e-4f);
  }
}

TEST(ParakeetSteps, AllFramesProjectOnTheBackendOnlyWithCachedGraphs) {
  Random m;
  ASSERT_TRUE(m.ctx);
  const auto host = orvikasr::decode_tdt_greedy(m.ctx.ctx, m.frames.data(), m.T, 16);
  // On in both turns of the loop. The log then shows that it takes effect only together with the
  // graph steps: with "0" the projection is still reported on the CPU.
  ScopedEnv proj("ORVIKASR_RNNT_GPU_ENC_PROJ", "1");
  ScopedEnv timing("ORVIKASR_PARAKEET_DECODE_TIMING", "1");
  for (const char* graphs : {"0", "1"}) {
    SCOPED_TRACE(graphs);
    ScopedEnv g("ORVIKASR_PARAKEET_GGML_DECODE", graphs);
    testing::internal::CaptureStderr();
    const auto got = orvikasr::decode_tdt_greedy(m.ctx.ctx, m.frames.data(), m.T, 16);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(graphs[0] == '1' ? "ms backend)" : "ms cpu)"), std::string::npos) << err;
    EXPECT_NE(err.find(graphs[0] == '1' ? "(ggml," : "(cblas,"), std::string::npos) << err;
    expect_same(host, got, 1e-4f);
  }
}

TEST(ParakeetBeam, WidthOneEqualsGreedy) {
  for (uint32_t durations : {5u, 0u}) {
    SCOPED_TRACE(durations);
    Random m(durations);
    ASSERT_TRUE(m.ctx);
    const auto greedy = durations ? orvikasr::decode_tdt_greedy(m.ctx.ctx, m.frames.data(), m.T, 16)
                                  : orvikasr::decode_rnnt_greedy(m.ctx.ctx, m.frames.data(), m.T, 16);
    // A width of 0 must behave as 1, and both must give greedy's tokens, frames and probabilities.
    for (int32_t w : {0, 1}) {
      const auto beam = durations ? orvikasr::tdt_beam_decode(m.ctx.ctx, m.frames.data(), m.T, 16, w)
                                  : orvikasr::rnnt_beam_decode(m.ctx.ctx, m.frames.data(), m.T, 16, w);
      expect_same(greedy, beam, 1e-5f);
    }
    EXPECT_TRUE(orvikasr::tdt_beam_decode(m.ctx.ctx, m.frames.data(), 0, 16, 4).empty());
  }
}

TEST(ParakeetBeam, DispatchUsesTheBeamSettings) {
  Random m;
  ASSERT_TRUE(m.ctx);
  // The beam settings are read from the context at each call, so one context gives the greedy, the
  // beam and the expansion result in turn. Wider beams may pick other tokens, so only non-empty
  // results are asked for.
  m.ctx->beam_size = 1;
  parakeet_result* g = parakeet_decode_frames(m.ctx.ctx, m.frames.data(), m.T, 16, 0);
  m.ctx->beam_size = 3;
  parakeet_result* b = parakeet_decode_frames(m.ctx.ctx, m.frames.data(), m.T, 16, 0);
  m.ctx->beam_expansion = true;
  parakeet_result* e = parakeet_decode_frames(m.ctx.ctx, m.frames.data(), m.T, 16, 0);
  ASSERT_TRUE(g && b && e);
  EXPECT_GT(g->n_tokens, 0);
  EXPECT_GT(b->n_tokens, 0);
  EXPECT_GT(e->n_tokens, 0);
  for (parakeet_result* r : {g, b, e}) parakeet_result_free(r);
  // The model takes frames 16 wide; a caller's width of 15 is refused with null before any result
  // is made.
  EXPECT_EQ(parakeet_decode_frames(m.ctx.ctx, m.frames.data(), m.T, 15, 0), nullptr);
}

}  // namespace
