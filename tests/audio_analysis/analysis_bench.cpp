// The audio analysis's real-time factor at the published shapes with random
// weights: the audio tagger (64 mel bands, 16 x 16 patches, 768 wide, 12
// blocks, 527 classes) on 10 s windows and the emotion classifier (a
// wav2vec2-base-sized encoder, 768 wide, 12 layers) on 3 s voice segments,
// each beside its FLOP limit (the window's FLOPs over the measured sgemm
// rate of its largest product). Never run by ctest:
//   cmake --build build --target analysis_bench && build/tests/audio_analysis/analysis_bench
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "analysis_fixture.hpp"
#include "audio_tagger.hpp"
#include "emotion_classifier.hpp"
#include "sgemm_limit.hpp"
#include "testkit/testkit.hpp"
#include "w2v_model.hpp"

namespace {

double seconds_of(const std::function<void()>& work, int repeats) {
  double best = 1e30;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

std::vector<float> signal(std::size_t n) {
  std::vector<float> pcm(n);
  for (std::size_t i = 0; i < n; ++i) pcm[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) * std::sin(1e-4f * i);
  return pcm;
}

}  // namespace

int main(int argc, char** argv) {
  engine_bench::run_probe_if_asked(argc, argv);
  namespace fs = std::filesystem;
  brelvo::testkit::TempDir dir;
  const int threads = 4;

  analysis_test::TaggerShape ced;
  ced.n_mels = 64;
  ced.embed = 768;
  ced.heads = 12;
  ced.ffn = 3072;
  ced.layers = 12;
  ced.time_patches = 63;
  const fs::path tagger_path = dir / "ced.gguf";
  if (!analysis_test::tagger_model(ced).write(tagger_path)) return 1;
  auto tagger = brelvo::analysis::AudioTagger::load(tagger_path.string());
  if (!tagger) return std::fprintf(stderr, "%s\n", tagger.error().c_str()), 1;
  const auto window = signal(160000);
  const double tag_s = seconds_of([&] { (*tagger)->window_scores(window); }, 3);
  const double tag_flops = (*tagger)->window_flops(window.size());
  // The largest product of a block: 248 tokens x 768 -> 3072.
  const double rate = 2.0 * 248 * 768 * 3072 / engine_bench::sgemm_seconds(248, 3072, 768, threads);
  engine_bench::print_kernel_note();
  std::printf("audio tagger, 10 s window: %.1f ms, real-time factor %.4f; FLOP limit %.1f ms (%.2f GFLOP at %.1f GFLOP/s), "
              "RTF limit %.4f\n",
              tag_s * 1e3, tag_s / 10.0, tag_flops / rate * 1e3, tag_flops / 1e9, rate / 1e9, tag_flops / rate / 10.0);

  w2v_test::Options base;
  base.hidden = 768;
  base.heads = 12;
  base.ffn = 3072;
  base.layers = 12;
  base.conv_dim = 512;
  base.pos_kernel = 128;
  base.pos_groups = 16;
  base.vocab = 256;
  base.tokens = false;
  base.stable = 0;
  auto emotion_file = w2v_test::model(base);
  emotion_file.set_str_array("emotion.labels", analysis_test::kEmotionLabels);
  emotion_file.add_tensor("emotion.classifier.weight", {256, 4}, GGML_TYPE_F32, 0.1f)
      .add_tensor("emotion.classifier.bias", {4}, GGML_TYPE_F32, 0.1f);
  const fs::path emotion_path = dir / "emotion.gguf";
  if (!emotion_file.write(emotion_path)) return 1;
  auto classifier = brelvo::analysis::EmotionClassifier::load(emotion_path.string(), threads);
  if (!classifier) return std::fprintf(stderr, "%s\n", classifier.error().c_str()), 1;
  const auto segment = signal(48000);
  const double emo_s = seconds_of([&] { (void)(*classifier)->classify(segment); }, 3);
  // The feature extractor's seven convolutions (512 channels), then 149
  // frames through 12 layers of 4 x 768^2 + 2 x 768 x 3072 multiply-adds and
  // the attention.
  double cnn = 0.0;
  {
    const int kernel[7] = {10, 3, 3, 3, 3, 2, 2}, stride[7] = {5, 2, 2, 2, 2, 2, 2};
    double n = 48000, c_in = 1;
    for (int i = 0; i < 7; ++i) {
      n = std::floor((n - kernel[i]) / stride[i]) + 1;
      cnn += 2.0 * n * 512 * c_in * kernel[i];
      c_in = 512;
    }
  }
  const double frames = 149;
  const double enc = 12 * (2 * frames * (4.0 * 768 * 768 + 2.0 * 768 * 3072) + 4.0 * frames * frames * 768);
  const double emo_flops = enc + cnn;
  const double emo_rate = 2.0 * frames * 768 * 3072 / engine_bench::sgemm_seconds(149, 3072, 768, threads);
  std::printf("emotion classifier, 3 s segment: %.1f ms, real-time factor %.4f; FLOP limit %.1f ms (%.2f GFLOP at %.1f "
              "GFLOP/s), RTF limit %.4f\n",
              emo_s * 1e3, emo_s / 3.0, emo_flops / emo_rate * 1e3, emo_flops / 1e9, emo_rate / 1e9,
              emo_flops / emo_rate / 3.0);
  return 0;
}
