// Moonshine streaming on small files written by the test: the front end's
// frame counts and values against numpy, the window masks, the token budget,
// the rotary op with an odd count, the decoder against numpy (position table,
// projection, grouped heads, odd rotary count), greedy and beam decoding of
// planted chains, the refusals, and the session.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/blocks/cross_decoder.h"
#include "engine/kit/semantic_edits.hpp"
#include "engine/kit/speech.hpp"
#include "engine/kit/thread_table.hpp"
#include "families/moonshine_streaming/moonshine_streaming_impl.h"
#include "ggml-cpu.h"
#include "models.hpp"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace moonshine_streaming_tests {

using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;
using orvikasr_testkit::GgufModel;
using streaming_test::StreamingOptions;
namespace detail = orvikasr::moonshine_streaming_detail;

// Checks a streaming speech recognizer from single stages up to whole transcriptions. Most tests
// build a tiny model in memory, write it as ms.gguf with a tokenizer.bin beside it in a temporary
// directory, and open it through open_streaming, whose result Ctx owns and frees. They then call
// the inner stages (front end, masks, encoder, decoder steps) or the public transcription call;
// the last two tests go through the session interface instead. Each open overwrites ms.gguf, so
// the numpy reference, which reads that file, has to run before another model is opened in the
// same directory.
struct Ctx {
  explicit Ctx(moonshine_streaming_context* c) : ctx(c) {}
  // Runs for a null pointer too, when the open failed; moonshine_streaming_free accepts null, as
  // the chain test checks.
  ~Ctx() { moonshine_streaming_free(ctx); }
  // A copy would free the same context twice.
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
  explicit operator bool() const { return ctx != nullptr; }
  moonshine_streaming_context* ctx;
};

// Writes the model and, unless token_file is false, the default 20-piece vocabulary, then opens
// the pair with two threads. Returns null when the write or the load fails; the caller owns the
// context. Err receives the loader's stderr, but stays untouched if the model could not be
// written. GoogleTest allows one stderr capture at a time, so callers must not hold one open here.
moonshine_streaming_context* open_streaming(const GgufModel& m, const std::filesystem::path& dir,
                                            std::string* err = nullptr, bool token_file = true) {
  const auto path = dir / "ms.gguf";
  if (!m.write(path)) return nullptr;
  if (token_file) {
    streaming_test::write_bytes(dir / "tokenizer.bin",
                                streaming_test::token_file_bytes(streaming_test::moonshine_vocab({})));
  }
  moonshine_streaming_context_params p = moonshine_streaming_context_default_params();
  p.n_threads = 2;
  p.verbosity = 0;
  testing::internal::CaptureStderr();
  moonshine_streaming_context* c = moonshine_streaming_init_from_file(path.c_str(), p);
  const std::string e = testing::internal::GetCapturedStderr();
  // Filled on success as well, so a test can print the loader's messages when a file opens that
  // should have been refused.
  if (err != nullptr) *err = e;
  return c;
}

TEST(MoonshineStreamingFrontEnd, FrameCountsAndValues) {
  TempDir dir;
  Ctx ctx(open_streaming(streaming_test::streaming_model({}), dir.path()));
  ASSERT_TRUE(ctx);
  struct Case {
    int32_t samples, T;
  };
  // The counts follow 80 samples per frame with a partial frame dropped, then two halvings that
  // round up. 400 samples are 5 frames, then 3, then 2 rows; 720 are 9 frames, then 5, then 3;
  // 8000 are 100 frames and 25 rows. 79 samples do not fill a frame and give none.
  const Case cases[] = {{0, 0}, {79, 0}, {80, 1}, {170, 1}, {320, 1}, {400, 2}, {480, 2}, {720, 3}, {8000, 25}};
  const std::vector<float> pcm = streaming_test::noise(8000, 4, 0.2f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    std::vector<float> rows;
    // Starts at -1 so that a front end that leaves T unset on empty input fails the comparison
    // with 0.
    int32_t T = -1;
    detail::frontend(ctx.ctx, pcm.data(), c.samples, rows, T);
    EXPECT_EQ(T, c.T);
    // Each output row has the encoder width, 8 by default.
    EXPECT_EQ(rows.size(), static_cast<size_t>(c.T) * 8);
    // Audio too short for one encoder row has to give a null result from the public call, not an
    // empty transcription.
    if (c.T == 0) {
      moonshine_streaming_result* r = moonshine_streaming_transcribe_with_probs(ctx.ctx, pcm.data(), c.samples);
      EXPECT_EQ(r, nullptr);
      moonshine_streaming_result_free(r);
    }
  }
  // A frame of equal samples compresses to zeros: its projection is SiLU(0) = 0,
  // so the one output row is b2 + the last taps of W2 over SiLU(b1).
  std::vector<float> flat(80, 0.25f), rows;
  int32_t T = 0;
  detail::frontend(ctx.ctx, flat.data(), 80, rows, T);
  ASSERT_EQ(T, 1);
  {
    // The same options and seed rebuild the weights that the open context loaded, so the expected
    // row can be computed by hand.
    const GgufModel m = streaming_test::streaming_model({});
    const std::vector<float> b1 = m.values("encoder.embedder.conv1.bias"), w2 = m.values("encoder.embedder.conv2.weight"),
                             b2 = m.values("encoder.embedder.conv2.bias");
    for (int32_t c = 0; c < 8; ++c) {
      double want = b2[static_cast<size_t>(c)];
      for (int32_t i = 0; i < 16; ++i) {
        const double b = b1[static_cast<size_t>(i)];
        // The weight is laid out as output channel, input channel, tap, with 16 inputs and 5 taps.
        // Tap 4 is the newest position; with a single frame the other four fall on the padding
        // before it and add nothing. The bracket is SiLU(b1).
        want += w2[static_cast<size_t>((c * 16 + i) * 5 + 4)] * (b / (1.0 + std::exp(-b)));
      }
      EXPECT_NEAR(rows[static_cast<size_t>(c)], want, 1e-4) << c;
    }
  }
  // Skipping only here lets the frame counts and the hand-computed row be checked on machines
  // without numpy.
  if (!streaming_test::has_numpy()) GTEST_SKIP() << "python3-numpy is not installed";
  streaming_test::write_floats(dir / "pcm.f32", pcm);
  for (int32_t n : {400, 8000}) {
    SCOPED_TRACE(n);
    // Reuses rows and T from the earlier calls, so the front end must replace their contents and
    // not append to them.
    detail::frontend(ctx.ctx, pcm.data(), n, rows, T);
    ASSERT_TRUE(streaming_test::run_reference("stream_frontend '" + (dir / "ms.gguf").string() + "' " +
                                              std::to_string(n) + " '" + dir.path().string() + "'"));
    const std::vector<float> want = streaming_test::read_floats(dir / "out.f32");
    ASSERT_EQ(rows.size(), want.size());
    // The tolerance scales with the largest reference value but never drops below 1e-3, so small
    // outputs do not ask for more than float accuracy.
    EXPECT_LT(streaming_test::max_diff(rows, want), 1e-3f * std::max(1.0f, streaming_test::max_abs(want)));
  }
}

TEST(MoonshineStreamingEncoder, WindowMasks) {
  // Row is the frame that attends and col the frame it looks at. A pair is inside when col is at
  // most right frames ahead and at most left frames behind; masked says whether a mask is returned
  // at all.
  struct Case {
    int32_t T;
    uint32_t left, right;
    bool masked;
    int32_t row, col;
    bool inside;
  };
  // The cases sit on both sides of each limit. With 16/4, row 0 sees column 4 but not 5, and row
  // 17 sees column 1 (16 back) but not 0 (17 back). With 0/0 a frame sees only itself. Four frames
  // give an empty mask, as no frame is further than 3 ahead.
  const Case cases[] = {
      {4, 16, 4, false, 0, 0, true},   {5, 16, 4, true, 0, 4, true},  {6, 16, 4, true, 0, 5, false},
      {6, 16, 4, true, 0, 4, true},    {18, 16, 4, true, 17, 0, false}, {18, 16, 4, true, 17, 1, true},
      {17, 16, 4, true, 16, 0, true},  {3, 0, 0, true, 1, 1, true},   {3, 0, 0, true, 1, 2, false},
      {3, 0, 0, true, 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.T << " " << c.left << "/" << c.right << " " << c.row << "," << c.col);
    const std::vector<float> m = detail::window_mask(c.T, c.left, c.right);
    ASSERT_EQ(!m.empty(), c.masked);
    if (!c.masked) continue;
    // The mask is T x T, row by row, and an infinite entry hides the pair.
    EXPECT_EQ(std::isinf(m[static_cast<size_t>(c.row * c.T + c.col)]), !c.inside);
  }
  // T = 5 with the defaults: a mask that hides nothing.
  for (float v : detail::window_mask(5, 16, 4)) EXPECT_EQ(v, 0.0f);
  TempDir dir;
  Ctx ctx(open_streaming(streaming_test::streaming_model({}), dir.path()));
  ASSERT_TRUE(ctx);
  const auto w = detail::windows(ctx.ctx);
  ASSERT_EQ(w.size(), 2u);
  // One pair of left and right per encoder layer; the model file sets only layer 1, so layer 0
  // shows the default.
  EXPECT_EQ(w[0], std::make_pair(16u, 4u));
  EXPECT_EQ(w[1], std::make_pair(2u, 1u));
}

TEST(MoonshineStreamingDecode, TokenBudgets) {
  struct Case {
    int32_t samples, t;
  };
  // 477600 and 960000 samples both get 194 tokens, so the budget has a ceiling; a single sample
  // still gets one token, so it also has a floor.
  const Case cases[] = {{16000, 7}, {1600, 1}, {477600, 194}, {960000, 194}, {1, 1}};
  for (const Case& c : cases) EXPECT_EQ(detail::token_budget(c.samples), c.t) << c.samples;
}

// The rotary op of the shared decoder step with an odd count: 51 of 64
// values in adjacent pairs at base^(-2i / 51), the 26th pair taking value 51
// as its partner.
TEST(MoonshineStreamingDecode, RotaryWithAnOddCount) {
  const int32_t hd = 64, n_rot = 51, heads = 2;
  const float base = 10000.0f;
  const std::vector<int32_t> pos = {0, 5, 17};
  const std::vector<float> x = streaming_test::noise(static_cast<size_t>(hd * heads * pos.size()), 8, 1.0f);
  // The last field is no_alloc = false: tensors get their data inside this 64 MiB block, which is
  // why they can be filled by memcpy right after creation. The graph's work buffer comes from the
  // same block.
  ggml_init_params ip{64 * 1024 * 1024, nullptr, false};
  ggml_context* g = ggml_init(ip);
  ASSERT_NE(g, nullptr);
  ggml_tensor* t = ggml_new_tensor_3d(g, GGML_TYPE_F32, hd, heads, static_cast<int64_t>(pos.size()));
  std::memcpy(t->data, x.data(), x.size() * sizeof(float));
  ggml_tensor* p = ggml_new_tensor_1d(g, GGML_TYPE_I32, static_cast<int64_t>(pos.size()));
  std::memcpy(p->data, pos.data(), pos.size() * sizeof(int32_t));
  ggml_tensor* f = orvikasr::core_xdec::rope_factors(g, hd, n_rot);
  ASSERT_NE(f, nullptr);
  const std::vector<float> fv = orvikasr::core_xdec::rope_factor_values(hd, n_rot, base);
  ASSERT_EQ(fv.size(), static_cast<size_t>(ggml_nelements(f)));
  // The factors are an input tensor like the positions and have to be filled before the graph is
  // computed.
  std::memcpy(f->data, fv.data(), fv.size() * sizeof(float));
  ggml_tensor* y = orvikasr::core_xdec::rope(g, t, p, f, n_rot, base);
  ggml_cgraph* gf = ggml_new_graph(g);
  ggml_build_forward_expand(gf, y);
  ASSERT_EQ(ggml_graph_compute_with_ctx(g, gf, 1), GGML_STATUS_SUCCESS);
  const auto* out = static_cast<const float*>(y->data);
  float worst = 0.0f;
  for (size_t n = 0; n < pos.size(); ++n) {
    for (int32_t h = 0; h < heads; ++h) {
      const float* src = x.data() + (n * heads + static_cast<size_t>(h)) * hd;
      const float* got = out + (n * heads + static_cast<size_t>(h)) * hd;
      for (int32_t i = 0; i < hd; ++i) {
        // Values past the last rotated pair must come through unchanged: 52 to 63 here.
        double want = src[i];
        const int32_t pair = i / 2;
        // (51 + 1) / 2 = 26 pairs, so values 0 to 51 turn; rounding down would leave value 50
        // unrotated.
        if (pair < (n_rot + 1) / 2) {
          // The exponent divides by the odd count 51, not by the 52 values that turn. For pair 1
          // at position 5 the angle is 5 * 10000^(-2/51), about 3.48; at position 0 every angle is
          // 0 and the input returns as it was.
          const double th = pos[n] * std::pow(static_cast<double>(base), -2.0 * pair / n_rot);
          const double a = src[2 * pair], b = src[2 * pair + 1];
          want = i % 2 == 0 ? a * std::cos(th) - b * std::sin(th) : a * std::sin(th) + b * std::cos(th);
        }
        worst = std::max(worst, static_cast<float>(std::fabs(want - got[i])));
      }
    }
  }
  EXPECT_LT(worst, 1e-4f);
  ggml_free(g);
}

TEST(MoonshineStreamingDecode, DecoderStepsMatchNumpy) {
  if (!streaming_test::has_numpy()) GTEST_SKIP() << "python3-numpy is not installed";
  TempDir dir;
  struct Case {
    const char* name;
    bool pos_emb, enc_proj;
  };
  // The second case drops both optional tensors, so cross-attention takes its keys and values
  // straight from the 8-wide encoder rows although the decoder is 16 wide.
  const Case cases[] = {{"position table and projection", true, true}, {"frames unchanged", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamingOptions o;
    o.pos_emb = c.pos_emb;
    o.enc_proj = c.enc_proj;
    Ctx ctx(open_streaming(streaming_test::streaming_model(o), dir.path()));
    ASSERT_TRUE(ctx);
    const int32_t T = 7;
    const std::vector<float> frames = streaming_test::noise(static_cast<size_t>(T) * 8, 19, 1.0f);
    streaming_test::write_floats(dir / "frames.f32", frames);
    // The longer list repeats token 9 and carries token 2, the end token, in the middle: the steps
    // are forced from the list, so neither may change what is fed next.
    for (const std::vector<int32_t>& seq : {std::vector<int32_t>{1, 4, 9}, std::vector<int32_t>{1, 4, 9, 9, 13, 2, 7}}) {
      std::vector<float> got;
      ASSERT_TRUE(detail::decode_tokens(ctx.ctx, frames, T, seq, got));
      std::string list;
      for (int32_t t : seq) list += (list.empty() ? "" : ",") + std::to_string(t);
      // Reads the ms.gguf of the current case and frames.f32, and leaves its values in out.f32,
      // which the next run overwrites.
      ASSERT_TRUE(streaming_test::run_reference("decoder '" + (dir / "ms.gguf").string() + "' moonshine_streaming " +
                                                std::to_string(T) + " " + list + " '" + dir.path().string() + "'"));
      const std::vector<float> want = streaming_test::read_floats(dir / "out.f32");
      ASSERT_EQ(got.size(), want.size());
      EXPECT_LT(streaming_test::max_diff(got, want), 1e-3f * std::max(1.0f, streaming_test::max_abs(want)));
    }
  }
}

TEST(MoonshineStreamingDecode, GreedyAndBeamTranscribeTheChain) {
  TempDir dir;
  StreamingOptions o;
  // Read as successors: the start token leads to 7, then 3, 9 and the end token 2, which stops
  // decoding and is not part of the result.
  o.chain = {7, 3, 9, 2};
  Ctx ctx(open_streaming(streaming_test::streaming_model(o), dir.path()));
  ASSERT_TRUE(ctx);
  const std::vector<float> pcm = streaming_test::noise(16000);
  // One context serves all the beam sizes, so a decode must not leave state behind that changes
  // the next. Sizes below 2 are stored as 1, which is greedy search.
  for (int32_t beam : {1, 0, -3, 2, 4}) {
    SCOPED_TRACE(beam);
    moonshine_streaming_set_beam_size(ctx.ctx, beam);
    EXPECT_EQ(detail::beam_size(ctx.ctx), beam < 2 ? 1 : beam);
    moonshine_streaming_result* r = moonshine_streaming_transcribe_with_probs(ctx.ctx, pcm.data(), 16000);
    ASSERT_NE(r, nullptr);
    // The full text loses the space before its first word, while the text of a single token keeps
    // it, as " w9" below.
    EXPECT_STREQ(r->text, "w7 w3 w9");
    ASSERT_EQ(r->n_tokens, 3);
    EXPECT_EQ(std::vector<int32_t>(r->token_ids, r->token_ids + 3), (std::vector<int32_t>{7, 3, 9}));
    for (int32_t i = 0; i < 3; ++i) {
      EXPECT_GT(r->probs[i], 0.0f);
      EXPECT_LE(r->probs[i], 1.0f);
    }
    moonshine_streaming_result_free(r);
  }
  EXPECT_STREQ(moonshine_streaming_token_text(ctx.ctx, 9), " w9");
  // Id 0 is the unknown piece and yields no text; 99 lies past the 20 pieces and must not index
  // the vocabulary.
  EXPECT_STREQ(moonshine_streaming_token_text(ctx.ctx, 0), "");
  EXPECT_STREQ(moonshine_streaming_token_text(ctx.ctx, 99), "");
  EXPECT_STREQ(moonshine_streaming_token_text(nullptr, 9), "");
  // The end token first: empty text, no arrays.
  StreamingOptions e;
  e.chain = {2};
  Ctx ectx(open_streaming(streaming_test::streaming_model(e), dir.path()));
  ASSERT_TRUE(ectx);
  moonshine_streaming_result* r = moonshine_streaming_transcribe_with_probs(ectx.ctx, pcm.data(), 16000);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->text, "");
  EXPECT_EQ(r->n_tokens, 0);
  EXPECT_EQ(r->token_ids, nullptr);
  EXPECT_EQ(r->probs, nullptr);
  moonshine_streaming_result_free(r);
  moonshine_streaming_result_free(nullptr);
  moonshine_streaming_free(nullptr);
}

TEST(MoonshineStreamingDecode, LongAudioStopsAtTheBudget) {
  TempDir dir;
  StreamingOptions o;
  // 4 leads to 5, 5 to 6 and 6 back to 4, so only the token budget can stop the decoder.
  o.chain = {4, 5, 6, 4};  // a cycle with no end
  Ctx ctx(open_streaming(streaming_test::streaming_model(o), dir.path()));
  ASSERT_TRUE(ctx);
  struct Case {
    int32_t samples, tokens;
  };
  // The longest input makes 5970 frames and 1493 encoder rows, which still fit the default
  // position table of 1600 rows; a smaller table would refuse it before the budget is reached.
  const Case cases[] = {{477600, 194}, {16000, 7}, {1600, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    const std::vector<float> pcm = streaming_test::noise(static_cast<size_t>(c.samples));
    moonshine_streaming_result* r = moonshine_streaming_transcribe_with_probs(ctx.ctx, pcm.data(), c.samples);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->n_tokens, c.tokens);
    moonshine_streaming_result_free(r);
  }
  // More encoder frames than the position table holds: refused with a message.
  StreamingOptions s = o;
  s.pos_rows = 20;
  Ctx sctx(open_streaming(streaming_test::streaming_model(s), dir.path()));
  ASSERT_TRUE(sctx);
  const std::vector<float> pcm = streaming_test::noise(16000);  // 50 frames
  testing::internal::CaptureStderr();
  moonshine_streaming_result* r = moonshine_streaming_transcribe_with_probs(sctx.ctx, pcm.data(), 16000);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, nullptr);
  moonshine_streaming_result_free(r);
  EXPECT_NE(err.find("50 encoder frames exceed the 20 rows of 'decoder.pos_emb.weight'"), std::string::npos) << err;
  // 6400 samples are 80 frames and exactly 20 encoder rows, so the limit is inclusive. It also
  // shows that the context still works after a refusal.
  r = moonshine_streaming_transcribe_with_probs(sctx.ctx, pcm.data(), 6400);  // 20 frames fit
  EXPECT_NE(r, nullptr);
  moonshine_streaming_result_free(r);
  // Without a position table the file's position bound holds.
  StreamingOptions b = o;
  b.pos_emb = false;
  GgufModel bm = streaming_test::streaming_model(b);
  // 40 lies below the 50 encoder frames of 16000 samples, so the bound from the metadata is what
  // refuses the audio.
  bm.set_u32("moonshine_streaming.max_position_embeddings", 40);
  Ctx bctx(open_streaming(bm, dir.path()));
  ASSERT_TRUE(bctx);
  testing::internal::CaptureStderr();
  r = moonshine_streaming_transcribe_with_probs(bctx.ctx, pcm.data(), 16000);
  const std::string berr = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, nullptr);
  moonshine_streaming_result_free(r);
  EXPECT_NE(berr.find("50 encoder frames exceed max_position_embeddings 40"), std::string::npos) << berr;
}

// The probe of the offline family's tests, planted in the first decoder
// layer's cross-attention over the encoder frames: speech forces token 11
// first, silence leaves the chain.
TEST(MoonshineStreamingDecode, PlantedProbeTellsSpeechFromSilence) {
  TempDir dir;
  StreamingOptions o;
  o.chain = {7, 3, 9, 2};
  // Without the position table and the projection, cross-attention sees the encoder rows as
  // run_encoder returns them, so weights computed from those rows apply directly.
  o.pos_emb = false;
  o.enc_proj = false;
  GgufModel m = streaming_test::streaming_model(o);
  std::vector<float> speech = orvikasr_testkit::espeak_pcm("good morning", dir.path());
  if (speech.empty()) speech = streaming_test::noise(16000, 9, 0.3f);
  // At most 64000 samples, or 200 encoder frames. The silence below takes the same length, so both
  // inputs give the same T.
  speech.resize(std::min<size_t>(speech.size(), 64000));
  const std::vector<float> silence(speech.size(), 0.0f);
  const int32_t n = static_cast<int32_t>(speech.size()), de = 8, dd = 16, u = 15, forced = 11;
  auto encode = [&](moonshine_streaming_context* ctx, const std::vector<float>& pcm, int32_t& T) {
    std::vector<float> rows, out;
    detail::frontend(ctx, pcm.data(), n, rows, T);
    // GoogleTest's ASSERT macros return without a value and cannot be used in a lambda that
    // returns a vector, hence EXPECT.
    EXPECT_TRUE(detail::run_encoder(ctx, rows, T, out));
    return out;
  };
  std::vector<float> ea, eb;
  int32_t T = 0;
  {
    Ctx ctx(open_streaming(m, dir.path()));
    ASSERT_TRUE(ctx);
    ea = encode(ctx.ctx, speech, T);
    eb = encode(ctx.ctx, silence, T);
  }
  ASSERT_GT(T, 0);
  std::vector<double> ma(de, 0.0), mb(de, 0.0);
  for (int32_t t = 0; t < T; ++t) {
    for (int32_t i = 0; i < de; ++i) {
      ma[static_cast<size_t>(i)] += ea[static_cast<size_t>(t * de + i)] / T;
      mb[static_cast<size_t>(i)] += eb[static_cast<size_t>(t * de + i)] / T;
    }
  }
  double db = 0.0, bb = 0.0, ww = 0.0;
  for (int32_t i = 0; i < de; ++i) {
    db += (ma[static_cast<size_t>(i)] - mb[static_cast<size_t>(i)]) * mb[static_cast<size_t>(i)];
    bb += mb[static_cast<size_t>(i)] * mb[static_cast<size_t>(i)];
  }
  std::vector<double> w(de);
  for (int32_t i = 0; i < de; ++i) {
    const size_t k = static_cast<size_t>(i);
    // Takes out of the difference of the means its part along the silence mean. What is left, w,
    // has a dot product of 0 with the silence mean and of ww with the speech mean, so one
    // direction answers to speech only. If the silence mean is all zeros there is nothing to take
    // out.
    w[k] = (ma[k] - mb[k]) - (bb > 0 ? db / bb : 0.0) * mb[k];
    ww += w[k] * w[k];
  }
  // A w near zero would mean that the two inputs cannot be told apart, and the division by ww
  // below would blow up.
  ASSERT_GT(ww, 1e-6) << "speech and silence give the same mean encoder row";
  const int32_t kvd = 8;  // one key/value head of 8
  // The query matrix stays all zero: every frame then gets the same attention score, and the
  // output is the plain mean of the values over the frames, which is the mean the probe was
  // computed from.
  std::vector<float> v(static_cast<size_t>(de * kvd), 0.0f), q(static_cast<size_t>(dd * dd), 0.0f),
      out(static_cast<size_t>(dd * dd), 0.0f);
  // Fills the weights of value 0 only. Scaled by 4 / ww, it averages w * mean * 4 / ww: 4 for the
  // speech and 0 for the silence, up to rounding.
  for (int32_t i = 0; i < de; ++i) v[static_cast<size_t>(i)] = static_cast<float>(w[static_cast<size_t>(i)] * 4.0 / ww);
  // Row 15, column 0: copies value 0 of the first head into unit 15 of the decoder state.
  out[static_cast<size_t>(u * dd)] = 1.0f;
  m.add_tensor("decoder.layers.0.cross_attn.q.weight", {dd, dd}, GGML_TYPE_F32, q);
  m.add_tensor("decoder.layers.0.cross_attn.v.weight", {de, kvd}, GGML_TYPE_F32, v);
  m.add_tensor("decoder.layers.0.cross_attn.o.weight", {dd, dd}, GGML_TYPE_F32, out);
  std::vector<float> head = m.values("decoder.output.weight");
  // Row 11, column 15 of the output matrix: unit 15 now raises the score of token 11. Before any
  // normalization, speech adds 4 * 8 = 32 and silence adds nothing.
  head[static_cast<size_t>(forced * dd + u)] = 8.0f;
  m.add_tensor("decoder.output.weight", {dd, 20}, GGML_TYPE_F32, head);
  Ctx ctx(open_streaming(m, dir.path()));
  ASSERT_TRUE(ctx);
  auto ids = [&](const std::vector<float>& pcm) {
    moonshine_streaming_result* r = moonshine_streaming_transcribe_with_probs(ctx.ctx, pcm.data(), n);
    std::vector<int32_t> v;
    // A null result becomes an empty list, which the checks below report as a failure.
    if (r != nullptr) v.assign(r->token_ids, r->token_ids + r->n_tokens);
    moonshine_streaming_result_free(r);
    return v;
  };
  EXPECT_EQ(ids(silence), (std::vector<int32_t>{7, 3, 9}));
  const std::vector<int32_t> heard = ids(speech);
  ASSERT_FALSE(heard.empty());
  // Only the first token is checked, since what follows 11 is not part of the planted chain.
  EXPECT_EQ(heard[0], forced);
}

TEST(MoonshineStreamingLoad, RefusalsNameTheReason) {
  TempDir dir;
  const GgufModel base = streaming_test::streaming_model({});
  struct Case {
    const char* name;
    std::function<void(GgufModel&)> edit;
    const char* message;  // null: opens
  };
  const Case cases[] = {
      {"no vocabulary size", [](GgufModel& m) { m.drop_key("moonshine_streaming.vocab_size"); },
       "moonshine_streaming: invalid model metadata"},
      {"no decoder width", [](GgufModel& m) { m.drop_key("moonshine_streaming.decoder.embedding_length"); },
       "moonshine_streaming: invalid model metadata"},
      {"no window keys", [](GgufModel& m) {
         m.drop_key("moonshine_streaming.encoder.layers.1.window_left").drop_key("moonshine_streaming.encoder.layers.1.window_right");
       }, nullptr},
      {"a width stored as int32", [](GgufModel& m) { m.retype_key("moonshine_streaming.encoder.embedding_length", GGUF_TYPE_INT32); },
       "moonshine_streaming.encoder.embedding_length"},
      {"missing embedder", [](GgufModel& m) { m.drop_tensor("encoder.embedder.conv2.weight"); },
       "encoder.embedder.conv2.weight"},
      {"no optional tensors", [](GgufModel& m) {
         // The base model's cross-attention keys are sized for projected frames. Without the
         // projection the 8-wide rows no longer fit them, so the message names the key weight and
         // not the dropped tensors.
         m.drop_tensor("decoder.pos_emb.weight").drop_tensor("decoder.enc_proj.weight");
       }, "decoder.layers.0.cross_attn.k.weight"},
      {"vocabulary past the output rows", [](GgufModel& m) { m.set_u32("moonshine_streaming.vocab_size", 25); },
       "vocab_size 25 exceeds the 20 rows"},
      {"linear of another frame", [](GgufModel& m) { m.set_f32("moonshine_streaming.audio.frame_ms", 10.0f); },
       "encoder.embedder.linear.weight"},
      {"bias as F16", [](GgufModel& m) { m.retype_tensor("encoder.embedder.conv1.bias", GGML_TYPE_F16); },
       "encoder.embedder.conv1.bias"},
      {"rotary past the head", [](GgufModel& m) { m.set_f32("moonshine_streaming.decoder.partial_rotary_factor", 1.0f); },
       nullptr},
      {"rotary share of 2", [](GgufModel& m) { m.set_f32("moonshine_streaming.decoder.partial_rotary_factor", 2.0f); },
       "rotary dimensions"},
  };
  const std::vector<float> pcm = streaming_test::noise(8000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a fresh copy, so the changes do not add up.
    GgufModel m = base;
    c.edit(m);
    std::string err;
    Ctx ctx(open_streaming(m, dir.path(), &err));
    EXPECT_EQ(static_cast<bool>(ctx), c.message == nullptr) << err;
    if (c.message != nullptr) {
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    // A file that opens is also run, because a bad size may only show when the graph is computed.
    // The result is freed unchecked and may be null.
    if (ctx) {
      testing::internal::CaptureStderr();
      moonshine_streaming_result_free(moonshine_streaming_transcribe_with_probs(ctx.ctx, pcm.data(), 8000));
      testing::internal::GetCapturedStderr();
    }
  }
  // These edits carry no expected outcome: a model may be refused or may transcribe to anything,
  // as long as the process survives.
  for (const auto& e : orvikasr_testkit::kit_edits(base)) {
    SCOPED_TRACE(e.name);
    GgufModel m = base;
    e.apply(m);
    Ctx ctx(open_streaming(m, dir.path()));
    testing::internal::CaptureStderr();
    if (ctx) moonshine_streaming_result_free(moonshine_streaming_transcribe_with_probs(ctx.ctx, pcm.data(), 8000));
    testing::internal::GetCapturedStderr();
  }
  // The opens above left a token file here, so it has to be deleted, and the last argument keeps
  // open_streaming from writing it again.
  std::filesystem::remove(dir / "tokenizer.bin");
  std::string err;
  Ctx none(open_streaming(base, dir.path(), &err, false));
  EXPECT_FALSE(none);
  EXPECT_NE(err.find("moonshine_streaming: failed to load tokenizer from '" + (dir / "tokenizer.bin").string()),
            std::string::npos)
      << err;
}

TEST(MoonshineStreamingSession, TranscribesThroughTheSession) {
  TempDir dir;
  StreamingOptions o;
  o.chain = {7, 3, 9, 2};
  ASSERT_TRUE(streaming_test::streaming_model(o).write(dir / "ms.gguf"));
  // Written by hand because this test does not use open_streaming; the loader looks for
  // tokenizer.bin in the model's directory.
  streaming_test::write_bytes(dir / "tokenizer.bin", streaming_test::token_file_bytes(streaming_test::moonshine_vocab({})));
  const std::vector<float> pcm = streaming_test::noise(16000);
  orvikasr_session_params p{2, 2, 0, 0, 0, -1};
  testing::internal::CaptureStderr();
  orvikasr_session* s = orvikasr_session_open_with_params((dir / "ms.gguf").c_str(), "moonshine-streaming", &p);
  // The message is evaluated only on failure, where it ends the capture. On success the capture
  // stays open through the transcription and is ended after it.
  ASSERT_NE(s, nullptr) << testing::internal::GetCapturedStderr();
  orvikasr_session_result* r = orvikasr_session_transcribe(s, pcm.data(), 16000);
  testing::internal::GetCapturedStderr();
  ASSERT_NE(r, nullptr);
  std::string text;
  int32_t words = 0;
  // Text and words are summed over all segments, so the check does not depend on how the session
  // splits them.
  for (int32_t i = 0; i < orvikasr_session_result_n_segments(r); ++i) {
    text += orvikasr_session_result_segment_text(r, i);
    words += orvikasr_session_result_n_words(r, i);
  }
  EXPECT_NE(text.find("w7 w3 w9"), std::string::npos) << text;
  EXPECT_EQ(words, 3);
  orvikasr_session_result_free(r);
  orvikasr_session_close(s);
}

// Moonshine streaming through the session at every thread count.
TEST(MoonshineStreamingThreads, TheFamilyGivesTheSameBitsAtEveryThreadCount) {
  TempDir dir;
  StreamingOptions o;
  o.chain = {7, 3, 9, 2};
  ASSERT_TRUE(streaming_test::streaming_model(o).write(dir / "ms.gguf"));
  streaming_test::write_bytes(dir / "tokenizer.bin", streaming_test::token_file_bytes(streaming_test::moonshine_vocab({})));
  const std::vector<float> pcm = streaming_test::noise(16000);
  const std::string path = (dir / "ms.gguf").string();
  // Takes the path and not a context, so both files must already be on disk, and dir must outlive
  // the call.
  thread_table::expect_session_same_bits(path, "moonshine-streaming", pcm, "Moonshine streaming");
}

}  // namespace moonshine_streaming_tests
