// Tables of the decoding steps on hand-made logits rows and tokens: logits
// rules, sampling, token times, segments, ranking, the temperature ladder,
// grammar, the alignment path, the median filter and the time map.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include "decode_fixture.hpp"
#include "families/whisper/whisper_impl.h"
#include "ggml-cpu.h"

using namespace orvikasr;

using namespace whisper_detail;
using decode_test::VocabOnly;

namespace {

// Minus this value marks a removed token: a suppressed logit and its log-probability become -inf,
// and its probability becomes 0.
constexpr float kInf = std::numeric_limits<float>::infinity();

// With ts_id left at 0 the token reports its own id as timestamp_id, so a text token carries an id
// below beg and a timestamp token carries itself. A timestamp_id of 0 cannot be asked for here; a
// test that needs it sets the field afterwards. The times start at -1, meaning not set.
whisper_token_data tok(int32_t id, int32_t ts_id = 0, float ts_p = 0.0f, float ts_sum = 0.0f) {
  whisper_token_data t{};
  t.id = id;
  t.timestamp_id = ts_id == 0 ? id : ts_id;
  t.timestamp_p = ts_p;
  t.timestamp_p_sum = ts_sum;
  t.t0 = t.t1 = t.t_dtw = -1;
  return t;
}

// Applies the rules to a flat row (all logits 0) with the given window.
struct Rules : VocabOnly {
  // Starts with an empty sequence, so a test that never calls window() checks the first step of a
  // window.
  Decoder d;
  whisper_full_params p = whisper_full_default_params(ORVIKASR_DECODE_GREEDY);
  // Text logits 0, timestamps -10 (so that text is not outweighed by the
  // timestamps' summed probability).
  explicit Rules(int n_speakers = 0) : VocabOnly(n_speakers) {
    std::vector<float> row(ids.n_vocab, 0.0f);
    // At -10 the 1501 timestamps sum to about 1501 * 0.000045 = 0.07, below the weight 1 of a
    // single text token. At 0 they would sum to 1501, and the timestamp-mass rule would remove the
    // text in tests that are about other rules.
    for (int32_t i = ids.beg; i < ids.n_vocab; ++i) row[static_cast<size_t>(i)] = -10.0f;
    set_row(row);
  }
  // Replaces the decoder's history, so one Rules object can step through several situations. It
  // leaves window_advance and has_timestamp alone; a test that depends on them sets them itself.
  void window(std::initializer_list<int32_t> tokens) {
    d.sequence.tokens.clear();
    for (int32_t t : tokens) d.sequence.tokens.push_back(tok(t));
  }
  // Reads the row stored in the state and leaves its results in d.logits, d.logprobs and d.probs.
  // The stored row survives, so a second run with other parameters starts from the same logits.
  void run(float temperature = 0.0f) { apply_logit_rules(ctx, state, d, p, temperature); }
  float prob(int32_t id) const { return d.probs[static_cast<size_t>(id)]; }
  // An empty range gives false, which the table with first_allowed = 0 relies on.
  bool any_in(int32_t from, int32_t to) const {  // [from, to) has a non-zero probability
    for (int32_t i = from; i < to; ++i) {
      if (prob(i) > 0.0f) return true;
    }
    return false;
  }
};

}  // namespace

TEST(WhisperParams, DefaultsPerStrategy) {
  const whisper_full_params g = whisper_full_default_params(ORVIKASR_DECODE_GREEDY);
  EXPECT_EQ(g.greedy_best_of, 5);
  EXPECT_EQ(g.beam_size, -1);
  const whisper_full_params b = whisper_full_default_params(ORVIKASR_DECODE_BEAM_SEARCH);
  EXPECT_EQ(b.greedy_best_of, -1);
  EXPECT_EQ(b.beam_size, 5);
  // An unknown strategy number is kept as given, and neither search gets a width: both fields stay
  // at -1.
  const whisper_full_params o = whisper_full_default_params(7);
  EXPECT_EQ(o.strategy, 7);
  EXPECT_EQ(o.greedy_best_of, -1);
  EXPECT_EQ(o.beam_size, -1);
  EXPECT_STREQ(g.language, "en");
  // The default thread count depends on the machine, so the test pins its range and not a value.
  EXPECT_GE(g.n_threads, 1);
  EXPECT_LE(g.n_threads, 4);
  EXPECT_TRUE(g.reset_context && g.suppress_blank && g.print_segment_times);
  EXPECT_FLOAT_EQ(g.temperature_step, 0.2f);
}

TEST(WhisperLogitRules, FirstStepSuppressesBlankAndSpecials) {
  Rules r;
  r.run();
  // With an empty window, end-of-text and the lone space are both blocked, so a window cannot
  // begin with nothing.
  EXPECT_EQ(r.prob(r.ids.eot), 0.0f);
  EXPECT_EQ(r.prob(4), 0.0f);  // " "
  for (int32_t id : {r.ids.sot, r.ids.nosp, r.ids.nots, r.ids.solm, r.ids.translate, r.ids.transcribe, r.ids.prev,
                     r.ids.sot + 1, r.ids.sot + 50}) {
    EXPECT_EQ(r.prob(id), 0.0f) << id;
  }
  EXPECT_GT(r.prob(0), 0.0f);
  // The first timestamp is at most 1 s into the window: beg + 50 at 1500 positions.
  EXPECT_GT(r.prob(r.ids.ts(50)), 0.0f);
  // One timestamp step is 30 s / 1500 = 0.02 s, so ts(50) is 1.00 s and still allowed, while
  // ts(51) is 1.02 s and past the limit.
  EXPECT_EQ(r.prob(r.ids.ts(51)), 0.0f);
  // The speaker-turn token is blocked above with the other specials; this switch is what lets it
  // through.
  r.p.speaker_turn_detect = true;
  r.run();
  EXPECT_GT(r.prob(r.ids.solm), 0.0f);
}

TEST(WhisperLogitRules, TimestampPairing) {
  Rules r;
  // A lone timestamp opens a stretch: text follows, no timestamp.
  r.window({r.ids.beg});
  r.run();
  EXPECT_FALSE(r.any_in(r.ids.beg, r.ids.n_vocab));
  EXPECT_GT(r.prob(0), 0.0f);
  // Timestamp, text, timestamp: no text; end-of-text and later timestamps stay.
  r.window({r.ids.beg, 0, r.ids.ts(10)});
  r.run();
  // The range stops before eot, since ending the window must remain possible after a closing
  // timestamp.
  EXPECT_FALSE(r.any_in(0, r.ids.eot));
  EXPECT_GT(r.prob(r.ids.eot), 0.0f);
  EXPECT_TRUE(r.any_in(r.ids.beg, r.ids.n_vocab));
  // Two timestamps in a row: no third.
  r.window({r.ids.beg, 0, r.ids.ts(10), r.ids.ts(10)});
  r.run();
  // The pair has closed one stretch and opened the next, so the step after it has to bring
  // something other than a timestamp.
  EXPECT_FALSE(r.any_in(r.ids.beg, r.ids.n_vocab));
}

TEST(WhisperLogitRules, NoGoingBackAndNoTimestamps) {
  // window_advance counts 10 ms units and timestamps count 20 ms, so an advance of 200 makes
  // ts(200 / 2) = ts(100) the first one allowed. An advance of 1 rounds down to ts(0). Without
  // has_timestamp the advance sets no lower limit.
  struct Case {
    int advance;
    bool has_ts;
    int first_allowed;
  };
  for (const Case& c : {Case{1, true, 0}, Case{200, true, 100}, Case{200, false, 0}}) {
    Rules r;
    // The window ends on text, so the pairing rule does not block timestamps and the lower limit
    // is what decides.
    r.window({r.ids.beg, 0});
    r.d.window_advance = c.advance;
    r.d.has_timestamp = c.has_ts;
    r.set_row(std::vector<float>(r.ids.n_vocab, 0.0f));
    // Writes straight into the state's logits, on top of the row set just before. The low value
    // keeps the timestamps' sum under the text, yet still gives each allowed timestamp a
    // probability above 0.
    for (int32_t i = r.ids.beg; i < r.ids.n_vocab; ++i) r.state.logits[static_cast<size_t>(i)] = -20.0f;
    r.run();
    // For first_allowed = 0 this range is empty and the check passes trivially; the next line is
    // the one that tests those cases.
    EXPECT_FALSE(r.any_in(r.ids.beg, r.ids.beg + c.first_allowed)) << c.advance;
    EXPECT_GT(r.prob(r.ids.beg + c.first_allowed), 0.0f) << c.advance;
  }
  Rules r;
  r.p.no_timestamps = true;
  // Text as the last token would normally permit a timestamp, so their absence here comes from
  // no_timestamps and not from pairing.
  r.window({0});
  r.run();
  EXPECT_FALSE(r.any_in(r.ids.beg, r.ids.n_vocab));
}

TEST(WhisperLogitRules, TemperatureAllInfiniteAndTimestampMass) {
  Rules r;
  r.window({r.ids.beg, 2});
  // With nothing left to choose, a plain softmax would compute 0 / 0. The result must be -inf
  // log-probabilities and zero probabilities; a NaN would fail the equality check too, as it
  // equals nothing.
  std::vector<float> row(r.ids.n_vocab, -kInf);
  r.set_row(row);
  r.run();
  for (float lp : r.d.logprobs) EXPECT_EQ(lp, -kInf);
  EXPECT_FALSE(r.any_in(0, r.ids.n_vocab));

  row.assign(r.ids.n_vocab, -30.0f);
  row[0] = 4.0f;
  r.set_row(row);
  // Temperature 0 means greedy decoding and must not divide: the logit stays 4. At temperature 2
  // the same row gives 4 / 2 = 2.
  r.run(0.0f);
  EXPECT_FLOAT_EQ(r.d.logits[0], 4.0f);
  r.run(2.0f);
  EXPECT_FLOAT_EQ(r.d.logits[0], 2.0f);

  // Timestamps together more likely than any text token: text is removed.
  row.assign(r.ids.n_vocab, -30.0f);
  // The text token beats each single timestamp, 1 against 0, but the timestamps count together:
  // ln(1501) is about 7.3, well above 1. Comparing the largest logits alone would keep the text.
  row[0] = 1.0f;
  for (int32_t i = r.ids.beg; i < r.ids.n_vocab; ++i) row[static_cast<size_t>(i)] = 0.0f;
  r.set_row(row);
  r.run();
  EXPECT_FALSE(r.any_in(0, r.ids.beg));
}

TEST(WhisperLogitRules, CallerFilters) {
  Rules r;
  r.window({r.ids.beg, 2});
  // The pattern has to match a token's whole text. "t1[0-9]" covers "t15" to "t19", which are ids
  // 15 to 19.
  r.p.suppress_regex = "t1[0-9]";
  r.p.suppress_non_speech = true;
  r.run();
  for (int32_t id = 15; id < 20; ++id) EXPECT_EQ(r.prob(id), 0.0f) << id;
  EXPECT_GT(r.prob(20), 0.0f);                                        // "t20" is not a full match
  for (int32_t id : {6, 7, 8, 9}) EXPECT_EQ(r.prob(id), 0.0f) << id;  // " -", " '", "(", " ("
  EXPECT_GT(r.prob(2), 0.0f);
  // A pattern that does not compile is refused before a run.
  EXPECT_FALSE(prepare_suppress_regex(r.ctx, r.state, "(["));
  EXPECT_TRUE(prepare_suppress_regex(r.ctx, r.state, nullptr));

  // The callback sees the built-in suppressions and may undo them.
  r.p.suppress_regex = nullptr;
  // The callback has no captures, as it must convert to a plain function pointer. The count it
  // gets is the number of tokens in the window so far, here beg and "a".
  r.p.logits_filter_callback = [](whisper_context*, whisper_state*, const whisper_token_data* tokens, int n,
                                  float* logits, void*) {
    EXPECT_EQ(n, 2);
    EXPECT_EQ(tokens[1].id, 2);
    logits[3] = 5.0f;
  };
  r.run();
  // A logit of 5 weighs e^5, about 148, against at most 30 tokens of weight 1 and a negligible
  // timestamp sum, which gives at least about 0.83.
  EXPECT_GT(r.prob(3), 0.5f);
}

TEST(WhisperLogitRules, GrammarPenaltyAndTimestampPriority) {
  // root ::= "a"
  const whisper_grammar_element rule[] = {{ORVIKASR_GRETYPE_CHAR, 'a'}, {ORVIKASR_GRETYPE_RULE_END, 0}};
  const whisper_grammar_element* rules[] = {rule};
  Rules r;
  r.p.grammar_rules = rules;
  r.p.grammar_rule_count = 1;
  r.p.grammar_penalty = 100.0f;
  r.p.grammar_penalize_eot = true;
  // The parse position belongs to the decoder, not to the parameters. window() does not advance
  // it, so the grammar still expects "a" in the second half of this test, whatever tokens the
  // window holds.
  r.d.grammar = grammar_init(rules, 1, 0);
  r.window({r.ids.beg});
  // Everything else is -inf, so the row isolates three outcomes: accepted text, refused text and
  // an early end.
  std::vector<float> row(r.ids.n_vocab, -kInf);
  row[2] = 0.0f;  // "a"
  row[3] = 0.0f;  // "b"
  row[r.ids.eot] = 0.0f;
  r.set_row(row);
  r.run();
  EXPECT_FLOAT_EQ(r.d.logits[2], 0.0f);
  // The penalty is subtracted, not turned into a ban: 0 - 100 = -100. A refused token can still
  // win if nothing better is left.
  EXPECT_FLOAT_EQ(r.d.logits[3], -100.0f);
  EXPECT_FLOAT_EQ(r.d.logits[r.ids.eot], -100.0f);  // no stack is complete yet
  // When the timestamps win, the penalty is not applied at that step.
  r.window({r.ids.beg, 2});
  row.assign(r.ids.n_vocab, -30.0f);
  for (int32_t i = r.ids.beg + 1; i < r.ids.n_vocab; ++i) row[static_cast<size_t>(i)] = 0.0f;
  row[3] = 1.0f;
  r.set_row(row);
  r.run();
  // The timestamps' sum removes the text first, so "b" ends at -inf. Had the penalty run instead,
  // it would stand at 1 - 100 = -99.
  EXPECT_EQ(r.d.logits[3], -kInf);
  EXPECT_FLOAT_EQ(r.d.logits[r.ids.beg + 5], 0.0f);
}

TEST(WhisperSpeakerRules, Stream) {
  // Speaker tokens follow the timestamps in the vocabulary, from spk to the end, which is why
  // ranges up to n_vocab below include them.
  Rules r(3);
  const int32_t spk = r.ids.spk;
  r.run();  // empty window: only speaker 1 and no-speech
  for (int32_t i = 0; i < r.ids.n_vocab; ++i) {
    if (i == spk || i == r.ids.nosp) {
      EXPECT_GT(r.prob(i), 0.0f);
    } else {
      // An ASSERT leaves the test at once. It sits ahead of the first setenv, so an early exit
      // cannot leave a switch set for later tests.
      ASSERT_EQ(r.prob(i), 0.0f) << i;
    }
  }
  // The rules must look at the environment on each run and not cache it, since the variables
  // change here between runs in one process. Each is unset again after use so that other tests see
  // the default.
  setenv("ORVIKASR_WHISPER_TIRON_NOSPEECH", "0", 1);
  r.run();
  EXPECT_EQ(r.prob(r.ids.nosp), 0.0f);
  unsetenv("ORVIKASR_WHISPER_TIRON_NOSPEECH");

  r.window({r.ids.nosp});
  r.run();
  // All text logits are equal, so a share this close to 1 needs practically every other token to
  // be removed: no-speech can only be followed by the end.
  EXPECT_GT(r.prob(r.ids.eot), 0.99f);

  r.window({spk});  // after a speaker token: timestamps up to 30.00 s
  r.run();
  // ts(1500) is 30.00 s, the last timestamp. The 1 s limit on a first timestamp does not hold
  // after a speaker token.
  EXPECT_GT(r.prob(r.ids.ts(1500)), 0.0f);
  EXPECT_FALSE(r.any_in(0, r.ids.beg));
  EXPECT_FALSE(r.any_in(spk, r.ids.n_vocab));

  r.window({spk, r.ids.ts(0)});  // opening timestamp: text only
  r.run();
  EXPECT_FALSE(r.any_in(r.ids.eot, r.ids.n_vocab));

  r.window({spk, r.ids.ts(0), 2, r.ids.ts(10)});  // closing: timestamps, end, next speaker
  r.run();
  EXPECT_GT(r.prob(spk + 1), 0.0f);
  // Speakers are introduced in order: after the first, the second may follow, but the third may
  // not be skipped to.
  EXPECT_EQ(r.prob(spk + 2), 0.0f);
  EXPECT_GT(r.prob(r.ids.eot), 0.0f);
  EXPECT_FALSE(r.any_in(0, r.ids.eot));
  setenv("ORVIKASR_WHISPER_TIRON_MAX_SPEAKERS", "1", 1);
  r.run();
  // The limit counts speakers, so with a maximum of 1 the second is refused although its turn has
  // come.
  EXPECT_EQ(r.prob(spk + 1), 0.0f);
  unsetenv("ORVIKASR_WHISPER_TIRON_MAX_SPEAKERS");

  // The switch off: the standard rules apply.
  setenv("ORVIKASR_WHISPER_TIRON", "0", 1);
  // Back to an empty window, where the speaker rules would refuse text; text passing is the sign
  // that they are off.
  r.window({});
  r.run();
  EXPECT_GT(r.prob(0), 0.0f);
  unsetenv("ORVIKASR_WHISPER_TIRON");
}

TEST(WhisperSampling, GreedyTiesTimestampsAndAlternatives) {
  VocabOnly v;
  Decoder d;
  d.probs.assign(v.ids.n_vocab, 0.0f);
  d.logprobs.assign(v.ids.n_vocab, -kInf);
  // Sets both arrays together, since the sampler reads probabilities and log-probabilities
  // separately and expects them to agree.
  auto set = [&](int32_t id, float p) {
    d.probs[static_cast<size_t>(id)] = p;
    d.logprobs[static_cast<size_t>(id)] = std::log(p);
  };
  set(5, 0.5f);
  set(3, 0.2f);
  set(7, 0.2f);
  set(9, 0.1f);
  std::vector<whisper_token_alternative> alts;
  // Asks for the most likely token plus three runners-up. The chosen token is not listed among its
  // own alternatives; they come in falling probability, and the tie between 3 and 7 goes to the
  // lower id.
  whisper_token_data t = pick_token(v.ctx, d, true, 3, &alts);
  EXPECT_EQ(t.id, 5);
  EXPECT_FLOAT_EQ(t.p, 0.5f);
  EXPECT_EQ(t.t0, -1);
  EXPECT_EQ(t.t_dtw, -1);
  ASSERT_EQ(alts.size(), 3u);
  EXPECT_EQ(alts[0].id, 3);
  EXPECT_EQ(alts[1].id, 7);
  EXPECT_EQ(alts[2].id, 9);
  EXPECT_FLOAT_EQ(alts[2].p, 0.1f);

  // Ties resolve to the lowest id; a timestamp token reports itself.
  d.probs.assign(v.ids.n_vocab, 0.0f);
  set(v.ids.ts(4), 0.4f);
  set(v.ids.ts(9), 0.4f);
  set(2, 0.2f);
  // Five alternatives are asked for, but besides the chosen ts(4) just ts(9) and token 2 have any
  // probability. The list from the call above is replaced, not extended.
  t = pick_token(v.ctx, d, true, 5, &alts);
  EXPECT_EQ(t.id, v.ids.ts(4));
  EXPECT_EQ(t.timestamp_id, v.ids.ts(4));
  EXPECT_FLOAT_EQ(t.timestamp_p, 0.4f);
  // The sum runs over all timestamps, 0.4 + 0.4, while timestamp_p is the best single one.
  EXPECT_NEAR(t.timestamp_p_sum, 0.8f, 1e-6);
  EXPECT_EQ(alts.size(), 2u);  // zero-probability tokens are never alternatives
}

TEST(WhisperSampling, TwoOutputDrawAndBeams) {
  // Twin generators with the same seed let the test redo by hand what draw_unit takes from its
  // own.
  std::mt19937 a(42), b(42);
  for (int i = 0; i < 100; ++i) {
    const double mine = draw_unit(a);
    // One draw uses two 32-bit outputs, the low half first: (lo + hi * 2^32) / 2^64. Swapping the
    // halves or taking one output would change every seeded result after it.
    const double lo = b(), hi = b();
    EXPECT_DOUBLE_EQ(mine, (lo + hi * 4294967296.0) / 18446744073709551616.0);
  }
  std::mt19937 c(3), e(3);
  // The standard function needs 53 bits for a double, so it also takes two outputs of a 32-bit
  // generator and gives the same number.
  const double canonical = std::generate_canonical<double, 64>(e);
  EXPECT_DOUBLE_EQ(draw_unit(c), canonical);

  // The draw never picks a zero weight and follows the weights.
  std::vector<float> probs = {0.0f, 0.25f, 0.0f, 0.75f};
  std::mt19937 r(7);
  int counts[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4000; ++i) counts[draw_index(probs, r)]++;
  EXPECT_EQ(counts[0] + counts[2], 0);
  // The spread of such a share over 4000 draws is about 0.007, so 0.03 is a wide margin, and the
  // fixed seed makes the outcome repeatable.
  EXPECT_NEAR(counts[3] / 4000.0, 0.75, 0.03);

  VocabOnly v;
  Decoder d;
  d.probs.assign(v.ids.n_vocab, 0.0f);
  d.logprobs.assign(v.ids.n_vocab, -kInf);
  d.probs[1] = 0.5f;
  d.probs[2] = 0.5f;
  d.logprobs[1] = d.logprobs[2] = std::log(0.5f);
  std::vector<BeamEntry> out;
  // Five candidates come out of two possible tokens, so repeats are expected here: each candidate
  // is its own draw. The decoder's index, 3, travels with each entry so that the caller can tell
  // which beam it extends.
  beam_candidates(v.ctx, d, 3, 5, out);
  ASSERT_EQ(out.size(), 5u);
  for (const BeamEntry& be : out) {
    EXPECT_EQ(be.decoder_index, 3);
    ASSERT_EQ(be.sequence.tokens.size(), 1u);
    EXPECT_EQ(be.sequence.tokens[0].timestamp_id, v.ids.beg);  // no timestamp probability
    // The decoder had no history, so the sum is the one drawn token's log-probability.
    EXPECT_NEAR(be.sequence.logprob_sum_all, std::log(0.5), 1e-6);
  }
}

TEST(WhisperSampling, SpeakerTokensAreNotTimestamps) {
  VocabOnly v(2);
  Decoder d;
  d.probs.assign(v.ids.n_vocab, 0.0f);
  d.logprobs.assign(v.ids.n_vocab, 0.0f);
  // Speaker ids lie above beg, so a bare "id >= beg" check would take this token for a timestamp
  // and report a sum of 1.0 instead of 0.1.
  d.probs[v.ids.spk] = 0.9f;
  d.probs[v.ids.ts(3)] = 0.1f;
  const whisper_token_data t = pick_token(v.ctx, d, true, 0, nullptr);
  EXPECT_EQ(t.id, v.ids.spk);
  EXPECT_EQ(t.timestamp_id, v.ids.ts(3));
  EXPECT_NEAR(t.timestamp_p_sum, 0.1f, 1e-6);
}

TEST(WhisperTokenTimes, WeightsAndSpread) {
  // A space weighs 0.01 and a letter 1, as " a" = 1.01 shows. That leaves 2 for the comma: 0.01 +
  // 5 + 2 = 7.01. Punctuation and digits weigh more because they take longer to say.
  EXPECT_NEAR(voice_length_of(" hello,"), 7.01f, 1e-5);
  EXPECT_NEAR(voice_length_of(" a"), 1.01f, 1e-5);
  EXPECT_NEAR(voice_length_of("3!"), 6.0f, 1e-6);

  VocabOnly v;
  // One energy value per sample: 20 s at 16000 samples per second, which must cover the segment's
  // 10 to 11 s.
  v.state.signal_energy.assign(16000 * 20, 0.0f);  // silence: refinement keeps the spread
  ResultSegment seg;
  seg.t0 = 1000;
  seg.t1 = 1100;
  seg.tokens = {tok(v.ids.beg), tok(14), tok(2), tok(v.ids.ts(50))};  // T0 " hello," "a" T50
  v.state.result_segments.push_back(seg);
  compute_token_level_timestamps(v.ctx, v.state, 0, 0.01f, 0.01f);
  const auto& t = v.state.result_segments[0].tokens;
  EXPECT_EQ(t[0].t0, 1000);
  EXPECT_EQ(t[3].t0, 1100);
  EXPECT_EQ(t[3].t1, 1100);
  // The weights are 7.01 and 1, so the first token should last about seven times as long. The
  // bound of five leaves room for rounding, and the floor of 1 keeps it meaningful should the
  // short token round to 0.
  const int64_t a = t[1].t1 - t[1].t0, b = t[2].t1 - t[2].t0;
  EXPECT_GT(a, 5 * std::max<int64_t>(b, 1));

  // One token gets the segment's times.
  ResultSegment one;
  one.t0 = 10;
  one.t1 = 20;
  one.tokens = {tok(0)};
  v.state.result_segments.push_back(one);
  compute_token_level_timestamps(v.ctx, v.state, 1, 0.01f, 0.01f);
  EXPECT_EQ(v.state.result_segments[1].tokens[0].t0, 10);
  EXPECT_EQ(v.state.result_segments[1].tokens[0].t1, 20);
}

TEST(WhisperTokenTimes, ConfidentTimestampsAndEnergyOnTheRunTimeLine) {
  VocabOnly v;
  // 20 s of silence with sound from 12.00 s to 12.50 s.
  v.state.signal_energy.assign(16000 * 20, 0.0f);
  // Times are in 10 ms units, and one unit is 160 samples, so 1200 * 160 is the sample at 12.00 s.
  for (int k = 1200 * 160; k < 1250 * 160; ++k) v.state.signal_energy[static_cast<size_t>(k)] = 1.0f;
  ResultSegment seg;
  seg.t0 = 1000;
  seg.t1 = 1300;
  // T0, " hello" whose own step put a confident timestamp at 2.00 s, T150.
  seg.tokens = {tok(v.ids.beg), tok(0, v.ids.ts(100), 0.9f, 0.9f), tok(v.ids.ts(150))};
  v.state.result_segments.push_back(seg);
  compute_token_level_timestamps(v.ctx, v.state, 0, 0.01f, 0.01f);
  const auto& t = v.state.result_segments[0].tokens;
  // The envelope is indexed on the run's time line: the word lands on its sound.
  EXPECT_GE(t[1].t0, 1195);
  EXPECT_LE(t[1].t0, 1205);
  // The end has to reach about the end of the sound at 1250 and may not pass the segment's end at
  // 1300.
  EXPECT_GE(t[1].t1, 1245);
  EXPECT_LE(t[1].t1, 1300);

  // A timestamp not above the last used one moves nothing.
  VocabOnly w;
  w.state.signal_energy.assign(16000 * 5, 0.0f);
  // The last used timestamp is kept in the state, so the order check reaches across calls. ts(100)
  // is below ts(200) and is ignored, however confident it is.
  w.state.ts_last_id = w.ids.ts(200);
  w.state.ts_last_time = 0;
  ResultSegment s2;
  s2.t0 = 0;
  s2.t1 = 400;
  s2.tokens = {tok(2), tok(1, w.ids.ts(100), 0.9f, 0.9f), tok(3)};
  w.state.result_segments.push_back(s2);
  compute_token_level_timestamps(w.ctx, w.state, 0, 0.01f, 0.01f);
  // 200 is where the token would start if ts(100) were used: 100 steps of 20 ms from 0.
  EXPECT_NE(w.state.result_segments[0].tokens[1].t0, 200);
}

TEST(WhisperSegments, SplitOnWords) {
  VocabOnly v;
  ResultSegment s;
  s.t0 = 0;
  s.t1 = 500;
  // This text lacks the "x" that the tokens contain. The expected " hellox" shows that the pieces'
  // texts are rebuilt from tokens, not cut from this string.
  s.text = " hello world hello";
  s.speaker_turn_after = true;
  for (int32_t id : {0, 13, 1, 0}) {  // " hello" "x" " world" " hello"
    whisper_token_data t = tok(id);
    t.t0 = static_cast<int64_t>(v.state.result_segments.size());
    s.tokens.push_back(t);
  }
  // Starts of 0, 100, 200 and 300 give each possible cut its own time, so the borders below tell
  // which token opened a piece.
  for (size_t i = 0; i < s.tokens.size(); ++i) s.tokens[i].t0 = static_cast<int64_t>(i) * 100;
  v.state.result_segments.push_back(s);
  // " hello" and "x" make 7 characters; " world" would make 13, over the limit of 10, and opens a
  // new piece. " world" and " hello" would make 12, so there is a second cut. The return value is
  // the number of pieces.
  const int n = split_long_segment(v.ctx, v.state, 10, true);
  ASSERT_EQ(n, 3);
  const auto& r = v.state.result_segments;
  EXPECT_EQ(r[0].text, " hellox");
  EXPECT_EQ(r[1].text, " world");
  EXPECT_EQ(r[2].text, " hello");
  // A piece ends where the next one's first token starts, here " world" at 200, and the last piece
  // keeps the original end of 500.
  EXPECT_EQ(r[0].t1, 200);
  EXPECT_EQ(r[1].t0, 200);
  EXPECT_EQ(r[2].t1, 500);
  // The turn comes after the whole segment, so the mark moves to the last piece.
  EXPECT_FALSE(r[0].speaker_turn_after);
  EXPECT_TRUE(r[2].speaker_turn_after);
}

TEST(WhisperSegments, TimestampsCloseSegments) {
  VocabOnly v;
  whisper_full_params p = whisper_full_default_params(ORVIKASR_DECODE_GREEDY);
  Decoder d;
  const int32_t T0 = v.ids.beg, T150 = v.ids.ts(150), T300 = v.ids.ts(300);
  for (int32_t id : {T0, 2, T150, T150, 3, T300}) d.sequence.tokens.push_back(tok(id));
  d.sequence.result_length = 6;
  d.sequence.logprob_avg = -0.1;
  d.window_advance = 600;
  Window w;
  w.seek = 1000;
  w.end = 5000;
  w.start_seq = {v.ids.sot, v.ids.sot + 1, v.ids.transcribe};
  // Previous-text marker, two carried tokens, then the start sequence. Just the two in the middle
  // may go into the next prompt; the rest is rebuilt for each window.
  w.prompt = {v.ids.prev, 0, 1, v.ids.sot, v.ids.sot + 1, v.ids.transcribe};
  const int64_t adv = build_segments(v.ctx, v.state, p, w, d);
  const auto& r = v.state.result_segments;
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].t0, 1000);
  // Position plus two units per timestamp step: 1000 + 150 * 2 = 1300.
  EXPECT_EQ(r[0].t1, 1300);
  EXPECT_EQ(r[0].text, "a");
  ASSERT_EQ(r[0].tokens.size(), 3u);
  EXPECT_EQ(r[1].t0, 1300);
  EXPECT_EQ(r[1].t1, 1600);
  EXPECT_EQ(r[1].text, "b");
  // Of the doubled T150, the first closes segment one and the second just marks the next start. It
  // belongs to neither token list, so this one begins with "b".
  ASSERT_EQ(r[1].tokens.size(), 2u);
  EXPECT_EQ(r[1].tokens[0].id, 3);
  EXPECT_EQ(adv, 3000);  // the window ends on a timestamp after text
  // The carried prompt part and the window's tokens become the next prompt.
  const std::vector<whisper_token> carried = {0, 1, T0, 2, T150, T150, 3, T300};
  EXPECT_EQ(v.state.prompt_past, carried);

  // Silence: no segments, only the carried part, the window still advances.
  VocabOnly s;
  // Silence takes both signs: a high no-speech probability and a low average log-probability. The
  // sequence is the one that gave two segments above at an average of -0.1.
  s.state.no_speech_prob = 0.8f;
  d.sequence.logprob_avg = -1.5;
  EXPECT_EQ(build_segments(s.ctx, s.state, p, w, d), 3000);
  EXPECT_TRUE(s.state.result_segments.empty());
  EXPECT_EQ(s.state.prompt_past, (std::vector<whisper_token>{0, 1}));

  // Text after the last timestamp ends at seek + advance; a window that ends
  // on a timestamp after text is consumed whole.
  VocabOnly t;
  Decoder e;
  for (int32_t id : {T0, 2, T150, 3}) e.sequence.tokens.push_back(tok(id));
  e.sequence.result_length = 4;
  e.window_advance = 300;
  // The last token is text, so the window moves by window_advance, and the next one begins there.
  EXPECT_EQ(build_segments(t.ctx, t.state, p, w, e), 300);
  ASSERT_EQ(t.state.result_segments.size(), 2u);
  EXPECT_EQ(t.state.result_segments[1].t1, 1300);
  // result_length stays at 4, so the result below shows that the choice depends on the last token
  // in the list.
  e.sequence.tokens.push_back(tok(v.ids.ts(200)));
  EXPECT_EQ(build_segments(t.ctx, t.state, p, w, e), 3000);
}

TEST(WhisperSegments, TimestampTextAndSpeakerTurn) {
  // The unit is 10 ms: 6012 is 60.12 s, printed with milliseconds.
  EXPECT_EQ(timestamp_text(6012), "00:01:00.120");
  EXPECT_EQ(timestamp_text(1234), "00:00:12.340");
  VocabOnly v;
  whisper_full_params p = whisper_full_default_params(ORVIKASR_DECODE_GREEDY);
  p.speaker_turn_detect = true;
  Decoder d;
  for (int32_t id : {v.ids.beg, 2, v.ids.solm, v.ids.ts(10), 3, v.ids.ts(20)}) d.sequence.tokens.push_back(tok(id));
  d.sequence.result_length = 6;
  Window w;
  w.end = 3000;
  build_segments(v.ctx, v.state, p, w, d);
  ASSERT_EQ(v.state.result_segments.size(), 2u);
  // The mark goes to the segment that contains the turn token and must be cleared before the next
  // one is collected.
  EXPECT_TRUE(v.state.result_segments[0].speaker_turn_after);
  EXPECT_FALSE(v.state.result_segments[1].speaker_turn_after);
}

TEST(WhisperSegments, SpeakerWindowStartsAtItsPosition) {
  VocabOnly v(2);
  whisper_full_params p = whisper_full_default_params(ORVIKASR_DECODE_GREEDY);
  Decoder d;
  whisper_token_data first = tok(v.ids.spk);
  // Measured from beg, an id of 0 would lie far before the window, so a start time derived from it
  // would come out below seek. The segment must start at seek instead.
  first.timestamp_id = 0;  // no timestamp had any probability at that step
  d.sequence.tokens = {first, tok(v.ids.beg), tok(2), tok(v.ids.ts(50))};
  d.sequence.result_length = 4;
  Window w;
  w.seek = 3000;
  w.end = 9000;
  EXPECT_EQ(build_segments(v.ctx, v.state, p, w, d), 3000);
  ASSERT_EQ(v.state.result_segments.size(), 1u);
  EXPECT_EQ(v.state.result_segments[0].t0, 3000);
  EXPECT_EQ(v.state.result_segments[0].t1, 3100);
  // Unlike timestamps, a speaker token is printed into the segment's text, where the reader finds
  // who is talking.
  EXPECT_EQ(v.state.result_segments[0].text, "<|speaker1|>a");
}

TEST(WhisperRanking, EntropyLengthPenaltyAndLadder) {
  whisper_full_params p = whisper_full_default_params(ORVIKASR_DECODE_GREEDY);
  whisper_state st;
  // One token repeated has entropy 0, the clearest case of a decoder stuck in a loop.
  auto repeated = [](int n) {
    Decoder d;
    for (int i = 0; i < n; ++i) {
      whisper_token_data t = tok(7);
      t.log_p = -0.1f;
      d.sequence.tokens.push_back(t);
    }
    d.sequence.result_length = n;
    return d;
  };
  Decoder d40 = repeated(40), d32 = repeated(32);
  rank_decoder(d40, p, st);
  rank_decoder(d32, p, st);
  // Both sequences have entropy 0, but just the one of 40 fails: the repetition check needs more
  // than 32 tokens, so short repeats pass.
  EXPECT_TRUE(d40.failed);
  EXPECT_FALSE(d32.failed);
  EXPECT_EQ(st.n_fail_h, 1);
  EXPECT_DOUBLE_EQ(d32.sequence.entropy, 0.0);

  Decoder d = repeated(10);
  for (auto& t : d.sequence.tokens) t.log_p = -0.5f;
  p.length_penalty = 1.0f;
  rank_decoder(d, p, st);
  EXPECT_NEAR(d.sequence.logprob_sum, -5.0, 1e-6);
  // The penalty divides by ((5 + length) / 6) to its power: (15 / 6)^1 = 2.5 and -5 / 2.5 = -2.
  EXPECT_NEAR(d.sequence.score, -2.0, 1e-6);
  p.length_penalty = -1.0f;
  rank_decoder(d, p, st);
  // A negative penalty means a plain average: -5 / 10. The sums are computed anew on each call, so
  // ranking the same decoder twice does not add up.
  EXPECT_NEAR(d.sequence.score, -0.5, 1e-6);

  const std::vector<float> ladder = temperature_ladder(p);
  // From 0 in steps of 0.2 up to and including 1.0. Repeated float addition may miss 1.0 slightly,
  // and the last step must not be lost through that.
  ASSERT_EQ(ladder.size(), 6u);
  EXPECT_NEAR(ladder.back(), 1.0f, 1e-5);
  p.temperature = 1.5f;  // a ladder that would be empty keeps its base temperature
  EXPECT_EQ(temperature_ladder(p), std::vector<float>{1.5f});
  p.temperature = 0.3f;
  // A step of 0 would never reach the end, so it has to give the base temperature alone.
  p.temperature_step = 0.0f;
  EXPECT_EQ(temperature_ladder(p), std::vector<float>{0.3f});
}

namespace {

using E = whisper_grammar_element;

// Returns the positions in texts of those the grammar refuses, in order. Bytes of an unfinished
// character in g are taken into account when each text is decoded, and g itself does not move.
std::vector<int32_t> rejected(const GrammarState& g, const std::vector<std::string>& texts) {
  std::vector<std::vector<uint32_t>> points;
  std::vector<GrammarOption> cands;
  for (const auto& t : texts) {
    auto d = utf8_step_decode(t, g.pending_utf8);
    points.push_back(d.first);
    cands.push_back({static_cast<int32_t>(cands.size()), nullptr, d.second});
  }
  // The options borrow their code points, so the pointers are taken once points has stopped
  // growing, and points must live until the filter returns.
  for (size_t i = 0; i < cands.size(); ++i) cands[i].code_points = points[i].data();
  std::vector<int32_t> out;
  for (const auto& r : grammar_filter_options(g.rules, g.stacks, cands)) out.push_back(r.id);
  return out;
}

}  // namespace

TEST(WhisperGrammar, AlternativesNegationAndCompletion) {
  const E root[] = {{ORVIKASR_GRETYPE_CHAR, 'a'},
                    {ORVIKASR_GRETYPE_NEXT_ALT, 0},
                    {ORVIKASR_GRETYPE_CHAR, 'b'},
                    {ORVIKASR_GRETYPE_RULE_END, 0}};
  const E* rules[] = {root};
  GrammarState g = grammar_init(rules, 1, 0);
  // One stack per alternative: both can still match until a text decides between them.
  EXPECT_EQ(g.stacks.size(), 2u);
  // "ab" is refused although it begins well: after "a" the rule is complete and has no place for
  // "b".
  EXPECT_EQ(rejected(g, {"a", "c", "ab", "b"}), (std::vector<int32_t>{1, 2}));
  grammar_accept_text(g, "[_TT_5]");  // internal texts leave the grammar alone
  EXPECT_EQ(g.stacks.size(), 2u);
  grammar_accept_text(g, "a");
  ASSERT_EQ(g.stacks.size(), 1u);
  EXPECT_TRUE(g.stacks[0].empty());  // complete: every non-empty token is rejected
  EXPECT_EQ(rejected(g, {"a", "b"}), (std::vector<int32_t>{0, 1}));

  const E neg[] = {{ORVIKASR_GRETYPE_CHAR_NOT, 'x'}, {ORVIKASR_GRETYPE_RULE_END, 0}};
  const E* nrules[] = {neg};
  // A negated set accepts any other character, including one of two bytes, which has to be
  // compared as one code point.
  EXPECT_EQ(rejected(grammar_init(nrules, 1, 0), {"x", "y", "\xC3\xA9"}), (std::vector<int32_t>{0}));
}

TEST(WhisperGrammar, CallsRangesAndPartialCharacters) {
  // root ::= word " " word ; word ::= [a-c]+ (word ::= [a-c] word | [a-c])
  const E root[] = {{ORVIKASR_GRETYPE_RULE_CALL, 1},
                    {ORVIKASR_GRETYPE_CHAR, ' '},
                    {ORVIKASR_GRETYPE_RULE_CALL, 1},
                    {ORVIKASR_GRETYPE_RULE_END, 0}};
  const E word[] = {{ORVIKASR_GRETYPE_CHAR, 'a'},    {ORVIKASR_GRETYPE_CHAR_RANGE_UPPER, 'c'},
                    {ORVIKASR_GRETYPE_RULE_CALL, 1}, {ORVIKASR_GRETYPE_NEXT_ALT, 0},
                    {ORVIKASR_GRETYPE_CHAR, 'a'},    {ORVIKASR_GRETYPE_CHAR_RANGE_UPPER, 'c'},
                    {ORVIKASR_GRETYPE_RULE_END, 0}};
  const E* rules[] = {root, word};
  EXPECT_EQ(grammar_check(rules, 2, 0), "");
  GrammarState g = grammar_init(rules, 2, 0);
  // " a" fails because a word must come first, and "d" is outside a to c. "abc b" passes in one
  // token, through a word, the space and the start of the second word.
  EXPECT_EQ(rejected(g, {"ab", " a", "abc b", "d"}), (std::vector<int32_t>{1, 3}));
  // A token ending inside "é" (U+00E9) is accepted by a set that holds it.
  const E accent[] = {{ORVIKASR_GRETYPE_CHAR, 0xE9}, {ORVIKASR_GRETYPE_RULE_END, 0}};
  const E* arules[] = {accent};
  GrammarState a = grammar_init(arules, 1, 0);
  // The byte C3 can begin U+00C0 to U+00FF, which includes U+00E9. C4 begins U+0100 to U+013F,
  // which does not, and FF begins no character.
  EXPECT_EQ(rejected(a, {"\xC3", "\xC4", "\xFF"}), (std::vector<int32_t>{1, 2}));
  grammar_accept_text(a, "\xC3");
  EXPECT_EQ(a.pending_utf8.bytes_pending, 1);
  // The second byte completes the character: 0xC0 + 0x29 = 0xE9.
  grammar_accept_text(a, "\xA9");
  ASSERT_EQ(a.stacks.size(), 1u);
  EXPECT_TRUE(a.stacks[0].empty());

  // A copied state keeps working after the original is gone.
  GrammarState copy;
  {
    GrammarState original = grammar_init(rules, 2, 0);
    // If the copy's stacks still referred to the original's rules, the next step would read memory
    // that is gone.
    copy = original;
  }
  grammar_accept_text(copy, "ab ");
  EXPECT_FALSE(copy.stacks.empty());
}

TEST(WhisperGrammar, ChecksRefuseWhatCannotRun) {
  // The rule calls itself before it consumes a character, so expanding it would never end.
  const E left[] = {{ORVIKASR_GRETYPE_RULE_CALL, 0}, {ORVIKASR_GRETYPE_CHAR, 'a'}, {ORVIKASR_GRETYPE_RULE_END, 0}};
  // Rule 1 may be empty, as its first alternative has no elements. The call to rule 0 can then
  // come first, and the recursion is the same one, hidden.
  const E empty_then_left[] = {
      {ORVIKASR_GRETYPE_RULE_CALL, 1}, {ORVIKASR_GRETYPE_RULE_CALL, 0}, {ORVIKASR_GRETYPE_RULE_END, 0}};
  const E nullable[] = {{ORVIKASR_GRETYPE_NEXT_ALT, 0}, {ORVIKASR_GRETYPE_CHAR, 'b'}, {ORVIKASR_GRETYPE_RULE_END, 0}};
  const E far_call[] = {{ORVIKASR_GRETYPE_RULE_CALL, 9}, {ORVIKASR_GRETYPE_RULE_END, 0}};
  // An upper bound needs a character before it to form a range.
  const E bad_range[] = {{ORVIKASR_GRETYPE_CHAR_RANGE_UPPER, 'z'}, {ORVIKASR_GRETYPE_RULE_END, 0}};
  const E bad_type[] = {{17, 0}, {ORVIKASR_GRETYPE_RULE_END, 0}};
  const E fine[] = {{ORVIKASR_GRETYPE_CHAR, 'a'}, {ORVIKASR_GRETYPE_RULE_CALL, 0}, {ORVIKASR_GRETYPE_RULE_END, 0}};
  const E* r_left[] = {left};
  const E* r_hidden[] = {empty_then_left, nullable};
  const E* r_far[] = {far_call};
  const E* r_range[] = {bad_range};
  const E* r_type[] = {bad_type};
  const E* r_fine[] = {fine};
  EXPECT_NE(grammar_check(r_left, 1, 0).find("left-recursive"), std::string::npos);
  EXPECT_NE(grammar_check(r_hidden, 2, 0).find("left-recursive"), std::string::npos);
  EXPECT_NE(grammar_check(r_far, 1, 0).find("does not exist"), std::string::npos);
  EXPECT_NE(grammar_check(r_range, 1, 0), "");
  EXPECT_NE(grammar_check(r_type, 1, 0), "");
  // The start index is checked as well: there is no rule 3 in a grammar with one rule.
  EXPECT_NE(grammar_check(r_fine, 1, 3).find("start rule"), std::string::npos);
  EXPECT_EQ(grammar_check(r_fine, 1, 0), "");  // right recursion is fine
}

TEST(WhisperAlignment, PathTimesAndBorders) {
  VocabOnly v;
  ResultSegment s;
  s.tokens = {tok(v.ids.beg), tok(2), tok(3), tok(10), tok(v.ids.ts(5))};
  v.state.result_segments.push_back(s);
  // Pairs of token row and audio frame. A text token gets its time where the path changes row: at
  // frame 2, 1000 + 2 * 2 = 1004, and at frame 4, 1008. There is no third change, so the third
  // text token stays at -1.
  const std::vector<std::pair<int32_t, int32_t>> path = {{0, 0}, {0, 1}, {1, 2}, {1, 3}, {2, 4}};
  assign_dtw_times(v.ctx, v.state, 1, 1000, path);
  const auto& t = v.state.result_segments[0].tokens;
  EXPECT_EQ(t[0].t_dtw, -1);  // not a text token
  EXPECT_EQ(t[1].t_dtw, 1004);
  EXPECT_EQ(t[2].t_dtw, 1008);
  EXPECT_EQ(t[3].t_dtw, -1);

  VocabOnly w;
  ResultSegment s2;
  s2.tokens = {tok(2), tok(3)};
  w.state.result_segments.push_back(s2);
  // The row is first compared with 0, so a border entry of -1 already counts as a change, at frame
  // 0. The next change is at frame 1, giving 2; the one at frame 2 finds no token left.
  assign_dtw_times(w.ctx, w.state, 1, 0, {{-1, 0}, {0, 1}, {1, 2}});
  EXPECT_EQ(w.state.result_segments[0].tokens[0].t_dtw, 0);
  EXPECT_EQ(w.state.result_segments[0].tokens[1].t_dtw, 2);

  // The cheapest path along a diagonal cost matrix.
  const int N = 3, M = 6;
  std::vector<float> x(N * M, 1.0f);
  // Two columns per row are cheap: row 0 has columns 0 and 1, row 1 has 2 and 3, row 2 has 4 and
  // 5. The matrix is stored row by row.
  for (int j = 0; j < M; ++j) x[static_cast<size_t>((j / 2) * M + j)] = -1.0f;
  const auto p = dtw_path(x, N, M);
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.back(), std::make_pair(2, 5));
  // Neither index may go back, as tokens and audio both run forward in time.
  for (size_t k = 1; k < p.size(); ++k) {
    EXPECT_GE(p[k].first, p[k - 1].first);
    EXPECT_GE(p[k].second, p[k - 1].second);
  }
  for (const auto& e : p) EXPECT_EQ(e.first, e.second / 2);
}

TEST(WhisperAlignment, MedianFilterReflectsAtTheEdges) {
  // The last field lets the context allocate tensor data itself, which the memcpy into a->data
  // needs.
  ggml_init_params ip = {1 << 20, nullptr, false};
  ggml_context* c = ggml_init(ip);
  // The values lie along the third dimension, which is the one the filter runs over.
  ggml_tensor* a = ggml_new_tensor_3d(c, GGML_TYPE_F32, 1, 1, 7);
  const float row[] = {1, 9, 2, 8, 3, 7, 4};
  std::memcpy(a->data, row, sizeof row);
  // The width travels as a number inside the user-data pointer; nothing is pointed to.
  ggml_tensor* y = ggml_map_custom1(c, a, median_filter, 1, reinterpret_cast<void*>(static_cast<intptr_t>(5)));
  ggml_cgraph* gf = ggml_new_graph(c);
  ggml_build_forward_expand(gf, y);
  ASSERT_EQ(ggml_graph_compute_with_ctx(c, gf, 2), GGML_STATUS_SUCCESS);
  const float* out = static_cast<const float*>(y->data);
  // Width 5: index 0 sees 2, 9, 1, 9, 2 -> 2; the centre 9, 2, 8, 3, 7 -> 7;
  // the last 3, 7, 4, 7, 3 -> 4.
  EXPECT_FLOAT_EQ(out[0], 2.0f);
  EXPECT_FLOAT_EQ(out[3], 7.0f);
  EXPECT_FLOAT_EQ(out[6], 4.0f);
  // Frees the tensor data too, so out must not be read after this.
  ggml_free(c);

  // Width 7: index 3 sees 1, 9, 2, 8, 3, 7, 4 -> 4; index 0 gathers indices
  // 3, 2, 1, 0, 1, 2, 3.
  ggml_context* c2 = ggml_init(ip);
  ggml_tensor* b = ggml_new_tensor_3d(c2, GGML_TYPE_F32, 1, 1, 9);
  const float row2[] = {1, 9, 2, 8, 3, 7, 4, 0, 0};
  std::memcpy(b->data, row2, sizeof row2);
  ggml_tensor* z = ggml_map_custom1(c2, b, median_filter, 1, reinterpret_cast<void*>(static_cast<intptr_t>(7)));
  ggml_cgraph* g2 = ggml_new_graph(c2);
  ggml_build_forward_expand(g2, z);
  ASSERT_EQ(ggml_graph_compute_with_ctx(c2, g2, 1), GGML_STATUS_SUCCESS);
  EXPECT_FLOAT_EQ(static_cast<const float*>(z->data)[0], 8.0f);  // 8 2 9 1 9 2 8
  EXPECT_FLOAT_EQ(static_cast<const float*>(z->data)[3], 4.0f);
  ggml_free(c2);
}

TEST(WhisperResults, TimeMapThroughTheAccessors) {
  whisper_context ctx;
  whisper_state st;
  ctx.state = &st;
  st.has_vad_time_map = true;
  // Pairs of shortened and original time: 0 to 0, 500 to 1500, 800 to 3000. Between two pairs the
  // time is interpolated.
  st.vad_time_map = {0, 0, 500, 1500, 800, 3000};
  struct Case {
    int64_t t0, t1, want0, want1;
  };
  // 600 is a third of the way from 500 to 800, so 1500 + 1500 / 3 = 2000. 601 would map to 2005,
  // but an end is kept at least 10 after its start, giving 2010. Times past the last pair stay at
  // 3000, and the end again becomes 3010.
  const Case cases[] = {{600, 605, 2000, 2025}, {600, 601, 2000, 2010}, {900, 950, 3000, 3010}, {0, 300, 0, 900}};
  for (const Case& c : cases) {
    ResultSegment s;
    s.t0 = c.t0;
    s.t1 = c.t1;
    st.result_segments = {s};
    EXPECT_EQ(whisper_full_get_segment_t0(&ctx, 0), c.want0) << c.t0;
    EXPECT_EQ(whisper_full_get_segment_t1(&ctx, 0), c.want1) << c.t1;
  }
  st.result_segments[0].token_alternatives = {{{5, 0.25f}}};
  // Indices out of range and a null context give 0 instead of reading past the lists.
  EXPECT_EQ(whisper_full_get_token_n_alts(&ctx, -1, 0), 0);
  EXPECT_EQ(whisper_full_get_token_n_alts(&ctx, 0, 3), 0);
  EXPECT_EQ(whisper_full_get_token_n_alts(&ctx, 0, 0), 1);
  EXPECT_EQ(whisper_full_get_token_alt_id(&ctx, 0, 0, 0), 5);
  EXPECT_FLOAT_EQ(whisper_full_get_token_alt_p(&ctx, 0, 0, -1), 0.0f);
  EXPECT_EQ(whisper_full_get_token_n_alts(nullptr, 0, 0), 0);
  // st was declared after ctx and is destroyed first, so the pointer is cleared before it would
  // dangle.
  ctx.state = nullptr;
}
