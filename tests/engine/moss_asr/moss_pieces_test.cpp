// The arithmetic the MOSS recognisers share: mel frame counts, the chunk and
// block layout of the transcription encoder, the diarisation windows, the
// time-marked audio section, the tokenizer's marker matching and the choice
// of the largest finite logit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/blocks/audio_stream_lm.h"

namespace {

using namespace orvikasr;

// Each 160 samples give one frame, with the remainder dropped but never fewer than one frame:
// 16001 gives 100, and 159 gives 1.
TEST(MossPieces, MelFrameCounts) {
  struct Case {
    int32_t samples;
    int32_t frames;
  };
  for (const Case& c : {Case{16000, 100}, Case{16001, 100}, Case{100, 1}, Case{159, 1}, Case{160, 1}, Case{320, 2},
                        Case{480000, 3000}}) {
    std::vector<float> pcm(static_cast<size_t>(c.samples));
    // A sine rather than silence, so the finite check runs on a real spectrum.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    int32_t t = 0;
    const std::vector<float> mel = core_audio_stream_lm::log_mel(pcm.data(), c.samples, 16, 1, t);
    EXPECT_EQ(t, c.frames) << c.samples;
    EXPECT_EQ(mel.size(), static_cast<size_t>(16 * c.frames)) << c.samples;
    for (float v : mel) ASSERT_TRUE(std::isfinite(v)) << c.samples;
  }
}

// A full hundred frames gives 13 tokens, and a rest gives its eighth rounded up: 37 gives 5. The
// rows agree with counting by hundreds, capped by the chunk's own length: 150 of 200 is 13 + 7 =
// 20, not 19, while 200 of 200 is 25, not 26.
TEST(MossPieces, ChunkTokens) {
  struct Case {
    int64_t v, chunk, tokens;
  };
  for (const Case& c : {Case{100, 100, 13}, Case{37, 100, 5}, Case{1, 100, 1}, Case{8, 100, 1}, Case{9, 100, 2},
                        Case{99, 100, 13}, Case{0, 100, 0}, Case{200, 200, 25}, Case{150, 200, 20}}) {
    EXPECT_EQ(core_audio_stream_lm::chunk_tokens(c.v, c.chunk), c.tokens) << c.v << " of " << c.chunk;
  }
  EXPECT_EQ(core_audio_stream_lm::encoder_tokens(100, 100), 13);
  EXPECT_EQ(core_audio_stream_lm::encoder_tokens(1, 100), 1);
  // Chunks are rounded one by one, so ten of them give 10 * 13 = 130 and not 1000 / 8 = 125.
  EXPECT_EQ(core_audio_stream_lm::encoder_tokens(1000, 100), 130);
  EXPECT_EQ(core_audio_stream_lm::encoder_tokens(137, 100), 13 + 5);
}

TEST(MossPieces, BlockMaskOfTenSeconds) {
  // 800 frames hold eight chunks of 100, and 8 * 13 = 104 tokens.
  const int64_t w = core_audio_stream_lm::block_tokens(50, 800);
  EXPECT_EQ(w, 104);
  EXPECT_EQ(core_audio_stream_lm::block_tokens(50, 99), 0);  // shorter than a chunk: one block
  const int64_t n = core_audio_stream_lm::encoder_tokens(1000, 100);
  const std::vector<float> mask = core_audio_stream_lm::block_mask(n, w);
  // Blocks of 104 and 26 tokens: count the open keys of each query.
  for (int64_t q = 0; q < n; ++q) {
    // An entry of 0 leaves a key open to the query. With 130 tokens the second block is partial:
    // 130 - 104 = 26.
    int64_t open = 0;
    for (int64_t k = 0; k < n; ++k) open += mask[static_cast<size_t>(q * n + k)] == 0.0f ? 1 : 0;
    ASSERT_EQ(open, q < 104 ? 104 : 26) << q;
  }
  // A block width of 0 means no blocks, so all 25 entries stay open.
  for (float v : core_audio_stream_lm::block_mask(5, 0)) EXPECT_EQ(v, 0.0f);
}

// One frame covers 320 samples, and the count is rounded up to a whole group of four: 1280 samples
// would fill one group, so 1281 needs 8 frames. A merge of 0 is accepted and still gives 4.
TEST(MossPieces, DiarisationWindows) {
  EXPECT_EQ(core_audio_stream_lm::window_frames(160000, 4), 500);  // 10 s: 125 tokens
  EXPECT_EQ(core_audio_stream_lm::window_frames(core_audio_stream_lm::kWindowSamples, 4), 1500);
  EXPECT_EQ(core_audio_stream_lm::window_frames(1, 4), 4);
  EXPECT_EQ(core_audio_stream_lm::window_frames(1281, 4), 8);
  EXPECT_EQ(core_audio_stream_lm::window_frames(100, 0), 4);
}

std::vector<int32_t> digits() {
  std::vector<int32_t> d;
  for (int i = 0; i < 10; ++i) d.push_back(1000 + i);
  return d;
}

// The section as runs: a placeholder run is its length, a digit -(1000 + d).
std::vector<int32_t> runs(const std::vector<int32_t>& ids, int32_t pad) {
  std::vector<int32_t> out;
  for (int32_t id : ids) {
    if (id == pad) {
      // A negative last entry means a token ended the previous run, so a new count starts. This
      // needs token ids above 0. With placeholder 7, the ids 7, 7, 1005, 7 become 2, -1005, 1.
      if (out.empty() || out.back() < 0) out.push_back(0);
      ++out.back();
    } else {
      out.push_back(-id);
    }
  }
  return out;
}

// At 12.5 placeholders a second, 5 s is 62.5, cut to 62. For 375 that makes six markers after 6 *
// 62 = 372, and 3 are left. Markers from 10 on are spelled digit by digit.
TEST(MossPieces, TimeMarkedAudioSection) {
  const int32_t A = 7;
  struct Case {
    int32_t n_audio;
    std::vector<int32_t> runs;
  };
  const std::vector<Case> cases = {
      // 30 s: markers 5 .. 30 after every 62 placeholders, 3 left.
      {375, {62, -1005, 62, -1001, -1000, 62, -1001, -1005, 62, -1002, -1000, 62, -1002, -1005, 62, -1003, -1000, 3}},
      // 10 s: 62, "5", 62, "10", 1.
      {125, {62, -1005, 62, -1001, -1000, 1}},
      // under 5 s: no marker.
      {50, {50}},
      {0, {}},
  };
  for (const Case& c : cases) {
    const std::vector<int32_t> s = core_audio_stream_lm::audio_section(c.n_audio, A, 5, 12.5f, digits());
    EXPECT_EQ(runs(s, A), c.runs) << c.n_audio;
    int64_t pads = 0;
    for (int32_t id : s) pads += id == A ? 1 : 0;
    // Markers are added between placeholders and replace none, so the audio rows still match one
    // to one.
    EXPECT_EQ(pads, c.n_audio);
  }
  // No markers when the spacing is 0.
  EXPECT_EQ(runs(core_audio_stream_lm::audio_section(375, A, 0, 12.5f, digits()), A), std::vector<int32_t>({375}));
}

TEST(MossPieces, MarkersAreMatchedAndTheRestIsPlainText) {
  core_bpe::Vocab map = {{"<|im_start|>", 151644},
                         {"<|im_end|>", 151645},
                         {"u", 1},
                         {"s", 2},
                         {"e", 3},
                         {"r", 4},
                         {"x", 5},
                         {"Ċ", 6},
                         {"<", 7},
                         {"|", 8},
                         {"a", 9},
                         {">", 10},
                         {"Ġ", 11},
                         {"b", 12},
                         {"user", 13}};
  // The number is the merge's rank. "user" is built in three steps, u s, us e, use r, and only the
  // final piece needs a vocabulary entry.
  core_bpe::Merges merges = {{"u s", 0}, {"us e", 1}, {"use r", 2}};
  struct Case {
    std::string text;
    std::vector<int32_t> ids;
  };
  const std::vector<Case> cases = {
      {"<|im_start|>user\n", {151644, 13, 6}},
      {"x<|im_end|>", {5, 151645}},
      {"<|a|>x", {7, 8, 9, 8, 10, 5}},  // not a marker the vocabulary holds
      {"a  b", {9, 11, 11, 12}},        // a, blank, blank b
      {"<|im_end|><|im_end|>", {151645, 151645}},
      {"", {}},
  };
  // An unknown marker falls apart into single characters, and neighbouring markers need no text
  // between them.
  for (const Case& c : cases) EXPECT_EQ(core_audio_stream_lm::tokenize(map, merges, c.text), c.ids) << c.text;
}

TEST(MossPieces, LargestFiniteLogit) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> logits;
    int32_t id;
  };
  // Ties go to the first index, infinities and NaN are passed over, and -1 means that no finite
  // logit exists, which includes an empty list.
  for (const Case& c :
       {Case{{1, 3, 3, 2}, 1}, Case{{nan, nan}, -1}, Case{{inf, 1, -inf}, 1}, Case{{nan, -5, -4}, 2}, Case{{}, -1}}) {
    EXPECT_EQ(core_audio_stream_lm::argmax_finite(c.logits.data(), static_cast<int32_t>(c.logits.size())), c.id);
  }
}

TEST(MossPieces, SpecialOverlayMovesTheMapEntry) {
  std::vector<std::string> tokens = {"a", "b", "c"};
  core_bpe::Vocab map = {{"a", 0}, {"b", 1}, {"c", 2}};
  // Id 1 lies in the token list, so its string is replaced and the old key "b" leaves the map. Id
  // 7 lies past the three tokens and must add nothing.
  core_audio_stream_lm::overlay_specials(tokens, map, {{1, "<|x|>"}, {7, "<|far|>"}});
  EXPECT_EQ(tokens[1], "<|x|>");
  EXPECT_EQ(map.count("b"), 0u);
  EXPECT_EQ(map.at("<|x|>"), 1);
  EXPECT_EQ(map.count("<|far|>"), 0u);
}

TEST(MossPieces, LoopFixCanBeSwitchedOff) {
  const std::string looped = "la la la la la la la la la la la la la la la la la la la la";
  ::setenv("ORVIKASR_MOSS_TEST_NO_LOOPFIX", "1", 1);
  // With the variable set the text comes back unchanged. The environment belongs to the whole
  // process, so it is cleared before the second call.
  EXPECT_EQ(core_audio_stream_lm::loop_fix(looped, "ORVIKASR_MOSS_TEST_NO_LOOPFIX", "t", 0), looped);
  ::unsetenv("ORVIKASR_MOSS_TEST_NO_LOOPFIX");
  // Only the length is compared, so the test does not fix how many repeats remain.
  EXPECT_LT(core_audio_stream_lm::loop_fix(looped, "ORVIKASR_MOSS_TEST_NO_LOOPFIX", "t", 0).size(), looped.size());
}

}  // namespace
