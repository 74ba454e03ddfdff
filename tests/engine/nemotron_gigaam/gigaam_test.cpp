// GigaAM on small files written by the test: the front end's frame counts,
// the FFT, the heads and tokenizers a file names, the symbol cap, the
// transducer and CTC decoders on planned outputs, the word and time tables
// of both piece kinds with cuts at character boundaries, flash against plain
// attention, an 8-bit model's subsampler against a float64 pass over its
// roundings, the refusals, and transcription through the session.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/kit/conformer_nodes.hpp"
#include "engine/kit/semantic_edits.hpp"
#include "families/gigaam/gigaam_impl.h"
#include "ggml.h"
#include "models.hpp"
#include "orvikasr.h"
#include "testkit/testkit.hpp"

namespace {

using brelvo::testkit::ScopedEnv;
using brelvo::testkit::TempDir;
using nemo_giga_test::GigaamCtx;
using nemo_giga_test::GigaamOptions;
using orvikasr::gigaam_decoded_token;
using orvikasr_testkit::GgufModel;

const std::string kDa = "\xD0\xB4\xD0\xB0";                                       // да
const std::string kNet = "\xD0\xBD\xD0\xB5\xD1\x82";                              // нет
const std::string kVai = "\xD0\xB2\xD0\xB0\xD0\xB9";                              // вай
const std::string kHorosho = "\xD1\x85\xD0\xBE\xD1\x80\xD0\xBE\xD1\x88\xD0\xBE";  // хорошо

// Gives each test a directory of its own. The default open writes to the same g.gguf every time,
// so a later call in one test replaces the earlier file; a test that needs two models side by side
// picks a second name. The returned context may be null and belongs to the caller, who wraps it in
// GigaamCtx or hands it to gigaam_free.
class GigaamFile : public testing::Test {
 protected:
  TempDir dir_;
  gigaam_context* open(const GgufModel& m, bool gpu = false) {
    return nemo_giga_test::open_gigaam(m, dir_ / "g.gguf", gpu);
  }
};

TEST_F(GigaamFile, FrameCountsOfTheUncentredFrontEndAndTheSubsampler) {
  GigaamCtx ctx(open(nemo_giga_test::gigaam_model(GigaamOptions{})));
  ASSERT_TRUE(ctx);
  struct Case {
    int32_t samples, mel, enc;
  };
  // The front end takes windows of 320 samples every 160 without padding: no frame below 320
  // samples, otherwise (samples - 320) / 160 + 1. For 16000 that is 98 + 1 = 99. The two stride-2
  // stages each round up, so 99 frames become 50 and then 25, and 24 become 12 and then 6. The
  // pairs 319/320 and 320/480 sit on the edges of the first and second frame.
  const Case cases[] = {{319, 0, 0}, {320, 1, 1}, {480, 2, 1}, {16000, 99, 25}, {4000, 24, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    const std::vector<float> pcm = nemo_giga_test::noise(static_cast<size_t>(c.samples));
    // Starts at -1 so that the expected 0 of the short input must have been written by the call.
    int32_t t_mel = -1;
    const std::vector<float> mel = orvikasr::gigaam_compute_mel(ctx.ctx, pcm.data(), c.samples, t_mel);
    EXPECT_EQ(t_mel, c.mel);
    gigaam_result* r = gigaam_transcribe_ex(ctx.ctx, pcm.data(), c.samples, 0);
    // Input too short for one frame gives a null result, not an empty one. The encoder check below
    // is skipped for it because there is no mel to encode.
    EXPECT_EQ(r == nullptr, c.mel == 0);
    gigaam_result_free(r);
    if (c.mel == 0) continue;
    std::vector<float> enc;
    int32_t T = 0, W = 0;
    ASSERT_TRUE(orvikasr::gigaam_encode(ctx.ctx, mel.data(), 16, t_mel, enc, T, W));
    EXPECT_EQ(T, c.enc);
    EXPECT_EQ(W, 16);
    EXPECT_EQ(enc.size(), static_cast<size_t>(T * W));
  }
}

// Output is interleaved, real part at 2k and imaginary part at 2k + 1, so 320 real inputs need 640
// floats. An impulse at sample 0 has the value 1 in every bin. A constant 1 puts the sum, 320, in
// bin 0 and cancels elsewhere; those bins get a wider tolerance because their zero comes from 320
// terms cancelling in single precision.
TEST(GigaamFft, ImpulseAndConstantOfLength320) {
  std::vector<float> in(320, 0.0f), out(640);
  in[0] = 1.0f;
  orvikasr::gigaam_fft(in.data(), 320, out.data());
  for (int k = 0; k < 320; ++k) {
    EXPECT_NEAR(out[2 * k], 1.0f, 1e-6f);
    EXPECT_NEAR(out[2 * k + 1], 0.0f, 1e-6f);
  }
  std::fill(in.begin(), in.end(), 1.0f);
  orvikasr::gigaam_fft(in.data(), 320, out.data());
  EXPECT_NEAR(out[0], 320.0f, 1e-3f);
  for (int k = 1; k < 320; ++k) EXPECT_NEAR(std::hypot(out[2 * k], out[2 * k + 1]), 0.0f, 2e-3f) << k;
}

TEST_F(GigaamFile, HeadTokenizerAndBlankComeFromTheFile) {
  struct Case {
    bool ctc;
    bool spm;
    uint32_t classes;  // 0: the default from the vocabulary
    uint32_t want_blank;
    const char* summary;
  };
  const Case cases[] = {
      {false, true, 0, 4, "head=rnnt tokenizer=spm"},
      {true, false, 0, 4, "head=ctc tokenizer=charwise"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary);
    GigaamOptions o;
    o.ctc = c.ctc;
    o.spm = c.spm;
    GgufModel m = nemo_giga_test::gigaam_model(o);
    // Without the key the loader has to derive the blank from the vocabulary: it is the id just
    // past the last piece, 4 for the default four pieces and 256 for the 256 pieces further down.
    m.drop_key("gigaam.blank_id");
    // The summary goes to stderr while the file is opened, so the capture surrounds the open. It
    // is ended before the first assertion, which could otherwise leave the test with the capture
    // still running.
    testing::internal::CaptureStderr();
    GigaamCtx ctx(open(m));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ctx) << err;
    EXPECT_EQ(ctx->blank_id, c.want_blank);
    EXPECT_EQ(ctx->is_rnnt, !c.ctc);
    EXPECT_EQ(ctx->is_spm, c.spm);
    EXPECT_NE(err.find(c.summary), std::string::npos) << err;
    // The prediction network's embedding exists exactly when the head is a transducer.
    EXPECT_EQ(ctx->pred_w.embed == nullptr, c.ctc);
  }
  // 257 classes without a blank key: blank 256 (the head then needs 257 outputs).
  GigaamOptions o;
  o.ctc = true;
  // The text of the pieces does not matter here, just their number, so all 256 are the same.
  o.vocab.assign(256, "x");
  GgufModel m = nemo_giga_test::gigaam_model(o);
  m.drop_key("gigaam.blank_id");
  GigaamCtx ctx(open(m));
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->blank_id, 256u);
}

TEST_F(GigaamFile, SymbolCapPerFrame) {
  // A chain that never returns to blank: the cap decides the tokens per frame.
  GigaamCtx ctx(open(nemo_giga_test::gigaam_chain(GigaamOptions{}, {0, 1, 2, 3, 0})));
  ASSERT_TRUE(ctx);
  // Three frames of width 16 go straight to the decoder, without the encoder. The frame count is
  // then known, and the token count has to be three times the cap.
  const std::vector<float> frames(static_cast<size_t>(3 * 16), 0.1f);
  struct Case {
    int32_t set;
    int32_t stored;
  };
  // Zero and negative settings store the default of 10, positive ones are kept as given.
  const Case cases[] = {{1, 1}, {0, 10}, {-5, 10}, {3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    gigaam_set_max_symbols(ctx.ctx, c.set);
    EXPECT_EQ(ctx->max_symbols, c.stored);
    const auto toks = orvikasr::gigaam_decode_rnnt(ctx.ctx, frames.data(), 3, 16);
    ASSERT_EQ(toks.size(), static_cast<size_t>(3 * c.stored));
    for (size_t i = 0; i < toks.size(); ++i) {
      // Tokens come in frame order with the full cap on each frame, so integer division gives the
      // frame: with a cap of 3, tokens 0 to 2 lie on frame 0 and tokens 3 to 5 on frame 1. Each
      // token spans one frame, however many share it.
      EXPECT_EQ(toks[i].f0, static_cast<int32_t>(i) / c.stored);
      EXPECT_EQ(toks[i].f1, toks[i].f0 + 1);
    }
  }
  // A null context has to be accepted without a crash.
  gigaam_set_max_symbols(nullptr, 3);
}

TEST_F(GigaamFile, CtcCollapsesRepeatsAndSkipsBlanks) {
  GigaamOptions o;
  o.ctc = true;
  GgufModel m = nemo_giga_test::gigaam_model(o);
  const int64_t d = 16, V = 5;
  std::vector<float> w(static_cast<size_t>(d * V), 0.0f);
  // An identity in the first five columns with a zero bias lets the test plan the labels directly:
  // a 5.0 at position l of a frame makes l that frame's best class. Weights are stored with the 16
  // inputs running fastest, hence v * d + v.
  for (int64_t v = 0; v < V; ++v) w[static_cast<size_t>(v * d + v)] = 1.0f;  // logits = the frame's first V values
  m.add_tensor("head.ctc.weight", {1, d, V}, GGML_TYPE_F32, w);
  m.add_tensor("head.ctc.bias", {V}, GGML_TYPE_F32, std::vector<float>(V, 0.0f));
  GigaamCtx ctx(open(m));
  ASSERT_TRUE(ctx);
  const int32_t B = 4;  // blank
  struct Case {
    std::vector<int32_t> labels;
    std::vector<std::pair<int32_t, int32_t>> want;  // (token, frame)
  };
  // A run of one label gives one token, dated by the run's first frame. A blank between two equal
  // labels separates them, so 0 0 B 0 gives token 0 at frames 0 and 3, while 0 0 0 gives it once.
  // A change of label needs no blank: in 1 2 2 B 3 1 the 2 starts at frame 1 and the last 1 at
  // frame 5.
  const Case cases[] = {
      {{0, 0, B, 0}, {{0, 0}, {0, 3}}},
      {{0, 0, 0}, {{0, 0}}},
      {{B, B, B}, {}},
      {{1, 2, 2, B, 3, 1}, {{1, 0}, {2, 1}, {3, 4}, {1, 5}}},
  };
  for (size_t ci = 0; ci < std::size(cases); ++ci) {
    SCOPED_TRACE(ci);
    const Case& c = cases[ci];
    const int32_t T = static_cast<int32_t>(c.labels.size());
    std::vector<float> frames(static_cast<size_t>(T * d), 0.0f);
    for (int32_t t = 0; t < T; ++t) frames[static_cast<size_t>(t * d + c.labels[t])] = 5.0f;
    const auto toks = orvikasr::gigaam_decode_ctc(ctx.ctx, frames.data(), T, static_cast<int32_t>(d));
    ASSERT_EQ(toks.size(), c.want.size());
    for (size_t i = 0; i < toks.size(); ++i) {
      EXPECT_EQ(toks[i].id, c.want[i].first);
      EXPECT_EQ(toks[i].f0, c.want[i].second);
      // The softmax over one logit of 5 and four of 0 is e^5 / (e^5 + 4), about 0.974. The frames
      // of a run are alike, so this value does not depend on which of them the decoder takes it
      // from.
      EXPECT_NEAR(toks[i].p, std::exp(5.0) / (std::exp(5.0) + 4.0), 1e-5);
    }
  }
}

// One planned call of gigaam_build_result: the pieces of the vocabulary, the decoded tokens as id,
// first frame, end frame and probability, and the text and word table expected from them. The
// vectors words, t0, t1 and p run in parallel, one entry per word.
struct ResultCase {
  const char* name;
  bool spm;
  std::vector<std::string> vocab;
  std::vector<gigaam_decoded_token> toks;
  std::string text;
  std::vector<std::string> words;
  std::vector<int64_t> t0, t1;
  std::vector<float> p;
};

TEST_F(GigaamFile, WordAndTimeTablesOfBothPieceKinds) {
  const std::string mark = "\xE2\x96\x81";
  std::string long_word;
  for (int i = 0; i < 40; ++i) long_word += "\xD1\x89";  // 80 bytes of "щ"
  // Times are encoder frames times 4, so frame 25 gives 100 and end frame 3 gives 12. A word's p
  // is the mean of its tokens: 0.2 and 0.4 give 0.3. In the charwise case the space ends a word
  // and belongs to neither side: "da" ends at 8, "no" starts at 12 and has p 0.6. Ids outside the
  // vocabulary add neither text nor weight, so p stays 0.5. The 80-byte word is cut to 62 bytes,
  // 31 whole letters.
  const ResultCase cases[] = {
      {"spm",
       true,
       {mark + "ab", "cd", mark + "ef"},
       {{0, 0, 1, 0.2f}, {1, 2, 3, 0.4f}, {2, 25, 26, 0.9f}},
       "abcd ef",
       {"abcd", "ef"},
       {0, 100},
       {12, 104},
       {0.3f, 0.9f}},
      {"charwise",
       false,
       {"d", "a", " ", "n", "o"},
       {{0, 0, 1, 1.0f}, {1, 1, 2, 1.0f}, {2, 2, 3, 1.0f}, {3, 3, 4, 0.5f}, {4, 4, 5, 0.7f}},
       "da no",
       {"da", "no"},
       {0, 12},
       {8, 20},
       {1.0f, 0.6f}},
      {"outside the vocabulary",
       true,
       {mark + kDa, kVai},
       {{0, 0, 1, 0.5f}, {9, 1, 2, 0.1f}, {-1, 2, 3, 0.1f}, {1, 3, 4, 0.5f}},
       kDa + kVai,
       {kDa + kVai},
       {0},
       {16},
       {0.5f}},
      {"Cyrillic cut at a letter",
       true,
       {mark + long_word},
       {{0, 0, 1, 1.0f}},
       long_word,
       {long_word.substr(0, 62)},
       {0},
       {4},
       {1.0f}},
      {"empty", true, {mark}, {{0, 0, 1, 1.0f}}, "", {}, {}, {}, {}},
  };
  for (const ResultCase& c : cases) {
    SCOPED_TRACE(c.name);
    GigaamOptions o;
    o.spm = c.spm;
    o.ctc = true;
    o.vocab = c.vocab;
    GigaamCtx ctx(open(nemo_giga_test::gigaam_model(o)));
    ASSERT_TRUE(ctx);
    // The tokens are handed over ready made, so no audio, encoder or decoder takes part in this
    // test.
    gigaam_result* r = orvikasr::gigaam_build_result(ctx.ctx, c.toks, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r->text), c.text);
    ASSERT_EQ(r->n_words, static_cast<int32_t>(c.words.size()));
    for (int32_t i = 0; i < r->n_words; ++i) {
      EXPECT_EQ(std::string(r->words[i].text), c.words[i]);
      EXPECT_EQ(r->words[i].t0, c.t0[i]);
      EXPECT_EQ(r->words[i].t1, c.t1[i]);
      EXPECT_NEAR(r->words[i].p, c.p[i], 1e-6f);
    }
    // The token table keeps an entry for every token handed in, also for those that add no text:
    // the lone word mark gives one token and no word, and the two unknown ids stay in the table
    // with empty text.
    EXPECT_EQ(r->n_tokens, static_cast<int32_t>(c.toks.size()));
    for (int32_t i = 0; i < r->n_tokens; ++i) {
      const std::string t = r->tokens[i].text;
      // A token's text holds at most 47 bytes. A cut inside a two-byte letter would leave its lead
      // byte, whose top two bits are set, at the end; the mask 0xC0 finds that.
      EXPECT_LE(t.size(), 47u);
      // Never half a letter: the text is whole UTF-8.
      EXPECT_TRUE(t.empty() || (static_cast<unsigned char>(t.back()) & 0xC0) != 0xC0) << t;
      if (c.toks[i].id < 0 || c.toks[i].id >= static_cast<int32_t>(c.vocab.size())) {
        EXPECT_EQ(t, "");
      }
    }
    gigaam_result_free(r);
  }
  gigaam_result_free(nullptr);
}

TEST_F(GigaamFile, FlashAndPlainAttentionAgree) {
  GigaamCtx plain(open(nemo_giga_test::gigaam_model(GigaamOptions{})));
  ASSERT_TRUE(plain);
  // Both contexts are open at once, so the second model goes to a file of its own. The two files
  // hold the same model, and the flag set below is the difference between the contexts.
  GigaamCtx flash(nemo_giga_test::open_gigaam(nemo_giga_test::gigaam_model(GigaamOptions{}), dir_ / "f.gguf"));
  ASSERT_TRUE(flash);
  flash->params.flash_attn = true;
  const std::vector<float> pcm = nemo_giga_test::noise(8000);
  int32_t t_mel = 0;
  // One mel feeds both encoders, so whatever differs in the outputs arose behind the front end.
  const std::vector<float> mel = orvikasr::gigaam_compute_mel(plain.ctx, pcm.data(), 8000, t_mel);
  std::vector<float> a, b;
  int32_t Ta = 0, Tb = 0, W = 0;
  ASSERT_TRUE(orvikasr::gigaam_encode(plain.ctx, mel.data(), 16, t_mel, a, Ta, W));
  ASSERT_TRUE(orvikasr::gigaam_encode(flash.ctx, mel.data(), 16, t_mel, b, Tb, W));
  ASSERT_EQ(a.size(), b.size());
  float worst = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  EXPECT_LT(worst, 2e-3f);
}

// One stride-2 stage of the subsampler in float64 over x [C][L] (channel
// c's frames at x[c * L + t]) through the kernel [K, C, D] as its Q8_0
// values (each output channel's taps in blocks of 32 channels at one tap,
// the 8-bit products' order), the bias and the ReLU; `err` the bound on how
// far the engine's input may lie from x. Gives [D][Lo] and, in `bound`, how
// far the engine's output may lie from it: its input's bound through the
// kernel's magnitudes, plus rounding each input frame's channels to 8 bits
// per block of 32 (half a step, the block's largest magnitude / 254, a
// value) and the F32 sums' roundings.
std::vector<double> q8_stage(const std::vector<double>& x, const std::vector<double>& err, int64_t C, int64_t L,
                             const std::vector<float>& w, const std::vector<float>& b, int64_t K, int64_t D,
                             std::vector<double>& bound) {
  // For an odd K the padding is the same on both sides and the length is halved, rounding up: K =
  // 5 and L = 49 give pad 2 and (49 + 4 - 5) / 2 + 1 = 25.
  const int64_t pad = (K - 1) / 2, Lo = (L + 2 * pad - K) / 2 + 1;
  std::vector<float> rows(static_cast<size_t>(K * C));
  std::vector<uint8_t> q8(ggml_row_size(GGML_TYPE_Q8_0, K * C));
  std::vector<float> wq(static_cast<size_t>(D * K * C));  // [o][k][c]
  for (int64_t o = 0; o < D; ++o) {
    for (int64_t k = 0; k < K; ++k) {
      // The file stores a kernel with its taps running fastest. The quantizer works along the row
      // in blocks of 32, so the row is turned to have the channels fastest; otherwise a block
      // would mix taps and its scale would differ from the one the expected products use. C has to
      // be a multiple of 32 for the blocks to end where a tap ends.
      for (int64_t c = 0; c < C; ++c) rows[static_cast<size_t>(k * C + c)] = w[static_cast<size_t>((o * C + c) * K + k)];
    }
    // Quantizes the one row of an output channel and expands it again, so the pass below
    // multiplies by the rounded kernel values. The kernel's own rounding is then part of the
    // expected result and needs no room in the bound.
    ggml_quantize_chunk(GGML_TYPE_Q8_0, rows.data(), q8.data(), 0, 1, K * C, nullptr);
    ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(q8.data(), wq.data() + o * K * C, K * C);
  }
  std::vector<double> y(static_cast<size_t>(D * Lo));
  bound.assign(y.size(), 0.0);
  for (int64_t t = 0; t < Lo; ++t) {
    for (int64_t o = 0; o < D; ++o) {
      // Three sums run side by side: the output itself, how far it may move through errors in its
      // inputs, and the total magnitude added, which scales the allowance for float rounding.
      double sum = b[static_cast<size_t>(o)], moved = 0, mag = std::fabs(sum);
      for (int64_t k = 0; k < K; ++k) {
        // Tap k of output frame t reads input frame 2t + k - pad. Frames outside the input are
        // zero padding and add to none of the three sums: with K = 5, frame 0 skips taps 0 and 1.
        const int64_t f = 2 * t + k - pad;
        if (f < 0 || f >= L) continue;
        for (int64_t c0 = 0; c0 < C; c0 += 32) {
          double amax = 0;
          for (int64_t c = c0; c < c0 + 32; ++c) {
            // The engine's own input may exceed x by its error, so the block's largest magnitude
            // is taken with the error included. Without it the rounding step could be estimated
            // too small.
            amax = std::max(amax, std::fabs(x[static_cast<size_t>(c * L + f)]) + err[static_cast<size_t>(c * L + f)]);
          }
          for (int64_t c = c0; c < c0 + 32; ++c) {
            const double wv = wq[static_cast<size_t>((o * K + k) * C + c)];
            sum += wv * x[static_cast<size_t>(c * L + f)];
            moved += std::fabs(wv) * (err[static_cast<size_t>(c * L + f)] + amax / 254.0);
            mag += std::fabs(wv * x[static_cast<size_t>(c * L + f)]);
          }
        }
      }
      // The ReLU does not move two values further apart than they were, so the bound worked out
      // before it also holds after it.
      y[static_cast<size_t>(o * Lo + t)] = std::max(0.0, sum);
      bound[static_cast<size_t>(o * Lo + t)] = moved + 1e-5 * mag;
    }
  }
  return y;
}

// A model whose layers are Q8_0 runs both stages of its subsampler on
// 8-bit products over its kernels' Q8_0 values; a model of F32 layers (and
// the switch off) keeps the F32 stem, which these bounds do not hold.
// Each layer's first norm is made in the pass of the layer before's output
// norm: one node reads the output norm of layer i and the first norm of
// layer i + 1, and no other node reads either; the first layer's is its own
// node. Each convolution module's gate, depthwise convolution, norm and
// SiLU are one node, with no unary node (ggml's SiLU) of the model's width
// left in the graph. At the F32 and the 8-bit file's widths.
TEST_F(GigaamFile, EachLayersFirstNormRunsInThePassOfTheLayerBeforesOutputNormAndItsConvolutionModuleInOne) {
  for (ggml_type matrices : {GGML_TYPE_F32, GGML_TYPE_Q8_0}) {
    SCOPED_TRACE(ggml_type_name(matrices));
    GigaamCtx ctx(open(nemo_giga_test::gigaam_model(nemo_giga_test::gigaam_whole_blocks(matrices))));
    ASSERT_TRUE(ctx);
    // Declared after the context and therefore destroyed before it, while the scheduler holds a
    // pointer to it. That is why the callback is taken off again after the encode.
    engine_kit::ConformerNodes seen(ctx->layers, static_cast<int64_t>(ctx->d_model));
    ggml_backend_sched_set_eval_callback(ctx->sched.get(), engine_kit::ConformerNodes::watch, &seen);
    const std::vector<float> pcm = nemo_giga_test::noise(19200);
    int32_t t_mel = 0, T = 0, W = 0;
    const std::vector<float> mel = orvikasr::gigaam_compute_mel(ctx.ctx, pcm.data(), 19200, t_mel);
    std::vector<float> enc;
    ASSERT_TRUE(orvikasr::gigaam_encode(ctx.ctx, mel.data(), 16, t_mel, enc, T, W));
    ggml_backend_sched_set_eval_callback(ctx->sched.get(), nullptr, nullptr);
    // Checked before the detailed expectations, so a watcher that matched no nodes cannot pass for
    // a graph without faults.
    ASSERT_EQ(seen.first.size(), 3u);
    seen.expect_joined_layers_and_one_node_modules();
  }
}

TEST_F(GigaamFile, TheSubsamplerOfAnEightBitModelRunsOnEightBitProductsWithinTheirRounding) {
  struct Case {
    uint32_t n_mels, d, kernel;
    int32_t samples;
  };
  // Bands and widths are multiples of 32 because q8_stage walks whole blocks. The sample counts
  // give 49, 26 and 9 mel frames, so the stages meet odd and even lengths: 49 goes to 25 and 13,
  // 26 to 13 and 7, 9 to 5 and 3.
  const Case cases[] = {{32, 32, 5, 8000}, {64, 64, 3, 4321}, {32, 64, 7, 1600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mels " << c.n_mels << " width " << c.d << " kernel " << c.kernel);
    GigaamOptions o;
    o.n_mels = c.n_mels;
    o.d_model = c.d;
    o.head_dim = c.d / o.n_heads;
    o.subs_kernel = c.kernel;
    o.n_layers = 1;
    o.ff = 2 * c.d;
    o.matrix_type = GGML_TYPE_Q8_0;
    GgufModel m = nemo_giga_test::gigaam_model(o);
    const int64_t K = c.kernel, C = c.n_mels, D = c.d;
    // A small generator with wrapping 32-bit arithmetic, so the weights are the same on each run.
    // The top 24 bits convert to float exactly and are mapped to [-scale, scale).
    const auto values = [](size_t n, uint32_t seed, float scale) {
      std::vector<float> v(n);
      uint32_t s = seed;
      for (float& x : v) {
        s = s * 1664525u + 1013904223u;
        x = scale * (static_cast<float>(s >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f);
      }
      return v;
    };
    const std::vector<float> w0 = values(static_cast<size_t>(K * C * D), 3, 0.3f), b0 = values(D, 4, 0.1f);
    const std::vector<float> w2 = values(static_cast<size_t>(K * D * D), 5, 0.3f), b2 = values(D, 6, 0.1f);
    m.add_tensor("encoder.pre.conv.0.weight", {K, C, D}, GGML_TYPE_F32, w0);
    m.add_tensor("encoder.pre.conv.0.bias", {D}, GGML_TYPE_F32, b0);
    m.add_tensor("encoder.pre.conv.2.weight", {K, D, D}, GGML_TYPE_F32, w2);
    m.add_tensor("encoder.pre.conv.2.bias", {D}, GGML_TYPE_F32, b2);
    GigaamCtx ctx(open(m));
    ASSERT_TRUE(ctx);
    const std::vector<float> pcm = nemo_giga_test::noise(static_cast<size_t>(c.samples));
    int32_t t_mel = 0;
    const std::vector<float> mel = orvikasr::gigaam_compute_mel(ctx.ctx, pcm.data(), c.samples, t_mel);
    ASSERT_GT(t_mel, 8);
    std::vector<float> got, f32;
    int32_t T = 0, W = 0;
    // The last argument, 0, asks for no encoder layers, so the output is the subsampler's own, T
    // frames of D channels.
    ASSERT_TRUE(orvikasr::gigaam_encode_layers(ctx.ctx, mel.data(), static_cast<int32_t>(C), t_mel, got, T, W, 0));
    {
      // The same open context runs again with the switch off, so the switch has to act at encode
      // time. The inner scope ends its effect.
      ScopedEnv off("ORVIKASR_FC_STEM_Q8", "0");
      int32_t T2 = 0;
      ASSERT_TRUE(orvikasr::gigaam_encode_layers(ctx.ctx, mel.data(), static_cast<int32_t>(C), t_mel, f32, T2, W, 0));
      ASSERT_EQ(T2, T);
    }
    // The mel is the engine's own input, so the first stage starts with an error of zero. Its
    // bound e1 then goes into the second stage as the error of that stage's input.
    std::vector<double> x(mel.begin(), mel.end()), e1, e2;
    const std::vector<double> y1 = q8_stage(x, std::vector<double>(x.size(), 0.0), C, t_mel, w0, b0, K, D, e1);
    const int64_t L1 = static_cast<int64_t>(y1.size()) / D;
    const std::vector<double> y2 = q8_stage(y1, e1, D, L1, w2, b2, K, D, e2);
    ASSERT_EQ(static_cast<int64_t>(y2.size()), int64_t{T} * D);
    ASSERT_EQ(got.size(), y2.size());
    double apart = 0, largest = 0;
    const int64_t Lo = T;
    for (int64_t t = 0; t < Lo; ++t) {
      for (int64_t ch = 0; ch < D; ++ch) {
        // The float64 pass stores each channel's frames together and the engine each frame's
        // channels together, hence the two index orders.
        const double want = y2[static_cast<size_t>(ch * Lo + t)];
        const double v = got[static_cast<size_t>(t * D + ch)];
        ASSERT_NEAR(want, v, e2[static_cast<size_t>(ch * Lo + t)]) << "frame " << t << " channel " << ch;
        apart = std::max(apart, std::fabs(v - f32[static_cast<size_t>(t * D + ch)]));
        largest = std::max(largest, std::fabs(want));
      }
    }
    // Guards against an empty comparison: if the ReLU had cut all outputs to zero, the two passes
    // would agree without having shown anything.
    EXPECT_GT(largest, 0.1);
    EXPECT_GT(apart, 1e-6 * largest);  // the 8-bit stem, not the F32 one
  }
}

TEST_F(GigaamFile, FilesNoGraphCanRunAreRefusedNamingTheTensorOrKey) {
  const GgufModel base = nemo_giga_test::gigaam_model(GigaamOptions{});
  std::vector<orvikasr_testkit::SemanticEdit> edits = orvikasr_testkit::join({
      orvikasr_testkit::retyped(base, {"encoder.layers.1.conv.ln.weight", "encoder.pre.conv.0.bias"}, {GGML_TYPE_F16}),
      orvikasr_testkit::bad_layer_count("gigaam.n_layers"),
      orvikasr_testkit::bad_rope_theta("gigaam.rope_base"),
      orvikasr_testkit::u32_values("gigaam.blank_id", {5, 1000}),
      orvikasr_testkit::u32_values("gigaam.conv_kernel", {4}),
      orvikasr_testkit::u32_values("gigaam.subs_kernel", {0, 2}),
  });
  // The second argument is a piece of text that the refusal on stderr has to contain, so a file
  // refused for some other reason fails the test.
  auto edit = [&](const char* name, const char* names, std::function<void(GgufModel&)> f) {
    edits.push_back({name, std::move(f), names});
  };
  edit("no window", "preprocessor.window", [](GgufModel& m) { m.drop_tensor("preprocessor.window"); });
  edit("short window", "preprocessor.window", [](GgufModel& m) { m.add_tensor("preprocessor.window", {200}); });
  edit("filterbank of other bands", "preprocessor.fb", [](GgufModel& m) { m.add_tensor("preprocessor.fb", {161, 8}); });
  // The base file is a transducer, so naming the CTC head leaves the tensors of that head absent.
  edit("ctc head without its tensors", "head.ctc.weight", [](GgufModel& m) { m.set_str("gigaam.head_type", "ctc"); });
  edit("no rotary-layer value bias", "attn.v.bias",
       [](GgufModel& m) { m.drop_tensor("encoder.layers.0.attn.v.bias"); });
  edit("joint of another width", "joint.out.weight", [](GgufModel& m) { m.add_tensor("joint.out.weight", {6, 5}); });
  // 5 heads of width 3 make 15, so the width still equals heads times head width, and the odd head
  // width is what remains to refuse. A rotary embedding turns values in pairs, which an odd width
  // does not give.
  edit("odd head width", "head_dim", [](GgufModel& m) {
    m.set_u32("gigaam.head_dim", 3).set_u32("gigaam.n_heads", 5).set_u32("gigaam.d_model", 15);
  });
  edit("convolution of other channels", "encoder.pre.conv.0.weight", [](GgufModel& m) {
    m.add_tensor("encoder.pre.conv.0.weight", {5, 12, 16});
  });
  for (const auto& e : edits) {
    SCOPED_TRACE(e.name);
    // Each edit starts from a fresh copy of the base, so edits do not add up.
    GgufModel m = base;
    e.apply(m);
    testing::internal::CaptureStderr();
    gigaam_context* ctx = open(m);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ctx, nullptr);
    gigaam_free(ctx);
    EXPECT_NE(err.find("gigaam: failed to load model from"), std::string::npos) << err;
    if (!e.names.empty()) {
      EXPECT_NE(err.find(e.names), std::string::npos) << err;
    }
  }
}

// Opens a session, transcribes and gives the words of all segments in order. A session that does
// not open or a null result comes back as a word in brackets, so the caller's comparison prints
// what failed. Start times are appended to t0, which is not cleared, so the caller passes an empty
// vector.
std::vector<std::string> session_words(const std::filesystem::path& path, int gpu, const std::vector<float>& pcm,
                                       std::vector<int64_t>* t0 = nullptr) {
  orvikasr_session_params p{2, 2, gpu, 0, 0, -1};
  orvikasr_session* s = orvikasr_session_open_with_params(path.c_str(), "gigaam", &p);
  if (s == nullptr) return {"(no session)"};
  orvikasr_session_result* r = orvikasr_session_transcribe(s, pcm.data(), static_cast<int32_t>(pcm.size()));
  std::vector<std::string> words;
  if (r == nullptr) words.push_back("(no result)");
  for (int32_t i = 0; r != nullptr && i < orvikasr_session_result_n_segments(r); ++i) {
    for (int32_t j = 0; j < orvikasr_session_result_n_words(r, i); ++j) {
      words.emplace_back(orvikasr_session_result_word_text(r, i, j));
      if (t0 != nullptr) t0->push_back(orvikasr_session_result_word_t0(r, i, j));
    }
  }
  orvikasr_session_result_free(r);
  orvikasr_session_close(s);
  return words;
}

TEST(GigaamSession, TranscribesThePlannedWordsWithEitherHead) {
  TempDir dir;
  const std::vector<float> pcm = nemo_giga_test::noise(16000);
  // RNN-T: ▁да ▁нет вай ▁хорошо on the first frame.
  const auto rnnt = dir / "rnnt.gguf";
  ASSERT_TRUE(nemo_giga_test::gigaam_chain(GigaamOptions{}, {0, 1, 2, 3}).write(rnnt));
  // CTC: a head whose bias alone picks ▁нет on every frame.
  GigaamOptions co;
  co.ctc = true;
  GgufModel cm = nemo_giga_test::gigaam_model(co);
  // All 16 * 5 weights are zero, so the audio has no influence and the bias of 5.0 on class 1 wins
  // on each frame. The collapse of repeats turns all those frames into a single word.
  cm.add_tensor("head.ctc.weight", {1, 16, 5}, GGML_TYPE_F32, std::vector<float>(80, 0.0f));
  cm.add_tensor("head.ctc.bias", {5}, GGML_TYPE_F32, std::vector<float>{0.0f, 5.0f, 0.0f, 0.0f, 0.0f});
  const auto ctc = dir / "ctc.gguf";
  ASSERT_TRUE(cm.write(ctc));
  for (int gpu = 0; gpu < 2; ++gpu) {
    SCOPED_TRACE(gpu);
    std::vector<int64_t> t0;
    // The piece without a word mark joins the word before it, so four tokens give three words. All
    // tokens come on frame 0, hence three start times of 0.
    EXPECT_EQ(session_words(rnnt, gpu, pcm, &t0), (std::vector<std::string>{kDa, kNet + kVai, kHorosho}));
    EXPECT_EQ(t0, (std::vector<int64_t>{0, 0, 0}));
    EXPECT_EQ(session_words(ctc, gpu, pcm), (std::vector<std::string>{kNet}));
  }
}

}  // namespace

namespace {

// The sweep expects no particular outcome: an edited file may be refused, may give no result or
// may transcribe, and the test passes if none of them ends the process. The trace names the edit,
// and the captured stderr is dropped. Both heads are swept because they bring different keys and
// tensors.
TEST(GigaamSweep, EveryKeyAndVectorEditIsRefusedOrRuns) {
  TempDir dir;
  GigaamOptions o;
  o.n_layers = 1;
  for (bool ctc : {false, true}) {
    o.ctc = ctc;
    const GgufModel base = nemo_giga_test::gigaam_model(o);
    const std::vector<float> pcm = nemo_giga_test::noise(4000);
    for (const auto& e : orvikasr_testkit::kit_edits(base)) {
      SCOPED_TRACE(e.name);
      GgufModel m = base;
      e.apply(m);
      testing::internal::CaptureStderr();
      gigaam_context* ctx = nemo_giga_test::open_gigaam(m, dir / "s.gguf");
      if (ctx != nullptr) gigaam_result_free(gigaam_transcribe_ex(ctx, pcm.data(), 4000, 0));
      gigaam_free(ctx);
      testing::internal::GetCapturedStderr();
    }
  }
}

}  // namespace
