/*
 * Checks how a wav2vec2 alignment model's resources are obtained: the character vocabulary built
 * from the GGUF token list, the cache that keeps it per model path, and the engine sessions that
 * are opened once and reused. The vocabulary tests write small models into a temporary folder and
 * read them back whole, cut short or broken. The session tests swap the table of engine calls for
 * one that counts real opens or for a fake scripted through g_fake. The table, g_fake and the
 * session cache are global, so a fixture clears up after each of these tests.
 */
#include "core/alignment/wav2vec2_resources.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "core/alignment/ctc_align.hpp"
#include "core/alignment/gguf_tokens.hpp"
#include "core/alignment/wav2vec2_engine.hpp"
#include "testkit/testkit.hpp"
#include "w2v_model.hpp"

namespace brelvo::alignment {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// A character's id is its position in the list, and skipped entries leave gaps: twelve tokens give
// four characters, with the space at 4, a at 5, b at 7 and 中 at 11. Both "|" and "▁" stand for the
// space, and the first position wins. A list without a single-character token gives no vocabulary
// instead of an empty one.
TEST(CharVocabulary, BuiltFromTheTokenList) {
  const auto v = build_char_vocabulary({"<pad>", "<s>", "</s>", "<unk>", "|", "a", "a", "b", "ab", "", "\u2581", "中"});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->size(), 4u);
  EXPECT_EQ(v->at(U' '), 4u);  // "|" first; "▁" later loses
  EXPECT_EQ(v->at(U'a'), 5u);  // the first of two
  EXPECT_EQ(v->at(U'b'), 7u);
  EXPECT_EQ(v->at(U'中'), 11u);
  EXPECT_FALSE(v->contains(U'<'));
  EXPECT_FALSE(build_char_vocabulary({"<pad>", "ab", ""}).has_value());
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(GgufTokens, ReadsTheMetadataOnly) {
  TempDir dir;
  const fs::path model = dir / "model.gguf";
  ASSERT_TRUE(w2v_test::model().write(model));
  auto tokens = read_gguf_tokens_from_file(model);
  ASSERT_TRUE(tokens.ok()) << tokens.error();
  EXPECT_EQ(*tokens, w2v_test::kTokens);

  // Cut the file right after the token list: still readable, since nothing
  // after it is read; one byte less is refused.
  const std::string bytes = read_all(model);
  const std::size_t key = bytes.find("tokenizer.ggml.tokens");
  ASSERT_NE(key, std::string::npos);
  // Behind the key come the value type and the element type with 4 bytes each and an 8-byte count;
  // each string then takes an 8-byte length plus its bytes. A one-byte token thus moves the end by
  // 9.
  std::size_t end = key + std::strlen("tokenizer.ggml.tokens") + 4 + 4 + 8;
  for (const auto& t : w2v_test::kTokens) end += 8 + t.size();
  // Makes sure that the cut drops more than half of the model, so a reader that needs more than
  // the metadata would fail.
  ASSERT_LT(end, bytes.size() / 2);
  for (const auto& [size, ok] : {std::pair{end, true}, std::pair{end - 1, false}}) {
    const fs::path cut = dir / ("cut" + std::to_string(size) + ".gguf");
    testkit::write_file(cut, bytes.substr(0, size));
    EXPECT_EQ(read_gguf_tokens_from_file(cut).ok(), ok) << size;
    EXPECT_EQ(read_gguf_tokens_from_bytes(std::string_view(bytes).substr(0, size)).ok(), ok) << size;
  }
}

TEST(GgufTokens, RefusesBrokenMetadata) {
  TempDir dir;
  auto written = [&](orvikasr_testkit::GgufModel m, const char* name) {
    const fs::path p = dir / name;
    EXPECT_TRUE(m.write(p));
    return p;
  };
  w2v_test::Options no_tokens;
  no_tokens.tokens = false;
  auto numbers = w2v_test::model();
  numbers.drop_key("tokenizer.ggml.tokens").set_i32_array("tokenizer.ggml.tokens", {1, 2, 3});
  auto bad_utf8 = w2v_test::model();
  bad_utf8.set_str_array("tokenizer.ggml.tokens", {"a", "\xff"});
  const fs::path files[] = {written(w2v_test::model(no_tokens), "none.gguf"), written(numbers, "numbers.gguf"),
                            written(bad_utf8, "utf8.gguf")};
  for (const fs::path& f : files) EXPECT_FALSE(read_gguf_tokens_from_file(f).ok()) << f;
  EXPECT_FALSE(read_gguf_tokens_from_bytes("GGUF").ok());
  EXPECT_FALSE(read_gguf_tokens_from_bytes("GGML\3\0\0\0").ok());
  EXPECT_FALSE(read_gguf_tokens_from_file(dir.path()).ok());
  // A string length running past the end of the input.
  std::string huge("GGUF\3\0\0\0", 8);
  huge += std::string("\0\0\0\0\0\0\0\0", 8) + std::string("\1\0\0\0\0\0\0\0", 8);
  // Little-endian 0x7fffffffffffffff, the largest signed 64-bit value, so a bounds check must not
  // add it to an offset in signed arithmetic.
  huge += std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8);
  EXPECT_FALSE(read_gguf_tokens_from_bytes(huge).ok());
}

TEST(CharVocabularyCache, AnAbsentVocabularyIsCachedAndNotReadAgain) {
  TempDir dir;
  const fs::path model = dir / "model.gguf";
  w2v_test::Options no_tokens;
  no_tokens.tokens = false;
  ASSERT_TRUE(w2v_test::model(no_tokens).write(model));
  EXPECT_FALSE(load_char_vocabulary(model).has_value());
  // The same path now holds a readable token list, so a second read would return a vocabulary; the
  // empty result below shows that the absence itself was stored.
  ASSERT_TRUE(w2v_test::model().write(model));
  EXPECT_FALSE(load_char_vocabulary(model).has_value());

  const fs::path other = dir / "other.gguf";
  ASSERT_TRUE(w2v_test::model().write(other));
  const auto v = load_char_vocabulary(other);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->at(U' '), 4u);
  fs::remove(other);
  EXPECT_EQ(load_char_vocabulary(other), v);  // from the cache
}

// ---- sessions ---------------------------------------------------------------

std::atomic<int> g_opens{0};
// Counts the open and passes it on to the real engine; the counter is atomic because alignment
// threads may get here at the same time.
orvikasr_session* counting_open(const char* path, const char* backend, const orvikasr_session_params* p) {
  ++g_opens;
  return orvikasr_session_open_with_params(path, backend, p);
}
const Wav2vec2EngineCalls kCounting{&counting_open, &orvikasr_session_backend, &orvikasr_session_wav2vec2_logits_copy,
                                    &orvikasr_session_close};

class EngineCalls : public testing::Test {
 protected:
  // Drops the sessions while the table that opened them is still set. A fake session is only the
  // address of a char, so it must not reach the real engine's close.
  void TearDown() override {
    clear_cached_wav2vec2_sessions();
    set_wav2vec2_engine_calls(nullptr);
  }
};

TEST_F(EngineCalls, ThreeAlignmentThreadsOnOneKeyOpenOneSession) {
  TempDir dir;
  const fs::path model = dir / "model.gguf";
  ASSERT_TRUE(w2v_test::model().write(model));
  set_wav2vec2_engine_calls(&kCounting);
  g_opens = 0;
  const std::vector<float> samples(16000, 0.1f);
  testing::internal::CaptureStderr();
  // One slot for each thread, sized before the threads start, so each writes its own element
  // without a lock.
  std::vector<std::optional<Result<transcript::Segment>>> results(3);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      results[i].emplace(
          spawn_ctc_align_thread({i, [&]() -> Result<transcript::Segment> {
                                    BRELVO_TRY(auto words, align_words_with_wav2vec2("abc", samples, model, false, {}));
                                    transcript::Segment s;
                                    s.words = std::move(words);
                                    return s;
                                  }}));
    });
  }
  for (auto& t : threads) t.join();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_opens.load(), 1);
  for (auto& r : results) {
    ASSERT_TRUE(r && r->ok()) << (r && !r->ok() ? r->error() : "");
    ASSERT_EQ((*r)->words->size(), 1u);
    EXPECT_EQ((*r)->words->at(0).word, "abc");
  }
  EXPECT_NE(log.find("[CTC] wav2vec2 session opened: requested_acceleration=CPU, actual_backend=wav2vec2\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[CTC] 对齐耗时："), std::string::npos);

  // Another key opens its own; after a clear the same key opens afresh.
  testing::internal::CaptureStderr();
  // Only the acceleration flag differs from the calls above, so it is part of the key: opens go
  // from 1 to 2. After the clear, two calls with the flag off share one new session, which makes
  // 3.
  ASSERT_TRUE(wav2vec2_logits(model, true, samples).ok());
  EXPECT_EQ(g_opens.load(), 2);
  clear_cached_wav2vec2_sessions();
  ASSERT_TRUE(wav2vec2_logits(model, false, samples).ok());
  ASSERT_TRUE(wav2vec2_logits(model, false, samples).ok());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_opens.load(), 3);
}

// A scripted engine: no model, logits as the test sets them.
struct Fake {
  bool open_fails = false;
  bool logits_null = false;
  int32_t frames = 2, vocab = 3, pad = 0;
  float frame_duration = 0.02f;
  float seen_peak = 0.0f;
  float seen_first = 0.0f;
  std::string backend = "fake";
} g_fake;

orvikasr_session* fake_open(const char*, const char*, const orvikasr_session_params*) {
  static char token;
  return g_fake.open_fails ? nullptr : reinterpret_cast<orvikasr_session*>(&token);
}
const char* fake_backend(const orvikasr_session*) { return g_fake.backend.c_str(); }
// Needs at least one sample, since pcm[0] is read whatever n is. The samples are recorded before
// the scripted failure, and the outputs stay untouched when null is returned.
float* fake_logits(orvikasr_session*, const float* pcm, int32_t n, int32_t* t, int32_t* v, int32_t* pad, float* dur) {
  g_fake.seen_peak = 0.0f;
  for (int32_t i = 0; i < n; ++i) g_fake.seen_peak = std::max(g_fake.seen_peak, std::fabs(pcm[i]));
  g_fake.seen_first = pcm[0];
  if (g_fake.logits_null) return nullptr;
  *t = g_fake.frames;
  *v = g_fake.vocab;
  *pad = g_fake.pad;
  *dur = g_fake.frame_duration;
  const std::size_t count = static_cast<std::size_t>(std::max(0, g_fake.frames * g_fake.vocab));
  // At least one float is allocated, because malloc(0) may return null and the empty-shape cases
  // would then look like missing logits.
  auto* out = static_cast<float*>(std::malloc(std::max<std::size_t>(count, 1) * sizeof(float)));
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(i);
  return out;
}
void fake_close(orvikasr_session*) {}
const Wav2vec2EngineCalls kFake{&fake_open, &fake_backend, &fake_logits, &fake_close};

// A peak of exactly 1.0 leaves the samples alone. With 0.5 and -2.0 the peak is 2.0, so both are
// divided by it: the first arrives as 0.25 and the peak as 1.0.
TEST_F(EngineCalls, PeakNormalisationOnlyAboveOne) {
  set_wav2vec2_engine_calls(&kFake);
  g_fake = Fake{};
  testing::internal::CaptureStderr();
  ASSERT_TRUE(wav2vec2_logits("/fake/peak.gguf", false, std::vector<float>{0.5f, -1.0f}).ok());
  EXPECT_EQ(g_fake.seen_peak, 1.0f);
  EXPECT_EQ(g_fake.seen_first, 0.5f);
  auto r = wav2vec2_logits("/fake/peak.gguf", false, std::vector<float>{0.5f, -2.0f});
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(g_fake.seen_peak, 1.0f);
  EXPECT_EQ(g_fake.seen_first, 0.25f);
  EXPECT_EQ(r->frames, 2u);
  EXPECT_EQ(r->classes, 3u);
  EXPECT_EQ(r->values, (std::vector<float>{0, 1, 2, 3, 4, 5}));
}

TEST_F(EngineCalls, FailureTexts) {
  set_wav2vec2_engine_calls(&kFake);
  struct Case {
    const char* name;
    Fake fake;
    const char* error;  // null: success
    uint32_t blank = 0;
  };
  Fake open_fails;
  open_fails.open_fails = true;
  Fake null_logits;
  null_logits.logits_null = true;
  Fake no_frames;
  no_frames.frames = 0;
  Fake no_vocab;
  no_vocab.vocab = 0;
  Fake no_duration;
  no_duration.frame_duration = 0.0f;
  Fake negative_pad;
  negative_pad.pad = -1;
  // A pad id of -1 is not an error but gives blank 0; the other cases fail with exactly the text
  // given.
  const Case cases[] = {
      {"open fails", open_fails, "无法打开可复用 wav2vec2 session，模型路径：/fake/case.gguf"},
      {"null logits", null_logits, "未返回 logits，模型路径：/fake/case.gguf，backend：fake"},
      {"no frames", no_frames, "返回了空的 logits shape"},
      {"no classes", no_vocab, "返回了空的 logits shape"},
      {"no duration", no_duration, "返回了无效时长"},
      {"negative blank", negative_pad, nullptr, 0},
  };
  for (const Case& c : cases) {
    g_fake = c.fake;
    // All cases share one path, so a session kept from the case before would be reused and a
    // scripted open failure not be reached.
    clear_cached_wav2vec2_sessions();
    testing::internal::CaptureStderr();
    auto r = wav2vec2_logits("/fake/case.gguf", false, std::vector<float>{0.1f});
    testing::internal::GetCapturedStderr();
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(r->blank, c.blank) << c.name;
    }
  }
  // The aligner wraps them.
  g_fake = null_logits;
  clear_cached_wav2vec2_sessions();
  testing::internal::CaptureStderr();
  auto wrapped = align_words_with_wav2vec2("a", std::vector<float>{0.1f}, "/fake/case.gguf", false, {});
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(wrapped.ok());
  EXPECT_EQ(wrapped.error(), "Wav2Vec2 推理失败：未返回 logits，模型路径：/fake/case.gguf，backend：fake");
}

}  // namespace
}  // namespace brelvo::alignment
