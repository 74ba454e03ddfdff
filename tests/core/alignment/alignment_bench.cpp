// The forced aligner on one 25 s block (1250 frames of 20 ms) for a
// vocabulary of 32 letters and one of 5000 ideographs, beside its floor: the
// log-softmax's T x V exponentials and the Viterbi's T x S cells, each
// divided by the rate this machine runs the same inner loop alone. And the
// vocabulary read of a 64 MiB model: metadata only against the whole file.
// The Time column is milliseconds per block; floor_ms the limit.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "core/alignment/ctc_align.hpp"
#include "core/alignment/gguf_tokens.hpp"
#include "engine/kit/gguf_model.hpp"
#include "testkit/testkit.hpp"

namespace {

using namespace brelvo::alignment;

// These frames span the same 25 s as the 400000 samples built below, so the logits and the audio
// describe one stretch of time.
constexpr std::size_t kFrames = 1250;  // 25 s at 20 ms
constexpr std::size_t kChars = 300;    // characters aligned per block

struct Block {
  CharVocabulary vocab;
  std::string text;
  Wav2vec2Logits logits;
  std::vector<float> samples;
};

Block make_block(std::size_t classes) {
  Block b;
  // A fixed seed gives each call the same text, logits and samples, so repeated runs time the same
  // work.
  std::mt19937 rng(7);
  std::vector<char32_t> symbols;
  const std::u32string letters = U"abcdefghijklmnopqrstuvwxyz'0123";
  // Class 0 is left out of the vocabulary because it is the blank. With 32 classes, i runs from 1
  // to 31 and uses up the 31 entries of `letters`.
  for (std::size_t i = 1; i < classes; ++i) {
    const char32_t c = classes <= 32 ? letters[i - 1] : static_cast<char32_t>(0x4E00 + i);
    b.vocab.emplace(c, static_cast<std::uint32_t>(i));
    if (c != U'\'') symbols.push_back(c);
  }
  if (classes <= 32) b.vocab[U' '] = static_cast<std::uint32_t>(classes - 1);
  std::vector<std::uint32_t> ids;
  for (std::size_t k = 0; k < kChars; ++k) {
    // A character is drawn again while its class equals the previous one. CTC needs a blank frame
    // between two equal neighbours, and the logits below promise none at a given place.
    char32_t c = symbols[rng() % symbols.size()];
    while (!ids.empty() && b.vocab.at(c) == ids.back()) c = symbols[rng() % symbols.size()];
    brelvo::text::append_utf8(b.text, c);
    // One space follows each sixth character, which gives 300 / 6 = 50 spaces; the state count in
    // BM_AlignBlock relies on that figure.
    if (classes <= 32 && k % 6 == 5) b.text += ' ';
    ids.push_back(b.vocab.at(c));
  }
  b.logits.frames = kFrames;
  b.logits.classes = classes;
  b.logits.frame_duration = 0.02f;
  b.logits.values.resize(kFrames * classes);
  std::uniform_real_distribution<float> noise(-2.0f, 2.0f);
  for (float& v : b.logits.values) v = noise(rng);
  for (std::size_t t = 0; t < kFrames; ++t) {
    // Spreads the 300 characters evenly over the frames, about four frames each: t = 0 gives k = 0
    // and t = 1249 gives 374700 / 1250 = 299, the last valid index.
    const std::size_t k = t * ids.size() / kFrames;
    // Noise lies in [-2, 2), so a boosted class scores at least 6 and wins its frame. One frame in
    // four favours the blank, the rest the current character.
    b.logits.values[t * classes + (t % 4 == 3 ? 0 : ids[k])] += 8.0f;
  }
  b.samples.resize(25 * 16000);
  for (float& s : b.samples) s = noise(rng) * 0.1f;
  return b;
}

// Seconds per element of the two inner loops run alone over the same sizes.
double exp_seconds_per_cell(std::size_t cells) {
  std::vector<float> x(cells, 0.5f);
  const auto t0 = std::chrono::steady_clock::now();
  float s = 0.0f;
  for (int rep = 0; rep < 3; ++rep) {
    for (float v : x) s += std::exp(v - 1.0f);
  }
  // Without a use of the sum the compiler could drop the whole loop and the measured rate would
  // mean nothing.
  benchmark::DoNotOptimize(s);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / (3.0 * cells);
}

double max_add_seconds_per_cell(std::size_t rows, std::size_t states) {
  std::vector<float> prev(states, 0.0f), cur(states);
  std::vector<std::uint8_t> origin(rows * states);
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t t = 0; t < rows; ++t) {
    // Starts at 1 because each cell reads its left neighbour. The byte written to `origin` is part
    // of the cost, as a backtrace needs one choice per cell.
    for (std::size_t l = 1; l < states; ++l) {
      const bool up = prev[l - 1] > prev[l];
      cur[l] = (up ? prev[l - 1] : prev[l]) + 0.1f;
      origin[t * states + l] = up;
    }
    // The row just filled becomes the input of the next one, so two rows are enough.
    std::swap(prev, cur);
  }
  benchmark::DoNotOptimize(origin.data());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / double(rows * states);
}

void BM_AlignBlock(benchmark::State& state) {
  const auto classes = static_cast<std::size_t>(state.range(0));
  const Block b = make_block(classes);
  std::size_t targets = 0;
  for (auto _ : state) {
    auto r = align_words_with_logits(b.text, b.samples, b.vocab, b.logits, {});
    if (!r) {
      // Returning here leaves the counters unset, so a failed alignment reports an error and not a
      // time beside a floor.
      state.SkipWithError(r.error().c_str());
      return;
    }
    targets = r->size();
  }
  // One state per target and a blank around each: 2 * (300 + 50) + 1 = 701.
  const std::size_t S = 2 * (kChars + kChars / 6) + 1;
  // The rates are measured after the timed loop, so they add nothing to the Time column.
  const double floor_s = double(kFrames * classes) * exp_seconds_per_cell(kFrames * classes) +
                         double(kFrames * S) * max_add_seconds_per_cell(kFrames, S);
  state.counters["floor_ms"] = floor_s * 1e3;
  state.counters["words"] = double(targets);
}
BENCHMARK(BM_AlignBlock)->Arg(32)->Arg(5000)->Unit(benchmark::kMillisecond);

// The first call writes the file and later calls return the same path, so both vocabulary
// benchmarks read one model. `dir` must be initialised before `path`, whose initialiser writes
// into it.
const std::filesystem::path& big_model() {
  static brelvo::testkit::TempDir* dir = new brelvo::testkit::TempDir();
  static const std::filesystem::path path = [] {
    std::vector<std::string> tokens = {"<pad>", "<s>", "</s>", "<unk>", "|"};
    for (char32_t c = 0x4E00; tokens.size() < 5000; ++c) {
      std::string t;
      brelvo::text::append_utf8(t, c);
      tokens.push_back(t);
    }
    orvikasr_testkit::GgufModel m("wav2vec2");
    m.set_u32("wav2vec2.vocab_size", 5000).set_str_array("tokenizer.ggml.tokens", tokens);
    // 4096 x 4096 floats of 4 bytes make the 64 MiB that the metadata reader can leave alone.
    m.add_tensor("lm_head.weight", {4096, 4096}, GGML_TYPE_F32, 0.1f);
    const auto p = dir->path() / "big.gguf";
    m.write(p);
    return p;
  }();
  return path;
}

void BM_VocabularyMetadataOnly(benchmark::State& state) {
  const auto& p = big_model();
  for (auto _ : state) {
    auto tokens = read_gguf_tokens_from_file(p);
    benchmark::DoNotOptimize(tokens);
  }
  state.counters["file_MiB"] = double(std::filesystem::file_size(p)) / (1 << 20);
  state.counters["buffer_KiB"] = 16.0;  // the reader's one buffer
}
BENCHMARK(BM_VocabularyMetadataOnly)->Unit(benchmark::kMillisecond);

void BM_VocabularyWholeFile(benchmark::State& state) {
  const auto& p = big_model();
  for (auto _ : state) {
    // Opening, allocating and reading are inside the loop on purpose: they are the cost being
    // compared with the metadata read.
    std::ifstream in(p, std::ios::binary);
    std::string bytes(std::filesystem::file_size(p), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    auto tokens = read_gguf_tokens_from_bytes(bytes);
    benchmark::DoNotOptimize(tokens);
  }
  state.counters["file_MiB"] = double(std::filesystem::file_size(p)) / (1 << 20);
  state.counters["buffer_KiB"] = double(std::filesystem::file_size(p)) / 1024.0;
}
BENCHMARK(BM_VocabularyWholeFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
