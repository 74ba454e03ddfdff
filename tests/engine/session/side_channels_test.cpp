// Hot words, the side-model path, the CTC logits copy, the speaker wrappers,
// the token-window seam and the slice helpers.
#include "core/audio/chunk.h"
#include "families/canary/canary_seam.h"
#include "session_fixture.hpp"

using namespace orvikasr;

namespace {

using fake::Slot;
using orvikasr::family::SideFile;
using session_test::SessionPtr;
using session_test::SessionTest;

TEST_F(SessionTest, HotWordsReachParakeetTrimmed) {
  SessionPtr s = open("parakeet");
  EXPECT_EQ(orvikasr_session_set_hotwords(s.get(), " alpha ,  , beta\t", 0.0f), 0);
  // The list is split at commas, trimmed of spaces and tabs, and rid of its blank entry, which
  // leaves two words. The last number is the boost in tenths: a boost of 0 selects the default
  // 1.5, logged as 15.
  EXPECT_TRUE(w().logged("parakeet.set_hotwords(alpha|beta,2,15)"));
  EXPECT_FLOAT_EQ(s->hotword_boost, 1.5f);
  EXPECT_EQ(orvikasr_session_set_hotwords(s.get(), "gamma", 2.5f), 0);
  EXPECT_TRUE(w().logged("parakeet.set_hotwords(gamma,1,25)"));
  // Null clears the words, and the boost reaches the family as 0 although 3.0 was passed.
  EXPECT_EQ(orvikasr_session_set_hotwords(s.get(), nullptr, 3.0f), 0);
  EXPECT_TRUE(w().logged("parakeet.set_hotwords(,0,0)"));
  EXPECT_EQ(s->hotwords, "");

  SessionPtr wh = open("whisper");
  // Drops what opening the session logged, so that the empty log below speaks for the setter
  // alone. For whisper the words are kept in the session as given and no family call is made.
  w().clear_log();
  EXPECT_EQ(orvikasr_session_set_hotwords(wh.get(), "a,b", 1.0f), 0);
  EXPECT_EQ(wh->hotwords, "a,b");
  EXPECT_TRUE(w().calls().empty());
  EXPECT_EQ(orvikasr_session_set_hotwords(nullptr, "a", 1.0f), -1);
}

// The family's scripted return code and what the session reports for it are separate fields,
// because some families' failures are not passed on.
struct CodecCase {
  const char* backend;
  SideFile kind;
  int32_t family_rc;
  int32_t returned;
};
// googletest finds this overload by argument-dependent lookup and shows the backend's name instead
// of the raw bytes of the struct.
void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.backend; }

class CodecTest : public SessionTest, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(CodecTest, SideModelPathGoesToTheFamilysSetter) {
  const CodecCase& c = GetParam();
  SessionPtr s = open(c.backend);
  ASSERT_NE(s, nullptr);
  // The code is planted under the expected kind of side file.
  w().side_rc[static_cast<int32_t>(c.kind)] = c.family_rc;
  w().clear_log();
  EXPECT_EQ(orvikasr_session_set_codec_path(s.get(), "/m/codec.gguf"), c.returned);
  const std::string call = std::string(orvikasr::family::slot_name(s->filled_slot())) + ".side(" +
                           std::to_string(static_cast<int>(c.kind)) + ",/m/codec.gguf)";
  // Comparing the whole log, cleared just before the call, also rules out a second call or one to
  // another family's setter.
  EXPECT_EQ(w().calls(), std::vector<std::string>{call});
}

// Failures of moss-tts and mimo come back as -1, and omnivoice's 3 keeps its value. For zonos and
// dia the family's -1 is reported as 0, so a caller cannot learn of the failure from the return
// value.
INSTANTIATE_TEST_SUITE_P(
    Takers, CodecTest,
    ::testing::Values(CodecCase{"qwen3-tts", SideFile::kCodec, 0, 0}, CodecCase{"moss-tts", SideFile::kCodec, -1, -1},
                      CodecCase{"moss-tts-local", SideFile::kCodec, 0, 0},
                      CodecCase{"omnivoice", SideFile::kTokenizer, 3, 3}, CodecCase{"orpheus", SideFile::kCodec, 0, 0},
                      CodecCase{"mimo", SideFile::kTokenizer, -1, -1}, CodecCase{"chatterbox", SideFile::kS3gen, 0, 0},
                      CodecCase{"tada", SideFile::kCodec, 0, 0}, CodecCase{"outetts", SideFile::kCodec, 0, 0},
                      CodecCase{"zonos", SideFile::kCodec, -1, 0}, CodecCase{"dia", SideFile::kCodec, -1, 0},
                      CodecCase{"irodori", SideFile::kCodec, 0, 0}, CodecCase{"indextts", SideFile::kVocoder, 0, 0}));

// A family without a side model accepts the path and returns 0 with no call made. A null path or a
// null session is an error even so.
TEST_F(SessionTest, SideModelPathOnOtherFamiliesDoesNothing) {
  SessionPtr s = open("qwen3");
  w().clear_log();
  EXPECT_EQ(orvikasr_session_set_codec_path(s.get(), "/m/codec.gguf"), 0);
  EXPECT_TRUE(w().calls().empty());
  EXPECT_EQ(orvikasr_session_set_codec_path(s.get(), nullptr), -1);
  EXPECT_EQ(orvikasr_session_set_codec_path(nullptr, "/x"), -1);
}

TEST_F(SessionTest, LogitsCopyOfHubert) {
  SessionPtr s = open("hubert");
  // Four vocabulary entries, seven strides and pad id 3. The strides multiply to 5 * 2^6 = 320, so
  // a frame lasts 320 / 16000 = 0.02 s, and 200 scores over 4 entries make 50 frames.
  w().w2v_info = {4, {5, 2, 2, 2, 2, 2, 2}, 3};  // 320 samples per frame
  w().w2v_logits.assign(50 * 4, 0.25f);
  int32_t frames = -7, vocab = -7, pad = -7;
  float dur = -7.0f;
  const std::vector<float> pcm(16000, 0.1f);
  float* logits = orvikasr_session_wav2vec2_logits_copy(s.get(), pcm.data(), 16000, &frames, &vocab, &pad, &dur);
  ASSERT_NE(logits, nullptr);
  EXPECT_EQ(frames, 50);
  EXPECT_EQ(vocab, 4);
  EXPECT_EQ(pad, 3);
  EXPECT_FLOAT_EQ(dur, 0.02f);
  EXPECT_FLOAT_EQ(logits[199], 0.25f);
  // The caller owns the returned copy and releases it with free.
  std::free(logits);

  // A length that is not whole frames, and other sessions: null, outputs untouched.
  w().w2v_logits.assign(7, 0.0f);
  // Put back to the marker value, since the successful call above wrote 50 here. The 7 scores do
  // not divide by the 4 entries.
  frames = -7;
  EXPECT_EQ(orvikasr_session_wav2vec2_logits_copy(s.get(), pcm.data(), 16000, &frames, &vocab, &pad, &dur), nullptr);
  EXPECT_EQ(frames, -7);
  SessionPtr p = open("parakeet");
  EXPECT_EQ(orvikasr_session_wav2vec2_logits_copy(p.get(), pcm.data(), 16000, &frames, &vocab, &pad, &dur), nullptr);
  // A missing output pointer and an input of zero samples are refused in the same way, before an
  // output is written.
  EXPECT_EQ(orvikasr_session_wav2vec2_logits_copy(s.get(), pcm.data(), 16000, nullptr, &vocab, &pad, &dur), nullptr);
  EXPECT_EQ(orvikasr_session_wav2vec2_logits_copy(s.get(), pcm.data(), 0, &frames, &vocab, &pad, &dur), nullptr);
  EXPECT_EQ(frames, -7);
}

TEST(SpeakerWrappers, InitOfAMissingFileFails) {
  testing::internal::CaptureStderr();
  // A failed load returns null and names the model on stderr. Embedding with that null handle
  // returns 0 instead of crashing.
  EXPECT_EQ(orvikasr_titanet_init("/m/titanet.gguf", 2), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("titanet"), std::string::npos);
  EXPECT_EQ(orvikasr_titanet_embed(nullptr, nullptr, 0, nullptr), 0);
}

// The old entry points still link, so that a program built against them gets an explanation and a
// failure value: null for the load, 2 for the enrolment. The text is compared in full, both
// notices in call order.
TEST(SpeakerWrappers, RemovedEntryPointsPrintTheirNotice) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(orvikasr_speaker_db_load(), nullptr);
  EXPECT_EQ(orvikasr_speaker_db_enroll(nullptr, "x", nullptr, 0), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "orvikasr: orvikasr_speaker_db_load was removed (#266): open 1:N identification is\n"
            "  unsupported. Use orvikasr_speaker_db_open(dir, expected_names_csv, consent_attested)\n"
            "orvikasr: orvikasr_speaker_db_enroll was removed (#266): enrollment requires a consent\n"
            "  attestation. Use orvikasr_speaker_db_enroll2(dir, name, emb, dim, consent_attested)\n");
}

// Token lists of two neighbouring windows and the overlap expected between them. at_a_end tells
// whether the shared tokens run up to the end of a.
struct SeamCase {
  std::vector<int32_t> a, b;
  int32_t a_start, b_start, length;
  bool at_a_end;
};
void PrintTo(const SeamCase& c, std::ostream* os) {
  *os << "a" << c.a.size() << " b" << c.b.size() << " -> " << c.a_start << "," << c.b_start << "," << c.length;
}

class SeamTest : public ::testing::TestWithParam<SeamCase> {};

TEST_P(SeamTest, WhereTwoWindowsMeet) {
  const SeamCase& c = GetParam();
  const orvikasr::core_seam::Overlap o = orvikasr::core_seam::token_overlap(c.a, c.b);
  EXPECT_EQ(o.a_start, c.a_start);
  EXPECT_EQ(o.b_start, c.b_start);
  EXPECT_EQ(o.length, c.length);
  EXPECT_EQ(o.at_a_end, c.at_a_end);
}

// In the first case 2 3 closes a and opens b, so a_start is 1 and the end is reached; in the
// second, 9 9 follows the match. The third shares 1 2 3 4 in order although a 5 stands between
// them in a, so length can exceed the longest unbroken run, which is 2 there. In the last case one
// shared token is not enough: the length is 0, as with no shared token.
INSTANTIATE_TEST_SUITE_P(Cases, SeamTest,
                         ::testing::Values(SeamCase{{1, 2, 3}, {2, 3, 4}, 1, 0, 2, true},
                                           SeamCase{{1, 2, 3, 9, 9}, {1, 2, 3, 4}, 0, 0, 3, false},
                                           SeamCase{{1, 2, 5, 3, 4, 7}, {1, 2, 3, 4, 8}, 2, 0, 4, false},
                                           SeamCase{{}, {1, 2}, 0, 0, 0, false},
                                           SeamCase{{1, 2, 3}, {7, 8}, 3, 0, 0, false},
                                           SeamCase{{5, 6, 1, 9}, {1, 2}, 3, 0, 0, false}));

TEST(Slices, FixedSlices) {
  // A chunk length of 0 gives one slice over the whole input. Its 100 samples last less than one
  // centisecond, so t1 is truncated to 0.
  auto s = orvikasr_fixed_chunk_slices(100, 16000, 0);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].end, 100);
  EXPECT_EQ(s[0].t1, 0);
  s = orvikasr_fixed_chunk_slices(35 * 16000, 16000, 10);
  // 35 s in 10 s chunks: three full slices and a last one with the remaining 5 s.
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[3].start, 30 * 16000);
  EXPECT_EQ(s[3].t0, 3000);
  EXPECT_EQ(s[3].t1, 3500);
  EXPECT_TRUE(orvikasr_fixed_chunk_slices(0, 16000, 10).empty());
  EXPECT_EQ(orvikasr_fixed_chunk_slices(100, 16000, 1000000).size(), 1u);  // no 32-bit overflow of the length
}

TEST(Slices, EnergySlicesCutAtTheQuietestFrameAndCoverTheInput) {
  std::vector<float> pcm(100, 1.0f);
  for (int i = 40; i < 50; ++i) pcm[static_cast<size_t>(i)] = 0.0f;
  // search == max_chunk: the window starts at the previous cut.
  auto s = orvikasr::core_chunk::energy_slices(pcm.data(), 100, 60, 60, 10);
  ASSERT_EQ(s.size(), 2u);
  // Samples 40 to 49 are silent, and the cut falls at the start of that frame, so the silence
  // opens the second slice. What remains is 60 samples, which fits the maximum and is not cut
  // again.
  EXPECT_EQ(s[0], (std::pair<size_t, size_t>{0, 40}));
  EXPECT_EQ(s[1], (std::pair<size_t, size_t>{40, 100}));
  EXPECT_TRUE(orvikasr::core_chunk::energy_slices(pcm.data(), 0, 60, 10, 10).empty());
  // A maximum of 0 means no cutting.
  EXPECT_EQ(orvikasr::core_chunk::energy_slices(pcm.data(), 100, 0, 10, 10).size(), 1u);
  // A window of one frame or less: the middle of the window.
  s = orvikasr::core_chunk::energy_slices(pcm.data(), 100, 30, 10, 10);
  // The search covers the last 10 samples before the maximum, 20 to 30, and that is one frame
  // long, so the cut goes to 25.
  EXPECT_EQ(s[0].second, 25u);
  // The slices have to join without gap or overlap and none may exceed the maximum.
  size_t covered = 0;
  for (const auto& [a, b] : s) {
    EXPECT_EQ(a, covered);
    EXPECT_LE(b - a, 30u);
    covered = b;
  }
  EXPECT_EQ(covered, 100u);

  // At a rate of 10 Hz, 6 s are 60 samples, so the cut at 40 is the one found above; 40 samples
  // last 4 s, hence a t1 of 400.
  const auto e = orvikasr_energy_chunk_slices(pcm.data(), 100, 10, 6, 6.0f);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].end, 40);
  EXPECT_EQ(e[0].t1, 400);
  EXPECT_EQ(orvikasr_energy_chunk_slices(pcm.data(), 100, 10, 6, 0.0f).size(), 2u);  // fixed 60-sample slices
  EXPECT_TRUE(orvikasr_energy_chunk_slices(nullptr, 100, 10, 6, 1.0f).empty());
}

}  // namespace
