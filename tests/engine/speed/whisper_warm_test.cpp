// Whisper makes its encoder ready when it opens: the compute buffers of the
// convolutions, the layers and the cross keys and values of a whole window,
// and one layer of that window run once, so that the compute threads have
// started and sized their scratch rows. No encoding grows a buffer, and the
// first one allocates nothing on the compute threads; nor does the first
// decoding pass allocate more than the next. Its convolution stem
// gathers patches per tile, and a decoding step's cross-attention is the
// engine's step node.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/kernels/busy_pass.h"
#include "core/runtime/compute_warm.h"
#include "engine/kit/busy_processes.hpp"
#include "families/whisper/whisper.h"
#include "families/whisper/whisper_impl.h"
#include "testkit/testkit.hpp"
#include "whisper_file.hpp"
#include "worker_allocations.hpp"

namespace {

// A model with a whole 30 s window (1500 positions) at a small width, with
// F16 weights (the products convert their rows into per-thread scratch).
whisper_context* open_model(const std::filesystem::path& path) {
  whisper_test::Dims d;
  d.n_audio_ctx = 1500;
  d.n_text_ctx = 32;
  d.ftype = 1;
  whisper_test::random_model(d).write(path);
  whisper_context_params p = whisper_context_default_params();
  p.use_gpu = false;
  return whisper_init_from_file_with_params(path.c_str(), p);
}

size_t encoder_buffer_bytes(whisper_state* st) {
  return orvikasr::core_warm::compute_buffer_bytes(st->sched_conv.sched.get()) +
         orvikasr::core_warm::compute_buffer_bytes(st->sched_encode.sched.get()) +
         orvikasr::core_warm::compute_buffer_bytes(st->sched_cross.sched.get());
}

std::vector<float> noise(int n) {
  std::vector<float> pcm(static_cast<size_t>(n));
  std::mt19937 rng(5);
  std::normal_distribution<float> dist(0.0f, 0.1f);
  for (float& v : pcm) v = dist(rng);
  return pcm;
}

struct ContextDeleter {
  void operator()(whisper_context* c) const { whisper_free(c); }
};

// The buffers the open made hold a whole window: the high-water marks stay
// where the open left them through a first encoding, a second one, and one
// of a short input.
TEST(WhisperWarmBuffers, TheOpenAllocatesTheEncoderBuffersAndNoEncodingGrowsThem) {
  brelvo::testkit::TempDir dir;
  std::unique_ptr<whisper_context, ContextDeleter> ctx(open_model(dir.path() / "w.bin"));
  ASSERT_TRUE(ctx) << "the model did not open";
  whisper_state* st = ctx->state;
  const size_t opened = encoder_buffer_bytes(st);
  EXPECT_GT(orvikasr::core_warm::compute_buffer_bytes(st->sched_encode.sched.get()), 0u)
      << "the open left the encoder's buffer to the first call";
  for (const int seconds : {30, 30, 3}) {
    SCOPED_TRACE(seconds);
    const std::vector<float> pcm = noise(16000 * seconds);
    ASSERT_EQ(whisper_pcm_to_mel_with_state(ctx.get(), st, pcm.data(), static_cast<int>(pcm.size()), 2), 0);
    ASSERT_EQ(whisper_encode_with_state(ctx.get(), st, 0, 2), 0);
    EXPECT_EQ(opened, encoder_buffer_bytes(st));
  }
}

// A model just opened in a folder of its own, with the mel of 30 s of noise
// in its state (`ctx` null when either failed).
struct OpenedWithMel {
  OpenedWithMel() : ctx(open_model(dir.path() / "w.bin")) {
    const std::vector<float> pcm = noise(16000 * 30);
    if (ctx && whisper_pcm_to_mel_with_state(ctx.get(), ctx->state, pcm.data(), static_cast<int>(pcm.size()), 1) != 0) {
      ctx.reset();
    }
  }
  brelvo::testkit::TempDir dir;
  std::unique_ptr<whisper_context, ContextDeleter> ctx;
};

// The same with the window encoded (on 2 threads), for the decoding passes.
struct EncodedWindow : OpenedWithMel {
  EncodedWindow() {
    if (ctx && whisper_encode_with_state(ctx.get(), ctx->state, 0, 2) != 0) ctx.reset();
  }
};

// The first encoding after the open runs on threads whose scratch rows the
// open sized: they allocate nothing, on 2 threads and on as many as the
// open warmed (8 where the machine has them).
TEST(WhisperWarmBuffers, TheFirstEncodingAllocatesNothingOnTheComputeThreads) {
  for (const int threads : {2, orvikasr::whisper_detail::encoder_warm_threads()}) {
    SCOPED_TRACE(threads);
    const OpenedWithMel o;
    ASSERT_TRUE(o.ctx) << "the model did not open";
    worker_allocations::arm();
    const int rc = whisper_encode_with_state(o.ctx.get(), o.ctx->state, 0, threads);
    const size_t allocations = worker_allocations::disarm();
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(allocations, 0u);
  }
}

// The two input convolutions on the CPU gather their patches tile by tile,
// each reading its input channels' rows in place: no node of the stem is
// ggml's im2col, which gathers the whole input across its channels first.
TEST(WhisperFastPaths, TheConvolutionStemGathersItsPatchesPerTile) {
  brelvo::testkit::TempDir dir;
  std::unique_ptr<whisper_context, ContextDeleter> ctx(open_model(dir.path() / "w.bin"));
  ASSERT_TRUE(ctx) << "the model did not open";
  whisper_state* st = ctx->state;
  struct Seen {
    int nodes = 0;
    int im2col = 0;
  } seen;
  ggml_backend_sched_set_eval_callback(
      st->sched_conv.sched.get(),
      [](ggml_tensor* t, bool ask, void* user) {
        auto* s = static_cast<Seen*>(user);
        if (ask) ++s->nodes;
        if (ask && t->op == GGML_OP_IM2COL) ++s->im2col;
        return false;
      },
      &seen);
  const std::vector<float> pcm = noise(16000 * 30);
  ASSERT_EQ(whisper_pcm_to_mel_with_state(ctx.get(), st, pcm.data(), static_cast<int>(pcm.size()), 2), 0);
  ASSERT_EQ(whisper_encode_with_state(ctx.get(), st, 0, 2), 0);
  ggml_backend_sched_set_eval_callback(st->sched_conv.sched.get(), nullptr, nullptr);
  EXPECT_GT(seen.nodes, 0);
  EXPECT_EQ(seen.im2col, 0);
}

// The open ran a decoding pass too, on the threads a call is likely to ask
// for: counted on every thread, the first pass after an encoding (whose
// compute would otherwise grow the CPU backend's work memory) allocates no
// more than the passes after it, on 2 threads and on as many as the open
// warmed.
TEST(WhisperWarmBuffers, TheFirstDecodingPassAllocatesNoMoreThanTheNext) {
  for (const int threads : {2, orvikasr::whisper_detail::encoder_warm_threads()}) {
    SCOPED_TRACE(threads);
    const OpenedWithMel o;
    ASSERT_TRUE(o.ctx) << "the model did not open";
    whisper_context* ctx = o.ctx.get();
    whisper_state* st = ctx->state;
    ASSERT_EQ(whisper_encode_with_state(ctx, st, 0, threads), 0);
    std::vector<size_t> counted;
    whisper_token token = whisper_token_sot(ctx);
    for (int pass = 0; pass < 3; ++pass) {
      worker_allocations::arm_every_thread();
      const int rc = whisper_decode_with_state(ctx, st, &token, 1, pass, threads);
      counted.push_back(worker_allocations::disarm());
      ASSERT_EQ(rc, 0);
      token = 100 + pass;
    }
    EXPECT_EQ(counted[0], counted[1]);
  }
}

// A decoding step's cross-attention over the window's 1500 frames is the
// engine's step node in every layer; a prompt of more rows than it takes
// goes to ggml's fused kernel. On one thread, which no load caps: a pass
// that a busy machine caps goes through the busy pass, which calls no
// scheduler callback.
TEST(WhisperFastPaths, ADecodingStepAttendsTheWindowThroughTheStepNode) {
  const EncodedWindow o;
  ASSERT_TRUE(o.ctx) << "the model did not open or encode";
  whisper_context* ctx = o.ctx.get();
  whisper_state* st = ctx->state;
  struct Seen {
    int step = 0;
    int fused = 0;
  };
  auto count = [](ggml_tensor* t, bool ask, void* user) {
    auto* s = static_cast<Seen*>(user);
    if (ask && t->op == GGML_OP_CUSTOM && std::string(ggml_get_name(t)) == "step_attention") ++s->step;
    if (ask && t->op == GGML_OP_FLASH_ATTN_EXT) ++s->fused;
    return false;
  };
  for (const int tokens : {1, 12}) {
    SCOPED_TRACE(tokens);
    Seen seen;
    ggml_backend_sched_set_eval_callback(st->sched_decode.sched.get(), count, &seen);
    std::vector<whisper_token> prompt(static_cast<size_t>(tokens), whisper_token_sot(ctx));
    const int rc = whisper_decode_with_state(ctx, st, prompt.data(), tokens, 0, 1);
    ggml_backend_sched_set_eval_callback(st->sched_decode.sched.get(), nullptr, nullptr);
    ASSERT_EQ(rc, 0);
    const int layers = ctx->model.hparams.n_text_layer;
    EXPECT_EQ(seen.step, tokens == 1 ? layers : 0);
    // The self-attention's fused kernel in every layer, and the
    // cross-attention's where the step node does not take it.
    EXPECT_EQ(seen.fused, tokens == 1 ? layers : 2 * layers);
  }
}

// Beside twice as many busy processes as the CPUs, a decoding pass on
// several threads goes through the busy pass, where no node waits for a
// thread the scheduler put aside, and gives the logits of a pass on one
// thread (ggml's own compute, which no load caps) bit for bit.
TEST(WhisperFastPaths, ABusyMachineDecodesThroughTheBusyPassWithTheSameLogits) {
  const EncodedWindow o;
  ASSERT_TRUE(o.ctx) << "the model did not open or encode";
  whisper_context* ctx = o.ctx.get();
  whisper_state* st = ctx->state;
  const int threads = std::max(2, orvikasr::whisper_detail::encoder_warm_threads());
  const int n_vocab = whisper_n_vocab(ctx);
  const whisper_token token = whisper_token_sot(ctx);
  ASSERT_EQ(whisper_decode_with_state(ctx, st, &token, 1, 0, 1), 0);
  const float* logits = whisper_get_logits_from_state(st);
  const std::vector<float> want(logits, logits + n_vocab);

  const engine_bench::BusyProcesses busy(2 * engine_bench::mask_cpus());
  // The thread count follows the load once it has been read over a window.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool through_busy_pass = false;
  while (!through_busy_pass && std::chrono::steady_clock::now() < deadline) {
    const uint64_t before = orvikasr::core_busy::counts().passes;
    ASSERT_EQ(whisper_decode_with_state(ctx, st, &token, 1, 0, threads), 0);
    through_busy_pass = orvikasr::core_busy::counts().passes > before;
    logits = whisper_get_logits_from_state(st);
    ASSERT_EQ(0, std::memcmp(want.data(), logits, want.size() * sizeof(float)));
  }
  EXPECT_TRUE(through_busy_pass);
}

}  // namespace
