// XASR on small files written by the test: the chunk table and the derived
// settings, the refusals, the incremental front end, chunk counts, key masks
// and positions, an encoder layer against numpy, the text rules, greedy
// search over a planted chain through the decoder embedding, and the session.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/audio/kaldi.h"
#include "engine/kit/semantic_edits.hpp"
#include "engine/kit/speech.hpp"
#include "families/xasr/xasr_impl.h"
#include "models.hpp"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace xasr_tests {

using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;
using orvikasr::xasr_detail::Stream;
using orvikasr_testkit::GgufModel;
using streaming_test::XasrOptions;

// Same ownership rule as a unique pointer: one holder, freed once, no copies. Null stands for a
// refused load and is passed on to xasr_free, which has to take it.
struct Ctx {
  explicit Ctx(xasr_context* c) : ctx(c) {}
  ~Ctx() { xasr_free(ctx); }
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
  explicit operator bool() const { return ctx != nullptr; }
  xasr_context* ctx;
};

// Takes ownership of a string returned by the library and releases it with free. Null becomes
// "(null)", so a failed call cannot pass for an empty transcript.
std::string take(char* s) {
  std::string out = s != nullptr ? s : "(null)";
  std::free(s);
  return out;
}

// With the model's vocabulary these three ids read "hello world,", which the decode and session
// tests expect.
XasrOptions chain_options() {
  XasrOptions o;
  o.chain = {5, 9, 7};
  return o;
}

TEST(XasrSettings, ChunkTableAndDerivedSettings) {
  TempDir dir;
  struct Case {
    const char* name;
    int32_t chunk, tail;
    bool opens;
    int32_t chunk_frames, window, enc_chunk, tail_ms;
  };
  // One feature frame covers 10 ms, so 480 ms are 48 frames and the window adds 13, giving 61. The
  // default tail is the window plus 100 frames: 161 * 10 = 1610 ms, and 1620 for 490 ms. 49 frames
  // halve to 24 encoder frames; 500 ms would give 25, which out_ds 2 does not divide. A tail of 0
  // is kept, while a negative one selects the default.
  const Case cases[] = {
      {"defaults", 480, -1, true, 48, 61, 24, 1610},
      {"zero chunk is the default", 0, -1, true, 48, 61, 24, 1610},
      {"negative chunk and tail", -20, -5, true, 48, 61, 24, 1610},
      {"no tail", 480, 0, true, 48, 61, 24, 0},
      {"490 ms", 490, -1, true, 49, 62, 24, 1620},
      {"odd encoder chunk", 500, -1, false, 0, 0, 0, 0},
      {"not in the table", 320, -1, false, 0, 0, 0, 0},
      {"a minute of tail", 480, 60000, true, 48, 61, 24, 60000},
      {"more than a minute of tail", 480, 60001, false, 0, 0, 0, 0},
  };
  // One model serves the whole table, because chunk and tail are arguments of the open call and
  // not part of the file.
  const GgufModel m = streaming_test::xasr_model(XasrOptions{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    Ctx ctx(streaming_test::open_xasr(m, dir / "x.gguf", c.chunk, c.tail));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(static_cast<bool>(ctx), c.opens) << err;
    if (!c.opens) {
      // The tail limit has its own message. Both bad chunk sizes, the odd one and the one missing
      // from the table, share the other.
      const std::string want = c.tail > 60000 ? "xasr: tail padding of 60001 ms is above 60000 ms"
                                              : "xasr: unsupported chunk size " + std::to_string(c.chunk) + " ms";
      EXPECT_NE(err.find(want), std::string::npos) << err;
      continue;
    }
    const auto s = orvikasr::xasr_detail::settings(ctx.ctx);
    EXPECT_EQ(s.chunk_frames, c.chunk_frames);
    EXPECT_EQ(s.window_frames, c.window);
    EXPECT_EQ(s.enc_chunk, c.enc_chunk);
    // The left context belongs to the chunk's table entry, and in this model it is 16 for both 480
    // and 490 ms.
    EXPECT_EQ(s.left_frames, 16);
    EXPECT_EQ(s.tail_ms, c.tail_ms);
    EXPECT_EQ(s.out_ds, 2);
  }
}

TEST(XasrSettings, TableLookupRules) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<int32_t> chunks, left;
    int32_t chunk;
    int32_t want_left;  // -1: refused
  };
  // The two lists are read in parallel, entry by entry. With chunks {320, 480} and one left value,
  // 480 has no partner and counts as absent. A left context of 1 is refused because the slower
  // stack runs at half the rate and would keep 1 / 2 = 0 frames.
  const Case cases[] = {
      {"a repeated entry takes the later left context", {480, 480}, {16, 24}, 480, 24},
      {"a shorter left list ignores the extra chunk", {320, 480}, {16}, 480, -1},
      {"a left context too short for the slower stack", {480}, {1}, 480, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XasrOptions o;
    o.chunk_ms = c.chunks;
    o.left = c.left;
    testing::internal::CaptureStderr();
    Ctx ctx(streaming_test::open_xasr(streaming_test::xasr_model(o), dir / "x.gguf", c.chunk));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(static_cast<bool>(ctx), c.want_left >= 0) << err;
    if (ctx) {
      EXPECT_EQ(orvikasr::xasr_detail::settings(ctx.ctx).left_frames, c.want_left);
    }
  }
}

TEST(XasrLoad, ListsAndKeysThatDisagreeAreRefused) {
  TempDir dir;
  const GgufModel base = streaming_test::xasr_model(XasrOptions{});
  struct Case {
    const char* name;
    std::function<void(GgufModel&)> edit;
    const char* message;  // null: opens
  };
  // Lists that disagree give one general message, while a single bad key or tensor is named. The
  // vocabulary has 12 entries, so blank id 12 is the first one outside. The huge layer count has
  // to be refused by its key, before any layer tensor is asked for by name.
  const Case cases[] = {
      {"int64 layer counts load like int32", [](GgufModel& m) { m.retype_key("xasr.n_layers", GGUF_TYPE_INT64); },
       nullptr},
      {"float layer counts", [](GgufModel& m) { m.set_f32_array("xasr.n_layers", {1.0f, 1.0f}); },
       "xasr: inconsistent hyper-parameters in"},
      {"no dims", [](GgufModel& m) { m.drop_key("xasr.dims"); }, "xasr: inconsistent hyper-parameters in"},
      {"one head count short", [](GgufModel& m) { m.set_i32_array("xasr.n_heads", {2}); },
       "xasr: inconsistent hyper-parameters in"},
      {"no vocabulary size", [](GgufModel& m) { m.drop_key("xasr.vocab_size"); },
       "xasr: inconsistent hyper-parameters in"},
      {"vocabulary size of another list", [](GgufModel& m) { m.set_u32("xasr.vocab_size", 11); },
       "xasr: inconsistent hyper-parameters in"},
      {"blank outside the vocabulary", [](GgufModel& m) { m.set_u32("xasr.blank_id", 12); }, "xasr.blank_id"},
      {"even convolution width", [](GgufModel& m) { m.set_i32_array("xasr.conv_kernel", {4, 3}); },
       "xasr.conv_kernel"},
      {"a million layers", [](GgufModel& m) { m.set_i32_array("xasr.n_layers", {1000000, 1}); }, "xasr.n_layers"},
      {"missing layer weight", [](GgufModel& m) { m.drop_tensor("z.1.0.cv2.chunk_scale"); }, "z.1.0.cv2.chunk_scale"},
      {"missing combiner", [](GgufModel& m) { m.drop_tensor("z.1.combiner"); }, "z.1.combiner"},
      {"norm stored as F16", [](GgufModel& m) { m.retype_tensor("z.0.0.norm.bias", GGML_TYPE_F16); },
       "z.0.0.norm.bias"},
      {"causal taps of another width", [](GgufModel& m) { m.add_tensor("z.0.0.cv1.causal.weight", {2, 8}); },
       "z.0.0.cv1.causal.weight"},
      {"projection of another width", [](GgufModel& m) { m.add_tensor("emb.out.weight", {10, 8}); },
       "emb.out.weight"},
      {"joiner of another width", [](GgufModel& m) { m.add_tensor("join.output_linear.weight", {10, 12}); },
       "join.output_linear.weight"},
      {"ungrouped decoder kernel", [](GgufModel& m) { m.add_tensor("dec.conv.weight", {2, 5, 12}); },
       "dec.conv.weight"},
      {"no feature bins left", [](GgufModel& m) { m.set_u32("xasr.feature_dim", 2); }, "emb.conv2.weight"},
  };
  const std::vector<float> pcm = streaming_test::noise(8000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GgufModel m = base;
    c.edit(m);
    testing::internal::CaptureStderr();
    Ctx ctx(streaming_test::open_xasr(m, dir / "x.gguf"));
    // A model that opens must also get through a transcription. The returned text is dropped, and
    // free accepts null if the call failed.
    if (ctx) std::free(xasr_transcribe(ctx.ctx, pcm.data(), 8000));
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.message == nullptr) {
      EXPECT_TRUE(ctx) << err;
      continue;
    }
    EXPECT_FALSE(ctx);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // Besides the specific reason, a refusal must log this general line.
    EXPECT_NE(err.find("xasr: failed to load"), std::string::npos) << err;
  }
}

TEST(XasrLoad, KitEditsNeverAbort) {
  TempDir dir;
  const GgufModel base = streaming_test::xasr_model(XasrOptions{});
  const std::vector<float> pcm = streaming_test::noise(4000);
  std::vector<orvikasr_testkit::SemanticEdit> edits = orvikasr_testkit::kit_edits(base);
  // Adds edits that store three small weights as F16 or Q8_0, types the shared list may not try on
  // these tensors.
  for (const auto& e : orvikasr_testkit::retyped(base, {"emb.norm.bias", "z.0.0.bypass", "z.1.0.cv1.chunk.weight"},
                                                 {GGML_TYPE_F16, GGML_TYPE_Q8_0})) {
    edits.push_back(e);
  }
  for (const auto& e : edits) {
    SCOPED_TRACE(e.name);
    GgufModel m = base;
    e.apply(m);
    testing::internal::CaptureStderr();
    Ctx ctx(streaming_test::open_xasr(m, dir / "k.gguf"));
    if (ctx) std::free(xasr_transcribe(ctx.ctx, pcm.data(), 4000));
    const std::string err = testing::internal::GetCapturedStderr();
    // An edit that carries a name must be refused with that name in the log. For the others either
    // outcome will do, as long as the process survives.
    if (!e.names.empty()) {
      EXPECT_FALSE(ctx);
      EXPECT_NE(err.find(e.names), std::string::npos) << err;
    }
  }
  // Null handles must give null or do nothing, in the same way as a failed call.
  EXPECT_EQ(xasr_transcribe(nullptr, pcm.data(), 4000), nullptr);
  EXPECT_EQ(xasr_stream_accept(nullptr, pcm.data(), 4000, 1), nullptr);
  xasr_free(nullptr);
}

TEST(XasrStream, IncrementalFramesMatchTheWholeBuffer) {
  TempDir dir;
  Ctx ctx(streaming_test::open_xasr(streaming_test::xasr_model(XasrOptions{}), dir / "x.gguf"));
  ASSERT_TRUE(ctx);
  struct Case {
    int32_t samples, frames;
  };
  // Frame k is ready once 280 + 160 * k samples have arrived: 279 give none, 280 one, 440 two, and
  // 3000 give 2720 / 160 = 17 and so 18 frames. The 280 comes from a 400-sample window that starts
  // 120 samples before its frame's 160-sample step.
  const Case cases[] = {{0, 0}, {279, 0}, {280, 1}, {439, 1}, {440, 2}, {1000, 5}, {3000, 18}};
  const std::vector<float> pcm = streaming_test::noise(3000, 11, 0.2f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    Stream s;
    // A stream is first bound to its context and then reset. The tests do both before passing
    // audio.
    orvikasr::xasr_detail::stream_init(s, ctx.ctx);
    orvikasr::xasr_detail::stream_reset(s);
    // In uneven pieces.
    int32_t fed = 0;
    // The first pieces add up to 97, 280 and 440 samples, so input stops just short of a frame and
    // exactly on two frame boundaries. Together they hold 3840 samples, enough for the longest
    // case.
    for (int32_t piece : {97, 183, 160, 400, 1000, 2000}) {
      // The last piece is cut to what the case has left. With 0 samples the loop ends before a
      // single call.
      const int32_t n = std::min(piece, c.samples - fed);
      if (n <= 0) break;
      std::free(orvikasr::xasr_detail::stream_accept(s, pcm.data() + fed, n, false));
      fed += n;
    }
    EXPECT_EQ(s.n_frames, c.frames);
    if (c.frames == 0) continue;
    // Frame k lies wholly inside the audio: the whole-buffer computation gives the same values.
    orvikasr::core_kaldi::FbankParams p;
    p.num_mel_bins = 16;
    p.high_freq = -400.0f;
    p.scale_to_int16 = false;
    p.snip_edges = false;
    int n = 0;
    const std::vector<float> whole = orvikasr::core_kaldi::compute_fbank(pcm.data(), c.samples, p, n);
    // The whole-buffer run also yields frames that reach past the end of the audio and are filled
    // by reflection. The stream cannot know those yet, so just the first c.frames are compared.
    ASSERT_GE(n, c.frames);
    for (int32_t k = 0; k < c.frames * 16; ++k) EXPECT_NEAR(s.features[static_cast<size_t>(k)], whole[static_cast<size_t>(k)], 1e-3f) << k;
  }
}

TEST(XasrStream, ChunksRunOnlyPastTheWindow) {
  TempDir dir;
  Ctx ctx(streaming_test::open_xasr(streaming_test::xasr_model(XasrOptions{}), dir / "x.gguf"));
  ASSERT_TRUE(ctx);
  struct Case {
    const char* name;
    int32_t samples;
    bool final_call;
    int32_t frames, chunks;
  };
  // A chunk runs while more than 61 unread frames remain, and it then consumes 48. From 161 frames
  // the remainders are 161, 113, 65 and 17, so 3 chunks run; 261 frames give 5. A final call
  // appends the 1610 ms tail and counts frames as (n + 80) / 160: 16000 + 25760 samples make 261.
  const Case cases[] = {
      {"empty final: the tail alone", 0, true, 161, 3},
      {"one second final", 16000, true, 261, 5},
      {"61 frames stream", 280 + 60 * 160, false, 61, 0},
      {"62 frames stream", 280 + 61 * 160, false, 62, 1},
  };
  const std::vector<float> pcm = streaming_test::noise(16000, 3, 0.1f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Through the exported call, as the session's transcription feeds it.
    xasr_stream s;
    orvikasr::xasr_detail::stream_init(s, ctx.ctx);
    orvikasr::xasr_detail::stream_reset(s);
    const std::string text = take(xasr_stream_accept(&s, pcm.data(), c.samples, c.final_call ? 1 : 0));
    // The call must return a string even if no chunk ran; null is kept for failure.
    EXPECT_NE(text, "(null)");
    EXPECT_EQ(s.n_frames, c.frames);
    EXPECT_EQ(s.chunks_run, c.chunks);
    // Both counters move once per chunk: 48 feature frames forward for the input and 24 encoder
    // frames for the history that the key mask relies on.
    EXPECT_EQ(s.consumed, 48 * c.chunks);
    EXPECT_EQ(s.processed, 24 * c.chunks);
    if (c.final_call) {
      const size_t held = s.samples.size();
      // After a final call the stream is closed to audio. A further call returns the same text and
      // stores no samples, and 7 shows that any nonzero flag counts as final.
      EXPECT_EQ(take(xasr_stream_accept(&s, pcm.data(), 1000, 7)), text);
      EXPECT_EQ(s.samples.size(), held);
    }
  }
}

TEST(XasrEncoder, KeyMasksAndPositions) {
  struct Case {
    int32_t L, C, d, left, processed, masked;
  };
  // The mask covers L cached keys followed by C new ones. Early in a stream the cache is not yet
  // filled, so its oldest entries are masked: 24 processed frames at rate 2 fill 12 of 32 places
  // and leave 20 masked. The chunk's own keys stay open.
  const Case cases[] = {{16, 24, 1, 16, 0, 16}, {16, 24, 1, 16, 24, 0}, {8, 12, 2, 16, 0, 8},
                        {8, 12, 2, 16, 24, 0},  {32, 12, 2, 64, 0, 32}, {32, 12, 2, 64, 24, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.L << "/" << c.d << "/" << c.processed);
    const std::vector<float> m = orvikasr::xasr_detail::key_mask(c.L, c.C, c.d, c.left, c.processed);
    ASSERT_EQ(m.size(), static_cast<size_t>(c.L + c.C));
    for (int32_t i = 0; i < c.L + c.C; ++i) EXPECT_EQ(std::isinf(m[static_cast<size_t>(i)]), i < c.masked) << i;
  }
  // Row for offset x = k - (L + C - 1): cos/sin of multiples of one angle, last value 1.
  const int32_t P = 6, L = 3, C = 2;
  const std::vector<float> pe = orvikasr::xasr_detail::positional_rows(P, L, C);
  ASSERT_EQ(pe.size(), static_cast<size_t>(P * (L + 2 * C - 1)));
  for (int32_t k = 0; k < L + 2 * C - 1; ++k) {
    const double x = k - (L + C - 1);
    const double c = std::sqrt(6.0), s = 6.0 / 6.2831855;
    const double sign = x > 0 ? 1.0 : (x < 0 ? -1.0 : 0.0);
    // Offsets are squeezed by a logarithm and then by atan, so distant positions lie closer
    // together and the angle stays within a quarter turn on either side. Offset 0 gives angle 0.
    const double a = std::atan(c * sign * (std::log(c + std::fabs(x)) - std::log(c)) / s);
    for (int32_t i = 0; i < P / 2; ++i) {
      EXPECT_NEAR(pe[static_cast<size_t>(k * P + 2 * i)], std::cos((i + 1) * a), 1e-5);
      // In the last column the constant 1 replaces the sine, so i = 2 has no sine to compare; that
      // column is checked after the loop.
      if (2 * i + 1 < P - 1) {
        EXPECT_NEAR(pe[static_cast<size_t>(k * P + 2 * i + 1)], std::sin((i + 1) * a), 1e-5);
      }
    }
    EXPECT_EQ(pe[static_cast<size_t>(k * P + P - 1)], 1.0f);
  }
  // With a single column the constant takes the only place, so the rows hold nothing but ones.
  const std::vector<float> one = orvikasr::xasr_detail::positional_rows(1, 2, 2);
  for (float v : one) EXPECT_EQ(v, 1.0f);
}

TEST(XasrEncoder, LayerMatchesNumpy) {
  if (!streaming_test::has_numpy()) GTEST_SKIP() << "python3-numpy is not installed";
  TempDir dir;
  const auto path = dir / "x.gguf";
  // The second file lacks some linear-map biases: those additions are skipped.
  GgufModel unbiased = streaming_test::xasr_model(XasrOptions{});
  for (const char* b : {"z.0.0.na.in.bias", "z.0.0.sa1.out.bias", "z.0.0.ff2.in.bias", "z.0.0.cv2.out.bias",
                        "z.1.0.aw.in.bias", "z.1.0.sa2.in.bias"}) {
    unbiased.drop_tensor(b);
  }
  struct Case {
    const char* name;
    int32_t stack, C, L, masked;
    bool biases;
  };
  // Stack 0: width 8, kernel 5; stack 1: width 12, kernel 3.
  const Case cases[] = {{"chunk shorter than the kernel", 0, 3, 4, 2, true},
                        {"chunk as long as the kernel", 0, 5, 2, 0, true},
                        {"chunk longer than the kernel", 1, 6, 3, 1, true},
                        {"two frames, two left", 1, 2, 2, 0, true},
                        {"without some biases", 0, 4, 3, 1, false},
                        {"without some biases, slower stack", 1, 3, 2, 0, false}};
  const int32_t D[2] = {8, 12}, K[2] = {5, 3};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both model variants are written to the same path, because the reference reads its weights
    // from there afterwards.
    Ctx ctx(streaming_test::open_xasr(c.biases ? streaming_test::xasr_model(XasrOptions{}) : unbiased, path));
    ASSERT_TRUE(ctx);
    orvikasr::xasr_detail::LayerIo io;
    uint32_t seed = 40;
    io.x = streaming_test::noise(static_cast<size_t>(D[c.stack] * c.C), seed++, 1.0f);
    // Sizes of the six caches, in the order the layer takes them. The second one depends on the
    // stack, 6 values per cached frame at width 8 and 9 at width 12. The last two hold the K / 2
    // earlier frames of the causal convolutions: 2 * 8 = 16 values in stack 0 and 1 * 12 = 12 in
    // stack 1.
    const int32_t sizes[6] = {c.L * 8, c.L * (3 * D[c.stack] / 4), c.L * 8, c.L * 8, K[c.stack] / 2 * D[c.stack],
                              K[c.stack] / 2 * D[c.stack]};
    // The seed moves on for each input, so the caches hold different noise and two swapped caches
    // of equal size would be noticed.
    for (int32_t sz : sizes) io.caches.push_back(streaming_test::noise(static_cast<size_t>(sz), seed++, 0.5f));
    io.pe = orvikasr::xasr_detail::positional_rows(6, c.L, c.C);
    io.mask.assign(static_cast<size_t>(c.L + c.C), 0.0f);
    // Masked keys sit at the front, where the oldest cached frames are. Minus infinity becomes a
    // weight of zero in the softmax.
    for (int32_t i = 0; i < c.masked; ++i) io.mask[static_cast<size_t>(i)] = -INFINITY;
    ASSERT_TRUE(orvikasr::xasr_detail::run_layer(ctx.ctx, c.stack, 0, c.C, c.L, io));
    streaming_test::write_floats(dir / "x.f32", io.x);
    for (int i = 0; i < 6; ++i) streaming_test::write_floats(dir / ("c" + std::to_string(i) + ".f32"), io.caches[static_cast<size_t>(i)]);
    streaming_test::write_floats(dir / "pe.f32", io.pe);
    streaming_test::write_floats(dir / "mask.f32", io.mask);
    // The success of the script is asserted because an out.f32 from the previous case may still
    // lie in the folder.
    ASSERT_TRUE(streaming_test::run_reference("xasr_layer '" + path.string() + "' " + std::to_string(c.stack) + " 0 " +
                                              std::to_string(c.C) + " " + std::to_string(c.L) + " '" + dir.path().string() + "'"));
    const std::vector<float> want = streaming_test::read_floats(dir / "out.f32");
    std::vector<float> got = io.out;
    // The updated caches are appended to the output in order, which is the layout of out.f32. An
    // error in the state handed to the next chunk therefore fails the test as well.
    for (const auto& v : io.new_caches) got.insert(got.end(), v.begin(), v.end());
    ASSERT_EQ(got.size(), want.size());
    // The limit is relative for large values and does not go below 0.002.
    EXPECT_LT(streaming_test::max_diff(got, want), 2e-3f * std::max(1.0f, streaming_test::max_abs(want)));
  }
}

TEST(XasrText, PiecesSpacesAndPunctuation) {
  const std::string ni = "\xE4\xBD\xA0", hao = "\xE5\xA5\xBD", comma_fw = "\xEF\xBC\x8C";
  // Ids are positions in this list. Most pieces begin with the mark, which turns into a space; "s"
  // has none and continues the word before it.
  const std::vector<std::string> pieces = {"<unk>", streaming_test::kMark + "hello", streaming_test::kMark + "world",
                                           streaming_test::kMark, streaming_test::kMark + ni, streaming_test::kMark + hao,
                                           streaming_test::kMark + "a", streaming_test::kMark + ",", "s",
                                           streaming_test::kMark + comma_fw};
  struct Case {
    std::vector<int32_t> ids;
    std::string text;
  };
  // A space is dropped between `ni` and `hao` and before either comma, but kept between `ni` and
  // "a" and after the full-width comma. Id 0 leaves nothing behind, so "hello" and "s" still join.
  // Spaces at the ends are trimmed, and ids outside the list are skipped.
  const Case cases[] = {
      {{1, 2}, "hello world"},
      {{3, 1}, "hello"},
      {{4, 5}, ni + hao},
      {{4, 6}, ni + " a"},
      {{2, 7}, "world,"},
      {{1, 0, 8}, "hellos"},
      {{4, 9}, ni + comma_fw},
      {{4, 9, 5}, ni + comma_fw + " " + hao},
      {{3}, ""},
      {{-1, 99}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(orvikasr::xasr_detail::tokens_to_text(pieces, c.ids), c.text);
}

TEST(XasrDecode, ChainThroughTheDecoderEmbedding) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<int32_t> chain;
    std::string text;
  };
  // In the second chain, token 1 is predicted after "hello" but is not emitted, and the decoder
  // context stays at 5. The search therefore never gets to 9. If 1 counted as a normal token,
  // "world" would follow.
  const Case cases[] = {
      {"hello world,", {5, 9, 7}, "hello world,"},
      {"the unknown id moves on like the blank", {5, 1, 9}, "hello"},
  };
  const std::vector<float> pcm = streaming_test::noise(16000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XasrOptions o;
    o.chain = c.chain;
    Ctx ctx(streaming_test::open_xasr(streaming_test::xasr_model(o), dir / "c.gguf"));
    ASSERT_TRUE(ctx);
    EXPECT_EQ(take(xasr_transcribe(ctx.ctx, pcm.data(), 16000)), c.text);
    // The same through a stream fed in pieces, then a final call.
    Stream s;
    orvikasr::xasr_detail::stream_init(s, ctx.ctx);
    orvikasr::xasr_detail::stream_reset(s);
    // 9000 samples make 55 frames, fewer than the 62 a first chunk needs. The pieces are thus
    // buffered here and decoded in the final call, which must give the text of the one-shot
    // transcription.
    std::free(orvikasr::xasr_detail::stream_accept(s, pcm.data(), 9000, false));
    EXPECT_EQ(take(orvikasr::xasr_detail::stream_accept(s, pcm.data() + 9000, 7000, true)), c.text);
  }
  // Equal logits: the lower id wins (a zero joiner ties every token with the blank).
  XasrOptions o = chain_options();
  GgufModel m = streaming_test::xasr_model(o);
  m.add_tensor("join.output_linear.weight", {12, 12}, GGML_TYPE_F32, std::vector<float>(144, 0.0f));
  Ctx ctx(streaming_test::open_xasr(m, dir / "t.gguf"));
  ASSERT_TRUE(ctx);
  EXPECT_EQ(take(xasr_transcribe(ctx.ctx, pcm.data(), 16000)), "");
}

TEST(XasrDecode, SpeechAndSilenceGiveDifferentEncoderFrames) {
  TempDir dir;
  Ctx ctx(streaming_test::open_xasr(streaming_test::xasr_model(XasrOptions{}), dir / "x.gguf"));
  ASSERT_TRUE(ctx);
  std::vector<float> speech = orvikasr_testkit::espeak_pcm("hello there", dir.path());
  if (speech.empty()) speech = streaming_test::noise(16000, 5, 0.3f);
  const std::vector<float> silence(speech.size(), 0.0f);
  // Each signal gets a stream of its own, so no cache or feature from the speech can reach the
  // silence run.
  auto frames = [&](const std::vector<float>& pcm) {
    Stream s;
    orvikasr::xasr_detail::stream_init(s, ctx.ctx);
    orvikasr::xasr_detail::stream_reset(s);
    std::free(orvikasr::xasr_detail::stream_accept(s, pcm.data(), static_cast<int32_t>(pcm.size()), true));
    return s.last_enc;
  };
  const std::vector<float> a = frames(speech), b = frames(silence);
  ASSERT_FALSE(a.empty());
  // Equal input lengths must lead to equally many encoder values; the difference below needs
  // matching sizes.
  ASSERT_EQ(a.size(), b.size());
  EXPECT_GT(streaming_test::max_diff(a, b), 1e-3f);
  for (float v : a) ASSERT_TRUE(std::isfinite(v));
}

// A probe planted in the encoder projection: joiner unit 11 (no chain token
// lights it) reads a direction of the first encoder frame orthogonal to its
// silence value, and the joiner turns that unit into token 10. Silence adds
// exactly nothing at the first frame; speech forces token 10 first.
TEST(XasrDecode, PlantedProbeTellsSpeechFromSilence) {
  TempDir dir;
  std::vector<float> speech = orvikasr_testkit::espeak_pcm("hello there", dir.path());
  if (speech.empty()) speech = streaming_test::noise(16000, 5, 0.3f);
  const std::vector<float> silence(speech.size(), 0.0f);
  const int32_t J = 12, u = 11, forced = 10;
  // Runs one signal through a new stream with the final flag, so the tail is decoded too. Returns
  // up to J leading values of last_enc, to build the probe from, and the tokens, to check it. The
  // min keeps the range valid if fewer values are there.
  auto first_frame = [&](xasr_context* ctx, const std::vector<float>& pcm) {
    Stream s;
    orvikasr::xasr_detail::stream_init(s, ctx);
    orvikasr::xasr_detail::stream_reset(s);
    std::free(orvikasr::xasr_detail::stream_accept(s, pcm.data(), static_cast<int32_t>(pcm.size()), true));
    return std::make_pair(std::vector<float>(s.last_enc.begin(), s.last_enc.begin() + std::min<size_t>(J, s.last_enc.size())),
                          s.tokens);
  };
  // The merged encoder frames themselves: an identity projection.
  GgufModel m = streaming_test::xasr_model(chain_options());
  // With this matrix the projection passes its input on unchanged, so `a` and `b` below are in the
  // same coordinates as the weights that will replace it.
  std::vector<float> eye(static_cast<size_t>(J * J), 0.0f);
  for (int32_t i = 0; i < J; ++i) eye[static_cast<size_t>(i * J + i)] = 1.0f;
  m.add_tensor("join.encoder_proj.weight", {J, J}, GGML_TYPE_F32, eye);
  std::vector<float> a, b;
  {
    Ctx ctx(streaming_test::open_xasr(m, dir / "a.gguf"));
    ASSERT_TRUE(ctx);
    a = first_frame(ctx.ctx, speech).first;
    b = first_frame(ctx.ctx, silence).first;
  }
  ASSERT_EQ(a.size(), static_cast<size_t>(J));
  ASSERT_EQ(b.size(), static_cast<size_t>(J));
  double db = 0.0, bb = 0.0, ww = 0.0;
  for (int32_t i = 0; i < J; ++i) {
    db += (a[static_cast<size_t>(i)] - b[static_cast<size_t>(i)]) * b[static_cast<size_t>(i)];
    bb += b[static_cast<size_t>(i)] * b[static_cast<size_t>(i)];
  }
  std::vector<double> w(J);
  for (int32_t i = 0; i < J; ++i) {
    const size_t k = static_cast<size_t>(i);
    // Takes out of the difference the part that points along the silence frame. With a = (3, 4)
    // and b = (1, 0) the difference is (2, 4), db / bb is 2, and w becomes (0, 4). Then w times b
    // is 0, while w times a is 16, which is ww.
    w[k] = (a[k] - b[k]) - (bb > 0 ? db / bb : 0.0) * b[k];
    ww += w[k] * w[k];
  }
  // Guards the division by ww below.
  ASSERT_GT(ww, 1e-8) << "speech and silence give the same first encoder frame";
  std::vector<float> proj(static_cast<size_t>(J * J), 0.0f);
  // Fills row 11 alone. Scaled by 3 / ww, it gives 3 for the speech frame and 0 for the silence
  // frame; the other joiner units get nothing from the encoder.
  for (int32_t i = 0; i < J; ++i) proj[static_cast<size_t>(u * J + i)] = static_cast<float>(w[static_cast<size_t>(i)] * 3.0 / ww);
  m.add_tensor("join.encoder_proj.weight", {J, J}, GGML_TYPE_F32, proj);
  std::vector<float> joiner = m.values("join.output_linear.weight");
  // Entry 10 * 12 + 11 = 131 links unit 11 to token 10. The rest of the matrix was read back from
  // the model, so the chain still works.
  joiner[static_cast<size_t>(forced * J + u)] = 8.0f;
  joiner[static_cast<size_t>(u)] = 0.0f;  // token 11 falls back to the blank: the unit leaves the blank's row
  m.add_tensor("join.output_linear.weight", {J, 12}, GGML_TYPE_F32, joiner);
  Ctx ctx(streaming_test::open_xasr(m, dir / "b.gguf"));
  ASSERT_TRUE(ctx);
  // The second half of the pair holds the tokens; the frame values are not needed here.
  const std::vector<int32_t> quiet = first_frame(ctx.ctx, silence).second;
  const std::vector<int32_t> heard = first_frame(ctx.ctx, speech).second;
  ASSERT_FALSE(quiet.empty());
  ASSERT_FALSE(heard.empty());
  // 5 is the first token of the planted chain, so silence decodes as if there were no probe.
  // Speech has to be diverted to token 10 at once.
  EXPECT_EQ(quiet[0], 5);
  EXPECT_EQ(heard[0], forced);
}

TEST(XasrEncoder, PointwiseWeightsAsOneByOneConvolutions) {
  TempDir dir;
  GgufModel flat = streaming_test::xasr_model(XasrOptions{});
  GgufModel conv = flat;
  // Two leading dimensions of size 1 leave the order of the 32 values in memory as it was, so the
  // same list can be stored in either shape.
  conv.add_tensor("emb.cnx.pw1.weight", {1, 1, 4, 8}, GGML_TYPE_F32, flat.values("emb.cnx.pw1.weight"));
  conv.add_tensor("emb.cnx.pw2.weight", {1, 1, 8, 4}, GGML_TYPE_F32, flat.values("emb.cnx.pw2.weight"));
  const std::vector<float> pcm = streaming_test::noise(16000, 12, 0.2f);
  auto frames = [&](const GgufModel& m, const char* name) {
    Ctx ctx(streaming_test::open_xasr(m, dir / name));
    // ASSERT_TRUE returns without a value and cannot be used in a lambda that returns a vector.
    // The check is therefore an EXPECT followed by an explicit return.
    EXPECT_TRUE(ctx);
    if (!ctx) return std::vector<float>{};
    Stream s;
    orvikasr::xasr_detail::stream_init(s, ctx.ctx);
    orvikasr::xasr_detail::stream_reset(s);
    std::free(orvikasr::xasr_detail::stream_accept(s, pcm.data(), 16000, true));
    return s.last_enc;
  };
  const std::vector<float> a = frames(flat, "flat.gguf"), b = frames(conv, "conv.gguf");
  ASSERT_FALSE(a.empty());
  // Compared bit for bit and without a tolerance: the shape in the file must not lead to different
  // arithmetic.
  EXPECT_EQ(a, b);
  // Of another inner width: refused naming it.
  conv.add_tensor("emb.cnx.pw2.weight", {1, 1, 6, 4}, GGML_TYPE_F32, 0.3f);
  testing::internal::CaptureStderr();
  Ctx bad(streaming_test::open_xasr(conv, dir / "bad.gguf"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(bad);
  EXPECT_NE(err.find("emb.cnx.pw2.weight"), std::string::npos) << err;
}

// Opens a session, transcribes once and joins the segment texts. An empty string can mean a
// refused open, a failed transcription or no text at all, so the outcome of the open is reported
// through `opened`.
std::string session_text(const std::filesystem::path& path, const std::vector<float>& pcm, bool* opened) {
  orvikasr_session_params p{2, 2, 0, 0, 0, -1};
  testing::internal::CaptureStderr();
  orvikasr_session* s = orvikasr_session_open_with_params(path.c_str(), "xasr", &p);
  testing::internal::GetCapturedStderr();
  *opened = s != nullptr;
  if (s == nullptr) return "";
  orvikasr_session_result* r = orvikasr_session_transcribe(s, pcm.data(), static_cast<int32_t>(pcm.size()));
  std::string text;
  // The null check in the condition skips the loop after a failed transcription. The texts are
  // copied before the result is freed, and the session is closed last.
  for (int32_t i = 0; r != nullptr && i < orvikasr_session_result_n_segments(r); ++i) {
    text += orvikasr_session_result_segment_text(r, i);
  }
  orvikasr_session_result_free(r);
  orvikasr_session_close(s);
  return text;
}

TEST(XasrSession, TranscribesWithTheSessionChunkAndTail) {
  TempDir dir;
  const auto path = dir / "s.gguf";
  ASSERT_TRUE(streaming_test::xasr_model(chain_options()).write(path));
  const std::vector<float> pcm = streaming_test::noise(16000);
  struct Case {
    const char* chunk;
    const char* tail;
    bool opens;
    const char* text;
  };
  // "abc", "0" and "-20" fall back to the default chunk, while "500" is a readable but unsupported
  // size and stops the open. Without a tail, 16000 samples make 100 frames, enough for one chunk,
  // and that chunk must already give the whole text.
  const Case cases[] = {
      {nullptr, nullptr, true, "hello world,"}, {"490", nullptr, true, "hello world,"},
      {"500", nullptr, false, ""},              {"abc", nullptr, true, "hello world,"},
      {"0", nullptr, true, "hello world,"},     {"-20", nullptr, true, "hello world,"},
      {"480", "0", true, "hello world,"},       {nullptr, "999999999", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.chunk ? c.chunk : "unset") << " " << (c.tail ? c.tail : "unset"));
    // Both variables are set before the session opens, since an unsupported value has to show up
    // as a refused open. They are restored at the end of each case, so an unset entry really runs
    // without them.
    ScopedEnv chunk("ORVIKASR_XASR_CHUNK_MS", c.chunk);
    ScopedEnv tail("ORVIKASR_XASR_TAIL_PAD_MS", c.tail);
    bool opened = false;
    const std::string text = session_text(path, pcm, &opened);
    EXPECT_EQ(opened, c.opens);
    if (c.opens) {
      EXPECT_EQ(text, c.text);
    }
  }
}

}  // namespace xasr_tests
