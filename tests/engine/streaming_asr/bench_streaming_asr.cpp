// XASR and Moonshine speed at widths near the published ones with random
// Q8_0 projections: the real-time factor of a whole transcription of 10 s
// and 25 s, XASR's milliseconds per chunk beside the chunk's FLOPs / the
// measured sgemm rate, and Moonshine's milliseconds per decoder step beside
// the weight bytes a step reads / the measured read bandwidth. Not run by
// ctest.
//
//   cmake --build build --target streaming_asr_bench && build/tests/engine/streaming_asr/streaming_asr_bench
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/kit/bench_kit.hpp"
#include "families/moonshine/moonshine_impl.h"
#include "families/xasr/xasr_impl.h"
#include "models.hpp"
#include "read_bandwidth.hpp"
#include "sgemm_limit.hpp"

namespace {

using engine_bench::ms_since;

// The callable's result is dropped, so the callers free it or store it through a captured
// reference inside the lambda, and that work is part of the time.
template <typename F>
double time_ms(F&& f) {
  const auto t0 = engine_bench::now();
  f();
  return ms_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  engine_bench::run_probe_if_asked(argc, argv);
  // A product of 1024x512 by 512x1024 takes 1024 * 512 * 1024 multiply-adds, two FLOPs each, or
  // about 1.07e9. A run of 0.01 s would give 107 GFLOP/s.
  const double sg = 2.0 * 1024 * 512 * 1024 / engine_bench::sgemm_seconds(1024, 512, 1024, 4) / 1e9;
  const double bw = engine_bench::read_bandwidth(1) / 1e9;
  engine_bench::print_kernel_note();
  std::printf("sgemm 1024x512x1024: %.1f GFLOP/s (4 threads); read bandwidth %.1f GB/s (1 thread)\n", sg, bw);

  {
    streaming_test::XasrOptions o;
    o.feature_dim = 80;
    // The lists from here to the kernels hold one entry per stack. The model builder indexes them
    // all by the stack's number, so a stack added to one must be added to each.
    o.dims = {256, 256, 384, 512, 384, 256};
    o.downsample = {1, 2, 4, 8, 4, 2};
    o.n_layers = {2, 2, 3, 4, 3, 2};
    o.n_heads = {4, 4, 4, 8, 4, 4};
    o.qd = {32, 32, 32, 32, 32, 32};
    o.vd = {16, 16, 16, 16, 16, 16};
    o.pd = {4, 4, 4, 4, 4, 4};
    o.kernel = {31, 31, 15, 15, 15, 31};
    o.chunk_ms = {480};
    o.left = {64};
    o.ffn = 768;
    o.pos_dim = 48;
    o.joiner = 512;
    o.decoder = 512;
    o.matrix_type = GGML_TYPE_Q8_0;
    o.vocab.clear();
    for (int i = 0; i < 500; ++i) o.vocab.push_back(streaming_test::kMark + "t" + std::to_string(i));
    std::fprintf(stderr, "writing the XASR benchmark model...\n");
    const engine_bench::BenchDir dir("xasr_bench");
    xasr_context* ctx = streaming_test::open_xasr(streaming_test::xasr_model(o), dir.file("xasr_bench.gguf"));
    if (ctx == nullptr) return 1;
    // Multiply-adds x 2 per chunk of the layer projections at each stack's rate.
    double flops = 0.0;
    for (size_t s = 0; s < o.dims.size(); ++s) {
      // C is the chunk's frames and L the left context's, both at the stack's own rate. The fourth
      // stack, with a factor of 8, sees 24 / 8 = 3 new frames and 64 / 8 = 8 old ones.
      const double D = o.dims[s], H = o.n_heads[s], C = 24.0 / o.downsample[s], L = 64.0 / o.downsample[s];
      const double mats = D * (2 * H * o.qd[s] + H * o.pd[s]) + 4 * D * H * o.vd[s] + 6 * D * o.ffn +
                          D * (9 * D / 4) + 2 * (3 * D * D);
      // The (L + C) term is the attention itself: each new frame meets L + C frames in each head,
      // once over qd values for the weights and twice over vd values, for sa1 and sa2. In the
      // first stack that is 88 frames. The leading 2 turns multiply-adds into FLOPs.
      flops += o.n_layers[s] * 2 * C * (mats + (L + C) * H * (o.qd[s] + 2 * o.vd[s]));
    }
    std::printf("\nXASR       %6s %9s %9s %11s %12s\n", "sec", "total ms", "RTF", "ms/chunk", "FLOPs/sg ms");
    for (int s : {10, 25}) {
      const std::vector<float> pcm = streaming_test::noise(static_cast<size_t>(s) * 16000);
      const double total = time_ms([&] { std::free(xasr_transcribe(ctx, pcm.data(), s * 16000)); });
      // A second run over the same samples, on a stream of its own, gives the number of chunks;
      // its setup stays outside the timing. The stream ends with each turn of the loop, before the
      // context is freed.
      orvikasr::xasr_detail::Stream st;
      orvikasr::xasr_detail::stream_init(st, ctx);
      orvikasr::xasr_detail::stream_reset(st);
      const double enc = time_ms([&] { std::free(orvikasr::xasr_detail::stream_accept(st, pcm.data(), s * 16000, true)); });
      // The floor of 1 keeps the division defined when no chunk ran.
      const double per_chunk = enc / std::max(1, st.chunks_run);
      // Total milliseconds over the audio's milliseconds: 500 ms for 10 s is a factor of 0.05.
      std::printf("           %6d %9.1f %9.4f %11.2f %12.3f\n", s, total, total / (s * 1000.0), per_chunk,
                  flops / (sg * 1e9) * 1e3);
    }
    xasr_free(ctx);
  }
  {
    streaming_test::MoonshineOptions o;
    o.d = 288;
    o.heads = 8;
    o.kv_heads = 8;
    o.enc_layers = 6;
    o.dec_layers = 6;
    o.enc_ff = 1152;
    o.dec_ff = 1152;
    o.rotary = 0.62f;
    o.k1 = 127;
    o.s1 = 64;
    o.k2 = 7;
    o.s2 = 3;
    o.c2 = 576;
    o.matrix_type = GGML_TYPE_Q8_0;
    o.vocab.clear();
    for (int i = 0; i < 32768; ++i) o.vocab.push_back(streaming_test::kMark + "t" + std::to_string(i));
    std::fprintf(stderr, "writing the Moonshine benchmark model...\n");
    const engine_bench::BenchDir files("moonshine_bench");
    const std::string dir = files.path().string();
    if (!streaming_test::moonshine_model(o).write(dir + "/moonshine_bench.gguf")) return 1;
    // The token file goes into the model's folder, as the parameters below carry only the model's
    // path.
    streaming_test::write_bytes(dir + "/tokenizer.bin", streaming_test::token_file_bytes(o.vocab));
    moonshine_context_params p{};
    // A named string, because model_path keeps a bare pointer that must stay valid through the
    // init call.
    const std::string path = dir + "/moonshine_bench.gguf";
    p.model_path = path.c_str();
    p.n_threads = 4;
    moonshine_context* ctx = moonshine_init_with_params(&p);
    if (ctx == nullptr) return 1;
    // Bytes a step reads: every decoder projection (Q8_0: 34 bytes per 32 values) and the head.
    const double d = o.d, F = o.dec_ff, V = 32768;
    // The 8 d * d are q, k, v and o of the self- and the cross-attention, square because kv_heads
    // equals heads. The 3 d * F are fc1, which is 2 F wide, and fc2.
    const double step_bytes = (o.dec_layers * (8 * d * d + 3 * d * F) + d * V) * 34.0 / 32.0;
    std::printf("\nMoonshine  %6s %9s %9s %11s %12s\n", "sec", "total ms", "RTF", "ms/step", "bytes/bw ms");
    for (int s : {10, 25}) {
      const std::vector<float> pcm = streaming_test::noise(static_cast<size_t>(s) * 16000);
      moonshine_result* r = nullptr;
      const double total = time_ms([&] { r = moonshine_transcribe_with_probs(ctx, pcm.data(), s * 16000); });
      // The count is copied out before the result is freed, and a null result counts as 0 tokens.
      const int32_t n = r != nullptr ? r->n_tokens : 0;
      moonshine_result_free(r);
      std::vector<float> enc;
      int32_t T = 0;
      const double enc_ms = time_ms([&] { orvikasr::moonshine_detail::encode(ctx, pcm.data(), s * 16000, enc, T); });
      // A fixed run of 32 tokens makes the time per step independent of how many tokens the random
      // weights happen to produce.
      const std::vector<int32_t> tokens(32, 1);
      std::vector<float> logits;
      const double dec = time_ms([&] { orvikasr::moonshine_detail::decode_tokens(ctx, enc, T, tokens, logits); });
      std::printf("           %6d %9.1f %9.4f %11.2f %12.3f   (%d tokens, encoder %.1f ms)\n", s, total,
                  total / (s * 1000.0), dec / 32.0, step_bytes / (bw * 1e9) * 1e3, n, enc_ms);
    }
    moonshine_free(ctx);
  }
  return 0;
}
