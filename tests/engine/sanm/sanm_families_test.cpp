// SenseVoice and Paraformer on files written by the tests: CTC decoding
// against brute force, tags and text, the query rows, the CIF token count
// through the model, refusals of files no graph can run, and the session.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/runtime/env.h"
#include "engine/kit/semantic_edits.hpp"
#include "families/paraformer/paraformer.h"
#include "families/sensevoice/sensevoice.h"
#include "families/sensevoice/sensevoice_impl.h"
#include "orvikasr.h"
#include "sanm_models.hpp"
#include "testkit/testkit.hpp"

namespace {

using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;
namespace sv = orvikasr::sensevoice_impl;

// --- CTC decoding --------------------------------------------------------

// Logits that put almost all mass on `path` (one id per position).
std::vector<float> peaked(const std::vector<int32_t>& path, int32_t V) {
  // The chosen id gets 12 and the others 0, so with V = 4 it holds about 0.99998 of the softmax
  // mass and no other path can compete.
  std::vector<float> l(path.size() * static_cast<size_t>(V), 0.0f);
  for (size_t t = 0; t < path.size(); ++t) l[t * V + static_cast<size_t>(path[t])] = 12.0f;
  return l;
}

// path has one id per frame, blanks and repeats included; ids is what must remain once runs are
// merged and blanks dropped.
struct DecodeCase {
  const char* name;
  std::vector<int32_t> path;
  std::vector<int32_t> ids;
};

// With peaked logits, greedy and beam search must agree. In the first case A A blank A B gives A A
// B: the first two frames merge, and the blank keeps the third A apart. The beam runs with pruning
// off (margin 0) and on.
TEST(SenseVoiceCtc, GreedyAndBeamOnPeakedLogits) {
  const int32_t A = 1, B = 2, blank = 0, V = 4;
  const std::vector<DecodeCase> cases = {
      {"a blank separates two A", {A, A, blank, A, B}, {A, A, B}},
      {"runs collapse", {A, A, B}, {A, B}},
      {"only blanks", {blank, blank, blank}, {}},
      {"one frame", {B}, {B}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> l = peaked(c.path, V);
    const int32_t T = static_cast<int32_t>(c.path.size());
    EXPECT_EQ(sv::greedy(l.data(), T, V, blank), c.ids);
    for (float margin : {0.0f, 2.3f}) EXPECT_EQ(sv::beam(l.data(), T, V, blank, 4, margin), c.ids);
  }
  // Two equal maxima: the lower id.
  const std::vector<float> tie = {0.0f, 3.0f, 3.0f, 0.0f};
  EXPECT_EQ(sv::greedy(tie.data(), 1, 4, 0), (std::vector<int32_t>{1}));
}

// The most probable label sequence over every alignment path.
std::vector<int32_t> brute_force(const std::vector<float>& logits, int32_t T, int32_t V, int32_t blank) {
  // Softmax per frame. The exponentials need no shift by the maximum here, because the caller
  // draws logits between -2 and 2.
  std::vector<std::vector<double>> p(static_cast<size_t>(T), std::vector<double>(static_cast<size_t>(V)));
  for (int32_t t = 0; t < T; ++t) {
    double z = 0.0;
    for (int32_t v = 0; v < V; ++v) z += std::exp(static_cast<double>(logits[static_cast<size_t>(t * V + v)]));
    for (int32_t v = 0; v < V; ++v) {
      p[static_cast<size_t>(t)][static_cast<size_t>(v)] =
          std::exp(static_cast<double>(logits[static_cast<size_t>(t * V + v)])) / z;
    }
  }
  // Many alignments collapse to the same labels, so their probabilities are summed per label
  // sequence. That sum, not the single best path, is what the prefix beam search must maximise.
  std::map<std::vector<int32_t>, double> mass;
  std::vector<int32_t> path(static_cast<size_t>(T), 0);
  // path is a counter with T digits in base V, digit 0 fastest, so the loop visits V^T paths: 256
  // at most for the sizes used here. That growth is why the cases stay tiny.
  while (true) {
    double prob = 1.0;
    std::vector<int32_t> labels;
    // -1 matches no symbol, so the first frame's label is not mistaken for a repeat.
    int32_t prev = -1;
    for (int32_t t = 0; t < T; ++t) {
      const int32_t s = path[static_cast<size_t>(t)];
      prob *= p[static_cast<size_t>(t)][static_cast<size_t>(s)];
      // prev is updated on blanks too. That is what lets A blank A give two labels while A A gives
      // one.
      if (s != prev && s != blank) labels.push_back(s);
      prev = s;
    }
    mass[labels] += prob;
    // Add one with carry: for V = 3, {2, 0, 0} overflows digit 0, resets it and becomes {0, 1, 0}.
    int32_t k = 0;
    while (k < T && ++path[static_cast<size_t>(k)] == V) path[static_cast<size_t>(k++)] = 0;
    // The carry ran past the last digit, so the counter has wrapped to zeros and the paths are
    // exhausted.
    if (k == T) break;
  }
  std::vector<int32_t> best;
  double best_p = -1.0;
  for (const auto& [labels, m] : mass) {
    // The strict comparison keeps the first of equal masses, which in the map's order is the
    // lexicographically smallest sequence.
    if (m > best_p) {
      best_p = m;
      best = labels;
    }
  }
  return best;
}

TEST(SenseVoiceCtc, PrefixBeamEqualsBruteForceOnTinyCases) {
  struct Size {
    int32_t T, V, blank;
  };
  // The blank sits at 0, 1 or 2, so a search that assumes id 0 fails. The largest case for
  // prefixes is 4x4: three labels over four frames give 1 + 3 + 9 + 27 + 81 = 121 at most, far
  // below the width of 4096.
  for (const Size& s : {Size{3, 3, 0}, Size{4, 3, 0}, Size{5, 3, 2}, Size{4, 4, 1}, Size{6, 2, 0}}) {
    for (uint32_t seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(std::to_string(s.T) + "x" + std::to_string(s.V) + " seed " + std::to_string(seed));
      std::mt19937 rng(seed);
      std::uniform_real_distribution<float> u(-2.0f, 2.0f);
      std::vector<float> l(static_cast<size_t>(s.T * s.V));
      for (float& x : l) x = u(rng);
      // A beam as wide as every prefix keeps the search exact.
      EXPECT_EQ(sv::beam(l.data(), s.T, s.V, s.blank, 4096, 0.0f), brute_force(l, s.T, s.V, s.blank));
    }
  }
}

// The prefix beam search as written: every candidate made, the next list
// scanned for each prefix, the margin applied after the frame, then the
// cut to the width keeping the earlier of equal totals.
std::vector<int32_t> reference_beam(const std::vector<float>& logits, int32_t T, int32_t V, int32_t blank, int32_t width,
                                    double margin) {
  // Stands for the log of zero and is compared exactly. Adding an ordinary log-probability to it
  // leaves it unchanged in double precision, so an impossible ending stays recognisable after many
  // frames.
  constexpr double kZero = -1e30;
  // Adds two probabilities held as logs. Taking the larger one out first keeps the exponentials
  // from underflowing: add(-1000, -1000) gives -1000 + log 2, about -999.31, where the plain sum
  // would be log 0.
  auto add = [&](double a, double b) {
    if (a == kZero) return b;
    if (b == kZero) return a;
    const double m = std::max(a, b);
    return m + std::log(std::exp(a - m) + std::exp(b - m));
  };
  // One label prefix with its mass split by ending: pb for alignments that end in a blank, pnb for
  // those that end in its last label. The split is needed because a repeated label means different
  // things after the two.
  struct H {
    std::vector<int32_t> p;
    double pb = kZero, pnb = kZero;
  };
  auto total = [&](const H& h) { return add(h.pb, h.pnb); };
  // Before the first frame the empty prefix has probability one, counted as ending in a blank, so
  // the first label may extend it freely.
  std::vector<H> beam = {{{}, 0.0, kZero}};
  for (int32_t t = 0; t < T; ++t) {
    const float* row = &logits[static_cast<size_t>(t) * V];
    float mx = row[0];
    for (int32_t v = 1; v < V; ++v) mx = std::max(mx, row[v]);
    double z = 0.0;
    for (int32_t v = 0; v < V; ++v) z += std::exp(static_cast<double>(row[v]) - mx);
    // Log of the softmax denominator, with the row's maximum taken out first so large logits do
    // not overflow.
    const double lse = mx + std::log(z);
    std::vector<float> lp(static_cast<size_t>(V));
    // The log-probabilities are rounded to float while the running totals stay double. The
    // rounding is part of the scores, so removing it could turn a near tie the other way.
    for (int32_t v = 0; v < V; ++v) lp[static_cast<size_t>(v)] = static_cast<float>(row[v] - lse);
    std::vector<H> next;
    // Finds the prefix in next or appends it with zero mass. The returned reference may dangle
    // after the next call, since push_back can move the vector, so callers finish with one slot
    // before asking for another. The order of first use also settles later ties.
    auto slot = [&](const std::vector<int32_t>& p) -> H& {
      for (H& h : next) {
        if (h.p == p) return h;
      }
      next.push_back({p, kZero, kZero});
      return next.back();
    };
    for (const H& h : beam) {
      const double tot = total(h);
      H& same = slot(h.p);
      // A blank leaves the prefix as it is, whatever it ended in, and the mass moves to the blank
      // ending.
      same.pb = add(same.pb, tot + lp[static_cast<size_t>(blank)]);
      for (int32_t j = 0; j < V; ++j) {
        if (j == blank) continue;
        std::vector<int32_t> ext = h.p;
        ext.push_back(j);
        // The symbol repeats the last label. After a non-blank it merges and the prefix stays;
        // after a blank it starts a new label. For prefix {1} and symbol 1, the path 1 1 stays {1}
        // and 1 blank 1 becomes {1, 1}. Using the full total in either branch would count mass
        // twice.
        if (!h.p.empty() && j == h.p.back()) {
          H& s2 = slot(h.p);
          s2.pnb = add(s2.pnb, h.pnb + lp[static_cast<size_t>(j)]);
          H& g = slot(ext);
          g.pnb = add(g.pnb, h.pb + lp[static_cast<size_t>(j)]);
        } else {
          H& g = slot(ext);
          // A different label extends the prefix from both endings, so the whole total carries
          // over.
          g.pnb = add(g.pnb, tot + lp[static_cast<size_t>(j)]);
        }
      }
    }
    // A margin of 0 turns pruning off. It is a distance in log-probability: 2.3 drops prefixes
    // with less than about a tenth of the best one's mass.
    if (margin > 0.0 && !next.empty()) {
      double best = kZero;
      for (const H& h : next) best = std::max(best, total(h));
      std::vector<H> kept;
      for (const H& h : next) {
        // Written as "not less", so a prefix exactly on the limit stays. The best one passes its
        // own test, so the list cannot become empty.
        if (!(total(h) < best - margin)) kept.push_back(h);
      }
      next.swap(kept);
    }
    // Keeps the width best. With width 2 and totals -1, -3, -2, the third replaces the second. A
    // list that already fits is left in its order of creation, unsorted.
    if (static_cast<int32_t>(next.size()) > width) {
      std::vector<H> top;
      for (const H& h : next) {
        if (static_cast<int32_t>(top.size()) < width) {
          top.push_back(h);
          continue;
        }
        auto low = std::min_element(top.begin(), top.end(), [&](const H& a, const H& b) { return total(a) < total(b); });
        // A newcomer must be strictly better than the weakest kept prefix, so on equal totals the
        // earlier one stays.
        if (total(h) > total(*low)) *low = h;
      }
      // The order matters beyond this frame: the next frame creates its slots by walking the beam,
      // and ties fall to earlier slots. The stable sort leaves equal totals as they stood in top.
      std::stable_sort(top.begin(), top.end(), [&](const H& a, const H& b) { return total(a) > total(b); });
      next.swap(top);
    }
    beam.swap(next);
  }
  // The beam is not sorted when no cut took place, so the best is searched for; the strict
  // comparison gives ties to the first. With T = 0 this is the empty prefix.
  const H* win = &beam[0];
  for (const H& h : beam) {
    if (total(h) > total(*win)) win = &h;
  }
  return win->p;
}

// Unlike the brute-force test, the widths here (2 to 4) lie below the vocabulary size, so the
// search is inexact on purpose. What must match is which prefixes get cut, including the order of
// the margin step and the width step.
TEST(SenseVoiceCtc, MarginBeamEqualsTheSearchAsWritten) {
  struct Size {
    int32_t T, V, width;
    float margin;
    float spread;
  };
  for (const Size& s : {Size{12, 9, 2, 2.3f, 3.0f}, Size{20, 7, 4, 2.3f, 4.0f}, Size{15, 11, 3, 0.5f, 2.0f},
                        Size{10, 6, 4, 8.0f, 1.0f}, Size{25, 5, 2, 0.001f, 3.0f}}) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(std::to_string(s.T) + "x" + std::to_string(s.V) + " margin " + std::to_string(s.margin) +
                   " seed " + std::to_string(seed));
      std::mt19937 rng(seed);
      std::uniform_real_distribution<float> u(-s.spread, s.spread);
      std::vector<float> l(static_cast<size_t>(s.T * s.V));
      for (float& x : l) x = u(rng);
      EXPECT_EQ(sv::beam(l.data(), s.T, s.V, 0, s.width, s.margin), reference_beam(l, s.T, s.V, 0, s.width, s.margin));
    }
  }
}

TEST(SenseVoiceCtc, MarginPrunesTheBeam) {
  // Two nearly equal readings at one position: with no margin both
  // survive the frame; a tiny margin keeps only the best one, and the
  // winner is the same.
  std::vector<float> l = {0.0f, 5.0f, 4.999f, 0.0f, 0.0f, 0.0f, 9.0f, 0.0f};
  const auto wide = sv::beam(l.data(), 2, 4, 0, 2, 0.0f);
  const auto pruned = sv::beam(l.data(), 2, 4, 0, 2, 0.001f);
  EXPECT_EQ(wide, pruned);
  // Before normalising, {1, 2} scores 5 + 9 = 14 and {2} about 13.999, as 2 after 2 merges. The
  // width of 2 matters: it drops the empty prefix after the first position. Were that kept, the
  // path blank 2 would lift {2} to about 14.006, ahead of {1, 2}.
  EXPECT_EQ(wide, (std::vector<int32_t>{1, 2}));
}

TEST(SenseVoiceText, PiecesAndTags) {
  const std::string mark = "\xE2\x96\x81";
  const std::vector<std::string> vocab = {"<blank>", mark + "hello", mark + "world", mark, "<|en|>", "!"};
  // The mark becomes a space and the text's leading space is dropped, so " hello", " world" and
  // "!" join to "hello world!".
  EXPECT_EQ(sv::token_text({1, 2, 5}, vocab), "hello world!");
  // Two bare marks and the one in front of "hello" make three spaces; the whole leading run goes,
  // not just one.
  EXPECT_EQ(sv::token_text({3, 3, 1}, vocab), "hello");
  // Ids below zero or past the six pieces are skipped without spoiling the rest.
  EXPECT_EQ(sv::token_text({-1, 99, 5}, vocab), "!");
  struct TagCase {
    std::string raw, plain;
  };
  // At most four leading tags come off, so a fifth stays as text. Whitespace before, between and
  // after the tags goes too, except when nothing else follows them: then it is kept. An unclosed
  // tag is plain text, while an empty "<||>" counts as a tag.
  for (const TagCase& c : std::vector<TagCase>{
           {"<|en|><|NEUTRAL|><|Speech|><|withitn|> Words here.", "Words here."},
           {"<|a|><|b|><|c|><|d|><|e|>rest", "<|e|>rest"},
           {" \t<|a|> <|b|>\t<|c|> <|d|>x", "x"},
           {"no tags at all", "no tags at all"},
           {"<|open but never closed", "<|open but never closed"},
           {"<||><|b|>  y", "y"},
           {"<|a|><|b|><|c|><|d|>  \t", "  \t"},
       }) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(sv::plain_text(c.raw), c.plain);
  }
}

// --- SenseVoice through its model ---------------------------------------

struct Ctx {
  sensevoice_context* ctx = nullptr;
  // Frees the context even when an ASSERT leaves the test early; a context that was not made is
  // null, which sensevoice_free accepts.
  ~Ctx() { sensevoice_free(ctx); }
};

// Keeps the model on the CPU with two threads, so the tests do not depend on a GPU being present.
sensevoice_context_params quiet_sv() {
  sensevoice_context_params p = sensevoice_context_default_params();
  p.n_threads = 2;
  p.verbosity = 0;
  p.use_gpu = false;
  return p;
}

TEST(SenseVoiceModel, FirstTagFollowsTheLanguageAndTagsAreStripped) {
  TempDir dir;
  const auto path = dir / "sv.gguf";
  ASSERT_TRUE(sanm_test::sensevoice_tags().write(path));
  Ctx c;
  c.ctx = sensevoice_init_from_file(path.c_str(), quiet_sv());
  ASSERT_NE(c.ctx, nullptr);
  const std::vector<float> pcm = sanm_test::noise(16000);
  struct LangCase {
    const char* language;
    int32_t query;
  };
  // The language must match a known code exactly. Null, an empty string, "auto", another case, a
  // regional form, an unsupported code and a ready-made tag fall back to query 0, so the first tag
  // shows which row the model was given.
  for (const LangCase& l : {LangCase{"zh", 3}, LangCase{"en", 4}, LangCase{"yue", 7}, LangCase{"ja", 11},
                            LangCase{"ko", 12}, LangCase{"nospeech", 13}, LangCase{nullptr, 0}, LangCase{"", 0},
                            LangCase{"auto", 0}, LangCase{"ZH", 0}, LangCase{"zh-CN", 0}, LangCase{"de", 0},
                            LangCase{"<|en|>", 0}}) {
    SCOPED_TRACE(l.language != nullptr ? l.language : "(null)");
    for (int itn : {1, 0}) {
      for (int beam : {1, 4}) {
        // The width is changed on a live context, so this also checks that a setting applies to
        // the next pass without a reload.
        sensevoice_set_beam_size(c.ctx, beam, beam > 1 ? 2.3f : 0.0f);
        const std::string raw = sv::transcribe_raw(*c.ctx, pcm.data(), 16000, l.language, itn);
        // Four tags precede the text: language, event, emotion and text normalisation. The space
        // before "hi" belongs to the raw form; the public call must strip it along with the tags.
        const std::string want = sanm_test::sensevoice_tag(l.query) + "<|Speech|><|NEUTRAL|>" +
                                 (itn != 0 ? "<|withitn|>" : "<|woitn|>") + " hi";
        EXPECT_EQ(raw, want);
        char* text = sensevoice_transcribe(c.ctx, pcm.data(), 16000, l.language, itn);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "hi");
        std::free(text);
      }
    }
  }
  sensevoice_set_beam_size(c.ctx, 1, 0.0f);
}

TEST(SenseVoiceModel, FlashAttentionSwitch) {
  TempDir dir;
  const auto path = dir / "sv.gguf";
  ASSERT_TRUE(sanm_test::sensevoice_tags().write(path));
  struct SwitchCase {
    const char* canonical;
    const char* legacy;
    const char* fa;
  };
  // A value turns flash attention off unless it is empty or starts with '0', so "yes" counts and
  // "01" does not. The older name is consulted only when the canonical one is unset: an empty
  // canonical value still hides a legacy "1".
  for (const SwitchCase& sc : {SwitchCase{"1", nullptr, "off"}, SwitchCase{"yes", nullptr, "off"},
                               SwitchCase{"0", nullptr, "on"}, SwitchCase{"00", nullptr, "on"},
                               SwitchCase{"01", nullptr, "on"}, SwitchCase{"", "1", "on"},
                               SwitchCase{nullptr, "1", "off"}, SwitchCase{nullptr, nullptr, "on"}}) {
    SCOPED_TRACE(std::string(sc.canonical != nullptr ? sc.canonical : "(unset)") + " / " +
                 (sc.legacy != nullptr ? sc.legacy : "(unset)"));
    ScopedEnv a("ORVIKASR_SENSEVOICE_NO_FA", sc.canonical);
    ScopedEnv b("SENSEVOICE_NO_FA", sc.legacy);
    // Cleared so that a setting in the outer environment cannot silence the warning checked below.
    ScopedEnv quiet("ORVIKASR_SUPPRESS_ENV_DEPRECATION", nullptr);
    // The record of names already warned about outlives a context; without this reset an earlier
    // case could swallow a later one's warning.
    orvikasr::orvikasr_env::detail::reset_warned_for_tests();
    sensevoice_context_params p = quiet_sv();
    // quiet_sv sets 0; the load line that reports "fa=" is looked for here, so the verbosity is
    // raised.
    p.verbosity = 1;
    testing::internal::CaptureStderr();
    Ctx c;
    c.ctx = sensevoice_init_from_file(path.c_str(), p);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(c.ctx, nullptr);
    EXPECT_NE(err.find(std::string("fa=") + sc.fa + ")"), std::string::npos) << err;
    const bool legacy_read = sc.canonical == nullptr && sc.legacy != nullptr;
    // The warning must appear exactly when the legacy name supplied the value, not merely when it
    // is set.
    EXPECT_EQ(err.find("'SENSEVOICE_NO_FA' is deprecated") != std::string::npos, legacy_read) << err;
    // Either attention route must give the same text.
    char* text = sensevoice_transcribe(c.ctx, sanm_test::noise(8000).data(), 8000, "en", 1);
    EXPECT_STREQ(text, "hi");
    std::free(text);
  }
}

// Separates misuse from silence: a null context, null samples or a zero length returns null, while
// audio too short for one window returns an empty string that the caller still has to free. The
// border is 400 samples: 399 give "", 400 give a row and the text.
TEST(SenseVoiceModel, ShortAndBadInputs) {
  TempDir dir;
  const auto path = dir / "sv.gguf";
  ASSERT_TRUE(sanm_test::sensevoice_tags().write(path));
  Ctx c;
  c.ctx = sensevoice_init_from_file(path.c_str(), quiet_sv());
  ASSERT_NE(c.ctx, nullptr);
  const std::vector<float> pcm = sanm_test::noise(400);
  EXPECT_EQ(sensevoice_transcribe(nullptr, pcm.data(), 400, nullptr, 1), nullptr);
  EXPECT_EQ(sensevoice_transcribe(c.ctx, nullptr, 400, nullptr, 1), nullptr);
  EXPECT_EQ(sensevoice_transcribe(c.ctx, pcm.data(), 0, nullptr, 1), nullptr);
  char* none = sensevoice_transcribe(c.ctx, pcm.data(), 399, nullptr, 1);
  ASSERT_NE(none, nullptr);
  EXPECT_STREQ(none, "");
  std::free(none);
  char* one = sensevoice_transcribe(c.ctx, pcm.data(), 400, "en", 1);
  ASSERT_NE(one, nullptr);
  EXPECT_STREQ(one, "hi");
  std::free(one);
  sensevoice_free(nullptr);
  sensevoice_set_beam_size(nullptr, 4, 2.3f);
}

TEST(SenseVoiceModel, CmvnOfAnotherLengthIsSkippedWithAWarning) {
  TempDir dir;
  GgufModel m = sanm_test::sensevoice_tags();
  // Length 17 in place of the 560 of a row: the vector cannot be applied, yet the model can run
  // without it, so the open succeeds and warns even at verbosity 0.
  m.reshape_tensor("sensevoice.cmvn_scale", {17});
  const auto path = dir / "sv.gguf";
  ASSERT_TRUE(m.write(path));
  testing::internal::CaptureStderr();
  Ctx c;
  c.ctx = sensevoice_init_from_file(path.c_str(), quiet_sv());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(c.ctx, nullptr);
  EXPECT_NE(err.find("sensevoice: warning"), std::string::npos) << err;
  EXPECT_NE(err.find("CMVN"), std::string::npos);
}

// One edit that must make the open fail, with the text its message has to contain, so that a
// refusal for some other reason does not pass.
struct Refusal {
  std::string name;
  std::function<void(GgufModel&)> edit;
  std::string names;  // in the messages
};

TEST(SenseVoiceModel, RefusesFilesNoGraphCanRun) {
  std::vector<Refusal> table = {
      {"query id past the table", [](GgufModel& m) { m.set_u32("sensevoice.textnorm_woitn", 16); },
       "sensevoice.query_embed.w"},
      {"language id past the table", [](GgufModel& m) { m.set_u32("sensevoice.lang_ko", 400); },
       "sensevoice.query_embed.w"},
      {"missing CTC layer", [](GgufModel& m) { m.drop_tensor("sensevoice.ctc.w"); }, "sensevoice.ctc.w"},
      {"missing block matrix", [](GgufModel& m) { m.drop_tensor("sensevoice.enc.blk.1.attn.qkv.w"); },
       "sensevoice.enc.blk.1.attn.qkv.w"},
      {"even FSMN width", [](GgufModel& m) { m.set_u32("sensevoice.sanm_kernel", 4); }, "FSMN"},
      {"heads that do not divide", [](GgufModel& m) { m.set_u32("sensevoice.n_heads", 3); }, "heads"},
      {"blank past the vocabulary", [](GgufModel& m) { m.set_u32("sensevoice.blank_id", 18); },
       "sensevoice.blank_id"},
      {"vocabulary wider than the CTC layer", [](GgufModel& m) { m.set_u32("sensevoice.vocab_size", 19); },
       "sensevoice.ctc"},
  };
  const GgufModel base = sanm_test::sensevoice_tags();
  // Adds generated edits to the hand-written ones: norm and bias tensors stored as F16, and a
  // block count of three million, which must end in a refusal that names the key or tensor.
  for (const auto& e : orvikasr_testkit::join(
           {orvikasr_testkit::retyped(base, {"sensevoice.enc.tp_norm.w", "sensevoice.ctc.b"}, {GGML_TYPE_F16}),
            orvikasr_testkit::u32_values("sensevoice.n_blocks_base", {3000000})})) {
    table.push_back({e.name, e.apply, e.names});
  }
  for (const Refusal& r : table) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    // Each case edits its own copy, so the changes do not pile up in base.
    GgufModel m = base;
    r.edit(m);
    const auto path = dir / "sv.gguf";
    ASSERT_TRUE(m.write(path));
    testing::internal::CaptureStderr();
    sensevoice_context* c = sensevoice_init_from_file(path.c_str(), quiet_sv());
    // The capture ends before the checks, because GoogleTest allows one stderr capture at a time
    // and the next case starts its own.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c, nullptr);
    // Does nothing for the expected null; it releases the context when the check above has failed.
    sensevoice_free(c);
    EXPECT_NE(err.find(r.names), std::string::npos) << err;
  }
}

// Either outcome is accepted for an edited file: a refused open, or an open whose pass returns a
// string. What the sweep rules out is a file that loads and then crashes or fails in the pass.
TEST(SenseVoiceModel, KitSweepRefusesOrRuns) {
  const GgufModel base = sanm_test::sensevoice_tags();
  const std::vector<float> pcm = sanm_test::noise(8000);
  for (const auto& e : orvikasr_testkit::kit_edits(base)) {
    SCOPED_TRACE(e.name);
    TempDir dir;
    GgufModel m = base;
    e.apply(m);
    const auto path = dir / "sv.gguf";
    ASSERT_TRUE(m.write(path));
    testing::internal::CaptureStderr();
    sensevoice_context* c = sensevoice_init_from_file(path.c_str(), quiet_sv());
    if (c != nullptr) {
      char* text = sensevoice_transcribe(c, pcm.data(), 8000, "en", 1);
      EXPECT_NE(text, nullptr);
      std::free(text);
      sensevoice_free(c);
    }
    // Ends the capture and discards the text; left open, it would make the next round's
    // CaptureStderr abort.
    testing::internal::GetCapturedStderr();
  }
}

// --- Paraformer -----------------------------------------------------------

struct Pf {
  paraformer_context* ctx = nullptr;
  ~Pf() { paraformer_free(ctx); }
};

// Same CPU setup as quiet_sv, but the verbosity keeps its default; tests that read the trace raise
// it themselves.
paraformer_context_params quiet_pf() {
  paraformer_context_params p = paraformer_context_default_params();
  p.n_threads = 2;
  p.use_gpu = false;
  return p;
}

// Takes ownership of the C string and frees it. Null becomes "(null)", since building a
// std::string from a null pointer is undefined.
std::string text_of_pf(char* t) {
  std::string s = t != nullptr ? t : "(null)";
  std::free(t);
  return s;
}

// The separator goes between pieces, not after the last: three "ok" with a space give "ok ok ok",
// and n = 0 gives an empty string.
std::string joined(const std::string& piece, int n, const char* sep) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i > 0 ? sep : "") + piece;
  return s;
}

// A fixed CIF weight gives its token count; at verbosity 2 the pass also
// traces the encoder's steps.
TEST(ParaformerModel, FixedAlphaGivesThePredictedTokenCount) {
  // 100 filterbank frames: 17 low-frame-rate rows.
  const std::vector<float> pcm = sanm_test::noise(400 + 99 * 160);
  struct AlphaCase {
    float logit;
    int tokens;
  };
  // The logit passes through a sigmoid and is summed over the 17 rows. 0 gives 17 * 0.5 = 8.5 and
  // so 9 tokens; 12 gives just under 17 and so 17; -12 gives about 0.0001 and so none.
  for (const AlphaCase& a : {AlphaCase{0.0f, 9}, AlphaCase{12.0f, 17}, AlphaCase{-12.0f, 0}}) {
    SCOPED_TRACE(a.logit);
    TempDir dir;
    sanm_test::ParaformerOptions o;
    o.cif_logit = a.logit;
    const auto path = dir / "pf.gguf";
    ASSERT_TRUE(sanm_test::paraformer(o).write(path));
    paraformer_context_params p = quiet_pf();
    p.verbosity = 2;
    testing::internal::CaptureStderr();
    Pf c;
    c.ctx = paraformer_init_from_file(path.c_str(), p);
    ASSERT_NE(c.ctx, nullptr);
    char* first = paraformer_transcribe(c.ctx, pcm.data(), static_cast<int32_t>(pcm.size()));
    char* second = paraformer_transcribe(c.ctx, pcm.data(), static_cast<int32_t>(pcm.size()));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // The encoder's steps, in order, then the predictor's count.
    std::size_t at = 0;
    for (const std::string& line : {std::string("paraformer: encoder input OK: T_lfr=17, D_lfr="),
                                    std::string("paraformer: running encoder graph...\n"),
                                    std::string("paraformer: encoder done\n"),
                                    std::string("paraformer: enc_result ne=("),
                                    "CIF predicted " + std::to_string(a.tokens) + " tokens from T_lfr=17"}) {
      // Each search starts where the last one matched, so the lines must appear in this order and
      // not merely somewhere.
      const std::size_t found = err.find(line, at);
      ASSERT_NE(found, std::string::npos) << line << "\n" << err;
      at = found;
    }
    // Type 0 is ggml's F32: the encoder's result is plain floats.
    EXPECT_NE(err.find(", type=0, nbytes="), std::string::npos) << err;
    // Each pass's front end tells the stored CMVN shift's size, before its
    // encoder runs; the open does not.
    const std::string cmvn = "paraformer: CMVN shift nbytes=2240, D_lfr=560, expect=2240\n";
    std::vector<std::size_t> seen;
    for (std::size_t f = err.find(cmvn); f != std::string::npos; f = err.find(cmvn, f + 1)) seen.push_back(f);
    // 2240 is 560 floats of 4 bytes. Exactly two matches mean one per pass and none from the open.
    ASSERT_EQ(seen.size(), 2u) << err;
    EXPECT_LT(seen[0], err.find("paraformer: encoder input OK")) << err;
    // find gives the first pass's count line, so the second CMVN line must come after that pass
    // has reached its predictor.
    EXPECT_GT(seen[1], err.find("CIF predicted ")) << err;
    EXPECT_EQ(std::string(first), joined("ok", a.tokens, " "));
    // The second pass on the same context must not be affected by what the first left behind.
    EXPECT_STREQ(first, second);
    std::free(first);
    std::free(second);
  }
}

TEST(ParaformerModel, ContinuationPiecesJoinThroughTheModel) {
  const std::vector<float> pcm = sanm_test::noise(400 + 99 * 160);
  TempDir dir;
  sanm_test::ParaformerOptions o;
  o.piece = 3;  // "ab@@"
  const auto path = dir / "pf.gguf";
  ASSERT_TRUE(sanm_test::paraformer(o).write(path));
  Pf c;
  c.ctx = paraformer_init_from_file(path.c_str(), quiet_pf());
  ASSERT_NE(c.ctx, nullptr);
  // Nine pieces "ab@@" become "ab" nine times with no spaces; the marker of the last piece goes
  // too, although nothing follows it.
  EXPECT_EQ(text_of_pf(paraformer_transcribe(c.ctx, pcm.data(), static_cast<int32_t>(pcm.size()))),
            joined("ab", 9, ""));
}

TEST(ParaformerModel, ShortAndBadInputs) {
  TempDir dir;
  const auto path = dir / "pf.gguf";
  ASSERT_TRUE(sanm_test::paraformer({}).write(path));
  Pf c;
  c.ctx = paraformer_init_from_file(path.c_str(), quiet_pf());
  ASSERT_NE(c.ctx, nullptr);
  const std::vector<float> pcm = sanm_test::noise(400);
  EXPECT_EQ(paraformer_transcribe(nullptr, pcm.data(), 400), nullptr);
  EXPECT_EQ(paraformer_transcribe(c.ctx, nullptr, 400), nullptr);
  EXPECT_EQ(paraformer_transcribe(c.ctx, pcm.data(), 0), nullptr);
  // The length is signed, so a negative one has to be turned away like zero.
  EXPECT_EQ(paraformer_transcribe(c.ctx, pcm.data(), -5), nullptr);
  char* none = paraformer_transcribe(c.ctx, pcm.data(), 399);
  ASSERT_NE(none, nullptr);
  EXPECT_STREQ(none, "");
  std::free(none);
  // 400 samples: one row weighing 0.5, a tail token.
  char* one = paraformer_transcribe(c.ctx, pcm.data(), 400);
  ASSERT_NE(one, nullptr);
  EXPECT_STREQ(one, "ok");
  std::free(one);
  paraformer_free(nullptr);
}

TEST(ParaformerModel, CmvnOfAnotherLengthOrTypeIsSkippedWithAWarning) {
  // Variant 0 shortens the shift by one value, variant 1 stores the scale as F16, variant 2
  // removes the scale. The model must open and transcribe in each case.
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    TempDir dir;
    GgufModel m = sanm_test::paraformer({});
    if (variant == 0) m.reshape_tensor("paraformer.cmvn_shift", {559});
    if (variant == 1) m.retype_tensor("paraformer.cmvn_scale", GGML_TYPE_F16);
    if (variant == 2) m.drop_tensor("paraformer.cmvn_scale");
    const auto path = dir / "pf.gguf";
    ASSERT_TRUE(m.write(path));
    testing::internal::CaptureStderr();
    Pf c;
    c.ctx = paraformer_init_from_file(path.c_str(), quiet_pf());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(c.ctx, nullptr);
    // A vector that is present but unusable earns a warning; one that is absent is taken as a
    // model without CMVN and passes silently.
    EXPECT_EQ(err.find("CMVN") != std::string::npos, variant != 2) << err;
    const std::vector<float> pcm = sanm_test::noise(4000);
    char* text = paraformer_transcribe(c.ctx, pcm.data(), 4000);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text).find("ok"), std::string::npos);
    std::free(text);
  }
}

TEST(ParaformerModel, RefusesFilesNoGraphCanRun) {
  std::vector<Refusal> table = {
      {"missing encoder matrix", [](GgufModel& m) { m.drop_tensor("paraformer.enc.blk.0.attn.out.w"); },
       "paraformer.enc.blk.0.attn.out.w"},
      {"missing CIF weight", [](GgufModel& m) { m.drop_tensor("paraformer.cif.out.w"); }, "paraformer.cif.out.w"},
      {"missing decoder FSMN", [](GgufModel& m) { m.drop_tensor("paraformer.dec.blk.0.fsmn.w"); },
       "paraformer.dec.blk.0.fsmn.w"},
      {"CIF of another width", [](GgufModel& m) { m.reshape_tensor("paraformer.cif.conv.w", {3, 8, 7}); }, "CIF"},
      {"even decoder FSMN", [](GgufModel& m) { m.reshape_tensor("paraformer.dec.blk.0.fsmn.w", {4, 1, 8}); },
       "paraformer.dec.blk.0.fsmn.w"},
      {"heads that do not divide", [](GgufModel& m) { m.set_u32("paraformer.n_heads", 3); }, "heads"},
      {"vocabulary wider than the output", [](GgufModel& m) { m.set_u32("paraformer.vocab_size", 10); },
       "paraformer.dec.output"},
      {"no encoder block", [](GgufModel& m) {
         // Both counts go to zero, since a block of either kind would leave an encoder to run.
         m.set_u32("paraformer.n_enc_blocks0", 0);
         m.set_u32("paraformer.n_enc_blocks", 0);
       },
       "no encoder block"},
  };
  const GgufModel base = sanm_test::paraformer({});
  // Besides the F16 tensors, this tries a width of zero and of three million, and three million
  // decoder blocks, which the file's tensors cannot match.
  for (const auto& e : orvikasr_testkit::join(
           {orvikasr_testkit::retyped(base, {"paraformer.enc.after_norm.w", "paraformer.dec.blk.0.norm3.b"},
                                      {GGML_TYPE_F16}),
            orvikasr_testkit::u32_values("paraformer.d_model", {0, 3000000}),
            orvikasr_testkit::u32_values("paraformer.n_dec_blocks", {3000000})})) {
    table.push_back({e.name, e.apply, e.names});
  }
  for (const Refusal& r : table) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    GgufModel m = base;
    r.edit(m);
    const auto path = dir / "pf.gguf";
    ASSERT_TRUE(m.write(path));
    testing::internal::CaptureStderr();
    paraformer_context* c = paraformer_init_from_file(path.c_str(), quiet_pf());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c, nullptr);
    paraformer_free(c);
    // The message must name the offending tensor, key or property, so the user can tell which part
    // of the file was refused.
    EXPECT_NE(err.find(r.names), std::string::npos) << err;
  }
}

// A file that cannot be read fails the open with the family's own line
// naming it, after the reader's.
TEST(ParaformerModel, UnreadableFilesFailWithTheirPath) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;  // empty: no file at all
  };
  // The header case needs the explicit length of 8: the bytes after the magic contain zeros, and a
  // plain literal would be cut at the first one. It holds the magic and a version, and ends before
  // the counts.
  const Case cases[] = {
      {"absent", ""},
      {"not a model file", "this is not a GGUF file at all"},
      {"a truncated header", std::string("GGUF\x03\x00\x00\x00", 8)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto path = dir / (std::string(k.name) + ".gguf");
    if (!k.bytes.empty()) {
      std::FILE* f = std::fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fwrite(k.bytes.data(), 1, k.bytes.size(), f);
      std::fclose(f);
    }
    testing::internal::CaptureStderr();
    paraformer_context* c = paraformer_init_from_file(path.c_str(), quiet_pf());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c, nullptr);
    paraformer_free(c);
    // The newline is part of the match, so the path must close the line with nothing appended.
    EXPECT_NE(err.find("paraformer: failed to load '" + path.string() + "'\n"), std::string::npos) << err;
  }
}

// The same contract as the SenseVoice sweep: an edited file is refused, or it opens and the pass
// returns a string.
TEST(ParaformerModel, KitSweepRefusesOrRuns) {
  const GgufModel base = sanm_test::paraformer({});
  const std::vector<float> pcm = sanm_test::noise(4000);
  for (const auto& e : orvikasr_testkit::kit_edits(base)) {
    SCOPED_TRACE(e.name);
    TempDir dir;
    GgufModel m = base;
    e.apply(m);
    const auto path = dir / "pf.gguf";
    ASSERT_TRUE(m.write(path));
    testing::internal::CaptureStderr();
    paraformer_context* c = paraformer_init_from_file(path.c_str(), quiet_pf());
    if (c != nullptr) {
      char* text = paraformer_transcribe(c, pcm.data(), 4000);
      EXPECT_NE(text, nullptr);
      std::free(text);
      paraformer_free(c);
    }
    testing::internal::GetCapturedStderr();
  }
}

// --- The session ------------------------------------------------------------

struct SessionCase {
  const char* backend;
  std::function<GgufModel()> model;
  const char* language;
  std::string text;
};

// Runs the families through the public session interface and expects the same text as their own
// interfaces give. A null language must work as well as "en".
TEST(SanmSession, EachFamilyTranscribesThroughTheSession) {
  const int32_t n = 400 + 99 * 160;
  const std::vector<float> pcm = sanm_test::noise(static_cast<size_t>(n));
  const std::vector<SessionCase> cases = {
      {"paraformer", [] { return sanm_test::paraformer({}); }, nullptr, joined("ok", 9, " ")},
      {"sensevoice", [] { return sanm_test::sensevoice_tags(); }, "en", "hi"},
      {"sensevoice", [] { return sanm_test::sensevoice_tags(); }, nullptr, "hi"},
  };
  for (const SessionCase& c : cases) {
    SCOPED_TRACE(c.backend);
    TempDir dir;
    const auto path = dir / "m.gguf";
    ASSERT_TRUE(c.model().write(path));
    // By name, and detected from the file's architecture.
    for (const char* backend : {c.backend, ""}) {
      SCOPED_TRACE(backend);
      const orvikasr_session_params p{2, 2, 0, 0, 1, -1};
      orvikasr_session* s = orvikasr_session_open_with_params(path.c_str(), backend, &p);
      ASSERT_NE(s, nullptr);
      // With an empty backend name the session has to find the family in the file, so the name is
      // compared in both rounds.
      EXPECT_STREQ(orvikasr_session_backend(s), c.backend);
      orvikasr_session_result* r = orvikasr_session_transcribe_lang(s, pcm.data(), n, c.language);
      ASSERT_NE(r, nullptr);
      ASSERT_EQ(orvikasr_session_result_n_segments(r), 1);
      EXPECT_EQ(std::string(orvikasr_session_result_segment_text(r, 0)), c.text);
      // The end time is in hundredths of a second, rounded down: 16240 samples give 101, not
      // 101.5.
      EXPECT_EQ(orvikasr_session_result_segment_t1(r, 0), static_cast<int64_t>(n) * 100 / 16000);
      orvikasr_session_result_free(r);
      orvikasr_session_close(s);
    }
  }
}

// A family's refusal must reach the session's caller as a null session. One file points the event
// query at row 99, past the query table; the other lacks the decoder's output matrix.
TEST(SanmSession, RefusedFilesFailTheOpen) {
  TempDir dir;
  GgufModel sv = sanm_test::sensevoice_tags();
  sv.set_u32("sensevoice.event_query", 99);
  ASSERT_TRUE(sv.write(dir / "sv.gguf"));
  GgufModel pf = sanm_test::paraformer({});
  pf.drop_tensor("paraformer.dec.output.w");
  ASSERT_TRUE(pf.write(dir / "pf.gguf"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(orvikasr_session_open_explicit((dir / "sv.gguf").c_str(), "sensevoice", 2), nullptr);
  EXPECT_EQ(orvikasr_session_open_explicit((dir / "pf.gguf").c_str(), "paraformer", 2), nullptr);
  testing::internal::GetCapturedStderr();
}

}  // namespace
